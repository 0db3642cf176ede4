#pragma once
// The SQLite library, loaded at run time by file name. The header gives the
// types and constants only; every call goes through the bound entry points.
#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace tp {

// The library's callback types.
using Tsqlite3_exec_callback = int (*)(void*, int, char**, char**);
using Tsqlite3_busy_callback = int (*)(void*, int);
using Tsqlite3_simple_callback_int = int (*)(void*);
using Tsqlite3_simple_callback_pointer = void (*)(void*);

// One entry point per member, named after the export without "sqlite3_".
using Tsqlite3_open = decltype(&::sqlite3_open);
using Tsqlite3_open_v2 = decltype(&::sqlite3_open_v2);
using Tsqlite3_close = decltype(&::sqlite3_close);
using Tsqlite3_close_v2 = decltype(&::sqlite3_close_v2);
using Tsqlite3_column_count = decltype(&::sqlite3_column_count);
using Tsqlite3_column_bytes = decltype(&::sqlite3_column_bytes);
using Tsqlite3_column_type = decltype(&::sqlite3_column_type);
using Tsqlite3_column_blob = decltype(&::sqlite3_column_blob);
using Tsqlite3_column_text = decltype(&::sqlite3_column_text);
using Tsqlite3_column_double = decltype(&::sqlite3_column_double);
using Tsqlite3_column_int = decltype(&::sqlite3_column_int);
using Tsqlite3_column_int64 = decltype(&::sqlite3_column_int64);
using Tsqlite3_column_name = decltype(&::sqlite3_column_name);
using Tsqlite3_column_decltype = decltype(&::sqlite3_column_decltype);
using Tsqlite3_create_collation = decltype(&::sqlite3_create_collation);
using Tsqlite3_create_function = decltype(&::sqlite3_create_function);
using Tsqlite3_exec = decltype(&::sqlite3_exec);
using Tsqlite3_errmsg = decltype(&::sqlite3_errmsg);
using Tsqlite3_last_insert_rowid = decltype(&::sqlite3_last_insert_rowid);
using Tsqlite3_changes = decltype(&::sqlite3_changes);
using Tsqlite3_errstr = decltype(&::sqlite3_errstr);
using Tsqlite3_extended_errcode = decltype(&::sqlite3_extended_errcode);
using Tsqlite3_extended_result_codes = decltype(&::sqlite3_extended_result_codes);
using Tsqlite3_interrupt = decltype(&::sqlite3_interrupt);
using Tsqlite3_complete = decltype(&::sqlite3_complete);
using Tsqlite3_busy_handler = decltype(&::sqlite3_busy_handler);
using Tsqlite3_busy_timeout = decltype(&::sqlite3_busy_timeout);
using Tsqlite3_free_table = decltype(&::sqlite3_free_table);
using Tsqlite3_free = decltype(&::sqlite3_free);
using Tsqlite3_libversion = decltype(&::sqlite3_libversion);
using Tsqlite3_result_text = decltype(&::sqlite3_result_text);
using Tsqlite3_result_int = decltype(&::sqlite3_result_int);
using Tsqlite3_result_double = decltype(&::sqlite3_result_double);
using Tsqlite3_result_error = decltype(&::sqlite3_result_error);
using Tsqlite3_user_data = decltype(&::sqlite3_user_data);
using Tsqlite3_prepare_v2 = decltype(&::sqlite3_prepare_v2);
using Tsqlite3_step = decltype(&::sqlite3_step);
using Tsqlite3_finalize = decltype(&::sqlite3_finalize);
using Tsqlite3_reset = decltype(&::sqlite3_reset);
using Tsqlite3_bind_blob = decltype(&::sqlite3_bind_blob);
using Tsqlite3_bind_double = decltype(&::sqlite3_bind_double);
using Tsqlite3_bind_int = decltype(&::sqlite3_bind_int);
using Tsqlite3_bind_int64 = decltype(&::sqlite3_bind_int64);
using Tsqlite3_bind_null = decltype(&::sqlite3_bind_null);
using Tsqlite3_bind_text = decltype(&::sqlite3_bind_text);
using Tsqlite3_progress_handler = decltype(&::sqlite3_progress_handler);
using Tsqlite3_commit_hook = decltype(&::sqlite3_commit_hook);
using Tsqlite3_threadsafe = decltype(&::sqlite3_threadsafe);
using Tsqlite3_rekey = int (*)(sqlite3*, const void*, int);
using Tsqlite3_key = int (*)(sqlite3*, const void*, int);
using Tsqlite3_limit = decltype(&::sqlite3_limit);
using Tsqlite3_memory_used = decltype(&::sqlite3_memory_used);
using Tsqlite3_get_autocommit = decltype(&::sqlite3_get_autocommit);
using Tsqlite3_bind_parameter_count = decltype(&::sqlite3_bind_parameter_count);
using Tsqlite3_db_config = decltype(&::sqlite3_db_config);
using Tsqlite3_set_authorizer = decltype(&::sqlite3_set_authorizer);
using Tsqlite3_drop_modules = decltype(&::sqlite3_drop_modules);
using Tsqlite3_value_type = decltype(&::sqlite3_value_type);
using Tsqlite3_value_bytes = decltype(&::sqlite3_value_bytes);
using Tsqlite3_value_text = decltype(&::sqlite3_value_text);
using Tsqlite3_value_blob = decltype(&::sqlite3_value_blob);
using Tsqlite3_result_value = decltype(&::sqlite3_result_value);
using Tsqlite3_result_error_code = decltype(&::sqlite3_result_error_code);
using Tsqlite3_result_error_toobig = decltype(&::sqlite3_result_error_toobig);
using Tsqlite3_compileoption_used = decltype(&::sqlite3_compileoption_used);
using Tsqlite3_value_int64 = decltype(&::sqlite3_value_int64);
using Tsqlite3_bind_value = decltype(&::sqlite3_bind_value);
using Tsqlite3_column_value = decltype(&::sqlite3_column_value);
using Tsqlite3_txn_state = decltype(&::sqlite3_txn_state);

// Entry points of the library; null when not found. All are required except
// key, rekey and txn_state (which tells a page's wait to commit from its
// wait to begin). get_autocommit and bind_parameter_count serve the bound
// parameters and the rollback of a transaction that a failed script left
// open; the last fourteen confine the connections that run SQL from outside
// (the value and result calls serve the functions they replace).
struct TSQLite3_API {
  Tsqlite3_open open = nullptr;
  Tsqlite3_open_v2 open_v2 = nullptr;
  Tsqlite3_close close = nullptr;
  Tsqlite3_close_v2 close_v2 = nullptr;
  Tsqlite3_column_count column_count = nullptr;
  Tsqlite3_column_bytes column_bytes = nullptr;
  Tsqlite3_column_type column_type = nullptr;
  Tsqlite3_column_blob column_blob = nullptr;
  Tsqlite3_column_text column_text = nullptr;
  Tsqlite3_column_double column_double = nullptr;
  Tsqlite3_column_int column_int = nullptr;
  Tsqlite3_column_int64 column_int64 = nullptr;
  Tsqlite3_column_name column_name = nullptr;
  Tsqlite3_column_decltype column_decltype = nullptr;
  Tsqlite3_create_collation create_collation = nullptr;
  Tsqlite3_create_function create_function = nullptr;
  Tsqlite3_exec exec = nullptr;
  Tsqlite3_errmsg errmsg = nullptr;
  Tsqlite3_last_insert_rowid last_insert_rowid = nullptr;
  Tsqlite3_changes changes = nullptr;
  Tsqlite3_errstr errstr = nullptr;
  Tsqlite3_extended_errcode extended_errcode = nullptr;
  Tsqlite3_extended_result_codes extended_result_codes = nullptr;
  Tsqlite3_interrupt interrupt = nullptr;
  Tsqlite3_complete complete = nullptr;
  Tsqlite3_busy_handler busy_handler = nullptr;
  Tsqlite3_busy_timeout busy_timeout = nullptr;
  Tsqlite3_free_table free_table = nullptr;
  Tsqlite3_free free = nullptr;
  Tsqlite3_libversion libversion = nullptr;
  Tsqlite3_result_text result_text = nullptr;
  Tsqlite3_result_int result_int = nullptr;
  Tsqlite3_result_double result_double = nullptr;
  Tsqlite3_result_error result_error = nullptr;
  Tsqlite3_user_data user_data = nullptr;
  Tsqlite3_prepare_v2 prepare_v2 = nullptr;
  Tsqlite3_step step = nullptr;
  Tsqlite3_finalize finalize = nullptr;
  Tsqlite3_reset reset = nullptr;
  Tsqlite3_bind_blob bind_blob = nullptr;
  Tsqlite3_bind_double bind_double = nullptr;
  Tsqlite3_bind_int bind_int = nullptr;
  Tsqlite3_bind_int64 bind_int64 = nullptr;
  Tsqlite3_bind_null bind_null = nullptr;
  Tsqlite3_bind_text bind_text = nullptr;
  Tsqlite3_progress_handler progress_handler = nullptr;
  Tsqlite3_commit_hook commit_hook = nullptr;
  Tsqlite3_threadsafe threadsafe = nullptr;
  Tsqlite3_rekey rekey = nullptr;
  Tsqlite3_key key = nullptr;
  Tsqlite3_limit limit = nullptr;
  Tsqlite3_memory_used memory_used = nullptr;
  Tsqlite3_get_autocommit get_autocommit = nullptr;
  Tsqlite3_bind_parameter_count bind_parameter_count = nullptr;
  Tsqlite3_db_config db_config = nullptr;
  Tsqlite3_set_authorizer set_authorizer = nullptr;
  Tsqlite3_drop_modules drop_modules = nullptr;
  Tsqlite3_value_type value_type = nullptr;
  Tsqlite3_value_bytes value_bytes = nullptr;
  Tsqlite3_value_text value_text = nullptr;
  Tsqlite3_value_blob value_blob = nullptr;
  Tsqlite3_result_value result_value = nullptr;
  Tsqlite3_result_error_code result_error_code = nullptr;
  Tsqlite3_result_error_toobig result_error_toobig = nullptr;
  Tsqlite3_compileoption_used compileoption_used = nullptr;
  Tsqlite3_value_int64 value_int64 = nullptr;
  Tsqlite3_bind_value bind_value = nullptr;
  Tsqlite3_column_value column_value = nullptr;
  Tsqlite3_txn_state txn_state = nullptr;
};

// Open flags: read-write and create, plus no-mutex when the library is thread-safe.
constexpr int kSQLiteOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr int kSQLiteOpenFlagsNoMutex = kSQLiteOpenFlags | SQLITE_OPEN_NOMUTEX;

// Loads the library and keeps its entry points. Texts are UTF-8 on both sides.
// The operations assume a bound library (LoadApi returned true).
class TGSQLiteDriver {
 public:
  TGSQLiteDriver();
  ~TGSQLiteDriver();
  TGSQLiteDriver(const TGSQLiteDriver&) = delete;
  TGSQLiteDriver& operator=(const TGSQLiteDriver&) = delete;

  // File name of the library, found by the ordinary library search; an empty
  // text is ignored.
  const std::string& LibFile() const { return FLibFile; }
  void SetLibFile(const std::string& file);

  // Loads the library (once) and binds the entry points; true when every
  // required one was found. A missing export leaves the library loaded.
  bool LoadApi();
  // Frees the library; on success the handle and entry points are cleared.
  bool UnLoadApi();
  bool Loaded() const { return FHandle != nullptr; }
  // The loader's text for the last failed load.
  const std::string& LoadError() const { return FLoadError; }

  TSQLite3_API SQLite3_API;

  // Opens with flags 6, or 0x8006 when the library is thread-safe; `Flags`
  // is not used.
  int Open(const std::string& filename, int Flags, sqlite3** Conn);
  int Close(sqlite3* db) { return SQLite3_API.close_v2(db); }
  // One-shot execution; the library's message (if any) goes to `errmsg`.
  int Exec(sqlite3* db, const std::string& sql, Tsqlite3_exec_callback callback, void* arg,
           std::string* errmsg);
  // Prepares the first statement of `sql`; the rest of the text goes to `pzTail`.
  int Prepare(sqlite3* db, const std::string& sql, std::string* pzTail, sqlite3_stmt** stmt);
  int Step(sqlite3_stmt* stmt) { return SQLite3_API.step(stmt); }
  int Finalize(sqlite3_stmt* stmt) { return SQLite3_API.finalize(stmt); }

  // Bound parameters count from 1; texts are not copied by the library.
  int BindText(sqlite3_stmt* stmt, int idx, const std::string& value) {
    return SQLite3_API.bind_text(stmt, idx, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  }
  int BindInt64(sqlite3_stmt* stmt, int idx, std::int64_t v) { return SQLite3_API.bind_int64(stmt, idx, v); }
  int BindDouble(sqlite3_stmt* stmt, int idx, double v) { return SQLite3_API.bind_double(stmt, idx, v); }
  int BindNull(sqlite3_stmt* stmt, int idx) { return SQLite3_API.bind_null(stmt, idx); }
  int BindParameterCount(sqlite3_stmt* stmt) { return SQLite3_API.bind_parameter_count(stmt); }

  // Columns count from 0.
  int ColumnCount(sqlite3_stmt* stmt) { return SQLite3_API.column_count(stmt); }
  int ColumnType(sqlite3_stmt* stmt, int col) { return SQLite3_API.column_type(stmt, col); }
  int ColumnSize(sqlite3_stmt* stmt, int col) { return SQLite3_API.column_bytes(stmt, col); }
  std::string ColumnName(sqlite3_stmt* stmt, int col) { return Text(SQLite3_API.column_name(stmt, col)); }
  std::string ColumnDeclType(sqlite3_stmt* stmt, int col) { return Text(SQLite3_API.column_decltype(stmt, col)); }
  std::string ColumnText(sqlite3_stmt* stmt, int col);
  int ColumnInt(sqlite3_stmt* stmt, int col) { return SQLite3_API.column_int(stmt, col); }
  std::int64_t ColumnInt64(sqlite3_stmt* stmt, int col) { return SQLite3_API.column_int64(stmt, col); }
  double ColumnDouble(sqlite3_stmt* stmt, int col) { return SQLite3_API.column_double(stmt, col); }
  const void* ColumnBlob(sqlite3_stmt* stmt, int col) { return SQLite3_API.column_blob(stmt, col); }
  // A copy of the column's bytes; here the column counts from 1.
  std::string GetBlob(sqlite3_stmt* stmt, int columnID);

  std::string LastErrMsg(sqlite3* db) { return Text(SQLite3_API.errmsg(db)); }
  std::string ErrorString(int code) { return Text(SQLite3_API.errstr(code)); }
  int ExtendedErrorCode(sqlite3* db) { return SQLite3_API.extended_errcode(db); }
  int EnableExtendedResultCodes(sqlite3* db, bool Enable) {
    return SQLite3_API.extended_result_codes(db, Enable ? 1 : 0);
  }
  int BusyTimeout(sqlite3* db, int ms) { return SQLite3_API.busy_timeout(db, ms); }
  // Sets a run-time limit of the handle; answers the limit before.
  int Limit(sqlite3* db, int id, int value) { return SQLite3_API.limit(db, id, value); }
  // Sets an on/off option of the handle (SQLITE_DBCONFIG_...); answers the
  // library's code, the option's new state in `*now` when given.
  int DBConfig(sqlite3* db, int op, bool on, int* now = nullptr) {
    int state = 0;
    const int rc = SQLite3_API.db_config(db, op, on ? 1 : 0, &state);
    if (now) *now = state;
    return rc;
  }
  using TAuthorizer = int (*)(void*, int, const char*, const char*, const char*, const char*);
  int SetAuthorizer(sqlite3* db, TAuthorizer callback, void* arg) {
    return SQLite3_API.set_authorizer(db, callback, arg);
  }
  // Removes every virtual table module but the ones named (a null-ended list).
  int DropModules(sqlite3* db, const char** keep) { return SQLite3_API.drop_modules(db, keep); }
  // True while no transaction is open on the handle.
  bool AutoCommit(sqlite3* db) { return SQLite3_API.get_autocommit(db) != 0; }
  // True while the handle holds a write transaction (false when the library
  // cannot tell).
  bool WriteTransaction(sqlite3* db) {
    return SQLite3_API.txn_state && SQLite3_API.txn_state(db, nullptr) == SQLITE_TXN_WRITE;
  }

  std::string LibVersion() { return Text(SQLite3_API.libversion()); }
  int LibThreadSafe() { return SQLite3_API.threadsafe(); }
  // 0 when the library has no such entry point.
  int Key(sqlite3* db, const void* pKey, int nKey) { return SQLite3_API.key ? SQLite3_API.key(db, pKey, nKey) : 0; }
  int ReKey(sqlite3* db, const void* pKey, int nKey) {
    return SQLite3_API.rekey ? SQLite3_API.rekey(db, pKey, nKey) : 0;
  }

 private:
  static std::string Text(const char* s) { return s ? std::string(s) : std::string(); }
  static std::string Text(const unsigned char* s) { return Text(reinterpret_cast<const char*>(s)); }

  std::string FLibFile;
  void* FHandle = nullptr;
  std::string FLoadError;
};

}  // namespace tp
