/*
 * Runs the Drive upload end to end against a scripted fake server and checks what was sent, what
 * was stored and what the job was told. A test usually makes a source file, queues faults or a
 * callback on the fake, calls the blocking upload, then compares the recorded PUT ranges, sleeps,
 * progress deltas, states and warnings. Faults must be queued before the upload starts, because
 * the fake hands them out to chunks in order. One fixture's records keep growing across several
 * uploads in a test, so totals depend on what ran earlier. The last tests call the chunk size,
 * MIME type, offset and reply parsing rules directly, with no server.
 */
#include "drive/upload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "fakes/drive_fixture.hpp"
#include "fakes/mounts.hpp"
#include "fakes/test_app.hpp"
#include "util/log.hpp"

using namespace tarnel;
using namespace tarnel::drive;
using tarnel::testing::DriveFixture;
using tarnel::testing::LoopExt4;
using tarnel::testing::ReadThrottle;
using tarnel::testing::random_bytes;
using tarnel::testing::tool_hash;
using tarnel::testing::write_file;
using ChunkFault = tarnel::testing::FakeGoogle::ChunkFault;
using Reply = tarnel::testing::FakeGoogle::Reply;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kInstance = "cloud-gd";
const std::string kFolder = "folder-1";

// Both ends are inclusive, as in a Content-Range header: the first 16 MiB of a file run from 0 to
// 16 * kMiB - 1, which is 16777215.
std::string range(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

// An upload job over the fake server: its reporter, every progress delta and state it reports,
// and the Warn lines logged meanwhile.
class Upload : public ::testing::Test {
protected:
    // Must stay ahead of the other members: batch takes f.clock and job takes f.database in their
    // initialisers, and members are built in the order they are declared. The same holds for job,
    // which needs batch, and for reporter, which needs test, job, cancel and control.
    DriveFixture f;
    tarnel::testing::TestApp test;
    std::shared_ptr<jobs::CancelFlag> cancel = std::make_shared<jobs::CancelFlag>();
    std::shared_ptr<jobs::TransferControl> control = std::make_shared<jobs::TransferControl>();
    std::shared_ptr<jobs::BatchProgress> batch = std::make_shared<jobs::BatchProgress>("b", 0, 1, f.clock);
    std::shared_ptr<jobs::JobProgress> job =
        std::make_shared<jobs::JobProgress>("j", "clip.MOV", batch, f.database);
    jobs::JobProgressReporter reporter{test.app, job, cancel, control, "j", std::string(jobs::kLabelUploading)};
    // Guards deltas, states and warnings, which callbacks fill while an upload runs, possibly on
    // another thread. It is not recursive, so a caller that holds it must not call net() or
    // took_back().
    std::mutex mutex;
    std::vector<std::int64_t> deltas;
    std::vector<std::uint8_t> states;
    std::vector<std::string> warnings;
    // Deltas are signed: bytes told as progress are positive, and bytes that turn out not to be
    // stored come back as a negative delta.
    jobs::ProgressCallback progress = [this](std::int64_t delta) {
        std::lock_guard lock(mutex);
        deltas.push_back(delta);
    };

    void SetUp() override {
        f.sign_in(kInstance);
        reporter.state = [this](std::uint8_t state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        };
        // The sink is not tied to this fixture's lifetime but captures it, hence the reset in
        // TearDown.
        log::set_webview_sink([this](log::Level level, const std::string& line) {
            std::lock_guard lock(mutex);
            // Cuts everything up to and including the first "] ", so that tests compare the bare
            // message and not the prefix the logger puts before it.
            if (level == log::Level::Warn) warnings.push_back(line.substr(line.find("] ") + 2));
        });
    }
    // Without this, a line logged after the test would call into a destroyed fixture.
    void TearDown() override { log::set_webview_sink({}); }

    // The name matters beyond the disk: upload() passes the file name on as the Drive name, and
    // its extension decides the MIME type. A second call with the same name writes to the same
    // path.
    fs::path make_file(std::uint64_t size, const std::string& name = "clip.MOV") {
        const fs::path path = f.home.path() / name;
        write_file(path, random_bytes(size, static_cast<std::uint32_t>(size)));
        return path;
    }
    // Blocks until the upload has succeeded or failed. Every call shares the fixture's reporter,
    // cancel flag and progress callback, so a raised cancel or leftover deltas carry over into the
    // next call.
    Result<UploadResult> upload(const fs::path& path, const std::string& folder = kFolder,
                                const fs::path& volumes_root = {}) {
        return upload_file_to_drive(test.runtime, *f.client, kInstance, path.string(), volumes_root, folder,
                                    path.filename().string(), reporter, progress);
    }
    // The sum is what the job's progress finally stands at: the file size after a complete upload,
    // 0 after a failed one. Over several uploads it adds up, so a failed upload leaves the earlier
    // sum unchanged.
    std::int64_t net() {
        std::lock_guard lock(mutex);
        return std::accumulate(deltas.begin(), deltas.end(), std::int64_t{0});
    }
    bool took_back() {
        std::lock_guard lock(mutex);
        return std::any_of(deltas.begin(), deltas.end(), [](std::int64_t d) { return d < 0; });
    }
    // Content-Range of every PUT to a session, in order ("bytes */T" for status queries).
    std::vector<std::string> puts() {
        std::vector<std::string> out;
        // The session's POST, PUT and DELETE requests are all recorded under this one path, so the
        // method has to be filtered.
        for (const auto& seen : f.google.requests_to(f.google.upload_path()))
            if (seen.method == "PUT") out.push_back(seen.content_range);
        return out;
    }
    std::vector<milliseconds> sleeps() { return f.sleeper->sleeps(); }
    // The uploaded file matches the local one byte for byte (by MD5 and size) and is stored once.
    void expect_stored(const fs::path& path, const Result<UploadResult>& result) {
        // A failed ASSERT here leaves this helper but not the calling test, which goes on with its
        // next statement.
        ASSERT_TRUE(result) << result.error().display();
        // The expected MD5 comes from an external tool, so a mistake in the uploader's own hashing
        // cannot confirm itself.
        const std::string md5 = tool_hash("md5sum", path);
        EXPECT_EQ(result->local_md5, md5);
        EXPECT_EQ(result->drive_md5, md5);
        EXPECT_EQ(result->size, fs::file_size(path));
        const auto files = f.google.files();
        // Counts all files on the fake, so this helper fits a test whose upload is the first to be
        // stored there.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].md5, md5);
        EXPECT_EQ(files[0].size, std::to_string(fs::file_size(path)));
        EXPECT_EQ(files[0].name, path.filename().string());
        EXPECT_EQ(files[0].parents, std::vector<std::string>{kFolder});
        // Bytes sent twice after a fault must have been taken back once, otherwise the sum would
        // exceed the file size.
        EXPECT_EQ(net(), static_cast<std::int64_t>(fs::file_size(path)));
    }
};

}  // namespace

TEST_F(Upload, SendsEveryChunkOfAMultiChunkFileAndVerifiesItsMd5) {
    // Gives chunks of 16 MiB, 16 MiB and 8 MiB + 5 bytes. The odd tail makes the last range end at
    // total - 1 and not on a chunk boundary.
    const std::uint64_t total = 40 * kMiB + 5;
    const auto path = make_file(total);
    const auto result = upload(path);
    expect_stored(path, result);
    EXPECT_EQ(puts(), (std::vector<std::string>{range(0, 16 * kMiB - 1, total), range(16 * kMiB, 32 * kMiB - 1, total),
                                                range(32 * kMiB, total - 1, total)}));
    EXPECT_EQ(f.google.files()[0].mime_type, "video/quicktime");
    const auto start = f.google.requests_to(f.google.upload_path()).front();
    EXPECT_EQ(start.method, "POST");
    EXPECT_EQ(start.param_order, (std::vector<std::string>{"uploadType", "supportsAllDrives", "fields"}));
    EXPECT_EQ(start.authorization, "Bearer ya29.fresh");
    EXPECT_EQ(Json::parse(start.body), Json::parse(R"({"mimeType":"video/quicktime","name":"clip.MOV","parents":["folder-1"]})"));
    // The parsed comparison above ignores key order, so the raw text is checked too: position 1 is
    // right behind the opening brace.
    EXPECT_EQ(start.body.find("\"mimeType\""), 1u);   // keys in sorted order
    for (const auto& seen : f.google.requests_to(f.google.upload_path()))
        if (seen.method == "PUT") {
            EXPECT_EQ(seen.authorization, "") << "the session address carries no token";
        }
    // Progress per slice of at most 256 KiB, never taken back on a clean run.
    for (auto delta : deltas) EXPECT_TRUE(delta > 0 && delta <= 256 * 1024) << delta;
    // A sleep would mean that something was retried, although no fault was scripted.
    EXPECT_TRUE(sleeps().empty());
}

// From a slow card a chunk takes seconds to read before a byte of it can go up: its bytes are
// told as they are read, in slices, and the send of the chunk tells only what the read has not,
// so that each byte counts once, also when the connection drops in the middle of that send.
TEST_F(Upload, ASlowCardsChunkIsToldAsItIsReadAndEachByteOnce) {
    LoopExt4 card(48 * kMiB);
    ASSERT_TRUE(card.mounted());
    const std::uint64_t total = 20 * kMiB + 5;
    const fs::path path = card.path() / "clip.MOV";
    write_file(path, random_bytes(total, 21));
    // Writing the file left its pages in memory. Unless they are dropped, reads would be served
    // from there and the throttle on the device would have no effect.
    LoopExt4::drop_cached(path);
    ReadThrottle throttle(card.device_numbers(), 8 * kMiB);
    // Slowing a device down is not possible on every machine, and without it the timing this test
    // relies on does not arise.
    if (!throttle.unavailable().empty()) GTEST_SKIP() << throttle.unavailable();
    f.google.script_chunks({ChunkFault{.drop_after = 3 * kMiB}});
    // What had been told when the first byte of the file reached Drive.
    std::optional<std::vector<std::int64_t>> before_drive;
    f.google.on_chunk_bytes(1, [&] {
        std::lock_guard lock(mutex);
        // Keeps the first snapshot, so a later call of the callback, such as during the resend,
        // cannot replace it with a larger one.
        if (!before_drive) before_drive = deltas;
    });
    const auto result = upload(path);
    expect_stored(path, result);
    ASSERT_TRUE(before_drive);
    const std::int64_t told = std::accumulate(before_drive->begin(), before_drive->end(), std::int64_t{0});
    // The exact amount depends on how reading and sending overlap, so the check is a lower bound:
    // at least 12 of the 16 MiB must be told before Drive has any byte.
    EXPECT_GE(told, static_cast<std::int64_t>(12 * kMiB)) << "of the first chunk's 16 MiB";
    EXPECT_EQ(net(), static_cast<std::int64_t>(total));
    EXPECT_EQ(puts().front(), range(0, 16 * kMiB - 1, total));
    // The four are the first chunk that drops, the status query, the rest of that chunk, and the
    // last 4 MiB + 5 bytes.
    EXPECT_EQ(puts().size(), 4u) << ::testing::PrintToString(puts());
}

TEST_F(Upload, ADroppedConnectionResumesFromWhatDriveConfirms) {
    const std::uint64_t total = 40 * kMiB;
    const auto path = make_file(total);
    // An empty ChunkFault lets its chunk pass, so this drop hits the second chunk: 16 MiB are
    // stored, 3 MiB more arrive, and the upload resumes at 19 MiB.
    f.google.script_chunks({ChunkFault{}, ChunkFault{.drop_after = 3 * kMiB}});
    const auto result = upload(path);
    expect_stored(path, result);
    const auto sent = puts();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1], range(16 * kMiB, 32 * kMiB - 1, total));
    // The query must come between the drop and the resend, since the sender cannot know how many
    // of its bytes arrived.
    EXPECT_EQ(sent[2], "bytes */" + std::to_string(total));
    EXPECT_EQ(sent[3], range(19 * kMiB, 32 * kMiB - 1, total));
    // Bytes of the second chunk told beyond the confirmed 19 MiB are withdrawn and then told again
    // by the resend.
    EXPECT_TRUE(took_back());
    EXPECT_EQ(sleeps(), std::vector<milliseconds>{milliseconds(1000)});
}

TEST_F(Upload, WhenRetriesAreSpentItWaitsForTheConnection) {
    const std::uint64_t total = kMiB;
    const auto path = make_file(total);
    // Seven failures are one more than the six back-off retries, which is what pushes the upload
    // into waiting for the connection.
    f.google.script_chunks(std::vector<ChunkFault>(7, ChunkFault{.drop_after = 0}));
    const auto result = upload(path);
    expect_stored(path, result);
    // State 2 is reported when the wait begins and 0 when the upload goes on.
    EXPECT_EQ(states, (std::vector<std::uint8_t>{2, 0}));
    // Six doubling delays from 1 to 32 seconds belong to the retries. The final 4 seconds belong
    // to the wait, which also makes the single request to "/" checked below.
    EXPECT_EQ(sleeps(), (std::vector<milliseconds>{1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 4000ms}));
    EXPECT_EQ(f.google.requests_to("/").size(), 1u);
    // After every failed send the session is asked what it holds.
    const auto sent = puts();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "bytes */" + std::to_string(total)), 7);
}

TEST_F(Upload, ASourceThatShrinksFailsTheUpload) {
    const auto path = make_file(40 * kMiB);
    // The file is cut while the first chunk is under way. The second chunk should cover 16 to 32
    // MiB, but just 4 MiB of it are left, so its read comes up short.
    f.google.on_chunk_bytes(4 * kMiB, [&] { fs::resize_file(path, 20 * kMiB); });
    const auto result = upload(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "runtime error: Eroare citire fișier sursă (modificat în timpul upload-ului?): failed to fill whole buffer");
    // The first chunk may have been sent in full, yet its progress is withdrawn because the upload
    // as a whole failed.
    EXPECT_EQ(net(), 0);
}

TEST_F(Upload, ASourceThatChangesDuringTheUploadFailsAndLeavesNothingOnDrive) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"grown", [](const fs::path& path) { std::ofstream(path, std::ios::app) << "more bytes"; }},
        {"rewritten", [](const fs::path& path) {
             // Moves the modification time alone; size and content stay the same. The upload must
             // fail on the time by itself, where the "grown" case also changes the size.
             const auto later = fs::last_write_time(path) + std::chrono::seconds(5);
             fs::last_write_time(path, later);
         }},
    };
    for (const auto& c : cases) {
        const auto path = make_file(20 * kMiB, std::string(c.name) + ".MOV");
        // The callback refers to this iteration's path and case, so it is set anew for each file
        // before the upload starts.
        f.google.on_chunk_bytes(4 * kMiB, [&] { c.change(path); });
        const auto result = upload(path);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().display().starts_with(
            "runtime error: Fișierul sursă s-a modificat în timpul upload-ului"))
            << result.error().display();
        EXPECT_TRUE(f.google.files().empty()) << c.name;
    }
    EXPECT_EQ(net(), 0);
}

TEST_F(Upload, ASessionThatDriveEndsEarlyFailsAndLeavesNoFragment) {
    // Drive finishes the session after the first of two chunks: a file of 16 MiB named as the source.
    const auto path = make_file(20 * kMiB);
    f.google.script_chunks({ChunkFault{.finish = true}});
    const auto result = upload(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Drive a închis sesiunea de upload prematur");
    EXPECT_TRUE(f.google.files().empty());
    // The fake finished a file with the id upl-1, and the uploader has to delete it by that id.
    // Otherwise a 16 MiB fragment would stay on Drive under the source's name.
    ASSERT_EQ(f.google.requests_to("/drive/v3/files/upl-1").size(), 1u);
    EXPECT_EQ(f.google.requests_to("/drive/v3/files/upl-1")[0].method, "DELETE");
    EXPECT_EQ(net(), 0);

    // Ended inside the last chunk: the short file is found by its size and deleted as well.
    const auto small = make_file(kMiB, "small.MOV");
    // Here the session ends on the last chunk, when an end is expected, so it does not look early.
    // Half of the 1 MiB is missing, and the comparison of the finished file reveals it.
    f.google.script_chunks({ChunkFault{.keep_only = kMiB / 2, .finish = true}});
    const auto cut = upload(small);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().display().starts_with("runtime error: Verificare upload eșuată")) << cut.error().display();
    EXPECT_TRUE(f.google.files().empty());
}

TEST_F(Upload, AFailedStatusQueryResendsFromTheOffsetItHad) {
    const std::uint64_t total = 20 * kMiB;
    const auto path = make_file(total);
    f.google.script_chunks({ChunkFault{.drop_after = 2 * kMiB}});
    // The fake got 2 MiB, but the query that would tell so is answered with 503. The sender then
    // falls back on its last confirmed offset, 0, and not on a guess.
    f.google.script_status_queries({Reply{503, "{}"}});
    const auto result = upload(path);
    expect_stored(path, result);
    const auto sent = puts();
    // An ASSERT, because the lines below index into the vector.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[1], "bytes */" + std::to_string(total));
    EXPECT_EQ(sent[2], range(0, 16 * kMiB - 1, total));
}

TEST_F(Upload, APartialConfirmationResendsTheRestAtOnce) {
    const std::uint64_t total = 100 * kMiB;
    const auto path = make_file(total);
    // The reply to the first chunk confirms 8 MiB of 16. It already names the offset, so the next
    // PUT starts at 8388608 with neither a status query nor a delay.
    f.google.script_chunks({ChunkFault{.keep_only = 8 * kMiB}});
    const auto result = upload(path);
    expect_stored(path, result);
    const auto sent = puts();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "bytes 0-16777215/104857600");
    EXPECT_EQ(sent[1], "bytes 8388608-16777215/104857600");
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(Upload, RepeatedPartialConfirmationsGiveUpAfterSixRetries) {
    const auto path = make_file(2 * kMiB);
    // Confirming 0 bytes each time makes no headway. The first send and six retries use up all
    // seven faults, and the limit keeps this from looping for ever.
    f.google.script_chunks(std::vector<ChunkFault>(7, ChunkFault{.keep_only = 0}));
    const auto result = upload(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Drive acceptă chunk-ul doar parțial în mod repetat");
    EXPECT_EQ(puts().size(), 7u);
    EXPECT_EQ(net(), 0);
}

TEST_F(Upload, AnExpiredSessionStartsOverAndTakesItsProgressBack) {
    for (int status : {404, 410}) {
        // The first chunk is stored and the second finds the session gone. Both statuses must lead
        // to a new session that begins again at byte 0.
        f.google.script_chunks({ChunkFault{}, ChunkFault{.status = status}});
        const std::uint64_t total = 20 * kMiB;
        const auto path = make_file(total, "take" + std::to_string(status) + ".wav");
        const auto opened = f.google.sessions_opened();
        const auto result = upload(path);
        ASSERT_TRUE(result) << result.error().display();
        // Counted against the value before the upload, because the fake keeps its count over both
        // rounds of the loop.
        EXPECT_EQ(f.google.sessions_opened(), opened + 2);
        EXPECT_EQ(warnings.back(), "Sesiunea de upload a expirat pentru " + path.filename().string() + "; reiau");
        {
            // The 16 MiB that the lost session had stored must come back in one delta. The lock
            // sits in its own block because net() below takes the same mutex.
            std::lock_guard lock(mutex);
            EXPECT_NE(std::find(deltas.begin(), deltas.end(), -static_cast<std::int64_t>(16 * kMiB)), deltas.end());
        }
        EXPECT_EQ(net(), static_cast<std::int64_t>(total));
        // Starts the next round at 0, so that net() again equals the size of one file.
        deltas.clear();
    }
}

TEST_F(Upload, ASessionThatKeepsExpiringEndsTheUpload) {
    const auto path = make_file(kMiB);
    // One expiry for the first session and one for each of two restarts. The third ends the upload
    // without another warning, hence three sessions but two warnings.
    f.google.script_chunks(std::vector<ChunkFault>(3, ChunkFault{.status = 410}));
    const auto result = upload(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Sesiunea de upload Google Drive a expirat în mod repetat.");
    EXPECT_EQ(f.google.sessions_opened(), 3u);
    EXPECT_EQ(warnings.size(), 2u);
    EXPECT_EQ(net(), 0);
}

TEST_F(Upload, OverloadAndRateLimitsAreRetriedWithBackOffAndAStatusQuery) {
    const std::uint64_t total = 3 * kMiB;
    const auto path = make_file(total);
    f.google.script(f.google.upload_path(), {Reply{503, "{}"}});   // the session start
    // A 403 is normally a refusal; the reason in its body is what makes it a rate limit that is
    // worth a retry.
    f.google.script_chunks({ChunkFault{.status = 429, .body = "{}"}, ChunkFault{.status = 503, .body = "{}"},
                            ChunkFault{.status = 403, .body = R"({"reason":"userRateLimitExceeded"})"}});
    const auto result = upload(path);
    expect_stored(path, result);
    // The first second belongs to the session start. The chunk counts its own retries, so its
    // delays begin again at 1 second and double to 4.
    EXPECT_EQ(sleeps(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(1000), milliseconds(2000),
                                                   milliseconds(4000)}));
    const std::string query = "bytes */" + std::to_string(total);
    // None of the refused sends left bytes in the session, so each query confirms nothing and the
    // whole file goes out again from 0: four sends with three queries between them.
    EXPECT_EQ(puts(), (std::vector<std::string>{range(0, total - 1, total), query, range(0, total - 1, total), query,
                                                range(0, total - 1, total), query, range(0, total - 1, total)}));
}

TEST_F(Upload, SevenOverloadedRepliesEndWithTheChunkError) {
    const auto path = make_file(kMiB);
    // The first try and six retries each get a 503. The seventh reply is not slept on but becomes
    // the error, with its status and body.
    f.google.script_chunks(std::vector<ChunkFault>(7, ChunkFault{.status = 503, .body = "busy"}));
    const auto result = upload(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "runtime error: Eroare upload chunk Google Drive: HTTP 503 Service Unavailable — busy");
    EXPECT_EQ(sleeps().size(), 6u);
    EXPECT_EQ(net(), 0);
}

namespace {

// The uploader appends the reply body to its error text, so the tests below compare against this
// string exactly.
const std::string kRefused =
    R"({"error":{"code":401,"message":"Request had invalid authentication credentials.","status":"UNAUTHENTICATED"}})";

struct RefusedChunk {
    const char* name;
    std::optional<std::uint64_t> stored;   // bytes of the refused chunk's body that Drive kept
};

// Deriving from both bases gives parameterised tests the Upload helpers along with GetParam().
class UnauthorizedChunk : public Upload, public ::testing::WithParamInterface<RefusedChunk> {};

}  // namespace

// Drive refuses one chunk of a three-chunk file: the session says what it holds, the rest of that
// chunk follows in the same session, and the file is whole.
TEST_P(UnauthorizedChunk, GoesOnFromWhatTheSessionHolds) {
    const std::uint64_t total = 40 * kMiB;
    const auto path = make_file(total);
    f.google.script_chunks({ChunkFault{}, ChunkFault{.status = 401, .body = kRefused, .keep_only = GetParam().stored}});
    const auto result = upload(path);
    expect_stored(path, result);
    // With nothing kept the resend starts at 16 MiB; with 5 MiB kept it starts at 21 MiB. Both end
    // at 32 MiB - 1, so the chunk boundaries that follow do not shift.
    const std::uint64_t resend = 16 * kMiB + GetParam().stored.value_or(0);
    EXPECT_EQ(puts(), (std::vector<std::string>{range(0, 16 * kMiB - 1, total), range(16 * kMiB, 32 * kMiB - 1, total),
                                                "bytes */" + std::to_string(total), range(resend, 32 * kMiB - 1, total),
                                                range(32 * kMiB, total - 1, total)}));
    EXPECT_EQ(f.google.sessions_opened(), 1u);
    EXPECT_TRUE(sleeps().empty()) << "a refusal is no overload";
}

// The last argument turns each case's name into the test's suffix, so the names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Upload, UnauthorizedChunk,
                         ::testing::Values(RefusedChunk{"BeforeItsBody", std::nullopt},
                                           RefusedChunk{"AfterPartOfItsBody", 5 * kMiB}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upload, AnUnauthorizedChunkFailsOnlyWhenTheSessionRefusesToo) {
    const auto path = make_file(kMiB);
    const std::string query = "bytes */" + std::to_string(kMiB);
    const std::string chunk = range(0, kMiB - 1, kMiB);
    const std::string error = "runtime error: Eroare upload chunk Google Drive: HTTP 401 Unauthorized — " + kRefused;

    f.google.script_chunks({ChunkFault{.status = 401, .body = kRefused}});
    // The chunk and the query are both refused, so the upload ends at once with the chunk's error
    // and without a resend.
    f.google.script_status_queries({Reply{401, kRefused}});
    auto refused = upload(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), error);
    EXPECT_EQ(puts(), (std::vector<std::string>{chunk, query}));

    // A session that answers every query but refuses every chunk: six tries more, then the same end.
    f.google.script_chunks(std::vector<ChunkFault>(7, ChunkFault{.status = 401, .body = kRefused}));
    auto always = upload(path);
    ASSERT_FALSE(always);
    EXPECT_EQ(always.error().display(), error);
    // The first 2 PUTs come from the upload above. The second one adds 7 sends and 6 queries,
    // since the last refusal ends it without asking again.
    EXPECT_EQ(puts().size(), 2u + 7u + 6u);
    EXPECT_TRUE(f.google.files().empty());
    EXPECT_EQ(net(), 0);
}

TEST_F(Upload, AMismatchingCopyIsDeletedAndFailsTheUpload) {
    const auto path = make_file(17 * kMiB);
    // 17 MiB make two chunks. The second is altered on the server side, so the size still fits and
    // the MD5 alone gives the damage away.
    f.google.script_chunks({ChunkFault{}, ChunkFault{.corrupt = true}});
    const auto result = upload(path);
    ASSERT_FALSE(result);
    const std::string local = tool_hash("md5sum", path);
    EXPECT_TRUE(result.error().display().starts_with("runtime error: Verificare upload eșuată: MD5 local=" + local +
                                                     ", Drive="))
        << result.error().display();
    EXPECT_TRUE(result.error().display().ends_with(". Copia coruptă a fost ștearsă."));
    EXPECT_TRUE(f.google.files().empty());
    const auto deletes = f.google.requests_to("/drive/v3/files/upl-1");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].method, "DELETE");
    // The delete has to carry this parameter like the session start does, because the copy may lie
    // in a shared drive.
    EXPECT_EQ(deletes[0].params.find("supportsAllDrives")->second, "true");
    EXPECT_EQ(net(), 0);
}

TEST_F(Upload, AChecksumMissingFromTheFinishingReplyIsPolledFor) {
    const auto path = make_file(kMiB);
    f.google.set_finish_without_md5(true, 2);
    const auto result = upload(path);
    expect_stored(path, result);
    // Two polls come back without a checksum and the third has it. Three requests with two sleeps
    // mean that the delays fall between the polls.
    EXPECT_EQ(f.google.requests_to("/drive/v3/files/upl-1").size(), 3u);
    EXPECT_EQ(sleeps(), (std::vector<milliseconds>{milliseconds(800), milliseconds(1600)}));
}

TEST_F(Upload, AnEmptyFileIsOnePutWithoutARange) {
    const auto path = make_file(0, "empty.mp4");
    const auto result = upload(path);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->local_md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(result->drive_md5, "d41d8cd98f00b204e9800998ecf8427e");
    // With no bytes there is no last position to name, so the header is left out and recorded as
    // an empty string.
    EXPECT_EQ(puts(), std::vector<std::string>{""});
    EXPECT_EQ(f.google.files()[0].mime_type, "video/mp4");
}

TEST_F(Upload, CancellingDuringAChunkAbortsTheSession) {
    const auto path = make_file(40 * kMiB);
    // Raised from the server's side once 4 MiB of the first chunk have come in, so the cancel
    // surely falls into a running PUT.
    f.google.on_chunk_bytes(4 * kMiB, [this] { cancel->raise(); });
    const auto result = upload(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Transfer cloud anulat");
    // The session is deleted (the cut PUT may be recorded after it).
    const auto seen = f.google.requests_to(f.google.upload_path());
    // Counts the DELETE instead of expecting it last, since the order of the records is not fixed.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.method == "DELETE"; }), 1);
    EXPECT_TRUE(f.google.files().empty());
    EXPECT_EQ(net(), 0);
}

TEST_F(Upload, ACancelWhileTheTokenIsRefreshedEndsTheJobAsACancel) {
    const auto path = make_file(kMiB);
    f.sign_in_with_held_refresh(kInstance);
    // Upload blocks while the token answer is held back, so it runs on its own thread and this one
    // is free to cancel it.
    auto answered = std::async(std::launch::async, [&] { return upload(path); });
    while (f.google.tokens_in_flight() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above has seen the token request arrive, so the cancel hits the refresh and not a
    // point before it.
    cancel->raise();
    const auto result = answered.get();
    // The request is still unanswered although the upload has returned, which proves that the
    // cancel did not wait for it.
    EXPECT_EQ(f.google.tokens_in_flight(), 1u) << "the answer waited for Google";
    // Releases the held answer before the ASSERT below, which could otherwise leave the test with
    // the hold in place.
    f.google.hold_tokens(milliseconds(0));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Transfer cloud anulat");
    EXPECT_EQ(f.google.sessions_opened(), 0u);
    EXPECT_EQ(net(), 0);
}

TEST_F(Upload, APausedJobWaitsAndACancelledOneSendsNothing) {
    const auto path = make_file(kMiB);
    control->set_pause_all(true);
    // Resuming on the third poll keeps the test free of real waiting; if nothing lifted the pause,
    // the upload would poll without end.
    f.sleeper->on_sleep = [this](std::size_t slept) {
        if (slept == 3) control->set_pause_all(false);
    };
    expect_stored(path, upload(path));
    EXPECT_EQ(states, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(sleeps(), std::vector<milliseconds>(3, jobs::kPausePoll));

    // The flag stays raised from here on, so this part has to follow the upload that succeeds.
    cancel->raise();
    const auto requests = f.google.requests().size();
    const auto cancelled = upload(path);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "runtime error: Transfer cloud anulat");
    // An equal count shows that a job cancelled beforehand opens no session, and so has none to
    // delete either.
    EXPECT_EQ(f.google.requests().size(), requests);
}

TEST_F(Upload, RefusesBadFolderIdsAndUnreadableSources) {
    const auto missing = f.home.path() / "gone.mov";
    const std::pair<std::string, std::string> cases[] = {
        {"a/b", "Identificator Google Drive invalid: 'a/b'"},
        {kFolder, "Fișierul sursă nu poate fi citit: No such file or directory (os error 2)"},
    };
    for (const auto& [folder, error] : cases) {
        // The source is missing in both cases, yet the first reports the folder id, so the id is
        // checked before the file is opened.
        const auto result = upload(missing, folder);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "runtime error: " + error);
    }
    EXPECT_TRUE(f.google.requests().empty());
}

// CARD/DCIM/101CANON -> a folder off the card: what lies behind it never goes to Drive.
TEST_F(Upload, AFileBehindAFolderLinkOnTheCardIsNeverSent) {
    tarnel::testing::CardWithFolderLink card(random_bytes(1000, 3));
    // Passing the volumes root is what lets the uploader tell which part of the path lies on a
    // card; the other tests leave it empty.
    const auto result = upload(card.linked_file, kFolder, card.volumes.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Deschidere fișier sursă eșuată: " + card.linked_file.string() +
                                            " trece prin legătura simbolică " + card.link.string() +
                                            ", care poate duce în afara cardului");
    EXPECT_TRUE(f.google.requests().empty());
}

TEST(UploadRules, ChunkSizeAndMimeType) {
    // The limit is inclusive: exactly 2 GiB still uses 16 MiB chunks, and one byte more doubles
    // them.
    EXPECT_EQ(upload_chunk_size(2147483648ull), 16 * kMiB);
    EXPECT_EQ(upload_chunk_size(2147483649ull), 32 * kMiB);
    // The text after the last dot counts, in either case, so "a.tar.ZIP" is a zip. A name without
    // a dot is taken whole, which is why "mp4" is a video while "README" falls back to the general
    // type.
    const std::pair<const char*, const char*> types[] = {
        {"clip.MOV", "video/quicktime"}, {"IMG_0001.JPEG", "image/jpeg"}, {"README", "application/octet-stream"},
        {"archive.", "application/octet-stream"}, {"mp4", "video/mp4"}, {"a.tar.ZIP", "application/zip"},
        {"x.dng", "image/x-adobe-dng"}, {"take.m4a", "audio/mp4"},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(upload_mime_type(name), type) << name;
}

TEST(UploadRules, ConfirmedOffsetFromTheRangeHeader) {
    // The header names the last byte held, so the offset is one more: 16777215 gives 16777216. A
    // missing header, text that is no number, and a number too large for 64 bits all give 0, which
    // means resending from the start. A plus sign, surrounding spaces and a missing "bytes=0-" are
    // accepted.
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {"bytes=0-16777215", 16777216}, {"bytes=0-abc", 0}, {"bytes=0-", 0}, {"bytes=0-+99", 100},
        {std::nullopt, 0}, {"bytes=0- 41 ", 42}, {"bytes=0-99999999999999999999", 0}, {"7", 8},
    };
    for (const auto& [header, held] : cases) {
        util::HttpResponse reply;
        reply.status = 308;
        if (header) reply.headers.emplace_back("range", *header);
        EXPECT_EQ(parse_confirmed_offset(reply), held) << header.value_or("(none)");
    }
}

TEST(UploadRules, UploadedFileIsReadStrictly) {
    // The size arrives as text and stays text, an unknown key such as "kind" is skipped, and a
    // missing checksum is no error, because it can be polled for later.
    auto ok = read_uploaded_file(R"({"size":"3","id":"x","kind":"drive#file"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, "x");
    EXPECT_EQ(ok->size, "3");
    EXPECT_FALSE(ok->md5_checksum);
    // An array with the values in field order is read as well. A missing id, a repeated key and an
    // id that is not a string are refused.
    EXPECT_TRUE(read_uploaded_file(R"(["y","abc",null])"));
    EXPECT_FALSE(read_uploaded_file(R"({"md5Checksum":"abc"})"));
    EXPECT_FALSE(read_uploaded_file(R"({"id":"x","id":"y"})"));
    EXPECT_FALSE(read_uploaded_file(R"({"id":7})"));
}
