#include "fileio/destination_claim.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "util/text.hpp"

namespace tarnel::fileio {

namespace {

std::mutex& claims_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<std::string>& claimed() {
    static std::set<std::string> paths;
    return paths;
}

// Whether `path` has nothing that lexical normalising would change: no empty, "." or ".."
// component. Parsing it into a path costs a batch of small files more than the rest of the claim.
bool already_normal(std::string_view path) {
    if (path.empty() || path.back() == '/') return false;
    std::size_t start = path.front() == '/' ? 1 : 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<DestinationClaim> DestinationClaim::take(const std::string& destination_path, bool folds_case) {
    // "/a//b" and "/a/./b" name the same file; symbolic links are left to the file lock.
    std::string key =
        already_normal(destination_path) ? destination_path : std::filesystem::path(destination_path).lexically_normal().string();
    if (folds_case) {
        // The folder's own path is kept as it is: only names in it are found in any case.
        const auto slash = key.rfind('/');
        const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
        key = key.substr(0, name_at) + util::to_lower_full(std::string_view(key).substr(name_at));
    }
    std::lock_guard lock(claims_mutex());
    if (!claimed().insert(key).second) return std::nullopt;
    return DestinationClaim(std::move(key));
}

DestinationClaim::~DestinationClaim() {
    if (key_.empty()) return;
    std::lock_guard lock(claims_mutex());
    claimed().erase(key_);
}

}  // namespace tarnel::fileio
