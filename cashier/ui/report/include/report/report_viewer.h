#pragma once
// What the report module needs of the window that shows its reports. The
// module holds one (TDModule::SetViewer) and knows nothing else of it.
#include <functional>
#include <string>

#include "report/report_render.h"

namespace tp {

// Where a prepared report is shown: a non-modal preview window per report,
// one at most of the payment pages' reports (FromPage), the newest.
// `on_printed` runs after the cashier printed it from the preview.
class IReportViewer {
 public:
  virtual ~IReportViewer() = default;
  virtual void ShowReport(const TPreparedReport& report, std::function<void()> on_printed) = 0;
  // Whether a page's report may be shown now (its last preview can go).
  virtual bool CanShowPageReport() const { return true; }
  // Tells the cashier why a page's report is not shown (too large, too
  // long to lay out) when its worker ended, out of the page's call (within
  // it, it is told as the call's boxes are); a notice still open takes the
  // newest text, so a page asking again and again opens no second one.
  virtual void TellPageReportRefused(const std::string& text) { (void)text; }
};

}  // namespace tp
