#pragma once
// A download batch's files, each one job on the blocking pool (its downloads block, pauses
// included), at most clamp(processors / 2, 2, 6) of a batch at a time and started in list
// order. A job's end hands its permit to the next job; the last one to end writes the batch's
// final status, announces it and takes the batch out of the registry, so no thread waits on
// the batch meanwhile.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "db/database.hpp"
#include "drive/demo_provider.hpp"
#include "drive/drive_client.hpp"
#include "jobs/control.hpp"
#include "jobs/progress.hpp"

namespace tarnel::transfer { class TransferManager; }

namespace tarnel::cloud {

// One file of a download batch: where it is at the provider, where it goes below the chosen
// folder (sanitised names joined by "/"), and what the listing said of it.
struct DownloadTarget {
    std::string remote_path;
    std::string relative_path;
    std::optional<std::string> drive_file_id;
    std::optional<std::string> listing_hash;
    // Why the file is refused without a request: Google Docs, Sheets and Slides documents have
    // no bytes to download, and a shortcut only points at another item.
    std::optional<std::string> google_native;
    std::uint64_t size = 0;
};

inline constexpr const char* kGoogleNativeText =
    "Fișier Google Docs/Sheets/Slides: nu are conținut binar de descărcat";
inline constexpr const char* kShortcutText =
    "Scurtătură Google Drive: scurtăturile nu se descarcă; descarcă fișierul sau folderul la care trimite";

struct DownloadBatchRun;
using DownloadJobBody = std::function<void(const DownloadBatchRun& run, const db::TransferJob& job,
                                           const DownloadTarget& target)>;

struct DownloadBatchRun {
    app::App* app = nullptr;
    std::vector<std::pair<db::TransferJob, DownloadTarget>> jobs;
    std::string batch_id;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<drive::DriveClient> drive;
    std::shared_ptr<drive::DemoProvider> demo;
    std::shared_ptr<const db::CloudInstance> instance;
    std::shared_ptr<jobs::BatchProgress> progress;
    std::shared_ptr<jobs::CancelFlag> cancel;
    std::shared_ptr<jobs::TransferControl> control;
    // Holds the batch's registry entry; none in tests that register nothing.
    std::shared_ptr<transfer::TransferManager> transfers;
    bool is_drive = false;
    // The machine's count when not given.
    std::optional<long> online_processors;
    // run_download_job unless a test puts a stand-in here.
    DownloadJobBody job;
};

// Cancelled or nothing completed: FAILED; nothing failed: COMPLETED; else PARTIAL.
[[nodiscard]] db::BatchStatus download_batch_status(bool cancelled, std::uint64_t completed, std::uint64_t failed);

// Starts the batch's first jobs and returns; the batch ends on its own.
void run_download_batch(DownloadBatchRun run);

}  // namespace tarnel::cloud
