#include "fileio/destination_claim.hpp"

#include <filesystem>
#include <mutex>
#include <set>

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

}  // namespace

std::string destination_in_use_message(const std::string& destination_path) {
    return "Destinația " + destination_path +
           " este folosită de alt transfer în curs; încearcă din nou după ce acesta se termină.";
}

std::optional<DestinationClaim> DestinationClaim::take(const std::string& destination_path) {
    // "/a//b" and "/a/./b" name the same file; symbolic links are left to the file lock.
    std::string key = std::filesystem::path(destination_path).lexically_normal().string();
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
