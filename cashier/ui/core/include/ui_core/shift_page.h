#pragma once
// What the shift page shows, computed from given figures: shift and cash
// sums of the database and the register, the agent balance, the fiscal
// data operator status and which rows of the two grids are visible.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/money.h"
#include "foundation/sqlite_records.h"
#include "operations/fiscal_connector.h"
#include "ui_core/desk_context.h"

namespace tp {

class TCashProcessor;

// Money in the currency form: rounded to two decimals, thousands grouped,
// "." as decimal separator, the rouble sign after ("1 234.50 ₽").
std::string FormatCurrency(Money amount);

// Payments and cash of one account or of all accounts.
struct TCashFigures {
  Money Amount, StartCashSumm, EndCashSumm;
};

struct TShiftInputs {
  bool ShiftOpen = false;
  TCashFigures Total, A406, A407, A408;
  nlohmann::json SmallXReport = nlohmann::json::object();  // "cash_in_kkm", "total_shift_amount"
  int FRIndex = kNoRegister;  // the register table's row, asked for its capabilities
};

struct TShiftFigures {
  Money SummInShift, SummInShiftAll, ShiftAmount407, ShiftAmount408, ShiftAmount406;
  Money SummInShiftKKM, KKMBDDiff;
  bool ShiftDiffRed = false;
  Money CashBD, CashBDAll, CashKKM, CashBDKKMDiff, Cash407, Cash408, Cash406;
  // The drawer's difference shown as the shift's: red where the texts differ.
  bool CashDiffRed = false;
  bool Cash406Exist = false;  // the "406" lines and the all-accounts totals are shown
  std::string LogLine;        // for the log "Cash"
};

TShiftFigures ComputeShiftFigures(const TShiftInputs& in);

// A currency member of a reply; absent or unreadable: 0.
Money JsonMoney(const nlohmann::json& obj, const char* name);

// The register's drawer and shift takings as the host stores them with the
// shift: those of its short X report; where a fiscal server keeps the shift
// (its plug-in reports none), the books' own figures without account "406",
// which are the receipts the server's shift holds and what the shift page
// shows for the register.
struct TRegisterFigures {
  Money Cash, Amount;
};
TRegisterFigures StoredRegisterFigures(const nlohmann::json& small_x_report, TCashProcessor& cash);

struct TAgentBalanceView {
  std::string SummaryText, BalanceText, CreditText;
  bool Red = false;
  bool UpperAgentShort = false;  // the summary tells the upper agent's shortage
};
TAgentBalanceView ComputeAgentBalance(Money balance, Money credit, Money main_balance);

struct TOFDStatusView {
  bool Visible = false;
  std::string Heading, CountText, TimeText;
  bool TimeVisible = false;
  bool Red = false;
};
// `is54fz`: the register works under the online-register law; `status`: the
// register's short operator status (null when it could not be read).
// Hidden where the fiscal server keeps the shift (it talks to the operator).
TOFDStatusView ComputeOFDStatus(bool is54fz, const TFRCaps& caps, const nlohmann::json& status,
                                std::chrono::system_clock::time_point now);
// The same for the register of a row of the register table.
TOFDStatusView ComputeOFDStatus(bool is54fz, int fr_index, const nlohmann::json& status,
                                std::chrono::system_clock::time_point now);

// Visible rows of the shift page's grids ("received" and "cash" panels)
// from the first captions of their rows.
struct TShiftRowsVisibility {
  std::vector<bool> Received, Cash;
  bool CashButtons = true;
};
// Without a register the register's rows are hidden.
TShiftRowsVisibility ComputeShiftRowsVisibility(const std::vector<std::string>& received_captions,
                                                const std::vector<std::string>& cash_captions, bool cut_data,
                                                const TFRCaps& caps);
TShiftRowsVisibility ComputeShiftRowsVisibility(const std::vector<std::string>& received_captions,
                                                const std::vector<std::string>& cash_captions, bool cut_data,
                                                int fr_index);

// Takings of a shift per means of payment: one row per means, `Mean` the
// means' id (its grid row is Mean - 1), `Name` empty for a means not in
// "cash_means".
struct TPayRow {
  int Mean = 0;
  std::string Name;
  Money Sum;
};
// Reads them from the cash database file; no rows on any failure (logged).
std::vector<TPayRow> ReadShiftPays(const std::string& cash_db, int shift_id);

// A flag of the table "settings": a number (0 false, any other true) or
// "true"/"false" in any letter case; anything else false.
bool SettingFlag(const std::string& value);
// The cashier's Use406Services from the setting "use_406_services" (trimmed "1").
void UpdateSrv406Enable(const TDeskContext& ctx);

// A local date and time as days from 30.12.1899.
TDateTime ToLocalDateTime(std::chrono::system_clock::time_point t);

// The wait window and the message pump, both optional.
struct TWaitHooks {
  std::function<void(const std::string&)> ShowWait;
  std::function<void()> HideWait;
  std::function<void()> Pump;
};

// Register steps of the shift page, each inside Connect ... Disconnect of
// the fiscal connector.
// The register's short X report; an empty object when refused.
void UpdateSmallKKMXReport(nlohmann::json* small_x_report);
// Opens the register's shift: its number, 0 when refused or not connected.
int OpenKKMShift();
// The register clock; 0 when unavailable.
TDateTime GetKKMDateTime();
// The time for the register clock: the daytime server's time (local), or
// the computer clock when the server failed or is less than an hour off.
TDateTime RegisterClockTime(std::optional<std::chrono::system_clock::time_point> server,
                            std::chrono::system_clock::time_point now);
// Sets the register clock (twice) to the daytime server's time of
// "Settings.ini" [Options] "ServerNTP", as RegisterClockTime chooses it.
void SetKKMDateTime(const TDeskContext& ctx, const TWaitHooks& hooks,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Opens the shift in the register (unless `use_register` is off) and then in
// the cash database, whatever the register answered; refreshes the X report
// and, for the Alfa-Project register with "kkm_mstar", the register clock
// when it is behind today's date. Logs the line and answers the register's
// shift number. While a payment's receipt waits for the register nothing is
// opened (the box shown) and the answer is -1.
int OpenShiftSteps(const TDeskContext& ctx, TCashProcessor& cash, nlohmann::json* small_x_report, bool use_register,
                   const TWaitHooks& hooks);

}  // namespace tp
