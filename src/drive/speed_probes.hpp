#pragma once
// The Drive requests that only the speed test makes: a small authenticated GET timed as the
// API's latency, and an upload of a test file cut from one shared buffer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "drive/chunk_upload.hpp"
#include "drive/drive_client.hpp"
#include "jobs/progress.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

// One GET of `url` with fields=kind through the request policy, without job control; it ends
// within about a second once `stop` answers true, also while the server sends nothing.
[[nodiscard]] Result<util::HttpResponse> ping_drive(const DriveClient& client, const std::string& instance_id,
                                                    std::string_view label, const std::string& url,
                                                    std::function<bool()> stop = {});

// Deletes a test file (what the speed test made is no corrupt copy, and says so in its texts);
// true once Drive has. A stop ends the request and its back-off at once; the file is then left
// for the next test's sweep. Other failures are logged.
[[nodiscard]] bool delete_test_file(const DriveClient& client, const std::string& instance_id,
                                    const std::string& file_id, const std::function<bool()>& stop = {});

struct TestUpload {
    std::string file_id;
    std::uint64_t bytes = 0;                          // what Drive confirmed holding
    std::chrono::steady_clock::time_point started;   // once the session exists
    std::chrono::steady_clock::time_point finished;  // when Drive reported the file
};

// Uploads `size` bytes as a new file in the root of My Drive. Every chunk is the first bytes of
// `data` (a view, never a copy), so the file is the buffer repeated. An expired session is not
// reopened: the measurement would no longer be one upload. A file that Drive finished before
// its last byte fails the measurement and is deleted (unless the test was cancelled), so no
// speed counts bytes Drive dropped.
[[nodiscard]] Result<TestUpload> upload_test_file(const DriveClient& client, const std::string& instance_id,
                                                  const std::string& name, const SharedChunk& data,
                                                  const jobs::JobProgressReporter& job,
                                                  const jobs::ProgressCallback& progress, std::uint64_t size);

}  // namespace tarnel::drive
