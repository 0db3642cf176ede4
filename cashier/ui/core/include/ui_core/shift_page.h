#pragma once
// What the shift page shows, computed from given figures: shift and cash
// sums of the database and the register, the agent balance, the fiscal
// data operator status and which rows of the two grids are visible.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/money.h"

namespace tp {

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
  int FRIndex = 3;
};

struct TShiftFigures {
  Money SummInShift, SummInShiftAll, ShiftAmount407, ShiftAmount408, ShiftAmount406;
  Money SummInShiftKKM, KKMBDDiff;
  bool ShiftDiffRed = false;
  Money CashBD, CashBDAll, CashKKM, CashBDKKMDiff, Cash407, Cash408, Cash406;
  bool Cash406Exist = false;  // the "406" lines and the all-accounts totals are shown
  std::string LogLine;        // for the log "Cash"
};

TShiftFigures ComputeShiftFigures(const TShiftInputs& in);

// A currency member of a reply; absent or unreadable: 0.
Money JsonMoney(const nlohmann::json& obj, const char* name);

struct TAgentBalanceView {
  std::string SummaryText, BalanceText, CreditText;
  bool Red = false;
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
TOFDStatusView ComputeOFDStatus(bool is54fz, int fr_index, const nlohmann::json& status,
                                std::chrono::system_clock::time_point now);

// Visible rows of the shift page's grids ("received" and "cash" panels)
// from the first captions of their rows.
struct TShiftRowsVisibility {
  std::vector<bool> Received, Cash;
  bool CashButtons = true;
};
TShiftRowsVisibility ComputeShiftRowsVisibility(const std::vector<std::string>& received_captions,
                                                const std::vector<std::string>& cash_captions, bool cut_data,
                                                int fr_index);

}  // namespace tp
