// The previews of the payment pages' reports: a page's new report replaces
// the preview of its last one (the program's own reports stay open beside
// it), and is refused while a dialog of that preview is open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QTextDocument>

#include "qt_app.h"
#include "report/report_pages.h"
#include "ui_qt/report_preview.h"

namespace tp {
namespace {

TPreparedReport Report(const char* title, bool from_page) {
  TPreparedReport r;
  r.Template = "PageReport";
  r.DisplayName = title;
  r.Html = "<html><body><p>x</p></body></html>";
  r.FromPage = from_page;
  return r;
}

int Previews() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<TReportPreviewForm*>(w) && w->isVisible()) ++n;
  return n;
}

void Settle() {
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(PageReportPreview, APagesReportReplacesItsLastPreviewOnly) {
  test::App();
  TQtReportViewer viewer;
  viewer.ShowReport(Report("Z-отчет", false), {});
  QPointer<TReportPreviewForm> own = viewer.LastForm();
  viewer.ShowReport(Report("Первый", true), {});
  QPointer<TReportPreviewForm> first = viewer.LastForm();
  Settle();
  EXPECT_EQ(Previews(), 2);
  for (const char* title : {"Второй", "Третий", "Четвертый"}) {
    ASSERT_TRUE(viewer.CanShowPageReport());
    viewer.ShowReport(Report(title, true), {});
    Settle();
    EXPECT_EQ(Previews(), 2) << title;
    EXPECT_EQ(viewer.LastForm()->windowTitle().toStdString(), title);
  }
  // The replaced window is gone, not hidden; the program's own stays.
  EXPECT_TRUE(first.isNull());
  ASSERT_FALSE(own.isNull());
  EXPECT_TRUE(own->isVisible());

  // A dialog of the page's preview open (its export): the next report waits for it.
  QPointer<TReportPreviewForm> last = viewer.LastForm();
  auto* dialog = new QDialog(last);
  dialog->setModal(true);
  dialog->show();
  QApplication::processEvents();
  EXPECT_FALSE(viewer.CanShowPageReport());
  dialog->close();
  QApplication::processEvents();
  EXPECT_TRUE(viewer.CanShowPageReport());
  delete own;
  delete last;
}

// A report laid out beforehand is shown a page at a time: its pages are
// those of the layout, each painted alone, and turning them moves the label.
TEST(PageReportPreview, ALaidOutReportShowsItsPagesOneAtATime) {
  test::App();
  TPreparedReport r = Report("Постраничный", true);
  std::string rows;
  for (int i = 0; i < 300; ++i)
    rows += "<tr><td>Позиция " + std::to_string(i) + "</td><td>" + std::to_string(i) + "</td></tr>";
  r.Html = "<html><body><table border=\"1\">" + rows + "</table><p>КОНЕЦ</p></body></html>";
  std::shared_ptr<const TReportPages> pages = LayOutPages(r, [] { return true; });
  ASSERT_NE(pages, nullptr);
  ASSERT_GT(pages->Count(), 3);
  // A4 at 96 dpi.
  EXPECT_NEAR(pages->PageSize().width(), 794, 1);
  EXPECT_NEAR(pages->PageSize().height(), 1123, 1);
  // Each page has ink of its own; past the last there is none.
  const auto ink = [&](int page) {
    QImage image(pages->PageSize().toSize(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    pages->PaintPage(p, page);
    p.end();
    int dark = 0;
    for (int y = 0; y < image.height(); y += 2)
      for (int x = 0; x < image.width(); x += 2)
        if (qGray(image.pixel(x, y)) < 128) ++dark;
    return dark;
  };
  EXPECT_GT(ink(0), 500);
  EXPECT_GT(ink(pages->Count() - 1), 20);
  EXPECT_EQ(ink(pages->Count()), 0);
  // A layout told to stop gives nothing.
  EXPECT_EQ(LayOutPages(r, [] { return false; }), nullptr);

  r.Pages = pages;
  TQtReportViewer viewer;
  viewer.ShowReport(r, {});
  TReportPreviewForm* form = viewer.LastForm();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->Preview(), nullptr);
  EXPECT_EQ(form->PageCount(), pages->Count());
  EXPECT_EQ(form->CurrentPage(), 1);
  form->SetCurrentPage(3);
  EXPECT_EQ(form->CurrentPage(), 3);
  form->SetCurrentPage(pages->Count() + 5);
  EXPECT_EQ(form->CurrentPage(), pages->Count());
  const QString label = QString::fromUtf8("Стр. %1 из %1").arg(pages->Count());
  bool labelled = false;
  for (QLabel* l : form->findChildren<QLabel*>()) labelled = labelled || l->text() == label;
  EXPECT_TRUE(labelled);
  delete form;
}

// The cashier's notice of a page's report refused: one box at a time, the
// newest text in it; closed, the next refusal opens one again.
TEST(PageReportPreview, RefusalsShareOneNotice) {
  test::App();
  TQtReportViewer viewer;
  const auto open_notices = [] {
    int n = 0;
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == "PageReportNotice" && w->isVisible()) ++n;
    return n;
  };
  for (int i = 0; i < 20; ++i) viewer.TellPageReportRefused("Отчет слишком большой " + std::to_string(i) + "\r\nx");
  QApplication::processEvents();
  EXPECT_EQ(open_notices(), 1);
  ASSERT_NE(viewer.Notice(), nullptr);
  EXPECT_EQ(viewer.Notice()->text().toStdString(), "Отчет слишком большой 19\nx");
  EXPECT_FALSE(viewer.Notice()->isModal());
  viewer.Notice()->close();
  // Told again before the closed one is deleted: a box of its own.
  viewer.TellPageReportRefused(kPageReportTooLargeText);
  EXPECT_EQ(open_notices(), 1);
  ASSERT_NE(viewer.Notice(), nullptr);
  EXPECT_TRUE(viewer.Notice()->isVisible());
  viewer.Notice()->close();
  Settle();
  EXPECT_EQ(viewer.Notice(), nullptr);
  viewer.TellPageReportRefused(kPageReportTooLongText);
  QApplication::processEvents();
  EXPECT_EQ(open_notices(), 1);
  viewer.Notice()->close();
  Settle();
}

}  // namespace
}  // namespace tp
