/*
 * Loads a small fixed transfer history with one SQL script, batches first because the jobs refer
 * to them by id.
 */
#include "fakes/history_rows.hpp"

#include "fakes/sql_rows.hpp"

namespace tarnel::testing {

void insert_history_rows(db::Database& database) {
    // No columns are named, so the values must match each table's column order and count. Totals
    // agree with the jobs: b-old has 2 jobs and 300, from 200 + 100. j-b is inserted after j-a but
    // its time, 10:10, is before 10:30.
    sql_exec(database, R"sql(
        INSERT INTO transfer_batches VALUES
          ('b-old', 'Card "A"', 'EOS_DIGITAL', 'COMPLETED', 2, 300, '2026-01-01 10:00:00', '2026-01-01 11:00:00'),
          ('b-new', 'Nuntă', NULL, 'PARTIAL', 1, 100, '2026-02-01 09:00:00', NULL),
          ('b-odd', 'x', NULL, 'CANCELLED', 0, 0, '2026-01-15 00:00:00', NULL);
        INSERT INTO transfer_jobs VALUES
          ('j-a', 'b-old', 'A001.MOV', 'video', '/Volumes/A/A001.MOV', 'local', '/d/A001.MOV', NULL,
           200, 200, 'COMPLETED', 'SHA256', 'ab', 'ab', NULL, '2026-01-01 10:30:00', NULL),
          ('j-b', 'b-old', 'B.WAV', 'audio', '/Volumes/A/B.WAV', 'cloud', '/Proiecte/B.WAV', 'cloud-1',
           100, 40, 'FAILED', 'MD5', NULL, NULL, 'runtime error: Transfer anulat', '2026-01-01 10:10:00', 'folder-9'),
          ('j-c', 'b-new', 'c.jpg', 'photo', '/c.jpg', 'local', '/d/c.jpg', NULL,
           100, 0, 'IN_PROGRESS', 'XXH64', NULL, NULL, NULL, '2026-02-01 12:00:00', NULL);
    )sql");
}

}  // namespace tarnel::testing
