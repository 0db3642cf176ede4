/*
 * Builds the figures, texts and row visibility for the shift screen, and runs the register calls
 * that open a shift. The Compute functions are pure: they take inputs plus register capabilities
 * and return view structs, and their fr_index overloads only look the capabilities up through
 * TFiscalPluginConnector. The register calls share the TFiscalPluginConnector singleton: they
 * connect, log any exception and then disconnect. OpenShiftSteps chains them in order: check for a
 * pending register document, open the register shift, refresh the small X report, maybe set the
 * register clock, then open the shift in TCashProcessor with the stored figures.
 */
#include "ui_core/shift_page.h"

#include <cmath>
#include <ctime>

#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "platform/codepage.h"
#include "ui_core/login_controller.h"
#include "ui_core/register_guard.h"

namespace tp {

namespace {

// ComputeAgentBalance needs the agent's balance plus credit to be strictly above this floor before
// the summary stops being red.
const Money kBalanceFloor = Money::FromUnits(500);
// A main_balance equal to this value marks the upper-agent case in ComputeAgentBalance; with it,
// the view is always red.
const Money kNoUpperAgent = Money::FromUnits(-999999999);

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The rows whose caption contains `text` hidden, the others shown.
void ShowRows(const std::vector<std::string>& captions, const char* text, std::vector<bool>& rows) {
  // Every row is overwritten, so any earlier visibility is lost; rows must hold at least
  // captions.size() entries.
  for (std::size_t i = 0; i < captions.size(); ++i) rows[i] = !Contains(captions[i], text);
}

// Only matching rows change and the rest keep their value, so when captions overlap, the later
// call wins.
void SetRows(const std::vector<std::string>& captions, const char* text, bool visible, std::vector<bool>& rows) {
  for (std::size_t i = 0; i < captions.size(); ++i)
    if (Contains(captions[i], text)) rows[i] = visible;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "Сумма" is 10 bytes but 5
// characters. Pads with spaces up to chars and never truncates.
std::string PadTo(std::string s, std::size_t chars) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  if (n < chars) s.append(chars - n, ' ');
  return s;
}

}  // namespace

// Rounds to two places, groups the whole part by threes with spaces and appends the ruble sign:
// 1234567.891 gives "1 234 567.89 ₽", and -1234.5 gives "-1 234.50 ₽".
std::string FormatCurrency(Money amount) {
  Money rounded = Money::FromDouble(RoundTo2(amount.ToDouble()));
  std::string text = rounded.ToString(2);
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  std::string whole = text.substr(0, text.find('.')), frac = text.substr(text.find('.'));
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A space goes before a digit when the digits left, counting it, are a multiple of three. For
    // "1234", i=1 leaves 3, which gives "1 234".
    if (i && (whole.size() - i) % 3 == 0) grouped += ' ';
    grouped += whole[i];
  }
  return (negative ? "-" : "") + grouped + frac + " ₽";
}

// A zero Money comes back for a non-object, a missing key or a value that is neither number nor
// string.
Money JsonMoney(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return Money();
  auto it = obj.find(name);
  if (it == obj.end()) return Money();
  if (it->is_number()) return Money::FromDouble(it->get<double>());
  if (it->is_string()) return Money::Parse(it->get<std::string>());
  return Money();
}

// When the server does not keep the shift, the register's cash and shift total come from the small
// X report. Otherwise they come from the cash database totals minus the code 406 share: total end
// cash 1000 with 406 end cash 200 gives 800.
TRegisterFigures StoredRegisterFigures(const nlohmann::json& small_x_report, TCashProcessor& cash) {
  if (!TFiscalPluginConnector::GetInstance().Caps().ServerKeepsShift)
    return {JsonMoney(small_x_report, "cash_in_kkm"), JsonMoney(small_x_report, "total_shift_amount")};
  const TCashInfo total = cash.TotalCashInfo();
  const TCashInfo c406 = cash.ExtractCashInfo("406");
  return {total.EndCashSumm - c406.EndCashSumm, total.Amount - c406.Amount};
}

TShiftFigures ComputeShiftFigures(const TShiftInputs& in) {
  TShiftFigures f;
  const Money kkm_cash = JsonMoney(in.SmallXReport, "cash_in_kkm");
  const Money kkm_amount = JsonMoney(in.SmallXReport, "total_shift_amount");
  const TCashFigures& c406 = in.A406;
  // Code 406 counts as present when any of its amount, start cash or end cash is nonzero.
  f.Cash406Exist = c406.Amount != Money() || c406.StartCashSumm != Money() || c406.EndCashSumm != Money();
  const TFRCaps caps = TFiscalPluginConnector::GetFRCaps(in.FRIndex);
  const bool own_total = caps.OwnShiftTotals;

  // Stays zero while the shift is closed, so the database shift figures read as zero.
  Money db_shift;
  if (in.ShiftOpen) {
    db_shift = in.Total.Amount - c406.Amount;
    f.SummInShift = db_shift;
    f.SummInShiftAll = db_shift + c406.Amount;
    f.ShiftAmount407 = in.A407.Amount;
    f.ShiftAmount408 = in.A408.Amount;
    f.ShiftAmount406 = c406.Amount;
  }
  // Without OwnShiftTotals the register figure mirrors the database and the difference is zero.
  f.SummInShiftKKM = own_total ? kkm_amount : db_shift;
  f.KKMBDDiff = own_total ? db_shift - kkm_amount : Money();
  const std::string db_text = FormatCurrency(f.SummInShift), kkm_text = FormatCurrency(f.SummInShiftKKM);
  // Compares formatted texts, so differences that vanish in kopeck rounding are not flagged;
  // server-kept shifts are never flagged.
  f.ShiftDiffRed = db_text != kkm_text && !caps.ServerKeepsShift;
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
  f.CashDiffRed = cash_db != cash_kkm && !caps.ServerKeepsShift;
  // Pads the shift half to 90 characters so the cash half lines up across log lines.
  line = PadTo(line, 90) + "Наличность: БД [" + cash_db + "], ККМ [" + cash_kkm + "], ";
  // Unlike CashDiffRed, this check ignores ServerKeepsShift, so the log can show a cash difference
  // that is not flagged red.
  line += cash_db != cash_kkm ? "Рзница [" + FormatCurrency(f.CashBDKKMDiff) + "]" : std::string("Расхождений нет.");
  f.LogLine = line;
  return f;
}

TAgentBalanceView ComputeAgentBalance(Money balance, Money credit, Money main_balance) {
  TAgentBalanceView v;
  const Money sum = balance + credit;
  const bool upper_short = main_balance == kNoUpperAgent;
  v.UpperAgentShort = upper_short && sum > kBalanceFloor;
  v.SummaryText = v.UpperAgentShort ? "Недостаток средств у вышестоящего агента" : FormatCurrency(sum);
  v.BalanceText = FormatCurrency(balance);
  v.CreditText = FormatCurrency(credit);
  // Red unless main_balance is not the sentinel and the sum is above 500; a sum of exactly 500 is
  // red.
  v.Red = !(!upper_short && sum > kBalanceFloor);
  return v;
}

TOFDStatusView ComputeOFDStatus(bool is54fz, int fr_index, const nlohmann::json& status,
                                std::chrono::system_clock::time_point now) {
  return ComputeOFDStatus(is54fz, TFiscalPluginConnector::GetFRCaps(fr_index), status, now);
}

TOFDStatusView ComputeOFDStatus(bool is54fz, const TFRCaps& caps, const nlohmann::json& status,
                                std::chrono::system_clock::time_point now) {
  TOFDStatusView v;
  // Returns the default, hidden view unless the register works under 54-FZ and the server does not
  // keep the shift.
  if (!is54fz || caps.ServerKeepsShift) return v;
  v.Visible = true;
  if (!status.is_object() || !status.contains("ofd_doc_not_sended_count")) {
    v.Heading = "Не удалось получить статуса обмена с ОФД";
    return v;
  }
  v.Heading = "Статус обмена с ОФД";
  const auto& count = status["ofd_doc_not_sended_count"];
  // Takes the unsent count from a number or a numeric string; any other type counts as 0.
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
    // An unparseable or missing date leaves the reference at the epoch, which then always reads as
    // older than 20 days.
    reference = ParseLocalDateTime(v.TimeText, &t) ? t : std::chrono::system_clock::time_point{};
  }
  // Red when the reference time is more than 20 days (480 hours) old; with no unsent documents the
  // reference is now, so it is never red.
  v.Red = now - reference > std::chrono::hours(24 * 20);
  return v;
}

TShiftRowsVisibility ComputeShiftRowsVisibility(const std::vector<std::string>& received_captions,
                                                const std::vector<std::string>& cash_captions, bool cut_data,
                                                int fr_index) {
  return ComputeShiftRowsVisibility(received_captions, cash_captions, cut_data,
                                    TFiscalPluginConnector::GetFRCaps(fr_index));
}

TShiftRowsVisibility ComputeShiftRowsVisibility(const std::vector<std::string>& received_captions,
                                                const std::vector<std::string>& cash_captions, bool cut_data,
                                                const TFRCaps& caps) {
  TShiftRowsVisibility v;
  v.Received.assign(received_captions.size(), true);
  v.Cash.assign(cash_captions.size(), true);
  // Cut data keeps only the per-code rows hidden and removes the cash buttons.
  if (cut_data) {
    ShowRows(cash_captions, "Наличность по коду", v.Cash);
    ShowRows(received_captions, "Принято по коду", v.Received);
    v.CashButtons = false;
  }
  // Runs after the cut-data step and so overrides it. Without a register, DB rows show and
  // per-code and register rows hide. "ККМ" is applied last, so a caption containing both it and a
  // DB phrase ends hidden.
  if (!caps.Present) {
    SetRows(cash_captions, "Наличность в кассе по БД", true, v.Cash);
    SetRows(cash_captions, "Наличность по коду", false, v.Cash);
    SetRows(cash_captions, "ККМ", false, v.Cash);
    SetRows(received_captions, "Принято в текущей смене БД", true, v.Received);
    SetRows(received_captions, "Принято по коду", false, v.Received);
    SetRows(received_captions, "ККМ", false, v.Received);
  }
  return v;
}

// Sums the shift's payments per payment mean. On a failed query it logs and returns no rows.
std::vector<TPayRow> ReadShiftPays(const std::string& cash_db, int shift_id) {
  std::vector<TPayRow> rows;
  try {
    TSQLiteDB db(cash_db);
    // The outer join keeps sums whose mean has no row in cash_means.
    if (!db.Select("SELECT  name, SUM(amount) as _sum, mean FROM cash LEFT OUTER JOIN cash_means ON cash_means.id = "
                   "cash.mean  where shift_id = ? GROUP BY mean",
                   {static_cast<std::int64_t>(shift_id)})) {
      TLog::GetInstance().Add("[TMainForm.UpdatePays] [" + db.LastError() + "]", lmError);
      return rows;
    }
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      TPayRow r;
      r.Mean = static_cast<int>(q.FieldByName("mean").AsInteger());
      r.Name = q.FieldByName("name").AsString();
      r.Sum = Money::FromDouble(q.FieldByName("_sum").AsCurrency());
      rows.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.UpdatePays] [" + std::string(e.what()) + "]", lmError);
    // Cleared so the caller never gets a partly read list.
    rows.clear();
  }
  return rows;
}

// "true" or any nonzero number is true, so "1" and " 2 " count. "false", empty, "0.0" and
// non-numbers such as "yes" are false, because strtod stops at 'y'.
bool SettingFlag(const std::string& value) {
  const std::string v = platform::LowerCase(TrimText(value));
  if (v == "true") return true;
  if (v == "false" || v.empty()) return false;
  char* end = nullptr;
  const double n = std::strtod(v.c_str(), &end);
  return end && *end == '\0' && n != 0;
}

void UpdateSrv406Enable(const TDeskContext& ctx) {
  bool use = false;
  try {
    // Only an exact "1" after trimming enables the flag; on an exception it stays false.
    use = TrimText(GetSettingValue("use_406_services", "", "settings")) == "1";
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.UpdateSrv406Enable] [" + std::string(e.what()) + "]", lmError);
  }
  ctx.Cashier.Use406Services = use;
}

TDateTime ToLocalDateTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms_total / 1000);
  long long ms = ms_total % 1000;
  // The remainder is negative before the epoch, so a second is borrowed: -1500 ms first gives -1 s
  // and -500 ms, then -2 s and 500 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm lt{};
  localtime_r(&secs, &lt);
  return EncodeDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                        static_cast<int>(ms));
}

void UpdateSmallKKMXReport(nlohmann::json* small_x_report) {
  auto& fiscal = TFiscalPluginConnector::GetInstance();
  try {
    fiscal.Connect();
    auto x = fiscal.GetSmallXReport();
    *small_x_report = x && x->is_object() ? *x : nlohmann::json::object();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.UpdateSmallKKMXReport] [" + std::string(e.what()) + "]", lmError);
  }
  // Runs even after an exception, so the register is released.
  fiscal.Disconnect();
}

int OpenKKMShift() {
  auto& fiscal = TFiscalPluginConnector::GetInstance();
  // A failed connect returns 0 before any Disconnect call; a failed open also returns 0.
  if (!fiscal.Connect()) return 0;
  int shift = 0;
  try {
    shift = fiscal.OpenShift("");
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.OpenKKMShift] [" + std::string(e.what()) + "]", lmError);
  }
  fiscal.Disconnect();
  return shift;
}

TDateTime GetKKMDateTime() {
  auto& fiscal = TFiscalPluginConnector::GetInstance();
  // Stays 0 when the register throws.
  TDateTime t = 0;
  try {
    fiscal.Connect();
    t = fiscal.GetDateTime();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.GetKKMDateTime] [" + std::string(e.what()) + "]", lmError);
  }
  fiscal.Disconnect();
  return t;
}

TDateTime RegisterClockTime(std::optional<std::chrono::system_clock::time_point> server,
                            std::chrono::system_clock::time_point now) {
  // The local clock wins unless the server time is an hour or more away: a server 30 minutes ahead
  // still gives local time.
  if (!server) return ToLocalDateTime(now);
  const auto diff = *server > now ? *server - now : now - *server;
  return diff < std::chrono::hours(1) ? ToLocalDateTime(now) : ToLocalDateTime(*server);
}

void SetKKMDateTime(const TDeskContext& ctx, const TWaitHooks& hooks, std::chrono::milliseconds timeout) {
  const std::string host = TimeServerHost(ctx);
  const auto server = QueryDaytime(host, timeout);
  if (!server) TLog::GetInstance().Add("[TMainForm.SetKKMDateTime] Сервер времени недоступен: " + host, lmWarning);
  const TDateTime when = RegisterClockTime(server, std::chrono::system_clock::now());
  if (hooks.ShowWait) hooks.ShowWait("Устанавливаем время в ККМ");
  auto& fiscal = TFiscalPluginConnector::GetInstance();
  try {
    fiscal.Connect();
    // The time is sent twice, with the UI pump run before each send.
    for (int i = 0; i < 2; ++i) {
      if (hooks.Pump) hooks.Pump();
      fiscal.SetDateTime(when);
    }
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.SetKKMDateTime] [" + std::string(e.what()) + "]", lmError);
  }
  fiscal.Disconnect();
  if (hooks.HideWait) hooks.HideWait();
}

// Returns -1 when a pending register document blocks opening. Otherwise it returns the register
// shift number, which is 0 without a register or after a failed open.
int OpenShiftSteps(const TDeskContext& ctx, TCashProcessor& cash, nlohmann::json* small_x_report, bool use_register,
                   const TWaitHooks& hooks) {
  const TFRCaps caps = TFiscalPluginConnector::ConfiguredFRCaps();
  int kkm_shift = 0;
  if (use_register) {
    // The register's shift opening is a document: not while a payment's
    // receipt waits for the register, and then no shift is opened at all.
    if (!CheckBeforeRegisterDocument(TFiscalPluginConnector::GetInstance(), &cash, ctx.Files.DatabasePath,
                                     ctx.Files.CashDB))
      return -1;
    kkm_shift = OpenKKMShift();
    UpdateSmallKKMXReport(small_x_report);
    // floor keeps only the day part, so the clock is set only when the local date is later than
    // the register's date.
    if (ctx.Cashier.KKMMStar && caps.HostSetsClock &&
        std::floor(ToLocalDateTime(std::chrono::system_clock::now())) > std::floor(GetKKMDateTime()))
      SetKKMDateTime(ctx, hooks);
  }
  // Read after the X report refresh, so the register figures are current.
  const TRegisterFigures kkm = StoredRegisterFigures(*small_x_report, cash);
  cash.OpenShift(kkm_shift, kkm.Cash, kkm.Amount);
  TLog::GetInstance().Add("Производится открытие смены. Номер смены: [" + cash.ShiftIDStr() + "], Номер в ККМ [" +
                          std::to_string(kkm_shift) + "]");
  return kkm_shift;
}

}  // namespace tp
