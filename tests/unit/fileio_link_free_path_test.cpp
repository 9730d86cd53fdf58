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

// A path lies on a volume when it is below the root by whole components, never by a shared start
// of a name, the root itself, or a ".." climbing out of it.
TEST(LinkFreePath, APathLiesOnAVolumeOnlyWhenItStaysBelowTheRoot) {
    struct Case { const char* path; const char* root; bool on_volume; };
    const Case cases[] = {
        {"/media/ana/CARD/DCIM/IMG_0001.JPG", "/media/ana", true},
        {"//media/./ana/CARD//DCIM/x.JPG", "/media/ana", true},
        {"/media/ana/CARD/DCIM/x.JPG", "/media/ana/", true},
        {"/media/ana/CARD/DCIM/../x.JPG", "/media/ana", true},
        {"/media/anas/CARD/x.JPG", "/media/ana", false},
        {"/media/ana", "/media/ana", false},
        {"/media/ana/CARD/../../bob/x.JPG", "/media/ana", false},
        {"/media/ana/../ana/CARD/x.JPG", "/media/ana", false},
        {"/home/ana/Pictures/x.JPG", "/media/ana", false},
        {"/media/ana/CARD/x.JPG", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fileio::lies_on_a_volume(c.path, c.root), c.on_volume) << c.path << " " << c.root;
}

// On a volume a link is refused wherever it leads, off the card or to another of its folders; the
// card's own file opens. Off the volumes root a folder link is the user's own and is followed;
// only the file itself may not be a link.
TEST(LinkFreePath, NoLinkBelowTheVolumesRootIsFollowed) {
    CardWithFolderLink card({'j', 'p', 'g'});
    const fs::path root = card.volumes.path();
    const fs::path on_card_link = card.card.path() / "DCIM/102CANON";
    fs::create_directory_symlink(card.own_file.parent_path(), on_card_link);
    const fs::path file_link = card.card.path() / "DCIM/100CANON/IMG_0002.JPG";
    fs::create_symlink(card.own_file, file_link);

    EXPECT_TRUE(fileio::open_source_path(card.own_file.string(), O_RDONLY, root));
    struct Case { fs::path path; fs::path link; };
    const Case cases[] = {
        {card.linked_file, card.link},
        {on_card_link / "IMG_0001.JPG", on_card_link},
        {file_link, file_link},
    };
    for (const auto& c : cases) {
        auto opened = fileio::open_source_path(c.path.string(), O_RDONLY, root);
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error(), ELOOP) << c.path;
        EXPECT_EQ(fileio::first_link_on_volume(c.path.string(), root), c.link.string()) << c.path;
    }
    EXPECT_EQ(fileio::first_link_on_volume(card.own_file.string(), root), std::nullopt);
    auto missing = fileio::open_source_path((card.card.path() / "DCIM/none.JPG").string(), O_RDONLY, root);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);

    // The same folders seen from a volumes root elsewhere: links of the user's.
    const fs::path other_root = card.elsewhere.path() / "Volumes";
    EXPECT_TRUE(fileio::open_source_path(card.linked_file.string(), O_RDONLY, other_root));
    EXPECT_TRUE(fileio::open_source_path((on_card_link / "IMG_0001.JPG").string(), O_RDONLY, other_root));
    auto final_link = fileio::open_source_path(file_link.string(), O_RDONLY, other_root);
    ASSERT_FALSE(final_link);
    EXPECT_EQ(final_link.error(), ELOOP);
    EXPECT_EQ(fileio::link_refusal_text(file_link.string(), other_root), file_link.string() + " nu este un fișier obișnuit");
    EXPECT_EQ(fileio::link_refusal_text(card.linked_file.string(), root),
              card.linked_file.string() + " trece prin legătura simbolică " + card.link.string() +
                  ", care poate duce în afara cardului");
}

// ~/card -> the card's mount point, ~/Volumes -> the volumes root: the user's own links lead onto
// the card, and from there on the card's rules hold, as for its path below the root. A link of
// his that leads elsewhere is still followed.
TEST(LinkFreePath, ACardReachedThroughTheUsersOwnLinkKeepsTheCardsRules) {
    CardWithFolderLink card({'j', 'p', 'g'});
    const fs::path root = card.volumes.path();
    tarnel::testing::TempDir home;
    fs::create_directory_symlink(card.card.path(), home.path() / "card");
    fs::create_directory_symlink(root, home.path() / "Volumes");
    fs::create_directory_symlink("card/DCIM", home.path() / "dcim");
    fs::create_directory_symlink(card.elsewhere.path(), home.path() / "Pictures");
    const fs::path via = home.path() / "card";

    struct Case { fs::path path; bool opens; };
    const Case cases[] = {
        {via / "DCIM/101CANON/IMG_0666.JPG", false},
        {home.path() / "Volumes/CARD/DCIM/101CANON/IMG_0666.JPG", false},
        {home.path() / "dcim/101CANON/IMG_0666.JPG", false},
        {via / "DCIM/100CANON/../101CANON/IMG_0666.JPG", false},
        {via / "DCIM/100CANON/IMG_0001.JPG", true},
        {home.path() / "Volumes/CARD/DCIM/100CANON/IMG_0001.JPG", true},
        {home.path() / "Pictures/IMG_0666.JPG", true},
    };
    for (const auto& c : cases) {
        auto opened = fileio::open_source_path(c.path.string(), O_RDONLY, root);
        EXPECT_EQ(static_cast<bool>(opened), c.opens) << c.path;
        if (!c.opens) {
            EXPECT_EQ(opened.error(), ELOOP) << c.path;
            EXPECT_EQ(fileio::first_link_on_volume(c.path.string(), root), card.link.string()) << c.path;
        }
    }
    EXPECT_TRUE(fileio::lies_on_a_volume((via / "DCIM/100CANON/IMG_0001.JPG").string(), root));
    EXPECT_FALSE(fileio::lies_on_a_volume((home.path() / "Pictures/IMG_0666.JPG").string(), root));
    EXPECT_EQ(fileio::link_refusal_text((via / "DCIM/101CANON/IMG_0666.JPG").string(), root),
              (via / "DCIM/101CANON/IMG_0666.JPG").string() + " trece prin legătura simbolică " + card.link.string() +
                  ", care poate duce în afara cardului");
}
