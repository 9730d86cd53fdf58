/*
 * Answers downloads of stored files with generated bytes, reports the account's email, and refuses
 * uploads by name, with hooks that run a test's action at a chosen moment. The setters and the
 * about route lock mutex_ themselves. answer_media touches the same shared state without locking,
 * so its caller must hold mutex_; its body callback runs later on copies and needs no lock.
 */
#include <algorithm>
#include <cstring>

#include <httplib.h>

#include "fakes/fake_google.hpp"
#include "util/json.hpp"

namespace tarnel::testing {

namespace {

constexpr std::size_t kMediaPiece = 64 * 1024;

// Built once and never freed, so the pointer stays valid for callbacks that outlive their handler.
// The bytes wrap modulo 256: 7, 138, 13 and so on.
const char* media_pattern() {
    static const auto* pattern = [] {
        auto* bytes = new char[kMediaPiece];
        for (std::size_t i = 0; i < kMediaPiece; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
        return bytes;
    }();
    return pattern;
}

}  // namespace

void FakeGoogle::script_stored_media(std::vector<StoredMediaFault> faults) {
    std::lock_guard lock(mutex_);
    for (auto& fault : faults) stored_media_faults_.push_back(fault);
}

// The action is not used up: each response started while it is set runs it on crossing `at`, until
// another call replaces it.
void FakeGoogle::on_stored_media_bytes(std::uint64_t at, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    stored_media_trigger_at_ = at;
    stored_media_trigger_ = std::move(action);
}

void FakeGoogle::set_account_email(std::string email) {
    std::lock_guard lock(mutex_);
    account_email_ = std::move(email);
}

void FakeGoogle::on_about(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    about_hook_ = std::move(action);
}

void FakeGoogle::refuse_uploads_named(const std::string& suffix, Reply reply) {
    std::lock_guard lock(mutex_);
    refused_names_.emplace_back(suffix, std::move(reply));
}

// True means res is already filled in and the caller must stop there. The earliest added suffix
// that matches wins, and entries stay in force for later uploads.
bool FakeGoogle::refuse_named_upload(const std::string& name, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    for (const auto& [suffix, reply] : refused_names_) {
        if (!name.ends_with(suffix)) continue;
        res.status = reply.status;
        res.set_content(reply.body, "application/json; charset=UTF-8");
        return true;
    }
    return false;
}

void FakeGoogle::answer_media(const File& file, httplib::Response& res) {
    std::optional<StoredMediaFault> fault;
    if (!stored_media_faults_.empty()) {
        fault = stored_media_faults_.front();
        stored_media_faults_.pop_front();
    }
    // The size is kept as a decimal string; a file without one gets an empty body.
    const std::uint64_t size = file.size ? std::stoull(*file.size) : 0;
    // serve_only also lowers the announced length, so the short body looks complete, while
    // drop_after breaks off a longer one. For 1000 bytes, serve_only 400 announces 400; drop_after
    // 400 announces 1000 and fails after 400.
    const std::uint64_t length = fault && fault->serve_only ? std::min(*fault->serve_only, size) : size;
    const std::uint64_t cut = fault && fault->drop_after ? *fault->drop_after : length;
    const std::uint64_t trigger_at = stored_media_trigger_at_;
    const std::function<void()> trigger = stored_media_trigger_;
    res.status = 200;
    res.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [cut, trigger_at, trigger](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
            if (offset >= cut) return false;
            // The check above keeps cut - offset from wrapping. Each piece starts at the pattern's
            // first byte, whatever its offset.
            const std::size_t n = std::min({left, kMediaPiece, static_cast<std::size_t>(cut - offset)});
            if (!sink.write(media_pattern(), n)) return false;
            if (trigger && offset < trigger_at && offset + n >= trigger_at) trigger();
            return true;
        });
}

void FakeGoogle::install_speedtest_routes() {
    server_->Get("/drive/v3/about", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // Copied so that it runs outside the lock and may call methods that take mutex_. It
            // comes before authorize, so it can still affect that check.
            hook = about_hook_;
        }
        if (hook) hook();
        if (!authorize(req, res)) return;
        Json about = {{"kind", "drive#about"}};
        if (req.get_param_value("fields").find("user") != std::string::npos) {
            std::lock_guard lock(mutex_);
            // Replaces the whole object, so a reply with the user has no "kind".
            about = {{"user", {{"emailAddress", account_email_}}}};
        }
        res.status = 200;
        res.set_content(about.dump(), "application/json; charset=UTF-8");
    });
}

}  // namespace tarnel::testing
