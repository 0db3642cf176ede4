/*
 * Emulates a fiscal register. Each receipt or report is built as a list of rich-text entries held
 * by the preview form, while TKKMEmulator stores the money side. OpenCheck clears the list and
 * writes the header, and RegisterOperation and PrintString append lines. CloseCheck inserts the
 * title lines under the header, appends the totals and trailer, stores the receipt and then
 * prints. X and Z reports are built the same way from the storage's shift report. The entry list
 * is the shared state: BeginRTF writes a header only into an empty list, and every print clears
 * it.
 */
#include "emulator/emul_fiscal.h"

#include <algorithm>
#include <cstdio>
#include <typeinfo>

#include "emulator/rtf_document.h"
#include "fiscal/fiscal_dll_interface.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "platform/codepage.h"

namespace tp {
namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

std::u16string U(const std::string& utf8) { return Utf8ToUtf16(utf8); }

// A zero or negative count gives no spaces, so a padding formula that drops below zero for an
// over-long text adds nothing instead of failing.
std::u16string Spaces(long n) { return n > 0 ? std::u16string(static_cast<size_t>(n), u' ') : std::u16string(); }

long Len(const std::u16string& s) { return static_cast<long>(s.size()); }

// Zero-padded to at least the given number of digits: Padded(42, 6) gives "000042", and a longer
// number keeps all its digits.
std::u16string Padded(int64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(v));
  return U(buf);
}

std::u16string Amount(double v) { return U(FixedText(v, 2)); }

// The amount without its sign, so a return's negative total prints like a sale's.
std::u16string AbsAmount(Money m) { return U((m < Money() ? -m : m).ToString(2)); }

const char* TrueFalse(bool v) { return v ? "True" : "False"; }

// "dd.mm.yy hh:nn".
std::u16string ShortDate(TDateTime v) {
  // The year is cut to two digits by y % 100.
  int y, m, d, h, n, s;
  DecodeFiscalDateTime(v, &y, &m, &d, &h, &n, &s);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d", d, m, y % 100, h, n);
  return U(buf);
}

// Constant answer: no document is ever counted as unsent.
nlohmann::json OFDData() { return {{"ofd_doc_not_sended_count", 0}, {"ofd_last_doc_not_sended_date", ""}}; }

// Returning false makes ShowProperties skip reloading the settings.
bool NoSettingsWindow(const std::string&, IReceiptOutput&) {
  TLog::GetInstance().Add("[TEMUL_Fiscal.ShowProperties] [the host shows no windows]", lmWarning);
  return false;
}

}  // namespace

// The database and the output folder come from the global paths. MakeOutput and ShowSettings test
// for a window system each time they run, not when the environment is made.
TEmulatorEnvironment DefaultEmulatorEnvironment() {
  const TGlobalVars& g = GlobalVars();
  TEmulatorEnvironment env;
  env.DBFile = g.DatabasePath + "FREmul.db";
  const std::string folder = g.UserDataPath + "Temp/Mockreg/";
  env.MakeOutput = [folder]() -> std::unique_ptr<IReceiptOutput> {
    if (HostHasWindows()) return MakeWindowReceiptOutput();
    return std::make_unique<TFileReceiptOutput>(folder);
  };
  env.Now = &LocalNow;
  env.ShowSettings = [](const std::string& db, IReceiptOutput& out) {
    return HostHasWindows() ? ShowSettingsDialog(db, out) : NoSettingsWindow(db, out);
  };
  return env;
}

// The clock is defaulted first so the storage and the preview form share it. The storage is
// created before the preview form because it creates the file and the settings table that the
// form's constructor reads.
TEMUL_Fiscal::TEMUL_Fiscal(uint32_t AppHandle, TEmulatorEnvironment Env)
    : TAbstartctFiscal(AppHandle), FLog(TLog::GetInstance()), FEnv(std::move(Env)) {
  if (!FEnv.Now) FEnv.Now = &LocalNow;
  SetLogName("Mockreg");
  FKKM = std::make_unique<TKKMEmulator>(FEnv.DBFile, FEnv.Now);
  // The storage reports through the register's own error event.
  FKKM->SetOnError([this](const std::string& Msg, int32_t Code) { DoError(Msg, Code); });
  FPreview = std::make_unique<TPrintPreviewForm>(FEnv.DBFile, FEnv.MakeOutput(), FEnv.Now);
}

TEMUL_Fiscal::~TEMUL_Fiscal() = default;

// The factory handed to the library entry; it uses the default environment.
std::unique_ptr<TAbstartctFiscal> TEMUL_Fiscal::Create(uint32_t AppHandle) {
  return std::make_unique<TEMUL_Fiscal>(AppHandle, DefaultEmulatorEnvironment());
}

// Payment means 1 to 5 by their printed names. Any other index gives an empty name, so its report
// line or table entry has no title.
std::string TEMUL_Fiscal::MeanName(int32_t Index) {
  switch (Index) {
    case 1: return "НАЛИЧНЫМИ";
    case 2: return "ЭЛЕКТРОННЫМИ";
    case 3: return "КРЕДИТ";
    case 4: return "АВАНС";
    case 5: return "ОБМЕН";
    default: return std::string();
  }
}

std::u16string TEMUL_Fiscal::Prefix() const { return std::u16string(1, FPreview->AmountPrefixChar()); }

// Any kind other than Normal and Bold becomes a large line.
std::string TEMUL_Fiscal::LineEntry(TLineKind Kind, const std::u16string& Text) const {
  const std::string rtf = RtfEscape(Text);
  switch (Kind) {
    case TLineKind::Normal: return RtfNormalLine(rtf);
    case TLineKind::Bold: return RtfBoldLine(rtf);
    default: return RtfLargeLine(rtf);
  }
}

void TEMUL_Fiscal::AddLine(TLineKind Kind, const std::u16string& Text) {
  FPreview->RTFSrc().push_back(LineEntry(Kind, Text));
}

// The index is clamped to the list's end, so inserting past the end of a short document appends.
void TEMUL_Fiscal::InsertLine(size_t Index, TLineKind Kind, const std::u16string& Text) {
  auto& doc = FPreview->RTFSrc();
  doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(std::min(Index, doc.size())), LineEntry(Kind, Text));
}

// Entry 0 is always the header, which is why title lines are inserted at index 1 and 2. The
// preview is hidden while a new document is started.
void TEMUL_Fiscal::BeginRTF() {
  if (!FPreview->RTFSrc().empty()) return;
  FPreview->Hide();
  FPreview->RTFSrc().push_back(kRtfHeader);
}

// An empty list gets no trailer, so a document that was already printed is not ended twice.
void TEMUL_Fiscal::EndRTF() {
  if (!FPreview->RTFSrc().empty()) FPreview->RTFSrc().push_back(kRtfEnd);
}

// The print mode decides whether the receipt is shown, printed or dropped. The list is cleared
// afterwards so the next BeginRTF starts a new document.
void TEMUL_Fiscal::PrintRTF() {
  if (FPreview->RTFSrc().empty()) return;
  FPreview->Print();
  FPreview->RTFSrc().clear();
}

// Reports go through PrintDefault and are shown in every print mode.
void TEMUL_Fiscal::PrintRTFPreview() {
  if (FPreview->RTFSrc().empty()) return;
  FPreview->PrintDefault();
  FPreview->RTFSrc().clear();
}

// There is no device: the port is ignored and connecting always succeeds.
bool TEMUL_Fiscal::Connect(int32_t) {
  FLog.Add("Попытка подключения к ФР");
  FLog.Add("Подключение к ККМ [Fiscal Emulator], произведено успешно");
  FConnected = true;
  return true;
}

bool TEMUL_Fiscal::Disconnect() {
  FConnected = false;
  return true;
}

// Clearing first drops any document still in the list, so the receipt starts under a fresh header.
// A non-fiscal document never touches the storage and always opens.
bool TEMUL_Fiscal::OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, int32_t ReceiptNo,
                             const std::string& ReceiptTitle) {
  FisFiscal = ReceiptFiscal;
  FLog.Add(std::string("Попытка открыть чек. Фискальный документ: [") + TrueFalse(ReceiptFiscal) +
           "], Тип операции: [" + GetOperationTypeName(ReceiptType) + "]");
  if (!ReceiptFiscal)
    FLog.Add("Реквизиты нефискального документа. Номер: " + std::to_string(ReceiptNo) +
             ", Наименование: " + ReceiptTitle);
  FPreview->RTFSrc().clear();
  BeginRTF();
  FMeansAmount = Money();
  FFRReceiptType = ReceiptType;
  return ReceiptFiscal ? FKKM->OpenReceipt(MeanOfPayment, ReceiptType) : true;
}

// Bold text prints as a large line, which holds half as many characters, so it is cut at half the
// paper width.
bool TEMUL_Fiscal::PrintString(const std::string& Str, bool Bold, bool Log) {
  BeginRTF();
  if (Log) FLog.Add("Печать строки [" + Str + "] Bold [" + TrueFalse(Bold) + "]");
  std::u16string text = U(Str);
  const size_t width = Bold ? kPaperWidth / 2 : kPaperWidth;
  if (text.size() > width) text.resize(width);
  AddLine(Bold ? TLineKind::Large : TLineKind::Normal, text);
  return true;
}

bool TEMUL_Fiscal::RegisterOperation(const std::string& Name, double Price, double Quantity, int32_t Department,
                                     TJsonArg Param) {
  BeginRTF();
  // A department below 1 falls back to the configured one.
  if (Department < 1) Department = FSettings.Departament;
  FLog.Add("Регистрация операциии [" + GetOperationTypeName(FFRReceiptType) + "] [" + Name + "] [" +
           FixedText(Quantity, 3) + "]x[" + FixedText(Price, 2) + "], Отдел: [" + std::to_string(Department) +
           "], Параметры: [" + (Param ? JsonWrite(*Param, JsonOrder::Hash, false) : std::string()) + "]");

  // The printed amount: quantity 2 and price 10 give "2.000x10.00", while quantity 1 shows only
  // "10.00".
  const std::u16string a = U(Quantity != 1 ? FixedText(Quantity, 3) + "x" + FixedText(Price, 2) : FixedText(Price, 2));
  bool ok = false;
  // FMeansAmount totals a non-fiscal document. A line whose amount does not convert or overflows
  // is not added and sets ok to false.
  const Money line = Money::FromDouble(Price * Quantity, &ok);
  if (ok) {
    try {
      FMeansAmount += line;
    } catch (const std::exception&) {
      ok = false;
    }
  }
  // The storage gets the receipt's type and mean as OpenReceipt set them, not values of this line.
  if (FisFiscal) {
    // A line the register refuses is not printed either.
    if (!FKKM->RegisterOperation(FKKM->ReceiptType(), FKKM->ReceiptMean(), Department, Price, Quantity)) return false;
  } else if (!ok) {
    FLog.Add("[TEMUL_Fiscal.RegisterOperation] [the line's amount is out of range]", lmError);
    return false;
  }

  std::u16string name = U(Name);
  // Name, padding, prefix and amount fill exactly kPaperWidth characters. The name is cut so that
  // it and the amount leave one column, which the prefix takes.
  if (Len(name) + Len(a) > kPaperWidth - 1) name.resize(static_cast<size_t>(std::max<long>(0, kPaperWidth - 1 - Len(a))));
  AddLine(TLineKind::Bold, name + Spaces(kPaperWidth - 1 - Len(name + a)) + Prefix() + a);
  return true;
}

// The title lines use LastDoc + 1, the number that CloseReceipt or IncLastReceipt takes below.
bool TEMUL_Fiscal::CloseCheck(double Summ) {
  FLog.Add("Попытка закрыть чек");
  BeginRTF();  // a document that was never opened still gets its header
  const std::u16string t = U(GetOperationTypeName(FKKM->ReceiptType()));
  const std::u16string n = Padded(FKKM->LastDoc() + 1, 6);
  // "#" and six digits make seven characters, so the type line fills the paper width.
  InsertLine(1, TLineKind::Bold, t + Spaces(kPaperWidth - Len(t) - 7) + u"#" + n);
  const std::u16string d = ShortDate(FEnv.Now());
  // Both lines go in at index 1, so this date line ends up above the type line. The 9 is the
  // length of "WIN PRINT".
  InsertLine(1, TLineKind::Bold, d + Spaces(kPaperWidth - Len(d) - 9) + u"WIN PRINT");
  AddLine(TLineKind::Bold, std::u16string(kPaperWidth, u'*'));

  // A fiscal receipt shows the storage's signed total, and a non-fiscal one the sum of its printed
  // lines.
  const std::u16string s = AbsAmount(FisFiscal ? FKKM->ReceiptSumm() : FMeansAmount);
  // A large line holds half the width. "ИТОГ" (4), the padding, the prefix (1) and the amount fill
  // it, hence kPaperWidth / 2 - length - 5.
  AddLine(TLineKind::Large, u"ИТОГ" + Spaces(kPaperWidth / 2 - Len(s) - 5) + Prefix() + s);
  const std::u16string m = U(MeanName(FKKM->ReceiptMean()));
  AddLine(TLineKind::Bold, m + Spaces(kPaperWidth - 1 - Len(m + s)) + Prefix() + s);
  EndRTF();

  bool result = true;
  if (FisFiscal) {
    bool ok = false;
    const Money summ = Money::FromDouble(Summ, &ok);
    // CloseReceipt does not use the amount; an amount that does not convert is passed as zero.
    result = FKKM->CloseReceipt(ok ? summ : Money());
  } else {
    // A non-fiscal document still takes a document number, stored as a document of kind 0.
    FKKM->IncLastReceipt();
  }
  // The document is printed even when storing failed; the result tells the caller.
  PrintRTF();
  return result;
}

// The new header lets later lines go into a fresh document, and the storage drops the receipt's
// unsaved lines.
bool TEMUL_Fiscal::CancelCheck() {
  FPreview->RTFSrc().clear();
  BeginRTF();
  FKKM->CancelReceipt();
  return true;
}

// Ends and outputs whatever lines have gathered, such as those of PrintString outside a receipt.
bool TEMUL_Fiscal::CutPaper() {
  EndRTF();
  PrintRTF();
  return true;
}

void TEMUL_Fiscal::BuildShiftReport() {
  FPreview->RTFSrc().clear();
  BeginRTF();
  const std::u16string d = ShortDate(FEnv.Now());
  // LastDoc + 1 is the number GetXReport takes for this report through IncLastReceipt.
  const std::u16string num = u"#" + Padded(FKKM->LastDoc() + 1, 6);
  AddLine(TLineKind::Bold, d + Spaces(kPaperWidth - Len(d) - Len(num)) + num);

  const nlohmann::json r = FKKM->GetXReport();
  // Members missing from the report read as 0.
  auto count = [&](const std::string& path) { return JsonGetInt(r, path + ".count", 0); };
  auto amount = [&](const std::string& path) { return JsonGetDouble(r, path + ".amount", 0); };
  // One line per payment mean: the title, then right-aligned a four-digit count, one space, the
  // prefix and the amount. The 2 covers the space and the prefix.
  auto mean_line = [&](const std::string& title, int64_t c, double a) {
    const std::u16string l = u" " + U(title);
    const std::u16string cs = Padded(c, 4);
    const std::u16string as = Amount(a);
    AddLine(TLineKind::Bold, l + Spaces(kPaperWidth - 2 - Len(l + cs + as)) + cs + u" " + Prefix() + as);
  };

  static const std::pair<const char*, const char*> kKinds[] = {{"sale", "ЧЕКОВ ПРИХОДА"},
                                                                {"buy", "ЧЕКОВ РАСХОДА"},
                                                                {"return_sale", "ЧЕКОВ ВОЗВРАТОВ ПРИХОДА"},
                                                                {"return_buy", "ЧЕКОВ ВОЗВРАТОВ РАСХОДА"}};
  for (const auto& [kind, title] : kKinds) {
    const std::string k = kind;
    const int64_t total_count = count(k + ".total");
    const std::u16string c = Padded(total_count, 4);
    const std::u16string t = U(title);
    AddLine(TLineKind::Bold, t + Spaces(kPaperWidth - Len(t) - Len(c)) + c);
    const std::u16string a = Amount(amount(k + ".total"));
    // A kind with receipts shows its total as a large line, otherwise as a normal-width line.
    if (total_count > 0)
      AddLine(TLineKind::Large, c + Spaces(kPaperWidth / 2 - 1 - Len(c + a)) + Prefix() + a);
    else
      AddLine(TLineKind::Bold, c + Spaces(kPaperWidth - 1 - Len(c + a)) + Prefix() + a);
    // The storage's report fills means 1 to 4 only, so mean 5 reads through the defaults as 0000
    // and 0.00.
    for (int n = 1; n <= 5; ++n) {
      const std::string path = k + ".mean." + std::to_string(n);
      mean_line(MeanName(n), count(path), amount(path));
    }
  }
  mean_line("ВНЕСЕНИЙ", count("cash_in"), amount("cash_in"));
  mean_line("ВЫПЛАТ", count("cash_out"), amount("cash_out"));
  for (const auto& [member, name] : {std::pair<const char*, const char*>{"cash_in_kkm", "НАЛ. В КАССЕ"},
                                     {"shift_amount", "ВЫРУЧКА"},
                                     {"total_amount", "НЕОБНУЛ. СУММА"}}) {
    const std::u16string l = U(name);
    const std::u16string a = Amount(JsonGetDouble(r, member, 0));
    AddLine(TLineKind::Bold, l + Spaces(kPaperWidth - 1 - Len(l + a)) + Prefix() + a);
  }
}

// Index 2 places the title under the header and the date line.
void TEMUL_Fiscal::ReportTitle(const char* Title) {
  InsertLine(2, TLineKind::Large, u"       " + U(Title) + u"       ");
}

bool TEMUL_Fiscal::XReport() {
  FLog.Add("Начата печать X-отчета");
  BuildShiftReport();
  ReportTitle("X-ОТЧЕТ");
  EndRTF();
  PrintRTFPreview();
  return true;
}

// The report is built, taking its number, before the shift is closed, so it describes the shift
// being closed. It is shown even when closing fails, and the result is that of closing.
bool TEMUL_Fiscal::ZReport(int32_t) {
  FLog.Add("Начата печать Z-отчета");
  BuildShiftReport();
  ReportTitle("Z-ОТЧЕТ");
  EndRTF();
  const bool closed = FKKM->CloseShift();
  PrintRTFPreview();
  return closed;
}

// The settings are read again only when the dialog closed with save.
bool TEMUL_Fiscal::ShowProperties() {
  if (!FEnv.ShowSettings || !FEnv.ShowSettings(FEnv.DBFile, FPreview->Output())) return false;
  FPreview->LoadSettings();
  return true;
}

bool TEMUL_Fiscal::CashIncome(double Summa) {
  FLog.Add("Попытка внесения денег в ККМ");
  return FKKM->CashIn(Summa);
}

bool TEMUL_Fiscal::CashOutcome(double Summa) {
  FLog.Add("Попытка выплаты денег из ККМ");
  return FKKM->CashOut(Summa);
}

// The short and the plain X report both answer with the storage's short shift report.
TJsonReply TEMUL_Fiscal::GetSmallXReport() {
  FLog.Add("Получаем краткий X-отчет");
  return GetXReport();
}

TJsonReply TEMUL_Fiscal::GetXReport() { return FKKM->GetSmallXReport(); }

// Nothing when the storage does not answer; otherwise its data marked with is54FZ.
TJsonReply TEMUL_Fiscal::GetLastDocData() {
  auto r = FKKM->LastDocData();
  if (!r) return std::nullopt;
  (*r)["is54FZ"] = true;
  return r;
}

// The shift's id, or -1; the argument is not used.
int32_t TEMUL_Fiscal::OpenShift(const std::string&) { return FKKM->OpenShiftDB(); }

int32_t TEMUL_Fiscal::GetLastDocNumber() { return FKKM->AskLastDoc(); }

// There is no drawer; the request is only logged.
bool TEMUL_Fiscal::OpenCashBox(int32_t CashBoxIndex) {
  FLog.Add("Попытка открытия денежного ящика [" + std::to_string(CashBoxIndex) + "]");
  return true;
}

// Fixed identity data, and ShiftOpened is true whatever the storage holds. An exception while
// building the answer is logged and gives no answer.
TJsonReply TEMUL_Fiscal::GetFullStatus() {
  try {
    nlohmann::json r = {{"ResultCode", 0},
                        {"ResultDescription", "Ок"},
                        {"Fiscal", false},
                        {"SerialNumber", "00000RarOrova"},
                        {"INN", "0000000000"},
                        {"FWVersion", "1"},
                        {"ShiftOpened", true},
                        {"ModelName", "Fiscal Emulator (RarOrova)"},
                        {"ReceiptNumber", FKKM->LastDoc()},
                        {"LastShiftNumber", FKKM->LastShift()},
                        {"Is54FZ", true}};
    FLog.Add("Статус ФР:\r\n" + JsonWrite(r, JsonOrder::Hash, false));
    return r;
  } catch (const std::exception& e) {
    FLog.Add(std::string("GetFullStatus: ") + typeid(e).name() + " " + e.what(), lmError);
    return std::nullopt;
  }
}

TJsonReply TEMUL_Fiscal::GetSmallOFDData() { return OFDData(); }

// The table number is ignored; the answer names means 1 to 5.
TJsonReply TEMUL_Fiscal::GetTables(int32_t) {
  nlohmann::json means = nlohmann::json::object();
  for (int i = 1; i <= 5; ++i) means[std::to_string(i)] = MeanName(i);
  return nlohmann::json{{"mean_of_payment", means}};
}

// Opening and closing the buffer both discard the document being built.
bool TEMUL_Fiscal::ReceiptBufferOpen() {
  FPreview->RTFSrc().clear();
  return true;
}

bool TEMUL_Fiscal::ReceiptBufferClose() {
  FPreview->RTFSrc().clear();
  return true;
}

}  // namespace tp
