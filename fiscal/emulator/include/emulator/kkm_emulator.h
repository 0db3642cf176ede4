#pragma once
// The memory of the emulated register in "FREmul.db": shifts, the item lines
// of each fiscal receipt, cash put in and taken out, the running document
// number and the never-reset grand total. A receipt needs an open shift
// younger than 24 hours; an older one is closed and a new one opened, which
// starts with the cash the previous one ended with.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fiscal/abstract_fiscal.h"
#include "foundation/log.h"
#include "foundation/money.h"

namespace tp {

class TSQLiteDB;

// The current local time as a TDateTime.
TDateTime LocalNow();

class TKKMEmulator {
 public:
  using TNowFunc = std::function<TDateTime()>;

  // Opens the file (created when missing; a missing folder raises), creates
  // missing tables and reads the last document number and the last shift.
  // Now gives the local time the 24-hour rule and the reports use.
  explicit TKKMEmulator(const std::string& DBFile, TNowFunc Now = nullptr);
  ~TKKMEmulator();
  TKKMEmulator(const TKKMEmulator&) = delete;
  TKKMEmulator& operator=(const TKKMEmulator&) = delete;

  // Messages: code 0 database failure, -1 shift older than 24 hours, -9999 no
  // shift, 99 not enough cash in the drawer.
  void SetOnError(TOnFiscalError Handler) { FKKMErrMsg = std::move(Handler); }

  // The open shift's id, a new shift when none is open; -1 on failure.
  int32_t OpenShiftDB();
  // Starts a receipt after the 24-hour rule; false when no shift could be had.
  bool OpenReceipt(int32_t ReceiptMean, int32_t ReceiptType);
  // Adds a line in memory. Types 1 and 4 add to the receipt's sum, 2 and 3
  // subtract; means 1 (cash) moves the cash likewise. False for a negative,
  // non-finite or out-of-range price or quantity (nothing is added).
  bool RegisterOperation(int32_t RegType, int32_t Mean, int32_t Department, double Price, double Quantity);
  bool CancelReceipt();
  // Writes the receipt in one transaction and takes a document number; a
  // receipt without lines takes none. A failure rolls back and gives the
  // number back.
  bool CloseReceipt(Money Summ);
  // A movement goes to the open shift; without one (none yet, a closed or an
  // outdated one) a shift is opened first, as for a receipt. Each takes a
  // document number, also when it fails. False without a number for a
  // negative, non-finite or out-of-range amount, and for a pay-out beyond the
  // drawer (message 99).
  bool CashIn(double Summ);
  bool CashOut(double Summ);
  bool CloseShift();
  void IncLastReceipt();
  // The last document as the file keeps it: "doc_number", and for a document
  // the file describes "fd_receipt_amount" and "fd_receipt_operation" (the
  // receipt's operation type 1 to 4; 0 and 0 for a document that is no
  // receipt). Empty when the file does not read.
  // The last document as the database holds it now: its number, and for a
  // receipt its total and operation type (0 and 0 for any other document);
  // nothing when the database does not answer.
  std::optional<nlohmann::json> LastDocData();
  // The last document's number read from the database now; -1 when it does
  // not answer (the number kept in memory is left as it was).
  int32_t AskLastDoc();
  // {"cash_in_kkm", "total_shift_amount", "cash_incom", "cash_outcom"} of the latest shift.
  nlohmann::json GetSmallXReport();
  // The full report of the current shift; takes a document number.
  nlohmann::json GetXReport();

  int32_t LastDoc() const { return FLastDoc; }
  int32_t LastShift() const { return FLastShift; }
  int32_t ReceiptType() const { return FReceiptType; }
  int32_t ReceiptMean() const { return FReceiptMean; }
  Money ReceiptSumm() const { return FReceiptSumm; }
  Money ReceiptCash() const { return FReceiptCash; }
  bool ShiftIsOpen() const { return FShiftIsOpen; }
  TDateTime ShiftOpenTime() const { return FShiftOpenTime; }
  const std::string& DBFile() const { return FDBFRPath; }
  TSQLiteDB& DB() { return *FDB; }

 private:
  bool CheckDB();
  bool ConnectDB();
  int32_t LoadLastDoc();
  void LoadLastShift();
  bool CheckShift();
  void DeleteOldShifts();
  void DoKKMError(const std::string& Msg, int32_t Code);
  // The grand total; kUnreadableTotal when the stored text is no amount.
  Money ReadTotalAmount(bool* ok);
  bool CashMove(double Summ, int type, const char* name);
  // Kopecks in the drawer of the latest shift; 0 without a shift.
  int64_t DrawerKopecks(bool* ok);

  TLog& FLog;
  int32_t FLastDoc = 0;
  int32_t FLastShift = 0;
  std::vector<std::string> FReceiptRegistrations;
  std::unique_ptr<TSQLiteDB> FDB;
  std::string FDBFRPath;
  int32_t FReceiptMean = 0;
  int32_t FReceiptType = 0;
  Money FReceiptSumm;
  Money FReceiptCash;
  TDateTime FShiftOpenTime = 0;
  bool FShiftIsOpen = false;
  TOnFiscalError FKKMErrMsg;
  TNowFunc FNow;
};

// The marker of a grand total whose stored text is no amount.
inline const Money kUnreadableTotal = Money::FromRaw(-9999999999);

// Numbers in statements and reports: "." and a fixed number of decimals.
std::string FixedText(double Value, int Decimals);
// An amount with as few decimals as it needs (at most four).
std::string CurrencyText(Money Value);

}  // namespace tp
