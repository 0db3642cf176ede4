#include "ui_core/shift_page.h"

#include <ctime>

#include "foundation/cashier_global_var.h"
#include "foundation/ini_helpers.h"

namespace tp {

namespace {

const Money kBalanceFloor = Money::FromUnits(500);
const Money kNoUpperAgent = Money::FromUnits(-999999999);

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The rows whose caption contains `text` hidden, the others shown.
void ShowRows(const std::vector<std::string>& captions, const char* text, std::vector<bool>& rows) {
  for (std::size_t i = 0; i < captions.size(); ++i) rows[i] = !Contains(captions[i], text);
}

void SetRows(const std::vector<std::string>& captions, const char* text, bool visible, std::vector<bool>& rows) {
  for (std::size_t i = 0; i < captions.size(); ++i)
    if (Contains(captions[i], text)) rows[i] = visible;
}

std::string PadTo(std::string s, std::size_t chars) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  if (n < chars) s.append(chars - n, ' ');
  return s;
}

}  // namespace

std::string FormatCurrency(Money amount) {
  Money rounded = Money::FromDouble(RoundTo2(amount.ToDouble()));
  std::string text = rounded.ToString(2);
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  std::string whole = text.substr(0, text.find('.')), frac = text.substr(text.find('.'));
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i && (whole.size() - i) % 3 == 0) grouped += ' ';
    grouped += whole[i];
  }
  return (negative ? "-" : "") + grouped + frac + " ₽";
}

Money JsonMoney(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return Money();
  auto it = obj.find(name);
  if (it == obj.end()) return Money();
  if (it->is_number()) return Money::FromDouble(it->get<double>());
  if (it->is_string()) return Money::Parse(it->get<std::string>());
  return Money();
}

TShiftFigures ComputeShiftFigures(const TShiftInputs& in) {
  TShiftFigures f;
  const Money kkm_cash = JsonMoney(in.SmallXReport, "cash_in_kkm");
  const Money kkm_amount = JsonMoney(in.SmallXReport, "total_shift_amount");
  const TCashFigures& c406 = in.A406;
  f.Cash406Exist = c406.Amount != Money() || c406.StartCashSumm != Money() || c406.EndCashSumm != Money();
  const bool own_total = in.FRIndex != 0 && in.FRIndex != 3;

  Money db_shift;
  if (in.ShiftOpen) {
    db_shift = in.Total.Amount - c406.Amount;
    f.SummInShift = db_shift;
    f.SummInShiftAll = db_shift + c406.Amount;
    f.ShiftAmount407 = in.A407.Amount;
    f.ShiftAmount408 = in.A408.Amount;
    f.ShiftAmount406 = c406.Amount;
  }
  f.SummInShiftKKM = own_total ? kkm_amount : db_shift;
  f.KKMBDDiff = own_total ? db_shift - kkm_amount : Money();
  const std::string db_text = FormatCurrency(f.SummInShift), kkm_text = FormatCurrency(f.SummInShiftKKM);
  f.ShiftDiffRed = db_text != kkm_text && in.FRIndex != 3;
  std::string line = "Сумма за смену: БД [" + db_text + "], ККМ [" + kkm_text + "], ";
  line += f.ShiftDiffRed ? "Разница [" + FormatCurrency(f.KKMBDDiff) + "]" : std::string("Расхождений нет.");

  f.CashBD = in.Total.EndCashSumm - c406.EndCashSumm;
  f.CashBDAll = in.Total.EndCashSumm;
  f.CashKKM = own_total ? kkm_cash : f.CashBD;
  f.CashBDKKMDiff = own_total ? f.CashBD - kkm_cash : Money();
  f.Cash407 = in.A407.EndCashSumm;
  f.Cash408 = in.A408.EndCashSumm;
  f.Cash406 = c406.EndCashSumm;
  const std::string cash_db = FormatCurrency(f.CashBD), cash_kkm = FormatCurrency(f.CashKKM);
  line = PadTo(line, 90) + "Наличность: БД [" + cash_db + "], ККМ [" + cash_kkm + "], ";
  line += cash_db != cash_kkm ? "Рзница [" + FormatCurrency(f.CashBDKKMDiff) + "]" : std::string("Расхождений нет.");
  f.LogLine = line;
  return f;
}

TAgentBalanceView ComputeAgentBalance(Money balance, Money credit, Money main_balance) {
  TAgentBalanceView v;
  const Money sum = balance + credit;
  const bool upper_short = main_balance == kNoUpperAgent;
  v.SummaryText = upper_short && sum > kBalanceFloor ? "Недостаток средств у вышестоящего агента" : FormatCurrency(sum);
  v.BalanceText = FormatCurrency(balance);
  v.CreditText = FormatCurrency(credit);
  v.Red = !(!upper_short && sum > kBalanceFloor);
  return v;
}

TOFDStatusView ComputeOFDStatus(bool is54fz, int fr_index, const nlohmann::json& status,
                                std::chrono::system_clock::time_point now) {
  TOFDStatusView v;
  if (!is54fz || fr_index == 3) return v;
  v.Visible = true;
  if (!status.is_object() || !status.contains("ofd_doc_not_sended_count")) {
    v.Heading = "Не удалось получить статуса обмена с ОФД";
    return v;
  }
  v.Heading = "Статус обмена с ОФД";
  const auto& count = status["ofd_doc_not_sended_count"];
  long long n = count.is_number() ? count.get<long long>()
                                  : (count.is_string() ? std::atoll(count.get<std::string>().c_str()) : 0);
  std::chrono::system_clock::time_point reference = now;
  if (n <= 0) {
    v.CountText = "0";
  } else {
    v.CountText = std::to_string(n);
    v.TimeVisible = true;
    const auto& when = status.value("ofd_last_doc_not_sended_date", nlohmann::json());
    v.TimeText = when.is_string() ? when.get<std::string>() : std::string();
    DateTime t{};
    reference = ParseLocalDateTime(v.TimeText, &t) ? t : std::chrono::system_clock::time_point{};
  }
  v.Red = now - reference > std::chrono::hours(24 * 20);
  return v;
}

TShiftRowsVisibility ComputeShiftRowsVisibility(const std::vector<std::string>& received_captions,
                                                const std::vector<std::string>& cash_captions, bool cut_data,
                                                int fr_index) {
  TShiftRowsVisibility v;
  v.Received.assign(received_captions.size(), true);
  v.Cash.assign(cash_captions.size(), true);
  if (cut_data) {
    ShowRows(cash_captions, "Наличность по коду", v.Cash);
    ShowRows(received_captions, "Принято по коду", v.Received);
    v.CashButtons = false;
  }
  if (fr_index == -1) {
    SetRows(cash_captions, "Наличность в кассе по БД", true, v.Cash);
    SetRows(cash_captions, "Наличность по коду", false, v.Cash);
    SetRows(cash_captions, "ККМ", false, v.Cash);
    SetRows(received_captions, "Принято в текущей смене БД", true, v.Received);
    SetRows(received_captions, "Принято по коду", false, v.Received);
    SetRows(received_captions, "ККМ", false, v.Received);
  }
  return v;
}

}  // namespace tp
