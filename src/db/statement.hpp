#pragma once
// The SQLite connection and one prepared statement, as the database operations use them: a
// statement is bound by number, and every failure reads as a Romanian context followed by SQLite's
// own message. The statements that `execute` runs are prepared once per connection and kept, since
// preparing one costs several times what running it does; the others are prepared for one call
// (or one run of many rows) and finalized when they go out of scope.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnel::db {

// The open connection. Reachable only through `Database::locked`, so the no-mutex connection is
// never used by two threads at once.
class Connection {
public:
    explicit Connection(sqlite3* handle) : handle_(handle) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    [[nodiscard]] std::string error_message() const;
    [[nodiscard]] sqlite3* handle() const { return handle_; }
    // The rows that the last finished INSERT, UPDATE or DELETE changed.
    [[nodiscard]] int changes() const;
    // False once a transaction is committed, rolled back, or was never begun.
    [[nodiscard]] bool in_transaction() const;
    // Whether a statement failed for want of room on the disk since the last call.
    [[nodiscard]] bool take_refused_for_space() { return std::exchange(refused_for_space_, false); }

    // Binds ?1..?N from `args` to the kept statement of `sql` (prepared on its first use) and runs
    // it to completion.
    template <typename... Args>
    [[nodiscard]] Result<> execute(std::string_view sql, std::string_view context, const Args&... args);

private:
    friend class Statement;
    [[nodiscard]] Result<sqlite3_stmt*> kept(std::string_view sql, std::string_view context);

    sqlite3* handle_;
    std::unordered_map<std::string, sqlite3_stmt*> kept_;
    bool refused_for_space_ = false;
};

class Statement {
public:
    [[nodiscard]] static Result<Statement> prepare(Connection& connection, std::string_view sql,
                                                   std::string_view context);
    // The connection's kept statement of `sql`, ready to bind; it is reset, not finalized, when
    // this goes out of scope.
    [[nodiscard]] static Result<Statement> kept(Connection& connection, std::string_view sql,
                                                std::string_view context);
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Text binds as TEXT, an absent optional as NULL, a count as a 64-bit INTEGER of the same bits.
    [[nodiscard]] Result<> bind(int index, std::string_view text, std::string_view context);
    [[nodiscard]] Result<> bind(int index, const std::string& text, std::string_view context) {
        return bind(index, std::string_view(text), context);
    }
    [[nodiscard]] Result<> bind(int index, const char* text, std::string_view context) {
        return bind(index, std::string_view(text), context);
    }
    [[nodiscard]] Result<> bind(int index, const std::optional<std::string>& text, std::string_view context);
    [[nodiscard]] Result<> bind(int index, std::uint64_t count, std::string_view context);

    // Texts bound from here on are not copied: each must stay as it is until the statement is
    // reset or goes. Rows whose texts outlive their step are written without a copy of each.
    void bind_texts_in_place() { texts_in_place_ = true; }

    // Binds the arguments to ?1..?N in order.
    template <typename... Args>
    [[nodiscard]] Result<> bind_all([[maybe_unused]] std::string_view context, const Args&... args) {
        int index = 0;
        Result<> result;
        (void)((result = bind(++index, args, context)).has_value() && ...);
        return result;
    }

    // True when a row is ready, false when the statement is done.
    [[nodiscard]] Result<bool> step(std::string_view context);
    // Steps until the statement is done, for statements that return no rows of interest.
    [[nodiscard]] Result<> run(std::string_view context);
    // Makes the statement ready to run again, its bindings cleared, so that many rows of one
    // kind pay for a single preparation.
    void reset();

    // Column reads of the current row. A required text refuses NULL and non-text values; an
    // optional text gives nothing for NULL; a count refuses everything but an INTEGER.
    [[nodiscard]] Result<std::string> text(int column, std::string_view context) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(int column, std::string_view context) const;
    [[nodiscard]] Result<std::uint64_t> count(int column, std::string_view context) const;

private:
    friend class Connection;
    Statement(Connection& connection, sqlite3_stmt* statement, bool owned)
        : connection_(&connection), statement_(statement), owned_(owned) {}
    [[nodiscard]] std::unexpected<AppError> failure(std::string_view context) const;
    [[nodiscard]] std::unexpected<AppError> wrong_type(int column, std::string_view context) const;

    Connection* connection_;
    sqlite3_stmt* statement_;
    bool owned_;
    bool texts_in_place_ = false;
};

// The one way the operations read a row: each column into its field, in the order asked. After
// the first failure the remaining reads are skipped and `result` gives that failure.
class RowReader {
public:
    RowReader(const Statement& row, std::string_view context) : row_(row), context_(context) {}

    RowReader& text(int column, std::string& field);
    RowReader& optional_text(int column, std::optional<std::string>& field);
    RowReader& count(int column, std::uint64_t& field);
    [[nodiscard]] Result<> result() const;

private:
    const Statement& row_;
    std::string_view context_;
    std::optional<AppError> error_;
};

// Every row, each read by `read(RowReader&, Record&)`. The first step runs the query and fails
// under `query_context`; the later steps and every column read under `row_context`. The first
// failure ends the listing, so a caller gets every row or an error, never part of them.
template <typename Record, typename Read>
[[nodiscard]] Result<std::vector<Record>> read_rows(Statement& statement, std::string_view query_context,
                                                    std::string_view row_context, Read read) {
    std::vector<Record> records;
    for (std::string_view step_context = query_context;; step_context = row_context) {
        auto row = statement.step(step_context);
        if (!row) return fail(row.error());
        if (!*row) return records;
        Record record;
        RowReader reader(statement, row_context);
        read(reader, record);
        if (auto read_all = reader.result(); !read_all) return fail(read_all.error());
        records.push_back(std::move(record));
    }
}

// The first row only, or nothing when the query gives none.
template <typename Record, typename Read>
[[nodiscard]] Result<std::optional<Record>> read_row(Statement& statement, std::string_view context, Read read) {
    auto row = statement.step(context);
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Record>{};
    Record record;
    RowReader reader(statement, context);
    read(reader, record);
    if (auto read_all = reader.result(); !read_all) return fail(read_all.error());
    return std::optional<Record>(std::move(record));
}

template <typename... Args>
Result<> Connection::execute(std::string_view sql, std::string_view context, const Args&... args) {
    auto statement = Statement::kept(*this, sql, context);
    if (!statement) return fail(statement.error());
    if (auto bound = statement->bind_all(context, args...); !bound) return bound;
    return statement->run(context);
}

}  // namespace tarnel::db
