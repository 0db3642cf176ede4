#pragma once
// The payment window without the browser: the handlers behind the page's
// natives, pay ids and receipt numbers, the window's placement, the server
// requests and non-fiscal printing of the pages.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/cef_processor.h"

class QObject;

namespace tp {

class TPaymentQueue;
struct TQueuePay;

// A rectangle in pixels; right = Left + Width, bottom = Top + Height.
struct TFormRect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  bool operator==(const TFormRect&) const = default;
};

struct TMonitorInfo {
  TFormRect Bounds, WorkArea;
};

// A window's outer bounds and what its frame adds to the client area.
struct TFormGeometry {
  TFormRect Outer;
  int FrameWidth = 0, FrameHeight = 0;
};

// What the page may learn of the screens and the two windows.
struct TScreenFacts {
  std::vector<TMonitorInfo> Monitors;  // in the system's order
  int Primary = 0, MainFormMonitor = 0, BrowserFormMonitor = 0;
  TFormRect Desktop;          // the virtual desktop
  TFormRect DesktopWorkArea;  // the primary monitor's work area
  TFormGeometry MainForm, BrowserForm;
};

// The window the handlers act on.
class IPaymentWindow {
 public:
  virtual ~IPaymentWindow() = default;
  // Closes the window once the current call has returned to the page.
  virtual void ClosePaymentWindow() = 0;
  virtual void EnableBarcodeScanner() = 0;
  virtual TFormGeometry Geometry() = 0;
  virtual void SetGeometry(const TFormGeometry& geometry) = 0;
  virtual TScreenFacts ScreenFacts() = 0;
  // Lets the window repaint during a long call.
  virtual void ProcessMessages() = 0;
};

// Applies the integer members "left", "top", "height", "width",
// "client_height", "client_width" in this order; others are ignored. A value
// past kFormCoordinateFar either way is taken as that far.
void ApplyFormPosition(const nlohmann::json& position, TFormGeometry& geometry);
inline constexpr int kFormCoordinateFar = 1 << 20;

// The smallest payment window a page may ask for (outer size), where the
// work area holds it.
inline constexpr int kPaymentFormMinWidth = 320;
inline constexpr int kPaymentFormMinHeight = 240;

// Where a page's set_form_position puts the payment window: the size asked,
// no larger than the work area of the screen the middle of the window asked
// for lies on (its own screen's when on none) and no smaller than the least
// above, moved wholly into that work area. None when no screen has a work
// area to hold it: the window stays where it is.
std::optional<TFormGeometry> FitPaymentForm(const TFormGeometry& asked, const TScreenFacts& facts);

// Placement on showing: the main window's size, the template's position, then
// centred over the main window and moved (then shrunk) into the work area,
// and held in it as FitPaymentForm holds a page's. With no work area to hold
// it, `frame` as it is.
TFormGeometry PlacePaymentForm(const TFormGeometry& frame, const nlohmann::json& position, const TFormRect& main_form,
                               const TFormRect& work_area);

// The "position" object of the service's page template in `tmpl_db`; null
// when there is none. Problems are logged as warnings.
nlohmann::json LoadTemplatePosition(const std::string& tmpl_db, std::int64_t service_id);

// The JSON text of get_screen_info.
std::string ScreenInfoJSON(const TScreenFacts& facts);

// 32 lower-case hexadecimal digits: a new sequential GUID, last byte first.
std::string GeneratePayID();
// "yynnsszzhhmmdd" of the local time and three digits of a random number below 999.
std::string GeneratePayReceipt();

// What a page's save_pay and print_non_fiscal_receipt documents may hold,
// counted from the text before it is read into a tree: within them a
// document is read and handled in well under a second, far beyond what a
// real page sends.
inline constexpr std::size_t kPagePaysMax = 1000;         // payments of one save_pay
inline constexpr std::size_t kPagePayValuesMax = 200000;  // JSON values of one save_pay
inline constexpr std::size_t kPageReceiptItemsMax = 200;  // items ("add_pay", "add_pay_1") of one receipt
inline constexpr std::size_t kPageReceiptValuesMax = 20000;

// What the text is past of those caps (a fixed text), empty when within
// them. `shape` tells whether the text is JSON of the document's kind (an
// array of payments, an object of receipt parameters), as far as read.
std::string PayListOverCaps(std::string_view text, bool* shape = nullptr);
std::string ReceiptOverCaps(std::string_view text, bool* shape = nullptr);

// A receipt's items as a register would take them ("add_pay_1", else
// "add_pay"): empty when every price, price times quantity and their sum
// lie from 0 to kRegisterAmountLimit; else why not.
std::string ReceiptAmountsRefused(const nlohmann::json& receipt);

// Queue rows of a save_pay document: a non-empty array of objects, each with
// the objects "params" and "receipt". False (nothing in `pays`) with the
// reason in `error` when any element does not fit (its amounts, its
// "other_pays" rows' and its receipt's items past what a register holds
// too), or when the text is past the caps (then `over_caps` is set, when
// given).
bool ParseQueuePays(const std::string& text, std::vector<TQueuePay>& pays, std::string& error,
                    bool* over_caps = nullptr);

// The receipt of print_non_fiscal_receipt with the program's defaults;
// false when the text is not a non-empty JSON object, or is past the caps
// or has items past what a register holds (then `over_caps` holds what it
// is past, when given).
bool NonFiscalReceiptParams(const std::string& text, nlohmann::json& receipt, std::string* over_caps = nullptr);

// A page-defined request to the server through a connection of its own:
// the reply object ({"rc":-100,"msg":"Request is empty"} for an empty request).
nlohmann::json OnlineRequest(const nlohmann::json& request, const std::function<void()>& process_messages = {});
// http_request: the text parsed and sent; the reply as JSON text. The
// request is the page's: its lines, the connection's too, are page lines
// (TConnect::ForPage). `cancel`, when set, ends it within about a second.
// A request past the caps, or whose "type" is not a plain short name, is
// refused before it reaches the connection (one page line): "false", with
// `refused` set when given.
std::string HTTPRequest(const std::string& text, const std::function<void()>& process_messages = {},
                        const std::atomic<bool>* cancel = nullptr, bool* refused = nullptr);

// A payment window's page requests (server requests, connection checks),
// each on a thread of its own, answered on the main thread (through its
// event loop); at most kMaxRuns at a time of the pages it shows. Requests
// of a page the window left (Leave) are cancelled and give their place at
// once; they end on their own within about a second (while more than
// kMaxRuns of them still end, no request starts). Requests still running
// at End, or when it goes, are cancelled and their threads joined; their
// answers are not given.
class TPageRequests {
 public:
  static constexpr std::size_t kMaxRuns = 4;
  using TWork = std::function<TCefValue(const std::atomic<bool>& cancel)>;
  using TDone = std::function<void(const TCefValue&)>;
  TPageRequests();
  ~TPageRequests();
  TPageRequests(const TPageRequests&) = delete;
  TPageRequests& operator=(const TPageRequests&) = delete;
  // Starts `work` for the page of load `load` (0: not told apart, ended
  // only with the window); its answer goes to `done`. False, nothing
  // started, when kMaxRuns run already, more than kMaxRuns of left pages
  // still end, or no thread could be had.
  bool Start(TWork work, TDone done, std::uint64_t load = 0);
  // The window left its page of load `load` (and those before it): their
  // requests are cancelled.
  void Leave(std::uint64_t load);
  void End();
  // Requests running, those of left pages still ending included.
  std::size_t Running() const { return FRuns.size(); }
  // Requests of left pages still ending.
  std::size_t Leaving() const;

 private:
  struct TRun;
  void Finish(std::uint64_t id, const TCefValue& value, const TDone& done);
  std::unique_ptr<QObject> FContext;
  std::map<std::uint64_t, std::unique_ptr<TRun>> FRuns;
  std::uint64_t FNext = 0;
};

// The card-fee parameters of get_accuring_fee.
std::string AccuringFeeJSON();

// A page's print that failed (refused by the register's check while a
// payment waits, or not printed) is not tried again for this long: the
// window's next prints are refused at once, so a page retrying until it
// gets true runs no check and no register work in between.
inline constexpr std::chrono::milliseconds kPagePrintRetryAfter{5000};
// After the cashier closed the barcode window with no code, a page's
// read_barcode within this long gets an empty text and no window: a page
// asking again at once cannot keep the cashier from its own window.
inline constexpr std::chrono::milliseconds kPageScanRetryAfter{2000};

// The handlers of one payment window.
class TPaymentPage : public ICefHost {
 public:
  TPaymentPage(TPaymentQueue& queue, IPaymentWindow& window);

  std::int64_t ServiceID = 0;
  std::string PayID;
  // A JSON text left for the page; read once.
  std::string DublicatPay;
  // Called after save_pay added rows.
  std::function<void()> OnQueueChanged;
  // Prints a receipt object on the register; by default connects the fiscal
  // register, prints, disconnects.
  std::function<bool(const nlohmann::json&)> PrintReceiptOnRegister;
  // Shows the barcode window and answers what it read: the text, or with
  // `base64` all received bytes in Base64.
  std::function<std::string(bool base64)> ShowBarcodeWindow;
  // Builds and shows a report document of the page; false when none is shown.
  std::function<bool(const std::string&)> OnCreateReport;
  // The system's connection state text of the connection check; tests
  // replace it.
  std::function<std::string()> ConnectionKind;

  // "id=<ServiceID>&pay_id=<PayID>".
  std::string PageQuery() const;
  // kPagePrintRetryAfter and kPageScanRetryAfter of this window.
  std::chrono::milliseconds PrintRetryAfter = kPagePrintRetryAfter;
  std::chrono::milliseconds ScanRetryAfter = kPageScanRetryAfter;

  // A new page is shown: it may answer save_pay (or cancel_pay) once, and
  // start requests.
  void PageOpened() {
    FClosing = false;
    FRequestsEnded = false;
    FPrintFailed.reset();
    FScanClosed.reset();
  }

  std::string HTTPRequest(const std::string& AStr) override;
  // On a thread of its own (TPageRequests): the window goes on painting.
  void HTTPRequestAsync(const std::string& AStr, std::function<void(const TCefValue&)> done) override;
  // The window closes: the page's requests still running are cancelled, and
  // its page, still calling until its browser goes, starts no other.
  void EndRequests() {
    FRequests.End();
    FRequestsEnded = true;
  }
  // The window left the document of load `load` for another: its requests
  // still running are cancelled, the next page has their places.
  void PageLeft(std::uint64_t load) { FRequests.Leave(load); }
  // Requests of the window's pages running (TPageRequests::Running).
  std::size_t RequestsRunning() const { return FRequests.Running(); }
  std::string GetHomePage() override;
  std::string SelectFromDBName(const std::string& ARequest, const std::string& ADbName) override;
  bool CheckInternet(bool ConStateOnly) override;
  // The state alone at once; a check of the hosts on a thread of its own,
  // as HTTPRequestAsync.
  void CheckInternetAsync(bool ConStateOnly, std::function<void(const TCefValue&)> done) override;
  std::string GetSoftVersion() override;
  bool SavePayToQueue(const std::string& Text) override;
  std::string GetDublcate() override;
  std::string GenPayID() override;
  std::string GenPayReceipt() override;
  void CancelPay() override;
  std::string GetScreenInfo() override;
  bool SetBrowserPosition(const std::string& Text) override;
  std::string ReadBarCode() override;
  std::string ReadBarCodeBase64() override;
  bool IsBarcodeEnabled() override;
  bool PrintNonFiscalReceipt(const std::string& ReceiptParamStr) override;
  bool CreateReport(const std::string& Text) override;
  std::string GetAccuringFee() override;

 private:
  TPaymentQueue& FQueue;
  IPaymentWindow& FWindow;
  bool FClosing = false;  // save_pay or cancel_pay closed the window already
  bool FRequestsEnded = false;  // the window closed: no request starts
  TPageRequests FRequests;
  // When the window's last print failed, and the cashier last closed the
  // barcode window with no code (while it counts).
  std::optional<std::chrono::steady_clock::time_point> FPrintFailed, FScanClosed;
  std::string Scan(bool base64);
};

}  // namespace tp
