/*
 * Runs the natives that the page's script calls by name. Execute finds the native, checks its
 * argument count and lets Dispatch switch on its handler. Dispatch calls the bound On… events or
 * the built-in helpers (Iconv, ValidFile and the UMarsh card reader); Execute then logs the masked
 * call and its result, and logs any exception while marking the call handled. ExecuteAsync covers
 * CheckInternet and HTTPRequest when their late events are bound, answering through the done
 * callback. The card reader comes from FReaderFactory on first UMarsh use and is kept in
 * FATMModule; http_request texts are scanned for their top-level "type" and the size caps before
 * they are sent.
 */
#include "web/cef_processor.h"

#include <cxxabi.h>
#include <iconv.h>
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <typeinfo>

#include "automation/automation.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/log_mask.h"
#include "foundation/sqlite_db.h"
#include "operations/ui_services.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace tp {

namespace {

const char* const kNotAssignedRequest = "Request function not assigned in browser";
const char* const kNotAssigned = "function not assigned";

// When demangling fails, status is nonzero and the raw mangled name is used; freeing a null
// pointer does nothing.
std::string ClassName(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return name;
}

// The whole text must be a decimal int: "+12" gives 12, while "+", "12a" and out-of-range values
// fail.
bool ParseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() && ptr == end && begin != end;
}

// Standard Base64; characters outside the alphabet are skipped.
std::string DecodeBase64(const std::string& text) {
  // Example "TWE=": T (19) and W (22) fill 12 bits and emit 'M', leaving 4 bits. E (4) raises that
  // to 10 bits and emits 'a'. '=' then stops the loop, giving "Ma".
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// 28591 to 28599 map to ISO-8859-1 to ISO-8859-9; any other number becomes "CP" plus the number,
// so 866 gives "CP866".
std::string IconvName(int code_page) {
  switch (code_page) {
    case 0: return "CP1251";  // the system's ANSI code page
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 65001: return "UTF-8";
    default: break;
  }
  if (code_page >= 28591 && code_page <= 28599) return "ISO-8859-" + std::to_string(code_page - 28590);
  return "CP" + std::to_string(code_page);
}

// Bytes in a code page to UTF-8; bytes the code page does not define become U+FFFD.
std::string BytesToUtf8(const std::string& bytes, int code_page) {
  iconv_t cd = ::iconv_open("UTF-8", IconvName(code_page).c_str());
  // The thrown error reaches Iconv's catch, which turns it into "FALSE".
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error("Unknown code page " + std::to_string(code_page));
  std::string out;
  char buffer[1024];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof(buffer);
    size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, o - buffer);
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means the buffer was full; its output has already been appended, so the loop
      // simply continues.
      if (errno == E2BIG) continue;
      // Invalid bytes, and an incomplete sequence at the end, are skipped one at a time, each
      // becoming one replacement character.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  ::iconv_close(cd);
  return out;
}

// The log lines of an exception inside a native call (a page's call made
// them: within the pages' budget).
void ReportFailure(const std::string& what, const std::string& message, const std::string& description) {
  // Two lines go to the default log; three more, framed by rows of 72 '!', go to the
  // "KioskviewGlobalErr" log.
  const std::string bang(72, '!');
  PageLog("TCefProcessor.Execute: " + PageLogText(what), lmError);
  PageLog("TCefProcessor.Execute LogMessage: " + description, lmError);
  PageLog(bang, lmError, "KioskviewGlobalErr");
  PageLog("Global Exception \r\n" + PageLogText(message), lmError, "KioskviewGlobalErr");
  PageLog(bang + "\r\n", lmError, "KioskviewGlobalErr");
}

// Reads a request's top-level members without keeping them; stops at the
// first "type" text that is not a plain short name, and past the caps.
class TRequestTypeScan : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  // Only a string that directly follows the top-level key "type" is checked. Any other string just
  // counts as a value.
  bool string(string_t& val) override {
    if (FTypeNext && FDepth == 1 && !PageRequestTypePlain(val)) {
      Refused = true;
      Type = CutText(val, kPageRequestTypeBytes);
      return false;
    }
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  // Containers count as values too. The top-level object is value 1 at depth 1.
  bool start_object(std::size_t) override { return Value() && Nest(); }
  bool key(string_t& val) override {
    // Any value resets FTypeNext, so a "type" holding an object or number is not checked.
    FTypeNext = FDepth == 1 && val == "type";
    return true;
  }
  bool end_object() override {
    --FDepth;
    return true;
  }
  bool start_array(std::size_t) override { return Value() && Nest(); }
  bool end_array() override {
    --FDepth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool Refused = false;
  bool OverCaps = false;
  std::string Type;

 private:
  bool Value() {
    FTypeNext = false;
    if (++FValues <= kPageRequestValuesMax) return true;
    return Over("more JSON values than allowed");
  }
  bool Nest() {
    if (++FDepth <= kJsonMaxDepth) return true;
    return Over("the request is nested deeper than allowed");
  }
  // Type then holds the reason, which RefusePageRequest logs as it stands.
  bool Over(const char* why) {
    Refused = OverCaps = true;
    Type = why;
    return false;
  }
  int FDepth = 0;
  std::size_t FValues = 0;
  bool FTypeNext = false;
};

}  // namespace

// Only letters, digits, '_', '-' and '.' pass. Bytes of 0x80 and above are refused whatever
// isalnum says for them. "pay.check-2" passes; "a b" fails.
bool PageRequestTypePlain(const std::string& type) {
  if (type.empty()) return true;  // the default type
  if (type.size() > kPageRequestTypeBytes) return false;
  for (const unsigned char c : type)
    if (!std::isalnum(c) || c >= 0x80)
      if (c != '_' && c != '-' && c != '.') return false;
  return true;
}

bool PageRequestTypeFits(std::string_view text, std::string* type, bool* over_caps) {
  // Read as the request is sent: without the bytes around it.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  TRequestTypeScan scan;
  // Strict is off, so text after the first value is not an error. Only a type that is not plain,
  // or the caps, set Refused; a text that does not parse as JSON passes.
  nlohmann::json::sax_parse(text.begin(), text.end(), &scan, nlohmann::json::input_format_t::json, false);
  if (scan.Refused && type) *type = scan.Type;
  if (over_caps) *over_caps = scan.OverCaps;
  return !scan.Refused;
}

void RefusePageRequest(const std::string& type, bool over_caps) {
  // Over the caps, the logged text is the scan's reason; otherwise it quotes the type, cut to its
  // limit.
  if (over_caps)
    PageLogRefusal("http_request caps", "[TCefProcessor.http_request] Запрос отклонен: " + type, lmWarning);
  else
    PageLogRefusal("http_request type",
                   "[TCefProcessor.http_request] Запрос отклонен: тип [" + CutText(type, kPageRequestTypeBytes) +
                       "] не простое имя до " + std::to_string(kPageRequestTypeBytes) + " символов",
                   lmWarning);
}

// Fields in order are Str, Truth, IsInt and IsString: text is true when non-empty, an int is true
// when nonzero.
TCefArg TCefArg::Text(const std::string& s) { return TCefArg{s, !s.empty(), false, true}; }
TCefArg TCefArg::Int(int v) { return TCefArg{std::to_string(v), v != 0, true, false}; }
TCefArg TCefArg::Bool(bool v) { return TCefArg{v ? "true" : "false", v, false, false}; }
TCefArg TCefArg::Undefined() { return TCefArg{"undefined", false, false, false}; }

// Returns the file's canonical path, or empty text. A ".." part refuses; the joined path must lie
// inside the site and exist. Both paths are then made canonical, so a link leading out of the site
// fails.
std::string SiteFile(const std::string& site_path, const std::string& path) {
  namespace fs = std::filesystem;
  if (site_path.empty()) return std::string();
  const std::string relative = platform::ToNativeSeparators(path);
  // Only files of the site: no step out of its folder.
  for (const auto& part : fs::path(relative))
    if (part == "..") return std::string();
  const std::string full = platform::IncludeTrailingSlash(site_path) + relative;
  if (!platform::IsPathInside(site_path, full) || !platform::FileExists(full)) return std::string();
  // Nor through a symbolic link.
  std::error_code ec;
  const fs::path real_site = fs::canonical(site_path, ec);
  if (ec) return std::string();
  const fs::path real = fs::canonical(full, ec);
  if (ec || !platform::IsPathInside(real_site.string(), real.string())) return std::string();
  return real.string();
}

std::string CefValueText(const TCefValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  // Any alternative other than text or bool, such as an empty value, reads as "undefined".
  return "undefined";
}

namespace {

// The reader's automation object; its failures arrive as automation::Error.
class TAutomationCardReader : public ICefCardReader {
 public:
  explicit TAutomationCardReader(automation::Object object) : FObject(std::move(object)) {}
  std::string processMessage(const std::string& message) override {
    return FObject.Invoke("processMessage", {automation::Variant(message)}).ToText();
  }
  void sbskComPort(int port) override { FObject.Invoke("sbskComPort", {automation::Variant(int32_t{port})}); }
  void smReaderName(const std::string& name) override {
    FObject.Invoke("smReaderName", {automation::Variant(name)});
  }

 private:
  automation::Object FObject;
};

}  // namespace

const char* const kCardReaderClass = "ATMInteraction.SBSKInteraction";

std::unique_ptr<ICefCardReader> CreateAutomationCardReader() {
  // Each call creates a new automation object from the class name.
  return std::make_unique<TAutomationCardReader>(automation::CreateObject(kCardReaderClass));
}

TCefProcessor::TCefProcessor(TCefCardReaderFactory reader_factory) : FReaderFactory(std::move(reader_factory)) {
  if (!FReaderFactory) FReaderFactory = CreateAutomationCardReader;
}

// Closes this processor, the key Execute passes to TPageWindowScope.
TCefProcessor::~TCefProcessor() { PageWindowClosed(this); }

// Each event captures the raw host pointer, so the host must outlive these events or be bound
// again.
void TCefProcessor::BindHost(ICefHost& host) {
  ICefHost* h = &host;
  OnHTTPRequest = [h](const std::string& s) { return h->HTTPRequest(s); };
  OnHTTPRequestAsync = [h](const std::string& s, std::function<void(const TCefValue&)> done) {
    h->HTTPRequestAsync(s, std::move(done));
  };
  OnGetHomePage = [h] { return h->GetHomePage(); };
  OnSelectFromDBName = [h](const std::string& q, const std::string& db) { return h->SelectFromDBName(q, db); };
  OnCheckInternet = [h](bool v) { return h->CheckInternet(v); };
  OnCheckInternetAsync = [h](bool v, std::function<void(const TCefValue&)> done) {
    h->CheckInternetAsync(v, std::move(done));
  };
  OnGetSoftVersion = [h] { return h->GetSoftVersion(); };
  OnSavePay = [h](const std::string& s) { return h->SavePayToQueue(s); };
  OnDublicatPay = [h] { return h->GetDublcate(); };
  OnGenPayID = [h] { return h->GenPayID(); };
  OnGenPayReceipt = [h] { return h->GenPayReceipt(); };
  OnCancelPay = [h] { h->CancelPay(); };
  OnGetScreenInfo = [h] { return h->GetScreenInfo(); };
  OnSetFormPosition = [h](const std::string& s) { return h->SetBrowserPosition(s); };
  OnReadBarCode = [h] { return h->ReadBarCode(); };
  OnReadBarCodeBase64 = [h] { return h->ReadBarCodeBase64(); };
  OnIsBarCodeEnabled = [h] { return h->IsBarcodeEnabled(); };
  OnPrintNonFiscalReceipt = [h](const std::string& s) { return h->PrintNonFiscalReceipt(s); };
  OnCreateReport = [h](const std::string& s) { return h->CreateReport(s); };
  OnGetAccuringFee = [h] { return h->GetAccuringFee(); };
}

// Shows at most kDescribedArgs arguments, each cut to kDescribedArgBytes; with five arguments and
// a limit of three it ends with " (2 more)".
std::string TCefProcessor::Described(const std::string& Name, const TCefArgs& Arguments, bool masked) {
  const auto mask = [masked](std::string text) { return masked ? MaskSecrets(text) : text; };
  std::string text = "function: \"" + CutText(Name, kDescribedArgBytes) + "\"";
  const size_t shown = std::min(Arguments.size(), kDescribedArgs);
  for (size_t i = 0; i < shown; ++i)
    text += " argument[" + std::to_string(i) + "]: \"" + mask(CutText(Arguments[i].Str, kDescribedArgBytes)) + "\"";
  if (shown < Arguments.size()) text += " (" + std::to_string(Arguments.size() - shown) + " more)";
  return text;
}

// The result stays unhandled when the name has no native, the count does not fit or Dispatch
// declines. Logs get the masked text, while OnGetSiteCommand gets the unmasked description.
TCefResult TCefProcessor::Execute(const std::string& Name, const TCefArgs& Arguments) {
  // The page's calls of this window take this window's share.
  const TPageWindowScope window(this);
  const TPageCallBoxes boxes([this](const std::string& text, const std::string& caption, int kind) {
    if (OnPageBox) OnPageBox(text, caption, kind);
    else PageLogRefusal("page call box", "[TCefProcessor.Execute] [" + caption + "] " + PageLogText(text), lmWarning);
  });
  TCefResult result;
  std::string description, value;
  bool has_value = false;
  // The call as the logs get it, with its secrets masked; made only when a
  // log takes it (a page's query results can be large). Each argument and
  // the result is masked alone: once wrapped in the description's quotes,
  // which are not escaped, its JSON no longer reads as JSON.
  auto logged = [&] {
    std::string text = Described(Name, Arguments, true);
    if (has_value) text += " return value: \"" + MaskSecrets(PageLogText(value)) + "\"";
    return CutText(text, kDescribedCallBytes);
  };
  auto failed = [&](const std::string& what, const std::string& message) {
    // Building the masked text can throw as well; that is swallowed so the failure is still
    // reported, with an empty description.
    std::string text;
    try {
      text = logged();
    } catch (...) {
    }
    ReportFailure(what, message, text);
    result.Handled = true;
  };
  try {
    description = CutText(Described(Name, Arguments, false), kDescribedCallBytes);
    const TCefNative* native = FindCefNative(Name);
    // An unknown name logs as Call. Call logs before dispatch; Quiet skips the return value's
    // line.
    const TNativeLog log = native ? native->Log : TNativeLog::Call;
    if (log == TNativeLog::Call) PageLog(logged(), lmDebug, "JS-debug");

    if (!native || !native->Fits(Arguments.size()) || !Dispatch(*native, Arguments, result.Value)) return result;
    result.Handled = true;

    value = CefValueText(result.Value);
    has_value = true;
    description += " return value: \"" + value + "\"";
    if (log != TNativeLog::Quiet)
      PageLog("return value: \"" + MaskSecrets(PageLogText(value)) + "\"", lmDebug, "JS-debug");
    if (OnGetSiteCommand) OnGetSiteCommand(description);
  } catch (const std::exception& e) {
    failed(ClassName(e) + " " + e.what(), e.what());
  } catch (...) {
    failed("unknown exception", "unknown exception");
  }
  return result;
}

// Returns false, leaving done uncalled, when the native is not async, its count does not fit, or
// its late event is not bound.
bool TCefProcessor::ExecuteAsync(const std::string& Name, const TCefArgs& Arguments, TCefDone done) {
  const TCefNative* native = FindCefNative(Name);
  if (!native || !native->Async || !native->Fits(Arguments.size())) return false;
  // Answered later only where the window binds the late answer.
  const bool check = native->Handler == TNativeHandler::CheckInternet;
  const bool request = native->Handler == TNativeHandler::HTTPRequest;
  if (!(check && OnCheckInternetAsync) && !(request && OnHTTPRequestAsync)) return false;
  // Written as Execute writes it, the answer's lines when it comes.
  const TNativeLog log = native->Log;
  // Held in a shared pointer, so every copy of finish calls the same callback.
  const auto answer = std::make_shared<TCefDone>(std::move(done));
  const std::string description = CutText(Described(Name, Arguments, false), kDescribedCallBytes);
  // The weak pointer lets a late answer skip OnGetSiteCommand once the processor is gone. The
  // answer itself is still delivered.
  auto finish = [this, alive = std::weak_ptr<char>(FAlive), description, answer, log](const TCefValue& value) {
    TCefResult result{true, value};
    const std::string text = CefValueText(value);
    try {
      if (log != TNativeLog::Quiet)
        PageLog("return value: \"" + MaskSecrets(PageLogText(text)) + "\"", lmDebug, "JS-debug");
      if (alive.lock() && OnGetSiteCommand) OnGetSiteCommand(description + " return value: \"" + text + "\"");
    } catch (const std::exception& e) {
      ReportFailure(ClassName(e) + " " + e.what(), e.what(), std::string());
    }
    (*answer)(result);
  };
  try {
    if (log == TNativeLog::Call)
      PageLog(CutText(Described(Name, Arguments, true), kDescribedCallBytes), lmDebug, "JS-debug");
    if (check) {
      // at(0) throws on an empty list; the catch below then answers with an empty value.
      OnCheckInternetAsync(Arguments.at(0).Truth, finish);
      return true;
    }
    std::string type;
    bool over_caps = false;
    if (!PageRequestTypeFits(Arguments[0].Str, &type, &over_caps)) {
      RefusePageRequest(type, over_caps);
      // A refused request is answered with false, as Dispatch answers it.
      finish(false);
      return true;
    }
    OnHTTPRequestAsync(Arguments[0].Str, finish);
  } catch (const std::exception& e) {
    ReportFailure(ClassName(e) + " " + e.what(), e.what(),
                  CutText(Described(Name, Arguments, true), kDescribedCallBytes));
    (*answer)(TCefResult{true, {}});
  }
  return true;
}

// Returns false only for the None handler. arg uses at(), so a missing argument throws into
// Execute's catch.
bool TCefProcessor::Dispatch(const TCefNative& native, const TCefArgs& Arguments, TCefValue& Value) {
  const size_t count = Arguments.size();
  // The counts are the table's: a row that lets too few through throws here.
  auto arg = [&](size_t i) -> const std::string& { return Arguments.at(i).Str; };
  auto text_or = [&](const TCefStringQuery& event, const char* unbound) {
    Value = event ? event() : std::string(unbound);
  };
  auto bool_of = [&](const TCefStringToBooleanEvent& event) { Value = event ? event(arg(0)) : false; };

  switch (native.Handler) {
    case TNativeHandler::None:
      return false;
    case TNativeHandler::SelectFromDBName:
      Value = OnSelectFromDBName ? OnSelectFromDBName(arg(0), arg(1)) : std::string(kNotAssignedRequest);
      break;
    case TNativeHandler::Iconv:
      if (count < 2) {
        Value = false;
      } else {
        // A true third argument marks the source as Base64. Iconv's "FALSE" text becomes the
        // boolean false.
        std::string converted = Iconv(arg(0), arg(1), count > 2 && Arguments[2].Truth);
        if (converted == "FALSE") Value = false;
        else Value = converted;
      }
      break;
    case TNativeHandler::AsyncUpdateDB:
      Value = AsyncUpdateDB(arg(0), arg(1));
      break;
    case TNativeHandler::SyncUpdateDB:
      Value = SyncUpdateDB(arg(0), arg(1));
      break;
    case TNativeHandler::EnableScanner:
      if (OnEnableScaner) OnEnableScaner();
      Value = true;
      break;
    case TNativeHandler::DisableScanner:
      if (OnDisableScaner) OnDisableScaner();
      Value = true;
      break;
    case TNativeHandler::CancelPay:
      if (OnCancelPay) OnCancelPay();
      Value = true;
      break;
    case TNativeHandler::HTTPRequest: {
      std::string type;
      bool over_caps = false;
      if (!PageRequestTypeFits(arg(0), &type, &over_caps)) {
        RefusePageRequest(type, over_caps);
        Value = false;
      } else {
        Value = OnHTTPRequest ? OnHTTPRequest(arg(0)) : std::string(kNotAssignedRequest);
      }
      break;
    }
    case TNativeHandler::GetAccuringFee:
      text_or(OnGetAccuringFee, R"({"enable":false,"fee":0,"min_fee":0})");
      break;
    case TNativeHandler::ReadBarCode:
      text_or(OnReadBarCode, "");
      break;
    case TNativeHandler::ReadBarCodeBase64:
      text_or(OnReadBarCodeBase64, "");
      break;
    case TNativeHandler::IsBarcodeEnabled:
      Value = OnIsBarCodeEnabled ? OnIsBarCodeEnabled() : false;
      break;
    case TNativeHandler::GetScreenInfo:
      text_or(OnGetScreenInfo, "{}");
      break;
    case TNativeHandler::SetFormPosition:
      bool_of(OnSetFormPosition);
      break;
    case TNativeHandler::Log:
      PageLog(PageLogText(arg(0)), lmJS, "JS");  // the logger masks its secrets
      Value = true;
      break;
    case TNativeHandler::GetHomePage:
      text_or(OnGetHomePage, kNotAssigned);
      break;
    case TNativeHandler::GenPayID:
      text_or(OnGenPayID, kNotAssigned);
      break;
    case TNativeHandler::GenPayReceipt:
      text_or(OnGenPayReceipt, kNotAssigned);
      break;
    case TNativeHandler::DublicatPay:
      text_or(OnDublicatPay, kNotAssigned);
      break;
    case TNativeHandler::SavePay:
      bool_of(OnSavePay);
      break;
    case TNativeHandler::PrintNonFiscalReceipt:
      bool_of(OnPrintNonFiscalReceipt);
      break;
    case TNativeHandler::CreateReport:
      bool_of(OnCreateReport);
      break;
    case TNativeHandler::ValidFile:
      // This processor's SitePath wins; the global one serves when it is empty.
      Value = ValidFile(SitePath.empty() ? GlobalVars().SitePath : SitePath, arg(0));
      break;
    case TNativeHandler::CheckInternet:
      // With no event bound, the connection is reported as present.
      Value = OnCheckInternet ? OnCheckInternet(Arguments.at(0).Truth) : true;
      break;
    case TNativeHandler::SoftVersion:
      text_or(OnGetSoftVersion, "0.0.0.0");
      break;
    case TNativeHandler::UMarshCheck:
      Value = UMarshCheck();
      break;
    case TNativeHandler::UMarshCardMessage:
      Value = UMarshCardMessage(Arguments);
      break;
    case TNativeHandler::UMarshConfig:
      Value = UMarshConfig(Arguments);
      break;
  }
  return true;
}

// Accepts "1251", "+1251", "cp1251" and "CP-1251". After the prefix only five characters are read.
// Code page 65535 is refused. Plain text is first turned from UTF-8 into ANSI bytes, and the bytes
// are then read in the given code page.
std::string TCefProcessor::Iconv(const std::string& Src, const std::string& CodePage, bool IsBase64) {
  try {
    int code_page = 0;
    bool ok = ParseInt(CodePage, code_page);
    if (!ok) {
      const std::string lower = platform::LowerCase(CodePage);
      if (lower.rfind("cp-", 0) == 0) ok = ParseInt(lower.substr(3, 5), code_page);
      else if (lower.rfind("cp", 0) == 0) ok = ParseInt(lower.substr(2, 5), code_page);
    }
    if (!ok || code_page == 65535) return "FALSE";
    const std::string bytes = IsBase64 ? DecodeBase64(Src) : platform::Utf8ToAnsi(Src);
    return BytesToUtf8(bytes, code_page);
  } catch (const std::exception& e) {
    PageLog("[TCefProcessor.Iconv] [" + PageLogText(e.what()) + "]", lmWarning, "JS");
    return "FALSE";
  }
}

bool TCefProcessor::ValidFile(const std::string& site_path, const std::string& path) {
  return !SiteFile(site_path, path).empty();
}

// The reader is kept after the first success. A null or throwing factory leaves FATMModule empty
// and returns false, so the next call tries again.
bool TCefProcessor::UMarshCheck() {
  if (FATMModule) return true;
  try {
    FATMModule = FReaderFactory();
    if (!FATMModule) throw std::runtime_error("Invalid class string");
    return true;
  } catch (const std::exception& e) {
    PageLog("[TCefUMarshProcessor.UMarshCheck] [" + PageLogText(e.what()) + "]", lmWarning);
    FATMModule.reset();
    return false;
  }
}

TCefValue TCefProcessor::UMarshCardMessage(const TCefArgs& Arguments) {
  std::string message = Arguments.empty() ? std::string() : Arguments[0].Str;
  // The text "undefined" counts as no message and is answered false.
  if (message == "undefined") message.clear();
  if (message.empty()) return false;
  // Errors from the reader come back as text beginning "ERROR: ".
  if (!UMarshCheck()) return std::string("ERROR: Not init");
  try {
    return FATMModule->processMessage(message);
  } catch (const std::exception& e) {
    PageLog("[TCefUMarshProcessor.UMarshCardMessage] [" + PageLogText(e.what()) + "]", lmWarning);
    return "ERROR: " + std::string(e.what());
  }
}

bool TCefProcessor::UMarshConfig(const TCefArgs& Arguments) {
  // Needs exactly two arguments: an int-flagged port and a non-empty, text-flagged reader name.
  if (Arguments.size() != 2 || !Arguments[0].IsInt || !Arguments[1].IsString) return false;
  if (Arguments[1].Str.empty()) return false;
  if (!UMarshCheck()) return false;
  try {
    int port = 0;
    // A port that does not parse is passed as 0.
    ParseInt(Arguments[0].Str, port);
    FATMModule->sbskComPort(port);
    // The port is set first; if that throws, the name is never set.
    FATMModule->smReaderName(Arguments[1].Str);
    return true;
  } catch (const std::exception& e) {
    PageLog("[TCefUMarshProcessor.UMarshConfig] [" + PageLogText(e.what()) + "]", lmWarning);
    return false;
  }
}

}  // namespace tp
