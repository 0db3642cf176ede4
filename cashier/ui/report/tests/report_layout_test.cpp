// A page's report laid out by the layout process: its pages are those the
// program's own layout makes, at the program's resolution; a stop ends the
// process at once whatever it is at; a process that cannot start, or ends
// without its pages, is told apart.
#include "report/report_layout.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <QPainter>
#include <QPdfWriter>

#include "report_fixture.h"
#include "temp_dir.h"

namespace tp {
namespace {

using Clock = std::chrono::steady_clock;

// The processes whose parent is this one.
int Children() {
  int n = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return -1;
  const std::string me = std::to_string(::getpid());
  while (const dirent* e = ::readdir(dir)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, name, state, parent;
    if (!(stat >> pid >> name >> state >> parent)) continue;
    if (parent == me) ++n;
  }
  ::closedir(dir);
  return n;
}

// A report of `words` words in one paragraph and a table of `rows` rows.
TPreparedReport Report(int words, int rows) {
  TPreparedReport r;
  r.Template = "PageReport";
  r.DisplayName = "Отчет";
  r.FromPage = true;
  r.Html = "<html><body><p>";
  for (int i = 0; i < words; ++i) r.Html += "слово ";
  r.Html += "</p><table border=\"1\">";
  for (int i = 0; i < rows; ++i) r.Html += "<tr><td>Позиция " + std::to_string(i) + "</td><td>10.50</td></tr>";
  r.Html += "</table></body></html>";
  return r;
}

// The text of a report's pages, printed as the preview prints them.
std::string PagesText(const TReportPages& pages, const std::string& pdf) {
  QPdfWriter writer(QString::fromStdString(pdf));
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  writer.setResolution(96);
  QPainter painter(&writer);
  for (int i = 0; i < pages.Count(); ++i) {
    if (i > 0) writer.newPage();
    pages.PaintPage(painter, i);
  }
  painter.end();
  return test::PdfText(pdf);
}

TEST(ReportLayout, ThePagesAreThoseOfTheProgramsOwnLayout) {
  test::EnsureGuiApp();
  test::TempDir dir;
  const TPreparedReport report = Report(2000, 300);
  const auto here = LayOutPages(report, {});
  ASSERT_NE(here, nullptr);
  const TLayoutApart apart = LayOutPagesApart(report, {}, [] { return true; });
  ASSERT_EQ(apart.End, TLayoutApart::TEnd::Done) << apart.Error;
  ASSERT_NE(apart.Pages, nullptr);
  EXPECT_EQ(apart.Pages->Count(), here->Count());
  EXPECT_EQ(apart.Pages->PageSize(), here->PageSize());
  const std::string text = PagesText(*apart.Pages, dir / "apart.pdf");
  for (const char* shown : {"слово", "Позиция 0", "Позиция 299", "10.50"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  EXPECT_EQ(Children(), 0);

  // The program's resolution sizes the text: larger at 144 dots an inch.
  const TLayoutApart larger = LayOutPagesApart(report, {std::string(), 144}, [] { return true; });
  ASSERT_EQ(larger.End, TLayoutApart::TEnd::Done) << larger.Error;
  EXPECT_GT(larger.Pages->Count(), here->Count());
}

// A stop, asked at any moment, ends the process within moments: a report
// whose layout takes a minute, at once; the process is gone.
TEST(ReportLayout, AStopEndsTheProcessAtOnce) {
  test::EnsureGuiApp();
  TPreparedReport marks;
  marks.Html = "<p>a";
  for (int i = 0; i < 500000; ++i) marks.Html += "\xCC\x81";
  marks.Html += "</p>";
  for (const int after_ms : {0, 300, 1500}) {
    const auto start = Clock::now();
    Clock::time_point asked{};
    const TLayoutApart r = LayOutPagesApart(marks, {}, [&] {
      if (Clock::now() - start < std::chrono::milliseconds(after_ms)) return true;
      if (asked == Clock::time_point{}) asked = Clock::now();
      return false;
    });
    const double ended = std::chrono::duration<double>(Clock::now() - asked).count();
    std::printf("[ figures  ] a layout stopped %d ms in: ended %.3f s after\n", after_ms, ended);
    EXPECT_EQ(r.End, TLayoutApart::TEnd::Stopped) << after_ms;
    EXPECT_EQ(r.Pages, nullptr);
    EXPECT_LT(ended, 5.0) << after_ms;  // some milliseconds; the bound catches a wait for the layout
    EXPECT_EQ(Children(), 0) << after_ms;
  }
}

TEST(ReportLayout, AProgramThatDoesNotLayOutIsToldApart) {
  test::EnsureGuiApp();
  test::TempDir dir;
  const std::string program = ReportLayoutProgram();
  const std::string talker = dir / "talker.sh";
  std::ofstream(talker) << "#!/bin/sh\nprintf 'TRP1garbage' >&3\n";
  ::chmod(talker.c_str(), 0700);
  const struct {
    const char* what;
    std::string program;
    TLayoutApart::TEnd end;
    const char* error;
  } kCases[] = {
      {"missing", dir / "no-such-program", TLayoutApart::TEnd::NotStarted, "did not start"},
      {"silent", "/bin/true", TLayoutApart::TEnd::Failed, "exited with 0 without its pages"},
      {"answering garbage", talker, TLayoutApart::TEnd::Failed, "without its pages"},
  };
  for (const auto& c : kCases) {
    SetReportLayoutProgram(c.program);
    const TLayoutApart r = LayOutPagesApart(Report(10, 1), {}, [] { return true; });
    EXPECT_EQ(r.End, c.end) << c.what;
    EXPECT_NE(r.Error.find(c.error), std::string::npos) << c.what << ": " << r.Error;
    EXPECT_EQ(r.Pages, nullptr) << c.what;
  }
  SetReportLayoutProgram(program);
  EXPECT_EQ(Children(), 0);
}

}  // namespace
}  // namespace tp
