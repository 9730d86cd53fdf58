/*
 * Checks how a batch is registered, paused, resumed and cancelled while its jobs run. The registry
 * ties a batch id to one cancel flag and one control; wait_while_paused looks at both through a
 * job's reporter, sleeps between looks and answers whether the job may go on. A scripted sleeper
 * records the sleeps and changes the control or the flag from inside one of them, so a wait ends
 * without a second thread or real time. Most waits only record the reported states; the last test
 * keeps the reporter's own callback and follows a pause into the database row and the events.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/test_app.hpp"
#include "jobs/control.hpp"
#include "jobs/progress.hpp"

namespace tarnel::jobs {
namespace {

using namespace std::chrono_literals;

TEST(BatchRegistry, RegistersLooksUpReplacesAndRemoves) {
    BatchRegistry registry;
    EXPECT_FALSE(registry.lookup_batch("b"));

    auto first_flag = std::make_shared<CancelFlag>();
    auto first_control = registry.register_batch("b", first_flag);
    EXPECT_FALSE(first_control->pause_all());
    auto found = registry.lookup_batch("b");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cancel, first_flag);
    EXPECT_EQ(found->control, first_control);

    auto second_flag = std::make_shared<CancelFlag>();
    auto second_control = registry.register_batch("b", second_flag);
    found = registry.lookup_batch("b");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cancel, second_flag);
    EXPECT_EQ(found->control, second_control);
    // Registering an id again replaces the whole entry. The new control is a different object, so
    // a pause set on the old one does not carry over to the new run.
    EXPECT_NE(second_control, first_control);

    // Ids are compared exactly, case included.
    EXPECT_FALSE(registry.lookup_batch("B"));
    registry.remove_batch("b");
    EXPECT_FALSE(registry.lookup_batch("b"));
    // Removing an id that was not registered must be harmless, so a caller need not look it up
    // first.
    registry.remove_batch("never");
}

TEST(TransferControl, PauseAllCoversEveryJobAndResumeKeepsJobsPausedOneByOne) {
    TransferControl control;
    // The mark is kept by id alone: the control has not been told of any job before this.
    control.set_job_paused("j1", true);
    EXPECT_TRUE(is_job_paused(control, "j1"));
    EXPECT_FALSE(is_job_paused(control, "j2"));
    EXPECT_FALSE(is_job_paused(control, "J1"));

    control.set_pause_all(true);
    EXPECT_TRUE(is_job_paused(control, "j2"));
    // Pause-all is one switch and not a mark on each known job, so it also holds for ids the
    // control has not seen.
    EXPECT_TRUE(is_job_paused(control, "not-a-job"));

    control.set_pause_all(false);   // resume
    // Resuming clears the switch but not the single marks: j1 was paused on its own before and
    // stays so, while j2 was held by the switch alone and goes on.
    EXPECT_TRUE(is_job_paused(control, "j1"));
    EXPECT_FALSE(is_job_paused(control, "j2"));

    control.set_job_paused("j1", false);
    control.set_job_paused("absent", false);
    EXPECT_FALSE(is_job_paused(control, "j1"));
}

class WaitWhilePaused : public ::testing::Test {
protected:
    WaitWhilePaused() : reporter(make_reporter()) {
        // Replacing the callback keeps the reported states in a list instead of writing them to a
        // row, which is why the reporter can be made with a null progress record.
        reporter.state = [this](std::uint8_t state) { states.push_back(state); };
    }
    JobProgressReporter make_reporter() {
        return JobProgressReporter(app.app, nullptr, cancel, control, "job-1", "Încărcare Cloud…");
    }

    testing::TestApp app;
    std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>();
    std::shared_ptr<TransferControl> control = std::make_shared<TransferControl>();
    // Must stay below app, cancel and control: members are initialised in the order of
    // declaration, and make_reporter() reads all three.
    JobProgressReporter reporter;
    std::vector<std::uint8_t> states;
    testing::ScriptedSleeper sleeper;
};

TEST_F(WaitWhilePaused, ANotPausedJobGoesOnAtOnceWithoutAStateChange) {
    control->set_job_paused("other-job", true);
    EXPECT_TRUE(wait_while_paused(reporter, sleeper));
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(WaitWhilePaused, APausedJobReportsPausedOnceThenRunningOnceWhenResumed) {
    control->set_pause_all(true);
    // The sleeper passes the number of the current sleep, counted from 1. Resuming inside the
    // third one lets the next look end the wait, hence three sleeps of 150 ms.
    sleeper.on_sleep = [&](std::size_t n) {
        if (n == 3) control->set_pause_all(false);
    };
    EXPECT_TRUE(wait_while_paused(reporter, sleeper));
    EXPECT_EQ(states, (std::vector<std::uint8_t>{kStatePaused, kStateRunning}));
    EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{150ms, 150ms, 150ms}));
}

TEST_F(WaitWhilePaused, ACancelDuringTheWaitStillReportsRunningAndAnswersFalse) {
    control->set_job_paused("job-1", true);
    sleeper.on_sleep = [&](std::size_t n) {
        if (n == 2) cancel->raise();
    };
    EXPECT_FALSE(wait_while_paused(reporter, sleeper));
    // The running state is reported on the way out even after a cancel, so whoever was shown
    // "paused" is not left with it.
    EXPECT_EQ(states, (std::vector<std::uint8_t>{kStatePaused, kStateRunning}));
    EXPECT_EQ(sleeper.sleeps().size(), 2u);
}

TEST_F(WaitWhilePaused, ABatchCancelledBeforehandAnswersFalseAtOnce) {
    control->set_pause_all(true);
    cancel->raise();
    EXPECT_FALSE(wait_while_paused(reporter, sleeper));
    // The cancel is looked at before the pause: no state is reported and no sleep is taken,
    // although the batch is paused.
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(sleeper.sleeps().empty());

    control->set_pause_all(false);
    // A raised flag answers false without any pause as well, so the answer tells "go on" from
    // "stop" and not merely "was paused".
    EXPECT_FALSE(wait_while_paused(reporter, sleeper));
    EXPECT_TRUE(states.empty());
}

// The real state callback: the row goes PAUSED and back to the job's own status and label.
TEST(WaitWhilePausedRows, WritesPausedThenTheRunningStageWithTheJobsLabel) {
    testing::TempHome home;
    testing::TestApp app;
    auto db = *db::Database::open(db::database_path());
    ASSERT_TRUE(db->migrate());
    ASSERT_TRUE(db->insert_batch({.id = "b", .name = "n", .status = db::BatchStatus::InProgress, .total_files = 1,
                                  .total_bytes = 10, .created_at = "2026-01-01 00:00:00"}));
    ASSERT_TRUE(db->insert_job({.id = "j", .batch_id = "b", .file_name = "a.mov", .media_type = "video",
                                .source_path = "/a", .destination_type = "cloud", .destination_path = "/d/a.mov",
                                .file_size = 10, .status = db::JobStatus::Copying, .hash_algorithm = "MD5",
                                .updated_at = "2026-01-01 00:00:00"}));
    auto clock = std::make_shared<testing::ManualClock>();
    auto batch = std::make_shared<BatchProgress>("b", 10, 1, clock);
    auto progress = std::make_shared<JobProgress>("j", "a.mov", batch, db);
    auto cancel = std::make_shared<CancelFlag>();
    auto control = std::make_shared<TransferControl>();
    JobProgressReporter reporter(app.app, progress, cancel, control, "j", std::string(kLabelUploading));

    control->set_pause_all(true);
    std::vector<std::string> row_statuses;
    testing::ScriptedSleeper sleeper(clock.get());
    // Reads the row in the middle of the wait, when the paused state must already be stored, then
    // resumes, so the wait ends after this one sleep.
    sleeper.on_sleep = [&](std::size_t) {
        auto jobs = db->locked([](db::Connection& c) {
            auto st = db::Statement::prepare(c, "SELECT status FROM transfer_jobs", "");
            (void)st->step("");
            return *st->text(0, "");
        });
        row_statuses.push_back(jobs);
        control->set_pause_all(false);
    };
    EXPECT_TRUE(wait_while_paused(reporter, sleeper));
    EXPECT_EQ(row_statuses, (std::vector<std::string>{"PAUSED"}));

    std::vector<std::string> stages;
    for (const auto& p : app.payloads(kEventProgress)) stages.push_back(p["stage"]);
    EXPECT_EQ(stages, (std::vector<std::string>{"În pauză", "Încărcare Cloud…"}));
    // One row write for the pause and one for the return to running, each announced with the job's
    // id.
    EXPECT_EQ(app.payloads(kEventJobChanged), (std::vector<Json>{"j", "j"}));
}

}  // namespace
}  // namespace tarnel::jobs
