#pragma once
// An exclusive lock on the data folder, held for the life of the process, so a second instance
// cannot run the start-up clean-up over the first one's running batches. The kernel drops it
// however the process ends, so a crash leaves nothing to clean up.
#include <filesystem>
#include <utility>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace tarnel::platform {

class InstanceLock {
public:
    [[nodiscard]] static Result<InstanceLock> acquire(const std::filesystem::path& folder);
    InstanceLock(InstanceLock&& other) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tarnel::platform
