#include "foundation/sqlite_transaction.h"

#include <exception>

#include "foundation/log.h"
#include "foundation/sqlite_db.h"

namespace tp {

TSQLiteTransaction::TSQLiteTransaction(TGSQLiteConnection& Conn) : FConn(Conn) {
  if (FConn.InTransaction() || !FConn.AutoCommit())
    throw ESQLiteError("A transaction is already open on [" + FConn.Database() + "]");
  FConn.StartTransaction();
  FActive = true;
}

TSQLiteTransaction::TSQLiteTransaction(TSQLiteDB& DB) : TSQLiteTransaction(DB.Connect()) {}

TSQLiteTransaction::~TSQLiteTransaction() { Rollback(); }

void TSQLiteTransaction::Commit() {
  if (!FActive) throw ESQLiteError("No transaction to commit on [" + FConn.Database() + "]");
  std::string error;
  int code = 0;
  try {
    FConn.Commit();
    // SQLite may keep the transaction open after a COMMIT it could not do.
    if (FConn.AutoCommit()) {
      FActive = false;
      return;
    }
    error = "COMMIT failed on [" + FConn.Database() + "]";
  } catch (const ESQLiteError& e) {
    error = e.what();
    code = e.Code();
  } catch (const std::exception& e) {
    error = e.what();
  }
  Rollback();
  throw ESQLiteError(error, code);
}

void TSQLiteTransaction::Rollback() {
  if (!FActive) return;
  FActive = false;
  try {
    FConn.Rollback();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TSQLiteTransaction.Rollback] [" + std::string(e.what()) + "]", lmError);
  }
}

}  // namespace tp
