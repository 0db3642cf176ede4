#include "foundation/sqlite_db.h"

#include <atomic>
#include <charconv>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace tp {
namespace {

std::atomic<long long> g_default_retry_delay_ms{1000};

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

TLog& Log() { return TLog::GetInstance(); }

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

void TSQLiteDB::WaitBeforeRetry() {
  if (FRetryWait)
    FRetryWait(FRetryDelay);
  else if (FRetryDelay.count() > 0)
    std::this_thread::sleep_for(FRetryDelay);
}

void TSQLiteDB::LogStatement(const char* kind, const std::string& sql) {
  if (FLogAllSQL) Log().Add(std::string(kind) + sql, lmSQL, Log().LogName() + "_SQL");
}

bool TSQLiteDB::Select(const std::string& AQuery, const TSQLParams& params) {
  std::lock_guard<std::mutex> lock(FLock);
  LogStatement("[Select] ", AQuery);
  try {
    FQuery.Close();
    FQuery.SetSQL(AQuery);
    FQuery.SetParams(params);
    try {
      FQuery.Open();
    } catch (const std::exception& e) {
      Log().Add("TSQLiteDB.Select: " + std::string(e.what()) + " повторная попытка через 1 сек", lmWarning);
      Log().Add(AQuery, lmSQL);
      WaitBeforeRetry();
      FQuery.Open();
    }
    FQuery.First();
    FErrorCounter = 0;
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    Log().Add("TSQLiteDB.Select: " + FLastError, lmError);
    if (FForm == TSQLiteDBForm::Library) Log().Add(AQuery, lmSQL);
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
    const bool was_autocommit = FConnect.AutoCommit();
    // The script began a transaction and failed inside it: the retry starts
    // from where the script started, and a last failure leaves none open.
    auto roll_back_own = [&] {
      if (!was_autocommit || FConnect.AutoCommit()) return;
      try {
        FConnect.ExecSQL("ROLLBACK TRANSACTION;");
      } catch (const std::exception& rollback_error) {
        Log().Add("[TSQLiteDB.ExecSQL] [" + std::string(rollback_error.what()) + "]", lmError);
      }
    };
    try {
      FQuery.ExecSQL();
    } catch (const std::exception& e) {
      const std::string msg = e.what();
      Log().Add("TSQLiteDB.ExecSQL: " + msg + " повторная попытка через 1 сек", lmWarning);
      if (FForm == TSQLiteDBForm::Program) {
        Log().Add(msg, lmError, "SQLErr");
        Log().Add(AQuery, lmSQL, "SQLErr");
        Log().Add("", lmClear, "SQLErr");
        Log().Add("", lmClear, "SQLErr");
      }
      roll_back_own();
      WaitBeforeRetry();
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
    Log().Add("TSQLiteDB.ExecSQL: " + FLastError, lmError);
    ++FErrorCounter;
    return false;
  }
}

bool TSQLiteDB::TableExist(const std::string& TableName) {
  std::lock_guard<std::mutex> lock(FLock);
  try {
    std::vector<std::string> names;
    FConnect.GetTableNames(names, mdBoth);
    const std::string wanted = platform::LowerCase(TableName);
    for (const std::string& n : names)
      if (platform::LowerCase(n) == wanted) return true;
  } catch (const std::exception& e) {
    Log().Add("[TSQLiteDB.TableExist] [" + std::string(e.what()) + "]", lmError);
  }
  return false;
}

namespace {

// A member per row, named by the column `name_field` (a dotted name nests).
void PutMember(nlohmann::json& root, const std::string& name, nlohmann::json value) {
  if (name.empty())
    root[name] = std::move(value);
  else
    JsonSet(root, name, std::move(value));
}

bool HasMember(const nlohmann::json& root, const std::string& name) {
  if (name.empty()) return root.is_object() && root.contains(name);
  return JsonPath(root, name) != nullptr;
}

}  // namespace

nlohmann::json TSQLiteDB::GetFieldList(const std::string& TableName) {
  nlohmann::json list = nlohmann::json::object();
  const std::string sql = "PRAGMA table_info(" + QuoteSQLIdent(TableName) + ");";
  try {
    if (!Select(sql)) {
      Log().Add("Не удалось выполнить запрос [" + sql + "]", lmError);
      Log().Add(FLastError, lmError);
      return list;
    }
    TField& name = FQuery.FieldByName("name");
    TField& type = FQuery.FieldByName("type");
    TField& not_null = FQuery.FieldByName("notnull");
    TField& dflt = FQuery.FieldByName("dflt_value");
    for (; !FQuery.Eof(); FQuery.Next()) {
      PutMember(list, name.AsString(),
                {{"type", type.AsString()}, {"not_null", not_null.AsInteger()}, {"default", dflt.AsString()}});
    }
  } catch (const std::exception& e) {
    Log().Add("[TSQLiteDB.GetFieldList] [" + std::string(e.what()) + "]", lmError);
  }
  return list;
}

nlohmann::json TSQLiteDB::GetIndexList(const std::string& TableName) {
  nlohmann::json list = nlohmann::json::object();
  const std::string sql = "PRAGMA index_list(" + QuoteSQLIdent(TableName) + ");";
  try {
    if (!Select(sql)) {
      Log().Add("Не удалось выполнить запрос [" + sql + "]", lmError);
      Log().Add(FLastError, lmError);
      return list;
    }
    TField& name = FQuery.FieldByName("name");
    TField& unique = FQuery.FieldByName("unique");
    for (; !FQuery.Eof(); FQuery.Next()) PutMember(list, name.AsString(), {{"unique", unique.AsInteger()}});
  } catch (const std::exception& e) {
    Log().Add("[TSQLiteDB.GetIndexList] [" + std::string(e.what()) + "]", lmError);
  }
  return list;
}

bool TSQLiteDB::FieldExist(const std::string& TableName, const std::string& FieldName) {
  return HasMember(GetFieldList(TableName), FieldName);
}

bool TSQLiteDB::IndexExist(const std::string& TableName, const std::string& IndexName) {
  return HasMember(GetIndexList(TableName), IndexName);
}

// ---- key/value settings

std::string GetSettingValue(const std::string& Key, const std::string& Default, const std::string& Table) {
  TSQLiteDB db(GlobalVars().SettingsDB);
  if (db.Select("SELECT value FROM " + QuoteSQLIdent(Table) + " WHERE key = ?", {Trim(Key)}) && !db.Query().Eof())
    return db.Query().FieldByName("value").AsString();
  return Default;
}

int GetSettingInt(const std::string& Key, int Default, const std::string& Table) {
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

bool SetSettingValue(const std::string& Key, const std::string& Value, const std::string& Table) {
  TSQLiteDB db(GlobalVars().SettingsDB);
  const std::string key = Trim(Key);
  const std::string table = QuoteSQLIdent(Table);
  if (!db.Select("SELECT value FROM " + table + " WHERE key = ?", {key})) return false;
  if (db.Query().Eof()) return db.ExecSQL("INSERT INTO " + table + " (value, key) VALUES (?, ?)", {Value, key});
  return db.ExecSQL("UPDATE " + table + " SET value = ? WHERE key = ?", {Value, key});
}

bool SetSettingInt(const std::string& Key, int Value, const std::string& Table) {
  return SetSettingValue(Key, std::to_string(Value), Table);
}

// ---- one-shot statements

namespace {

// A plain file name of the database folder, as a full path; empty when the
// name has a folder part or is not a file name at all.
std::string OneShotFile(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return std::string();
  return GlobalVars().DatabasePath + name;
}

struct AsyncThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct AsyncRegistry {
  std::mutex lock;
  std::list<AsyncThread> threads;
  ~AsyncRegistry() {
    for (AsyncThread& t : threads)
      if (t.thread.joinable()) t.thread.join();
  }
};

AsyncRegistry& Registry() {
  static AsyncRegistry registry;
  return registry;
}

}  // namespace

bool SyncUpdateDB(const std::string& AQuery, const std::string& ADBName, const TSQLParams& params) {
  try {
    const std::string file = OneShotFile(ADBName);
    if (file.empty()) {
      Log().Add("SyncUpdateDB: Недопустимое имя файла [" + ADBName + "]", lmError);
      return false;
    }
    if (!platform::FileExists(file)) {
      Log().Add("SyncUpdateDB: Файл [" + file + "] не существует", lmError);
      return false;
    }
    TSQLiteDB db(file);
    db.Connect().ConfineToPage(TPageSQL::Write);  // SQL of a page: rows of this file only
    if (db.ExecSQL(AQuery, params)) return true;
    Log().Add("SyncUpdateDB: Ошибка обработки запроса [" + AQuery + "]\r\n[" + db.LastError() + "]", lmError);
    return false;
  } catch (const std::exception& e) {
    Log().Add("Ошибка выполнения SyncUpdateDB [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool AsyncUpdateDB(const std::string& AQuery, const std::string& ADBName, const TSQLParams& params) {
  try {
    const std::string file = OneShotFile(ADBName);
    if (file.empty()) {
      Log().Add("AsyncUpdateDB: Недопустимое имя файла [" + ADBName + "]", lmError);
      return false;
    }
    if (!platform::FileExists(file)) {
      Log().Add("AsyncUpdateDB: Файл [" + file + "] не существует", lmError);
      return false;
    }
    TAsyncUpdateSQL::Start(AQuery, file, params);
    return true;
  } catch (const std::exception& e) {
    Log().Add("AsyncUpdateDB: [" + std::string(e.what()) + "]", lmDebug);
    return false;
  }
}

void TAsyncUpdateSQL::Start(const std::string& Query, const std::string& DBName, const TSQLParams& Params) {
  AsyncRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.lock);
  for (auto it = r.threads.begin(); it != r.threads.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = r.threads.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  r.threads.push_back(AsyncThread{std::thread(), done});
  try {
    r.threads.back().thread = std::thread([body = TAsyncUpdateSQL(Query, DBName, Params), done]() mutable {
      body.Execute();
      done->store(true);
    });
  } catch (...) {
    r.threads.pop_back();
    throw;
  }
}

void TAsyncUpdateSQL::JoinAll() {
  AsyncRegistry& r = Registry();
  for (;;) {
    std::list<AsyncThread> taken;
    {
      std::lock_guard<std::mutex> lock(r.lock);
      taken.swap(r.threads);
    }
    if (taken.empty()) return;
    for (AsyncThread& t : taken) t.thread.join();
  }
}

void TAsyncUpdateSQL::Execute() {
  try {
    TSQLiteDB db(FDBName);
    db.Connect().ConfineToPage(TPageSQL::Write);  // SQL of a page: rows of this file only
    if (!db.ExecSQL(FQuery, FParams))
      Log().Add("TAsyncUpdateSQL.Execute: Не удалось выполнить запрос [" + FQuery + "] [" + db.LastError() + "]",
                lmError);
  } catch (const std::exception& e) {
    Log().Add("TAsyncUpdateSQL.Execute: [" + std::string(e.what()) + "]", lmError);
  } catch (...) {
    Log().Add("TAsyncUpdateSQL.Execute: [unknown error]", lmError);
  }
}

}  // namespace tp
