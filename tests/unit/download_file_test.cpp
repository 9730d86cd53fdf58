/*
 * Saves from an open descriptor into real temporary folders and checks which name each save ends
 * up with. DownloadFolder::open must succeed first; save then picks a name, copies the source's
 * bytes and returns the path it used, which may differ from the one suggested. The tests go from
 * taken names through names that need changing to a folder that cannot be opened. The last one
 * uses save's callback, which runs with the claimed path before the bytes are written, to replace
 * that file in between.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/other_user.hpp"
#include "fakes/quorvel_process.hpp"
#include "platform/download_file.hpp"
#include "platform/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using tarnel::platform::DownloadFolder;
using tarnel::platform::UniqueFd;
using tarnel::testing::as_other_user;
using tarnel::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the web view wrote, open for the save.
UniqueFd written(const fs::path& file, const std::string& bytes) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it
    // before the file is opened for reading.
    std::ofstream(file, std::ios::binary) << bytes;
    return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(DownloadFile, TakesTheNextFreeNameAndNeverAnExistingFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "Downloads";
    auto downloads = DownloadFolder::open(folder);
    ASSERT_TRUE(downloads) << downloads.error().display();
    // Larger than one chunk of the copy, so the whole file goes through, not its first piece.
    const std::string export_bytes(150'000, 'j');
    const UniqueFd source = written(dir.path() / "scratch", export_bytes);
    auto first = downloads->save("quorvel-telemetry-2026-03-14T10-20-30.json", source.get());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, folder / "quorvel-telemetry-2026-03-14T10-20-30.json");
    EXPECT_EQ(read(*first), export_bytes);

    std::ofstream(folder / "report (2).json") << "kept";
    std::ofstream(folder / "report.json") << "kept too";
    const UniqueFd report = written(dir.path() / "report", "{}");
    auto third = downloads->save("report.json", report.get());
    ASSERT_TRUE(third);
    // The plain name counts as the first and numbering starts at 2, before the extension:
    // "report.json" and "report (2).json" exist, so the file gets 3.
    EXPECT_EQ(*third, folder / "report (3).json");
    EXPECT_EQ(read(*third), "{}");
    EXPECT_EQ(read(folder / "report.json"), "kept too");
    EXPECT_EQ(read(folder / "report (2).json"), "kept");
    // A folder of that name is taken as well, and so is a link, even one to nothing.
    fs::create_directory(folder / "notes");
    fs::create_symlink(dir.path() / "nowhere", folder / "notes (2)");
    EXPECT_EQ(*downloads->save("notes", report.get()), folder / "notes (3)");
    // Had the save followed the dangling link, its target would now exist.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(DownloadFile, ANameFromThePageStaysOneVisibleNameInTheFolder) {
    TempDir dir;
    const fs::path folder = dir.path() / "Downloads";
    auto downloads = DownloadFolder::open(folder);
    ASSERT_TRUE(downloads);
    const UniqueFd source = written(dir.path() / "scratch", "x");
    struct Case { std::string suggested; std::string expected; };
    // In the first case both slashes become underscores, giving ".._.._.bashrc", and then the
    // leading dot does too. The last suggestion has 305 bytes and is cut to 250 + 5 = 255, the
    // usual limit for one name on Linux, with the extension kept.
    const Case cases[] = {
        {"../../.bashrc", "_._.._.bashrc"},
        {".hidden.json", "_hidden.json"},
        {"a/b\\c.json", "a_b_c.json"},
        {"", "download"},
        {"..", "_"},
        {std::string(300, 'x') + ".json", std::string(250, 'x') + ".json"},
    };
    for (const auto& c : cases) {
        auto saved = downloads->save(c.suggested, source.get());
        ASSERT_TRUE(saved) << c.suggested;
        EXPECT_EQ(saved->parent_path(), folder) << c.suggested;
        EXPECT_EQ(saved->filename().string(), c.expected);
    }
}

TEST(DownloadFile, AFolderThatCannotBeUsedIsSaidWithItsCause) {
    TempDir dir;
    std::ofstream(dir.path() / "Downloads") << "a file in the way";
    auto downloads = DownloadFolder::open(dir.path() / "Downloads");
    ASSERT_FALSE(downloads);
    EXPECT_EQ(downloads.error().display(), "runtime error: Dosarul de descărcări " + (dir.path() / "Downloads").string() +
                                               " nu poate fi folosit: Not a directory (os error 20)");
    // The failed open must neither truncate nor replace what stands in the folder's place.
    EXPECT_EQ(read(dir.path() / "Downloads"), "a file in the way");
}

// In a Downloads that every user may write, another user takes the claimed name between the claim
// and the writing: the bytes reach none of his files, nor what his link points at, and the
// download lands under the next free name.
TEST(DownloadFile, ANameTakenAfterItsClaimGetsNothingAndTheNextNameTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char* what;
        bool link;   // his link to the victim, else a file of his own
    };
    for (const Case c : {Case{"his link to a file of root's", true}, Case{"his own file", false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path folder = dir.path() / "Downloads";
        tarnel::testing::make_shared_folder(folder, dir.path());
        fs::create_directories(dir.path() / "etc");
        const fs::path victim = dir.path() / "etc" / "settings.conf";
        std::ofstream(victim) << "root's own";
        auto downloads = DownloadFolder::open(folder);
        ASSERT_TRUE(downloads);
        const UniqueFd source = written(dir.path() / "scratch", R"({"app":"Quorvel macOS"})");
        int gaps = 0;
        auto saved = downloads->save("report.json", source.get(), [&](const fs::path& claimed) {
            // Only the first claim is disturbed. The callback runs again for the second name,
            // which must stay untouched for the save to succeed.
            if (gaps++ > 0) return;
            ASSERT_EQ(claimed, folder / "report.json");
            ASSERT_TRUE(as_other_user([&] {
                const fs::path his = folder / ".his";
                // If open fails it returns -1, close(-1) fails as well, and made is false.
                const bool made = c.link ? ::symlink(victim.c_str(), his.c_str()) == 0
                                         : ::close(::open(his.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) == 0;
                // The claimed name already exists, so his file is made under another name and
                // renamed over it, which replaces the claimed one in a single step.
                return made && std::rename(his.c_str(), claimed.c_str()) == 0;
            }));
        });
        ASSERT_TRUE(saved) << saved.error().display();
        EXPECT_EQ(*saved, folder / "report (2).json");
        EXPECT_EQ(read(*saved), R"({"app":"Quorvel macOS"})");
        EXPECT_EQ(read(victim), "root's own");
        struct stat his {};
        ASSERT_EQ(::lstat((folder / "report.json").c_str(), &his), 0);
        EXPECT_EQ(his.st_uid, tarnel::testing::kOtherUid) << "his name was taken back";
        // lstat does not follow the link, and a link's size is the length of its target path. His
        // own file was created empty, so 0 shows that no byte reached it.
        EXPECT_EQ(his.st_size, c.link ? static_cast<off_t>(victim.string().size()) : 0);
        EXPECT_EQ(gaps, 2);
    }
}

}  // namespace
