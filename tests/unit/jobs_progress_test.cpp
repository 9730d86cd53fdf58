/*
 * Checks how transferred bytes turn into batch totals, progress events and database rows. A report
 * adds its bytes to the job and its batch first, then two separate throttles decide whether an
 * event goes out and whether the row is written; state changes skip both. Time comes from a manual
 * clock shared with the batch, so a test moves it forward before a report to make that report due.
 * The global operator new is replaced to prove that a report that is not due allocates nothing.
 * The rest covers the end of a job, the final batch status and events that carry only an id.
 */
#include <cstdlib>
#include <new>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/test_app.hpp"
#include "jobs/job_end.hpp"
#include "jobs/progress.hpp"

// Counts the allocations of the current thread while a test asks for it. GCC cannot see that
// these replace the global pair, so it takes the free() below for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// One flag and one count per thread, so allocations made by other threads are not counted and
// operator new needs no lock or atomic.
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

// The default array form calls this one, so new[] is counted too. malloc(0) may return null, which
// would look like a failure here, so a size of 0 asks for one byte.
void* operator new(std::size_t size) {
    if (g_counting) ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced along with the plain one, since the compiler may call either
// for memory that came from malloc above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarnel::jobs {
namespace {

using namespace std::chrono_literals;
using testing::SqlRows;

// Both jobs feed one batch of 1000 bytes. The records are made in SetUp at the clock's starting
// time, so the time that a test adds with advance() counts from their creation.
class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = *db::Database::open(db::database_path());
        ASSERT_TRUE(db->migrate());
        ASSERT_TRUE(db->insert_batch({.id = "b", .name = "n", .status = db::BatchStatus::InProgress,
                                      .total_files = 2, .total_bytes = 1000, .created_at = "2026-01-01 00:00:00"}));
        for (const char* id : {"j1", "j2"})
            ASSERT_TRUE(db->insert_job({.id = id, .batch_id = "b", .file_name = "a.mov", .media_type = "video",
                                        .source_path = "/a", .destination_type = "local", .destination_path = "/d",
                                        .file_size = 500, .status = db::JobStatus::Copying, .hash_algorithm = "XXH64",
                                        .updated_at = "2026-01-01 00:00:00"}));
        batch = std::make_shared<BatchProgress>("b", 1000, 2, clock);
        j1 = std::make_shared<JobProgress>("j1", "a.mov", batch, db);
        j2 = std::make_shared<JobProgress>("j2", "b.mov", batch, db);
    }
    void report(JobProgress& job, std::int64_t delta) { report_job_progress(job, app.app, delta, kLabelCopying); }
    std::size_t progress_events() const { return app.payloads(kEventProgress).size(); }
    // Counts the announcements of changed rows, which stand for the row writes.
    std::size_t row_writes() const { return app.payloads(kEventJobChanged).size(); }
    std::vector<std::uint64_t> speeds() const {
        std::vector<std::uint64_t> found;
        for (const auto& p : app.payloads(kEventProgress)) found.push_back(p["speedBytesPerSec"]);
        return found;
    }
    // Reads the stored row and not the record in memory, which runs ahead of it between two
    // throttled writes. Numbers come back as text.
    SqlRows row(const std::string& id) {
        return testing::sql_rows(*db, "SELECT status, bytes_transferred FROM transfer_jobs WHERE id = '" + id + "'");
    }

    testing::TempHome home;
    testing::TestApp app;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<db::Database> db;
    std::shared_ptr<BatchProgress> batch;
    std::shared_ptr<JobProgress> j1, j2;
};

TEST_F(ProgressTest, TheFirstReportEmitsAtOnceWithThePlainInstantSpeed) {
    // The event throttle starts 100 ms before the record is made, so the first report is due at
    // once: 100 + 56.25 = 156.25 ms, and 100 bytes / 0.15625 s = 640 B/s. The binary fraction
    // keeps the division exact.
    clock->advance(56250000ns);   // 156.25 ms since the throttle's start, an exact binary fraction
    report(*j1, 100);
    auto events = app.payloads(kEventProgress);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(),
              R"({"batchId":"b","activeJobId":"j1","activeFileName":"a.mov","bytesTransferredInBatch":100,)"
              R"("totalBatchBytes":1000,"speedBytesPerSec":640,"completedFiles":0,"totalFiles":2,"stage":"Copiere…"})");
    EXPECT_TRUE(events[0]["speedBytesPerSec"].is_number_unsigned());
    // The row throttle has no such head start: after 56.25 ms its 500 ms are not up.
    EXPECT_EQ(row_writes(), 0u);
}

TEST_F(ProgressTest, SpeedIsSmoothedAndAnElapsedTimeUnderOneMillisecondCountsAsOne) {
    clock->advance(56250000ns);
    report(*j1, 100);   // 640 B/s, the first value as it is
    clock->advance(500ms);
    report(*j1, 1001);  // instant 2002: 0.7 * 640 + 0.3 * 2002 = 1048.6
    report(*j1, 3);     // same instant: throttled
    app.app.shell.emit("marker", Json(nullptr)).value();
    JobProgressReporter reporter(app.app, j1, std::make_shared<CancelFlag>(), std::make_shared<TransferControl>(),
                                 "j1", std::string(kLabelCopying));
    // The 3 bytes held back by the throttle are counted now. 0.7 * 1048.6 + 0.3 * 3000 = 1634.02,
    // shown as 1634. The average keeps its fraction between events: from a cut 1048 the sum would
    // be 1633.6 and show 1633.
    reporter.state(kStatePaused);   // forced at elapsed 0: 3 bytes per 1 ms, 0.7 * 1048.6 + 0.3 * 3000
    EXPECT_EQ(speeds(), (std::vector<std::uint64_t>{640, 1048, 1634}));
}

TEST_F(ProgressTest, ReportsEvery10msGiveEventsAtMostEvery100msAndRowWritesEvery500ms) {
    std::vector<std::chrono::steady_clock::time_point> event_times, write_times;
    // 200 steps of 10 ms make 2 s. Events come at 10 ms, thanks to the head start, then at 110,
    // 210 and so on up to 1910: 20 in all. Rows are written at 500, 1000, 1500 and 2000 ms: 4 in
    // all, and the last one falls on the last report, so it holds all 200 bytes.
    for (int i = 0; i < 200; ++i) {
        clock->advance(10ms);
        const auto events = progress_events();
        const auto writes = row_writes();
        report(*j1, 1);
        if (progress_events() > events) event_times.push_back(clock->now());
        if (row_writes() > writes) write_times.push_back(clock->now());
    }
    ASSERT_EQ(event_times.size(), 20u);
    for (std::size_t i = 1; i < event_times.size(); ++i) EXPECT_GE(event_times[i] - event_times[i - 1], 100ms);
    ASSERT_EQ(write_times.size(), 4u);
    for (std::size_t i = 1; i < write_times.size(); ++i) EXPECT_EQ(write_times[i] - write_times[i - 1], 500ms);
    EXPECT_EQ(row("j1"), (SqlRows{{"COPYING", "200"}}));
    EXPECT_EQ(app.payloads(kEventJobChanged), std::vector<Json>(4, Json("j1")));
}

TEST_F(ProgressTest, TakingBackBytesNeverGoesBelowZero) {
    report(*j1, 100);
    report(*j2, 50);
    EXPECT_EQ(batch->bytes_done.load(), 150u);
    report(*j1, -500);
    // Job and batch are each held at zero on their own. 150 - 500 stops at 0, although j2 still
    // has its 50, so after taking back too much the batch can be less than the sum of its jobs.
    EXPECT_EQ(batch->bytes_done.load(), 0u);
    EXPECT_EQ(j1->bytes, 0u);
    EXPECT_EQ(j2->bytes, 50u);
    // The smallest int64 has no positive counterpart, so taking it back must not go through a
    // plain negation.
    report(*j2, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(batch->bytes_done.load(), 0u);
    EXPECT_EQ(j2->bytes, 0u);
    // Counting goes on from zero, with no debt left from the bytes taken back in excess.
    report(*j2, 10);
    EXPECT_EQ(batch->bytes_done.load(), 10u);
}

TEST_F(ProgressTest, StageChangesWriteAndAnnounceAtOnceWithoutMovingTheRowThrottle) {
    JobProgressReporter reporter(app.app, j1, std::make_shared<CancelFlag>(), std::make_shared<TransferControl>(),
                                 "j1", std::string(kLabelDownloading));
    report(*j1, 40);
    // State 9 is not a known one: it keeps the status and label of the state before it, yet is
    // written and announced like the others. Running brings back the label the reporter was made
    // with.
    const struct {
        std::uint8_t state;
        const char* status;
        const char* stage;
    } stages[] = {{kStatePaused, "PAUSED", "În pauză"},
                  {kStateWaiting, "WAITING", "Aștept conexiunea…"},
                  {9, "WAITING", "Aștept conexiunea…"},
                  {kStateRunning, "COPYING", "Descărcare Cloud…"}};
    for (const auto& s : stages) {
        clock->advance(10ms);
        const auto events = progress_events();
        const auto writes = row_writes();
        reporter.state(s.state);
        // The first report's 40 bytes were not due for a write; a state change stores them along
        // with the status.
        EXPECT_EQ(row("j1"), (SqlRows{{s.status, "40"}}));
        EXPECT_EQ(row_writes(), writes + 1);
        ASSERT_EQ(progress_events(), events + 1);
        EXPECT_EQ(app.payloads(kEventProgress).back()["stage"], s.stage);
    }
    // 40 ms since the start; the next throttled write is due 500 ms after the record was made.
    clock->advance(450ms);
    // At 490 ms nothing is due, at 500 ms it is. Had the last state change, at 40 ms, restarted
    // the throttle, the write would have waited until 540 ms. The row then holds 40 + 1 + 1 = 42
    // bytes.
    const auto writes = row_writes();
    report(*j1, 1);
    EXPECT_EQ(row_writes(), writes);
    clock->advance(10ms);
    report(*j1, 1);
    EXPECT_EQ(row_writes(), writes + 1);
    EXPECT_EQ(row("j1"), (SqlRows{{"COPYING", "42"}}));
}

TEST_F(ProgressTest, AReportThatIsNotDueAllocatesNothing) {
    report(*j1, 1);   // the first event goes out
    g_allocations = 0;
    g_counting = true;
    // The clock stands still, so none of these reports is due, however many bytes it brings.
    for (int i = 0; i < 100; ++i) report(*j1, 4 * 1024 * 1024);
    // Counting stops before the checks, because they may allocate themselves.
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u);
    EXPECT_EQ(progress_events(), 1u);
}

TEST_F(ProgressTest, ParallelReportersOfOneBatchLoseNoBytes) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Two threads share each job, so both the job's own count and the batch's are
            // contended: 4 * 5000 * 3 = 60000 bytes, 30000 per job.
            auto& job = t % 2 ? *j1 : *j2;
            for (int i = 0; i < 5000; ++i) {
                report(job, 3);
                // Moving the clock while reports run makes events and row writes fall due in the
                // middle of the race, not just the adding of bytes.
                if (i % 1000 == 0) clock->advance(200ms);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(batch->bytes_done.load(), 4u * 5000 * 3);
    EXPECT_EQ(j1->bytes + j2->bytes, 4u * 5000 * 3);
}

// An upload or a download ends here: its row, its count in the batch and its announcement, once;
// a success that its row cannot keep is a failure with the batch's own text, never a success.
TEST_F(ProgressTest, AJobEndIsWrittenCountedAndAnnouncedAndAnUnkeptSuccessFails) {
    // The trigger refuses only the update of j2 to COMPLETED. The FAILED update that follows has
    // another status and passes, as does all that concerns j1.
    ASSERT_TRUE(db->locked([](db::Connection& c) {
        return c.execute("CREATE TRIGGER refuse_completed BEFORE UPDATE ON transfer_jobs "
                         "WHEN NEW.status = 'COMPLETED' AND NEW.id = 'j2' "
                         "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                         "test: ");
    }));
    JobEnd kept(app.app, *db, *batch, "j1", "Descărcarea a reușit, dar rezultatul nu a putut fi salvat în istoric.");
    JobEnd lost(app.app, *db, *batch, "j2", "Descărcarea a reușit, dar rezultatul nu a putut fi salvat în istoric.");
    EXPECT_FALSE(kept.done());
    kept.completed(500, "aa", "bb");
    lost.completed(500, "aa", "bb");
    EXPECT_TRUE(kept.done());
    EXPECT_TRUE(lost.done());
    // The refused success leaves no trace in j2's row: its bytes stay 0 and its hashes NULL, so
    // the row does not claim a finished copy.
    EXPECT_EQ(testing::sql_rows(*db, "SELECT id, status, bytes_transferred, source_hash, destination_hash, "
                                     "error_message FROM transfer_jobs ORDER BY id"),
              (SqlRows{{"j1", "COMPLETED", "500", "aa", "bb", "NULL"},
                       {"j2", "FAILED", "0", "NULL", "NULL",
                        "runtime error: Descărcarea a reușit, dar rezultatul nu a putut fi salvat în istoric."}}));
    EXPECT_EQ(batch->completed_files.load(), 1u);
    EXPECT_EQ(batch->failed_files.load(), 1u);
    EXPECT_EQ(app.payloads(kEventJobChanged), (std::vector<Json>{Json("j1"), Json("j2")}));
}

// The status comes from the two counts alone: no failure means completed, a failure beside a
// success means partial, a failure without one means failed. The total is not consulted, so 2 of 3
// files done still gives completed.
TEST(BatchProgressStatus, FinalStatusFromTheCounts) {
    BatchProgress batch("b", 0, 3);
    EXPECT_EQ(batch.final_status(), db::BatchStatus::Completed);
    batch.completed_files = 2;
    EXPECT_EQ(batch.final_status(), db::BatchStatus::Completed);
    batch.failed_files = 1;
    EXPECT_EQ(batch.final_status(), db::BatchStatus::Partial);
    batch.completed_files = 0;
    EXPECT_EQ(batch.final_status(), db::BatchStatus::Failed);
}

TEST(IdEvents, GoToEveryWindowAsAJsonString) {
    testing::TestApp app;
    // The id holds quotes and a backslash, so the payload is right only if it is built as a JSON
    // string and escaped exactly once.
    ASSERT_TRUE(emit_id_event(app.app, kEventBatchChanged, "id \"with\" quotes\\"));
    const auto events = app.shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "");
    EXPECT_EQ(events[0].payload.dump(), R"("id \"with\" quotes\\")");
}

}  // namespace
}  // namespace tarnel::jobs
