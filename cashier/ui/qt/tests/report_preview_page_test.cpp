// The previews of the payment pages' reports: a page's new report replaces
// the preview of its last one (the program's own reports stay open beside
// it), and is refused while a dialog of that preview is open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>

#include "qt_app.h"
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

}  // namespace
}  // namespace tp
