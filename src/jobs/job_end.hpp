#pragma once
// The end of one job of a batch (an upload of a copy batch, a file of a download batch): its row
// written COMPLETED or FAILED, counted in the batch and announced, once. The batch's final status
// counts the jobs that ended here, so a job must end here whatever way it stops.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "jobs/progress.hpp"

namespace tarnel::db { class Database; }

namespace tarnel::jobs {

class JobEnd {
public:
    // `unsaved`: the text of a success that its row could not keep (a literal; it is not copied).
    JobEnd(app::App& app, db::Database& db, BatchProgress& batch, std::string job_id, std::string_view unsaved);

    [[nodiscard]] bool done() const { return done_; }
    // A success whose row could not be written counts as failed, with the `unsaved` text.
    void completed(std::uint64_t bytes, const std::string& source_hash, const std::string& destination_hash);
    // `text` is stored as it is: a display text, or the bare cancel text.
    void failed(const std::string& text);

private:
    void count(std::atomic<std::uint64_t>& counter);

    app::App* app_;
    db::Database* db_;
    BatchProgress* batch_;
    std::string job_id_;
    std::string_view unsaved_;
    bool done_ = false;
};

}  // namespace tarnel::jobs
