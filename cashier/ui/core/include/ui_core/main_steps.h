#pragma once
// The main window's own steps without widgets: the register start, the
// certificate check, the point's settings, and what the shift page and the
// status bar show. The window calls them and shows the result.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "ui_core/shift_page.h"

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;

// Sets up register `index` and gives it the cashier's name (connecting and
// disconnecting); false when a step fails (logged).
bool InitRegister(TFiscalPluginConnector& fiscal, int index, const std::string& cashier_name);

// True when the point's certificate is there. Without it: logged, the box
// shown, and the Enroller of the program's folder started ("-dev" in dev
// mode) when it is installed; false, the program closes.
bool CheckCertificate(const TGlobalVars& g);

// Reads the point's details and flags from the settings into `v` and writes
// those the card terminal needs to `terminal_ini` [Terminal].
void ReadTerminalSettings(TCashierGlobalVar& v, const std::string& terminal_ini);

// "Settings.ini" [Options] "SeparatedBalance" of the configuration folder.
bool SeparatedBalanceShown(const TGlobalVars& g);
// "Settings.ini" [POSCardTerminal] "POSCardEnabled": card payment is to be bound.
bool CardPayConfigured(const TGlobalVars& g);

// What the shift page's layout depends on.
struct TShiftLayout {
  int FRIndex = kNoRegister;      // "Fiscal.ini" [Fiscal] "FRIndex"
  bool CutData = false;           // the register's section's "CutData"
  bool ShowSetDateTime = false;   // the register clock's menu item ("kkm_mstar")
};
TShiftLayout ReadShiftLayout(const TGlobalVars& g, const TCashierGlobalVar& v);

// The shift page's inputs: the cash session's books (`cash` may be null) and
// the register's short X report; the register's figures stored with the
// shift on the way.
TShiftInputs GatherShiftInputs(TCashProcessor* cash, const nlohmann::json& small_x_report, const TGlobalVars& g);

// The fiscal data operator's status, asked of the register (connected for
// it when not connected) unless `no_register`.
TOFDStatusView ReadOFDStatus(TFiscalPluginConnector& fiscal, bool no_register,
                             std::chrono::system_clock::time_point now);

// The agent's balance from the point's settings; "нет данных" before the
// server has told it.
TAgentBalanceView ReadAgentBalance();

// A shift's opening time (days from 30.12.1899, local) as "dd.mm.yyyy hh:mm".
std::string ShiftOpenTimeText(double shift_open_time);

// The old day folders of the logs as "Settings.ini" [Options] asks
// ("LogsAutoDeleted", "LogsDay"); answers the folders deleted.
std::vector<std::string> DeleteOldLogsBySettings(const TGlobalVars& g, std::chrono::system_clock::time_point now);

}  // namespace tp
