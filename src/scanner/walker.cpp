/*
 * Lists a directory tree through readdir and hands each item to the caller's visitor on the
 * caller's own thread. The walk keeps a stack of folders that pool workers pop and read ahead,
 * while the caller descends through the finished listings. Whoever sets a folder's claimed flag
 * first reads it and fulfils its promise, and the caller takes the listing from the matching
 * future, so the output order does not depend on which thread did the reading. The Walk object
 * lives in the caller's frame, and its destructor waits for its workers to leave before that frame
 * goes.
 */
#include "scanner/walker.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/worker_pool.hpp"
#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnel::scanner {

namespace {

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

FileStatus status_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::string join(const std::string& parent, const std::string& name) {
    // The file system's root already ends in a slash: "/" and "DCIM" give "/DCIM", not "//DCIM".
    if (!parent.empty() && parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

struct Folder;

// One reported item and, for a folder that will be read, the folder's reading.
struct Child {
    WalkItem item;
    std::shared_ptr<Folder> folder;
};

// The initializer of children takes its future from promise, so promise must be declared first.
// get() on a shared future answers a reference into storage that lasts as long as the Folder, and
// the caller's walk points into it.
struct Folder {
    std::string path;
    std::size_t depth = 0;
    std::atomic<bool> claimed{false};
    std::promise<std::vector<Child>> promise;
    std::shared_future<std::vector<Child>> children = promise.get_future().share();
};

// The shared state of one walk: a stack of folders to read (the next one the caller needs is
// on top) and a bound on what has been read ahead, so a huge tree cannot fill memory.
class Walk {
public:
    Walk(const WalkOptions& options) : options_(options) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() { stop(); }

    // The readers come from one pool for all walks: a day of scans reuses a few threads (and
    // their allocator arenas) instead of starting two new ones for each folder scanned.
    void start_threads() {
        for (int i = 0; i < kReaders; ++i) {
            {
                std::lock_guard lock(mutex_);
                // Counted before the task is posted: a task still waiting in the pool must hold
                // stop() back, or it would later run on a destroyed Walk.
                ++readers_;
            }
            reader_pool().post([this] {
                work();
                std::lock_guard lock(mutex_);
                --readers_;
                // Notified with the lock still held, so stop() cannot wake, return and let
                // changed_ be destroyed during this call.
                changed_.notify_all();
            });
        }
    }

    void stop() {
        std::unique_lock lock(mutex_);
        // A worker in the middle of a folder finishes it before it sees the flag, so the callbacks
        // in the options can run until stop() returns.
        stopping_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return readers_ == 0; });
    }

    void push(std::vector<std::shared_ptr<Folder>> folders) {
        if (folders.empty()) return;
        {
            std::lock_guard lock(mutex_);
            // Pushed back to front: A, B, C go in as C, B, A, and the next pop takes A, the first
            // one the caller will ask for.
            for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack_.push_back(std::move(*it));
        }
        changed_.notify_all();
    }

    // The caller's wait: reads the folder itself when no thread has taken it yet.
    const std::vector<Child>& children_of(Folder& folder) {
        // The exchange gives the folder to exactly one reader. If a worker has it, get() blocks
        // until that worker sets the promise; an unclaimed folder is read right here, so the walk
        // goes on even while the workers are held back by the bound.
        if (!folder.claimed.exchange(true)) read(folder);
        return folder.children.get();
    }

    void consumed(std::size_t count) {
        {
            std::lock_guard lock(mutex_);
            buffered_ -= std::min(buffered_, count);
        }
        changed_.notify_all();
    }

    [[nodiscard]] std::vector<Child> prepare(std::vector<WalkItem> items, std::size_t depth) {
        if (options_.read_dir) options_.read_dir(items);
        std::vector<Child> children;
        children.reserve(items.size());
        for (auto& item : items) {
            std::shared_ptr<Folder> folder;
            // Only a real directory above max_depth gets a Folder. With max_depth 1 the root at
            // depth 0 is read, and its subfolders at depth 1 are reported without being opened.
            if (const auto* entry = std::get_if<WalkEntry>(&item);
                entry && entry->kind == EntryKind::Directory && depth < options_.max_depth) {
                folder = std::make_shared<Folder>();
                // A root given as "DCIM" has an empty parent, and join would turn it into "/DCIM".
                folder->path = entry->depth == 0 && entry->parent_path.empty() ? entry->name
                                                                              : join(entry->parent_path, entry->name);
                folder->depth = depth;
            }
            children.push_back({std::move(item), std::move(folder)});
        }
        return children;
    }

    std::string root_path;

private:
    void work() {
        while (true) {
            std::shared_ptr<Folder> folder;
            {
                std::unique_lock lock(mutex_);
                // The bound is tested before a folder is taken, not while it is read: at 199,999
                // buffered items a folder of 5,000 is still read whole, and the count reaches
                // 204,999.
                changed_.wait(lock, [this] { return stopping_ || (!stack_.empty() && buffered_ < kMaxBuffered); });
                if (stopping_) return;
                folder = std::move(stack_.back());
                stack_.pop_back();
            }
            // A folder the caller read itself stays on the stack until it is popped here, and the
            // flag makes the worker pass over it.
            if (!folder->claimed.exchange(true)) read(*folder);
        }
    }

    void read(Folder& folder) {
        std::vector<WalkItem> items;
        // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was listed.
        platform::UniqueFd fd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
        if (!dir) {
            items.push_back(WalkError{folder.path, errno});
        } else {
            (void)fd.release();   // the stream owns it now: closedir closes it
            const int dir_fd = ::dirfd(dir);
            while (true) {
                // readdir answers null both at the end and on failure; only errno, cleared
                // beforehand, tells the two apart. Entries read before a failure are kept.
                errno = 0;
                const dirent* d = ::readdir(dir);
                if (!d) {
                    if (errno != 0) items.push_back(WalkError{folder.path, errno});
                    break;
                }
                const std::string_view name = d->d_name;
                if (name == "." || name == "..") continue;
                WalkEntry entry;
                entry.depth = folder.depth + 1;
                entry.name = std::string(name);
                entry.parent_path = folder.path;
                struct stat st{};
                bool have_stat = false;
                switch (d->d_type) {
                    case DT_REG: entry.kind = EntryKind::File; break;
                    case DT_DIR: entry.kind = EntryKind::Directory; break;
                    case DT_LNK: entry.kind = EntryKind::Symlink; break;
                    case DT_UNKNOWN:
                        // Some file systems give no type with the name, so it is looked up. If
                        // that fails, an error takes the entry's place and the loop goes on with
                        // the next name.
                        if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                            items.push_back(WalkError{join(folder.path, entry.name), errno});
                            continue;
                        }
                        have_stat = true;
                        entry.kind = kind_of_mode(st.st_mode);
                        break;
                    default: entry.kind = EntryKind::Other; break;
                }
                if (options_.wants_status && entry.kind == EntryKind::File && options_.wants_status(entry)) {
                    // Reuses the status from the type lookup when there was one. If the call
                    // fails, the entry is still reported, with an empty status.
                    if (have_stat || ::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                        entry.status = status_of(st);
                }
                items.push_back(std::move(entry));
            }
            ::closedir(dir);
        }
        auto children = prepare(std::move(items), folder.depth + 1);
        std::vector<std::shared_ptr<Folder>> next;
        for (const auto& child : children)
            if (child.folder) next.push_back(child.folder);
        {
            std::lock_guard lock(mutex_);
            // Counted before the promise is set. Otherwise the caller could finish a listing of
            // 100 items first, consumed() would find less than 100 to take off, and the late
            // addition would stay in the count.
            buffered_ += children.size();
        }
        folder.promise.set_value(std::move(children));
        push(std::move(next));
    }

    static constexpr std::size_t kMaxBuffered = 200'000;
    static constexpr int kReaders = 2;

    static platform::WorkerPool& reader_pool() {
        static auto* pool = new platform::WorkerPool(16, std::chrono::seconds(30));   // never destroyed: walks may run at exit
        return *pool;
    }

    const WalkOptions& options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Folder>> stack_;
    std::size_t buffered_ = 0;
    bool stopping_ = false;
    int readers_ = 0;
};

WalkItem root_item(const std::string& root) {
    // lstat follows a link whose path ends in a slash, so trailing slashes go first, to see the
    // link itself; a lone "/" stays.
    std::string trimmed = root;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    struct stat st{};
    if (::lstat(trimmed.c_str(), &st) != 0) return WalkError{root, errno};
    WalkEntry entry;
    entry.depth = 0;
    const auto slash = trimmed.rfind('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        // No last component of its own: the whole path names it and has no parent.
        entry.name = trimmed;
    } else {
        // "/Volumes/CARD/" gives the name "CARD" and the parent "/Volumes", "/CARD" has the parent
        // "/", and "CARD" an empty one.
        entry.name = name;
        entry.parent_path = slash == std::string::npos ? "" : (slash == 0 ? "/" : trimmed.substr(0, slash));
    }
    entry.kind = kind_of_mode(st.st_mode);
    entry.status = status_of(st);
    return entry;
}

}  // namespace

std::optional<FileStatus> link_status(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return status_of(st);
}

void walk(const std::string& root, const WalkOptions& options, const std::function<bool(const WalkItem&)>& visit) {
    Walk walk(options);
    std::vector<WalkItem> first;
    first.push_back(root_item(root));
    // The root passes through read_dir too; if it is removed there, this listing is empty and
    // visit is not called.
    std::vector<Child> top = walk.prepare(std::move(first), 0);
    walk.start_threads();

    // Depth first: a stack of folder listings and the position reached in each.
    struct Level {
        const std::vector<Child>* children;
        std::size_t next = 0;
    };
    std::vector<Level> levels{{&top, 0}};
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.children->size()) {
            // The first listing, made from the root alone, was not added to the count, so it is
            // not taken off.
            if (levels.size() > 1) walk.consumed(level.children->size());
            levels.pop_back();
            continue;
        }
        // The position moves on before the descent: push_back below can move the levels in memory,
        // after which `level` must not be used.
        const Child& child = (*level.children)[level.next++];
        if (!visit(child.item)) return;
        if (child.folder) {
            // Only the root needs pushing here; read() pushes the subfolders of the folder it has
            // listed.
            if (levels.size() == 1) walk.push({child.folder});
            levels.push_back({&walk.children_of(*child.folder), 0});
        }
    }
}

}  // namespace tarnel::scanner
