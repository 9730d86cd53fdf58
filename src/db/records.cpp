/*
 * Converts statuses to their stored texts and back through two tables indexed by enum value. Each
 * table has to keep the order of its enum in records.hpp, since both directions rely on the
 * position alone.
 */
#include "db/records.hpp"

#include <array>

namespace tarnel::db {

namespace {

constexpr std::array<std::string_view, 6> kBatchTexts = {"QUEUED", "IN_PROGRESS", "PAUSED",
                                                         "COMPLETED", "FAILED", "PARTIAL"};
constexpr std::array<std::string_view, 8> kJobTexts = {"QUEUED", "COPYING", "VERIFYING", "PAUSED",
                                                       "WAITING", "COMPLETED", "FAILED", "CANCELLED"};

// "PAUSED" is index 2 among the batch texts and 3 among the job texts, each cast to its own enum.
template <typename Status, std::size_t N>
Status from_text(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<Status>(i);
    return Status::Queued;
}

}  // namespace

// at() throws for a value outside the enum.
std::string_view status_text(BatchStatus status) { return kBatchTexts.at(static_cast<std::size_t>(status)); }
std::string_view status_text(JobStatus status) { return kJobTexts.at(static_cast<std::size_t>(status)); }

BatchStatus batch_status_from_text(std::string_view text) { return from_text<BatchStatus>(kBatchTexts, text); }
JobStatus job_status_from_text(std::string_view text) { return from_text<JobStatus>(kJobTexts, text); }

}  // namespace tarnel::db
