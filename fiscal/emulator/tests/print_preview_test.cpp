/*
 * Exercises the print preview form and its settings dialog helpers against a real emulator
 * database. SetUp creates FREmul.db with its tables by building a TKKMEmulator in the
 * installation's database folder. Each test writes rows into settings, then builds a form whose
 * output goes into the recording state out_. The cases cover how printer_name, print_type and
 * use_simple_amount_style are parsed, the fallback for a printer that is gone, how RTF lines are
 * joined, loading and saving the dialog, and the preview window's size.
 */
#include <gtest/gtest.h>

#include "emulator/kkm_emulator.h"
#include "emulator/print_preview.h"
#include "emulator_fixture.h"
#include "key_fixture.h"
#include "platform/paths.h"

namespace tp {
namespace {

using test::DbExec;
using test::DbValue;

class PreviewForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a zero retry delay, database retries do not slow the tests.
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    platform::ForceDirectories(GlobalVars().DatabasePath);
    file_ = GlobalVars().DatabasePath + "FREmul.db";
    TKKMEmulator kkm(file_);  // creates the file and its tables
  }
  void Set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(DbExec(file_, "REPLACE INTO settings (name, value) VALUES ('" + name + "', '" + value + "')"));
  }
  std::unique_ptr<TPrintPreviewForm> Make() {
    return std::make_unique<TPrintPreviewForm>(file_, std::make_unique<test::TRecordingOutput>(&out_));
  }

  test::Installation inst_;
  std::string file_;
  test::TRecordingOutput::State out_;
};

// Parsing seen here: style "-1", "True" or "5" gives the "=" prefix, while "0", "yes" or no row
// gives the other. A type outside 0..2 such as 7 or -1, or a non-number, reads as 0.
TEST_F(PreviewForm, ReadsItsThreeSettings) {
  struct Case {
    const char *printer, *type, *style;  // nullptr: no row
    const char* want_printer;
    int want_type;
    const char* want_prefix;
  } const cases[] = {
      {nullptr, nullptr, nullptr, "", 0, "\\u8801?"},
      {"Front", "1", "-1", "Front", 1, "="},
      {"", "2", "True", "", 2, "="},
      {"Kitchen", "7", "0", "Kitchen", 0, "\\u8801?"},
      {"Kitchen", "-1", "5", "Kitchen", 0, "="},
      {"Kitchen", "abc", "yes", "Kitchen", 0, "\\u8801?"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(DbExec(file_, "DELETE FROM settings"));
    if (c.printer) Set("printer_name", c.printer);
    if (c.type) Set("print_type", c.type);
    if (c.style) Set("use_simple_amount_style", c.style);
    auto form = Make();
    EXPECT_EQ(form->PrinterName(), c.want_printer);
    EXPECT_EQ(form->PrintType(), c.want_type) << (c.type ? c.type : "none");
    EXPECT_EQ(form->GetAmountPrefix(), c.want_prefix) << (c.style ? c.style : "none");
  }
}

// A saved name the output no longer lists yields the empty string, meaning the default printer.
TEST_F(PreviewForm, SavedPrinterThatIsGoneGivesTheDefault) {
  Set("printer_name", "Kitchen");
  EXPECT_EQ(Make()->SelectPrinter(), "Kitchen");
  Set("printer_name", "Gone");
  EXPECT_EQ(Make()->SelectPrinter(), "");
}

TEST_F(PreviewForm, DocumentIsJoinedWithLineBreaks) {
  auto form = Make();
  form->RTFSrc() = {"{\\rtf1", "\\f0\\fs16{a}\\par", "}"};
  // Lines are joined with CRLF, with no break after the last line.
  EXPECT_EQ(form->LoadRTF(), "{\\rtf1\r\n\\f0\\fs16{a}\\par\r\n}");
}

TEST_F(PreviewForm, MissingFileRaises) {
  EXPECT_ANY_THROW(TPrintPreviewForm(file_ + ".missing", std::make_unique<test::TRecordingOutput>(&out_)));
}

// The index passed in acts as the current printer. It is used when nothing is saved (1), and when
// the saved name is gone (0). A saved "C" selects index 2.
TEST_F(PreviewForm, DialogShowsTheSavedValues) {
  const std::vector<std::string> printers = {"A", "B", "C"};
  TSettingsFormData d;
  LoadSettingsForm(file_, printers, 1, d);  // nothing saved
  EXPECT_EQ(d.PrinterIndex, 1);
  EXPECT_EQ(d.PrintType, 0);
  EXPECT_FALSE(d.SimpleAmountStyle);
  EXPECT_EQ(d.Printers, printers);

  Set("printer_name", "C");
  Set("print_type", "2");
  Set("use_simple_amount_style", "-1");
  LoadSettingsForm(file_, printers, 1, d);
  EXPECT_EQ(d.PrinterIndex, 2);
  EXPECT_EQ(d.PrintType, 2);
  EXPECT_TRUE(d.SimpleAmountStyle);

  Set("printer_name", "Gone");
  Set("print_type", "7");
  TSettingsFormData fresh;
  LoadSettingsForm(file_, printers, 0, fresh);
  EXPECT_EQ(fresh.PrinterIndex, 0);  // the current printer
  EXPECT_EQ(fresh.PrintType, 0);     // the radio group stays at its first item
}

TEST_F(PreviewForm, DialogSavesWhatItShows) {
  // The value is stored verbatim, quotes and semicolon included; an empty result means no error.
  EXPECT_EQ(SaveSettingsForm(file_, "O'Brien's \"printer\"; DROP TABLE settings", 1, true), "");
  EXPECT_EQ(DbValue(file_, "SELECT value FROM settings WHERE name = 'printer_name'"),
            "O'Brien's \"printer\"; DROP TABLE settings");
  EXPECT_EQ(DbValue(file_, "SELECT value FROM settings WHERE name = 'print_type'"), "1");
  // A true simple-amount style is saved as "-1", the same form the reader accepts.
  EXPECT_EQ(DbValue(file_, "SELECT value FROM settings WHERE name = 'use_simple_amount_style'"), "-1");
  auto form = Make();
  EXPECT_EQ(form->PrintType(), ptPrint);
  EXPECT_EQ(form->GetAmountPrefix(), "=");

  ASSERT_TRUE(DbExec(file_, "DROP TABLE settings"));
  const std::string error = SaveSettingsForm(file_, "A", 0, false);
  // With the table gone, each of the three writes fails, and their errors are joined by two line
  // breaks.
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 2) << error;  // all three were tried
}

// A short content of 300 gives a 293 × 388 window. Taller content is capped at the work area's
// height: 912 in an area of 1000 gives height 1000 with width 293, and 1500 in an area of 700
// gives height 700 with width 315.
TEST(PreviewSize, FollowsTheContentUpToTheWorkArea) {
  EXPECT_EQ(ComputePreviewSize(300, 1000).Width, 293);
  EXPECT_EQ(ComputePreviewSize(300, 1000).Height, 388);
  EXPECT_EQ(ComputePreviewSize(912, 1000).Height, 1000);
  EXPECT_EQ(ComputePreviewSize(912, 1000).Width, 293);
  EXPECT_EQ(ComputePreviewSize(1500, 700).Height, 700);
  EXPECT_EQ(ComputePreviewSize(1500, 700).Width, 315);
}

}  // namespace
}  // namespace tp
