#include "report/data_module.h"
#include "report/report_pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>

#include "operations/ui_services.h"
#include "page_sql/page_budget.h"
#include "peak_memory.h"
#include "print/print_spooler.h"
#include "report_fixture.h"
#include "report/report_layout.h"
#include "shift_fixture.h"
#include "temp_dir.h"

namespace tp {
namespace {

class RecordingViewer : public IReportViewer {
 public:
  void ShowReport(const TPreparedReport& report, std::function<void()> on_printed) override {
    shown.push_back(report);
    printed = std::move(on_printed);
  }
  bool CanShowPageReport() const override { return can_show_page; }
  void TellPageReportRefused(const std::string& text) override { notices.push_back(text); }
  std::vector<TPreparedReport> shown;
  std::vector<std::string> notices;
  std::function<void()> printed;
  bool can_show_page = true;
};

class DataModuleTest : public test::ShiftDBTest {
 protected:
  void SetUp() override {
    test::ShiftDBTest::SetUp();
    test::EnsureGuiApp();
    // The refusals of an earlier case hold back none of this one's lines.
    ForgetPageBudgets();
    dm.SetViewer(&viewer);
  }
  const TReportDataset& DS(const char* name) {
    for (const auto& d : dm.LastData().Datasets)
      if (d.Name == name) return d;
    ADD_FAILURE() << "no dataset " << name;
    static TReportDataset none;
    return none;
  }
  std::int64_t Cell(const char* ds, size_t row, const char* column) {
    const TReportDataset& d = DS(ds);
    const int c = d.ColumnIndex(column);
    EXPECT_GE(c, 0) << column;
    if (c < 0 || row >= d.Rows.size()) return -999999;
    return std::get<std::int64_t>(d.Rows[row][static_cast<size_t>(c)]);
  }
  std::string Var(const char* name) {
    auto it = dm.LastData().Variables.find(name);
    return it == dm.LastData().Variables.end() ? std::string("<none>") : ReportValueText(it->second);
  }
  // Runs the main loop until the page's report is laid out and shown or
  // refused; the limit only catches a hang.
  void WaitPageReport() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (dm.PageReportBusy() && std::chrono::steady_clock::now() < limit) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QCoreApplication::processEvents();
    ASSERT_FALSE(dm.PageReportBusy());
  }
  TDModule dm;
  RecordingViewer viewer;
};

TEST_F(DataModuleTest, ZReportFigures) {
  ASSERT_TRUE(dm.CreateZReport(12, false));
  ASSERT_EQ(viewer.shown.size(), 1u);
  ASSERT_EQ(DS("frxStandartDataSet").Rows.size(), 1u) << "the -100 row is left out, one service";
  EXPECT_EQ(Cell("frxStandartDataSet", 0, "amount_pl"), 7000);
  EXPECT_EQ(Cell("frxStandartDataSet", 0, "income_amount"), 10000);
  EXPECT_EQ(Cell("frxStandartDataSet", 0, "outgo_amount"), 3000);
  EXPECT_EQ(Cell("frxStandartDataSet", 0, "income_receipt_count"), 1);
  EXPECT_EQ(Cell("frxStandartDataSet", 0, "outgo_receipt_count"), 1);
  EXPECT_EQ(Cell("frxStandartDataSet", 0, "receipt_count"), 2);
  EXPECT_EQ(Cell("Dataset2", 0, "incom"), 50000);
  EXPECT_EQ(Cell("Dataset2", 0, "outcom"), 10000);
  EXPECT_EQ(Var("kkm_x_report_total_shift_amount"), "70.00");
  EXPECT_EQ(Var("kkm_db_diff"), "0.00");
  EXPECT_EQ(Var("open_user"), "Иванов И П");
  EXPECT_EQ(Var("point_num"), "777");
  const TPreparedReport& rep = viewer.shown[0];
  EXPECT_EQ(rep.DisplayName, "Z-отчет 12/345 10.12.2026");
  EXPECT_EQ(ExportFileName(rep.DisplayName, "pdf"), "Z-отчет 12_345 10.12.2026.pdf");

  test::TempDir out;
  std::string error;
  ASSERT_TRUE(WriteReportPdf(rep, out / ExportFileName(rep.DisplayName, "pdf"), &error)) << error;
  const std::string text = test::PdfText(out / ExportFileName(rep.DisplayName, "pdf"));
  EXPECT_NE(text.find("777"), std::string::npos) << text;
  EXPECT_NE(text.find("70.00"), std::string::npos) << text;
  EXPECT_NE(text.find("Связь"), std::string::npos) << text;
  EXPECT_NE(text.find("500.00"), std::string::npos) << text;
}

TEST_F(DataModuleTest, UnknownAndJustOpenedShifts) {
  ASSERT_TRUE(dm.CreateZReport(99, false));
  EXPECT_TRUE(DS("frxStandartDataSet").Rows.empty());
  EXPECT_TRUE(DS("Dataset2").Rows.empty());
  EXPECT_TRUE(ui_.boxes.empty());

  Exec(GlobalVars().CashDB,
       "INSERT INTO shifts (id, guid, date_open, open_user_id, server_id) VALUES (13, 'g13', '2026-12-11 08:00:00', 42, 346);");
  ASSERT_TRUE(dm.CreateZReport(-1, false));
  EXPECT_EQ(Var("shift_doc_num"), "13/346");
  EXPECT_EQ(Var("date_open"), "11.12.2026 08:00:00");
  EXPECT_EQ(Var("date_close"), "Смена открыта");
  EXPECT_EQ(Var("close_user"), "Смена открыта");
  EXPECT_EQ(viewer.shown.back().DisplayName, "Z-отчет 13/346 11.12.2026");
  test::TempDir out;
  std::string error;
  ASSERT_TRUE(WriteReportPdf(viewer.shown.back(), out / "z.pdf", &error));
  EXPECT_NE(test::PdfText(out / "z.pdf").find("Смена открыта"), std::string::npos);
}

TEST_F(DataModuleTest, CashHelpReportLists) {
  ASSERT_TRUE(dm.CreateCashHelpReport(12, false));
  const TReportDataset& list = DS("Dataset2");
  ASSERT_EQ(list.Rows.size(), 2u);
  EXPECT_EQ(Cell("Dataset2", 0, "amount"), 50000);
  EXPECT_EQ(Cell("Dataset2", 1, "amount"), 10000);
  EXPECT_EQ(DS("Dataset3").Rows.size(), 2u);
  const TReportDataset& means = DS("Dataset4");
  ASSERT_EQ(means.Rows.size(), 2u);
  EXPECT_EQ(ReportValueText(means.Rows[0][1]), "Банковская карта");
  EXPECT_EQ(Cell("Dataset4", 0, "amount"), 2550);
  EXPECT_EQ(ReportValueText(means.Rows[1][1]), "НЕ ОПРЕДЕЛЕН (7)");
  EXPECT_EQ(Cell("Dataset4", 1, "amount"), 425);
  EXPECT_EQ(Var("incom_408"), "500.00");
  EXPECT_EQ(Var("outcom_all"), "100.00");
  EXPECT_EQ(Var("cash_end_all"), "480.00");
  EXPECT_EQ(Var("shift_doc_date"), "10.12.2026");
  EXPECT_EQ(viewer.shown.back().DisplayName, "Кассовая справка 12/345 10.12.2026");
}

TEST_F(DataModuleTest, CancelActInWords) {
  Exec(GlobalVars().PaymentsDB,
       "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, person_id,"
       " server_status, price, kkm_receipt, operation_type) VALUES"
       " ('p9', 'r9', 10, '9001', '2026-12-10 12:00:00', 123.45, 123.45, 12, 77, -105, 123.45, 15, 4);");
  ASSERT_TRUE(dm.CreateCancelPayReport(0, true));  // always previewed
  ASSERT_EQ(DS("frxStandartDataSet").Rows.size(), 1u);
  EXPECT_EQ(viewer.shown.back().DisplayName, "Акт отмены 12/345 10.12.2026");
  test::TempDir out;
  std::string error;
  ASSERT_TRUE(WriteReportPdf(viewer.shown.back(), out / "c.pdf", &error));
  const std::string text = test::PdfText(out / "c.pdf");
  // The page's layout shows the two blanks before the kopecks as one.
  EXPECT_NE(text.find("Сто двадцать три рубля 45 копеек"), std::string::npos) << text;
  EXPECT_NE(text.find("Сторно"), std::string::npos) << text;
}

TEST_F(DataModuleTest, PrintGoesToTheSpooler) {
  test::RecordingSpooler spooler;
  ASSERT_TRUE(dm.CreateZReport(12, true));
  EXPECT_TRUE(viewer.shown.empty()) << "printed without preview";
  ASSERT_EQ(spooler.jobs.size(), 1u);
  EXPECT_EQ(spooler.jobs[0].printer, "");
  EXPECT_EQ(spooler.jobs[0].head, "%PDF-");
  EXPECT_EQ(spooler.jobs[0].title, "Z-отчет 12/345 10.12.2026");
  EXPECT_NE(spooler.jobs[0].text.find("70.00"), std::string::npos);

  spooler.printers.clear();
  EXPECT_FALSE(dm.CreateZReport(12, true));
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_NE(ui_.boxes[0].text.find("Принтер не найден"), std::string::npos);
  EXPECT_EQ(ui_.boxes[0].kind, kMbIconError);
}

TEST_F(DataModuleTest, FailuresShowABox) {
  std::filesystem::remove(GlobalVars().ReportsPath + "CancelPay.html");
  EXPECT_FALSE(dm.CreateCancelPayReport(12, false));
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].caption, "Акт отмены");
  EXPECT_TRUE(viewer.shown.empty());

  Exec(GlobalVars().CashDB, "DROP TABLE encash;");
  EXPECT_FALSE(dm.CreateZReport(12, false));
  ASSERT_EQ(ui_.boxes.size(), 2u);
  EXPECT_EQ(ui_.boxes[1].text, "Произошла ошибка при формировании отчета\r\nОбратитесь в службу поддержки");
  EXPECT_EQ(ui_.boxes[1].caption, "Z-отчет");
  EXPECT_NE(LogAll().find("Выборка из базы 2"), std::string::npos);
}

TEST_F(DataModuleTest, PageReportAndItsPrintNotice) {
  std::vector<std::string> notices;
  dm.OnReportPrinted = [&](const std::string& name) { notices.push_back(name); };
  EXPECT_TRUE(dm.CreateCustomReportText(
      R"({"ReportName":"PageReport","OnPrintFunction":"OnPrintJS","DataSets":[{"name":"items","fields":)"
      R"([{"name":"name"},{"name":"amount","type":"float"}],"records":[{"name":"<i>Штраф</i>","amount":150.5}]}],)"
      R"("Values":{"title":{"val":"Справка"},"total":{"type":"float","val":150.5}}})"));
  WaitPageReport();
  ASSERT_EQ(viewer.shown.size(), 1u);
  ASSERT_NE(viewer.shown[0].Pages, nullptr);
  EXPECT_EQ(viewer.shown[0].Pages->Count(), 1);
  EXPECT_NE(viewer.shown[0].Html.find("&lt;i&gt;Штраф&lt;/i&gt;"), std::string::npos);
  EXPECT_NE(viewer.shown[0].Html.find("Сто пятьдесят рублей  50 копеек"), std::string::npos);
  EXPECT_EQ(dm.LastData().Variables.count("point_num"), 0u) << "a page report gets only its own values";
  ASSERT_TRUE(viewer.printed);
  viewer.printed();
  EXPECT_EQ(notices, std::vector<std::string>{"PageReport"});

  EXPECT_FALSE(dm.CreateCustomReportText(R"({"ReportName":"../UserData/Config/Keys"})"));
  EXPECT_FALSE(dm.CreateCustomReportText("[]"));
  EXPECT_FALSE(dm.CreateCustomReportText("not json"));
  EXPECT_EQ(viewer.shown.size(), 1u);
}

// A page's report past the caps of its document is refused in its call;
// one past the caps of its layout, or its time, after it: either way
// nothing is shown and the cashier is told. One is laid out at a time.
TEST_F(DataModuleTest, APageReportPastItsCapsIsShownNot) {
  const auto report = [](int rows) {
    std::string records;
    for (int i = 0; i < rows; ++i) records += std::string(i ? "," : "") + R"({"name":"n","amount":1})";
    return R"({"ReportName":"PageReport","DataSets":[{"name":"items","fields":)"
           R"([{"name":"name"},{"name":"amount","type":"float"}],"records":[)" +
           records + "]}]}";
  };
  const auto shown_after = [&](int rows) {
    EXPECT_TRUE(dm.CreateCustomReportText(report(rows))) << rows;
    WaitPageReport();
    return viewer.shown.size();
  };
  // The template's table: a header, a row per item and a total, two cells each.
  dm.PageTableCells = 8;
  EXPECT_EQ(shown_after(2), 1u);
  EXPECT_TRUE(viewer.notices.empty());
  EXPECT_EQ(shown_after(3), 1u);
  EXPECT_EQ(viewer.notices, std::vector<std::string>{kPageReportTooLargeText});
  dm.PageTableCells = kPageReportTableCells;
  dm.PageHtmlBytes = dm.LastReport().Html.size();
  EXPECT_EQ(shown_after(2), 2u);
  EXPECT_EQ(shown_after(3), 2u);
  EXPECT_EQ(viewer.notices.size(), 2u);
  dm.PageHtmlBytes = kPageReportHtmlBytes;
  dm.PageCaps.Rows = 3;
  EXPECT_EQ(shown_after(3), 3u);
  EXPECT_FALSE(dm.CreateCustomReportText(report(4)));
  EXPECT_FALSE(dm.PageReportBusy());
  ASSERT_EQ(viewer.notices.size(), 3u);
  EXPECT_EQ(viewer.notices.back(), kPageReportTooLargeText);
  // A document that is no report at all is the page's fault, not told.
  EXPECT_FALSE(dm.CreateCustomReportText("[1]"));
  EXPECT_EQ(viewer.notices.size(), 3u);
  EXPECT_NE(LogAll().find("Отчет страницы отклонен: its layout of 10 table cells"), std::string::npos);

  // While one is being laid out the next is refused (the worker's end is
  // taken by the main loop only).
  EXPECT_TRUE(dm.CreateCustomReportText(report(1)));
  EXPECT_TRUE(dm.PageReportBusy());
  EXPECT_FALSE(dm.CreateCustomReportText(report(1)));
  WaitPageReport();
  EXPECT_EQ(viewer.shown.size(), 4u);
  // Cancelled (its window closed): shown not, not told.
  EXPECT_TRUE(dm.CreateCustomReportText(report(1)));
  dm.CancelPageReport();
  WaitPageReport();
  EXPECT_EQ(viewer.shown.size(), 4u);
  EXPECT_EQ(viewer.notices.size(), 3u);
  // Past its time: abandoned and told.
  dm.PageLayoutTime = std::chrono::milliseconds(0);
  EXPECT_EQ(shown_after(1), 4u);
  EXPECT_EQ(viewer.notices.back(), kPageReportTooLongText);
  dm.PageLayoutTime = kPageReportLayoutTime;
  for (const auto& shown : viewer.shown) {
    EXPECT_TRUE(shown.FromPage);
    EXPECT_NE(shown.Pages, nullptr);
  }
  // While the viewer cannot let the page's last preview go, a page's
  // report waits; the program's own are shown.
  viewer.can_show_page = false;
  EXPECT_FALSE(dm.CreateCustomReportText(report(1)));
  EXPECT_FALSE(dm.PageReportBusy());
  EXPECT_EQ(viewer.shown.size(), 4u);
  // The program's own reports are no page's, laid out by the preview.
  EXPECT_TRUE(dm.CreateCashHelpReport(-1, false));
  EXPECT_FALSE(viewer.shown.back().FromPage);
  EXPECT_EQ(viewer.shown.back().Pages, nullptr);
}

// Within a page's call, a report refused there is told as the call's boxes
// are (in the payment window's line), not by the viewer nor in a box: a page
// asking again and again brings up no window. Out of a page's call (as at
// its worker's end) it is the viewer's to tell.
TEST_F(DataModuleTest, APageReportRefusedInItsCallIsToldAsItsBoxesAre) {
  const std::string past_books =
      R"({"ReportName":"PageReport","DataSets":[{"name":"items","fields":[{"name":"name"},)"
      R"({"name":"amount","type":"int"}],"records":[{"name":"a","amount":1000000000000000}]}]})";
  const std::string two_rows =
      R"({"ReportName":"PageReport","DataSets":[{"name":"items","fields":[{"name":"name"},)"
      R"({"name":"amount","type":"int"}],"records":[{"name":"a","amount":1},{"name":"b","amount":2}]}]})";
  dm.PageCaps.Rows = 1;
  std::vector<std::string> told;
  {
    const TPageCallBoxes boxes([&](const std::string& text, const std::string&, int) { told.push_back(text); });
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(dm.CreateCustomReportText(past_books));
      EXPECT_FALSE(dm.CreateCustomReportText(two_rows));
    }
  }
  ASSERT_EQ(told.size(), 6u);
  EXPECT_EQ(told[0], kPageReportAmountsText);
  EXPECT_EQ(told[1], kPageReportTooLargeText);
  EXPECT_TRUE(viewer.notices.empty());
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_FALSE(dm.CreateCustomReportText(past_books));
  EXPECT_EQ(viewer.notices, std::vector<std::string>{kPageReportAmountsText});
  EXPECT_TRUE(ui_.boxes.empty());
  dm.PageCaps = {};
}

// A page's report whose amounts, or their sum in a column, pass what the
// books hold is refused in its call with the cashier's notice of its sums
// (not of its size: one row may do it), before any worker sums them; one
// within them is laid out with its total; the module goes on either way.
TEST_F(DataModuleTest, APageReportsAmountsStayWithinTheBooks) {
  const auto doc = [](const char* type, const std::string& amounts, const std::string& values = "{}") {
    std::string records;
    std::size_t from = 0;
    for (std::size_t comma; from <= amounts.size(); from = comma + 1) {
      comma = amounts.find(',', from);
      if (comma == std::string::npos) comma = amounts.size();
      records += std::string(records.empty() ? "" : ",") + R"({"name":"a","amount":)" +
                 amounts.substr(from, comma - from) + "}";
    }
    return std::string(R"({"ReportName":"PageReport","Values":)") + values +
           R"(,"DataSets":[{"name":"items","fields":[{"name":"name"},{"name":"amount","type":")" + type +
           R"("}],"records":[)" + records + "]}]}";
  };
  const struct {
    const char* what;
    std::string text;
    const char* total;  // in the laid out report; nullptr: refused
  } kCases[] = {
      {"int 10^15", doc("int", "1000000000000000"), nullptr},
      {"float 9*10^14 twice", doc("float", "900000000000000,900000000000000"), nullptr},
      {"int 9*10^14 and its negative", doc("int", "900000000000000,-900000000000000"), nullptr},
      {"int64 max", doc("int", "9223372036854775807"), nullptr},
      {"int64 min", doc("int", "-9223372036854775808"), nullptr},
      {"int64 max as text", doc("int", "\"9223372036854775807\""), nullptr},
      {"float -10^15", doc("float", "-1e15"), nullptr},
      {"float 1e308", doc("float", "1e308"), nullptr},
      {"a variable of 10^15", doc("float", "1", R"({"total":{"type":"int","val":1000000000000000}})"), nullptr},
      {"the books' largest whole amount", doc("int", "922337203685477"), "922337203685477"},
      {"two halves of it", doc("float", "461168601842738,461168601842739"), "922337203685477"},
      {"negative amounts", doc("float", "-150.5,100"), "-50.5"},
  };
  std::size_t shown = 0, notices = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const bool answer = dm.CreateCustomReportText(c.text);
    EXPECT_EQ(answer, c.total != nullptr);
    WaitPageReport();
    if (c.total) {
      ASSERT_EQ(viewer.shown.size(), ++shown);
      EXPECT_NE(viewer.shown.back().Html.find(std::string(">") + c.total + "</td></tr>\n</table>"), std::string::npos)
          << viewer.shown.back().Html.substr(viewer.shown.back().Html.find("Итого"), 120);
    } else {
      EXPECT_EQ(viewer.shown.size(), shown);
      ASSERT_EQ(viewer.notices.size(), ++notices);
      EXPECT_EQ(viewer.notices.back(), kPageReportAmountsText);
      EXPECT_FALSE(dm.PageReportBusy());
    }
  }
  // Refusals of one kind within a second are written as the latest.
  FlushPageLogs();
  EXPECT_NE(LogAll().find("Отчет страницы отклонен: the column 'amount' of the dataset 'items' sums past what the "
                          "books hold"),
            std::string::npos);
  EXPECT_NE(LogAll().find("Отчет страницы отклонен: the variable 'total' is past what the books hold"),
            std::string::npos);
}

// A row without a column shows the variable of that name, once per row:
// a large variable over many rows is refused as it is expanded, not after
// the whole text was built.
TEST_F(DataModuleTest, AVariableRepeatedByItsRowsIsRefusedAsItGrows) {
  std::string records;
  for (int i = 0; i < 300; ++i) records += std::string(i ? "," : "") + R"({"amount":1.5})";
  const std::string doc = R"({"ReportName":"PageReport","Values":{"name":{"val":")" + std::string(1 << 20, 'x') +
                          R"("}},"DataSets":[{"name":"items","fields":[{"name":"amount","type":"float"}],"records":[)" +
                          records + "]}]}";
  test::TPeakMemory peak;
  ASSERT_TRUE(dm.CreateCustomReportText(doc));
  WaitPageReport();
  EXPECT_TRUE(viewer.shown.empty());
  EXPECT_EQ(viewer.notices, std::vector<std::string>{kPageReportTooLargeText});
  EXPECT_NE(LogAll().find("Отчет страницы отклонен: its values expand past"), std::string::npos);
  // Built whole it took some 300 MB and more.
  if (peak.Measured()) {
    EXPECT_LT(peak.Grown(), 150'000'000);
  }
  // Within the bound the same variable shows in each row.
  dm.PageHtmlBytes = std::size_t{1} << 30;
  std::string few;
  for (int i = 0; i < 3; ++i) few += std::string(i ? "," : "") + R"({"amount":1.5})";
  EXPECT_TRUE(dm.CreateCustomReportText(R"({"ReportName":"PageReport","Values":{"name":{"val":"Имя"}},)"
                                        R"("DataSets":[{"name":"items","fields":[{"name":"amount","type":"float"}],)"
                                        R"("records":[)" +
                                        few + "]}]}"));
  WaitPageReport();
  ASSERT_EQ(viewer.shown.size(), 1u);
  std::size_t shown = 0;
  for (std::size_t at = 0; (at = viewer.shown[0].Html.find("<td>Имя</td>", at)) != std::string::npos; ++at) ++shown;
  EXPECT_EQ(shown, 3u);
}

// A page's report whose worker fails (whatever it throws) is refused: the
// cashier told once, the failure one page line, the module free for the
// next report, which is shown.
TEST_F(DataModuleTest, APageReportWhoseWorkerFailsIsRefusedAndTheNextIsShown) {
  const std::string doc = R"({"ReportName":"PageReport","DataSets":[{"name":"items","fields":[{"name":"name"},)"
                          R"({"name":"amount","type":"float"}],"records":[{"name":"a","amount":1.5}]}]})";
  const struct {
    const char* what;
    std::function<void()> step;
    const char* said;
  } kCases[] = {
      {"an overflow", [] { throw std::overflow_error("Money: amount out of range"); }, "Money: amount out of range"},
      {"no std::exception", [] { throw 42; }, "unknown exception"},
  };
  std::size_t notices = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    dm.PageLayoutStep = c.step;
    EXPECT_TRUE(dm.CreateCustomReportText(doc));
    WaitPageReport();
    EXPECT_TRUE(viewer.shown.empty());
    ASSERT_EQ(viewer.notices.size(), ++notices);
    EXPECT_EQ(viewer.notices.back(), "Произошла ошибка при формировании отчета\r\nОбратитесь в службу поддержки");
    FlushPageLogs();
    const std::string log = LogAll();
    EXPECT_NE(log.find(std::string("Отчет страницы отклонен: its layout failed: ") + c.said), std::string::npos);
    // Told once, as the page's line; not also as a line of the program's.
    EXPECT_EQ(log.find(std::string("[TDModule.CreateCustomReport] [") + c.said + "]"), std::string::npos) << log;
  }
  dm.PageLayoutStep = nullptr;
  EXPECT_TRUE(dm.CreateCustomReportText(doc));
  WaitPageReport();
  EXPECT_EQ(viewer.shown.size(), 1u);
  EXPECT_EQ(viewer.notices.size(), notices);
}

// A module that ends while a page's report is being laid out waits for
// its worker, whatever step it is at.
TEST_F(DataModuleTest, TheModuleEndsWithItsWorker) {
  std::string records;
  for (int i = 0; i < 2000; ++i) records += std::string(i ? "," : "") + R"({"name":"n","amount":1})";
  for (int i = 0; i < 3; ++i) {
    auto module = std::make_unique<TDModule>();
    module->SetViewer(&viewer);
    EXPECT_TRUE(module->CreateCustomReportText(R"({"ReportName":"PageReport","DataSets":[{"name":"items","fields":)"
                                               R"([{"name":"name"},{"name":"amount","type":"float"}],"records":[)" +
                                               records + "]}]}"));
    EXPECT_TRUE(module->PageReportBusy());
    module.reset();
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(viewer.shown.empty());
}

// A layout program that is not there, or that ends without the pages: the
// page's report is not shown, the cashier is told (an error of the
// installation, or a report too large to lay out), once a second at most in
// the log; the next report is laid out as ever.
TEST_F(DataModuleTest, ALayoutThatGivesNoPagesIsTold) {
  test::TempDir dir;
  const std::string program = ReportLayoutProgram();
  const std::string report = R"({"ReportName":"PageReport","Values":{"text":{"val":"слово"}}})";
  const struct {
    std::string program;
    const char* notice;
    const char* line;
  } kCases[] = {
      {dir / "no-such-program", "Произошла ошибка при формировании отчета\r\nОбратитесь в службу поддержки",
       "Отчет страницы не сформирован: the layout program ["},
      {"/bin/true", kPageReportTooLargeText,
       "Отчет страницы отклонен: its layout ended without its pages: the layout program exited with 0"},
  };
  for (const auto& c : kCases) {
    SetReportLayoutProgram(c.program);
    viewer.notices.clear();
    ASSERT_TRUE(dm.CreateCustomReportText(report)) << c.program;
    WaitPageReport();
    EXPECT_TRUE(viewer.shown.empty()) << c.program;
    ASSERT_EQ(viewer.notices.size(), 1u) << c.program;
    EXPECT_EQ(viewer.notices[0], c.notice) << c.program;
    FlushPageLogs();
    EXPECT_NE(LogAll().find(c.line), std::string::npos) << c.program;
  }
  SetReportLayoutProgram(program);
  ASSERT_TRUE(dm.CreateCustomReportText(report));
  WaitPageReport();
  EXPECT_EQ(viewer.shown.size(), 1u);
}

// The program's quit and the module's end stop a report whose layout takes
// long (a text of combining marks, a minute and more to lay out) at once:
// they wait for no step of it.
TEST_F(DataModuleTest, TheModuleEndsWithinMomentsWhateverTheReportsText) {
  std::string marks = "a";
  for (int i = 0; i < 500000; ++i) marks += "\\u0301";
  auto module = std::make_unique<TDModule>();
  module->SetViewer(&viewer);
  ASSERT_TRUE(module->CreateCustomReportText(R"({"ReportName":"PageReport","Values":{"text":{"val":")" + marks +
                                             R"("}}})"));
  // Into its layout.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(module->PageReportBusy());
  const auto start = std::chrono::steady_clock::now();
  module.reset();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ figures  ] a module ending while a report of 500,000 combining marks is laid out: %.3f s\n", took);
  // Some milliseconds; the bound only catches a wait for the layout.
  EXPECT_LT(took, 5.0);
  QCoreApplication::processEvents();
  EXPECT_TRUE(viewer.shown.empty());
}

}  // namespace
}  // namespace tp
