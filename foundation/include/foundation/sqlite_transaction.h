#pragma once
// One transaction of a connection, bound to a scope: begun on construction,
// committed only by Commit, rolled back on every other way out (an early
// return, an exception). The databases attached to the connection take part:
// one COMMIT covers them all.
#include <string>

#include "foundation/sqlite_connection.h"

namespace tp {

class TSQLiteDB;

class TSQLiteTransaction {
 public:
  // Begins a write transaction ("BEGIN IMMEDIATE TRANSACTION", waiting for
  // the lock as a statement does). Transactions do not
  // nest: a connection that already has one open raises ESQLiteError, as
  // does a BEGIN that fails.
  explicit TSQLiteTransaction(TGSQLiteConnection& Conn);
  explicit TSQLiteTransaction(TSQLiteDB& DB);
  // Rolls back unless committed; a failed rollback is logged, never raised.
  ~TSQLiteTransaction();
  TSQLiteTransaction(const TSQLiteTransaction&) = delete;
  TSQLiteTransaction& operator=(const TSQLiteTransaction&) = delete;

  // Commits. A COMMIT the database refused (a busy or full file, a deferred
  // constraint) is rolled back and raises ESQLiteError with its message and
  // code: nothing of the transaction is kept then. Raises as well once the
  // transaction has ended.
  void Commit();
  // Rolls back now; nothing once ended. Raises nothing (a failure is logged).
  void Rollback();
  // Begun and neither committed nor rolled back.
  bool Active() const { return FActive; }

 private:
  TGSQLiteConnection& FConn;
  bool FActive = false;
};

}  // namespace tp
