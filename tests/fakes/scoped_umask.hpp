#pragma once
// The process's file-creation mask set for one test: a desktop's 002, say.
#include <sys/stat.h>
#include <sys/types.h>

namespace tarnel::testing {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace tarnel::testing
