/*
 * Exercises the report preview form, the export dialog, the report grid, the period box and the
 * reports panel, each driven directly through its own accessors. The preview is checked for
 * paging, printing through a recording spooler, exporting to PDF, ODT and HTML, its window title
 * and closing on Escape. Message boxes raised along the way are collected by the test fixtures and
 * checked for count and text. The panel tests run on a shift database that SetUp rebuilds with one
 * shift dated today and two payments, and detail pages are spoiled on disk to check the error box
 * each one shows.
 */
#include "ui_qt/report_frames.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "print/print_spooler.h"
#include "qt_app.h"
#include "report_fixture.h"
#include "shift_fixture.h"
#include "temp_dir.h"
#include "ui_qt/report_preview.h"

namespace tp {
namespace {

using namespace std::chrono;

TEST(ReportPreview, PagesPrintAndExport) {
  test::App();
  // Each message box the code under test raises is recorded in ui.boxes; the count is checked
  // after the failed export and again after the failed print.
  test::RecordingBoxes ui;
  test::RecordingSpooler spooler;
  // The form must preselect Hall rather than the first printer listed, per the assertion's
  // message.
  spooler.printers = {"Office", "Hall"};
  std::string rows;
  // One hundred fifty paragraphs make the body span at least two pages and give the PDF a last
  // line, "Строка 149", to search for.
  for (int i = 0; i < 150; ++i) rows += "<p>Строка " + std::to_string(i) + "</p>";
  int printed = 0;
  // The callback counts successful prints; it must fire exactly once for the one spooled job.
  TReportPreviewForm form({"T", "Z-отчет 12/345 10.12.2026", "<p>Итого 70.00</p>" + rows}, [&] { ++printed; });
  EXPECT_GE(form.PageCount(), 2);
  EXPECT_EQ(form.PrinterBox()->currentText(), "Hall") << "the default printer is chosen";
  ASSERT_TRUE(form.PrintReport());
  ASSERT_EQ(spooler.jobs.size(), 1u);
  EXPECT_EQ(spooler.jobs[0].printer, "Hall");
  EXPECT_EQ(spooler.jobs[0].title, "Z-отчет 12/345 10.12.2026");
  EXPECT_NE(spooler.jobs[0].text.find("70.00"), std::string::npos);
  EXPECT_EQ(printed, 1);

  test::TempDir dir;
  // ExportFileName turns the slash of "12/345" into an underscore and appends the extension, as
  // the next check shows.
  const std::string pdf = dir / ExportFileName(form.Report().DisplayName, "pdf");
  EXPECT_EQ(pdf, dir / "Z-отчет 12_345 10.12.2026.pdf");
  ASSERT_TRUE(form.ExportTo(pdf));
  EXPECT_NE(test::PdfText(pdf).find("Строка 149"), std::string::npos);
  ASSERT_TRUE(form.ExportTo(dir / "r.odt"));
  ASSERT_TRUE(form.ExportTo(dir / "r.html"));
  // A directory that does not exist makes the export fail, which raises the single box counted
  // next.
  EXPECT_FALSE(form.ExportTo(dir / "none/r.pdf"));
  ASSERT_EQ(ui.boxes.size(), 1u);

  // With no printers known, PrintReport returns false and shows the not-found box, whose two lines
  // are joined by \r\n.
  spooler.printers.clear();
  TReportPreviewForm bare({"T", "Отчет", "<p>x</p>"}, {});
  EXPECT_FALSE(bare.PrintReport());
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].text, "Принтер не найден.\r\nУстановите принтер в системе и повторите печать.");
}

TEST(ReportPreview, EscapeTitleAndTheExportDialog) {
  test::App();
  test::RecordingSpooler spooler;
  // Each case pairs a report with its expected window title: the display name when it differs from
  // the template, otherwise the HTML title, and a fixed fallback text when that title is empty.
  struct {
    TPreparedReport report;
    const char* title;
  } cases[] = {
      {{"ZReport", "Z-отчет 12/345 10.12.2026", "<html><head><title>Z-отчет</title></head><p>x</p>"},
       "Z-отчет 12/345 10.12.2026"},
      // A page's report is named by its template only: its layout's title shows.
      {{"PageReport", "PageReport", "<html><head><title>Квитанция об оплате</title></head><p>x</p>"},
       "Квитанция об оплате"},
      {{"PageReport", "PageReport", "<html><head><title></title></head><p>x</p>"}, "Предварительный просмотр"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A QPointer is used because Escape may delete the form as well as hide it; the check accepts
    // either outcome.
    QPointer<TReportPreviewForm> form = new TReportPreviewForm(c.report, {});
    EXPECT_EQ(form->windowTitle().toStdString(), c.title);
    form->show();
    form->activateWindow();
    // Events are processed so the window is shown and active before the key arrives.
    QApplication::processEvents();
    QTest::keyClick(form.data(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(form.isNull() || !form->isVisible()) << "Escape closes the preview";
    // Deleting a null pointer does nothing, so this line covers both the closed-and-deleted and
    // the merely hidden form.
    delete form.data();
  }

  QFileDialog dialog(nullptr, "x", QDir::homePath(), "PDF (*.pdf)");
  // The file name edit looked up below is a child of Qt's own dialog, so finding it relies on the
  // DontUseNativeDialog option set here.
  PrepareExportDialog(dialog, QString::fromUtf8("Z-отчет 12_345 10.12.2026.pdf"));
  EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(dialog.labelText(QFileDialog::Accept).toStdString(), "Сохранить");
  EXPECT_EQ(dialog.labelText(QFileDialog::LookIn).toStdString(), "Папка:");
  EXPECT_EQ(dialog.labelText(QFileDialog::FileName).toStdString(), "Имя файла:");
  EXPECT_EQ(dialog.labelText(QFileDialog::FileType).toStdString(), "Тип файла:");
  EXPECT_EQ(dialog.labelText(QFileDialog::Reject).toStdString(), "Отмена");
  EXPECT_GE(dialog.width(), 800);
  auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text().toStdString(), "Z-отчет 12_345 10.12.2026.pdf");
}

// A column's bold total is never cut: the column is as wide as the total.
TEST(ReportPreview, GridTotalsAreWhole) {
  test::App();
  TReportGrid grid({{"Услуга", "name"}, {"Принято", "amount", true, true}});
  TReportDataset ds;
  ds.Columns = {{"name", TColumnType::Text}, {"amount", TColumnType::Float}};
  // Twenty-two rows of 103.87 sum to 2285.14, the footer total expected.
  for (int i = 0; i < 22; ++i) ds.Rows.push_back({std::string("Связь"), 103.87});
  grid.Load(ds);
  grid.resize(400, 300);
  grid.show();
  QApplication::processEvents();
  QTableWidgetItem* total = grid.Footer()->item(0, 1);
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->text().toStdString(), "2285.14");
  const int need = QFontMetrics(grid.Footer()->font()).horizontalAdvance(total->text());
  // The footer column must be wider than the total's text in the footer font, and as wide as the
  // table column, so the two stay aligned.
  EXPECT_GT(grid.Footer()->columnWidth(1), need);
  EXPECT_EQ(grid.Footer()->columnWidth(1), grid.Table()->columnWidth(1));
}

TEST(ReportPreview, PeriodBoxArbitraryItem) {
  test::App();
  TPeriodBox box;
  // From 15 March 2024, choice 7 sets 1 to 29 February, since 2024 is a leap year; the list then
  // holds 8 items.
  box.ChoosePeriod(7, 2024y / March / 15d);
  EXPECT_EQ(box.BeginEdit()->date(), QDate(2024, 2, 1));
  EXPECT_EQ(box.EndEdit()->date(), QDate(2024, 2, 29));
  EXPECT_EQ(box.PeriodList()->count(), 8);
  // An end date that matches no preset adds a ninth item, "Произвольный период", and selects it.
  box.EndEdit()->setDate(QDate(2024, 3, 1));
  EXPECT_EQ(box.PeriodList()->count(), 9);
  EXPECT_EQ(box.PeriodList()->currentText(), "Произвольный период");
  box.ChoosePeriod(6, 2024y / March / 15d);
  EXPECT_EQ(box.PeriodList()->count(), 9) << "Текущий месяц keeps it";
  // Choice 0 removes the extra item and sets the begin date to the given day.
  box.ChoosePeriod(0, 2024y / March / 15d);
  EXPECT_EQ(box.PeriodList()->count(), 8);
  EXPECT_EQ(box.BeginEdit()->date(), QDate(2024, 3, 15));
}

class ReportsPanelTest : public test::ShiftDBTest {
 protected:
  void SetUp() override {
    test::App();
    test::ShiftDBTest::SetUp();
    // Reports are routed to ReportViewer so the tests can inspect the last preview form it opened.
    DModule().SetViewer(&ReportViewer());
    // Today's date, as YYYY-MM-DD, puts the inserted shift inside the frame's default range.
    const year_month_day today{floor<days>(system_clock::now())};
    char d[16];
    std::snprintf(d, sizeof d, "%04d-%02u-%02u", static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                  static_cast<unsigned>(today.day()));
    day_ = d;
    // Shift 20 on server 900 gets one amount row; payments of 100 and 0.5 on it total 100.50 in
    // the small-pay footer.
    Exec(GlobalVars().CashDB, "DELETE FROM shifts; DELETE FROM shifts_amount;");
    Exec(GlobalVars().CashDB, "INSERT INTO shifts (id, guid, date_open, open_user_id, server_id) VALUES (20, 'g20', '" +
                                  day_ + " 00:00:01', 42, 900); INSERT INTO shifts_amount VALUES (20, '408', 5, 105, 100);");
    Exec(GlobalVars().PaymentsDB,
         "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, person_id,"
         " server_status, price) VALUES ('t1', 'r', 10, '555', '" + day_ + " 00:00:02', 100, 100, 20, 42, -10, 100),"
         " ('t2', 'r', 11, '556', '" + day_ + " 00:00:03', 0.5, 0.5, 20, 42, -10, 0.5);");
  }
  void TearDown() override {
    DModule().SetViewer(nullptr);
    // The last preview a test left open is deleted here so it does not outlive the viewer.
    if (auto* f = ReportViewer().LastForm()) delete f;
    test::ShiftDBTest::TearDown();
  }
  std::string day_;
};

TEST_F(ReportsPanelTest, ButtonsChooseFrames) {
  // The callback returns 20, the id of the fixture's only shift.
  TReportsPanel panel([] { return 20; });
  panel.Button(0)->click();
  auto* shifts = dynamic_cast<TShiftsReportFrame*>(panel.Frame());
  ASSERT_NE(shifts, nullptr);
  panel.Button(1)->click();
  // Buttons 1 and 3 show the empty frame; buttons 2 and 4 share the small-pay frame class.
  EXPECT_NE(dynamic_cast<TEmptyReportFrame*>(panel.Frame()), nullptr);
  panel.Button(2)->click();
  auto* small = dynamic_cast<TSmallPayReportFrame*>(panel.Frame());
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small->ReportAll());
  EXPECT_EQ(small->FilterButton()->text(), "Сформировать");
  // Button 4 reuses the frame object already shown, turns ReportAll off, relabels the filter
  // button, hides the period and loads both payments.
  panel.Button(4)->click();
  EXPECT_EQ(panel.Frame(), small) << "the same frame class is kept";
  EXPECT_FALSE(small->ReportAll());
  EXPECT_EQ(small->FilterButton()->text(), "Обновить");
  EXPECT_FALSE(small->Period()->isVisibleTo(small));
  ASSERT_EQ(small->Grid()->Table()->rowCount(), 2);
  EXPECT_EQ(small->Grid()->Footer()->item(0, 3)->text(), "100.50");
  panel.Button(3)->click();
  EXPECT_NE(dynamic_cast<TEmptyReportFrame*>(panel.Frame()), nullptr);
}

TEST_F(ReportsPanelTest, ShiftFrameListDetailsAndDocuments) {
  TShiftsReportFrame frame;
  QTableWidget* list = frame.Shifts()->Table();
  ASSERT_EQ(list->rowCount(), 1) << "last 7 days hold today's shift";
  EXPECT_EQ(list->item(0, 0)->text(), "20");
  EXPECT_EQ(list->item(0, 2)->text(), "");
  // The footer totals 5.00 and 105.00 come from the amount row inserted for shift 20.
  EXPECT_EQ(frame.Shifts()->Footer()->item(0, 3)->text(), "5.00");
  EXPECT_EQ(frame.Shifts()->Footer()->item(0, 7)->text(), "105.00");
  EXPECT_EQ(frame.DetailGrid(0)->Table()->rowCount(), 1);
  // Switching tabs loads that page's grid; the first payment row shows account 555.
  frame.Details()->setCurrentIndex(1);
  ASSERT_EQ(frame.DetailGrid(1)->Table()->rowCount(), 2);
  EXPECT_EQ(frame.DetailGrid(1)->Table()->item(0, 0)->text(), "555");
  frame.Details()->setCurrentIndex(2);
  ASSERT_EQ(frame.DetailGrid(2)->Table()->rowCount(), 2);
  // Selecting the second row on page 2 fills ServicePays with its one payment.
  frame.DetailGrid(2)->Table()->setCurrentCell(1, 0);
  ASSERT_EQ(frame.ServicePays()->Table()->rowCount(), 1);

  const QList<QAction*> actions = frame.ShiftMenu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[2]->text(), "Z-отчет");
  actions[2]->trigger();
  ASSERT_NE(ReportViewer().LastForm(), nullptr);
  // The prefix check requires "Z-отчет" followed by shift id 20 and server 900; the date comes
  // after that.
  EXPECT_EQ(ReportViewer().LastForm()->Report().DisplayName.rfind("Z-отчет 20/900 ", 0), 0u);
  delete ReportViewer().LastForm();
  actions[0]->trigger();
  ASSERT_NE(ReportViewer().LastForm(), nullptr);
  EXPECT_EQ(ReportViewer().LastForm()->Report().Template, "CashierHelpReport");
  delete ReportViewer().LastForm();

  // The printed list opens as a preview, whose HTML must carry the 105.00 total.
  ASSERT_TRUE(frame.PrintList());
  const TPreparedReport& rep = ReportViewer().LastForm()->Report();
  EXPECT_EQ(rep.DisplayName, "Отчет по сменам за период");
  EXPECT_NE(rep.Html.find("105.00"), std::string::npos);
}

// A shift's detail file that is not there is told plainly; one that is no
// database is told as the page's failed read.
TEST_F(ReportsPanelTest, AShiftDetailFileMissingOrNoDatabaseHasItsOwnBox) {
  const std::string cash = GlobalVars().CashDB, pays = GlobalVars().PaymentsDB;
  const std::string missing = "File not found!";
  const std::string data = "Произошла ошибка при выборке данных\r\n",
                    payments = "Произошла ошибка при выборке платежей\r\n";
  const struct {
    std::string file;  // the shift's file spoiled
    bool remove;       // removed, or written over with what is no database
    int page;
    std::string text;  // the box's whole text when missing, its first line, before the read's error, else
    std::string caption;
    int kind;
  } kCases[] = {
      {cash, true, 0, missing, "", kMbOk},
      {pays, true, 1, missing, "", kMbOk},
      {pays, true, 2, missing, "", kMbOk},
      {cash, false, 0, data, "Ошибка", kMbIconError},
      {pays, false, 1, payments, "Ошибка", kMbIconError},
      {pays, false, 2, payments, "Ошибка", kMbIconError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file + (c.remove ? " removed, page " : " no database, page ") + std::to_string(c.page));
    // Each spoiled file is copied aside first and restored after the case, so the next case starts
    // from whole files.
    const std::string kept = c.file + ".kept";
    std::filesystem::copy_file(c.file, kept, std::filesystem::copy_options::overwrite_existing);
    {
      TShiftsReportFrame frame;
      ASSERT_EQ(frame.Shifts()->Table()->rowCount(), 1);
      // Leave the page while the files are whole, so coming to it reads it.
      if (c.page == 0) frame.Details()->setCurrentIndex(1);
      ASSERT_GT(frame.DetailGrid(frame.Details()->currentIndex())->Table()->rowCount(), 0);
      // Clearing here means only the box raised on entering the page is counted.
      ui_.boxes.clear();
      if (c.remove) {
        std::filesystem::remove(c.file);
      } else {
        // Four kilobytes of 'x' make the file unreadable as SQLite, whose "file is not a database"
        // error must follow the box's first line.
        std::ofstream broken(c.file, std::ios::binary | std::ios::trunc);
        broken << std::string(4096, 'x');
      }
      frame.Details()->setCurrentIndex(c.page);
      ASSERT_EQ(ui_.boxes.size(), 1u);
      const test::ShiftBox& box = ui_.boxes[0];
      if (c.remove) {
        EXPECT_EQ(box.text, c.text);
      } else {
        EXPECT_EQ(box.text.rfind(c.text, 0), 0u) << box.text;
        EXPECT_NE(box.text.find("file is not a database", c.text.size()), std::string::npos) << box.text;
      }
      EXPECT_EQ(box.caption, c.caption);
      EXPECT_EQ(box.kind, c.kind);
      // After a failed read the page's grid is left empty.
      EXPECT_EQ(frame.DetailGrid(c.page)->Table()->rowCount(), 0);
    }
    std::filesystem::copy_file(kept, c.file, std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace tp
