#pragma once
// The monthly archive thread of a chain of database files, and the reader of
// a period across the working files and their monthly archives.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/db_file.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_records.h"

namespace tp {

// Local time now.
TDateTime NowDateTime();
// The same day and time `months` calendar months later (earlier when
// negative); the day is cut to the length of the target month.
TDateTime IncMonth(TDateTime value, int months);
void DecodeYearMonth(TDateTime value, int& year, int& month);
// Whole months between two dates: the distance of their calendar months,
// whatever the days (2026-01-31 and 2026-02-01 are one month apart; two
// dates of one month are 0 apart). Never negative.
int CalendarMonthsBetween(TDateTime a, TDateTime b);
// Four-digit year and two-digit month: "202610".
std::string MonthSuffix(TDateTime value);

// The archive thread: moves the rows of every month before the start month
// into the monthly archive files of the chain and compacts the working
// files, once. Owns the chain (and its one connection), which only the
// thread uses once it runs. Every failure is caught and logged.
class TDBSplitManager {
 public:
  // db_name: the main file; k_table, kt_alias: its key table and key alias;
  // SavePath: the archive folder (empty: <folder of db_name>Backup/); ApPath:
  // folder of the repair script; st_point: months before its month are
  // moved; Mode: a TCheckMode (0: earlier than the start month).
  TDBSplitManager(const std::string& db_name, const std::string& k_table, const std::string& kt_alias,
                  const std::string& SavePath, const std::string& ApPath, TDateTime st_point, int Mode);
  // The same chain built by the thread itself: Execute opens the main file,
  // runs `build` (SetTable, AddDependedDB, ...) and splits, so that the
  // integrity checks of the files hold no caller.
  using TBuild = std::function<void(TDBSplitManager&)>;
  TDBSplitManager(const std::string& db_name, const std::string& k_table, const std::string& kt_alias,
                  const std::string& SavePath, const std::string& ApPath, TDateTime st_point, int Mode,
                  TBuild build);
  // Waits for the thread, then frees the chain.
  ~TDBSplitManager();
  TDBSplitManager(const TDBSplitManager&) = delete;
  TDBSplitManager& operator=(const TDBSplitManager&) = delete;

  void SetTable(const std::string& baseTableName, const std::string& checkField);
  void SetConditions(const std::string& chYear, int month, int mode);
  void SetConditionsRange(const std::string& bchYear, const std::string& echYear, int bmonth, int emonth);
  // Key rows matching the condition stay in the working files (TDBFile::KeepCondition).
  void SetKeepCondition(const std::string& condition);
  // Key rows of the added file sDBName matching the condition stay in the
  // working files, even when the row they depend on is archived already.
  void SetDependedKeepCondition(const std::string& sDBName, const std::string& condition);
  // A file whose key table depends on the main key table; its alias.
  std::string AddDependedDB(const std::string& sFileName, const std::string& keyTable, const std::string& pk_alias);
  // A file below the added file sDBName; empty (nothing added) when there is none.
  std::string AddDependedDBToDB(const std::string& sDBName, const std::string& aFileName,
                                const std::string& keyTable, const std::string& pk_alias);

  // Starts the thread (once).
  void Start();
  // The split in the calling thread (what the thread runs).
  void Execute();
  bool Finished() const { return FFinished.load(); }
  void WaitFor();

  TDBFile* MainFile() const { return mDB.get(); }
  TDateTime StartDate() const { return FStartDate; }

 private:
  // Opens the main file of the chain (its integrity check first).
  void OpenChain(const std::string& db_name, const std::string& k_table, const std::string& kt_alias,
                 const std::string& SavePath, const std::string& ApPath);

  std::string appPath;
  TBuild FBuild;
  TDateTime FStartDate;
  int chMode;
  std::unique_ptr<TDBFile> mDB;
  std::thread FThread;
  std::atomic<bool> FFinished{false};
};

// Reads a period of at most twelve months across the working files and the
// monthly archives into a temporary table, and runs single statements on a
// working or archive file, through the caller's connection.
class TDBSplittedDataManager {
 public:
  // db_name: the connection's own database file; path_BackDB: folder of the
  // working files (archives lie in its "Backup/<yyyyMM>/"). kt_alias is not kept.
  TDBSplittedDataManager(const std::string& db_name, const std::string& k_table, const std::string& kt_alias,
                         const std::string& cField, const std::string& path_BackDB, TGConnection* DB);

  // Runs intableSql (when given; its outcome does not matter), attaches inDB
  // unless it is the connection's own file, runs qr with "{0}" standing for
  // the attached alias and ".", detaches. False with errMsg "File not found!"
  // for a missing file, or with errMsg naming the failed step.
  bool ExecSQL(const std::string& qr, const std::string& inDB, std::string& errMsg,
               const std::string& intableSql = std::string());

  // Recreates tempTableName by tableqr plus a last column "fromDb" and fills
  // it with `query` run on the working files, whatever the period (they hold
  // this month, the one before and the shifts the split keeps of any month),
  // and on the archive folders of the period's months and of the month
  // before its first (a shift opened there carries payments into the
  // period); which months these are depends on the period alone, not on
  // today. The query itself must select the period's rows by date or shift.
  // "{n}" in the query stands for the n-th file of dbList; `params` are
  // bound to the "?" of the query in each month's statement. 0 when read; -1 when refused (more than 12 months,
  // start after end, no tableqr), nothing changed then.
  int PrepareDataViaPeriod(const std::vector<std::string>& dbList, TDateTime stDate, TDateTime enDate,
                           const std::string& tableqr, const std::string& query, const std::string& tempTableName,
                           const TSQLParams& params = {});

  const std::string& PathToBDBs() const { return pathToBDBs; }
  const std::string& DBFileName() const { return dbFileName; }
  const std::string& KeyTable() const { return keyTable; }
  const std::string& PKey() const { return pKey; }

  // "{n}" becomes the n-th alias and `separator` when that alias is not
  // empty, and disappears otherwise.
  static std::string ApplyDBAliases(const std::string& text, const std::string& separator,
                                    const std::vector<std::string>& aliases);
  // `select` with `value` as one more result column, placed before its last "FROM".
  static std::string AddFromDbValue(const std::string& select, const std::string& value);
  static int CharCount(const std::string& text, char character);

 private:
  TGConnection* extDB;
  std::string pathToBDBs;
  std::string dbFileName;
  std::string keyTable;
  std::string pKey;
};

}  // namespace tp
