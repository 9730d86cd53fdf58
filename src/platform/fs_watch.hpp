#pragma once
// A watch over one folder and the mount table, with its own event thread: the stand-in for the
// file-system event stream. A card mounted onto a folder that already existed changes no
// directory entry, so mount-table changes are reported as the mount points that appeared or
// went away; entries created, removed or renamed directly in the folder are reported by path.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace tarnel::platform {

// One batch of changed paths, or a watch error; called on the watch thread.
using FsWatchCallback = std::function<void(Result<std::vector<std::string>>)>;

class FsWatcher {
public:
    // Starts the event thread watching the mount table; no past events are reported.
    [[nodiscard]] static Result<std::unique_ptr<FsWatcher>> start(FsWatchCallback callback);
    FsWatcher(const FsWatcher&) = delete;
    FsWatcher& operator=(const FsWatcher&) = delete;
    ~FsWatcher();

    // Adds the folder and its direct entries (not recursive). A folder that does not exist yet
    // (or goes away) is watched from the moment it appears, and its appearing is reported as
    // its own path.
    [[nodiscard]] Result<> watch(const std::filesystem::path& folder);

private:
    FsWatcher() = default;
    void loop();
    void report_mount_changes();
    void report_folder_events();

    struct Folder {
        std::string path;
        int wd = -1;         // the folder's own watch, while it exists
        int above_wd = -1;   // the nearest existing folder above it, while it does not
    };
    static constexpr int kAppeared = -1;
    static constexpr int kWaiting = 0;
    // For a folder not yet watched: watches it when it exists (kAppeared), else the nearest
    // folder above it (kWaiting); an OS error number when neither can be. Under folders_mutex_.
    int arm(Folder& folder);
    void arm_missing(std::vector<std::string>& appeared);

    FsWatchCallback callback_;
    // Closed only after the event thread has been joined (members go after the destructor's body).
    UniqueFd mountinfo_fd_;
    UniqueFd inotify_fd_;
    UniqueFd stop_fd_;
    std::set<std::string> mounts_;   // event thread only
    std::vector<Folder> folders_;
    std::mutex folders_mutex_;
    std::thread thread_;
};

}  // namespace tarnel::platform
