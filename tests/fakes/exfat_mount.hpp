#pragma once
// An exFAT card as users bring them: an image on a loop device mounted through the FUSE exFAT
// driver. Its names fold case ("X.MOV" opens "x.mov") and it keeps no extended attributes.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fakes/quorvel_process.hpp"

namespace tarnel::testing {

class LoopExfat {
public:
    explicit LoopExfat(std::uint64_t size_bytes);
    LoopExfat(const LoopExfat&) = delete;
    ~LoopExfat();
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::filesystem::path& path() const { return mount_point_; }

private:
    TempDir dir_;
    std::filesystem::path mount_point_;
    std::string device_;
    bool mounted_ = false;
};

}  // namespace tarnel::testing
