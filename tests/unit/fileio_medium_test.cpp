#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/loop_card.hpp"
#include "fakes/mounts.hpp"
#include "fileio/medium.hpp"
#include "fileio/path_limits.hpp"

using namespace tarnel;
using tarnel::testing::LoopCard;
using tarnel::testing::TempDir;
using tarnel::testing::TmpfsMount;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

// Two drives of one label take one mount point in turn: each is its own medium, and the first,
// mounted there again, is the first again: through the kernel, and through FUSE drivers, one of
// which (fusefat) names only itself as the mount's source.
TEST(Medium, ADriveIsKnownByItsFileSystemNotItsMountPoint) {
    struct Case { LoopCard::Format format; const char* shown; const char* format_name; };
    const Case cases[] = {{LoopCard::Format::Ext4, "ext4", "ext4"},
                          {LoopCard::Format::Fat32, "FAT32 through fusefat", "vfat"},
                          {LoopCard::Format::Exfat, "exFAT through exfat-fuse", "exfat"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        TempDir dir;
        const fs::path place = dir.path() / "BACKUP";
        LoopCard a(c.format, 40 * kMiB, "BACKUP", place);
        if (!a.unavailable().empty()) {
            ADD_FAILURE() << a.unavailable();
            continue;
        }
        fileio::MediumFinder media;
        const auto first = media.of_path((place / "Backup" / "not yet made").string());
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->identity.starts_with("uuid:")) << first->identity;
        EXPECT_EQ(first->mount_point, place.string());
        EXPECT_EQ(first->format, c.format_name);
        // A file on it: its medium and its size in one look, and nothing once the drive is gone.
        const fs::path clip = place / "A001.MOV";
        {
            std::ofstream(clip) << "twelve bytes";
        }
        struct statx status {};
        const auto of_clip = media.of_file(clip.string(), status);
        ASSERT_TRUE(of_clip);
        EXPECT_EQ(of_clip->identity, first->identity);
        EXPECT_EQ(status.stx_size, 12u);
        a.pull_out();
        EXPECT_FALSE(media.of_file(clip.string(), status));
        EXPECT_EQ(status.stx_mask, 0u);
        const auto bare = media.of_path(place.string());
        ASSERT_TRUE(bare);
        EXPECT_NE(bare->identity, first->identity) << "the empty mount point is not the drive";

        LoopCard b(c.format, 40 * kMiB, "BACKUP", place);
        ASSERT_TRUE(b.unavailable().empty()) << b.unavailable();
        const auto other = media.of_path(place.string());
        ASSERT_TRUE(other);
        EXPECT_NE(other->identity, first->identity);
        b.pull_out();

        ASSERT_TRUE(a.put_in());
        const auto again = media.of_path(place.string());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->identity, first->identity);
        EXPECT_NE(again->mount_id, first->mount_id);
    }
}

// Without a serial, a mount is only itself: a tmpfs mounted again at the same place is another.
TEST(Medium, AFileSystemWithoutASerialIsItsMount) {
    std::string one;
    {
        TmpfsMount disk(kMiB);
        ASSERT_TRUE(disk.mounted());
        fileio::MediumFinder media;
        const auto medium = media.of_path(disk.path().string());
        ASSERT_TRUE(medium);
        one = medium->identity;
    }
    EXPECT_TRUE(one.starts_with("mount:")) << one;
    TmpfsMount second(kMiB);
    fileio::MediumFinder media;
    const auto two = media.of_path(second.path().string());
    ASSERT_TRUE(two);
    EXPECT_NE(two->identity, one);
}

// What a medium can hold, as its format has it: FUSE drivers hide the format behind "fuseblk" or
// their own type, and count names in UTF-16 units, not bytes.
TEST(Medium, TheLimitsFollowTheFormatBehindTheDriver) {
    TempDir dir;
    struct Case {
        LoopCard::Format format;
        std::string expected_format;
        bool counts_utf16;
        std::optional<std::uint64_t> largest_file;
    };
    const std::vector<Case> cases = {
        {LoopCard::Format::Exfat, "exfat", true, std::nullopt},
        {LoopCard::Format::Fat32, "vfat", true, 4ull * 1024 * 1024 * 1024 - 1},
        {LoopCard::Format::Ext4, "ext4", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_format);
        LoopCard card(c.format, 64 * kMiB, "CARD", dir.path() / c.expected_format);
        if (!card.unavailable().empty()) {
            ADD_FAILURE() << card.unavailable();
            continue;
        }
        fileio::MediumFinder media;
        const auto medium = media.of_path(card.path().string());
        ASSERT_TRUE(medium);
        EXPECT_EQ(medium->format, c.expected_format);
        const auto limits = fileio::limits_of(card.path(), medium);
        EXPECT_EQ(limits.counts_utf16, c.counts_utf16);
        EXPECT_EQ(limits.largest_file, c.largest_file);
        EXPECT_EQ(limits.name_limit, 255);
    }
}

TEST(Medium, ANameIsCountedInTheUnitsOfItsFileSystem) {
    fileio::FileSystemLimits bytes;
    fileio::FileSystemLimits utf16;
    utf16.counts_utf16 = true;
    struct Case {
        std::string name;
        std::size_t bytes;
        std::size_t units;
    };
    const std::vector<Case> cases = {
        {"A001.MOV", 8, 8},
        {"ședință.mov", 14, 11},
        {"\xF0\x9F\x93\xB7.jpg", 8, 6},   // a letter beyond the basic plane takes two units
        {"card\xFF\xFE.mov", 10, 10},        // bytes that are not UTF-8 count one each
        {"\xC8", 1, 1},                      // a sequence cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileio::name_length(c.name, bytes), c.bytes) << c.name;
        EXPECT_EQ(fileio::name_length(c.name, utf16), c.units) << c.name;
    }
    std::string romanian;
    for (int i = 0; i < 51; ++i) romanian += "șăîțâ";
    utf16.name_limit = 255;
    EXPECT_EQ(fileio::over_name_limit("/d/" + romanian, utf16), std::nullopt);
    EXPECT_NE(fileio::over_name_limit("/d/" + romanian + "x", utf16), std::nullopt);
}

TEST(Medium, BlkidsExportIsReadByKey) {
    const std::string exported = "DEVNAME=/dev/loop1\nLABEL=CARD\nUUID=1234-ABCD\nTYPE=vfat\n";
    EXPECT_EQ(fileio::blkid_value(exported, "UUID"), "1234-ABCD");
    EXPECT_EQ(fileio::blkid_value(exported, "TYPE"), "vfat");
    EXPECT_EQ(fileio::blkid_value(exported, "PARTUUID"), "");
}
