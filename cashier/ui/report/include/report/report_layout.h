#pragma once
// A page's report laid out by a process of the program's own ("Tillreport"
// beside the program), never in the workstation's process: the engine's
// layout of a text cannot be stopped midway (a word of a megabyte took
// minutes), a process can. The caller's thread hands it the report, takes
// its pages back as recorded drawing commands, and asks between its reads
// whether to go on: a stop ends the process at once (SIGKILL), so a cancel,
// a time limit and the program's quit wait for no step of the layout. The
// process runs in a session of its own on the offscreen platform with what
// the layout reads of the program's environment, ends with the thread that
// started it, and confines itself (TLayoutConfinement): no core file, a
// bound of its address space, no file written, no privileges, no process
// of its own, a filter of its system calls.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "report/report_pages.h"
#include "report/report_render.h"

namespace tp {

// The layout program: set by tests; by default "Tillreport" in the folder
// of the running program.
void SetReportLayoutProgram(const std::string& path);
std::string ReportLayoutProgram();

// What the process may take and give: its address space, and the bytes of
// the pages it answers (the recordings of a report at the layout's caps take
// some tens of megabytes).
inline constexpr std::int64_t kReportLayoutMemory = std::int64_t{2} << 30;
inline constexpr std::size_t kReportLayoutReplyBytes = std::size_t{256} << 20;

// What the layout needs besides the report: the fonts folder the program
// loaded (LoadReportFonts) and the logical resolution of its screen, which
// sizes the text as the program would draw it.
struct TLayoutSetting {
  std::string Fonts;
  int Dpi = 96;
};

struct TLayoutApart {
  enum class TEnd { Done, Stopped, Failed, NotStarted };
  TEnd End = TEnd::Failed;
  std::unique_ptr<TReportPages> Pages;  // Done
  std::string Error;                    // Failed, NotStarted
};

// Lays the report out as pages (as LayOutPages) in the layout process;
// `keep_going` is asked every few milliseconds while it works: false ends it
// (Stopped). Any thread.
TLayoutApart LayOutPagesApart(const TPreparedReport& report, const TLayoutSetting& setting,
                              const std::function<bool()>& keep_going);

// How the process confines itself: `Bound` as it starts, before it reads
// anything (its limits, no privileges); `Filter` once the layout's platform
// and fonts are loaded, before it reads the report (its system calls). A
// text from either: not confined, the process ends.
struct TLayoutConfinement {
  std::function<std::string()> Bound, Filter;
};

// The process's side: reads one report from descriptor `fd`, answers its
// pages there. Its arguments: the program's pid, the resolution, the fonts
// folder.
int RunReportLayout(int fd, int argc, char** argv, const TLayoutConfinement& confine);

// The offscreen screen's settings of a resolution other than 96, for the
// platform to read at Path() while it lives (in memory, so that nothing of
// it stays on a disk); Path() is empty for 96 or one out of range.
class TScreenConfig {
 public:
  explicit TScreenConfig(int dpi);
  ~TScreenConfig();
  TScreenConfig(const TScreenConfig&) = delete;
  TScreenConfig& operator=(const TScreenConfig&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  int FFd = -1;
  std::string FPath;
};

}  // namespace tp
