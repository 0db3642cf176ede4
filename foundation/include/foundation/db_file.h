#pragma once
// Database files of the monthly archive scheme: a chain of SQLite files (the
// main file and files whose key table depends on its key table) sharing one
// connection, the grouped month filter over the main key table, the move of
// each month's rows into Backup/<yyyyMM>/<name><yyyyMM>.db, and the integrity
// check with the external repair script. Every line goes to the log "dbSplit".
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace tp {

class TSQLiteDB;
class TDBFile;

inline const char* const kDBSplitLog = "dbSplit";
// Name of the repair script in the program folder.
inline const char* const kRepairScriptName = "dbmend";
constexpr int kRepairTimeoutMs = 100000;

enum TCheckMode { tcmEarly, tcmLater, tcmEqual, tcmRange };

// "[shift_id], [account]" -> {"shift_id", "account"}: brackets and blanks
// removed, split at ",".
std::vector<std::string> SplitFieldList(const std::string& text);
// The primary key of a CREATE TABLE text, as "[id]" or "[shift_id], [account]";
// empty when the table has none.
std::string ParsePrimaryKey(const std::string& sql);
// 16 characters drawn from "0123456789ABCDEF".
std::string RandomHex16();

// For each existing file: PRAGMA integrity_check; a file that does not answer
// "ok" is handed to the repair script (<app_path>dbmend <damaged> <new>, an
// argument vector) and, when the script ends with 0 or 1 within timeout_ms
// and the new file exists, the damaged file is moved to <folder>Backup/ as
// <name>_old<date time>.<ext> and the repaired copy takes its name. A failed
// swap puts the original back. False at the first file that could not be
// repaired (the rest are not checked).
bool CheckAndRepairDB(const std::vector<std::string>& files, const std::string& app_path,
                      int timeout_ms = kRepairTimeoutMs);

// A field pair of a relation: the table's column and the owner key column.
struct TRelationField {
  std::string field;
  std::string owner_field;
};

// One table of a file.
class TTableRec {
 public:
  std::string name;
  std::string pkey;      // "[id]", "[shift_id], [account]" or empty
  std::string FKey;      // the file's foreign key text when the table mentions it
  std::string relation;  // join condition to the key table; "%0:s" stands for the owner archive prefix
  std::vector<TRelationField> relationFields;  // the field pairs of `relation` (none for a range)
  std::string keep;      // rows matching this condition stay where they are (tables joined by field pairs)
  std::string sql;       // CREATE TABLE statement
  std::vector<std::string> msgList;  // log lines collected while building statements

  void GetDelimitedPK(std::vector<std::string>& res) const { res = SplitFieldList(pkey); }
  void GetDelimitedFK(std::vector<std::string>& res) const { res = SplitFieldList(FKey); }

  // The transfer of this table (reached as srcAlias.name, or name when
  // srcAlias is empty) into the archive aDBName, joined with the owner key
  // table KeyTableName of the owner archive OwAl. delQuery receives the
  // matching delete (empty when nothing is to be deleted).
  std::string CopyTableTo(const std::string& aDBName, const std::string& srcAlias, const std::string& KeyTableName,
                          const std::string& OwAl, const std::string& newFileName, std::string& delQuery);
  std::string TransferQuery(const std::string& srcAlias, const std::string& destAlias, const std::string& keyDBAlias,
                            const std::string& KeyTableName, std::string& delQuery);
  std::string DeleteQuery(const std::string& srcAlias, const std::string& keyDBAlias,
                          const std::string& KeyTableName) const;
};

// A list that owns its items.
template <class T>
class TBaseList {
 public:
  TBaseList() = default;
  virtual ~TBaseList() = default;
  TBaseList(TBaseList&&) = default;
  TBaseList& operator=(TBaseList&&) = default;

  T& Add(std::unique_ptr<T> item) {
    FItems.push_back(std::move(item));
    return *FItems.back();
  }
  size_t Count() const { return FItems.size(); }
  T& operator[](size_t index) { return *FItems.at(index); }
  void Clear() { FItems.clear(); }
  auto begin() { return FItems.begin(); }
  auto end() { return FItems.end(); }

  virtual T* GetData(const std::string& fName) = 0;

 protected:
  std::vector<std::unique_ptr<T>> FItems;
};

class TTableList : public TBaseList<TTableRec> {
 public:
  // The first table whose name, pkey or FKey equals fName (brackets and blanks ignored).
  TTableRec* GetData(const std::string& fName) override;
  // The table of that name.
  TTableRec* FindTable(const std::string& name);
  // A table of that name with the same CREATE statement exists.
  bool IsTableExist(const TTableRec& ttable);
};

// One value of one month.
struct TMonthData {
  std::string fieldName;
  std::string fieldAlias;
  std::string MaxValue;
  std::string MinValue;
  std::string Value;
};

class TMonthResList : public TBaseList<TMonthData> {
 public:
  // The first item whose fieldName or fieldAlias equals fName (brackets and blanks ignored).
  TMonthData* GetData(const std::string& fName) override;
  TMonthData& AddData(const std::string& fName, const std::string& MxValue, const std::string& MnValue,
                      const std::string& _value);
  void ClearMonth() { Clear(); }
};

struct TYearRec {
  std::string number;
  std::array<TMonthResList, 12> months;  // January first
};

class TYearList : public TBaseList<TYearRec> {
 public:
  TYearRec* GetData(const std::string& year) override;
};

// Months found by the grouped filter.
class TQueryResult {
 public:
  TYearList SelectResult;

  // Index of the year (added unless present; compared without regard to case).
  size_t AddYear(const std::string& year);
  TMonthResList& GetMonth(const std::string& year, int month);
  void AddMonthRec(const std::string& year, int month, const TMonthData& data);
  void AddMonthRec(const std::string& year, int month, const std::string& name, const std::string& max,
                   const std::string& min, const std::string& value);
};

// State shared by the files of one chain.
struct TDBScheme {
  std::string ArchivePath;  // archive folder, with a trailing '/'
  std::string AppPath;      // folder of the repair script, with a trailing '/'
  int RepairTimeoutMs = kRepairTimeoutMs;
  TLog* Log = nullptr;
  TDBFile* MainFile = nullptr;

  void Add(const std::string& text, TLogMsgType type = lmInfo);
};

class TDBFile {
 public:
  // Repairs the file when damaged, opens it (through DB when given, else with
  // a connection of its own that creates a missing file), reads its tables
  // and relations. extKey is the foreign key text of its tables. A file that
  // cannot be opened is logged and stays without connection and tables.
  TDBFile(const std::string& aFileName, const std::string& keyTable, const std::string& extKey,
          TSQLiteDB* DB = nullptr, std::shared_ptr<TDBScheme> scheme = nullptr);
  ~TDBFile();
  TDBFile(const TDBFile&) = delete;
  TDBFile& operator=(const TDBFile&) = delete;

  TTableList& Tables() { return tableList; }
  const std::vector<std::unique_ptr<TDBFile>>& AttachedDbFiles() const { return attachedDB; }
  const std::vector<TDBFile*>& RelatedDbFiles() const { return relatedDB; }
  bool Attached() const { return FAttached; }
  TDBFile* AttachedTo() const { return FAttachedTo; }
  const std::string& FileName() const { return FFileName; }
  const std::string& DBAlias() const { return FDBAlias; }
  const std::string& RelationToOwner() const { return FRelationToOwner; }
  const std::string& OwnerAlias() const { return FOwnerAlias; }
  void SetOwnerAlias(const std::string& alias) { FOwnerAlias = alias; }
  TSQLiteDB* DB() const { return FDB; }
  const std::string& KeyTableName() const { return keyTableName; }
  const std::string& ConditionDataField() const { return conditionDataField; }
  const std::string& ConditionString() const { return conditionString; }
  const std::string& PrimKeyAlias() const { return PrimKey_Alias; }
  TCheckMode CurMode() const { return curMode; }
  TQueryResult& QueryResult() { return *FQueryResult; }
  TDBScheme& Scheme() { return *FScheme; }
  const std::shared_ptr<TDBScheme>& SchemePtr() const { return FScheme; }

  // Table names, letter case ignored: when IncludeTables is not empty only
  // its tables are copied; ExcludeTables are never copied.
  std::vector<std::string> IncludeTables;
  std::vector<std::string> ExcludeTables;
  // Rows of the key table that match this condition (for example
  // "[closed] = 0") are never moved, nor the rows that depend on them. In a
  // dependent file it holds its key rows even when their owner row has moved.
  std::string KeepCondition;

  void SetLog(TLog& log) { FScheme->Log = &log; }
  void SetTable(const std::string& baseTableName, const std::string& checkField);
  void SetConditions(const std::string& chYear, int month, int mode);
  // Bounds of a range; RelationToOwner becomes "<key>.<field> BETWEEN '<b>' AND '<e>'".
  void SetConditions(const std::string& bchYear, const std::string& echYear, int bmonth, int emonth);

  // Adds a dependent file below toDb (nullptr: below this file), attached to
  // this chain's connection. Its alias, or empty when it could not be added.
  std::string AddRelatedDB(TDBFile* toDb, const std::string& sFileName, const std::string& keyTable,
                           const std::string& pk_alias);
  void RemoveRelatedDB(const std::string& DBAlias);
  // Depth-first search of the related files; nullptr when absent.
  TDBFile* GetRelatedDBByFileName(const std::string& db_Name);
  TDBFile* GetRelatedDBByAlias(const std::string& db_alias);

  // Attaches _db (or a file opened from sFileName) to this file's connection.
  // Its alias (the file name without "."), or empty when 10 files are
  // already attached, nothing was given or the attach failed.
  std::string AttachDB(std::unique_ptr<TDBFile> _db, const std::string& ADBAlias, const std::string& fTable,
                       const std::string& fKey, const std::string& sFileName);
  void DetachDB(const std::string& DBAlias);
  TDBFile* GetAttachedDBByAlias(const std::string& db_alias);

  // Creates the table in the attached archive aDBName unless it is there.
  bool AddtableToDB(TTableRec& table, const std::string& aDBName);

  std::string BuildMonthQuery();
  // The grouped month filter over the key table; true when it found months.
  bool GetFilteredData();
  // Moves every month found by the filter into its archive files and
  // compacts the files. The name of the last archive file written.
  std::string SplitDBByMonth(const std::string& pk_alias);
  // Moves one month of this file (and its dependents) into the archive
  // folder sPath. The archive file's name, or empty when nothing was moved.
  std::string CopyData(int m_num, const std::string& year_str, const std::string& pk_alias,
                       const std::string& sPath);
  void ProccessRelatedDB(TDBFile* relDB, int m_num, const std::string& year_str, const std::string& pk_alias,
                         const std::string& sPath);
  // VACUUM of this file and of every file attached to it, each through a connection of its own.
  void VacuumDB();

 private:
  void ReadTables(const std::string& extKey);
  void BuildRelations();
  std::string BuildRelation(TDBFile* owner, TDBFile* dependent, const std::string& table, const std::string& fk,
                            std::vector<TRelationField>* fields);
  bool Passes(const std::string& table) const;
  bool CopyOneTable(TTableRec& table, const std::string& archiveAlias, const std::string& archiveFile,
                    const std::string& ownerTable, const std::string& ownerAlias);
  // The file's own tables into the attached archive, in one transaction.
  bool MoveOwnTables(const std::string& archiveAlias, const std::string& archiveFile, const std::string& sPath);
  void Log(const std::string& text, TLogMsgType type = lmInfo) { FScheme->Add(text, type); }

  std::shared_ptr<TDBScheme> FScheme;
  TTableList tableList;
  std::vector<std::unique_ptr<TDBFile>> attachedDB;
  std::vector<TDBFile*> relatedDB;
  bool FAttached = false;
  TDBFile* FAttachedTo = nullptr;
  TDBFile* FOwner = nullptr;  // the file whose key table this file's key table depends on
  std::string FFileName;
  std::string FDBAlias;
  std::string FRelationToOwner;
  std::string FOwnerAlias;
  std::unique_ptr<TSQLiteDB> FOwnDB;
  TSQLiteDB* FDB = nullptr;
  std::string keyTableName;
  std::string conditionDataField;
  std::string conditionString;
  std::string PrimKey_Alias;
  std::string checkYear;
  int checkMonth = 0;
  std::string checkYearEnd;
  int checkMonthEnd = 0;
  TCheckMode curMode = tcmEarly;
  std::unique_ptr<TQueryResult> FQueryResult;
};

}  // namespace tp
