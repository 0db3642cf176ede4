/*
 * Runs a list of bound statements in one SQLite transaction, reporting the first failure through
 * *error. A plain script goes straight to the database.
 */
#include "sql_batch.h"

#include "foundation/sqlite_transaction.h"

namespace tp::exch {

bool RunInTransaction(TSQLiteDB& db, const std::vector<SqlStatement>& statements, std::string* error) {
  try {
    TSQLiteTransaction tx(db);
    for (const auto& s : statements) {
      // The first failing statement ends the loop, and later statements never run.
      if (!db.ExecSQL(s.sql, s.params)) {
        *error = db.LastError();
        return false;
      }
    }
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

bool RunScript(TSQLiteDB& db, const std::string& script) { return db.ExecSQL(script); }

}  // namespace tp::exch
