#pragma once
// The workstation's own record of shifts and cash in "cash.db": opening and
// closing the shift, the 24-hour rule, the money movement of every payment
// and cancellation per account, cash-ins and encashments, and the reference
// lists as JSON. Main thread only; the object owns its connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/log.h"
#include "foundation/money.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_records.h"
#include "platform/system.h"

namespace tp {

struct TCashInfo {
  Money Amount;         // turnover of the shift
  Money StartCashSumm;  // cash at the start
  Money EndCashSumm;    // cash now
};

class TCashProcessor {
 public:
  using TNowFunc = std::function<TDateTime()>;
  using TWaitFunc = std::function<void(std::chrono::milliseconds)>;

  // Opens GlobalVars().CashDB without creating it: a missing file raises
  // ESQLiteError. KKMInfo (the register's status) is written into each new
  // shift's row.
  explicit TCashProcessor(int32_t CurrentUser, const nlohmann::json* KKMInfo = nullptr);
  ~TCashProcessor();
  TCashProcessor(const TCashProcessor&) = delete;
  TCashProcessor& operator=(const TCashProcessor&) = delete;

  // Loads the references and the newest open shift; true when the shift query ran.
  bool Init();
  bool ReadReferences();
  // Re-reads the accounts of the open shift (of the newest shift when none
  // is open; turnover then reads 0). A successful read replaces every member.
  bool ReadCashInfo();
  TCashInfo GetAccountCashInfo(const std::string& Account);
  // From the accounts last read, without reading the database.
  TCashInfo ExtractCashInfo(const std::string& Account) const;
  // Sums over every account after a read; zeros when the read failed.
  TCashInfo TotalCashInfo();
  std::string CurrentUserStr() const { return std::to_string(FCurrentUser); }

  // True while the shift is younger than 24 whole hours; else the box.
  bool CheckShiftDuration();
  // An open shift 24 whole hours old or older; no box.
  bool ShiftOverdue() const;
  // Before every payment and cancellation: an open shift within 24 hours.
  bool ShiftIsCorrect();
  // KKMID: the register's shift number; KKMCash and KKMAmount: the register's
  // cash and shift total.
  bool OpenShift(int32_t KKMID, Money KKMCash, Money KKMAmount);
  bool CloseShift(Money KKMCash, Money KKMAmount);
  bool UpdateKKMCash(Money KKMCash, Money KKMAmount);
  // The register's drawer after the newest cash movement, kept in its row.
  bool SetLastEncashKKMCash(Money KKMCash);
  // Amount positive; Mean an id of cash_means, OperType of cash_operation_type.
  bool RegisterOperation(const std::string& Account, Money Amount, int32_t Mean, int32_t OperType);
  // The same registration written through `DB`, where cash.db is attached
  // as `Schema`, inside the caller's open transaction: it commits or rolls
  // back with the caller's own rows. ShiftID: the shift to register in; -1
  // for the open shift. False (nothing written) on any failure; the caller
  // rolls back.
  bool RegisterOperationIn(TSQLiteDB& DB, const std::string& Schema, const std::string& Account, Money Amount,
                           int32_t Mean, int32_t OperType, int32_t ShiftID = -1);
  // EnType an id of encash_type (1 cash-in, 2 cash-out), SendTo of encash_send_to.
  // Outside a shift it goes to the newest shift; refused with one box when the
  // database has no shift at all.
  bool CashInOut(const std::string& Account, Money Amount, int32_t EnType, int32_t SendTo);

  int32_t ShiftID() const { return FShiftID; }
  std::string ShiftIDStr() const { return std::to_string(FShiftID); }
  const platform::Guid& ShiftGUID() const { return FShiftGUID; }
  std::string ShiftGUIDStr() const { return platform::GuidToString(FShiftGUID); }
  bool ShiftOpened() const { return FShiftOpened; }
  TDateTime ShiftOpenTime() const { return FShiftOpenTime; }
  // Re-reads the accounts first.
  const nlohmann::json& AllCashInfo();
  const nlohmann::json& Means() const { return FMeans; }
  const nlohmann::json& OperTypes() const { return FOperTypes; }
  const nlohmann::json& EncashTypes() const { return FEncashTypes; }
  const nlohmann::json& EncashSendsTo() const { return FEncashSendsTo; }

  // The clock (local time) and the wait between attempts; tests replace them.
  void SetNow(TNowFunc Now) { FNow = std::move(Now); }
  void SetWait(TWaitFunc Wait) { FWait = std::move(Wait); }
  TSQLiteDB& DB() { return *FDB; }
  // Called by Init once an open shift is read, before its boxes show: the
  // windows behind a box already show the open shift.
  std::function<void()> OnShiftRead;

 private:
  TDateTime Now() const;
  void Wait(std::chrono::milliseconds Delay);
  // Reads one reference table into Target; false (Target kept) on failure.
  bool ReadReference(const std::string& Table, const std::string& ErrorText, nlohmann::json& Target,
                     const std::function<nlohmann::json(TGQuery&)>& Row);
  // The id of the newest shift; false when the select failed, *Found false when there is none.
  bool SelectNewestShift(int32_t* Id, bool* Found);
  void ClearShift();

  std::unique_ptr<TSQLiteDB> FDB;
  TLog& FLog;
  platform::Guid FShiftGUID{};
  int32_t FShiftID = -1;
  int32_t FCurrentUser;
  bool FShiftOpened = false;
  TDateTime FShiftOpenTime = 0;
  nlohmann::json FKKMInfo = nlohmann::json::object();
  nlohmann::json FCashInfo = nlohmann::json::object();
  nlohmann::json FMeans = nlohmann::json::object();
  nlohmann::json FOperTypes = nlohmann::json::object();
  nlohmann::json FEncashTypes = nlohmann::json::object();
  nlohmann::json FEncashSendsTo = nlohmann::json::object();
  TNowFunc FNow;
  TWaitFunc FWait;
};

// A text value for SQL: in single quotes, inner quotes doubled.
std::string QuoteSQLText(const std::string& Value);

}  // namespace tp
