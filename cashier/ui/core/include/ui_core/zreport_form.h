#pragma once
// The shift closing form without widgets: the check for payments saved but
// never processed, the shift's takings per provider, the database and
// register figures with the mismatch confirmation, and the closing steps
// (database shift, card-terminal settlement, register Z report).
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "ui_core/desk_context.h"

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;
enum class TCardOutcome;

// The reports the form opens; served by the report module.
class IShiftReports {
 public:
  virtual ~IShiftReports() = default;
  // ShiftID -1: the newest shift. Print: without preview.
  virtual void CreateZReport(int ShiftID, bool Print) = 0;
  virtual void CreateCancelPayReport(int ShiftID, bool Print) = 0;
};

// One provider's takings in the current shift.
struct TZReportRow {
  std::string Name, FullName;
  int ReceiptCount = 0;
  double Count = 0;
  Money AmountPl, AmountKl;
};

class TZReportForm {
 public:
  struct Hooks {
    // The main window's short X report refreshed from the register, and
    // the shift page's figures from it.
    std::function<void()> UpdateSmallKKMXReport;
    std::function<void()> UpdateCashSumm;
    std::function<void()> UpdateLabelShiftOpenTime;
    std::function<void(bool)> ShiftEnableButtons;
    // The card-terminal binding: whether there is one, and its settlement:
    // what the terminal did, with its reason where it gave one.
    std::function<bool()> CardBound;
    std::function<TCardOutcome(std::string* Reason)> CardCloseShift;
  };

  // SmallXReport: the main window's short X report (read, refreshed by the
  // hook). The context's database folder holds "payments.db", "services.db"
  // and "cash.db"; what the context refers to outlives the form.
  TZReportForm(TCashProcessor& Cash, TFiscalPluginConnector& Fiscal, const nlohmann::json& SmallXReport,
               IShiftReports* Reports, Hooks H, const TDeskContext& Ctx);

  // On activation: true when closing is refused (unprocessed payments of the
  // current shift; the box was shown and the form closes itself).
  bool CheckBadPays();
  // "Settings.ini" [Options] "ConfirmZReport"; absent or unreadable: true.
  bool ConfirmEnabled() const;
  // Recomputes the rows and the figures and resets the confirmation.
  void Show();

  const std::vector<TZReportRow>& Rows() const { return FRows; }
  int TotalReceipts() const;
  Money TotalAmount() const;
  // "<amount> руб." texts of the header.
  const std::string& ShiftAmountDBText() const { return FDBText; }
  const std::string& ShiftAmountDBAllText() const { return FDBAllText; }
  bool ShiftAmountDBAllVisible() const { return FDBAllVisible; }
  const std::string& ShiftAmountKKMText() const { return FKKMText; }
  const std::string& ShiftAmountDiffText() const { return FDiffText; }
  // The drawer: the books' cash (without account "406"), the register's
  // and their difference, compared as the takings are.
  const std::string& CashDBText() const { return FCashDBText; }
  const std::string& CashKKMText() const { return FCashKKMText; }
  const std::string& CashDiffText() const { return FCashDiffText; }
  bool ShiftMismatch() const { return FShiftMismatch; }
  bool CashMismatch() const { return FCashMismatch; }
  // The takings' and the drawer's mismatches, one line each; with neither,
  // the agreement.
  const std::string& HeaderWarning() const { return FHeader; }
  bool HeaderRed() const { return FMismatch; }
  bool WarningVisible() const { return FMismatch; }
  const std::string& WarningText() const { return FWarning; }
  bool WarningChecked() const { return FChecked; }
  bool WarningCheckEnabled() const { return FCheckEnabled; }
  bool CloseEnabled() const { return !FMismatch || FChecked; }
  // The cancels not finished as of the showing, one per line after the
  // heading; empty when there are none.
  const std::string& PendingCancelsText() const { return FPendingCancels; }

  // The confirmation of a mismatch; once given it stays for this showing.
  void SetWarningChecked(bool Checked);

  // Closes the shift; true when the shift is closed afterwards. Refused
  // (nothing closed) while a payment's receipt waits for the register or
  // for the cashier's answer, whatever the settings and the shift's age
  // (its payment is booked in the shift open when it is settled), and while a cancel's return receipt
  // has not printed, unless the shift is past 24 hours. The database shift closes only after
  // the register's Z report succeeded; a failed one leaves both open. Declined,
  // the database shift closes and a box says the register's is still open.
  // Cancels the close would leave unfinished are named in a question first;
  // No closes nothing.
  bool CloseShift();
  // The buttons; true when the form is to close.
  bool CloseShiftClicked();
  bool CloseShiftAndPrintClicked();
  void PreviewClicked();
  void PrintClicked();
  void CancelActClicked();

 private:
  enum class TZOutcome { Taken, Declined, Failed, NoRegister };
  // False (the box shown) while a cancel's return receipt is not printed
  // or its record not written; a shift past 24 hours closes with a warning.
  // Notices: the warnings of a close that goes on with cancels unfinished
  // (past 24 hours, cancels going into the next shift), shown once nothing
  // else can stop the close.
  bool CancelsAllowClose(std::vector<std::string>* Notices);
  // False (the box shown, the payments named) while a payment's receipt
  // waits; CheckedNow: the check of interrupted receipts has just run.
  bool ReceiptsAllowClose(bool CheckedNow);
  // The one place where the register's Z report is asked for and taken.
  TZOutcome TakeZReport(bool Ask);

  TCashProcessor& FCash;
  TFiscalPluginConnector& FFiscal;
  const nlohmann::json& FSmallXReport;
  IShiftReports* FReports;
  Hooks FHooks;
  TDeskContext FCtx;
  std::string FDBFolder;
  std::vector<TZReportRow> FRows;
  std::string FDBText, FDBAllText, FKKMText, FDiffText, FHeader, FWarning;
  std::string FCashDBText, FCashKKMText, FCashDiffText, FPendingCancels;
  bool FDBAllVisible = false;
  bool FMismatch = false, FShiftMismatch = false, FCashMismatch = false;
  bool FChecked = false;
  bool FCheckEnabled = true;
};

}  // namespace tp
