/*
 * Drives the commands that start, pause, resume and cancel file transfers, and checks the database
 * rows, announced events and copied files they leave. Tests that need a database or manager build
 * their own fixture, so no rows or settings pass from one to the next. A start test writes sources
 * to disk, sends a request either directly or as JSON, then waits for the batch before reading its
 * final status and copies. Refusal tests compare the exact error text and mostly look for
 * leftovers as well. The two tests about unplugged drives mount a tmpfs, so they need root.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/mount.h>
#include <unistd.h>

#include "app/command.hpp"
#include "commands/transfer_request.hpp"
#include "fakes/mounts.hpp"
#include "fakes/transfer_fixture.hpp"
#include "util/path_text.hpp"

using namespace tarnel;
using tarnel::testing::SqlRows;
using tarnel::testing::TransferFixture;
using tarnel::testing::read_file;
using tarnel::testing::write_file;
namespace fs = std::filesystem;

namespace {

// a and folder_a2 carry the same file name in different card folders, which is what makes two
// sources compete for one destination name. folder is the directory holding a and b, and it
// doubles as a source that exists but is no file.
struct Sources {
    fs::path a, b, folder_a2, folder;
};

// Each file has its own size and fill byte, so a total or a copied content points to the source it
// came from. The paths lie below the fixture's directory, and nothing exists there until this has
// run.
Sources make_sources(TransferFixture& t) {
    Sources s{t.dir() / "card" / "100CANON" / "IMG_0001.CR3", t.dir() / "card" / "100CANON" / "clip.BRAW",
              t.dir() / "card" / "101CANON" / "IMG_0001.CR3", t.dir() / "card" / "100CANON"};
    fs::create_directories(s.folder_a2.parent_path());
    fs::create_directories(s.a.parent_path());
    write_file(s.a, std::vector<char>(1000, 'a'));
    write_file(s.b, std::vector<char>(3000, 'b'));
    write_file(s.folder_a2, std::vector<char>(10, 'c'));
    return s;
}

// Fills only the two lists and leaves the other fields at their defaults, so a test sets just the
// field it is about. An empty folder list stands for a request without local destinations.
transfer::CreateTransferRequest request(std::vector<std::string> sources, std::vector<std::string> folders) {
    transfer::CreateTransferRequest r;
    r.source_paths = std::move(sources);
    r.destination_directories = std::move(folders);
    return r;
}

}  // namespace

// Many cases here break more than one rule, and the expected text fixes which check speaks first.
// An empty request complains about the files, not the destination, and an unknown cloud instance
// is reported before the unreadable source next to it. Moving a check in start_transfer changes
// these answers.
TEST(StartTransfer, RefusesInItsOrderAndLeavesNothingBehind) {
    TransferFixture t;
    const auto s = make_sources(t);
    // One instance of each type is needed to get past the lookup: the s3 one reaches the type
    // check, the gdrive one the folder check. The id and the name differ on purpose, because an
    // unknown instance is quoted by id and one of the wrong type by name.
    ASSERT_TRUE(t.database->insert_cloud_instance({"s3-1", "Arhivă S3", "s3", std::nullopt, "k", "2026-01-01 00:00:00"}));
    ASSERT_TRUE(t.database->insert_cloud_instance({"gd-1", "Drive", "gdrive", std::nullopt, "k", "2026-01-01 00:00:00"}));
    const std::string dest = (t.dir() / "backup").string();
    const std::string missing = (t.dir() / "card" / "nope.MOV").string();
    // Leaves the local folders empty, so the cloud destination alone has to satisfy the rule that
    // a request needs a destination.
    auto with_cloud = [&](std::vector<std::string> sources, std::string instance, std::string folder_id) {
        auto r = request(std::move(sources), {});
        r.cloud_destinations.push_back({std::move(instance), std::move(folder_id), "/Proiecte"});
        return r;
    };
    // Source and destination are both good here, which leaves the hash name as the only reason to
    // refuse.
    auto with_hash = [&](std::string hash) {
        auto r = request({s.a.string()}, {dest});
        r.hash_algorithm = std::move(hash);
        return r;
    };
    // Enough sources to be looked at by several threads: still the first problem in the list is told.
    auto many = [&](std::size_t first_bad, const std::string& first, std::size_t second_bad, const std::string& second) {
        // One readable file repeated 3000 times, with two bad entries of different kinds. With the
        // missing file at 2001 and the folder at 2600, the error must name 2001 even if another
        // thread reaches 2600 sooner. The second use puts the folder at 1502 and the missing file
        // at 2999, so position decides and not the kind of problem.
        std::vector<std::string> sources(3000, s.a.string());
        sources[first_bad] = first;
        sources[second_bad] = second;
        return request(std::move(sources), {dest});
    };
    struct Case { transfer::CreateTransferRequest request; std::string error; };
    // Some inputs sit close to valid ones. A folder id of spaces and a no-break space counts as
    // not selected. A hash name is not trimmed, and an empty one is refused instead of falling
    // back to a default. The NUL byte is added through std::string(1, '\0') because a plain
    // literal would end there when converted. The last destination reaches the source folder
    // through \"..\", so comparing the path texts would not be enough to notice it.
    const Case cases[] = {
        {request({}, {}), "Niciun fișier specificat"},
        {many(2001, missing, 2600, s.folder.string()),
         "Fișierul sursă nu poate fi citit: " + missing + " (No such file or directory (os error 2))"},
        {many(1502, s.folder.string(), 2999, missing), "Sursa nu este un fișier: " + s.folder.string()},
        {request({s.a.string()}, {}), "Nicio destinație specificată"},
        {with_cloud({missing}, "nope", "f"), "Instanța cloud 'nope' nu a fost găsită"},
        {with_cloud({missing}, "s3-1", "f"), "Upload-ul este disponibil doar pentru Google Drive ('Arhivă S3' este de tip s3)."},
        {with_cloud({s.a.string()}, "gd-1", " \u00a0 "), "Destinația cloud nu are un folder selectat"},
        {with_hash("SHA_256"), "Algoritm hash necunoscut: SHA_256. Se acceptă XXH64, SHA256 sau MD5."},
        {with_hash(" MD5"), "Algoritm hash necunoscut:  MD5. Se acceptă XXH64, SHA256 sau MD5."},
        {with_hash(""), "Algoritm hash necunoscut: . Se acceptă XXH64, SHA256 sau MD5."},
        {request({s.a.string(), missing}, {dest}),
         "Fișierul sursă nu poate fi citit: " + missing + " (No such file or directory (os error 2))"},
        {request({s.folder.string()}, {dest}), "Sursa nu este un fișier: " + s.folder.string()},
        {request({s.a.string() + std::string(1, '\0') + "x"}, {dest}),
         "Fișierul sursă nu poate fi citit: " + s.a.string() + std::string(1, '\0') +
             "x (file name contained an unexpected NUL byte)"},
        // Copies "made" onto the sources themselves.
        {request({s.a.string()}, {s.folder.string() + "/../100CANON/"}),
         "Destinația " + s.folder.string() + "/../100CANON/ este chiar folderul fișierelor sursă (" + s.folder.string() +
             "): copiile ar fi chiar fișierele sursă și nu s-ar copia nimic. Alege alt folder destinație."},
    };
    // The cases share one app and one manager, so the checks after the loop cover them all: a
    // single row, event or folder left by one case fails the test.
    for (const auto& c : cases) {
        auto started = commands::start_transfer(t.test.app, *t.manager, c.request);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().display(), "runtime error: " + c.error);
    }
    EXPECT_EQ(t.sql("SELECT COUNT(*) FROM transfer_batches"), (SqlRows{{"0"}}));
    EXPECT_EQ(t.sql("SELECT COUNT(*) FROM transfer_jobs"), (SqlRows{{"0"}}));
    EXPECT_TRUE(t.test.shell.events().empty());
    EXPECT_FALSE(fs::exists(dest));
}

// CARD/DCIM/101CANON -> a folder off the card: the file behind it is not the card's, though its
// path reads so. Refused with the link named, in a request beside the card's own file. A folder
// of the user's own reached through his link, off the volumes root, is copied as before.
TEST(StartTransfer, RefusesASourceReachedThroughAFolderLinkOnTheCard) {
    TransferFixture t;
    tarnel::testing::CardWithFolderLink card(std::vector<char>(2000, 's'));
    // Must be set before the start, since the link rule applies to sources that lie on a volume
    // below this root.
    t.test.settings.volumes_root = card.volumes.path().string();
    const std::string dest = (t.dir() / "backup").string();
    // The card's own file comes first and is fine by itself, yet the request is refused as a
    // whole, and the job count below stays at zero for it too.
    auto started =
        commands::start_transfer(t.test.app, *t.manager, request({card.own_file.string(), card.linked_file.string()}, {dest}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "runtime error: Fișierul sursă nu poate fi citit: " + card.linked_file.string() +
                                             " (trece prin legătura simbolică " + card.link.string() +
                                             ", care poate duce în afara cardului)");
    EXPECT_EQ(t.sql("SELECT COUNT(*) FROM transfer_jobs"), (SqlRows{{"0"}}));
    EXPECT_FALSE(fs::exists(dest));

    // The same card reached through the user's own link to it, from outside the volumes root.
    const fs::path via = t.dir() / "card";
    // The path the user typed now starts outside the volumes root, so a check of its text alone
    // would miss that it leads onto the card. The expected message keeps that typed path for the
    // source but names the link by its real place on the card.
    fs::create_directory_symlink(card.card.path(), via);
    const fs::path behind = via / "DCIM/101CANON/IMG_0666.JPG";
    started = commands::start_transfer(t.test.app, *t.manager,
                                       request({(via / "DCIM/100CANON/IMG_0001.JPG").string(), behind.string()}, {dest}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "runtime error: Fișierul sursă nu poate fi citit: " + behind.string() +
                                             " (trece prin legătura simbolică " + card.link.string() +
                                             ", care poate duce în afara cardului)");
    EXPECT_EQ(t.sql("SELECT COUNT(*) FROM transfer_jobs"), (SqlRows{{"0"}}));
    EXPECT_FALSE(fs::exists(dest));

    // ~/Pictures -> a folder on another disk: the user's own link, not the card's.
    const fs::path pictures = t.dir() / "Pictures";
    // Leads to the same folder that the card's link points to, so the 2000 bytes refused twice
    // above are now accepted. What matters is who owns the link, not where it ends.
    fs::create_directory_symlink(card.elsewhere.path(), pictures);
    const auto batch = t.start({(pictures / "IMG_0666.JPG").string()}, {dest});
    t.wait_done(batch);
    EXPECT_EQ(t.batch_status(batch), "COMPLETED");
    EXPECT_EQ(read_file(fs::path(dest) / "IMG_0666.JPG"), std::vector<char>(2000, 's'));
}

// A destination below the volumes root is accepted only when its volume is really mounted; an
// existing directory is not enough. Relative paths are refused before that, as they would depend
// on the working directory of the process.
TEST(StartTransfer, RefusesARelativeDestinationAndOneOnADriveThatIsNotPluggedIn) {
    TransferFixture t;
    const auto s = make_sources(t);
    const fs::path root = t.dir() / "Volumes";
    const fs::path card = root / "CARD";
    fs::create_directories(card);
    fs::create_directories(root / "SSD");   // a mount point left behind by a drive
    // Gives CARD a file system of its own, while SSD stays an ordinary directory. The assertion
    // ends the test on failure, so the guard below is only created for a mount that succeeded.
    ASSERT_EQ(::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=8m"), 0) << "mount needs root";
    // Unmounts on every way out, a failed assertion included. Declared after the fixture, it is
    // destroyed before it, so the mount is gone by the time the fixture is torn down. MNT_DETACH
    // lets the unmount go through even if something still holds a file open there.
    struct Unmount { fs::path at; ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); } } unmount{card};
    t.test.settings.volumes_root = root.string();

    const std::string unplugged = (root / "SSD" / "Backup").string();
    const std::string no_volume = (root / "Backup").string();
    struct Case { std::string folder; std::string error; };
    // The volume named in the message is the first path component below the root: SSD for
    // SSD/Backup, and Backup itself for a folder placed straight in the root.
    const Case cases[] = {
        {"", "Destinația trebuie să fie o cale absolută: \"\""},
        {"backup", "Destinația trebuie să fie o cale absolută: \"backup\""},
        {"./Movies/Ingest", "Destinația trebuie să fie o cale absolută: \"./Movies/Ingest\""},
        {unplugged, "Unitatea SSD nu este conectată; destinația " + unplugged + " nu poate fi folosită."},
        {no_volume, "Unitatea Backup nu este conectată; destinația " + no_volume + " nu poate fi folosită."},
    };
    for (const auto& c : cases) {
        auto started = commands::start_transfer(t.test.app, *t.manager, request({s.a.string()}, {c.folder}));
        ASSERT_FALSE(started) << c.folder;
        EXPECT_EQ(started.error().display(), "runtime error: " + c.error);
    }
    EXPECT_EQ(t.sql("SELECT COUNT(*) FROM transfer_batches"), (SqlRows{{"0"}}));
    // A folder made here would land on the system disk and be hidden as soon as the real drive is
    // mounted over it.
    EXPECT_FALSE(fs::exists(root / "SSD" / "Backup"));
    EXPECT_FALSE(fs::exists(root / "Backup"));

    // The counterpart to the refusals: the same kind of path below the mounted CARD is accepted
    // and its missing Backup folder created, so it was the absent mount that stopped the others.
    const auto batch = t.start({s.a.string()}, {(card / "Backup").string()});
    t.wait_done(batch);
    EXPECT_EQ(t.batch_status(batch), "COMPLETED");
}

TEST(StartTransfer, NeverMakesAFolderDirectlyInTheRootNorFillsAnEmptyFstabMountPoint) {
    TransferFixture t;
    const auto s = make_sources(t);
    // Points away from the folders used below, so the volumes root rule does not apply to them and
    // the fstab entries decide.
    t.test.settings.volumes_root = (t.dir() / "media").string();
    const fs::path drive = t.dir() / "backup";       // named by fstab, nothing mounted: a folder left empty
    const fs::path used = t.dir() / "used";          // named by fstab, but a folder in use on the disk
    fs::create_directories(drive);
    // The Old subfolder is all that sets this folder apart from the bare mount point above: both
    // are listed in fstab and neither is mounted, but this one is not empty.
    fs::create_directories(used / "Old");
    const fs::path fstab = t.dir() / "fstab";
    write_file(fstab, [&] {
        // Mixes a comment line, fields split by tabs, fields split by spaces and a swap entry
        // whose mount point is none, so reading the table has to cope with each form.
        const std::string text = "# drives\nUUID=ab12\t" + drive.string() + "\text4\tnoauto 0 2\n" +
                                 "UUID=cd34 " + used.string() + " ext4 noauto 0 2\nnone none swap sw 0 0\n";
        return std::vector<char>(text.begin(), text.end());
    }());
    t.test.settings.fstab_path = fstab.string();

    // This path lies in the real root directory, so the process id is added to keep it from
    // matching a folder that exists on the machine.
    const std::string absent_top = "/quorvel-absent-" + std::to_string(::getpid());
    struct Case { std::string folder; std::string error; };
    // The first message names the top folder, not the whole path, because that is the part that
    // would have to be created in /. The drive is refused both as a parent of the destination and
    // as the destination itself.
    std::vector<Case> cases = {
        {absent_top + "/RAID/Master", "Dosarul " + absent_top + " nu există și nu se creează dosare direct în /; destinația " +
                                          absent_top + "/RAID/Master nu poate fi folosită."},
        {(drive / "Master").string(),
         "Unitatea backup nu este conectată; destinația " + (drive / "Master").string() + " nu poate fi folosită."},
        {drive.string(), "Unitatea backup nu este conectată; destinația " + drive.string() + " nu poate fi folosită."},
    };
    // A macOS volume path on a system whose volumes root lies elsewhere.
    if (!fs::exists("/Volumes"))
        cases.push_back({"/Volumes/SSD.SANDISK/Backup",
                         "Dosarul /Volumes nu există și nu se creează dosare direct în /; destinația "
                         "/Volumes/SSD.SANDISK/Backup nu poate fi folosită."});
    for (const auto& c : cases) {
        auto started = commands::start_transfer(t.test.app, *t.manager, request({s.a.string()}, {c.folder}));
        ASSERT_FALSE(started) << c.folder;
        EXPECT_EQ(started.error().display(), "runtime error: " + c.error);
    }
    EXPECT_EQ(t.sql("SELECT COUNT(*) FROM transfer_batches"), (SqlRows{{"0"}}));
    EXPECT_FALSE(fs::exists(absent_top));
    EXPECT_FALSE(fs::exists("/Volumes/SSD.SANDISK"));
    EXPECT_TRUE(fs::is_empty(drive));

    // The drive plugged in, a folder in use, and an fstab that is not there: each is written to.
    ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=8m"), 0) << "mount needs root";
    // The body unmounts the drive itself further down, so at the end this call normally finds
    // nothing mounted; its result is discarded for that reason.
    struct Unmount { fs::path at; ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); } } unmount{drive};
    // Puts both accepted kinds in one batch: a listed mount point that is now mounted, and a
    // listed folder that is not mounted but holds something.
    const auto plugged = t.start({s.a.string()}, {(drive / "Master").string(), (used / "New").string()});
    t.wait_done(plugged);
    EXPECT_EQ(t.batch_status(plugged), "COMPLETED");
    EXPECT_EQ(read_file(drive / "Master" / "IMG_0001.CR3"), read_file(s.a));
    EXPECT_EQ(read_file(used / "New" / "IMG_0001.CR3"), read_file(s.a));
    (void)::umount2(drive.c_str(), MNT_DETACH);
    // With the tmpfs gone the drive folder is empty again, just as when it was refused. Without a
    // readable table nothing marks it as a mount point, so the same destination is now allowed.
    t.test.settings.fstab_path = (t.dir() / "no-fstab").string();
    const auto unlisted = t.start({s.a.string()}, {(drive / "Master").string()});
    t.wait_done(unlisted);
    EXPECT_EQ(t.batch_status(unlisted), "COMPLETED");
    // The earlier copy disappeared with the tmpfs, so this file can only come from the second
    // batch.
    EXPECT_EQ(read_file(drive / "Master" / "IMG_0001.CR3"), read_file(s.a));
}

TEST(StartTransfer, BuildsOneJobPerSourceAndFolderInRequestOrder) {
    TransferFixture t;
    const auto s = make_sources(t);
    // One folder ends in a slash and the other does not. The expected paths below show that
    // joining adds a separator only where it is missing.
    const std::string f1 = (t.dir() / "F1").string() + "/";
    const std::string f2 = (t.dir() / "F2").string();
    auto r = request({s.a.string(), s.b.string()}, {f1, f2});
    // Accepted in this spelling and stored as SHA256, whereas SHA_256 with an underscore is
    // refused in the first test.
    r.hash_algorithm = "sha-256";
    r.source_volume = "EOS_DIGITAL";
    const auto batch = commands::start_transfer(t.test.app, *t.manager, r);
    ASSERT_TRUE(batch) << batch.error().display();
    EXPECT_EQ(batch->size(), 36u);
    // Registered and announced before the command answers.
    ASSERT_FALSE(t.events("transfer-batch-changed").empty());
    // The payload is the bare batch id as a JSON string. The check comes before wait_done, since
    // it is about what has been sent by the time the command returns.
    EXPECT_EQ(t.events("transfer-batch-changed").front().payload, Json(*batch));
    t.wait_done(*batch);

    // The totals count jobs, not sources: 2 files into 2 folders give 4 files and 2 * (1000 +
    // 3000) = 8000 bytes. No name was set, so one is generated, and only its fixed start is
    // compared.
    const auto batches = t.sql("SELECT name, source_volume, total_files, total_bytes, status FROM transfer_batches");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0][0].starts_with("Transfer 20")) << batches[0][0];
    EXPECT_EQ(batches[0][1], "EOS_DIGITAL");
    EXPECT_EQ(batches[0][2], "4");
    EXPECT_EQ(batches[0][3], "8000");
    EXPECT_EQ(batches[0][4], "COMPLETED");
    // Sorting by rowid gives the order of insertion, which shows the nesting: each source goes
    // through all its folders before the next source begins.
    EXPECT_EQ(t.sql("SELECT file_name, media_type, destination_type, destination_path, file_size, hash_algorithm, "
                    "length(id) FROM transfer_jobs ORDER BY rowid"),
              (SqlRows{{"IMG_0001.CR3", "photo", "local", f1 + "IMG_0001.CR3", "1000", "SHA256", "36"},
                       {"IMG_0001.CR3", "photo", "local", f2 + "/IMG_0001.CR3", "1000", "SHA256", "36"},
                       {"clip.BRAW", "video", "local", f1 + "clip.BRAW", "3000", "SHA256", "36"},
                       {"clip.BRAW", "video", "local", f2 + "/clip.BRAW", "3000", "SHA256", "36"}}));
}

TEST(StartTransfer, TheSameSourceTwiceIsHarmless) {
    TransferFixture t;
    const auto s = make_sources(t);
    auto r = request({s.a.string(), s.a.string()}, {(t.dir() / "backup").string()});
    // An empty name that was given is stored as it is; only a name left unset is replaced by a
    // generated one.
    r.name = "";
    const auto batch = commands::start_transfer(t.test.app, *t.manager, r);
    ASSERT_TRUE(batch) << batch.error().display();
    t.wait_done(*batch);
    EXPECT_EQ(t.sql("SELECT name, status FROM transfer_batches"), (SqlRows{{"", "COMPLETED"}}));
    // Both jobs stay in the table and both complete, although they share one source and one
    // destination path.
    EXPECT_EQ(t.sql("SELECT status FROM transfer_jobs"), (SqlRows{{"COMPLETED"}, {"COMPLETED"}}));
}

// Cameras restart their numbering in every folder of a card: the files of one name get one name
// each in the destination.
TEST(StartTransfer, SameNamedSourcesGetTheNextFreeNamesAndEveryOneArrives) {
    TransferFixture t;
    const auto s = make_sources(t);
    const fs::path third = t.dir() / "card" / "102CANON" / "IMG_0001.CR3";
    // Has the shape of a temporary name for IMG_0001.CR3. The copy is therefore expected under a
    // changed name, with \" (1)\" after the whole name and not before an extension, which keeps it
    // apart from a temporary file of that name.
    const fs::path named_like_a_temporary_file = t.dir() / "card" / ".IMG_0001.CR3.quorvel-part";
    fs::create_directories(third.parent_path());
    write_file(third, std::vector<char>(1000, 'd'));
    write_file(named_like_a_temporary_file, std::vector<char>(7, 'e'));
    const std::string dest = (t.dir() / "backup").string();
    // The same folder twice keeps two jobs per source with equal paths.
    const auto batch = commands::start_transfer(
        t.test.app, *t.manager,
        request({s.a.string(), s.folder_a2.string(), s.a.string(), third.string(), named_like_a_temporary_file.string()},
                {dest, dest}));
    ASSERT_TRUE(batch) << batch.error().display();
    t.wait_done(*batch);
    EXPECT_EQ(t.batch_status(*batch), "COMPLETED");
    const auto rows = t.sql("SELECT source_path, destination_path, status FROM transfer_jobs ORDER BY rowid");
    // Names are given out per source, not per list entry. The first IMG_0001.CR3 keeps its name
    // and the one from 101CANON becomes (2). The repeated first source gets its old name back, so
    // the third camera file takes (3) and not (4). Each row is added twice because the destination
    // is listed twice, giving 5 * 2 = 10 jobs.
    std::vector<std::pair<fs::path, std::string>> expected;
    for (const auto& [source, name] : std::vector<std::pair<fs::path, std::string>>{
             {s.a, "IMG_0001.CR3"},
             {s.folder_a2, "IMG_0001 (2).CR3"},
             {s.a, "IMG_0001.CR3"},
             {third, "IMG_0001 (3).CR3"},
             {named_like_a_temporary_file, ".IMG_0001.CR3.quorvel-part (1)"}}) {
        expected.emplace_back(source, dest + "/" + name);
        expected.emplace_back(source, dest + "/" + name);
    }
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], expected[i].first.string()) << i;
        EXPECT_EQ(rows[i][1], expected[i].second) << i;
        EXPECT_EQ(rows[i][2], "COMPLETED") << i;
        // Two of the sources are both 1000 bytes long, so only comparing the contents reveals a
        // copy that went under the wrong name.
        EXPECT_EQ(read_file(rows[i][1]), read_file(rows[i][0])) << rows[i][1];
    }
    // Ten jobs leave four files: five entries in the list, one of them a repeat, and the doubled
    // folder adds none.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dest)) ++files;
    EXPECT_EQ(files, 4u) << "one file per source, no temporary file left";
}

TEST(JobMediaType, FollowsTheExtensionTable) {
    // Only the part after the last dot counts, in any letter case, so a.b.MoV is a video. A name
    // that merely starts with a dot has no extension, which makes .mp4 \"other\", and so does an
    // empty one after a trailing dot. Extensions not in the table, such as heic, are \"other\"
    // too.
    const std::pair<const char*, const char*> cases[] = {
        {"clip.BRAW", "video"}, {"IMG.JPEG", "photo"}, {"take.M4A", "audio"}, {".mp4", "other"},
        {"README", "other"}, {"x.heic", "other"}, {"a.b.MoV", "video"}, {"trailing.", "other"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(transfer::job_media_type(name), type) << name;
}

// An id that is not registered is an ordinary false and not an error, and it must not be announced
// to the window either.
TEST(BatchControl, UnknownBatchesAnswerFalseAndChangeNothing) {
    TransferFixture t;
    EXPECT_FALSE(commands::cancel_transfer(*t.manager, "nope"));
    EXPECT_FALSE(commands::pause_transfer(t.test.app, *t.manager, "nope"));
    EXPECT_FALSE(commands::resume_transfer(t.test.app, *t.manager, "nope"));
    EXPECT_FALSE(commands::set_transfer_job_paused(*t.manager, "nope", "job", true));
    EXPECT_TRUE(t.test.shell.events().empty());
}

TEST(BatchControl, PauseAndResumeWriteOnlyWhileTheBatchRuns) {
    TransferFixture t;
    // Each round makes three announced calls, pause twice and resume once, which gives the 6
    // events expected after the loop.
    for (const auto* status : {"IN_PROGRESS", "COMPLETED"}) {
        db::TransferBatch batch{std::string("b-") + status, "n", std::nullopt, db::batch_status_from_text(status), 0, 0,
                                "2026-01-01 00:00:00", std::nullopt};
        ASSERT_TRUE(t.database->insert_batch(batch));
        // Registers the batch by hand without starting an engine, so only the commands can change
        // its status. The COMPLETED round stands for the short time in which a batch is finished
        // but still registered.
        auto control = t.manager->registry->register_batch(batch.id, std::make_shared<jobs::CancelFlag>());
        EXPECT_TRUE(commands::pause_transfer(t.test.app, *t.manager, batch.id));
        // The flag in memory is set whatever the stored status is; only the database write depends
        // on the batch still running. Pausing again is harmless and still answers true.
        EXPECT_TRUE(control->pause_all());
        EXPECT_TRUE(commands::pause_transfer(t.test.app, *t.manager, batch.id));
        const bool running = std::string(status) == "IN_PROGRESS";
        // A pause that arrives after the engine wrote the final status must not overwrite it.
        EXPECT_EQ(t.batch_status(batch.id), running ? "PAUSED" : "COMPLETED");
        EXPECT_TRUE(commands::resume_transfer(t.test.app, *t.manager, batch.id));
        EXPECT_FALSE(control->pause_all());
        EXPECT_EQ(t.batch_status(batch.id), running ? "IN_PROGRESS" : "COMPLETED");
        // Neither pausing nor resuming may fill in a completion time, as that would make a live
        // batch look finished.
        EXPECT_EQ(t.sql("SELECT completed_at FROM transfer_batches WHERE id = '" + batch.id + "'"), (SqlRows{{"NULL"}}));
        t.manager->registry->remove_batch(batch.id);
    }
    // Every call of a registered batch is announced, the ones that wrote nothing too.
    EXPECT_EQ(t.events("transfer-batch-changed").size(), 6u);
}

TEST(StartTransferCommand, RefusesAnIllFormedRequestInTheShellsWords) {
    TransferFixture t;
    struct Case { Json args; std::string error; };
    // The keys are in camel case and the message names the first thing that does not fit. Several
    // cases leave out destinationDirectories without that being reported, so the list may be
    // absent, yet an explicit null for it is refused.
    const Case cases[] = {
        {Json::object(), "invalid args `request` for command `start_transfer`: command start_transfer missing required key request"},
        {{{"request", {{"destinationDirectories", Json::array()}}}},
         "invalid args `request` for command `start_transfer`: missing field `sourcePaths`"},
        {{{"request", {{"sourcePaths", Json::array()}, {"destinationDirectories", nullptr}}}},
         "invalid args `request` for command `start_transfer`: invalid type: null, expected a sequence"},
        {{{"request", {{"sourcePaths", Json::array({5})}}}},
         "invalid args `request` for command `start_transfer`: invalid type: integer `5`, expected a string"},
        {{{"request", {{"sourcePaths", Json::array()}, {"cloudDestinations", Json::array({{{"instanceId", "x"}}})}}}},
         "invalid args `request` for command `start_transfer`: missing field `folderId`"},
    };
    const std::string window = "main";
    for (const auto& c : cases) {
        const app::CommandContext call{"start_transfer", c.args, window};
        const auto outcome = commands::cmd_start_transfer(t.test.app, call);
        ASSERT_FALSE(outcome);
        // At this level the error is a plain JSON string ready for the window, not an error object
        // with a display text.
        EXPECT_EQ(outcome.error(), Json(c.error));
    }
    // A null hash, an unknown key and the absent folder list all pass the parsing. The proof is
    // that the answer now comes from the first check of start_transfer itself and no longer speaks
    // of invalid args.
    const Json fine = {{"request", {{"sourcePaths", Json::array()}, {"hashAlgorithm", nullptr}, {"extra", 1}}}};
    const auto outcome = commands::cmd_start_transfer(t.test.app, {"start_transfer", fine, window});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Json("runtime error: Niciun fișier specificat"));
}

TEST(StartTransfer, ABatchWhoseJobsCannotBeWrittenEndsFailedInsteadOfRunningForEver) {
    TransferFixture t;
    const auto s = make_sources(t);
    // Dropping only the job table lets the batch row be written and makes the following job insert
    // fail, which is the half-done state this test is about.
    tarnel::testing::sql_exec(*t.database, "DROP TABLE transfer_jobs");
    const auto started = commands::start_transfer(t.test.app, *t.manager, request({s.a.string()}, {(t.dir() / "b").string()}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "runtime error: Eroare inserare job: no such table: transfer_jobs");
    // The batch row is kept, but closed with a final status and a completion time. Left as
    // running, it would wait for an engine that never starts.
    EXPECT_EQ(t.sql("SELECT status, completed_at IS NOT NULL FROM transfer_batches"), (SqlRows{{"FAILED", "1"}}));
    EXPECT_TRUE(t.test.shell.events().empty());
}

// A destination folder whose name is not UTF-8 travels in the escaped form that the picker gives:
// the copy lands in that very folder, not in one whose name lost bytes on the way.
TEST(StartTransferCommand, ADestinationFolderInTheEscapedFormIsThatExactFolder) {
    TransferFixture t;
    const fs::path source = t.dir() / "card" / "A001.MOV";
    fs::create_directories(source.parent_path());
    write_file(source, std::vector<char>(5000, 'm'));
    // The byte 0xFF cannot occur in valid UTF-8, so this name has no direct form as JSON text and
    // must go through path_to_text.
    const fs::path folder = t.dir() / "Disc\xff";
    const Json args = {{"request",
                        {{"sourcePaths", Json::array({source.string()})},
                         {"destinationDirectories", Json::array({util::path_to_text(folder.string())})}}}};
    const std::string window = "main";
    const auto outcome = commands::cmd_start_transfer(t.test.app, {"start_transfer", args, window});
    ASSERT_TRUE(outcome) << outcome.error().dump();
    t.wait_done(outcome->get<std::string>());
    EXPECT_EQ(t.batch_status(outcome->get<std::string>()), "COMPLETED") << t.jobs(outcome->get<std::string>())[0][2];
    EXPECT_EQ(read_file(folder / "A001.MOV"), std::vector<char>(5000, 'm'));
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character that a lossy conversion
    // would have put in place of the 0xFF byte.
    EXPECT_FALSE(fs::exists(t.dir() / "Disc\xEF\xBF\xBD")) << "a folder of the lossy name";
}
