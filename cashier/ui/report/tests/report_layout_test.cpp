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
#include <iterator>
#include <map>
#include <new>
#include <sstream>
#include <string>

#include <QPainter>
#include <QPdfWriter>

#include "report_fixture.h"
#include "sanitized.h"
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

// The layout process's status and limits as /proc tells them: name: value.
std::map<std::string, std::string> ProcFacts(pid_t pid) {
  std::map<std::string, std::string> facts;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      const auto value = line.find_first_not_of(" \t", colon + 1);
      facts[line.substr(0, colon)] = value == std::string::npos ? std::string() : line.substr(value);
    }
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);)
    if (line.rfind("Max ", 0) == 0 && line.size() > 26) {
      std::istringstream values(line.substr(26));
      std::string soft, hard;
      values >> soft >> hard;
      std::string name = line.substr(0, 26);
      name.erase(name.find_last_not_of(' ') + 1);
      facts[name] = soft + " " + hard;
    }
  return facts;
}

// The process whose parent is this one; 0 when there is none.
pid_t Child() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  pid_t child = 0;
  const std::string me = std::to_string(::getpid());
  while (const dirent* e = ::readdir(dir)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, name, state, parent;
    if (stat >> pid >> name >> state >> parent && parent == me) child = static_cast<pid_t>(std::stoi(pid));
  }
  ::closedir(dir);
  return child;
}

// The process is confined while it lays the report out (it confined itself
// before it read it): no privileges to gain, no core file, no file written,
// its address space bounded, its system calls filtered, none of the
// program's environment but what the layout reads.
TEST(ReportLayout, TheProcessIsConfinedWhileItLaysOut) {
  test::EnsureGuiApp();
  ::setenv("TP_LAYOUT_NOT_PASSED", "secret", 1);
  TPreparedReport marks;
  marks.Html = "<p>a";
  for (int i = 0; i < 500000; ++i) marks.Html += "\xCC\x81";
  marks.Html += "</p>";
  std::map<std::string, std::string> facts;
  std::string environment;
  bool environment_read = false;
  const auto start = Clock::now();
  const TLayoutApart r = LayOutPagesApart(marks, {}, [&] {
    if (Clock::now() - start > std::chrono::seconds(60)) return false;
    const pid_t child = Child();
    if (child == 0) return true;
    const auto now = ProcFacts(child);
#ifdef TP_TEST_SANITIZED
    // The sanitized build goes without the filter: confined once its last
    // bound, no new process, is set.
    const bool confined = now.count("Max processes") && now.at("Max processes") == "0 0";
#else
    const auto filtered = now.find("Seccomp");
    const bool confined = filtered != now.end() && filtered->second == "2";
#endif
    if (!confined) return true;
    facts = now;
    std::ifstream env("/proc/" + std::to_string(child) + "/environ", std::ios::binary);
    environment_read = static_cast<bool>(env);
    environment.assign(std::istreambuf_iterator<char>(env), std::istreambuf_iterator<char>());
    return false;
  });
  ::unsetenv("TP_LAYOUT_NOT_PASSED");
  EXPECT_EQ(r.End, TLayoutApart::TEnd::Stopped);
  ASSERT_FALSE(facts.empty()) << "never seen confined";
  EXPECT_EQ(facts["NoNewPrivs"], "1");
  EXPECT_EQ(facts["CapEff"], "0000000000000000");
  EXPECT_EQ(facts["Max core file size"], "0 0");
  EXPECT_EQ(facts["Max file size"], "0 0");
  EXPECT_EQ(facts["Max processes"], "0 0");
#ifndef TP_TEST_SANITIZED
  EXPECT_EQ(facts["Seccomp"], "2");
  EXPECT_EQ(facts["Max address space"],
            std::to_string(kReportLayoutMemory) + " " + std::to_string(kReportLayoutMemory));
#endif
  // Not readable by another user once the process is not dumpable.
  if (environment_read) {
    EXPECT_EQ(environment.find("TP_LAYOUT_NOT_PASSED"), std::string::npos);
    EXPECT_NE(environment.find("QT_QPA_PLATFORM=offscreen"), std::string::npos);
  } else {
    std::printf("[ note     ] the process's environment was not readable: not checked\n");
  }
  EXPECT_EQ(Children(), 0);
}

// Texts of many scripts are laid out by the confined process as by the
// program's own layout (the fonts met on the way are read then).
TEST(ReportLayout, TextsOfManyScriptsAreLaidOutAsTheProgramLaysThemOut) {
  test::EnsureGuiApp();
  TPreparedReport report = Report(200, 20);
  report.Html += "<p>日本語の文字 中文 한국어 العربية עברית ελληνικά हिन्दी ไทย 😀 ✓ a\xCC\x81\xCC\x82 "
                 "<b>Жирный</b> <i>Курсив</i></p>";
  const auto here = LayOutPages(report, {});
  ASSERT_NE(here, nullptr);
  const TLayoutApart apart = LayOutPagesApart(report, {std::string(), 120}, [] { return true; });
  ASSERT_EQ(apart.End, TLayoutApart::TEnd::Done) << apart.Error;
  const TLayoutApart at96 = LayOutPagesApart(report, {}, [] { return true; });
  ASSERT_EQ(at96.End, TLayoutApart::TEnd::Done) << at96.Error;
  EXPECT_EQ(at96.Pages->Count(), here->Count());
  EXPECT_GE(apart.Pages->Count(), here->Count());
  EXPECT_EQ(Children(), 0);
}

int OpenDescriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

// An exception on the caller's side in the middle of a layout (a reply the
// memory does not take throws so) leaves no process, ended or running, and
// no descriptor behind.
TEST(ReportLayout, AnExceptionMidLayoutLeavesNoProcessNorDescriptor) {
  test::EnsureGuiApp();
  TPreparedReport marks;
  marks.Html = "<p>a";
  for (int i = 0; i < 500000; ++i) marks.Html += "\xCC\x81";
  marks.Html += "</p>";
  const int before = OpenDescriptors();
  for (const int after_ms : {0, 300}) {
    const auto start = Clock::now();
    EXPECT_THROW(LayOutPagesApart(marks, {},
                                  [&] {
                                    if (Clock::now() - start >= std::chrono::milliseconds(after_ms))
                                      throw std::bad_alloc();
                                    return true;
                                  }),
                 std::bad_alloc)
        << after_ms;
    EXPECT_EQ(Children(), 0) << after_ms;
    EXPECT_EQ(OpenDescriptors(), before) << after_ms;
  }
}

// The offscreen screen's settings of another resolution are in memory: no
// file of them anywhere on a disk, whenever the process ends; at 96 there
// are none.
TEST(ReportLayout, TheScreensSettingsAreInMemory) {
  const int before = OpenDescriptors();
  {
    const TScreenConfig config(120);
    ASSERT_FALSE(config.Path().empty());
    char target[256] = {};
    ASSERT_GT(::readlink(config.Path().c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/memfd:", 0), 0u) << target;
    std::ifstream in(config.Path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"screens":[{"name":"report","logicalDpi":120,"logicalBaseDpi":96}]})");
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(TScreenConfig(96).Path().empty());
  EXPECT_TRUE(TScreenConfig(5000).Path().empty());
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
