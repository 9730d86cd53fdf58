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

#include "lib/error.hpp"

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

    // Adds the folder and its direct entries (not recursive).
    [[nodiscard]] Result<> watch(const std::filesystem::path& folder);

private:
    FsWatcher() = default;
    void loop();
    void report_mount_changes();
    void report_folder_events();

    FsWatchCallback callback_;
    int mountinfo_fd_ = -1;
    int inotify_fd_ = -1;
    int stop_fd_ = -1;
    std::set<std::string> mounts_;   // event thread only
    std::vector<std::pair<int, std::string>> folders_;
    std::mutex folders_mutex_;
    std::thread thread_;
};

}  // namespace tarnel::platform
