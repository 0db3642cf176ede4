#pragma once
// The search for ESC/POS receipt printers on the serial ports, without its
// widgets: one scanner thread per checked port tries the speeds in order
// with the identification command GS I 1; the window shows each port's
// row and saves the chosen port, speed and printer type.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tp::printgate {

struct TPrinterModel {
  const char* Name;
  std::string Response;  // the identification reply
  int ID;                // printer type
};

// In the order they are tried.
const std::vector<TPrinterModel>& PrinterModels();
const std::vector<int>& SearchBauds();

// A row of the port list: the port, whether it is checked, and once the
// search has shown it, its speed, status text and printer type.
struct TPortRow {
  std::string Port;
  bool Checked = true;
  bool HasSubItems = false;
  std::string Baud, Status, PrinterId;
};

class TCOMScannerThread {
 public:
  using TShowStatus = std::function<void(int baud, const std::string& status, int printer_id)>;
  using TSleep = std::function<void(std::chrono::milliseconds)>;

  TCOMScannerThread(std::string port, TShowStatus show, TSleep sleep);
  // The search of the port, on the calling thread.
  void Execute();
  int PrinterID() const { return FPrinterID; }
  const std::string& StatusName() const { return FStatusName; }

 private:
  void ShowStatus() { FShow(FCurrentBaud, FStatusName, FPrinterID); }

  std::string FPort;
  TShowStatus FShow;
  TSleep FSleep;
  std::string FStatusName = "Опрос порта";
  int FCurrentBaud = 0;
  int FPrinterID = 0;
};

class TFindPrinterForm {
 public:
  static constexpr const char* kCaption = "Поиск принтера";

  TFindPrinterForm();
  ~TFindPrinterForm();
  TFindPrinterForm(const TFindPrinterForm&) = delete;
  TFindPrinterForm& operator=(const TFindPrinterForm&) = delete;

  // Fills the port list (FormCreate, "Обновить список портов").
  void FillPortList();
  // "Поиск принтера": a scanner thread per checked row.
  void btFindClick();
  // The 100 ms timer: shows what the threads reported and, when the last
  // one has ended, enables the window again. True while a search runs.
  bool tmrCheckThreadsTimer();
  // The row changed (selected): "Сохранить" follows its printer type.
  void lComListChange(int Row);
  // "Сохранить" for a row: stores type, port and speed; ModalResult 1.
  bool btSaveClick(int Row);

  std::vector<TPortRow> Rows;
  bool btFindEnabled = true, btComReFillEnabled = true, btSaveEnabled = false, ListEnabled = true;
  bool BorderIcons = true;  // the window can be closed
  bool TimerEnabled = false;
  int ModalResult = 0;

  // The serial ports (platform::ListSerialPorts unless replaced) and the
  // scanner's fixed waits (real time unless replaced).
  std::function<std::vector<std::string>()> ListPorts;
  TCOMScannerThread::TSleep Sleep;

 private:
  struct TUpdate {
    std::size_t row;
    int baud;
    std::string status;
    int printer_id;
  };
  void JoinFinished(bool all);

  std::mutex FLock;  // the updates and the running count
  std::vector<TUpdate> FUpdates;
  std::vector<std::thread> FThreadList;
  std::atomic<int> FRunning{0};
};

}  // namespace tp::printgate
