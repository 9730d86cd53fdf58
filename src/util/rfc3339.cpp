/*
 * Reads a date-time from left to right with one shared position, which the helpers move past what
 * they accept, and turns it into UTC milliseconds. The shape is checked first, the field ranges
 * once the whole text is consumed, and the calendar arithmetic comes last, so it sees valid dates.
 */
#include "util/rfc3339.hpp"

namespace tarnel::util {

namespace {

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    // Moved on success alone; after a failure `out` may hold part of a number, and the parser
    // gives up.
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be known to be 1 to 12, since it indexes the table.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int year, int month, int day) {
    // January and February count as months 10 and 11 of the year before, so a leap day falls at
    // the end of the counted year.
    year -= month <= 2;
    // Rounds down for negative years too: January of year 0 has become year -1, and (-1 - 399) /
    // 400 is era -1.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    // Days since 1 March: the month term gives 0, 31, 61, 92 for March to June.
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so
    // 584388 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::uint64_t> parse_rfc3339_millis(std::string_view text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !digits(text, pos, 2, day))
        return std::nullopt;
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
    ++pos;
    if (!digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !digits(text, pos, 2, second))
        return std::nullopt;
    std::int64_t millis = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        int place = 100;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // ".1239" adds 100, 20 and 3; then `place` is 0 and further digits add nothing,
            // however many follow.
            millis += (text[pos] - '0') * place;
            place /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    std::int64_t offset_seconds = 0;
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int off_hour = 0, off_minute = 0;
        if (!digits(text, pos, 2, off_hour) || !expect(text, pos, ':') || !digits(text, pos, 2, off_minute) ||
            off_hour > 23 || off_minute > 59)
            return std::nullopt;
        // Subtracted below: 10:20+02:00 is 08:20 in UTC.
        offset_seconds = sign * (off_hour * 3600 + off_minute * 60);
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    // The month test stands before days_in_month, which may not be called with a month outside the
    // table.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    // A leap second reads as the last second of its minute plus a full second of fraction.
    if (second == 60) {
        second = 59;
        // 23:59:60.5 becomes second 59 with 1500 ms, the same moment as 00:00:00.5 of the next
        // day.
        millis += 1000;
    }
    const std::int64_t seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
    const std::int64_t total = seconds * 1000 + millis;
    // The offset counts here: 1970-01-01T00:30:00+01:00 lies 1800 seconds before the epoch and is
    // refused.
    if (total < 0) return std::nullopt;
    return static_cast<std::uint64_t>(total);
}

}  // namespace tarnel::util
