/*
 * Brings the database's tables up to date and settles rows left behind by a run that ended.
 * `Database::migrate` runs the schema script, then adds the one column that an older
 * `transfer_jobs` may lack. When the script fails, `start_failure` uses SQLite's error code and a
 * trial write to choose the message. `Database::cleanup_zombie_transfers` updates tables that the
 * script creates, so it belongs after `migrate`.
 */
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "db/database.hpp"
#include "platform/mounts.hpp"

namespace tarnel::db {

namespace {

constexpr const char* SCHEMA_SQL = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
-- A history of many batches outgrows the 2 MB default: each row of a large batch would read
-- the pages of the id index again.
PRAGMA cache_size = -32768;
-- Once written back, the log is cut short, so that later commits add to its end instead of
-- writing over pages of it that may no longer be in memory, each read from the disk first.
PRAGMA journal_size_limit = 0;
PRAGMA foreign_keys = ON;

-- 1. Instanțe Cloud
CREATE TABLE IF NOT EXISTS cloud_instances (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    provider_type TEXT NOT NULL,
    root_folder_id TEXT,
    keychain_ref TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- 2. Presets de copiere
CREATE TABLE IF NOT EXISTS copy_presets (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    destination_type TEXT NOT NULL,
    cloud_instance_id TEXT,
    target_path TEXT NOT NULL,
    media_filter TEXT DEFAULT 'ALL',
    hash_algorithm TEXT DEFAULT 'XXH64'
);

-- 3. Grupuri/Sesiuni de Transfer (Batch-uri)
CREATE TABLE IF NOT EXISTS transfer_batches (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    source_volume TEXT,
    status TEXT NOT NULL,
    total_files INTEGER NOT NULL,
    total_bytes INTEGER NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    completed_at DATETIME
);

-- 4. Transferuri Individuale de Fișiere
CREATE TABLE IF NOT EXISTS transfer_jobs (
    id TEXT PRIMARY KEY,
    batch_id TEXT NOT NULL REFERENCES transfer_batches(id) ON DELETE CASCADE,
    file_name TEXT NOT NULL,
    media_type TEXT NOT NULL,
    source_path TEXT NOT NULL,
    destination_type TEXT NOT NULL,
    destination_path TEXT NOT NULL,
    cloud_instance_id TEXT,
    file_size INTEGER NOT NULL,
    bytes_transferred INTEGER DEFAULT 0,
    status TEXT NOT NULL,
    hash_algorithm TEXT NOT NULL,
    source_hash TEXT,
    destination_hash TEXT,
    error_message TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    cloud_folder_id TEXT
);

-- An earlier release kept each job's source here. A batch never outlives the process, so its
-- run keeps them in memory; what an older database holds of them serves nobody.
DROP TABLE IF EXISTS transfer_job_sources;

-- 5. Proiecte Cloud (V2 Roadmap)
CREATE TABLE IF NOT EXISTS cloud_projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    cloud_instance_id TEXT NOT NULL REFERENCES cloud_instances(id),
    remote_folder_id TEXT NOT NULL,
    remote_folder_path TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- 6. Adnotări Cloud (V2 Roadmap)
CREATE TABLE IF NOT EXISTS cloud_annotations (
    id TEXT PRIMARY KEY,
    project_id TEXT REFERENCES cloud_projects(id) ON DELETE CASCADE,
    remote_target_id TEXT NOT NULL,
    remote_target_path TEXT NOT NULL,
    author_name TEXT NOT NULL,
    content TEXT NOT NULL,
    timecode_ms INTEGER,
    status_tag TEXT,
    synced_to_cloud BOOLEAN DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- 7. App Metadata (pentru stări de inițializare și preferințe persistente)
CREATE TABLE IF NOT EXISTS app_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Runs every statement of `sql` in text order; the first failure ends the run, and the
// statements before it stay applied.
Result<> run_script(Connection& connection, const char* sql, std::string_view context) {
    const char* rest = sql;
    while (rest && *rest) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // SQLite compiles one statement per call and points `tail` just past it, which is how the
        // loop walks the script without splitting the text at semicolons itself.
        if (sqlite3_prepare_v2(connection.handle(), rest, -1, &raw, &tail) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return fail_runtime(std::string(context) + connection.error_message());
        }
        rest = tail;
        if (!raw) continue;   // only blanks and comments were left
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {}
        sqlite3_finalize(raw);
        if (rc != SQLITE_DONE) return fail_runtime(std::string(context) + connection.error_message());
    }
    return {};
}

// `table_info` gives one row per column of the table, with the name in column 1. A table that does
// not exist gives no rows and so counts as lacking the column.
Result<bool> has_cloud_folder_id(Connection& connection) {
    auto info = Statement::prepare(connection, "PRAGMA table_info(transfer_jobs)", "Eroare inspectare schema: ");
    if (!info) return fail(info.error());
    for (bool first = true;; first = false) {
        auto row = info->step("Eroare citire schema: ");
        if (!row) {
            // A query that cannot start is an error; one that breaks off later just ends the rows.
            if (first) return fail(row.error());
            return false;
        }
        if (!*row) return false;
        // A name that is not text is some other column.
        std::string name;
        // The reader's result is not asked for: a failed read leaves `name` empty, which does not
        // match below.
        RowReader(*info, "").text(1, name);
        if (name == "cloud_folder_id") return true;
    }
}

// Whether the disk under `folder` refuses a few more pages: what a driver reports of its free
// room (FAT32 through FUSE reports none) says less than a write does.
bool refuses_a_write(const std::filesystem::path& folder) {
    // Tries a real write beside the database and removes the file again. O_EXCL makes the open
    // fail if the name is already taken, so an existing file is neither written to nor unlinked.
    const std::string probe = (folder / "app_data.db-probe").string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A full disk can already refuse the new file itself. Other reasons, such as a folder without
    // write permission, are not lack of room and give false.
    if (fd < 0) return errno == ENOSPC;
    // 64 << 10 is 65536 zero bytes, or 16 pages of 4096.
    static const std::vector<char> pages(64u << 10);
    // `errno` is read right after the write and the answer stored, because the close and unlink
    // that follow may change it.
    const bool refused = ::write(fd, pages.data(), pages.size()) < 0 && errno == ENOSPC;
    ::close(fd);
    ::unlink(probe.c_str());
    return refused;
}

// SQLite names a disk with no room for its log, and a file system that cannot hold the log's
// shared memory or its locks (FAT through FUSE), with the same "disk I/O error": the start says
// which it is, and that the history cannot be kept until it is mended.
AppError start_failure(const Connection& connection, const std::filesystem::path& folder, const AppError& failed) {
    constexpr std::string_view kContext = "Eroare rulare migrare SQLite: ";
    // The low byte of an extended code is its primary code: SQLITE_IOERR_SHMMAP is 5386, and 5386
    // & 0xff is 10, SQLITE_IOERR. The code belongs to the connection's latest call, so no other
    // SQLite call may come between the failure and this line.
    const int code = sqlite3_extended_errcode(connection.handle()) & 0xff;
    if (code != SQLITE_FULL && code != SQLITE_IOERR) return failed;
    // The trial write is made only for an I/O error, since SQLITE_FULL has already settled the
    // question.
    if (code == SQLITE_FULL || refuses_a_write(folder))
        return AppError::runtime(std::string(kContext) + "discul folderului de date " + folder.string() +
                                 " este plin (" + connection.error_message() +
                                 "). Fă loc pe el și pornește din nou Quorvel.");
    // When no mount is found, the message leaves out the file system type.
    const auto mount = platform::mount_holding(folder);
    return AppError::runtime(std::string(kContext) + "sistemul de fișiere al folderului de date " + folder.string() +
                             (mount ? " (" + mount->fs_type + ")" : std::string()) +
                             " nu poate ține istoricul: SQLite nu își poate ține acolo jurnalul (" +
                             connection.error_message() + "). Pornește Quorvel cu HOME pe un alt disc.");
}

}  // namespace

// A new database gets `cloud_folder_id` from the script and stops at the check; an older one,
// whose table the script left as it was, goes on to the ALTER.
Result<> Database::migrate() {
    return locked([this](Connection& connection) -> Result<> {
        if (auto ran = run_script(connection, SCHEMA_SQL, "Eroare rulare migrare SQLite: "); !ran)
            return fail(start_failure(connection, folder_, ran.error()));
        auto present = has_cloud_folder_id(connection);
        if (!present) return fail(present.error());
        if (*present) return {};
        // SQLite refuses to add a column that exists, which is why the check comes first. The
        // column allows NULL, so rows already in the table stay valid and read as NULL there.
        return connection.execute("ALTER TABLE transfer_jobs ADD COLUMN cloud_folder_id TEXT",
                                  "Eroare migrare cloud_folder_id: ");
    });
}

// Must run before this process starts a batch of its own, since the statuses alone cannot tell a
// live batch from an abandoned one. Unfinished batches become FAILED and their unfinished jobs
// CANCELLED; other statuses are left alone. The results are dropped, so a failed update does not
// reach the caller.
void Database::cleanup_zombie_transfers() {
    locked([](Connection& connection) {
        (void)connection.execute("UPDATE transfer_batches SET status = 'FAILED' "
                                 "WHERE status IN ('IN_PROGRESS', 'QUEUED', 'PAUSED')", "");
        (void)connection.execute("UPDATE transfer_jobs SET status = 'CANCELLED' "
                                 "WHERE status IN ('COPYING', 'VERIFYING', 'QUEUED', 'PAUSED', 'WAITING')", "");
    });
}

}  // namespace tarnel::db
