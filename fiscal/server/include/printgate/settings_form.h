#pragma once
// The settings dialog of the fiscal server plug-in without its widgets: the
// fiscal server's hosts and ports, the printer type, the serial port or the
// system printer, and the printer search; and the receipts an earlier form
// of the queue gave up, for the cashier to settle. The Qt view shows the fields.
#include <functional>
#include <string>
#include <vector>

#include "printgate/receipt_processor.h"

namespace tp::printgate {

// The printer types in type order (0 the system printer).
const std::vector<std::string>& PrinterTypeNames();
// The flow control choices, by "printer_handshake".
const std::vector<std::string>& HandshakeNames();
// The lists of the serial line values, by index.
const std::vector<std::string>& DataBitsNames();
const std::vector<std::string>& StopBitsNames();
const std::vector<std::string>& ParityNames();
const std::vector<std::string>& BaudNames();

// The host's check of a cashier's right, given to the library through its
// export "SetPermissionCheck" (answered false until one is given): the
// settings window asks it.
void SetHostPermissionCheck(std::function<bool(const std::string& Permission)> Check);
bool HostPermits(const std::string& Permission);

class TSettingsForm {
 public:
  static constexpr const char* kCaption = "Настройки фискального сервера";
  // The network fiscal server, shown when no host is stored.
  static constexpr const char* kDefaultHost = "fiscal.zarvex.ru";
  static constexpr int kDefaultMainPort = 10560;

  explicit TSettingsForm(TReceiptProcessor* Processor = nullptr);

  // FormShow: the installed printers and the current one, LoadSettings,
  // then the held receipts.
  void FormShow();
  void LoadSettings();
  // "Сохранить".
  bool SaveSettings();
  void cbPrinterTypeChange();
  void btAddServerHostClick();
  void btRemoveServerHostClick();
  // "Поиск": closes the printer, runs the search window (ShowSearch answers
  // its modal result), reloads the settings after a save, reconnects.
  void btFindPrinterClick();

  // The fields.
  std::vector<std::string> Hosts;  // the grid's second column
  int CurrentHostRow = -1;
  int MainPort = kDefaultMainPort;
  int NotifyPort = kDefaultMainPort + 1;
  int PrinterType = 0;             // index of PrinterTypeNames()
  std::vector<std::string> Printers;  // installed system printers
  int SelectedPrinter = -1;
  std::string PortName;            // "" none selected
  std::string PortBaud;            // text, "" none selected
  int DataBits = 3, StopBits = 0, Handshake = 0, Parity = 0;
  int LeftMargin = 0;
  // What the type shows.
  bool PortGroupVisible = false, PortGroupEnabled = false;
  bool PrinterGroupVisible = true, PrinterGroupEnabled = true;
  bool FindPrinterEnabled = false;
  bool StayOnTop = true;

  // The printer search window, run modally; answers its modal result.
  std::function<int()> ShowSearch;

  // Held receipts: each is settled by the cashier after checking the desk's
  // payments, at once and for good (not by "Сохранить"), after a question.
  void LoadHeld();
  // What the cashier checks at the desk before each answer.
  static const char* HeldHint();
  // "Отправить на сервер" / "Не отправлять" for the current row: asks
  // Confirm, settles, tells the outcome in HeldState and reloads the list.
  // True when the row was settled.
  bool btSendHeldClick();
  bool btKeepHeldClick();
  std::vector<TRefusal> Held;
  int CurrentHeldRow = -1;
  bool HeldGroupVisible = false;  // some were held when the dialog opened, or the queue could not be read
  std::string HeldState;
  // Yes/no to a question; without it nothing is settled.
  std::function<bool(const std::string& Question)> Confirm;
  // The host's check of the cashier's right, asked after "yes" and before
  // either answer settles a receipt: both send or drop a booked payment's
  // fiscal receipt, so both need "delete_broken_pay", as the desk's own
  // answer "Чек не напечатан" does. Without it, or refused, nothing is
  // settled.
  static constexpr const char* kHeldPermission = "delete_broken_pay";
  std::function<bool(const std::string& Permission)> CheckPermission;

 private:
  bool SettleCurrent(THeldAnswer Answer);

  TReceiptProcessor* FReceiptProcessor;
};

}  // namespace tp::printgate
