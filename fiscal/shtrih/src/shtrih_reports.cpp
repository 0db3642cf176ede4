// The Shtrih-M register object: shifts, reports, cash in and out, register
// and fiscal-storage data, tables, cashier name, fonts and default settings.
#include <cmath>
#include <optional>

#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "platform/ini.h"
#include "shtrih/shtrih_fiscal.h"
#include "shtrih_internal.h"

namespace tp {

using namespace shtrih;

namespace {
// Currency variants carry fixed-point units in ten-thousandths, so 1234500 units give 123.45.
double CurrencyValue(const automation::Variant& V) { return static_cast<double>(V.ToCurrency().units) / 10000.0; }
}  // namespace

std::string TSHTRIH_OLE_13_Fiscal::DocDateTime() {
  // Combines the whole days of Date with the day fraction of Time: a Date of 45000.7 and a Time of
  // 0.25 give 45000.25.
  return DateTimeText(std::floor(Get("Date").ToDate().days) + std::fmod(Get("Time").ToDate().days, 1.0));
}

int32_t TSHTRIH_OLE_13_Fiscal::OpenShift(const std::string& /*Descr*/) {
  SetPassword(true);
  // Without FIs54FZ no shift is opened; the method only reports the session number after the last
  // one.
  if (!FIs54FZ) {
    Call("GetECRStatus");
    return GetInt("SessionNumber") + 1;
  }
  if (!CheckResult(Call("FNGetCurrentSessionParams"), true)) return -1;
  // A nonzero FNSessionState means a shift is already open, so its number is returned without
  // opening another.
  if (GetInt("FNSessionState") != 0) return GetInt("SessionNumber");
  // The parameters are read again after opening so that the new shift's number is returned. Any
  // failed parameter read gives -1.
  if (CheckResult(Call("FNOpenSession"), true)) WaitPrinting();
  if (!CheckResult(Call("FNGetCurrentSessionParams"), true)) return -1;
  return GetInt("SessionNumber");
}

bool TSHTRIH_OLE_13_Fiscal::XReport() {
  FLog.Add("Начата печать X-отчета");
  SetPassword(true);
  // The report call's own result is ignored. Success is decided by the wait for printing after a
  // 2.5-second pause.
  CheckResult(Call("PrintReportWithoutCleaning"), false);
  FEnv.Sleep(2500);
  const bool result = CheckResult(WaitPrinting(), true);
  if (result)
    FLog.Add("Закончена печать X-отчета");
  else
    FLog.Add("Не удалось снять X-отчет", lmError);
  return result;
}

bool TSHTRIH_OLE_13_Fiscal::ZReport(int32_t /*Dst*/) {
  FLog.Add("Начата печать Z-отчета");
  SetPassword(true);
  if (!CheckResult(Call("GetECRStatus"), true)) return false;
  // ECRMode 4 is reported through DoError as a closed shift, yet the method returns true without
  // printing anything.
  if (GetInt("ECRMode") == 4) {
    DoError("Смена закрыта, снятие Z-отчета невозможно", -9999);
    return true;
  }
  CheckResult(Call("PrintReportWithCleaning"), false);
  FEnv.Sleep(2500);
  const bool result = CheckResult(WaitPrinting(), true);
  if (result) {
    FLog.Add("Закончена печать Z-отчета");
    // A completed Z-report resets FFullStatusInited, so the next GetLastDocData54 calls
    // GetFullStatus again.
    FFullStatusInited = false;
  } else {
    FLog.Add("Не удалось снять Z-отчет", lmError);
  }
  return result;
}

bool TSHTRIH_OLE_13_Fiscal::CashOutcome(double Summa) {
  FLog.Add("Выплата денег из ККМ [" + Fixed(Summa, 2) + "]");
  bool result = false;
  // Nothing is sent when the register is not ready. The result comes from the CashOutcome call
  // alone, and the later wait does not change it.
  if (IsFiscalReady()) {
    SetPassword(false);
    Set("Summ1", RoundTo2(Summa));
    result = CheckResult(Call("CashOutcome"), true);
    CheckResult(WaitPrinting(), false);
  }
  if (!result) FLog.Add("Не удалось произвести выплату", lmError);
  return result;
}

bool TSHTRIH_OLE_13_Fiscal::CashIncome(double Summa) {
  FLog.Add("Внесение денег в ККМ [" + Fixed(Summa, 2) + "]");
  bool result = false;
  // As in CashOutcome, the result comes from the CashIncome call alone, and only a ready register
  // is asked.
  if (IsFiscalReady()) {
    SetPassword(false);
    Set("Summ1", RoundTo2(Summa));
    result = CheckResult(Call("CashIncome"), true);
    CheckResult(WaitPrinting(), false);
  }
  if (!result) FLog.Add("Не удалось произвести внесение", lmError);
  return result;
}

TJsonReply TSHTRIH_OLE_13_Fiscal::GetSmallXReport() {
  DBGStartTime();
  FLog.Add("Получаем краткий X-отчет");
  SetPassword(true);
  nlohmann::json reply = nlohmann::json::object();
  // totals[k] sums the k-th register of every group of four, in the order GetXReport names them:
  // sale, bay, storno sale, storno bay.
  double totals[4] = {0, 0, 0, 0};
  std::vector<int32_t> bases;
  // IsMStar registers are read from the four groups at 193 to 208, and other models from the
  // sixteen department groups at 121 to 184. Registers the driver does not answer are skipped.
  if (IsMStar())
    bases = {193, 197, 201, 205};
  else
    for (int32_t b = 121; b <= 181; b += 4) bases.push_back(b);
  for (int32_t b : bases)
    for (int32_t k = 0; k < 4; ++k) {
      Set("RegisterNumber", b + k);
      if (CheckResult(Call("GetCashReg"), false)) totals[k] += CurrencyValue(Get("ContentsOfCashRegister"));
    }
  // Returns -1 for a register that cannot be read, so a missing value stays distinct from a zero
  // balance.
  auto cash = [this](int32_t n) {
    Set("RegisterNumber", n);
    return CheckResult(Call("GetCashReg"), false) ? CurrencyValue(Get("ContentsOfCashRegister")) : -1.0;
  };
  reply["cash_in_kkm"] = cash(241);
  reply["cash_incom"] = cash(242);
  reply["cash_outcom"] = cash(243);
  // The net shift amount is sales plus storno of purchases, minus purchases and storno of sales.
  // Sales of 1000 and storno sales of 100, with nothing else, give 900. OpenReceipt and CloseCheck
  // use this value.
  reply["total_shift_amount"] = RoundTo2(totals[0] + totals[3] - totals[1] - totals[2]);
  // The fiscal-storage document number is added only when FNGetStatus returns 0.
  if (Call("FNGetStatus") == 0) reply["fd_receipt_number"] = GetInt("DocumentNumber");
  FLog.Add("Краткий X-отчет [" + JsonWrite(reply, JsonOrder::Hash, false) + "]");
  DBGLogTime();
  return reply;
}

TJsonReply TSHTRIH_OLE_13_Fiscal::GetXReport() {
  DBGStartTime();
  SetPassword(true);
  nlohmann::json reply = nlohmann::json::object();
  // Indexed directly by register number, so 256 slots cover registers 121 to 255 with no offset.
  // Slots of unread registers stay 0.
  double amounts[256] = {};
  bool exists[256] = {};
  for (int32_t n = 121; n <= 255; ++n) {
    const std::string key = "registers." + std::to_string(n);
    Set("RegisterNumber", n);
    const int32_t code = Call("GetCashReg");
    if (CheckResult(code, false)) {
      exists[n] = true;
      amounts[n] = CurrencyValue(Get("ContentsOfCashRegister"));
      JsonSet(reply, key + ".exist", true);
      JsonSet(reply, key + ".name", GetText("NameCashReg"));
      JsonSet(reply, key + ".amount", amounts[n]);
    } else {
      // An unreadable register is still listed, with exist set to false, amount 0 and the driver's
      // error code in hex as its name.
      JsonSet(reply, key + ".exist", false);
      JsonSet(reply, key + ".name", "not supported [" + HexCode(code) + "]");
      JsonSet(reply, key + ".amount", 0);
    }
  }
  static const char* kKinds[] = {".sale_amount", ".bay_amount", ".storno_sale_amount", ".storno_bay_amount"};
  double totals[4] = {0, 0, 0, 0};
  // Writes the four kinds and the net amount of the group that starts at base. Only department
  // groups add to the shift totals, and only for registers that were read.
  auto group = [&](const std::string& prefix, int32_t base, bool count) {
    for (int k = 0; k < 4; ++k) {
      JsonSet(reply, prefix + kKinds[k], amounts[base + k]);
      if (count && exists[base + k]) totals[k] += amounts[base + k];
    }
    JsonSet(reply, prefix + ".amount",
            RoundTo2(amounts[base] - amounts[base + 1] - amounts[base + 2] + amounts[base + 3]));
  };
  // Department d uses registers from 121 + 4(d-1), so department 16 is 181 to 184. Means of
  // payment m start at 193, so means 4 is 205 to 208.
  for (int32_t d = 1; d <= 16; ++d) group("department." + std::to_string(d), 121 + 4 * (d - 1), true);
  for (int32_t m = 1; m <= 4; ++m) group("means_of_payment." + std::to_string(m), 193 + 4 * (m - 1), false);
  // The discount group (185 to 188) and the charge group (189 to 192) appear only when their first
  // register was read.
  if (exists[185])
    for (int k = 0; k < 4; ++k) JsonSet(reply, std::string("discount") + kKinds[k], amounts[185 + k]);
  if (exists[189])
    for (int k = 0; k < 4; ++k) JsonSet(reply, std::string("charge") + kKinds[k], amounts[189 + k]);
  static const char* kTaxKinds[] = {"sale", "bay", "storno_sale", "storno_bay"};
  for (int32_t t = 1; t <= 4; ++t) {
    // Tax t has its turnover at 209 + 4(t-1) and its accumulation 16 registers further on. Tax 1
    // uses 209 to 212 and 225 to 228; tax 4 uses 221 to 224 and 237 to 240.
    const int32_t f = 209 + 4 * (t - 1);
    const std::string prefix = "tax." + std::to_string(t);
    for (int k = 0; k < 4; ++k) {
      JsonSet(reply, prefix + ".turnover_" + kTaxKinds[k], amounts[f + k]);
      JsonSet(reply, prefix + ".accumulation_" + kTaxKinds[k], amounts[f + 16 + k]);
    }
  }
  reply["cash_in_kkm"] = exists[241] ? amounts[241] : -1.0;
  reply["cash_incom"] = exists[242] ? amounts[242] : -1.0;
  reply["cash_outcom"] = exists[243] ? amounts[243] : -1.0;
  // Same net formula as GetSmallXReport, summed over the department groups only.
  reply["total_shift_amount"] = RoundTo2(totals[0] + totals[3] - totals[1] - totals[2]);
  DBGLogTime();
  return reply;
}

// The register is asked every time: a status it did not answer gives -1 (no
// number), never the number of an earlier answer.
int32_t TSHTRIH_OLE_13_Fiscal::GetLastDocNumber() {
  DBGStartTime();
  SetPassword(true);
  const int32_t result = CheckResult(Call("GetECRStatus"), false) ? GetInt("OpenDocumentNumber") : -1;
  DBGLogTime();
  return result;
}

// The fiscal storage's operation type (1 sale, 2 return of sale, 3 purchase,
// 4 return of purchase) as the host's receipt type (1 sale, 2 purchase,
// 3 return of sale, 4 return of purchase); 0 for anything else.
int32_t TSHTRIH_OLE_13_Fiscal::OperationOfDocument(int32_t FNOperation) {
  switch (FNOperation) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 4: return 4;
    default: return 0;
  }
}

TJsonReply TSHTRIH_OLE_13_Fiscal::GetLastDocData() {
  // Registers without FIs54FZ give no reply.
  if (!FIs54FZ) return std::nullopt;
  return GetLastDocData54();
}

TJsonReply TSHTRIH_OLE_13_Fiscal::GetLastDocData54() {
  nlohmann::json reply = nlohmann::json::object();
  // GetFullStatus runs only while FFullStatusInited is false; ZReport resets that flag after a
  // completed report.
  if (!FFullStatusInited) GetFullStatus();
  SetPassword(true);
  int32_t count = 0;
  // The receipts in the shift are the sum of operation registers 144 to 147. Any register that
  // cannot be read adds 0.
  for (int32_t n = 144; n <= 147; ++n) {
    Set("RegisterNumber", n);
    if (CheckResult(Call("GetOperationReg"), false)) count += GetInt("ContentsOfOperationRegister");
  }
  Set("RegisterNumber", 152);
  // Register 152 gives the receipt number, or 0 when it cannot be read.
  const int32_t number = CheckResult(Call("GetOperationReg"), false) ? GetInt("ContentsOfOperationRegister") : 0;
  // Only what the register answers now; a request it does not answer gives
  // no reply. The register names its last document by its own number and by
  // the fiscal storage's (0 for a document the storage does not keep: cash,
  // text); only a receipt found there under that number is the receipt. A
  // driver without that link cannot tell a cash document or a text from the
  // receipt before it: the reply then names no amount and no operation.
  SetPassword(true);
  if (!CheckResult(Call("GetECRStatus"), false)) return std::nullopt;
  reply["doc_number"] = GetInt("OpenDocumentNumber");
  std::optional<int32_t> link;
  try {
    link = GetInt("LastDocumentFNNumber");
  } catch (const automation::Error& e) {
    // Only a driver without the member lacks the link; any other failure
    // is no answer.
    if (e.code() != automation::ErrorCode::UnknownName) throw;
    FLog.Add(std::string("Драйвер не сообщает номер ФД последнего документа: ") + e.what(), lmWarning);
  }
  // A missing link and a link of 0 both make last_fn 0.
  const int32_t last_fn = link.value_or(0);
  if (!CheckResult(Call("FNGetStatus"), false)) return std::nullopt;
  reply["fd_receipt_number"] = GetInt("DocumentNumber");
  reply["fn_serial_number"] = GetText("SerialNumber");
  reply["kkt_reg_number"] = FFRResources.KKTRegistrationNumber;
  reply["kkt_build_number"] = FFRResources.KKTSerialNumber;
  reply["kkt_rnm"] = FFRResources.RNM;
  reply["INN"] = FFRResources.INN;
  reply["receipt_number_in_shift"] = count;
  reply["receipt_number"] = number;
  reply["shift_number"] = FFRResources.SessionNumber + 1;
  reply["taxation"] = FTaxation;
  // The storage's document of the last document, or its own last one when
  // the last document is none of its.
  Set("DocumentNumber", last_fn > 0 ? last_fn : GetInt("DocumentNumber"));
  if (!CheckResult(Call("FNFindDocument"), false)) return std::nullopt;
  reply["fd_receipt_date"] = DocDateTime();
  // FiscalSign is read as a signed 32-bit value and printed as unsigned, so -1 becomes
  // "4294967295".
  reply["fd_receipt_sign"] = std::to_string(static_cast<uint32_t>(GetInt("FiscalSign")));
  const int32_t type = GetInt("DocumentType");
  if (link) {
    // With the link, only a document of type 3 or 4 found under a positive link counts as a
    // receipt. Any other document gets amount 0 and operation 0. Without the link, both members
    // are left out.
    const bool receipt = last_fn > 0 && (type == 3 || type == 4);
    const int32_t operation = receipt ? OperationOfDocument(GetInt("OperationType")) : 0;
    // A receipt of no known operation is no answer, not a document that is
    // no receipt.
    if (receipt && operation == 0) return std::nullopt;
    reply["fd_receipt_amount"] = receipt ? CurrencyValue(Get("Summ1")) : 0.0;
    reply["fd_receipt_operation"] = operation;
  }
  reply["fd_receipt_type"] = type;
  reply["fd_receipt_soft_type"] = FFRReceiptType;
  reply["fd_receipt_send_addr"] = FEMailOrPhone;
  reply["registrations"] = FRegistrations;
  reply["is54FZ"] = true;
  return reply;
}

TJsonReply TSHTRIH_OLE_13_Fiscal::GetSmallOFDData() {
  // The password is set before the FIs54FZ check, so it is set even when no reply follows.
  SetPassword(true);
  if (!FIs54FZ) return std::nullopt;
  nlohmann::json reply = nlohmann::json::object();
  // Each part is filled only when its call succeeds, so a reply can lack either part or be an
  // empty object.
  if (CheckResult(Call("FNGetInfoExchangeStatus"), false)) {
    reply["ofd_last_doc_not_sended"] = GetInt("DocumentNumber");
    reply["ofd_last_doc_not_sended_date"] = DocDateTime();
  }
  if (CheckResult(Call("FNGetUnconfirmedDocCount"), false)) reply["ofd_doc_not_sended_count"] = GetInt("DocumentCount");
  return reply;
}

TJsonReply TSHTRIH_OLE_13_Fiscal::GetOFDData() {
  // Builds on GetSmallOFDData, so a register without FIs54FZ gives no reply here either.
  TJsonReply reply = GetSmallOFDData();
  if (!reply) return reply;
  nlohmann::json& r = *reply;
  if (CheckResult(Call("FNGetFiscalizationResult"), false)) {
    r["fiscalization_doc_num"] = GetInt("DocumentNumber");
    r["fiscalization_date"] = DocDateTime();
    r["fiscalization_doc_sign"] = std::to_string(static_cast<uint32_t>(GetInt("FiscalSign")));
  }
  if (CheckResult(Call("FNGetExpirationTime"), false)) {
    r["fn_free_registrations"] = GetInt("FreeRegistration");
    r["fn_expiration_date"] = DateTimeText(Get("Date").ToDate().days);
    r["fn_registration_count"] = GetInt("RegistrationNumber");
  }
  // Row 1 fields of table 18, each paired with its reply member; field 6 is not read. Each value
  // is trimmed, and a member is missing only if its read fails.
  static const std::pair<int32_t, const char*> kTable18[] = {
      {1, "kkm_build_number"}, {2, "inn"},        {3, "rnm"},       {4, "fn_serial_number"}, {5, "tax_system"},
      {7, "kkm_user"},         {8, "kkm_operator"}, {9, "kkm_address"}, {10, "ofd_name"},      {11, "ofd_url"},
      {12, "ofd_inn"},         {13, "tax_office_url"}, {14, "place_of_payment"}};
  std::string value;
  for (const auto& [field, member] : kTable18)
    if (ReadTableStr(18, 1, field, value)) r[member] = TrimText(value);
  if (ReadTableStr(19, 1, 1, value)) r["ofd_server_address"] = TrimText(value);
  if (ReadTableStr(19, 1, 2, value)) r["ofd_server_port"] = TrimText(value);
  return reply;
}

TJsonReply TSHTRIH_OLE_13_Fiscal::GetTables(int32_t Types) {
  nlohmann::json reply = nlohmann::json::object();
  SetPassword(true);
  std::string text;
  int32_t number = 0;
  // Each group is read only when IsBitSet reports its bit in Types. Rows that cannot be read are
  // left out of the reply.
  if (IsBitSet(Types, 1))
    for (int32_t i = 1; i <= 16; ++i)
      if (ReadTableStr(5, i, 1, text)) JsonSet(reply, "mean_of_payment." + std::to_string(i), text);
  if (IsBitSet(Types, 2))
    for (int32_t i = 1; i <= 16; ++i)
      if (ReadTableStr(7, i, 1, text)) JsonSet(reply, "department_name." + std::to_string(i), text);
  if (IsBitSet(Types, 3)) {
    for (int32_t i = 1; i <= 28; ++i)
      if (ReadTableStr(2, i, 2, text)) JsonSet(reply, "cashier_name." + std::to_string(i), text);
    // Rows 29 and 30 of table 2 are stored under the admin and sysadmin keys instead of by number.
    if (ReadTableStr(2, 29, 2, text)) JsonSet(reply, "cashier_name.admin", text);
    if (ReadTableStr(2, 30, 2, text)) JsonSet(reply, "cashier_name.sysadmin", text);
  }
  if (IsBitSet(Types, 4))
    for (int32_t i = 1; i <= 6; ++i)
      if (ReadTableStr(6, i, 2, text)) JsonSet(reply, "tax_name." + std::to_string(i), text);
  // Tax rates are stored as integer hundredths, so 1800 gives 18.00.
  if (IsBitSet(Types, 5))
    for (int32_t i = 1; i <= 6; ++i)
      if (ReadTableInt(6, i, 1, number)) JsonSet(reply, "tax_val." + std::to_string(i), RoundTo2(number / 100.0));
  return reply;
}

bool TSHTRIH_OLE_13_Fiscal::OpenCashBox(int32_t CashBoxIndex) {
  SetPassword(true);
  FLog.Add("Попытка открытия денежного ящика [" + std::to_string(CashBoxIndex) + "]");
  Set("DrawerNumber", CashBoxIndex);
  return CheckResult(Call("OpenDrawer"), false);
}

bool TSHTRIH_OLE_13_Fiscal::SetCashierName(const std::string& CashierName) {
  // When the admin and cashier passwords are identical, no name is written.
  if (FSettings.AdminPass == FSettings.CashierPass) return false;
  SetPassword(true);
  // The cashier number is CashierPass read as an integer, or kFallbackCashierNumber when it is not
  // one; "3" gives 3.
  const int32_t cashier = StrToIntDef(FSettings.CashierPass, kFallbackCashierNumber);
  for (int32_t row = 1; row <= 28; ++row) {
    int32_t pass = 0;
    // The first of rows 1 to 28 whose field 1 equals that number gets the name in field 2. No
    // match, or a failed write, gives false.
    if (ReadTableInt(2, row, 1, pass) && pass == cashier) return WriteTableStr(2, row, 2, CashierName);
  }
  return false;
}

bool TSHTRIH_OLE_13_Fiscal::SetDefaultFont(int32_t FontId) {
  // Font ids -2 and -6 are accepted as done without writing anything.
  if (FontId == -2 || FontId == -6) return true;
  SetPassword(true);
  bool result = true;
  // Writes FontId into every field of table 8 row 1 except field 18. A failure on field 23 does
  // not count against the result.
  for (int32_t f = 1; f <= 23; ++f) {
    if (f == 18) continue;
    const bool ok = WriteTableInt(8, 1, f, FontId);
    if (!ok && f != 23) result = false;
  }
  // The text font is switched only when every counted write succeeded.
  if (result) FFontForText = static_cast<uint8_t>(FontId);
  return result;
}

bool TSHTRIH_OLE_13_Fiscal::SetTerminlDefaultSettings() {
  SetPassword(true);
  // Without a SelectModel callback, or with a choice outside 0 to 2, nothing is written and the
  // method returns true.
  const int32_t choice = FEnv.SelectModel ? FEnv.SelectModel() : -1;
  if (choice < 0 || choice > 2) return true;
  bool result = true;
  auto w = [&](int32_t table, int32_t field, int32_t value) {
    if (!WriteTableInt(table, 1, field, value)) result = false;
  };
  static const std::pair<int32_t, int32_t> kTable1Head[] = {{2, 1},  {3, 0},  {7, 2},  {8, 0},  {13, 0}, {14, 0},
                                                            {17, 1}, {19, 1}, {20, 1}, {21, 0}, {22, 1}, {23, 0},
                                                            {24, 1}, {25, 0}, {29, 1}, {31, 1}, {35, 1}, {38, 1}};
  for (const auto& [field, value] : kTable1Head) w(1, field, value);
  // Field 39 gets 0 for choice 0 and 1 for choice 1; choice 2 leaves it unchanged.
  if (choice != 2) w(1, 39, choice == 0 ? 0 : 1);
  for (const auto& [field, value] : {std::pair{40, 2}, std::pair{41, 1}, std::pair{43, 0}, std::pair{44, 0}})
    w(1, field, value);
  // Rows 1 to 14 of table 4 are set to empty text.
  for (int32_t row = 1; row <= 14; ++row)
    if (!WriteTableStr(4, row, 1, std::string())) result = false;
  static const std::pair<int32_t, const char*> kMeans[] = {{2, "ОПЛАТА 2"}, {3, "ОПЛАТА 3"}, {4, "ЭЛЕКТРОННЫМИ"}};
  for (const auto& [row, name] : kMeans)
    if (!WriteTableStr(5, row, 1, name)) result = false;
  // Choices 0 and 1 set the fonts of table 8 row 1 to 5 and 1 respectively, with field 18 always
  // set to 2. Choice 2 leaves the fonts as they are.
  if (choice != 2) {
    const int32_t font = choice == 0 ? 5 : 1;
    for (int32_t f = 1; f <= 23; ++f) {
      if (f == 23)
        WriteTableInt(8, 1, f, font);  // the last field's write does not count
      else
        w(8, f, f == 18 ? 2 : font);
    }
  }
  w(17, 16, 3);
  for (const auto& [field, value] :
       {std::pair{3, 0}, std::pair{4, 1}, std::pair{5, 5}, std::pair{6, 0}, std::pair{7, 1}, std::pair{8, 1}})
    w(24, field, value);
  // Fonts are read again after the writes. The paper width is then stored in the Printer section
  // of the hardware ini, if one is named. Any failure there is ignored and does not affect the
  // result.
  FFontsReaded = false;
  ReadFonts();
  try {
    if (!FEnv.HardwareIni.empty())
      platform::IniFile(FEnv.HardwareIni).WriteString("Printer", "PaperWidth", std::to_string(GetPaperWidth()));
  } catch (...) {
  }
  return result;
}

// Returns false when no settings callback is set.
bool TSHTRIH_OLE_13_Fiscal::ShowProperties() { return FEnv.ShowSettings ? FEnv.ShowSettings(*this) : false; }

bool TSHTRIH_OLE_13_Fiscal::ShowDrvProperties(uint32_t Handle) {
  // The window handle is passed as the dialog's parent, widened to 64 bits.
  Set("ParentWnd", static_cast<int64_t>(Handle));
  SetPassword(true);
  return CheckResult(Call("ShowProperties"), false);
}

bool TSHTRIH_OLE_13_Fiscal::ShowDrvTables(uint32_t Handle) {
  Set("ParentWnd", static_cast<int64_t>(Handle));
  SetPassword(true);
  return CheckResult(Call("ShowTablesDlg"), false);
}

}  // namespace tp
