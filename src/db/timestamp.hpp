#pragma once
// The program's own time stamps: UTC as "YYYY-MM-DD HH:MM:SS", the form of SQLite's
// CURRENT_TIMESTAMP, so rows stamped by either sort together.
#include <cstdint>
#include <string>

namespace tarnel::db {

[[nodiscard]] std::string now_timestamp_text();
// Seconds since 1970-01-01 00:00:00 UTC; a time before it counts as 0.
[[nodiscard]] std::string timestamp_text(std::int64_t unix_seconds);

}  // namespace tarnel::db
