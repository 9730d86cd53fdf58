/*
 * Checks list_mock_directory, which lists a folder either from a built-in tree of sample entries
 * or from a real folder on disk under a given root. Tests without a root pin the tree's order,
 * JSON form and path matching. The others build a small temporary folder for each test and check
 * sorting, the fallback to the tree, and the refusal of paths or links that lead out of the root.
 * Tests that create something outside that folder, or change the working directory, put it right
 * before their assertions, since a failed ASSERT returns at once.
 */
#include "drive/demo_provider.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace tarnel;
using drive::list_mock_directory;

namespace {

// Keeps the listing's own order, so comparing with a vector checks the sorting as well as the
// contents.
std::vector<std::string> names(const std::vector<drive::CloudEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

class LocalRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X's in place, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/demo-root-XXXXXX";
        root = mkdtemp(pattern);
        // Each temporary stream closes at the end of its statement, so the five bytes are on disk
        // before anything is listed.
        for (const char* file : {"b.mov", "A.wav", ".DS_Store"}) std::ofstream(root / file) << "12345";
        std::filesystem::create_directory(root / "zeta");
        std::filesystem::create_directory(root / "Alpha");
        std::ofstream(root / "Alpha" / "inner.txt") << "x";
    }
    // remove_all deletes a symbolic link itself and not what it points to, so the links some tests
    // make to places outside the root do no harm here.
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

}  // namespace

TEST(DemoProvider, ListsTheBuiltInTreeInTableOrder) {
    auto root = list_mock_directory(std::nullopt, "  ");
    ASSERT_TRUE(root);
    // Table order, not sorted: sorting by name would put Arhiva_Dailies before Proiecte_2026.
    EXPECT_EQ(names(*root), (std::vector<std::string>{"Proiecte_2026", "Arhiva_Dailies", "Showreel_4K_ProRes.mov",
                                                      "Brand_Guidelines.pdf"}));
    // Comparing the dumped text pins the order of the keys and the explicit nulls too, not just
    // the values.
    EXPECT_EQ(drive::to_json((*root)[2]).dump(),
              R"({"path":"/Showreel_4K_ProRes.mov","name":"Showreel_4K_ProRes.mov","isDir":false,"size":1420000000,)"
              R"("modifiedAtMs":1771034567000,"mimeType":"video/quicktime","hash":"e5c6a1b2f4d8e90a","hashType":"XXH64",)"
              R"("thumbnailUrl":null,"id":null})");
    EXPECT_FALSE((*root)[0].hash_type);

    // The leading slash is optional and backslashes count as separators, but a trailing slash is
    // not trimmed: "Proiecte_2026" gives 3 entries and "/Proiecte_2026/" gives 0. An unknown path
    // is an empty listing, not an error.
    const std::pair<std::string, std::size_t> paths[] = {
        {"Proiecte_2026", 3}, {"\\Proiecte_2026\\Campanie_Lansare", 2}, {"/Proiecte_2026/", 0},
        {"/Proiecte_2026/Cadre_Aeriene_RED", 0}, {"/Arhiva_Dailies", 1}, {"/nowhere", 0},
    };
    for (const auto& [path, count] : paths) {
        auto listed = list_mock_directory(std::nullopt, path);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), count) << path;
    }
}

TEST_F(LocalRoot, ListsTheFolderSortedWithoutDotFiles) {
    auto listed = list_mock_directory(root.string(), "/");
    ASSERT_TRUE(listed);
    // Folders come before files: by name alone, A.wav would stand ahead of Alpha.
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"Alpha", "zeta", "A.wav", "b.mov"}));
    for (const auto& e : *listed) {
        EXPECT_EQ(e.hash, "mockhash_verified");
        EXPECT_EQ(e.hash_type, "XXH64");
        EXPECT_EQ(e.path, "/" + e.name);
        EXPECT_EQ(e.mime_type.has_value(), !e.is_dir);
    }
    // Index 2 is A.wav, the first file after the two folders, and "12345" is its 5 bytes.
    EXPECT_EQ((*listed)[2].size, 5u);
    EXPECT_GT((*listed)[2].modified_at_ms, 0u);

    // Unlike in the built-in tree, trailing slashes on the root or the path change nothing here,
    // and the entry's path comes back with a single leading slash.
    auto inner = list_mock_directory(root.string() + "/", "Alpha/");
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_EQ((*inner)[0].path, "/Alpha/inner.txt");
}

// Falls back in two cases: the root exists but has no such folder (3 entries, as in the tree), and
// the root is itself a file (the 4 top entries of the tree).
TEST_F(LocalRoot, FallsBackToTheTreeWhereNoLocalFolderIs) {
    auto missing = list_mock_directory(root.string(), "/Proiecte_2026");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->size(), 3u);
    auto file_root = list_mock_directory((root / "b.mov").string(), "/");
    ASSERT_TRUE(file_root);
    EXPECT_EQ(file_root->size(), 4u);
}

TEST_F(LocalRoot, NeverLeavesItsRoot) {
    std::filesystem::create_directory(root / "zeta" / "deep");
    // From zeta/deep, "/../.." leads to the fixture's own root, a folder that exists, so the
    // refusal comes from leaving the root and not from a missing folder.
    auto escaped = list_mock_directory((root / "zeta" / "deep").string(), "/../..");
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().display(), "runtime error: Calea cerută iese din folderul rădăcină: '/../..'");
    EXPECT_FALSE(list_mock_directory(root.string(), "Alpha/../../etc"));
    // A relative root would depend on the working directory; it is never local.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(root);
    auto relative = list_mock_directory("Alpha", "/");
    // The working directory belongs to the whole process, so it is restored before the assertions,
    // and before TearDown removes the folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(relative);
    // The real Alpha holds one file, so 4 entries show that the tree answered.
    EXPECT_EQ(relative->size(), 4u);
}

TEST_F(LocalRoot, FollowsNoLinkOutOfItsRoot) {
    char pattern[] = "/tmp/demo-outside-XXXXXX";
    const std::filesystem::path outside = mkdtemp(pattern);
    std::ofstream(outside / "secret.txt") << "x";
    std::filesystem::create_directory_symlink(outside, root / "iesire");
    std::filesystem::create_directory_symlink(root / "Alpha", root / "scurtatura");
    auto escaped = list_mock_directory(root.string(), "/iesire");
    // TearDown knows only `root`, so this folder is removed here, ahead of the first ASSERT that
    // could return early.
    std::filesystem::remove_all(outside);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().display(), "runtime error: Calea cerută iese din folderul rădăcină: '/iesire'");
    // A link that stays inside the root is an ordinary folder.
    auto inside = list_mock_directory(root.string(), "/scurtatura");
    ASSERT_TRUE(inside);
    EXPECT_EQ(names(*inside), std::vector<std::string>{"inner.txt"});
    // File links are never offered, wherever they lead; nor is a folder link that leads out.
    std::filesystem::create_symlink("/etc/passwd", root / "parola");
    std::filesystem::create_symlink(root / "b.mov", root / "alias.mov");
    std::filesystem::create_symlink(root / "nowhere", root / "rupt.mov");
    auto top = list_mock_directory(root.string(), "/");
    ASSERT_TRUE(top);
    // scurtatura is sorted among the folders, as its target is one; alias.mov is left out though
    // b.mov lies inside the root.
    EXPECT_EQ(names(*top), (std::vector<std::string>{"Alpha", "scurtatura", "zeta", "A.wav", "b.mov"}));
}

TEST_F(LocalRoot, ReportsAFolderThatCannotBeOpened) {
    std::filesystem::create_directory(root / "closed");
    std::filesystem::permissions(root / "closed", std::filesystem::perms::none);
    if (geteuid() == 0) {
        // Root opens anything; the message itself is checked through the mapping.
        EXPECT_EQ(drive::map_local_listing_error(EACCES).display(),
                  "runtime error: Eroare listare director cloud local: Permission denied (os error 13)");
    } else {
        auto listed = list_mock_directory(root.string(), "/closed");
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(),
                  "runtime error: Eroare listare director cloud local: Permission denied (os error 13)");
    }
    // Without its rights back, the folder could not be opened by remove_all in TearDown.
    std::filesystem::permissions(root / "closed", std::filesystem::perms::owner_all);
}
