#include "cloud/manager/download_names.hpp"

#include <map>
#include <set>

#include <sys/stat.h>

#include "drive/download.hpp"
#include "fileio/attempt_files.hpp"
#include "util/file_name.hpp"

namespace tarnel::cloud {

namespace {

std::string after_slash(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool on_disk(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Something that is there and cannot take files: a file, or a link to one.
bool blocks_a_folder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// A folder of the batch whose name a local file holds goes under the next free " (N)", and
// every file below it with it.
class FolderNames {
public:
    FolderNames(const std::string& local_destination, long limit) : base_(local_destination), limit_(limit) {}

    std::string place(const std::string& relative_path) {
        const auto last = relative_path.rfind('/');
        if (last == std::string::npos) return relative_path;
        return folder(relative_path.substr(0, last)) + relative_path.substr(last);
    }

private:
    const std::string& folder(const std::string& original) {
        if (auto known = chosen_.find(original); known != chosen_.end()) return known->second;
        const auto slash = original.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : folder(original.substr(0, slash)) + "/";
        const std::string name = slash == std::string::npos ? original : original.substr(slash + 1);
        std::string placed = parent + name;
        // A folder of a temporary file's name would stand where a file's temporary file goes.
        for (unsigned number = 2;
             blocks_a_folder(join_destination_path(base_, placed)) || fileio::is_part_name(after_slash(placed));
             ++number)
            placed = parent + drive::numbered_name(name, number, limit_);
        return chosen_.emplace(original, std::move(placed)).first->second;
    }

    const std::string& base_;
    long limit_;
    std::map<std::string, std::string> chosen_;
};

// Each name of the relative path made to fit the file system's limit.
std::string fitted_relative_path(const std::string& relative_path, long limit) {
    std::string fitted;
    std::size_t start = 0;
    while (true) {
        const auto slash = relative_path.find('/', start);
        const auto part = relative_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        fitted += util::fit_file_name(part, static_cast<std::size_t>(limit));
        if (slash == std::string::npos) return fitted;
        fitted += '/';
        start = slash + 1;
    }
}

}  // namespace

std::string join_destination_path(const std::string& local_destination, const std::string& relative_path) {
    if (local_destination.empty()) return relative_path;
    if (local_destination.ends_with('/')) return local_destination + relative_path;
    return local_destination + "/" + relative_path;
}

void choose_destinations(std::vector<DownloadTarget>& targets, const std::string& local_destination) {
    const long limit = fileio::name_limit_of(local_destination);
    // Every folder that some file goes into is taken before any file is placed: a file "X" and
    // a folder "X" of one Drive folder both come down, the file under another name.
    std::set<std::string> taken;
    FolderNames folders(local_destination, limit);
    for (auto& target : targets) {
        target.relative_path = folders.place(fitted_relative_path(target.relative_path, limit));
        for (auto slash = target.relative_path.find('/'); slash != std::string::npos;
             slash = target.relative_path.find('/', slash + 1))
            taken.insert(join_destination_path(local_destination, target.relative_path.substr(0, slash)));
    }
    // The names that are free keep them; then the others get the next free number, so a Drive
    // file named "clip (2).mov" keeps its name even when it is listed after two "clip.mov". A
    // name of a temporary file's form is never delivered as it is.
    std::vector<bool> repeated(targets.size(), false);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string destination = join_destination_path(local_destination, targets[i].relative_path);
        repeated[i] = fileio::is_part_name(after_slash(targets[i].relative_path)) || on_disk(destination) ||
                      !taken.insert(destination).second;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!repeated[i]) continue;
        std::string& relative = targets[i].relative_path;
        const auto slash = relative.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        for (unsigned number = 2;; ++number) {
            std::string candidate = folder + drive::numbered_name(name, number, limit);
            const std::string destination = join_destination_path(local_destination, candidate);
            if (taken.insert(destination).second && !on_disk(destination)) {
                relative = std::move(candidate);
                break;
            }
        }
    }
}

}  // namespace tarnel::cloud
