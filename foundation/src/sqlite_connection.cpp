/*
 * Runs SQL against one SQLite database through a TGSQLiteDriver: it connects and disconnects,
 * executes scripts and single statements with bound values, fetches result rows into a TRecords
 * buffer, and reads schema names. PrepareStmt is how a statement with bound values reaches FStmt;
 * it reuses statements kept in a per-connection table keyed by trimmed text. FinalizeStmt gives
 * FStmt back, resetting a kept statement and finalizing any other; a StmtGuard calls it when a
 * call ends, including by exception. An optional confinement is told of each prepare and step, and
 * it changes busy waiting, statement keeping, the rewriting of BEGIN and the error text. Busy
 * waits run through ProgramBusy, which reads a process-wide default time-out and wait hook.
 */
#include "foundation/sqlite_connection.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <unordered_map>

#include "foundation/log.h"
#include "page_sql/page_confinement.h"
#include "platform/paths.h"

namespace tp {
namespace {

// In milliseconds. Each constructor reads it once, so a new default only affects connections built
// afterwards.
std::atomic<int> g_default_busy_timeout{60000};
// Atomic, so it can be set from any thread. Null means no hook is called.
std::atomic<TProgramWaitHook> g_program_wait_hook{nullptr};

std::string ConnectionTrim(const std::string& s) {
  // Every byte up to ' ' is trimmed, control bytes included: "  \tselect 1 \n" gives "select 1".
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Lower case of ASCII letters only, as the library's LOWER() does.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int ToIntOr(const std::string& s, int fallback) {
  int v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  auto r = std::from_chars(b, e, v);
  // The whole text must be one number: "12" gives 12, while "12a", "", " 12" and values that
  // overflow int all give fallback.
  if (r.ec != std::errc() || r.ptr != e || b == e) return fallback;
  return v;
}

// -1 marks a number that is absent or unreadable. has_second tells "(18)" apart from "(18, x)".
struct TypeNumbers {
  int first = -1;
  int second = -1;
  bool has_second = false;
};

// The numbers between the parentheses of a type text: "decimal(18, 2)" gives 18 and 2.
TypeNumbers ParseTypeNumbers(const std::string& type_text) {
  TypeNumbers n;
  const size_t open = type_text.find('(');
  if (open == std::string::npos) return n;
  // At most 100 characters after '(' are read. If no ')' is among them, all of those characters
  // are used.
  std::string inner = type_text.substr(open + 1, 100);
  const size_t close = inner.find(')');
  if (close != std::string::npos) inner.resize(close);
  inner = ConnectionTrim(inner);
  const size_t comma = inner.find(',');
  if (comma == std::string::npos) {
    // "varchar(40)" gives first 40 with has_second false. A non-numeric inner text such as "(max)"
    // gives -1.
    n.first = ToIntOr(inner, -1);
  } else {
    n.first = ToIntOr(ConnectionTrim(inner.substr(0, comma)), -1);
    n.second = ToIntOr(ConnectionTrim(inner.substr(comma + 1)), -1);
    n.has_second = true;
  }
  return n;
}

// A lower-case declared type text to a field type.
TFieldType MapType(const std::string& type_text) {
  // The text before '(' is trimmed, so "decimal(18,2)" is compared as "decimal". The comparisons
  // are exact, so callers pass lower-case text.
  const std::string t = ConnectionTrim(type_text.substr(0, type_text.find('(')));
  if (t == "int" || t == "integer") return ftInteger;
  if (t == "smallint") return ftSmallint;
  if (t == "tinyint") return ftByte;
  if (t == "bigint" || t == "int64" || t == "largeint") return ftLargeint;
  if (t == "currency" || t == "money" || t == "smallmoney") return ftCurrency;
  if (t == "float" || t == "double" || t == "decimal" || t == "numeric") return ftFloat;
  if (t == "datetime" || t == "timestamp") return ftDateTime;
  // A substring test, so "varchar", "nchar" and "character" all map to ftWideString.
  if (t.find("char") != std::string::npos) return ftWideString;
  if (t == "time") return ftTime;
  if (t == "date") return ftDate;
  if (t == "blob") return ftBlob;
  if (t.find("bool") != std::string::npos) return ftBoolean;
  // Any other text, "text" included, becomes ftWideMemo.
  return ftWideMemo;
}

// Finalizes the connection's statement when a fetch or a statement ends.
class StmtGuard {
 public:
  explicit StmtGuard(std::function<void()> f) : FFinalize(std::move(f)) {}
  // Runs on a normal return and while unwinding from an exception alike, which is why it is also
  // used as a general scope guard.
  ~StmtGuard() { FFinalize(); }
  StmtGuard(const StmtGuard&) = delete;
  StmtGuard& operator=(const StmtGuard&) = delete;

 private:
  std::function<void()> FFinalize;
};

// Statements kept per connection for the next call of the same text. A
// connection is used by one thread, but connections of many threads share
// the table.
constexpr std::size_t kStmtCacheSize = 64;

// Whether the statement `sql` begins a transaction of the default kind
// ("BEGIN", with or without "TRANSACTION" and a name); "BEGIN DEFERRED"
// says so on purpose (a transaction that only reads).
bool BeginsByDefault(std::string_view sql) {
  std::vector<std::string> words;
  // Only the first two words matter, so the scan stops once it has them.
  for (std::size_t i = 0; i < sql.size() && words.size() < 2;) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (c <= ' ' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const std::size_t e = sql.find('\n', i);
      i = e == std::string_view::npos ? sql.size() : e + 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? sql.size() : e + 2;
    } else if (std::isalpha(c)) {
      std::size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      words.push_back(AsciiLower(std::string(sql.substr(i, j - i))));
      i = j;
    } else {
      // Any other character, such as a quote or a parenthesis, ends the scan.
      break;
    }
  }
  return !words.empty() && words[0] == "begin" &&
         (words.size() < 2 || (words[1] != "immediate" && words[1] != "exclusive" && words[1] != "deferred"));
}

}  // namespace

struct TStmtCache {
  std::unordered_map<std::string, sqlite3_stmt*> stmts;
  // FinalizeStmt compares FStmt with this pointer to choose between resetting and finalizing.
  sqlite3_stmt* in_use = nullptr;  // the kept statement the connection runs now
};

std::string QuoteSQLIdent(const std::string& name) {
  // "a b" gives "[a b]". A name holding ']' is double-quoted with its quotes doubled instead: x"y]
  // gives "x""y]".
  if (name.find(']') == std::string::npos) return "[" + name + "]";
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

TGSQLiteConnection::TGSQLiteConnection()
    : FDriver(std::make_unique<TGSQLiteDriver>()),
      FBusyTimeout(g_default_busy_timeout.load()),
      FKept(std::make_unique<TStmtCache>()) {}

TGSQLiteConnection::~TGSQLiteConnection() { Disconnect(); }

int TGSQLiteConnection::DefaultBusyTimeout() { return g_default_busy_timeout.load(); }
void TGSQLiteConnection::SetDefaultBusyTimeout(int ms) { g_default_busy_timeout.store(ms); }
void SetProgramWaitHook(TProgramWaitHook hook) { g_program_wait_hook.store(hook); }

void TGSQLiteConnection::SetBusyTimeout(int ms) {
  FBusyTimeout = ms;
  // While connected the new time-out applies at once; otherwise Connect applies it.
  if (FDBConn) SetBusyHandler();
}

// A confined connection waits through its confinement's handler; both read
// the time-out set.
void TGSQLiteConnection::SetBusyHandler() {
  // A confined connection leaves busy handling to its confinement.
  if (FConfinement) return;
  if (FBusyTimeout > 0)
    FDriver->SQLite3_API.busy_handler(FDBConn, &TGSQLiteConnection::ProgramBusy, this);
  else
    FDriver->BusyTimeout(FDBConn, 0);
}

// The library's own schedule of sleeps, its longer ones cut to 20 ms so that
// a lock given up is taken soon. Once the wait has lasted kProgramHoldMs,
// the wait hook is called for each of its files.
int TGSQLiteConnection::ProgramBusy(void* conn, int count) {
  auto* c = static_cast<TGSQLiteConnection*>(conn);
  static const int kDelays[] = {1, 2, 5, 10, 15, 20};
  constexpr int kSteps = static_cast<int>(sizeof(kDelays) / sizeof(kDelays[0]));
  int prior = 0;
  // prior is the time already slept in this wait by the schedule. For count 3 it is 1+2+5 = 8; for
  // count 8 it is 53 + 2*20 = 93.
  for (int i = 0; i < std::min(count, kSteps); ++i) prior += kDelays[i];
  if (count > kSteps) prior += (count - kSteps) * kDelays[kSteps - 1];
  // Returning 0 ends the wait, and the library's call then returns SQLITE_BUSY.
  if (prior >= c->FBusyTimeout) return 0;
  // The hold is the wait's own time: on a loaded machine sleeps overrun.
  const auto now = std::chrono::steady_clock::now();
  // Count 0 is the first call of a new wait, so each wait measures its hold from its own start.
  if (count == 0) c->FBusySince = now;
  if (now - c->FBusySince >= std::chrono::milliseconds(kProgramHoldMs)) {
    if (const TProgramWaitHook hook = g_program_wait_hook.load()) {
      // Once the hold is reached, the hook runs on every later call of the same wait: once for the
      // main file and once for each attached file.
      hook(c->FDatabase);
      for (const std::string& file : c->FAttachedFiles) hook(file);
    }
  }
  // The last sleep is cut so that the total stays within the time-out: with a time-out of 10 and
  // count 3, prior is 8 and the sleep is min(10, 2) = 2.
  const int delay = std::min(kDelays[std::min(count, kSteps - 1)], c->FBusyTimeout - prior);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

void TGSQLiteConnection::Connect() {
  // Does nothing when already connected. Reconnect is the way to reopen.
  if (FDBConn) return;
  if (FDatabase.empty()) throw ESQLiteError("Database is not defined");
  if (!FDriver->LoadApi()) throw ESQLiteError("Library sqlite3.dll is not loaded");
  sqlite3* db = nullptr;
  const int rc = FDriver->Open(FDatabase, 0, &db);
  if (rc != SQLITE_OK) {
    // open_v2 can hand back a handle even when it fails, so it is closed here so that it is not
    // leaked.
    if (db) FDriver->Close(db);
    throw ESQLiteError("Database not opened [" + FDatabase + "] [" + FDriver->ErrorString(rc) + "]");
  }
  FDBConn = db;
  // Extended codes are turned on so that ExtendedErrorCode and ErrorText report them.
  FDriver->EnableExtendedResultCodes(db, true);
  SetBusyHandler();
  if (FConfinement) {
    try {
      FConfinement->Reconnected();
    } catch (...) {
      // A failed Reconnected leaves no half-open connection behind before the error goes on.
      Disconnect();
      throw;
    }
  }
}

void TGSQLiteConnection::Disconnect() {
  if (!FDBConn) return;
  if (FConfinement) FConfinement->WentOn();
  // Statements belong to the handle, so the current one and every kept one are released before the
  // handle is closed.
  FinalizeStmt();
  ForgetKeptStatements();
  FDriver->Close(FDBConn);
  // Attachments end with the handle, so the list the busy hook reads is emptied with it.
  FAttachedFiles.clear();
  // The confinement is kept for the next Connect only if Disconnected returns true.
  if (FConfinement && !FConfinement->Disconnected()) FConfinement.reset();
  FDBConn = nullptr;
}

void TGSQLiteConnection::ForgetKeptStatements() {
  for (auto& [text, st] : FKept->stmts) FDriver->Finalize(st);
  FKept->stmts.clear();
  // Cleared so that a later FinalizeStmt does not reset a statement that has already been
  // finalized.
  FKept->in_use = nullptr;
}

void TGSQLiteConnection::ForbidAttach() {
  // The limit is set on the current handle only. Connect does not set it again after a reconnect.
  if (FDBConn) FDriver->Limit(FDBConn, SQLITE_LIMIT_ATTACHED, 0);
}

bool TGSQLiteConnection::RollbackOpenTransaction() {
  // Returns false when there is nothing to roll back: no handle, or autocommit mode.
  if (!FDBConn || FDriver->AutoCommit(FDBConn)) return false;
  auto* const confinement = FConfinement.get();
  // The budget is paused for the rollback. The value PauseBudget returned is passed back by the
  // guard afterwards, even if ROLLBACK throws.
  const bool paused = confinement && confinement->PauseBudget(true);
  StmtGuard restore([confinement, paused] {
    if (confinement) confinement->PauseBudget(paused);
  });
  ExecSQL("ROLLBACK TRANSACTION;");
  // Cleared only when ROLLBACK succeeds; a throw skips this line.
  FInTransaction = false;
  return true;
}

void TGSQLiteConnection::Reconnect() {
  Disconnect();
  Connect();
}

std::string TGSQLiteConnection::ErrorText(const char* prefix) {
  const int code = FDriver->ExtendedErrorCode(FDBConn);
  std::string text = FDriver->ErrorString(code);
  const std::string msg = FDriver->LastErrMsg(FDBConn);
  if (FConfinement)
    text += FConfinement->ErrorDetail(code, msg);
  else if (!msg.empty())
    text += " (" + msg + ")";
  // With prefix "Error", code 5 and message "database is locked", the result is "Error [E
  // (database is locked)] [5]", where E is ErrorString(5).
  return std::string(prefix) + " [" + text + "] [" + std::to_string(code) + "]";
}

void TGSQLiteConnection::RaiseError(const char* prefix) {
  throw ESQLiteError(ErrorText(prefix), FDriver->ExtendedErrorCode(FDBConn));
}

void TGSQLiteConnection::RequireConnected() {
  if (!FDBConn) throw ESQLiteError("Don't connect to database");
}

bool TGSQLiteConnection::ExecSQL(const std::string& SQL) {
  RequireConnected();
  // Without bound values the text goes through the script path, so it may hold many statements.
  return ExecScript(SQL);
}

// A script, statement by statement, as the library's exec runs it. The
// offset a retry resumes from moves to each statement that starts outside a transaction (or, in the caller's
// transaction, to each statement).
bool TGSQLiteConnection::ExecScript(const std::string& SQL) {
  // FStmt is reused for each statement of the script, so any earlier statement is released first.
  FinalizeStmt();
  const TSQLite3_API& api = FDriver->SQLite3_API;
  const char* const begin = SQL.c_str();
  const char* p = begin;
  FScriptResumeAt = 0;
  // Read once, before the script runs, so statements the script itself begins do not count as the
  // caller's.
  const bool caller_transaction = !FDriver->AutoCommit(FDBConn);
  while (*p) {
    // For "BEGIN; INSERT ...; COMMIT; INSERT ..." run in autocommit mode, the offset moves to the
    // BEGIN and to the last INSERT, never to a statement inside the script's own transaction.
    if (caller_transaction || FDriver->AutoCommit(FDBConn)) FScriptResumeAt = static_cast<std::size_t>(p - begin);
    if (FConfinement) FConfinement->Preparing();
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int prepared = api.prepare_v2(FDBConn, p, -1, &st, &tail);
    if (prepared != SQLITE_OK) {
      const std::string error = ErrorText("SQLIte error");
      const int code = FDriver->ExtendedErrorCode(FDBConn);
      if (st) FDriver->Finalize(st);
      throw ESQLiteError(error, code);
    }
    // A stretch of only whitespace or comments prepares to no statement. The loop stops if tail
    // made no progress, so it cannot spin in place.
    if (!st) {
      if (!tail || tail == p) break;
      p = tail;
      continue;
    }
    const char* const start = p;
    // A null tail counts the rest of the text as used.
    p = tail ? tail : p + std::strlen(p);
    // The program's transactions take the file for writing as they begin:
    // one that read first would get the lock refused without waiting (the
    // library's rule against a deadlock) whenever another connection is
    // about to write. A confined connection runs its BEGIN as written.
    if (!FConfinement && BeginsByDefault(std::string_view(start, static_cast<std::size_t>(p - start)))) {
      // The default BEGIN is swapped for BEGIN IMMEDIATE. The original text still moves p forward
      // and is still what CheckPrepared sees.
      FDriver->Finalize(st);
      st = nullptr;
      if (api.prepare_v2(FDBConn, "BEGIN IMMEDIATE TRANSACTION;", -1, &st, nullptr) != SQLITE_OK) {
        if (st) FDriver->Finalize(st);
        RaiseError();
      }
    }
    FStmt = st;
    // The guard lives inside the loop body, so each statement is released before the next one is
    // prepared, or when an error is thrown.
    StmtGuard guard([this] { FinalizeStmt(); });
    if (FConfinement) FConfinement->CheckPrepared(std::string_view(start, static_cast<std::size_t>(p - start)));
    int rc;
    // Rows are stepped through and thrown away; only completion matters.
    while ((rc = StepStmt()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) RaiseError();
  }
  // The whole script ran, so the resume offset points at its end.
  FScriptResumeAt = SQL.size();
  return true;
}

bool TGSQLiteConnection::ExecSQL(const std::string& SQL, const TSQLParams& params) {
  if (params.empty()) return ExecSQL(SQL);
  std::string tail;
  PrepareStmt(SQL, params, &tail);
  StmtGuard guard([this] { FinalizeStmt(); });
  // The values bind to the first statement only, so any text after it is refused before anything
  // runs. The guard above still releases the statement.
  if (!ConnectionTrim(tail).empty()) throw ESQLiteError("Bound values are taken by one statement only");
  int rc;
  while ((rc = StepStmt()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) RaiseError();
  return true;
}

void TGSQLiteConnection::PrepareStmt(const std::string& SQL, const TSQLParams& params, std::string* tail) {
  RequireConnected();
  FinalizeStmt();
  // The trimmed text is the cache key: " select 1" and "select 1 " share an entry.
  std::string text = ConnectionTrim(SQL);
  sqlite3_stmt* st = nullptr;
  // Not where a confinement checks each statement as it is prepared.
  const bool keep = !FConfinement || FConfinement->KeepsStatements();
  if (keep) {
    TStmtCache& cache = *FKept;
    const auto found = cache.stmts.find(text);
    if (found != cache.stmts.end()) {
      // A hit is reused without preparing again. The tail is empty, because only texts with
      // nothing left over are kept.
      st = cache.in_use = found->second;
      if (tail) tail->clear();
    }
  }
  if (!st) {
    std::string rest;
    if (FConfinement) FConfinement->Preparing();
    const int prepared = FDriver->Prepare(FDBConn, text, &rest, &st);
    if (prepared != SQLITE_OK) {
      const std::string error = ErrorText("SQLIte error");
      const int code = FDriver->ExtendedErrorCode(FDBConn);
      if (st) FDriver->Finalize(st);
      throw ESQLiteError(error, code);
    }
    if (st && FConfinement) {
      try {
        // Only the first statement's text is checked: text minus rest. "select 1; select 2" with
        // rest " select 2" gives "select 1;".
        FConfinement->CheckPrepared(std::string_view(text).substr(0, text.size() - std::min(text.size(), rest.size())));
      } catch (...) {
        FDriver->Finalize(st);
        throw;
      }
    }
    // One statement of its own text is kept; a script's first is not. A
    // full table starts over, so texts built with their values do not
    // crowd out the ones used again.
    if (st && keep && ConnectionTrim(rest).empty()) {
      TStmtCache& cache = *FKept;
      // On the 65th distinct text, all 64 kept statements are finalized and the table starts
      // empty.
      if (cache.stmts.size() >= kStmtCacheSize) {
        for (auto& [kept_text, kept] : cache.stmts) FDriver->Finalize(kept);
        cache.stmts.clear();
      }
      cache.stmts.emplace(std::move(text), st);
      cache.in_use = st;
    }
    if (tail) *tail = std::move(rest);
  }
  FStmt = st;
  // An empty or comment-only text prepares to null, which takes no values.
  const int expected = st ? FDriver->BindParameterCount(st) : 0;
  // "x = ? AND y = ?" given one value throws "takes 2 bound values, 1 given".
  if (static_cast<size_t>(expected) != params.size()) {
    FinalizeStmt();
    throw ESQLiteError("The statement takes " + std::to_string(expected) + " bound values, " +
                       std::to_string(params.size()) + " given");
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // Parameter indexes are 1-based. Each one is bound again on every call, so a kept statement's
    // earlier values are all replaced.
    const int idx = static_cast<int>(i) + 1;
    const TSQLParam& p = params[i];
    int rc;
    if (const auto* s = std::get_if<std::string>(&p))
      rc = FDriver->BindText(st, idx, *s);
    else if (const auto* n = std::get_if<std::int64_t>(&p))
      rc = FDriver->BindInt64(st, idx, *n);
    else if (const auto* d = std::get_if<double>(&p))
      rc = FDriver->BindDouble(st, idx, *d);
    else
      rc = FDriver->BindNull(st, idx);
    if (rc != SQLITE_OK) {
      const std::string text = ErrorText("SQLIte error");
      FinalizeStmt();
      throw ESQLiteError(text);
    }
  }
}

// A kept statement is reset for its next use (it then holds no lock); any
// other is finalized.
void TGSQLiteConnection::FinalizeStmt() {
  if (!FStmt) return;
  const bool kept = FKept->in_use == FStmt;
  if (kept) FKept->in_use = nullptr;
  // A reset statement stays prepared for the next PrepareStmt hit on the same text.
  if (kept)
    FDriver->SQLite3_API.reset(FStmt);
  else
    FDriver->Finalize(FStmt);
  FStmt = nullptr;
}


int TGSQLiteConnection::StepStmt() {
  if (!FStmt) throw ESQLiteError("STMT is not assigned");
  const int rc = FDriver->Step(FStmt);
  // The confinement is told after every step, whatever the step returned.
  if (FConfinement) FConfinement->WentOn();
  return rc;
}

void TGSQLiteConnection::DescribeColumn(int col, TFieldsInfo& fields, int index, bool has_row) {
  TFieldInfo& f = fields[index];
  // -1 means unknown. Only float and string types set Size or Precision below.
  f.Size = -1;
  f.Precision = -1;
  f.Bytes = 0;
  f.Offset = 0;

  const std::string name = FDriver->ColumnName(FStmt, col);
  std::string field_name = name;
  std::string type_text;
  bool declared = false;
  // Searched in the lower-case name but cut from the original; ASCII lowering keeps the length, so
  // the index matches. "Price AS_TYPE decimal(18,2)" gives field "Price" and type "decimal(18,2)".
  const size_t marker = AsciiLower(name).find("as_type");
  if (marker != std::string::npos) {
    type_text = AsciiLower(ConnectionTrim(name.substr(marker + 7)));
    field_name = ConnectionTrim(name.substr(0, marker));
    declared = true;
  } else {
    type_text = AsciiLower(ConnectionTrim(FDriver->ColumnDeclType(FStmt, col)));
    // With no declared type, the type comes from the current row's value instead.
    declared = !type_text.empty();
  }

  if (declared) {
    f.FieldType = MapType(type_text);
    f.isActual = true;
  } else {
    // Before any row is read the value type is taken as NULL, giving ftWideString with isActual
    // false. The call made on the first row replaces it.
    const int vt = has_row ? FDriver->ColumnType(FStmt, col) : SQLITE_NULL;
    switch (vt) {
      case SQLITE_INTEGER: f.FieldType = ftLargeint; break;
      case SQLITE_FLOAT: f.FieldType = ftFloat; break;
      case SQLITE_BLOB: f.FieldType = ftBlob; break;
      default: f.FieldType = ftWideString; break;
    }
    f.isActual = vt != SQLITE_NULL;
  }

  if (IsFloatFieldType(f.FieldType)) {
    const TypeNumbers n = ParseTypeNumbers(type_text);
    if (n.first > 0) f.Size = n.first;
    // "decimal(18,2)" gives Size 18 and Precision 2. "float" leaves Size at -1 with Precision 15.
    f.Precision = n.has_second ? n.second : 15;
  } else if (f.FieldType == ftWideString) {
    if (type_text == "char" || type_text == "nchar") {
      // "char" and "nchar" get 2. "varchar(40)" gets 40, and "varchar" with no length gets 255.
      f.Size = 2;
    } else {
      const TypeNumbers n = ParseTypeNumbers(type_text);
      f.Size = n.first > 0 ? n.first : 255;
    }
  }
  f.Bytes = SlotBytes(f.FieldType);

  // A name the caller has already set is left as it is.
  if (!f.isNameSet) {
    f.OriginalFieldName = name;
    fields.SetFieldName(index, field_name, field_name);
  }
}

bool TGSQLiteConnection::FetchAll(const std::string& SQL, TRecords& records, const TSQLParams& params) {
  PrepareStmt(SQL, params);
  StmtGuard guard([this] { FinalizeStmt(); });
  records.Clear();
  if (!FStmt) StepStmt();  // nothing prepared: raises

  const TSQLite3_API& api = FDriver->SQLite3_API;
  sqlite3_stmt* const st = FStmt;
  // The columns are read after the first step: a kept statement is prepared
  // again there when another connection changed the schema.
  int rc = api.step(st);
  const int n = FDriver->ColumnCount(st);
  TFieldsInfo& fields = records.FieldsInfo;
  for (int i = 0; i < n; ++i) {
    fields.Add();
    DescribeColumn(i, fields, i, false);
  }
  fields.UpdateOffsets();

  struct BadDates {
    int count = 0;
    std::string first;
  };
  // One tally per column of date texts that do not parse, with the first such text kept for the
  // log.
  std::vector<BadDates> bad(static_cast<size_t>(n));
  std::vector<TFieldType> types(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) types[static_cast<size_t>(i)] = fields[i].FieldType;

  std::vector<int> offsets(static_cast<size_t>(n));
  int data_size = 0;
  bool first_row = true;
  // With a limit: the bytes of the rows so far, each row counted with its
  // field names, as a reply written from them holds them.
  std::size_t result_bytes = 0;
  // Counted once, on the first row: each field's name length plus 8.
  std::size_t row_bytes = 0;
  for (; rc == SQLITE_ROW; rc = api.step(st)) {
    if (first_row) {
      // The columns are described again with a row present, so undeclared columns take the first
      // row's value type. Later rows are read as that type.
      for (int i = 0; i < n; ++i) DescribeColumn(i, fields, i, true);
      fields.UpdateOffsets();
      for (int i = 0; i < n; ++i) {
        types[static_cast<size_t>(i)] = fields[i].FieldType;
        offsets[static_cast<size_t>(i)] = fields[i].Offset;
        row_bytes += fields[i].FieldName.size() + 8;
      }
      // Null flags, one byte per column, follow the data slots in each row.
      data_size = fields.DataSize();
      first_row = false;
    }
    if (FResultLimit) {
      // With fields "id" and "name", row_bytes is 2+8+4+8 = 22. A row whose name is "abc" adds
      // 22+3 = 25, because integers add no bytes.
      result_bytes += row_bytes;
      for (int i = 0; i < n; ++i) {
        const int t = api.column_type(st, i);
        if (t == SQLITE_TEXT || t == SQLITE_BLOB) result_bytes += static_cast<size_t>(api.column_bytes(st, i));
      }
      // Rows already stored stay in records. The guard releases the statement.
      if (result_bytes > FResultLimit)
        throw ESQLiteError("Error [string or blob too big (the rows are larger than " + std::to_string(FResultLimit) +
                               " bytes)] [" + std::to_string(SQLITE_TOOBIG) + "]",
                           SQLITE_TOOBIG);
    }
    unsigned char* const data = records.RowData(records.AddUnfilled());
    unsigned char* const nulls = data + data_size;
    // A null reads as 0 or as a null pointer, so the value's type is asked
    // only then.
    auto is_null = [&](int i) { return api.column_type(st, i) == SQLITE_NULL; };
    for (int i = 0; i < n; ++i) {
      unsigned char* const slot = data + offsets[static_cast<size_t>(i)];
      nulls[i] = 0;
      switch (types[static_cast<size_t>(i)]) {
        case ftSmallint:
        case ftInteger:
        case ftByte:
        case ftLargeint:
        case ftBoolean: {
          std::int64_t v = api.column_int64(st, i);
          // column_int64 gives 0 for NULL, so the type is asked only when the value is 0.
          if (v == 0 && is_null(i)) {
            nulls[i] = 1;
            TRecords::PutInt(slot, 0);
          } else {
            // Any non-zero value becomes 1, so 5 is stored as 1.
            if (types[static_cast<size_t>(i)] == ftBoolean) v = v != 0;
            TRecords::PutInt(slot, v);
          }
          break;
        }
        case ftFloat:
        case ftCurrency: {
          const double v = api.column_double(st, i);
          // NULL reads as 0.0, which is written along with the null flag.
          if (v == 0 && is_null(i)) nulls[i] = 1;
          TRecords::PutDouble(slot, v);
          break;
        }
        case ftDate:
        case ftTime:
        case ftDateTime: {
          const char* p = reinterpret_cast<const char*>(api.column_text(st, i));
          if (!p && is_null(i)) {
            nulls[i] = 1;
            TRecords::PutDouble(slot, 0);
            break;
          }
          // The length comes from column_bytes, so the text need not rely on its terminator.
          const std::string_view text(p ? p : "", static_cast<size_t>(api.column_bytes(st, i)));
          if (std::optional<TDateTime> v = ParseSQLDateTime(text)) {
            TRecords::PutDouble(slot, *v);
          } else {
            // Text that is not a date is stored as null and counted for the warning below.
            nulls[i] = 1;
            TRecords::PutDouble(slot, 0);
            BadDates& b = bad[static_cast<size_t>(i)];
            if (b.count++ == 0) b.first = std::string(text);
          }
          break;
        }
        case ftBlob: {
          const void* p = api.column_blob(st, i);
          if (!p && is_null(i)) {
            nulls[i] = 1;
            std::memset(slot, 0, kTextSlotBytes);
          } else {
            // A non-NULL empty blob can give a null pointer; it is stored with length 0 rather
            // than as null.
            records.PutText(slot, p, p ? static_cast<size_t>(api.column_bytes(st, i)) : 0);
          }
          break;
        }
        default: {
          const unsigned char* p = api.column_text(st, i);
          if (!p && is_null(i)) {
            nulls[i] = 1;
            std::memset(slot, 0, kTextSlotBytes);
          } else {
            records.PutText(slot, p, p ? static_cast<size_t>(api.column_bytes(st, i)) : 0);
          }
          break;
        }
      }
    }
  }
  // On a step error the rows read so far stay in records.
  if (rc != SQLITE_DONE) RaiseError("Error");

  for (int i = 0; i < n; ++i) {
    const BadDates& b = bad[static_cast<size_t>(i)];
    if (b.count == 0) continue;
    // At most one warning per column, however many values failed.
    TLog::GetInstance().Add("[TGSQLiteConnection.FetchAll] [Field [" + fields[i].FieldName + "]: " +
                                std::to_string(b.count) + " value(s) are not dates and read as null, first [" +
                                b.first + "]]",
                            lmWarning);
  }
  return true;
}

void TGSQLiteConnection::StartTransaction() {
  // Begins IMMEDIATE directly, taking the write lock at once.
  ExecSQL("BEGIN IMMEDIATE TRANSACTION;");
  FInTransaction = true;
}

void TGSQLiteConnection::Commit() {
  ExecSQL("COMMIT TRANSACTION;");
  FInTransaction = false;
}

void TGSQLiteConnection::Rollback() {
  // SQLite ends a transaction by itself on some failures (a full disk, an
  // I/O error): the rollback of a cleanup path then has nothing to undo.
  if (Connected() && AutoCommit()) {
    // Only the flag is cleared, and no SQL is run.
    FInTransaction = false;
    return;
  }
  ExecSQL("ROLLBACK TRANSACTION;");
  FInTransaction = false;
}

bool TGSQLiteConnection::AutoCommit() {
  RequireConnected();
  return FDriver->AutoCommit(FDBConn);
}

void TGSQLiteConnection::AttachDB(const std::string& FileName, const std::string& SchName) {
  // Checked before the statement runs. The names are bound as values, so they need no quoting.
  if (!platform::FileExists(FileName)) throw ESQLiteError("File [" + FileName + "] don't exists");
  ExecSQL("ATTACH DATABASE ? AS ?", TSQLParams{FileName, SchName});
  // Recorded only after the ATTACH succeeded, so that ProgramBusy passes the file to the wait
  // hook.
  FAttachedFiles.push_back(FileName);
}

void TGSQLiteConnection::DetachDB(const std::string& SchName) {
  ExecSQL("DETACH DATABASE ?", TSQLParams{SchName});
}

void TGSQLiteConnection::ReadColumn(const std::string& SQL, const TSQLParams& params, const std::string& column,
                                    std::vector<std::string>& List) {
  PrepareStmt(SQL, params);
  StmtGuard guard([this] { FinalizeStmt(); });
  int col = -1;
  // Column names are known after preparing, so the column is found before the first step. The list
  // is appended to and not cleared here.
  const int n = FStmt ? FDriver->ColumnCount(FStmt) : 0;
  for (int i = 0; i < n && col < 0; ++i)
    if (FDriver->ColumnName(FStmt, i) == column) col = i;
  if (col < 0) throw ESQLiteError("Field [" + column + "] is not defined");
  int rc;
  while ((rc = StepStmt()) == SQLITE_ROW) List.push_back(FDriver->ColumnText(FStmt, col));
  if (rc != SQLITE_DONE) RaiseError();
}

void TGSQLiteConnection::GetAttachedDB(std::vector<std::string>& List) {
  List.clear();
  PrepareStmt("PRAGMA database_list", {});
  StmtGuard guard([this] { FinalizeStmt(); });
  int name_col = -1, file_col = -1;
  for (int i = 0; i < FDriver->ColumnCount(FStmt); ++i) {
    const std::string c = FDriver->ColumnName(FStmt, i);
    if (c == "name") name_col = i;
    if (c == "file") file_col = i;
  }
  if (name_col < 0) throw ESQLiteError("Field [name] is not defined");
  if (file_col < 0) throw ESQLiteError("Field [file] is not defined");
  int rc;
  while ((rc = StepStmt()) == SQLITE_ROW) {
    const std::string name = FDriver->ColumnText(FStmt, name_col);
    // "main" and "temp" are skipped. Each other entry reads as name=file.
    if (name == "main" || name == "temp") continue;
    List.push_back(name + "=" + FDriver->ColumnText(FStmt, file_col));
  }
  if (rc != SQLITE_DONE) RaiseError();
}

namespace {
std::string SchemaPrefix(const std::string& schema) {
  return schema.empty() ? std::string() : QuoteSQLIdent(schema) + ".";
}
}  // namespace

void TGSQLiteConnection::GetTableNames(const std::string& SchemaName, std::vector<std::string>& List,
                                       TMDTableMode Mode) {
  List.clear();
  // LOWER makes the type test ignore case.
  const char* cond = Mode == mdTables ? "LOWER(type) = 'table'"
                     : Mode == mdViews ? "LOWER(type) = 'view'"
                                       : "LOWER(type) = 'table' OR LOWER(type) = 'view'";
  // An empty schema gives no prefix and uses the connection's default lookup.
  ReadColumn("SELECT [name] FROM " + SchemaPrefix(SchemaName) + "[sqlite_master] WHERE " + cond, {}, "name", List);
}

void TGSQLiteConnection::GetTableNames(std::vector<std::string>& List, TMDTableMode Mode) {
  GetTableNames(std::string(), List, Mode);
}

void TGSQLiteConnection::GetTriggerNames(const std::string& SchemaName, const std::string& TableName,
                                         std::vector<std::string>& List) {
  List.clear();
  ReadColumn("SELECT [name] FROM " + SchemaPrefix(SchemaName) +
                 "[sqlite_master] WHERE LOWER(type) = 'trigger' AND LOWER(tbl_name) = ?",
             TSQLParams{AsciiLower(TableName)}, "name", List);
}

void TGSQLiteConnection::GetTriggerNames(const std::string& TableName, std::vector<std::string>& List) {
  GetTriggerNames(std::string(), TableName, List);
}

void TGSQLiteConnection::GetIndexNames(const std::string& SchemaName, const std::string& TableName,
                                       std::vector<std::string>& List) {
  List.clear();
  ReadColumn("SELECT [name] FROM " + SchemaPrefix(SchemaName) +
                 "[sqlite_master] WHERE LOWER(type) = 'index' AND LOWER(tbl_name) = ?",
             TSQLParams{AsciiLower(TableName)}, "name", List);
}

void TGSQLiteConnection::GetIndexNames(const std::string& TableName, std::vector<std::string>& List) {
  GetIndexNames(std::string(), TableName, List);
}

void TGSQLiteConnection::GetFieldNames(const std::string& SchemaName, const std::string& TableName,
                                       std::vector<std::string>& List) {
  List.clear();
  ReadColumn("PRAGMA " + SchemaPrefix(SchemaName) + "table_info(" + QuoteSQLIdent(AsciiLower(TableName)) + ")", {},
             "name", List);
}

void TGSQLiteConnection::GetFieldNames(const std::string& TableName, std::vector<std::string>& List) {
  GetFieldNames(std::string(), TableName, List);
}

}  // namespace tp
