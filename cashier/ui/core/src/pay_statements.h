#pragma once
// What the payment actions and the cancel share to write the payments files
// in one transaction: one statement, the statement last tried (for the log),
// and whether two names are one file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/sqlite_db.h"
#include "platform/paths.h"

namespace tp::pay_statements {

// One statement inside the caller's transaction; throws with the database's
// error text. Answers the rows it changed.
inline std::int64_t PayRun(TSQLiteDB& db, const std::string& sql, const TSQLParams& params) {
  TGConnection& c = db.Connect();
  if (!c.ExecSQL(sql, params)) throw ESQLiteError(db.LastError().empty() ? sql : db.LastError());
  return c.DBCDriver().SQLite3_API.changes(c.DBConn());
}

// The last statement tried, for the log.
struct TStep {
  std::string sql;
  void Set(const std::string& s) { sql = s; }
};

inline bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return platform::ExpandPath(a) == platform::ExpandPath(b);
}

}  // namespace tp::pay_statements
