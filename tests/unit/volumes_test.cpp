/*
 * Checks how mounted volumes are found, filtered, judged and announced, with no real disk
 * involved. Mount table text becomes mounts, mounts become candidates, and a path filter, a memory
 * card guess and a sort turn those into the list shown to users. The pure stages get their view of
 * the file system from FakeFiles or from a temporary directory tree. The VolumeCheck tests then
 * run whole checks against a recording shell, where the ids kept from one check decide which
 * volumes the next one announces. Parsing and filter tests stand alone, while the VolumeCheck
 * tests depend on the order of events.
 */
#include <gtest/gtest.h>

#include "util/path_text.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/media_fixtures.hpp"
#include "fakes/test_app.hpp"
#include "platform/mounts.hpp"
#include "util/log.hpp"
#include "volumes/volume_list.hpp"
#include "volumes/watcher.hpp"
#include "windows/window_manager.hpp"

namespace tarnel::volumes {
namespace {

namespace fs = std::filesystem;

// A probe over a made-up file system: the listed links and existing paths only.
struct FakeFiles {
    std::set<std::string> links;
    std::set<std::string> existing;
    // Paths whose link status cannot be determined: the probe answers nullopt for them, which is a
    // different answer from "not a link".
    std::set<std::string> unexaminable;

    // The returned functions keep a pointer to this object and look into its sets when called. The
    // FakeFiles must therefore outlive the probe, and paths added after the probe was made still
    // count.
    VolumeProbe probe() const {
        VolumeProbe p;
        p.is_symlink = [this](const std::string& path) -> std::optional<bool> {
            // Tested before the links, so a path listed in both sets is reported as unknown.
            if (unexaminable.contains(path)) return std::nullopt;
            return links.contains(path);
        };
        p.exists = [this](const std::string& path) { return existing.contains(path); };
        // The same capacity for any path: 1000 in total with 400 available, the figures the
        // sorting test reads back from its VolumeInfo.
        p.capacity = [](const std::string&) { return platform::Capacity{1000, 400}; };
        return p;
    }
};

// The optional fields before the " - " separator number zero, one or two here, so the file system
// type has to be located from the separator and not by a fixed column. The line without a
// separator is dropped, which leaves five mounts of six lines and puts the gvfs line at index 4.
// The octal escape \040 is 32, a space, giving "/media/ana/My Card".
TEST(MountTable, ParsesEscapedPathsOptionalFieldsAndReadOnlyFlags) {
    const std::string text =
        "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "46 28 8:17 / /media/ana/My\\040Card rw,nosuid shared:7 master:2 - vfat /dev/sdb1 rw,uid=1000\n"
        "47 28 8:33 / /media/ana/RO ro,relatime - exfat /dev/sdc1 ro\n"
        "48 28 8:49 / /media/ana/SB rw - ext4 /dev/sdd1 ro,errors=continue\n"
        "garbage line without separator\n"
        "49 28 0:50 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n";
    const auto mounts = platform::parse_mountinfo(text);
    ASSERT_EQ(mounts.size(), 5u);
    EXPECT_EQ(mounts[1].mount_point, "/media/ana/My Card");
    EXPECT_EQ(mounts[1].fs_type, "vfat");
    EXPECT_EQ(mounts[1].major, 8u);
    EXPECT_EQ(mounts[1].minor, 17u);
    EXPECT_FALSE(mounts[1].read_only);
    EXPECT_TRUE(mounts[2].read_only);
    EXPECT_TRUE(mounts[3].read_only) << "a read-only super block makes the mount read-only";
    EXPECT_EQ(mounts[4].fs_type, "fuse.gvfsd-fuse");
}

// The mount point is the second field and counts only if it starts with a slash, so "none" and
// "swap" drop out, as do comments, blank lines and a line with a single field. Tabs separate
// fields as well as spaces do. The last line has only two fields and no line break, yet /srv/raid
// is still expected.
TEST(Fstab, NamesTheAbsoluteMountPointsOfWellFormedLines) {
    const std::string text =
        "# /etc/fstab: static file system information.\n"
        "UUID=1b2c / ext4 errors=remount-ro 0 1\n"
        "\n"
        "/dev/sdb1\t/mnt/My\\040Backup\tvfat\tnoauto,user 0 0   # the travel drive\n"
        "/dev/sda3 none swap sw 0 0\n"
        "/swapfile swap swap defaults 0 0\n"
        "   #/dev/sdc1 /mnt/old ext4 defaults 0 2\n"
        "lonely-field\n"
        "/dev/sdd1 /srv/raid";
    EXPECT_EQ(platform::parse_fstab(text), (std::vector<std::string>{"/", "/mnt/My Backup", "/srv/raid"}));
}

TEST(Fstab, AMissingOrOddFileIsNoError) {
    testing::TempDir dir;
    EXPECT_TRUE(platform::read_fstab(dir.path() / "absent").empty());
    EXPECT_TRUE(platform::read_fstab(dir.path()).empty()) << "a folder in its place";
    // This device never reports an end of file, so a reader that simply read until the end would
    // hang here.
    EXPECT_TRUE(platform::read_fstab("/dev/zero").empty()) << "a device in its place";
    {
        std::ofstream out(dir.path() / "binary", std::ios::binary);
        // The length is passed explicitly because the data starts with a NUL, at which a C string
        // would end. The seven bytes form a junk first field, a space, "/x" and a line break, so
        // the second field is still usable.
        out.write("\0/\xff /x\n", 7);
    }
    EXPECT_EQ(platform::read_fstab(dir.path() / "binary"), (std::vector<std::string>{"/x"}));
}

// Only the tmpfs at /Volumes/ram survives. At /Volumes/old the later nfs mount covers the earlier
// tmpfs: the covered one can't be reached and the covering one is a network mount, so neither is
// offered. Filtering by type before resolving the stack would wrongly bring the tmpfs back. The
// candidate's name is the last component of its mount point.
TEST(MountTable, NetworkAndPseudoFileSystemsAreNotCandidates) {
    const std::string text =
        "1 0 0:30 / /Volumes/share rw - nfs4 host:/export rw\n"
        "2 0 0:31 / /Volumes/proc rw - proc proc rw\n"
        "3 0 0:32 / /Volumes/smb rw - cifs //host/x rw\n"
        "4 0 0:33 / /Volumes/ram rw - tmpfs tmpfs rw\n"
        "5 0 0:34 / /Volumes/old rw - tmpfs tmpfs rw\n"
        "6 0 0:35 / /Volumes/old rw - nfs host:/y rw\n";
    const auto candidates = candidates_from_mounts(platform::parse_mountinfo(text));
    ASSERT_EQ(candidates.size(), 1u) << "a mount stacked over another hides it";
    EXPECT_EQ(candidates[0].mount_point, "/Volumes/ram");
    EXPECT_EQ(candidates[0].name, "ram");
}

// Builds a small imitation of the kernel's device tree. A partition directory holds a "partition"
// file but no "removable" file, so the flag has to be looked up in the disk directory above it.
// The flag alone does not settle the answer: the USB disk, the card in the built-in reader and the
// loop device all say 0 and are still expected to count as removable, while the internal disk with
// the same 0 is not.
TEST(MountTable, RemovableFlagComesFromTheDiskOfAPartition) {
    testing::TempDir sys;
    const fs::path disk = sys.path() / "devices/pci0000:00/usb1/1-1/host6/block/sdb";
    const fs::path internal = sys.path() / "devices/pci0000:00/ata1/block/sda";
    fs::create_directories(disk / "sdb1");
    fs::create_directories(internal / "sda1");
    fs::create_directories(sys.path() / "devices/virtual/block/mmcblk0/mmcblk0p1");
    std::ofstream(disk / "removable") << "0\n";   // a USB bridge that calls itself fixed
    std::ofstream(disk / "sdb1" / "partition") << "1\n";
    std::ofstream(internal / "removable") << "0\n";
    std::ofstream(internal / "sda1" / "partition") << "1\n";
    std::ofstream(sys.path() / "devices/virtual/block/mmcblk0/removable") << "1\n";
    std::ofstream(sys.path() / "devices/virtual/block/mmcblk0/mmcblk0p1/partition") << "1\n";
    // The built-in reader of a laptop: the kernel calls the card fixed.
    const fs::path reader = sys.path() / "devices/pci0000:00/0000:00:1c.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk1";
    fs::create_directories(reader / "mmcblk1p1");
    std::ofstream(reader / "removable") << "0\n";
    std::ofstream(reader / "mmcblk1p1" / "partition") << "1\n";
    const fs::path image = sys.path() / "devices/virtual/block/loop3";
    fs::create_directories(image);
    std::ofstream(image / "removable") << "0\n";
    // Links named major:minor lead from device numbers to the tree. The directory is passed to the
    // function as an argument, so the result does not depend on the machine running the test.
    fs::create_directories(sys.path() / "dev/block");
    // The link must resolve to its real location, because the parent disk and the bus show up only
    // in the target's path, not in "179:9".
    fs::create_directory_symlink(reader / "mmcblk1p1", sys.path() / "dev/block/179:9");
    fs::create_directory_symlink(image, sys.path() / "dev/block/7:3");
    fs::create_directory_symlink(disk / "sdb1", sys.path() / "dev/block/8:17");
    fs::create_directory_symlink(internal / "sda1", sys.path() / "dev/block/8:1");
    fs::create_directory_symlink(sys.path() / "devices/virtual/block/mmcblk0/mmcblk0p1", sys.path() / "dev/block/179:1");

    EXPECT_TRUE(platform::is_removable_device(8, 17, sys.path() / "dev/block"));
    EXPECT_FALSE(platform::is_removable_device(8, 1, sys.path() / "dev/block"));
    EXPECT_TRUE(platform::is_removable_device(179, 1, sys.path() / "dev/block"));
    EXPECT_TRUE(platform::is_removable_device(179, 9, sys.path() / "dev/block")) << "a card in a built-in reader";
    EXPECT_TRUE(platform::is_removable_device(7, 3, sys.path() / "dev/block")) << "a disk image";
    // Major number 0 belongs to mounts without a block device, such as the fuse mount 0:50 in the
    // parsing test.
    EXPECT_FALSE(platform::is_removable_device(0, 41, sys.path() / "dev/block")) << "no block device";
    EXPECT_FALSE(platform::is_removable_device(9, 9, sys.path() / "dev/block")) << "unknown device";
}

struct FilterCase {
    const char* mount_point;
    const char* name;
    bool removable;
    bool read_only;
    bool kept;
};

// Rows often come in pairs that differ in one property. /Volumes/Data/Sub is dropped when fixed
// but kept when removable, and a read-only volume is likewise kept only when removable. "Macintosh
// HD" is dropped while "Macintosh HD - Data" under the root stays, so that name is not matched as
// a prefix. "Install macOS" stays because it does not contain "installer", and /VolumesX shows
// that sharing leading characters with the root is not enough.
TEST(VolumeFilter, KeepsOnlyUserVolumesUnderTheRoot) {
    const FilterCase cases[] = {
        {"/", "root", true, false, false},
        {"/System/Volumes/Data", "Macintosh HD - Data", true, false, false},
        {"/Volumes/Macintosh HD", "Macintosh HD", true, false, false},
        {"/Volumes/Macintosh HD - Data", "Macintosh HD - Data", true, false, true},
        {"/mnt/usb", "usb", true, false, false},
        {"/VolumesX/CARD", "CARD", true, false, false},
        {"/Volumes/Data", "Data", false, false, true},
        {"/Volumes/Data/Sub", "Sub", false, false, false},
        {"/Volumes/Data/Sub", "Sub", true, false, true},
        {"/Volumes/ROM", "ROM", false, true, false},
        {"/Volumes/ROCARD", "ROCARD", true, true, true},
        {"/Volumes/TimeMachineBackups", "TimeMachineBackups", true, false, false},
        {"/Volumes/My Installer Disk", "My Installer Disk", true, false, false},
        {"/Volumes/VM", "VM", true, false, false},
        {"/Volumes/Preboot Copy", "Preboot Copy", true, false, false},
        {"/Volumes/Recovery", "RECOVERY", true, false, false},
        {"/Volumes/.timemachine", ".TimeMachine", true, false, false},
        {"/Volumes/disk.dmg", "disk.DMG", true, false, false},
        {"/Volumes/Quorvel", "QUORVEL", true, false, false},
        {"/Volumes/Install macOS", "Install macOS", true, false, true},
        {"/Volumes/link", "link", true, false, false},
        {"/Volumes/odd", "odd", true, false, true},
    };
    FakeFiles files;
    files.links = {"/Volumes/link"};
    // A volume whose link status is unknown is kept; only a definite link is dropped.
    files.unexaminable = {"/Volumes/odd"};
    for (const auto& c : cases) {
        const VolumeCandidate volume{c.mount_point, c.name, c.removable, c.read_only};
        EXPECT_EQ(keep_volume(volume, "/Volumes", files.probe()), c.kept) << c.mount_point << " named " << c.name;
    }
}

TEST(VolumeFilter, NameRuleUsesFullUnicodeLowerCase) {
    FakeFiles files;
    // "İ" lower-cases to "i̇" (two code points) under full mapping, so this is not "installer".
    const VolumeCandidate dotted{"/Volumes/x", "My İnstaller", true, false};
    EXPECT_TRUE(keep_volume(dotted, "/Volumes", files.probe()));
    const VolumeCandidate upper{"/Volumes/y", "MY INSTALLER", true, false};
    EXPECT_FALSE(keep_volume(upper, "/Volumes", files.probe()));
}

struct CardCase {
    const char* name;
    bool removable;
    const char* folder;   // made under the mount point, or empty
    bool card;
};

// A known folder marks a card even on a fixed volume, while a name counts only on a removable one.
// Folder names are looked up in all capitals or all small letters, so "Dcim" is no match.
// "Untitled" has to be the whole name, which is why "Untitled 1" fails, whereas a brand may be
// just a part, as in "SanDisk Extreme".
TEST(CardGuess, FoldersFirstThenTheNameOfRemovableVolumes) {
    const CardCase cases[] = {
        {"EOS_DIGITAL", true, "DCIM", true},
        {"EOS_DIGITAL", true, "", true},
        {"EOS_DIGITAL", false, "", false},
        {"Data", false, "DCIM", true},
        {"Data", false, "dcim", true},
        {"Data", false, "PRIVATE", true},
        {"Data", false, "private", true},
        {"Data", false, "SONYCARD", true},
        {"Data", false, "CANONMSC", true},
        {"Data", false, "MISC", true},
        {"Data", false, "PANA_EXT", true},
        {"Data", false, "Dcim", false},
        {"Untitled", true, "", true},
        {"Untitled", false, "", false},
        {"NO NAME", true, "", true},
        {"Untitled 1", true, "", false},
        {"LUMIX", true, "", true},
        {"SanDisk Extreme", true, "", true},
        {"Lexar", true, "", true},
        {"ProGrade", true, "", true},
        {"NIKON Z", true, "", true},
        {"Sony", true, "", true},
        {"MemoryCard", true, "", true},
        {"Backup", true, "", false},
        {"", true, "", false},
    };
    for (const auto& c : cases) {
        // Fresh for each row: many rows share the mount point /Volumes/Data, and a DCIM folder
        // left over from one would turn the "Dcim" row into a card.
        FakeFiles files;
        // An unnamed volume still needs a mount point, so the path gets a stand-by name while the
        // candidate's own name stays empty.
        const std::string mount_point = std::string("/Volumes/") + (c.name[0] ? c.name : "Untitled 1");
        if (c.folder[0]) files.existing.insert(mount_point + "/" + c.folder);
        const VolumeCandidate volume{mount_point, c.name, c.removable, false};
        EXPECT_EQ(guess_sd_card(volume, files.probe()), c.card)
            << "'" << c.name << "' removable=" << c.removable << " folder=" << c.folder;
    }
}

// Names are ordered by byte value, so capitals come before small letters: A, U, Z, then a. "Zet"
// precedes "Zeta" because it is its prefix, and "b" comes last only because it is fixed. The
// volume with an empty name takes "Untitled 1" from its mount point before sorting, which places
// it at index 1.
TEST(VolumeList, SortsRemovableFirstThenByNameBytesAndFallsBackToTheMountName) {
    FakeFiles files;
    const std::vector<VolumeCandidate> candidates = {
        {"/Volumes/b", "b", false, false},
        {"/Volumes/alpha", "alpha", true, false},
        {"/Volumes/A", "A", true, false},
        {"/Volumes/Zeta", "Zeta", true, false},
        {"/Volumes/Untitled 1", "", true, false},
        {"/Volumes/Zet", "Zet", true, false},
    };
    const auto volumes = select_volumes(candidates, "/Volumes", files.probe());
    std::vector<std::string> names;
    for (const auto& v : volumes) names.push_back(v.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Untitled 1", "Zet", "Zeta", "alpha", "b"}));
    const VolumeInfo& untitled = volumes[1];
    EXPECT_EQ(untitled.id, "/Volumes/Untitled 1");
    EXPECT_EQ(untitled.mount_point, "/Volumes/Untitled 1");
    EXPECT_FALSE(untitled.is_sd_card) << "the guess reads the system's name, which is empty";
    EXPECT_EQ(untitled.total_space, 1000u);
    EXPECT_EQ(untitled.available_space, 400u);
}

TEST(VolumeList, JsonKeysInOrder) {
    VolumeInfo v{"/Volumes/C", "C", "/Volumes/C", 10, 5, true, false, true};
    // Compares the dumped text and not parsed objects, so a change in key order fails the test
    // too.
    EXPECT_EQ(to_json(v).dump(),
              R"({"id":"/Volumes/C","name":"C","mountPoint":"/Volumes/C","totalSpace":10,"availableSpace":5,)"
              R"("isRemovable":true,"isReadOnly":false,"isSdCard":true})");
}

// The name is only shown; the mount point is scanned, so it keeps its bytes in the form that
// the commands read back.
TEST(VolumeList, AMountPointThatIsNotUtf8KeepsItsBytesTheNameIsShownWithReplacements) {
    FakeFiles files;
    // The byte 0xFF can't occur in valid UTF-8, so it forces the two treatments apart: a
    // replacement character in the name, a reversible form in the mount point and id.
    const auto volumes = select_volumes({{"/Volumes/Card\xff", "Card\xff", true, false}}, "/Volumes", files.probe());
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].name, "Card\xEF\xBF\xBD");
    EXPECT_EQ(volumes[0].mount_point, util::path_to_text("/Volumes/Card\xff"));
    EXPECT_EQ(volumes[0].id, volumes[0].mount_point);
    // The round trip is what matters to callers: the text handed out must lead back to the exact
    // path on disk.
    EXPECT_EQ(util::path_from_text(volumes[0].mount_point), "/Volumes/Card\xff");
}

// The root itself counts, and one matching path among several is enough. The match respects path
// components, so /VolumesX is outside, and an empty list concerns nothing.
TEST(VolumeEvents, OnlyPathsUnderTheRootStartAChecks) {
    EXPECT_TRUE(event_concerns_volumes({"/Volumes"}, "/Volumes"));
    EXPECT_TRUE(event_concerns_volumes({"/tmp/x", "/Volumes/CARD"}, "/Volumes"));
    EXPECT_FALSE(event_concerns_volumes({"/VolumesX/CARD", "/mnt/usb"}, "/Volumes"));
    EXPECT_FALSE(event_concerns_volumes({}, "/Volumes"));
}

// The check against a fake shell, with the mounted list under the test's control.
class VolumeCheck : public ::testing::Test {
protected:
    void SetUp() override {
        context.app = &test_app.app;
        context.root = "/Volumes";
        context.active = std::make_shared<std::atomic<bool>>(true);
        context.known = std::make_shared<KnownVolumes>();
        context.settle = std::chrono::milliseconds(0);
        // Returns a copy of the mounted list as it stands at the moment of the call, so a test can
        // change the list between two checks.
        context.list = [this] {
            lock_held_while_listing = !context.known->mutex.try_lock();
            if (!lock_held_while_listing) context.known->mutex.unlock();
            return mounted;
        };
        // Passes the outcome of showing the window back to the check, which is how a failing
        // pop-up reaches it.
        context.on_new_card = [this](const VolumeInfo&) {
            return windows::show_window_by_kind(test_app.app, windows::WindowKind::SdPopup);
        };
    }

    // Leaves out window state events, which are not about volumes, and keeps the rest in the order
    // they were emitted.
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : shell.events())
            if (e.event != "window-state-changed") names.push_back(e.event);
        return names;
    }

    testing::TestApp test_app;
    // A reference into test_app, so it has to be declared after it: members are initialised in the
    // order of their declaration.
    testing::FakeShell& shell = test_app.shell;
    VolumeWatchContext context;
    std::vector<VolumeInfo> mounted;
    bool lock_held_while_listing = false;
};

TEST_F(VolumeCheck, NewCardIsAnnouncedShownThenTheListFollows) {
    const VolumeInfo old{"/Volumes/Old", "Old", "/Volumes/Old", 1, 1, true, false, false};
    const VolumeInfo card{"/Volumes/EOS_DIGITAL", "EOS_DIGITAL", "/Volumes/EOS_DIGITAL", 8, 4, true, false, true};
    // Only the old volume is known beforehand, so the card is the one difference that the check
    // should announce.
    context.known->ids = {old.id};
    mounted = {card, old};
    check_volumes(context);

    EXPECT_TRUE(lock_held_while_listing) << "listing outside the lock lets an older list win";
    EXPECT_EQ(event_names(), (std::vector<std::string>{"volume-mounted", "volumes-changed"}));
    const auto events = shell.events();
    EXPECT_EQ(events.front().payload, to_json(card));
    EXPECT_EQ(events.back().payload.size(), 2u);
    EXPECT_TRUE(shell.windows["sd-popup"].visible);
    // This record holds emitted events and window operations in one sequence, so it can show that
    // the pop-up appears between the two events, which the event list alone can't. The searches
    // share one local copy, since iterators can only be compared within the same vector.
    const auto calls = shell.calls();
    const auto mounted_at = std::find(calls.begin(), calls.end(), "emit:volume-mounted");
    const auto shown_at = std::find(calls.begin(), calls.end(), "show:sd-popup");
    const auto changed_at = std::find(calls.begin(), calls.end(), "emit:volumes-changed");
    EXPECT_LT(mounted_at, shown_at);
    EXPECT_LT(shown_at, changed_at);
    // The known ids become those of the latest listing, in its order, ready for the next
    // comparison.
    EXPECT_EQ(context.known->ids, (std::vector<std::string>{card.id, old.id}));
}

// Runs three checks on one context: the card disappears, returns, then stays. The first must also
// forget the card's id, or its return would not look new. The list event follows each check, even
// the third, where nothing has changed.
TEST_F(VolumeCheck, RemovalEmitsOnlyTheListAndAReturnIsAnnouncedAgain) {
    const VolumeInfo card{"/Volumes/CARD", "CARD", "/Volumes/CARD", 8, 4, true, false, true};
    context.known->ids = {card.id};
    mounted = {};
    check_volumes(context);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"volumes-changed"}));
    EXPECT_EQ(shell.events().back().payload, Json::array());
    EXPECT_FALSE(shell.windows["sd-popup"].visible);

    // Empties the record so that the next expectation sees the events of the following check
    // alone.
    shell.clear_record();
    mounted = {card};
    check_volumes(context);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"volume-mounted", "volumes-changed"}));

    shell.clear_record();
    check_volumes(context);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"volumes-changed"})) << "announced once per appearance";
}

// A mount point that is not UTF-8 travels to the pages in its exact escaped form; the log line
// is for people, and shows it readable.
TEST_F(VolumeCheck, TheNewVolumeLineShowsTheMountPointReadable) {
    std::vector<std::string> lines;
    std::mutex lock;
    // The sink refers to local variables of this test, so it has to be removed before they go out
    // of scope.
    log::set_webview_sink([&](log::Level, const std::string& line) {
        std::lock_guard guard(lock);
        lines.push_back(line);
    });
    // The literal is split because A is a hexadecimal digit: written in one piece, the escape
    // would run on and take in the letter after FF.
    const std::string exact = util::path_to_text("/Volumes/C\xFF" "ARD");
    mounted = {{exact, "C\xEF\xBF\xBD" "ARD", exact, 1, 1, true, false, true}};
    check_volumes(context);
    log::set_webview_sink(nullptr);
    EXPECT_EQ(shell.events().front().payload["mountPoint"], exact);
    // The line is found by its wording, so rewording that log message means changing this text as
    // well.
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("Unitate nouă detectată") != std::string::npos; });
    // An assertion that ends the test here, because the next lines dereference the iterator.
    ASSERT_NE(found, lines.end());
    EXPECT_NE(found->find("(/Volumes/C\xEF\xBF\xBD" "ARD)"), std::string::npos) << *found;
    EXPECT_EQ(found->find('\0'), std::string::npos) << "no NUL of the escaped form in the log";
}

TEST_F(VolumeCheck, APopUpThatCannotBeShownDoesNotStopTheOthers) {
    // Makes showing the pop-up fail for both cards. Nothing is known beforehand, so A and B are
    // both new: the failure for A must not suppress B's announcement or the final list.
    shell.failing_operation = "show:sd-popup";
    mounted = {{"/Volumes/A", "A", "/Volumes/A", 1, 1, true, false, true},
               {"/Volumes/B", "B", "/Volumes/B", 1, 1, true, false, true}};
    check_volumes(context);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"volume-mounted", "volume-mounted", "volumes-changed"}));
}

TEST_F(VolumeCheck, InactiveWatchIgnoresEvents) {
    // The copied context shares the active flag and the known ids with the original, and its
    // callbacks still point to this fixture.
    auto shared = std::make_shared<VolumeWatchContext>(context);
    shared->active->store(false);
    on_volumes_event(shared, std::vector<std::string>{"/Volumes/CARD"});
    // The second form of the argument, an error in place of paths, must be ignored as well once
    // the watch is inactive.
    on_volumes_event(shared, fail_runtime("watch error"));
    // Gives a check started on another thread time to emit something; without the pause, the empty
    // record would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace tarnel::volumes
