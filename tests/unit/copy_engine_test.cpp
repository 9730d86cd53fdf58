#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "fakes/folder_change.hpp"
#include "fakes/loop_card.hpp"
#include "fakes/mounts.hpp"
#include "fakes/other_user.hpp"
#include "fakes/stopped_delivery.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/transfer_fixture.hpp"
#include "fileio/attempt_files.hpp"
#include "fileio/destination_folders.hpp"
#include "fileio/path_limits.hpp"
#include "fileio/same_file.hpp"
#include "jobs/control.hpp"

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::testing::LoopCard;
using tarnel::testing::LoopExfat;
using tarnel::testing::LoopExt4;
using tarnel::testing::PendingBatchId;
using tarnel::testing::ReadThrottle;
using tarnel::testing::random_bytes;
using tarnel::testing::tool_hash;
using tarnel::testing::read_file;
using tarnel::testing::SqlRows;
using tarnel::testing::TmpfsMount;
using tarnel::testing::TransferFixture;
using tarnel::testing::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

struct Card {
    fs::path folder;
    fs::path source;
    std::vector<char> content;
};

Card make_source(const fs::path& folder, const std::string& name, std::size_t size, std::uint32_t seed) {
    fs::create_directories(folder);
    Card card{folder, folder / name, random_bytes(size, seed)};
    write_file(card.source, card.content);
    return card;
}

// The job ids of a batch, in order.
std::vector<std::string> job_ids(TransferFixture& t, const std::string& batch) {
    std::vector<std::string> ids;
    for (const auto& row : t.jobs(batch)) ids.push_back(row[0]);
    return ids;
}

// Pauses the batch's first job after its first chunk, so that a drive can be pulled out mid-copy
// at a known point: the pause's first sleep.
void pause_first_job_at_its_first_progress(TransferFixture& t, const PendingBatchId& batch) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    t.test.shell.on_emit([&t, &batch, once](const tarnel::testing::EmittedEvent& e) {
        if (e.event == "transfer-progress" && !once->exchange(true))
            (void)commands::set_transfer_job_paused(*t.manager, batch, job_ids(t, batch)[0], true);
    });
}

// Once the first job is paused mid-copy, `pull` takes a card or drive out and the job goes on; a
// few polls into its wait the job's status is kept and `put_back` runs (it may put nothing back).
struct Pulled {
    std::size_t at = 0;
    std::string status_while_gone;
};
std::shared_ptr<Pulled> pull_while_first_job_paused(TransferFixture& t, const PendingBatchId& batch,
                                                    std::function<void()> pull, std::function<void()> put_back) {
    pause_first_job_at_its_first_progress(t, batch);
    auto pulled = std::make_shared<Pulled>();
    t.sleeper->on_sleep = [&t, &batch, pull = std::move(pull), put_back = std::move(put_back), pulled](std::size_t count) {
        if (pulled->at == 0) {
            pulled->at = count;
            pull();
            (void)commands::set_transfer_job_paused(*t.manager, batch, job_ids(t, batch)[0], false);
            return;
        }
        if (pulled->status_while_gone.empty() && count > pulled->at + 45) {
            pulled->status_while_gone = t.jobs(batch)[0][1];
            put_back();
        }
    };
    return pulled;
}

// Once the first job is paused mid-copy, medium `a` goes out and `b`, of the same label, takes its
// place, and the job runs on; some 60 waits later the job's status is kept and, when `comes_back`,
// `a` is put back in place of `b`.
struct Swap {
    std::size_t swapped_at = 0;
    std::string status_while_swapped;
};
std::shared_ptr<Swap> swap_while_first_job_paused(TransferFixture& t, const PendingBatchId& batch, LoopCard& a,
                                                  LoopCard& b, bool comes_back) {
    pause_first_job_at_its_first_progress(t, batch);
    auto swap = std::make_shared<Swap>();
    t.sleeper->on_sleep = [&t, &batch, &a, &b, comes_back, swap](std::size_t count) {
        if (swap->swapped_at == 0) {
            swap->swapped_at = count;
            a.pull_out();
            EXPECT_TRUE(b.put_in());
            (void)commands::set_transfer_job_paused(*t.manager, batch, job_ids(t, batch)[0], false);
            return;
        }
        if (swap->status_while_swapped.empty() && count > swap->swapped_at + 60) {
            swap->status_while_swapped = t.jobs(batch)[0][1];
            if (!comes_back) return;
            b.pull_out();
            EXPECT_TRUE(a.put_in());
        }
    };
    return swap;
}

std::vector<std::string> stages(TransferFixture& t) {
    std::vector<std::string> out;
    for (const auto& e : t.events("transfer-progress")) {
        const std::string stage = e.payload["stage"].get<std::string>();
        if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
}

// Where the copy to `destination` keeps its bytes until they are verified.
fs::path part_of(const fs::path& destination) { return fileio::part_path_for(destination.string()); }

// The batch ended with every job COMPLETED and each one's file, where its row says it is, holding
// its source's bytes.
void expect_every_copy_is_its_source(TransferFixture& t, const std::string& batch) {
    const auto rows = t.sql("SELECT status, source_path, destination_path, COALESCE(error_message, '') "
                            "FROM transfer_jobs WHERE batch_id = '" + batch + "' ORDER BY rowid");
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        EXPECT_EQ(row[0], "COMPLETED") << row[2] << ": " << row[3];
        if (row[0] == "COMPLETED") {
            EXPECT_EQ(read_file(row[2]), read_file(row[1])) << row[2];
            EXPECT_EQ(::getxattr(row[2].c_str(), "user.quorvel.part", nullptr, 0), -1) << row[2] << " keeps the mark";
        }
    }
}

std::vector<std::string> destinations(TransferFixture& t, const std::string& batch) {
    std::vector<std::string> out;
    for (const auto& row : t.sql("SELECT destination_path FROM transfer_jobs WHERE batch_id = '" + batch +
                                 "' ORDER BY rowid"))
        out.push_back(fs::path(row[0]).filename().string());
    return out;
}

// The names in a folder, sorted, with each file's inode: a file rewritten shows as another one.
std::map<std::string, ino_t> files_in(const fs::path& folder) {
    std::map<std::string, ino_t> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0) out[entry.path().filename().string()] = st.st_ino;
    }
    return out;
}

std::vector<std::string> names(const std::map<std::string, ino_t>& files) {
    std::vector<std::string> out;
    for (const auto& [name, inode] : files) out.push_back(name);
    return out;
}

void corrupt_first_bytes(const fs::path& part) {
    const int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
    const char garbage[16] = "not the source!";
    (void)::pwrite(fd, garbage, sizeof garbage, 0);
    ::close(fd);
}

}  // namespace

TEST(CopyEngine, StoredHashesEqualTheStandardToolsAndTheBatchCompletes) {
    struct Case { const char* request; const char* stored; const char* tool; };
    const Case cases[] = {{"xxh64", "XXH64", "xxhsum -H1"}, {"sha-256", "SHA256", "sha256sum"}, {"Md5", "MD5", "md5sum"}};
    for (const auto& c : cases) {
        TransferFixture t;
        const auto card = make_source(t.dir() / "card", "A001.MOV", 9 * kMiB + 7, 1);
        const auto backup = t.dir() / "backup";
        const auto batch = t.start({card.source.string()}, {backup.string()}, c.request);
        t.wait_done(batch);
        const std::string tool = tool_hash(c.tool, card.source);
        EXPECT_EQ(t.sql("SELECT status, completed_at IS NOT NULL FROM transfer_batches"),
                  (SqlRows{{"COMPLETED", "1"}}));
        EXPECT_EQ(t.sql("SELECT status, hash_algorithm, source_hash, destination_hash, bytes_transferred, "
                        "error_message FROM transfer_jobs"),
                  (SqlRows{{"COMPLETED", c.stored, tool, tool, std::to_string(card.content.size()), "NULL"}}))
            << c.request;
        EXPECT_EQ(read_file(backup / "A001.MOV"), card.content);
        EXPECT_FALSE(fs::exists(part_of(backup / "A001.MOV")));

        // The batch is announced at its start and at its end; the job at its start and end.
        const auto batch_events = t.events("transfer-batch-changed");
        ASSERT_EQ(batch_events.size(), 2u);
        EXPECT_EQ(batch_events.back().payload, Json(batch));
        EXPECT_GE(t.events("transfer-job-changed").size(), 2u);
        EXPECT_EQ(stages(t).back(), "Verificare hash…");
        EXPECT_EQ(t.slept(), 0ms);
    }
}

// A ".part" left on a full drive would keep it full, and the smaller files after it would fail
// although they fit.
TEST(CopyEngine, AFullDestinationFailsOnlyTheFileThatDoesNotFit) {
    TransferFixture t;
    TmpfsMount drive(20 * kMiB);
    ASSERT_TRUE(drive.mounted());
    const Card cards[] = {make_source(t.dir() / "card", "A001.MOV", 8 * kMiB, 2),
                          make_source(t.dir() / "card", "A002.MOV", 16 * kMiB, 3),
                          make_source(t.dir() / "card", "A003.MOV", 2 * kMiB, 4),
                          make_source(t.dir() / "card", "A004.MOV", kMiB, 5)};
    std::vector<std::string> sources;
    for (const auto& card : cards) sources.push_back(card.source.string());
    const auto batch = t.start(sources, {drive.path().string()});
    t.wait_done(batch);

    const auto jobs = t.jobs(batch);
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[1][1], "FAILED");
    EXPECT_EQ(jobs[1][2], "runtime error: Eroare scriere chunk destinație: No space left on device (os error 28)");
    for (const std::size_t i : {0u, 2u, 3u}) {
        EXPECT_EQ(jobs[i][1], "COMPLETED") << cards[i].source << ": " << jobs[i][2];
        EXPECT_EQ(jobs[i][3], std::to_string(cards[i].content.size()));
        EXPECT_EQ(read_file(drive.path() / cards[i].source.filename()), cards[i].content);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(drive.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"A001.MOV", "A003.MOV", "A004.MOV"}));
    EXPECT_EQ(t.batch_status(batch), "PARTIAL");
    EXPECT_TRUE(t.warnings().empty()) << "a full drive is not retried";
    EXPECT_EQ(t.slept(), 0ms);
}

// The data folder's disk fills up while a batch copies: the files are all copied and verified
// all the same, the user is told once, and the rows that the disk refused are written once it
// has room, so that neither this run's history nor the next start's clean-up says otherwise.
TEST(CopyEngine, AFullDataDiskCopiesEveryFileTellsOnceAndWritesTheRowsOnceThereIsRoom) {
    tarnel::testing::TempHome home;
    TmpfsMount library(8 * kMiB, home.path() / "Library");
    ASSERT_TRUE(library.mounted());
    TransferFixture t(db::database_path());
    std::vector<Card> cards;
    std::vector<std::string> sources;
    for (std::uint32_t i = 0; i < 12; ++i) {
        cards.push_back(make_source(t.dir() / "card", "C" + std::to_string(100 + i) + ".MOV", 64 * 1024 + i, 40 + i));
        sources.push_back(cards.back().source.string());
    }
    const fs::path filler = library.path() / "filler";
    std::atomic<bool> filled{false};
    // Once the first file is written, and its row says COPYING, the disk under the data folder is full.
    t.manager->hooks.after_flush = [&](const fs::path&) {
        if (!filled.exchange(true)) {
            EXPECT_TRUE(tarnel::testing::fill_up(filler));
        }
    };
    const fs::path backup = t.dir() / "backup";
    const std::string batch = t.start(sources, {backup.string()});
    t.wait_done(batch);

    for (const auto& card : cards) EXPECT_EQ(read_file(backup / card.source.filename()), card.content);
    EXPECT_EQ(t.batch_status(batch), "IN_PROGRESS") << "the disk took the final status after all";
    const auto told = t.test.payloads("transfer-history-unsaved");
    ASSERT_EQ(told.size(), 1u);
    const std::string text = "Istoricul transferurilor nu poate fi scris: discul folderului de date " +
                             (library.path() / "Application Support/com.quorvel.tarnel").string() +
                             " este plin. Copierile continuă, iar istoricul va fi completat când discul are din nou "
                             "spațiu.";
    EXPECT_EQ(told[0], Json(text));
    EXPECT_EQ(t.errors(), std::vector<std::string>{text});
    EXPECT_TRUE(t.warnings().empty()) << "no line per refused row";

    fs::remove(filler);
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (t.test.payloads("transfer-history-unsaved").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(t.test.payloads("transfer-history-unsaved"), (std::vector<Json>{Json(text), Json(nullptr)}));

    // The rows read as they would have, and the window is told to read them again.
    t.database->cleanup_zombie_transfers();
    EXPECT_EQ(t.batch_status(batch), "COMPLETED");
    EXPECT_EQ(t.sql("SELECT count(*) FROM transfer_batches WHERE completed_at IS NULL"), (SqlRows{{"0"}}));
    const auto rows = t.sql("SELECT destination_path, status, bytes_transferred, source_hash, destination_hash, "
                            "error_message FROM transfer_jobs WHERE batch_id = '" + batch + "' ORDER BY rowid");
    ASSERT_EQ(rows.size(), cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const fs::path copy = backup / cards[i].source.filename();
        const std::string hash = tool_hash("xxhsum -H1", copy);
        EXPECT_EQ(rows[i], (std::vector<std::string>{copy.string(), "COMPLETED", std::to_string(cards[i].content.size()),
                                                     hash, hash, "NULL"}));
    }
    const auto events = t.test.shell.events();
    const auto whole = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.event == "transfer-history-unsaved" && e.payload.is_null();
    });
    ASSERT_GE(whole - events.begin(), 13);
    EXPECT_EQ((whole - 1)->event, "transfer-batch-changed");
    EXPECT_EQ((whole - 1)->payload, Json(batch));
    std::set<std::string> reread;
    for (auto e = whole - 13; e != whole - 1; ++e)
        if (e->event == "transfer-job-changed") reread.insert(e->payload.get<std::string>());
    EXPECT_EQ(reread.size(), cards.size());
}

// No retry mends a file where a folder should be: the job fails at once and says why.
TEST(CopyEngine, ADestinationThatIsNotAFolderFailsAtOnce) {
    TransferFixture t;
    const auto card = make_source(t.dir() / "card", "A001.MOV", kMiB, 6);
    const auto file = t.dir() / "backup";
    write_file(file, {'x'});
    for (const auto& folder : {file, file / "day1"}) {
        const auto batch = t.start({card.source.string()}, {folder.string()});
        t.wait_done(batch);
        EXPECT_EQ(t.jobs(batch)[0][1], "FAILED");
        EXPECT_EQ(t.jobs(batch)[0][2], "runtime error: Destinația nu este un folder: " + file.string() +
                                           " este un fișier. Alege alt folder destinație.")
            << folder;
    }
    EXPECT_TRUE(t.warnings().empty());
    EXPECT_EQ(t.slept(), 0ms);
    EXPECT_EQ(read_file(file), std::vector<char>{'x'});
}

// The read-back proves only that the copy equals what was read: a clip cut short, written to or
// replaced while it is read must not end COMPLETED. The card is slowed down, so that each change
// lands in the middle of the file while it is being read.
TEST(CopyEngine, ASourceChangedMidCopyNeverEndsCompleted) {
    enum class Change { None, Truncated, Rewritten, Replaced };
    for (const Change change : {Change::None, Change::Truncated, Change::Rewritten, Change::Replaced}) {
        TransferFixture t;
        LoopExt4 card(96 * kMiB);
        ASSERT_TRUE(card.mounted());
        const auto source = make_source(card.path() / "DCIM", "A001.MOV", 32 * kMiB, 51);
        const auto other = make_source(card.path() / "DCIM", "OTHER.MOV", 32 * kMiB, 52);
        LoopExt4::drop_cached(source.source);
        const auto backup = t.dir() / "backup";
        const fs::path part = part_of(backup / "A001.MOV");
        const auto fresh = random_bytes(4 * kMiB, 53);

        ReadThrottle throttle(card.device_numbers(), 16 * kMiB);
        if (!throttle.unavailable().empty()) GTEST_SKIP() << throttle.unavailable();
        std::atomic<bool> stop{false};
        std::thread changer([&] {
            // The first chunk has been written: the reader is at most a ring of chunks ahead.
            std::error_code ec;
            while (!stop && !(fs::exists(part, ec) && fs::file_size(part, ec) >= 2 * kMiB))
                std::this_thread::sleep_for(1ms);
            if (stop) return;
            switch (change) {
            case Change::None: break;
            case Change::Truncated: fs::resize_file(source.source, 20 * kMiB); break;
            case Change::Rewritten: {
                const int fd = ::open(source.source.c_str(), O_WRONLY | O_CLOEXEC);
                (void)::pwrite(fd, fresh.data(), fresh.size(), 24 * kMiB);
                ::close(fd);
                break;
            }
            case Change::Replaced: fs::rename(other.source, source.source); break;
            }
        });
        const auto batch = t.start({source.source.string()}, {backup.string()});
        t.wait_done(batch);
        stop = true;
        changer.join();

        const auto jobs = t.jobs(batch);
        ASSERT_EQ(jobs.size(), 1u);
        if (change == Change::None) {
            EXPECT_EQ(jobs[0][1], "COMPLETED") << jobs[0][2];
            EXPECT_EQ(read_file(backup / "A001.MOV"), source.content);
            continue;
        }
        const int n = static_cast<int>(change);
        const std::string changed = "runtime error: Fișierul sursă s-a modificat în timpul copierii: " +
                                    source.source.string() + ". Copiază-l din nou după ce nu se mai scrie în el.";
        EXPECT_EQ(jobs[0][1], "FAILED") << n;
        EXPECT_EQ(jobs[0][2], changed) << n;
        // Found after the first reading; the next attempt meets the changed file and gives up.
        EXPECT_EQ(t.warnings(), std::vector<std::string>{"Eroare I/O la A001.MOV (încercarea 1/5): " + changed}) << n;
        EXPECT_FALSE(fs::exists(backup / "A001.MOV")) << n;
        EXPECT_FALSE(fs::exists(part)) << n << ": a copy of a changed source can never complete";
        EXPECT_NE(read_file(source.source), source.content) << n << ": the change was made";
        EXPECT_EQ(t.batch_status(batch), "FAILED");
    }
}

// A copy moved into place whose folder flush failed is found there by the retry: its name must
// be made durable then, or a power cut can still lose a file that the history calls done.
TEST(CopyEngine, TheRetryAfterAFailedFolderFlushFlushesTheFolder) {
    for (const bool heals : {true, false}) {
        TransferFixture t;
        TmpfsMount drive(64 * kMiB);
        ASSERT_TRUE(drive.mounted());
        const auto card = make_source(t.dir() / "card", "A001.MOV", 3 * kMiB + 3, 61);
        std::vector<fs::path> flushed;
        std::mutex mutex;
        t.manager->hooks.folder_flush_error = [&](const fs::path& folder) {
            std::lock_guard lock(mutex);
            flushed.push_back(folder);
            return heals && flushed.size() > 1 ? 0 : EIO;
        };
        const auto batch = t.start({card.source.string()}, {drive.path().string()});
        t.wait_done(batch);

        const std::string error = "runtime error: Eroare sync director destinație: Input/output error (os error 5)";
        const auto jobs = t.jobs(batch);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(read_file(drive.path() / "A001.MOV"), card.content);
        EXPECT_FALSE(fs::exists(part_of(drive.path() / "A001.MOV")));
        for (const auto& folder : flushed) EXPECT_EQ(folder, drive.path());
        ASSERT_FALSE(t.warnings().empty());
        EXPECT_EQ(t.warnings()[0], "Eroare I/O la A001.MOV (încercarea 1/5): " + error);
        if (heals) {
            EXPECT_EQ(flushed.size(), 2u) << "the retry flushed the folder again";
            EXPECT_EQ(jobs[0][1], "COMPLETED") << jobs[0][2];
            EXPECT_EQ(jobs[0][3], std::to_string(card.content.size()));
        } else {
            EXPECT_EQ(flushed.size(), 6u) << "the first attempt and each of the five retries";
            EXPECT_EQ(jobs[0][1], "FAILED");
            EXPECT_EQ(jobs[0][2], error);
            EXPECT_EQ(t.batch_status(batch), "FAILED");
        }
    }
}

// A history that cannot keep a job's success must not call the batch COMPLETED, and says why in
// the log.
TEST(CopyEngine, ARowThatCannotRecordSuccessCountsTheJobAsFailed) {
    TransferFixture t;
    const auto a = make_source(t.dir() / "card", "A001.MOV", kMiB, 71);
    const auto b = make_source(t.dir() / "card", "A002.MOV", kMiB, 72);
    ASSERT_TRUE(t.database->locked([](db::Connection& c) {
        return c.execute("CREATE TRIGGER refuse_completed BEFORE UPDATE ON transfer_jobs "
                         "WHEN NEW.status = 'COMPLETED' AND NEW.file_name = 'A002.MOV' "
                         "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                         "test: ");
    }));
    ASSERT_TRUE(t.database->locked([](db::Connection& c) {
        return c.execute("CREATE TRIGGER refuse_end BEFORE UPDATE OF status ON transfer_batches "
                         "WHEN NEW.status <> 'IN_PROGRESS' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                         "test: ");
    }));
    const auto backup = t.dir() / "backup";
    const auto batch = t.start({a.source.string(), b.source.string()}, {backup.string()});
    t.wait_done(batch);

    const auto jobs = t.jobs(batch);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0][1], "COMPLETED");
    EXPECT_EQ(jobs[1][1], "FAILED");
    EXPECT_EQ(jobs[1][2], "runtime error: Copia a fost verificată, dar rezultatul nu a putut fi salvat în istoric.");
    EXPECT_EQ(read_file(backup / "A002.MOV"), b.content);
    const auto warnings = t.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("Nu s-a putut scrie rândul jobului " + jobs[1][0] + " (COMPLETED): ", 0), 0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find("disk I/O error"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("Nu s-a putut scrie rândul transferului " + std::string(batch) + " (PARTIAL): ", 0), 0u)
        << warnings[1];
}

TEST(CopyEngine, RetryableErrorsBackOffFiveTimesThenFailTheJob) {
    TransferFixture t;
    const auto card = make_source(t.dir() / "card", "A001.MOV", kMiB, 3);
    const auto backup = t.dir() / "backup";
    fs::create_directories(backup);
    // A folder that never reaches the device: each attempt finds the copy and flushes it again.
    t.manager->hooks.folder_flush_error = [](const fs::path&) { return EIO; };
    const auto batch = t.start({card.source.string()}, {backup.string()});
    t.wait_done(batch);
    const std::string error = "runtime error: Eroare sync director destinație: Input/output error (os error 5)";
    EXPECT_EQ(t.jobs(batch)[0][1], "FAILED");
    EXPECT_EQ(t.jobs(batch)[0][2], error);
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i)
        expected.push_back("Eroare I/O la A001.MOV (încercarea " + std::to_string(i) + "/5): " + error);
    EXPECT_EQ(t.warnings(), expected);
    EXPECT_EQ(t.slept(), 46s) << "2, 4, 8, 16 and 16 s";
    for (auto step : t.sleeper->sleeps()) EXPECT_EQ(step, 100ms);
}

TEST(CopyEngine, ACancelDuringTheBackOffEndsTheJobAndSkipsTheRest) {
    TransferFixture t;
    const auto a = make_source(t.dir() / "card", "A001.MOV", kMiB, 4);
    const auto b = make_source(t.dir() / "card", "A002.MOV", kMiB, 5);
    const auto backup = t.dir() / "backup";
    fs::create_directories(backup);
    t.manager->hooks.folder_flush_error = [](const fs::path&) { return EIO; };
    PendingBatchId batch;
    std::atomic<int> steps{0};
    t.sleeper->on_sleep = [&](std::size_t) {
        if (++steps == 3) (void)commands::cancel_transfer(*t.manager, batch);
    };
    batch = t.start({a.source.string(), b.source.string()}, {backup.string()});
    t.wait_done(batch);
    const auto jobs = t.jobs(batch);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0][2], "runtime error: Transfer anulat");
    EXPECT_EQ(jobs[1][1], "FAILED");
    EXPECT_EQ(jobs[1][2], "Anulat de utilizator");
    EXPECT_EQ(t.slept(), 300ms);
    for (const auto& e : t.events("transfer-job-changed")) EXPECT_NE(e.payload, Json(jobs[1][0]));
    EXPECT_EQ(t.batch_status(batch), "FAILED");
}

TEST(CopyEngine, ACancelMidCopyRemovesThePartAndTakesTheBytesBack) {
    TransferFixture t;
    const auto card = make_source(t.dir() / "card", "A001.MOV", 12 * kMiB, 6);
    const auto backup = t.dir() / "backup";
    PendingBatchId batch;
    t.test.shell.on_emit([&](const tarnel::testing::EmittedEvent& e) {
        if (e.event == "transfer-progress") (void)commands::cancel_transfer(*t.manager, batch);
    });
    batch = t.start({card.source.string()}, {backup.string()});
    t.wait_done(batch);
    EXPECT_EQ(t.jobs(batch)[0][2], "runtime error: Transfer anulat");
    EXPECT_FALSE(fs::exists(part_of(backup / "A001.MOV")));
    EXPECT_FALSE(fs::exists(backup / "A001.MOV"));
    EXPECT_EQ(t.batch_status(batch), "FAILED");
}

TEST(CopyEngine, OneHashMismatchStartsOverWithoutUsingARetryAndASecondFails) {
    for (const bool always : {false, true}) {
        TransferFixture t;
        const auto card = make_source(t.dir() / "card", "A001.MOV", 5 * kMiB, 7);
        const auto backup = t.dir() / "backup";
        int flushes = 0;
        t.manager->hooks.after_flush = [&](const fs::path& part) {
            if (++flushes == 1 || always) corrupt_first_bytes(part);
        };
        const auto batch = t.start({card.source.string()}, {backup.string()});
        t.wait_done(batch);
        EXPECT_EQ(flushes, 2);
        EXPECT_EQ(t.warnings(), std::vector<std::string>{"Copie coruptă pentru A001.MOV; reiau de la zero"});
        EXPECT_EQ(t.slept(), 0ms);
        const auto jobs = t.jobs(batch);
        if (always) {
            EXPECT_EQ(jobs[0][1], "FAILED");
            EXPECT_TRUE(jobs[0][2].starts_with("runtime error: Hash mismatch: sursă=")) << jobs[0][2];
            EXPECT_FALSE(fs::exists(part_of(backup / "A001.MOV")));
            EXPECT_FALSE(fs::exists(backup / "A001.MOV"));
            EXPECT_EQ(t.batch_status(batch), "FAILED");
        } else {
            EXPECT_EQ(jobs[0][1], "COMPLETED");
            EXPECT_EQ(read_file(backup / "A001.MOV"), card.content);
        }
    }
}

TEST(CopyEngine, APausedBatchWaitsMidCopyAndGoesOnWhenResumed) {
    TransferFixture t;
    const auto card = make_source(t.dir() / "card", "A001.MOV", 12 * kMiB, 8);
    const auto backup = t.dir() / "backup";
    PendingBatchId batch;
    std::atomic<bool> paused_once{false};
    t.test.shell.on_emit([&](const tarnel::testing::EmittedEvent& e) {
        if (e.event == "transfer-progress" && !paused_once.exchange(true)) {
            EXPECT_TRUE(commands::pause_transfer(t.test.app, *t.manager, batch));
        }
    });
    std::vector<std::string> seen;
    t.sleeper->on_sleep = [&](std::size_t) {
        EXPECT_EQ(t.sleeper->sleeps().back(), 150ms);
        seen.push_back(t.jobs(batch)[0][1] + "/" + t.batch_status(batch));
        if (seen.size() == 2) {
            EXPECT_TRUE(commands::resume_transfer(t.test.app, *t.manager, batch));
        }
    };
    batch = t.start({card.source.string()}, {backup.string()});
    t.wait_done(batch);
    EXPECT_EQ(seen, (std::vector<std::string>{"PAUSED/PAUSED", "PAUSED/PAUSED"}));
    EXPECT_EQ(t.batch_status(batch), "COMPLETED");
    EXPECT_EQ(t.jobs(batch)[0][1], "COMPLETED");
    const auto s = stages(t);
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0], "Copiere…");
    EXPECT_EQ(s[1], "În pauză");
    EXPECT_EQ(s[2], "Copiere…");
    EXPECT_EQ(read_file(backup / "A001.MOV"), card.content);
}

TEST(CopyEngine, AFilePausedOnItsOwnStaysPausedThroughABatchResume) {
    TransferFixture t;
    const auto a = make_source(t.dir() / "card", "A001.MOV", 2 * kMiB, 9);
    const auto b = make_source(t.dir() / "card", "A002.MOV", 2 * kMiB, 10);
    const auto backup = t.dir() / "backup";
    PendingBatchId batch;
    std::atomic<bool> once{false};
    t.test.shell.on_emit([&](const tarnel::testing::EmittedEvent& e) {
        if (e.event == "transfer-progress" && !once.exchange(true))
            (void)commands::set_transfer_job_paused(*t.manager, batch, job_ids(t, batch)[1], true);
    });
    std::vector<std::string> seen;
    t.sleeper->on_sleep = [&](std::size_t) {
        const auto jobs = t.jobs(batch);
        seen.push_back(jobs[0][1] + "/" + jobs[1][1]);
        if (seen.size() == 1) {
            (void)commands::pause_transfer(t.test.app, *t.manager, batch);
            (void)commands::resume_transfer(t.test.app, *t.manager, batch);
        }
        if (seen.size() == 3) (void)commands::set_transfer_job_paused(*t.manager, batch, jobs[1][0], false);
    };
    batch = t.start({a.source.string(), b.source.string()}, {backup.string()});
    t.wait_done(batch);
    EXPECT_EQ(seen, (std::vector<std::string>{"COMPLETED/PAUSED", "COMPLETED/PAUSED", "COMPLETED/PAUSED"}));
    EXPECT_EQ(t.jobs(batch)[1][1], "COMPLETED");
    EXPECT_EQ(t.batch_status(batch), "COMPLETED");
}

TEST(CopyEngine, ARemovedCardIsWaitedForAndTheCopyCompletesWhenItIsBack) {
    for (const bool comes_back : {true, false}) {
        TransferFixture t;
        LoopExt4 card(64 * kMiB);
        ASSERT_TRUE(card.mounted());
        // Larger than what the copy reads ahead, so that reads after the pull reach the card.
        const auto source = make_source(card.path() / "DCIM", "A001.MOV", 44 * kMiB, 11);
        const auto backup = t.dir() / "backup";
        PendingBatchId batch;
        // A few polls into the wait: the row reads WAITING, then the card is put back.
        const auto pulled = pull_while_first_job_paused(
            t, batch, [&] { card.pull_out(source.source); },
            [&] {
                if (comes_back) card.put_back();
            });
        batch = t.start({source.source.string()}, {backup.string()});
        t.wait_done(batch);
        const auto jobs = t.jobs(batch);
        EXPECT_EQ(pulled->status_while_gone, "WAITING");
        const std::string io_error = "runtime error: Eroare citire chunk sursă: Input/output error (os error 5)";
        ASSERT_FALSE(t.warnings().empty());
        EXPECT_EQ(t.warnings()[0], "Eroare I/O la A001.MOV (încercarea 1/5): " + io_error);
        EXPECT_NE(std::find(stages(t).begin(), stages(t).end(), "Aștept conexiunea…"), stages(t).end());
        if (comes_back) {
            EXPECT_EQ(jobs[0][1], "COMPLETED") << jobs[0][2];
            EXPECT_EQ(read_file(backup / "A001.MOV"), source.content);
            EXPECT_LT(t.slept(), 20s);
        } else {
            EXPECT_EQ(jobs[0][1], "FAILED");
            EXPECT_EQ(jobs[0][2], io_error);
            EXPECT_GT(t.slept(), 600s);
            EXPECT_LT(t.slept(), 605s);
            EXPECT_TRUE(fs::exists(part_of(backup / "A001.MOV")));
        }
    }
}

// The drive goes after the first file is flushed; its mount point stays as a folder of the
// system disk, which must never receive the copies meant for the drive.
TEST(CopyEngine, APulledDestinationDriveIsWaitedForAndNothingLandsOnTheDiskUnderneath) {
    TransferFixture t;
    TmpfsMount drive(64 * kMiB);
    ASSERT_TRUE(drive.mounted());
    const auto a = make_source(t.dir() / "card", "A001.MOV", 3 * kMiB, 21);
    const auto b = make_source(t.dir() / "card", "A002.MOV", 3 * kMiB, 22);
    std::atomic<bool> pulled{false};
    t.manager->hooks.after_flush = [&](const fs::path&) {
        if (!pulled.exchange(true)) drive.unmount();
    };
    const auto batch = t.start({a.source.string(), b.source.string()}, {drive.path().string()});
    t.wait_done(batch);

    const auto jobs = t.jobs(batch);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0][1], "FAILED");
    EXPECT_EQ(jobs[0][2], "runtime error: Unitatea destinației nu mai este conectată: " + drive.path().string());
    EXPECT_EQ(jobs[1][1], "FAILED");
    EXPECT_EQ(jobs[1][2], "runtime error: Unitatea destinației nu mai este conectată: " + drive.path().string());
    EXPECT_EQ(t.batch_status(batch), "FAILED");
    EXPECT_TRUE(fs::is_empty(drive.path())) << "written to the folder underneath the drive";
    EXPECT_NE(std::find(stages(t).begin(), stages(t).end(), "Aștept conexiunea…"), stages(t).end());
    EXPECT_GT(t.slept(), 1200s) << "each job waited for the drive";
}

// Cameras restart their numbering in each folder and on each card; everything goes to one folder,
// the way the quick copy does. Nothing is replaced, and a card copied again adds nothing.
TEST(CopyEngine, SameNamedFilesOfOneCardAndOfAnotherAllArriveAndACardCopiedAgainAddsNothing) {
    TransferFixture t;
    // One size, so that telling them apart takes their bytes.
    const auto a = make_source(t.dir() / "card1" / "DCIM" / "100CANON", "IMG_0001.JPG", 2 * kMiB + 5, 31);
    const auto b = make_source(t.dir() / "card1" / "DCIM" / "101CANON", "IMG_0001.JPG", 2 * kMiB + 5, 32);
    const auto c = make_source(t.dir() / "card2" / "DCIM" / "100CANON", "IMG_0001.JPG", 2 * kMiB + 5, 33);
    const auto d = make_source(t.dir() / "card2" / "DCIM" / "100CANON", "IMG_0002.JPG", kMiB, 34);
    const auto earlier = make_source(t.dir() / "card0" / "DCIM" / "100CANON", "IMG_0001.JPG", 2 * kMiB + 5, 30);
    const auto ingest = t.dir() / "Ingest";
    fs::create_directories(ingest / "IMG_0002.JPG");   // a folder of the user's, by chance so named

    const auto zero = t.start({earlier.source.string()}, {ingest.string()});
    t.wait_done(zero);
    expect_every_copy_is_its_source(t, zero);

    const auto one = t.start({a.source.string(), b.source.string()}, {ingest.string()});
    t.wait_done(one);
    EXPECT_EQ(t.batch_status(one), "COMPLETED");
    expect_every_copy_is_its_source(t, one);
    EXPECT_EQ(destinations(t, one), (std::vector<std::string>{"IMG_0001 (2).JPG", "IMG_0001 (3).JPG"}));

    const auto two = t.start({c.source.string(), d.source.string()}, {ingest.string()});
    t.wait_done(two);
    EXPECT_EQ(t.batch_status(two), "COMPLETED");
    expect_every_copy_is_its_source(t, two);
    EXPECT_EQ(destinations(t, two), (std::vector<std::string>{"IMG_0001 (4).JPG", "IMG_0002 (2).JPG"}));
    // The row moved to the new name is announced, so the history shows where the copy is.
    std::vector<std::string> changed;
    for (const auto& e : t.events("transfer-job-changed")) changed.push_back(e.payload.get<std::string>());
    for (const auto& id : job_ids(t, two)) EXPECT_NE(std::find(changed.begin(), changed.end(), id), changed.end());
    const auto after_two = files_in(ingest);
    EXPECT_EQ(names(after_two), (std::vector<std::string>{"IMG_0001 (2).JPG", "IMG_0001 (3).JPG", "IMG_0001 (4).JPG",
                                                          "IMG_0001.JPG", "IMG_0002 (2).JPG", "IMG_0002.JPG"}));
    EXPECT_TRUE(fs::is_directory(ingest / "IMG_0002.JPG"));

    // Each card again: recognised where it lies, nothing rewritten, hashes stored like a copy's.
    for (const auto& again : {std::vector<std::string>{a.source.string(), b.source.string()},
                              std::vector<std::string>{c.source.string(), d.source.string()}}) {
        const auto batch = t.start(again, {ingest.string()});
        t.wait_done(batch);
        EXPECT_EQ(t.batch_status(batch), "COMPLETED");
        expect_every_copy_is_its_source(t, batch);
        EXPECT_EQ(files_in(ingest), after_two);
    }
    const std::string hash = tool_hash("xxhsum -H1", c.source);
    EXPECT_EQ(t.sql("SELECT source_hash, destination_hash, bytes_transferred FROM transfer_jobs WHERE destination_path = '" +
                    (ingest / "IMG_0001 (4).JPG").string() + "'"),
              (SqlRows{{hash, hash, std::to_string(2 * kMiB + 5)}, {hash, hash, std::to_string(2 * kMiB + 5)}}));
}

// Another program (or another process of this one) puts a file at the name between the
// verification and the rename: it is kept, and the verified copy goes to the next name.
TEST(CopyEngine, AFileThatTakesTheNameDuringTheCopyIsKeptAndTheCopyTakesTheNextName) {
    TransferFixture t;
    const auto card = make_source(t.dir() / "card", "C0001.MP4", 9 * kMiB, 35);
    const auto ingest = t.dir() / "Ingest";
    const auto intruder = random_bytes(100, 36);
    int flushes = 0;
    t.manager->hooks.after_flush = [&](const fs::path&) {
        if (++flushes == 1) write_file(ingest / "C0001.MP4", intruder);
    };
    const auto batch = t.start({card.source.string()}, {ingest.string()});
    t.wait_done(batch);
    expect_every_copy_is_its_source(t, batch);
    EXPECT_EQ(destinations(t, batch), std::vector<std::string>{"C0001 (2).MP4"});
    EXPECT_EQ(read_file(ingest / "C0001.MP4"), intruder);
    EXPECT_EQ(names(files_in(ingest)), (std::vector<std::string>{"C0001 (2).MP4", "C0001.MP4"}));
}

// "A.MOV.part" is a file like any other (an interrupted offload of another program, a file that
// ends so), as is one named like this program's own temporary file: each arrives whole, and
// A.MOV's copy never takes any of them for its own.
// Another instance copying the same card delivers the file, and takes its temporary file away,
// between this copy's look at the name and the making of its own temporary file: the file there
// is compared with, not copied again as "(2)".
TEST(CopyEngine, AFileDeliveredAsTheCopyBeginsIsComparedNotCopiedAgain) {
    TransferFixture t;
    const auto card = make_source(t.dir() / "card", "A001.MOV", 3 * kMiB, 41);
    const auto backup = t.dir() / "backup";
    bool delivered = false;
    t.manager->hooks.after_part_made = [&](const fs::path& destination) {
        if (!std::exchange(delivered, true)) write_file(destination, card.content);
    };
    const auto batch = t.start({card.source.string()}, {backup.string()});
    t.wait_done(batch);
    EXPECT_TRUE(delivered);
    expect_every_copy_is_its_source(t, batch);
    EXPECT_EQ(destinations(t, batch), std::vector<std::string>{"A001.MOV"});
    EXPECT_EQ(names(files_in(backup)), std::vector<std::string>{"A001.MOV"});
}

TEST(CopyEngine, FilesNamedLikeTemporaryFilesArriveBesideTheirNamesakes) {
    TransferFixture t;
    const auto a = make_source(t.dir() / "card", "A.MOV", 6 * kMiB + 1, 37);
    // What an interrupted offload leaves: a prefix of the clip.
    const auto prefix = make_source(t.dir() / "card", "A.MOV.part", 0, 0);
    write_file(prefix.source, std::vector<char>(a.content.begin(), a.content.begin() + 3 * kMiB));
    const auto lookalike = make_source(t.dir() / "card", ".A.MOV.quorvel-part", 2 * kMiB, 38);
    const auto upper = make_source(t.dir() / "card", "X.MOV.PART", kMiB, 39);

    {   // one batch, the namesakes first
        const auto backup = t.dir() / "one";
        const auto batch =
            t.start({prefix.source.string(), lookalike.source.string(), upper.source.string(), a.source.string()},
                    {backup.string()});
        t.wait_done(batch);
        expect_every_copy_is_its_source(t, batch);
        EXPECT_EQ(names(files_in(backup)), (std::vector<std::string>{".A.MOV.quorvel-part (1)", "A.MOV", "A.MOV.part",
                                                                     "X.MOV.PART"}));
    }
    {   // across batches: the namesake first, then the clip, then both again
        const auto backup = t.dir() / "two";
        for (const auto& sources : {std::vector<std::string>{prefix.source.string(), lookalike.source.string()},
                                    std::vector<std::string>{a.source.string()},
                                    std::vector<std::string>{a.source.string(), prefix.source.string(),
                                                             lookalike.source.string()}}) {
            const auto batch = t.start(sources, {backup.string()});
            t.wait_done(batch);
            expect_every_copy_is_its_source(t, batch);
        }
        EXPECT_EQ(names(files_in(backup)),
                  (std::vector<std::string>{".A.MOV.quorvel-part (1)", "A.MOV", "A.MOV.part"}));
        EXPECT_EQ(read_file(backup / "A.MOV.part"), read_file(prefix.source));
    }
}

// Files of the user's at the old ".part" path and at the temporary path itself: a copy never
// resumes from them, cuts or removes them, and neither does a cancel.
TEST(CopyEngine, AUsersFileOrFolderAtATemporaryPathIsNeverTouchedByACopyOrACancel) {
    for (const bool cancel : {false, true}) {
        TransferFixture t;
        const auto a = make_source(t.dir() / "card", "A001.MOV", 12 * kMiB, 40);
        const auto b = make_source(t.dir() / "card", "B001.MOV", kMiB, 41);
        const auto backup = t.dir() / "backup";
        fs::create_directories(backup / "A001.MOV.part");             // a folder at the old path
        write_file(backup / "B001.MOV.part", {'u', 's', 'e', 'r'});   // a file at the old path
        fs::create_directories(part_of(backup / "B001.MOV"));         // a folder at the new one
        write_file(part_of(backup / "A001.MOV"), {'m', 'i', 'n', 'e'});   // unmarked: the user's
        const auto before = files_in(backup);
        PendingBatchId batch;
        if (cancel)
            t.test.shell.on_emit([&](const tarnel::testing::EmittedEvent& e) {
                if (e.event == "transfer-progress") (void)commands::cancel_transfer(*t.manager, batch);
            });
        batch = t.start({a.source.string(), b.source.string()}, {backup.string()});
        t.wait_done(batch);
        auto now = files_in(backup);
        for (const auto& [name, inode] : before) {
            EXPECT_EQ(now[name], inode) << name;
            now.erase(name);
        }
        EXPECT_TRUE(fs::is_empty(backup / "A001.MOV.part"));
        EXPECT_TRUE(fs::is_empty(part_of(backup / "B001.MOV")));
        EXPECT_EQ(read_file(backup / "B001.MOV.part"), (std::vector<char>{'u', 's', 'e', 'r'}));
        EXPECT_EQ(read_file(part_of(backup / "A001.MOV")), (std::vector<char>{'m', 'i', 'n', 'e'}));
        if (cancel) {
            EXPECT_EQ(t.jobs(batch)[0][2], "runtime error: Transfer anulat");
            EXPECT_TRUE(now.empty()) << "the cancelled copy leaves nothing of its own: " << now.begin()->first;
        } else {
            expect_every_copy_is_its_source(t, batch);
            EXPECT_EQ(names(now), (std::vector<std::string>{"A001 (2).MOV", "B001 (2).MOV"}));
        }
    }
}

// An exFAT drive folds case: "X.MOV" names "x.mov", ".x.mov.quorvel-part" names
// ".X.MOV.QUORVEL-PART". Files whose names differ only so are still each copied whole.
TEST(CopyEngine, OnACaseFoldingDriveNamesThatDifferInCaseOnlyAreStillDistinctFiles) {
    TransferFixture t;
    LoopExfat drive(64 * kMiB);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    const auto lower = make_source(t.dir() / "card", "x.mov", 3 * kMiB, 42);
    const auto upper = make_source(t.dir() / "card", "X.MOV", 3 * kMiB, 43);
    const auto part = make_source(t.dir() / "card", "X.MOV.PART", 2 * kMiB, 44);
    const auto lookalike = make_source(t.dir() / "card", ".X.MOV.QUORVEL-PART", kMiB, 45);
    const std::vector<std::string> sources{part.source.string(), lookalike.source.string(), lower.source.string(),
                                           upper.source.string()};
    const auto batch = t.start(sources, {drive.path().string()});
    t.wait_done(batch);
    expect_every_copy_is_its_source(t, batch);
    const auto after = files_in(drive.path());
    EXPECT_EQ(names(after), (std::vector<std::string>{".X.MOV.QUORVEL-PART (1)", "X (2).MOV", "X.MOV.PART", "x.mov"}));
    const auto again = t.start(sources, {drive.path().string()});
    t.wait_done(again);
    expect_every_copy_is_its_source(t, again);
    EXPECT_EQ(names(files_in(drive.path())), names(after)) << "the same files again add nothing";
}

TEST(CopyEngine, FilesWithNamesAtTheLengthLimitAreCopied) {
    TransferFixture t;
    const std::string longest = std::string(251, 'C') + ".MOV";   // 255 bytes, the limit
    const std::string fits = std::string(237, 'D') + ".MOV";      // the readable temporary name still fits
    const auto a = make_source(t.dir() / "card", longest, 2 * kMiB, 41);
    const auto b = make_source(t.dir() / "card", fits, kMiB, 42);
    const auto namesake = make_source(t.dir() / "card" / "101", longest, kMiB, 43);
    const std::string numbered = std::string(247, 'C') + " (2).MOV";   // the number fits too
    const auto backup = t.dir() / "backup";
    const auto batch = t.start({a.source.string(), b.source.string(), namesake.source.string()}, {backup.string()});
    t.wait_done(batch);
    EXPECT_EQ(t.batch_status(batch), "COMPLETED") << t.jobs(batch)[0][2];
    expect_every_copy_is_its_source(t, batch);
    EXPECT_EQ(read_file(backup / longest), a.content);
    EXPECT_EQ(read_file(backup / fits), b.content);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(backup)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{numbered, longest, fits})) << "no temporary file is left";
}

TEST(CopyEngine, SomeFailedAndSomeCompletedIsPartialWithoutACompletionTime) {
    TransferFixture t;
    TmpfsMount small(kMiB);
    ASSERT_TRUE(small.mounted());
    const auto card = make_source(t.dir() / "card", "A001.MOV", 3 * kMiB, 12);
    const auto batch = t.start({card.source.string()}, {(t.dir() / "backup").string(), small.path().string()});
    t.wait_done(batch);
    EXPECT_EQ(t.sql("SELECT status, completed_at FROM transfer_batches"), (SqlRows{{"PARTIAL", "NULL"}}));
}

namespace {

// A batch of `first_source` paused mid-copy while a second batch of `second_source` into the
// same folder begins its job, which finds the name held; then the first goes on. Both ids, ended.
std::pair<std::string, std::string> second_batch_while_first_paused(TransferFixture& t, const fs::path& first_source,
                                                                    const fs::path& second_source,
                                                                    const fs::path& backup) {
    std::string first, second;
    std::atomic<bool> once{false};
    t.test.shell.on_emit([&](const tarnel::testing::EmittedEvent& e) {
        if (e.event == "transfer-progress" && !once.exchange(true))
            (void)commands::pause_transfer(t.test.app, *t.manager, first);
    });
    t.sleeper->on_sleep = [&](std::size_t) {
        if (!second.empty()) return;
        second = t.start({second_source.string()}, {backup.string()});
        while (t.jobs(second)[0][1] != "COPYING") std::this_thread::yield();
        (void)commands::resume_transfer(t.test.app, *t.manager, first);
    };
    first = t.start({first_source.string()}, {backup.string()});
    t.wait_done(first);
    t.wait_done(second);
    t.test.shell.on_emit(nullptr);
    t.sleeper->on_sleep = nullptr;
    return {first, second};
}

}  // namespace

// A second batch of the same clip while the first one's copy is paused waits for it, and then
// finds its own bytes there: one file, not a second copy that takes the drive's room.
TEST(CopyEngine, ANameAnotherBatchIsCopyingToIsWaitedForAndAddsNoDuplicate) {
    TransferFixture t;
    const auto card = make_source(t.dir() / "card", "A001.MOV", 8 * kMiB, 13);
    const auto backup = t.dir() / "backup";
    const auto [first, second] = second_batch_while_first_paused(t, card.source, card.source, backup);
    EXPECT_EQ(t.jobs(first)[0][1], "COMPLETED");
    EXPECT_EQ(t.jobs(second)[0][1], "COMPLETED") << t.jobs(second)[0][2];
    EXPECT_EQ(destinations(t, first), std::vector<std::string>{"A001.MOV"});
    EXPECT_EQ(destinations(t, second), std::vector<std::string>{"A001.MOV"});
    EXPECT_EQ(names(files_in(backup)), std::vector<std::string>{"A001.MOV"});
    EXPECT_EQ(read_file(backup / "A001.MOV"), card.content);
}

// Another card's clip of the same name: the second batch waits for the first, finds other bytes
// at the name and takes the next one.
TEST(CopyEngine, ANameAnotherBatchDeliveredOtherBytesToGoesToTheNextName) {
    TransferFixture t;
    const auto one = make_source(t.dir() / "card1", "A001.MOV", 6 * kMiB, 21);
    const auto other = make_source(t.dir() / "card2", "A001.MOV", 6 * kMiB, 22);
    const auto backup = t.dir() / "backup";
    const auto [first, second] = second_batch_while_first_paused(t, one.source, other.source, backup);
    EXPECT_EQ(t.jobs(second)[0][1], "COMPLETED") << t.jobs(second)[0][2];
    EXPECT_EQ(destinations(t, second), std::vector<std::string>{"A001 (2).MOV"});
    EXPECT_EQ(read_file(backup / "A001.MOV"), one.content);
    EXPECT_EQ(read_file(backup / "A001 (2).MOV"), other.content);
}

namespace {

// A card of many small files around the size where a file stops fitting one chunk.
struct SmallFiles {
    std::vector<Card> cards;
    std::vector<std::string> sources;
};

SmallFiles make_small_files(const fs::path& folder, std::size_t count) {
    SmallFiles files;
    const std::size_t edges[] = {0, 1, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1};
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = i < std::size(edges) ? edges[i] : 16 * 1024 + i;
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04zu.JPG", i);
        files.cards.push_back(make_source(folder, name, size, static_cast<std::uint32_t>(100 + i)));
        files.sources.push_back(files.cards.back().source.string());
    }
    return files;
}

// Each job is announced when it starts and when it ends, one job after another.
void expect_start_and_end_events_in_order(TransferFixture& t, const std::vector<std::string>& ids) {
    std::vector<std::string> seen, expected;
    for (const auto& e : t.events("transfer-job-changed")) seen.push_back(e.payload.get<std::string>());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, ids);
    for (const auto& id : ids) {
        const auto& all = t.events("transfer-job-changed");
        EXPECT_GE(std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.payload == Json(id); }), 2)
            << id;
    }
}

}  // namespace

TEST(CopyEngine, ABatchOfManySmallFilesVerifiesEveryFileAndReportsEachJob) {
    TransferFixture t;
    const auto files = make_small_files(t.dir() / "card", 60);
    const auto backup = t.dir() / "backup";
    std::vector<std::string> verified_paths;
    t.manager->hooks.verification_path = [&](fileio::ReadPath path) {
        verified_paths.push_back(path == fileio::ReadPath::Buffered ? "buffered" : "device");
    };
    const auto batch = t.start(files.sources, {backup.string()});
    t.wait_done(batch);
    EXPECT_EQ(t.batch_status(batch), "COMPLETED");
    const auto rows = t.sql("SELECT file_name, status, source_hash, destination_hash, bytes_transferred "
                            "FROM transfer_jobs ORDER BY file_name");
    ASSERT_EQ(rows.size(), files.cards.size());
    for (std::size_t i = 0; i < files.cards.size(); ++i) {
        const auto& card = files.cards[i];
        SCOPED_TRACE(card.source.filename().string());
        const std::string hash = tool_hash("xxhsum -H1", card.source);
        EXPECT_EQ(rows[i], (std::vector<std::string>{card.source.filename().string(), "COMPLETED", hash, hash,
                                                     std::to_string(card.content.size())}));
        EXPECT_EQ(read_file(backup / card.source.filename()), card.content);
    }
    // Every file was read back, and from the device.
    EXPECT_EQ(verified_paths, std::vector<std::string>(files.cards.size(), "device"));
    expect_start_and_end_events_in_order(t, job_ids(t, batch));
}

// On exFAT "σ.mov" and "ς.mov" are one name (its up-case table), and so are their temporary
// files, which exfat-fuse gives two inode numbers: the second batch's file waits for the first's,
// never writes into it, and takes the next name.
TEST(CopyEngine, OnExfatTwoBatchesOfNamesThatFoldToOneNeverShareAFile) {
    TransferFixture t;
    LoopExfat drive(64 * kMiB);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    const auto small_sigma = make_source(t.dir() / "card1", "σ.mov", 6 * kMiB, 51);
    const auto final_sigma = make_source(t.dir() / "card2", "ς.mov", 5 * kMiB, 52);
    const auto [first, second] =
        second_batch_while_first_paused(t, small_sigma.source, final_sigma.source, drive.path());
    expect_every_copy_is_its_source(t, first);
    expect_every_copy_is_its_source(t, second);
    EXPECT_EQ(destinations(t, first), std::vector<std::string>{"σ.mov"});
    EXPECT_EQ(destinations(t, second), std::vector<std::string>{"ς (2).mov"});
    EXPECT_EQ(files_in(drive.path()).size(), 2u);
}

// A double click: the same card started twice at once copies each file once.
TEST(CopyEngine, TheSameCardStartedTwiceAtOnceCopiesEachFileOnce) {
    TransferFixture t;
    const auto files = make_small_files(t.dir() / "card", 40);
    const auto backup = t.dir() / "backup";
    const auto first = t.start(files.sources, {backup.string()});
    const auto second = t.start(files.sources, {backup.string()});
    t.wait_done(first);
    t.wait_done(second);
    expect_every_copy_is_its_source(t, first);
    expect_every_copy_is_its_source(t, second);
    std::vector<std::string> expected;
    for (const auto& card : files.cards) expected.push_back(card.source.filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(files_in(backup)), expected);
}

// The rows of a job's states are written off the copying thread, and a few jobs' rows share a
// commit: each announcement must find its row committed (never still QUEUED), and whoever follows
// a job must see its states only in order, ending in COMPLETED.
TEST(CopyEngine, EachJobAnnouncementFindsItsRowWrittenAndTheStatesInOrder) {
    TransferFixture t;
    const auto files = make_small_files(t.dir() / "card", 40);
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> states;
    t.test.shell.on_emit([&](const tarnel::testing::EmittedEvent& e) {
        if (e.event != "transfer-job-changed") return;
        const auto id = e.payload.get<std::string>();
        const auto rows = t.sql("SELECT status FROM transfer_jobs WHERE id = '" + id + "'");
        std::lock_guard lock(mutex);
        auto& seen = states[id];
        const std::string status = rows.size() == 1 ? rows[0][0] : "no row";
        if (seen.empty() || seen.back() != status) seen.push_back(status);
    });
    const auto batch = t.start(files.sources, {(t.dir() / "backup").string()});
    t.wait_done(batch);
    const auto ids = job_ids(t, batch);
    ASSERT_EQ(ids.size(), files.cards.size());
    const std::vector<std::string> order{"COPYING", "VERIFYING", "COMPLETED"};
    std::lock_guard lock(mutex);
    for (const auto& id : ids) {
        const auto& seen = states[id];
        ASSERT_FALSE(seen.empty()) << id;
        EXPECT_EQ(seen.back(), "COMPLETED") << id;
        auto at = order.begin();
        for (const auto& status : seen) {
            at = std::find(at, order.end(), status);
            ASSERT_NE(at, order.end()) << id << ": " << status << " seen out of order, or before its row was written";
        }
    }
}

// Each job's events run from its start to its end, and while a job copies, the batch's count of
// completed files includes every job that has ended, even while the rows of those ends wait for
// their commit.
TEST(CopyEngine, AJobsProgressComesBetweenItsStartAndItsEndAndCountsTheJobsEnded) {
    TransferFixture t;
    const auto files = make_small_files(t.dir() / "card", 40);
    // Big enough for progress events of their own.
    const auto big = make_source(t.dir() / "card", "ZZ_BIG.MOV", 9 * kMiB, 66);
    auto sources = files.sources;
    sources.push_back(big.source.string());
    const auto batch = t.start(sources, {(t.dir() / "backup").string()});
    t.wait_done(batch);
    ASSERT_EQ(t.batch_status(batch), "COMPLETED");
    const auto ids = job_ids(t, batch);
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
    std::map<std::string, int> job_events;
    std::size_t progress_events = 0;
    for (const auto& e : t.test.shell.events()) {
        if (e.event == "transfer-job-changed") {
            ++job_events[e.payload.get<std::string>()];
            continue;
        }
        if (e.event != "transfer-progress") continue;
        const auto id = e.payload["activeJobId"].get<std::string>();
        ++progress_events;
        EXPECT_GE(job_events[id], 1) << "progress of job " << position[id] << " before its start";
        EXPECT_GE(e.payload["completedFiles"].get<std::uint64_t>(), position[id])
            << "job " << position[id] << " copies while fewer jobs count as completed";
    }
    EXPECT_GE(progress_events, ids.size());
    expect_start_and_end_events_in_order(t, ids);
}

TEST(CopyEngine, ACancelOrAPauseInTheMiddleOfManySmallFiles) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "pause");
        TransferFixture t;
        const auto files = make_small_files(t.dir() / "card", 30);
        const auto backup = t.dir() / "backup";
        PendingBatchId batch;
        // The job with index 11 is cancelled while it is read back, or paused before its first
        // byte (asked while the job before it is read back).
        constexpr std::size_t kStopAt = 12;
        std::size_t read_back = 0;
        t.manager->hooks.verification_path = [&](fileio::ReadPath) {
            ++read_back;
            if (cancel && read_back == kStopAt) (void)commands::cancel_transfer(*t.manager, batch);
            if (!cancel && read_back == kStopAt - 1) {
                EXPECT_TRUE(commands::pause_transfer(t.test.app, *t.manager, batch));
            }
        };
        std::vector<std::string> seen;
        t.sleeper->on_sleep = [&](std::size_t) {
            const auto jobs = t.jobs(batch);
            seen.push_back(jobs[kStopAt - 1][1] + "/" + jobs[kStopAt][1]);
            if (seen.size() == 2) {
                EXPECT_TRUE(commands::resume_transfer(t.test.app, *t.manager, batch));
            }
        };
        batch = t.start(files.sources, {backup.string()});
        t.wait_done(batch);
        const auto jobs = t.jobs(batch);
        ASSERT_EQ(jobs.size(), files.cards.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            SCOPED_TRACE(i);
            const auto name = files.cards[i].source.filename();
            EXPECT_FALSE(fs::exists(part_of(backup / name)));
            if (!cancel || i + 1 < kStopAt) {
                EXPECT_EQ(jobs[i][1], "COMPLETED");
                EXPECT_EQ(read_file(backup / name), files.cards[i].content);
            } else {
                EXPECT_EQ(jobs[i][1], "FAILED");
                EXPECT_EQ(jobs[i][2], i + 1 == kStopAt ? "runtime error: Transfer anulat" : "Anulat de utilizator");
                EXPECT_FALSE(fs::exists(backup / name));
            }
        }
        if (cancel) {
            EXPECT_EQ(t.batch_status(batch), "PARTIAL");
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ(t.batch_status(batch), "COMPLETED");
            EXPECT_EQ(seen, (std::vector<std::string>{"PAUSED/QUEUED", "PAUSED/QUEUED"}));
        }
    }
}

namespace {

Result<std::string> try_start(TransferFixture& t, const std::vector<std::string>& sources,
                              const std::vector<std::string>& folders) {
    transfer::CreateTransferRequest request;
    request.source_paths = sources;
    request.destination_directories = folders;
    return commands::start_transfer(t.test.app, *t.manager, request);
}

std::string refusal_of(const Result<std::string>& started) {
    return started ? std::string("started") : started.error().display();
}

// The bytes the kernel has written to a block device ("major:minor") since it was attached.
std::uint64_t bytes_written_to(const std::string& device_numbers) {
    std::ifstream in("/sys/dev/block/" + device_numbers + "/stat");
    std::uint64_t field = 0, sectors = 0;
    for (int i = 0; i < 7 && (in >> field); ++i) sectors = field;
    return sectors * 512;
}

}  // namespace

// However a destination names the source, the batch is refused or its job fails: never a
// COMPLETED job whose "copy" is the card's own file. A real copy is another file, byte for byte.
TEST(CopyEngine, ADestinationThatIsTheSourceIsRefusedOrFailsAndNeverCompletes) {
    TransferFixture t;
    LoopExt4 card(32 * kMiB);
    ASSERT_TRUE(card.mounted());
    const fs::path folder = card.path() / "DCIM" / "100CANON";
    const auto source = make_source(folder, "A001.MOV", 3 * kMiB, 61);
    fs::create_directory_symlink(folder, t.dir() / "link");
    tarnel::testing::BindMount bind(folder);
    ASSERT_TRUE(bind.mounted());
    fs::create_directories(card.path() / "Backup");
    fs::create_hard_link(source.source, card.path() / "Backup" / "A001.MOV");
    ASSERT_TRUE(card.mount_again(t.dir() / "second"));

    const std::string refused = "este chiar folderul fișierelor sursă";
    struct Case {
        std::string name;
        fs::path folder;
        bool refused_at_start;
    };
    const std::vector<Case> cases = {
        {"the card's own folder", folder, true},
        {"a link to it", t.dir() / "link", true},
        {"a bind mount of it", bind.path(), true},
        {"a path through ..", folder / ".." / "100CANON", true},
        {"a second mount of the card", t.dir() / "second" / "DCIM" / "100CANON", true},
        {"a folder holding a hard link of the source", card.path() / "Backup", false},
    };
    for (const auto& c : cases) {
        const auto started = try_start(t, {source.source.string()}, {c.folder.string()});
        if (c.refused_at_start) {
            EXPECT_NE(refusal_of(started).find(refused), std::string::npos) << c.name << ": " << refusal_of(started);
            continue;
        }
        ASSERT_TRUE(started) << c.name << ": " << refusal_of(started);
        t.wait_done(*started);
        EXPECT_EQ(t.batch_status(*started), "FAILED") << c.name;
        const std::string destination = (c.folder / "A001.MOV").string();
        EXPECT_EQ(t.jobs(*started)[0][2],
                  "runtime error: " + fileio::source_itself_message(source.source.string(), destination))
            << c.name;
    }
    EXPECT_EQ(t.sql("SELECT count(*) FROM transfer_jobs WHERE status = 'COMPLETED'"), (SqlRows{{"0"}}));
    EXPECT_EQ(read_file(source.source), source.content);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"A001.MOV"}) << "nothing written beside the source";

    // A real destination: a second file, equal by bytes, other by identity.
    TmpfsMount drive(16 * kMiB);
    ASSERT_TRUE(drive.mounted());
    const auto batch = t.start({source.source.string()}, {drive.path().string()});
    t.wait_done(batch);
    ASSERT_EQ(t.batch_status(batch), "COMPLETED");
    const fs::path copy = drive.path() / "A001.MOV";
    EXPECT_EQ(read_file(copy), source.content);
    fileio::PlaceFinder places;
    EXPECT_FALSE(fileio::is_source_itself(source.source.string(), copy.string(), places));
    EXPECT_FALSE(fs::equivalent(source.source, copy));
}

TEST(CopyEngine, OnExfatADestinationSpeltInOtherCaseIsTheSourcesFolder) {
    TransferFixture t;
    tarnel::testing::LoopExfat card(32 * kMiB);
    if (!card.unavailable().empty()) GTEST_SKIP() << card.unavailable();
    const auto source = make_source(card.path() / "DCIM" / "100CANON", "A001.MOV", 2 * kMiB, 62);
    ASSERT_TRUE(card.mount_again(t.dir() / "second"));
    for (const fs::path& folder : {card.path() / "dcim" / "100canon", t.dir() / "second" / "Dcim" / "100CANON"}) {
        const auto started = try_start(t, {source.source.string()}, {folder.string()});
        EXPECT_NE(refusal_of(started).find("este chiar folderul fișierelor sursă"), std::string::npos)
            << folder << ": " << refusal_of(started);
    }
    EXPECT_EQ(t.sql("SELECT count(*) FROM transfer_batches"), (SqlRows{{"0"}}));
    EXPECT_EQ(read_file(source.source), source.content);
}

// Two spellings of one folder would make one copy where the user counts two; the same text twice
// is the request repeating itself.
TEST(CopyEngine, TwoSpellingsOfOneDestinationFolderAreRefusedTheSameTextTwiceIsNot) {
    TransferFixture t;
    const auto source = make_source(t.dir() / "card", "A001.MOV", kMiB, 63);
    const fs::path backup = t.dir() / "backup";
    fs::create_directories(backup);
    fs::create_directory_symlink(backup, t.dir() / "backup-link");

    const auto two_names = try_start(t, {source.source.string()}, {backup.string(), (t.dir() / "backup-link").string()});
    EXPECT_EQ(refusal_of(two_names), "runtime error: Destinațiile " + backup.string() + " și " +
                                         (t.dir() / "backup-link").string() +
                                         " sunt același folder: s-ar face o singură copie, nu două. Alege alt folder "
                                         "destinație.");
    const auto made_later = try_start(t, {source.source.string()},
                                      {(backup / "new").string(), (t.dir() / "backup-link" / "new" / ".").string()});
    EXPECT_NE(refusal_of(made_later).find("sunt același folder"), std::string::npos) << refusal_of(made_later);
    EXPECT_EQ(t.sql("SELECT count(*) FROM transfer_batches"), (SqlRows{{"0"}}));

    const auto batch = t.start({source.source.string()}, {backup.string(), backup.string()});
    t.wait_done(batch);
    EXPECT_EQ(t.batch_status(batch), "COMPLETED");
    EXPECT_EQ(t.jobs(batch).size(), 2u);
    EXPECT_EQ(read_file(backup / "A001.MOV"), source.content);
}

// A drive pulled mid-copy and plugged in again under another device number: the folder is back
// on a mounted file system, so the job goes on from what its temporary file holds.
TEST(CopyEngine, ADestinationBackUnderANewDeviceNumberIsTakenBackAndResumed) {
    TransferFixture t;
    LoopExt4 drive(96 * kMiB);
    ASSERT_TRUE(drive.mounted());
    const std::string first_device = drive.device_numbers();
    const auto source = make_source(t.dir() / "card", "A001.MOV", 40 * kMiB, 64);
    const fs::path backup = drive.path() / "Backup";
    const fs::path part = fileio::part_path_for((backup / "A001.MOV").string());
    PendingBatchId batch;
    std::uintmax_t part_when_back = 0;
    std::uint64_t written_before = 0;   // a loop device keeps its counts from earlier uses
    const auto pulled = pull_while_first_job_paused(t, batch, [&] { drive.pull_out(part); }, [&] {
        drive.put_back_renumbered();
        written_before = bytes_written_to(drive.device_numbers());
        std::error_code ec;
        part_when_back = fs::file_size(part, ec);
    });
    batch = t.start({source.source.string()}, {backup.string()});
    t.wait_done(batch);

    ASSERT_TRUE(drive.mounted());
    EXPECT_NE(drive.device_numbers(), first_device);
    EXPECT_EQ(pulled->status_while_gone, "WAITING");
    EXPECT_EQ(t.jobs(batch)[0][1], "COMPLETED") << t.jobs(batch)[0][2];
    EXPECT_EQ(read_file(backup / "A001.MOV"), source.content);
    EXPECT_LT(t.slept(), 100s) << "taken back at once, not after the whole wait";
    ASSERT_GT(part_when_back, 0u);
    // Only what the temporary file lacked was written again (with a little for the file system's own).
    EXPECT_LT(bytes_written_to(drive.device_numbers()) - written_before, source.content.size() - part_when_back + kMiB);
}

// A FAT32 drive through fusefat, whose mount names no device, pulled mid-copy and plugged in again
// while the job waits for it: the job takes it back as soon as it is there and completes.
TEST(CopyEngine, AFatDriveThroughFusePulledAndPluggedBackIsTakenBackDuringTheWait) {
    TransferFixture t;
    const fs::path place = t.dir() / "Volumes" / "BACKUP";
    LoopCard drive(LoopCard::Format::Fat32, 320 * kMiB, "BACKUP", place);
    ASSERT_TRUE(drive.unavailable().empty()) << drive.unavailable();
    const auto source = make_source(t.dir() / "card", "A001.MOV", 12 * kMiB, 65);
    // Not the label's name: fusefat shows the label as a file of the root folder.
    const fs::path backup = place / "Arhiva";
    PendingBatchId batch;
    const auto pulled = pull_while_first_job_paused(t, batch, [&] { drive.pull_out(); },
                                                    [&] { EXPECT_TRUE(drive.put_in()); });
    batch = t.start({source.source.string()}, {backup.string()});
    t.wait_done(batch);

    EXPECT_EQ(pulled->status_while_gone, "WAITING");
    EXPECT_EQ(t.jobs(batch)[0][1], "COMPLETED") << t.jobs(batch)[0][2];
    EXPECT_EQ(read_file(backup / "A001.MOV"), source.content);
    EXPECT_LT(t.slept(), 100s) << "taken back at once, not after the whole wait";
}

TEST(CopyEngine, ADestinationOverTheSystemsPathLimitsIsRefusedAtOnce) {
    TransferFixture t;
    const auto source = make_source(t.dir() / "card", "A001.MOV", kMiB, 65);
    std::string deep = t.dir().string();
    while (deep.size() < 4200) deep += "/" + std::string(200, 'd');
    const auto too_long = try_start(t, {source.source.string()}, {deep});
    EXPECT_NE(refusal_of(too_long).find("Calea destinației are " + std::to_string(deep.size() + 9) + " octeți"),
              std::string::npos)
        << refusal_of(too_long);
    const std::string long_name = (t.dir() / std::string(300, 'n')).string();
    const auto name = try_start(t, {source.source.string()}, {long_name});
    EXPECT_NE(refusal_of(name).find("Numele " + std::string(300, 'n') + " are 300 octeți"), std::string::npos)
        << refusal_of(name);
    EXPECT_EQ(t.sql("SELECT count(*) FROM transfer_batches"), (SqlRows{{"0"}}));
    EXPECT_EQ(t.slept(), 0ms);
}

namespace {

// Every file below `folder` but a file system's own lost+found, as paths relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == "lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), folder).string());
    }
    return out;
}

std::string camera_name(int i) { return "IMG_000" + std::to_string(i) + ".JPG"; }

}  // namespace

// Two cards of one camera model carry the same label and the same numbering, with other
// pictures. Card A swapped for card B mid-batch: what is left of the batch waits for A and copies
// A's files once it is back, or fails saying so when it stays out. No job copies B's file.
TEST(CopyEngine, ACardSwappedForAnotherOfTheSameNumberingIsWaitedForAndNeverCopied) {
    for (const bool comes_back : {true, false}) {
        SCOPED_TRACE(comes_back ? "card A comes back" : "card A stays out");
        TransferFixture t;
        const fs::path reader = t.dir() / "reader";
        const fs::path dcim = reader / "DCIM" / "100CANON";
        LoopCard a(LoopCard::Format::Exfat, 48 * kMiB, "EOS_DIGITAL", reader);
        if (!a.unavailable().empty()) GTEST_SKIP() << a.unavailable();
        std::vector<std::string> sources;
        std::map<std::string, std::vector<char>> of_a;
        for (int i = 1; i <= 4; ++i) {
            const auto card = make_source(dcim, camera_name(i), 3 * kMiB, 300 + i);
            sources.push_back(card.source.string());
            of_a[camera_name(i)] = card.content;
        }
        a.pull_out();
        LoopCard b(LoopCard::Format::Exfat, 48 * kMiB, "EOS_DIGITAL", reader);
        ASSERT_TRUE(b.unavailable().empty()) << b.unavailable();
        std::vector<std::vector<char>> of_b;
        for (int i = 1; i <= 4; ++i) of_b.push_back(make_source(dcim, camera_name(i), 3 * kMiB, 400 + i).content);
        b.pull_out();
        ASSERT_TRUE(a.put_in());

        const fs::path backup = t.dir() / "backup";
        PendingBatchId batch;
        const auto swap = swap_while_first_job_paused(t, batch, a, b, comes_back);
        batch = t.start(sources, {backup.string()});
        t.wait_done(batch);

        EXPECT_EQ(swap->status_while_swapped, "WAITING");
        const auto rows = t.sql("SELECT status, destination_path, COALESCE(error_message, '') FROM transfer_jobs "
                                "WHERE batch_id = '" + static_cast<const std::string&>(batch) + "' ORDER BY rowid");
        ASSERT_EQ(rows.size(), 4u);
        for (const auto& row : rows) {
            const fs::path destination = row[1];
            if (comes_back) {
                EXPECT_EQ(row[0], "COMPLETED") << row[2];
            } else {
                EXPECT_EQ(row[0], "FAILED") << destination;
                EXPECT_NE(row[2].find("Cardul de pe care a pornit copierea nu a revenit"), std::string::npos) << row[2];
            }
            if (row[0] == "COMPLETED") {
                EXPECT_EQ(read_file(destination), of_a[destination.filename().string()]);
            }
        }
        EXPECT_EQ(t.batch_status(batch), comes_back ? "COMPLETED" : "FAILED");
        for (const auto& name : files_below(backup))
            for (const auto& bytes : of_b) {
                EXPECT_NE(read_file(backup / name), bytes) << name << " holds card B's bytes";
            }
    }
}

// A backup drive pulled mid-batch and another of the same label mounted where it was: nothing
// lands on the other drive. The same drive back at its place is taken back and the batch ends.
TEST(CopyEngine, ADriveReplacedAtItsMountPointGetsNothingAndTheSameDriveIsTakenBack) {
    for (const bool comes_back : {true, false}) {
        SCOPED_TRACE(comes_back ? "drive A comes back" : "drive A stays out");
        TransferFixture t;
        const fs::path place = t.dir() / "Volumes" / "BACKUP";
        LoopCard a(LoopCard::Format::Ext4, 64 * kMiB, "BACKUP", place);
        ASSERT_TRUE(a.unavailable().empty()) << a.unavailable();
        a.pull_out();
        LoopCard b(LoopCard::Format::Ext4, 64 * kMiB, "BACKUP", place);
        ASSERT_TRUE(b.unavailable().empty()) << b.unavailable();
        b.pull_out();
        ASSERT_TRUE(a.put_in());
        std::vector<std::string> sources;
        for (int i = 1; i <= 4; ++i)
            sources.push_back(make_source(t.dir() / "card", camera_name(i), 3 * kMiB, 500 + i).source.string());

        PendingBatchId batch;
        const auto swap = swap_while_first_job_paused(t, batch, a, b, comes_back);
        batch = t.start(sources, {(place / "Backup").string()});
        t.wait_done(batch);

        EXPECT_EQ(swap->status_while_swapped, "WAITING");
        EXPECT_EQ(t.batch_status(batch), comes_back ? "COMPLETED" : "FAILED");
        a.pull_out();
        ASSERT_TRUE(b.put_in());
        EXPECT_EQ(files_below(place), std::vector<std::string>{}) << "the other drive received files";
        b.pull_out();
        ASSERT_TRUE(a.put_in());
        if (comes_back) expect_every_copy_is_its_source(t, batch);
        else EXPECT_EQ(t.sql("SELECT count(*) FROM transfer_jobs WHERE status = 'COMPLETED'"), (SqlRows{{"0"}}));
    }
}

// exFAT counts a name in UTF-16 units, as Romanian letters take one each; ext4 counts bytes, two
// for each of them. One source to both: its copy to exFAT is made, the one to ext4 fails alone.
TEST(CopyEngine, ANameIsCountedAsItsDestinationsFileSystemCountsAndFailsOnlyItsOwnJob) {
    TransferFixture t;
    LoopCard card(LoopCard::Format::Exfat, 32 * kMiB, "CARD", t.dir() / "reader");
    if (!card.unavailable().empty()) GTEST_SKIP() << card.unavailable();
    LoopCard drive(LoopCard::Format::Exfat, 32 * kMiB, "BACKUP", t.dir() / "drive");
    ASSERT_TRUE(drive.unavailable().empty()) << drive.unavailable();
    std::string name;
    for (int i = 0; i < 50; ++i) name += "șăîț";
    name += ".MOV";   // 204 letters, 404 bytes
    const auto source = make_source(card.path() / "DCIM", name, 2 * kMiB, 600);
    const fs::path local = t.dir() / "local";

    const auto batch = t.start({source.source.string()}, {(drive.path() / "Backup").string(), local.string()});
    t.wait_done(batch);

    const auto rows = t.jobs(batch);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "COMPLETED") << rows[0][2];
    EXPECT_EQ(read_file(drive.path() / "Backup" / name), source.content);
    EXPECT_EQ(rows[1][1], "FAILED");
    EXPECT_EQ(rows[1][2], "runtime error: Numele " + name + " are 404 octeți, iar unitatea destinației permite cel mult " +
                              std::to_string(fileio::name_limit_of(t.dir())) + ": " + (local / name).string() +
                              ". Alege altă destinație.");
    EXPECT_EQ(t.batch_status(batch), "PARTIAL");
    EXPECT_FALSE(fs::exists(local)) << "nothing is made for the job that cannot be copied";
}

// FAT32 keeps no file of 4 GiB or more: such a clip is refused for its own job before anything
// is written to the card, with a message that says why.
TEST(CopyEngine, AFileLargerThanFat32HoldsIsRefusedBeforeAnythingIsWritten) {
    TransferFixture t;
    LoopCard drive(LoopCard::Format::Fat32, 64 * kMiB, "BACKUP", t.dir() / "fat");
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    const fs::path clip = t.dir() / "card" / "C0001.MP4";
    fs::create_directories(clip.parent_path());
    { std::ofstream(clip, std::ios::binary); }
    fs::resize_file(clip, 4ull * 1024 * 1024 * 1024 + 1);   // sparse: no 4 GiB to read
    const auto on_the_card = files_below(drive.path());   // the driver shows the label as an entry

    const auto batch = t.start({clip.string()}, {(drive.path() / "Clipuri").string()});
    t.wait_done(batch);

    const auto rows = t.jobs(batch);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "FAILED");
    EXPECT_EQ(rows[0][2], "runtime error: Fișierul are 4294967297 octeți, iar sistemul de fișiere al destinației "
                          "(FAT32) păstrează cel mult 4294967295 octeți într-un fișier: " +
                              (drive.path() / "Clipuri" / "C0001.MP4").string() +
                              " nu poate fi copiat acolo. Alege o destinație formatată exFAT, NTFS sau ext4.");
    EXPECT_EQ(rows[0][3], "0");
    EXPECT_EQ(t.batch_status(batch), "FAILED");
    EXPECT_EQ(files_below(drive.path()), on_the_card);
    EXPECT_FALSE(fs::exists(drive.path() / "Clipuri"));
    EXPECT_EQ(t.slept(), 0ms);
}

TEST(CopyEngine, OnFatThroughFuseADestinationSpeltInOtherCaseIsTheSourcesFolder) {
    TransferFixture t;
    tarnel::testing::FuseImage card(tarnel::testing::FuseImage::Driver::Fat32, 64 * kMiB);
    if (!card.unavailable().empty()) GTEST_SKIP() << card.unavailable();
    const auto source = make_source(card.path() / "DCIM" / "100CANON", "IMG_0001.JPG", kMiB, 80);
    // The driver gives each spelling its own inode number: only asking the folder tells.
    for (const fs::path& folder : {card.path() / "dcim" / "100canon", card.path() / "Dcim" / "100CANON"}) {
        const auto started = try_start(t, {source.source.string()}, {folder.string()});
        EXPECT_NE(refusal_of(started).find("este chiar folderul fișierelor sursă"), std::string::npos)
            << folder << ": " << refusal_of(started);
    }
    EXPECT_EQ(t.sql("SELECT count(*) FROM transfer_batches"), (SqlRows{{"0"}}));
    EXPECT_EQ(read_file(source.source), source.content);
}

// Two cards of one camera model, in two readers, copied into one folder at once: every name that
// the other batch is delivering to is taken, as a file there would be, and also the name whose
// temporary file another process holds.
// Two batches of this process and another instance of the program copy into one folder at once:
// every photo arrives once; a job whose name another instance's copy holds waits for that copy and
// finds it its own, as it would a file already there, instead of adding "(2)" with the same bytes.
TEST(CopyEngine, TwoCardReadersIntoOneFolderAtOnceAllCompleteAsDistinctCopies) {
    TransferFixture t;
    constexpr std::size_t kFiles = 300;
    std::vector<std::string> first_sources, second_sources;
    for (std::size_t i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04zu.JPG", i + 1);
        first_sources.push_back(make_source(t.dir() / "cardA" / "DCIM", name, 8 * 1024 + i, 1000 + i).source.string());
        second_sources.push_back(make_source(t.dir() / "cardB" / "DCIM", name, 8 * 1024 + i, 5000 + i).source.string());
    }
    const fs::path backup = t.dir() / "backup";
    fs::create_directories(backup);
    // Another instance of the program writing the temporary file of one of the names.
    const fs::path held_part = part_of(backup / "IMG_0150.JPG");
    {
        auto made = fileio::open_part_file(held_part);
        ASSERT_TRUE(made) << made.error().error.display();
    }
    int other_instance = ::open(held_part.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(other_instance, LOCK_EX), 0);
    // The other instance copies the first card too: once a job here waits for its copy, that copy
    // is put in place and its temporary file goes.
    std::mutex other_mutex;
    t.sleeper->on_sleep = [&](std::size_t) {
        std::lock_guard lock(other_mutex);
        if (other_instance < 0) return;
        write_file(backup / "IMG_0150.JPG", read_file(first_sources[149]));
        fs::remove(held_part);
        ::close(std::exchange(other_instance, -1));
    };

    const std::string first = t.start(first_sources, {backup.string()});
    const std::string second = t.start(second_sources, {backup.string()});
    t.wait_done(first);
    t.wait_done(second);
    EXPECT_EQ(other_instance, -1) << "no job waited for the other instance's copy";
    if (other_instance >= 0) ::close(other_instance);

    expect_every_copy_is_its_source(t, first);
    expect_every_copy_is_its_source(t, second);
    EXPECT_EQ(t.batch_status(first), "COMPLETED");
    EXPECT_EQ(t.batch_status(second), "COMPLETED");
    std::set<std::string> delivered;
    for (const auto& batch : {first, second})
        for (const auto& row : t.sql("SELECT destination_path FROM transfer_jobs WHERE batch_id = '" + batch + "'"))
            delivered.insert(row[0]);
    EXPECT_EQ(delivered.size(), 2 * kFiles) << "each job has a file of its own";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(backup))
        if (!fileio::is_part_name(entry.path().filename().string())) ++files;
    EXPECT_EQ(files, 2 * kFiles) << "the other instance's copy of the first card's photo is that job's file";
    EXPECT_TRUE(delivered.contains((backup / "IMG_0150.JPG").string()));
    EXPECT_FALSE(fs::exists(held_part));
}

// IMG_0001.JPG already in the folder holds the same bytes as one of two same-named photos: that one
// is done whichever name the batch planned for it, and the other photo takes the next name.
TEST(CopyEngine, TheSamePhotoAtAnyNameTheJobMayTakeAddsNoDuplicate) {
    for (const bool same_first : {true, false}) {
        TransferFixture t;
        const fs::path backup = t.dir() / "backup";
        const auto same = make_source(t.dir() / "card" / "100CANON", "IMG_0001.JPG", 256 * 1024, 81);
        const auto other = make_source(t.dir() / "card" / "101CANON", "IMG_0001.JPG", 256 * 1024, 82);
        fs::create_directories(backup);
        write_file(backup / "IMG_0001.JPG", same.content);
        const auto before = files_in(backup);
        const auto batch = same_first ? t.start({same.source.string(), other.source.string()}, {backup.string()})
                                      : t.start({other.source.string(), same.source.string()}, {backup.string()});
        t.wait_done(batch);
        expect_every_copy_is_its_source(t, batch);
        const auto after = files_in(backup);
        EXPECT_EQ(names(after), (std::vector<std::string>{"IMG_0001 (2).JPG", "IMG_0001.JPG"})) << same_first;
        EXPECT_EQ(after.at("IMG_0001.JPG"), before.at("IMG_0001.JPG")) << "the file there is not rewritten";
        EXPECT_EQ(read_file(backup / "IMG_0001 (2).JPG"), other.content) << same_first;
    }
}

// fusefat has neither the no-replace rename nor hard links: the final name is claimed before the
// move, and a file another program writes there in that gap is kept. The verified copy only moves
// to the next name; it is not copied again.
TEST(CopyEngine, OnFatThroughFuseAFileRacedIntoTheRenameIsKeptAndTheCopyMovesOn) {
    TransferFixture t;
    tarnel::testing::FuseImage drive(tarnel::testing::FuseImage::Driver::Fat32, 64 * kMiB);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    const auto card = make_source(t.dir() / "card", "A001.MOV", 20 * kMiB, 83);
    const fs::path backup = drive.path() / "Backup";
    const std::vector<char> theirs = random_bytes(1000, 84);
    // Read back while it is copied: once for each time the file is copied from its start.
    std::atomic<int> first_chunks_read_back{0};
    std::atomic<int> gaps{0};
    t.manager->hooks.before_read_behind = [&](std::uint64_t offset, std::uint64_t) {
        if (offset == 0) ++first_chunks_read_back;
    };
    t.manager->hooks.in_rename_gap = [&](const fs::path& destination) {
        if (gaps++ == 0) write_file(destination, theirs);
    };
    const auto batch = t.start({card.source.string()}, {backup.string()});
    t.wait_done(batch);
    expect_every_copy_is_its_source(t, batch);
    EXPECT_EQ(destinations(t, batch), std::vector<std::string>{"A001 (2).MOV"});
    EXPECT_EQ(read_file(backup / "A001.MOV"), theirs);
    EXPECT_EQ(first_chunks_read_back.load(), 1) << "the verified copy was copied again";
    EXPECT_EQ(names(files_in(backup)), (std::vector<std::string>{"A001 (2).MOV", "A001.MOV"}));
}

// A temporary file that can never complete is not left on the drive: one of a file too large for
// the drive's file system (here the process's file size limit, which fails the write with EFBIG
// as a FAT32 drive does at 4 GiB), and one of a copy cancelled while its drive was away, once the
// drive is back.
TEST(CopyEngine, ATemporaryFileThatCanNeverCompleteIsRemoved) {
    {
        TransferFixture t;
        const auto big = make_source(t.dir() / "card", "A001.MOV", 24 * kMiB, 85);
        const auto small = make_source(t.dir() / "card", "A002.MOV", kMiB, 86);
        const fs::path backup = t.dir() / "backup";
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = before;
        limited.rlim_cur = 12 * kMiB;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        const auto batch = t.start({big.source.string(), small.source.string()}, {backup.string()});
        t.wait_done(batch);
        (void)::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
        const auto jobs = t.jobs(batch);
        EXPECT_EQ(jobs[0][1], "FAILED");
        EXPECT_NE(jobs[0][2].find("A001.MOV (25165824 octeți) este prea mare pentru sistemul de fișiere"),
                  std::string::npos)
            << jobs[0][2];
        EXPECT_EQ(jobs[1][1], "COMPLETED") << jobs[1][2];
        EXPECT_TRUE(t.warnings().empty()) << "no retry can make it fit";
        EXPECT_EQ(names(files_in(backup)), std::vector<std::string>{"A002.MOV"});
    }
    {
        TransferFixture t;
        LoopExt4 drive(96 * kMiB);
        ASSERT_TRUE(drive.mounted());
        const auto source = make_source(t.dir() / "card", "A001.MOV", 24 * kMiB, 87);
        const fs::path backup = drive.path() / "Backup";
        const fs::path part = part_of(backup / "A001.MOV");
        PendingBatchId batch;
        pause_first_job_at_its_first_progress(t, batch);
        std::size_t pulled_at = 0;
        std::string status_while_gone;
        t.sleeper->on_sleep = [&](std::size_t count) {
            if (pulled_at == 0) {
                pulled_at = count;
                drive.pull_out(part);
                (void)commands::set_transfer_job_paused(*t.manager, batch, job_ids(t, batch)[0], false);
                return;
            }
            if (status_while_gone.empty() && count > pulled_at + 45) {
                status_while_gone = t.jobs(batch)[0][1];
                (void)commands::cancel_transfer(*t.manager, batch);
            }
        };
        batch = t.start({source.source.string()}, {backup.string()});
        t.wait_done(batch);
        EXPECT_EQ(status_while_gone, "WAITING");
        EXPECT_EQ(t.jobs(batch)[0][2], "runtime error: Transfer anulat");
        drive.put_back_renumbered();
        ASSERT_TRUE(drive.mounted());
        const auto deadline = std::chrono::steady_clock::now() + 2min;
        while (fs::exists(part) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(fs::exists(part)) << "the cancelled copy's temporary file is still on the drive";
        EXPECT_TRUE(fs::is_empty(backup));
    }
}

// A copy interrupted on FAT through FUSE is taken up again by the next job to its name and ends
// COMPLETED with the source's bytes, whatever the driver does with the temporary file it left.
TEST(CopyEngine, OnFatThroughFuseAnInterruptedCopyIsTakenUpAndCompletes) {
    TransferFixture t;
    tarnel::testing::FuseImage drive(tarnel::testing::FuseImage::Driver::Fat32, 64 * kMiB);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    const fs::path backup = drive.path() / "Backup";
    fs::create_directories(backup);
    struct Left { const char* name; std::size_t bytes; };
    const Left left[] = {{"A001.MOV", 5 * kMiB}, {"A002.MOV", 6 * kMiB + 5}, {"A003.MOV", 7 * kMiB}, {"A004.MOV", 0}};
    std::vector<std::string> sources;
    std::uint32_t seed = 90;
    for (const auto& l : left) {
        const auto card = make_source(t.dir() / "card", l.name, 6 * kMiB + 5, seed++);
        sources.push_back(card.source.string());
        std::vector<char> prefix(card.content.begin(), card.content.begin() + std::min(l.bytes, card.content.size()));
        prefix.resize(l.bytes, 'x');
        auto part = fileio::open_part_file(part_of(backup / l.name));
        ASSERT_TRUE(part) << part.error().error.display();
        ASSERT_EQ(::write(part->fd.get(), prefix.data(), prefix.size()), static_cast<ssize_t>(prefix.size()));
    }
    const auto batch = t.start(sources, {backup.string()});
    t.wait_done(batch);
    expect_every_copy_is_its_source(t, batch);
    EXPECT_EQ(names(files_in(backup)), (std::vector<std::string>{"A001.MOV", "A002.MOV", "A003.MOV", "A004.MOV"}));
}

namespace {

// A shared folder as a team folder or a backup drive has it (0777, no sticky bit), the user's own
// folder `sub` in it, the other user's link `subL` beside it to `victim`, a folder of the user's
// that he cannot write.
struct SharedFolder {
    fs::path race;
    fs::path sub;
    fs::path link;
    fs::path victim;
    explicit SharedFolder(const fs::path& base)
        : race(base / "race"), sub(race / "sub"), link(race / "subL"), victim(base / "victim") {
        tarnel::testing::make_shared_folder(race, base);
        fs::create_directories(sub);
        fs::create_directories(victim);
        fs::permissions(sub, fs::perms(0755));
        fs::permissions(victim, fs::perms(0755));
        EXPECT_TRUE(tarnel::testing::plant_link(link, victim));
    }
    // The other user swaps the two names in one step.
    void exchange() const {
        EXPECT_TRUE(tarnel::testing::as_other_user([&] {
            return ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
        }));
    }
};

// The batch's every job COMPLETED, each file at its row's path the user's own (root, one name) with
// its source's bytes.
void expect_the_users_copies(TransferFixture& t, const std::string& batch) {
    expect_every_copy_is_its_source(t, batch);
    for (const auto& row : t.sql("SELECT destination_path FROM transfer_jobs WHERE batch_id = '" + batch + "'")) {
        struct stat st {};
        ASSERT_EQ(::lstat(row[0].c_str(), &st), 0) << row[0];
        EXPECT_EQ(st.st_uid, 0u) << row[0];
        EXPECT_EQ(st.st_nlink, 1u) << row[0];
    }
}

}  // namespace

// The other user swaps the destination folder for his link to a folder of the user's as the first
// file is read back: the batch writes through the folder it walked and holds, but delivers nothing
// into a folder no longer at its path; walked again, the path passes his link, which is refused.
// Nothing lands where the link points, nothing is left in the folder moved away, and every job
// says why it failed.
TEST(CopyEngine, ADestinationFolderSwappedForALinkMidBatchGetsNothingThroughTheLink) {
    TransferFixture t;
    const SharedFolder shared(t.dir());
    std::vector<std::string> sources;
    for (int i = 1; i <= 4; ++i)
        sources.push_back(make_source(t.dir() / "card", "V" + std::to_string(i) + ".MOV", 256 * 1024 + i, 300 + i)
                              .source.string());
    int swaps = 0;
    t.manager->hooks.after_flush = [&](const fs::path&) {
        shared.exchange();
        ++swaps;
    };
    const auto batch = t.start(sources, {shared.sub.string()});
    t.wait_done(batch);
    EXPECT_EQ(swaps, 1);
    EXPECT_TRUE(fs::is_empty(shared.victim)) << "a file went through the link";
    // The user's folder, now under the other name.
    EXPECT_TRUE(fs::is_empty(shared.link)) << "a file was left in the folder moved away";
    for (const auto& job : t.jobs(batch)) {
        EXPECT_EQ(job[1], "FAILED");
        EXPECT_EQ(job[2], "runtime error: " + fileio::foreign_link_message(shared.sub, shared.sub));
    }
}

// Another user's lock on a temporary file that an earlier release left readable by all holds the
// job a moment only: it takes the next free name, says why, and ends exact.
TEST(CopyEngine, AnotherUsersLockOnALeftTemporaryFileHoldsTheJobAMomentOnly) {
    TransferFixture t;
    const auto card = make_source(t.dir() / "card", "A001.MOV", 2 * kMiB, 31);
    const auto backup = t.dir() / "backup";
    tarnel::testing::make_shared_folder(backup, t.dir(), 0755);
    const fs::path left = part_of(backup / "A001.MOV");
    {
        auto made = fileio::open_part_file(left);
        ASSERT_TRUE(made) << made.error().error.display();
        ASSERT_EQ(::write(made->fd.get(), "abc", 3), 3);
        ASSERT_EQ(::fchmod(made->fd.get(), 0644), 0);
    }
    tarnel::testing::OtherUserProcess his([&](int report) { tarnel::testing::lock_file(left, report); });
    ASSERT_EQ(his.next_line(), "locked");
    const auto batch = t.start({card.source.string()}, {backup.string()});
    t.wait_done(batch);
    expect_the_users_copies(t, batch);
    EXPECT_EQ(destinations(t, batch), std::vector<std::string>{"A001 (2).MOV"});
    const auto warned = t.warnings();
    EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [](const std::string& line) {
        return line.find("este blocat de procesul altui utilizator") != std::string::npos;
    }));
    EXPECT_TRUE(fs::exists(left)) << "the program's own file, kept for nobody to trip on but not removed under his lock";
}

// A watcher of his sees each temporary file the moment it is made: it is his to open no more than
// to write, so he can lock none of them, and the batch ends exact.
TEST(CopyEngine, AFreshTemporaryFileIsNoOneElsesToOpenOrLock) {
    TransferFixture t;
    const auto files = make_small_files(t.dir() / "card", 8);
    const auto backup = t.dir() / "backup";
    tarnel::testing::make_shared_folder(backup, t.dir(), 0755);
    tarnel::testing::OtherUserProcess his(
        [&](int report) { tarnel::testing::lock_each_new_temporary_file(backup, report); });
    ASSERT_EQ(his.next_line(), "watching");
    const auto batch = t.start(files.sources, {backup.string()});
    t.wait_done(batch);
    expect_the_users_copies(t, batch);
    EXPECT_EQ(his.told_so_far(), "");
}

// What the other user puts at the temporary name once the copy is written (his own file renamed
// over it, or his link) is his name, not the copy: the job delivers its own file under the next
// name, never his, and his file stays as he left it.
TEST(CopyEngine, AnotherUsersFileOrLinkAtTheTemporaryNameIsNeverDelivered) {
    enum class Plant { FileAtFullSize, LinkBeforeTheJob };
    for (const Plant plant : {Plant::FileAtFullSize, Plant::LinkBeforeTheJob}) {
        TransferFixture t;
        const SharedFolder shared(t.dir());
        const auto card = make_source(t.dir() / "card", "V1.MOV", 3 * kMiB + 7, 310);
        const fs::path part = part_of(shared.race / "V1.MOV");
        // His own copy of the same bytes: only whose file it is tells it from the copy.
        const std::string evil(card.content.begin(), card.content.end());
        if (plant == Plant::LinkBeforeTheJob) {
            write_file(shared.victim / "photo", {'k', 'e', 'e', 'p'});
            ASSERT_TRUE(tarnel::testing::plant_link(part, shared.victim / "photo"));
        } else {
            t.manager->hooks.after_flush = [&, once = false](const fs::path& written) mutable {
                if (std::exchange(once, true)) return;
                EXPECT_EQ(written, part);
                EXPECT_TRUE(tarnel::testing::as_other_user([&] {
                    const fs::path his = shared.race / "his";
                    const int fd = ::open(his.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                    const bool ok = fd >= 0 && ::write(fd, evil.data(), evil.size()) == static_cast<ssize_t>(evil.size());
                    if (fd >= 0) ::close(fd);
                    return ok && ::rename(his.c_str(), written.c_str()) == 0;
                }));
            };
        }
        const auto batch = t.start({card.source.string()}, {shared.race.string()});
        t.wait_done(batch);
        const std::string what = plant == Plant::LinkBeforeTheJob ? "link" : "file";
        expect_the_users_copies(t, batch);
        EXPECT_EQ(destinations(t, batch), std::vector<std::string>{"V1 (2).MOV"}) << what;
        EXPECT_FALSE(fs::exists(shared.race / "V1.MOV")) << what;
        struct stat st {};
        ASSERT_EQ(::lstat(part.c_str(), &st), 0) << what;
        EXPECT_EQ(st.st_uid, tarnel::testing::kOtherUid) << what << ": his name is left to him";
        if (plant == Plant::LinkBeforeTheJob) {
            EXPECT_EQ(read_file(shared.victim / "photo"), (std::vector<char>{'k', 'e', 'e', 'p'}));
        }
    }
}

// A run killed between the link of a delivered file and the removal of its temporary name (the
// final move through ntfs-3g, which has no no-replace rename) leaves that name as a second name
// of the photo. The user renames the photo and copies another of the same name later: the copy
// never resumes into the photo's second name, and the photo stays as it was.
TEST(CopyEngine, ATemporaryNameLeftAsASecondNameOfADeliveredPhotoIsNeverResumedInto) {
    TransferFixture t;
    tarnel::testing::FuseImage ntfs(tarnel::testing::FuseImage::Driver::Ntfs, 64 * kMiB);
    struct Where { const char* name; fs::path folder; };
    std::vector<Where> where = {{"local", t.dir() / "backup"}};
    if (ntfs.unavailable().empty()) where.push_back({"NTFS (ntfs-3g)", ntfs.path() / "Backup"});
    else std::cout << "[  SKIPPED ] NTFS: " << ntfs.unavailable() << "\n";
    std::uint32_t seed = 320;
    for (const auto& w : where) {
        fs::create_directories(w.folder);
        const auto photo = random_bytes(55188 + 4096, seed++);
        write_file(w.folder / "IMG_0001.JPG", photo);
        // As the killed run left it: the photo in place, its temporary name a second name of it.
        ASSERT_EQ(::link((w.folder / "IMG_0001.JPG").c_str(), part_of(w.folder / "IMG_0001.JPG").c_str()), 0) << w.name;
        fs::rename(w.folder / "IMG_0001.JPG", w.folder / "Vacanta.JPG");
        const auto other = make_source(t.dir() / ("card" + std::to_string(seed)), "IMG_0001.JPG", 80000, seed);
        ++seed;
        const auto batch = t.start({other.source.string()}, {w.folder.string()});
        t.wait_done(batch);
        expect_every_copy_is_its_source(t, batch);
        EXPECT_EQ(read_file(w.folder / "Vacanta.JPG"), photo) << w.name << ": the photo was written into";
        EXPECT_EQ(read_file(w.folder / "IMG_0001.JPG"), other.content) << w.name;
        EXPECT_EQ(names(files_in(w.folder)), (std::vector<std::string>{"IMG_0001.JPG", "Vacanta.JPG"})) << w.name;
    }
}

// A run killed between the claim of the final name and the move (exFAT through FUSE: no
// no-replace rename, no links) leaves an empty file of the photo's name beside its temporary file.
// The next job to that name finishes the move when the temporary file is the source's verified
// copy, and otherwise removes the claim and copies anew: no empty file stays, and no second copy.
TEST(CopyEngine, AClaimLeftBeforeTheMoveIsFinishedOrRemovedByTheNextJob) {
    TransferFixture t;
    LoopExfat drive(64 * kMiB);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    struct Case { const char* name; bool part_is_the_copy; };
    const Case cases[] = {{"the verified copy beside it", true}, {"other bytes beside it", false}};
    std::uint32_t seed = 330;
    for (const auto& c : cases) {
        const fs::path backup = drive.path() / ("Backup" + std::to_string(seed));
        fs::create_directories(backup);
        const auto card = make_source(t.dir() / ("card" + std::to_string(seed)), "IMG_0002.JPG", 6 * kMiB + 3, seed);
        ++seed;
        {
            auto part = fileio::open_part_file(part_of(backup / "IMG_0002.JPG"));
            ASSERT_TRUE(part) << part.error().error.display();
            const auto bytes = c.part_is_the_copy ? card.content : random_bytes(card.content.size(), seed++);
            ASSERT_EQ(::write(part->fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        write_file(backup / "IMG_0002.JPG", {});
        const auto batch = t.start({card.source.string()}, {backup.string()});
        t.wait_done(batch);
        expect_every_copy_is_its_source(t, batch);
        EXPECT_EQ(destinations(t, batch), std::vector<std::string>{"IMG_0002.JPG"}) << c.name;
        EXPECT_EQ(names(files_in(backup)), std::vector<std::string>{"IMG_0002.JPG"}) << c.name;
    }
}

namespace {

// The copy engine in a child process (copy_until_gap) copying `source` into `folder`, stopped
// inside its delivery at `step`.
class StoppedCopy : public tarnel::testing::StoppedDelivery {
public:
    StoppedCopy(const std::string& step, const fs::path& source, const fs::path& folder)
        : StoppedDelivery(COPY_UNTIL_GAP, step, source, folder) {}
};

}  // namespace

// The same left claim, made by a real kill: a copy killed between the claim of its name and the
// move onto it, on exFAT through FUSE (no hard links, no no-replace rename), leaves an empty
// file under the photo's name and the verified copy beside it. The next batch for that name
// finishes the copy: no empty file is left, and no second copy.
TEST(CopyEngine, ACopyKilledBetweenItsClaimAndItsMoveIsFinishedByTheNextBatch) {
    TransferFixture t;
    LoopExfat drive(64 * kMiB);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    const auto card = make_source(t.dir() / "card", "IMG_0002.JPG", 6 * kMiB + 3, 340);
    const fs::path backup = drive.path() / "Backup";
    const fs::path photo = backup / "IMG_0002.JPG";
    {
        StoppedCopy copy("claimed", card.source, backup);
        ASSERT_EQ(copy.step(), "claimed " + photo.string());
        ASSERT_TRUE(copy.kill());
    }
    ASSERT_TRUE(fs::exists(photo));
    ASSERT_EQ(fs::file_size(photo), 0u) << "the kill left no claim";
    ASSERT_EQ(read_file(part_of(photo)), card.content) << "the kill left no verified copy";

    const auto batch = t.start({card.source.string()}, {backup.string()});
    t.wait_done(batch);
    expect_every_copy_is_its_source(t, batch);
    EXPECT_EQ(destinations(t, batch), std::vector<std::string>{"IMG_0002.JPG"});
    EXPECT_EQ(names(files_in(backup)), std::vector<std::string>{"IMG_0002.JPG"});
}

// A copy killed between the link of its final name and the removal of its temporary one, on NTFS
// through ntfs-3g, leaves the photo under both names. The user renames the photo and copies
// another of its name into the folder: the temporary name the next job finds is the renamed
// photo's second name, and whatever the new photo's size, the renamed one keeps its bytes.
TEST(CopyEngine, APhotoLeftUnderItsTemporaryNameByAKillKeepsItsBytesWhenItsNameIsCopiedAgain) {
    TransferFixture t;
    tarnel::testing::FuseImage drive(tarnel::testing::FuseImage::Driver::Ntfs, 96 * kMiB);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    constexpr std::size_t kFirst = 3 * kMiB + 5;
    struct Case { const char* name; std::size_t size; };
    const Case cases[] = {{"of the same size", kFirst}, {"larger", 5 * kMiB + 1}, {"smaller", kMiB - 3}};
    std::uint32_t seed = 350;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("the new photo ") + c.name);
        const auto first = make_source(t.dir() / ("first" + std::to_string(seed)), "IMG_0003.JPG", kFirst, seed);
        const auto next = make_source(t.dir() / ("next" + std::to_string(seed)), "IMG_0003.JPG", c.size, seed + 1);
        seed += 2;
        const fs::path backup = drive.path() / ("Backup" + std::to_string(seed));
        const fs::path photo = backup / "IMG_0003.JPG";
        const fs::path renamed = backup / "Vacanta.JPG";
        {
            StoppedCopy copy("linked", first.source, backup);
            ASSERT_EQ(copy.step(), "linked " + photo.string());
            ASSERT_TRUE(copy.kill());
        }
        struct stat left {};
        ASSERT_EQ(::stat(part_of(photo).c_str(), &left), 0) << "the kill left no temporary name";
        ASSERT_EQ(left.st_nlink, 2u) << "the kill left the photo under one name";
        fs::rename(photo, renamed);

        const auto batch = t.start({next.source.string()}, {backup.string()});
        t.wait_done(batch);
        expect_every_copy_is_its_source(t, batch);
        EXPECT_EQ(destinations(t, batch), std::vector<std::string>{"IMG_0003.JPG"});
        EXPECT_EQ(read_file(renamed), first.content) << "the renamed photo was written over";
        EXPECT_EQ(names(files_in(backup)), (std::vector<std::string>{"IMG_0003.JPG", "Vacanta.JPG"}));
    }
}

// The folder is changed as the third of six files is read back, or while the first is paused:
// every job COMPLETED at once at its path, each file there, nothing waited for, and nothing the
// batch wrote after the change went into the folder renamed.
TEST(CopyEngine, ADestinationFolderRenamedOrDeletedMidBatchGetsEveryLaterFileAtItsPath) {
    using tarnel::testing::FolderChange;
    struct Case { FolderChange change; bool while_paused; const char* shown; };
    const Case cases[] = {
        {FolderChange::RenamedAndMadeAgain, false, "renamed, a new folder made at its path"},
        {FolderChange::Deleted, false, "deleted"},
        {FolderChange::SwappedByAnotherUser, false, "renamed by another user, his folder at its path"},
        {FolderChange::DeletedAndMadeAgain, true, "deleted and made anew during a pause"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        TransferFixture t;
        const fs::path shared = t.dir() / "shared";
        tarnel::testing::make_shared_folder(shared, t.dir());
        const fs::path hold = shared / "hold3";
        const fs::path renamed = shared / "hold3-old";
        std::vector<std::string> sources;
        for (int i = 1; i <= 6; ++i)
            sources.push_back(make_source(t.dir() / "card", "IMG_00" + std::to_string(i) + ".JPG",
                                          (i == 1 && c.while_paused ? 12 * kMiB : 256 * 1024) + i, 400 + i)
                                  .source.string());
        PendingBatchId batch;
        std::atomic<int> flushed{0};
        if (c.while_paused) {
            pause_first_job_at_its_first_progress(t, batch);
            t.sleeper->on_sleep = [&, done = false](std::size_t) mutable {
                if (std::exchange(done, true)) return;
                EXPECT_TRUE(tarnel::testing::change_folder(c.change, hold, renamed));
                (void)commands::set_transfer_job_paused(*t.manager, batch, job_ids(t, batch)[0], false);
            };
        } else {
            t.manager->hooks.after_flush = [&](const fs::path&) {
                if (++flushed == 3) {
                    EXPECT_TRUE(tarnel::testing::change_folder(c.change, hold, renamed));
                }
            };
        }
        batch = t.start(sources, {hold.string()});
        t.wait_done(batch);

        EXPECT_EQ(t.batch_status(batch), "COMPLETED");
        // Each file where its row says, but those delivered before the change: they went with
        // the folder.
        for (const auto& row : t.sql("SELECT status, source_path, destination_path, COALESCE(error_message, '') "
                                     "FROM transfer_jobs WHERE batch_id = '" + std::string(batch) + "' ORDER BY rowid")) {
            EXPECT_EQ(row[0], "COMPLETED") << row[2] << ": " << row[3];
            const fs::path at(row[2]);
            EXPECT_EQ(at.parent_path(), hold);
            const bool went_with_it = !c.while_paused && (at.filename() == "IMG_001.JPG" || at.filename() == "IMG_002.JPG");
            if (!went_with_it) {
                EXPECT_EQ(read_file(at), read_file(row[1])) << row[2];
            } else if (fs::exists(renamed)) {
                EXPECT_EQ(read_file(renamed / at.filename()), read_file(row[1])) << row[2];
            }
        }
        const auto s = stages(t);
        EXPECT_EQ(std::find(s.begin(), s.end(), "Aștept conexiunea…"), s.end()) << "a job waited for the drive";
        EXPECT_LT(t.slept(), 1s);
        for (const auto& w : t.warnings()) EXPECT_EQ(w.find("Unitatea destinației"), std::string::npos) << w;
        const std::vector<std::string> before_the_change{"IMG_001.JPG", "IMG_002.JPG"};
        const std::vector<std::string> after_the_change{"IMG_003.JPG", "IMG_004.JPG", "IMG_005.JPG", "IMG_006.JPG"};
        std::vector<std::string> all = before_the_change;
        all.insert(all.end(), after_the_change.begin(), after_the_change.end());
        if (c.while_paused) {
            EXPECT_EQ(names(files_in(hold)), all);
        } else {
            EXPECT_EQ(names(files_in(hold)), after_the_change);
            if (fs::exists(renamed)) {
                EXPECT_EQ(names(files_in(renamed)), before_the_change);
            }
        }
    }
}

// A live USB system's overlay, its layers on two file systems: copies into a folder of the
// read-only layer and into one the copy makes both complete, and each file is its source.
TEST(CopyEngine, CopiesOntoAnOverlayOfTwoFileSystemsComplete) {
    TransferFixture t;
    tarnel::testing::OverlayOnTwoFileSystems overlay;
    ASSERT_TRUE(overlay.mounted());
    std::vector<std::string> sources;
    for (int i = 1; i <= 3; ++i)
        sources.push_back(make_source(t.dir() / "card", "C00" + std::to_string(i) + ".MOV", (i == 3 ? 9 * kMiB : 300 * 1024) + i,
                                      500 + i)
                              .source.string());
    for (const fs::path& folder : {overlay.lower_folder(), overlay.path() / "Nou" / "Zi1"}) {
        SCOPED_TRACE(folder);
        const auto batch = t.start(sources, {folder.string()});
        t.wait_done(batch);
        expect_every_copy_is_its_source(t, batch);
        EXPECT_EQ(names(files_in(folder)), (std::vector<std::string>{"C001.MOV", "C002.MOV", "C003.MOV"}));
    }
}
