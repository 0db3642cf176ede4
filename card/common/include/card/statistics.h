#pragma once
// The card operation statistics "plastic_cards.db": sales, cancels and
// refunds (payments), terminal shifts (shifts) and reports (reports). Both
// connectors share the file; pos_type tells their rows apart (1 Dualbridge,
// 2 Microbridge), pos_id is the terminal id. Every write answers false and
// logs its error line on failure; the callers go on regardless. Values are
// bound, so any text is stored as it is; a card number is stored masked.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/card_text.h"
#include "foundation/sqlite_connection.h"

namespace tp {
class TSQLiteDB;
class TLog;
}

namespace tp::card {

// The condition on [payments] of an approved refund as either connector
// writes it: Dualbridge's "29", Microbridge's "14" of pay id "Return"; the
// amount is negative.
extern const char kApprovedRefundRow[];
// The condition on [payments] of an approved sale as either connector writes
// it: Dualbridge's "1", Microbridge's "10" (not of pay id "Return"); the
// amount is positive.
extern const char kApprovedSaleRow[];
// The same whatever the row's status: Dualbridge writes a sale whose outcome
// the terminal did not tell (0, 17) with its status too.
extern const char kSaleRow[];

// The texts ([resp_text]) of the rows the desk writes from the cashier's
// answer, where the terminal's answer was lost: they tell those rows from
// the terminal's. Such a row carries no time of the terminal ([date_in_pos]
// NULL), no host response code, and a card number, reference number or
// authorisation code only where the terminal's own answer gave them.
extern const char kSaleByCashier[];
extern const char kRefundByCashier[];
extern const char kRefundElsewhere[];

// What the terminal's own answer gave of an operation whose outcome the
// cashier settled; empty members it did not give.
struct TTerminalGave {
  std::string PAN, ReferenceNum, AuthCode;
};

// One payments row as a connector reports it.
struct TCardPayRow {
  std::string PayID;
  // The terminal's time of the operation; none (NULL) when it gave none.
  std::optional<TCardDateTime> DateInPos;
  std::string PAN, CardType, ClientName, ReferenceNum, AuthCode, AID, RespCodeHost, RespText, ClientReceipt,
      CashierReceipt;
  int32_t Status = 0;
  std::string OperCode;
  int64_t Amount = 0;
  int64_t CancelID = 0, CancelServerID = 0;  // written only when greater than 0
};

class TDBStatistic {
 public:
  // Opens (creating when missing) the file; by default "plastic_cards.db" in
  // the database folder. Raises when the file cannot be opened.
  explicit TDBStatistic(const std::string& DBFile = std::string());
  ~TDBStatistic();
  TDBStatistic(const TDBStatistic&) = delete;
  TDBStatistic& operator=(const TDBStatistic&) = delete;

  // The integer of the pos type text, 0 when it is not one.
  int32_t PosType() const;
  void SetPosType(int32_t Value) { FPosType = std::to_string(Value); }
  const std::string& PosID() const { return FPosID; }
  void SetPosID(const std::string& Value) { FPosID = Value; }

  // Creates the missing tables with their indexes.
  bool CheckDB();
  // Id of the open shift row (opening one when none is open; older open rows
  // are closed as emergency closes); "-1" when it cannot be read.
  std::string GetShiftID();
  bool InsertPay(const TCardPayRow& Row);
  // A cancel or refund: points at the sale with that reference number,
  // authorisation code and amount, when there is one; the amount is negated.
  bool ReturnPay(const std::string& OrigReferenceNum, const std::string& OrigAuthCode, int64_t OrigAmount,
                 TCardPayRow Row);
  // A refund the cashier settled as made (the terminal's answer to it lost,
  // or, with AnotherWay, a refund the terminal refused made another way),
  // written as the connector of the pos type writes its own refunds: 1 as a
  // refund ("29") pointing at its sale (found by the sale's OrigReferenceNum,
  // OrigAuthCode and Amount), 2 as an approved refund ("Return", "14", the
  // amount negative); its text kRefundByCashier or kRefundElsewhere, its own
  // codes only those Gave holds. Amount in kopecks, positive. *Written: the
  // row's id (0 when none was written).
  bool RefundSettled(const std::string& OrigReferenceNum, const std::string& OrigAuthCode, int64_t Amount,
                     bool AnotherWay = false, int64_t* Written = nullptr, const TTerminalGave& Gave = {});
  // A sale the cashier settled as made (the terminal's answer to the charge
  // lost, the money taken by its journal), written as the connector of the
  // pos type writes its own approved sales (1: "1", 2: "10"), pay id PayID,
  // the text kSaleByCashier, the card data only those Gave holds. Amount in
  // kopecks, positive. *Written as for RefundSettled.
  bool SaleSettled(const std::string& PayID, int64_t Amount, const TTerminalGave& Gave, int64_t* Written = nullptr);
  // Added only when the last row ever inserted into payments is a sale of the
  // same card number; copies its card type, client name and AID.
  bool EmergencyCancel(const TCardPayRow& Row);
  // Closes the current shift row (opening one first when none is open).
  bool InsertShift(const TCardDateTime& DateInPos, const std::string& RespCodeHost, const std::string& ClientReceipt,
                   const std::string& CashierReceipt, int32_t Status, int64_t Amount, int64_t TrCount);
  bool InsertReport(int32_t RType, int32_t RSubType, const std::string& ClientReceipt,
                    const std::string& CashierReceipt);

  TSQLiteDB& DB() { return *FDB; }

 private:
  std::unique_ptr<TSQLiteDB> FDB;
  TLog& FLog;
  std::string FPosType = "-10";
  std::string FPosID = "0";
};

}  // namespace tp::card
