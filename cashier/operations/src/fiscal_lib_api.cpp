/*
 * Loads a fiscal plug-in library with dlopen and binds its named exports, through the kBindings
 * table, into member function pointers. It also tracks three states in order: loaded, inited and
 * connected. The expected order is LoadLib, then Init, then Connect, then the document calls.
 * DeInit reverses this by disconnecting, de-initialising and unloading. Most wrappers return
 * false, -1 or no reply without calling the plug-in when it is not connected or the export is
 * missing. Text goes out as UTF-16 pointer plus length, byte results become bool, and reply
 * exports fill a buffer that is parsed as a JSON object. FiscalLibApi creates a single lazy
 * instance, and the two extern "C" callbacks route plug-in messages and permission checks back
 * into the program without letting exceptions escape.
 */
#include "operations/fiscal_lib_api.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>

#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "platform/codepage.h"

namespace tp {
namespace {

// The instance returned by FiscalLibApi and destroyed by FreeFiscalLibApi. FiscalMsgCallback reads
// it and drops messages while it is null.
std::unique_ptr<TFiscalLibApi> FiscalInstance;

// A text argument: the UTF-16 units live as long as the object.
struct TArg {
  // Ptr stays valid only while this object lives, so each wrapper keeps its TArg in a local until
  // the export returns.
  explicit TArg(const std::string& utf8) : Units(platform::Utf8ToUtf16(utf8)) {}
  const char16_t* Ptr() const { return Units.c_str(); }
  // Counts UTF-16 units, so a character outside the basic plane counts as two.
  int32_t Len() const { return static_cast<int32_t>(Units.size()); }
  std::u16string Units;
};

// Compact JSON of an object, non-ASCII escaped unless asked otherwise; "" for none.
std::string JsonArgText(const nlohmann::json* Value, bool Escape = true) {
  return Value ? JsonWrite(*Value, JsonOrder::Hash, Escape) : std::string();
}

// Any nonzero byte from the plug-in counts as success; for example, 2 gives true.
bool B(uint8_t v) { return v != 0; }

// Calls a reply export with a buffer of the reply size and reads the first
// count units as JSON; only an object counts. The buffer is cleared for
// every call and kept per thread (a fresh one for a call made while it is in
// use), so a reply maps no new pages.
TJsonResult ReadReplyObject(const std::function<int32_t(char16_t*, int32_t)>& Export) {
  constexpr int32_t size = TFiscalLibApi::kReplyBufferSize;
  thread_local std::u16string kept;
  thread_local bool kept_busy = false;
  std::u16string own;
  // kept_busy is true only while an outer call on this thread is inside Export. A call reached
  // from inside that Export then uses the local own buffer and does not clear the outer call's
  // reply.
  std::u16string& buf = kept_busy ? own : kept;
  // Resized only when the size differs, so after the first call the kept buffer is reused without
  // reallocation.
  if (buf.size() != static_cast<size_t>(size)) buf.resize(static_cast<size_t>(size));
  std::memset(buf.data(), 0, buf.size() * sizeof(char16_t));
  struct Busy {
    bool& flag;
    bool was;
    ~Busy() { flag = was; }
  } busy{kept_busy, kept_busy};
  kept_busy = true;
  int32_t count = Export(buf.data(), size);
  // Zero or a negative count means the plug-in gave no reply.
  if (count <= 0) return std::nullopt;
  // A plug-in cannot have written more than the buffer holds.
  if (count > size) count = size;
  bool ok = false;
  // Only the first count units are converted; the zeros after them are ignored.
  nlohmann::json v = JsonParse(platform::Utf16ToUtf8(buf.data(), static_cast<size_t>(count)), &ok);
  if (!ok || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

// One export: its name, whether loading fails without it, and a function that stores the looked-up
// address into the matching member pointer.
struct TFiscalLibApi::TBinding {
  const char* Name;
  bool Required;
  void (*Store)(TFiscalLibApi& Api, void* Address);
};

// #name gives the export's name and F##name the member, so TP_BIND(Init, true) looks up "Init" and
// casts the address to FInit's own pointer type.
#define TP_BIND(name, required)                                                                   \
  TFiscalLibApi::TBinding {                                                                       \
    #name, required, [](TFiscalLibApi& a, void* p) { a.F##name = reinterpret_cast<decltype(a.F##name)>(p); } \
  }

// Looked up and stored in this order.
const TFiscalLibApi::TBinding TFiscalLibApi::kBindings[kFiscalExportCount] = {
    TP_BIND(GetFullStatus, true),       TP_BIND(IsFiscalReady, true),
    TP_BIND(Init, true),                TP_BIND(LoadSettings, true),
    TP_BIND(Connect, true),             TP_BIND(Disconnect, true),
    TP_BIND(DeInit, true),              TP_BIND(CashOutcome, true),
    TP_BIND(CashIncome, true),          TP_BIND(OpenCheck, true),
    TP_BIND(OpenReceipt, false),        TP_BIND(RegisterOperation, true),
    TP_BIND(PrintString, true),         TP_BIND(CutPaper, true),
    TP_BIND(CancelCheck, true),         TP_BIND(CloseCheck, true),
    TP_BIND(XReport, true),             TP_BIND(ZReport, true),
    TP_BIND(ShowProperties, true),      TP_BIND(GetLastDocData, true),
    TP_BIND(GetXReport, true),          TP_BIND(GetSmallXReport, true),
    TP_BIND(GetLastDocNumber, true),    TP_BIND(OpenShift, true),
    TP_BIND(CutPaperAfterClose, true),  TP_BIND(OpenCashBox, true),
    TP_BIND(GetPaperWidth, true),       TP_BIND(SendDigitalReceipt, true),
    TP_BIND(Is54FZ, true),              TP_BIND(IsConnected, true),
    TP_BIND(GetSmallOFDData, true),     TP_BIND(GetOFDData, true),
    TP_BIND(ReceiptBufferOpen, true),   TP_BIND(ReceiptBufferOpenEx, false),
    TP_BIND(ReceiptBufferClose, true),  TP_BIND(GetTables, true),
    TP_BIND(SetTerminlDefaultSettings, true), TP_BIND(SetCashierName, true),
    TP_BIND(SetDefaultFont, false),     TP_BIND(AddBankAgentData, false),
    TP_BIND(GetDateTime, false),        TP_BIND(SetDateTime, false),
};

#undef TP_BIND

// Holds a reference to the global log rather than a copy.
TFiscalLibApi::TFiscalLibApi() : FLog(TLog::GetInstance()) {}

TFiscalLibApi::~TFiscalLibApi() {
  // Disconnects before unloading so the plug-in is still in memory when its Disconnect runs.
  if (FConnected) Disconnect();
  if (FLibHandle) UnloadLib();
}

void TFiscalLibApi::LoadLib(const std::string& ALibName) {
  // A library still in memory would otherwise never be freed.
  if (FLibHandle) UnloadLib();
  FLibNameInternal = ALibName;
  // FLibName names a library only after BindExports has bound it successfully.
  FLibName.clear();
  BindExports();
  // By the time this throws, BindExports has already unloaded any partly bound library.
  if (!FErrorMsg.empty()) throw EFiscalLibError(FErrorMsg);
}

// Every binding is stored even after a required one is missing, and the error text keeps only the
// last missing name.
void TFiscalLibApi::BindExports() {
  std::string error;
  FErrorMsg.clear();
  // RTLD_NOW resolves all of the library's symbols at load time, so an unresolved dependency fails
  // here rather than at a first call. RTLD_LOCAL keeps its symbols out of global lookup.
  FLibHandle = ::dlopen(FLibNameInternal.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FLibHandle) {
    const char* why = ::dlerror();
    FLog.Add("[TFiscalLibApi.BindExports] [" + std::string(why ? why : "dlopen failed") + "]", lmError);
    error = "Unable to load library [" + FLibNameInternal + "]";
  } else {
    for (const TBinding& b : kBindings) {
      void* p = ::dlsym(FLibHandle, b.Name);
      b.Store(*this, p);
      // A missing optional export leaves a null pointer that its wrapper checks before calling.
      if (!p && b.Required) error = "Function [" + std::string(b.Name) + "] not found in library";
    }
    FLoaded = error.empty();
    if (FLoaded) {
      FLibName = FLibNameInternal;
    } else {
      // Nothing of a library that cannot serve stays in memory.
      UnloadLib();
    }
  }
  if (!error.empty()) FErrorMsg = error;
}

// Nulls every pointer so wrappers refuse to call instead of jumping into unloaded code.
void TFiscalLibApi::ClearExports() {
  for (const TBinding& b : kBindings) b.Store(*this, nullptr);
}

// Works with no handle loaded and resets every state flag, so a later Init or Connect starts from
// scratch.
void TFiscalLibApi::UnloadLib() {
  ClearExports();
  if (FLibHandle) ::dlclose(FLibHandle);
  FLibHandle = nullptr;
  FLoaded = false;
  FInited = false;
  FConnected = false;
  FLibName.clear();
}

bool TFiscalLibApi::Init() {
  // Once Init has succeeded, later calls return true without calling the plug-in again.
  if (FInited) return true;
  if (!FInit) return false;
  FInited = B(FInit(FAppHandle, &FiscalMsgCallback));
  // A plug-in whose own window needs a cashier's right gets the program's check.
  if (FInited && FLibHandle)
    if (auto set = reinterpret_cast<TFiscalSetPermissionCheck>(::dlsym(FLibHandle, "SetPermissionCheck")))
      set(&FiscalPermissionCallback);
  return FInited;
}

bool TFiscalLibApi::DeInit() {
  // Returns false when no library is loaded. When the library is loaded but not inited, it is
  // unloaded directly.
  if (!FLibHandle) return false;
  bool result = true;
  if (FInited) {
    // Disconnect must succeed before the plug-in's DeInit is called. A failure at either step
    // keeps FInited true and the library loaded, so DeInit can be retried.
    result = Disconnect();
    if (result) result = FDeInit && B(FDeInit());
    FInited = !result;
  }
  if (result) UnloadLib();
  return result;
}

bool TFiscalLibApi::Connect(int32_t MaxCount) {
  if (FConnected) return true;
  if (!FConnect) return false;
  // MaxCount is passed to the plug-in unchanged. An already connected instance returns true
  // without calling it.
  FConnected = B(FConnect(MaxCount));
  return FConnected;
}

bool TFiscalLibApi::Disconnect() {
  // Returns true when already disconnected; a failed plug-in call keeps FConnected true.
  if (!FConnected) return true;
  if (!FDisconnect) return false;
  const bool result = B(FDisconnect());
  FConnected = !result;
  return result;
}

// Asks the plug-in each time and ignores FConnected, so it can answer false while FConnected is
// still true.
bool TFiscalLibApi::Connected() { return FIsConnected && B(FIsConnected()); }

bool TFiscalLibApi::Is54FZ() { return FConnected && FIs54FZ && B(FIs54FZ()); }

bool TFiscalLibApi::LoadSettings(const nlohmann::json* AParams) {
  // Needs no connection. A null AParams sends empty text with length 0.
  if (!FLoadSettings) return false;
  const TArg json(JsonArgText(AParams));
  return B(FLoadSettings(json.Ptr(), json.Len()));
}

bool TFiscalLibApi::OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, int32_t ReceiptNo,
                              const std::string& AReceiptTitle) {
  if (!FConnected || !FOpenCheck) return false;
  const TArg title(AReceiptTitle);
  // Bool arguments are passed to the plug-in as 1 or 0.
  return B(FOpenCheck(ReceiptFiscal ? 1 : 0, ReceiptType, MeanOfPayment, ReceiptNo, title.Ptr(), title.Len()));
}

bool TFiscalLibApi::OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                const nlohmann::json* Param) {
  if (!FConnected || !FOpenReceipt) return false;
  const TArg json(JsonArgText(Param, false));
  return B(FOpenReceipt(ReceiptFiscal ? 1 : 0, ReceiptType, MeanOfPayment, json.Ptr(), json.Len()));
}

bool TFiscalLibApi::RegisterOperation(const std::string& AName, double Price, double Quantity, int32_t Department,
                                      const nlohmann::json* Param) {
  if (!FConnected || !FRegisterOperation) return false;
  const TArg name(AName);
  const TArg json(JsonArgText(Param));
  return B(FRegisterOperation(name.Ptr(), name.Len(), Price, Quantity, Department, json.Ptr(), json.Len()));
}

bool TFiscalLibApi::PrintString(const std::string& AStr, bool Bold) {
  if (!FConnected || !FPrintString) return false;
  const TArg text(AStr);
  return B(FPrintString(text.Ptr(), text.Len(), Bold ? 1 : 0));
}

// Like the wrappers after it, returns false without calling the plug-in when not connected or when
// the export is missing.
bool TFiscalLibApi::CloseCheck(double Summ) { return FConnected && FCloseCheck && B(FCloseCheck(Summ)); }

bool TFiscalLibApi::CashIncome(double Summa) { return FConnected && FCashIncome && B(FCashIncome(Summa)); }

bool TFiscalLibApi::CashOutcome(double Summa) { return FConnected && FCashOutcome && B(FCashOutcome(Summa)); }

bool TFiscalLibApi::ZReport(int32_t Dst) { return FConnected && FZReport && B(FZReport(Dst)); }

bool TFiscalLibApi::OpenCashBox(int32_t CashBoxIndex) {
  return FConnected && FOpenCashBox && B(FOpenCashBox(CashBoxIndex));
}

int32_t TFiscalLibApi::OpenShift(const std::string& ADescr) {
  // Returns -1 when the plug-in cannot be called; otherwise returns the plug-in's value unchanged.
  if (!FConnected || !FOpenShift) return -1;
  const TArg descr(ADescr);
  return FOpenShift(descr.Ptr(), descr.Len());
}

bool TFiscalLibApi::SendDigitalReceipt(const std::string& EMailOrPhone) {
  if (!FConnected || !FSendDigitalReceipt) return false;
  const TArg text(EMailOrPhone);
  return B(FSendDigitalReceipt(text.Ptr(), text.Len()));
}

bool TFiscalLibApi::SetCashierName(const std::string& CashierName) {
  if (!FConnected || !FSetCashierName) return false;
  const TArg text(CashierName);
  return B(FSetCashierName(text.Ptr(), text.Len()));
}

bool TFiscalLibApi::CancelCheck() { return FConnected && FCancelCheck && B(FCancelCheck()); }

bool TFiscalLibApi::CutPaper() { return FConnected && FCutPaper && B(FCutPaper()); }

bool TFiscalLibApi::CutPaperAfterClose() { return FConnected && FCutPaperAfterClose && B(FCutPaperAfterClose()); }

bool TFiscalLibApi::IsFiscalReady() { return FConnected && FIsFiscalReady && B(FIsFiscalReady()); }

bool TFiscalLibApi::XReport() { return FConnected && FXReport && B(FXReport()); }

bool TFiscalLibApi::ReceiptBufferOpen() { return FConnected && FReceiptBufferOpen && B(FReceiptBufferOpen()); }

bool TFiscalLibApi::ReceiptBufferClose() { return FConnected && FReceiptBufferClose && B(FReceiptBufferClose()); }

bool TFiscalLibApi::SetTerminlDefaultSettings() {
  return FConnected && FSetTerminlDefaultSettings && B(FSetTerminlDefaultSettings());
}

int32_t TFiscalLibApi::GetLastDocNumber() {
  if (!FConnected || !FGetLastDocNumber) return -1;
  return FGetLastDocNumber();
}

int32_t TFiscalLibApi::GetPaperWidth() {
  if (!FConnected || !FGetPaperWidth) return -1;
  return FGetPaperWidth();
}

// Works before Connect, needing only the export.
bool TFiscalLibApi::ShowProperties() { return FShowProperties && B(FShowProperties()); }

bool TFiscalLibApi::SetDefaultFont(int32_t FontId) {
  return FConnected && FSetDefaultFont && B(FSetDefaultFont(FontId));
}

bool TFiscalLibApi::AddBankAgentData(const nlohmann::json* Data) {
  if (!FConnected || !FAddBankAgentData) return false;
  const TArg json(JsonArgText(Data));
  return B(FAddBankAgentData(json.Ptr(), json.Len()));
}

bool TFiscalLibApi::ReceiptBufferOpenEx(const nlohmann::json* Param) {
  if (!FConnected) return false;
  // Without the extended export it falls back to ReceiptBufferOpen, and Param is dropped.
  if (!FReceiptBufferOpenEx) return ReceiptBufferOpen();
  const TArg json(JsonArgText(Param));
  return B(FReceiptBufferOpenEx(json.Ptr(), json.Len()));
}

TJsonResult TFiscalLibApi::ReadReply(TFiscalGetReply Export) {
  // Both checks come first, so ReadReplyObject always receives a callable export.
  if (!FConnected || !Export) return std::nullopt;
  return ReadReplyObject(Export);
}

TJsonResult TFiscalLibApi::GetFullStatus() { return ReadReply(FGetFullStatus); }
TJsonResult TFiscalLibApi::GetLastDocData() { return ReadReply(FGetLastDocData); }
TJsonResult TFiscalLibApi::GetXReport() { return ReadReply(FGetXReport); }
TJsonResult TFiscalLibApi::GetSmallXReport() { return ReadReply(FGetSmallXReport); }
TJsonResult TFiscalLibApi::GetSmallOFDData() { return ReadReply(FGetSmallOFDData); }
TJsonResult TFiscalLibApi::GetOFDData() { return ReadReply(FGetOFDData); }

TJsonResult TFiscalLibApi::GetTables(int32_t Types) {
  if (!FConnected || !FGetTables) return std::nullopt;
  // The lambda binds Types so GetTables fits the same reply reader as the other reply exports.
  return ReadReplyObject([this, Types](char16_t* Buf, int32_t BufLen) { return FGetTables(Types, Buf, BufLen); });
}

TDateTime TFiscalLibApi::GetDateTime() {
  // Returns 0 for every failure, including an empty, unparsable or throwing reply, so 0 cannot be
  // told apart from a failed read.
  if (!FConnected || !FGetDateTime) return 0;
  try {
    char16_t buf[kDateTimeBufferSize] = {};
    int32_t count = FGetDateTime(buf, kDateTimeBufferSize);
    if (count <= 0) return 0;
    // The count is clamped to the stack buffer before the text is converted.
    if (count > kDateTimeBufferSize) count = kDateTimeBufferSize;
    const std::optional<TDateTime> v =
        ParseSQLDateTime(TrimText(platform::Utf16ToUtf8(buf, static_cast<size_t>(count))));
    return v ? *v : 0;
  } catch (...) {
    return 0;
  }
}

bool TFiscalLibApi::SetDateTime(TDateTime Date) {
  if (!FConnected || !FSetDateTime) return false;
  // Sends the text in the SQL date-time format that GetDateTime parses back.
  const TArg text(FormatSQLDateTime(Date));
  return B(FSetDateTime(text.Ptr(), text.Len()));
}

TFiscalLibApi& FiscalLibApi() {
  // Created on first call; every later call returns the same object until FreeFiscalLibApi.
  if (!FiscalInstance) FiscalInstance = std::make_unique<TFiscalLibApi>();
  return *FiscalInstance;
}

// The destructor disconnects and unloads the library. After this, FiscalMsgCallback drops messages
// and the next FiscalLibApi call creates a fresh, unloaded instance.
void FreeFiscalLibApi() { FiscalInstance.reset(); }

namespace {
TFiscalPermissionHandler& PermissionHandler() {
  // Function-local static; it stays empty until SetFiscalPermissionHandler is called.
  static TFiscalPermissionHandler handler;
  return handler;
}
}  // namespace

void SetFiscalPermissionHandler(TFiscalPermissionHandler Handler) { PermissionHandler() = std::move(Handler); }

extern "C" uint8_t FiscalPermissionCallback(const char16_t* Permission, int32_t Len) {
  try {
    size_t n = 0;
    if (Permission)
      while (n < static_cast<size_t>(Len > 0 ? Len : 0) && Permission[n] != 0) ++n;
    const TFiscalPermissionHandler& handler = PermissionHandler();
    // Empty text or no handler denies, returning 0.
    if (!handler || n == 0) return 0;
    return handler(platform::Utf16ToUtf8(Permission, n)) ? 1 : 0;
  } catch (...) {
    // Nothing may unwind into the plug-in; an error never grants.
    return 0;
  }
}

extern "C" void FiscalMsgCallback(const char16_t* Msg, int32_t Len, int32_t Error) {
  try {
    // Messages are dropped while there is no instance or no OnFiscalMsg handler.
    if (!FiscalInstance || !FiscalInstance->OnFiscalMsg()) return;
    // The text ends at its zero or after Len units, whichever comes first.
    size_t n = 0;
    if (Msg)
      while (n < static_cast<size_t>(Len > 0 ? Len : 0) && Msg[n] != 0) ++n;
    // The plug-in's Error value is passed through unchanged, and null or empty text arrives as an
    // empty string.
    FiscalInstance->OnFiscalMsg()(n ? platform::Utf16ToUtf8(Msg, n) : std::string(), Error);
  } catch (...) {
    // Nothing may unwind into the plug-in.
  }
}

}  // namespace tp
