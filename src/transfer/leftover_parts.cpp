/*
 * Queues part files whose drive is away and deletes them from a detached thread once that drive is
 * found again. remove_part_when_back adds an entry and starts the thread if none is looking; the
 * thread polls until the queue is empty, then ends. Both share one queue and flag under a mutex.
 */
#include "transfer/leftover_parts.hpp"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fileio/attempt_files.hpp"
#include "platform/clock.hpp"

namespace tarnel::transfer {

namespace {

using namespace std::chrono_literals;

struct Leftover {
    std::string part_path;
    DestinationDrive drive;
};

struct Leftovers {
    std::mutex mutex;
    std::vector<Leftover> waiting;
    bool looking = false;
};

Leftovers& leftovers() {
    static Leftovers* all = new Leftovers();   // outlives every thread that looks, to the process's end
    return *all;
}

void look_for_drives() {
    auto& all = leftovers();
    const auto sleeper = platform::real_sleeper();
    fileio::MediumFinder media;
    while (true) {
        sleeper->sleep_for(2s);
        std::vector<Leftover> pending;
        {
            std::lock_guard lock(all.mutex);
            // Taking the whole queue lets the drive checks and deletions run unlocked, so callers
            // can add entries meanwhile.
            pending.swap(all.waiting);
        }
        std::vector<Leftover> still_away;
        for (auto& leftover : pending) {
            if (destination_on_drive(leftover.part_path, leftover.drive, media)) fileio::remove_part_file(leftover.part_path);
            else still_away.push_back(std::move(leftover));
        }
        std::lock_guard lock(all.mutex);
        for (auto& leftover : still_away) all.waiting.push_back(std::move(leftover));
        // Test and flag change share one lock: an entry queued before is seen here, one queued
        // after starts a new thread.
        if (all.waiting.empty()) {
            all.looking = false;
            return;
        }
    }
}

}  // namespace

void remove_part_when_back(std::string part_path, DestinationDrive drive) {
    auto& all = leftovers();
    std::lock_guard lock(all.mutex);
    all.waiting.push_back({std::move(part_path), std::move(drive)});
    if (all.looking) return;
    try {
        std::thread(look_for_drives).detach();
        all.looking = true;
    } catch (const std::system_error&) {
        // Without a thread the file stays, as it would have; a later copy to its name resumes it.
    }
}

}  // namespace tarnel::transfer
