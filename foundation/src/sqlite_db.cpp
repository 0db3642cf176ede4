#include "foundation/sqlite_db.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "page_sql/page_confinement.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace tp {
namespace {

// Process-wide default pause in milliseconds; each TSQLiteDB copies it into FRetryDelay when
// constructed, so a later change affects only instances built afterwards.
std::atomic<long long> g_default_retry_delay_ms{1000};

// Drops leading and trailing bytes at or below space, e.g. "\t key \n" becomes "key"; the unsigned
// cast keeps bytes above 0x7F (UTF-8) as non-blank.
std::string DBTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

TLog& DBLog() { return TLog::GetInstance(); }

}  // namespace

// ---- TSQLiteDB

std::chrono::milliseconds TSQLiteDB::DefaultRetryDelay() {
  return std::chrono::milliseconds(g_default_retry_delay_ms.load());
}

void TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds delay) {
  g_default_retry_delay_ms.store(delay.count());
}

TSQLiteDB::TSQLiteDB(const std::string& ADBFile, const std::string& Pass, bool AutocreateDB, bool InMemory,
                     TSQLiteDBForm Form)
    : FPass(Pass), FForm(Form), FRetryDelay(DefaultRetryDelay()) {
  // Only a file database without autocreate must already exist; an in-memory database ignores
  // ADBFile and opens ":memory:".
  if (!AutocreateDB && !InMemory && !platform::FileExists(ADBFile))
    throw ESQLiteError("File [" + ADBFile + "] not exist");
  FConnect.SetDatabase(InMemory ? std::string(":memory:") : ADBFile);
  FConnect.Connect();
  FQuery.SetDatabase(&FConnect);
}

TSQLiteDB::~TSQLiteDB() {
  FQuery.Close();
  FConnect.Disconnect();
}

// An installed FRetryWait hook replaces the sleep and receives the delay; without one, a zero or
// negative delay skips the wait entirely.
void TSQLiteDB::WaitBeforeRetry() {
  if (FRetryWait)
    FRetryWait(FRetryDelay);
  else if (FRetryDelay.count() > 0)
    std::this_thread::sleep_for(FRetryDelay);
}

bool TSQLiteDB::MayRetry(const std::exception& e) const {
  // Connections outside page confinement get their single retry for any exception, not only lock
  // errors.
  if (!TPageConfinement::Confined(FConnect)) return true;
  // SQL of a page: only a wait for another connection's lock, and not past
  // its budget, nor so close to its end that the pause would reach beyond it.
  const auto* sql_error = dynamic_cast<const ESQLiteError*>(&e);
  // The low byte of an extended result code is its primary code, so e.g. SQLITE_BUSY_SNAPSHOT
  // masks to SQLITE_BUSY; an exception that is not ESQLiteError maps to 0 and is never retried
  // here.
  const int code = sql_error ? sql_error->Code() & 0xff : 0;
  if (code != SQLITE_BUSY && code != SQLITE_LOCKED) return false;
  // Strictly greater: with a 1000 ms delay and exactly 1000 ms of budget left, the retry is
  // refused.
  return TPageConfinement::BudgetLeft(FConnect) > FRetryDelay;
}

void TSQLiteDB::LogStatement(const char* kind, const std::string& sql) {
  if (FLogAllSQL) DBLog().Add(std::string(kind) + sql, lmSQL, DBLog().LogName() + "_SQL");
}

bool TSQLiteDB::Select(const std::string& AQuery, const TSQLParams& params) {
  std::lock_guard<std::mutex> lock(FLock);
  LogStatement("[Select] ", AQuery);
  try {
    FQuery.Close();
    FQuery.SetSQL(AQuery);
    FQuery.SetParams(params);
    try {
      // A second failure of Open is not caught here and reaches the outer handler, which returns
      // false.
      FQuery.Open();
    } catch (const std::exception& e) {
      if (!MayRetry(e)) throw;
      DBLog().Add("TSQLiteDB.Select: " + std::string(e.what()) + " повторная попытка через 1 сек", lmWarning);
      DBLog().Add(AQuery, lmSQL);
      WaitBeforeRetry();
      FQuery.Open();
    }
    // On success the query sits on its first row, so callers read fields directly or test Eof for
    // an empty result.
    FQuery.First();
    FErrorCounter = 0;
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    DBLog().Add("TSQLiteDB.Select: " + FLastError, lmError);
    if (FForm == TSQLiteDBForm::Library) DBLog().Add(AQuery, lmSQL);
    ++FErrorCounter;
    return false;
  }
}

bool TSQLiteDB::ExecSQL(const std::string& AQuery, const TSQLParams& params) {
  std::lock_guard<std::mutex> lock(FLock);
  LogStatement("[ExecSQL] ", AQuery);
  try {
    FQuery.Close();
    FQuery.SetSQL(AQuery);
    FQuery.SetParams(params);
    // Taken before running: if autocommit was on, any transaction open after a failure was begun
    // by the script, and only then does roll_back_own roll it back.
    const bool was_autocommit = FConnect.AutoCommit();
    // The script began a transaction and failed inside it: it is rolled
    // back, the retry starts from the statement that began it, and a last
    // failure leaves none open.
    auto roll_back_own = [&] {
      if (!was_autocommit) return;
      try {
        // A failing rollback is only logged so that the original statement error is the one
        // rethrown.
        FConnect.RollbackOpenTransaction();
      } catch (const std::exception& rollback_error) {
        DBLog().Add("[TSQLiteDB.ExecSQL] [" + std::string(rollback_error.what()) + "]", lmError);
      }
    };
    try {
      FQuery.ExecSQL();
    } catch (const std::exception& e) {
      // Read right after the failure, before rollback, as the byte offset in the script where a
      // retry should resume.
      const std::size_t resume_at = FConnect.ScriptResumeAt();
      if (!MayRetry(e)) {
        roll_back_own();
        throw;
      }
      const std::string msg = e.what();
      DBLog().Add("TSQLiteDB.ExecSQL: " + msg + " повторная попытка через 1 сек", lmWarning);
      // Program form also copies the error and SQL into the separate SQLErr log, followed by two
      // lmClear entries.
      if (FForm == TSQLiteDBForm::Program) {
        DBLog().Add(msg, lmError, "SQLErr");
        DBLog().Add(AQuery, lmSQL, "SQLErr");
        DBLog().Add("", lmClear, "SQLErr");
        DBLog().Add("", lmClear, "SQLErr");
      }
      roll_back_own();
      // A script resumes where it failed: what ran stays and is not run again.
      if (params.empty()) {
        const std::string script = FQuery.SQL();
        FQuery.SetSQL(script.substr(std::min(resume_at, script.size())));
      }
      WaitBeforeRetry();
      // A second failure rolls back what the script opened and reaches the outer catch, so the
      // caller sees false.
      try {
        FQuery.ExecSQL();
      } catch (const std::exception&) {
        roll_back_own();
        throw;
      }
    }
    FErrorCounter = 0;
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    DBLog().Add("TSQLiteDB.ExecSQL: " + FLastError, lmError);
    ++FErrorCounter;
    return false;
  }
}

// Names are compared after platform LowerCase on both sides; an exception while listing is logged
// and reported the same as a table that is not there.
bool TSQLiteDB::TableExist(const std::string& TableName) {
  std::lock_guard<std::mutex> lock(FLock);
  try {
    std::vector<std::string> names;
    FConnect.GetTableNames(names, mdBoth);
    const std::string wanted = platform::LowerCase(TableName);
    for (const std::string& n : names)
      if (platform::LowerCase(n) == wanted) return true;
  } catch (const std::exception& e) {
    DBLog().Add("[TSQLiteDB.TableExist] [" + std::string(e.what()) + "]", lmError);
  }
  return false;
}

namespace {

// A member per row, named by the column `name_field` (a dotted name nests).
void PutMember(nlohmann::json& root, const std::string& name, nlohmann::json value) {
  // An empty name cannot serve as a path, so it becomes a literal "" key instead of going through
  // JsonSet.
  if (name.empty())
    root[name] = std::move(value);
  else
    JsonSet(root, name, std::move(value));
}

bool HasMember(const nlohmann::json& root, const std::string& name) {
  // Mirrors PutMember: an empty name is a direct key lookup, others resolve as a path.
  if (name.empty()) return root.is_object() && root.contains(name);
  return JsonPath(root, name) != nullptr;
}

}  // namespace

// Yields an empty object on any failure, so a table without columns and a failed query look alike
// to callers except in the log. Each member is {"type", "not_null" (0/1), "default"}.
nlohmann::json TSQLiteDB::GetFieldList(const std::string& TableName) {
  nlohmann::json list = nlohmann::json::object();
  const std::string sql = "PRAGMA table_info(" + QuoteSQLIdent(TableName) + ");";
  try {
    if (!Select(sql)) {
      DBLog().Add("Не удалось выполнить запрос [" + sql + "]", lmError);
      DBLog().Add(FLastError, lmError);
      return list;
    }
    // The field references are taken once; the loop moves the current row, and each AsString or
    // AsInteger reads that row.
    TField& name = FQuery.FieldByName("name");
    TField& type = FQuery.FieldByName("type");
    TField& not_null = FQuery.FieldByName("notnull");
    TField& dflt = FQuery.FieldByName("dflt_value");
    for (; !FQuery.Eof(); FQuery.Next()) {
      PutMember(list, name.AsString(),
                {{"type", type.AsString()}, {"not_null", not_null.AsInteger()}, {"default", dflt.AsString()}});
    }
  } catch (const std::exception& e) {
    DBLog().Add("[TSQLiteDB.GetFieldList] [" + std::string(e.what()) + "]", lmError);
  }
  return list;
}

nlohmann::json TSQLiteDB::GetIndexList(const std::string& TableName) {
  nlohmann::json list = nlohmann::json::object();
  const std::string sql = "PRAGMA index_list(" + QuoteSQLIdent(TableName) + ");";
  try {
    if (!Select(sql)) {
      DBLog().Add("Не удалось выполнить запрос [" + sql + "]", lmError);
      DBLog().Add(FLastError, lmError);
      return list;
    }
    TField& name = FQuery.FieldByName("name");
    TField& unique = FQuery.FieldByName("unique");
    for (; !FQuery.Eof(); FQuery.Next()) PutMember(list, name.AsString(), {{"unique", unique.AsInteger()}});
  } catch (const std::exception& e) {
    DBLog().Add("[TSQLiteDB.GetIndexList] [" + std::string(e.what()) + "]", lmError);
  }
  return list;
}

// Unlike TableExist, this match is case-sensitive on the JSON keys, and a dotted FieldName is
// looked up as a nested path.
bool TSQLiteDB::FieldExist(const std::string& TableName, const std::string& FieldName) {
  return HasMember(GetFieldList(TableName), FieldName);
}

bool TSQLiteDB::IndexExist(const std::string& TableName, const std::string& IndexName) {
  return HasMember(GetIndexList(TableName), IndexName);
}

// ---- key/value settings

std::string GetSettingValue(const std::string& Key, const std::string& Default, const std::string& Table) {
  // A connection per call means no shared handle, at the cost of a connect for every read; Default
  // is returned when the query fails or no row has the trimmed key.
  TSQLiteDB db(GlobalVars().SettingsDB);
  if (db.Select("SELECT value FROM " + QuoteSQLIdent(Table) + " WHERE key = ?", {DBTrim(Key)}) && !db.Query().Eof())
    return db.Query().FieldByName("value").AsString();
  return Default;
}

int GetSettingInt(const std::string& Key, int Default, const std::string& Table) {
  // An empty fallback makes an absent key fail the parse below, so Default is returned.
  const std::string text = GetSettingValue(Key, std::string(), Table);
  size_t b = 0;
  while (b < text.size() && text[b] == ' ') ++b;
  if (b < text.size() && text[b] == '+') ++b;
  int v = 0;
  const char* first = text.data() + b;
  const char* last = text.data() + text.size();
  auto r = std::from_chars(first, last, v);
  if (first == last || r.ec != std::errc() || r.ptr != last) return Default;
  return v;
}

// Select-then-write upsert: a failed Select returns false without writing; no row means INSERT,
// otherwise UPDATE. The key is trimmed, the value is stored as given.
bool SetSettingValue(const std::string& Key, const std::string& Value, const std::string& Table) {
  TSQLiteDB db(GlobalVars().SettingsDB);
  const std::string key = DBTrim(Key);
  const std::string table = QuoteSQLIdent(Table);
  if (!db.Select("SELECT value FROM " + table + " WHERE key = ?", {key})) return false;
  if (db.Query().Eof()) return db.ExecSQL("INSERT INTO " + table + " (value, key) VALUES (?, ?)", {Value, key});
  return db.ExecSQL("UPDATE " + table + " SET value = ? WHERE key = ?", {Value, key});
}

bool SetSettingInt(const std::string& Key, int Value, const std::string& Table) {
  return SetSettingValue(Key, std::to_string(Value), Table);
}

}  // namespace tp
