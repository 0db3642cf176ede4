#pragma once
// A stored payment: its statuses and its row of "payments" with the
// conversion to and from the payment's JSON object (the form the run builds,
// the intents keep and the support files hold). Header only, so the run, the
// reconciler, the payments view's actions and the exchange share it.
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/json_writer.h"
#include "foundation/money.h"

namespace tp {

// Values of "payments"."server_status". The local ones are negative; the
// positive ones are the server's (the status table names them all).
enum class TPayStatus : std::int64_t {
  NotProcessed = -100,     // stored, no receipt yet (or its outcome unknown)
  ToSend = -10,            // receipt printed, waiting for the upload
  Refused = -11,           // refused by the server: out of the upload until the next start
  Incorrect = -109,        // invalid local data: out of the upload for good
  CancelRow = -105,        // the row of a cancellation
  Accepted = 10,           // taken by the server
  AcceptedDeferred = 11,   // taken by the server, processed later
  Cancelled = 105,         // cancelled on the server
  CancelWaiting = 115,     // the provider has yet to cancel
  StatusRequested = 1001,  // the cashier asked for the status again: polled until final
};

constexpr std::int64_t StatusCode(TPayStatus s) { return static_cast<std::int64_t>(s); }

// A status as SQL text, for statements built once from the names.
inline std::string StatusSQL(TPayStatus s) { return std::to_string(StatusCode(s)); }

// The upload's reply statuses that mean the server took the payment.
constexpr bool TakenByServer(std::int64_t Status) {
  return Status == StatusCode(TPayStatus::Accepted) || Status == StatusCode(TPayStatus::AcceptedDeferred);
}

// The names the payments view's actions use.
inline constexpr int kPayStatusNotProcessed = static_cast<int>(TPayStatus::NotProcessed);
inline constexpr int kPayStatusToSend = static_cast<int>(TPayStatus::ToSend);
inline constexpr int kPayStatusRefused = static_cast<int>(TPayStatus::Refused);
inline constexpr int kPayStatusCancelRow = static_cast<int>(TPayStatus::CancelRow);
inline constexpr int kPayStatusCancelled = static_cast<int>(TPayStatus::Cancelled);
inline constexpr int kPayStatusCancelWaiting = static_cast<int>(TPayStatus::CancelWaiting);

// One row of "payments" as the records write it. The JSON member
// "settlement_account" is the column "account".
struct TPayRecord {
  std::string Id, Receipt, Acc, DatePay, Account;
  std::int64_t Service = -1;
  std::int64_t ServerStatus = StatusCode(TPayStatus::NotProcessed);
  std::int64_t ShiftId = 0, OperationType = 1, PaymentMean = 1, KkmReceipt = 0, PersonId = 0;
  Money AmountPl, AmountKl, Quantity = Money::FromUnits(1), Price;
  std::optional<std::string> Unit;  // null when the payment has none

  // Refunds (operation types 2 and 3) are stored with negative amounts.
  static bool IsRefund(std::int64_t OperationType) { return OperationType == 2 || OperationType == 3; }

  // Reads the payment's object: numbers may come as numbers or texts. A
  // missing key or receipt number, a value that is not a number or (with
  // CheckSign) a negative amount of a sale throws std::invalid_argument; a
  // refund's positive amounts are negated.
  static TPayRecord FromJson(const nlohmann::json& Pay, bool CheckSign = true) {
    TPayRecord r;
    r.Id = Field(Pay, "id");
    r.Receipt = Field(Pay, "receipt");
    if (r.Id.empty() || r.Receipt.empty()) throw std::invalid_argument("Нет номера платежа или квитанции");
    r.Service = Int(Pay, "service", -1);
    r.Acc = Field(Pay, "acc");
    r.DatePay = Field(Pay, "date_pay");
    r.ServerStatus = Int(Pay, "server_status", StatusCode(TPayStatus::NotProcessed));
    r.AmountPl = Amount(Pay, "amount_pl", "");
    r.AmountKl = Amount(Pay, "amount_kl", "");
    r.ShiftId = Int(Pay, "shift_id", 0);
    r.Quantity = Amount(Pay, "quantity", "1");
    r.Price = Amount(Pay, "price", "");
    r.OperationType = Int(Pay, "operation_type", 1);
    r.PaymentMean = Int(Pay, "payment_mean", 1);
    r.KkmReceipt = Int(Pay, "kkm_receipt", 0);
    r.PersonId = Int(Pay, "person_id", 0);
    r.Account = Field(Pay, "settlement_account");
    // The run marks a present unit with quotes and an absent one as "NULL".
    const std::string unit = Field(Pay, "unit");
    if (unit.empty() || unit == "NULL") r.Unit.reset();
    else if (unit.size() >= 2 && unit.front() == '\'' && unit.back() == '\'') r.Unit = unit.substr(1, unit.size() - 2);
    else r.Unit = unit;
    const bool refund = IsRefund(r.OperationType);
    if (CheckSign && !refund && (r.AmountPl < Money() || r.AmountKl < Money()))
      throw std::invalid_argument("Отрицательная сумма платежа: " + r.AmountPl.ToString(2));
    if (refund && r.AmountPl > Money()) {
      r.AmountPl = -r.AmountPl;
      r.AmountKl = -r.AmountKl;
    }
    return r;
  }

  // The payment's object as the records build one: ids, service, amounts,
  // quantity and price as texts (amounts with two decimals), the unit
  // quoted or "NULL", the other values as numbers.
  nlohmann::json ToJson() const {
    nlohmann::json p = nlohmann::json::object();
    p["id"] = Id;
    p["receipt"] = Receipt;
    p["service"] = std::to_string(Service);
    p["acc"] = Acc;
    p["date_pay"] = DatePay;
    p["server_status"] = ServerStatus;
    p["amount_pl"] = AmountPl.ToString(2);
    p["amount_kl"] = AmountKl.ToString(2);
    p["quantity"] = Plain(Quantity);
    p["price"] = Price.ToString(2);
    p["unit"] = Unit ? "'" + *Unit + "'" : std::string("NULL");
    p["person_id"] = PersonId;
    p["settlement_account"] = Account;
    p["operation_type"] = OperationType;
    p["payment_mean"] = PaymentMean;
    p["shift_id"] = ShiftId;
    p["kkm_receipt"] = KkmReceipt;
    return p;
  }

  // A value of the payment's object as text: a string as it is, null as "",
  // anything else as compact JSON.
  static std::string Text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string();
    return JsonWrite(v, JsonOrder::Name, true);
  }
  static std::string Field(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? std::string() : Text(*it);
  }
  static std::int64_t Int(const nlohmann::json& o, const char* key, std::int64_t fallback) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return fallback;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    const std::string t = Text(*it);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size())
      throw std::invalid_argument(std::string("Неверное значение \"") + key + "\": " + t);
    return v;
  }
  static Money Amount(const nlohmann::json& o, const char* key, const char* fallback) {
    auto it = o.find(key);
    const std::string t = (it == o.end() || it->is_null()) ? std::string(fallback) : Text(*it);
    bool ok = false;
    Money m = Money::Parse(t, &ok);
    if (!ok) throw std::invalid_argument(std::string("Неверное значение \"") + key + "\": " + t);
    return m;
  }

 private:
  // Up to three decimals without trailing zeros ("1", "2.5").
  static std::string Plain(Money m) {
    std::string t = m.ToString(3);
    while (!t.empty() && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == '.') t.pop_back();
    return t;
  }
};

// A queued payment as the run carries it from the queue to the records:
// what the run reads, typed, over the page's parameters, which stay as the
// page gave them. Every change goes into the JSON form at once, so the
// records, the intents and the support files get the form they always had.
class TPayment {
 public:
  TPayment() = default;
  // The page's parameters (a row's "params_json"); throws
  // std::invalid_argument when they are not a JSON object.
  static TPayment FromQueue(const std::string& ParamsJson);
  // A payment's object as the records build it (the card fee's).
  static TPayment FromJson(nlohmann::json Pay);

  bool Empty() const { return !FJson.is_object(); }
  const std::string& Id() const { return FId; }
  const std::string& Receipt() const { return FReceipt; }
  const std::string& Service() const { return FService; }
  // "amount_pl"; Ok false when it does not read as a number.
  Money AmountPl(bool* Ok = nullptr) const {
    if (Ok) *Ok = FAmountPlOk;
    return FAmountPl;
  }
  // An integer "operation_type", 1 otherwise.
  int OperationType() const { return FOperationType; }
  // "not_fiscal" true (a boolean, a non-zero number, "true" or "1").
  bool NotFiscal() const { return FNotFiscal; }

  // What the run sets before the payment is stored.
  struct TCompletion {
    std::int64_t PersonId = 0;
    std::string SettlementAccount;
    int OperationType = 1;
    int PaymentMean = 1;
    std::string DatePay;  // "yyyy-mm-dd hh:nn:ss"
    std::int64_t ShiftId = -1;
  };
  // Stored at -100; the amounts rounded to two decimals (numbers), the
  // quantity 1 and the price the amount when the page gave none, the unit
  // quoted or "NULL".
  void Complete(const TCompletion& C);
  // "acc_param"."pay_card_info".
  void SetCardInfo(const nlohmann::json& CardInfo);
  void SetStatus(TPayStatus Status);
  void SetKkmReceipt(int DocNumber);

  // The stored form.
  const nlohmann::json& Json() const { return FJson; }

 private:
  explicit TPayment(nlohmann::json Pay);
  void Read();

  nlohmann::json FJson;
  std::string FId, FReceipt, FService;
  Money FAmountPl;
  bool FAmountPlOk = false;
  int FOperationType = 1;
  bool FNotFiscal = false;
};

// A payment's receipt parameters as the run prints and stores them.
class TPayReceipt {
 public:
  TPayReceipt() = default;
  // A row's "receipt_json"; throws std::invalid_argument when it is not a
  // JSON object.
  static TPayReceipt FromQueue(const std::string& ReceiptJson);
  static TPayReceipt FromJson(nlohmann::json Receipt);

  // "{}": nothing to print.
  bool Empty() const { return FJson.empty(); }
  // "check_param"."type" (an integer or its text), 1 when absent; a text
  // that is no number throws std::invalid_argument.
  int Type() const;
  // "check_param"."fiscal"; true unless it is the boolean false.
  bool Fiscal() const;
  const std::string& ServiceFullName() const { return FServiceFullName; }

  // "check_param" as the run prints it.
  struct TCheck {
    bool Fiscal = true;
    int Type = 1;
    int MeansOfPayment = 1;
    int DefaultTax = 0;       // "register_param"."KKMTaxTypeNumber" when above 0
    std::string ProviderInn;  // "register_param"."ProviderInn"
  };
  void FillCheck(const TCheck& C);
  // "date_pay" of the printed receipt ("dd.mm.yyyy hh:nn:ss").
  void SetDate(const std::string& Date);
  // "kkm_info"."fr_disabled" and "kkm_info"."doc_number".
  void SetFrDisabled();
  void SetDocNumber(int DocNumber);

  const nlohmann::json& Json() const { return FJson; }

 private:
  nlohmann::json FJson = nlohmann::json::object();
  std::string FServiceFullName;
};

}  // namespace tp
