// The emulator's register class with a recording output: document layout,
// print modes and the register's answers.
#include <gtest/gtest.h>

#include <cstdio>

#include "emulator/emul_fiscal.h"
#include "emulator_fixture.h"
#include "fiscal/fiscal_dll_interface.h"
#include "key_fixture.h"
#include "platform/paths.h"

namespace tp {
namespace {

using test::DbExec;
using test::DbValue;
using test::DocLines;
using test::Units;

const std::string kP = "\u2261";  // the amount prefix as it shows

// Padding used to build expected lines.
std::string Sp(size_t n) { return std::string(n, ' '); }

// Each test builds registers over FREmul.db in the database folder. The output, the clock and the
// settings dialog are replaced by test doubles whose results land in the fixture's fields.
class EmulFiscal : public ::testing::Test {
 protected:
  void SetUp() override {
    // No wait between retries on a busy file.
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    platform::ForceDirectories(GlobalVars().DatabasePath);
    file_ = GlobalVars().DatabasePath + "FREmul.db";
  }

  std::unique_ptr<TEMUL_Fiscal> Make() {
    TEmulatorEnvironment env;
    env.DBFile = file_;
    // Every output made writes into the one out_, so what was shown and printed survives when a
    // test replaces the register.
    env.MakeOutput = [this] { return std::make_unique<test::TRecordingOutput>(&out_); };
    // The register's clock is now_, fixed unless a test moves it.
    env.Now = [this] { return now_; };
    // Counts each opening. A negative settings_save_type_ plays Cancel; otherwise the form is
    // saved with printer "Front" and that print type, and the dialog reports success when saving
    // returns an empty string.
    env.ShowSettings = [this](const std::string& db, IReceiptOutput&) {
      ++settings_shown_;
      if (settings_save_type_ < 0) return false;
      return SaveSettingsForm(db, "Front", settings_save_type_, false).empty();
    };
    auto reg = std::make_unique<TEMUL_Fiscal>(0, env);
    // Error events are kept as "code text", e.g. "-1 Смена превысила 24 часа".
    reg->SetOnError([this](const std::string& m, int32_t c) { messages_.push_back(std::to_string(c) + " " + m); });
    return reg;
  }

  // Opens the shift so that receipts raise no notice.
  std::unique_ptr<TEMUL_Fiscal> MakeWithShift() {
    auto reg = Make();
    EXPECT_EQ(reg->OpenShift(""), 1);
    return reg;
  }

  // Formats now_ as dd.mm.yy hh:nn, 14 characters, which is how the first line of receipts and
  // reports begins.
  std::string ShortNow() const {
    int y, m, d, h, n, s;
    DecodeFiscalDateTime(now_, &y, &m, &d, &h, &n, &s);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d", d, m, y % 100, h, n);
    return buf;
  }

  // The lines of the latest preview, or none when nothing was shown.
  std::vector<std::string> LastPreview() const {
    return out_.previews.empty() ? std::vector<std::string>() : DocLines(out_.previews.back());
  }

  test::Installation inst_;
  std::string file_;
  TDateTime now_ = LocalNow();
  test::TRecordingOutput::State out_;
  std::vector<std::string> messages_;
  int settings_shown_ = 0;
  // -1 makes the settings dialog close as with Cancel.
  int settings_save_type_ = -1;
};

TEST_F(EmulFiscal, FixedAnswers) {
  auto reg = Make();
  // Every normal-size line is padded or cut to 42 characters.
  EXPECT_EQ(reg->GetPaperWidth(), 42);
  EXPECT_EQ(reg->GetIniSection(), "Mockreg");
  EXPECT_EQ(reg->GetLogName(), "Mockreg");
  EXPECT_TRUE(reg->Is54FZ());
  EXPECT_TRUE(reg->IsFiscalReady());
  EXPECT_FALSE(reg->IsConnected());
  EXPECT_TRUE(reg->Connect(3));
  EXPECT_TRUE(reg->IsConnected());
  EXPECT_TRUE(reg->Disconnect());
  EXPECT_FALSE(reg->IsConnected());
  EXPECT_EQ(*reg->GetLastDocData(), (nlohmann::json{{"is54FZ", true}, {"doc_number", 0}}));
  const nlohmann::json ofd = {{"ofd_doc_not_sended_count", 0}, {"ofd_last_doc_not_sended_date", ""}};
  EXPECT_EQ(*reg->GetOFDData(), ofd);
  EXPECT_EQ(*reg->GetSmallOFDData(), ofd);
  const nlohmann::json means = {
      {"mean_of_payment", {{"1", "НАЛИЧНЫМИ"}, {"2", "ЭЛЕКТРОННЫМИ"}, {"3", "КРЕДИТ"}, {"4", "АВАНС"}, {"5", "ОБМЕН"}}}};
  // The means-of-payment table is the same whatever type mask is asked for.
  for (int32_t types : {0, 2, 16, 62}) EXPECT_EQ(*reg->GetTables(types), means) << types;
  const nlohmann::json status = *reg->GetFullStatus();
  EXPECT_EQ(status["ModelName"], "Fiscal Emulator (RarOrova)");
  EXPECT_EQ(status["ResultDescription"], "Ок");
  EXPECT_EQ(status["ReceiptNumber"], 0);
  EXPECT_EQ(status["LastShiftNumber"], 0);
  EXPECT_EQ(status.size(), 11u);
}

// Bold text is printed double size (32 half-points) on half the width, 21 characters; normal text
// uses 16 half-points on 42. Widths count characters, not bytes, so "Ж" plus 25 letters keeps Ж
// and 20 letters.
TEST_F(EmulFiscal, PrintedLinesAreCutToThePaper) {
  struct Case {
    std::string text;
    bool bold;
    std::string shown;
    int half_points;
  } const cases[] = {
      {std::string(30, 'B'), true, std::string(21, 'B'), 32},
      {std::string(50, 'n'), false, std::string(42, 'n'), 16},
      {"Короткая", true, "Короткая", 32},
      {std::string(42, 'x'), false, std::string(42, 'x'), 16},
      {"Ж" + std::string(25, 'y'), true, "Ж" + std::string(20, 'y'), 32},
  };
  auto reg = Make();
  for (const auto& c : cases) {
    // CutPaper ends the document, which is what makes the preview appear.
    ASSERT_TRUE(reg->PrintString(c.text, c.bold, true));
    ASSERT_TRUE(reg->CutPaper());
    const auto paras = ParseRtf(out_.previews.back());
    ASSERT_EQ(paras.size(), 1u) << c.text;
    EXPECT_EQ(platform::Utf16ToUtf8(paras[0].Text()), c.shown);
    EXPECT_EQ(paras[0].HalfPoints(), c.half_points);
    EXPECT_EQ(paras[0].Bold(), c.bold);
  }
}

// Each item line is name, spaces, prefix and amount, 42 units in all: "Молоко" 6 + 29 spaces + 1 +
// "150.00" 6. A quantity other than one shows as quantity x price (6 + 24 + 1 + 11). A
// 50-character name is cut to 37 so that 37 + 1 + 4 still fits.
TEST_F(EmulFiscal, ItemLinesFillTheWidth) {
  auto reg = MakeWithShift();
  ASSERT_TRUE(reg->OpenCheck(true, 1, 1, 0, ""));
  ASSERT_TRUE(reg->RegisterOperation("Молоко", 150, 1, 1, nullptr));
  ASSERT_TRUE(reg->RegisterOperation("Молоко", 75.5, 2, 1, nullptr));
  const std::string long_name(50, 'N');
  ASSERT_TRUE(reg->RegisterOperation(long_name, 1.25, 1, 1, nullptr));
  ASSERT_TRUE(reg->CloseCheck(0));
  const auto lines = LastPreview();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "Молоко" + Sp(29) + kP + "150.00");
  EXPECT_EQ(lines[3], "Молоко" + Sp(24) + kP + "2.000x75.50");
  EXPECT_EQ(lines[4], std::string(37, 'N') + kP + "1.25");
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(Units(lines[i]), 42u) << lines[i];
  EXPECT_NE(out_.previews.back().find("\\u8801?150.00"), std::string::npos);
}

TEST_F(EmulFiscal, ReceiptLayout) {
  auto reg = MakeWithShift();
  ASSERT_TRUE(reg->OpenCheck(true, 1, 1, 0, ""));
  ASSERT_TRUE(reg->RegisterOperation("Хлеб", 10, 1, 1, nullptr));
  ASSERT_TRUE(reg->RegisterOperation("Сыр", 5.5, 2, 1, nullptr));
  ASSERT_TRUE(reg->CloseCheck(50));
  ASSERT_EQ(out_.previews.size(), 1u);
  const std::string& rtf = out_.previews[0];
  EXPECT_EQ(rtf.rfind(kRtfHeader, 0), 0u);
  // The document ends with a line break and the closing brace.
  EXPECT_EQ(rtf.substr(rtf.size() - 3), "\r\n}");
  const auto paras = ParseRtf(rtf);
  const std::vector<std::string> want = {
      ShortNow() + Sp(19) + "WIN PRINT",
      "ПРИХОД" + Sp(29) + "#000001",
      "Хлеб" + Sp(32) + kP + "10.00",
      "Сыр" + Sp(28) + kP + "2.000x5.50",
      std::string(42, '*'),
      "ИТОГ" + Sp(11) + kP + "21.00",
      "НАЛИЧНЫМИ" + Sp(27) + kP + "21.00",
  };
  EXPECT_EQ(DocLines(rtf), want);
  ASSERT_EQ(paras.size(), want.size());
  for (size_t i = 0; i < paras.size(); ++i) {
    EXPECT_TRUE(paras[i].Bold()) << i;
    EXPECT_EQ(paras[i].HalfPoints(), i == 5 ? 32 : 16) << i;
    EXPECT_EQ(Units(want[i]), i == 5 ? 21u : 42u) << i;
  }
  EXPECT_EQ(reg->GetLastDocNumber(), 1);
  // One stored row per item line.
  EXPECT_EQ(DbValue(file_, "SELECT count(*) FROM registration"), "2");
}

// Type 3 with means 2 is a return of sale paid electronically. The printed total is 100, but the
// shift amount goes down to -100. The total line is 4 + 10 + 1 + 6 = 21 units.
TEST_F(EmulFiscal, ReturnShowsTheSumWithoutSign) {
  auto reg = MakeWithShift();
  ASSERT_TRUE(reg->OpenCheck(true, 3, 2, 0, ""));
  ASSERT_TRUE(reg->RegisterOperation("Возврат", 100, 1, 1, nullptr));
  ASSERT_TRUE(reg->CloseCheck(100));
  const auto lines = LastPreview();
  EXPECT_EQ(lines[1], "ВОЗВРАТ ПРИХОДА" + Sp(20) + "#000001");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "ИТОГ" + Sp(10) + kP + "100.00");
  EXPECT_EQ(lines[5], "ЭЛЕКТРОННЫМИ" + Sp(23) + kP + "100.00");
  EXPECT_EQ(DbValue(file_, "SELECT amount FROM shift"), "-100");
}

// A non-fiscal document takes document number 1 and prints its lines but writes no registration
// rows. With no means of payment named, its last line is 36 spaces, the prefix and 25.00 (2 ×
// 12.5).
TEST_F(EmulFiscal, NonFiscalDocumentTakesANumberAndStoresNothing) {
  auto reg = MakeWithShift();
  ASSERT_TRUE(reg->OpenCheck(false, 1, 2, 77, "Слип"));
  ASSERT_TRUE(reg->PrintString("Терминал 1", false, true));
  ASSERT_TRUE(reg->RegisterOperation("Услуга", 12.5, 2, 0, nullptr));
  ASSERT_TRUE(reg->CloseCheck(0));
  const auto lines = LastPreview();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "Терминал 1");
  EXPECT_EQ(lines[3], "Услуга" + Sp(24) + kP + "2.000x12.50");
  EXPECT_EQ(lines.back(), Sp(36) + kP + "25.00");  // no means of payment was ever chosen
  EXPECT_EQ(lines[lines.size() - 2], "ИТОГ" + Sp(11) + kP + "25.00");
  EXPECT_EQ(reg->GetLastDocNumber(), 1);
  EXPECT_EQ(DbValue(file_, "SELECT value FROM settings WHERE name = 'last_doc'"), "1");
  EXPECT_EQ(DbValue(file_, "SELECT count(*) FROM registration"), "0");
}

TEST_F(EmulFiscal, TextIsEscapedInTheDocument) {
  auto reg = Make();
  ASSERT_TRUE(reg->PrintString("{a}\\b Ж", false, false));
  ASSERT_TRUE(reg->CutPaper());
  EXPECT_NE(out_.previews[0].find("\\f0\\fs16{\\{a\\}\\\\b \\u1046?}\\par"), std::string::npos);
  EXPECT_EQ(LastPreview(), std::vector<std::string>{"{a}\\b Ж"});
}

TEST_F(EmulFiscal, SimpleAmountStyleUsesTheEqualsSign) {
  {
    // The first register creates the file and its settings table, so the setting can be written
    // before the next register reads it.
    auto reg = Make();  // creates the file
  }
  // '-1' is the value that turns the simple style on.
  ASSERT_TRUE(DbExec(file_, "REPLACE INTO settings (name, value) VALUES ('use_simple_amount_style', '-1')"));
  auto reg = MakeWithShift();
  ASSERT_TRUE(reg->OpenCheck(true, 1, 1, 0, ""));
  ASSERT_TRUE(reg->RegisterOperation("Чай", 3, 1, 1, nullptr));
  ASSERT_TRUE(reg->CloseCheck(3));
  // The prefix becomes "=": 3 + 34 spaces + "=3.00" (5) fills 42.
  EXPECT_EQ(LastPreview()[2], "Чай" + Sp(34) + "=3.00");
  EXPECT_EQ(out_.previews[0].find("\\u8801?"), std::string::npos);
}

TEST_F(EmulFiscal, PrintModes) {
  {
    auto reg = Make();
  }
  // A one-line non-fiscal document, closed so that it reaches the output.
  auto receipt = [](TEMUL_Fiscal& reg) {
    EXPECT_TRUE(reg.OpenCheck(false, 1, 1, 1, ""));
    EXPECT_TRUE(reg.PrintString("line", false, false));
    EXPECT_TRUE(reg.CloseCheck(0));
  };
  // Mode 2: receipts are not printed, reports are still shown.
  ASSERT_TRUE(DbExec(file_, "REPLACE INTO settings (name, value) VALUES ('print_type', '2')"));
  // A register reads the print settings when it is made, hence a new register after each change of
  // mode.
  auto reg = Make();
  receipt(*reg);
  ASSERT_TRUE(reg->PrintString("cut", false, false));
  ASSERT_TRUE(reg->CutPaper());
  // In mode 2 neither the document nor the cut text is shown.
  EXPECT_TRUE(out_.previews.empty());
  ASSERT_TRUE(reg->XReport());
  ASSERT_TRUE(reg->ZReport(0));
  // The X and Z reports are shown anyway.
  EXPECT_EQ(out_.previews.size(), 2u);
  EXPECT_TRUE(out_.jobs.empty());

  // Mode 1: printed at once on the saved printer, with a job title of now.
  ASSERT_TRUE(DbExec(file_, "REPLACE INTO settings (name, value) VALUES ('print_type', '1'), ('printer_name', 'Kitchen')"));
  // Clears what the previous mode recorded.
  out_ = {};
  reg = Make();
  receipt(*reg);
  EXPECT_TRUE(out_.previews.empty());
  ASSERT_EQ(out_.jobs.size(), 1u);
  EXPECT_EQ(out_.jobs[0].printer, "Kitchen");
  EXPECT_EQ(out_.jobs[0].title.rfind("Нефискальный чек [", 0), 0u);
  // The title is the 18-unit heading, 19 units of time text and the closing bracket.
  EXPECT_EQ(Units(out_.jobs[0].title), 18u + 19u + 1u);

  // Mode 0: shown; printed when the cashier presses "Печать". A printer that
  // is gone gives the default printer.
  ASSERT_TRUE(DbExec(file_, "REPLACE INTO settings (name, value) VALUES ('print_type', '0'), ('printer_name', 'Gone')"));
  out_ = {};
  reg = Make();
  receipt(*reg);
  EXPECT_EQ(out_.previews.size(), 1u);
  EXPECT_TRUE(out_.jobs.empty());
  // From here the output answers as if "Печать" was pressed.
  out_.preview_answer = true;
  receipt(*reg);
  ASSERT_EQ(out_.jobs.size(), 1u);
  // "Gone" is not among the output's printers, so the job is sent with an empty printer name.
  EXPECT_EQ(out_.jobs[0].printer, "");
  // What is printed is exactly the document that was shown.
  EXPECT_EQ(out_.jobs[0].rtf, out_.previews.back());
  EXPECT_TRUE(out_.failures.empty());
  out_.print_ok = false;
  receipt(*reg);  // a refused job is logged, and the cashier who pressed "Печать" hears why
  EXPECT_EQ(out_.jobs.size(), 2u);
  ASSERT_EQ(out_.failures.size(), 1u);
  // The output's refusal text is shown under the fixed heading from PrintFailureText.
  EXPECT_EQ(out_.failures[0], "Чек не напечатан\r\nprinter offline");
  EXPECT_EQ(PrintFailureText("no printer"),
            "Чек не напечатан: в системе нет принтера.\r\nУстановите принтер или выберите его в настройках эмулятора.");
}

// Only the start of a new document hides the preview. Opening a check and cancelling one each
// count once; lines added to the open document do not.
TEST_F(EmulFiscal, NewDocumentHidesThePreview) {
  auto reg = Make();
  ASSERT_TRUE(reg->OpenCheck(false, 1, 1, 1, ""));
  EXPECT_EQ(out_.hides, 1);
  ASSERT_TRUE(reg->PrintString("more", false, false));  // the same document
  EXPECT_EQ(out_.hides, 1);
  ASSERT_TRUE(reg->CancelCheck());  // empties it and starts a new one
  EXPECT_EQ(out_.hides, 2);
  ASSERT_TRUE(reg->ReceiptBufferOpen());
  // The cancelled document is empty, so cutting shows no preview.
  ASSERT_TRUE(reg->CutPaper());  // nothing left to print
  EXPECT_TRUE(out_.previews.empty());
}

// The X report has 35 lines: header, title, four blocks of 7 (count, amount and five means of
// payment), cash in and out, then drawer, takings and the running total. Its number #000003
// follows the receipt (1) and the cash income (2).
TEST_F(EmulFiscal, ShiftReports) {
  auto reg = MakeWithShift();
  ASSERT_TRUE(reg->OpenCheck(true, 1, 1, 0, ""));
  ASSERT_TRUE(reg->RegisterOperation("Хлеб", 21, 1, 1, nullptr));
  ASSERT_TRUE(reg->CloseCheck(21));
  ASSERT_TRUE(reg->CashIncome(100));
  ASSERT_TRUE(reg->XReport());
  const auto x = LastPreview();
  ASSERT_EQ(x.size(), 1u + 1 + 4 * 7 + 2 + 3);
  EXPECT_EQ(x[0], ShortNow() + Sp(21) + "#000003");
  // The title, 7 + 7 + 7 = 21 units, is a double-size line.
  EXPECT_EQ(x[1], Sp(7) + "X-ОТЧЕТ" + Sp(7));
  EXPECT_EQ(x[2], "ЧЕКОВ ПРИХОДА" + Sp(25) + "0001");
  EXPECT_EQ(x[3], "0001" + Sp(11) + kP + "21.00");
  // A means line shows count and amount: 10 + 21 + 5 + 1 + 5 = 42 units.
  EXPECT_EQ(x[4], " НАЛИЧНЫМИ" + Sp(21) + "0001 " + kP + "21.00");
  EXPECT_EQ(x[5], " ЭЛЕКТРОННЫМИ" + Sp(19) + "0000 " + kP + "0.00");
  EXPECT_EQ(x[8], " ОБМЕН" + Sp(26) + "0000 " + kP + "0.00");
  EXPECT_EQ(x[9], "ЧЕКОВ РАСХОДА" + Sp(25) + "0000");
  EXPECT_EQ(x[10], "0000" + Sp(33) + kP + "0.00");
  EXPECT_EQ(x[30], " ВНЕСЕНИЙ" + Sp(21) + "0001 " + kP + "100.00");
  EXPECT_EQ(x[31], " ВЫПЛАТ" + Sp(25) + "0000 " + kP + "0.00");
  // The drawer holds the 21 from the sale plus the 100 cash income.
  EXPECT_EQ(x[32], "НАЛ. В КАССЕ" + Sp(23) + kP + "121.00");
  EXPECT_EQ(x[33], "ВЫРУЧКА" + Sp(29) + kP + "21.00");
  EXPECT_EQ(x[34], "НЕОБНУЛ. СУММА" + Sp(22) + kP + "21.00");
  const auto paras = ParseRtf(out_.previews.back());
  for (size_t i = 0; i < paras.size(); ++i)
    EXPECT_EQ(Units(x[i]), paras[i].HalfPoints() == 32 ? 21u : 42u) << x[i];
  EXPECT_EQ(reg->GetLastDocNumber(), 3);
  // The X report leaves the shift open.
  EXPECT_EQ(DbValue(file_, "SELECT date_close FROM shift"), "<null>");

  // The Z report takes the next number, closes the shift and empties the shift total.
  ASSERT_TRUE(reg->ZReport(0));
  EXPECT_EQ(LastPreview()[1], Sp(7) + "Z-ОТЧЕТ" + Sp(7));
  EXPECT_EQ(LastPreview()[0].substr(LastPreview()[0].size() - 7), "#000004");
  EXPECT_NE(DbValue(file_, "SELECT date_close FROM shift"), "<null>");
  EXPECT_EQ((*reg->GetXReport())["total_shift_amount"], 0);
}

// ZReport answers whether the shift was closed. With a trigger aborting every update of shift, the
// close fails and ZReport returns false even though the report was shown.
TEST_F(EmulFiscal, ZReportAnswersTheCloseOfTheShift) {
  auto reg = Make();
  EXPECT_TRUE(reg->ZReport(0));  // nothing sold: the shift is closed all the same
  ASSERT_TRUE(DbExec(file_, "CREATE TRIGGER no_update BEFORE UPDATE ON shift BEGIN SELECT RAISE(ABORT, 'x'); END;"));
  EXPECT_EQ(reg->OpenShift(""), 1);
  EXPECT_FALSE(reg->ZReport(0));
  EXPECT_EQ(out_.previews.size(), 2u);  // the report is shown either way
  // The shift opened after the trigger stays open.
  EXPECT_EQ(DbValue(file_, "SELECT date_close FROM shift WHERE id = 1"), "<null>");
}

TEST_F(EmulFiscal, StorageMessagesReachTheErrorEvent) {
  auto reg = Make();
  // The first receipt on a new file rolls past shift 0, and the storage's notice reaches
  // SetOnError with code -1.
  ASSERT_TRUE(reg->OpenCheck(true, 1, 1, 0, ""));
  EXPECT_EQ(messages_, std::vector<std::string>{"-1 Смена превысила 24 часа"});
}

// A department below 1 is replaced by the settings' Departament (7); department 3 is kept.
TEST_F(EmulFiscal, DepartmentBelowOneTakesTheSetting) {
  auto reg = MakeWithShift();
  TFiscalSettings s;
  s.Departament = 7;
  reg->SetSettings(s);
  ASSERT_TRUE(reg->OpenCheck(true, 1, 1, 0, ""));
  ASSERT_TRUE(reg->RegisterOperation("a", 1, 1, 0, nullptr));
  ASSERT_TRUE(reg->RegisterOperation("b", 1, 1, 3, nullptr));
  ASSERT_TRUE(reg->CloseCheck(2));
  EXPECT_EQ(DbValue(file_, "SELECT group_concat(department) FROM (SELECT department FROM registration ORDER BY rowid)"), "7,3");
}

// A negative price and a price of 1e300 are refused. The receipt goes on with the one good line:
// total 2.00 (4 + 12 + 1 + 4 = 21 units), and only that line is stored.
TEST_F(EmulFiscal, RefusedLineIsNeitherStoredNorPrinted) {
  auto reg = MakeWithShift();
  ASSERT_TRUE(reg->OpenCheck(true, 1, 1, 0, ""));
  ASSERT_TRUE(reg->RegisterOperation("ok", 2, 1, 1, nullptr));
  EXPECT_FALSE(reg->RegisterOperation("minus", -2, 1, 1, nullptr));
  EXPECT_FALSE(reg->RegisterOperation("huge", 1e300, 1, 1, nullptr));
  ASSERT_TRUE(reg->CloseCheck(2));
  const auto lines = LastPreview();
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "ИТОГ" + Sp(12) + kP + "2.00");
  EXPECT_EQ(DbValue(file_, "SELECT count(*) FROM registration"), "1");
}

// Cancel leaves the default mode, ptPreview. Saving with print type 2 reloads the settings as
// ptNone with printer "Front". Both openings are counted.
TEST_F(EmulFiscal, PropertiesReloadTheSettingsOnlyWhenSaved) {
  auto reg = Make();
  EXPECT_FALSE(reg->ShowProperties());  // closed with Cancel
  EXPECT_EQ(reg->Preview().PrintType(), ptPreview);
  settings_save_type_ = 2;
  EXPECT_TRUE(reg->ShowProperties());
  EXPECT_EQ(settings_shown_, 2);
  EXPECT_EQ(reg->Preview().PrintType(), ptNone);
  EXPECT_EQ(reg->Preview().PrinterName(), "Front");
}

}  // namespace
}  // namespace tp
