#include "drive/download.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "fakes/drive_fixture.hpp"
#include "fakes/mounts.hpp"
#include "fakes/other_user.hpp"
#include "fakes/scoped_umask.hpp"
#include "fakes/test_app.hpp"
#include "fileio/attempt_files.hpp"
#include "fileio/destination_claim.hpp"
#include "fileio/file_io.hpp"
#include "fileio/hasher.hpp"
#include "util/log.hpp"

using namespace tarnel;
using namespace tarnel::drive;
using tarnel::testing::DriveFixture;
using tarnel::testing::random_bytes;
using tarnel::testing::read_file;
using tarnel::testing::write_file;
using MediaFault = tarnel::testing::FakeGoogle::MediaFault;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kInstance = "cloud-gd";
const std::string kFile = "file-1";

std::string md5_of(const std::string& bytes) {
    fileio::FileHasher hasher(fileio::HashAlgorithm::Md5);
    hasher.update(bytes);
    return std::move(hasher).finalize_hex();
}

std::string as_text(const std::vector<char>& bytes) { return {bytes.begin(), bytes.end()}; }

// One download job over the fake server: its reporter, every progress delta and state it
// reports, and the Warn lines logged meanwhile.
class Download : public ::testing::Test {
protected:
    DriveFixture f;
    tarnel::testing::TestApp test;
    std::shared_ptr<jobs::CancelFlag> cancel = std::make_shared<jobs::CancelFlag>();
    std::shared_ptr<jobs::TransferControl> control = std::make_shared<jobs::TransferControl>();
    std::shared_ptr<jobs::BatchProgress> batch = std::make_shared<jobs::BatchProgress>("b", 0, 1, f.clock);
    std::shared_ptr<jobs::JobProgress> job = std::make_shared<jobs::JobProgress>("j", "clip.mov", batch, f.database);
    jobs::JobProgressReporter reporter{test.app, job, cancel, control, "j", std::string(jobs::kLabelDownloading)};
    std::mutex mutex;
    std::vector<std::int64_t> deltas;
    std::vector<std::uint8_t> states;
    std::vector<std::string> warnings;
    jobs::ProgressCallback progress = [this](std::int64_t delta) {
        std::lock_guard lock(mutex);
        deltas.push_back(delta);
    };
    std::string content = as_text(random_bytes(3 * kMiB + 17, 5));
    fs::path destination = f.home.path() / "Dl" / "Sub" / "clip.mov";
    std::string part() const { return fileio::part_path_for(destination.string()); }

    void SetUp() override {
        f.sign_in(kInstance);
        f.google.set_media(kFile, content);
        reporter.state = [this](std::uint8_t state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        };
        log::set_webview_sink([this](log::Level level, const std::string& line) {
            std::lock_guard lock(mutex);
            if (level == log::Level::Warn) warnings.push_back(line.substr(line.find("] ") + 2));
        });
    }
    void TearDown() override { log::set_webview_sink({}); }

    Result<DownloadedFile> download(std::optional<std::string> md5, std::uint64_t listed_size = 0) {
        return download_drive_file(*f.client, kInstance, kFile, destination.string(), md5, listed_size, progress,
                                   reporter);
    }
    Result<DownloadedFile> download() { return download(md5_of(content), content.size()); }
    std::int64_t net() {
        std::lock_guard lock(mutex);
        return std::accumulate(deltas.begin(), deltas.end(), std::int64_t{0});
    }
    bool took_back() {
        std::lock_guard lock(mutex);
        return took_back_locked();
    }
    bool took_back_locked() const {
        return std::any_of(deltas.begin(), deltas.end(), [](std::int64_t d) { return d < 0; });
    }
    std::vector<std::string> ranges() { return f.google.media_ranges(kFile); }
    // Between two downloads in one test.
    void start_over() {
        fs::remove(destination);
        std::lock_guard lock(mutex);
        deltas.clear();
    }
    // As an interrupted download leaves it: made by the program, so marked as its own.
    void leave_part_bytes(const std::vector<char>& bytes) {
        fs::create_directories(destination.parent_path());
        auto part_file = fileio::open_part_file(part());
        ASSERT_TRUE(part_file) << part_file.error().error.display();
        ASSERT_EQ(::write(part_file->fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void leave_part(std::size_t bytes) {
        leave_part_bytes(std::vector<char>(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(bytes)));
    }
    // The destination holds exactly the served bytes, no ".part" is left, and the job counts them.
    void expect_downloaded(const Result<DownloadedFile>& result) {
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->bytes, content.size());
        EXPECT_EQ(result->md5, md5_of(content));
        EXPECT_EQ(as_text(read_file(destination)), content);
        EXPECT_EQ(::getxattr(destination.c_str(), "user.quorvel.part", nullptr, 0), -1) << "a delivered file keeps the mark";
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_EQ(net(), static_cast<std::int64_t>(content.size()));
    }
};

}  // namespace

TEST_F(Download, FetchesTheWholeFileWithoutRangeAndMovesItIntoPlace) {
    expect_downloaded(download());
    EXPECT_EQ(ranges(), std::vector<std::string>{""});
    const auto seen = f.google.requests_to("/drive/v3/files/" + kFile);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].param_order, (std::vector<std::string>{"alt", "supportsAllDrives"}));
    EXPECT_EQ(seen[0].authorization, "Bearer ya29.fresh");
    EXPECT_FALSE(took_back());
    EXPECT_TRUE(warnings.empty());
}

// As the user's new files are: 0666 less the file-creation mask, so a desktop's 002 gives 0664.
// The temporary file is writable by its owner alone until then, so a retry knows it for his.
TEST_F(Download, TheFileIsMadeAsTheUsersNewFilesAre) {
    for (const mode_t mask : {mode_t{002}, mode_t{022}, mode_t{077}}) {
        const tarnel::testing::ScopedUmask scoped(mask);
        start_over();
        leave_part(kMiB);
        struct stat st {};
        ASSERT_EQ(::stat(part().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << mask;
        expect_downloaded(download());
        ASSERT_EQ(::stat(destination.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << std::oct << mask;
    }
}

TEST_F(Download, ResumesFromThePartFileAndHashesItsBytes) {
    leave_part(kMiB + 3);
    expect_downloaded(download());
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1048579-"});
    std::lock_guard lock(mutex);
    EXPECT_EQ(deltas.front(), static_cast<std::int64_t>(kMiB + 3));   // counted as done from the start
}

// Each fault strikes the first reply; the download must still end with Drive's exact bytes.
TEST_F(Download, SurvivesFaultsOfTheReplyWithDrivesExactBytes) {
    const std::uint64_t cut = 2 * kMiB + 5;
    struct Case {
        std::string name;
        std::size_t part_bytes;
        MediaFault fault;
        std::vector<std::string> ranges;
        bool takes_back;
    };
    const std::vector<Case> cases = {
        {"dropped mid-body", 0, {.drop_after = cut}, {"", "bytes=2097157-"}, false},
        {"503 first", 0, {.status = 503, .body = "busy"}, {"", ""}, false},
        {"body ends short without an error", kMiB, {.end_short_by = kMiB}, {"bytes=1048576-", "bytes=2097169-"},
         false},
        {"whole content answered to a range", kMiB, {.whole = true}, {"bytes=1048576-"}, true},
        {"range from elsewhere", kMiB, {.range_start = 10}, {"bytes=1048576-", ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.google.script_media({c.fault});
        if (c.part_bytes) leave_part(c.part_bytes);
        const auto before = ranges().size();
        expect_downloaded(download());
        const auto all = ranges();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.ranges);
        EXPECT_EQ(took_back(), c.takes_back);
        start_over();
    }
}

// Large enough that the MD5 runs on its own thread and the write-back of earlier ranges is
// started and waited for while later pieces arrive, also after a resume and after a reset.
TEST_F(Download, LargeFilesStayExactWhenResumedOrFetchedAgainFromTheStart) {
    content = as_text(random_bytes(40 * kMiB + 123, 11));
    f.google.set_media(kFile, content);
    struct Case {
        std::string name;
        std::size_t part_bytes;
        std::optional<MediaFault> fault;
    };
    const std::vector<Case> cases = {
        {"whole file", 0, std::nullopt},
        {"resumed from a large part", 9 * kMiB + 1, std::nullopt},
        {"dropped, then resumed", 0, MediaFault{.drop_after = 21 * kMiB + 7}},
        {"large part, whole content answered to the range", 17 * kMiB, MediaFault{.whole = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) f.google.script_media({*c.fault});
        if (c.part_bytes) leave_part(c.part_bytes);
        expect_downloaded(download());
        start_over();
    }
}

TEST_F(Download, RetriesOverloadWithBackOffThenWaitsForTheNetwork) {
    f.google.script_media({{.status = 503}, {.status = 503}});
    expect_downloaded(download());
    EXPECT_EQ(f.sleeper->sleeps(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));

    // No server at all: six retries, then the wait for the connection reports WAITING.
    start_over();
    f.client->endpoints.api_base = "http://127.0.0.1:9";
    int probes = 0;
    f.sleeper->on_sleep = [&](std::size_t) {
        if (f.sleeper->sleeps().back() == milliseconds(4000) && ++probes == 3) cancel->raise();
    };
    const auto failed = download();
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::count(states.begin(), states.end(), jobs::kStateWaiting), 1);
    EXPECT_FALSE(fs::exists(part()));   // the cancel ended the wait
}

TEST_F(Download, AMismatchedMd5RemovesThePartAndFails) {
    f.google.script_media({{.corrupt = true}});
    const auto result = download();
    ASSERT_FALSE(result);
    std::string corrupted = content;
    corrupted[0] = static_cast<char>(corrupted[0] ^ 0x5A);
    EXPECT_EQ(result.error().display(), "runtime error: Verificare MD5 eșuată: Drive=" + md5_of(content) +
                                            ", local=" + md5_of(corrupted));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(net(), 0);
}

TEST_F(Download, ComparesTheMd5IgnoringCaseAndWarnsWhenDriveGivesNone) {
    std::string upper = md5_of(content);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_downloaded(download(upper, content.size()));
    EXPECT_TRUE(warnings.empty());
    start_over();
    expect_downloaded(download(std::nullopt, content.size()));
    EXPECT_EQ(warnings, std::vector<std::string>{"Drive nu a furnizat MD5 pentru file-1; descărcare neverificată"});
}

TEST_F(Download, A416TakesTheWholePartOnlyWhenItCanBeTrusted) {
    // Complete ".part", MD5 known: verified and moved without reading a body.
    leave_part(content.size());
    expect_downloaded(download());
    EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(content.size()) + "-");

    // A leftover, longer or shorter, and no MD5 to tell what it holds: it is not resumed, the
    // content is fetched again from the start.
    for (const std::size_t left : {content.size() + 100, content.size() / 2}) {
        start_over();
        leave_part_bytes(random_bytes(left, 9));
        expect_downloaded(download(std::nullopt, content.size()));
        EXPECT_EQ(ranges().back(), "") << left;
        std::lock_guard lock(mutex);
        EXPECT_FALSE(took_back_locked()) << "nothing of it was counted";
    }

    // A 416 to a request without Range is a refusal: the empty ".part" goes.
    start_over();
    f.google.script_media({{.status = 416, .body = "bad range"}});
    const auto refused = download();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "runtime error: Eroare descărcare fișier Google Drive: HTTP 416 Range Not Satisfiable — bad range");
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, PauseLetsTheConnectionGoAndResumeAsksForTheRest) {
    // Paused once a megabyte is written, so the rest must come with a range.
    progress = [this, paused = false](std::int64_t delta) mutable {
        std::lock_guard lock(mutex);
        deltas.push_back(delta);
        if (!paused && std::accumulate(deltas.begin(), deltas.end(), std::int64_t{0}) >= std::int64_t(kMiB)) {
            paused = true;
            control->set_pause_all(true);
        }
    };
    int polls = 0;
    f.sleeper->on_sleep = [&](std::size_t) {
        std::this_thread::sleep_for(milliseconds(1));
        if (++polls == 5) control->set_pause_all(false);
    };
    expect_downloaded(download());
    const auto seen = ranges();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "");
    EXPECT_TRUE(seen[1].starts_with("bytes=")) << seen[1];
    EXPECT_EQ(states, (std::vector<std::uint8_t>{jobs::kStatePaused, jobs::kStateRunning}));
    EXPECT_FALSE(took_back());   // nothing written twice, nothing taken back
}

TEST_F(Download, ACancelMidStreamRemovesThePartAndTakesTheBytesBack) {
    f.google.on_media_bytes(kMiB, [&] { cancel->raise(); });
    const auto result = download();
    ASSERT_FALSE(result);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(net(), 0);
}

TEST_F(Download, ACancelWhileTheServerSendsNothingEndsTheDownloadAtOnce) {
    f.google.close_media_gate();   // the request waits at the server for a minute
    std::thread canceller([&] {
        while (f.google.media_waiting() == 0) std::this_thread::sleep_for(milliseconds(10));
        cancel->raise();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = download();
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    f.google.let_media_through(1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Anulat de utilizator");
    EXPECT_LT(took, std::chrono::seconds(30)) << "the cancel waited for the server";
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(ranges().size(), 1u) << "a cancelled download is not asked again";
}

TEST_F(Download, ACancelWhileTheTokenIsRefreshedEndsTheDownloadAsACancel) {
    f.sign_in_with_held_refresh(kInstance);
    std::thread canceller([&] {
        while (f.google.tokens_in_flight() == 0) std::this_thread::sleep_for(milliseconds(10));
        cancel->raise();
    });
    const auto result = download();
    canceller.join();
    EXPECT_EQ(f.google.tokens_in_flight(), 1u) << "the answer waited for Google";
    f.google.hold_tokens(milliseconds(0));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Anulat de utilizator");
    EXPECT_TRUE(ranges().empty());
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, RefusesWhatCannotBeDownloadedBeforeTouchingTheDisk) {
    struct Case {
        std::string name;
        std::optional<std::string> id;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no id", std::nullopt, "runtime error: Lipsește identificatorul Drive al fișierului"},
        {"bad id", "../x", "runtime error: Identificator Google Drive invalid: '../x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = download_drive_file(*f.client, kInstance, c.id, destination.string(), std::nullopt, 0,
                                                progress, reporter);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.message);
        EXPECT_FALSE(fs::exists(destination.parent_path()));
    }
}

// A link at the temporary path is somebody's name, as a file there is: never written through,
// and the download takes the next free name.
TEST_F(Download, NeverWritesThroughAPartThatIsALink) {
    fs::create_directories(destination.parent_path());
    const fs::path elsewhere = f.home.path() / "elsewhere";
    write_file(elsewhere, {'x'});
    fs::create_symlink(elsewhere, part());
    auto linked = download();
    ASSERT_TRUE(linked) << linked.error().display();
    const fs::path second = destination.parent_path() / "clip (2).mov";
    EXPECT_EQ(linked->path, second.string());
    EXPECT_EQ(as_text(read_file(second)), content);
    EXPECT_EQ(as_text(read_file(elsewhere)), "x");
    EXPECT_TRUE(fs::is_symlink(part()));
}

// Another user renames his own copy of the same bytes over the temporary file the moment the
// download has all of Drive's bytes (a shared folder without the sticky bit). The MD5 of what
// arrived is right, but his file is never what is delivered: the download is made again under a
// name of its own, and his file stays his.
TEST_F(Download, AFileSwappedInAtFullSizeIsNeverDelivered) {
    fs::create_directories(destination.parent_path());
    tarnel::testing::make_shared_folder(destination.parent_path(), f.home.path());
    bool swapped = false;
    progress = [&](std::int64_t delta) {
        std::lock_guard lock(mutex);
        deltas.push_back(delta);
        const auto total = std::accumulate(deltas.begin(), deltas.end(), std::int64_t{0});
        if (swapped || total != static_cast<std::int64_t>(content.size())) return;
        swapped = true;
        EXPECT_TRUE(tarnel::testing::as_other_user([&] {
            const fs::path his = destination.parent_path() / "his";
            const int fd = ::open(his.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            const bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
            if (fd >= 0) ::close(fd);
            return ok && ::rename(his.c_str(), part().c_str()) == 0;
        }));
    };
    auto result = download();
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(result) << result.error().display();
    const fs::path second = destination.parent_path() / "clip (2).mov";
    EXPECT_EQ(result->path, second.string());
    EXPECT_EQ(as_text(read_file(second)), content);
    struct stat st {};
    ASSERT_EQ(::lstat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(fs::exists(destination)) << "his file took the name";
    ASSERT_EQ(::lstat(part().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, tarnel::testing::kOtherUid);
    EXPECT_EQ(net(), static_cast<std::int64_t>(content.size())) << "the first bytes are taken back";
}

// "Clip.mov" and "CLIP.mov" are one name on exFAT, and so one temporary file: while one download
// holds it, the other takes a name of its own, and each file arrives exact.
TEST_F(Download, NamesThatDifferInCaseOnlyShareNoTemporaryFileOnADriveThatFoldsCase) {
    tarnel::testing::LoopExfat drive(64 * kMiB);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    const fs::path folder = drive.path() / "Dl";
    fs::create_directories(folder);
    const std::string other = as_text(random_bytes(kMiB + 3, 6));
    auto held = take_download_place((folder / "Clip.mov").string(), false);
    ASSERT_TRUE(held) << held.error().display();
    ASSERT_EQ(::write(held->partial.file.get(), other.data(), other.size()), static_cast<ssize_t>(other.size()));
    destination = folder / "CLIP.mov";
    auto result = download();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->path, (folder / "CLIP (2).mov").string());
    ASSERT_TRUE(fileio::flush_to_device(held->partial.file.get()));
    auto placed = move_to_free_name(*held, held->partial.file.get(), (folder / "Clip.mov").string());
    ASSERT_TRUE(placed && *placed) << (placed ? "taken away" : placed.error().display());
    EXPECT_EQ(**placed, (folder / "Clip.mov").string());
    EXPECT_EQ(as_text(read_file(folder / "Clip.mov")), other);
    EXPECT_EQ(as_text(read_file(folder / "CLIP (2).mov")), content);
}

// A name that another download is delivering to, in this process or another, is taken.
TEST_F(Download, ANameHeldByAnotherDownloadSendsTheDownloadToTheNextFreeName) {
    fs::create_directories(destination.parent_path());
    const fs::path second = destination.parent_path() / "clip (2).mov";
    const fs::path third = destination.parent_path() / "clip (3).mov";
    // Another process holds the ".part"'s lock.
    leave_part_bytes({});
    const int held = ::open(part().c_str(), O_RDWR);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto locked = download();
    ::close(held);
    ASSERT_TRUE(locked) << locked.error().display();
    EXPECT_EQ(locked->path, second.string());
    EXPECT_EQ(as_text(read_file(second)), content);
    EXPECT_TRUE(fs::exists(part())) << "another process's file is not touched";
    fs::remove(part());

    // A job of this process holds the destination.
    fileio::PlaceFinder places;
    auto claim = fileio::DestinationClaim::take(places.folder(destination.parent_path().string()), destination.string());
    auto claimed = download();
    ASSERT_TRUE(claimed) << claimed.error().display();
    EXPECT_EQ(claimed->path, third.string());
    EXPECT_EQ(as_text(read_file(third)), content);
    EXPECT_FALSE(fs::exists(destination));
}

// A download the batch numbered goes on in that series when its name is taken too: downloads of
// one name racing into one folder get "(42)", never "(41) (2)".
TEST_F(Download, ANumberedNameThatIsTakenGoesOnInItsSeries) {
    fs::create_directories(destination.parent_path());
    destination = destination.parent_path() / "clip (41).mov";
    fileio::PlaceFinder places;
    auto claim = fileio::DestinationClaim::take(places.folder(destination.parent_path().string()), destination.string());
    auto result = download();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->path, (destination.parent_path() / "clip (42).mov").string());
    EXPECT_EQ(as_text(read_file(result->path)), content);
}

TEST_F(Download, SomebodysFileAtTheTemporaryPathSendsTheDownloadToTheNextFreeName) {
    // Neither made nor marked by the program, so it is never taken for a download's own.
    fs::create_directories(destination.parent_path());
    write_file(part(), {'u', 's', 'e', 'r'});
    auto result = download();
    ASSERT_TRUE(result) << result.error().display();
    const fs::path moved = destination.parent_path() / "clip (2).mov";
    EXPECT_EQ(result->path, moved.string());
    EXPECT_EQ(as_text(read_file(moved)), content);
    EXPECT_EQ(as_text(read_file(part())), "user");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(fileio::part_path_for(moved.string())));
    EXPECT_EQ(ranges(), std::vector<std::string>{""});
}

TEST_F(Download, WithoutASignInFailsAndWritesNothing) {
    const auto result = download_drive_file(*f.client, "not-signed-in", kFile, destination.string(), std::nullopt, 0,
                                            progress, reporter);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "runtime error: Contul Google nu este autentificat. Reconectează instanța cloud.");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(ranges().empty());
}

// Google ends a token before its stored expiry in the middle of a download: the connection
// drops, the next request meets a 401, and one refresh lets the download go on from its ".part".
TEST_F(Download, ATokenRefusedEarlyIsRenewedOnceAndTheDownloadGoesOnFromItsPart) {
    f.store_credentials(kInstance, {.client_id = "c", .client_secret = "s", .access_token = "ya29.early",
                                    .refresh_token = "refresh-1",
                                    .expires_at = static_cast<std::uint64_t>(f.now_seconds() + 3000)});
    f.google.add_refresh_token("refresh-1");
    const std::uint64_t cut = 2 * kMiB;
    f.google.script_media({{.drop_after = cut}});
    f.google.on_media_bytes(kMiB, [&] { f.google.reject_access_token("ya29.early"); });
    expect_downloaded(download());
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=2097152-"}));   // the 401 is no media reply
    const auto seen = f.google.requests_to("/drive/v3/files/" + kFile);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].authorization, "Bearer ya29.early");
    EXPECT_EQ(seen[2].authorization, "Bearer ya29.fake-1");
    EXPECT_EQ(f.google.requests_to("/token").size(), 1u);
    EXPECT_FALSE(took_back()) << "nothing fetched twice";
}

// A cause that passes leaves the ".part" for the next try, which goes on from it.
TEST_F(Download, AFailureThatPassesKeepsThePartForTheNextTry) {
    const std::string quota = R"({"error":{"code":403,"errors":[{"reason":"downloadQuotaExceeded"}]}})";
    const std::string rate = R"({"error":{"code":403,"errors":[{"reason":"userRateLimitExceeded"}]}})";
    struct Case {
        std::string name;
        std::vector<MediaFault> faults;
        bool revoke;   // the token refused and its refresh too
        std::string message;
    };
    const std::vector<Case> cases = {
        {"download quota", {{.status = 403, .body = quota}}, false,
         "runtime error: Eroare descărcare fișier Google Drive: HTTP 403 Forbidden — " + quota},
        {"rate limit past its retries", std::vector<MediaFault>(7, {.status = 403, .body = rate}), false,
         "runtime error: Eroare descărcare fișier Google Drive: HTTP 403 Forbidden — " + rate},
        {"token refused and not renewed", {}, true,
         "runtime error: Contul Google nu este autentificat. Reconectează instanța cloud."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        leave_part(kMiB);
        f.google.script_media(c.faults);
        if (c.revoke) {
            f.store_credentials(kInstance, {.client_id = "c", .client_secret = "s", .access_token = "ya29.early",
                                            .refresh_token = "revoked"});
            f.google.reject_access_token("ya29.early");
        }
        const auto failed = download();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.message);
        ASSERT_TRUE(fs::exists(part()));
        EXPECT_EQ(fs::file_size(part()), kMiB);
        EXPECT_EQ(net(), 0);

        f.sign_in(kInstance);
        start_over();
        const auto before = ranges().size();
        expect_downloaded(download());
        EXPECT_EQ(ranges().at(before), "bytes=1048576-");
        EXPECT_EQ(net(), static_cast<std::int64_t>(content.size()));
        start_over();
    }

    // A file gone from Drive leaves nothing to go on from.
    leave_part(kMiB);
    f.google.script_media({{.status = 404, .body = "File not found"}});
    ASSERT_FALSE(download());
    EXPECT_FALSE(fs::exists(part()));
}

// Drive replaces the file while the connection is down. Without an MD5 nothing proves that two
// answers hold one version, so the download starts again and holds the new one whole; with an
// MD5, the splice is caught, fetched once again from the start, and the old MD5 then fails.
TEST_F(Download, AFileChangedDuringADropIsNeverCompletedAsASplice) {
    const std::string replaced = as_text(random_bytes(content.size() + 1000, 77));
    const auto change_at = [&](std::uint64_t at) {
        f.google.set_media(kFile, content);
        f.google.script_media({{.drop_after = at}});
        f.google.on_media_bytes(at - 1, [&] { f.google.set_media(kFile, replaced); });
    };

    change_at(2 * kMiB);
    auto unproven = download(std::nullopt, content.size());
    ASSERT_TRUE(unproven) << unproven.error().display();
    EXPECT_EQ(as_text(read_file(destination)), replaced);
    EXPECT_EQ(unproven->bytes, replaced.size());
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(net(), static_cast<std::int64_t>(replaced.size()));

    start_over();
    change_at(2 * kMiB);
    const auto before = ranges().size();
    auto proven = download();
    ASSERT_FALSE(proven);
    EXPECT_TRUE(proven.error().display().starts_with("runtime error: Verificare MD5 eșuată: Drive=" + md5_of(content) +
                                                     ", local=" + md5_of(replaced)))
        << proven.error().display();
    const auto all = ranges();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector<std::string>{"", "bytes=2097152-", ""}));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(net(), 0);
}

// A ".part" left by an older version of the file fails the MD5 once resumed; one fetch from the
// start settles it.
TEST_F(Download, AStalePartIsFetchedAgainFromTheStartBeforeAnyFailure) {
    leave_part_bytes(random_bytes(kMiB, 123));
    expect_downloaded(download());
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1048576-", ""}));
}

// A 200 without Content-Length that ends cleanly short of the listed size was cut on the way.
TEST_F(Download, ABodyShorterThanTheListingIsResumedNeverTakenAsTheFile) {
    const std::uint64_t short_by = content.size() - 2 * kMiB;
    struct Case {
        std::string name;
        std::optional<std::string> md5;
        std::vector<std::string> ranges;
    };
    const std::vector<Case> cases = {
        {"with an MD5: resumed from the cut", md5_of(content), {"", "bytes=2097152-"}},
        {"without an MD5: fetched again whole", std::nullopt, {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.google.script_media({{.end_short_by = short_by}});
        const auto before = ranges().size();
        expect_downloaded(download(c.md5, content.size()));
        const auto all = ranges();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.ranges);
        start_over();
    }

    // Short every time: the retries end in the failure, never in a short file.
    f.google.script_media(std::vector<MediaFault>(40, {.end_short_by = short_by}));
    int waits = 0;
    f.sleeper->on_sleep = [&](std::size_t) {
        if (f.sleeper->sleeps().back() == milliseconds(4000) && ++waits == 2) cancel->raise();
    };
    const auto failed = download(md5_of(content), content.size());
    ASSERT_FALSE(failed);
    EXPECT_EQ(waits, 2) << "retried and waited out like any drop";
    EXPECT_FALSE(fs::exists(destination));
}
