#include "sql_batch.h"

namespace tp::exch {
namespace {

void RollbackOpen(TSQLiteDB& db) {
  try {
    if (!db.Connect().AutoCommit()) db.Connect().Rollback();
  } catch (const std::exception&) {
  }
}

}  // namespace

bool RunInTransaction(TSQLiteDB& db, const std::vector<SqlStatement>& statements, std::string* error) {
  try {
    db.Connect().StartTransaction();
    for (const auto& s : statements) {
      if (!db.ExecSQL(s.sql, s.params)) {
        *error = db.LastError();
        RollbackOpen(db);
        return false;
      }
    }
    db.Connect().Commit();
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    RollbackOpen(db);
    return false;
  }
}

bool RunScript(TSQLiteDB& db, const std::string& script) {
  if (db.ExecSQL(script)) return true;
  RollbackOpen(db);
  return false;
}

}  // namespace tp::exch
