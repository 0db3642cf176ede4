// The report layout program of the build tree, for the tests' programs.
#include "report/report_layout.h"

namespace {
const bool kLayoutSet = (tp::SetReportLayoutProgram(REPORT_LAYOUT_PATH), true);
}  // namespace
