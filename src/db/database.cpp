#include "db/database.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/file_writers.hpp"
#include "platform/mount_reach.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

namespace tarnel::db {

namespace {

// The database and the files SQLite keeps beside it must be the user's own: while the folder
// was open to others (an earlier release, a restore) another user could plant any of them. His
// file, or one he may write or holds another name of, would give him the history to read and
// batches of his making to retry; SQLite would make its "-wal" and "-shm" his as well; and a
// link would have the history written into a file of his choosing, or fail every start without
// a word of why. The folder is private by now, so nothing can be planted after this look.
Result<> check_database_files(const std::filesystem::path& path) {
    const std::string folder = path.parent_path().string();
    const std::string move_it = ". Mută-l din " + folder + " și pornește din nou Quorvel.";
    // On a file system that keeps no owners every file reads as the mount's, 0777 as often as
    // not: the user's own database is judged by who may reach the mount, the same at every start.
    const platform::MountReach reach = platform::mount_reach(path.parent_path());
    if (!reach.keeps_owners && reach.others_may_reach)
        return fail_runtime("Eroare deschidere DB: " + folder + " poate fi scris de alți utilizatori: " +
                            reach.mount_point + " (" + reach.fs_type +
                            ") nu ține proprietari de fișiere și este deschis și altor utilizatori; refuzat. "
                            "Montează-l doar pentru tine și pornește din nou Quorvel.");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path.string() + suffix;
        struct stat st{};
        // What cannot be looked at SQLite reports as it opens.
        if (::lstat(file.c_str(), &st) != 0) continue;
        auto refused = [&](std::string_view why, std::string_view what_to_do) {
            return fail_runtime("Eroare deschidere DB: " + file + std::string(why) + std::string(what_to_do));
        };
        if (S_ISLNK(st.st_mode))
            return refused(" este o legătură simbolică; refuzat",
                           ". Șterge legătura (fișierul la care duce rămâne) și pornește din nou Quorvel.");
        if (reach.keeps_owners && st.st_uid != ::geteuid()) return refused(" aparține altui utilizator; refuzat", move_it);
        // A folder in the file's place is the user's own mistake, which SQLite names.
        if (S_ISDIR(st.st_mode) && suffix[0] == '\0') continue;
        if (!S_ISREG(st.st_mode)) return refused(" nu este un fișier obișnuit; refuzat", move_it);
        if (st.st_nlink != 1) return refused(" are și alte nume (legături fixe); refuzat", move_it);
        if (reach.keeps_owners && platform::others_may_write(std::filesystem::path(file), st))
            return refused(" poate fi scris de alți utilizatori; refuzat", move_it);
    }
    return {};
}

// Room for the rows that a full disk leaves owed at a quit: about 4 KiB of the log for every 10
// rows, so this keeps a batch of some ten thousand files. Made at every start that has the room.
constexpr off_t kReserveBytes = 4 << 20;

platform::UniqueFd keep_reserve(const std::filesystem::path& path) {
    const std::string name = path.string() + "-reserve";
    platform::UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
        return {};
    if (st.st_size >= kReserveBytes) return fd;
    // A disk with little room keeps none: what it took would be missed by the history itself.
    struct statvfs vfs{};
    const bool roomy = ::fstatvfs(fd.get(), &vfs) == 0 &&
                       static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize >= 4 * static_cast<std::uint64_t>(kReserveBytes);
    if (!roomy || ::posix_fallocate(fd.get(), 0, kReserveBytes) != 0) (void)::ftruncate(fd.get(), 0);
    return fd;
}

}  // namespace

std::filesystem::path database_path() { return platform::app_support_folder() / "app_data.db"; }

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) {
    if (const auto folder = path.parent_path(); !folder.empty())
        if (auto made = platform::ensure_private_folder(folder, platform::home_folder(), "Eroare creare director DB: ");
            !made)
            return fail(made.error());

    const std::string& name = path.native();
    if (const auto nul = name.find('\0'); nul != std::string::npos)
        return fail_runtime(fmt::format("Eroare deschidere DB: nul byte found in provided data at position: {}", nul));

    if (auto checked = check_database_files(path); !checked) return fail(checked.error());

    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        if ((rc & 0xff) == SQLITE_CANTOPEN) text += ": " + name;
        sqlite3_close_v2(handle);
        return fail_runtime("Eroare deschidere DB: " + text);
    }
    sqlite3_extended_result_codes(handle, 1);
    if (sqlite3_busy_timeout(handle, 5000) != SQLITE_OK) {
        std::string text = sqlite3_errmsg(handle);
        sqlite3_close_v2(handle);
        return fail_runtime("Eroare deschidere DB: " + text);
    }
    return std::shared_ptr<Database>(new Database(handle, path, keep_reserve(path)));
}

namespace {

constexpr std::string_view kTarget = "tarnel_app_lib::db";
// How often rows that a full disk refused are tried again.
constexpr auto kOwedRowsInterval = std::chrono::seconds(2);

}  // namespace

Database::~Database() {
    {
        std::lock_guard lock(owed_mutex_);
        closing_ = true;
    }
    owed_changed_.notify_all();
    if (owed_writer_.joinable()) owed_writer_.join();
}

bool Database::note_rows(const RowChange& change, bool refused) {
    if (!refused) {
        unsaved_.written(change);
        return false;
    }
    unsaved_.refused(change);
    if (!owed_writer_.joinable()) {
        try {
            owed_writer_ = std::thread(&Database::write_owed_rows, this);
        } catch (const std::system_error&) {
            // Without a thread of its own nothing writes them again: the rows read as the refused writes left them.
        }
    }
    if (told_unsaved_) return false;
    told_unsaved_ = true;
    return true;
}

std::string Database::unsaved_text() const {
    return "Istoricul transferurilor nu poate fi scris: discul folderului de date " + folder_.string() +
           " este plin. Copierile continuă, iar istoricul va fi completat când discul are din nou spațiu.";
}

std::optional<std::string> Database::history_unsaved() {
    const bool short_of_rows = locked([&](Connection&) { return told_unsaved_; });
    if (!short_of_rows) return std::nullopt;
    return unsaved_text();
}

void Database::tell_unsaved() {
    const std::string text = unsaved_text();
    log::error(kTarget, "{}", text);
    if (listener_.unsaved) listener_.unsaved(text);
}

void Database::write_owed_rows() {
    std::unique_lock owed(owed_mutex_);
    while (!owed_changed_.wait_for(owed, kOwedRowsInterval, [&] { return closing_; })) {
        owed.unlock();
        std::pair<std::vector<std::string>, std::vector<std::string>> written;
        const bool whole = locked([&](Connection& c) {
            if (!unsaved_.empty())
                if (auto again = unsaved_.write_again(c)) written = std::move(*again);
            if (!told_unsaved_ || !unsaved_.empty()) return false;
            told_unsaved_ = false;
            return true;
        });
        if (whole) {
            log::info(kTarget, "Istoricul transferurilor a fost completat: discul folderului de date are din nou spațiu.");
            if (listener_.saved) listener_.saved(written.first, written.second);
        }
        owed.lock();
    }
}

std::size_t Database::write_owed_rows_at_quit() {
    return locked([&](Connection& c) -> std::size_t {
        if (unsaved_.empty() || unsaved_.write_again(c)) return 0;
        if (reserve_ && ::ftruncate(reserve_.get(), 0) == 0) {
            log::warn(kTarget, "Discul folderului de date {} este plin: las locul păstrat pentru istoric", folder_.string());
            if (unsaved_.write_again(c)) return 0;
        }
        return unsaved_.owed_jobs();
    });
}

void Database::after_commit(std::move_only_function<void()> effect) {
    if (gathering_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        committed_effects_.push_back(std::move(effect));
        return;
    }
    effect();
}

void Database::run_gathered(std::vector<WriteQueue::Work>& writes) {
    constexpr std::string_view kContext = "Eroare scriere grupată: ";
    if (writes.size() > 1) {
        std::unique_lock lock(mutex_);
        if (connection_.execute("BEGIN IMMEDIATE", kContext)) {
            gathering_.store(std::this_thread::get_id(), std::memory_order_relaxed);
            // An I/O error, a full disk or a lost lock rolls the whole transaction back at once:
            // the writes after it must not think themselves committed.
            bool held = true;
            // A full disk is told once, by the rows that the writes run again below note as refused.
            bool for_space = false;
            for (auto& work : writes) {
                run_logged(work);
                if (!connection_.in_transaction()) {
                    held = false;
                    break;
                }
            }
            if (held) {
                auto committed = connection_.execute("COMMIT", kContext);
                if (!committed) {
                    for_space = connection_.take_refused_for_space();
                    if (!for_space) log::warn("tarnel_app_lib::db", "{}", committed.error().display());
                    held = false;
                }
            }
            if (!held && connection_.in_transaction())
                (void)connection_.execute("ROLLBACK", kContext);
            gathering_.store(std::thread::id(), std::memory_order_relaxed);
            auto effects = std::move(committed_effects_);
            committed_effects_.clear();
            // Rolled back, each write runs again on its own and notes its rows itself.
            bool first_refusal = false;
            if (held)
                for (const auto& [change, refused] : gathered_rows_) first_refusal = note_rows(change, refused) || first_refusal;
            gathered_rows_.clear();
            lock.unlock();
            if (first_refusal) tell_unsaved();
            if (held) {
                for (auto& effect : effects) run_logged(effect);
                return;
            }
            if (!for_space) log::warn("tarnel_app_lib::db", "Scrierile grupate au fost anulate; le reiau una câte una");
        }
    }
    for (auto& work : writes) run_logged(work);
}

}  // namespace tarnel::db
