#pragma once
// The `cef` object of the payment pages: the script that defines it, and the
// dispatcher that answers every native call of a page.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/page_natives.h"

namespace tp {

class TLog;

// One argument of a native call as the page passed it.
struct TCefArg {
  std::string Str;        // the script's string conversion ("undefined" for undefined)
  bool Truth = false;     // the value's truth
  bool IsInt = false;     // a number with a 32-bit integer value
  bool IsString = false;  // a string value
  static TCefArg Text(const std::string& s);
  static TCefArg Int(int v);
  static TCefArg Bool(bool v);
  static TCefArg Undefined();
};
using TCefArgs = std::vector<TCefArg>;

// The value a handled call returns: none (undefined), a text or a Boolean.
using TCefValue = std::variant<std::monostate, std::string, bool>;

struct TCefResult {
  bool Handled = false;
  TCefValue Value;
};

// The string value of a reply as the script would show it.
std::string CefValueText(const TCefValue& value);

// Bytes of the "type" of a page's server request (http_request).
inline constexpr std::size_t kPageRequestTypeBytes = 64;
// JSON values of a page's server request (http_request), counted before it
// is read into a tree; far beyond what a real page sends.
inline constexpr std::size_t kPageRequestValuesMax = 20000;
// Whether a request's "type" is a plain short name: empty (the default), or
// at most kPageRequestTypeBytes letters, digits, "_", "-" or ".".
bool PageRequestTypePlain(const std::string& type);
// Whether every "type" member of the request object `text` (without the
// bytes up to a space around it, as it is sent) that is a text is plain;
// read without building the document. The first that is not, cut, in
// `type`. Past kPageRequestValuesMax values or deeper than kJsonMaxDepth it
// does not fit either: `over_caps` set, what it is past in `type`. A text
// that is no JSON object fits (it is no request).
bool PageRequestTypeFits(std::string_view text, std::string* type = nullptr, bool* over_caps = nullptr);
// A page's request refused: one budgeted line quoting `type` (cut) or the cap.
void RefusePageRequest(const std::string& type, bool over_caps);

// Handlers behind the natives; the payment window implements them.
class ICefHost {
 public:
  virtual ~ICefHost() = default;
  virtual std::string HTTPRequest(const std::string& AStr) = 0;
  // The same answered later: `done` gets the reply text (or false for a
  // refused request) on the main thread, while the loop runs on. By default
  // answered at once through HTTPRequest.
  virtual void HTTPRequestAsync(const std::string& AStr, std::function<void(const TCefValue&)> done) {
    done(HTTPRequest(AStr));
  }
  virtual std::string GetHomePage() = 0;
  virtual std::string SelectFromDBName(const std::string& ARequest, const std::string& ADbName) = 0;
  virtual bool CheckInternet(bool ConStateOnly) = 0;
  // The same answered later, as HTTPRequestAsync.
  virtual void CheckInternetAsync(bool ConStateOnly, std::function<void(const TCefValue&)> done) {
    done(CheckInternet(ConStateOnly));
  }
  virtual std::string GetSoftVersion() = 0;
  virtual bool SavePayToQueue(const std::string& Text) = 0;
  virtual std::string GetDublcate() = 0;
  virtual std::string GenPayID() = 0;
  virtual std::string GenPayReceipt() = 0;
  virtual void CancelPay() = 0;
  virtual std::string GetScreenInfo() = 0;
  virtual bool SetBrowserPosition(const std::string& Text) = 0;
  virtual std::string ReadBarCode() = 0;
  virtual std::string ReadBarCodeBase64() = 0;
  virtual bool IsBarcodeEnabled() = 0;
  virtual bool PrintNonFiscalReceipt(const std::string& ReceiptParamStr) = 0;
  virtual bool CreateReport(const std::string& Text) = 0;
  virtual std::string GetAccuringFee() = 0;
};

// The transport-card reader's automation object.
class ICefCardReader {
 public:
  virtual ~ICefCardReader() = default;
  virtual std::string processMessage(const std::string& message) = 0;
  virtual void sbskComPort(int port) = 0;
  virtual void smReaderName(const std::string& name) = 0;
};
// Creates the reader object; raises when it cannot.
using TCefCardReaderFactory = std::function<std::unique_ptr<ICefCardReader>()>;
// The reader's class for the automation layer.
extern const char* const kCardReaderClass;
// The reader created by class name through the automation layer's registry
// ("automation.ini"); raises when the class is not registered or its library
// refuses it.
std::unique_ptr<ICefCardReader> CreateAutomationCardReader();

// The real path of a file of the site folder named by `path` ("/" or "\\"
// between names, relative to `site_path`); empty when there is no such
// regular file, a name is "..", or a symbolic link leads out of the folder.
std::string SiteFile(const std::string& site_path, const std::string& path);

class TCefProcessor {
 public:
  using TCefEvent = std::function<void()>;
  using TCefStringEvent = std::function<void(const std::string&)>;
  using TCefStringToBooleanEvent = std::function<bool(const std::string&)>;
  using TCefStringQuery = std::function<std::string()>;
  using TCefBoolQuery = std::function<bool()>;
  using TCefStringToStringEvent = std::function<std::string(const std::string&)>;
  using TCefSelectFromDBName = std::function<std::string(const std::string&, const std::string&)>;
  using TCefBoolToBoolEvent = std::function<bool(bool)>;

  // The reader factory defaults to CreateAutomationCardReader.
  explicit TCefProcessor(TCefCardReaderFactory reader_factory = {});
  // Its window's refusal after a long call goes with it
  // (PageWindowClosed).
  ~TCefProcessor();
  TCefProcessor(const TCefProcessor&) = delete;
  TCefProcessor& operator=(const TCefProcessor&) = delete;

  // Binds every event the payment window answers to `host` (the scanner
  // events and OnGetSiteCommand stay unbound). The host outlives the binding.
  void BindHost(ICefHost& host);

  // Bytes of each argument the call's description quotes ("JS-debug",
  // OnGetSiteCommand); a longer one is cut, with its size (CutText).
  static constexpr std::size_t kDescribedArgBytes = 4096;
  // Arguments of a call its description shows; the rest are counted.
  static constexpr std::size_t kDescribedArgs = 16;
  // Bytes of a call's whole description.
  static constexpr std::size_t kDescribedCallBytes = 64 * 1024;

  // One native call of a page. Not handled: the page gets undefined. For the
  // duration of the call this processor is the page's window
  // (TPageWindowScope): its SQL calls take this window's share; its boxes
  // go to OnPageBox (TPageCallBoxes).
  TCefResult Execute(const std::string& Name, const TCefArgs& Arguments);
  // A native whose answer may come later (its row's Async), when its late
  // answer is bound (OnHTTPRequestAsync for http_request,
  // OnCheckInternetAsync for CheckInternet): started, and
  // true; `done` gets the result on the main thread when it is there (not
  // after this processor is gone). False: not such a call, Execute answers
  // it.
  using TCefDone = std::function<void(const TCefResult&)>;
  bool ExecuteAsync(const std::string& Name, const TCefArgs& Arguments, TCefDone done);

  // Code-page conversion of the native "iconv": the text, or "FALSE".
  static std::string Iconv(const std::string& Src, const std::string& CodePage, bool IsBase64);
  // The file check of "validFile" inside `site_path`.
  static bool ValidFile(const std::string& site_path, const std::string& path);

  TCefStringToStringEvent OnHTTPRequest;
  std::function<void(const std::string&, std::function<void(const TCefValue&)>)> OnHTTPRequestAsync;
  TCefEvent OnDisableScaner, OnEnableScaner, OnCancelPay;
  TCefStringQuery OnGetHomePage;
  TCefStringEvent OnGetSiteCommand;
  TCefSelectFromDBName OnSelectFromDBName;
  TCefBoolToBoolEvent OnCheckInternet;
  std::function<void(bool, std::function<void(const TCefValue&)>)> OnCheckInternetAsync;
  TCefStringQuery OnGetSoftVersion, OnGenPayID, OnGenPayReceipt;
  TCefStringToBooleanEvent OnSavePay;
  TCefStringQuery OnDublicatPay, OnGetScreenInfo;
  TCefStringToBooleanEvent OnSetFormPosition;
  TCefStringQuery OnReadBarCode, OnReadBarCodeBase64;
  TCefBoolQuery OnIsBarCodeEnabled;
  TCefStringToBooleanEvent OnPrintNonFiscalReceipt, OnCreateReport;
  TCefStringQuery OnGetAccuringFee;
  // A box asked for while a page's call runs: shown never (a page calling
  // again and again would trap the cashier in boxes), told here instead,
  // where the window tells the cashier without blocking. Unbound: a line of
  // the pages' once a second.
  std::function<void(const std::string& Text, const std::string& Caption, int Kind)> OnPageBox;

  // The folder of the site for "validFile"; GlobalVars().SitePath when empty.
  std::string SitePath;

 private:
  // Answers a call of `native` (whose count fits) with its handler; false
  // when nothing answers it.
  bool Dispatch(const TCefNative& native, const TCefArgs& Arguments, TCefValue& Value);
  // The call as the logs get it: its secrets masked, each argument cut.
  static std::string Described(const std::string& Name, const TCefArgs& Arguments, bool masked);
  bool UMarshCheck();
  TCefValue UMarshCardMessage(const TCefArgs& Arguments);
  bool UMarshConfig(const TCefArgs& Arguments);

  TCefCardReaderFactory FReaderFactory;
  std::unique_ptr<ICefCardReader> FATMModule;
  // Gone with the processor: answers that come later see it.
  std::shared_ptr<char> FAlive = std::make_shared<char>();
};

}  // namespace tp
