/*
 * Connects a host's JSON requests to a TUSCMicroModuleClass held in FModule. InitLibrary, or
 * InitFromDevices with settings read from Devices.ini, creates the module, gives it its path,
 * terminal ID and message callback, and initialises it. Run maps a method name to one module call
 * and puts that call's JSON into Reply. Deinit drops the module. BeforeExec and AfterExec log
 * request and result texts with long digit runs masked.
 */
#include "microbridge/microbridge.h"

#include <regex>

#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"

namespace tp::microbridge {
namespace {

// Card numbers of 13 to 19 digits in a logged text, masked.
std::string MaskCardNumbers(const std::string& Text) {
  // Any run of 13 to 19 digits matches, whether or not it is a card number; a 20-digit run is cut,
  // masking its first 19 digits.
  static const std::regex kPan("[0-9]{13,19}");
  std::string out;
  auto begin = std::sregex_iterator(Text.begin(), Text.end(), kPan);
  // Marks the end of the text already copied: each match appends the plain text since the last
  // match, then the masked match.
  size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out += Text.substr(at, static_cast<size_t>(it->position()) - at);
    out += card::MaskPAN(it->str());
    at = static_cast<size_t>(it->position() + it->length());
  }
  // Appends the tail after the last match; text with no match comes back unchanged.
  return out + Text.substr(at);
}

// A string pay_id is taken as it is, and a missing or null one gives an empty text. Any other
// value is written back as JSON text, so [1,2] becomes "[1,2]".
std::string PayIdText(const nlohmann::json& Req) {
  auto it = Req.find("pay_id");
  if (it == Req.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  return JsonWrite(*it, JsonOrder::Name, false);
}

}  // namespace

bool TMicrobridge::InitLibrary(const nlohmann::json& Settings, TOnPosMessage OnMsg) {
  // Bad settings return false before a module is made, so any module created earlier stays in
  // place.
  if (!Settings.is_object() || JsonGetString(Settings, "MMPath").empty() ||
      JsonGetString(Settings, "TerminalID").empty())
    return false;
  // Replaces, and so destroys, any module from an earlier call.
  FModule = std::make_unique<TUSCMicroModuleClass>();
  TLog& log = TLog::GetInstance();
  log.SetLogName("Microbridge");
  log.Add("=====Инициализация библиотеки работы с POS-терминалами UCS=====");
  FModule->SetMMPath(JsonGetString(Settings, "MMPath"));
  FModule->SetTerminalID(JsonGetString(Settings, "TerminalID"));
  FModule->SetOnMsg(OnMsg);
  const bool ok = FModule->Init();
  // The debug flag is applied even when Init fails.
  log.SetDebugLog(JsonGetBool(Settings, "DebugLog"));
  return ok;
}

bool TMicrobridge::InitFromDevices(TOnPosMessage OnMsg) {
  const std::string ini = GlobalVars().ConfigPath + "Devices.ini";
  const nlohmann::json s = {{"SettFile", ini},
                            {"TerminalID", ReadIniString(ini, "POSCardTerminal", "TerminalID", "0000000")},
                            {"DebugLog", ReadIniBool(ini, "POSCardTerminal", "DebugLog", true)},
                            {"MMPath", ReadIniString(ini, "POSCardTerminal", "MMPath", "/opt/ucs/")}};
  return InitLibrary(s, OnMsg);
}

void TMicrobridge::BeforeExec(const std::string& RequestText) {
  TLog::GetInstance().Add("[Exec] [Command] [" + MaskCardNumbers(RequestText) + "]", lmDebug);
}

void TMicrobridge::AfterExec(const std::string& BufferText) {
  TLog::GetInstance().Add("[Exec] [Result] [" + MaskCardNumbers(BufferText) + "]", lmDebug);
}

bool TMicrobridge::Run(const std::string& Method, const nlohmann::json& Request, nlohmann::json& Reply) {
  if (!FModule) {
    // The return value tells whether the method was handled. Without a module, check_connect is
    // reported as not handled, while other methods get a refused reply.
    if (Method == "check_connect") return false;
    card::SetResult(Reply, kCardRcRefused, "The library is not started");
    return true;
  }
  TUSCMicroModuleClass& m = *FModule;
  if (Method == "pay") {
    Reply = m.CreatePay(JsonGetDouble(Request, "Amount"), PayIdText(Request));
  } else if (Method == "smallreport") {
    Reply = m.GetSmallReport();
  } else if (Method == "fullreport") {
    Reply = m.GetFullReport();
  } else if (Method == "receiptcopy") {
    Reply = m.ReceiptCopy(JsonGetString(Request, "rrn"));
  } else if (Method == "closeshift") {
    Reply = m.CloseShift();
  } else if (Method == "emergencycancel") {
    Reply = m.EmergencyCancel(Request);
  } else if (Method == "cancel") {
    Reply = m.Cancel(Request);
  } else if (Method == "return") {
    Reply = m.Return(Request);
  } else {
    // An unknown method leaves Reply untouched.
    return false;
  }
  return true;
}

void TMicrobridge::Deinit() {
  // Makes a second Deinit a no-op, so the unload line is logged once.
  if (!FModule) return;
  FModule.reset();
  TLog::GetInstance().Add("=====Выгрузка библиотеки работы с POS-терминалами UCS=====");
}

}  // namespace tp::microbridge
