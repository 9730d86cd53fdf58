#include "cloud/speedtest/progress.hpp"

#include <algorithm>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnel::cloud::speedtest {

namespace {

// What the ticker shares with the phase. It holds the shell rather than the application
// handle: a last tick may still be queued while the application is torn down.
struct Ticker {
    Ticker(app::App& app, SpeedTestPhase phase, std::uint64_t total)
        : shell(app.shell), phase(phase), total(total) {}

    platform::Shell& shell;
    const SpeedTestPhase phase;
    const std::uint64_t total;
    const std::shared_ptr<std::atomic<std::int64_t>> counter = std::make_shared<std::atomic<std::int64_t>>(0);
    const std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point start;
    std::mutex mutex;
    std::condition_variable stopped;
};

void emit_speed_test_progress(const Ticker& ticker) {
    const auto elapsed = std::chrono::steady_clock::now() - ticker.start;
    const double seconds = elapsed.count() > 0 ? std::chrono::duration<double>(elapsed).count() : 0.0;
    (void)ticker.shell.emit(kEventSpeedTestProgress,
                            to_json(speed_test_progress(ticker.phase, ticker.counter->load(), ticker.total, seconds)));
}

// One event at once, then one a tick until the stop; a stop wakes it at once and nothing
// follows it.
void speed_test_ticker(const std::shared_ptr<Ticker>& ticker) {
    ticker->start = std::chrono::steady_clock::now();
    emit_speed_test_progress(*ticker);
    std::unique_lock lock(ticker->mutex);
    while (!ticker->stopped.wait_for(lock, kTickInterval, [&] { return ticker->stop->load(); })) {
        lock.unlock();
        emit_speed_test_progress(*ticker);
        lock.lock();
    }
}

}  // namespace

std::string_view phase_text(SpeedTestPhase phase) {
    switch (phase) {
        case SpeedTestPhase::Latency: return "latency";
        case SpeedTestPhase::UploadSingle: return "upload-single";
        case SpeedTestPhase::UploadParallel: return "upload-parallel";
        case SpeedTestPhase::Download: return "download";
        case SpeedTestPhase::Cleanup: return "cleanup";
    }
    return "latency";
}

Json to_json(const SpeedTestProgress& progress) {
    Json json = Json::object();
    json["phase"] = phase_text(progress.phase);
    json["bytesDone"] = progress.bytes_done;
    json["bytesTotal"] = progress.bytes_total;
    json["speedBytesPerSec"] = progress.speed_bytes_per_sec;
    return json;
}

SpeedTestProgress speed_test_progress(SpeedTestPhase phase, std::int64_t counted, std::uint64_t total,
                                      double elapsed_seconds) {
    const std::uint64_t done = counted > 0 ? static_cast<std::uint64_t>(counted) : 0;
    return SpeedTestProgress{
        .phase = phase,
        .bytes_done = std::min(total, done),
        .bytes_total = total,
        .speed_bytes_per_sec = elapsed_seconds > 0 ? static_cast<double>(done) / elapsed_seconds : 0.0,
    };
}

SpeedTestReporter start_speed_test_reporter(app::App& app, SpeedTestPhase phase, std::uint64_t total) {
    auto ticker = std::make_shared<Ticker>(app, phase, total);
    auto counter = ticker->counter;
    // Its own thread, joined at the stop: a tick never waits behind the work it reports on, and
    // never outlives the phase.
    auto thread = std::make_shared<std::thread>([ticker] { speed_test_ticker(ticker); });
    auto stopper = [ticker, thread] {
        {
            std::lock_guard lock(ticker->mutex);
            ticker->stop->store(true);
        }
        ticker->stopped.notify_all();
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
    };
    return SpeedTestReporter(std::move(stopper), [counter](std::int64_t delta) { counter->fetch_add(delta); });
}

}  // namespace tarnel::cloud::speedtest
