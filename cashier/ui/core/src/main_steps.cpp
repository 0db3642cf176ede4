/*
 * Start-up and status steps for the main window, written as free functions over the register
 * connector, the cash processor, settings storage and INI files. Most steps log exceptions and
 * return defaults. Each one that opens a register connection closes it again, and ReadOFDStatus
 * closes only the connection it opened itself. The steps return plain structures, and the Compute
 * functions turn them into what is shown.
 */
#include "ui_core/main_steps.h"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>

#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/ui_services.h"
#include "platform/process.h"
#include "ui_core/main_controller.h"

namespace tp {

namespace {

TCashFigures ToFigures(const TCashInfo& i) { return {i.Amount, i.StartCashSumm, i.EndCashSumm}; }

}  // namespace

bool InitRegister(TFiscalPluginConnector& fiscal, int index, const std::string& cashier_name) {
  // Init failure returns false without a log entry.
  if (!fiscal.Init(index)) return false;
  if (!fiscal.Connect()) {
    TLog::GetInstance().Add("Не удалось подключится к ККМ для установки имени кассира в ККМ", lmWarning);
    return false;
  }
  bool ok = fiscal.SetCashierName(cashier_name);
  if (!ok) TLog::GetInstance().Add("Не удалось установить имя кассира в ККМ", lmWarning);
  // The connection is closed whether or not the name was set.
  fiscal.Disconnect();
  return ok;
}

bool CheckCertificate(const TGlobalVars& g) {
  std::error_code ec;
  // An error while checking counts as a missing certificate.
  if (std::filesystem::exists(g.CertFile, ec)) return true;
  const std::string enroller = g.AppPath + "Enroller";
  // The enroller is offered only when the file exists and is executable.
  const bool installed = ::access(enroller.c_str(), X_OK) == 0;
  std::string text = "Не найден сертификат точки:\r\n" + g.CertFile + "\r\n";
  text += installed ? "Будет запущена программа регистрации точки."
                    : "Зарегистрируйте точку программой регистрации Enroller и запустите программу снова.";
  TLog::GetInstance().Add("[TMainForm.FormCreate] Не найден сертификат [" + g.CertFile + "]", lmError);
  if (IUIServices* ui = UIServices()) ui->Notify(text, "Ошибка", kMbOk | kMbIconError);
  if (installed) {
    std::vector<std::string> argv = {enroller};
    if (g.DevMode) argv.push_back("-dev");
    if (platform::StartDetached(argv) != 0)
      TLog::GetInstance().Add("[TMainForm.FormCreate] Не удалось запустить " + enroller, lmError);
  }
  // Always false when the certificate is missing, even after the enroller starts, so the caller
  // must not go on.
  return false;
}

void ReadTerminalSettings(TCashierGlobalVar& v, const std::string& terminal_ini) {
  try {
    v.PointNum = GetSettingInt("point_num", 0, "information_terminal");
    struct {
      const char* key;
      std::string* value;
    } texts[] = {{"operator_name", &v.OperatorName}, {"operator_INN", &v.OperatorINN},
                 {"operator_address", &v.OperatorAddress}, {"agent_name", &v.AgentName},
                 {"agent_INN", &v.AgentINN}, {"agent_address", &v.AgentAddress},
                 {"agent_phone", &v.AgentPhone}, {"agent_doc_num", &v.AgentDocNum},
                 {"agent_doc_date", &v.AgentDocDate}, {"point_address", &v.PointAddress},
                 {"service_phone", &v.ServicePhone}};
    // An exception stops all reading at that point and leaves the remaining fields unchanged.
    for (auto& t : texts) *t.value = GetSettingValue(t.key, "", "information_terminal");
    struct {
      const char* key;
      bool* value;
    } flags[] = {{"small_сheck", &v.SmallCheck}, {"check_delete_broken_pay", &v.CheckDeleteBrokenPay},
                 {"dublicat_pay", &v.DublicatPay}, {"kkm_mstar", &v.KKMMStar}};
    // Flags are read from the "settings" section and default to "0".
    for (auto& f : flags) *f.value = SettingFlag(GetSettingValue(f.key, "0", "settings"));
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.FormShow] " + std::string(e.what()), lmError);
  }
  // The INI is written even after a failed read, with whatever values the fields then hold.
  WriteIniInteger(terminal_ini, "Terminal", "point_num", v.PointNum);
  WriteIniString(terminal_ini, "Terminal", "agent_name", v.AgentName);
  WriteIniString(terminal_ini, "Terminal", "agent_INN", v.AgentINN);
  WriteIniString(terminal_ini, "Terminal", "agent_doc_num", v.AgentDocNum);
  WriteIniString(terminal_ini, "Terminal", "point_address", v.PointAddress);
}

bool SeparatedBalanceShown(const TGlobalVars& g) {
  return ReadIniBool(g.ConfigPath + "Settings.ini", "Options", "SeparatedBalance", false);
}

bool CardPayConfigured(const TGlobalVars& g) {
  return ReadIniBool(g.ConfigPath + "Settings.ini", "POSCardTerminal", "POSCardEnabled", false);
}

TShiftLayout ReadShiftLayout(const TGlobalVars& g, const TCashierGlobalVar& v) {
  TShiftLayout l;
  l.FRIndex = TFiscalPluginConnector::ConfiguredIndex(g.FiscalIni);
  const std::string section = TFiscalPluginConnector::GetSectionName(l.FRIndex);
  // CutData is read only when the configured index names a section, and defaults to false.
  l.CutData = !section.empty() && ReadIniBool(g.FiscalIni, section, "CutData", false);
  l.ShowSetDateTime = v.KKMMStar;
  return l;
}

TShiftInputs GatherShiftInputs(TCashProcessor* cash, const nlohmann::json& small_x_report, const TGlobalVars& g) {
  TShiftInputs in;
  // These two fields are set even with no cash processor. All other figures then keep their
  // defaults.
  in.SmallXReport = small_x_report;
  in.FRIndex = TFiscalPluginConnector::ConfiguredIndex(g.FiscalIni);
  if (cash) {
    try {
      const TRegisterFigures kkm = StoredRegisterFigures(small_x_report, *cash);
      // Register cash is stored first, so the account and total figures read next include it.
      cash->UpdateKKMCash(kkm.Cash, kkm.Amount);
      in.A406 = ToFigures(cash->GetAccountCashInfo("406"));
      in.ShiftOpen = cash->ShiftOpened();
      in.Total = ToFigures(cash->TotalCashInfo());
      in.A407 = ToFigures(cash->GetAccountCashInfo("407"));
      in.A408 = ToFigures(cash->GetAccountCashInfo("408"));
    } catch (const std::exception& e) {
      TLog::GetInstance().Add("[TMainForm.UpdateCashSumm] " + std::string(e.what()), lmError);
    }
  }
  return in;
}

TOFDStatusView ReadOFDStatus(TFiscalPluginConnector& fiscal, bool no_register,
                             std::chrono::system_clock::time_point now) {
  const TFRCaps caps = TFiscalPluginConnector::ConfiguredFRCaps();
  nlohmann::json status;
  bool failed = false;
  // The register is queried only for a 54-FZ register whose shift the server does not keep, and
  // only when a register is in use.
  if (fiscal.Is54FZ() && !caps.ServerKeepsShift && !no_register) {
    // The connection is opened here only when none existed, and only that connection is closed
    // afterwards.
    const bool connected_here = !fiscal.Connected() && fiscal.Connect();
    try {
      if (fiscal.Connected()) {
        auto r = fiscal.GetSmallOFDData();
        if (r) status = *r;
      }
    } catch (const std::exception& e) {
      TLog::GetInstance().Add("[TMainForm.UpdateOFDStatus] [" + std::string(e.what()) + "]", lmError);
      failed = true;
    }
    if (connected_here) fiscal.Disconnect();
  }
  TOFDStatusView view = ComputeOFDStatus(fiscal.Is54FZ(), caps, status, now);
  // A failed query changes only the heading, and only when the status is visible.
  if (failed && view.Visible) view.Heading = "Ошибка получения статуса обмена с ОФД";
  return view;
}

TAgentBalanceView ReadAgentBalance() {
  auto value = [](const char* key) {
    try {
      bool ok = false;
      Money m = Money::Parse(GetSettingValue(key, "0", "information_terminal"), &ok);
      // Unparseable or unreadable values count as zero.
      return ok ? m : Money();
    } catch (const std::exception&) {
      return Money();
    }
  };
  TAgentBalanceView v = ComputeAgentBalance(value("balance"), value("credit"), value("main_balance"));
  // Before the server has told the balance there is no figure to colour.
  bool known = true;
  try {
    // Balance counts as known when the server has stored either balance or credit. A read error
    // counts as unknown.
    known = !GetSettingValue("balance", "", "information_terminal").empty() ||
            !GetSettingValue("credit", "", "information_terminal").empty();
  } catch (const std::exception&) {
    known = false;
  }
  if (!known) {
    v.SummaryText = v.BalanceText = v.CreditText = "нет данных";
    v.Red = false;
    v.UpperAgentShort = false;
  }
  return v;
}

std::string ShiftOpenTimeText(double shift_open_time) {
  // A local date and time counted in days from 30.12.1899.
  std::time_t t = static_cast<std::time_t>(std::llround((shift_open_time - 25569.0) * 86400.0));
  std::tm lt{};
  gmtime_r(&t, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &lt);
  return buf;
}

std::vector<std::string> DeleteOldLogsBySettings(const TGlobalVars& g, std::chrono::system_clock::time_point now) {
  const std::string settings = g.ConfigPath + "Settings.ini";
  // Auto-deletion is on by default. The age defaults to 365 days and is clamped inside
  // DeleteOldLogs.
  if (!ReadIniBool(settings, "Options", "LogsAutoDeleted", true)) return {};
  return DeleteOldLogs(g.LogPath, ReadIniInteger(settings, "Options", "LogsDay", 365), now);
}

}  // namespace tp
