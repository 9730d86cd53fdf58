#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "fakes/mounts.hpp"
#include "fileio/same_file.hpp"

using namespace tarnel;
using tarnel::testing::BindMount;
using tarnel::testing::LoopExfat;
using tarnel::testing::LoopExt4;
using tarnel::testing::random_bytes;
using tarnel::testing::TempDir;
using tarnel::testing::TmpfsMount;
using tarnel::testing::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

struct Case {
    std::string name;
    fs::path file;
    bool is_source;
    // Whether the folder holding `file` is the source's folder.
    bool same_folder;
};

void expect_cases(const fs::path& source, const std::vector<Case>& cases) {
    fileio::PlaceFinder places;
    const auto source_folder = places.folder(source.parent_path().string());
    ASSERT_TRUE(source_folder);
    for (const auto& c : cases) {
        EXPECT_EQ(fileio::is_source_itself(source.string(), c.file.string(), places), c.is_source) << c.name;
        // Asked again of a fresh finder: the answer does not hang on what was looked up before.
        fileio::PlaceFinder fresh;
        EXPECT_EQ(fileio::is_source_itself(source.string(), c.file.string(), fresh), c.is_source) << c.name;
        const auto folder = places.folder(c.file.parent_path().string());
        ASSERT_TRUE(folder) << c.name;
        EXPECT_EQ(fileio::same_place(*folder, *source_folder), c.same_folder) << c.name;
    }
}

}  // namespace

TEST(SameFile, EveryOtherNameOfTheSourceIsTheSourceAndACopyIsNot) {
    LoopExt4 card(32 * kMiB);
    ASSERT_TRUE(card.mounted());
    TempDir other;
    TmpfsMount drive(8 * kMiB);
    ASSERT_TRUE(drive.mounted());
    const fs::path folder = card.path() / "DCIM" / "100CANON";
    fs::create_directories(folder);
    const fs::path source = folder / "A001.MOV";
    const auto bytes = random_bytes(64 * 1024, 1);
    write_file(source, bytes);

    fs::create_directory_symlink(folder, other.path() / "link");
    BindMount bind(folder);
    ASSERT_TRUE(bind.mounted());
    fs::create_directories(card.path() / "Backup");
    fs::create_hard_link(source, card.path() / "Backup" / "A001.MOV");
    ASSERT_TRUE(card.mount_again(other.path() / "second"));
    fs::create_directories(card.path() / "Copy");
    write_file(card.path() / "Copy" / "A001.MOV", bytes);
    write_file(drive.path() / "A001.MOV", bytes);

    expect_cases(source, {
        {"the same path", source, true, true},
        {"through a link to the folder", other.path() / "link" / "A001.MOV", true, true},
        {"through a bind mount", bind.path() / "A001.MOV", true, true},
        {"through ..", folder / ".." / "100CANON" / "A001.MOV", true, true},
        {"a hard link in another folder", card.path() / "Backup" / "A001.MOV", true, false},
        {"a second mount of the card", other.path() / "second" / "DCIM" / "100CANON" / "A001.MOV", true, true},
        {"a copy in another folder of the card", card.path() / "Copy" / "A001.MOV", false, false},
        {"a copy on another drive", drive.path() / "A001.MOV", false, false},
    });
    // On a file system that keeps case, another spelling is another folder.
    fileio::PlaceFinder places;
    EXPECT_FALSE(fileio::same_place(*places.folder((card.path() / "dcim").string()),
                                    *places.folder((card.path() / "DCIM").string())));
}

TEST(SameFile, OnExfatASpellingInOtherCaseIsTheSource) {
    LoopExfat card(32 * kMiB);
    if (!card.unavailable().empty()) GTEST_SKIP() << card.unavailable();
    TempDir other;
    const fs::path folder = card.path() / "DCIM" / "100CANON";
    fs::create_directories(folder);
    const fs::path source = folder / "A001.MOV";
    const auto bytes = random_bytes(64 * 1024, 2);
    write_file(source, bytes);
    fs::create_directories(card.path() / "Copy");
    write_file(card.path() / "Copy" / "A001.MOV", bytes);
    ASSERT_TRUE(card.mount_again(other.path() / "second"));

    expect_cases(source, {
        {"the name in small letters", card.path() / "dcim" / "100canon" / "a001.mov", true, true},
        {"the folder in other case", card.path() / "Dcim" / "100CANON" / "A001.MOV", true, true},
        {"a second mount in other case", other.path() / "second" / "dcim" / "100Canon" / "A001.mov", true, true},
        {"a copy in another folder of the card", card.path() / "copy" / "a001.mov", false, false},
    });
}

// A destination folder is often made by the copy: its place is the folder that exists above it
// and the path below, spelt as the file system would find it.
TEST(SameFile, FoldersStillToBeMadeAreComparedByTheirPath) {
    TmpfsMount drive(8 * kMiB);
    ASSERT_TRUE(drive.mounted());
    const std::string root = drive.path().string();
    fileio::PlaceFinder places;
    auto same = [&](const std::string& a, const std::string& b) {
        const auto pa = places.folder(a);
        const auto pb = places.folder(b);
        return pa && pb && fileio::same_place(*pa, *pb);
    };
    EXPECT_TRUE(same(root + "/Ingest/Day1", root + "/Ingest/./Day1/"));
    EXPECT_TRUE(same(root + "/Ingest/Day1", root + "/Ingest/x/../Day1"));
    EXPECT_FALSE(same(root + "/Ingest/Day1", root + "/Ingest/day1"));
    EXPECT_FALSE(same(root + "/Ingest/Day1", root + "/Ingest/Day2"));
    // A file where a folder would be: that folder can never exist.
    write_file(drive.path() / "plain", random_bytes(10, 3));
    EXPECT_FALSE(places.folder(root + "/plain/sub"));

    LoopExfat card(32 * kMiB);
    if (!card.unavailable().empty()) GTEST_SKIP() << card.unavailable();
    EXPECT_TRUE(same((card.path() / "New" / "Day1").string(), (card.path() / "NEW" / "day1").string()));
}

// Whether a drive folds case is asked of the drive, not looked up in a list of file system types:
// fusefat gives each spelling its own inode number, ntfs-3g keeps case (as "fuseblk", the type
// exFAT shows too), and a name with no letters tells nothing either way.
TEST(SameFile, WhetherAFolderFoldsCaseIsAskedOfTheDrive) {
    using tarnel::testing::FuseImage;
    FuseImage fat(FuseImage::Driver::Fat32, 64 * kMiB);
    FuseImage ntfs(FuseImage::Driver::Ntfs, 64 * kMiB);
    TmpfsMount tmpfs(8 * kMiB);
    ASSERT_TRUE(tmpfs.mounted());
    struct Drive { const char* name; std::string unavailable; fs::path root; bool folds; };
    const Drive drives[] = {
        {"FAT32 through fusefat", fat.unavailable(), fat.path(), true},
        {"NTFS through ntfs-3g", ntfs.unavailable(), ntfs.path(), false},
        {"tmpfs", "", tmpfs.path(), false},
    };
    for (const auto& d : drives) {
        if (!d.unavailable.empty()) {
            ADD_FAILURE() << d.name << ": " << d.unavailable;
            continue;
        }
        const fs::path folder = d.root / "DCIM" / "100CANON";
        fs::create_directories(folder);
        const fs::path source = folder / "IMG_0001.JPG";
        const auto bytes = random_bytes(4096, 4);
        write_file(source, bytes);
        // Folders whose names and files have no letters at all.
        fs::create_directories(d.root / "2024" / "01");
        write_file(d.root / "2024" / "01" / "0001", bytes);
        write_file(d.root / "2024" / "01" / "0002", bytes);

        fileio::PlaceFinder places;
        ASSERT_TRUE(places.folder(folder.string())) << d.name;
        EXPECT_EQ(places.folder(folder.string())->folds_case, d.folds) << d.name;
        EXPECT_EQ(fileio::is_source_itself(source.string(), (d.root / "dcim" / "100canon" / "img_0001.jpg").string(),
                                           places),
                  d.folds)
            << d.name;
        EXPECT_FALSE(fileio::is_source_itself((d.root / "2024" / "01" / "0001").string(),
                                              (d.root / "2024" / "01" / "0002").string(), places))
            << d.name;
        if (!d.folds) {
            // On a drive that keeps case the other spelling can be a folder of its own.
            fs::create_directories(d.root / "dcim" / "100canon");
            write_file(d.root / "dcim" / "100canon" / "img_0001.jpg", bytes);
            fileio::PlaceFinder fresh;
            EXPECT_FALSE(fileio::same_place(*fresh.folder(folder.string()),
                                            *fresh.folder((d.root / "dcim" / "100canon").string())))
                << d.name;
        }
    }
}
