/*
 * Runs raw SQL on the connection that the database lends out under its lock, and turns failures
 * into non-fatal test failures. The calling test therefore goes on after an error, with whatever
 * rows were read before it.
 */
#include "fakes/sql_rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tarnel::testing {

SqlRows sql_rows(db::Database& database, const std::string& sql) {
    return database.locked([&](db::Connection& connection) {
        SqlRows rows;
        sqlite3_stmt* statement = nullptr;
        // Only the first statement in `sql` is compiled. On failure `statement` stays null, so the
        // early return has nothing to finalize.
        if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << connection.error_message();
            return rows;
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // The byte count is asked for after the text conversion, so it measures that text,
                // and embedded zero bytes survive.
                const auto* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text),
                                                    static_cast<std::size_t>(sqlite3_column_bytes(statement, i)))
                                      : "NULL");
            }
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << connection.error_message();
        sqlite3_finalize(statement);
        return rows;
    });
}

void sql_exec(db::Database& database, const std::string& sql) {
    database.locked([&](db::Connection& connection) {
        char* message = nullptr;
        // Unlike sql_rows, this runs every statement in the string, stopping at the first error.
        if (sqlite3_exec(connection.handle(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (message ? message : "");
        sqlite3_free(message);
    });
}

}  // namespace tarnel::testing
