// The exported functions of a fiscal plug-in library. Compiled into each
// plug-in (not into a shared library), so each holds its own register object.
// No exception leaves an export: every failure gives the export's failure value.
#include <cmath>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "fiscal/abstract_fiscal.h"
#include "fiscal/fiscal_abi.h"
#include "fiscal/fiscal_dll_interface.h"
#include "fiscal/fiscal_settings.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/str_utils.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/system.h"

// Gives each export default symbol visibility, so its name stays in the library's dynamic symbol
// table for the host's dlsym lookup even when the rest of the plug-in is built with hidden
// visibility.
#define TP_FISCAL_EXPORT __attribute__((visibility("default")))

namespace tp {
namespace {

// Plain pointers, freed by DeInit or when the library is unloaded, in that
// order before the library's logger.
TAbstartctFiscalClass FiscalDriverClass = nullptr;
// Owned by this library. Init creates it and FreeDriver deletes it. It is null before a successful
// Init and after DeInit, and every export except Init then reaches its failure value through
// Driver().
TAbstartctFiscal* FiscalDriver = nullptr;
// Owned here as well. The driver's OnError hook holds a raw pointer to this handler, so the
// handler must outlive FiscalDriver.
TErrMsgHandler* ErrMsgHandler = nullptr;
// Stays true unless the library calls SetSettingsReady(false). After that, LoadSettings answers 1
// without reading anything.
bool SettingsReady = true;

// Beyond year 9999 a date-time has no text.
constexpr double kMaxDateTime = 2958466.0;

// Deletes the driver before the handler, because the driver's error hook points at the handler.
// std::exchange nulls each pointer before deleting it, so a second call (DeInit and then the
// library unload) deletes nothing twice.
void FreeDriver() {
  delete std::exchange(FiscalDriver, nullptr);
  delete std::exchange(ErrMsgHandler, nullptr);
}

// Raises when no register object exists. Inside Guard this becomes the export's failure value (0,
// or -1 for the number exports), so an export called before Init or after DeInit never touches a
// null pointer.
TAbstartctFiscal& Driver() {
  if (!FiscalDriver) throw std::logic_error("the register object does not exist");
  return *FiscalDriver;
}

// The installation's folders from the host program, once.
void StartLibrary() {
  // The flag is set before the work below. If that work raises, later calls do not try it again.
  static bool started = false;
  if (started) return;
  started = true;
  // When the host program's folder is known, it becomes the program folder and seeds the global
  // variables together with the process's command line. Otherwise the globals come from the
  // process alone.
  const std::string dir = platform::ExtractFilePath(HostProgramPath());
  if (!dir.empty()) {
    platform::SetProgramDirOverride(dir);
    InitGlobalVars(dir, platform::CommandLineArgs());
  } else {
    InitGlobalVarsFromProcess();
  }
}

// Runs inside catch handlers, including those of the noexcept Guard. An exception escaping from
// the logger here would end the process, so it is swallowed. An example line is
// "[FiscalDllInterface.Connect] [message]" at level lmError.
void LogFailure(const char* name, const char* what) {
  try {
    TLog::GetInstance().Add(std::string("[FiscalDllInterface.") + name + "] [" + what + "]", lmError);
  } catch (...) {
  }
}

// Runs f and answers fail when it raises.
template <typename R, typename F>
R Guard(const char* name, R fail, F&& f) noexcept {
  // StartLibrary sits inside the try, so a failure there also yields fail. The lambda's result
  // converts to R, the type of fail.
  try {
    StartLibrary();
    return f();
  } catch (const std::exception& e) {
    LogFailure(name, e.what());
  } catch (...) {
    LogFailure(name, "unknown exception");
  }
  return fail;
}

// Turns a bool into the contract's one-byte boolean. Lambdas use it, or a uint8_t{} literal, so
// that all of their return statements deduce the same type.
uint8_t B(bool v) { return v ? 1 : 0; }

// Answers null for "no object". Otherwise it answers a pointer into v, so v must outlive the
// driver call. The exports keep v in a local for that reason.
const nlohmann::json* Arg(const TJsonReply& v) { return v ? &*v : nullptr; }

}  // namespace

// Sets the logger's plug-in form first, then stores the class that a later Init instantiates.
void FiscalLibraryEntry(TAbstartctFiscalClass Class) {
  TLog::SetFlavour(TLogFlavour::FiscalLibrary);
  SetFiscalDriverClass(Class);
}

// Replacing the class does not affect a register object already created. Only the next Init uses
// it.
void SetFiscalDriverClass(TAbstartctFiscalClass Class) { FiscalDriverClass = Class; }

namespace {
// When the host frees the library: the register object, the library's logger
// and the installation's folders it read.
__attribute__((destructor)) void LibraryExit() {
  // Frees the driver and handler first, as the note at the pointers requires, then the logger,
  // then the globals. All exceptions are swallowed because nothing may escape during unload.
  try {
    FreeDriver();
    TLog::DestroyInstance();
    ReleaseGlobalVars();
  } catch (...) {
  }
}
}  // namespace

void SetSettingsReady(bool Ready) { SettingsReady = Ready; }

extern "C" {

// Init does not use Guard, because a failure here must also reach the host's callback with code
// -9999, as the contract states.
TP_FISCAL_EXPORT uint8_t Init(uint32_t AppHandle, TMsgCallback Callback) {
  // Builds a temporary handler only to send the one message. It does nothing without a callback
  // and swallows any exception from the callback.
  auto report = [Callback](const char* msg) {
    if (!Callback) return;
    try {
      TErrMsgHandler(Callback).OnError(msg, -9999);
    } catch (...) {
    }
  };
  try {
    StartLibrary();
    if (!FiscalDriverClass) throw std::logic_error("no register class is registered");
    // The new object is created while the earlier one still exists. If creation or hook setup
    // raises, the earlier object and handler stay in place.
    std::unique_ptr<TAbstartctFiscal> driver = FiscalDriverClass(AppHandle);
    if (!driver) throw std::logic_error("the register object was not created");
    std::unique_ptr<TErrMsgHandler> handler;
    // Without a callback, no handler exists and no OnError hook is installed.
    if (Callback) {
      handler = std::make_unique<TErrMsgHandler>(Callback);
      // The raw pointer stays valid after handler.release() below, because release keeps the same
      // object.
      driver->SetOnError([h = handler.get()](const std::string& Msg, int32_t Error) { h->OnError(Msg, Error); });
    }
    // A repeated Init replaces the earlier object. Only FreeDriver runs here: nothing between it
    // and the two releases can raise, so the globals never hold a half-set pair.
    FreeDriver();
    FiscalDriver = driver.release();
    ErrMsgHandler = handler.release();
    return 1;
  } catch (const std::exception& e) {
    LogFailure("Init", e.what());
    report(e.what());
  } catch (...) {
    LogFailure("Init", "unknown exception");
    report("unknown exception");
  }
  return 0;
}

TP_FISCAL_EXPORT uint8_t DeInit() {
  // Only an exception from Disconnect makes the answer 0, and the object is freed either way.
  // Disconnect's returned value is not used. Without a register object, Driver() raises inside the
  // inner try, so the answer is 0.
  return Guard("DeInit", uint8_t{0}, [] {
    bool ok = true;
    try {
      Driver().Disconnect();
    } catch (...) {
      ok = false;
    }
    FreeDriver();
    return B(ok);
  });
}

TP_FISCAL_EXPORT uint8_t LoadSettings(const char16_t* Json, int32_t Len) {
  return Guard("LoadSettings", uint8_t{0}, [&] {
    // The literal is typed uint8_t so both return statements agree for lambda type deduction.
    if (!SettingsReady) return uint8_t{1};
    // TextArg cuts Json to Len units first. A false from LoadFiscalSettings answers 0 and leaves
    // the old settings in place. A raise (a member of the wrong kind, an unreadable file) also
    // answers 0 through Guard.
    return B(LoadFiscalSettings(Driver(), TextArg(Json, Len), HostProgramPath()));
  });
}

TP_FISCAL_EXPORT uint8_t Connect(int32_t MaxCount) {
  return Guard("Connect", uint8_t{0}, [&] { return B(Driver().Connect(MaxCount)); });
}

TP_FISCAL_EXPORT uint8_t Disconnect() {
  return Guard("Disconnect", uint8_t{0}, [] { return B(Driver().Disconnect()); });
}

TP_FISCAL_EXPORT uint8_t OpenCheck(uint8_t ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                   int32_t ReceiptNo, const char16_t* ReceiptTitle, int32_t ReceiptTitleLen) {
  return Guard("OpenCheck", uint8_t{0}, [&] {
    // Any nonzero byte counts as true.
    return B(Driver().OpenCheck(ReceiptFiscal != 0, ReceiptType, MeanOfPayment, ReceiptNo,
                                TextArg(ReceiptTitle, ReceiptTitleLen)));
  });
}

#ifndef TP_FISCAL_EARLIER_FORM
// Compiled only without TP_FISCAL_EARLIER_FORM. With that macro the library lacks this export and
// the two date-time exports, matching the earlier 39-function form.
TP_FISCAL_EXPORT uint8_t OpenReceipt(uint8_t ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                     const char16_t* Param, int32_t ParamLen) {
  return Guard("OpenReceipt", uint8_t{0}, [&] {
    // Kept in a local so the pointer from Arg stays valid during the driver call. Empty or
    // unparsable text reaches the driver as null.
    const TJsonReply param = JsonArg(Param, ParamLen);
    return B(Driver().OpenReceipt(ReceiptFiscal != 0, ReceiptType, MeanOfPayment, Arg(param)));
  });
}
#endif

TP_FISCAL_EXPORT uint8_t RegisterOperation(const char16_t* Name, int32_t NameLen, double Price, double Quantity,
                                           int32_t Department, const char16_t* Param, int32_t ParamLen) {
  return Guard("RegisterOperation", uint8_t{0}, [&] {
    const TJsonReply param = JsonArg(Param, ParamLen);
    return B(Driver().RegisterOperation(TextArg(Name, NameLen), Price, Quantity, Department, Arg(param)));
  });
}

TP_FISCAL_EXPORT uint8_t PrintString(const char16_t* Str, int32_t Len, uint8_t Bold) {
  // The export always passes true as the driver's third argument.
  return Guard("PrintString", uint8_t{0}, [&] { return B(Driver().PrintString(TextArg(Str, Len), Bold != 0, true)); });
}

TP_FISCAL_EXPORT uint8_t CloseCheck(double Summ) {
  return Guard("CloseCheck", uint8_t{0}, [&] { return B(Driver().CloseCheck(Summ)); });
}

TP_FISCAL_EXPORT uint8_t CancelCheck() {
  return Guard("CancelCheck", uint8_t{0}, [] { return B(Driver().CancelCheck()); });
}

TP_FISCAL_EXPORT uint8_t CutPaper() {
  return Guard("CutPaper", uint8_t{0}, [] { return B(Driver().CutPaper()); });
}

TP_FISCAL_EXPORT uint8_t IsFiscalReady() {
  return Guard("IsFiscalReady", uint8_t{0}, [] { return B(Driver().IsFiscalReady()); });
}

TP_FISCAL_EXPORT uint8_t XReport() {
  return Guard("XReport", uint8_t{0}, [] { return B(Driver().XReport()); });
}

TP_FISCAL_EXPORT uint8_t ZReport(int32_t Dst) {
  return Guard("ZReport", uint8_t{0}, [&] { return B(Driver().ZReport(Dst)); });
}

TP_FISCAL_EXPORT uint8_t ShowProperties() {
  return Guard("ShowProperties", uint8_t{0}, [] { return B(Driver().ShowProperties()); });
}

TP_FISCAL_EXPORT uint8_t CashIncome(double Summa) {
  return Guard("CashIncome", uint8_t{0}, [&] { return B(Driver().CashIncome(Summa)); });
}

TP_FISCAL_EXPORT uint8_t CashOutcome(double Summa) {
  return Guard("CashOutcome", uint8_t{0}, [&] { return B(Driver().CashOutcome(Summa)); });
}

TP_FISCAL_EXPORT int32_t GetSmallXReport(char16_t* Buf, int32_t BufLen) {
  // CopyReply writes nothing and answers 0 when the driver gives no object. A longer reply is cut
  // to BufLen units.
  return Guard("GetSmallXReport", int32_t{0}, [&] { return CopyReply(Driver().GetSmallXReport(), Buf, BufLen); });
}

TP_FISCAL_EXPORT int32_t GetXReport(char16_t* Buf, int32_t BufLen) {
  return Guard("GetXReport", int32_t{0}, [&] { return CopyReply(Driver().GetXReport(), Buf, BufLen); });
}

TP_FISCAL_EXPORT int32_t GetLastDocData(char16_t* Buf, int32_t BufLen) {
  return Guard("GetLastDocData", int32_t{0}, [&] { return CopyReply(Driver().GetLastDocData(), Buf, BufLen); });
}

TP_FISCAL_EXPORT int32_t OpenShift(const char16_t* Descr, int32_t Len) {
  // -1 comes only from a raise. The driver's own values, including 0 or less for "not opened",
  // pass through unchanged.
  return Guard("OpenShift", int32_t{-1}, [&] { return Driver().OpenShift(TextArg(Descr, Len)); });
}

TP_FISCAL_EXPORT int32_t GetLastDocNumber() {
  return Guard("GetLastDocNumber", int32_t{-1}, [] { return Driver().GetLastDocNumber(); });
}

TP_FISCAL_EXPORT int32_t GetPaperWidth() {
  return Guard("GetPaperWidth", int32_t{-1}, [] { return Driver().GetPaperWidth(); });
}

TP_FISCAL_EXPORT uint8_t CutPaperAfterClose() {
  // The export's name differs from the driver method it calls, GetCutPaperAfterClose.
  return Guard("CutPaperAfterClose", uint8_t{0}, [] { return B(Driver().GetCutPaperAfterClose()); });
}

TP_FISCAL_EXPORT uint8_t OpenCashBox(int32_t CashBoxIndex) {
  return Guard("OpenCashBox", uint8_t{0}, [&] { return B(Driver().OpenCashBox(CashBoxIndex)); });
}

TP_FISCAL_EXPORT int32_t GetFullStatus(char16_t* Buf, int32_t BufLen) {
  return Guard("GetFullStatus", int32_t{0}, [&] { return CopyReply(Driver().GetFullStatus(), Buf, BufLen); });
}

TP_FISCAL_EXPORT uint8_t SendDigitalReceipt(const char16_t* EMailOrPhone, int32_t Len) {
  return Guard("SendDigitalReceipt", uint8_t{0}, [&] {
    TAbstartctFiscal& d = Driver();
    // A register outside the online-register law answers 1 without seeing the address. If Is54FZ
    // raises, the answer is 0.
    if (!d.Is54FZ()) return uint8_t{1};
    return B(d.SendDigitalReceipt(TextArg(EMailOrPhone, Len)));
  });
}

TP_FISCAL_EXPORT uint8_t Is54FZ() {
  return Guard("Is54FZ", uint8_t{0}, [] { return B(Driver().Is54FZ()); });
}

TP_FISCAL_EXPORT uint8_t IsConnected() {
  return Guard("IsConnected", uint8_t{0}, [] { return B(Driver().IsConnected()); });
}

TP_FISCAL_EXPORT int32_t GetSmallOFDData(char16_t* Buf, int32_t BufLen) {
  return Guard("GetSmallOFDData", int32_t{0}, [&] { return CopyReply(Driver().GetSmallOFDData(), Buf, BufLen); });
}

TP_FISCAL_EXPORT int32_t GetOFDData(char16_t* Buf, int32_t BufLen) {
  return Guard("GetOFDData", int32_t{0}, [&] { return CopyReply(Driver().GetOFDData(), Buf, BufLen); });
}

TP_FISCAL_EXPORT int32_t GetTables(int32_t Types, char16_t* Buf, int32_t BufLen) {
  return Guard("GetTables", int32_t{0}, [&] { return CopyReply(Driver().GetTables(Types), Buf, BufLen); });
}

TP_FISCAL_EXPORT uint8_t SetTerminlDefaultSettings() {
  return Guard("SetTerminlDefaultSettings", uint8_t{0}, [] { return B(Driver().SetTerminlDefaultSettings()); });
}

TP_FISCAL_EXPORT uint8_t SetCashierName(const char16_t* CashierName, int32_t Len) {
  return Guard("SetCashierName", uint8_t{0},
               [&] { return B(Driver().SetCashierName(TrimText(TextArg(CashierName, Len)))); });
}

TP_FISCAL_EXPORT uint8_t SetDefaultFont(int32_t FontId) {
  return Guard("SetDefaultFont", uint8_t{0}, [&] { return B(Driver().SetDefaultFont(FontId)); });
}

TP_FISCAL_EXPORT uint8_t ReceiptBufferOpen() {
  return Guard("ReceiptBufferOpen", uint8_t{0}, [] { return B(Driver().ReceiptBufferOpen()); });
}

TP_FISCAL_EXPORT uint8_t ReceiptBufferOpenEx(const char16_t* Params, int32_t Len) {
  return Guard("ReceiptBufferOpenEx", uint8_t{0}, [&] {
    const TJsonReply params = JsonArg(Params, Len);
    return B(Driver().ReceiptBufferOpenEx(Arg(params)));
  });
}

TP_FISCAL_EXPORT uint8_t ReceiptBufferClose() {
  return Guard("ReceiptBufferClose", uint8_t{0}, [] { return B(Driver().ReceiptBufferClose()); });
}

TP_FISCAL_EXPORT uint8_t AddBankAgentData(const char16_t* Data, int32_t Len) {
  return Guard("AddBankAgentData", uint8_t{0}, [&] {
    const TJsonReply data = JsonArg(Data, Len);
    return B(Driver().AddBankAgentData(Arg(data)));
  });
}

#ifndef TP_FISCAL_EARLIER_FORM
TP_FISCAL_EXPORT int32_t GetDateTime(char16_t* Buf, int32_t BufLen) {
  return Guard("GetDateTime", int32_t{0}, [&] {
    const TDateTime value = Driver().GetDateTime();
    // A value of 0 is taken as "no clock". A non-finite value, or one whose magnitude reaches
    // kMaxDateTime, also answers 0 and leaves Buf untouched.
    if (value == 0 || !std::isfinite(value) || std::fabs(value) >= kMaxDateTime) return int32_t{0};
    // The full text has 19 units. With BufLen 10, for example, only the "yyyy-mm-dd" part is
    // copied and the answer is 10.
    return CopyReplyText(platform::Utf8ToUtf16(FormatFiscalDateTime(value)), Buf, BufLen);
  });
}

TP_FISCAL_EXPORT uint8_t SetDateTime(const char16_t* Value, int32_t Len) {
  return Guard("SetDateTime", uint8_t{0}, [&] {
    TDateTime value = 0;
    // Text that does not parse, or that parses to 0, answers 0 before the driver is called. For
    // example, "1899-12-30" is day 0 and is refused.
    if (!ParseFiscalDateTime(TextArg(Value, Len), &value) || value == 0) return uint8_t{0};
    return B(Driver().SetDateTime(value));
  });
}
#endif

}  // extern "C"

// The exports keep the shapes the host binds them with.
static_assert(std::is_same_v<decltype(&Init), TFiscalInit>);
static_assert(std::is_same_v<decltype(&DeInit), TFiscalDeInit>);
static_assert(std::is_same_v<decltype(&LoadSettings), TFiscalLoadSettings>);
static_assert(std::is_same_v<decltype(&Connect), TFiscalConnect>);
static_assert(std::is_same_v<decltype(&OpenCheck), TFiscalOpenCheck>);
static_assert(std::is_same_v<decltype(&RegisterOperation), TFiscalRegisterOperation>);
static_assert(std::is_same_v<decltype(&PrintString), TFiscalPrintString>);
static_assert(std::is_same_v<decltype(&CloseCheck), TFiscalCloseCheck>);
static_assert(std::is_same_v<decltype(&ZReport), TFiscalZReport>);
static_assert(std::is_same_v<decltype(&CashIncome), TFiscalCashIncome>);
// GetXReport stands for the shared reply shape that the other Get exports also use.
static_assert(std::is_same_v<decltype(&GetXReport), TFiscalGetReply>);
static_assert(std::is_same_v<decltype(&OpenShift), TFiscalOpenShift>);
static_assert(std::is_same_v<decltype(&GetLastDocNumber), TFiscalGetLastDocNumber>);
static_assert(std::is_same_v<decltype(&OpenCashBox), TFiscalOpenCashBox>);
static_assert(std::is_same_v<decltype(&SendDigitalReceipt), TFiscalSendDigitalReceipt>);
static_assert(std::is_same_v<decltype(&GetTables), TFiscalGetTables>);
static_assert(std::is_same_v<decltype(&SetCashierName), TFiscalSetCashierName>);
static_assert(std::is_same_v<decltype(&SetDefaultFont), TFiscalSetDefaultFont>);
static_assert(std::is_same_v<decltype(&ReceiptBufferOpenEx), TFiscalReceiptBufferOpenEx>);
static_assert(std::is_same_v<decltype(&AddBankAgentData), TFiscalAddBankAgentData>);
#ifndef TP_FISCAL_EARLIER_FORM
// These three checks exist only in the later form, alongside the three exports they check.
static_assert(std::is_same_v<decltype(&OpenReceipt), TFiscalOpenReceipt>);
static_assert(std::is_same_v<decltype(&GetDateTime), TFiscalGetReply>);
static_assert(std::is_same_v<decltype(&SetDateTime), TFiscalSetDateTime>);
#endif

}  // namespace tp
