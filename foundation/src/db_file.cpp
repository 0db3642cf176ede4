#include "foundation/db_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <random>

#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

// AttachDB refuses a further file once this many are attached to one TDBFile.
constexpr size_t kMaxAttached = 10;

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 valid for tolower, and the string's length
  // never changes, so positions found in the lowered copy match the original.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Brackets and blanks removed.
std::string StripKey(const std::string& s) {
  // For example, "[id], [receipt]" becomes "id,receipt".
  std::string r;
  for (char c : s)
    if (c != '[' && c != ']' && c != ' ') r += c;
  return r;
}

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `name` occurs in `text` as a whole identifier (letter case ignored).
bool ContainsIdent(const std::string& text, const std::string& name) {
  if (name.empty()) return false;
  const std::string t = Lower(text), n = Lower(name);
  // Every match is checked for identifier boundaries: "id" is not found in "shift_id" because "_"
  // precedes it, but it is found in "[id]" because "[" is not an identifier character.
  for (size_t pos = t.find(n); pos != std::string::npos; pos = t.find(n, pos + 1)) {
    const bool left = pos == 0 || !IsIdentChar(t[pos - 1]);
    const bool right = pos + n.size() >= t.size() || !IsIdentChar(t[pos + n.size()]);
    if (left && right) return true;
  }
  return false;
}

// Builds an SQL string literal, doubling each quote: O'Brien becomes 'O''Brien'.
std::string FileQuoteStr(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') r += '\'';
    r += c;
  }
  return r + "'";
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

std::string FileTwoDigits(int n) {
  char buf[16];
  // For example, 3 becomes "03".
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// The file name without its folder, cut at its first ".".
std::string BaseName(const std::string& path) {
  const std::string name = platform::ExtractFileName(path);
  // For example, "/x/payments.db" becomes "payments".
  return name.substr(0, name.find('.'));
}

// The file name with `insert` placed before its first ".".
std::string FileInsertBeforeFirstDot(const std::string& name, const std::string& insert) {
  const size_t dot = name.find('.');
  // For example, ("cash.db", "_old") becomes "cash_old.db", and a name with no dot gets `insert`
  // appended at its end.
  if (dot == std::string::npos) return name + insert;
  return name.substr(0, dot) + insert + name.substr(dot);
}

std::string FileAliasOf(const std::string& path) {
  std::string r;
  // The alias is the file name with its dots removed: "payments.db" becomes "paymentsdb".
  for (char c : platform::ExtractFileName(path))
    if (c != '.') r += c;
  return r;
}

size_t FindNoCase(const std::string& text, const std::string& what, size_t from = 0) {
  return Lower(text).find(Lower(what), from);
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

std::string TrimLeft(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  return s.substr(b);
}

std::string FileTrim(const std::string& s) {
  std::string r = TrimLeft(s);
  while (!r.empty() && static_cast<unsigned char>(r.back()) <= ' ') r.pop_back();
  return r;
}

// The column definitions and table constraints of a CREATE TABLE text.
std::vector<std::string> SplitDefinitions(const std::string& sql) {
  std::vector<std::string> parts;
  const size_t open = sql.find('(');
  if (open == std::string::npos) return parts;
  std::string cur;
  int depth = 0;
  char quote = 0;
  // Scanning starts after the first "(". Quoted text in [], "", '' or `` is copied as it stands;
  // commas split only at depth 0; and the ")" at depth 0 ends the list. For example, "(a INT, b
  // NUMERIC(10,2), PRIMARY KEY (a,b))" gives "a INT", "b NUMERIC(10,2)" and "PRIMARY KEY (a,b)".
  for (size_t i = open + 1; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '[') quote = ']';
    else if (c == '"' || c == '\'' || c == '`') quote = c;
    else if (c == '(') ++depth;
    else if (c == ')') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(FileTrim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!FileTrim(cur).empty()) parts.push_back(FileTrim(cur));
  return parts;
}

std::string JoinKey(const std::vector<std::string>& fields) {
  std::string r;
  // For example, {"a", "b"} becomes "[a], [b]".
  for (const std::string& f : fields) r += (r.empty() ? "[" : ", [") + f + "]";
  return r;
}

std::string DateStamp() {
  // "dd.mm.yyyy hh:nn:ss" without ":" and "." and with "_" for the blank.
  const std::string t = FormatSQLDateTime(NowDateTime());  // yyyy-mm-dd hh:nn:ss
  // The fixed positions rely on the 19-character form shown, giving ddmmyyyy_hhnnss.
  return t.substr(8, 2) + t.substr(5, 2) + t.substr(0, 4) + "_" + t.substr(11, 2) + t.substr(14, 2) + t.substr(17, 2);
}

TLog& DefaultLog() { return TLog::GetInstance(); }

void SplitLog(const std::string& text, TLogMsgType type = lmInfo) { DefaultLog().Add(text, type, kDBSplitLog); }

}  // namespace

// ---- helpers

std::vector<std::string> SplitFieldList(const std::string& text) {
  std::vector<std::string> r;
  std::string cur;
  // The appended "," flushes the last name; empty pieces are dropped, so "[a],,[b]" gives {"a",
  // "b"}.
  for (char c : StripKey(text) + ",") {
    if (c == ',') {
      if (!cur.empty()) r.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return r;
}

std::string ParsePrimaryKey(const std::string& sql) {
  // The first definition that mentions PRIMARY KEY decides the result: a table constraint such as
  // "PRIMARY KEY (a, b)" gives "[a], [b]", and a column definition such as "id INTEGER PRIMARY
  // KEY" gives "[id]".
  for (const std::string& def : SplitDefinitions(sql)) {
    const size_t pk = FindNoCase(def, "PRIMARY KEY");
    if (pk == std::string::npos) continue;
    if (StartsWithNoCase(def, "CONSTRAINT") || StartsWithNoCase(def, "PRIMARY")) {
      // The "(" is searched for after PRIMARY KEY, so a bracketed constraint name before it does
      // not count.
      const size_t open = def.find('(', pk);
      const size_t close = def.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) return std::string();
      return JoinKey(SplitFieldList(def.substr(open + 1, close - open - 1)));
    }
    // A column constraint: the column's name is the definition's first word.
    std::string name;
    // A quoted first word keeps its inner text: "[my id] TEXT PRIMARY KEY" gives "[my id]".
    if (def[0] == '[' || def[0] == '"' || def[0] == '`') {
      const char close = def[0] == '[' ? ']' : def[0];
      const size_t end = def.find(close, 1);
      name = def.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    } else {
      size_t end = 0;
      while (end < def.size() && static_cast<unsigned char>(def[end]) > ' ') ++end;
      name = def.substr(0, end);
    }
    return "[" + name + "]";
  }
  return std::string();
}

// The generator is seeded afresh on each call; the sixteen digits make the repaired file's name
// unlikely to clash with an existing file.
std::string RandomHex16() {
  static const char kDigits[] = "0123456789ABCDEF";
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(0, 15);
  std::string r;
  for (int i = 0; i < 16; ++i) r += kDigits[pick(gen)];
  return r;
}

// Checks the files in order, skipping any that do not exist. A file whose check answer is not "ok"
// is repaired by the script and swapped in, and the damaged file is kept under Backup/. The first
// file that cannot be repaired ends the call with false, leaving the later files unchecked.
bool CheckAndRepairDB(const std::vector<std::string>& files, const std::string& app_path, int timeout_ms) {
  for (const std::string& file : files) {
    if (!platform::FileExists(file)) continue;
    std::string answer;
    try {
      TSQLiteDB db(file);
      // A failed query or an exception becomes the answer, so it counts as a failed check rather
      // than a pass.
      if (db.Select("PRAGMA integrity_check") && !db.Query().Eof())
        answer = db.Query().FieldByName("integrity_check").AsString();
      else
        answer = db.LastError();
    } catch (const std::exception& e) {
      answer = e.what();
    }
    if (Lower(FileTrim(answer)) == "ok") continue;

    SplitLog("Integrity check failed: " + file + " [" + answer + "]", lmError);
    const std::string folder = platform::ExtractFilePath(file);
    const std::string name = platform::ExtractFileName(file);
    // For example, "cash.db" is repaired into "cash<16 hex digits>.db" in the same folder.
    const std::string repaired = folder + FileInsertBeforeFirstDot(name, RandomHex16());
    const std::string script = platform::IncludeTrailingSlash(app_path) + kRepairScriptName;
    const platform::SpawnResult run = platform::SpawnAndWait({script, file, repaired}, timeout_ms);
    std::error_code ec;
    // The script's exit codes 0 and 1 are both accepted; a timeout, a failed start or any other
    // exit code removes whatever output was written.
    if (run.kind != platform::SpawnResult::Kind::Exited || (run.exit_code != 0 && run.exit_code != 1)) {
      if (run.kind == platform::SpawnResult::Kind::TimedOut)
        SplitLog("Repair of " + file + " timed out", lmError);
      else if (run.kind == platform::SpawnResult::Kind::StartFailed)
        SplitLog("Repair script " + script + " could not be started [" + std::to_string(run.error) + "]", lmError);
      else
        SplitLog("Repair of " + file + " failed with exit code " + std::to_string(run.exit_code), lmError);
      fs::remove(repaired, ec);
      return false;
    }
    if (!platform::FileExists(repaired)) {
      SplitLog("Repair of " + file + " wrote no file " + repaired, lmError);
      return false;
    }
    const std::string backup = folder + "Backup/";
    const std::string old = backup + FileInsertBeforeFirstDot(name, "_old" + DateStamp());
    // An old copy made within the same second is never overwritten.
    if (!platform::ForceDirectories(backup) || platform::FileExists(old)) {
      SplitLog("Cannot keep the damaged file as " + old, lmError);
      return false;
    }
    fs::rename(file, old, ec);
    if (ec) {
      SplitLog("Cannot move " + file + " to " + old + " [" + ec.message() + "]", lmError);
      return false;
    }
    // If the repaired file cannot take the damaged file's place, the damaged file is renamed back,
    // so the path still holds a database.
    fs::rename(repaired, file, ec);
    if (ec) {
      SplitLog("Cannot move " + repaired + " to " + file + " [" + ec.message() + "]", lmError);
      std::error_code back;
      fs::rename(old, file, back);
      if (back) SplitLog("Cannot put " + old + " back as " + file + " [" + back.message() + "]", lmError);
      return false;
    }
    SplitLog("Database repaired: " + file + ", damaged file kept as " + old);
  }
  return true;
}

// ---- TTableRec

std::string TTableRec::CopyTableTo(const std::string& aDBName, const std::string& srcAlias,
                                   const std::string& KeyTableName, const std::string& OwAl,
                                   const std::string& /*newFileName*/, std::string& delQuery) {
  // Maps the arguments onto TransferQuery: the archive alias becomes the destination and OwAl the
  // key database's alias; the new file name is not used.
  return TransferQuery(srcAlias, aDBName, OwAl, KeyTableName, delQuery);
}

// Builds the INSERT that copies this table's rows into the destination, and in delQuery the DELETE
// that removes them from the source. A table without a relation is copied whole and never deleted
// from. A table with relation fields shares DeleteQuery's WHERE clause for both statements.
// Otherwise the relation text is used, with "%0:s" replaced by the key alias and a dot.
std::string TTableRec::TransferQuery(const std::string& srcAlias, const std::string& destAlias,
                                     const std::string& keyDBAlias, const std::string& KeyTableName,
                                     std::string& delQuery) {
  delQuery.clear();
  const std::string src = srcAlias.empty() ? name : srcAlias + "." + name;
  const std::string dest = destAlias + "." + name;
  // Rows already in the archive are kept; a row moved again replaces its
  // older copy.
  std::string transfer;
  if (relation.empty()) {
    // A reference table: copied whole, never deleted.
    transfer = "INSERT OR REPLACE INTO " + dest + " SELECT * FROM " + src + " EXCEPT SELECT * FROM " + dest;
  } else if (!relationFields.empty()) {
    const std::string del = DeleteQuery(srcAlias, keyDBAlias, KeyTableName);
    // The copy and the delete select the same rows because they share this WHERE clause.
    const std::string cond = del.substr(del.find(" WHERE "));
    transfer = "INSERT OR REPLACE INTO " + dest + " SELECT * FROM " + src + cond;
    delQuery = del;
  } else {
    // For example, with keyDBAlias "a", the relation "payments.shift_id=%0:sshifts.id" becomes
    // "payments.shift_id=a.shifts.id".
    const std::string cond = " WHERE " + ReplaceAll(relation, "%0:s", keyDBAlias.empty() ? "" : keyDBAlias + ".");
    std::string sources = src;
    // The key table is never joined with itself; any other table is deleted from by the rowids of
    // the rows that the join selected.
    if (!SameName(name, KeyTableName))
      sources += ", " + (keyDBAlias.empty() ? KeyTableName : keyDBAlias + "." + KeyTableName);
    transfer = "INSERT OR REPLACE INTO " + dest + " SELECT " + name + ".* FROM " + sources + cond;
    if (SameName(name, KeyTableName))
      delQuery = "DELETE FROM " + src + cond;
    else
      delQuery = "DELETE FROM " + src + " WHERE rowid IN (SELECT " + name + ".rowid FROM " + sources + cond + ")";
  }
  // CopyOneTable logs these lines and clears the list after each table.
  msgList.push_back("Buld transfer query: " + transfer);
  msgList.push_back("Buld delete query: " + delQuery);
  return transfer;
}

std::string TTableRec::DeleteQuery(const std::string& srcAlias, const std::string& keyDBAlias,
                                   const std::string& KeyTableName) const {
  // For name payments, field shift_id owned by id, KeyTableName shifts and alias a, this gives
  // "DELETE FROM payments WHERE payments.shift_id IN (SELECT shifts.id FROM a.shifts)", followed
  // by "AND NOT (keep)" when keep is set.
  if (relationFields.empty()) return std::string();
  const std::string src = srcAlias.empty() ? name : srcAlias + "." + name;
  const std::string owner = keyDBAlias.empty() ? KeyTableName : keyDBAlias + "." + KeyTableName;
  std::string mine, theirs;
  for (const TRelationField& f : relationFields) {
    mine += (mine.empty() ? "" : ", ") + name + "." + f.field;
    theirs += (theirs.empty() ? "" : ", ") + KeyTableName + "." + f.owner_field;
  }
  // Several fields are matched as a row value, never as a concatenation.
  if (relationFields.size() > 1) mine = "(" + mine + ")";
  return "DELETE FROM " + src + " WHERE " + mine + " IN (SELECT " + theirs + " FROM " + owner + ")" +
         (keep.empty() ? std::string() : " AND NOT (" + keep + ")");
}

// ---- lists

TTableRec* TTableList::GetData(const std::string& fName) {
  // Matches a table by its name, its primary key or its FKey, ignoring brackets, blanks and letter
  // case; the first table in the list wins.
  const std::string key = Lower(StripKey(fName));
  for (auto& t : FItems) {
    if (Lower(StripKey(t->name)) == key) return t.get();
    if (!t->pkey.empty() && Lower(StripKey(t->pkey)) == key) return t.get();
    if (!t->FKey.empty() && Lower(StripKey(t->FKey)) == key) return t.get();
  }
  return nullptr;
}

TTableRec* TTableList::FindTable(const std::string& name) {
  const std::string key = Lower(StripKey(name));
  for (auto& t : FItems)
    if (Lower(t->name) == key) return t.get();
  return nullptr;
}

bool TTableList::IsTableExist(const TTableRec& ttable) {
  const TTableRec* t = GetData(ttable.name);
  // Counts as present only if the CREATE text is the same character for character.
  return t && t->sql == ttable.sql;
}

TMonthData* TMonthResList::GetData(const std::string& fName) {
  // Case-sensitive after brackets and blanks are stripped, so "[id]" matches an entry named "id".
  const std::string key = StripKey(fName);
  for (auto& d : FItems)
    if (StripKey(d->fieldName) == key || StripKey(d->fieldAlias) == key) return d.get();
  return nullptr;
}

TMonthData& TMonthResList::AddData(const std::string& fName, const std::string& MxValue,
                                   const std::string& MnValue, const std::string& _value) {
  auto d = std::make_unique<TMonthData>();
  d->fieldName = fName;
  d->MaxValue = MxValue;
  d->MinValue = MnValue;
  d->Value = _value;
  return Add(std::move(d));
}

TYearRec* TYearList::GetData(const std::string& year) {
  for (auto& y : FItems)
    if (SameName(y->number, year)) return y.get();
  return nullptr;
}

size_t TQueryResult::AddYear(const std::string& year) {
  // Returns the existing year's index, or appends the year and returns the new index.
  for (size_t i = 0; i < SelectResult.Count(); ++i)
    if (SameName(SelectResult[i].number, year)) return i;
  auto y = std::make_unique<TYearRec>();
  y->number = year;
  SelectResult.Add(std::move(y));
  return SelectResult.Count() - 1;
}

TMonthResList& TQueryResult::GetMonth(const std::string& year, int month) {
  // Throws for a month outside 1 to 12; a year that is missing is created first.
  if (month < 1 || month > 12) throw std::out_of_range("month " + std::to_string(month));
  return SelectResult[AddYear(year)].months[static_cast<size_t>(month - 1)];
}

void TQueryResult::AddMonthRec(const std::string& year, int month, const TMonthData& data) {
  GetMonth(year, month).Add(std::make_unique<TMonthData>(data));
}

void TQueryResult::AddMonthRec(const std::string& year, int month, const std::string& name, const std::string& max,
                               const std::string& min, const std::string& value) {
  GetMonth(year, month).AddData(name, max, min, value);
}

void TDBScheme::Add(const std::string& text, TLogMsgType type) {
  (Log ? *Log : DefaultLog()).Add(text, type, kDBSplitLog);
}

// ---- TDBFile

TDBFile::TDBFile(const std::string& aFileName, const std::string& keyTable, const std::string& extKey, TSQLiteDB* DB,
                 std::shared_ptr<TDBScheme> scheme)
    : FScheme(scheme ? std::move(scheme) : std::make_shared<TDBScheme>()),
      FFileName(aFileName),
      keyTableName(keyTable),
      conditionDataField(extKey),
      FQueryResult(std::make_unique<TQueryResult>()) {
  int year, month;
  DecodeYearMonth(NowDateTime(), year, month);
  checkYear = std::to_string(year);
  checkMonth = month;
  // Defaults to the current year and month in tcmEarly mode until SetConditions changes them.
  curMode = tcmEarly;
  try {
    // A connection passed in is used but not owned. Otherwise the file is repaired first and then
    // opened as this object's own connection. If opening fails, the error is logged and FDB is not
    // assigned, and later methods check FDB before using it.
    if (DB) {
      FDB = DB;
    } else {
      // A damaged file is repaired before anything holds it open.
      CheckAndRepairDB({aFileName}, FScheme->AppPath.empty() ? GlobalVars().AppPath : FScheme->AppPath,
                       FScheme->RepairTimeoutMs);
      FOwnDB = std::make_unique<TSQLiteDB>(aFileName, "", true);
      FDB = FOwnDB.get();
    }
    Log("SUCCESS creating \\ opening database: " + aFileName);
  } catch (const std::exception& e) {
    Log("ERROR creating \\ opening database: " + aFileName + " [" + e.what() + "]", lmError);
  }
  ReadTables(extKey);
  BuildRelations();
}

TDBFile::~TDBFile() {
  try {
    while (!relatedDB.empty()) RemoveRelatedDB(relatedDB.back()->DBAlias());
    while (!attachedDB.empty()) DetachDB(attachedDB.back()->DBAlias());
  } catch (...) {
  }
}

void TDBFile::ReadTables(const std::string& extKey) {
  tableList.Clear();
  if (!FDB) return;
  if (!FDB->Select("SELECT * FROM sqlite_master WHERE type='table' ORDER BY name")) {
    Log("Cannot read the tables of " + FFileName + " [" + FDB->LastError() + "]", lmError);
    return;
  }
  TGQuery& q = FDB->Query();
  for (; !q.Eof(); q.Next()) {
    auto t = std::make_unique<TTableRec>();
    t->name = q.FieldByName("name").AsString();
    // Tables such as sqlite_sequence are skipped.
    if (StartsWithNoCase(t->name, "sqlite_")) continue;  // the library's own tables
    t->sql = q.FieldByName("sql").AsString();
    if (FindNoCase(t->sql, "PRIMARY KEY") != std::string::npos) t->pkey = ParsePrimaryKey(t->sql);
    // FKey is set when the CREATE text contains extKey as a plain, case-sensitive substring.
    if (!extKey.empty() && t->sql.find(extKey) != std::string::npos) t->FKey = extKey;
    tableList.Add(std::move(t));
  }
}

// Pairs each foreign-key field found as a whole identifier in the dependent table's CREATE text
// with the owner key field of the same name, or else with the owner's first key field. For
// example, owner key shifts [id] and fk "[shift_id]" on payments give
// "payments.shift_id=%0:sshifts.id" and the field pair {shift_id, id}. The result is empty when
// the key table, the table or the key is missing.
std::string TDBFile::BuildRelation(TDBFile* owner, TDBFile* dependent, const std::string& table,
                                   const std::string& fk, std::vector<TRelationField>* fields) {
  fields->clear();
  TTableRec* key = owner->tableList.FindTable(owner->keyTableName);
  TTableRec* t = dependent->tableList.FindTable(table);
  if (!key || !t) return std::string();
  const std::vector<std::string> own = SplitFieldList(key->pkey);
  if (own.empty()) return std::string();
  std::string relation;
  for (const std::string& f : SplitFieldList(fk)) {
    if (!ContainsIdent(t->sql, f)) continue;
    const bool same = std::any_of(own.begin(), own.end(), [&](const std::string& o) { return SameName(o, f); });
    const std::string of = same ? f : own.front();
    if (!relation.empty()) relation += " AND ";
    relation += t->name + "." + f + "=%0:s" + key->name + "." + of;
    fields->push_back({f, of});
  }
  return relation;
}

void TDBFile::BuildRelations() {
  // A table with an empty FKey gets an empty relation, which TransferQuery copies whole as a
  // reference table.
  for (auto& t : tableList) t->relation = BuildRelation(this, this, t->name, t->FKey, &t->relationFields);
}

void TDBFile::SetTable(const std::string& baseTableName, const std::string& checkField) {
  keyTableName = baseTableName;
  conditionDataField = checkField;
}

void TDBFile::SetConditions(const std::string& chYear, int month, int mode) {
  checkYear = chYear;
  checkMonth = month;
  // A mode outside the known range falls back to tcmEarly.
  curMode = mode >= tcmEarly && mode <= tcmRange ? static_cast<TCheckMode>(mode) : tcmEarly;
}

void TDBFile::SetConditions(const std::string& bchYear, const std::string& echYear, int bmonth, int emonth) {
  checkYear = bchYear;
  checkYearEnd = echYear;
  // A month of 0 keeps the month already set.
  if (bmonth > 0) checkMonth = bmonth;
  if (emonth > 0) checkMonthEnd = emonth;
  curMode = tcmRange;
  std::string field = conditionDataField;
  if (field.empty()) {
    TTableRec* key = tableList.FindTable(keyTableName);
    field = key ? key->pkey : std::string();
  }
  // Compares the key field with quoted text bounds: a minimum of 17 and a maximum of 42 give
  // "shifts.<field> BETWEEN '17' AND '42'".
  FRelationToOwner = keyTableName + "." + field + " BETWEEN " + FileQuoteStr(bchYear) + " AND " + FileQuoteStr(echYear);
}

std::string TDBFile::AddRelatedDB(TDBFile* toDb, const std::string& sFileName, const std::string& keyTable,
                                  const std::string& pk_alias) {
  // The new file is attached to the owner's connection and listed in the owner's relatedDB without
  // being owned there; attachedDB holds the object.
  TDBFile* owner = toDb ? toDb : this;
  auto file = std::make_unique<TDBFile>(sFileName, keyTable, pk_alias, nullptr, FScheme);
  file->SetTable(keyTable, pk_alias);
  TDBFile* added = file.get();
  const std::string alias = owner->AttachDB(std::move(file), "", "", "", "");
  if (alias.empty()) return alias;
  owner->relatedDB.push_back(added);
  added->FOwner = owner;
  std::vector<TRelationField> fields;
  added->FRelationToOwner = BuildRelation(owner, added, keyTable, pk_alias, &fields);
  // The relation is stored on the dependent's key table with its fields, so TransferQuery takes
  // the DeleteQuery branch for that table.
  if (TTableRec* key = added->tableList.FindTable(keyTable)) {
    key->relation = added->FRelationToOwner;
    key->relationFields = fields;
  }
  added->FOwnerAlias = owner->FDBAlias;
  return alias;
}

void TDBFile::RemoveRelatedDB(const std::string& DBAlias) {
  for (auto it = relatedDB.begin(); it != relatedDB.end(); ++it) {
    if ((*it)->DBAlias() == DBAlias) {
      Log("Remove related database: " + DBAlias);
      // The entry is erased before DetachDB; if the alias is not found at this level, the search
      // goes on in the related files.
      relatedDB.erase(it);
      DetachDB(DBAlias);
      return;
    }
  }
  for (TDBFile* r : relatedDB) r->RemoveRelatedDB(DBAlias);
}

TDBFile* TDBFile::GetRelatedDBByFileName(const std::string& db_Name) {
  // A bare name is compared with each file's name part only, while a path is compared as written
  // and after expansion; the search goes depth first.
  const bool bare = platform::ExtractFilePath(db_Name).empty();
  for (TDBFile* r : relatedDB) {
    const std::string mine = bare ? platform::ExtractFileName(r->FFileName) : r->FFileName;
    if (mine == db_Name || platform::ExpandPath(mine) == platform::ExpandPath(db_Name)) return r;
    if (TDBFile* deeper = r->GetRelatedDBByFileName(db_Name)) return deeper;
  }
  return nullptr;
}

TDBFile* TDBFile::GetRelatedDBByAlias(const std::string& db_alias) {
  for (TDBFile* r : relatedDB) {
    if (SameName(r->FDBAlias, db_alias)) return r;
    if (TDBFile* deeper = r->GetRelatedDBByAlias(db_alias)) return deeper;
  }
  return nullptr;
}

std::string TDBFile::AttachDB(std::unique_ptr<TDBFile> _db, const std::string& ADBAlias, const std::string& fTable,
                              const std::string& fKey, const std::string& sFileName) {
  if (attachedDB.size() >= kMaxAttached) {
    Log("Cannot attach to " + FFileName + ": " + std::to_string(kMaxAttached) + " files are attached already",
        lmError);
    return std::string();
  }
  // Needs a TDBFile or a file name, and an open connection of its own.
  if ((!_db && sFileName.empty()) || !FDB) return std::string();
  std::unique_ptr<TDBFile> file =
      _db ? std::move(_db) : std::make_unique<TDBFile>(sFileName, fTable, fKey, nullptr, FScheme);
  if (!file->FDB) return std::string();
  // The attached file works through this file's connection.
  file->FOwnDB.reset();
  file->FDB = FDB;
  const std::string alias = ADBAlias.empty() ? FileAliasOf(file->FFileName) : ADBAlias;
  try {
    FDB->Connect().AttachDB(file->FFileName, alias);
  } catch (const std::exception& e) {
    Log("ERROR ATTACH DATABASE " + file->FFileName + " [" + e.what() + "]", lmError);
    return std::string();
  }
  file->FDBAlias = alias;
  file->FAttached = true;
  file->FAttachedTo = this;
  Log("SUCCESS ATTACH DATABASE" + file->FFileName);
  attachedDB.push_back(std::move(file));
  return alias;
}

void TDBFile::DetachDB(const std::string& DBAlias) {
  auto it = std::find_if(attachedDB.begin(), attachedDB.end(),
                         [&](const std::unique_ptr<TDBFile>& f) { return f->FDBAlias == DBAlias; });
  // An unknown alias is ignored.
  if (it == attachedDB.end()) return;
  try {
    FDB->Connect().DetachDB(DBAlias);
  } catch (const std::exception& e) {
    Log("Cannot detach " + DBAlias + " [" + e.what() + "]", lmError);
  }
  Log("Detaching database: " + DBAlias);
  // The entry is dropped even when DETACH failed, and is removed from relatedDB too; the object is
  // destroyed only after both lists no longer hold it.
  std::unique_ptr<TDBFile> gone = std::move(*it);
  attachedDB.erase(it);
  relatedDB.erase(std::remove(relatedDB.begin(), relatedDB.end(), gone.get()), relatedDB.end());
}

TDBFile* TDBFile::GetAttachedDBByAlias(const std::string& db_alias) {
  for (auto& a : attachedDB)
    if (SameName(a->FDBAlias, db_alias)) return a.get();
  for (TDBFile* r : relatedDB)
    if (TDBFile* found = r->GetAttachedDBByAlias(db_alias)) return found;
  return nullptr;
}

bool TDBFile::Passes(const std::string& table) const {
  auto in = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return SameName(n, table); });
  };
  // A non-empty include list limits the tables, and the exclude list always wins.
  if (!IncludeTables.empty() && !in(IncludeTables)) return false;
  return !in(ExcludeTables);
}

bool TDBFile::AddtableToDB(TTableRec& table, const std::string& aDBName) {
  if (!Passes(table.name) || !FDB) return false;
  Log("Check existing table: " + table.name);
  if (!FDB->Select("SELECT * FROM " + aDBName + ".sqlite_master WHERE type='table' and name=?", {table.name}))
    return false;
  // An archive table that already exists is reused as it is.
  if (!FDB->Query().Eof()) return true;  // reused; its rows stay
  Log("Trying to create new table:" + table.name + " DB name is: " + aDBName);
  if (!StartsWithNoCase(table.sql, "CREATE TABLE")) return false;
  // 12 is the length of "CREATE TABLE", so "CREATE TABLE payments (...)" becomes "CREATE TABLE
  // [alias].payments (...)", with line breaks turned into blanks.
  std::string body = TrimLeft(table.sql.substr(12));
  std::replace(body.begin(), body.end(), '\r', ' ');
  std::replace(body.begin(), body.end(), '\n', ' ');
  Log("New table is created: " + table.name + " DB name is: " + aDBName);
  return FDB->ExecSQL("CREATE TABLE [" + aDBName + "]." + body);
}

std::string TDBFile::BuildMonthQuery() {
  TTableRec* key = tableList.FindTable(keyTableName);
  const std::string date = StripKey(conditionDataField);
  // Returns empty unless the key table exists and its CREATE text names the date column.
  if (!key || date.empty() || !ContainsIdent(key->sql, date)) return std::string();
  const std::vector<std::string> fields = SplitFieldList(key->pkey);
  if (fields.empty()) {
    Log("Table " + keyTableName + " has no PRIMARY KEY", lmError);
    return std::string();
  }
  const std::string table = "[" + key->name + "]";
  const std::string column = table + ".[" + date + "]";
  std::string columns;
  // For key [id] and date column date_open, the columns are "MAX(id) as mx_id, MIN(id) as mn_id,
  // strftime('%m-%Y', [shifts].[date_open]) as date_open".
  for (const std::string& f : fields) columns += "MAX(" + f + ") as mx_" + f + ", MIN(" + f + ") as mn_" + f + ", ";
  Log("Table " + key->name + " has PRIMARY KEY: " + key->pkey);
  columns += "strftime('%m-%Y', " + column + ") as " + date;

  // The day "00" sorts before every real day in text order, so with month 3, tcmEarly takes rows
  // before that month and tcmLater takes rows from that month on.
  auto bound = [](const std::string& year, int month) { return year + "-" + FileTwoDigits(month) + "-00"; };
  std::string condition;
  switch (curMode) {
    case tcmEarly: condition = column + " < " + FileQuoteStr(bound(checkYear, checkMonth)); break;
    case tcmLater: condition = column + " > " + FileQuoteStr(bound(checkYear, checkMonth)); break;
    case tcmEqual: condition = column + " = " + FileQuoteStr(bound(checkYear, checkMonth)); break;
    case tcmRange:
      if (checkYearEnd.empty() || checkMonthEnd == 0)
        condition = column + " <= " + FileQuoteStr(bound(checkYear, checkMonth));
      else
        condition = column + " BETWEEN " + FileQuoteStr(bound(checkYear, checkMonth)) + " AND " +
                    FileQuoteStr(bound(checkYearEnd, checkMonthEnd));
      break;
  }
  // Rows meeting KeepCondition are left out of the ranges, so they are neither counted nor moved.
  if (!KeepCondition.empty()) condition = "(" + condition + ") AND NOT (" + KeepCondition + ")";
  conditionString = condition;
  return "SELECT " + columns + " FROM " + table + " WHERE " + condition + " GROUP BY strftime('%m-%Y', " + column +
         ") ORDER BY [" + date + "]";
}

bool TDBFile::GetFilteredData() {
  if (!FDB || !Passes(keyTableName)) return false;
  const std::string query = BuildMonthQuery();
  if (query.empty()) return false;
  if (!FDB->Select(query)) return false;
  TGQuery& q = FDB->Query();
  // FQueryResult is replaced only when the query returned at least one row.
  if (q.Eof()) return false;
  FQueryResult = std::make_unique<TQueryResult>();
  const std::string date = StripKey(conditionDataField);
  bool any = false;
  for (; !q.Eof(); q.Next()) {
    const std::string text = q.FieldByName(date).AsString();  // MM-YYYY
    const size_t dash = text.find('-');
    int month = 0;
    // The text "03-" followed by a four-digit year gives month 3 with a four-character year; any
    // other shape skips the row.
    if (dash == 2) month = (text[0] - '0') * 10 + (text[1] - '0');
    const std::string year = dash == std::string::npos ? std::string() : text.substr(dash + 1);
    if (month < 1 || month > 12 || year.size() != 4) {
      Log("Rows of " + keyTableName + " with an unreadable date [" + text + "] stay in place", lmWarning);
      continue;
    }
    TMonthResList& list = FQueryResult->GetMonth(year, month);
    for (int i = 0; i < q.FieldCount(); ++i) {
      const std::string name = q.Fields(i).FieldName();
      const std::string value = q.Fields(i).AsString();
      const bool mx = name.find("mx_") != std::string::npos;
      const bool mn = name.find("mn_") != std::string::npos;
      // A column without mx_ or mn_ in its name (the month text) is stored as a plain entry.
      if (!mx && !mn) {
        list.AddData(name, "", "", value);
        continue;
      }
      // For example, "mx_id" gives the field "id", whose entry is tagged with PrimKey_Alias and
      // holds both bounds.
      const std::string field = name.substr(name.find(mx ? "mx_" : "mn_") + 3);
      TMonthData* d = nullptr;
      for (auto& item : list)
        if (item->fieldName == field && item->fieldAlias == PrimKey_Alias) d = item.get();
      if (!d) {
        d = &list.AddData(field, "", "", "");
        d->fieldAlias = PrimKey_Alias;
      }
      (mx ? d->MaxValue : d->MinValue) = value;
    }
    any = true;
  }
  return any;
}

// Returns the last archive file written, or empty when no month moved.
std::string TDBFile::SplitDBByMonth(const std::string& pk_alias) {
  PrimKey_Alias = pk_alias;
  if (!GetFilteredData()) return std::string();
  if (FScheme->ArchivePath.empty()) FScheme->ArchivePath = platform::ExtractFilePath(FFileName) + "Backup/";
  TTableRec* key = tableList.FindTable(keyTableName);
  std::string last;
  for (auto& year : FQueryResult->SelectResult) {
    for (int m = 1; m <= 12; ++m) {
      TMonthResList& month = year->months[static_cast<size_t>(m - 1)];
      if (month.Count() == 0) continue;
      // Each month gets its own folder under ArchivePath, named by the year followed by the
      // two-digit month.
      const std::string folder = FScheme->ArchivePath + year->number + FileTwoDigits(m);
      if (!platform::DirectoryExists(folder)) {
        Log("Creating folder: " + folder);
        if (!platform::ForceDirectories(folder)) {
          Log("Cannot create folder: " + folder + "; the month stays in place", lmError);
          continue;
        }
      }
      Log("=== Splitting at: " + folder + " ===");
      // The key is looked up by its stripped text, so only a single-field key such as "[id]" finds
      // its range entry.
      TMonthData* data = key ? month.GetData(key->pkey) : nullptr;
      if (!data) {
        Log("No key range for " + folder + "; the month stays in place", lmError);
        continue;
      }
      // With the date field cleared, SetConditions builds its BETWEEN on the key table's primary
      // key.
      conditionDataField.clear();
      SetConditions(data->MinValue, data->MaxValue, 0, 0);
      // Replacing the relation and clearing its fields sends TransferQuery down the plain-relation
      // branch: the key rows in this month's range, minus the kept rows.
      key->relation = FRelationToOwner;
      if (!KeepCondition.empty()) key->relation += " AND NOT (" + KeepCondition + ")";
      key->relationFields.clear();
      const std::string written = CopyData(m, year->number, pk_alias, folder);
      if (!written.empty()) last = written;
    }
  }
  // Runs after all months, even when none moved.
  VacuumDB();
  return last;
}

bool TDBFile::CopyOneTable(TTableRec& table, const std::string& archiveAlias, const std::string& archiveFile,
                           const std::string& ownerTable, const std::string& ownerAlias) {
  if (!AddtableToDB(table, archiveAlias)) {
    Log("Error creation of table: " + table.name + " in DB file: " + archiveFile, lmError);
    return false;
  }
  std::string del;
  const std::string transfer =
      table.CopyTableTo(archiveAlias, FAttached ? FDBAlias : std::string(), ownerTable, ownerAlias, archiveFile, del);
  for (const std::string& line : table.msgList) Log(line);
  table.msgList.clear();
  if (transfer.empty()) {
    Log("Error getting transfer query for table: " + table.name + " in DB file: " + archiveFile, lmError);
    return false;
  }
  TGConnection& conn = FDB->Connect();
  Log(transfer);
  // A connection back in autocommit means the transaction opened by MoveOwnTables has ended, so
  // the step counts as failed rather than running outside that transaction.
  if (!FDB->ExecSQL(transfer) || conn.AutoCommit()) return false;
  if (del.empty()) return true;
  Log(del);
  return FDB->ExecSQL(del) && !conn.AutoCommit();
}

bool TDBFile::MoveOwnTables(const std::string& archiveAlias, const std::string& archiveFile,
                            const std::string& sPath) {
  std::optional<TSQLiteTransaction> tx;
  try {
    // Every table's copy and delete run in this one transaction, which is committed only if all of
    // them succeed.
    tx.emplace(*FDB);
  } catch (const std::exception& e) {
    Log("Cannot begin the transfer into " + archiveFile + " [" + e.what() + "]", lmError);
    return false;
  }
  bool ok = true;
  Log("Copying KEY table...");
  TTableRec* key = tableList.FindTable(keyTableName);
  // A dependent file matches its rows against its owner's key table through the owner's alias; the
  // main file matches against itself.
  const std::string ownerTable = FOwner ? FOwner->keyTableName : keyTableName;
  const std::string ownerAlias = FOwner ? FOwnerAlias : std::string();
  // The main file's condition is part of its key's relation already.
  if (key && FOwner) key->keep = KeepCondition;
  if (!key || !CopyOneTable(*key, archiveAlias, archiveFile, ownerTable, ownerAlias)) {
    Log("Error creation of KEY table: " + keyTableName + " in DB file: " + archiveFile + " at : " + sPath, lmError);
    ok = false;
  } else {
    // The name is pushed only for the loop and popped afterwards, so ExcludeTables is left as it
    // was.
    ExcludeTables.push_back(keyTableName);
    Log("Copying tables...");
    for (auto& t : tableList) {
      if (t.get() == key || !Passes(t->name)) continue;
      // The key table is moved first, so its rows are already in the archive when the other tables
      // join against archiveAlias.
      if (!CopyOneTable(*t, archiveAlias, archiveFile, keyTableName, archiveAlias)) {
        ok = false;
        break;
      }
    }
    ExcludeTables.pop_back();
  }
  try {
    if (ok) {
      tx->Commit();
      return true;
    }
  } catch (const std::exception& e) {
    Log("Cannot commit the transfer into " + archiveFile + " [" + e.what() + "]", lmError);
  }
  Log("The rows of " + FFileName + " for " + archiveFile + " stay in place", lmError);
  return false;
}

std::string TDBFile::CopyData(int m_num, const std::string& year_str, const std::string& pk_alias,
                              const std::string& sPath) {
  if (!FDB) return std::string();
  // The archive is named from the folder, the base name, the year and the two-digit month: cash.db
  // with month 3 gives "<folder>/cash<year>03.db".
  const std::string archive =
      platform::IncludeTrailingSlash(sPath) + BaseName(FFileName) + year_str + FileTwoDigits(m_num) + ".db";
  std::string alias;
  try {
    auto file = std::make_unique<TDBFile>(archive, keyTableName, pk_alias, nullptr, FScheme);
    alias = AttachDB(std::move(file), "", "", "", "");
  } catch (const std::exception& e) {
    Log("Cannot open archive " + archive + " [" + e.what() + "]", lmError);
    return std::string();
  }
  if (alias.empty()) {
    Log("Cannot attach archive " + archive, lmError);
    return std::string();
  }
  const bool moved = MoveOwnTables(alias, archive, sPath);
  // Dependents join with this month's key rows, so they follow only a good move.
  if (moved) {
    // Loops over a copy of relatedDB, so changes made to the list during the calls cannot
    // invalidate the loop.
    for (TDBFile* d : std::vector<TDBFile*>(relatedDB)) {
      d->SetOwnerAlias(alias);
      ProccessRelatedDB(d, m_num, year_str, pk_alias, sPath);
    }
  }
  // The archive is detached whether or not the move succeeded.
  DetachDB(alias);
  return moved ? archive : std::string();
}

void TDBFile::ProccessRelatedDB(TDBFile* relDB, int m_num, const std::string& year_str, const std::string& pk_alias,
                                const std::string& sPath) {
  if (relDB) relDB->CopyData(m_num, year_str, pk_alias, sPath);
}

void TDBFile::VacuumDB() {
  try {
    // VACUUM runs on a fresh connection to the file, not on the shared connection, and then on
    // each attached file in turn.
    TSQLiteDB db(FFileName);
    if (db.ExecSQL("VACUUM"))
      Log("VACUUM: " + FFileName);
    else
      Log("VACUUM failed: " + FFileName + " [" + db.LastError() + "]", lmError);
  } catch (const std::exception& e) {
    Log("VACUUM failed: " + FFileName + " [" + e.what() + "]", lmError);
  }
  for (auto& a : attachedDB) a->VacuumDB();
}

}  // namespace tp
