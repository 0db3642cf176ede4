/*
 * Holds the table of natives a page's script may call, and derives from it what the transport and
 * the script need. Each entry gives a native's name, the script function that calls it, its
 * parameters, a guard, argument counts, a byte bound for one call, a log mode, a text of what it
 * takes, and its handler. Compile-time checks keep the table in order: entries with a script
 * function come first, each object's functions sit together, and each name is plain and appears
 * once. The lookups read the table in place, and CefExtensionText writes the script's prefix of it
 * out as JavaScript.
 */
#include "web/page_natives.h"

#include <algorithm>
#include <unordered_map>

#include "foundation/query_json.h"
#include "page_sql/page_confinement.h"

namespace tp {

namespace {

// Bytes of the transport's bounds, each with room for the list's own marks
// (brackets, keys and flags of a few arguments).
constexpr std::size_t kListMarks = std::size_t{4} << 10;
// Arguments small or unused.
constexpr std::size_t kSmallCall = kCefSmallCall;
// Pins the transport's small bound to 64 KiB plus the list's marks, so every other bound here is
// compared against 65536 + 4096 = 69632 bytes.
static_assert(kSmallCall == (std::size_t{64} << 10) + kListMarks);
// A text of a line or a message.
constexpr std::size_t kTextCall = (std::size_t{1} << 20) + kListMarks;
// A document, or a text to convert.
constexpr std::size_t kDocumentCall = (std::size_t{4} << 20) + kListMarks;
// A statement and a database list.
constexpr std::size_t kSqlCall = kPageStatementLimit + kPageListLimit + kListMarks;
// The rows a page read, up to kPageResultLimit, and the report's own marks
// around them.
constexpr std::size_t kReportCall = kPageResultLimit + (std::size_t{1} << 20) + kListMarks;

using H = TNativeHandler;
using L = TNativeLog;

// Shared texts for Takes, which TableHolds requires to be non-empty for every entry.
constexpr const char* kNothing = "nothing";
// Entries with this text have no Handler; for mkkp_request the guarded call still reaches the
// native, and the page gets undefined.
constexpr const char* kNotServed = "not served: the page gets undefined";

// Order carries meaning. ScriptNatives counts the leading entries that have a Function. The
// "cef.UMarsh" functions follow the "cef" ones as one block, and the last entries have no Function
// at all. Moving an entry out of these runs fails the static_assert below.
constexpr TCefNative kNatives[] = {
    {.Native = "validFile", .Function = "cef.validFile", .Params = "arg", .Guard = "arg", .MinArgs = 1,
     .Bound = kSmallCall, .Log = L::Quiet,
     .Takes = "a path of a regular file below the site folder: none out of it, nor through a link",
     .Handler = H::ValidFile},
    {.Native = "CheckInternet", .Function = "cef.CheckInternet", .Params = "arg", .MinArgs = 1, .Bound = kSmallCall,
     .Log = L::Quiet, .Async = true,
     .Takes = "the first argument's truth; a check of the hosts runs on a thread of its own, at most "
              "TPageRequests::kMaxRuns of a window's at a time, ended with the page",
     .Handler = H::CheckInternet},
    {.Native = "select_from_db_name", .Function = "cef.select_from_db_name", .Params = "arg, name",
     .Guard = "arg && name", .MinArgs = 2, .MaxArgs = 2, .Bound = kSqlCall, .Log = L::Quiet,
     .Takes = "a statement of kPageStatementLimit bytes and a list of kPageListFiles databases in "
              "kPageListLimit bytes; run by the pages' worker within kPageTimeBudgetMs, its rows within "
              "kPageResultLimit",
     .Handler = H::SelectFromDBName},
    {.Native = "get_accuring_fee", .Function = "cef.get_accuring_fee", .Bound = kSmallCall, .Takes = kNothing,
     .Handler = H::GetAccuringFee},
    {.Native = "print_non_fiscal_receipt", .Function = "cef.print_non_fiscal_receipt", .Params = "arg",
     .Guard = "arg", .MinArgs = 1, .MaxArgs = 1, .Bound = kDocumentCall,
     .Takes = "a receipt of kPageReceiptItemsMax items and kPageReceiptValuesMax JSON values, counted before it "
              "is read; its prices, their sums and the receipt's within kRegisterAmountLimit; after a failed "
              "print none for kPagePrintRetryAfter; no box",
     .Handler = H::PrintNonFiscalReceipt},
    {.Native = "create_report", .Function = "cef.create_report", .Params = "arg", .Guard = "arg", .MinArgs = 1,
     .MaxArgs = 1, .Bound = kReportCall, .Log = L::Result,
     .Takes = "a report document of the rows a page may read (kPageResultLimit), counted before it is read; its "
              "amounts and their sums within what the books hold; laid out by a process of its own within "
              "kPageReportTableCells cells, kPageReportHtmlBytes and kPageReportLayoutTime; one preview a page",
     .Handler = H::CreateReport},
    {.Native = "dublicat_pay", .Function = "cef.dublicat_pay", .Bound = kSmallCall, .Log = L::Quiet,
     .Takes = kNothing, .Handler = H::DublicatPay},
    {.Native = "save_pay", .Function = "cef.save_pay", .Params = "arg", .Guard = "arg", .MinArgs = 1, .MaxArgs = 1,
     .Bound = kDocumentCall,
     .Takes = "kPagePaysMax payments of kPagePayValuesMax JSON values in all, counted before they are read; each "
              "amount, its other pays and its receipt's items within kRegisterAmountLimit; one answer a window",
     .Handler = H::SavePay},
    {.Native = "async_update_db", .Function = "cef.async_update_db", .Params = "arg, name", .Guard = "arg && name",
     .MinArgs = 2, .MaxArgs = 2, .Bound = kSqlCall, .Log = L::Quiet,
     .Takes = "a statement of kPageStatementLimit bytes and a database; queued in the page's share "
              "(TAsyncUpdateSQL::kQueueLimit statements, kQueueBytes), run by the pages' worker within "
              "kPageTimeBudgetMs",
     .Handler = H::AsyncUpdateDB},
    {.Native = "sync_update_db", .Function = "cef.sync_update_db", .Params = "arg, name", .Guard = "arg && name",
     .MinArgs = 2, .MaxArgs = 2, .Bound = kSqlCall, .Log = L::Quiet,
     .Takes = "a statement of kPageStatementLimit bytes and a database; run by the pages' worker within "
              "kPageTimeBudgetMs, its growth within the day's allowance",
     .Handler = H::SyncUpdateDB},
    {.Native = "enable_scanner", .Function = "cef.enable_scanner", .Bound = kSmallCall, .Log = L::Quiet,
     .Takes = kNothing, .Handler = H::EnableScanner},
    {.Native = "disable_scanner", .Function = "cef.disable_scanner", .Bound = kSmallCall, .Takes = kNothing,
     .Handler = H::DisableScanner},
    {.Native = "cancel_pay", .Function = "cef.cancel_pay", .Bound = kSmallCall, .Log = L::Quiet, .Takes = kNothing,
     .Handler = H::CancelPay},
    {.Native = "get_screen_info", .Function = "cef.get_screen_info", .Bound = kSmallCall, .Takes = kNothing,
     .Handler = H::GetScreenInfo},
    {.Native = "read_barcode", .Function = "cef.read_barcode", .Bound = kSmallCall,
     .Takes = "nothing; after the cashier closed the barcode window with no code, no window for kPageScanRetryAfter",
     .Handler = H::ReadBarCode},
    {.Native = "read_barcode_base64", .Function = "cef.read_barcode_base64", .Bound = kSmallCall,
     .Takes = "nothing; after the cashier closed the barcode window with no code, no window for kPageScanRetryAfter",
     .Handler = H::ReadBarCodeBase64},
    {.Native = "iconv", .Function = "cef.iconv", .Params = "src, code_page, is_base64", .Guard = "src && code_page",
     .Before = "if(is_base64 == \"undefined\") is_base64 = false;", .Bound = kDocumentCall, .Log = L::Result,
     .Takes = "a text of 4 MiB (Base64 with the flag) and a code page's number or name", .Handler = H::Iconv},
    {.Native = "is_barcode_enabled", .Function = "cef.is_barcode_enabled", .Bound = kSmallCall, .Takes = kNothing,
     .Handler = H::IsBarcodeEnabled},
    {.Native = "set_form_position", .Function = "cef.set_form_position", .Params = "arg", .Guard = "arg",
     .MinArgs = 1, .Bound = kSmallCall,
     .Takes = "a JSON object of integers: size within the screen's work area and no less than "
              "kPaymentFormMinWidth x kPaymentFormMinHeight, position so the window is visible",
     .Handler = H::SetFormPosition},
    {.Native = "http_request", .Function = "cef.http_request", .Params = "arg", .Guard = "arg", .MinArgs = 1,
     .Bound = kDocumentCall, .Async = true,
     .Takes = "a request object of kPageRequestValuesMax JSON values, kJsonMaxDepth deep, its \"type\" a plain "
              "name of kPageRequestTypeBytes; sent on a thread of its own, at most TPageRequests::kMaxRuns of a "
              "window's at a time, ended with the page",
     .Handler = H::HTTPRequest},
    {.Native = "mkkp_request", .Function = "cef.mkkp_request", .Params = "arg", .Guard = "arg", .Bound = kSmallCall,
     .Takes = kNotServed},
    {.Native = "log", .Function = "cef.log", .Params = "arg", .Guard = "arg", .MinArgs = 1, .Bound = kTextCall,
     .Log = L::Result,
     .Takes = "a text of 1 MiB; kPageLogTextBytes of it written, as escaped, within the pages' day budget",
     .Handler = H::Log},
    {.Native = "get_homepage_url", .Function = "cef.get_homepage_url", .Bound = kSmallCall, .Log = L::Quiet,
     .Takes = kNothing, .Handler = H::GetHomePage},
    {.Native = "gen_pay_id", .Function = "cef.gen_pay_id", .Bound = kSmallCall, .Takes = kNothing,
     .Handler = H::GenPayID},
    {.Native = "gen_pay_receipt", .Function = "cef.gen_pay_receipt", .Bound = kSmallCall, .Takes = kNothing,
     .Handler = H::GenPayReceipt},
    {.Native = "soft_version", .Function = "cef.soft_version", .Bound = kSmallCall, .Takes = kNothing,
     .Handler = H::SoftVersion},
    {.Native = "UMarshCheck", .Function = "cef.UMarsh.check", .Bound = kSmallCall, .Takes = kNothing,
     .Handler = H::UMarshCheck},
    {.Native = "UMarshCardMessage", .Function = "cef.UMarsh.cardMessage", .Params = "arg", .Bound = kTextCall,
     .Takes = "a message of 1 MiB to the reader; none, or an empty one, gives false", .Handler = H::UMarshCardMessage},
    {.Native = "UMarshConfig", .Function = "cef.UMarsh.config", .Params = "comNumber, readerName",
     .Bound = kSmallCall, .Takes = "exactly a port (an integer) and a reader's name (a text); else false",
     .Handler = H::UMarshConfig},
    // Names the script has no function for, whose calls are not written.
    {.Native = "alive", .Bound = kSmallCall, .Log = L::Quiet, .Takes = kNotServed},
    {.Native = "select_from_db", .Bound = kSmallCall, .Log = L::Quiet, .Takes = kNotServed},
    {.Native = "play_sound", .Bound = kSmallCall, .Log = L::Quiet, .Takes = kNotServed},
    {.Native = "stop_play_sound", .Bound = kSmallCall, .Log = L::Quiet, .Takes = kNotServed},
    {.Native = "check_hardware", .Bound = kSmallCall, .Log = L::Quiet, .Takes = kNotServed},
    {.Native = "wb_version", .Bound = kSmallCall, .Log = L::Quiet, .Takes = kNotServed},
};

// The script's functions come first.
constexpr std::size_t ScriptNatives() {
  // Counts up to the first entry with an empty Function; with this table the count stops at the
  // first of the six entries after UMarshConfig.
  std::size_t n = 0;
  while (n < std::size(kNatives) && !kNatives[n].Function.empty()) ++n;
  // The count is the length of the prefix that CefNatives exposes and CefExtensionText writes.
  return n;
}
// Evaluated at compile time, so TableHolds and CefNatives see the same count.
constexpr std::size_t kScriptNatives = ScriptNatives();

// Counts comma-separated names: "arg, name" gives 2, "src, code_page, is_base64" gives 3, and an
// empty list gives 0.
constexpr std::size_t ParamCount(std::string_view params) {
  if (params.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(params.begin(), params.end(), ','));
}

// The object a function belongs to: "cef.UMarsh" of "cef.UMarsh.check".
constexpr std::string_view Owner(std::string_view function) { return function.substr(0, function.rfind('.')); }

// A name the transport takes (TCefCallChunks::IsPlainName).
constexpr bool PlainName(std::string_view name) {
  // The same limits TCefCallChunks::IsPlainName applies: not empty and at most 64 characters.
  if (name.empty() || name.size() > 64) return false;
  // Only ASCII letters, digits and underscores pass, so a name can be written into the script text
  // unquoted.
  for (const char c : name)
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Runs only in the static_assert below, so a table that breaks a rule stops the build instead of
// failing at run time.
constexpr bool TableHolds() {
  for (std::size_t i = 0; i < std::size(kNatives); ++i) {
    const TCefNative& n = kNatives[i];
    // Every bound must be at least the small call's, and MinArgs may not exceed MaxArgs.
    if (!PlainName(n.Native) || n.Takes.empty() || n.Bound < kSmallCall || n.MinArgs > n.MaxArgs) return false;
    // Only the script's functions before the others.
    if (i >= kScriptNatives && !n.Function.empty()) return false;
    // An object's functions together: the script opens each object once.
    const bool opens = i > 0 && i < kScriptNatives && Owner(kNatives[i - 1].Function) != Owner(n.Function);
    // Quadratic scan of earlier entries: it rejects a repeated Native, and, for an entry that
    // opens an object, any earlier entry of the same owner, which is what keeps each object's
    // functions contiguous.
    for (std::size_t j = 0; j < i; ++j)
      if (kNatives[j].Native == n.Native || (opens && Owner(kNatives[j].Function) == Owner(n.Function))) return false;
    // Through its function a served native always gets a count it is handled with.
    if (i < kScriptNatives && n.Handler != TNativeHandler::None && !n.Fits(ParamCount(n.Params))) return false;
  }
  return true;
}
// Fails the build when any rule of TableHolds is broken.
static_assert(TableHolds(), "each native once, with a plain name, a bound and what it takes; the script's first");
// CefExtensionText starts inside a "cef" object, so the first entry must belong to it or its
// function would be written into the wrong object.
static_assert(kScriptNatives > 0 && Owner(kNatives[0].Function) == "cef");

}  // namespace

// The whole table, including the entries without a script function.
std::span<const TCefNative> PageNatives() { return kNatives; }

// Only the leading kScriptNatives entries: those the script declares.
std::span<const TCefNative> CefNatives() { return std::span<const TCefNative>(kNatives, kScriptNatives); }

// Returns nullptr for a name the table does not have.
const TCefNative* FindCefNative(std::string_view name) {
  // Built once, on the first call. Its string_view keys point at the table's constant strings,
  // which live for the whole program.
  static const std::unordered_map<std::string_view, const TCefNative*> by_name = [] {
    std::unordered_map<std::string_view, const TCefNative*> map;
    // emplace keeps the first of equal keys, but TableHolds already rules duplicates out.
    for (const TCefNative& n : kNatives) map.emplace(n.Native, &n);
    return map;
  }();
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

// A name the table does not know gets the small bound, so an unknown call is held to 69632 bytes.
std::size_t CefCallBound(std::string_view name) {
  const TCefNative* native = FindCefNative(name);
  return native ? native->Bound : kSmallCall;
}

std::size_t CefLargestCallBound() {
  // Computed at compile time over all entries, starting from the small bound, so it is never below
  // it.
  static constexpr std::size_t largest = [] {
    std::size_t bytes = kSmallCall;
    for (const TCefNative& n : kNatives) bytes = std::max(bytes, n.Bound);
    return bytes;
  }();
  return largest;
}

// Builds one text that declares every script function. Each function wraps its native: it declares
// the native, runs Before, then returns the native's result only when Guard holds, and otherwise
// falls through to undefined.
std::string CefExtensionText() {
  // Creates the cef object when the page has none, then opens the function scope the first entries
  // are written into.
  std::string text = "var cef;if (!cef) cef = {};(function() {";
  std::string_view object = "cef";
  for (const TCefNative& n : CefNatives()) {
    const std::string function(n.Function), params(n.Params), native(n.Native);
    // A change of owner closes the current scope and opens a new object. For the UMarsh entries
    // this writes "})();cef.UMarsh = {};(function() {".
    if (Owner(n.Function) != object) {
      object = Owner(n.Function);
      text += "})();" + std::string(object) + " = {};(function() {";
    }
    // For select_from_db_name this yields "cef.select_from_db_name = function(arg, name) {",
    // followed by its native declaration and "if(arg && name) return select_from_db_name(arg,
    // name);".
    text += "  " + function + " = function(" + params + ") {";
    // The "native function" form through which a V8 extension binds a name to the native handler.
    text += "    native function " + native + "();";
    // Runs before the guard. For iconv, it turns an is_base64 of "undefined" into false.
    if (!n.Before.empty()) text += "    " + std::string(n.Before);
    text += "    ";
    // Without a guard the native is always called; with one, a falsy argument skips the call and
    // the function returns undefined.
    if (!n.Guard.empty()) text += "if(" + std::string(n.Guard) + ") ";
    text += "return " + native + "(" + params + ");";
    text += "  };";
  }
  // Closes the scope of the last object opened.
  text += "})();";
  return text;
}

}  // namespace tp
