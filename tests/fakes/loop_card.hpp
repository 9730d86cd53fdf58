#pragma once
// A card or drive of its own: a file system image on a loop device, formatted with a label and
// a serial of its own, mounted where the test says (two of them can take one mount point in
// turn, like two cards of the same camera in one reader) and pulled out and put in again.
// ext4 goes through the kernel; FAT32 (fusefat) and exFAT (exfat-fuse) through FUSE drivers.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fakes/quorvel_process.hpp"

namespace tarnel::testing {

class LoopCard {
public:
    enum class Format { Ext4, Fat32, Exfat };
    LoopCard(Format format, std::uint64_t size_bytes, const std::string& label, std::filesystem::path where);
    LoopCard(const LoopCard&) = delete;
    ~LoopCard();

    // Empty once formatted and mounted, else why it could not be.
    [[nodiscard]] const std::string& unavailable() const { return unavailable_; }
    [[nodiscard]] const std::filesystem::path& path() const { return where_; }
    [[nodiscard]] bool mounted() const { return mounted_; }
    // Like the card pulled out: written through, then unmounted; its mount point stays as a folder.
    void pull_out();
    // Like the card put in again: mounted at its place, from the same device.
    [[nodiscard]] bool put_in();

private:
    TempDir dir_;
    Format format_;
    std::filesystem::path where_;
    std::string device_;
    std::string unavailable_;
    bool mounted_ = false;
};

}  // namespace tarnel::testing
