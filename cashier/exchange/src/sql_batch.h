#pragma once
// Several bound statements run as one transaction.
#include <string>
#include <vector>

#include "foundation/sqlite_db.h"

namespace tp::exch {

struct SqlStatement {
  std::string sql;
  TSQLParams params;
};

// True when every statement ran and the transaction was committed; else it
// is rolled back and *error holds the reason.
bool RunInTransaction(TSQLiteDB& db, const std::vector<SqlStatement>& statements, std::string* error);

// A script of several statements (no values from outside); a transaction it
// began and left open is rolled back (by the database object).
bool RunScript(TSQLiteDB& db, const std::string& script);

}  // namespace tp::exch
