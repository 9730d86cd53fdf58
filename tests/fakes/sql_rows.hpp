#pragma once
// Reads rows straight from a database for assertions: every value as text, NULL as "NULL".
#include <string>
#include <vector>

#include "db/database.hpp"

namespace tarnel::testing {

using SqlRows = std::vector<std::vector<std::string>>;

// Runs `sql` under the database lock; a failing statement fails the calling test.
SqlRows sql_rows(db::Database& database, const std::string& sql);
// Runs a statement that returns nothing of interest; a failure fails the calling test.
void sql_exec(db::Database& database, const std::string& sql);

}  // namespace tarnel::testing
