#pragma once
// A Qt GUI application for the page layout, and reading a PDF back as text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "print/print_spooler.h"

namespace tp::test {

// Made once and never destroyed: Qt's own statics go first at exit.
inline void EnsureGuiApp() {
  if (QGuiApplication::instance()) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "ui_report_tests";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);
}

// The text of a PDF as pdftotext reads it (layout kept); "" on failure.
inline std::string PdfText(const std::string& pdf) {
  const std::string txt = pdf + ".txt";
  const auto r = platform::SpawnAndWait({"pdftotext", "-layout", "-enc", "UTF-8", pdf, txt}, 30000);
  if (r.kind != platform::SpawnResult::Kind::Exited || r.exit_code != 0) return std::string();
  std::ifstream in(txt, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A spooler that records each job (printer, title, the PDF's first bytes and
// its text) while it lives; with no printers every job is refused as CUPS does,
// and with `refusal` set every job is refused with that error.
class RecordingSpooler : public IPrintSpooler {
 public:
  RecordingSpooler() { SetPrintSpooler(this); }
  ~RecordingSpooler() override { SetPrintSpooler(nullptr); }
  std::vector<std::string> Printers() override { return printers; }
  std::string DefaultPrinter() override { return printers.empty() ? std::string() : printers.back(); }
  bool PrintFile(const std::string& printer, const std::string& file, const std::string& title,
                 std::string* error) override {
    if (printers.empty()) {
      if (error) *error = "no printer";
      return false;
    }
    if (!refusal.empty()) {
      if (error) *error = refusal;
      return false;
    }
    std::ifstream in(file, std::ios::binary);
    std::string head(5, '\0');
    in.read(head.data(), 5);
    jobs.push_back({printer, title, head, PdfText(file)});
    return true;
  }
  struct Job {
    std::string printer, title, head, text;
  };
  std::vector<std::string> printers{"Office"};
  std::string refusal;
  std::vector<Job> jobs;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace tp::test
