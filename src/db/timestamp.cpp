/*
 * Writes a Unix time as UTC text by splitting off the whole days and counting them through years,
 * then months.
 */
#include "db/timestamp.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tarnel::db {

namespace {

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::string timestamp_text(std::int64_t unix_seconds) {
    const std::int64_t total = unix_seconds < 0 ? 0 : unix_seconds;
    const std::int64_t of_day = total % 86400;
    std::int64_t days = total / 86400;
    std::int64_t year = 1970;
    // 951782400 is 11016 whole days: the years up to 2000 take 10957 and leave 59, January takes
    // 31, and the 28 left are fewer than February's 29, giving 2000-02-29.
    while (days >= (is_leap(year) ? 366 : 365)) {
        days -= is_leap(year) ? 366 : 365;
        ++year;
    }
    const int lengths[12] = {31, is_leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (month < 11 && days >= lengths[month]) days -= lengths[month++];
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month + 1, days + 1, of_day / 3600,
                       of_day % 3600 / 60, of_day % 60);
}

std::string now_timestamp_text() {
    using namespace std::chrono;
    return timestamp_text(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace tarnel::db
