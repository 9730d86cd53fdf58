#include <gtest/gtest.h>

#include <thread>

#include <sys/mount.h>

#include "fakes/media_fixtures.hpp"
#include "fakes/running_quorvel.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small tmpfs "card", unmounted however the test ends.
class TmpfsMount {
public:
    explicit TmpfsMount(fs::path at) : at_(std::move(at)) {
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m") == 0;
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount() { unmount(); }
    [[nodiscard]] bool mounted() const { return mounted_; }
    bool unmount() {
        if (mounted_ && ::umount2(at_.c_str(), MNT_DETACH) == 0) mounted_ = false;
        return !mounted_;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

bool names_mount(const Json& volume, const std::string& mount_point) {
    return volume.is_object() && volume.value("mountPoint", "") == mount_point;
}

bool list_holds(const Json& list, const std::string& mount_point) {
    if (!list.is_array()) return false;
    for (const auto& v : list)
        if (names_mount(v, mount_point)) return true;
    return false;
}

TEST(CardDetection, MountedCardIsAnnouncedShownListedScannedAndItsRemovalOnlyChangesTheList) {
    testing::TempFolder home, root;
    const fs::path card = root / "EOS_DIGITAL";
    fs::create_directory(card);
    const std::string mount_point = card.string();

    testing::RunningQuorvel app(QUORVEL_BINARY, home.path().string(),
                                {{"TARNEL_VOLUMES_ROOT", root.path().string()}, {"TARNEL_DEV_WINDOWS", ""}});
    ASSERT_TRUE(app.started()) << app.output();
    testing::EventStream events(app.port(), app.token(), "main");
    ASSERT_TRUE(events.wait_connected(10s));

    auto [status, before] = app.call("get_mounted_volumes");
    ASSERT_EQ(status, 200);
    EXPECT_FALSE(list_holds(before, mount_point));

    const std::size_t mark = events.size();
    TmpfsMount mount(card);
    ASSERT_TRUE(mount.mounted()) << "mount -t tmpfs needs root";
    // The check settles for 500 ms before it lists, so the card's folders are there by then.
    testing::write_file(card / "DCIM/100CANON/MVI_0001.MP4", 4096, 1'700'000'000);
    testing::write_file(card / "DCIM/100CANON/IMG_0002.CR3", 2048, 1'700'000'100);
    testing::write_file(card / "DCIM/100CANON/IMG_0003.JPG", 1024, 1'700'000'200);
    testing::write_file(card / "PRIVATE/SOUND/REC_0004.WAV", 512, 1'700'000'300);
    testing::write_file(card / "DCIM/100CANON/README.TXT", 10);

    const long mounted_at = events.wait_for(mark, [&](const testing::SseEvent& e) {
        return e.name == "volume-mounted" && names_mount(e.data, mount_point);
    }, 10s);
    ASSERT_GE(mounted_at, 0) << app.output();
    const testing::SseEvent announced = events.events()[static_cast<std::size_t>(mounted_at)];
    EXPECT_EQ(announced.data["name"], "EOS_DIGITAL");
    EXPECT_EQ(announced.data["id"], mount_point);
    EXPECT_EQ(announced.data["isSdCard"], true);
    EXPECT_EQ(announced.data["isReadOnly"], false);
    EXPECT_EQ(announced.data["totalSpace"], 8u * 1024 * 1024);

    const long changed_at = events.wait_for(static_cast<std::size_t>(mounted_at) + 1, [&](const testing::SseEvent& e) {
        return e.name == "volumes-changed" && list_holds(e.data, mount_point);
    }, 10s);
    EXPECT_GT(changed_at, mounted_at);
    const long popup_at = events.wait_for(mark, [](const testing::SseEvent& e) {
        return e.name == "window-state-changed" && e.data.value("label", "") == "sd-popup" && e.data.value("visible", false);
    }, 1s);
    EXPECT_GT(popup_at, mounted_at);
    EXPECT_LT(popup_at, changed_at);
    EXPECT_EQ(app.state()["windows"]["sd-popup"]["visible"], true);

    auto [listed_status, listed] = app.call("get_mounted_volumes");
    ASSERT_EQ(listed_status, 200);
    ASSERT_TRUE(list_holds(listed, mount_point)) << listed.dump();

    auto [scan_status, scanned] = app.call("scan_volume", {{"path", mount_point}});
    ASSERT_EQ(scan_status, 200) << scanned.dump();
    const Json& stats = scanned["stats"];
    EXPECT_EQ(stats["videoCount"], 1);
    EXPECT_EQ(stats["videoBytes"], 4096);
    EXPECT_EQ(stats["photoCount"], 2);
    EXPECT_EQ(stats["audioCount"], 1);
    EXPECT_EQ(stats["totalFiles"], 4);
    EXPECT_EQ(stats["totalBytes"], 4096 + 2048 + 1024 + 512);
    ASSERT_EQ(scanned["files"].size(), 4u);
    EXPECT_EQ(scanned["files"][0]["relativePath"], "PRIVATE/SOUND/REC_0004.WAV") << "newest first";

    const std::size_t before_removal = events.size();
    ASSERT_TRUE(mount.unmount());
    const long removed_at = events.wait_for(before_removal, [&](const testing::SseEvent& e) {
        return e.name == "volumes-changed" && e.data.is_array() && !list_holds(e.data, mount_point);
    }, 10s);
    ASSERT_GE(removed_at, 0);
    std::this_thread::sleep_for(700ms);   // any late check has run by now
    const auto all = events.events();
    for (std::size_t i = before_removal; i < all.size(); ++i)
        EXPECT_NE(all[i].name, "volume-mounted") << "removing a card announces nothing new";
    EXPECT_NE(app.output().find("Unitate nouă detectată: EOS_DIGITAL (" + mount_point + ")"), std::string::npos);
}

TEST(CardDetection, AVolumePresentAtStartIsKnownAndAnnouncedOnlyWhenItComesBack) {
    testing::TempFolder home, root;
    const fs::path card = root / "CARD";
    fs::create_directory(card);
    TmpfsMount mount(card);
    ASSERT_TRUE(mount.mounted());
    fs::create_directory(card / "DCIM");

    testing::RunningQuorvel app(QUORVEL_BINARY, home.path().string(),
                                {{"TARNEL_VOLUMES_ROOT", root.path().string()}, {"TARNEL_DEV_WINDOWS", ""}});
    ASSERT_TRUE(app.started()) << app.output();
    testing::EventStream events(app.port(), app.token(), "main");
    ASSERT_TRUE(events.wait_connected(10s));

    // A plain file appearing in the root still triggers a check; nothing is new.
    testing::write_file(root / "note.txt");
    const long changed = events.wait_for(0, [&](const testing::SseEvent& e) {
        return e.name == "volumes-changed" && list_holds(e.data, card.string());
    }, 10s);
    ASSERT_GE(changed, 0);
    for (const auto& e : events.events()) EXPECT_NE(e.name, "volume-mounted");
    EXPECT_EQ(app.state()["windows"]["sd-popup"]["visible"], false);

    ASSERT_TRUE(mount.unmount());
    ASSERT_GE(events.wait_for(0, [&](const testing::SseEvent& e) {
        return e.name == "volumes-changed" && e.data.is_array() && !list_holds(e.data, card.string());
    }, 10s), 0);
    TmpfsMount again(card);
    ASSERT_TRUE(again.mounted());
    EXPECT_GE(events.wait_for(0, [&](const testing::SseEvent& e) {
        return e.name == "volume-mounted" && names_mount(e.data, card.string());
    }, 10s), 0);
}

}  // namespace
}  // namespace tarnel
