#pragma once
// The start-up check of the local databases: every table, index, fixed row
// and migration; on success the monthly archive thread of the cash database.
#include <memory>
#include <string>

#include "foundation/log.h"

namespace tp {

class TSQLiteDB;
class TDBSplitManager;

// The archive thread started by CheckAndSplitDB; empty when the checks
// failed. The main window waits for it at exit and frees it.
extern std::unique_ptr<TDBSplitManager> DBSplitManager;

// Checks the databases of GlobalVars().DatabasePath; when all checks pass,
// starts the archive thread of cash.db, payments.db and payments_param.db.
bool CheckAndSplitDB();

// Runs one definition (a statement text) as one transaction: all of it or
// nothing. A failure is logged as "Не удалось выполнить запрос [<text>]"
// followed by the database's last error.
bool RunDefinition(TSQLiteDB& db, const std::string& definition, TLog& log);

class TDBChecker {
 public:
  // Checks the databases of `database_path` (a folder).
  explicit TDBChecker(TLog& FLog);
  TDBChecker(TLog& FLog, const std::string& database_path);

  // CheckPayments, CheckCash, CheckUsers, CheckSender, CheckServices in this
  // order, each only after the one before passed; true when all passed.
  bool CheckDB();

 private:
  bool CheckPayments();
  bool CheckCash();
  bool CheckUsers();
  bool CheckSender();
  bool CheckServices();

  // The table exists, or it is created by `definition` after the warning.
  bool EnsureTable(TSQLiteDB& db, const std::string& table, const std::string& warning,
                   const std::string& definition);
  // Runs one statement; a failure logs `shown` (the statement when empty) and the last error.
  bool Exec(TSQLiteDB& db, const std::string& sql, const std::string& shown = std::string());

  TLog& FLog;
  std::string FPath;
};

}  // namespace tp
