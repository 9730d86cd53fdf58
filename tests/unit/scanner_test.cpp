/*
 * Checks how a folder, card or single file becomes a list of media files with statistics: names
 * are sorted by extension and skip rules, folders are walked within depth and count limits, and
 * the result is cached for a few seconds and written as JSON. Tests of the pure helpers come
 * first, then walks over real temporary trees. Walks share one process-wide cache keyed by path,
 * so a test that changes a tree and scans it again must first replace the cached entry with a
 * stale one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/media_fixtures.hpp"
#include "scanner/media_types.hpp"
#include "scanner/scanner.hpp"
#include "util/path_text.hpp"

namespace tarnel::scanner {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using namespace std::string_literals;

// Sorts by bytes, so expected lists need no knowledge of the walk order or file times; capitals
// come before lower case, as in "X.PHOTOSLIBRARY" before "shoot".
std::vector<std::string> relative_paths(const ScanResult& result) {
    std::vector<std::string> paths;
    for (const auto& f : result.files) paths.push_back(f.relative_path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A failed scan is recorded against the running test and turned into an empty result, so the
// caller can go on without dereferencing an error. A test that expects an error has to call
// scan_directory itself.
ScanResult scan(const fs::path& path) {
    auto result = scan_directory(path.string());
    EXPECT_TRUE(result.has_value());
    return result ? *result : ScanResult{};
}

// The two lookups are checked as a chain: file_extension cuts the text after the last dot, and its
// lower-case form is looked up. An extension without a media type, like "tif", still counts as an
// extension, and a final dot gives an empty one, unlike "README", which gives none.
TEST(MediaTypes, ExtensionTable) {
    struct Case {
        const char* name;
        std::optional<MediaType> type;
        const char* extension;
    };
    const Case cases[] = {
        {"IMG_0001.JPG", MediaType::Photo, "jpg"},   {"CLIP.MP4", MediaType::Video, "mp4"},
        {"A001.BRAW", MediaType::Video, "braw"},     {"x.r3d", MediaType::Video, "r3d"},
        {"x.ari", MediaType::Video, "ari"},          {"x.mts", MediaType::Video, "mts"},
        {"x.mxf", MediaType::Video, "mxf"},          {"x.mkv", MediaType::Video, "mkv"},
        {"x.avi", MediaType::Video, "avi"},          {"x.mov", MediaType::Video, "mov"},
        {"x.jpeg", MediaType::Photo, "jpeg"},        {"x.png", MediaType::Photo, "png"},
        {"x.CR2", MediaType::Photo, "cr2"},          {"x.cr3", MediaType::Photo, "cr3"},
        {"x.nef", MediaType::Photo, "nef"},          {"x.arw", MediaType::Photo, "arw"},
        {"x.dng", MediaType::Photo, "dng"},          {"x.raf", MediaType::Photo, "raf"},
        {"x.HEIC", MediaType::Photo, "heic"},        {"x.tiff", MediaType::Photo, "tiff"},
        {"x.wav", MediaType::Audio, "wav"},          {"x.mp3", MediaType::Audio, "mp3"},
        {"x.aac", MediaType::Audio, "aac"},          {"x.flac", MediaType::Audio, "flac"},
        {"x.aiff", MediaType::Audio, "aiff"},        {"x.m4a", MediaType::Audio, "m4a"},
        {"x.ogg", MediaType::Audio, "ogg"},          {"photo.tif", std::nullopt, "tif"},
        {"movie.m4v", std::nullopt, "m4v"},          {"notes.txt", std::nullopt, "txt"},
        {"ends.with.dot.", std::nullopt, ""},        {"archive.tar.mp4", MediaType::Video, "mp4"},
    };
    for (const auto& c : cases) {
        const auto extension = file_extension(c.name);
        ASSERT_TRUE(extension) << c.name;
        const std::string lower = [&] {
            std::string s = *extension;
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values other than EOF, which a plain char may hold.
            for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return s;
        }();
        EXPECT_EQ(lower, c.extension) << c.name;
        EXPECT_EQ(media_type_for_extension(lower), c.type) << c.name;
    }
    EXPECT_FALSE(file_extension("README"));
    EXPECT_FALSE(file_extension(".mp4")) << "a leading dot alone is no extension";
    // Bytes after the dot that are not UTF-8 give no extension at all. Invalid bytes before the
    // dot do no harm, as the scan of "clip\xff.mp4" further down shows.
    EXPECT_FALSE(file_extension("clip.\xff\xfe"));
    EXPECT_FALSE(media_type_for_extension("MP4")) << "the sets hold lower case only";
}

TEST(MediaTypes, FilterTextsAreExactlyTheThreeKinds) {
    EXPECT_EQ(parse_media_type("photo"), MediaType::Photo);
    EXPECT_EQ(parse_media_type("video"), MediaType::Video);
    EXPECT_EQ(parse_media_type("audio"), MediaType::Audio);
    EXPECT_FALSE(parse_media_type("Photo"));
    EXPECT_FALSE(parse_media_type("image"));
}

// Fixed names match whole and without regard to case: "LIBRARY" is skipped, "Libraries" and "my
// library" are not. The ending ".photoslibrary" is compared with case, so "X.PHOTOSLIBRARY" is
// kept and its contents are scanned.
TEST(ScanNames, SkippedNames) {
    for (const char* skipped : {".git", "._IMG_0001.JPG", ".Trashes", ".Spotlight-V100", "$RECYCLE.BIN", "node_modules",
                                "Applications", "Library", "LIBRARY", "Backups.backupdb", "System Volume Information",
                                "system volume information", "Photos Library.photoslibrary"})
        EXPECT_TRUE(should_skip_name(skipped)) << skipped;
    for (const char* kept : {"", "DCIM", "X.PHOTOSLIBRARY", "Libraries", "my library", "IMG.JPG"})
        EXPECT_FALSE(should_skip_name(kept)) << kept;
}

TEST(ScanPaths, CacheKeysAndRelativePathsCompareByComponents) {
    EXPECT_EQ(cache_key("/Volumes/CARD/"), cache_key("/Volumes/CARD"));
    EXPECT_EQ(cache_key("/Volumes//CARD"), cache_key("/Volumes/CARD"));
    EXPECT_EQ(cache_key("/Volumes/./CARD"), cache_key("/Volumes/CARD"));
    EXPECT_NE(cache_key("Volumes/CARD"), cache_key("/Volumes/CARD"));
    EXPECT_NE(cache_key("/Volumes/CARD2"), cache_key("/Volumes/CARD"));
    // A trailing slash on the root changes nothing, and a path equal to its root gives the empty
    // text. "/Volumes/CARDX" shares only leading characters with "/Volumes/CARD", not a whole
    // component, so that path comes back unchanged.
    EXPECT_EQ(relative_to("/Volumes/CARD/DCIM/a.jpg", "/Volumes/CARD/"), "DCIM/a.jpg");
    EXPECT_EQ(relative_to("/Volumes/CARD/a.jpg", "/Volumes/CARD/a.jpg"), "");
    EXPECT_EQ(relative_to("/Volumes/CARDX/a.jpg", "/Volumes/CARD"), "/Volumes/CARDX/a.jpg");
}

// Both store and lookup take the instant as an argument, so ages are exact and no test has to
// sleep: 4,999 ms is still fresh and 5,000 ms is not. The entry is stored with a trailing slash
// and found without it.
TEST(ScanCacheAge, FreshBelowFiveSecondsStaleFromThenOn) {
    ScanCache cache;
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(10));
    ScanResult result;
    result.stats.total_files = 7;
    cache.store("/Volumes/CARD/", t0, result);
    EXPECT_EQ(cache.lookup("/Volumes/CARD", t0 + std::chrono::milliseconds(4999))->stats.total_files, 7u);
    EXPECT_TRUE(cache.lookup("/Volumes/CARD", t0 - std::chrono::seconds(1))) << "a stored instant later than now is age 0";
    EXPECT_FALSE(cache.lookup("/Volumes/CARD", t0 + std::chrono::seconds(5)));
    EXPECT_FALSE(cache.lookup("/Volumes/OTHER", t0));
}

TEST(ScanCacheAge, ExpiredEntriesGoAndOnlyTheNewestAreKept) {
    ScanCache cache;
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(10));
    for (int i = 0; i < 20; ++i) cache.store("/Volumes/CARD" + std::to_string(i), t0 + std::chrono::milliseconds(i), {});
    EXPECT_EQ(cache.size(), kCacheEntries);
    // This entry is only 20 ms old here, far from expiring, so it can only have gone because newer
    // entries took its place.
    EXPECT_FALSE(cache.lookup("/Volumes/CARD0", t0 + std::chrono::milliseconds(20)));
    EXPECT_TRUE(cache.lookup("/Volumes/CARD19", t0 + std::chrono::milliseconds(20)));
    // At six seconds even the newest of the earlier entries, stored at 19 ms, is 5,981 ms old, so
    // this store clears them all and leaves just its own.
    cache.store("/Volumes/LATER", t0 + std::chrono::seconds(6), {});
    EXPECT_EQ(cache.size(), 1u) << "entries past their lifetime are dropped, not kept for ever";
}

// Once a card folder such as DCIM or private is present, the rest of the card is ignored. The two
// files outside are given the latest times, so they would head the list if the walk reached them.
TEST(ScanDirectory, CardFoldersAreTheOnlyWalkRoots) {
    TempDir card;
    // The numbers are the size in bytes and the modification time in seconds since 1970; the scan
    // reports milliseconds, so 2,000 comes back as 2,000,000.
    write_file(card.path() / "DCIM/100CANON/IMG_0001.JPG", 100, 1'000);
    write_file(card.path() / "private/M4ROOT/CLIP/C0001.MP4", 300, 2'000);
    write_file(card.path() / "Clips/other.mov", 50, 3'000);
    write_file(card.path() / "loose.mp4", 10, 4'000);
    fs::create_directory_symlink(card.path() / "Clips", card.path() / "AVCHD");   // a link never qualifies
    const ScanResult result = scan(card.path());
    EXPECT_EQ(relative_paths(result), (std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG", "private/M4ROOT/CLIP/C0001.MP4"}));
    EXPECT_EQ(result.files.front().name, "C0001.MP4") << "newest first";
    EXPECT_EQ(result.files.front().path, (card.path() / "private/M4ROOT/CLIP/C0001.MP4").string());
    EXPECT_EQ(result.files.front().modified_at_ms, 2'000'000u);
    EXPECT_EQ(result.files.front().extension, "mp4");
}

// Without a card folder the whole tree is walked. Sizes differ between kept files, so a wrong
// total hints at which file was missed or counted in error: video is 1000 + 2000 + 9 = 3009,
// photos 300 + 400 + 11 = 711, and with 50 of audio the total is 3770.
TEST(ScanDirectory, StatisticsOfANestedTreeWithHiddenAndSkippedEntries) {
    TempDir drive;
    write_file(drive.path() / "shoot/day1/a.mp4", 1000);
    write_file(drive.path() / "shoot/day1/b.MOV", 2000);
    write_file(drive.path() / "shoot/day2/c.cr3", 300);
    write_file(drive.path() / "shoot/day2/d.JPG", 400);
    write_file(drive.path() / "shoot/sound/e.wav", 50);
    write_file(drive.path() / "shoot/sound/f.txt", 5);
    write_file(drive.path() / "shoot/._a.mp4", 4096);
    write_file(drive.path() / ".hidden/g.mp4", 7);
    write_file(drive.path() / "Library/h.mp4", 7);
    write_file(drive.path() / "LIBRARY2/i.mp4", 9);
    write_file(drive.path() / "node_modules/j.mp4", 7);
    write_file(drive.path() / "System Volume Information/k.mp4", 7);
    write_file(drive.path() / "Photos Library.photoslibrary/l.jpg", 7);
    write_file(drive.path() / "X.PHOTOSLIBRARY/m.jpg", 11);
    // Links to files and to folders are both passed over; following them would count the same
    // clips a second time.
    fs::create_symlink(drive.path() / "shoot/day1/a.mp4", drive.path() / "link.mp4");
    fs::create_directory_symlink(drive.path() / "shoot", drive.path() / "linked-folder");

    const ScanResult result = scan(drive.path());
    EXPECT_EQ(relative_paths(result),
              (std::vector<std::string>{"LIBRARY2/i.mp4", "X.PHOTOSLIBRARY/m.jpg", "shoot/day1/a.mp4", "shoot/day1/b.MOV",
                                        "shoot/day2/c.cr3", "shoot/day2/d.JPG", "shoot/sound/e.wav"}));
    VolumeMediaStats expected;
    expected.video_count = 3;
    expected.video_bytes = 1000 + 2000 + 9;
    expected.photo_count = 3;
    expected.photo_bytes = 300 + 400 + 11;
    expected.audio_count = 1;
    expected.audio_bytes = 50;
    expected.total_files = 7;
    expected.total_bytes = expected.video_bytes + expected.photo_bytes + expected.audio_bytes;
    EXPECT_EQ(result.stats, expected);
    std::uint64_t summed = 0;
    for (const auto& f : result.files) summed += f.size;
    EXPECT_EQ(summed, result.stats.total_bytes);
}

// The file itself counts as a level. In an ordinary folder in.mp4 is the sixth level below the
// root and is found, while the seventh is not. In a card the count starts at the card folder: the
// eighth level below DCIM is found, the ninth is not.
TEST(ScanDirectory, DepthLimitsBelowAFolderAndBelowACardFolder) {
    TempDir drive;
    write_file(drive.path() / "a/b/c/d/e/in.mp4");
    write_file(drive.path() / "a/b/c/d/e/f/out.mp4");
    EXPECT_EQ(relative_paths(scan(drive.path())), (std::vector<std::string>{"a/b/c/d/e/in.mp4"}));

    TempDir card;
    write_file(card.path() / "DCIM/1/2/3/4/5/6/7/in.mp4");
    write_file(card.path() / "DCIM/1/2/3/4/5/6/7/8/out.mp4");
    EXPECT_EQ(relative_paths(scan(card.path())), (std::vector<std::string>{"DCIM/1/2/3/4/5/6/7/in.mp4"}));
}

// The skip rules apply to the chosen root too, but the search for card folders comes before them.
// A hidden root or a link to one is therefore still read when it holds a real DCIM folder, and
// only that folder is walked.
TEST(ScanDirectory, ARootThatIsSkippedOrALinkYieldsNothingUnlessItHoldsACardFolder) {
    TempDir base;
    write_file(base.path() / "Library/clip.mp4");
    write_file(base.path() / ".card/clip.mp4");
    write_file(base.path() / "library-card/Library/x.mp4");
    EXPECT_TRUE(scan(base.path() / "Library").files.empty());
    EXPECT_TRUE(scan(base.path() / ".card").files.empty());

    write_file(base.path() / ".card2/DCIM/clip.mp4");
    EXPECT_EQ(relative_paths(scan(base.path() / ".card2")), (std::vector<std::string>{"DCIM/clip.mp4"}));

    fs::create_directory_symlink(base.path() / "Library", base.path() / "via-link");
    EXPECT_TRUE(scan(base.path() / "via-link").files.empty()) << "a linked root is not read";
    fs::create_directory_symlink(base.path() / ".card2", base.path() / "card-link");
    EXPECT_EQ(relative_paths(scan(base.path() / "card-link")), (std::vector<std::string>{"DCIM/clip.mp4"}));
}

// The file is its own root, so its relative path is empty and a reader has to use the name
// instead. A file that is not media gives an empty result, not an error.
TEST(ScanDirectory, ASingleMediaFileIsItsOwnResult) {
    TempDir base;
    write_file(base.path() / "clip.mp4", 42);
    write_file(base.path() / "notes.txt", 42);
    const ScanResult single = scan(base.path() / "clip.mp4");
    ASSERT_EQ(single.files.size(), 1u);
    EXPECT_EQ(single.files[0].relative_path, "");
    EXPECT_EQ(single.files[0].size, 42u);
    EXPECT_TRUE(scan(base.path() / "notes.txt").files.empty());
}

TEST(ScanDirectory, EqualTimesKeepWalkOrderAndTimesBefore1970AreZero) {
    TempDir drive;
    // One day before 1970. The time is reported as 0 rather than wrapping round to a huge unsigned
    // number, which would sort the file first.
    write_file(drive.path() / "old.mp4", 1, -86400);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) write_file(drive.path() / name, 1, 5'000);
    write_file(drive.path() / "new.mp4", 1, 9'000);
    const ScanResult first = scan(drive.path());
    ASSERT_EQ(first.files.size(), 6u);
    EXPECT_EQ(first.files.front().name, "new.mp4");
    EXPECT_EQ(first.files.back().name, "old.mp4");
    EXPECT_EQ(first.files.back().modified_at_ms, 0u);
    // The walk order of equal times is the file system's listing order, the same on every walk.
    std::vector<std::string> equal;
    // Positions 1 to 4 hold the four files of equal time, between new.mp4 at 0 and old.mp4 at 5.
    for (std::size_t i = 1; i < 5; ++i) equal.push_back(first.files[i].name);
    // Replaces the entry of the first scan with one stamped at the clock's zero, which counts as
    // expired. Without it the second scan would return the cached list and prove nothing about the
    // walk.
    ScanCache::instance().store(drive.path().string(), std::chrono::steady_clock::time_point{}, {});
    const ScanResult second = scan(drive.path());
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(second.files[i].name, equal[i - 1]);
}

TEST(ScanDirectory, AtMostTenThousandFilesCountedAsReturned) {
    TempDir card;
    // Three folders of 3,334 photos make 10,002, two more than the cap, so DCIM alone uses it up
    // before PRIVATE is reached.
    for (int folder = 0; folder < 3; ++folder)
        for (int i = 0; i < 3334; ++i) write_file(card.path() / "DCIM" / std::to_string(folder) / (std::to_string(i) + ".jpg"), 1);
    write_file(card.path() / "PRIVATE/extra.mp4", 1);
    const ScanResult result = scan(card.path());
    EXPECT_EQ(result.files.size(), kMaxFiles);
    EXPECT_EQ(result.stats.total_files, kMaxFiles);
    EXPECT_EQ(result.stats.video_count, 0u) << "the walk of PRIVATE stops at its first item";
    EXPECT_TRUE(result.truncated);
}

// Reaching the cap is not enough to be called truncated: the walk has to meet a further media
// file. Four folders of 2,500 photos fill the cap exactly, and the cases differ only in what lies
// beyond it.
TEST(ScanDirectory, SaysItWasCutOnlyWhenMediaWereLeftOut) {
    struct Case {
        const char* name;
        const char* beyond_the_cap;   // written after exactly 10,000 photos in DCIM, or nothing
        bool truncated;
    };
    const Case cases[] = {
        {"exactly the cap", nullptr, false},
        {"only other files beyond it", "DCIM/9/notes.txt", false},
        {"one clip in a later card folder", "PRIVATE/M4ROOT/CLIP/C0001.MP4", true},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so neither the files nor the cached result of the case
        // before can leak into this one.
        TempDir card;
        for (int folder = 0; folder < 4; ++folder)
            for (int i = 0; i < 2500; ++i)
                write_file(card.path() / "DCIM" / std::to_string(folder) / (std::to_string(i) + ".jpg"), 1);
        if (c.beyond_the_cap) write_file(card.path() / c.beyond_the_cap, 1);
        const ScanResult result = scan(card.path());
        EXPECT_EQ(result.files.size(), kMaxFiles) << c.name;
        EXPECT_EQ(result.truncated, c.truncated) << c.name;
        EXPECT_EQ(to_json(result)["truncated"], c.truncated) << c.name;
    }
}

// The second file is added between two scans, so the count tells where a result came from: 1 means
// the cache, 2 a new walk. The first two scans have to fall within five seconds of each other.
TEST(ScanDirectory, ResultIsReusedForFiveSecondsAcrossSpellingsOfThePath) {
    TempDir drive;
    write_file(drive.path() / "a.mp4");
    EXPECT_EQ(scan(drive.path()).files.size(), 1u);
    write_file(drive.path() / "b.mp4");
    EXPECT_EQ(scan(drive.path().string() + "/").files.size(), 1u) << "served from the cache";
    ScanCache::instance().store(drive.path().string(), std::chrono::steady_clock::time_point{}, {});
    EXPECT_EQ(scan(drive.path()).files.size(), 2u) << "a stale entry is walked again";
}

TEST(ScanDirectory, MissingPathIsTheOnlyError) {
    TempDir base;
    const std::string missing = (base.path() / "nope").string();
    auto result = scan_directory(missing);
    ASSERT_FALSE(result);
    // The message is shown to the user in Romanian and ends with the path exactly as it was passed
    // in.
    EXPECT_EQ(result.error().display(), "runtime error: Directorul nu există: " + missing);
}

// The name and relative path are for reading; the path keeps the bytes, so the file can be
// copied and previewed.
TEST(ScanDirectory, InvalidBytesInNamesReadAsReplacementCharactersWhileThePathKeepsThem) {
    TempDir drive;
    // Neither byte is valid UTF-8 where it stands. The extension after the last dot is intact, so
    // the file still counts as video.
    write_file(drive.path() / "caf\xe9/clip\xff.mp4");
    const ScanResult result = scan(drive.path());
    ASSERT_EQ(result.files.size(), 1u);
    // EF BF BD is U+FFFD in UTF-8, one for each invalid byte. Different names can thus read the
    // same, so only the path identifies the file.
    EXPECT_EQ(result.files[0].name, "clip\xEF\xBF\xBD.mp4");
    EXPECT_EQ(result.files[0].relative_path, "caf\xEF\xBF\xBD/clip\xEF\xBF\xBD.mp4");
    // The s suffix keeps the whole literal: the embedded NULs would otherwise end the string
    // early.
    EXPECT_EQ(result.files[0].path, drive.path().string() + "/caf\0E9/clip\0FF.mp4"s);
    EXPECT_EQ(util::path_from_text(result.files[0].path), drive.path().string() + "/caf\xe9/clip\xff.mp4");
}

// Compares the written text, so the order of the keys counts as well as their values.
TEST(ScanJson, KeysInOrder) {
    ScanResult result;
    result.files.push_back({"/v/a.wav", "a.wav", "a.wav", "wav", 3, 9, MediaType::Audio});
    // The statistics are held apart from the file list and written as they stand, so the test has
    // to count the file itself. One call raises the count and bytes of the kind and both totals.
    result.stats.add(MediaType::Audio, 3);
    EXPECT_EQ(to_json(result).dump(),
              R"({"files":[{"path":"/v/a.wav","relativePath":"a.wav","name":"a.wav","extension":"wav","size":3,)"
              R"("modifiedAtMs":9,"mediaType":"audio"}],"stats":{"videoCount":0,"videoBytes":0,"photoCount":0,)"
              R"("photoBytes":0,"audioCount":1,"audioBytes":3,"totalFiles":1,"totalBytes":3},"truncated":false})");
}

}  // namespace
}  // namespace tarnel::scanner
