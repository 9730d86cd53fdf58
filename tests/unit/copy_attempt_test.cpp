#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/mounts.hpp"
#include "fakes/other_user.hpp"
#include "fileio/attempt_files.hpp"
#include "fileio/destination_claim.hpp"
#include "fileio/file_io.hpp"
#include "fileio/io_error.hpp"
#include "fileio/same_file.hpp"
#include "fileio/uncached_reader.hpp"
#include "transfer/copy_attempt.hpp"

using namespace tarnel;
using namespace tarnel::transfer;
using namespace tarnel::fileio;
using tarnel::testing::LoopExfat;
using tarnel::testing::LoopExt4;
using tarnel::testing::random_bytes;
using tarnel::testing::tool_hash;
using tarnel::testing::read_file;
using tarnel::testing::TempDir;
using tarnel::testing::TmpfsMount;
using tarnel::testing::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Records what the attempt reports; the test decides when the batch reads as cancelled.
class RecordingSink final : public AttemptSink {
public:
    bool cancelled() const override { return cancel_when && cancel_when(*this); }
    void pause_check() override {
        ++pause_checks;
        if (on_pause_check) on_pause_check(pause_checks);
    }
    void report_progress(std::int64_t delta) override {
        deltas.push_back(delta);
        reported += delta;
    }
    void enter_verification() override { verifying = true; }
    void wait_a_moment() override {
        ++waits;
        if (on_wait) on_wait(waits);
    }

    std::function<bool(const RecordingSink&)> cancel_when;
    std::function<void(int)> on_wait;
    int waits = 0;
    std::function<void(int)> on_pause_check;
    int pause_checks = 0;
    std::vector<std::int64_t> deltas;
    std::int64_t reported = 0;
    bool verifying = false;
};

struct Fixture {
    TempDir dir;
    fs::path source = dir.path() / "card" / "A001.MOV";
    fs::path destination = dir.path() / "backup" / "day1" / "A001.MOV";
    fs::path part = part_path_for(destination.string());
    AttemptFiles files{source.string(), destination.string(), part.string()};

    explicit Fixture(const std::vector<char>& content) {
        fs::create_directories(source.parent_path());
        write_file(source, content);
    }

    // The same source copied into `folder` (another file system) instead.
    [[nodiscard]] AttemptFiles files_in(const fs::path& folder) const {
        return {source.string(), (folder / "A001.MOV").string(), part_path_for((folder / "A001.MOV").string())};
    }
};

// A temporary file as an earlier attempt left it.
void write_part(const fs::path& part, const std::vector<char>& bytes) {
    fs::create_directories(part.parent_path());
    auto opened = open_part_file(part);
    ASSERT_TRUE(opened) << opened.error().error.display();
    ASSERT_EQ(::write(opened->fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

const char* path_name(ReadPath path) {
    switch (path) {
    case ReadPath::Uncached: return "Uncached";
    case ReadPath::Direct: return "Direct";
    case ReadPath::Buffered: return "Buffered";
    }
    return "?";
}

template <typename T> bool is(const AttemptOutcome& o) { return std::holds_alternative<T>(o); }

std::string error_text(const AttemptOutcome& o) {
    if (auto* r = std::get_if<Retryable>(&o)) return r->error.display();
    if (auto* f = std::get_if<Fatal>(&o)) return f->error.display();
    if (auto* m = std::get_if<HashMismatch>(&o)) return m->error.display();
    return "";
}

}  // namespace

TEST(CopyAttempt, VerifiedCopyOfAMultiChunkFileMatchesTheStandardTools) {
    const auto content = random_bytes(9 * kMiB + 123, 1);
    struct Case { HashAlgorithm algorithm; const char* tool; std::size_t digits; };
    const Case cases[] = {{HashAlgorithm::Xxh64, "xxhsum -H1", 16}, {HashAlgorithm::Sha256, "sha256sum", 64},
                          {HashAlgorithm::Md5, "md5sum", 32}};
    for (const auto& c : cases) {
        Fixture f(content);
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto outcome = run_copy_attempt(f.files, c.algorithm, sink, counted);
        ASSERT_TRUE(is<Copied>(outcome)) << c.tool << ": " << error_text(outcome);
        const auto& copied = std::get<Copied>(outcome);
        EXPECT_EQ(copied.source_hash, copied.destination_hash);
        EXPECT_EQ(copied.source_hash.size(), c.digits);
        EXPECT_EQ(copied.source_hash, tool_hash(c.tool, f.source)) << c.tool;
        EXPECT_EQ(read_file(f.destination), content);
        EXPECT_FALSE(fs::exists(f.part));
        EXPECT_EQ(counted, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(sink.reported, counted);
        EXPECT_TRUE(sink.verifying);
        // One pause check before every read: three full chunks, the short one and the end.
        EXPECT_EQ(sink.pause_checks, 4);
    }
}

TEST(CopyAttempt, EmptySourceGivesAnEmptyVerifiedDestination) {
    Fixture f({});
    RecordingSink sink;
    std::int64_t counted = 0;
    const auto outcome = run_copy_attempt(f.files, HashAlgorithm::Md5, sink, counted);
    ASSERT_TRUE(is<Copied>(outcome)) << error_text(outcome);
    EXPECT_EQ(std::get<Copied>(outcome).source_hash, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(fs::exists(f.destination));
    EXPECT_EQ(fs::file_size(f.destination), 0u);
}

TEST(CopyAttempt, ResumeRehashesTheSourcePrefixAndCorrectsTheProgress) {
    const auto content = random_bytes(6 * kMiB + 5, 2);
    struct Case {
        const char* name;
        std::size_t part_size;        // bytes of the source already in the ".part"
        bool foreign = false;         // the prefix belongs to another file
        std::int64_t counted_before = 0;
        std::int64_t first_delta;     // the progress correction
        bool copied = true;
    };
    const Case cases[] = {
        {"half written", 5 * kMiB, false, 0, 5 * kMiB},
        {"earlier attempt counted more", 2 * kMiB, false, 3 * kMiB, -static_cast<std::int64_t>(kMiB)},
        {"complete part: nothing copied", content.size(), false, 0, static_cast<std::int64_t>(content.size())},
        {"longer than the source: cut to 0", content.size() + 10, false, 7, -7},
        {"foreign prefix", 1 * kMiB, true, 0, static_cast<std::int64_t>(kMiB), false},
    };
    for (const auto& c : cases) {
        Fixture f(content);
        fs::create_directories(f.part.parent_path());
        std::vector<char> prefix(content.begin(), content.begin() + std::min(c.part_size, content.size()));
        if (c.part_size > content.size()) prefix.resize(c.part_size, 'x');
        if (c.foreign) prefix = random_bytes(c.part_size, 99);
        write_part(f.part, prefix);

        RecordingSink sink;
        std::int64_t counted = c.counted_before;
        const auto outcome = run_copy_attempt(f.files, HashAlgorithm::Xxh64, sink, counted);
        ASSERT_FALSE(sink.deltas.empty()) << c.name;
        EXPECT_EQ(sink.deltas.front(), c.first_delta) << c.name;
        if (c.copied) {
            ASSERT_TRUE(is<Copied>(outcome)) << c.name << ": " << error_text(outcome);
            EXPECT_EQ(read_file(f.destination), content) << c.name;
        } else {
            ASSERT_TRUE(is<HashMismatch>(outcome)) << c.name;
            EXPECT_NE(error_text(outcome).find("runtime error: Hash mismatch: sursă="), std::string::npos);
            EXPECT_TRUE(fs::exists(f.part)) << "the engine removes it";
            EXPECT_FALSE(fs::exists(f.destination));
        }
        EXPECT_EQ(counted, static_cast<std::int64_t>(content.size())) << c.name;
    }
}

TEST(CopyAttempt, ASourceThatShrankBelowThePartIsRetryable) {
    const auto content = random_bytes(6 * kMiB, 3);
    Fixture f(content);
    fs::create_directories(f.part.parent_path());
    write_part(f.part, std::vector<char>(content.begin(), content.begin() + 5 * kMiB));
    RecordingSink sink;
    sink.on_pause_check = [&](int n) {
        if (n == 1) fs::resize_file(f.source, 4 * kMiB);
    };
    std::int64_t counted = 0;
    const auto outcome = run_copy_attempt(f.files, HashAlgorithm::Xxh64, sink, counted);
    ASSERT_TRUE(is<Retryable>(outcome));
    EXPECT_EQ(error_text(outcome), "runtime error: Sursa s-a scurtat în timpul transferului");
    EXPECT_EQ(counted, 0) << "nothing counted before the resume point is known";
}

TEST(PartPath, IsAHiddenMarkedNameBesideTheDestinationAndShortEnoughForTheFileSystem) {
    TempDir dir;
    const std::string folder = (dir.path() / "not" / "made" / "yet").string();
    EXPECT_EQ(part_path_for(folder + "/A001.MOV"), folder + "/.A001.MOV.quorvel-part");
    EXPECT_EQ(part_path_for("A001.MOV"), ".A001.MOV.quorvel-part");
    const std::string fits = folder + "/" + std::string(241, 'a');
    EXPECT_EQ(part_path_for(fits), folder + "/." + std::string(241, 'a') + ".quorvel-part");
    const std::string longest = folder + "/" + std::string(255, 'a');
    const std::string other = folder + "/" + std::string(254, 'a') + "b";
    for (const auto& destination : {folder + "/" + std::string(242, 'a'), longest}) {
        const fs::path part = part_path_for(destination);
        EXPECT_EQ(part.parent_path(), fs::path(folder));
        EXPECT_TRUE(is_part_name(part.filename().string())) << part;
        EXPECT_LE(part.filename().string().size(), 255u);
    }
    EXPECT_EQ(part_path_for(longest), part_path_for(longest)) << "the same for every attempt, so a copy resumes";
    EXPECT_NE(part_path_for(other), part_path_for(longest));
}

TEST(PartPath, NoNameACardOrAUserGivesTheirFilesIsTakenForATemporaryOne) {
    struct Case { const char* name; bool temporary; };
    const Case cases[] = {
        {".A.MOV.quorvel-part", true},
        {".X.MOV.QUORVEL-PART", true},   // as a case-folding drive may show it
        {".0123456789abcdef.quorvel-part", true},
        {"A.MOV.part", false},
        {"X.MOV.PART", false},
        {"A.MOV.quorvel-part", false},
        {".quorvel-part", false},
        {".A.MOV.quorvel-part (2)", false},
        {".A.MOV", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_part_name(c.name), c.temporary) << c.name;
}

// What the program takes for its own temporary file, on a drive that keeps extended attributes
// and on one that does not (exFAT, where the name is the only mark).
TEST(PartFile, OnlyTheProgramsOwnTemporaryFileIsOpenedOrRemoved) {
    TmpfsMount tmpfs(8 * kMiB);
    LoopExfat exfat(32 * kMiB);
    ASSERT_TRUE(tmpfs.mounted());
    for (const fs::path& drive : {tmpfs.path(), exfat.path()}) {
        if (drive == exfat.path() && !exfat.unavailable().empty()) {
            std::cout << "exFAT case left out: " << exfat.unavailable() << "\n";
            continue;
        }
        const fs::path part = part_path_for((drive / "A001.MOV").string());
        {
            auto made = open_part_file(part);
            ASSERT_TRUE(made) << made.error().error.display();
            ASSERT_EQ(::write(made->fd.get(), "abc", 3), 3);
        }
        {
            auto again = open_part_file(part);
            ASSERT_TRUE(again) << drive;
            EXPECT_EQ(again->size, 3u) << "resumed, not cut";
            remove_part_file(part);
            EXPECT_TRUE(fs::exists(part)) << "held by an attempt";
        }
        remove_part_file(part);
        EXPECT_FALSE(fs::exists(part)) << drive;

        const bool marks = drive == tmpfs.path();
        const fs::path users_file = part_path_for((drive / "B001.MOV").string());
        write_file(users_file, {'u', 's', 'e', 'r'});
        const fs::path users_folder = part_path_for((drive / "C001.MOV").string());
        fs::create_directory(users_folder);
        auto refused = open_part_file(users_folder);
        ASSERT_FALSE(refused) << drive;
        EXPECT_EQ(refused.error().os_error, EEXIST);
        remove_part_file(users_folder);
        EXPECT_TRUE(fs::is_directory(users_folder)) << drive;
        if (marks) {
            auto foreign = open_part_file(users_file);
            ASSERT_FALSE(foreign);
            EXPECT_EQ(foreign.error().os_error, EEXIST);
            remove_part_file(users_file);
            EXPECT_EQ(read_file(users_file), (std::vector<char>{'u', 's', 'e', 'r'}));
        }
    }
}

// Other bytes are left as they are, for the engine to copy under the next free name.
TEST(CopyAttempt, AnExistingDestinationIsKeptAndOnlyAcceptedWhenItHoldsTheSameBytes) {
    const auto content = random_bytes(kMiB, 4);
    struct Case { const char* name; std::vector<char> existing; bool same; };
    auto same_size_other_bytes = random_bytes(kMiB, 6);
    const Case cases[] = {
        {"bigger", random_bytes(3 * kMiB, 5), false},
        {"same size, other bytes", same_size_other_bytes, false},
        {"empty", {}, false},
        {"the same bytes", content, true},
    };
    for (const auto& c : cases) {
        Fixture f(content);
        fs::create_directories(f.destination.parent_path());
        write_file(f.destination, c.existing);
        const auto before = fs::last_write_time(f.destination);
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto outcome = run_copy_attempt(f.files, HashAlgorithm::Sha256, sink, counted);
        EXPECT_EQ(read_file(f.destination), c.existing) << c.name;
        EXPECT_EQ(fs::last_write_time(f.destination), before) << c.name;
        EXPECT_FALSE(fs::exists(f.part)) << c.name;
        if (c.same) {
            ASSERT_TRUE(is<Copied>(outcome)) << error_text(outcome);
            EXPECT_EQ(counted, static_cast<std::int64_t>(kMiB));
        } else {
            ASSERT_TRUE(is<NameTaken>(outcome)) << c.name << ": " << error_text(outcome);
            EXPECT_FALSE(std::get<NameTaken>(outcome).verified) << "nothing was copied";
        }
    }
}

// The source found at the destination under other numbers (a second mount of the card, another
// spelling on exFAT) would pass every hash check with nothing copied.
TEST(CopyAttempt, TheSourceUnderAnotherNameAtTheDestinationIsFatalAndWritesNothing) {
    const auto content = random_bytes(kMiB, 7);
    TempDir other;
    LoopExt4 card(32 * kMiB);
    ASSERT_TRUE(card.mounted());
    fs::create_directories(card.path() / "DCIM");
    write_file(card.path() / "DCIM" / "A001.MOV", content);
    ASSERT_TRUE(card.mount_again(other.path() / "second"));
    struct Case { std::string name; fs::path source; fs::path destination; };
    std::vector<Case> cases = {
        {"a second mount", card.path() / "DCIM" / "A001.MOV", other.path() / "second" / "DCIM" / "A001.MOV"}};
    tarnel::testing::LoopExfat exfat(32 * kMiB);
    if (exfat.unavailable().empty()) {
        fs::create_directories(exfat.path() / "DCIM");
        write_file(exfat.path() / "DCIM" / "A001.MOV", content);
        cases.push_back({"another case on exFAT", exfat.path() / "DCIM" / "A001.MOV", exfat.path() / "dcim" / "a001.mov"});
    } else {
        std::cout << "exFAT case left out: " << exfat.unavailable() << "\n";
    }
    for (const auto& c : cases) {
        const AttemptFiles files{c.source.string(), c.destination.string(), c.destination.string() + ".part"};
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto outcome = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted);
        ASSERT_TRUE(is<Fatal>(outcome)) << c.name << ": " << error_text(outcome);
        EXPECT_EQ(error_text(outcome), "runtime error: " + source_itself_message(files.source_path, files.destination_path))
            << c.name;
        EXPECT_FALSE(fs::exists(files.part_path)) << c.name;
        EXPECT_EQ(read_file(c.source), content) << c.name;
    }
}

TEST(CopyAttempt, CancelIsSeenInTheRehashTheCopyAndTheVerification) {
    const auto content = random_bytes(9 * kMiB, 6);
    struct Case { const char* name; bool resume; std::function<bool(const RecordingSink&)> when; };
    const Case cases[] = {
        {"re-hash", true, [](const RecordingSink& s) { return s.pause_checks >= 1; }},
        {"copy", false, [](const RecordingSink& s) { return s.pause_checks >= 2; }},
        {"verification", false, [](const RecordingSink& s) { return s.verifying; }},
    };
    for (const auto& c : cases) {
        Fixture f(content);
        if (c.resume) {
            fs::create_directories(f.part.parent_path());
            write_part(f.part, std::vector<char>(content.begin(), content.begin() + 5 * kMiB));
        }
        RecordingSink sink;
        sink.cancel_when = c.when;
        std::int64_t counted = 0;
        EXPECT_TRUE(is<Cancelled>(run_copy_attempt(f.files, HashAlgorithm::Xxh64, sink, counted))) << c.name;
        EXPECT_TRUE(fs::exists(f.part)) << c.name;
        EXPECT_FALSE(fs::exists(f.destination)) << c.name;
    }
}

TEST(CopyAttempt, AFullDiskIsFatalAndKeepsThePart) {
    TmpfsMount small(2 * kMiB);
    ASSERT_TRUE(small.mounted());
    const auto content = random_bytes(5 * kMiB, 7);
    Fixture f(content);
    const AttemptFiles files = f.files_in(small.path());
    RecordingSink sink;
    std::int64_t counted = 0;
    const auto outcome = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted);
    ASSERT_TRUE(is<Fatal>(outcome)) << error_text(outcome);
    EXPECT_EQ(error_text(outcome),
              "runtime error: Eroare scriere chunk destinație: No space left on device (os error 28)");
    EXPECT_EQ(std::get<Fatal>(outcome).os_error, ENOSPC) << "the engine clears the drive by it";
    EXPECT_TRUE(fs::exists(files.part_path));
    EXPECT_FALSE(fs::exists(files.destination_path));
}

// A name that the drive refuses, or a file where the folder should be, fails at once; the same
// error numbers from a drive that has gone are left to the retries.
TEST(CopyAttempt, HopelessDestinationsAreToldApartFromAGoneDrive) {
    TempDir dir;
    const fs::path folder = dir.path() / "backup";
    const fs::path file = dir.path() / "notes.txt";
    fs::create_directories(folder);
    write_file(file, {'x'});
    const std::string refused = "runtime error: Numele A:1.MOV nu este permis pe unitatea destinației (" +
                                folder.string() + "). Alege altă destinație.";
    const std::string not_folder = "runtime error: Destinația nu este un folder: " + file.string() +
                                   " este un fișier. Alege alt folder destinație.";
    struct Case { int error; fs::path path; std::string expected; };
    const Case cases[] = {
        {EINVAL, folder / "A:1.MOV.part", refused},
        {ENOENT, folder / "A:1.MOV.part", refused},   // a FUSE driver's answer while the folder is there
        {ENOENT, dir.path() / "gone" / "A:1.MOV.part", ""},
        {EIO, folder / "A:1.MOV.part", ""},
        {ENOTDIR, file / "day1" / "A:1.MOV.part", not_folder},
    };
    for (const auto& c : cases) {
        const auto hopeless = hopeless_destination(c.error, c.path, "A:1.MOV");
        if (c.expected.empty()) {
            EXPECT_FALSE(hopeless) << c.path << " " << c.error;
            continue;
        }
        ASSERT_TRUE(hopeless) << c.path << " " << c.error;
        EXPECT_EQ(hopeless->error_class, ErrorClass::Fatal);
        EXPECT_EQ(hopeless->error.display(), c.expected);
    }
}

TEST(CopyAttempt, UnsafeOrUnreachableFilesGiveTheirOutcome) {
    const auto content = random_bytes(kMiB, 8);
    {   // a removed card: retry
        Fixture f(content);
        fs::remove(f.source);
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto o = run_copy_attempt(f.files, HashAlgorithm::Xxh64, sink, counted);
        ASSERT_TRUE(is<Retryable>(o));
        EXPECT_EQ(error_text(o), "runtime error: Deschidere fișier sursă eșuată: No such file or directory (os error 2)");
    }
    {   // a FIFO as source must not hang the engine
        Fixture f(content);
        fs::remove(f.source);
        ASSERT_EQ(::mkfifo(f.source.c_str(), 0600), 0);
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto o = run_copy_attempt(f.files, HashAlgorithm::Xxh64, sink, counted);
        ASSERT_TRUE(is<Fatal>(o)) << error_text(o);
        EXPECT_NE(error_text(o).find("nu este un fișier obișnuit"), std::string::npos);
    }
    {   // a symbolic link at the ".part" path is not followed: it is somebody's name
        Fixture f(content);
        fs::create_directories(f.part.parent_path());
        const fs::path victim = f.dir.path() / "victim";
        write_file(victim, {'k', 'e', 'e', 'p'});
        fs::create_symlink(victim, f.part);
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto o = run_copy_attempt(f.files, HashAlgorithm::Xxh64, sink, counted);
        ASSERT_TRUE(is<NameTaken>(o)) << error_text(o);
        EXPECT_EQ(read_file(victim), (std::vector<char>{'k', 'e', 'e', 'p'}));
        EXPECT_TRUE(fs::is_symlink(f.part));
    }
    {   // a ".part" another process is writing: its copy is waited for, untouched, and then the
        // attempt starts over to compare with what that copy left
        Fixture f(content);
        fs::create_directories(f.part.parent_path());
        write_part(f.part, {});
        int other = ::open(f.part.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        RecordingSink sink;
        sink.on_wait = [&](int waits) {
            if (waits == 3) ::close(std::exchange(other, -1));
        };
        std::int64_t counted = 0;
        const auto o = run_copy_attempt(f.files, HashAlgorithm::Xxh64, sink, counted);
        if (other >= 0) ::close(other);
        ASSERT_TRUE(is<StartOver>(o)) << error_text(o);
        EXPECT_FALSE(std::get<StartOver>(o).error) << "waiting costs the job nothing";
        EXPECT_FALSE(std::get<StartOver>(o).discard_part);
        EXPECT_EQ(sink.waits, 3);
        EXPECT_EQ(fs::file_size(f.part), 0u);
        EXPECT_FALSE(fs::exists(f.destination));
    }
    {   // a read-only destination file system
        TmpfsMount target(4 * kMiB);
        ASSERT_TRUE(target.mounted());
        ASSERT_EQ(::mount(nullptr, target.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        Fixture f(content);
        const AttemptFiles files{f.source.string(), (target.path() / "a.mov").string(),
                                 (target.path() / "a.mov.part").string()};
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto o = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted);
        ASSERT_TRUE(is<Fatal>(o));
        EXPECT_EQ(error_text(o),
                  "runtime error: Creare fișier destinație eșuată: Read-only file system (os error 30)");
    }
}

// A folder link on the card leads off it: the file behind it is never read, neither to copy it
// nor to find that a file already at the destination holds its bytes.
TEST(CopyAttempt, AFileReachedThroughAFolderLinkOnTheCardIsNeverRead) {
    const auto content = random_bytes(kMiB, 11);
    tarnel::testing::CardWithFolderLink card(content);
    TempDir backup;
    const fs::path destination = backup.path() / "IMG_0666.JPG";
    AttemptFiles files{card.linked_file.string(), destination.string(), part_path_for(destination.string())};
    files.volumes_root = card.volumes.path();
    const std::string refusal = "runtime error: Deschidere fișier sursă eșuată: " + card.linked_file.string() +
                                " trece prin legătura simbolică " + card.link.string() +
                                ", care poate duce în afara cardului";
    {
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto o = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted);
        ASSERT_TRUE(is<Fatal>(o)) << error_text(o);
        EXPECT_EQ(error_text(o), refusal);
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_FALSE(fs::exists(files.part_path));
        EXPECT_EQ(sink.reported, 0);
    }
    {   // the same bytes already at the destination are no proof of a copy of the card's file
        write_file(destination, content);
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto o = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted);
        ASSERT_TRUE(is<Fatal>(o)) << error_text(o);
        EXPECT_EQ(error_text(o), refusal);
        EXPECT_EQ(sink.reported, 0);
    }
    {   // the card's own file beside it is copied
        const fs::path own_copy = backup.path() / "IMG_0001.JPG";
        AttemptFiles own{card.own_file.string(), own_copy.string(), part_path_for(own_copy.string())};
        own.volumes_root = card.volumes.path();
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto o = run_copy_attempt(own, HashAlgorithm::Xxh64, sink, counted);
        ASSERT_TRUE(is<Copied>(o)) << error_text(o);
        EXPECT_EQ(read_file(own_copy), content);
    }
}

namespace {

// Keeps one page of a file in the page cache: a page mapped by a process cannot be dropped.
class HeldPage {
public:
    HeldPage(const fs::path& file, std::uint64_t offset) {
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        void* map = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset / page * page));
        if (map == MAP_FAILED) return;
        map_ = map;
        length_ = page;
        touched_ = *static_cast<volatile const char*>(map_);
    }
    HeldPage(const HeldPage&) = delete;
    ~HeldPage() {
        if (map_) ::munmap(map_, length_);
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool held() const { return map_ != nullptr; }

private:
    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t length_ = 0;
    char touched_ = 0;
};

}  // namespace

TEST(CopyAttempt, VerificationReadsTheDeviceNotThePageCache) {
    const auto content = random_bytes(6 * kMiB, 9);
    struct Case { const char* name; ReadMode mode; bool hold_page; ReadPath expected; };
    const Case cases[] = {
        {"checked buffered read", ReadMode::Auto, false, ReadPath::Uncached},
        {"a page held in the cache", ReadMode::Auto, true, ReadPath::Direct},
        {"O_DIRECT", ReadMode::DirectFirst, false, ReadPath::Direct},
        {"buffered fallback", ReadMode::BufferedOnly, false, ReadPath::Buffered},
    };
    for (const auto& c : cases) {
        LoopExt4 disk(64 * kMiB);
        ASSERT_TRUE(disk.mounted());
        Fixture f(content);
        const AttemptFiles files = f.files_in(disk.path());
        CopyHooks hooks;
        hooks.verification_mode = c.mode;
        std::optional<ReadPath> path;
        hooks.verification_path = [&](ReadPath p) { path = p; };
        bool cache_still_good = false;
        std::unique_ptr<HeldPage> held;
        hooks.after_flush = [&](const fs::path& part) {
            const auto extents = disk.extents(part);
            ASSERT_FALSE(extents.empty());
            // Flip bytes in the middle of the file on the device itself.
            const auto& e = extents.front();
            const std::uint64_t into = std::min<std::uint64_t>(e.length / 2, 4096);
            disk.overwrite_device(e.physical + into, random_bytes(4096, 77));
            // The page cache still holds what was written: a cached read would call it good.
            cache_still_good = read_file(part) == content;
            if (c.hold_page) {
                held = std::make_unique<HeldPage>(part, e.logical + into);
                ASSERT_TRUE(held->held());
            }
        };
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto outcome = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted, hooks);
        EXPECT_TRUE(cache_still_good) << c.name;
        ASSERT_TRUE(path) << c.name;
        EXPECT_STREQ(path_name(*path), path_name(c.expected)) << c.name;
        EXPECT_TRUE(is<HashMismatch>(outcome)) << c.name << ": " << error_text(outcome);
        EXPECT_FALSE(fs::exists(files.destination_path));
    }
}

namespace {

std::vector<char> read_all(UncachedReader& reader) {
    std::vector<char> back;
    while (true) {
        auto chunk = reader.next();
        EXPECT_TRUE(chunk);
        if (!chunk || chunk->empty()) break;
        const auto* bytes = reinterpret_cast<const char*>(chunk->data());
        back.insert(back.end(), bytes, bytes + chunk->size());
    }
    return back;
}

void write_and_flush(const fs::path& file, const std::vector<char>& content) {
    write_part(file, content);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
}

}  // namespace

namespace {

// Where on the device the byte at `logical` of the file lies.
std::optional<std::uint64_t> device_offset(const LoopExt4& disk, const fs::path& file, std::uint64_t logical) {
    for (const auto& e : disk.extents(file))
        if (logical >= e.logical && logical < e.logical + e.length) return e.physical + (logical - e.logical);
    return std::nullopt;
}

bool cached_bytes_equal(const fs::path& file, std::uint64_t offset, const std::vector<char>& expected) {
    std::vector<char> bytes(expected.size());
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    return n == static_cast<ssize_t>(bytes.size()) && bytes == expected;
}

}  // namespace

// The chunks that reach the device while the copy still runs are read back at once; each must
// come from the device, although the page cache still holds what was written there.
TEST(CopyAttempt, ReadingBehindTheCopyReadsTheDeviceNotThePageCache) {
    const auto content = random_bytes(6 * kChunkSize + 4321, 12);
    struct Case { const char* name; std::size_t resumed; bool hold_page; };
    const Case cases[] = {
        {"a chunk this attempt wrote", 0, false},
        {"its page held in the cache", 0, true},
        {"a resumed prefix", kChunkSize + 3 * kMiB + 7, false},
    };
    // In the first chunk, and within the prefix of the resumed copy.
    const std::uint64_t flipped = 2 * kMiB;
    const std::vector<char> good(content.begin() + flipped, content.begin() + flipped + 4096);
    for (const auto& c : cases) {
        LoopExt4 disk(64 * kMiB);
        ASSERT_TRUE(disk.mounted());
        Fixture f(content);
        const AttemptFiles files = f.files_in(disk.path());
        if (c.resumed) write_and_flush(files.part_path, std::vector<char>(content.begin(), content.begin() + c.resumed));
        CopyHooks hooks;
        std::vector<std::uint64_t> offsets;   // touched on the reading thread until the attempt ends
        bool cache_still_good = false;
        std::unique_ptr<HeldPage> held;
        hooks.before_read_behind = [&](std::uint64_t offset, std::uint64_t) {
            if (offsets.empty()) {
                if (const auto at = device_offset(disk, files.part_path, flipped))
                    disk.overwrite_device(*at, random_bytes(4096, 78));
                cache_still_good = cached_bytes_equal(files.part_path, flipped, good);
                if (c.hold_page) held = std::make_unique<HeldPage>(files.part_path, flipped);
            }
            offsets.push_back(offset);
        };
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto outcome = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted, hooks);
        ASSERT_FALSE(offsets.empty()) << c.name << ": nothing was read behind the copy";
        EXPECT_EQ(offsets.front(), 0u) << c.name;
        EXPECT_TRUE(cache_still_good) << c.name;
        if (c.hold_page) {
            EXPECT_TRUE(held && held->held()) << c.name;
        }
        EXPECT_TRUE(is<HashMismatch>(outcome)) << c.name << ": " << error_text(outcome);
        EXPECT_FALSE(fs::exists(files.destination_path)) << c.name;
    }
}

// What is read during the copy and what after its flush make one hash of exactly the file's
// bytes, whatever the size, the resume point, or the file system's way with the cache.
// Whether files in `folder` can be opened for direct reads.
static bool takes_direct_reads(const fs::path& folder) {
    const fs::path probe = folder / "direct-probe";
    write_file(probe, std::vector<char>{'x'});
    const platform::UniqueFd fd(::open(probe.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
    fs::remove(probe);
    return static_cast<bool>(fd);
}

TEST(CopyAttempt, ReadingBehindAndAfterTheFlushHashTheWholeFileOnce) {
    struct Case { std::size_t size; std::size_t resumed; bool tmpfs; bool reads_behind; };
    const Case cases[] = {
        {3 * kChunkSize, 0, false, true},
        {3 * kChunkSize + 1, 0, false, true},
        {7 * kChunkSize - 1, 0, false, true},
        {7 * kChunkSize - 1, 2 * kChunkSize, false, true},
        {7 * kChunkSize - 1, 3 * kChunkSize + 5, false, true},
        {5 * kChunkSize, 5 * kChunkSize - 1, false, false},   // one byte left to copy
        {2 * kChunkSize, 0, false, false},                    // nothing waited for before the flush
        {7 * kChunkSize - 1, 0, true, true},                  // every page stays cached, no O_DIRECT
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.size) + " from " + std::to_string(c.resumed) + (c.tmpfs ? " tmpfs" : "");
        const auto content = random_bytes(c.size, static_cast<std::uint32_t>(c.size + c.resumed));
        std::optional<LoopExt4> disk;
        std::optional<TmpfsMount> memory;
        if (c.tmpfs) memory.emplace(64 * kMiB);
        else disk.emplace(64 * kMiB);
        ASSERT_TRUE(c.tmpfs ? memory->mounted() : disk->mounted());
        const fs::path folder = c.tmpfs ? memory->path() : disk->path();
        Fixture f(content);
        const AttemptFiles files = f.files_in(folder);
        if (c.resumed) write_and_flush(files.part_path, std::vector<char>(content.begin(), content.begin() + c.resumed));
        // tmpfs keeps every page cached, so the reading behind goes on only where it takes
        // O_DIRECT (Linux 6.6 and later); else the first chunk ends it.
        const bool direct = c.tmpfs && takes_direct_reads(folder);
        CopyHooks hooks;
        std::mutex read_mutex;
        std::condition_variable read_changed;
        std::vector<std::uint64_t> offsets;
        hooks.before_read_behind = [&](std::uint64_t offset, std::uint64_t length) {
            EXPECT_EQ(length, kChunkSize);
            {
                std::lock_guard lock(read_mutex);
                offsets.push_back(offset);
            }
            read_changed.notify_all();
        };
        // The reading behind runs beside the copy, which on a loaded machine can be done before it
        // has taken a chunk: once flushed, the copy waits until it has taken as many as it can.
        const std::size_t awaited = !c.reads_behind ? 0 : direct ? 2 : 1;
        hooks.after_flush = [&](const fs::path&) {
            std::unique_lock lock(read_mutex);
            read_changed.wait_for(lock, std::chrono::seconds(60), [&] { return offsets.size() >= awaited; });
        };
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto outcome = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted, hooks);
        ASSERT_TRUE(is<Copied>(outcome)) << name << ": " << error_text(outcome);
        const auto& copied = std::get<Copied>(outcome);
        EXPECT_EQ(copied.destination_hash, tool_hash("xxhsum -H1", files.destination_path)) << name;
        EXPECT_EQ(copied.source_hash, copied.destination_hash) << name;
        EXPECT_EQ(read_file(files.destination_path), content) << name;
        EXPECT_EQ(!offsets.empty(), c.reads_behind) << name;
        // Chunk after chunk from the file's start.
        for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], i * kChunkSize) << name;
        if (c.tmpfs) {
            if (direct) EXPECT_GT(offsets.size(), 1u) << name;
            else EXPECT_EQ(offsets.size(), 1u) << name;
        }
    }
}

TEST(UncachedReader, EachPathReadsTheWholeFlushedFile) {
    LoopExt4 disk(64 * kMiB);
    ASSERT_TRUE(disk.mounted());
    const auto content = random_bytes(21 * kMiB + 77, 10);
    const fs::path file = disk.path() / "f";
    write_and_flush(file, content);
    AlignedBuffer buffer(kChunkSize);
    struct Case { ReadMode mode; bool hold_page; ReadPath expected; };
    const Case cases[] = {{ReadMode::Auto, false, ReadPath::Uncached},
                          {ReadMode::Auto, true, ReadPath::Direct},
                          {ReadMode::DirectFirst, false, ReadPath::Direct},
                          {ReadMode::BufferedOnly, false, ReadPath::Buffered}};
    for (const auto& c : cases) {
        std::optional<HeldPage> held;
        if (c.hold_page) held.emplace(file, 9 * kMiB);
        auto reader = UncachedReader::open(file, buffer.span(), c.mode);
        ASSERT_TRUE(reader);
        EXPECT_STREQ(path_name(reader->path()), path_name(c.expected)) << static_cast<int>(c.mode) << " " << c.hold_page;
        EXPECT_EQ(read_all(*reader), content);
    }
    // Around one chunk, where a direct read goes from one request to several in flight.
    for (const std::size_t size : {std::size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize + 5}) {
        const auto bytes = random_bytes(size, 11);
        const fs::path sized = disk.path() / ("sized-" + std::to_string(size));
        write_and_flush(sized, bytes);
        auto direct = UncachedReader::open(sized, buffer.span(), ReadMode::DirectFirst);
        ASSERT_TRUE(direct);
        EXPECT_STREQ(path_name(direct->path()), "Direct");
        EXPECT_EQ(read_all(*direct), bytes) << size;
    }
    const fs::path empty = disk.path() / "empty";
    write_and_flush(empty, {});
    auto reader = UncachedReader::open(empty, buffer.span());
    ASSERT_TRUE(reader);
    EXPECT_STREQ(path_name(reader->path()), "Uncached");
    EXPECT_TRUE(read_all(*reader).empty());
}

// The file written is read back through a new open of its name, never through the descriptor
// that wrote it (some drivers answer that one wrongly): while the name holds it, it is read from
// the device; once somebody's file has taken the name, nothing is read in its place.
TEST(UncachedReader, AFileIsReadThroughItsNameOnlyWhileTheNameHoldsIt) {
    LoopExt4 disk(64 * kMiB);
    ASSERT_TRUE(disk.mounted());
    const auto content = random_bytes(kChunkSize + 4099, 12);
    const fs::path file = disk.path() / "f";
    write_and_flush(file, content);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const NamedFile written{AT_FDCWD, file.string(), st.st_dev, st.st_ino};
    AlignedBuffer buffer(kChunkSize);
    {
        auto reader = UncachedReader::open(written, buffer.span());
        ASSERT_TRUE(reader);
        EXPECT_STREQ(path_name(reader->path()), "Uncached");
        EXPECT_EQ(read_all(*reader), content);
    }
    write_and_flush(disk.path() / "his", random_bytes(content.size(), 13));
    ASSERT_EQ(::rename((disk.path() / "his").c_str(), file.c_str()), 0);
    auto reader = UncachedReader::open(written, buffer.span());
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), ESTALE);
}

TEST(UncachedReader, PagesThatCannotBeDroppedAreNeverCalledUncached) {
    // tmpfs keeps its files only in the page cache.
    TmpfsMount memory(16 * kMiB);
    ASSERT_TRUE(memory.mounted());
    const auto content = random_bytes(5 * kMiB + 3, 11);
    const fs::path file = memory.path() / "f";
    write_and_flush(file, content);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(no_page_cached(fd, content.size()));
    ::close(fd);
    AlignedBuffer buffer(kChunkSize);
    auto reader = UncachedReader::open(file, buffer.span());
    ASSERT_TRUE(reader);
    EXPECT_STRNE(path_name(reader->path()), "Uncached");
    EXPECT_EQ(read_all(*reader), content);
}

TEST(CopyAttempt, IoErrorsAreClassedFatalOnlyWhenWaitingCannotHelp) {
    struct Case { int number; ErrorClass expected; };
    const Case cases[] = {
        {EPERM, ErrorClass::Fatal}, {EACCES, ErrorClass::Fatal}, {EROFS, ErrorClass::Fatal},
        {EINVAL, ErrorClass::Fatal}, {ENOSPC, ErrorClass::Fatal}, {ENOENT, ErrorClass::Retryable},
        {EIO, ErrorClass::Retryable}, {ENXIO, ErrorClass::Retryable}, {EDQUOT, ErrorClass::Retryable},
        {EFBIG, ErrorClass::Retryable}, {EINTR, ErrorClass::Retryable}, {ENAMETOOLONG, ErrorClass::Fatal},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_errno(c.number), c.expected) << c.number;
    const auto e = io_error_with_context("Eroare citire chunk sursă", EIO);
    EXPECT_EQ(e.error.display(), "runtime error: Eroare citire chunk sursă: Input/output error (os error 5)");
}

TEST(DestinationClaim, OneJobAtATimePerDestination) {
    auto first = DestinationClaim::take("/backup/day1/A001.MOV");
    ASSERT_TRUE(first);
    for (const char* same : {"/backup//day1/./A001.MOV", "/backup/x/../day1/A001.MOV", "/backup/day1/./A001.MOV",
                             "/backup/./day1//A001.MOV"})
        EXPECT_FALSE(DestinationClaim::take(same)) << same;
    EXPECT_TRUE(DestinationClaim::take("/backup/day1/A002.MOV"));
    EXPECT_TRUE(DestinationClaim::take("/backup/day1/..A001.MOV")) << "a name that only starts with dots";
    first.reset();
    EXPECT_TRUE(DestinationClaim::take("/backup/day1/A001.MOV"));

    // Where the drive finds a name in any case, two spellings are one file and one claim, in the
    // folder's path as in the name, and Greek sigmas fold as the drive's up-case table has them;
    // a folder that keeps case keeps them apart.
    struct Spellings {
        const char* held;
        const char* other;
        bool folds;
        bool one;
    };
    const Spellings cases[] = {
        {"/drive/Dl/Clip.mov", "/drive/Dl/CLIP.mov", true, true},
        {"/drive/Dl/Clip.mov", "/drive/Dl/clip.MOV", true, true},
        {"/drive/Day/x.mov", "/drive/DAY/x.mov", true, true},
        {"/drive/Dl/σ.mov", "/drive/Dl/ς.mov", true, true},
        {"/drive/Dl/κος.mov", "/drive/Dl/ΚΟΣ.mov", true, true},
        {"/drive/Dl/ı.mov", "/drive/Dl/I.mov", true, true},
        {"/drive/Dl/Clip.mov", "/drive/Dl/Clip2.mov", true, false},
        {"/ext4/Dl/Clip.mov", "/ext4/Dl/CLIP.mov", false, false},
        {"/ext4/Day/x.mov", "/ext4/DAY/x.mov", false, false},
    };
    for (const auto& c : cases) {
        auto held = DestinationClaim::take(c.held, c.folds);
        ASSERT_TRUE(held) << c.held;
        EXPECT_EQ(!DestinationClaim::take(c.other, c.folds), c.one) << c.held << " / " << c.other;
    }
}

// A folder is claimed in by where it lies, not by the text of its path: on exFAT through FUSE the
// two spellings of a folder, and of a name, give other inode numbers, so only the claim keeps two
// jobs off one file.
TEST(DestinationClaim, ClaimsByTheFolderOnTheDriveAsItFoldsNames) {
    LoopExfat exfat(32 * kMiB);
    if (!exfat.unavailable().empty()) GTEST_SKIP() << exfat.unavailable();
    ASSERT_TRUE(fs::create_directory(exfat.path() / "Day"));
    PlaceFinder places;
    const auto day = places.folder((exfat.path() / "Day").string());
    const auto upper = places.folder((exfat.path() / "DAY").string());
    const auto another_path = places.folder((exfat.path() / "." / "dAy").string());
    ASSERT_TRUE(day && upper && another_path);
    ASSERT_TRUE(day->folds_case);

    auto held = DestinationClaim::take(day, (exfat.path() / "Day" / "x.mov").string());
    ASSERT_TRUE(held);
    EXPECT_FALSE(DestinationClaim::take(upper, (exfat.path() / "DAY" / "x.mov").string()));
    EXPECT_FALSE(DestinationClaim::take(another_path, (exfat.path() / "." / "dAy" / "X.MOV").string()));
    EXPECT_TRUE(DestinationClaim::take(upper, (exfat.path() / "DAY" / "y.mov").string()));

    auto sigma = DestinationClaim::take(day, (exfat.path() / "Day" / "σ.mov").string());
    ASSERT_TRUE(sigma);
    EXPECT_FALSE(DestinationClaim::take(upper, (exfat.path() / "DAY" / "ς.mov").string()));
    EXPECT_FALSE(DestinationClaim::take(day, (exfat.path() / "Day" / "Σ.MOV").string()));
}

// A job that finds its name held by another job of the process waits for it, and gets it once
// that job ends; a stop ends the wait with nothing.
TEST(DestinationClaim, AWaitForAHeldNameEndsWhenItIsFreeOrStopped) {
    const std::optional<Place> folder = Place{.volume = "dev:8:1", .path = "/backup/day1"};
    auto first = DestinationClaim::take(folder, "/backup/day1/A001.MOV");
    ASSERT_TRUE(first);
    int asked = 0;
    EXPECT_FALSE(DestinationClaim::take_when_free(folder, "/backup/day1/A001.MOV", [&] { return ++asked == 3; },
                                                  std::chrono::milliseconds(1)));
    EXPECT_EQ(asked, 3);

    std::atomic<bool> waiting = false;
    std::thread release([&] {
        while (!waiting.load()) std::this_thread::yield();
        first.reset();
    });
    auto second = DestinationClaim::take_when_free(
        folder, "/backup/day1/A001.MOV",
        [&] {
            waiting = true;
            return false;
        },
        std::chrono::hours(1));
    release.join();
    EXPECT_TRUE(second);
    EXPECT_FALSE(DestinationClaim::take(folder, "/backup/day1/A001.MOV"));
}

namespace {

// The FUSE drivers that a card or a backup drive may be mounted with; each refuses the
// no-replace rename.
struct FuseDrive {
    const char* name;
    std::unique_ptr<tarnel::testing::FuseImage> image;
    std::unique_ptr<LoopExfat> exfat;
    [[nodiscard]] std::string unavailable() const { return image ? image->unavailable() : exfat->unavailable(); }
    [[nodiscard]] fs::path path() const { return image ? image->path() : exfat->path(); }
};

std::vector<FuseDrive> fuse_drives() {
    using tarnel::testing::FuseImage;
    std::vector<FuseDrive> drives;
    drives.push_back({"FAT32 (fusefat)", std::make_unique<FuseImage>(FuseImage::Driver::Fat32, 64 * kMiB), nullptr});
    drives.push_back({"NTFS (ntfs-3g)", std::make_unique<FuseImage>(FuseImage::Driver::Ntfs, 64 * kMiB), nullptr});
    drives.push_back({"exFAT (exfat-fuse)", nullptr, std::make_unique<LoopExfat>(64 * kMiB)});
    return drives;
}

}  // namespace

// fusefat refuses to cut a file to its own length, or a file opened again at all, and what it
// appends to a file opened again does not read back whole. No resume there may fail for good or put
// a wrong copy in place: a cut that is refused starts the copy over at once, and a resume that the
// driver spoils is a mismatch, which the engine copies over once.
TEST(CopyAttempt, OnFatThroughFuseAResumeNeverFailsForGood) {
    tarnel::testing::FuseImage drive(tarnel::testing::FuseImage::Driver::Fat32, 64 * kMiB);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    const auto content = random_bytes(6 * kMiB + 5, 70);
    struct Case { const char* name; std::size_t part_size; bool may_mismatch; };
    const Case cases[] = {
        {"half written", 5 * kMiB, true},
        {"complete part: nothing copied", content.size(), false},
        {"longer than the source: cut to 0", content.size() + 10, false},
        {"empty", 0, false},
    };
    for (const auto& c : cases) {
        Fixture f(content);
        const fs::path folder = drive.path() / ("case" + std::to_string(&c - cases));
        fs::create_directories(folder);
        const AttemptFiles files = f.files_in(folder);
        std::vector<char> prefix(content.begin(), content.begin() + std::min(c.part_size, content.size()));
        if (c.part_size > content.size()) prefix.resize(c.part_size, 'x');
        write_part(files.part_path, prefix);
        RecordingSink sink;
        std::int64_t counted = 0;
        const auto outcome = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted);
        // The driver spoils a file reopened: a mismatch, or a read-back it refuses, which starts
        // the copy over from nothing.
        if (c.may_mismatch && is<StartOver>(outcome)) {
            EXPECT_TRUE(std::get<StartOver>(outcome).discard_part) << c.name;
            EXPECT_TRUE(std::get<StartOver>(outcome).error) << c.name;
            EXPECT_FALSE(fs::exists(files.destination_path)) << c.name;
            continue;
        }
        if (c.may_mismatch && is<HashMismatch>(outcome)) {
            EXPECT_FALSE(fs::exists(files.destination_path)) << c.name;
            continue;
        }
        ASSERT_TRUE(is<Copied>(outcome)) << c.name << ": " << error_text(outcome);
        EXPECT_EQ(read_file(files.destination_path), content) << c.name;
        EXPECT_FALSE(fs::exists(files.part_path)) << c.name;
        EXPECT_EQ(counted, static_cast<std::int64_t>(content.size())) << c.name;
    }
}

// Where the driver refuses RENAME_NOREPLACE, a file that another program puts at the name while
// the copy is verified, or while the name is claimed for the move, is never replaced; the
// verified copy stays whole in its temporary file for the next name.
TEST(CopyAttempt, OnFuseDriversTheFinalMoveNeverReplacesAFileThatTookTheName) {
    const auto content = random_bytes(3 * kMiB + 11, 71);
    const std::vector<char> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    for (auto& drive : fuse_drives()) {
        if (!drive.unavailable().empty()) {
            std::cout << "[  SKIPPED ] " << drive.name << ": " << drive.unavailable() << "\n";
            continue;
        }
        enum class Race { None, DuringTheVerification, InTheClaimedGap };
        for (const Race race : {Race::None, Race::DuringTheVerification, Race::InTheClaimedGap}) {
            Fixture f(content);
            const fs::path folder = drive.path() / ("race" + std::to_string(static_cast<int>(race)));
            fs::create_directories(folder);
            const AttemptFiles files = f.files_in(folder);
            CopyHooks hooks;
            bool gap_seen = false;
            if (race == Race::DuringTheVerification)
                hooks.after_flush = [&](const fs::path&) { write_file(files.destination_path, theirs); };
            hooks.in_rename_gap = [&](const fs::path& destination) {
                gap_seen = true;
                EXPECT_EQ(destination, files.destination_path);
                if (race == Race::InTheClaimedGap) write_file(destination, theirs);
            };
            RecordingSink sink;
            std::int64_t counted = 0;
            const auto outcome = run_copy_attempt(files, HashAlgorithm::Xxh64, sink, counted, hooks);
            const std::string what = std::string(drive.name) + ", race " + std::to_string(static_cast<int>(race));
            // Only a driver without hard links needs the claim, and so has a gap.
            const bool has_links = std::string(drive.name).starts_with("NTFS");
            EXPECT_EQ(gap_seen, !has_links && race != Race::DuringTheVerification) << what;
            if (race == Race::None || (race == Race::InTheClaimedGap && has_links)) {
                ASSERT_TRUE(is<Copied>(outcome)) << what << ": " << error_text(outcome);
                EXPECT_EQ(read_file(files.destination_path), content) << what;
                EXPECT_FALSE(fs::exists(files.part_path)) << what;
                continue;
            }
            ASSERT_TRUE(is<NameTaken>(outcome)) << what << ": " << error_text(outcome);
            EXPECT_TRUE(std::get<NameTaken>(outcome).verified) << what;
            EXPECT_EQ(read_file(files.destination_path), theirs) << what;
            EXPECT_EQ(read_file(files.part_path), content) << what << ": the verified copy is kept";
        }
    }
}

// Once the copy is written, another user renames his own file of the same size over its
// temporary name (the folder is shared and has no sticky bit). The read-back reads the file the
// copy wrote or nothing: his file is never read back as the copy, nor moved to the final name.
TEST(CopyAttempt, AFileRenamedOverTheTemporaryNameIsNeverReadBackOrDelivered) {
    const auto content = random_bytes(9 * kMiB + 5, 72);
    for (const bool read_behind : {false, true}) {
        Fixture f(content);
        tarnel::testing::make_shared_folder(f.destination.parent_path(), f.dir.path());
        // His own copy of the same bytes: only whose file it is tells it from the copy.
        const std::string evil(content.begin(), content.end());
        CopyHooks hooks;
        hooks.after_flush = [&](const fs::path& part) {
            EXPECT_TRUE(tarnel::testing::as_other_user([&] {
                const fs::path his = part.parent_path() / "his";
                const int fd = ::open(his.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                const bool ok = fd >= 0 && ::write(fd, evil.data(), evil.size()) == static_cast<ssize_t>(evil.size());
                if (fd >= 0) ::close(fd);
                return ok && ::rename(his.c_str(), part.c_str()) == 0;
            }));
        };
        RecordingSink sink;
        std::int64_t counted = 0;
        fileio::AlignedBuffer buffer(read_behind ? kCopyBufferSize : kChunkSize);
        const auto outcome = run_copy_attempt(f.files, HashAlgorithm::Xxh64, sink, counted, buffer.span(), hooks);
        ASSERT_TRUE(is<StartOver>(outcome)) << read_behind << ": " << error_text(outcome);
        EXPECT_TRUE(std::get<StartOver>(outcome).error) << "it counts against the job";
        EXPECT_FALSE(std::get<StartOver>(outcome).discard_part) << "the name is his now";
        EXPECT_FALSE(fs::exists(f.destination)) << read_behind;
        struct stat st {};
        ASSERT_EQ(::lstat(f.part.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, tarnel::testing::kOtherUid) << read_behind << ": his file is left to him";
    }
}
