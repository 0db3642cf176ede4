/*
 * Wraps the JSON of one payment and of its receipt. TPayment is built from queue text or an
 * already parsed object, and copies id, receipt, service, amount_pl, operation_type and not_fiscal
 * into fields. Complete then writes the fields a stored row needs and reads those fields again.
 * TPayReceipt keeps its JSON and service_full_name; it reads check_param on demand, and FillCheck
 * and the setters write check_param and kkm_info. Input that is not a JSON object makes each
 * factory throw std::invalid_argument.
 */
#include "operations/pay_record.h"

#include <stdexcept>
#include <utility>

#include "foundation/cashier_global_var.h"
#include "foundation/json_writer.h"

namespace tp {

namespace {

using nlohmann::json;

// Text that fails to parse, or parses to something other than an object (an array, a number),
// throws, so callers only ever get objects.
json ParseObject(const std::string& Text) {
  json v = JsonParse(Text);
  if (v.is_discarded() || !v.is_object()) throw std::invalid_argument("Неверные параметры платежа");
  return v;
}

// A missing key is false, and any nonzero number is true (0.5 counts). Only the strings "true" and
// "1" are true, so "TRUE" or "yes" read as false. Null, arrays and objects are false.
bool IsTrue(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    return s == "true" || s == "1";
  }
  return false;
}

// The page's amount rounded to two decimals as a number; a value that does
// not read as a number stays as it is and fails the row when it is stored.
void RoundAmount(json& pay, const char* key) {
  bool ok = false;
  const Money m = Money::Parse(TPayRecord::Field(pay, key), &ok);
  if (ok) pay[key] = RoundTo2(m.ToDouble());
}

}  // namespace

// Both factories end here, so the cached fields match FJson from the moment of construction.
TPayment::TPayment(json Pay) : FJson(std::move(Pay)) { Read(); }

TPayment TPayment::FromQueue(const std::string& ParamsJson) { return TPayment(ParseObject(ParamsJson)); }

// Unlike FromQueue, this takes a value that is already parsed, and it applies the same object
// check.
TPayment TPayment::FromJson(json Pay) {
  if (!Pay.is_object()) throw std::invalid_argument("Неверные параметры платежа");
  return TPayment(std::move(Pay));
}

void TPayment::Read() {
  FId = TPayRecord::Field(FJson, "id");
  FReceipt = TPayRecord::Field(FJson, "receipt");
  FService = TPayRecord::Field(FJson, "service");
  // FAmountPlOk tells a parsed amount from one that failed to read as money.
  FAmountPl = Money::Parse(TPayRecord::Field(FJson, "amount_pl"), &FAmountPlOk);
  const json* type = JsonPath(FJson, "operation_type");
  // A missing operation_type, or one given as text or as a fraction, falls back to 1.
  FOperationType = type && type->is_number_integer() ? type->get<int>() : 1;
  FNotFiscal = IsTrue(FJson, "not_fiscal");
}

// Overwrites the page's values for person, status, account, operation type, payment mean, date and
// shift with those from C.
void TPayment::Complete(const TCompletion& C) {
  json& pay = FJson;
  pay["person_id"] = static_cast<int>(C.PersonId);
  // Each completed payment starts as NotProcessed, whatever status the page sent.
  pay["server_status"] = StatusCode(TPayStatus::NotProcessed);
  RoundAmount(pay, "amount_pl");
  RoundAmount(pay, "amount_kl");
  pay["settlement_account"] = C.SettlementAccount;
  pay["operation_type"] = C.OperationType;
  pay["payment_mean"] = C.PaymentMean;
  pay["date_pay"] = C.DatePay;
  pay["shift_id"] = C.ShiftId;
  // quantity gets 1 only when the member is absent; a present value, even null, is kept.
  if (!pay.contains("quantity")) pay["quantity"] = 1;
  // Values are bound when stored: the quotes only mark a present unit.
  if (pay.contains("unit") && !pay["unit"].is_null())
    pay["unit"] = "'" + TPayRecord::Text(pay["unit"]) + "'";
  else
    pay["unit"] = "NULL";
  // This runs after RoundAmount, so a missing price takes the already rounded amount_pl.
  if (!pay.contains("price")) pay["price"] = pay["amount_pl"];
  // Re-reading makes FOperationType and FAmountPl follow the completed JSON, for example the
  // operation type taken from C rather than from the page.
  Read();
}

// The true argument creates acc_param when it is missing; the whole card info replaces any earlier
// value.
void TPayment::SetCardInfo(const json& CardInfo) { *JsonPath(FJson, "acc_param.pay_card_info", true) = CardInfo; }

void TPayment::SetStatus(TPayStatus Status) { FJson["server_status"] = StatusCode(Status); }

void TPayment::SetKkmReceipt(int DocNumber) { FJson["kkm_receipt"] = DocNumber; }

TPayReceipt TPayReceipt::FromQueue(const std::string& ReceiptJson) { return FromJson(ParseObject(ReceiptJson)); }

// Only service_full_name is cached. Type and Fiscal read check_param on each call, so later
// FillCheck changes are seen.
TPayReceipt TPayReceipt::FromJson(json Receipt) {
  if (!Receipt.is_object()) throw std::invalid_argument("Неверные параметры платежа");
  TPayReceipt r;
  r.FJson = std::move(Receipt);
  r.FServiceFullName = TPayRecord::Field(r.FJson, "service_full_name");
  return r;
}

// Accepts an integer or numeric text ("2" gives 2); std::stoi throws on text such as "abc". A
// missing type gives 1.
int TPayReceipt::Type() const {
  const json* t = JsonPath(FJson, "check_param.type");
  if (t && t->is_number_integer()) return t->get<int>();
  if (t && t->is_string()) return std::stoi(t->get<std::string>());
  return 1;
}

// Defaults to true unless check_param.fiscal is a Boolean, so the text "false" still yields true.
bool TPayReceipt::Fiscal() const {
  const json* fiscal = JsonPath(FJson, "check_param.fiscal");
  return fiscal && fiscal->is_boolean() ? fiscal->get<bool>() : true;
}

// A check_param that is not an object (for example null) is replaced. number, title and department
// are reset to 0, "" and -1, whatever they held before.
void TPayReceipt::FillCheck(const TCheck& C) {
  json& cp = FJson["check_param"];
  if (!cp.is_object()) cp = json::object();
  cp["fiscal"] = C.Fiscal;
  cp["type"] = C.Type;
  cp["means_of_payment"] = C.MeansOfPayment;
  cp["number"] = 0;
  cp["title"] = "";
  cp["department"] = -1;
  // The tax number is written only when positive, so 0 keeps any existing KKMTaxTypeNumber;
  // ProviderInn is written every time.
  if (C.DefaultTax > 0) *JsonPath(cp, "register_param.KKMTaxTypeNumber", true) = C.DefaultTax;
  *JsonPath(cp, "register_param.ProviderInn", true) = C.ProviderInn;
}

void TPayReceipt::SetDate(const std::string& Date) { FJson["date_pay"] = Date; }

void TPayReceipt::SetFrDisabled() { *JsonPath(FJson, "kkm_info.fr_disabled", true) = true; }

void TPayReceipt::SetDocNumber(int DocNumber) { *JsonPath(FJson, "kkm_info.doc_number", true) = DocNumber; }

}  // namespace tp
