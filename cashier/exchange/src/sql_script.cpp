/*
 * Runs a TSQLScript as one transaction, trying again once after the database's retry delay and
 * logging the first failure. Also parses text into integer or SQL number parameters and turns JSON
 * values into plain text. TValueList is an ordered list of name/value pairs whose names match
 * without regard to ASCII case.
 */
#include "exchange/sql_script.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_transaction.h"
#include "foundation/str_utils.h"

namespace tp {
namespace {

// Only A-Z are folded, so other bytes, such as Cyrillic in UTF-8, must match exactly.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ScriptLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// *failed points at the statement being executed, so when ExecSQL throws the caller can log its
// SQL. It is reset before the commit, so a commit failure reports no statement.
void RunOnce(TGConnection& c, const TSQLScript& script, const TSQLStatement** failed) {
  TSQLiteTransaction tx(c);
  for (const TSQLStatement& s : script.Statements()) {
    *failed = &s;
    c.ExecSQL(s.sql, s.params);
  }
  *failed = nullptr;
  tx.Commit();
}

}  // namespace

bool RunSQLScript(TSQLiteDB& db, const TSQLScript& script, std::string* error) {
  // An empty script succeeds without connecting.
  if (script.Empty()) return true;
  TLog& log = TLog::GetInstance();
  const TSQLStatement* failed = nullptr;
  try {
    RunOnce(db.Connect(), script, &failed);
    return true;
  } catch (const std::exception& e) {
    const std::string msg = e.what();
    // The first failure is logged as a warning, and its message and SQL go to the SQLErr log
    // before that log gets an lmClear entry.
    log.Add("TSQLiteDB.ExecSQL: " + msg + " повторная попытка через 1 сек", lmWarning);
    log.Add(msg, lmError, "SQLErr");
    if (failed) log.Add(failed->sql, lmSQL, "SQLErr");
    log.Add("", lmClear, "SQLErr");
  }
  // A delay of zero or less skips the sleep. The second attempt rebuilds the whole transaction
  // from the first statement.
  const auto delay = db.RetryDelay();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  try {
    RunOnce(db.Connect(), script, &failed);
    return true;
  } catch (const std::exception& e) {
    log.Add("TSQLiteDB.ExecSQL: " + std::string(e.what()), lmError);
    // error may be null; the failure is still logged.
    if (error) *error = e.what();
    return false;
  }
}

// Trims the text and skips one leading '+', which from_chars does not take. The whole rest must
// parse within int64: " 42 " gives 42, while "9223372036854775808" or "4x" give nothing.
std::optional<std::int64_t> ParseInteger(const std::string& text) {
  const std::string t = TrimText(text);
  if (t.empty()) return std::nullopt;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') ++b;
  std::int64_t v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return v;
}

// Tries keywords first (any case: true gives 1, false gives 0, null gives NULL), then an integer,
// then the decimal grammar. "1e3" fails as an integer but passes the grammar as the double 1000,
// and an integer too large for int64 also ends up as a double.
std::optional<TSQLParam> ParseSQLNumber(const std::string& text) {
  const std::string t = TrimText(text);
  if (t.empty()) return std::nullopt;
  const std::string lower = ScriptLower(t);
  if (lower == "true") return TSQLParam(std::int64_t{1});
  if (lower == "false") return TSQLParam(std::int64_t{0});
  if (lower == "null") return TSQLParam(nullptr);
  if (auto i = ParseInteger(t)) return TSQLParam(*i);
  // sign? digits [. digits] or . digits, with an optional exponent
  std::size_t p = 0;
  if (t[p] == '+' || t[p] == '-') ++p;
  std::size_t digits = 0;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p, ++digits;
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p, ++digits;
  }
  // Digits are counted on both sides of the point, so "5." and ".5" pass while ".", "-" and "e5"
  // do not.
  if (digits == 0) return std::nullopt;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p, ++exp_digits;
    // An exponent mark needs digits: "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Trailing text such as "1.5x" is refused, so strtod below reads the whole string.
  if (p != t.size()) return std::nullopt;
  // strtod reads "." as the separator in the "C" locale, which the program never changes.
  errno = 0;
  const double v = std::strtod(t.c_str(), nullptr);
  return TSQLParam(v);
}

// Strings come back without quotes and null as empty text; anything else is written as JSON by
// JsonWrite.
std::string JsonValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string();
  return JsonWrite(value, JsonOrder::Name, false);
}

// Linear scan that returns the first entry whose name matches under SameName.
std::vector<std::pair<std::string, std::string>>::iterator TValueList::Find(const std::string& name) {
  for (auto it = items_.begin(); it != items_.end(); ++it)
    if (SameName(it->first, name)) return it;
  return items_.end();
}

std::vector<std::pair<std::string, std::string>>::const_iterator TValueList::Find(const std::string& name) const {
  for (auto it = items_.begin(); it != items_.end(); ++it)
    if (SameName(it->first, name)) return it;
  return items_.end();
}

// An empty value removes the name. An existing name keeps its first spelling: Set("Key","1")
// followed by Set("KEY","2") leaves one entry, "Key" = "2". New names are added at the end.
void TValueList::Set(const std::string& name, const std::string& value) {
  auto it = Find(name);
  if (value.empty()) {
    if (it != items_.end()) items_.erase(it);
    return;
  }
  if (it != items_.end()) it->second = value;
  else items_.emplace_back(name, value);
}

// Since Set never stores an empty value, an empty result means the name is absent.
std::string TValueList::Get(const std::string& name) const {
  auto it = Find(name);
  return it == items_.end() ? std::string() : it->second;
}

bool TValueList::Has(const std::string& name) const { return Find(name) != items_.end(); }

void TValueList::Remove(const std::string& name) {
  auto it = Find(name);
  if (it != items_.end()) items_.erase(it);
}

}  // namespace tp
