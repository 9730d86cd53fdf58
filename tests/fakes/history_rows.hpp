#pragma once
// A transfer history as earlier runs left it, for the tests that read it back.
#include "db/database.hpp"

namespace tarnel::testing {

// Three batches and three jobs: a status no table knows, NULL optional columns, a batch reset by
// the start-up clean-up, jobs out of insertion order by update time.
void insert_history_rows(db::Database& database);

}  // namespace tarnel::testing
