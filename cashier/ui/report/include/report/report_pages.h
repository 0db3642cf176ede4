#pragma once
// A report's pages laid out beforehand: drawing commands any thread may paint.
#include <QPicture>
#include <QSizeF>
#include <vector>

class QPainter;

namespace tp {

// A report laid out as A4 pages (2 cm margins, the page's number below its
// text, as printing puts them), each page recorded as drawing commands
// that any thread may paint: a page costs its own part only.
class TReportPages {
 public:
  TReportPages(QSizeF page, std::vector<QPicture> pages);
  ~TReportPages();
  int Count() const { return static_cast<int>(FPages.size()); }
  // The page's size in the layout's pixels (96 dpi).
  QSizeF PageSize() const { return FPage; }
  // Paints page `index` (0 first) at the painter's origin in layout pixels.
  void PaintPage(QPainter& painter, int index) const;
  // Page `index`'s recording (0 first, within Count).
  const QPicture& Picture(int index) const { return FPages[static_cast<size_t>(index)]; }

 private:
  QSizeF FPage;
  std::vector<QPicture> FPages;
};

}  // namespace tp
