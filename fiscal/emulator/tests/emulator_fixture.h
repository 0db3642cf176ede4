#pragma once
// Helpers of the emulator's tests: a recording output, a settable clock and
// direct reads of "FREmul.db".
#include <string>
#include <vector>

#include "emulator/receipt_output.h"
#include "emulator/rtf_document.h"
#include "fiscal/abstract_fiscal.h"
#include "foundation/sqlite_db.h"
#include "platform/codepage.h"

namespace tp::test {

// Keeps what was shown and printed; answers as told.
class TRecordingOutput : public IReceiptOutput {
 public:
  struct Job {
    std::string rtf, printer, title;
  };
  struct State {
    std::vector<std::string> previews;
    std::vector<Job> jobs;
    int hides = 0;
    bool preview_answer = false;  // the cashier presses "Печать"
    bool print_ok = true;
    std::vector<std::string> printers = {"Kitchen", "Front"};
    int default_printer = 1;
    std::vector<std::string> failures;  // what the cashier was told
  };
  explicit TRecordingOutput(State* state) : s_(state) {}
  bool ShowPreview(const std::string& Rtf) override {
    s_->previews.push_back(Rtf);
    return s_->preview_answer;
  }
  void HidePreview() override { ++s_->hides; }
  bool PrintDocument(const std::string& Rtf, const std::string& Printer, const std::string& Title,
                     std::string* Error) override {
    s_->jobs.push_back({Rtf, Printer, Title});
    if (!s_->print_ok && Error) *Error = "printer offline";
    return s_->print_ok;
  }
  std::vector<std::string> Printers() override { return s_->printers; }
  int DefaultPrinterIndex() override { return s_->default_printer; }
  void ShowPrintFailure(const std::string& Text) override { s_->failures.push_back(Text); }

 private:
  State* s_;
};

// The visible lines of a document.
inline std::vector<std::string> DocLines(const std::string& rtf) {
  std::vector<std::string> out;
  for (const auto& p : ParseRtf(rtf)) out.push_back(platform::Utf16ToUtf8(p.Text()));
  return out;
}

inline size_t Units(const std::string& utf8) { return platform::Utf8ToUtf16(utf8).size(); }

// The first column of the first row ("<null>" for null, "<none>" without a row).
inline std::string DbValue(const std::string& file, const std::string& sql) {
  TSQLiteDB db(file);
  if (!db.Select(sql)) return "<error>";
  if (db.Query().IsEmpty()) return "<none>";
  auto& f = db.Query().Fields(0);
  return f.IsNull() ? "<null>" : f.AsString();
}

inline bool DbExec(const std::string& file, const std::string& sql) {
  TSQLiteDB db(file);
  return db.ExecSQL(sql);
}

}  // namespace tp::test
