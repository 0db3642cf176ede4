#pragma once
// The natives of the payment pages, one row each: the function of the
// page's script that calls it, the arguments it is handled with, the bytes
// the transport takes for it, what "JS-debug" writes of its calls, whether
// it answers later, the bounds of what it takes, and what answers it. The
// script's text, the transport's bound, the log and the dispatch
// (TCefProcessor) read it; a native or a bound is one row.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace tp {

// What "JS-debug" gets of a native's calls.
enum class TNativeLog : std::uint8_t {
  Call,    // the call and its result
  Result,  // its result alone
  Quiet,   // neither
};

// What answers a native: one case of TCefProcessor's dispatch each.
enum class TNativeHandler : std::uint8_t {
  None,  // nothing: the call is not handled, the page gets undefined
  ValidFile,
  CheckInternet,
  SelectFromDBName,
  GetAccuringFee,
  PrintNonFiscalReceipt,
  CreateReport,
  DublicatPay,
  SavePay,
  AsyncUpdateDB,
  SyncUpdateDB,
  EnableScanner,
  DisableScanner,
  CancelPay,
  GetScreenInfo,
  ReadBarCode,
  ReadBarCodeBase64,
  Iconv,
  IsBarcodeEnabled,
  SetFormPosition,
  HTTPRequest,
  Log,
  GetHomePage,
  GenPayID,
  GenPayReceipt,
  SoftVersion,
  UMarshCheck,
  UMarshCardMessage,
  UMarshConfig,
};

// The transport's bound of a call whose arguments are small or unused (64
// KiB and the list's marks); a text past it is read only in the script's
// own shape.
inline constexpr std::size_t kCefSmallCall = (std::size_t{64} << 10) + (std::size_t{4} << 10);
inline constexpr std::size_t kAnyArgs = std::numeric_limits<std::size_t>::max();

struct TCefNative {
  std::string_view Native = {};    // its name in the program's calls: "validFile"
  std::string_view Function = {};  // the script's function: "cef.validFile"; empty: none
  std::string_view Params = {};    // the function's parameters: "arg, name"
  std::string_view Guard = {};     // its condition for the call: "arg && name"; empty: none
  std::string_view Before = {};    // a statement of the function ahead of the call
  // Arguments it is handled with; any other count is not handled.
  std::size_t MinArgs = 0, MaxArgs = kAnyArgs;
  // Bytes of its argument text the transport takes (CefArgMeter), the
  // list's own marks included; a larger call is refused as it arrives.
  std::size_t Bound = 0;
  TNativeLog Log = TNativeLog::Call;
  bool Async = false;       // may answer later, the loop running on (TCefProcessor::ExecuteAsync)
  std::string_view Takes = {};   // the bounds of the values it takes, where its input is read
  TNativeHandler Handler = TNativeHandler::None;

  constexpr bool Fits(std::size_t args) const { return args >= MinArgs && args <= MaxArgs; }
};

// Every native: the script's, in the script's order, then those the script
// has no function for.
std::span<const TCefNative> PageNatives();
// The script's natives.
std::span<const TCefNative> CefNatives();
// The native called `name`; null for any other name.
const TCefNative* FindCefNative(std::string_view name);

// Bytes of the argument text a call of the native `name` may carry, counted
// as the native gets them (CefArgMeter): its row's Bound; for any other
// name, whose arguments are unused, 64 KiB and the list's marks.
std::size_t CefCallBound(std::string_view name);
// The largest of them.
std::size_t CefLargestCallBound();

// The script that defines `cef` and `cef.UMarsh`, each function calling its
// native through "native function <name>();".
std::string CefExtensionText();

}  // namespace tp
