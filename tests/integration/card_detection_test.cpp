/*
 * Runs the application on a temporary volumes root, mounts and unmounts small file systems in it,
 * and checks what the application tells its window. The root is passed in through the environment.
 * News arrives as events on the stream of window "main", while lists and scans are asked for with
 * invoke. A test connects the stream before it changes anything, notes how many events it has
 * where older ones could match, and has wait_for search from there. Mounting needs root rights,
 * and without them the tests fail at the mount.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <sys/mount.h>

#include "fakes/media_fixtures.hpp"
#include "fakes/quorvel_process.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small tmpfs "card", unmounted however the test ends.
class TmpfsMount {
public:
    explicit TmpfsMount(fs::path at) : at_(std::move(at)) {
        // The 8 MiB given here is the total space that the first test expects in the announcement.
        // A refused mount leaves mounted_ false for the test to assert on.
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m") == 0;
    }
    // A copy would detach the same mount point a second time, perhaps from under a newer mount
    // there.
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount() { unmount(); }
    [[nodiscard]] bool mounted() const { return mounted_; }
    bool unmount() {
        // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open,
        // where a plain unmount would fail as busy. Clearing mounted_ makes a second call, such as
        // the one from the destructor, do nothing.
        if (mounted_ && ::umount2(at_.c_str(), MNT_DETACH) == 0) mounted_ = false;
        return !mounted_;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

// The first event from index `from` on that `match` accepts; its index, or -1 after `timeout`.
long wait_for(testing::EventStream& events, std::size_t from,
              const std::function<bool(const testing::SseEvent&)>& match, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The check comes before the clock, so the events already received are looked at once even
    // with a timeout of zero.
    do {
        // Each round works on its own copy of the list and starts again at `from`. The index
        // returned counts from the start of the whole list, so it can be compared with others and
        // used for the next search.
        const auto received = events.received();
        for (std::size_t i = from; i < received.size(); ++i)
            if (match(received[i])) return static_cast<long>(i);
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

testing::QuorvelProcess::Options with_root(const fs::path& root) {
    testing::QuorvelProcess::Options options;
    options.env = {{"TARNEL_VOLUMES_ROOT", root.string()}, {"TARNEL_DEV_WINDOWS", ""}};
    return options;
}

bool names_mount(const Json& volume, const std::string& mount_point) {
    // value() throws on JSON that is not an object, so the type is tested first.
    return volume.is_object() && volume.value("mountPoint", "") == mount_point;
}

bool list_holds(const Json& list, const std::string& mount_point) {
    // Data of another type counts as not holding the mount. A test that waits for a card to vanish
    // must therefore ask for an array as well, or unrelated data would pass as a list without the
    // card.
    if (!list.is_array()) return false;
    for (const auto& v : list)
        if (names_mount(v, mount_point)) return true;
    return false;
}

TEST(CardDetection, MountedCardIsAnnouncedShownListedScannedAndItsRemovalOnlyChangesTheList) {
    testing::TempDir home, root;
    const fs::path card = root.path() / "EOS_DIGITAL";
    fs::create_directory(card);
    const std::string mount_point = card.string();

    testing::QuorvelProcess app(home.path(), with_root(root.path()));
    ASSERT_TRUE(app.started()) << app.output() << app.errors();
    auto stream = app.events("main");
    testing::EventStream& events = *stream;
    ASSERT_TRUE(events.wait_connected(10s));

    const auto before_answer = app.invoke("get_mounted_volumes");
    ASSERT_EQ(before_answer.status, 200);
    const Json before = before_answer.json();
    EXPECT_FALSE(list_holds(before, mount_point));

    // Taken before the mount, so that events from the start of the application cannot be mistaken
    // for answers to it.
    const std::size_t mark = events.received().size();
    TmpfsMount mount(card);
    ASSERT_TRUE(mount.mounted()) << "mount -t tmpfs needs root";
    // The check settles for 500 ms before it lists, so the card's folders are there by then.
    testing::write_file(card / "DCIM/100CANON/MVI_0001.MP4", 4096, 1'700'000'000);
    // The times rise by 100 s from file to file, which makes the WAV the newest and the first in
    // the scan, and the sizes all differ so that the byte totals can tell the files apart.
    testing::write_file(card / "DCIM/100CANON/IMG_0002.CR3", 2048, 1'700'000'100);
    testing::write_file(card / "DCIM/100CANON/IMG_0003.JPG", 1024, 1'700'000'200);
    testing::write_file(card / "PRIVATE/SOUND/REC_0004.WAV", 512, 1'700'000'300);
    // Neither photo, video nor audio: the scan below must count four files, not five.
    testing::write_file(card / "DCIM/100CANON/README.TXT", 10);

    const long mounted_at = wait_for(events, mark, [&](const testing::SseEvent& e) {
        return e.event == "volume-mounted" && names_mount(e.data, mount_point);
    }, 10s);
    ASSERT_GE(mounted_at, 0) << app.output();
    const testing::SseEvent announced = events.received()[static_cast<std::size_t>(mounted_at)];
    EXPECT_EQ(announced.data["name"], "EOS_DIGITAL");
    EXPECT_EQ(announced.data["id"], mount_point);
    EXPECT_EQ(announced.data["isSdCard"], true);
    EXPECT_EQ(announced.data["isReadOnly"], false);
    EXPECT_EQ(announced.data["totalSpace"], 8u * 1024 * 1024);

    // The search starts behind the announcement, so a list sent before it does not count. A
    // time-out gives -1, which fails the comparison too.
    const long changed_at = wait_for(events, static_cast<std::size_t>(mounted_at) + 1, [&](const testing::SseEvent& e) {
        return e.event == "volumes-changed" && list_holds(e.data, mount_point);
    }, 10s);
    EXPECT_GT(changed_at, mounted_at);
    // Searched from the mark and not from the announcement, so a popup shown too early would be
    // found and fail the order: announced, popup, new list. One second is enough because the list,
    // which should come last, has already arrived.
    const long popup_at = wait_for(events, mark, [](const testing::SseEvent& e) {
        return e.event == "window-state-changed" && e.data.value("label", "") == "sd-popup" && e.data.value("visible", false);
    }, 1s);
    EXPECT_GT(popup_at, mounted_at);
    EXPECT_LT(popup_at, changed_at);
    EXPECT_EQ(app.shell_state()["windows"]["sd-popup"]["visible"], true);

    const auto listed_answer = app.invoke("get_mounted_volumes");
    ASSERT_EQ(listed_answer.status, 200);
    const Json listed = listed_answer.json();
    ASSERT_TRUE(list_holds(listed, mount_point)) << listed.dump();

    const auto scan_answer = app.invoke("scan_volume", {{"path", mount_point}});
    ASSERT_EQ(scan_answer.status, 200) << scan_answer.body;
    const Json scanned = scan_answer.json();
    const Json& stats = scanned["stats"];
    EXPECT_EQ(stats["videoCount"], 1);
    EXPECT_EQ(stats["videoBytes"], 4096);
    EXPECT_EQ(stats["photoCount"], 2);
    EXPECT_EQ(stats["audioCount"], 1);
    EXPECT_EQ(stats["totalFiles"], 4);
    // 7680 bytes, the sum of the four media files without the 10 bytes of README.TXT.
    EXPECT_EQ(stats["totalBytes"], 4096 + 2048 + 1024 + 512);
    ASSERT_EQ(scanned["files"].size(), 4u);
    EXPECT_EQ(scanned["files"][0]["relativePath"], "PRIVATE/SOUND/REC_0004.WAV") << "newest first";

    const std::size_t before_removal = events.received().size();
    ASSERT_TRUE(mount.unmount());
    const long removed_at = wait_for(events, before_removal, [&](const testing::SseEvent& e) {
        return e.event == "volumes-changed" && e.data.is_array() && !list_holds(e.data, mount_point);
    }, 10s);
    ASSERT_GE(removed_at, 0);
    // Longer than the 500 ms that a check settles, so a false announcement caused by the removal
    // would be in the list by now.
    std::this_thread::sleep_for(700ms);   // any late check has run by now
    const auto all = events.received();
    for (std::size_t i = before_removal; i < all.size(); ++i)
        EXPECT_NE(all[i].event, "volume-mounted") << "removing a card announces nothing new";
    EXPECT_NE(app.output().find("Unitate nouă detectată: EOS_DIGITAL (" + mount_point + ")"), std::string::npos);
}

TEST(CardDetection, AVolumePresentAtStartIsKnownAndAnnouncedOnlyWhenItComesBack) {
    testing::TempDir home, root;
    const fs::path card = root.path() / "CARD";
    fs::create_directory(card);
    // Mounted before the application starts, so the card belongs to the state it begins with and
    // is not news.
    TmpfsMount mount(card);
    ASSERT_TRUE(mount.mounted());
    fs::create_directory(card / "DCIM");

    testing::QuorvelProcess app(home.path(), with_root(root.path()));
    ASSERT_TRUE(app.started()) << app.output() << app.errors();
    auto stream = app.events("main");
    testing::EventStream& events = *stream;
    ASSERT_TRUE(events.wait_connected(10s));

    // A plain file appearing in the root still triggers a check; nothing is new.
    testing::write_file(root.path() / "note.txt");
    // Searching from 0 is enough here: the point is that a list with the card was sent, while the
    // loop below makes sure that no announcement was.
    const long changed = wait_for(events, 0, [&](const testing::SseEvent& e) {
        return e.event == "volumes-changed" && list_holds(e.data, card.string());
    }, 10s);
    ASSERT_GE(changed, 0);
    for (const auto& e : events.received()) EXPECT_NE(e.event, "volume-mounted");
    EXPECT_EQ(app.shell_state()["windows"]["sd-popup"]["visible"], false);

    ASSERT_TRUE(mount.unmount());
    ASSERT_GE(wait_for(events, 0, [&](const testing::SseEvent& e) {
        return e.event == "volumes-changed" && e.data.is_array() && !list_holds(e.data, card.string());
    }, 10s), 0);
    // A new object for the same place. The first one has cleared its flag in unmount(), so its
    // destructor will not detach this mount.
    TmpfsMount again(card);
    ASSERT_TRUE(again.mounted());
    // No announcement was allowed up to the first list, so one found now belongs to the card
    // coming back.
    EXPECT_GE(wait_for(events, 0, [&](const testing::SseEvent& e) {
        return e.event == "volume-mounted" && names_mount(e.data, card.string());
    }, 10s), 0);
}

// On many desktops /media/<user> is made with the first card: the root is watched from the
// moment it appears, and again after it went away and came back.
TEST(CardDetection, AVolumesRootMadeAfterTheStartIsWatchedFromTheMomentItAppears) {
    testing::TempDir home, base;
    // Neither `media` nor `user` exists when the application starts, so there is no root to watch
    // yet, nor its parent.
    const fs::path root = base.path() / "media" / "user";

    testing::QuorvelProcess app(home.path(), with_root(root));
    ASSERT_TRUE(app.started()) << app.output() << app.errors();
    auto stream = app.events("main");
    testing::EventStream& events = *stream;
    ASSERT_TRUE(events.wait_connected(10s));
    const auto list_changed = [](const testing::SseEvent& e) { return e.event == "volumes-changed"; };

    // The second round repeats everything after the root was removed, which fails if the watch is
    // set up only once.
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = events.received().size();
        fs::create_directories(root);
        EXPECT_GE(wait_for(events, before, list_changed, 10s), 0) << "round " << round << ": the root appearing";
        std::this_thread::sleep_for(1200ms);   // the checks of the appearing have all run

        // Not a mount: only a watch of the root itself sees it.
        const std::size_t quiet = events.received().size();
        testing::write_file(root / "note.txt");
        EXPECT_GE(wait_for(events, quiet, list_changed, 10s), 0) << "round " << round << ": an entry in the root";

        // Removes the parent along with the root, so the next round has to find both levels again.
        fs::remove_all(base.path() / "media");
        // Lets the events of the removal arrive before the next round takes its mark; otherwise
        // one of them could pass for the root appearing.
        std::this_thread::sleep_for(1200ms);
    }
}

// A card with its lock switch on: a read-only file system on a real block device.
TEST(CardDetection, ALockedCardIsListedAndAnnouncedAsReadOnly) {
    testing::TempDir home, root, work;
    const fs::path content = work.path() / "content";
    fs::create_directories(content / "DCIM" / "100CANON");
    testing::write_file(content / "DCIM/100CANON/IMG_0001.JPG", 1024, 1'700'000'000);
    const fs::path image = work.path() / "card.img";
    // mkfs.ext4 fills the image from the folder through -d, so the card has its content without
    // ever being mounted for writing. -F lets it work on a plain file instead of a device.
    const std::string make = "truncate -s 16M '" + image.string() + "' && mkfs.ext4 -q -F -b 4096 -d '" +
                             content.string() + "' '" + image.string() + "' >/dev/null 2>&1";
    // The commands are joined with &&, so the result is 0 only if both the image and its file
    // system were made.
    ASSERT_EQ(std::system(make.c_str()), 0);
    const fs::path card = root.path() / "LOCKED";
    fs::create_directory(card);

    testing::QuorvelProcess app(home.path(), with_root(root.path()));
    ASSERT_TRUE(app.started()) << app.output() << app.errors();
    auto stream = app.events("main");
    testing::EventStream& events = *stream;
    ASSERT_TRUE(events.wait_connected(10s));

    const std::string mount = "mount -o loop,ro '" + image.string() + "' '" + card.string() + "'";
    ASSERT_EQ(std::system(mount.c_str()), 0) << "mount -o loop needs root";
    // Stands right behind the mount, so a failed ASSERT further down still detaches the card. It
    // is declared after the application and the folders and thus runs before they are destroyed.
    struct Unmount { fs::path at; ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); } } unmount{card};

    // Nothing was mounted in this root before, so the search can start at 0.
    const long mounted_at = wait_for(events, 0, [&](const testing::SseEvent& e) {
        return e.event == "volume-mounted" && names_mount(e.data, card.string());
    }, 10s);
    ASSERT_GE(mounted_at, 0) << app.output();
    const Json announced = events.received()[static_cast<std::size_t>(mounted_at)].data;
    EXPECT_EQ(announced["isReadOnly"], true);
    EXPECT_EQ(announced["isRemovable"], true);
    EXPECT_EQ(announced["isSdCard"], true);
    const auto listed = app.invoke("get_mounted_volumes");
    ASSERT_EQ(listed.status, 200);
    EXPECT_TRUE(list_holds(listed.json(), card.string())) << listed.body;
}

}  // namespace
}  // namespace tarnel
