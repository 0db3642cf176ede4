#include "page_sql/page_confinement.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>
#include <thread>

#include "page_sql/page_calls.h"

namespace tp {
namespace {

std::atomic<int> g_page_time_budget{kPageTimeBudgetMs};
std::atomic<TPageWaitHook> g_page_wait_hook{nullptr};

// Lower case of ASCII letters only, as the library's LOWER() does.
std::string PageLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string PageTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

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
  const std::string lower = PageLower(name);
  for (const char* const* p = begin; p != end; ++p)
    if (lower == *p) return true;
  return false;
}

bool IsSchemaTable(const char* table) {
  if (!table) return false;
  const std::string t = PageLower(table);
  return t == "sqlite_master" || t == "sqlite_temp_master" || t == "sqlite_schema" || t == "sqlite_temp_schema";
}

// The library's own tables ("sqlite_master", "sqlite_sequence", ...).
bool IsLibraryTable(const char* table) {
  return table && PageLower(table).rfind("sqlite_", 0) == 0;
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
      if (!detail && name && PageLower(name) == "page_size") return true;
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
    return k < tokens.size() && tokens[k].word && PageLower(tokens[k].text) == w;
  };
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (!word(k, "into")) continue;
    std::size_t at = k + 2;
    if (punct(at, '.')) at += 2;
    if (word(at, "as")) at += 2;
    if (!punct(at, '(')) continue;
    for (++at; at < tokens.size() && !punct(at, ')'); ++at)
      if (tokens[at].name) columns.push_back(PageLower(tokens[at].text));
  }
  return columns;
}

}  // namespace

int PageTimeBudget() { return g_page_time_budget.load(); }
void SetPageTimeBudget(int ms) { g_page_time_budget.store(ms); }

void SetPageWaitHook(TPageWaitHook hook) { g_page_wait_hook.store(hook); }
TPageWaitHook PageWaitHook() { return g_page_wait_hook.load(); }

TPageConfinement& TPageConfinement::Of(TGSQLiteConnection& conn) {
  if (!conn.FConfinement) conn.FConfinement.reset(new TPageConfinement(conn));
  return *conn.FConfinement;
}

void TPageConfinement::Confine(TGSQLiteConnection& conn, TPageSQL access) {
  conn.RequireConnected();
  // Statements prepared before were never checked by the authorizer.
  conn.FinalizeStmt();
  conn.ForgetKeptStatements();
  TPageConfinement& c = Of(conn);
  c.FConfined = true;
  c.FAccess = access;
  c.Apply();
  if (const TPageWaitHook hook = PageWaitHook()) hook(TPageWait::Runs);
}

void TPageConfinement::StartBudget(TGSQLiteConnection& conn, std::chrono::steady_clock::time_point since) {
  conn.RequireConnected();
  Of(conn).Start(since);
}

bool TPageConfinement::Confined(const TGSQLiteConnection& conn) {
  return conn.FConfinement && conn.FConfinement->FConfined;
}

std::chrono::milliseconds TPageConfinement::BudgetLeft(const TGSQLiteConnection& conn) {
  if (!Confined(conn)) return std::chrono::milliseconds::max();
  const TPageConfinement& c = *conn.FConfinement;
  if (c.FTimeUp) return std::chrono::milliseconds(0);
  const auto left = c.FDeadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

void TPageConfinement::Reconnected() { Apply(); }

bool TPageConfinement::Disconnected() {
  FBudgetStarted = false;
  return FConfined;
}

bool TPageConfinement::TimeUp() {
  if (FBudgetPaused) return false;
  if (std::chrono::steady_clock::now() >= FDeadline) FTimeUp = true;
  return FTimeUp;
}

// Asked for each statement as it is prepared.
int TPageConfinement::Authorizer(void* self, int action, const char* a3, const char* a4, const char* /*db*/,
                                 const char* trigger) {
  auto* c = static_cast<TPageConfinement*>(self);
  if (c->TimeUp()) return SQLITE_DENY;
  if (!PageSQLAllowed(c->FAccess, action, a3, a4)) return SQLITE_DENY;
  // A full-text table takes its commands as an insert into its own column:
  // the statement's text is looked at once prepared.
  if (action == SQLITE_INSERT && a3 && !trigger) {
    const std::string table = PageLower(a3);
    const auto& virtuals = c->FVirtualTables;
    if (!c->FVirtualTablesKnown || std::find(virtuals.begin(), virtuals.end(), table) != virtuals.end())
      c->FVirtualInserts.push_back(table);
  }
  return SQLITE_OK;
}

// A wait for another connection's lock: in short sleeps, up to the busy
// time-out and never past the budget. In the pages' worker the program is
// told as the wait begins, each time it has lasted another kPagePageHoldMs
// (the other page writes holding the file end, but those waiting
// themselves), and as it is over: the next step of the statement (the lock
// taken), or the handler giving up.
int TPageConfinement::Busy(void* self, int count) {
  auto* c = static_cast<TPageConfinement*>(self);
  const int busy_timeout = c->FConn.FBusyTimeout;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) c->FBusySince = now;
  const auto busy_end = c->FBusySince + std::chrono::milliseconds(busy_timeout);
  if (c->TimeUp() || busy_timeout <= 0 || now >= busy_end) {
    c->WentOn();
    return 0;
  }
  if (const TPageWaitHook hook = PageWaitHook()) {
    if (!c->FWaitTold) {
      c->FWaitTold = true;
      hook(TPageWait::Begins);
    }
    if (count == 0) c->FWaitToldAt = c->FBusySince;
    if (now - c->FWaitToldAt >= std::chrono::milliseconds(kPagePageHoldMs)) {
      c->FWaitToldAt = now;
      hook(c->FConn.FDriver->WriteTransaction(c->FConn.FDBConn) ? TPageWait::LastsToCommit : TPageWait::Lasts);
    }
  }
  const auto end = c->FBudgetPaused ? busy_end : std::min(busy_end, c->FDeadline);
  std::this_thread::sleep_for(
      std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(kPageWaitSleepMs)));
  return 1;
}

int TPageConfinement::Progress(void* self) {
  static_cast<TPageConfinement*>(self)->WentOn();
  return 0;
}

void TPageConfinement::WentOn() {
  const TPageWaitHook hook = PageWaitHook();
  const bool told = std::exchange(FWaitTold, false);
  if (hook) hook(told ? TPageWait::Ends : TPageWait::Steps);
}

void TPageConfinement::Apply() {
  TGSQLiteDriver& driver = *FConn.FDriver;
  sqlite3* const db = FConn.FDBConn;
  FConn.ForbidAttach();
  if (!FBudgetStarted) Start(std::chrono::steady_clock::now());
  // Temporary tables, sorts and indexes in memory, under the process's
  // bound: a page's statement writes no temporary file.
  if (driver.Exec(db, "PRAGMA temp_store = MEMORY;", nullptr, nullptr, nullptr) != SQLITE_OK) FConn.RaiseError();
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
    if (driver.DBConfig(db, o.op, o.on, &now) != SQLITE_OK || now != (o.on ? 1 : 0))
      throw ESQLiteError("SQLIte error [cannot set option " + std::to_string(o.op) + "]");
  }
  // The program's full-text search tables stay readable; no module of the
  // library's statistics, raw pages or statements is left.
  static const char* kKeepModules[] = {"json_each", "json_tree", "fts3", "fts4", nullptr};
  if (driver.DropModules(db, kKeepModules) != SQLITE_OK) FConn.RaiseError();
  if (driver.SetAuthorizer(db, &TPageConfinement::Authorizer, this) != SQLITE_OK) FConn.RaiseError();
  // Bounds of a page's statements: the size of each value, of a query's
  // rows, of a statement and its shape.
  for (const TPageLimit& l : kPageLimits) {
    driver.Limit(db, l.id, l.value);
    if (driver.Limit(db, l.id, -1) != l.value)
      throw ESQLiteError(std::string("SQLIte error [cannot limit ") + l.what + "]");
  }
  FConn.FResultLimit = kPageResultLimit;
  ReadVirtualTables();
}

// The virtual tables a page's write may name (the schema does not change
// under a page: it may not create any), read within the page's budget. When
// the schema cannot be read (a lock held past the budget), every table is
// taken for one.
void TPageConfinement::ReadVirtualTables() {
  FVirtualTables.clear();
  FVirtualTablesKnown = true;
  if (FAccess != TPageSQL::Write) return;
  sqlite3_stmt* st = nullptr;
  const TSQLite3_API& api = FConn.FDriver->SQLite3_API;
  int rc = api.prepare_v2(FConn.FDBConn, "SELECT name, sql FROM main.sqlite_master WHERE type = 'table'", -1, &st,
                          nullptr);
  while (rc == SQLITE_OK && (rc = api.step(st)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(api.column_text(st, 0));
    const auto* sql = reinterpret_cast<const char*>(api.column_text(st, 1));
    if (name && sql && PageLower(PageTrim(sql)).rfind("create virtual", 0) == 0)
      FVirtualTables.push_back(PageLower(name));
    rc = SQLITE_OK;
  }
  if (st) FConn.FDriver->Finalize(st);
  if (rc != SQLITE_DONE) FVirtualTablesKnown = false;
}

void TPageConfinement::Start(std::chrono::steady_clock::time_point since) {
  TGSQLiteDriver& driver = *FConn.FDriver;
  FBudgetStarted = true;
  FTimeUp = false;
  FBudgetMs = std::max(0, PageTimeBudget());
  FDeadline = since + std::chrono::milliseconds(FBudgetMs);
  if (driver.SQLite3_API.busy_handler(FConn.FDBConn, &TPageConfinement::Busy, this) != SQLITE_OK) FConn.RaiseError();
  // Where waits are told, their end is: a wait is inside a step, so any
  // later step of the statement is past it.
  if (PageWaitHook()) driver.SQLite3_API.progress_handler(FConn.FDBConn, 1000, &TPageConfinement::Progress, this);
}

void TPageConfinement::CheckPrepared(std::string_view sql) const {
  if (FVirtualInserts.empty()) return;
  for (const std::string& column : InsertColumns(sql)) {
    if (std::find(FVirtualInserts.begin(), FVirtualInserts.end(), column) == FVirtualInserts.end()) continue;
    throw ESQLiteError("SQLIte error [not authorized (the commands of the full-text table [" + column +
                           "] are not a page's)] [" + std::to_string(SQLITE_AUTH) + "]",
                       SQLITE_AUTH);
  }
}

std::string TPageConfinement::ErrorDetail(int code, const std::string& msg) const {
  const int primary = code & 0xff;
  if (primary == SQLITE_NOMEM)
    return " (stopped: more than " + std::to_string(kPageWorkerMemory >> 20) + " MiB of memory)";
  if (FTimeUp && (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_AUTH))
    return " (stopped: longer than " + std::to_string(FBudgetMs) + " ms)";
  // The library's message may quote the statement (an unknown token or
  // name): it is cut.
  if (!msg.empty()) return " (" + CutText(msg) + ")";
  return std::string();
}

}  // namespace tp
