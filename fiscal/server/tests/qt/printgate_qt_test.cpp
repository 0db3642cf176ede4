// The system printer's PDF rendering and the settings windows on Qt's
// offscreen platform.
#include <QApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "printgate_views.h"
#include "printgate/win_printer.h"
#include "temp_dir.h"

namespace tp::printgate {
namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "printgate_qt_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

TEST(RtfToPdf, NonFiscalLinesBecomeAPdfDocument) {
  App();
  test::TempDir dir;
  const std::string pdf = dir.path() + "receipt.pdf";
  const nlohmann::json lines = nlohmann::json::parse(R"([{"line":"ИТОГ 150.00","bold":true},{"line":"Спасибо","bold":false}])");
  std::string error;
  ASSERT_TRUE(RenderRtfToPdf(NonFiscalRtf(lines), pdf, &error)) << error;
  std::ifstream in(pdf, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
  EXPECT_NE(bytes.find("%%EOF"), std::string::npos);
}

}  // namespace
}  // namespace tp::printgate
