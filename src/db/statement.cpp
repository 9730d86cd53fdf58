/*
 * Carries SQL from text to typed values: a `Statement` is prepared, bound, stepped and read, and a
 * failure along the way comes back as a `Result`. A `Statement` either owns its SQLite handle or
 * borrows one from the connection's `kept_` map, and its destructor finalizes or resets
 * accordingly. `RowReader` chains the column reads of the current row and holds on to the first
 * error.
 */
#include "db/statement.hpp"

#include <climits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tarnel::db {

Connection::~Connection() {
    // Kept statements go before the connection: `sqlite3_close_v2` puts off the real close while a
    // statement is still unfinalized.
    for (auto& [sql, statement] : kept_) sqlite3_finalize(statement);
    sqlite3_close_v2(handle_);
}

// The key is the exact SQL text, and entries stay until the connection goes. SQL with values
// written into it would add an entry per value, so values should be bound instead.
Result<sqlite3_stmt*> Connection::kept(std::string_view sql, std::string_view context) {
    // A statement found here is handed out as it is; it is ready to bind because the `Statement`
    // that last borrowed it reset it on going out of scope.
    if (const auto found = kept_.find(std::string(sql)); found != kept_.end()) return found->second;
    auto prepared = Statement::prepare(*this, sql, context);
    if (!prepared) return fail(prepared.error());
    // Takes the handle out of `prepared`, whose destructor would otherwise finalize the statement
    // that the map is about to keep.
    sqlite3_stmt* statement = std::exchange(prepared->statement_, nullptr);
    kept_.emplace(std::string(sql), statement);
    return statement;
}

std::string Connection::error_message() const { return sqlite3_errmsg(handle_); }

int Connection::changes() const { return sqlite3_changes(handle_); }

// SQLite leaves autocommit at BEGIN and returns to it at COMMIT or ROLLBACK. It can also roll back
// by itself after some errors, such as a full disk, so ask here before sending a ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

Result<Statement> Statement::prepare(Connection& connection, std::string_view sql, std::string_view context) {
    // The length goes to SQLite as an int, where a larger size could turn negative and mean "read
    // up to the NUL", which a `string_view` need not have.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail_runtime(std::string(context) + "statement too long");
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return fail_runtime(std::string(context) + connection.error_message());
    }
    // Text with nothing but blanks or comments compiles without error to a null statement.
    if (!statement) return fail_runtime(std::string(context) + "empty statement");
    return Statement(connection, statement, true);
}

Result<Statement> Statement::kept(Connection& connection, std::string_view sql, std::string_view context) {
    auto statement = connection.kept(sql, context);
    if (!statement) return fail(statement.error());
    return Statement(connection, *statement, false);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_), owned_(other.owned_),
      texts_in_place_(other.texts_in_place_) {
    // With a null handle, the moved-from object's destructor does nothing, whether it owned the
    // statement or borrowed it.
    other.statement_ = nullptr;
}

Statement::~Statement() {
    if (owned_) {
        sqlite3_finalize(statement_);
    } else if (statement_) {
        // Ends the run and lets go of its bindings, so a kept statement holds no transaction open.
        sqlite3_reset(statement_);
        // A reset alone keeps the bindings, and those made in place point at texts that may be
        // gone by the next use.
        sqlite3_clear_bindings(statement_);
    }
}

std::unexpected<AppError> Statement::failure(std::string_view context) const {
    // Stays set until `take_refused_for_space` reads and clears it. The low byte is compared so
    // that extended codes match too.
    if ((sqlite3_errcode(connection_->handle()) & 0xff) == SQLITE_FULL) connection_->refused_for_space_ = true;
    return fail_runtime(std::string(context) + connection_->error_message());
}

Result<> Statement::bind(int index, std::string_view text, std::string_view context) {
    const sqlite3_destructor_type lifetime = texts_in_place_ ? SQLITE_STATIC : SQLITE_TRANSIENT;
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), lifetime, SQLITE_UTF8) != SQLITE_OK)
        return failure(context);
    return {};
}

Result<> Statement::bind(int index, const std::optional<std::string>& text, std::string_view context) {
    if (text) return bind(index, std::string_view(*text), context);
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK) return failure(context);
    return {};
}

Result<> Statement::bind(int index, std::uint64_t count, std::string_view context) {
    // A count above 2^63 - 1 is stored as a negative number, and `count` casts it back: 2^64 - 1
    // is stored as -1 and reads as 2^64 - 1.
    if (sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(count)) != SQLITE_OK) return failure(context);
    return {};
}

Result<bool> Statement::step(std::string_view context) {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return failure(context);
}

Result<> Statement::run(std::string_view context) {
    while (true) {
        auto row = step(context);
        if (!row) return fail(row.error());
        if (!*row) return {};
    }
}

// Needed between two runs, because SQLite refuses to bind to a statement that has been stepped and
// not reset. The choice of binding texts in place survives it.
void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        default: return "Blob";
    }
}

}  // namespace

// Columns count from 0. A NULL in a required third column named `status` reads "Invalid column
// type Null at index: 2, name: status" after the context.
std::unexpected<AppError> Statement::wrong_type(int column, std::string_view context) const {
    const char* name = sqlite3_column_name(statement_, column);
    return fail_runtime(fmt::format("{}Invalid column type {} at index: {}, name: {}", context,
                                    type_name(sqlite3_column_type(statement_, column)), column,
                                    name ? name : ""));
}

Result<std::string> Statement::text(int column, std::string_view context) const {
    // The type is checked before the read because `sqlite3_column_text` would quietly convert a
    // number to text.
    if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return wrong_type(column, context);
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    // The size is asked after the text, so it counts the bytes of the UTF-8 form, and a text with
    // a NUL inside is kept whole.
    const int size = sqlite3_column_bytes(statement_, column);
    return std::string(bytes ? bytes : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column, std::string_view context) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::optional<std::string>{};
    auto value = text(column, context);
    if (!value) return fail(value.error());
    return std::optional<std::string>(std::move(*value));
}

Result<std::uint64_t> Statement::count(int column, std::string_view context) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return wrong_type(column, context);
    return static_cast<std::uint64_t>(sqlite3_column_int64(statement_, column));
}

RowReader& RowReader::text(int column, std::string& field) {
    // After an error the field keeps the value it had, so a record is fit for use only once
    // `result` succeeds.
    if (error_) return *this;
    if (auto value = row_.text(column, context_)) field = std::move(*value);
    else error_ = value.error();
    return *this;
}

RowReader& RowReader::optional_text(int column, std::optional<std::string>& field) {
    if (error_) return *this;
    if (auto value = row_.optional_text(column, context_)) field = std::move(*value);
    else error_ = value.error();
    return *this;
}

RowReader& RowReader::count(int column, std::uint64_t& field) {
    if (error_) return *this;
    if (auto value = row_.count(column, context_)) field = *value;
    else error_ = value.error();
    return *this;
}

Result<> RowReader::result() const {
    if (error_) return fail(*error_);
    return {};
}

}  // namespace tarnel::db
