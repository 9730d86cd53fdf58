#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/quorvel_process.hpp"
#include "platform/download_file.hpp"

namespace {

namespace fs = std::filesystem;
using tarnel::platform::claim_download_file;
using tarnel::testing::TempDir;

std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DownloadFile, TakesTheNextFreeNameAndNeverAnExistingFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "Downloads";
    auto first = claim_download_file(folder, "quorvel-telemetry-2026-03-14T10-20-30.json");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, folder / "quorvel-telemetry-2026-03-14T10-20-30.json");
    EXPECT_TRUE(fs::is_regular_file(*first));
    EXPECT_EQ(fs::file_size(*first), 0u);

    std::ofstream(folder / "report (2).json") << "kept";
    std::ofstream(folder / "report.json") << "kept too";
    auto third = claim_download_file(folder, "report.json");
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, folder / "report (3).json");
    EXPECT_EQ(read(folder / "report.json"), "kept too");
    EXPECT_EQ(read(folder / "report (2).json"), "kept");
    // A folder of that name is taken as well.
    fs::create_directory(folder / "notes");
    EXPECT_EQ(*claim_download_file(folder, "notes"), folder / "notes (2)");
}

TEST(DownloadFile, ANameFromThePageStaysOneVisibleNameInTheFolder) {
    TempDir dir;
    const fs::path folder = dir.path() / "Downloads";
    struct Case { std::string suggested; std::string expected; };
    const Case cases[] = {
        {"../../.bashrc", "_._.._.bashrc"},
        {".hidden.json", "_hidden.json"},
        {"a/b\\c.json", "a_b_c.json"},
        {"", "download"},
        {"..", "_"},
        {std::string(300, 'x') + ".json", std::string(250, 'x') + ".json"},
    };
    for (const auto& c : cases) {
        auto claimed = claim_download_file(folder, c.suggested);
        ASSERT_TRUE(claimed) << c.suggested;
        EXPECT_EQ(claimed->parent_path(), folder) << c.suggested;
        EXPECT_EQ(claimed->filename().string(), c.expected);
    }
}

TEST(DownloadFile, AFolderThatCannotBeUsedIsSaidWithItsCause) {
    TempDir dir;
    std::ofstream(dir.path() / "Downloads") << "a file in the way";
    auto claimed = claim_download_file(dir.path() / "Downloads", "report.json");
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().display(), "runtime error: Dosarul de descărcări " + (dir.path() / "Downloads").string() +
                                             " nu poate fi folosit: Not a directory (os error 20)");
    EXPECT_EQ(read(dir.path() / "Downloads"), "a file in the way");
}

}  // namespace
