/*
 * Reads the receipt emulator's print settings from an SQLite settings table and uses them to
 * decide whether a receipt is previewed, printed directly or not printed at all. TPrintPreviewForm
 * loads the printer name, print type and amount style once, in its constructor; Print then joins
 * the stored source lines into one document and hands it to the IReceiptOutput for preview and
 * printing. LoadSettingsForm and SaveSettingsForm read and write the same three rows for the
 * settings dialog. ComputePreviewSize gives the preview window's starting size from the document's
 * height.
 */
#include "emulator/print_preview.h"

#include <charconv>
#include <cstdio>

#include "emulator/kkm_emulator.h"
#include "fiscal/fiscal_dll_interface.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "platform/codepage.h"

namespace tp {
namespace {

const char kSelectPrinter[] = "SELECT [value] FROM [settings] WHERE [name] = 'printer_name'";
const char kSelectPrintType[] = "SELECT [value] FROM [settings] WHERE [name] = 'print_type'";
const char kSelectStyle[] = "SELECT [value] FROM [settings] WHERE [name] = 'use_simple_amount_style'";

// Trims the text, allows one leading '+' (from_chars does not accept it) and succeeds only when
// the whole rest is a number: " +7 " gives 7, while "7x", "" and a lone "+" fail, as does a value
// outside int's range.
bool ParseInt(const std::string& raw, int* out) {
  const std::string s = TrimText(raw);
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, *out);
  return b != e && r.ec == std::errc() && r.ptr == e;
}

// The value of the first row, or nothing when the select failed or found no row.
bool SelectValue(TSQLiteDB& db, const char* sql, std::string* value, bool* found) {
  // A failed select returns false and leaves value and found untouched; a select with no row
  // returns true with found false and an empty value.
  if (!db.Select(sql)) return false;
  auto& q = db.Query();
  *found = !q.IsEmpty();
  *value = *found ? q.FieldByName("value").AsString() : std::string();
  return true;
}

// "-1" and other non-zero numbers, or "True", are true.
bool ReadBool(const std::string& raw) {
  int v = 0;
  // Numbers win first, so "-1" and "2" are true and "0" is false; only a non-number falls through
  // to the case-blind text test, where " TRUE " is true and "yes" is false.
  if (ParseInt(raw, &v)) return v != 0;
  return platform::LowerCase(TrimText(raw)) == "true";
}

}  // namespace

// An empty Now falls back to LocalNow. Settings are read only here, so later changes to the
// database are not seen by this object.
TPrintPreviewForm::TPrintPreviewForm(std::string DBFile, std::unique_ptr<IReceiptOutput> Output, TNowFunc Now)
    : FLog(TLog::GetInstance()),
      FDBFile(std::move(DBFile)),
      FOutput(std::move(Output)),
      FNow(Now ? std::move(Now) : TNowFunc(&LocalNow)) {
  LoadSettings();
}

void TPrintPreviewForm::LoadSettings() {
  TSQLiteDB db(FDBFile);
  std::string value;
  bool found = false;
  // A failed select keeps the old name, but a select that finds no row clears it, because value is
  // then empty.
  if (SelectValue(db, kSelectPrinter, &value, &found)) FPrinterName = value;

  FPrintType = ptPreview;
  int type = 0;
  // Any missing, non-numeric or out-of-range type leaves the preview default set just above.
  if (SelectValue(db, kSelectPrintType, &value, &found) && found && ParseInt(value, &type) && type >= ptPreview &&
      type <= ptNone)
    FPrintType = type;

  bool simple = false;
  if (SelectValue(db, kSelectStyle, &value, &found) && found) simple = ReadBool(value);
  // With the simple style amounts get the "=" prefix; otherwise they get the other literal.
  FAmountPrefix = simple ? "=" : "\\u8801?";
}

std::string TPrintPreviewForm::SelectPrinter() {
  // The saved name is returned only when the output still lists that printer; in every other case
  // the result is empty.
  if (FPrinterName.empty()) return std::string();
  const std::vector<std::string> printers = FOutput->Printers();
  for (const auto& p : printers)
    if (p == FPrinterName) return p;
  return std::string();
}

std::string TPrintPreviewForm::LoadRTF() const {
  std::string text;
  for (size_t i = 0; i < FRTFSrc.size(); ++i) {
    // Lines are joined with CRLF and no trailing break: {"a", "b"} becomes "a\r\nb".
    if (i) text += "\r\n";
    text += FRTFSrc[i];
  }
  return text;
}

void TPrintPreviewForm::PrintNow(const std::string& printer, const std::string& rtf, bool asked) {
  int y, m, d, h, n, s;
  DecodeFiscalDateTime(FNow(), &y, &m, &d, &h, &n, &s);
  char stamp[48];
  // The stamp is day.month.year hours:minutes:seconds, with a four-digit year.
  std::snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d", d, m, y, h, n, s);
  const std::string title = std::string("Нефискальный чек [") + stamp + "]";
  std::string error;
  if (FOutput->PrintDocument(rtf, printer, title, &error)) {
    FLog.Add("Отправлено задание на принтер [" + title + "]");
  } else {
    FLog.Add("[TPrintPreviewForm.Print] [" + title + "] [" + error + "]", lmError);
    // The failure box is shown only on the preview path, which passes asked as true; direct
    // printing only logs the error.
    if (asked) FOutput->ShowPrintFailure(PrintFailureText(error));
  }
}

// The system's printer list is asked for only when a document is printed.
void TPrintPreviewForm::Print() {
  const std::string rtf = LoadRTF();
  switch (FPrintType) {
    case ptPreview:
      // The document is printed only when the user accepts the preview.
      if (FOutput->ShowPreview(rtf)) PrintNow(SelectPrinter(), rtf, true);
      break;
    case ptPrint:
      PrintNow(SelectPrinter(), rtf);
      break;
    // Every other type, including ptNone, prints nothing.
    default:
      break;
  }
}

void TPrintPreviewForm::PrintDefault() {
  const std::string rtf = LoadRTF();
  // The saved print type is ignored here: the preview is always shown.
  if (FOutput->ShowPreview(rtf)) PrintNow(SelectPrinter(), rtf, true);
}

void LoadSettingsForm(const std::string& DBFile, const std::vector<std::string>& Printers, int CurrentPrinterIndex,
                      TSettingsFormData& Data) {
  TSQLiteDB db(DBFile);
  Data.Printers = Printers;
  std::string value;
  bool found = false;
  Data.PrinterIndex = CurrentPrinterIndex;
  // The index starts at the caller's current printer. When several printers share the saved name,
  // the last match wins, because the loop does not stop at the first.
  if (SelectValue(db, kSelectPrinter, &value, &found)) {
    for (size_t i = 0; i < Printers.size(); ++i)
      if (Printers[i] == value) Data.PrinterIndex = static_cast<int>(i);
  }
  int type = -1;
  // An unusable type leaves Data.PrintType as the caller set it.
  if (SelectValue(db, kSelectPrintType, &value, &found) && found && ParseInt(value, &type) && type >= 0 && type <= 2)
    Data.PrintType = type;
  Data.SimpleAmountStyle = SelectValue(db, kSelectStyle, &value, &found) && found && ReadBool(value);
}

std::string SaveSettingsForm(const std::string& DBFile, const std::string& PrinterName, int PrintType,
                             bool SimpleAmountStyle) {
  TSQLiteDB db(DBFile);
  std::string errors;
  // The printer's name is a bound value, so any name is stored as it is.
  if (!db.ExecSQL("REPLACE INTO [settings] ([value], [name]) VALUES (?, 'printer_name');", {PrinterName}))
    errors += db.LastError() + "\r\n";
  // The three writes are independent, so one failing does not stop the others. Each error ends
  // with CRLF, and the final trim means an empty result says that every write succeeded.
  if (!db.ExecSQL("REPLACE INTO [settings] ([value], [name]) VALUES (" + std::to_string(PrintType) +
                  ", 'print_type');"))
    errors += db.LastError() + "\r\n";
  // True is stored as "-1", which ReadBool reads back as true.
  if (!db.ExecSQL(std::string("REPLACE INTO [settings] ([value], [name]) VALUES (") +
                  (SimpleAmountStyle ? "-1" : "0") + ", 'use_simple_amount_style');"))
    errors += db.LastError() + "\r\n";
  return TrimText(errors);
}

TPreviewSize ComputePreviewSize(int ContentHeight, int WorkAreaHeight) {
  // For example, with a content height of 500 and a work area of 700 the size is 293×588. With a
  // content height of 700 the height would be 788, so it is cut to 700 and the width grows to 315.
  TPreviewSize s{293, ContentHeight + 88};
  if (WorkAreaHeight < s.Height) {
    s.Height = WorkAreaHeight;
    s.Width += 22;
  }
  return s;
}

}  // namespace tp
