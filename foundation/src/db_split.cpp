/*
 * Splits a database file by month and reads data back across the split files. Date helpers work on
 * TDateTime by parsing its SQL text form and count months as year * 12 + month - 1.
 * TDBSplitManager owns the main TDBFile and its shared TDBScheme, and runs the monthly split once
 * on its own thread. TDBSplittedDataManager works on an outside connection: for the working folder
 * and each month archive of a period, it attaches the month's files under aliases and puts those
 * aliases in place of {n} placeholders in the caller's query. The results go into a temporary
 * table, where each row records the file it came from.
 */
#include "foundation/db_split.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include "foundation/log.h"
#include "foundation/thread_root.h"
#include "platform/paths.h"

namespace tp {
namespace {

// Any field that sscanf cannot read keeps these defaults.
struct TParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;
};

// Reads the text that FormatSQLDateTime gives back, e.g. "2024-03-15 10:20:30" yields 2024, 3, 15,
// 10, 20, 30; sscanf stops at the first part that does not match, and the fields after it keep
// their TParts defaults.
TParts SplitDecode(TDateTime value) {
  TParts p;
  std::sscanf(FormatSQLDateTime(value).c_str(), "%d-%d-%d %d:%d:%d", &p.year, &p.month, &p.day, &p.hour, &p.minute,
              &p.second);
  return p;
}

// month must be 1..12, because it indexes kDays directly. The Gregorian leap rule makes 2000 a
// leap year but not 1900.
int SplitDaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Numbers months in one sequence so that neighbours differ by one across a year end: December 2023
// is 24287 and January 2024 is 24288.
int MonthIndex(TDateTime value) {
  int y, m;
  DecodeYearMonth(value, y, m);
  return y * 12 + (m - 1);
}

// Splitter messages go to the kDBSplitLog channel; reader errors go to the default log, prefixed
// with the class and the place.
void SplitterLog(const std::string& text, TLogMsgType type = lmInfo) {
  TLog::GetInstance().Add(text, type, kDBSplitLog);
}

void ReaderError(const std::string& place, const std::string& text) {
  TLog::GetInstance().Add("[TDBSplittedDataManager." + place + "] [" + text + "]", lmError);
}

// Drops the folder and every dot, so "/x/shifts202403.db" gives the alias "shifts202403db".
std::string SplitAliasOf(const std::string& file_name) {
  std::string r;
  for (char c : platform::ExtractFileName(file_name))
    if (c != '.') r += c;
  return r;
}

// Puts the month suffix in front of the extension, e.g. "shifts.db" with "202403" gives
// "shifts202403.db". A name with no dot gets the suffix at its end.
std::string SplitInsertBeforeFirstDot(const std::string& name, const std::string& insert) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return name + insert;
  return name.substr(0, dot) + insert + name.substr(dot);
}

// Doubles embedded quotes for an SQL literal, so O'Neil becomes 'O''Neil'.
std::string SplitQuoteStr(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') r += '\'';
    r += c;
  }
  return r + "'";
}

// Aliases as bracketed identifiers; empty ones stay empty.
std::vector<std::string> Quoted(const std::vector<std::string>& aliases) {
  std::vector<std::string> r;
  for (const std::string& a : aliases) r.push_back(a.empty() ? a : QuoteSQLIdent(a));
  return r;
}

// An empty path never matches, not even another empty path; both sides are expanded before they
// are compared.
bool SamePath(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && platform::ExpandPath(a) == platform::ExpandPath(b);
}

}  // namespace

// ---- dates

TDateTime NowDateTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The milliseconds come from the epoch count, because std::tm holds only whole seconds.
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Adds months by way of the month index, clamps the day to the length of the target month and
// keeps the time of day. For 2024-01-31 plus 1, the index is 24289, which gives February 2024, and
// the day becomes min(31, 29) = 29.
TDateTime IncMonth(TDateTime value, int months) {
  const TParts p = SplitDecode(value);
  const int index = p.year * 12 + (p.month - 1) + months;
  const int year = index / 12, month = index % 12 + 1;
  const int day = std::min(p.day, SplitDaysInMonth(year, month));
  // The fractional part of the value is the time of day, which EncodeDateTime(year, month, day)
  // would drop.
  const double time = value - std::floor(value);
  return EncodeDateTime(year, month, day) + time;
}

void DecodeYearMonth(TDateTime value, int& year, int& month) {
  const TParts p = SplitDecode(value);
  year = p.year;
  month = p.month;
}

// Looks only at calendar months and ignores days, so January 31 to February 1 counts as 1 and
// March 1 to March 31 counts as 0.
int CalendarMonthsBetween(TDateTime a, TDateTime b) { return std::abs(MonthIndex(a) - MonthIndex(b)); }

std::string MonthSuffix(TDateTime value) {
  int y, m;
  DecodeYearMonth(value, y, m);
  char buf[16];
  // Gives the six-digit archive suffix, e.g. "202403"; it names both the Backup subfolder and the
  // file suffix.
  std::snprintf(buf, sizeof buf, "%04d%02d", y, m);
  return buf;
}

// ---- TDBSplitManager

TDBSplitManager::TDBSplitManager(const std::string& db_name, const std::string& k_table, const std::string& kt_alias,
                                 const std::string& SavePath, const std::string& ApPath, TDateTime st_point,
                                 int Mode)
    : appPath(platform::ExtractFilePath(db_name)), FStartDate(st_point), chMode(Mode) {
  // This constructor opens the file chain at once, on the caller's thread.
  SplitterLog("Create background thread for DB split");
  OpenChain(db_name, k_table, kt_alias, SavePath, ApPath);
}

TDBSplitManager::TDBSplitManager(const std::string& db_name, const std::string& k_table, const std::string& kt_alias,
                                 const std::string& SavePath, const std::string& ApPath, TDateTime st_point, int Mode,
                                 TBuild build)
    : appPath(platform::ExtractFilePath(db_name)), FStartDate(st_point), chMode(Mode) {
  SplitterLog("Create background thread for DB split");
  // This constructor puts off opening the chain, and the caller's build step, until Execute runs
  // on the worker thread. Until then mDB is null, so the setters and AddDepended* calls below do
  // nothing.
  FBuild = [db_name, k_table, kt_alias, SavePath, ApPath, build = std::move(build)](TDBSplitManager& m) {
    m.OpenChain(db_name, k_table, kt_alias, SavePath, ApPath);
    if (build) build(m);
  };
}

void TDBSplitManager::OpenChain(const std::string& db_name, const std::string& k_table, const std::string& kt_alias,
                                const std::string& SavePath, const std::string& ApPath) {
  auto scheme = std::make_shared<TDBScheme>();
  // With no SavePath given, archives go to a Backup folder next to the database. A folder that
  // cannot be created is only logged, and opening goes on.
  scheme->ArchivePath = platform::IncludeTrailingSlash(SavePath.empty() ? appPath + "Backup" : SavePath);
  if (!platform::ForceDirectories(scheme->ArchivePath))
    SplitterLog("Cannot create folder: " + scheme->ArchivePath, lmError);
  scheme->AppPath = ApPath.empty() ? std::string() : platform::IncludeTrailingSlash(ApPath);
  scheme->Log = &TLog::GetInstance();
  mDB = std::make_unique<TDBFile>(db_name, k_table, kt_alias, nullptr, scheme);
  // The scheme is shared with the file it describes, so MainFile can only be set once mDB exists.
  scheme->MainFile = mDB.get();
}

TDBSplitManager::~TDBSplitManager() {
  // The worker is joined before the main file is released, so Execute never works on a destroyed
  // TDBFile.
  WaitFor();
  mDB.reset();
}

void TDBSplitManager::SetTable(const std::string& baseTableName, const std::string& checkField) {
  if (mDB) mDB->SetTable(baseTableName, checkField);
}

void TDBSplitManager::SetConditions(const std::string& chYear, int month, int mode) {
  if (mDB) mDB->SetConditions(chYear, month, mode);
}

void TDBSplitManager::SetConditionsRange(const std::string& bchYear, const std::string& echYear, int bmonth,
                                         int emonth) {
  if (mDB) mDB->SetConditions(bchYear, echYear, bmonth, emonth);
}

void TDBSplitManager::SetKeepCondition(const std::string& condition) {
  if (mDB) mDB->KeepCondition = condition;
}

void TDBSplitManager::SetDependedKeepCondition(const std::string& sDBName, const std::string& condition) {
  // Does nothing when there is no main file or no related file with that name.
  if (TDBFile* file = mDB ? mDB->GetRelatedDBByFileName(sDBName) : nullptr) file->KeepCondition = condition;
}

std::string TDBSplitManager::AddDependedDB(const std::string& sFileName, const std::string& keyTable,
                                           const std::string& pk_alias) {
  // Returns whatever AddRelatedDB returns, or an empty string when there is no main file yet.
  return mDB ? mDB->AddRelatedDB(mDB.get(), sFileName, keyTable, pk_alias) : std::string();
}

std::string TDBSplitManager::AddDependedDBToDB(const std::string& sDBName, const std::string& aFileName,
                                               const std::string& keyTable, const std::string& pk_alias) {
  if (!mDB) return std::string();
  TDBFile* owner = mDB->GetRelatedDBByFileName(sDBName);
  // The related file that becomes the owner is looked up by file name; an unknown name gives an
  // empty string and adds nothing.
  return owner ? mDB->AddRelatedDB(owner, aFileName, keyTable, pk_alias) : std::string();
}

void TDBSplitManager::Start() {
  // The split runs at most once: a thread that was started, or a run that has finished, makes
  // Start return at once.
  if (FThread.joinable() || FFinished.load()) return;
  FThread = std::thread([this] {
    // When RunThreadWork reports false, Execute may not have reached its own FFinished store, so
    // the flag is set here.
    if (!RunThreadWork("TDBSplitManager.Execute", [this] { Execute(); })) FFinished.store(true);
  });
}

void TDBSplitManager::Execute() {
  try {
    if (FBuild) {
      // FBuild is moved out and cleared, so the deferred open and build run only once.
      const TBuild build = std::move(FBuild);
      FBuild = nullptr;
      build(*this);
    }
    // With a start date that is not finite, the split begins at January 2015.
    int year = 2015, month = 1;
    if (std::isfinite(FStartDate)) DecodeYearMonth(FStartDate, year, month);
    if (mDB) {
      mDB->SetConditions(std::to_string(year), month, chMode);
      // Sets the conditions from the start month and chMode, then splits by the "shifts_id" field.
      // Any exception is logged here and does not leave the thread.
      mDB->SplitDBByMonth("shifts_id");
    }
  } catch (const std::exception& e) {
    SplitterLog("[TDBSplitManager.Execute] [" + std::string(e.what()) + "]", lmError);
  } catch (...) {
    SplitterLog("[TDBSplitManager.Execute] [unknown error]", lmError);
  }
  FFinished.store(true);
}

void TDBSplitManager::WaitFor() {
  // A thread cannot join itself: calling this from the worker, e.g. through the destructor, skips
  // the join.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

// ---- TDBSplittedDataManager

TDBSplittedDataManager::TDBSplittedDataManager(const std::string& db_name, const std::string& k_table,
                                               const std::string& /*kt_alias*/, const std::string& cField,
                                               const std::string& path_BackDB, TGConnection* DB)
    : extDB(DB),
      pathToBDBs(platform::IncludeTrailingSlash(path_BackDB)),
      dbFileName(platform::ExtractFileName(db_name)),
      keyTable(k_table),
      pKey(cField) {}

int TDBSplittedDataManager::CharCount(const std::string& text, char character) {
  return static_cast<int>(std::count(text.begin(), text.end(), character));
}

// Replaces each {n} with aliases[n] plus the separator, e.g. "FROM {0}pay" with "[shifts202403db]"
// becomes "FROM [shifts202403db].pay". An out-of-range or empty alias removes the placeholder and
// leaves the bare table name. Text that is not a brace, digits and a closing brace is copied
// unchanged.
std::string TDBSplittedDataManager::ApplyDBAliases(const std::string& text, const std::string& separator,
                                                   const std::vector<std::string>& aliases) {
  std::string r;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      size_t j = i + 1;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      // At most nine digits are accepted, which keeps stoul from overflowing.
      if (j > i + 1 && j < text.size() && text[j] == '}' && j - i <= 10) {
        const size_t n = std::stoul(text.substr(i + 1, j - i - 1));
        if (n < aliases.size() && !aliases[n].empty()) r += aliases[n] + separator;
        i = j + 1;
        continue;
      }
    }
    r += text[i++];
  }
  return r;
}

// Inserts the quoted value as one more selected column before the last upper-case "FROM": "SELECT
// a FROM t" with x becomes "SELECT a, 'x'  FROM t". A query with no upper-case "FROM" is returned
// unchanged.
std::string TDBSplittedDataManager::AddFromDbValue(const std::string& select, const std::string& value) {
  const size_t from = select.rfind("FROM");
  if (from == std::string::npos) return select;
  const size_t cut = from == 0 ? 0 : from - 1;
  return select.substr(0, cut) + ", " + SplitQuoteStr(value) + " " + select.substr(cut);
}

bool TDBSplittedDataManager::ExecSQL(const std::string& qr, const std::string& inDB, std::string& errMsg,
                                     const std::string& intableSql) {
  errMsg.clear();
  std::string path = platform::ToNativeSeparators(inDB);
  // Two passes collapse runs of slashes: "////" becomes "//" in the first pass and "/" in the
  // second.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t pos = path.find("//"); pos != std::string::npos; pos = path.find("//", pos + 1))
      path.replace(pos, 2, "/");
  }
  if (!platform::FileExists(path)) {
    errMsg = "File not found!";
    return false;
  }
  if (!extDB) {
    errMsg = "No connection";
    return false;
  }
  try {
    // Connects only when the connection has a database name and is not yet connected.
    if (!extDB->Connected() && !extDB->Database().empty()) extDB->Connect();
  } catch (const std::exception& e) {
    ReaderError("ExecSQL", e.what());
    errMsg = "Try attach DB... ";
    return false;
  }
  // A failure of the table-preparing statement is logged but does not stop the query.
  if (!intableSql.empty()) {
    try {
      extDB->ExecSQL(intableSql);
    } catch (const std::exception& e) {
      ReaderError("ExecSQL", e.what());
    }
  }
  std::vector<std::string> aliases;
  bool ok = true;
  try {
    // Another file is attached under its dot-free alias, so {0} in qr names it. For the
    // connection's own file no alias is pushed, and {0} falls away to bare table names.
    if (!SamePath(path, extDB->Database())) {
      const std::string alias = SplitAliasOf(path);
      // errMsg holds the stage reached, so the outer catch logs which step failed.
      errMsg = "Try attach DB... ";
      extDB->AttachDB(path, alias);
      aliases.push_back(alias);
    }
    errMsg = "Try execute Insert SQL...";
    try {
      extDB->ExecSQL(ApplyDBAliases(qr, ".", Quoted(aliases)));
    } catch (const std::exception& e) {
      ReaderError("ExecSQL", e.what());
      errMsg = "Insert SQL error!";
      ok = false;
    }
  } catch (const std::exception& e) {
    ReaderError("ExecSQL", errMsg + e.what());
    ok = false;
  }
  for (const std::string& alias : aliases) {
    try {
      // The detach stage only replaces errMsg when nothing has failed, so the first error message
      // is kept.
      if (ok) errMsg = "Try detach DB...";
      extDB->DetachDB(alias);
    } catch (const std::exception& e) {
      ReaderError("ExecSQL", e.what());
      ok = false;
    }
  }
  return ok;
}

int TDBSplittedDataManager::PrepareDataViaPeriod(const std::vector<std::string>& dbList, TDateTime stDate,
                                                 TDateTime enDate, const std::string& tableqr,
                                                 const std::string& query, const std::string& tempTableName,
                                                 const TSQLParams& params) {
  // The negated test also rejects NaN dates; each rejection returns -1.
  if (!(stDate <= enDate)) {
    ReaderError("PrepareDataViaPeriod", "the period starts after its end");
    return -1;
  }
  if (CalendarMonthsBetween(stDate, enDate) > 12) {
    ReaderError("PrepareDataViaPeriod", "the period is longer than 12 months");
    return -1;
  }
  if (tableqr.empty() || !extDB) return -1;
  try {
    if (!extDB->Connected() && !extDB->Database().empty()) extDB->Connect();
  } catch (const std::exception& e) {
    ReaderError("PrepareDataViaPeriod", e.what());
    return -1;
  }

  // Every file that may hold a row dated in the period, each folder with the
  // suffix of its file names. The working files take part in every period:
  // beside this month and the one before they hold the shifts of any month
  // the split keeps (open, or holding a payment not finished or not sent).
  // A month archive holds the shifts opened in that month with their rows,
  // so a payment dated in the period lies in the archive of one of its
  // months or, its shift opened the month before, in that month's. A row
  // lies in one file only; the callers' queries select the period's rows.
  std::vector<std::pair<std::string, std::string>> folders{{pathToBDBs, std::string()}};
  // Covers the months from the end month back to the month before the start. For March 10 to May
  // 2, 2024, that gives folders 202405, 202404, 202403 and 202402, after the working folder, which
  // has no suffix.
  for (int month = MonthIndex(enDate); month >= MonthIndex(stDate) - 1; --month) {
    // Turns the month index back into a year and month, on the first day.
    const std::string suffix = MonthSuffix(EncodeDateTime(month / 12, month % 12 + 1, 1));
    folders.emplace_back(pathToBDBs + "Backup/" + suffix + "/", suffix);
  }

  const std::string temp = QuoteSQLIdent(tempTableName);
  // Drops the temporary table, creates it with tableqr and adds the fromDb column; each failure is
  // logged and the next statement still runs.
  for (const std::string& sql : {"DROP TABLE IF EXISTS " + temp, tableqr,
                                 "ALTER TABLE " + temp + " ADD COLUMN fromDb char(150)"}) {
    try {
      extDB->ExecSQL(sql);
    } catch (const std::exception& e) {
      ReaderError("PrepareDataViaPeriod", e.what());
    }
  }

  // The connection's own file is never attached; its alias stays empty, so its placeholders read
  // the connection's tables directly.
  const std::string own = pathToBDBs + dbFileName;
  for (const auto& [folder, suffix] : folders) {
    if (!platform::DirectoryExists(folder)) continue;

    std::vector<std::string> aliases, paths;
    bool usable = true;
    for (size_t n = 0; n < dbList.size(); ++n) {
      const std::string file = SplitInsertBeforeFirstDot(dbList[n], suffix);
      const std::string path = folder + file;
      paths.push_back(path);
      std::string alias;
      if (platform::FileExists(path) && !SamePath(path, own)) {
        try {
          // The alias is recorded only after a successful attach, so the detach loop skips files
          // that never attached. A failed attach leaves the whole folder out.
          extDB->AttachDB(path, SplitAliasOf(file));
          alias = SplitAliasOf(file);
        } catch (const std::exception& e) {
          ReaderError("PrepareDataViaPeriod", e.what());
          usable = false;
        }
      } else if (!platform::FileExists(path) && query.find("{" + std::to_string(n) + "}") != std::string::npos) {
        // Without the file the placeholder would read the connection's own table.
        SplitterLog("No file " + path + "; the month is left out");
        usable = false;
      }
      aliases.push_back(alias);
    }
    // Runs the insert only when every file can be used, the query has no more '%' characters than
    // there are files, and the list is not empty.
    if (usable && CharCount(query, '%') <= static_cast<int>(aliases.size()) && !paths.empty()) {
      try {
        const std::string insert =
            "INSERT INTO " + temp + " " + AddFromDbValue(ApplyDBAliases(query, ".", Quoted(aliases)), paths.front());
        if (params.empty())
          extDB->ExecSQL(insert);
        else
          extDB->ExecSQL(insert, params);
      } catch (const std::exception& e) {
        ReaderError("PrepareDataViaPeriod", e.what());
      }
    }
    // Every attached file is detached, even when the insert failed or was skipped, so the aliases
    // are free for the next folder.
    for (const std::string& alias : aliases) {
      if (alias.empty()) continue;
      try {
        extDB->DetachDB(alias);
      } catch (const std::exception& e) {
        ReaderError("PrepareDataViaPeriod", e.what());
      }
    }
  }
  // Returns 0 even when inserts failed; those failures only appear in the log.
  return 0;
}

}  // namespace tp
