// What another local user plants where the program works, against the copy engine and the Drive
// downloads: a temporary file, an identical file at the destination's name, a folder link, a
// link on a card. The tests run as root; the other user is a child under the uid of nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "commands/transfer.hpp"
#include "drive/download.hpp"
#include "fakes/mounts.hpp"
#include "fakes/other_user.hpp"
#include "fakes/scoped_umask.hpp"
#include "fakes/transfer_fixture.hpp"
#include "fileio/attempt_files.hpp"
#include "fileio/destination_folders.hpp"
#include "fileio/ownership.hpp"
#include "platform/child_process.hpp"
#include "platform/file_writers.hpp"
#include "transfer/copy_attempt.hpp"

using namespace tarnel;
using tarnel::testing::kOtherGid;
using tarnel::testing::kOtherUid;
using tarnel::testing::LoopExfat;
using tarnel::testing::make_shared_folder;
using tarnel::testing::plant_file;
using tarnel::testing::plant_link;
using tarnel::testing::random_bytes;
using tarnel::testing::read_file;
using tarnel::testing::TempDir;
using tarnel::testing::TransferFixture;
using tarnel::testing::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kPartMark = "user.quorvel.part";

struct Planted {
    uid_t owner = 0;
    mode_t mode = 0;
    ino_t inode = 0;
    std::vector<char> bytes;
    bool operator==(const Planted&) const = default;
};

Planted look_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    Planted seen{st.st_uid, static_cast<mode_t>(st.st_mode & 07777), st.st_ino, {}};
    if (S_ISREG(st.st_mode)) seen.bytes = read_file(path);
    return seen;
}

std::string as_text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The job's row: status, where its copy is, and why it failed.
struct JobRow { std::string status, destination, error; };

JobRow only_job(TransferFixture& t, const std::string& batch) {
    const auto rows = t.sql("SELECT status, destination_path, COALESCE(error_message, '') FROM transfer_jobs "
                            "WHERE batch_id = '" + batch + "'");
    EXPECT_EQ(rows.size(), 1u);
    if (rows.empty()) return {};
    return {rows[0][0], rows[0][1], rows[0][2]};
}

// The copy is a file of the program's user that no one else may write, holding the source's bytes.
void expect_users_own_copy(const fs::path& copy, const std::vector<char>& source) {
    struct stat st {};
    ASSERT_EQ(::lstat(copy.c_str(), &st), 0) << copy;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << copy;
    EXPECT_EQ(st.st_uid, ::geteuid()) << copy;
    EXPECT_EQ(st.st_mode & 022, 0u) << copy;
    EXPECT_EQ(read_file(copy), source) << copy;
}

// A group whose member list names a user other than the program's, if the system has one.
std::optional<gid_t> group_listing_another_user() {
    const passwd* me = ::getpwuid(::geteuid());
    if (!me) return std::nullopt;
    const std::string my_name = me->pw_name;
    std::optional<gid_t> found;
    ::setgrent();
    while (const group* g = ::getgrent()) {
        for (char** member = g->gr_mem; member && *member && !found; ++member)
            if (my_name != *member) found = g->gr_gid;
        if (found) break;
    }
    ::endgrent();
    return found;
}

// Gives `file` the access list "user::rw-, user:<who>:rw-, group::r--, mask::rw-, other::r--"
// (mode 0664), in the kernel's own form of the attribute.
bool give_access_list(const fs::path& file, uid_t who) {
    struct Entry { std::uint16_t tag, perm; std::uint32_t id; };
    constexpr std::uint32_t kUndefined = 0xffffffff;
    struct {
        std::uint32_t version = 2;
        Entry entries[5];
    } acl{2, {{0x01, 6, kUndefined}, {0x02, 6, who}, {0x04, 4, kUndefined}, {0x10, 6, kUndefined}, {0x20, 4, kUndefined}}};
    return ::setxattr(file.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Ownership, AFileIsTheUsersOnlyWhenHeOwnsItAndNoOneElseMayWriteIt) {
    TempDir dir;
    ASSERT_TRUE(platform::is_private_group(::getegid())) << "the tests expect the user's group to be his alone";
    // nobody's primary group: a member besides the user, though its member list is empty.
    ASSERT_FALSE(platform::is_private_group(kOtherGid));
    const auto listed = group_listing_another_user();
    struct Case { const char* name; uid_t owner; gid_t group; mode_t mode; bool own; };
    std::vector<Case> cases = {
        {"mine, 0644", ::geteuid(), ::getegid(), 0644, true},
        {"mine, 0600", ::geteuid(), ::getegid(), 0600, true},
        {"mine, my private group may write", ::geteuid(), ::getegid(), 0664, true},
        {"mine, a shared group may write", ::geteuid(), kOtherGid, 0664, false},
        {"mine, a shared group may read", ::geteuid(), kOtherGid, 0644, true},
        {"mine, anyone may write", ::geteuid(), ::getegid(), 0666, false},
        {"his, 0644", kOtherUid, kOtherGid, 0644, false},
        {"his, 0600", kOtherUid, kOtherGid, 0600, false},
    };
    if (listed) cases.push_back({"mine, a group listing another member may write", ::geteuid(), *listed, 0664, false});
    else std::cout << "no group lists another user: that case is left out\n";
    for (const auto& c : cases) {
        const fs::path file = dir.path() / c.name;
        write_file(file, {'x'});
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(fileio::is_users_own(file, st), c.own) << c.name;
        const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(fileio::is_users_own(fd.get(), st), c.own) << c.name;
    }

    // Behind an access list the group's bits are its mask: the private group's write bit now
    // stands for a named user's too.
    const fs::path listed_file = dir.path() / "mine, an access list names him";
    write_file(listed_file, {'x'});
    if (!give_access_list(listed_file, kOtherUid)) {
        std::cout << "access lists unavailable here: that case is left out\n";
    } else {
        struct stat st {};
        ASSERT_EQ(::stat(listed_file.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 0777, 0664u);
        EXPECT_FALSE(fileio::is_users_own(listed_file, st));
        const platform::UniqueFd fd(::open(listed_file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_FALSE(fileio::is_users_own(fd.get(), st));
    }

    // exFAT keeps no owners: every file is the mounting user's, with the mount's mode (0777).
    LoopExfat exfat(16 * kMiB);
    if (!exfat.unavailable().empty()) {
        std::cout << "exFAT case left out: " << exfat.unavailable() << "\n";
        return;
    }
    const fs::path file = exfat.path() / "A001.MOV";
    write_file(file, {'x'});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_NE(st.st_mode & 002, 0u) << "the driver's mode is expected to let anyone write";
    EXPECT_TRUE(fileio::is_users_own(file, st));
}

// Where the user database lists nobody (LDAP, SSSD or winbind with enumeration off), no walk
// can show who else has a group as his primary group: the group's write bit is then anyone's,
// and a file that nobody's group may write, though it lists no member, is not the user's.
TEST(Ownership, WhereTheUserDatabaseListsNobodyAGroupWriteBitIsAnotherUsers) {
    TempDir dir;
    struct Case { const char* name; uid_t owner; gid_t group; mode_t mode; const char* listed; const char* unlisted; };
    const Case cases[] = {
        {"mine-0644", ::geteuid(), ::getegid(), 0644, "own", "own"},
        {"mine-private-group-may-write", ::geteuid(), ::getegid(), 0664, "own", "not own"},
        {"mine-his-group-may-write", ::geteuid(), kOtherGid, 0664, "not own", "not own"},
        {"his-0644", kOtherUid, kOtherGid, 0644, "not own", "not own"},
    };
    // A probe built with AddressSanitizer wants its runtime first; the stand-in comes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    std::vector<std::string> argv = {"env", "LD_PRELOAD=" UNWALKABLE_USER_DATABASE, asan_options, OWNERSHIP_PROBE};
    std::string listed, unlisted;
    for (const auto& c : cases) {
        const fs::path file = dir.path() / c.name;
        write_file(file, {'x'});
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        argv.push_back(file.string());
        listed += file.string() + " " + c.listed + "\n";
        unlisted += file.string() + " " + c.unlisted + "\n";
    }
    auto run = platform::run_process({.argv = argv, .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->success()) << run->standard_error;
    EXPECT_EQ(run->standard_output, unlisted);

    argv.erase(argv.begin(), argv.begin() + 3);
    run = platform::run_process({.argv = argv, .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->success()) << run->standard_error;
    EXPECT_EQ(run->standard_output, listed) << "the same files where the database lists its users";
}

// The planted file bears the name and the mark of the program's own; the program's own file is
// writable by its owner alone however loose the umask, so it stays the program's.
TEST(PartFile, AMarkedTemporaryFileThatAnotherUserPlantedIsNeverResumedCutOrRemoved) {
    TempDir dir;
    for (const mode_t shared : {mode_t{0777}, mode_t{01777}}) {
        const fs::path folder = dir.path() / ("shared-" + std::to_string(shared));
        make_shared_folder(folder, dir.path(), shared);
        const fs::path planted = fileio::part_path_for((folder / "ok.mp4").string());
        ASSERT_TRUE(plant_file(planted, 0666, "his bytes", kPartMark));
        char mark[4];
        ASSERT_GT(::getxattr(planted.c_str(), kPartMark, mark, sizeof mark), 0) << "the mark is his to set";
        const Planted before = look_at(planted);
        ASSERT_EQ(before.mode, 0666u);

        auto opened = fileio::open_part_file(planted);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().os_error, EEXIST);
        fileio::remove_part_file(planted);
        EXPECT_EQ(look_at(planted), before);

        const fs::path mine = fileio::part_path_for((folder / "mine.mp4").string());
        const mode_t old_umask = ::umask(0);
        {
            auto made = fileio::open_part_file(mine);
            ::umask(old_umask);
            ASSERT_TRUE(made) << made.error().error.display();
            ASSERT_EQ(::write(made->fd.get(), "abc", 3), 3);
        }
        EXPECT_EQ(look_at(mine).mode & 022, 0u);
        auto again = fileio::open_part_file(mine);
        ASSERT_TRUE(again) << again.error().error.display();
        EXPECT_EQ(again->size, 3u);
    }
}

// The kernel's rule for links in sticky shared folders, on every folder: a link is followed when
// it is the user's or belongs to the owner of the folder it lies in, however it is reached.
TEST(DestinationFolders, ALinkIsFollowedOnlyWhenItIsTheUsersOrItsFolderOwners) {
    TempDir dir;
    const fs::path shared = dir.path() / "shared";
    make_shared_folder(shared, dir.path());
    const fs::path his_folder = dir.path() / "his";
    fs::create_directory(his_folder);
    ASSERT_EQ(::chown(his_folder.c_str(), kOtherUid, kOtherUid), 0);
    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    ASSERT_EQ(::chmod(target.c_str(), 0777), 0);

    ASSERT_TRUE(plant_link(shared / "his-link", target));
    ASSERT_TRUE(plant_link(his_folder / "his-own-link", target));
    fs::create_directory_symlink(target, shared / "my-link");
    fs::create_directory_symlink("his-link/inner", shared / "my-link-to-his");
    fs::create_directory_symlink("../shared/my-link", shared / "my-relative-link");

    struct Case { fs::path folder; bool followed; fs::path refused_at; };
    const Case cases[] = {
        {shared / "his-link" / "a", false, shared / "his-link"},
        {shared / "my-link" / "b", true, {}},
        {his_folder / "his-own-link" / "c", true, {}},
        {shared / "my-link-to-his", false, shared / "his-link"},
        {shared / "my-relative-link" / "d" / "e", true, {}},
    };
    for (const auto& c : cases) {
        auto walked = fileio::walk_folders(c.folder, true);
        EXPECT_EQ(static_cast<bool>(walked), c.followed) << c.folder;
        if (!walked) {
            EXPECT_TRUE(walked.error().foreign_link) << c.folder;
            EXPECT_EQ(walked.error().at, c.refused_at) << c.folder;
        }
    }
    EXPECT_EQ(names_in(target), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_TRUE(fs::is_directory(target / "d" / "e"));
    EXPECT_EQ(fileio::foreign_link_message("/srv/Shared/Day1", "/srv/Shared/Day1"),
              "Destinația /srv/Shared/Day1 trece prin legătura simbolică /srv/Shared/Day1, care aparține altui "
              "utilizator: nu se scrie nimic prin ea. Alege alt folder destinație.");
}

namespace {

// A shared folder where the user's own link `ingest` leads to his folder and the other user's
// `decoy` beside it to a folder of the other user's; while it lives, the other user exchanges the
// two names over and over.
class ExchangedLinks {
public:
    explicit ExchangedLinks(const fs::path& base)
        : shared_(base / "shared"), mine_(base / "mine"), his_(base / "his") {
        make_shared_folder(shared_, base);
        fs::create_directory(mine_);
        fs::create_directory(his_);
        EXPECT_EQ(::chown(his_.c_str(), kOtherUid, kOtherGid), 0);
        EXPECT_EQ(::chmod(his_.c_str(), 0777), 0);
        fs::create_directory_symlink(mine_, ingest());
        EXPECT_TRUE(plant_link(shared_ / "decoy", his_));
        const std::string a = ingest().string();
        const std::string b = (shared_ / "decoy").string();
        racer_ = ::fork();
        if (racer_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
                ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
                ::_exit(2);
            while (true) (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    }
    ExchangedLinks(const ExchangedLinks&) = delete;
    ~ExchangedLinks() { stop(); }

    // Ends the race with the user's link back at `ingest`; false when the other user never raced.
    bool stop() {
        if (racer_ <= 0) return raced_;
        ::kill(racer_, SIGKILL);
        int status = 0;
        (void)::waitpid(racer_, &status, 0);
        racer_ = 0;
        raced_ = !WIFEXITED(status);
        struct stat st {};
        if (::lstat(ingest().c_str(), &st) == 0 && st.st_uid != ::geteuid())
            (void)::renameat2(AT_FDCWD, ingest().c_str(), AT_FDCWD, (shared_ / "decoy").c_str(), RENAME_EXCHANGE);
        return raced_;
    }

    [[nodiscard]] fs::path ingest() const { return shared_ / "ingest"; }
    [[nodiscard]] const fs::path& mine() const { return mine_; }
    [[nodiscard]] const fs::path& his() const { return his_; }

private:
    fs::path shared_, mine_, his_;
    pid_t racer_ = -1;
    bool raced_ = false;
};

bool same_inode(const struct stat& a, const fs::path& b) {
    struct stat st {};
    return ::stat(b.c_str(), &st) == 0 && st.st_dev == a.st_dev && st.st_ino == a.st_ino;
}

}  // namespace

// Another user who may write a shared folder exchanges his link with the user's own one there,
// over and over, while the user's destination passes through it: the link judged is the link
// followed, so no walk ever ends in his folder, and no copy lands there. Each copy is either at
// its path, the user's own, or failed for what it met.
TEST(DestinationFolders, ALinkExchangedWithAnotherUsersOverAndOverNeverLeadsIntoHisFolder) {
    {
        TempDir dir;
        ExchangedLinks links(dir.path());
        int into_his = 0;
        int into_mine = 0;
        int refused = 0;
        for (int i = 0; i < 20000; ++i) {
            auto walked = fileio::walk_folders(links.ingest(), false);
            if (!walked) {
                EXPECT_TRUE(walked.error().foreign_link) << walked.error().os_error;
                ++refused;
                continue;
            }
            struct stat st {};
            ASSERT_EQ(::fstat(walked->get(), &st), 0);
            if (same_inode(st, links.his())) ++into_his;
            if (same_inode(st, links.mine())) ++into_mine;
        }
        EXPECT_TRUE(links.stop()) << "the other user could not exchange the links";
        EXPECT_EQ(into_his, 0) << into_mine << " walks into the user's folder, " << refused << " refused";
        EXPECT_GT(into_mine, 0);
        EXPECT_GT(refused, 0) << "the exchange never raced the walk";
    }
    {
        // A download holds its folder through the same walk.
        TempDir dir;
        ExchangedLinks links(dir.path());
        int held = 0;
        for (int i = 0; i < 2000; ++i) {
            auto place = drive::take_download_place((links.ingest() / "clip.mov").string(), true);
            if (!place) continue;
            ++held;
            struct stat st {};
            ASSERT_EQ(::fstat(place->folder.fd(), &st), 0);
            EXPECT_TRUE(same_inode(st, links.mine())) << "a download held his folder";
            place->partial.file.reset();
            place->folder.remove_part(fileio::name_in_folder(place->part_path));
        }
        EXPECT_TRUE(links.stop());
        EXPECT_GT(held, 0);
        EXPECT_TRUE(fs::is_empty(links.his())) << "a download's file went into his folder";
    }
    TransferFixture t;
    std::vector<std::string> sources;
    for (int i = 1; i <= 30; ++i) {
        const fs::path source = t.dir() / "card" / ("W" + std::to_string(i) + ".JPG");
        fs::create_directories(source.parent_path());
        write_file(source, random_bytes(64 * 1024 + static_cast<std::size_t>(i), 700 + static_cast<std::uint32_t>(i)));
        sources.push_back(source.string());
    }
    ExchangedLinks links(t.dir());
    const auto batch = t.start(sources, {links.ingest().string()});
    t.wait_done(batch);
    EXPECT_TRUE(links.stop());
    EXPECT_TRUE(fs::is_empty(links.his())) << "a copy went into his folder";
    for (const auto& row : t.sql("SELECT status, source_path, destination_path, COALESCE(error_message, '') "
                                 "FROM transfer_jobs WHERE batch_id = '" + batch + "'")) {
        if (row[0] == "COMPLETED") {
            expect_users_own_copy(row[2], read_file(row[1]));
            EXPECT_TRUE(fs::exists(links.mine() / fs::path(row[2]).filename())) << row[2];
        } else {
            EXPECT_EQ(row[0], "FAILED");
            // His link met at a walk, or the folder found moved time after time.
            EXPECT_TRUE(row[3].find("trece prin legătura simbolică") != std::string::npos ||
                        row[3].find("a fost mutat sau șters") != std::string::npos)
                << row[3];
        }
    }
}

// The file that another user planted under the temporary name, in a shared folder and in a
// sticky one, marked and writable by anyone: the copy goes to the next free name, a file of the
// program's user, and his file is as he left it.
TEST(CopyEngine, AMarkedTemporaryFileOfAnotherUserIsNotResumedAndStaysHis) {
    for (const mode_t shared : {mode_t{0777}, mode_t{01777}}) {
        TransferFixture t;
        const fs::path card = t.dir() / "card" / "ok.mp4";
        const auto content = random_bytes(5 * kMiB + 3, 61);
        fs::create_directories(card.parent_path());
        write_file(card, content);
        const fs::path backup = t.dir() / "backup";
        make_shared_folder(backup, t.dir(), shared);
        // Empty, as he would leave it to have the copy's bytes written into his inode.
        const fs::path planted = fileio::part_path_for((backup / "ok.mp4").string());
        ASSERT_TRUE(plant_file(planted, 0666, "", kPartMark));
        const Planted before = look_at(planted);

        const auto batch = t.start({card.string()}, {backup.string()});
        t.wait_done(batch);
        const JobRow job = only_job(t, batch);
        EXPECT_EQ(job.status, "COMPLETED") << job.error;
        EXPECT_EQ(fs::path(job.destination).filename(), "ok (2).mp4");
        expect_users_own_copy(job.destination, content);
        EXPECT_EQ(look_at(planted), before);
        EXPECT_EQ(names_in(backup), (std::vector<std::string>{".ok.mp4.quorvel-part", "ok (2).mp4"}));
    }
}

// A file of the same bytes under the destination's name, of another user: not the copy, which he
// could remove the moment the history says it is done. The user's own copy is, and a card copied
// again adds nothing; on exFAT, where every file is the mounting user's, too.
TEST(CopyEngine, AnIdenticalFileOfAnotherUserIsNotTheCopyTheUsersOwnIs) {
    TransferFixture t;
    const fs::path card = t.dir() / "card" / "A001.MOV";
    const auto content = random_bytes(3 * kMiB + 7, 62);
    fs::create_directories(card.parent_path());
    write_file(card, content);
    const fs::path backup = t.dir() / "backup";
    make_shared_folder(backup, t.dir());
    ASSERT_TRUE(plant_file(backup / "A001.MOV", 0644, as_text(content)));
    const Planted before = look_at(backup / "A001.MOV");
    ASSERT_EQ(before.owner, kOtherUid);

    const auto first = t.start({card.string()}, {backup.string()});
    t.wait_done(first);
    const JobRow copied = only_job(t, first);
    EXPECT_EQ(copied.status, "COMPLETED") << copied.error;
    EXPECT_EQ(fs::path(copied.destination).filename(), "A001 (2).MOV");
    expect_users_own_copy(copied.destination, content);
    EXPECT_EQ(look_at(backup / "A001.MOV"), before);

    const auto again = t.start({card.string()}, {backup.string()});
    t.wait_done(again);
    const JobRow recognised = only_job(t, again);
    EXPECT_EQ(recognised.status, "COMPLETED") << recognised.error;
    EXPECT_EQ(recognised.destination, copied.destination);
    EXPECT_EQ(names_in(backup), (std::vector<std::string>{"A001 (2).MOV", "A001.MOV"}));

    LoopExfat exfat(32 * kMiB);
    if (!exfat.unavailable().empty()) {
        std::cout << "exFAT case left out: " << exfat.unavailable() << "\n";
        return;
    }
    for (int run = 0; run < 2; ++run) {
        const auto batch = t.start({card.string()}, {exfat.path().string()});
        t.wait_done(batch);
        const JobRow job = only_job(t, batch);
        EXPECT_EQ(job.status, "COMPLETED") << job.error;
        EXPECT_EQ(job.destination, (exfat.path() / "A001.MOV").string());
    }
    EXPECT_EQ(names_in(exfat.path()), std::vector<std::string>{"A001.MOV"});
}

mode_t mode_of(const fs::path& path) { return look_at(path).mode; }

// Debian and Ubuntu desktops: each user has a private group and the mask is 002, so his files
// are 0664. A photo he copied with the file manager, or a temporary file an earlier release left,
// is his own; the copies are made as his new files are, but a private source's stays private; a
// team's group folder gets copies its group can write.
TEST(CopyEngine, UnderTheDesktopMaskTheUsersGroupWritableFilesAreHisAndCopiesAreMadeAsHisFiles) {
    const tarnel::testing::ScopedUmask mask(002);
    TransferFixture t;
    const fs::path card = t.dir() / "card" / "DCIM";
    const auto photo = random_bytes(2 * kMiB + 5, 71);
    const auto clip = random_bytes(3 * kMiB + 1, 72);
    fs::create_directories(card);
    write_file(card / "IMG_0001.JPG", photo);
    write_file(card / "A001.MOV", clip);
    const fs::path notes = t.dir() / "home" / "notes.txt";
    fs::create_directories(notes.parent_path());
    write_file(notes, random_bytes(1000, 73));
    ASSERT_EQ(::chmod(notes.c_str(), 0600), 0);

    const fs::path photos = t.dir() / "Photos";
    fs::create_directories(photos);
    write_file(photos / "IMG_0001.JPG", photo);
    ASSERT_EQ(mode_of(photos / "IMG_0001.JPG"), 0664u);
    const Planted earlier_copy = look_at(photos / "IMG_0001.JPG");
    const fs::path left_part = fileio::part_path_for((photos / "A001.MOV").string());
    write_file(left_part, std::vector<char>(clip.begin(), clip.begin() + kMiB));
    ASSERT_EQ(::setxattr(left_part.c_str(), kPartMark, "1", 1, 0), 0);
    ASSERT_EQ(mode_of(left_part), 0664u);

    const std::vector<std::string> sources = {(card / "IMG_0001.JPG").string(), (card / "A001.MOV").string(),
                                              notes.string()};
    const std::vector<std::string> expected = {"A001.MOV", "IMG_0001.JPG", "notes.txt"};
    for (int run = 0; run < 2; ++run) {
        const auto batch = t.start(sources, {photos.string()});
        t.wait_done(batch);
        const auto rows = t.sql("SELECT status, destination_path, COALESCE(error_message, '') FROM transfer_jobs "
                                "WHERE batch_id = '" + batch + "' ORDER BY file_name");
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], "COMPLETED") << rows[i][2];
            EXPECT_EQ(rows[i][1], (photos / expected[i]).string()) << "run " << run;
        }
        EXPECT_EQ(names_in(photos), expected) << "run " << run;
        EXPECT_EQ(look_at(photos / "IMG_0001.JPG"), earlier_copy) << "the earlier copy is the copy, untouched";
        EXPECT_EQ(read_file(photos / "A001.MOV"), clip);
        EXPECT_EQ(mode_of(photos / "A001.MOV"), 0664u);
        EXPECT_EQ(mode_of(photos / "notes.txt"), 0600u) << "readable by no one the source is not readable by";
    }

    // A team's folder hands its group to the files made in it, and that group has other members.
    const fs::path team = t.dir() / "Team";
    fs::create_directories(team);
    ASSERT_EQ(::chown(team.c_str(), ::geteuid(), kOtherGid), 0);
    ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
    const auto batch = t.start({(card / "A001.MOV").string()}, {team.string()});
    t.wait_done(batch);
    const JobRow job = only_job(t, batch);
    EXPECT_EQ(job.status, "COMPLETED") << job.error;
    EXPECT_EQ(job.destination, (team / "A001.MOV").string());
    const Planted shared = look_at(team / "A001.MOV");
    EXPECT_EQ(shared.mode, 0664u);
    EXPECT_EQ(shared.bytes, clip);
    struct stat st {};
    ASSERT_EQ(::stat((team / "A001.MOV").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kOtherGid);
}

// The mask is the batch's, read when it starts: a user who loosens it between two batches of the
// same run gets the second batch's copies made as his files now are.
TEST(CopyEngine, EachBatchMakesItsCopiesWithTheMaskOfItsStart) {
    TransferFixture t;
    const fs::path card = t.dir() / "card";
    fs::create_directories(card);
    write_file(card / "IMG_0001.JPG", random_bytes(16 * 1024, 74));
    const std::vector<std::pair<mode_t, mode_t>> runs = {{022, 0644}, {002, 0664}, {077, 0600}};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const tarnel::testing::ScopedUmask mask(runs[i].first);
        const fs::path into = t.dir() / ("Photos" + std::to_string(i));
        fs::create_directories(into);
        const auto batch = t.start({(card / "IMG_0001.JPG").string()}, {into.string()});
        t.wait_done(batch);
        const JobRow job = only_job(t, batch);
        EXPECT_EQ(job.status, "COMPLETED") << job.error;
        EXPECT_EQ(mode_of(into / "IMG_0001.JPG"), runs[i].second) << "mask 0" << std::oct << runs[i].first;
    }
}

// A folder link that another user planted in a shared destination, where the copy makes its
// folder (or below it), leading to a private folder of the user's: the job fails and says why,
// and nothing is written through the link.
TEST(CopyEngine, AFolderLinkOfAnotherUserInASharedDestinationIsNotFollowed) {
    TransferFixture t;
    const fs::path card = t.dir() / "card" / "A001.MOV";
    const auto content = random_bytes(kMiB, 63);
    fs::create_directories(card.parent_path());
    write_file(card, content);
    const fs::path shared = t.dir() / "Shared";
    make_shared_folder(shared, t.dir());
    const fs::path vault = t.dir() / "private";
    fs::create_directory(vault);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    ASSERT_TRUE(plant_link(shared / "Day1", vault));

    for (const fs::path& destination : {shared / "Day1", shared / "Day1" / "Cam A"}) {
        const auto batch = t.start({card.string()}, {destination.string()});
        t.wait_done(batch);
        const JobRow job = only_job(t, batch);
        EXPECT_EQ(job.status, "FAILED");
        EXPECT_EQ(job.error, "runtime error: " + fileio::foreign_link_message(destination, shared / "Day1"));
        EXPECT_EQ(t.batch_status(batch), "FAILED");
    }
    EXPECT_TRUE(fs::is_empty(vault));
    EXPECT_TRUE(fs::is_symlink(shared / "Day1"));
    EXPECT_EQ(fs::read_symlink(shared / "Day1"), vault);

    // The user's own link is his to follow.
    fs::create_directory_symlink(vault, shared / "Day2");
    const auto mine = t.start({card.string()}, {(shared / "Day2").string()});
    t.wait_done(mine);
    const JobRow job = only_job(t, mine);
    EXPECT_EQ(job.status, "COMPLETED") << job.error;
    expect_users_own_copy(vault / "A001.MOV", content);
}

// A link on a card to a file outside it is refused when the batch starts, and a source that
// turns into one later is not copied through it either.
TEST(CopyEngine, ACardLinkToAFileOutsideTheCardIsNeverCopied) {
    TransferFixture t;
    const fs::path secret = t.dir() / "home" / "notes.txt";
    fs::create_directories(secret.parent_path());
    write_file(secret, {'s', 'e', 'c', 'r', 'e', 't'});
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const fs::path card = t.dir() / "card" / "DCIM";
    fs::create_directories(card);
    fs::create_symlink(secret, card / "IMG_0001.JPG");
    const fs::path backup = t.dir() / "backup";

    transfer::CreateTransferRequest request;
    request.source_paths = {(card / "IMG_0001.JPG").string()};
    request.destination_directories = {backup.string()};
    auto started = commands::start_transfer(t.test.app, *t.manager, request);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "runtime error: Sursa nu este un fișier: " + (card / "IMG_0001.JPG").string());
    EXPECT_TRUE(t.sql("SELECT id FROM transfer_batches").empty());
    EXPECT_FALSE(fs::exists(backup));

    // Swapped for a link after the batch was made.
    const fs::path later = t.dir() / "card" / "IMG_0002.JPG";
    const transfer::AttemptFiles files{later.string(), (backup / "IMG_0002.JPG").string(),
                                       fileio::part_path_for((backup / "IMG_0002.JPG").string())};
    fs::create_symlink(secret, later);
    struct Sink final : transfer::AttemptSink {
        bool cancelled() const override { return false; }
        void pause_check() override {}
        void report_progress(std::int64_t) override {}
        void enter_verification() override {}
    } sink;
    std::int64_t counted = 0;
    const auto outcome = transfer::run_copy_attempt(files, fileio::HashAlgorithm::Xxh64, sink, counted);
    const auto* fatal = std::get_if<transfer::Fatal>(&outcome);
    ASSERT_NE(fatal, nullptr);
    EXPECT_EQ(fatal->error.display(),
              "runtime error: Deschidere fișier sursă eșuată: " + later.string() + " nu este un fișier obișnuit");
    EXPECT_FALSE(fs::exists(backup / "IMG_0002.JPG"));
}

// Drive downloads take their temporary file with the same opener, and make their folders the
// same way.
TEST(DriveDownload, APlantedTemporaryFileOrFolderLinkOfAnotherUserIsNotUsed) {
    TempDir dir;
    const fs::path shared = dir.path() / "Shared";
    make_shared_folder(shared, dir.path());
    const fs::path destination = shared / "report.pdf";
    const fs::path planted = fileio::part_path_for(destination.string());
    ASSERT_TRUE(plant_file(planted, 0666, "", kPartMark));
    const Planted before = look_at(planted);
    auto place = drive::take_download_place(destination.string(), true);
    ASSERT_TRUE(place) << place.error().display();
    EXPECT_EQ(fs::path(place->destination).filename(), "report (2).pdf");
    EXPECT_EQ(look_at(place->part_path).owner, ::geteuid());
    EXPECT_EQ(look_at(planted), before);

    const fs::path vault = dir.path() / "private";
    fs::create_directory(vault);
    ASSERT_TRUE(plant_link(shared / "Proiect", vault));
    const fs::path inside = shared / "Proiect" / "Sub" / "a.pdf";
    auto made = drive::create_parent_folders(inside.string(), "Nu s-a putut crea folderul local: ");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(),
              "runtime error: " + fileio::foreign_link_message(inside.parent_path(), shared / "Proiect"));
    EXPECT_TRUE(fs::is_empty(vault));
}
