#pragma once
// Simple access to one database file: a select or a script with one retry,
// the last error, table/column/index tests; the key/value settings of
// "settings.db". A page's one-shot statements are in page_calls.h.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/sqlite_query.h"

namespace tp {

// Program: the workstation's form. Library: the service libraries' form,
// whose failed Select also logs its statement and whose first ExecSQL
// failure logs only the warning.
enum class TSQLiteDBForm { Program, Library };

// One database file with its own connection and query, for one operation of
// one thread. Select, ExecSQL and TableExist of one object are serialised.
class TSQLiteDB {
 public:
  using TRetryWait = std::function<void(std::chrono::milliseconds)>;

  // Raises ESQLiteError "File [<ADBFile>] not exist" when the file is missing
  // and neither flag is set, or the connection's error when it cannot open.
  // With AutocreateDB a missing file is created; InMemory opens ":memory:".
  // Pass is kept and not applied.
  explicit TSQLiteDB(const std::string& ADBFile, const std::string& Pass = std::string(), bool AutocreateDB = false,
                     bool InMemory = false, TSQLiteDBForm Form = TSQLiteDBForm::Program);
  ~TSQLiteDB();
  TSQLiteDB(const TSQLiteDB&) = delete;
  TSQLiteDB& operator=(const TSQLiteDB&) = delete;

  // Opens Query on the result (first row; true also for no rows). A failure
  // is logged and tried once more after RetryDelay; the second failure sets
  // LastError and answers false.
  bool Select(const std::string& AQuery, const TSQLParams& params = {});
  // Runs the text as a script (with params: one statement), retried the same
  // way. A transaction the failed script began and left open is rolled back,
  // before the retry and after the last failure.
  bool ExecSQL(const std::string& AQuery, const TSQLParams& params = {});

  // A table or view of the main database; letter case ignored.
  bool TableExist(const std::string& TableName);
  // Members of the column / index list; the name is a member path ("a.b" nests).
  bool FieldExist(const std::string& TableName, const std::string& FieldName);
  bool IndexExist(const std::string& TableName, const std::string& IndexName);
  // {"<column>": {"type": text, "not_null": 0|1, "default": text}, ...}; {} on failure.
  nlohmann::json GetFieldList(const std::string& TableName);
  // {"<index>": {"unique": 0|1}, ...}; {} on failure.
  nlohmann::json GetIndexList(const std::string& TableName);

  const std::string& LastError() const { return FLastError; }
  TGConnection& Connect() { return FConnect; }
  TGQuery& Query() { return FQuery; }
  const std::string& Pass() const { return FPass; }

  // 0 after each successful Select or ExecSQL, raised by each failed one.
  int ErrorCounter() const { return FErrorCounter; }
  // Every statement also goes to the log "<main log name>_SQL".
  bool LogAllSQL() const { return FLogAllSQL; }
  void SetLogAllSQL(bool value) { FLogAllSQL = value; }

  // The wait before the second attempt: 1000 ms unless changed. The wait
  // itself can be replaced (it receives the delay).
  std::chrono::milliseconds RetryDelay() const { return FRetryDelay; }
  void SetRetryDelay(std::chrono::milliseconds delay) { FRetryDelay = delay; }
  void SetRetryWait(TRetryWait wait) { FRetryWait = std::move(wait); }
  static std::chrono::milliseconds DefaultRetryDelay();
  static void SetDefaultRetryDelay(std::chrono::milliseconds delay);

 private:
  void WaitBeforeRetry();
  // Whether the failure `e` is tried again after the pause.
  bool MayRetry(const std::exception& e) const;
  void LogStatement(const char* kind, const std::string& sql);

  TGConnection FConnect;
  TGQuery FQuery;
  std::string FPass;
  std::string FLastError;
  TSQLiteDBForm FForm;
  int FErrorCounter = 0;
  bool FLogAllSQL = false;
  std::chrono::milliseconds FRetryDelay;
  TRetryWait FRetryWait;
  std::mutex FLock;
};

// Key/value settings of "settings.db" (tables "information_terminal" and
// "settings", text columns "key" and "value"). Each call opens the file
// (never creates it: a missing file raises) and closes it. Keys are trimmed;
// keys and values are bound, so any text is stored as it is.
std::string GetSettingValue(const std::string& Key, const std::string& Default, const std::string& Table);
// The value as an integer; Default when it is missing or not an integer.
int GetSettingInt(const std::string& Key, int Default, const std::string& Table);
// Updates the key's rows, or inserts one; true when the statement ran.
bool SetSettingValue(const std::string& Key, const std::string& Value, const std::string& Table);
bool SetSettingInt(const std::string& Key, int Value, const std::string& Table);

}  // namespace tp
