#include "fileio/path_limits.hpp"

#include <algorithm>
#include <climits>
#include <string_view>

namespace tarnel::fileio {

namespace {

// A path the kernel takes holds at most PATH_MAX bytes with its closing NUL.
constexpr std::size_t kLongestPath = PATH_MAX - 1;

}  // namespace

std::optional<std::string> over_path_limits(const std::string& destination_path, const std::string& part_path,
                                            long name_limit) {
    // The temporary file's longer path leaves the destination that much less.
    const std::size_t extra = part_path.size() > destination_path.size() ? part_path.size() - destination_path.size() : 0;
    const std::size_t allowed = kLongestPath - std::min(extra, kLongestPath);
    if (destination_path.size() > allowed)
        return "Calea destinației are " + std::to_string(destination_path.size()) +
               " octeți, iar sistemul permite cel mult " + std::to_string(allowed) + ": " + destination_path +
               ". Alege un folder destinație cu o cale mai scurtă.";
    std::string_view rest(destination_path);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name.size() > static_cast<std::size_t>(name_limit))
            return "Numele " + std::string(name) + " are " + std::to_string(name.size()) +
                   " octeți, iar unitatea destinației permite cel mult " + std::to_string(name_limit) + ": " +
                   destination_path + ". Alege altă destinație.";
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::nullopt;
}

}  // namespace tarnel::fileio
