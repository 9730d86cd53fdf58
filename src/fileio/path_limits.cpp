/*
 * Tells whether a destination's path, names and file size fit the file system it lies on, and if
 * not gives the user a finished sentence with the reason. limits_of gathers the limits from the
 * folder and its medium; the over_ checks take them and return nothing when the destination fits.
 * Folder names are checked in over_path_limits and the last name in over_name_limit, so neither
 * covers the whole path alone. Nothing is kept between calls.
 */
#include "fileio/path_limits.hpp"

#include <algorithm>
#include <climits>
#include <string_view>

#include "fileio/attempt_files.hpp"

namespace tarnel::fileio {

namespace {

// A path the kernel takes holds at most PATH_MAX bytes with its closing NUL.
constexpr std::size_t kLongestPath = PATH_MAX - 1;
// Counted in UTF-16 units, not bytes: 255 letters "ă" fit, though they take 510 bytes.
constexpr long kUtf16NameLimit = 255;
// 4294967295 bytes; the ull suffix keeps the product from overflowing an int.
constexpr std::uint64_t kFatLargestFile = 4ull * 1024 * 1024 * 1024 - 1;

std::string format_text(const FileSystemLimits& limits) {
    return limits.format.empty() ? std::string() : " (" + limits.format + ")";
}

std::string name_refusal(std::string_view name, const std::string& destination_path, const FileSystemLimits& limits) {
    const std::string unit = limits.counts_utf16 ? " caractere UTF-16" : " octeți";
    return "Numele " + std::string(name) + " are " + std::to_string(name_length(name, limits)) + unit +
           ", iar unitatea destinației" + format_text(limits) + " permite cel mult " +
           std::to_string(limits.name_limit) + ": " + destination_path + ". Alege altă destinație.";
}

// A negative limit is taken as 0: cast as it stands, -1 would become the largest size_t and let
// every name pass.
bool too_long(std::string_view name, const FileSystemLimits& limits) {
    return name_length(name, limits) > static_cast<std::size_t>(std::max(0L, limits.name_limit));
}

}  // namespace

// The folder's own limit stands when the medium is unknown or has another format, such as ext4;
// largest_file is set for vfat alone.
FileSystemLimits limits_of(const std::filesystem::path& folder, const std::optional<Medium>& medium) {
    FileSystemLimits limits;
    limits.name_limit = name_limit_of(folder);
    if (!medium) return limits;
    const std::string& format = medium->format;
    if (format == "vfat") {
        limits.counts_utf16 = true;
        limits.name_limit = kUtf16NameLimit;
        limits.largest_file = kFatLargestFile;
        limits.format = "FAT32";
    } else if (format == "exfat" || format == "ntfs") {
        limits.counts_utf16 = true;
        limits.name_limit = kUtf16NameLimit;
        limits.format = format == "exfat" ? "exFAT" : "NTFS";
    }
    return limits;
}

// Bytes, or UTF-16 units decoded from UTF-8: "aă😀" is 7 bytes but 1 + 1 + 2 = 4 units.
std::size_t name_length(std::string_view name, const FileSystemLimits& limits) {
    if (!limits.counts_utf16) return name.size();
    std::size_t units = 0;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        // The length is tested first, so a sequence cut off at the end of the name is not read
        // past it.
        bool whole = length != 0 && i + length <= name.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
        // A byte that starts no whole sequence counts as one unit and is stepped over alone, so
        // the next is read afresh: 0xC4 followed by "a" gives 2.
        if (!whole) {
            ++units;
            ++i;
            continue;
        }
        // Beyond the basic plane a letter takes two units, a surrogate pair.
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

std::optional<std::string> over_path_limits(const std::string& destination_path, const std::string& part_path,
                                            const FileSystemLimits& limits) {
    // The temporary file's longer path leaves the destination that much less.
    const std::size_t extra = part_path.size() > destination_path.size() ? part_path.size() - destination_path.size() : 0;
    // With PATH_MAX 4096, a part path 10 bytes longer than the destination leaves it 4085. The min
    // keeps the subtraction from wrapping below zero.
    const std::size_t allowed = kLongestPath - std::min(extra, kLongestPath);
    if (destination_path.size() > allowed)
        return "Calea destinației are " + std::to_string(destination_path.size()) +
               " octeți, iar sistemul permite cel mult " + std::to_string(allowed) + ": " + destination_path +
               ". Alege un folder destinație cu o cale mai scurtă.";
    const auto last_slash = destination_path.rfind('/');
    if (last_slash == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(destination_path).substr(0, last_slash);
    // Empty pieces, from a leading or doubled slash, have length 0 and pass.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (too_long(name, limits)) return name_refusal(name, destination_path, limits);
        // Must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
        // loop would not end.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::nullopt;
}

std::optional<std::string> over_name_limit(const std::string& destination_path, const FileSystemLimits& limits) {
    const auto slash = destination_path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(destination_path) : std::string_view(destination_path).substr(slash + 1);
    if (!too_long(name, limits)) return std::nullopt;
    return name_refusal(name, destination_path, limits);
}

std::optional<std::string> over_file_size_limit(const std::string& destination_path, std::uint64_t size,
                                                const FileSystemLimits& limits, Arrival arrival) {
    // A file of exactly the largest size still passes; `arrival` changes only the wording.
    if (!limits.largest_file || size <= *limits.largest_file) return std::nullopt;
    const bool download = arrival == Arrival::Download;
    return std::string(download ? "Fișierul Drive are " : "Fișierul are ") + std::to_string(size) +
           " octeți, iar sistemul de fișiere al destinației" + format_text(limits) + " păstrează cel mult " +
           std::to_string(*limits.largest_file) + " octeți într-un fișier: " + destination_path +
           (download ? " nu poate fi descărcat acolo" : " nu poate fi copiat acolo") +
           ". Alege o destinație formatată exFAT, NTFS sau ext4.";
}

}  // namespace tarnel::fileio
