// The system printer through the spooler interface with a recording spooler:
// readiness from the printer's state, the current printer, the non-fiscal
// document and the jobs.
#include <fstream>
#include <iterator>
#include <map>

#include "platform/codepage.h"
#include "print/print_spooler.h"
#include "print/rtf_document.h"
#include "printgate/win_printer.h"
#include "printgate_fixture.h"

namespace tp::test {
namespace {

using nlohmann::json;
using namespace printgate;

// Printers, their states and the jobs it was given (the file's bytes).
class RecordingSpooler : public IPrintSpooler {
 public:
  // Registers itself as the process-wide spooler for the lifetime of each fixture, and the
  // destructor unregisters it so that no later test reaches a destroyed object.
  RecordingSpooler() { SetPrintSpooler(this); }
  ~RecordingSpooler() override { SetPrintSpooler(nullptr); }
  std::vector<std::string> Printers() override { return printers; }
  std::string DefaultPrinter() override { return default_printer; }
  bool PrintFile(const std::string& printer, const std::string& file, const std::string& title,
                 std::string* error) override {
    // A refused job fails with an error text and records nothing, so the job count only grows on
    // success.
    if (refuse) {
      if (error) *error = "job refused";
      return false;
    }
    // Reads back the whole spooled file in binary mode, so a test sees exactly the bytes that
    // would reach the printer, whether RTF or PDF.
    std::ifstream in(file, std::ios::binary);
    jobs.push_back({printer, title, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    return true;
  }
  bool QueryPrinter(const std::string& printer, TPrinterState* state, std::string* error) override {
    // Every queried name is recorded, including unknown ones, so tests can count and check the
    // queries made by one readiness check.
    queried.push_back(printer);
    const auto it = states.find(printer);
    if (it == states.end()) {
      // An unknown printer fails and leaves the caller's state unchanged.
      if (error) *error = "unknown printer";
      return false;
    }
    *state = it->second;
    return true;
  }
  struct Job {
    std::string printer, title, bytes;
  };
  std::vector<std::string> printers;
  std::string default_printer;
  std::map<std::string, TPrinterState> states;
  std::vector<Job> jobs;
  std::vector<std::string> queried;
  bool refuse = false;
};

// Texts for set bits are joined with "\r\n" in a fixed order, and each set bit adds one warning.
// The queue text appears only when no bit produced a text, as in the error-and-door case with 3
// jobs.
TEST(PrinterStatus, TextsOfTheStatusBits) {
  struct Case {
    std::uint32_t status;
    int jobs;
    std::string text;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {0, 0, "Ok", {}},
      {0, 2, "Есть документы в очереди [2]", {"[Printer status] [Есть документы в очереди [2]]"}},
      {kPrinterPaperOut | kPrinterBusy, 0, "Нет бумаги",
       {"[Printer status] [PRINTER_STATUS_PAPER_OUT]", "[Printer status] [PRINTER_STATUS_BUSY]"}},
      // A bit without a text leaves the printer ready.
      {kPrinterPaused, 1, "Есть документы в очереди [1]",
       {"[Printer status] [PRINTER_STATUS_PAUSED]", "[Printer status] [Есть документы в очереди [1]]"}},
      {kPrinterError | kPrinterDoorOpen, 3, "Оибка принтера\r\nОткрыта крышка",
       {"[Printer status] [PRINTER_STATUS_ERROR]", "[Printer status] [PRINTER_STATUS_DOOR_OPEN]"}},
      {kPrinterPaperJam | kPrinterOffline | kPrinterNoToner | kPrinterOutOfMemory | kPrinterOutputBinFull |
           kPrinterPaperProblem,
       0, "Зажевана бумага\r\nПроблема с бумагой\r\nПринтер не подключен\r\nПереполнение буфера\r\nНет тонера\r\nНет памяти",
       {"[Printer status] [PRINTER_STATUS_PAPER_JAM]", "[Printer status] [PRINTER_STATUS_PAPER_PROBLEM]",
        "[Printer status] [PRINTER_STATUS_OFFLINE]", "[Printer status] [PRINTER_STATUS_OUTPUT_BIN_FULL]",
        "[Printer status] [PRINTER_STATUS_NO_TONER]", "[Printer status] [PRINTER_STATUS_OUT_OF_MEMORY]"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    // Streaming the status makes a failing case identifiable in the test output.
    EXPECT_EQ(PrinterStatusText(c.status, c.jobs, &warnings), c.text) << c.status;
    EXPECT_EQ(warnings, c.warnings) << c.status;
  }
}

// In these cases state 3 adds no bit, 4 adds printing and 5 adds paused. Known reason kinds map to
// their bit whatever their suffix, while an unknown kind sets the error bit only with an "-error"
// suffix.
TEST(PrinterStatus, BitsOfTheSpoolersStateAndReasons) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    std::uint32_t bits;
  };
  const std::vector<Case> cases = {
      {3, {}, 0},
      {5, {}, kPrinterPaused},
      {4, {}, kPrinterPrinting},
      {3, {"media-empty-error"}, kPrinterPaperOut},
      {3, {"media-needed-warning", "media-jam-error"}, kPrinterPaperOut | kPrinterPaperJam},
      {3, {"offline-report"}, kPrinterOffline},
      {3, {"door-open-error", "toner-empty-warning"}, kPrinterDoorOpen | kPrinterNoToner},
      {3, {"toner-low-report"}, kPrinterTonerLow},
      {3, {"output-area-full-warning"}, kPrinterOutputBinFull},
      {3, {"fuser-over-temp-error"}, kPrinterError},  // an error of no known kind
      {3, {"fuser-over-temp-warning"}, 0},
  };
  for (const Case& c : cases) {
    TPrinterState st;
    st.State = c.state;
    st.Reasons = c.reasons;
    // The failure message shows only the first reason of a case.
    EXPECT_EQ(PrinterStatusBits(st), c.bits) << c.state << " " << (c.reasons.empty() ? "" : c.reasons[0]);
  }
}

TEST(NonFiscalRtf, BoldLineBetweenTheBodyLines) {
  const json lines = json::parse(R"([{"line":"ИТОГ {150}","bold":true},{"line":"Спасибо","bold":false}])");
  // A bold line gets font 30 at 40 half-points, and a plain line gets font 30 at 20. Line text,
  // braces included, is written as given.
  EXPECT_EQ(NonFiscalRtf(lines),
            "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil Consolas; \\f10\\fnil VKP11cpi; \\f11\\fnil VKP11cpi2w; "
            "\\f20\\fnil VKP15cpi; \\f21\\fnil VKP15cpi2w; \\f30\\fnil VKP20cpi; \\f31\\fnil VKP20cpi2w; "
            "\\f255\\fnil Courier New;}}\r\n"
            "{\\f20\\fs20\r\n"
            "\\f30\\fs40 ИТОГ {150}\\par\r\n"
            "\\f30\\fs20 Спасибо\\par\r\n"
            "}}");
}

// Two installed printers in their default state, with index 0 ("Office") current before each test.
class WinPrinterTest : public PrintgateTest {
 protected:
  void SetUp() override {
    PrintgateTest::SetUp();
    spooler.printers = {"Office", "Receipt"};
    spooler.default_printer = "Office";
    spooler.states["Office"] = TPrinterState{};
    spooler.states["Receipt"] = TPrinterState{};
    SetCurrentPrinterIndex(0);
  }
  RecordingSpooler spooler;
};

// The cases run in order and share the current printer. "1" selects Receipt, and the next three
// cases (negative, absent, string) keep it. "0" moves back to Office, which "7" (out of range)
// then keeps.
TEST_F(WinPrinterTest, PrinterModelChoosesTheInstalledPrinterBeforeTheStatus) {
  TRarOrovaer printer;
  ASSERT_TRUE(printer.Connect());
  struct Case {
    const char* settings;
    const char* queried;
  };
  const std::vector<Case> cases = {
      {R"({"printer_model":1})", "Receipt"},
      {R"({"printer_model":-1})", "Receipt"},  // a negative value keeps the current printer
      {R"({})", "Receipt"},
      {R"({"printer_model":"0"})", "Receipt"},  // not an integer
      {R"({"printer_model":0})", "Office"},
      {R"({"printer_model":7})", "Office"},  // no such printer
  };
  for (const Case& c : cases) {
    SetSetting("PrintgatePrinterSettings", c.settings);
    spooler.queried.clear();
    EXPECT_TRUE(printer.IsReady()) << c.settings;
    // One readiness check queries exactly one printer.
    ASSERT_EQ(spooler.queried.size(), 1u);
    EXPECT_EQ(spooler.queried[0], c.queried) << c.settings;
  }
}

// Each step reads the state fresh from the spooler, so changing the recording spooler between
// calls changes the next answer.
TEST_F(WinPrinterTest, ReadinessTextsFromTheSpooler) {
  TRarOrovaer printer;
  EXPECT_FALSE(printer.IsReady()) << "not connected";
  ASSERT_TRUE(printer.Connect());
  spooler.states["Office"].Jobs = 2;
  // Queued jobs alone make the printer not ready.
  EXPECT_FALSE(printer.IsReady());
  EXPECT_EQ(printer.GetLastErrorText(), "Есть документы в очереди [2]");
  // A media-empty reason gives the paper-out text and a logged warning.
  spooler.states["Office"] = TPrinterState{4, {"media-empty-error"}, 0};
  EXPECT_FALSE(printer.IsReady());
  EXPECT_EQ(printer.GetLastErrorText(), "Нет бумаги");
  EXPECT_TRUE(LogHas("[Printer status] [PRINTER_STATUS_PAPER_OUT]"));
  // A failed state query gets its own text.
  spooler.states.erase("Office");
  EXPECT_FALSE(printer.IsReady());
  EXPECT_EQ(printer.GetLastErrorText(), "Не удалось получить данные о принтере");
  // With no installed printers, both readiness and a new Connect fail.
  spooler.printers.clear();
  EXPECT_FALSE(printer.IsReady());
  EXPECT_EQ(printer.GetLastErrorText(), "Принтер не доступен");
  EXPECT_FALSE(printer.Connect());
}

TEST_F(WinPrinterTest, JobsGoToTheCurrentPrinterAsFiscalReceipts) {
  TRarOrovaer printer;
  ASSERT_TRUE(printer.Connect());
  // The current printer is chosen after Connect, so the job must go to "Receipt". This shows the
  // choice is read when printing.
  SetCurrentPrinterIndex(1);
  // Without the Qt part the rich text goes to the spooler as it is.
  SetRtfRenderer(nullptr);
  ASSERT_TRUE(printer.PrintNonFiscal(json::parse(R"([{"line":"Чек","bold":true}])")));
  ASSERT_EQ(spooler.jobs.size(), 1u);
  EXPECT_EQ(spooler.jobs[0].printer, "Receipt");
  EXPECT_EQ(spooler.jobs[0].title, "Фискальный чек");
  // The rich edit's bytes are in the ANSI code page.
  EXPECT_NE(spooler.jobs[0].bytes.find(platform::Utf8ToAnsi("\\f30\\fs40 Чек\\par")), std::string::npos);
  // Parsing the spooled bytes checks the round trip: one paragraph with its text and a bold size
  // of 40 half-points.
  const auto paragraphs = ParseRtf(spooler.jobs[0].bytes);
  ASSERT_EQ(paragraphs.size(), 1u);
  EXPECT_EQ(platform::Utf16ToUtf8(paragraphs[0].Text()), "Чек");
  EXPECT_EQ(paragraphs[0].HalfPoints(), 40);
  // A renderer's PDF goes instead; its failure and the spooler's refusal answer false.
  SetRtfRenderer([](const std::string& rtf, const std::string& pdf, std::string*) {
    // The fake PDF records the RTF length: "{\rtf1 x}" has 9 characters, giving "%PDF-9".
    std::ofstream(pdf, std::ios::binary) << "%PDF-" << rtf.size();
    return true;
  });
  ASSERT_TRUE(printer.Print("{\\rtf1 x}"));
  EXPECT_EQ(spooler.jobs.back().bytes, "%PDF-9");
  // A renderer failure answers false and logs its error text under the method's tag.
  SetRtfRenderer([](const std::string&, const std::string&, std::string* e) {
    *e = "no fonts";
    return false;
  });
  EXPECT_FALSE(printer.Print("{\\rtf1 x}"));
  EXPECT_TRUE(LogHas("[TRarOrovaer.Print] [no fonts]"));
  SetRtfRenderer(nullptr);
  spooler.refuse = true;
  EXPECT_FALSE(printer.Print("{\\rtf1 x}"));
  EXPECT_FALSE(printer.PrintNonFiscal(json::array()));
  // Only the non-fiscal job and the PDF job were spooled. The render failure and both refused jobs
  // added nothing.
  EXPECT_EQ(spooler.jobs.size(), 2u);
}

}  // namespace
}  // namespace tp::test
