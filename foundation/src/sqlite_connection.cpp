#include "foundation/sqlite_connection.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <unordered_map>

#include "foundation/log.h"
#include "page_sql/page_calls.h"
#include "platform/paths.h"

namespace tp {
namespace {

std::atomic<int> g_default_busy_timeout{60000};
std::atomic<int> g_page_time_budget{kPageTimeBudgetMs};
std::atomic<TProgramWaitHook> g_program_wait_hook{nullptr};
std::atomic<TPageWaitHook> g_page_wait_hook{nullptr};

// The pages' turns on the main thread, per window: its last long call,
// until when its calls are refused. A window is kept while its refusal is
// in force.
struct TPageCallShare {
  struct TWindow {
    std::chrono::milliseconds last{0};
    std::chrono::steady_clock::time_point refused_until{};
  };
  std::mutex lock;
  bool on = true;
  std::map<const void*, TWindow> windows;
};
TPageCallShare g_page_calls;

thread_local const void* t_page_window = nullptr;

std::string ConnectionTrim(const std::string& s) {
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
  if (r.ec != std::errc() || r.ptr != e || b == e) return fallback;
  return v;
}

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
  std::string inner = type_text.substr(open + 1, 100);
  const size_t close = inner.find(')');
  if (close != std::string::npos) inner.resize(close);
  inner = ConnectionTrim(inner);
  const size_t comma = inner.find(',');
  if (comma == std::string::npos) {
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
  const std::string t = ConnectionTrim(type_text.substr(0, type_text.find('(')));
  if (t == "int" || t == "integer") return ftInteger;
  if (t == "smallint") return ftSmallint;
  if (t == "tinyint") return ftByte;
  if (t == "bigint" || t == "int64" || t == "largeint") return ftLargeint;
  if (t == "currency" || t == "money" || t == "smallmoney") return ftCurrency;
  if (t == "float" || t == "double" || t == "decimal" || t == "numeric") return ftFloat;
  if (t == "datetime" || t == "timestamp") return ftDateTime;
  if (t.find("char") != std::string::npos) return ftWideString;
  if (t == "time") return ftTime;
  if (t == "date") return ftDate;
  if (t == "blob") return ftBlob;
  if (t.find("bool") != std::string::npos) return ftBoolean;
  return ftWideMemo;
}

// Finalizes the connection's statement when a fetch or a statement ends.
class StmtGuard {
 public:
  explicit StmtGuard(std::function<void()> f) : FFinalize(std::move(f)) {}
  ~StmtGuard() { FFinalize(); }
  StmtGuard(const StmtGuard&) = delete;
  StmtGuard& operator=(const StmtGuard&) = delete;

 private:
  std::function<void()> FFinalize;
};

// The functions a page's SQL may call: the library's plain scalar, aggregate,
// window, date, math, JSON and full-text functions (not json_patch, which
// merges key by key within one step, in time growing with the square of its
// objects). Anything else (fts3_tokenizer,
// load_extension, readfile, the library's introspection) is refused.
const char* const kPageFunctions[] = {
    "abs", "avg", "changes", "char", "coalesce", "concat", "concat_ws", "count", "cume_dist", "current_date",
    "current_time", "current_timestamp", "date", "datetime", "dense_rank", "first_value", "format", "glob",
    "group_concat", "hex", "ifnull", "iif", "instr", "julianday", "lag", "last_insert_rowid", "last_value", "lead",
    "length", "like", "likelihood", "likely", "lower", "ltrim", "max", "min", "nth_value", "ntile", "nullif",
    "octet_length", "percent_rank", "printf", "quote", "random", "randomblob", "rank", "replace", "round", "row_number",
    "rtrim", "sign", "soundex", "string_agg", "strftime", "substr", "substring", "sum", "time", "timediff", "total",
    "total_changes", "trim", "typeof", "unhex", "unicode", "unixepoch", "unlikely", "upper", "zeroblob",
    // math
    "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "ceil", "ceiling", "cos", "cosh", "degrees", "exp",
    "floor", "ln", "log", "log10", "log2", "mod", "pi", "pow", "power", "radians", "sin", "sinh", "sqrt", "tan", "tanh",
    "trunc",
    // JSON
    "json", "json_array", "json_array_length", "json_extract", "json_group_array", "json_group_object", "json_insert",
    "json_object", "json_quote", "json_remove", "json_replace", "json_set", "json_type", "json_valid",
    "->", "->>",
    // full-text search
    "match", "matchinfo", "offsets", "snippet"};

// Pragmas that only describe the schema.
const char* const kPagePragmas[] = {"table_info", "table_xinfo", "index_list", "index_info", "index_xinfo",
                                    "foreign_key_list"};

bool InList(const char* name, const char* const* begin, const char* const* end) {
  if (!name) return false;
  const std::string lower = AsciiLower(name);
  for (const char* const* p = begin; p != end; ++p)
    if (lower == *p) return true;
  return false;
}

bool IsSchemaTable(const char* table) {
  if (!table) return false;
  const std::string t = AsciiLower(table);
  return t == "sqlite_master" || t == "sqlite_temp_master" || t == "sqlite_schema" || t == "sqlite_temp_schema";
}

// The library's own tables ("sqlite_master", "sqlite_sequence", ...).
bool IsLibraryTable(const char* table) {
  return table && AsciiLower(table).rfind("sqlite_", 0) == 0;
}

// Whether a page's statement may take an action of the authorizer, with the
// action's first two texts (a table, pragma or operation, then a column or
// pragma argument; a function's name comes second).
bool PageSQLAllowed(TPageSQL access, int action, const char* name, const char* detail) {
  const bool write = access == TPageSQL::Write;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return true;
    case SQLITE_FUNCTION:  // the function's name comes second
      return InList(detail, std::begin(kPageFunctions), std::end(kPageFunctions));
    case SQLITE_PRAGMA:
      // The full-text tables read the page size when they open.
      if (!detail && name && AsciiLower(name) == "page_size") return true;
      return InList(name, std::begin(kPagePragmas), std::end(kPagePragmas));
    case SQLITE_UPDATE:
      // Asked when a virtual table (json_each, a full-text table) opens. The
      // library itself refuses any write to the schema table while
      // writable_schema is off, which defensive mode keeps so.
      if (IsSchemaTable(name)) return true;
      return write && !IsLibraryTable(name);
    case SQLITE_INSERT:
    case SQLITE_DELETE:
      return write && !IsLibraryTable(name);
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return write;
    default:  // schema changes, ATTACH, DETACH, ANALYZE, REINDEX, virtual tables
      return false;
  }
}

// Statements kept per connection for the next call of the same text. A
// connection is used by one thread, but connections of many threads share
// the table.
constexpr std::size_t kStmtCacheSize = 64;

// Bounds of a page's statement's text and shape, far above the site's own
// queries (a select of a few columns by id).
struct TPageLimit {
  int id;
  int value;
  const char* what;
};
const TPageLimit kPageLimits[] = {
    {SQLITE_LIMIT_LENGTH, kPageValueLimit, "the length of values"},
    {SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kPageStatementLimit), "the length of statements"},
    {SQLITE_LIMIT_COLUMN, 200, "the number of columns"},
    {SQLITE_LIMIT_FUNCTION_ARG, 64, "the number of a function's arguments"},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 256, "the length of LIKE and GLOB patterns"},
};

// The column names of every "INTO name [. name] [AS alias] (columns)" of a
// statement's text, by the library's tokens: quoted names unquoted,
// literals and comments skipped.
std::vector<std::string> InsertColumns(std::string_view sql) {
  struct Token {
    bool name = false;   // a word or a quoted name
    bool word = false;   // unquoted
    std::string text;    // the name, or the punctuation character
  };
  std::vector<Token> tokens;
  auto is_word = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; };
  for (std::size_t i = 0; i < sql.size();) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (c <= ' ') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const std::size_t e = sql.find('\n', i);
      i = e == std::string_view::npos ? sql.size() : e + 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? sql.size() : e + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : static_cast<char>(c);
      std::string text;
      std::size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        if (sql[j] == close) {
          if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
            text += close;
            ++j;
            continue;
          }
          break;
        }
        text += sql[j];
      }
      i = j + 1;
      // The library takes a string where a name stands ("INSERT INTO t('c')").
      tokens.push_back({true, false, std::move(text)});
    } else if (is_word(c)) {
      std::size_t j = i;
      while (j < sql.size() && is_word(static_cast<unsigned char>(sql[j]))) ++j;
      tokens.push_back({true, true, std::string(sql.substr(i, j - i))});
      i = j;
    } else {
      tokens.push_back({false, false, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  std::vector<std::string> columns;
  auto punct = [&](std::size_t k, char p) { return k < tokens.size() && !tokens[k].name && tokens[k].text[0] == p; };
  auto word = [&](std::size_t k, const char* w) {
    return k < tokens.size() && tokens[k].word && AsciiLower(tokens[k].text) == w;
  };
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (!word(k, "into")) continue;
    std::size_t at = k + 2;
    if (punct(at, '.')) at += 2;
    if (word(at, "as")) at += 2;
    if (!punct(at, '(')) continue;
    for (++at; at < tokens.size() && !punct(at, ')'); ++at)
      if (tokens[at].name) columns.push_back(AsciiLower(tokens[at].text));
  }
  return columns;
}

// Whether the statement `sql` begins a transaction of the default kind
// ("BEGIN", with or without "TRANSACTION" and a name); "BEGIN DEFERRED"
// says so on purpose (a transaction that only reads).
bool BeginsByDefault(std::string_view sql) {
  std::vector<std::string> words;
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
      break;
    }
  }
  return !words.empty() && words[0] == "begin" &&
         (words.size() < 2 || (words[1] != "immediate" && words[1] != "exclusive" && words[1] != "deferred"));
}

const TPageSQL kPageRead = TPageSQL::Read;
const TPageSQL kPageWrite = TPageSQL::Write;

}  // namespace

struct TStmtCache {
  std::unordered_map<std::string, sqlite3_stmt*> stmts;
  sqlite3_stmt* in_use = nullptr;  // the kept statement the connection runs now
};

std::string QuoteSQLIdent(const std::string& name) {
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
int TGSQLiteConnection::PageTimeBudget() { return g_page_time_budget.load(); }
void TGSQLiteConnection::SetPageTimeBudget(int ms) { g_page_time_budget.store(ms); }

int TGSQLiteConnection::PageLongCallMs() { return std::min(kPageLongCallMaxMs, PageTimeBudget() / 2); }

std::string TGSQLiteConnection::PageCallRefusal(const void* window) {
  using namespace std::chrono;
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  const auto it = g_page_calls.windows.find(window);
  if (!g_page_calls.on || it == g_page_calls.windows.end()) return std::string();
  const auto left = it->second.refused_until - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return std::string();
  return "The call was not run: the page's last call took " + std::to_string(it->second.last.count()) +
         " ms, longer than " + std::to_string(PageLongCallMs()) + " ms (calls are refused for as long after it; " +
         std::to_string(ceil<milliseconds>(left).count()) + " ms left)";
}

void TGSQLiteConnection::PageCallEnded(std::chrono::steady_clock::time_point started, const void* window) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto took = now - started;
  if (took <= milliseconds(PageLongCallMs())) return;
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  if (!g_page_calls.on) return;
  // The windows whose refusal is over are forgotten.
  std::erase_if(g_page_calls.windows, [&](const auto& w) { return w.second.refused_until <= now; });
  TPageCallShare::TWindow& w = g_page_calls.windows[window];
  w.last = duration_cast<milliseconds>(took);
  w.refused_until = std::max(w.refused_until, now + took);
}

std::chrono::steady_clock::time_point TGSQLiteConnection::PageCallRefusedUntil(const void* window) {
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  const auto it = g_page_calls.windows.find(window);
  return g_page_calls.on && it != g_page_calls.windows.end() ? it->second.refused_until
                                                             : std::chrono::steady_clock::time_point{};
}

void TGSQLiteConnection::PageWindowClosed(const void* window) {
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  g_page_calls.windows.erase(window);
}

void TGSQLiteConnection::SetPageCallShare(bool on) {
  std::lock_guard<std::mutex> guard(g_page_calls.lock);
  g_page_calls.on = on;
  g_page_calls.windows.clear();
}

void SetProgramWaitHook(TProgramWaitHook hook) { g_program_wait_hook.store(hook); }
void SetPageWaitHook(TPageWaitHook hook) { g_page_wait_hook.store(hook); }
TPageWaitHook PageWaitHook() { return g_page_wait_hook.load(); }

TPageWindowScope::TPageWindowScope(const void* window) : FOuter(t_page_window) { t_page_window = window; }
TPageWindowScope::~TPageWindowScope() { t_page_window = FOuter; }
const void* TPageWindowScope::Current() { return t_page_window; }

void TGSQLiteConnection::SetBusyTimeout(int ms) {
  FBusyTimeout = ms;
  if (FDBConn) SetBusyHandler();
}

// A page's connection waits through its own handler once its budget runs;
// both read the time-out set.
void TGSQLiteConnection::SetBusyHandler() {
  if (FPageSQL || FPageBudgetStarted) return;
  if (FBusyTimeout > 0)
    FDriver->SQLite3_API.busy_handler(FDBConn, &TGSQLiteConnection::ProgramBusy, this);
  else
    FDriver->BusyTimeout(FDBConn, 0);
}

// The library's own schedule of sleeps, its longer ones cut to 20 ms so that
// a lock given up is taken soon. Once the wait has lasted kPageHoldMs, the
// pages' calls that hold the file are ended: the program goes first.
int TGSQLiteConnection::ProgramBusy(void* conn, int count) {
  auto* c = static_cast<TGSQLiteConnection*>(conn);
  static const int kDelays[] = {1, 2, 5, 10, 15, 20};
  constexpr int kSteps = static_cast<int>(sizeof(kDelays) / sizeof(kDelays[0]));
  int prior = 0;
  for (int i = 0; i < std::min(count, kSteps); ++i) prior += kDelays[i];
  if (count > kSteps) prior += (count - kSteps) * kDelays[kSteps - 1];
  if (prior >= c->FBusyTimeout) return 0;
  // The hold is the wait's own time: on a loaded machine sleeps overrun.
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) c->FBusySince = now;
  if (now - c->FBusySince >= std::chrono::milliseconds(kPageHoldMs)) {
    if (const TProgramWaitHook hook = g_program_wait_hook.load()) {
      hook(c->FDatabase);
      for (const std::string& file : c->FAttachedFiles) hook(file);
    }
  }
  const int delay = std::min(kDelays[std::min(count, kSteps - 1)], c->FBusyTimeout - prior);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

void TGSQLiteConnection::Connect() {
  if (FDBConn) return;
  if (FDatabase.empty()) throw ESQLiteError("Database is not defined");
  if (!FDriver->LoadApi()) throw ESQLiteError("Library sqlite3.dll is not loaded");
  sqlite3* db = nullptr;
  const int rc = FDriver->Open(FDatabase, 0, &db);
  if (rc != SQLITE_OK) {
    if (db) FDriver->Close(db);
    throw ESQLiteError("Database not opened [" + FDatabase + "] [" + FDriver->ErrorString(rc) + "]");
  }
  FDBConn = db;
  FDriver->EnableExtendedResultCodes(db, true);
  FPageBudgetStarted = false;
  SetBusyHandler();
  if (FPageSQL) {
    try {
      ApplyPageConfinement();
    } catch (...) {
      Disconnect();
      throw;
    }
  }
}

void TGSQLiteConnection::Disconnect() {
  if (!FDBConn) return;
  PageWentOn();
  FinalizeStmt();
  ForgetKeptStatements();
  FDriver->Close(FDBConn);
  FAttachedFiles.clear();
  FPageBudgetStarted = false;
  FDBConn = nullptr;
}

void TGSQLiteConnection::ForgetKeptStatements() {
  for (auto& [text, st] : FKept->stmts) FDriver->Finalize(st);
  FKept->stmts.clear();
  FKept->in_use = nullptr;
}

void TGSQLiteConnection::ForbidAttach() {
  if (FDBConn) FDriver->Limit(FDBConn, SQLITE_LIMIT_ATTACHED, 0);
}

void TGSQLiteConnection::ConfineToPage(TPageSQL access) {
  RequireConnected();
  // Statements prepared before were never checked by the authorizer.
  FinalizeStmt();
  ForgetKeptStatements();
  FPageSQL = access == TPageSQL::Write ? &kPageWrite : &kPageRead;
  ApplyPageConfinement();
  if (const TPageWaitHook hook = PageWaitHook()) hook(TPageWait::Runs);
}

bool TGSQLiteConnection::PageTimeUp() {
  if (FPageBudgetPaused) return false;
  if (std::chrono::steady_clock::now() >= FPageDeadline) FPageTimeUp = true;
  return FPageTimeUp;
}

// Asked for each statement as it is prepared.
int TGSQLiteConnection::PageAuthorizer(void* conn, int action, const char* a3, const char* a4, const char* /*db*/,
                                       const char* trigger) {
  auto* c = static_cast<TGSQLiteConnection*>(conn);
  if (c->PageTimeUp()) return SQLITE_DENY;
  if (!PageSQLAllowed(*c->FPageSQL, action, a3, a4)) return SQLITE_DENY;
  // A full-text table takes its commands as an insert into its own column:
  // the statement's text is looked at once prepared.
  if (action == SQLITE_INSERT && a3 && !trigger) {
    const std::string table = AsciiLower(a3);
    const auto& virtuals = c->FPageVirtualTables;
    if (!c->FPageVirtualTablesKnown || std::find(virtuals.begin(), virtuals.end(), table) != virtuals.end())
      c->FPageVirtualInserts.push_back(table);
  }
  return SQLITE_OK;
}

// A wait for another connection's lock: in short sleeps, up to the busy
// time-out and never past the budget. In the pages' worker the program is
// told as the wait begins, each time it has lasted another kPagePageHoldMs
// (the other page writes holding the file end, but those waiting
// themselves), and as it is over: the next step of the statement (the lock
// taken), or the handler giving up.
int TGSQLiteConnection::PageBusy(void* conn, int count) {
  auto* c = static_cast<TGSQLiteConnection*>(conn);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) c->FBusySince = now;
  const auto busy_end = c->FBusySince + std::chrono::milliseconds(c->FBusyTimeout);
  if (c->PageTimeUp() || c->FBusyTimeout <= 0 || now >= busy_end) {
    c->PageWentOn();
    return 0;
  }
  if (const TPageWaitHook hook = PageWaitHook()) {
    if (!c->FPageWaitTold) {
      c->FPageWaitTold = true;
      hook(TPageWait::Begins);
    }
    if (count == 0) c->FPageWaitToldAt = c->FBusySince;
    if (now - c->FPageWaitToldAt >= std::chrono::milliseconds(kPagePageHoldMs)) {
      c->FPageWaitToldAt = now;
      hook(c->FDriver->WriteTransaction(c->FDBConn) ? TPageWait::LastsToCommit : TPageWait::Lasts);
    }
  }
  const auto end = c->FPageBudgetPaused ? busy_end : std::min(busy_end, c->FPageDeadline);
  std::this_thread::sleep_for(
      std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(kPageWaitSleepMs)));
  return 1;
}

int TGSQLiteConnection::PageProgress(void* conn) {
  static_cast<TGSQLiteConnection*>(conn)->PageWentOn();
  return 0;
}

void TGSQLiteConnection::PageWentOn() {
  if (!FPageSQL && !FPageBudgetStarted) return;
  const TPageWaitHook hook = PageWaitHook();
  const bool told = std::exchange(FPageWaitTold, false);
  if (hook) hook(told ? TPageWait::Ends : TPageWait::Steps);
}

std::chrono::milliseconds TGSQLiteConnection::PageBudgetLeft() const {
  if (!FPageSQL) return std::chrono::milliseconds::max();
  if (FPageTimeUp) return std::chrono::milliseconds(0);
  const auto left = FPageDeadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

bool TGSQLiteConnection::RollbackOpenTransaction() {
  if (!FDBConn || FDriver->AutoCommit(FDBConn)) return false;
  const bool paused = FPageBudgetPaused;
  FPageBudgetPaused = true;
  StmtGuard restore([this, paused] { FPageBudgetPaused = paused; });
  ExecSQL("ROLLBACK TRANSACTION;");
  FInTransaction = false;
  return true;
}

void TGSQLiteConnection::ApplyPageConfinement() {
  ForbidAttach();
  if (!FPageBudgetStarted) StartPageBudget();
  // Temporary tables, sorts and indexes in memory, under the process's
  // bound: a page's statement writes no temporary file.
  if (FDriver->Exec(FDBConn, "PRAGMA temp_store = MEMORY;", nullptr, nullptr, nullptr) != SQLITE_OK) RaiseError();
  struct Option {
    int op;
    bool on;
  };
  static const Option kOptions[] = {
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, false}, {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, false},
      {SQLITE_DBCONFIG_DEFENSIVE, true},              {SQLITE_DBCONFIG_TRUSTED_SCHEMA, false},
      {SQLITE_DBCONFIG_WRITABLE_SCHEMA, false}};
  for (const Option& o : kOptions) {
    int now = -1;
    if (FDriver->DBConfig(FDBConn, o.op, o.on, &now) != SQLITE_OK || now != (o.on ? 1 : 0))
      throw ESQLiteError("SQLIte error [cannot set option " + std::to_string(o.op) + "]");
  }
  // The program's full-text search tables stay readable; no module of the
  // library's statistics, raw pages or statements is left.
  static const char* kKeepModules[] = {"json_each", "json_tree", "fts3", "fts4", nullptr};
  if (FDriver->DropModules(FDBConn, kKeepModules) != SQLITE_OK) RaiseError();
  if (FDriver->SetAuthorizer(FDBConn, &TGSQLiteConnection::PageAuthorizer, this) != SQLITE_OK) RaiseError();
  // Bounds of a page's statements: the size of each value, of a query's
  // rows, of a statement and its shape.
  for (const TPageLimit& l : kPageLimits) {
    FDriver->Limit(FDBConn, l.id, l.value);
    if (FDriver->Limit(FDBConn, l.id, -1) != l.value)
      throw ESQLiteError(std::string("SQLIte error [cannot limit ") + l.what + "]");
  }
  FResultLimit = kPageResultLimit;
  ReadPageVirtualTables();
}

// The virtual tables a page's write may name (the schema does not change
// under a page: it may not create any), read within the page's budget. When
// the schema cannot be read (a lock held past the budget), every table is
// taken for one.
void TGSQLiteConnection::ReadPageVirtualTables() {
  FPageVirtualTables.clear();
  FPageVirtualTablesKnown = true;
  if (*FPageSQL != TPageSQL::Write) return;
  sqlite3_stmt* st = nullptr;
  const TSQLite3_API& api = FDriver->SQLite3_API;
  int rc = api.prepare_v2(FDBConn, "SELECT name, sql FROM main.sqlite_master WHERE type = 'table'", -1, &st, nullptr);
  while (rc == SQLITE_OK && (rc = api.step(st)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(api.column_text(st, 0));
    const auto* sql = reinterpret_cast<const char*>(api.column_text(st, 1));
    if (name && sql && AsciiLower(ConnectionTrim(sql)).rfind("create virtual", 0) == 0)
      FPageVirtualTables.push_back(AsciiLower(name));
    rc = SQLITE_OK;
  }
  if (st) FDriver->Finalize(st);
  if (rc != SQLITE_DONE) FPageVirtualTablesKnown = false;
}

void TGSQLiteConnection::StartPageBudget() { StartPageBudget(std::chrono::steady_clock::now()); }

void TGSQLiteConnection::StartPageBudget(std::chrono::steady_clock::time_point since) {
  RequireConnected();
  FPageBudgetStarted = true;
  FPageTimeUp = false;
  FPageBudgetMs = std::max(0, PageTimeBudget());
  FPageDeadline = since + std::chrono::milliseconds(FPageBudgetMs);
  if (FDriver->SQLite3_API.busy_handler(FDBConn, &TGSQLiteConnection::PageBusy, this) != SQLITE_OK) RaiseError();
  // Where waits are told, their end is: a wait is inside a step, so any
  // later step of the statement is past it.
  if (PageWaitHook()) FDriver->SQLite3_API.progress_handler(FDBConn, 1000, &TGSQLiteConnection::PageProgress, this);
}

void TGSQLiteConnection::Reconnect() {
  Disconnect();
  Connect();
}

std::string TGSQLiteConnection::ErrorText(const char* prefix) {
  const int code = FDriver->ExtendedErrorCode(FDBConn);
  std::string text = FDriver->ErrorString(code);
  const std::string msg = FDriver->LastErrMsg(FDBConn);
  const int primary = code & 0xff;
  const bool page = FPageSQL || FPageBudgetStarted;
  if (page && primary == SQLITE_NOMEM)
    text += " (stopped: more than " + std::to_string(kPageWorkerMemory >> 20) + " MiB of memory)";
  else if (page && FPageTimeUp &&
           (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_AUTH))
    text += " (stopped: longer than " + std::to_string(FPageBudgetMs) + " ms)";
  else if (!msg.empty())
    // The library's message may quote the statement (an unknown token or
    // name): a page's is cut.
    text += " (" + (page ? CutText(msg) : msg) + ")";
  return std::string(prefix) + " [" + text + "] [" + std::to_string(code) + "]";
}

void TGSQLiteConnection::RaiseError(const char* prefix) {
  throw ESQLiteError(ErrorText(prefix), FDriver->ExtendedErrorCode(FDBConn));
}

void TGSQLiteConnection::RequireConnected() {
  if (!FDBConn) throw ESQLiteError("Don't connect to database");
}

void TGSQLiteConnection::CheckPageInsert(std::string_view sql) {
  if (FPageVirtualInserts.empty()) return;
  for (const std::string& column : InsertColumns(sql)) {
    if (std::find(FPageVirtualInserts.begin(), FPageVirtualInserts.end(), column) == FPageVirtualInserts.end())
      continue;
    throw ESQLiteError("SQLIte error [not authorized (the commands of the full-text table [" + column +
                           "] are not a page's)] [" + std::to_string(SQLITE_AUTH) + "]",
                       SQLITE_AUTH);
  }
}

bool TGSQLiteConnection::ExecSQL(const std::string& SQL) {
  RequireConnected();
  return ExecScript(SQL);
}

// A script, statement by statement, as the library's exec runs it. The
// offset a retry resumes from moves to each statement that starts outside a transaction (or, in the caller's
// transaction, to each statement).
bool TGSQLiteConnection::ExecScript(const std::string& SQL) {
  FinalizeStmt();
  const TSQLite3_API& api = FDriver->SQLite3_API;
  const char* const begin = SQL.c_str();
  const char* p = begin;
  FScriptResumeAt = 0;
  const bool caller_transaction = !FDriver->AutoCommit(FDBConn);
  while (*p) {
    if (caller_transaction || FDriver->AutoCommit(FDBConn)) FScriptResumeAt = static_cast<std::size_t>(p - begin);
    FPageVirtualInserts.clear();
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int prepared = api.prepare_v2(FDBConn, p, -1, &st, &tail);
    if (prepared != SQLITE_OK) {
      const std::string error = ErrorText("SQLIte error");
      const int code = FDriver->ExtendedErrorCode(FDBConn);
      if (st) FDriver->Finalize(st);
      throw ESQLiteError(error, code);
    }
    if (!st) {
      if (!tail || tail == p) break;
      p = tail;
      continue;
    }
    const char* const start = p;
    p = tail ? tail : p + std::strlen(p);
    // The program's transactions take the file for writing as they begin:
    // one that read first would get the lock refused without waiting (the
    // library's rule against a deadlock) whenever another connection, a
    // page's or the program's own, is about to write.
    if (!FPageSQL && !FPageBudgetStarted && BeginsByDefault(std::string_view(start, static_cast<std::size_t>(p - start)))) {
      FDriver->Finalize(st);
      st = nullptr;
      if (api.prepare_v2(FDBConn, "BEGIN IMMEDIATE TRANSACTION;", -1, &st, nullptr) != SQLITE_OK) {
        if (st) FDriver->Finalize(st);
        RaiseError();
      }
    }
    FStmt = st;
    StmtGuard guard([this] { FinalizeStmt(); });
    CheckPageInsert(std::string_view(start, static_cast<std::size_t>(p - start)));
    int rc;
    while ((rc = StepStmt()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) RaiseError();
  }
  FScriptResumeAt = SQL.size();
  return true;
}

bool TGSQLiteConnection::ExecSQL(const std::string& SQL, const TSQLParams& params) {
  if (params.empty()) return ExecSQL(SQL);
  std::string tail;
  PrepareStmt(SQL, params, &tail);
  StmtGuard guard([this] { FinalizeStmt(); });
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
  std::string text = ConnectionTrim(SQL);
  sqlite3_stmt* st = nullptr;
  // Never on a connection confined to page SQL: its statements are checked
  // when prepared.
  const bool keep = FPageSQL == nullptr;
  if (keep) {
    TStmtCache& cache = *FKept;
    const auto found = cache.stmts.find(text);
    if (found != cache.stmts.end()) {
      st = cache.in_use = found->second;
      if (tail) tail->clear();
    }
  }
  if (!st) {
    std::string rest;
    FPageVirtualInserts.clear();
    const int prepared = FDriver->Prepare(FDBConn, text, &rest, &st);
    if (prepared != SQLITE_OK) {
      const std::string error = ErrorText("SQLIte error");
      const int code = FDriver->ExtendedErrorCode(FDBConn);
      if (st) FDriver->Finalize(st);
      throw ESQLiteError(error, code);
    }
    if (st && !FPageVirtualInserts.empty()) {
      try {
        CheckPageInsert(std::string_view(text).substr(0, text.size() - std::min(text.size(), rest.size())));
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
  const int expected = st ? FDriver->BindParameterCount(st) : 0;
  if (static_cast<size_t>(expected) != params.size()) {
    FinalizeStmt();
    throw ESQLiteError("The statement takes " + std::to_string(expected) + " bound values, " +
                       std::to_string(params.size()) + " given");
  }
  for (size_t i = 0; i < params.size(); ++i) {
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
  if (kept)
    FDriver->SQLite3_API.reset(FStmt);
  else
    FDriver->Finalize(FStmt);
  FStmt = nullptr;
}


int TGSQLiteConnection::StepStmt() {
  if (!FStmt) throw ESQLiteError("STMT is not assigned");
  const int rc = FDriver->Step(FStmt);
  PageWentOn();
  return rc;
}

void TGSQLiteConnection::DescribeColumn(int col, TFieldsInfo& fields, int index, bool has_row) {
  TFieldInfo& f = fields[index];
  f.Size = -1;
  f.Precision = -1;
  f.Bytes = 0;
  f.Offset = 0;

  const std::string name = FDriver->ColumnName(FStmt, col);
  std::string field_name = name;
  std::string type_text;
  bool declared = false;
  const size_t marker = AsciiLower(name).find("as_type");
  if (marker != std::string::npos) {
    type_text = AsciiLower(ConnectionTrim(name.substr(marker + 7)));
    field_name = ConnectionTrim(name.substr(0, marker));
    declared = true;
  } else {
    type_text = AsciiLower(ConnectionTrim(FDriver->ColumnDeclType(FStmt, col)));
    declared = !type_text.empty();
  }

  if (declared) {
    f.FieldType = MapType(type_text);
    f.isActual = true;
  } else {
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
    f.Precision = n.has_second ? n.second : 15;
  } else if (f.FieldType == ftWideString) {
    if (type_text == "char" || type_text == "nchar") {
      f.Size = 2;
    } else {
      const TypeNumbers n = ParseTypeNumbers(type_text);
      f.Size = n.first > 0 ? n.first : 255;
    }
  }
  f.Bytes = SlotBytes(f.FieldType);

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
  std::vector<BadDates> bad(static_cast<size_t>(n));
  std::vector<TFieldType> types(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) types[static_cast<size_t>(i)] = fields[i].FieldType;

  std::vector<int> offsets(static_cast<size_t>(n));
  int data_size = 0;
  bool first_row = true;
  // With a limit: the bytes of the rows so far, each row counted with its
  // field names, as a reply written from them holds them.
  std::size_t result_bytes = 0;
  std::size_t row_bytes = 0;
  for (; rc == SQLITE_ROW; rc = api.step(st)) {
    if (first_row) {
      for (int i = 0; i < n; ++i) DescribeColumn(i, fields, i, true);
      fields.UpdateOffsets();
      for (int i = 0; i < n; ++i) {
        types[static_cast<size_t>(i)] = fields[i].FieldType;
        offsets[static_cast<size_t>(i)] = fields[i].Offset;
        row_bytes += fields[i].FieldName.size() + 8;
      }
      data_size = fields.DataSize();
      first_row = false;
    }
    if (FResultLimit) {
      result_bytes += row_bytes;
      for (int i = 0; i < n; ++i) {
        const int t = api.column_type(st, i);
        if (t == SQLITE_TEXT || t == SQLITE_BLOB) result_bytes += static_cast<size_t>(api.column_bytes(st, i));
      }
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
          if (v == 0 && is_null(i)) {
            nulls[i] = 1;
            TRecords::PutInt(slot, 0);
          } else {
            if (types[static_cast<size_t>(i)] == ftBoolean) v = v != 0;
            TRecords::PutInt(slot, v);
          }
          break;
        }
        case ftFloat:
        case ftCurrency: {
          const double v = api.column_double(st, i);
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
          const std::string_view text(p ? p : "", static_cast<size_t>(api.column_bytes(st, i)));
          if (std::optional<TDateTime> v = ParseSQLDateTime(text)) {
            TRecords::PutDouble(slot, *v);
          } else {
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
  if (rc != SQLITE_DONE) RaiseError("Error");

  for (int i = 0; i < n; ++i) {
    const BadDates& b = bad[static_cast<size_t>(i)];
    if (b.count == 0) continue;
    TLog::GetInstance().Add("[TGSQLiteConnection.FetchAll] [Field [" + fields[i].FieldName + "]: " +
                                std::to_string(b.count) + " value(s) are not dates and read as null, first [" +
                                b.first + "]]",
                            lmWarning);
  }
  return true;
}

void TGSQLiteConnection::StartTransaction() {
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
  if (!platform::FileExists(FileName)) throw ESQLiteError("File [" + FileName + "] don't exists");
  ExecSQL("ATTACH DATABASE ? AS ?", TSQLParams{FileName, SchName});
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
  const char* cond = Mode == mdTables ? "LOWER(type) = 'table'"
                     : Mode == mdViews ? "LOWER(type) = 'view'"
                                       : "LOWER(type) = 'table' OR LOWER(type) = 'view'";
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
