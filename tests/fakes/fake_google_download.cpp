/*
 * Serves stored content over HTTP, whole or from a requested offset, and lets a test hold requests
 * at a gate, script faults and run an action partway through a body. The setters change shared
 * state under mutex_. serve_media logs the range, waits at the gate and takes its content, fault
 * and trigger under that same lock, then builds the reply without it. The body callbacks work from
 * captured values alone, so later setter calls don't alter a response already under way. Faults
 * and triggers must be set before the request they are meant for gets past the gate.
 */
#include <algorithm>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "fakes/fake_google.hpp"

namespace tarnel::testing {

namespace {

constexpr std::size_t kMediaPiece = 256 * 1024;

// Only the open-ended form matches: "bytes=100-" gives 100, while "bytes=0-99", "bytes=-5" and a
// missing header give nullopt, which serve_media treats as a request for the whole content.
std::optional<std::uint64_t> range_start(const std::string& header) {
    static const std::regex open_range(R"(bytes=(\d+)-)");
    std::smatch m;
    if (!std::regex_match(header, m, open_range)) return std::nullopt;
    return std::stoull(m[1]);
}

}  // namespace

void FakeGoogle::set_media(const std::string& id, std::string content) {
    std::lock_guard lock(mutex_);
    // The map entry gets a new pointer instead of edited bytes, so a download in progress finishes
    // with the content it started on.
    media_[id] = std::make_shared<const std::string>(std::move(content));
}

// Faults join the end of the queue and are used up one a request, in order, whichever file is
// asked for.
void FakeGoogle::script_media(std::vector<MediaFault> faults) {
    std::lock_guard lock(mutex_);
    for (auto& fault : faults) media_faults_.push_back(std::move(fault));
}

// Holds one pending action; a second call replaces it. An empty id accepts any file. `at` counts
// from the start of the response body, so with "bytes=1000-" an `at` of 500 is reached at file
// byte 1500.
void FakeGoogle::on_media_bytes(std::uint64_t at, std::function<void()> action, std::string id) {
    std::lock_guard lock(mutex_);
    media_trigger_at_ = at;
    media_trigger_ = std::move(action);
    media_trigger_id_ = std::move(id);
}

void FakeGoogle::close_media_gate() {
    std::lock_guard lock(mutex_);
    media_gate_closed_ = true;
}

// Passes add up and are spent only while the gate is closed, so they may be granted before the
// requests arrive. All waiters wake, and those that find no pass left go back to waiting.
void FakeGoogle::let_media_through(std::size_t requests) {
    std::lock_guard lock(mutex_);
    media_passes_ += requests;
    media_gate_.notify_all();
}

// Listed in order of arrival, with an empty string for a request without a Range header. Requests
// that ended in an error count too.
std::vector<std::string> FakeGoogle::media_ranges(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [file, range] : media_ranges_)
        if (file == id) out.push_back(range);
    return out;
}

void FakeGoogle::serve_media(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const std::string range_header = req.get_header_value("Range");
    // The server library would apply the range itself, also to an error's body (as 416); this
    // fake decides every header on its own.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::shared_ptr<const std::string> content;
    std::optional<MediaFault> fault;
    std::uint64_t trigger_at = 0;
    std::function<void()> trigger;
    {
        std::unique_lock lock(mutex_);
        media_ranges_.emplace_back(id, range_header);
        const std::size_t waiting = ++media_waiting_;
        std::size_t most = max_media_waiting_.load();
        // Raises the recorded peak without ever lowering it; a failed exchange reloads `most`, and
        // the loop ends once another value is at least as high.
        while (waiting > most && !max_media_waiting_.compare_exchange_weak(most, waiting)) {}
        // Bounded, so a test that forgets to open the gate still ends.
        media_gate_.wait_for(lock, std::chrono::seconds(60), [&] { return !media_gate_closed_ || media_passes_ > 0; });
        // Reached without a pass only after the timeout; the added pass keeps the decrement below
        // from going under zero.
        if (media_gate_closed_ && media_passes_ == 0) ++media_passes_;
        if (media_gate_closed_) --media_passes_;
        --media_waiting_;
        if (auto it = media_.find(id); it != media_.end()) content = it->second;
        // Taken before the content check, so a request for an unknown file uses up a fault as
        // well.
        if (!media_faults_.empty()) {
            fault = std::move(media_faults_.front());
            media_faults_.pop_front();
        }
        if (media_trigger_id_.empty() || media_trigger_id_ == id) {
            trigger_at = media_trigger_at_;
            // Clearing it here gives the action to a single request, even if that request's body
            // never reaches the mark.
            trigger = std::exchange(media_trigger_, nullptr);
        }
    }
    if (!content) {
        res.status = 404;
        res.set_content(R"({"error":{"code":404,"message":"File not found"}})", "application/json");
        return;
    }
    if (fault && fault->status != 0) {
        res.status = fault->status;
        res.set_content(fault->body, "application/json; charset=UTF-8");
        return;
    }

    const std::uint64_t size = content->size();
    const auto asked = range_start(range_header);
    const bool whole = !asked || (fault && fault->whole);
    if (!whole && *asked >= size) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
    }
    std::uint64_t from = whole ? 0 : *asked;
    // Answers from another offset than the one asked for, and says so: with 1000 bytes, 400 asked
    // and 300 scripted, the header reads "bytes 300-999/1000" and 700 bytes follow.
    if (fault && fault->range_start) from = *fault->range_start;
    res.status = whole && !(fault && fault->range_start) ? 200 : 206;
    if (res.status == 206) res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, size - 1, size));

    const std::uint64_t length = size - from;
    const std::uint64_t drop_after = fault && fault->drop_after ? *fault->drop_after : length;
    const std::uint64_t sent_limit =
        fault && fault->end_short_by ? length - std::min(length, *fault->end_short_by) : length;
    const bool corrupt = fault && fault->corrupt;
    // Sends the body from `offset` (relative to `from`), one piece a call.
    auto send = [content, from, drop_after, sent_limit, corrupt, trigger_at, trigger](std::size_t offset,
                                                                                        httplib::DataSink& sink) {
        if (offset >= drop_after) return false;
        // Stops exactly at the drop point. With drop_after at 300 KiB the pieces are 256 KiB and
        // 44 KiB, and the next call returns false, which breaks the connection.
        const std::size_t n = std::min<std::uint64_t>({kMediaPiece, sent_limit - offset, drop_after - offset});
        const char* data = content->data() + from + offset;
        bool ok = true;
        if (corrupt && offset == 0 && n > 0) {
            // Changed in a copy, since the content is shared with other requests.
            std::string changed(data, n);
            changed[0] = static_cast<char>(changed[0] ^ 0x5A);
            ok = sink.write(changed.data(), n);
        } else {
            ok = sink.write(data, n);
        }
        // The mark lies in just one piece, so the action runs once, after that piece was written.
        // mutex_ is not held here, so the action may call the setters.
        if (trigger && offset < trigger_at && offset + n >= trigger_at) trigger();
        return ok;
    };
    // Chunked encoding announces no length, so the shortened body ends like a complete one; under
    // a Content-Length the client would notice the missing bytes.
    if (fault && fault->end_short_by) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [send, sent_limit](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset >= sent_limit) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return send(offset, sink);
                                         });
        return;
    }
    res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                             [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return send(offset, sink);
                             });
}

}  // namespace tarnel::testing
