/*
 * Turns a page's SELECT into the JSON reply of select_from_db_name. SelectToJSON runs in the
 * program: it refuses over-long statements and lists, then hands the call to the sync page worker
 * and turns a stopped call into an error reply. In the worker, PageSelectHere opens the list's
 * first file read-only through TSQLiteToJSON, starts the page's budget, attaches the other files
 * under their aliases, and QueryToJSON runs the statement. QueryToJSON retries at most once, and
 * only for a lock, then writes the rows and refuses any reply past kPageResultLimit. An error set
 * at any step makes QueryToJSON answer it without running the statement.
 */
#include "foundation/query_json.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/sqlite_db.h"
#include "../page_sql/src/page_sql.h"
#include "page_sql/page_calls.h"

namespace tp {

namespace {

// The answer when the list's first file, or any file to attach, is not a plain name of a regular
// file in the folder.
constexpr char kDatabaseNotFound[] =
    R"({"records":[],"info":{"msg":"Database not found","error":true}})";
// Both the pause before the single retry and the least budget that must remain for a retry to be
// tried.
constexpr std::chrono::milliseconds kRetryPause{1000};

std::mutex g_wait_mu;
TQueryRetryWait g_retry_wait;

// The wait is copied under the lock and called outside it, so the lock is not held through the
// pause and SetQueryRetryWait never waits on it; with no wait set, the thread sleeps.
void RetryWait() {
  TQueryRetryWait wait;
  {
    std::lock_guard<std::mutex> lock(g_wait_mu);
    wait = g_retry_wait;
  }
  if (wait)
    wait(kRetryPause);
  else
    std::this_thread::sleep_for(kRetryPause);
}

// "[<namespace>], [<class>], [<message>]" of the exception being handled.
std::string DescribeCurrentException() {
  // Only valid inside a catch handler, since the bare throw rethrows what is being handled;
  // anything not derived from std::exception leaves all three fields empty: "[], [], []".
  std::string type_name, message;
  try {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
    const char* mangled = typeid(e).name();
    int status = 0;
    // The demangled name is malloc'd and freed here; when demangling fails (status not 0), the
    // mangled name stands.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    type_name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
  } catch (...) {
  }
  // The class is the last name outside template brackets; what stands before it is its unit.
  std::string unit, cls = type_name;
  // Splits at the last "::" outside angle brackets: "tp::ESQLiteError" gives unit "tp" and class
  // "ESQLiteError", and "a::T<b::c>" gives "a" and "T<b::c>"; the ++i steps over the second colon.
  int depth = 0;
  for (size_t i = 0; i + 1 < type_name.size(); ++i) {
    if (type_name[i] == '<') ++depth;
    if (type_name[i] == '>') --depth;
    if (depth == 0 && type_name[i] == ':' && type_name[i + 1] == ':') {
      unit = type_name.substr(0, i);
      cls = type_name.substr(i + 2);
      ++i;
    }
  }
  return "[" + unit + "], [" + cls + "], [" + message + "]";
}

// Whether the exception being handled is a lock another connection held.
bool LockedOut() {
  // Also only valid inside a catch handler; the low byte is the primary code of an extended one,
  // so every BUSY and LOCKED variant counts.
  try {
    throw;
  } catch (const ESQLiteError& e) {
    const int primary = e.Code() & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  } catch (...) {
  }
  return false;
}

// Case-insensitive suffix test: "data_JSON" matches, and so does "_json" alone.
bool EndsWithJsonMarker(const std::string& name) {
  static const std::string marker = "_json";
  if (name.size() < marker.size()) return false;
  for (size_t i = 0; i < marker.size(); ++i) {
    char c = name[name.size() - marker.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != marker[i]) return false;
  }
  return true;
}

// Every byte up to the space is trimmed, control bytes included; the unsigned cast keeps bytes
// from 0x80 up, which a signed char would make negative.
std::string TrimmedCell(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// A file name without any folder part.
bool IsPlainFileName(const std::string& name) {
  // The length of 3 keeps the NUL among the refused characters; the literal alone would end before
  // it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// An empty alias is refused here, which is what a list line without "=" gets in PageSelectHere.
bool IsAlias(const std::string& alias) {
  if (alias.empty() || (alias[0] >= '0' && alias[0] <= '9')) return false;
  for (char c : alias)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

bool IsDatabaseFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw: a missing or unreachable path is just false.
  return std::filesystem::is_regular_file(path, ec);
}

std::string ErrorReply(const std::string& msg, bool indent) {
  // The reply carries only "info", with no "records" key.
  const nlohmann::json reply = {{"info", {{"error", true}, {"msg", msg}}}};
  return JsonWrite(reply, JsonOrder::Hash, /*escape_non_ascii=*/false, indent);
}

}  // namespace

void SetQueryRetryWait(TQueryRetryWait wait) {
  std::lock_guard<std::mutex> lock(g_wait_mu);
  g_retry_wait = std::move(wait);
}

std::int64_t LocalDateTimeToUnixMs(TDateTime value) {
  // Whole days count from 1899-12-30; the fraction is the time of day, also
  // for days before it.
  double days = std::trunc(value);
  // The fraction is taken as positive even for negative values, and a time that rounds up to a
  // full day rolls into the next day.
  std::int64_t ms_of_day = std::llround(std::fabs(value - days) * 86400000.0);
  if (ms_of_day >= 86400000) {
    ms_of_day -= 86400000;
    days += 1;
  }
  // 25569 is the day number of 1970-01-01. Example: 25569.5 gives 43200 s, broken into fields as
  // UTC; mktime then reads those fields as local time, so the result is that local clock time as
  // Unix milliseconds.
  const std::time_t as_utc =
      static_cast<std::time_t>((static_cast<std::int64_t>(days) - 25569) * 86400 + ms_of_day / 1000);
  std::tm tm{};
  gmtime_r(&as_utc, &tm);
  // -1 lets mktime decide whether daylight saving applies to that local time.
  tm.tm_isdst = -1;
  const std::time_t utc = std::mktime(&tm);
  return static_cast<std::int64_t>(utc) * 1000 + ms_of_day % 1000;
}

TSQLiteToJSON::TSQLiteToJSON(const std::string& ADBFile) {
  if (!IsDatabaseFile(ADBFile)) {
    SetError("File [" + ADBFile + "] not exist");
    return;
  }
  FConnection = std::make_unique<TGConnection>();
  FConnection->SetDatabase(ADBFile);
  FConnection->Connect();
  // Pages only read: no statement of theirs may change a database.
  FConnection->ExecSQL("PRAGMA query_only = ON;");
  FQuery = std::make_unique<TGQuery>();
  FQuery->SetDatabase(FConnection.get());
}

TSQLiteToJSON::~TSQLiteToJSON() {
  // The query is closed before the connection it runs on is disconnected.
  if (FQuery) FQuery->Close();
  FQuery.reset();
  if (FConnection) FConnection->Disconnect();
}

// FError stays set from here on: QueryToJSON then answers the reply as it stands without running
// anything. SetStatus does not clear it.
void TSQLiteToJSON::SetError(const std::string& msg) {
  FReply["info"] = {{"error", true}, {"msg", msg}};
  FError = true;
}

void TSQLiteToJSON::SetStatus(const std::string& msg) {
  FReply["info"] = {{"error", false}, {"msg", msg}};
}

// Like StartPageBudget below, this does nothing when the file could not be opened.
void TSQLiteToJSON::ConfineToPage() {
  if (FConnection) TPageConfinement::Confine(*FConnection, TPageSQL::Read);
}

void TSQLiteToJSON::StartPageBudget(std::chrono::steady_clock::time_point since) {
  if (FConnection) TPageConfinement::StartBudget(*FConnection, since);
}

void TSQLiteToJSON::AttachDB(const std::string& file, const std::string& alias) {
  if (!FConnection) throw ESQLiteError("Don't connect to database");
  // An open query is closed before the attach.
  FQuery->Close();
  FConnection->AttachDB(file, alias);
}

std::string TSQLiteToJSON::Reply() const {
  return JsonWrite(FReply, JsonOrder::Hash, /*escape_non_ascii=*/false, Indent);
}

// NULL becomes the type's default rather than JSON null: 0, false, 0.0, "", {} for a _json column,
// and a NULL date gives day 0 (1899-12-30 local midnight). Two columns of the same name share one
// key, the later one winning.
nlohmann::json TSQLiteToJSON::RowToJSON(const TRecords& records, size_t row) const {
  nlohmann::json obj = nlohmann::json::object();
  const TFieldsInfo& fields = records.FieldsInfo;
  for (int i = 0; i < fields.Count(); ++i) {
    const TFieldInfo& f = fields[i];
    const bool null = records.IsNull(row, i);
    nlohmann::json& v = obj[f.FieldName];
    switch (f.FieldType) {
      case ftSmallint:
      case ftInteger:
      case ftByte:
      case ftLargeint:
        v = null ? 0 : records.GetInt(row, i);
        break;
      case ftBoolean:
        v = !null && records.GetInt(row, i) != 0;
        break;
      case ftFloat:
        v = null ? 0.0 : records.GetDouble(row, i);
        break;
      case ftCurrency:
        // Currency is rounded to four decimals: 1.23456 becomes 12345.6, then 12346, then 1.2346.
        v = null ? 0.0 : std::round(records.GetDouble(row, i) * 10000.0) / 10000.0;
        break;
      case ftDate:
      case ftTime:
      case ftDateTime:
        v = LocalDateTimeToUnixMs(null ? 0.0 : records.GetDouble(row, i));
        break;
      default:
        if (EndsWithJsonMarker(f.FieldName)) {
          const std::string text = null ? std::string() : TrimmedCell(records.GetText(row, i));
          if (text.empty()) {
            v = nlohmann::json::object();
          } else {
            bool ok = false;
            nlohmann::json parsed = JsonParse(text, &ok);
            // Text of a _json column that does not parse becomes JSON null, not an error.
            v = ok ? std::move(parsed) : nlohmann::json(nullptr);
          }
        } else {
          v = null ? std::string() : std::string(records.GetText(row, i));
        }
        break;
    }
  }
  return obj;
}

std::string TSQLiteToJSON::QueryToJSON(const std::string& AQuery) {
  if (FError || !FQuery) return Reply();
  FQuery->Close();
  try {
    // The confinement is applied before the SQL is set; a failure is answered without running the
    // statement.
    ConfineToPage();
  } catch (...) {
    SetError("Error while database query, [" + CutText(AQuery) + "]. " + DescribeCurrentException());
    return Reply();
  }
  FQuery->SetSQL(AQuery);
  for (int attempt = 1;; ++attempt) {
    try {
      FQuery->Open();
      break;
    } catch (...) {
      // Once, and only a query another connection's lock kept from running:
      // a refused or failed one is answered at once. Not past the page's
      // time budget, nor when the pause would reach beyond it.
      if (attempt == 2 || !LockedOut() || TPageConfinement::BudgetLeft(*FConnection) <= kRetryPause) {
        SetError("Error while database query, [" + CutText(AQuery) + "]. " + DescribeCurrentException());
        return Reply();
      }
    }
    // Reached only after a first failure that may be retried, since success leaves the loop.
    RetryWait();
  }
  try {
    const TRecords& records = FQuery->Records();
    nlohmann::json rows = nlohmann::json::array();
    // The rows as written, one after another: a document of every row would
    // take many times the reply's size.
    std::string written;
    // The reply is counted as it grows (each row as written, plus its
    // comma).
    std::size_t size = 0;
    for (size_t r = 0; r < records.Count(); ++r) {
      nlohmann::json row = RowToJSON(records, r);
      const std::string text = JsonWrite(row, JsonOrder::Hash, /*escape_non_ascii=*/false);
      // One byte per row is added for its comma, so the count runs one byte over the rows' real
      // length; the limit is checked per row, before the rest are made.
      size += text.size() + 1;
      if (size > kPageResultLimit)
        throw ESQLiteError("The reply is larger than " + std::to_string(kPageResultLimit) + " bytes");
      if (Indent) {
        // Indented output needs whole documents, since JsonWrite indents the full reply;
        // unindented rows are kept only as text.
        rows.push_back(std::move(row));
      } else {
        if (r > 0) written += ',';
        written += text;
      }
    }
    const bool any = records.Count() > 0;
    // Unindented, the rows go in where a mark stands in the written reply.
    static const std::string kMark = "\x01records\x01";
    if (Indent)
      FReply["records"] = std::move(rows);
    else
      FReply["records"] = kMark;
    SetStatus(any ? "Ok" : "Returned an empty dataset");
    std::string reply = Reply();
    if (!Indent) {
      // The mark is looked for as JsonWrite writes it, with its control bytes escaped, which is
      // how it stands in the reply.
      const std::string mark = JsonWrite(nlohmann::json(kMark), JsonOrder::Hash, /*escape_non_ascii=*/false);
      const std::size_t at = reply.find(mark);
      if (at == std::string::npos) throw ESQLiteError("The reply's rows have no place");
      reply.replace(at, mark.size(), "[" + written + "]");
      // Resetting the key keeps the mark out of any later Reply() of this object.
      FReply["records"] = nlohmann::json::array();  // the rows are in the reply alone
    }
    // The whole reply or none.
    if (reply.size() > kPageResultLimit)
      throw ESQLiteError("The reply is larger than " + std::to_string(kPageResultLimit) + " bytes");
    return reply;
  } catch (...) {
    // Without its "records", the error reply holds only "info"; the size refusals above end here
    // too.
    FReply.erase("records");
    SetError("An error during the formation of JSON. " + DescribeCurrentException());
  }
  return Reply();
}

namespace {

// Splits on ';' and drops empty pieces: "a.db;;b.db=x;" gives "a.db" and "b.db=x".
std::vector<std::string> ListLines(const std::string& db_list) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= db_list.size();) {
    size_t end = db_list.find(';', start);
    if (end == std::string::npos) end = db_list.size();
    if (end > start) lines.push_back(db_list.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> PageListFiles(const std::string& folder, const std::string& db_list) {
  std::vector<std::string> files;
  for (const std::string& line : ListLines(db_list)) {
    // Only the part before '=' is a file; names that are not plain are skipped without a word, and
    // the folder is joined as it stands, so it carries its own trailing separator.
    const std::string file = line.substr(0, line.find('='));
    if (IsPlainFileName(file)) files.push_back(folder + file);
  }
  return files;
}

std::string PageSelectHere(const std::string& folder, const std::string& sql, const std::string& db_list,
                           bool indent, std::chrono::steady_clock::time_point since) {
  const std::vector<std::string> lines = ListLines(db_list);
  // The first line is the main file, taken whole: an '=' in it stays part of the name.
  if (lines.empty() || !IsPlainFileName(lines[0]) || !IsDatabaseFile(folder + lines[0]))
    return kDatabaseNotFound;

  std::unique_ptr<TSQLiteToJSON> conv;
  try {
    conv = std::make_unique<TSQLiteToJSON>(folder + lines[0]);
  } catch (...) {
    return ErrorReply("Error while opening database [" + CutText(lines[0]) + "]. " + DescribeCurrentException(),
                      indent);
  }
  conv->Indent = indent;
  // The page's budget counts from here, through attaching the other files.
  try {
    conv->StartPageBudget(since);
  } catch (...) {
    return ErrorReply("Error while opening database [" + CutText(lines[0]) + "]. " + DescribeCurrentException(),
                      indent);
  }

  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t eq = lines[i].find('=');
    const std::string file = lines[i].substr(0, eq);
    const std::string alias = eq == std::string::npos ? std::string() : lines[i].substr(eq + 1);
    // A missing file to attach discards everything opened so far and gives the not-found answer.
    if (!IsPlainFileName(file) || !IsDatabaseFile(folder + file)) return kDatabaseNotFound;
    if (!IsAlias(alias)) {
      conv->SetError("Invalid database alias [" + CutText(alias) + "]");
      // An invalid alias or a failed attach sets the error and stops attaching, so QueryToJSON
      // answers that error without running the statement.
      break;
    }
    try {
      conv->AttachDB(folder + file, alias);
    } catch (...) {
      conv->SetError("Error while attaching database [" + CutText(file) + "] as [" + CutText(alias) + "]. " +
                     DescribeCurrentException());
      break;
    }
  }
  return conv->QueryToJSON(sql);
}

std::string SelectToJSON(const std::string& sql, const std::string& db_list, bool indent) {
  // A statement no page may send is neither copied nor run.
  const std::string too_long = PageStatementRefusal(sql);
  if (!too_long.empty()) return PageErrorReply(sql, too_long, indent);
  // Nor a list of more files than a connection may attach.
  if (db_list.size() > kPageListLimit || static_cast<std::size_t>(std::count(db_list.begin(), db_list.end(), ';')) >=
                                             kPageListFiles)
    return ErrorReply("Error while database query, [" + CutText(sql) + "]. the database list is too long (refused: more than " +
                          std::to_string(kPageListFiles) + " files or " + std::to_string(kPageListLimit >> 10) +
                          " KiB)",
                      indent);
  // The page's share of the main thread, which runs its calls.
  const void* window = TPageWindowScope::Current();
  const std::string refused = PageCallRefusal(window);
  if (!refused.empty()) return ErrorReply("Error while database query, [" + CutText(sql) + "]. " + refused, indent);
  const auto started = std::chrono::steady_clock::now();
  TPageCall call;
  call.kind = TPageCall::Kind::Select;
  call.sql = sql;
  call.folder = GlobalVars().DatabasePath;
  call.target = db_list;
  call.indent = indent;
  call.files = PageListFiles(call.folder, db_list);
  // A negative budget is clamped to 0, which makes Run answer "stopped" at once because the
  // deadline is already past.
  const TPageAnswer answer = SyncPageWorker().Run(
      call, started + std::chrono::milliseconds(std::max(0, PageTimeBudget())));
  // The call's end is reported whether it was answered or stopped.
  PageCallEnded(started, window);
  if (answer.answered) return answer.reply;
  // A call the worker did not answer reads as a library error with the interrupt code.
  return PageErrorReply(sql, "SQLIte error [" + answer.stopped + "] [" + std::to_string(SQLITE_INTERRUPT) + "]",
                        indent);
}

std::string PageErrorReply(const std::string& sql, const std::string& error, bool indent) {
  // Stopped calls take the same three-bracket shape that DescribeCurrentException gives an
  // ESQLiteError.
  return ErrorReply("Error while database query, [" + CutText(sql) + "]. [tp], [ESQLiteError], [" + error + "]",
                    indent);
}

}  // namespace tp
