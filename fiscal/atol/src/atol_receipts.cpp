// Receipts, cash documents, shifts, reports and register data of Comreg.
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "atol/atol_fiscal.h"
#include "fiscal/fiscal_dll_interface.h"
#include "foundation/str_utils.h"

namespace tp::atol {
namespace {

using automation::Variant;

// Amounts are held as whole 1/10000 units and rounded to the nearest unit. 19.99 × 10000 comes out
// just under 199900, and llround brings it back to 199900.
int64_t ToUnits(double V) { return std::llround(V * 10000.0); }
double FromUnits(int64_t U) { return static_cast<double>(U) / 10000.0; }
// Rounds a value to 4 decimals through the unit form, which drops floating-point noise beyond the
// fourth decimal.
double Money(double V) { return FromUnits(ToUnits(V)); }

std::string Fixed(double V, int Decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", Decimals, V);
  return buf;
}

std::string Word(bool B) { return B ? "True" : "False"; }

std::string DocDateTime(TDateTime V) {
  int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0;
  DecodeFiscalDateTime(V, &y, &m, &d, &h, &n, &s);
  char buf[96];
  // The date comes out day first, as day.month.year, then hours:minutes:seconds, all zero-padded.
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", d, m, y, h, n, s);
  return buf;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "Сумма" has 10 bytes but
// counts as 5, which keeps the right alignment of non-fiscal lines correct for Cyrillic text.
size_t Utf8Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool Has(const nlohmann::json& o, const char* name) { return o.is_object() && o.contains(name); }

// A missing member gives def. A number is converted. A string goes through std::stoi, which takes
// "12ab" as 12 and throws on "ab". Any other JSON type throws invalid_argument.
int32_t IntOf(const nlohmann::json& o, const char* name, int32_t def) {
  if (!Has(o, name)) return def;
  const auto& v = o.at(name);
  if (v.is_number()) return v.get<int32_t>();
  if (v.is_string()) return std::stoi(v.get<std::string>());
  throw std::invalid_argument(std::string("\"") + name + "\" is not a number");
}

double FloatOf(const nlohmann::json& o, const char* name, double def) {
  if (!Has(o, name)) return def;
  const auto& v = o.at(name);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::stod(v.get<std::string>());
  throw std::invalid_argument(std::string("\"") + name + "\" is not a number");
}

}  // namespace

// ---- mappings onto the driver's constants ----

void TATOL_OLE_10_Fiscal::SetReceiptType(int32_t ReceiptType) {
  // Host types 1 to 4 map to the table; any other value sets nothing, so the driver keeps whatever
  // receipt type it already holds.
  static const char* const kTypes[] = {"LIBFPTR_RT_SELL", "LIBFPTR_RT_BUY", "LIBFPTR_RT_SELL_RETURN",
                                       "LIBFPTR_RT_BUY_RETURN"};
  if (ReceiptType >= 1 && ReceiptType <= 4) SetParam(K("LIBFPTR_PARAM_RECEIPT_TYPE"), K(kTypes[ReceiptType - 1]));
}

void TATOL_OLE_10_Fiscal::SetTaxType(int32_t TaxType) {
  static const char* const kTaxes[] = {"LIBFPTR_TAX_DEPARTMENT", "LIBFPTR_TAX_VAT20", "LIBFPTR_TAX_VAT10",
                                       "LIBFPTR_TAX_VAT120",     "LIBFPTR_TAX_VAT110", "LIBFPTR_TAX_VAT0",
                                       "LIBFPTR_TAX_NO"};
  // Indexes 0 to 6 select from the table, so 1 gives VAT20 and 6 gives NO. Any other value, such
  // as 9 or -1, also falls back to NO.
  SetParam(K("LIBFPTR_PARAM_TAX_TYPE"), K(TaxType >= 0 && TaxType <= 6 ? kTaxes[TaxType] : "LIBFPTR_TAX_NO"));
}

void TATOL_OLE_10_Fiscal::SetPaymentType(int32_t PaymentType) {
  static const char* const kPayments[] = {"LIBFPTR_PT_CASH", "LIBFPTR_PT_ELECTRONICALLY", "LIBFPTR_PT_PREPAID",
                                          "LIBFPTR_PT_CREDIT", "LIBFPTR_PT_OTHER"};
  // Host means 1 to 5 map to the table; other values leave the payment type unset.
  if (PaymentType >= 1 && PaymentType <= 5) SetParam(K("LIBFPTR_PARAM_PAYMENT_TYPE"), K(kPayments[PaymentType - 1]));
}

// ---- receipts ----

bool TATOL_OLE_10_Fiscal::SendDigitalReceipt(const std::string& EMailOrPhone) {
  // Stored before the register answers, so GetLastDocData reports the address even when the
  // register refuses it.
  FEMailOrPhone = EMailOrPhone;
  SetParam(K("LIBFPTR_PARAM_SETTING_ID"), 1008);
  SetParam(K("LIBFPTR_PARAM_SETTING_VALUE"), EMailOrPhone);
  Call("writeDeviceSetting");
  // An address the register refused is not passed on.
  return CheckResult();
}

bool TATOL_OLE_10_Fiscal::OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                      TJsonArg Param) {
  // Opening a receipt means the last document is no longer a closed receipt, so the next CutPaper
  // really cuts.
  FReceiptJustClosed = false;
  // A missing or non-object parameter becomes an empty object, so every lookup below takes its
  // default.
  const nlohmann::json p = Param && Param->is_object() ? *Param : nlohmann::json::object();
  const int32_t number = IntOf(p, "ReceiptNo", 0);
  const std::string title = Has(p, "ReceiptTitle") && p.at("ReceiptTitle").is_string()
                                ? p.at("ReceiptTitle").get<std::string>()
                                : std::string();
  // Per-receipt state is cleared here. IntOf above can still throw on a non-numeric "ReceiptNo"
  // before this point, and then this state is left as it was.
  FEMailOrPhone.clear();
  FRegistrations = nlohmann::json::array();
  FLog->Add("Попытка открыть чек. Фискальный документ: [" + Word(ReceiptFiscal) + "], Тип операции: [" +
            GetOperationTypeName(ReceiptType) + "]");
  if (!ReceiptFiscal)
    FLog->Add("Реквизиты нефискального документа. Номер: " + std::to_string(number) + ", Наименование: " + title);
  bool result = true;
  // Runs on both the normal and the exception path. It clears the driver's payment sum and
  // FMeansAmount, so the new receipt's lines add up from zero.
  auto finish = [this] {
    SetParam(K("LIBFPTR_PARAM_PAYMENT_SUM"), 0);
    FMeansAmount = 0;
    if (ErrorCode() != 0) FLog->Add("Не удалось открыть чек." + ErrorDescription(), lmError);
  };
  try {
    // A storage that is not ready fails the opening without reporting an error to the host.
    if (!IsFiscalReady()) {
      result = false;
    } else {
      // Read quietly: the receipt does not depend on it.
      const TJsonReply x = ReadSmallXReport(false);
      // The shift total from before this receipt; it is 0 when the quiet X report got no answer.
      FAmountOnOpenCheck = ToUnits(x ? x->value("total_shift_amount", 0.0) : 0.0);
      FFRReceiptType = ReceiptType;
      FisFiscal = ReceiptFiscal;
      FFRMeanOfPayment = MeanOfPayment;
      if (ReceiptFiscal) {
        // The cashier name is set right before operatorLogin, and the login comes before the
        // receipt is opened.
        SetParam(1021, FCashierName);
        Call("operatorLogin");
        SetReceiptType(ReceiptType);
        Call("openReceipt");
        // A refused receipt is not an open one; the host learns why (an
        // expired shift among others).
        result = CheckResult();
      } else {
        TAbstartctFiscal::PrintString(GetOperationTypeName(ReceiptType));
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

bool TATOL_OLE_10_Fiscal::RegisterOperation(const std::string& Name, double Price, double Quantity,
                                            int32_t Department, TJsonArg Param) {
  // A line without its parameter object takes the defaults of every member.
  const nlohmann::json p = Param && Param->is_object() ? *Param : nlohmann::json::object();
  if (Department < 1) Department = FSettings.Departament;
  FLog->Add("Регистрация операциии [" + GetOperationTypeName(FFRReceiptType) + "] [" + Name + "] [" +
            Fixed(Quantity, 3) + "]x[" + Fixed(Price, 2) + "], Отдел: [" + std::to_string(Department) +
            "], Параметры: [" + p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "]");
  bool result = true;
  if (FisFiscal) {
    SetParam(K("LIBFPTR_PARAM_COMMODITY_NAME"), Name);
    SetParam(K("LIBFPTR_PARAM_PRICE"), RoundTo2(Price));
    SetParam(K("LIBFPTR_PARAM_QUANTITY"), RoundTo3(Quantity));
    // The tax comes from "OFDTaxTypeNumber" first, then "KKMTaxTypeNumber", else index 6. For
    // example, {"KKMTaxTypeNumber": "2"} gives 2, which is VAT10.
    if (Has(p, "OFDTaxTypeNumber")) {
      const int32_t t = IntOf(p, "OFDTaxTypeNumber", 6);
      SetTaxType(t);
      FLog->Add("[OFDTaxTypeNumber TO ATOL]: [" + std::to_string(t) + "]");
    } else if (Has(p, "KKMTaxTypeNumber")) {
      SetTaxType(IntOf(p, "KKMTaxTypeNumber", 6));
    } else {
      SetTaxType(6);
    }
    SetParam(1212, IntOf(p, "ItemType", 1));
    SetParam(1214, IntOf(p, "PaymentMode", 4));
    SetParam(K("LIBFPTR_PARAM_TAX_SUM"), RoundTo2(FloatOf(p, "TaxSumm", 0)));
    Call("registration");
    // A line the register refused is reported at once.
    result = CheckResult();
    // CheckResult has already read the registration's result before this call. The name is cleared
    // whether the line was accepted or not.
    SetParam(K("LIBFPTR_PARAM_COMMODITY_NAME"), std::string());
    if (!result) return false;  // neither listed nor counted
    // Kept for GetLastDocData, with the same rounded price and quantity that were sent to the
    // register.
    FRegistrations.push_back({{"name", Name}, {"price", RoundTo2(Price)}, {"quontity", RoundTo3(Quantity)},
                              {"param", p}});
  } else {
    // A non-fiscal line prints the name in bold and then the sum right-aligned. Quantity 2 at
    // price 50 gives "=2.000x50.00", 12 characters, which on a 32-character line gets 20 spaces in
    // front. Quantity 1 gives "=50.00". A width of 0 or less means no padding.
    const std::string sum = Quantity == 1 ? "=" + Fixed(Price, 2) : "=" + Fixed(Quantity, 3) + "x" + Fixed(Price, 2);
    result = TAbstartctFiscal::PrintString(Name, true);
    if (result) {
      const int width = GetPaperWidth() - static_cast<int>(Utf8Length(sum));
      result = TAbstartctFiscal::PrintString(std::string(width > 0 ? static_cast<size_t>(width) : 0, ' ') + sum, true);
    }
  }
  // Added for fiscal lines only after the register accepts them, and for non-fiscal lines whatever
  // their print result. For example, 3 × 19.99 rounds to 59.97 and adds 599700 units.
  FMeansAmount += ToUnits(RoundTo2(Price * Quantity));
  return result;
}

bool TATOL_OLE_10_Fiscal::PrintString(const std::string& Str, bool Bold, bool Log) {
  // Any printed text means the last document is no longer a closed receipt.
  FReceiptJustClosed = false;
  if (Log) FLog->Add("Печать строки [" + Str + "] Bold [" + Word(Bold) + "]");
  SetParam(K("LIBFPTR_PARAM_TEXT"), Str);
  Call("printText");
  const bool result = CheckResult();
  if (Log && !result) FLog->Add("Не удалось напечатать строку");
  return result;
}

bool TATOL_OLE_10_Fiscal::CloseCheck(double Summ) {
  FLog->Add("Попытка закрыть чек");
  bool result = false;
  try {
    // The accumulated total is rounded to cents, and a negative total is raised to 0.
    FMeansAmount = ToUnits(RoundTo2(FromUnits(FMeansAmount)));
    if (FMeansAmount < 0) FMeansAmount = 0;
    SetPaymentType(FFRMeanOfPayment);
    // The larger amount is paid. With lines totalling 59.97 and Summ 100, Summ is sent; with Summ
    // 50, the line total goes as Currency{599700}, which holds the same 1/10000 units.
    if (FromUnits(FMeansAmount) > Summ)
      SetParam(K("LIBFPTR_PARAM_PAYMENT_SUM"), automation::Currency{FMeansAmount});
    else
      SetParam(K("LIBFPTR_PARAM_PAYMENT_SUM"), Summ);
    Call("payment");
    Call("closeReceipt");
    // The result comes from VerifyDocumentClosed, which polls until the receipt reports closed and
    // printed.
    result = VerifyDocumentClosed();
  } catch (...) {
    FMeansAmount = 0;
    FLog->Add("Не удалось закрыть чек", lmError);
    throw;
  }
  // FMeansAmount is zeroed on every exit path, including the exception path above.
  FMeansAmount = 0;
  // Set only when the close was verified, so only then does the next CutPaper skip its empty
  // document.
  FReceiptJustClosed = result;
  if (!result) FLog->Add("Не удалось закрыть чек", lmError);
  return result;
}

bool TATOL_OLE_10_Fiscal::CancelCheck() {
  FReceiptJustClosed = false;
  Call("cancelReceipt");
  const bool result = CheckResult();
  // Zeroed even when the register refuses the cancellation.
  FMeansAmount = 0;
  return result;
}

bool TATOL_OLE_10_Fiscal::CutPaper() {
  // The register cuts a receipt as it closes it; an empty document here
  // would only take the next document number.
  if (FReceiptJustClosed) {
    FReceiptJustClosed = false;
    return true;
  }
  Call("beginNonfiscalDocument");
  // The footer flag is set between beginning and ending the non-fiscal document, so it applies to
  // that document.
  SetParam(K("LIBFPTR_PARAM_PRINT_FOOTER"), false);
  Call("endNonfiscalDocument");
  // A cut the register refused is not reported as done.
  return CheckResult();
}

bool TATOL_OLE_10_Fiscal::Cash(bool Income, double Summa) {
  FReceiptJustClosed = false;
  FLog->Add(Income ? "Попытка внесения денег в ККМ" : "Попытка выплаты денег из ККМ");
  SetParam(K("LIBFPTR_PARAM_SUM"), RoundTo2(Summa));
  Call(Income ? "cashIncome" : "cashOutcome");
  return CheckResult();
}

bool TATOL_OLE_10_Fiscal::AddBankAgentData(TJsonArg Data) {
  if (!Data || !Data->is_object()) return false;
  // Each JSON member present in the data is sent under its tag, in this table's order; members not
  // in the table are ignored.
  static const std::pair<const char*, int32_t> kTags[] = {
      {"operator_address", 1005}, {"operator_inn", 1016},  {"operator_name", 1026}, {"agent_operation_name", 1044},
      {"agent_phone", 1073},      {"operator_phone", 1074}, {"provider_phone", 1171}};
  bool result = true;
  for (const auto& [member, tag] : kTags) {
    if (!Data->contains(member)) continue;
    const auto& v = Data->at(member);
    // A non-string value is sent as its JSON text: 7701 becomes "7701" and true becomes "true".
    SetParam(tag, v.is_string() ? v.get<std::string>() : v.dump());
    // CheckResult is evaluated first, so every member is sent and checked even after a failure;
    // the result is false if any member failed.
    result = CheckResult() && result;
  }
  return result;
}

// ---- shifts, reports, data ----

int32_t TATOL_OLE_10_Fiscal::OpenShift(const std::string&) {
  FReceiptJustClosed = false;
  SetParam(1021, FCashierName);
  Call("operatorLogin");
  Call("openShift");
  // Returns 0 when the register refuses to open the shift; otherwise it returns the storage's
  // current shift number.
  if (!CheckResult()) return 0;
  FnQuery("LIBFPTR_FNDT_SHIFT");
  return ParamInt(K("LIBFPTR_PARAM_SHIFT_NUMBER"));
}

bool TATOL_OLE_10_Fiscal::Report(bool Z) {
  FReceiptJustClosed = false;
  const char* name = Z ? "Z" : "X";
  FLog->Add(std::string("Начата печать ") + name + "-отчета");
  // A Z report is the close-shift report type; an X report uses the plain X type.
  SetParam(K("LIBFPTR_PARAM_REPORT_TYPE"), K(Z ? "LIBFPTR_RT_CLOSE_SHIFT" : "LIBFPTR_RT_X"));
  Call("Report");
  // A report the register refused was not printed, whatever the check of
  // the previous document says.
  const int32_t code = ErrorCode();
  const std::string descr = ErrorDescription();
  // An error from Report skips the close check entirely.
  if (code == 0 && VerifyDocumentClosed()) {
    FLog->Add(std::string("Закончена печать ") + name + "-отчета");
    return true;
  }
  FLog->Add(std::string("Не удалось напечатать ") + name + "-отчет [" + std::to_string(code) + "] - [" + descr + "]",
            lmError);
  return false;
}

TJsonReply TATOL_OLE_10_Fiscal::GetSmallXReport() { return ReadSmallXReport(true); }

// Only sums the register gave: a request it did not answer gives no reply,
// never a zero. Every request is made all the same, as when all answer, so
// the driver's last result is that of the last request.
TJsonReply TATOL_OLE_10_Fiscal::ReadSmallXReport(bool ReportFailure) {
  int32_t code = 0;
  std::string error;
  // Whether the last request was answered; the first failure is kept.
  auto answered = [&] {
    const int32_t c = ErrorCode();
    if (c == 0) return true;
    if (code == 0) {
      code = c;
      error = ErrorDescription();
    }
    return false;
  };
  // An unanswered sum reads as 0.0 here, but the kept code still turns the whole report into no
  // reply.
  auto sum = [&] { return answered() ? ParamDouble(K("LIBFPTR_PARAM_SUM")) : 0.0; };
  nlohmann::json r = nlohmann::json::object();
  Query("LIBFPTR_DT_CASH_SUM");
  r["cash_in_kkm"] = Money(sum());
  Query("LIBFPTR_DT_SHIFT_STATE");
  // An unknown state counts as open: every sum is asked.
  if (!answered() || ParamInt(K("LIBFPTR_PARAM_SHIFT_STATE")) > 0) {
    auto payments = [&](const char* pt, const char* rt) {
      // Sets the data type, payment type and receipt type itself, because this query needs three
      // parameters where Query sets only one.
      SetParam(K("LIBFPTR_PARAM_DATA_TYPE"), K("LIBFPTR_DT_PAYMENT_SUM"));
      SetParam(K("LIBFPTR_PARAM_PAYMENT_TYPE"), K(pt));
      SetParam(K("LIBFPTR_PARAM_RECEIPT_TYPE"), K(rt));
      Call("queryData");
      return ToUnits(sum());
    };
    const int64_t a = payments("LIBFPTR_PT_CASH", "LIBFPTR_RT_SELL");
    const int64_t b = payments("LIBFPTR_PT_ELECTRONICALLY", "LIBFPTR_RT_SELL");
    const int64_t c = payments("LIBFPTR_PT_CASH", "LIBFPTR_RT_SELL_RETURN");
    const int64_t d = payments("LIBFPTR_PT_ELECTRONICALLY", "LIBFPTR_RT_SELL_RETURN");
    // Computed in units to avoid float drift. Cash sales of 1000, electronic sales of 500, cash
    // returns of 100 and electronic returns of 50 give 1350.
    r["total_shift_amount"] = FromUnits(a + b - c - d);
    // The sum put in during the shift (not the number of documents).
    Query("LIBFPTR_DT_CASHIN_SUM");
    r["cash_incom"] = Money(sum());
    Query("LIBFPTR_DT_CASHOUT_SUM");
    r["cash_outcom"] = Money(sum());
  } else {
    // With a closed shift, the shift sums are 0 without asking the register.
    r["total_shift_amount"] = 0.0;
    r["cash_incom"] = 0.0;
    r["cash_outcom"] = 0.0;
  }
  // There is a reply only when every request was answered; otherwise the first failure's code is
  // reported, when asked.
  if (code == 0) return r;
  if (ReportFailure) ReportError(code, error);
  return std::nullopt;
}

// The register is asked every time: a request it did not answer gives -1
// (no number), never one left from before.
int32_t TATOL_OLE_10_Fiscal::GetLastDocNumber() {
  Query("LIBFPTR_DT_RECEIPT_STATE");
  if (!CheckResult()) return -1;
  // The register's document number minus one, so a read of 120 returns 119.
  return ParamInt(K("LIBFPTR_PARAM_DOCUMENT_NUMBER")) - 1;
}

// Only what the register answered now; a request it did not answer gives no
// reply. The last document is the fiscal storage's last receipt only when the
// register names that receipt's fiscal-storage number for it; any other
// document (cash, text, report) reads amount 0 and operation 0. A driver
// that has no name for that number cannot tell them apart: the reply then
// names no amount and no operation.
TJsonReply TATOL_OLE_10_Fiscal::GetLastDocData() {
  nlohmann::json r = nlohmann::json::object();
  // The identity fields come from the values ReadRegister stored at connection.
  const TFRResources& f = FFRResources;
  r["fn_serial_number"] = f.FNSerialNumber;
  r["kkt_reg_number"] = f.KKTRegNumber;
  r["kkt_build_number"] = f.KKTBuildNumber;
  r["kkt_rnm"] = f.RNM;
  r["INN"] = f.INN;
  Query("LIBFPTR_DT_RECEIPT_STATE");
  // An unanswered request returns no reply, and nothing is reported to the host.
  if (ErrorCode() != 0) return std::nullopt;
  r["doc_number"] = ParamInt(K("LIBFPTR_PARAM_DOCUMENT_NUMBER")) - 1;
  r["receipt_number"] = ParamInt(K("LIBFPTR_PARAM_RECEIPT_NUMBER")) - 1;
  // The parameter is read only when the driver knows its name.
  std::optional<int32_t> link_id;
  try {
    link_id = K("LIBFPTR_PARAM_FN_DOCUMENT_NUMBER");
  } catch (const automation::Error& e) {
    // Only a driver without the name lacks the link; any other failure is
    // no answer.
    if (e.code() != automation::ErrorCode::UnknownName) throw;
    FLog->Add(std::string("Драйвер не сообщает номер ФД последнего документа: ") + e.what(), lmWarning);
  }
  // Without the link name, last_fn is 0, so is_receipt stays false.
  const int32_t last_fn = link_id ? ParamInt(*link_id) : 0;
  FnQuery("LIBFPTR_FNDT_LAST_RECEIPT");
  if (ErrorCode() != 0) return std::nullopt;
  const int32_t receipt_fn = ParamInt(K("LIBFPTR_PARAM_DOCUMENT_NUMBER"));
  // Both numbers must match and be positive. If the last document is 57 and the last receipt is
  // 57, it is a receipt; if the last document is 58 (say a cash document) and the receipt is 57,
  // the amount and operation read 0.
  const bool is_receipt = last_fn > 0 && last_fn == receipt_fn;
  r["fd_receipt_number"] = receipt_fn;
  // The type the host passed to OpenReceipt, next to the register's own type below.
  r["fd_receipt_soft_type"] = FFRReceiptType;
  const int32_t type = ParamInt(K("LIBFPTR_PARAM_RECEIPT_TYPE"));
  r["fd_receipt_type"] = type;
  if (link_id) {
    r["fd_receipt_amount"] = is_receipt ? ParamDouble(K("LIBFPTR_PARAM_RECEIPT_SUM")) : 0.0;
    // The host's operation type: 1 sale, 2 purchase, 3 return of sale, 4 return of purchase.
    r["fd_receipt_operation"] = !is_receipt                           ? 0
                                : type == K("LIBFPTR_RT_SELL")        ? 1
                                : type == K("LIBFPTR_RT_BUY")         ? 2
                                : type == K("LIBFPTR_RT_SELL_RETURN") ? 3
                                : type == K("LIBFPTR_RT_BUY_RETURN")  ? 4
                                                                      : 0;
  }
  // The date and the fiscal sign are still those of the last-receipt query.
  r["fd_receipt_date"] = DocDateTime(ParamDateTime(K("LIBFPTR_PARAM_DATE_TIME")));
  r["fd_receipt_sign"] = ParamString(K("LIBFPTR_PARAM_FISCAL_SIGN"));
  r["fd_receipt_send_addr"] = FEMailOrPhone;
  // The lines registered since the latest OpenReceipt.
  r["registrations"] = FRegistrations.is_array() ? FRegistrations : nlohmann::json::array();
  return r;
}

// All three values come from one exchange-status query.
TJsonReply TATOL_OLE_10_Fiscal::GetSmallOFDData() {
  nlohmann::json r = nlohmann::json::object();
  FnQuery("LIBFPTR_FNDT_OFD_EXCHANGE_STATUS");
  r["ofd_last_doc_not_sended"] = ParamInt(K("LIBFPTR_PARAM_DOCUMENT_NUMBER"));
  r["ofd_last_doc_not_sended_date"] = DocDateTime(ParamDateTime(K("LIBFPTR_PARAM_DATE_TIME")));
  r["ofd_doc_not_sended_count"] = ParamInt(K("LIBFPTR_PARAM_DOCUMENTS_COUNT"));
  return r;
}

TJsonReply TATOL_OLE_10_Fiscal::GetOFDData() {
  // GetSmallOFDData always builds an object here, so the dereference has a value.
  nlohmann::json r = *GetSmallOFDData();
  FnQuery("LIBFPTR_FNDT_VALIDITY");
  r["fn_free_registrations"] = ParamInt(K("LIBFPTR_PARAM_REGISTRATIONS_REMAIN"));
  r["fn_expiration_date"] = DocDateTime(ParamDateTime(K("LIBFPTR_PARAM_DATE_TIME")));
  r["fn_registration_count"] = ParamInt(K("LIBFPTR_PARAM_REGISTRATIONS_COUNT"));
  FnQuery("LIBFPTR_FNDT_LAST_REGISTRATION");
  r["ofd_last_register_doc_number"] = ParamInt(K("LIBFPTR_PARAM_DOCUMENT_NUMBER"));
  r["ofd_last_register_count"] = ParamInt(K("LIBFPTR_PARAM_REGISTRATIONS_COUNT"));
  r["ofd_last_register_date"] = DocDateTime(ParamDateTime(K("LIBFPTR_PARAM_DATE_TIME")));
  // The build number, storage serial number and RNM are the values stored at connection; INN and
  // the fields after it are read again from the current registration query.
  r["kkm_build_number"] = TrimText(FFRResources.KKTBuildNumber);
  FnQuery("LIBFPTR_FNDT_REG_INFO");
  r["inn"] = TrimText(ParamString(1018));
  r["fn_serial_number"] = TrimText(FFRResources.FNSerialNumber);
  r["rnm"] = TrimText(FFRResources.KKTRegNumber);
  r["tax_system"] = TrimText(std::to_string(ParamInt(1062)));
  r["kkm_user"] = TrimText(ParamString(1048));
  r["ofd_name"] = TrimText(ParamString(1046));
  r["ofd_inn"] = TrimText(ParamString(1017));
  r["place_of_payment"] = TrimText(ParamString(1009));
  // Each setting ID is set right before its readDeviceSetting call, and its value is read before
  // the next ID replaces it. The address is sent as the text of an integer and the port as a JSON
  // number.
  SetParam(K("LIBFPTR_PARAM_SETTING_ID"), 273);
  Call("readDeviceSetting");
  r["ofd_server_address"] = std::to_string(ParamInt(K("LIBFPTR_PARAM_SETTING_VALUE")));
  SetParam(K("LIBFPTR_PARAM_SETTING_ID"), 274);
  Call("readDeviceSetting");
  r["ofd_server_port"] = static_cast<double>(ParamInt(K("LIBFPTR_PARAM_SETTING_VALUE")));
  return r;
}

TJsonReply TATOL_OLE_10_Fiscal::GetTables(int32_t Types) {
  nlohmann::json r = nlohmann::json::object();
  // Keys are the host's indexes as strings. The tax_name keys 1 to 6 match SetTaxType's table
  // indexes (1 VAT20 through 6 NO), and the payment keys 1 to 5 match SetPaymentType's.
  if (IsBitSet(Types, 1))
    r["mean_of_payment"] = {{"1", "НАЛИЧНЫЕ"}, {"2", "БЕЗНАЛИЧНЫЕ"}, {"3", "АВАНС"}, {"4", "КРЕДИТ"}, {"5", "ИНАЯ ФОРМА"}};
  if (IsBitSet(Types, 4))
    r["tax_name"] = {{"1", "НДС 20%"}, {"2", "НДС 10%"}, {"3", "НДС расчитанный 20/120"},
                     {"4", "НДС расчитанный 10/110"}, {"5", "НДС 0%"}, {"6", "Без НДС"}};
  return r;
}

TDateTime TATOL_OLE_10_Fiscal::GetDateTime() {
  Query("LIBFPTR_DT_DATE_TIME");
  return ParamDateTime(K("LIBFPTR_PARAM_DATE_TIME"));
}

bool TATOL_OLE_10_Fiscal::SetDateTime(TDateTime Date) {
  // The date is wrapped as an automation::Date so it reaches the driver as a date value.
  SetParam(K("LIBFPTR_PARAM_DATE_TIME"), automation::Date{Date});
  Call("writeDateTime");
  return CheckResult();
}

bool TATOL_OLE_10_Fiscal::OpenCashBox(int32_t CashBoxIndex) {
  FLog->Add("Попытка открытия денежного ящика [" + std::to_string(CashBoxIndex) + "]");
  Call("openDrawer");
  return CheckResult();
}

}  // namespace tp::atol
