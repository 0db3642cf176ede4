// The Shtrih-M register object: fiscal receipts, non-fiscal documents,
// text lines, the paper cut, the customer's address and agent tags.
#include <cmath>

#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "shtrih/shtrih_fiscal.h"
#include "shtrih_internal.h"

namespace tp {

using namespace shtrih;

namespace {

// Maps the receipt types 1 to 4 onto the driver's CheckType values 0 to 3, so type 3 gives 2. Any
// other type falls back to 0, the same value as type 1.
int32_t GetCheckType(int32_t ReceiptType) { return ReceiptType >= 1 && ReceiptType <= 4 ? ReceiptType - 1 : 0; }

// Lets callers read members of Param without null or type checks. A missing or non-object argument
// yields a shared static empty object that lives for the whole program, so the returned reference
// never dangles.
const nlohmann::json& ObjectOrEmpty(TJsonArg Param) {
  static const nlohmann::json empty = nlohmann::json::object();
  return Param && Param->is_object() ? *Param : empty;
}

// Converts an amount to whole hundredths, rounded to nearest, so that two amounts can be compared
// as integers; 10.5 gives 1050.
int64_t Hundredths(double V) { return std::llround(V * 100.0); }

// The closing steps of an operation that failed with an exception, which
// travels on: their own failure is dropped.
template <typename F>
void Finally(F&& Steps) noexcept {
  // Because it is noexcept and swallows everything, it can run inside a catch handler before the
  // bare rethrow without replacing the exception already in flight.
  try {
    Steps();
  } catch (...) {
  }
}

}  // namespace

// Translates the OFD tax type from the request into the driver's Tax1 index. Values 0, 1 and 2
// pass through, 3 becomes 5, 4 becomes 6 and 5 becomes 3. Every other value, negative ones
// included, becomes 4.
int32_t TSHTRIH_OLE_13_Fiscal::GetTaxIndex(int64_t OFDTaxType) {
  switch (OFDTaxType) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 5;
    case 4: return 6;
    case 5: return 3;
    default: return 4;
  }
}

// Zeroes all sixteen payment sums, Summ1 to Summ16, on the driver, so the close sends only the
// single sum that SetDriverSumm sets afterwards.
void TSHTRIH_OLE_13_Fiscal::ClearDriverSums() {
  for (int i = 1; i <= 16; ++i) Set(("Summ" + std::to_string(i)).c_str(), 0.0);
}

// Runs at the end of OpenReceipt, CloseCheck and CancelCheck, whether they return or throw, so no
// sums or tax indices from one document leak into the next. Only Summ1 to Summ4 are touched here,
// not all sixteen.
void TSHTRIH_OLE_13_Fiscal::ClearDocumentSums() {
  for (int i = 1; i <= 4; ++i) Set(("Summ" + std::to_string(i)).c_str(), 0.0);
  for (int i = 1; i <= 4; ++i) Set(("Tax" + std::to_string(i)).c_str(), 0);
  ClearMeansAmount();
}

// Indices outside 1 to 16 are ignored without any error. The value is rounded to two decimals
// before it reaches the driver.
void TSHTRIH_OLE_13_Fiscal::SetDriverSumm(int32_t Index, double Value) {
  if (Index < 1 || Index > 16) return;
  Set(("Summ" + std::to_string(Index)).c_str(), RoundTo2(Value));
}

bool TSHTRIH_OLE_13_Fiscal::OpenReceipt(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                        TJsonArg Param) {
  // ReceiptNo and ReceiptTitle are used only for non-fiscal documents; Taxation is kept for the
  // close.
  const nlohmann::json& p = ObjectOrEmpty(Param);
  const int32_t no = static_cast<int32_t>(JsonGetInt(p, "ReceiptNo", 0));
  const std::string title = JsonGetString(p, "ReceiptTitle");
  // Taxation 1 to 6 becomes a single-bit mask that CloseCheck sends as TaxType, so 3 gives 1 << 2
  // = 4. A missing, non-integer or out-of-range value leaves 0.
  FTaxation = 0;
  if (p.contains("Taxation") && p["Taxation"].is_number_integer()) {
    const int64_t t = p["Taxation"].get<int64_t>();
    if (t >= 1 && t <= 6) FTaxation = 1 << (t - 1);
  }
  // Both are reset for every new receipt, so GetLastDocData54 reports only this receipt's address
  // and registrations.
  FEMailOrPhone.clear();
  FRegistrations = nlohmann::json::array();
  FLog.Add(std::string("Попытка открыть чек. Фискальный документ: [") + TrueFalse(ReceiptFiscal) +
           "], Тип операции: [" + GetOperationTypeName(ReceiptType) + "]");
  if (!ReceiptFiscal)
    FLog.Add("Реквизиты нефискального документа. Номер: " + std::to_string(no) + ", Наименование: " + title);

  bool result = false;
  // Shared by the normal path and the exception path: the document sums are cleared and a failure
  // is logged either way.
  auto finish = [&] {
    ClearDocumentSums();
    if (!result) FLog.Add("Не удалось открыть чек.", lmError);
  };
  try {
    // When the register is not ready, nothing is sent and result stays false.
    if (IsFiscalReady()) {
      FFRReceiptType = ReceiptType;
      FisFiscal = ReceiptFiscal;
      FFRMeanOfPayment = MeanOfPayment;
      if (ReceiptFiscal) {
        // The shift total at opening is kept so that CloseCheck can tell, after a close call that
        // reported failure, whether the receipt was recorded anyway (the total grew). With no
        // X-report reply the baseline is 0.
        TJsonReply x = GetSmallXReport();
        FAmountOnOpenCheck = x ? JsonGetDouble(*x, "total_shift_amount") : 0;
        SetPassword(false);
        Set("CheckType", GetCheckType(ReceiptType));
        result = CheckResult(Call("OpenCheck"), true);
        WaitPrinting();
      } else {
        // In the non-fiscal path, the results of the cliche, opening and title calls do not decide
        // the outcome. Once the register is ready, the method returns true.
        SetPassword(false);
        CheckResult(Call("PrintCliche"), false);
        CheckResult(Call("OpenNonfiscalDocument"), false);
        Set("DocumentName", title);
        Set("DocumentNumber", no);
        CheckResult(Call("PrintDocumentTitle"), false);
        (void)GetInt("ResultCode");
        result = true;
      }
    }
  } catch (...) {
    // On an exception the closing steps still run, any failure of their own is dropped by Finally,
    // and the original exception is rethrown.
    result = false;
    Finally(finish);
    throw;
  }
  finish();
  return result;
}

bool TSHTRIH_OLE_13_Fiscal::RegisterOperation(const std::string& Name, double Price, double Quantity,
                                              int32_t Department, TJsonArg Param) {
  const nlohmann::json& p = ObjectOrEmpty(Param);
  // A department below 1 falls back to the configured default.
  if (Department < 1) Department = FSettings.Departament;
  const std::string type_name = GetOperationTypeName(FFRReceiptType);
  FLog.Add("Регистрация операциии [" + type_name + "] [" + Name + "] [" + Fixed(Quantity, 3) + "]x[" +
           Fixed(Price, 2) + "], Отдел: [" + std::to_string(Department) + "], Параметры: [" +
           JsonWrite(p, JsonOrder::Hash, false) + "]");
  // Prints each element of the named array member (StrBefore or StrAfter) as its own line.
  // Non-string elements are printed as their JSON text, and a missing or non-array member prints
  // nothing.
  auto print_lines = [this, &p](const char* Member) {
    if (!p.contains(Member) || !p[Member].is_array()) return;
    for (const nlohmann::json& line : p[Member])
      PrintString(line.is_string() ? line.get<std::string>() : line.dump(), false, true);
  };
  print_lines("StrBefore");
  SetPassword(false);
  // Price is kept to two decimals and quantity to three before the total is derived; for 2 units
  // at 4.99 the total is 9.98.
  const double price = RoundTo2(Price);
  const double quantity = RoundTo3(Quantity);
  double total = RoundTo2(quantity * price);
  bool result = false;
  if (FisFiscal) {
    Set("Price", price);
    Set("Quantity", quantity);
    Set("Department", Department);
    Set("StringForPrinting", Name);
    int32_t code = 0;
    if (FFFDVersion == ffv15) {
      // Receipt types 1 to 4 map to FN check types 1, 3, 2 and 4, so type 2 gives 3 and type 3
      // gives 2. Any other type uses 1.
      static const int32_t kFnCheckType[] = {1, 3, 2, 4};
      Set("CheckType", FFRReceiptType >= 1 && FFRReceiptType <= 4 ? kFnCheckType[FFRReceiptType - 1] : 1);
      Set("Summ1Enabled", false);
      // A caller's Summ replaces the computed total only if it is positive and within one
      // hundredth of it. With a total of 9.98, a Summ of 9.99 (difference 1) is sent as Summ1 with
      // Summ1Enabled. A Summ of 10.00 (difference 2) is ignored, and 9.98 is sent.
      if (p.contains("Summ") && p["Summ"].is_number()) {
        const double summ = RoundTo2(p["Summ"].get<double>());
        if (summ > 0 && std::llabs(Hundredths(summ) - Hundredths(total)) <= 1) {
          total = summ;
          Set("Summ1Enabled", true);
        }
      }
      Set("Summ1", total);
      // OFDTaxTypeNumber takes precedence and is translated by GetTaxIndex, so 3 becomes 5.
      // KKMTaxTypeNumber is passed as it is. With neither member, Tax1 is 0.
      if (p.contains("OFDTaxTypeNumber") && p["OFDTaxTypeNumber"].is_number()) {
        const int64_t given = JsonGetInt(p, "OFDTaxTypeNumber");
        const int32_t tax = GetTaxIndex(given);
        FLog.Add("[OFDTaxTypeNumber TO SHTRIH]: [" + std::to_string(given) + "] - [" + std::to_string(tax) + "]");
        Set("Tax1", tax);
      } else if (p.contains("KKMTaxTypeNumber") && p["KKMTaxTypeNumber"].is_number()) {
        Set("Tax1", static_cast<int32_t>(JsonGetInt(p, "KKMTaxTypeNumber")));
      } else {
        Set("Tax1", 0);
      }
      // A zero TaxSumm disables the explicit tax value instead of sending 0 as one.
      const double tax_summ = RoundTo2(JsonGetDouble(p, "TaxSumm", 0));
      Set("TaxValueEnabled", tax_summ != 0);
      Set("TaxValue", tax_summ);
      Set("PaymentItemSign", static_cast<int32_t>(JsonGetInt(p, "ItemType", 1)));
      Set("PaymentTypeSign", static_cast<int32_t>(JsonGetInt(p, "PaymentMode", 1)));
      code = Call("FNOperation");
      result = CheckResult(code, true);
      // The unit is sent as a separate string tag after the operation. The result of that call
      // does not affect the method's result.
      const std::string unit = JsonGetString(p, "Unit");
      if (!unit.empty()) {
        Set("TagNumber", 1197);
        Set("TagType", 7);
        Set("TagValueStr", unit);
        Call("FNSendTagOperation");
      }
    } else {
      // Older FFD path: the tax indices are zeroed and the operation is chosen by receipt type (1
      // Sale, 2 Buy, 3 ReturnSale, 4 ReturnBuy), with every other type using Sale.
      for (int i = 1; i <= 4; ++i) Set(("Tax" + std::to_string(i)).c_str(), 0);
      static const char* kOldCalls[] = {"Sale", "Buy", "ReturnSale", "ReturnBuy"};
      code = Call(FFRReceiptType >= 1 && FFRReceiptType <= 4 ? kOldCalls[FFRReceiptType - 1] : "Sale");
      result = CheckResult(code, true);
    }
    // Cleared so the item name is not carried into a later print call.
    Set("StringForPrinting", std::string());
    if (result) {
      CheckResult(WaitPrinting(), false);
      // Recorded only for a successful registration; GetLastDocData54 returns this list as
      // registrations.
      FRegistrations.push_back({{"name", Name}, {"price", price}, {"quontity", quantity}, {"param", p}});
    }
  } else {
    // Non-fiscal documents print the name and then a right-aligned amount line. Two units at 4.99
    // give "=2.000x4.99", while quantity 1 gives just "=4.99". With a paper width of 32, the
    // 11-character first form gets 21 leading spaces.
    const std::string amount =
        quantity != 1 ? "=" + Fixed(quantity, 3) + "x" + Fixed(price, 2) : "=" + Fixed(price, 2);
    if (PrintString(Name, false, false))
      result = PrintString(Spaces(GetPaperWidth() - Utf8Length(amount)) + amount, false, false);
  }
  print_lines("StrAfter");
  // The registered total, which may be the caller's Summ, is tallied under the receipt's mean of
  // payment. That mean is clamped to a byte, so a value outside 0 to 255 becomes 0. A failed
  // registration adds nothing.
  if (result) result = AddMeanAmount(static_cast<uint8_t>(FFRMeanOfPayment >= 0 && FFRMeanOfPayment <= 255
                                                               ? FFRMeanOfPayment
                                                               : 0),
                                     total);
  if (!result) FLog.Add("Не удалось зарегистрировать операцию [" + type_name + "]", lmError);
  return result;
}

bool TSHTRIH_OLE_13_Fiscal::PrintString(const std::string& Str, bool Bold, bool Log) {
  if (Log) FLog.Add("Печать строки [" + Str + "] Bold [" + TrueFalse(Bold) + "]");
  bool result = false;
  // IsMStar registers print the text cut to the paper width with a plain PrintString. Other models
  // go through the status, font and wait steps below.
  if (IsMStar()) {
    Set("StringForPrinting", Utf8Left(Str, GetPaperWidth()));
    Set("UseReceiptRibbon", true);
    Set("CarryStrings", true);
    result = CheckResult(Call("PrintString"), false);
  } else {
    // If the receipt ribbon sensor reads false, the call ends with false at once, before any
    // printing. It then neither clears StringForPrinting nor logs the failure.
    Call("GetShortECRStatus");
    if (!GetBool("ReceiptRibbonOpticalSensor")) return false;
    WaitPrinting();
    // Bold text is cut to the narrower bold line width and other text to the paper width, both
    // counted in UTF-8 characters.
    Set("StringForPrinting", Utf8Left(Str, Bold ? GetBoldLineWidth() : GetPaperWidth()));
    Set("UseReceiptRibbon", true);
    Set("CarryStrings", true);
    Set("UseJournalRibbon", false);
    Set("UseSlipDocument", false);
    Set("FontType", static_cast<int32_t>(FFontForText));
    bool printed = CheckResult(Call(Bold ? "PrintWideString" : "PrintStringWithFont"), false);
    // A ResultCode of 55 after the font call or the wide call makes the line print again as a
    // plain PrintString.
    if (GetInt("ResultCode") == 55) printed = CheckResult(Call("PrintString"), false);
    // Success needs both the print call and the wait for printing to finish.
    if (printed) result = CheckResult(WaitPrinting(), true);
  }
  Set("StringForPrinting", std::string());
  if (Log && !result) FLog.Add("Не удалось напечатать строку");
  return result;
}

bool TSHTRIH_OLE_13_Fiscal::CloseCheck(double Summ) {
  FLog.Add("Попытка закрыть чек");
  bool result = false;
  auto finish = [&] {
    ClearDocumentSums();
    if (!result) FLog.Add("Не удалось закрыть чек", lmError);
  };
  try {
    SetPassword(false);
    if (FisFiscal) {
      // All sixteen sums are zeroed first, so only the receipt's own mean of payment carries the
      // paid amount.
      ClearDriverSums();
      const double registered = GetMeanAmount(FFRMeanOfPayment);
      // A Summ of 0 or less means paying exactly the registered total.
      const double paid = Summ > 0 ? RoundTo2(Summ) : registered;
      // A payment short of the receipt's total, or a non-cash payment beyond
      // it, never closes the receipt; cash beyond it is handed back as change.
      const int64_t over = Hundredths(paid) - Hundredths(registered);
      // Against a registered 100.00, a payment of 99.98 gives over = -2 and fails, and 100.01
      // gives 1 and passes. A payment of 150.00 gives 5000 and passes only when the mean of
      // payment is 1.
      if (over < -1 || (over > 1 && FFRMeanOfPayment != 1)) {
        const std::string msg = "Сумма оплаты [" + Fixed(paid, 2) + "] не совпадает с итогом чека [" +
                                Fixed(registered, 2) + "]";
        FLog.Add(msg, lmError);
        // The mismatch is reported through DoError and the receipt is cancelled, with result left
        // false.
        DoError(msg, -9999);
        CancelCheck();
      } else {
        SetDriverSumm(FFRMeanOfPayment, paid);
        Set("TaxType", FTaxation);
        const bool closed = CheckResult(Call("FNCloseCheckEx"), false);
        FEnv.Sleep(100);
        if (closed) {
          result = CheckResult(WaitPrinting(), true);
        } else {
          // The close call reported failure, so the shift total is compared with the one
          // OpenReceipt saved. If it grew, the receipt was recorded and counts as closed.
          // Otherwise, or when there is no X-report reply, the document is cancelled.
          TJsonReply x = GetSmallXReport();
          result = x && JsonGetDouble(*x, "total_shift_amount") > FAmountOnOpenCheck;
          if (!result) {
            FLog.Add("Не удалось закрыть чек. Производится отмена документа", lmWarning);
            CancelCheck();
          }
        }
      }
    } else {
      // Non-fiscal documents get a printed total line and one line for each mean of payment with a
      // positive amount, and are then finished.
      const double total = GetMeansTotal();
      if (total > 0) {
        const std::string amount = "=" + Fixed(total, 2);
        if (FFontsReaded && !IsMStar()) {
          const int32_t font = FFontForCheckSumm;
          // The width comes from the metric of FFontForCheckSumm when fonts were read and that
          // font number lies between 1 and FFontsMetric.size(); otherwise the paper width is used.
          // The 4 subtracted below is the character length of the "ИТОГ" label.
          const int32_t width = font >= 1 && font <= static_cast<int32_t>(FFontsMetric.size())
                                    ? FFontsMetric[static_cast<size_t>(font - 1)].CharsInLine
                                    : GetPaperWidth();
          Set("StringForPrinting", "ИТОГ" + Spaces(width - Utf8Length(amount) - 4) + amount);
          Set("FontType", font);
          CheckResult(Call("PrintStringWithFont"), false);
        } else if (!IsMStar()) {
          PrintString("ИТОГ" + Spaces(GetBoldLineWidth() - Utf8Length(amount) - 4) + amount, true, false);
        } else {
          PrintString("ИТОГ" + Spaces(GetPaperWidth() - Utf8Length(amount) - 4) + amount, false, false);
        }
        for (int32_t m = 1; m <= 16; ++m) {
          const double v = GetMeanAmount(m);
          if (v <= 0) continue;
          const std::string left = " " + GetMeanOfPaymentName(m);
          const std::string right = "=" + Fixed(v, 2);
          PrintString(left + Spaces(GetPaperWidth() - Utf8Length(left) - Utf8Length(right)) + right, false, false);
        }
      }
      Set("StringQuantity", 2);
      result = CheckResult(Call("FeedDocument"), false);
      if (!CheckResult(Call("FinishDocument"), false)) result = false;
      // A nonzero ResultCode after FinishDocument falls back to CloseNonfiscalDocument. If that
      // also leaves a nonzero code, the document gets a one-line feed, a pause and a paper cut.
      // Result is reassigned at each fallback, so the last step reached decides it.
      if (GetInt("ResultCode") != 0) {
        result = CheckResult(Call("CloseNonfiscalDocument"), false);
        if (GetInt("ResultCode") != 0) {
          Set("FeedLineCount", 1);
          result = CheckResult(Call("FeedDocument"), false);
          FEnv.Sleep(500);
          Set("FeedAfterCut", true);
          if (!CutPaper()) result = false;
        }
      }
    }
  } catch (...) {
    result = false;
    Finally(finish);
    throw;
  }
  finish();
  return result;
}

bool TSHTRIH_OLE_13_Fiscal::CancelCheck() {
  // The outcome is that of CheckReady(0). Document sums are cleared afterwards whether it returns
  // or throws.
  bool result = false;
  try {
    result = CheckReady(0);
  } catch (...) {
    Finally([this] { ClearDocumentSums(); });
    throw;
  }
  ClearDocumentSums();
  return result;
}

bool TSHTRIH_OLE_13_Fiscal::CutPaper() {
  // Waits for any pending printing before the cut; only the cut call's result is returned.
  WaitPrinting();
  SetPassword(false);
  return CheckResult(Call("CutCheck"), true);
}

bool TSHTRIH_OLE_13_Fiscal::SendDigitalReceipt(const std::string& EMailOrPhone) {
  // The address is kept for the reply of GetLastDocData54 until the next OpenReceipt clears it.
  FEMailOrPhone = EMailOrPhone;
  Set("CustomerEmail", EMailOrPhone);
  Set("FontType", static_cast<int32_t>(FFontForText));
  return CheckResult(Call("FNSendCustomerEmail"), true);
}

bool TSHTRIH_OLE_13_Fiscal::AddBankAgentData(TJsonArg Data) {
  // Each member of Data that is present is sent as its own tag with TagType 7. Absent members are
  // skipped, so a null or empty Data sends nothing and returns true.
  static const std::pair<const char*, int32_t> kTags[] = {
      {"operator_address", 1005}, {"operator_inn", 1016},  {"operator_name", 1026}, {"agent_operation_name", 1044},
      {"agent_phone", 1073},      {"operator_phone", 1074}, {"provider_phone", 1171}};
  const nlohmann::json& d = ObjectOrEmpty(Data);
  bool result = true;
  for (const auto& [member, tag] : kTags) {
    if (!d.contains(member)) continue;
    std::string value = JsonGetString(d, member);
    // The operator_inn value is trimmed and then padded on the right with spaces to 12 characters,
    // so "12345" gets seven spaces.
    if (tag == 1016) {
      value = TrimText(value);
      value += Spaces(12 - Utf8Length(value));
    }
    Set("TagNumber", tag);
    Set("TagType", 7);
    Set("TagValueStr", value);
    // One failed tag makes the result false, but the remaining tags are still sent.
    if (!CheckResult(Call("FNSendTag"), false)) result = false;
  }
  return result;
}

}  // namespace tp
