/*
 * Loads the SQLite library at run time and fills the SQLite3_API table of function pointers from
 * it, then wraps a few calls so that their results come back as std::string. LoadApi must succeed
 * before any wrapper is used, because every wrapper calls through SQLite3_API. UnLoadApi closes
 * the library and empties the table again.
 */
#include "foundation/sqlite_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <type_traits>


namespace tp {

// The default is a shared-object name with no path, so the dynamic loader's search path decides
// which file is opened.
TGSQLiteDriver::TGSQLiteDriver() : FLibFile("libsqlite3.so.0") {}

TGSQLiteDriver::~TGSQLiteDriver() {
  if (FHandle) UnLoadApi();
}

void TGSQLiteDriver::SetLibFile(const std::string& file) {
  // An empty name keeps the current one. A new name is used only by a later LoadApi that runs
  // while no handle is open.
  if (!file.empty()) FLibFile = file;
}

// Can be called again: an open handle is reused and every symbol is looked up anew. Returns false
// if any required symbol is missing, but the rest are still bound.
bool TGSQLiteDriver::LoadApi() {
  if (!FHandle) {
    // Loaded once for the process: a connection that ends does not take
    // the library (and its caches) with it.
    FHandle = ::dlopen(FLibFile.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!FHandle) {
      const char* err = ::dlerror();
      // dlerror can return null, so a message of its own is built instead.
      FLoadError = err ? err : ("cannot load " + FLibFile);
      std::fprintf(stderr, "%s\n", FLoadError.c_str());
      return false;
    }
    FLoadError.clear();
  }

  TSQLite3_API& a = SQLite3_API;
  auto bind = [this](auto& member, const char* name) {
    // Each symbol is cast to its member's own pointer type, so one lambda serves every signature
    // in the table.
    member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(::dlsym(FHandle, name));
    return member != nullptr;
  };
  bool ok = true;
// The bind call sits left of && so that an earlier failure does not skip the later lookups. Each
// missing symbol leaves its member null.
#define TP_BIND(m) ok = bind(a.m, "sqlite3_" #m) && ok;
  TP_BIND(open) TP_BIND(open_v2) TP_BIND(close) TP_BIND(close_v2)
  TP_BIND(column_count) TP_BIND(column_bytes) TP_BIND(column_type) TP_BIND(column_blob)
  TP_BIND(column_text) TP_BIND(column_double) TP_BIND(column_int) TP_BIND(column_int64)
  TP_BIND(column_name) TP_BIND(column_decltype) TP_BIND(create_collation) TP_BIND(create_function)
  TP_BIND(exec) TP_BIND(errmsg) TP_BIND(last_insert_rowid) TP_BIND(changes)
  TP_BIND(errstr) TP_BIND(extended_errcode) TP_BIND(extended_result_codes) TP_BIND(interrupt)
  TP_BIND(complete) TP_BIND(busy_handler) TP_BIND(busy_timeout) TP_BIND(free_table)
  TP_BIND(free) TP_BIND(libversion) TP_BIND(result_text) TP_BIND(result_int)
  TP_BIND(result_double) TP_BIND(result_error) TP_BIND(user_data) TP_BIND(prepare_v2)
  TP_BIND(step) TP_BIND(finalize) TP_BIND(reset) TP_BIND(bind_blob)
  TP_BIND(bind_double) TP_BIND(bind_int) TP_BIND(bind_int64) TP_BIND(bind_null)
  TP_BIND(bind_text) TP_BIND(progress_handler) TP_BIND(commit_hook) TP_BIND(threadsafe)
  TP_BIND(get_autocommit) TP_BIND(bind_parameter_count) TP_BIND(limit) TP_BIND(memory_used)
  TP_BIND(db_config) TP_BIND(set_authorizer) TP_BIND(drop_modules)
  TP_BIND(value_type) TP_BIND(value_bytes) TP_BIND(value_text) TP_BIND(value_blob)
  TP_BIND(result_value) TP_BIND(result_error_code) TP_BIND(result_error_toobig)
  TP_BIND(compileoption_used) TP_BIND(value_int64) TP_BIND(bind_value) TP_BIND(column_value)
#undef TP_BIND
  // Optional: only codec builds of the library have them.
  bind(a.key, "sqlite3_key");
  // The results are ignored, so these members may be null and must be checked before they are
  // called.
  bind(a.rekey, "sqlite3_rekey");
  // Optional: older libraries lack it.
  bind(a.txn_state, "sqlite3_txn_state");
  return ok;
}

bool TGSQLiteDriver::UnLoadApi() {
  if (!FHandle) return false;
  // If dlclose fails, the handle and the table are both kept as they were.
  if (::dlclose(FHandle) != 0) return false;
  FHandle = nullptr;
  // Empties the table so that no pointer into the closed library remains.
  SQLite3_API = TSQLite3_API{};
  return true;
}

int TGSQLiteDriver::Open(const std::string& filename, int /*Flags*/, sqlite3** Conn) {
  // The Flags argument is ignored. The flags depend only on whether the library reports that it
  // was built thread-safe.
  const int flags = SQLite3_API.threadsafe() <= 0 ? kSQLiteOpenFlags : kSQLiteOpenFlagsNoMutex;
  return SQLite3_API.open_v2(filename.c_str(), Conn, flags, nullptr);
}

int TGSQLiteDriver::Exec(sqlite3* db, const std::string& sql, Tsqlite3_exec_callback callback, void* arg,
                         std::string* errmsg) {
  char* msg = nullptr;
  const int rc = SQLite3_API.exec(db, sql.c_str(), callback, arg, &msg);
  // The message is copied before it is freed, because exec allocates it and the library's free
  // releases it.
  if (errmsg) *errmsg = Text(msg);
  if (msg) SQLite3_API.free(msg);
  return rc;
}

int TGSQLiteDriver::Prepare(sqlite3* db, const std::string& sql, std::string* pzTail, sqlite3_stmt** stmt) {
  const char* tail = nullptr;
  // A length of -1 makes the library read up to the NUL terminator. tail then points just past the
  // first statement.
  const int rc = SQLite3_API.prepare_v2(db, sql.c_str(), -1, stmt, &tail);
  if (pzTail) *pzTail = Text(tail);
  return rc;
}

std::string TGSQLiteDriver::ColumnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* p = SQLite3_API.column_text(stmt, col);
  if (!p) return std::string();
  // The length comes from column_bytes, so embedded NULs are kept. It is asked after column_text,
  // so it counts the bytes of the text form.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(SQLite3_API.column_bytes(stmt, col)));
}

std::string TGSQLiteDriver::GetBlob(sqlite3_stmt* stmt, int columnID) {
  // Unlike ColumnText, this takes a 1-based column: columnID 1 reads column 0.
  const int col = columnID - 1;
  const void* p = SQLite3_API.column_blob(stmt, col);
  const int n = SQLite3_API.column_bytes(stmt, col);
  // A NULL value and a zero-length blob both give an empty string.
  if (!p || n <= 0) return std::string();
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

}  // namespace tp
