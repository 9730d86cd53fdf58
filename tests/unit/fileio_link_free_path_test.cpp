#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>

#include "fakes/mounts.hpp"
#include "fileio/link_free_path.hpp"

using namespace tarnel;
using tarnel::testing::CardWithFolderLink;
namespace fs = std::filesystem;

namespace {

std::vector<platform::MountRecord> mounts_at(const std::vector<std::string>& points) {
    std::vector<platform::MountRecord> mounts;
    for (const auto& point : points) mounts.push_back({.mount_point = point});
    return mounts;
}

}  // namespace

// The folder that a path is resolved from: the card it names, never one that only shares the
// start of its name, one the path is itself, or one that a ".." of the path climbs out of.
TEST(LinkFreePath, APathIsResolvedFromTheDeepestMountThatHoldsAllOfIt) {
    const auto mounts = mounts_at({"/", "/media/ana/CARD", "/media/ana/CARD/inner", "/media/ana/CARD 2"});
    struct Case { const char* path; const char* mount; };
    const Case cases[] = {
        {"/media/ana/CARD/DCIM/IMG_0001.JPG", "/media/ana/CARD"},
        {"//media/./ana/CARD//DCIM/x.JPG", "/media/ana/CARD"},
        {"/media/ana/CARD/inner/x.JPG", "/media/ana/CARD/inner"},
        {"/media/ana/CARD 2/x.JPG", "/media/ana/CARD 2"},
        {"/media/ana/CARDS/x.JPG", "/"},
        {"/media/ana/CARD", "/"},
        {"/media/ana/CARD/inner", "/media/ana/CARD"},
        {"/media/ana/CARD/DCIM/../x.JPG", "/media/ana/CARD"},
        {"/media/ana/CARD/../CARD/x.JPG", "/"},
        {"/media/ana/CARD/inner/../x.JPG", "/media/ana/CARD"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileio::mount_point_named_by(c.path, mounts), c.mount) << c.path;
}

// A link below the card is refused wherever it leads, off the card or to another of its folders;
// the card's own file opens.
TEST(LinkFreePath, NoLinkBelowTheCardIsFollowed) {
    CardWithFolderLink card({'j', 'p', 'g'});
    const fs::path on_card_link = card.card.path() / "DCIM/102CANON";
    fs::create_directory_symlink(card.own_file.parent_path(), on_card_link);
    const fs::path file_link = card.card.path() / "DCIM/100CANON/IMG_0002.JPG";
    fs::create_symlink(card.own_file, file_link);

    EXPECT_TRUE(fileio::open_without_links(card.own_file.string(), O_RDONLY));
    struct Case { fs::path path; fs::path link; };
    const Case cases[] = {
        {card.linked_file, card.link},
        {on_card_link / "IMG_0001.JPG", on_card_link},
        {file_link, file_link},
    };
    const auto mounts = platform::read_mount_table();
    for (const auto& c : cases) {
        auto opened = fileio::open_without_links(c.path.string(), O_RDONLY);
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error(), ELOOP) << c.path;
        EXPECT_EQ(fileio::first_link_below_mount(c.path.string(), mounts), c.link.string()) << c.path;
    }
    EXPECT_EQ(fileio::first_link_below_mount(card.own_file.string(), mounts), std::nullopt);
    auto missing = fileio::open_without_links((card.card.path() / "DCIM/none.JPG").string(), O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
}
