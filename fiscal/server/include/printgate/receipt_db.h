#pragma once
// One connection to "Printgate.db": statements with bound values (blobs
// bound as blobs), rows read whole, a counter of consecutive failures and
// whether SQLite reported the file damaged. One statement at a time.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/sqlite_connection.h"

namespace tp::printgate {

struct TBlob {
  std::string bytes;
};
using TValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, TBlob>;
using TRow = std::map<std::string, TValue>;

std::int64_t ValueInt(const TRow& row, const std::string& column);
std::string ValueText(const TRow& row, const std::string& column);

class TReceiptDB {
 public:
  // Opens (creating a missing file); raises ESQLiteError when it cannot.
  explicit TReceiptDB(const std::string& file);
  ~TReceiptDB();

  // One statement; false (logged, counted) on failure.
  bool Exec(const std::string& sql, const std::vector<TValue>& params = {});
  // Several statements in one transaction, rolled back on any failure.
  // `changes`, when given, receives the rows each statement changed.
  bool ExecBatch(const std::vector<std::pair<std::string, std::vector<TValue>>>& statements,
                 std::vector<int>* changes = nullptr);
  // The rows of a query; nothing on failure.
  std::optional<std::vector<TRow>> Select(const std::string& sql, const std::vector<TValue>& params = {});
  bool TableExists(const std::string& name);
  // "PRAGMA integrity_check" answers "ok".
  bool IntegrityOK();

  int ErrorCounter() const { return errors_; }
  // SQLite answered SQLITE_CORRUPT or SQLITE_NOTADB since the file was opened.
  bool CorruptionSeen() const { return corrupt_; }
  std::string LastError() const {
    std::lock_guard lock(lock_);
    return last_error_;
  }

 private:
  bool Run(const std::string& sql, const std::vector<TValue>& params, std::vector<TRow>* rows);
  void Failed(const std::string& sql, const std::string& text, int code);

  mutable std::recursive_mutex lock_;
  TGConnection conn_;
  std::atomic<int> errors_{0};
  std::atomic<bool> corrupt_{false};
  std::string last_error_;
  int last_changes_ = 0;
};

}  // namespace tp::printgate
