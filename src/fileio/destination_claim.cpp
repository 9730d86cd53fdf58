#include "fileio/destination_claim.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "util/text.hpp"

namespace tarnel::fileio {

namespace {

struct Claims {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> keys;
};

Claims& claims() {
    static Claims all;
    return all;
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

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The two key forms never meet: a place's starts with a byte no path holds.
std::string key_of(const std::optional<Place>& folder, const std::string& destination_path) {
    if (folder && !folder->volume.empty()) {
        const std::string name = name_of(destination_path);
        return std::string(1, '\0') + folder->volume + '\0' + folder->path + '/' +
               (folder->folds_case ? util::fold_name_case(name) : name);
    }
    // "/a//b" and "/a/./b" name the same file; symbolic links are left to the file lock.
    return already_normal(destination_path) ? destination_path
                                            : std::filesystem::path(destination_path).lexically_normal().string();
}

}  // namespace

std::optional<DestinationClaim> DestinationClaim::take(const std::optional<Place>& folder,
                                                       const std::string& destination_path) {
    std::string key = key_of(folder, destination_path);
    Claims& all = claims();
    std::lock_guard lock(all.mutex);
    if (!all.keys.insert(key).second) return std::nullopt;
    return DestinationClaim(std::move(key));
}

std::optional<DestinationClaim> DestinationClaim::take(const std::string& destination_path, bool folds_case) {
    std::string key = key_of(std::nullopt, destination_path);
    if (folds_case) key = util::fold_name_case(key);
    Claims& all = claims();
    std::lock_guard lock(all.mutex);
    if (!all.keys.insert(key).second) return std::nullopt;
    return DestinationClaim(std::move(key));
}

std::optional<DestinationClaim> DestinationClaim::take_when_free(const std::optional<Place>& folder,
                                                                 const std::string& destination_path,
                                                                 const std::function<bool()>& stop,
                                                                 std::chrono::milliseconds step) {
    std::string key = key_of(folder, destination_path);
    Claims& all = claims();
    std::unique_lock lock(all.mutex);
    while (!all.keys.insert(key).second) {
        // Asked without the registry's lock: a stop may look at anything of its job.
        lock.unlock();
        if (stop && stop()) return std::nullopt;
        lock.lock();
        if (all.keys.contains(key)) all.released.wait_for(lock, step);
    }
    return DestinationClaim(std::move(key));
}

DestinationClaim::~DestinationClaim() {
    if (key_.empty()) return;
    Claims& all = claims();
    {
        std::lock_guard lock(all.mutex);
        all.keys.erase(key_);
    }
    all.released.notify_all();
}

}  // namespace tarnel::fileio
