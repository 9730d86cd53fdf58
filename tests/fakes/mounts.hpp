#pragma once
// Real file systems for the copy tests (the tests run as root): a small tmpfs that fills up, and
// a loop-mounted ext4 image whose device bytes can be changed behind the file system, or pulled
// away and put back like a memory card.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/quorvel_process.hpp"

namespace tarnel::testing {

// Runs a command line through the shell; its exit status.
int run_shell(const std::string& command);
// What `command` prints on its standard output, without the trailing line break.
std::string capture(const std::string& command);

// The hash that a standard tool ("xxhsum -H1", "sha256sum", "md5sum") prints for a file.
[[nodiscard]] std::string tool_hash(const std::string& tool, const std::filesystem::path& file);

// Random bytes, the same for the same seed.
[[nodiscard]] std::vector<char> random_bytes(std::size_t size, std::uint32_t seed);
void write_file(const std::filesystem::path& path, const std::vector<char>& bytes);
[[nodiscard]] std::vector<char> read_file(const std::filesystem::path& path);

class TmpfsMount {
public:
    explicit TmpfsMount(std::uint64_t size_bytes);
    // Mounted on `mount_point` (created), which stays when it goes.
    TmpfsMount(std::uint64_t size_bytes, std::filesystem::path mount_point);
    TmpfsMount(const TmpfsMount&) = delete;
    ~TmpfsMount();
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::filesystem::path& path() const { return point_; }
    // Like a drive pulled out: what it held is gone and its mount point stays as a plain folder.
    void unmount();

private:
    void mount(std::uint64_t size_bytes);

    TempDir dir_;
    std::filesystem::path point_;
    bool mounted_ = false;
};

// A card (tmpfs) mounted under a volumes root of its own with a photo of its own, DCIM/100CANON/IMG_0001.JPG, and a folder link
// DCIM/101CANON to a folder off the card that holds IMG_0666.JPG: the path of that file reads as
// one of the card's.
struct CardWithFolderLink {
    explicit CardWithFolderLink(const std::vector<char>& content);
    TempDir volumes;
    TmpfsMount card{8u << 20, volumes.path() / "CARD"};
    TempDir elsewhere;
    std::filesystem::path own_file = card.path() / "DCIM/100CANON/IMG_0001.JPG";
    std::filesystem::path link = card.path() / "DCIM/101CANON";
    std::filesystem::path outside_file = elsewhere.path() / "IMG_0666.JPG";
    std::filesystem::path linked_file = link / "IMG_0666.JPG";
};

// Writes `file` until its file system has no room left for one more byte; removing it gives the
// room back. False when it could not be written for another reason.
bool fill_up(const std::filesystem::path& file);

// An ext4 file system in an image file on a loop device, mounted on a fresh folder.
class LoopExt4 {
public:
    explicit LoopExt4(std::uint64_t size_bytes);
    LoopExt4(const LoopExt4&) = delete;
    ~LoopExt4();

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::filesystem::path& path() const { return mount_point_; }
    // The loop device as "major:minor".
    [[nodiscard]] std::string device_numbers() const;
    // Drops the file's cached pages, so that the next read of it has to reach the device.
    static void drop_cached(const std::filesystem::path& file);

    // Byte offsets on the device of the data of a file (after its blocks are allocated).
    struct Extent { std::uint64_t logical; std::uint64_t physical; std::uint64_t length; };
    [[nodiscard]] std::vector<Extent> extents(const std::filesystem::path& file) const;
    // Changes bytes on the device under the file system's feet; its page cache keeps the old ones.
    void overwrite_device(std::uint64_t physical_offset, const std::vector<char>& bytes) const;

    // Like a card pulled out: unmounted at once, and reads of data not yet cached fail with EIO.
    // The file's cached pages are dropped first so the next read has to reach the device.
    void pull_out(const std::filesystem::path& file_being_read);
    // Like the same card put back: the content as it was before pull_out, mounted read-only
    // at the same place.
    void put_back();

    // Like a disk enumerated anew: the content as it was before pull_out, mounted read-write at
    // the same place on a loop device with another number.
    void put_back_renumbered();
    // The same image on a second loop device, mounted read-only at `where`: the card seen
    // through a second reader, the same files under other device numbers.
    [[nodiscard]] bool mount_again(const std::filesystem::path& where);

private:
    void attach_and_mount(const std::filesystem::path& image, bool read_only);

    TempDir dir_;
    std::filesystem::path image_;
    std::filesystem::path saved_image_;
    std::filesystem::path mount_point_;
    std::string device_;
    std::string previous_device_;
    bool mounted_ = false;
    std::vector<std::pair<std::filesystem::path, std::string>> again_;   // mount point, loop device
};

// A folder seen a second time through `mount --bind`.
class BindMount {
public:
    explicit BindMount(const std::filesystem::path& folder);
    BindMount(const BindMount&) = delete;
    ~BindMount();
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// An overlay whose layers lie on two file systems, as a live USB system has it: the read-only
// layer on an ext4 loop device, the writable one on a tmpfs. A file the overlay shows carries the
// device of the layer that holds it; its folders carry the overlay's own.
class OverlayOnTwoFileSystems {
public:
    OverlayOnTwoFileSystems();
    OverlayOnTwoFileSystems(const OverlayOnTwoFileSystems&) = delete;
    ~OverlayOnTwoFileSystems();
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::filesystem::path& path() const { return merged_; }
    // A folder of the read-only layer, seen through the overlay.
    [[nodiscard]] std::filesystem::path lower_folder() const { return merged_ / "Backup"; }

private:
    LoopExt4 lower_{32u << 20};
    TmpfsMount upper_{32u << 20};
    TempDir dir_;
    std::filesystem::path merged_;
    bool mounted_ = false;
};

// An exFAT card through the FUSE driver, in an image on a loop device: a name in any case finds
// the same file, under other inode numbers.
class LoopExfat {
public:
    explicit LoopExfat(std::uint64_t size_bytes);
    LoopExfat(const LoopExfat&) = delete;
    ~LoopExfat();
    // Empty when mounted, else why it could not be (no FUSE, no driver).
    [[nodiscard]] const std::string& unavailable() const { return unavailable_; }
    [[nodiscard]] const std::filesystem::path& path() const { return mount_point_; }
    // The same device mounted a second time at `where`.
    [[nodiscard]] bool mount_again(const std::filesystem::path& where);

private:
    TempDir dir_;
    std::filesystem::path mount_point_;
    std::string device_;
    std::string unavailable_;
    std::vector<std::filesystem::path> mounts_;
};

// A FAT32 or NTFS drive through its FUSE driver (fusefat on an image file, ntfs-3g on a loop
// device, as "fuseblk" like a plugged drive, or on the image file itself, as "fuse"). fusefat
// gives each spelling of a name its own inode number, ntfs-3g keeps case, and neither driver has
// the no-replace rename.
class FuseImage {
public:
    enum class Driver { Fat32, Ntfs, NtfsOnImage };
    FuseImage(Driver driver, std::uint64_t size_bytes);
    FuseImage(const FuseImage&) = delete;
    ~FuseImage();
    // Empty when mounted, else why it could not be (no FUSE, no driver).
    [[nodiscard]] const std::string& unavailable() const { return unavailable_; }
    [[nodiscard]] const std::filesystem::path& path() const { return mount_point_; }

private:
    TempDir dir_;
    std::filesystem::path mount_point_;
    std::string device_;
    std::string unavailable_;
    bool mounted_ = false;
};

// Reads of one block device by this whole process slowed to `bytes_per_second` through the block
// I/O cgroup, like a slow card reader; the process goes back to its own group at the end.
class ReadThrottle {
public:
    ReadThrottle(const std::string& device_numbers, std::uint64_t bytes_per_second);
    ReadThrottle(const ReadThrottle&) = delete;
    ~ReadThrottle();
    // Empty when the throttle is on, else why it could not be set.
    [[nodiscard]] const std::string& unavailable() const { return unavailable_; }

private:
    std::filesystem::path root_;
    std::filesystem::path group_;
    std::string device_;
    std::string previous_group_;
    bool v1_ = false;
    std::string unavailable_;
};

}  // namespace tarnel::testing
