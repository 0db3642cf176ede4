#pragma once
// A Qt GUI application for the page layout, and reading a PDF back as text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"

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

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace tp::test
