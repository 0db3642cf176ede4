// The ESC/POS and Star printers against printer stand-ins on pseudo-terminals.
#include <algorithm>

#include "platform/codepage.h"
#include "platform/ini.h"
#include "printersim/printer_sim.h"
#include "printgate/pos_printer.h"
#include "printgate/star_printer.h"
#include "printgate/terminal_port.h"
#include "printgate_fixture.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;
using printgate::TAbstractPrinter;
using printgate::TPosPrinter;
using printgate::TPrinterSettings;
using printgate::TStarPrinter;
using printgate::TTerminalPort;
using sim::PrinterSim;

std::string H(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The stand-in answers from a thread of its own, which a busy machine may
// hold past a query's own wait: where an answer is due the printer waits
// this long for it. A silent stand-in gets the query's own wait.
constexpr std::chrono::milliseconds kAnswerWait = 10s;
constexpr std::chrono::milliseconds kOwnWait = 0ms;
// The bytes a connection sends: ESC @, then ESC 2 and GS I 1 (ESC/POS) or
// ESC 0 and ESC l 0 (Star).
constexpr std::size_t kConnectBytes = 7;

class PrinterTest : public PrintgateTest {
 protected:
  // Writes into the [Printer] section of the installation's Hardware.ini. The cases call it before
  // Make, so the printer already has these keys when it loads its settings and connects.
  void SetHardware(const std::string& key, const std::string& value) {
    platform::IniFile(GlobalVars().HardwareIni).WriteString("Printer", key, value);
  }
  // A connected printer: the connection waits `model_wait` for the model's
  // answer (the ESC/POS stand-in gives none unless told), the status queries
  // then wait `answer_wait`.
  template <class P>
  std::unique_ptr<P> Make(PrinterSim& sim, int type, int left_margin = 0,
                          std::chrono::milliseconds answer_wait = kAnswerWait,
                          std::chrono::milliseconds model_wait = kOwnWait) {
    auto p = std::make_unique<P>(std::make_unique<TTerminalPort>());
    // The printer's pauses are replaced with a no-op so the tests do not sit through them.
    p->SetSleep([](std::chrono::milliseconds) {});
    p->SetAnswerWait(model_wait);
    TPrinterSettings s;
    s.PrinterType = type;
    s.PortName = sim.SlavePath();
    s.PortBaud = 115200;
    s.PortHandShake = 3;
    s.LeftMargin = left_margin;
    // EXPECT rather than ASSERT, so a failed load or connect still returns a printer and the case
    // goes on to report its byte mismatches too.
    EXPECT_TRUE(p->LoadSettings(s));
    EXPECT_TRUE(p->Connect());
    p->SetAnswerWait(answer_wait);
    return p;
  }
  // The bytes of one print, after the connection's own commands.
  static std::string Printed(PrinterSim& sim, TAbstractPrinter& p, const std::string& data, std::size_t expected) {
    // The connection's commands are awaited and then cleared so that the returned string holds
    // only the print's bytes. Connection bytes arriving late would otherwise land in front of the
    // result.
    ConnectionReceived(sim);
    sim.ClearReceived();
    EXPECT_TRUE(p.Print(data));
    // WaitFor's result is not checked: a short or missing print shows up as a mismatch in the
    // caller's comparison.
    sim.WaitFor([&](const std::string& r) { return r.size() >= expected; }, 10s);
    return sim.Received();
  }
  // Waits until the stand-in has read the connection's commands.
  static void ConnectionReceived(PrinterSim& sim) {
    // Both printer kinds send kConnectBytes bytes on connecting, so one threshold serves ESC/POS
    // and Star alike.
    EXPECT_TRUE(sim.WaitFor([](const std::string& r) { return r.size() >= kConnectBytes; }, 10s));
  }
};

// Each case fixes the printer type, left margin and Hardware.ini keys, and expects the whole byte
// stream of one print: a leading frame, the data, a feed and a closing frame.
TEST_F(PrinterTest, EscPosPrintFramesTheReceiptPerModelAndOption) {
  const std::string data = "DATA\n";
  struct Case {
    const char* name;
    int type, left_margin;
    std::map<std::string, std::string> ini;
    std::string expected;
  };
  // Five repetitions of the same three-byte line, shared by the cases that keep the default feed.
  const std::string feed5 = H({0x20, 0x0D, 0x0A, 0x20, 0x0D, 0x0A, 0x20, 0x0D, 0x0A, 0x20, 0x0D, 0x0A, 0x20, 0x0D, 0x0A});
  const std::vector<Case> cases = {
      {"vkp80 with the defaults", 1, 3, {},
       H({0x1B, 0x40, 0x1D, 0x65, 0x05, 0x1B, 0x74, 0x07, 0x1B, 0x32, 0x1D, 0x4C, 0x1E, 0x00, 0x1D, 0x57, 0x4F, 0x4F}) +
           data + feed5 + H({0x1B, 0x69, 0x1D, 0x65, 0x03, 0x07})},
      {"vkp80 not fixing the receipt", 1, 0, {{"FixReceipt", "0"}},
       H({0x1B, 0x40, 0x1D, 0x65, 0x05, 0x1B, 0x74, 0x07, 0x1B, 0x32, 0x1D, 0x4C, 0x00, 0x00, 0x1D, 0x57, 0x4F, 0x4F}) +
           data + feed5 + H({0x1B, 0x69, 0x1D, 0x65, 0x05})},
      {"ppu700", 5, 0, {},
       H({0x1B, 0x40, 0x1D, 0x52, 0x30, 0x1B, 0x74, 0x07, 0x1B, 0x32, 0x1D, 0x4C, 0x00, 0x00, 0x1D, 0x57, 0x4F, 0x4F}) +
           data + feed5 + H({0x1B, 0x69, 0x1D, 0x52, 0x30})},
      {"cts2000, no reset, no feed lines, partial cut, margin 30", 3, 30,
       {{"ResetPrinterBeforePrint", "0"}, {"LinesAfter", "0"}, {"FullCut", "0"}},
       H({0x1B, 0x74, 0x07, 0x1B, 0x32, 0x1D, 0x4C, 0x2C, 0x01, 0x1D, 0x57, 0x4F, 0x4F}) + data +
           H({0x0D, 0x0A, 0x1B, 0x6D})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ini file is removed before each case so keys written by an earlier case cannot carry
    // over.
    std::remove(GlobalVars().HardwareIni.c_str());
    for (const auto& [k, v] : c.ini) SetHardware(k, v);
    PrinterSim sim(PrinterSim::Kind::EscPos);
    auto p = Make<TPosPrinter>(sim, c.type, c.left_margin);
    // The expected string's size tells Printed how many bytes to wait for before comparing.
    EXPECT_EQ(Printed(sim, *p, data, c.expected.size()), c.expected);
    const auto printed = sim.Lines();
    EXPECT_NE(std::find(printed.begin(), printed.end(), "DATA"), printed.end());
    EXPECT_TRUE(sim.Violations().empty());
  }
}

TEST_F(PrinterTest, EscPosConnectIdentifiesTheModel) {
  struct Case {
    int answer;  // -1: no answer
    int model_id;
    std::string model;
  };
  for (const Case& c : std::vector<Case>{{93, 93, "vkp80"}, {117, 117, "ppu700"}, {200, 200, ""}, {-1, -1, ""}}) {
    SCOPED_TRACE(c.answer);
    PrinterSim sim(PrinterSim::Kind::EscPos);
    sim.SetModelId(c.answer);
    auto p = Make<TPosPrinter>(sim, 2, 0, kAnswerWait, c.answer < 0 ? kOwnWait : kAnswerWait);
    ConnectionReceived(sim);
    EXPECT_EQ(p->GetPrinterModelId(), c.model_id);
    EXPECT_EQ(p->GetPrinterModelName(), c.model);
    // find returning 0 checks that the received bytes begin with the reset and the following
    // command, not merely contain them.
    EXPECT_TRUE(sim.Received().find(H({0x1B, 0x40, 0x1B, 0x32})) == 0) << ::testing::PrintToString(sim.Received());
    EXPECT_NE(sim.Received().find(H({0x1D, 0x49, 0x01})), std::string::npos);
    // Only printers with no model name are printed to, to show that neither model-specific
    // sequence appears. The print waits for at least 20 bytes.
    if (c.model.empty()) {
      // No model-specific command around the receipt.
      const std::string got = Printed(sim, *p, "X\n", 20);
      EXPECT_EQ(got.find(H({0x1D, 0x65})), std::string::npos);
      EXPECT_EQ(got.find(H({0x1D, 0x52})), std::string::npos);
    }
  }
}

TEST_F(PrinterTest, EscPosStatusTexts) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> status;
    bool silent;
    bool ready;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"on line", {{1, 0x12}}, false, true, ""},
      {"paper out and cover open", {{1, 0x1A}, {2, 0x24}}, false, false, "Нет бумаги\r\nОткрыта крышка принтера"},
      {"feed button", {{1, 0x1A}, {2, 0x08}}, false, false, "Нажата кнопка протяжки бумаги"},
      {"error: cutter and recoverable",
       {{1, 0x1A}, {2, 0x40}, {3, 0x48}},
       false,
       false,
       "Восстановимая ошибка принтера (Возможен перегрев головки)\r\nОшибка отрезчика"},
      {"unrecoverable", {{1, 0x1A}, {2, 0x40}, {3, 0x20}}, false, false, "Невосстановимая ошибка принтера"},
      {"silent", {}, true, false, "Принтер не отвечает"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterSim sim(PrinterSim::Kind::EscPos);
    // The silent case gets the query's own wait so it does not hold the test for the full answer
    // wait.
    auto p = Make<TPosPrinter>(sim, 1, 0, c.silent ? kOwnWait : kAnswerWait);
    for (const auto& [n, v] : c.status) sim.SetStatus(n, static_cast<std::uint8_t>(v));
    sim.SetSilent(c.silent);
    EXPECT_EQ(p->IsReady(), c.ready);
    EXPECT_EQ(p->GetLastErrorText(), c.text);
  }
  // The log is checked once after all cases, because it accumulates over the whole test.
  EXPECT_TRUE(LogHas("Принтер OffLine"));
  EXPECT_TRUE(LogHas("Обнаружена ошибка принтера"));
}

// A pseudo-terminal has no modem lines: said once per connection as a fact
// of the port, never as an error on every status query.
TEST_F(PrinterTest, PortWithoutModemLinesIsToldOnce) {
  PrinterSim sim(PrinterSim::Kind::EscPos);
  auto p = Make<TPosPrinter>(sim, 1);
  sim.SetStatus(1, 0x12);
  // Three queries on one connection, so a message repeated per query would show as a count above
  // one.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p->IsReady());
  // count scans from one past each hit, so overlapping occurrences are counted too.
  auto count = [](const std::string& text) {
    std::size_t n = 0;
    const std::string log = LogText();
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Не удалось установить шины DTR и RTS"), 0u);
  EXPECT_EQ(count("без шин DTR и RTS"), 1u);
  // A new connection tells it again, once (the stand-in names no model: the
  // connection keeps its own wait for it).
  p->SetAnswerWait(kOwnWait);
  ASSERT_TRUE(p->Disconnect());
  ASSERT_TRUE(p->Connect());
  p->SetAnswerWait(kAnswerWait);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(p->IsReady());
  EXPECT_EQ(count("без шин DTR и RTS"), 2u);
  EXPECT_EQ(count("Не удалось установить шины DTR и RTS"), 0u);
}

// Star status answers are given as a whole byte string. Offline and receive-buffer overflow leave
// the error text empty and are only logged, and overflow alone still counts as ready.
TEST_F(PrinterTest, StarStatusTexts) {
  struct Case {
    const char* name;
    std::string status;
    bool ready;
    std::string text;
  };
  // st places its four arguments at offsets 2 to 5 of a nine-byte answer and zeroes the rest.
  auto st = [](int b2, int b3, int b4, int b5) { return H({0x23, 0x86, b2, b3, b4, b5, 0, 0, 0}); };
  const std::vector<Case> cases = {
      {"ready", st(0, 0, 0, 0), true, ""},
      {"cutter and head", st(0, 0x48, 0, 0), false, "Ошибка отрезчика\r\nПерегрев головки принтера"},
      {"receive buffer overflow only", st(0, 0, 0x40, 0), true, ""},
      {"off line", st(0x08, 0, 0, 0), false, ""},
      {"cover, jam, paper", st(0x20, 0x04, 0x04, 0x08), false,
       "Зажев бумаги в презентере\r\nНет бумаги\r\nОткрыта крышка принтера\r\nПроблема в механике принтера"},
      {"silent", "", false, "Принтер не отвечает"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterSim sim(PrinterSim::Kind::Star);
    // An empty status string marks the silent case, which also gets the short wait.
    auto p = Make<TStarPrinter>(sim, 7, 0, c.status.empty() ? kOwnWait : kAnswerWait);
    sim.SetStarStatus(c.status);
    sim.SetSilent(c.status.empty());
    EXPECT_EQ(p->IsReady(), c.ready);
    EXPECT_EQ(p->GetLastErrorText(), c.text);
  }
  EXPECT_TRUE(LogHas("Переполнение приемного буфера"));
  EXPECT_TRUE(LogHas("Принтер OffLine"));
}

TEST_F(PrinterTest, StarConnectAndPrintBytes) {
  SetHardware("LinesAfter", "3");
  PrinterSim sim(PrinterSim::Kind::Star);
  // LinesAfter is 3 and the left margin 2; both are expected to show up in the print's bytes.
  auto p = Make<TStarPrinter>(sim, 7, 2);
  EXPECT_EQ(p->GetPrinterModelName(), "star");
  // The connection's seven bytes are awaited before comparing them as they stand.
  sim.WaitFor([](const std::string& r) { return r.size() >= 7; }, 10s);
  EXPECT_EQ(sim.Received(), H({0x1B, 0x40, 0x1B, 0x30, 0x1B, 0x6C, 0x00}));
  const std::string expected = H({0x1B, 0x40, 0x1B, 0x1D, 0x74, 0x0A, 0x1B, 0x30, 0x1B, 0x6C, 0x02}) + "STAR\n" +
                               H({0x0A, 0x0A, 0x0A, 0x1B, 0x64, 0x00});
  EXPECT_EQ(Printed(sim, *p, "STAR\n", expected.size()), expected);
  // Exactly one cut is expected for the single print.
  EXPECT_EQ(sim.Cuts(), 1);
  EXPECT_TRUE(sim.Violations().empty());
}

// Characters CP866 lacks reach the paper as their nearest printable forms.
TEST_F(PrinterTest, NonFiscalLinesPrintWhatTheCodePageLacks) {
  // A one-line array with an object per line. Its guillemets and dash are characters the OEM code
  // page lacks.
  const nlohmann::json lines = {{{"line", "ООО «Демо Мобайл» — №1"}, {"bold", false}}};
  for (auto kind : {PrinterSim::Kind::EscPos, PrinterSim::Kind::Star}) {
    PrinterSim sim(kind);
    std::unique_ptr<TAbstractPrinter> p;
    if (kind == PrinterSim::Kind::EscPos)
      p = Make<TPosPrinter>(sim, 3);
    else
      p = Make<TStarPrinter>(sim, 7);
    ASSERT_TRUE(p->PrintNonFiscal(lines));
    // The expected text swaps in straight quotes and a hyphen and is converted to the OEM code
    // page, since that is how the bytes are compared.
    const std::string line = platform::Utf8ToOem("ООО \"Демо Мобайл\" - №1") + "\n";
    ASSERT_TRUE(sim.WaitFor([&](const std::string& r) { return r.find(line) != std::string::npos; }, 10s));
    const auto printed = sim.Lines();
    EXPECT_NE(std::find(printed.begin(), printed.end(), "ООО \"Демо Мобайл\" - №1"), printed.end());
    EXPECT_TRUE(sim.Violations().empty());
  }
}

// Both kinds print a bold and a plain line; ESC/POS is checked byte by byte, Star only by the
// decoded lines.
TEST_F(PrinterTest, NonFiscalLinesInTheOemCodePage) {
  const nlohmann::json lines = {{{"line", "Итого"}, {"bold", true}}, {{"line", "Спасибо"}, {"bold", false}}};
  {
    PrinterSim sim(PrinterSim::Kind::EscPos);
    auto p = Make<TPosPrinter>(sim, 3);
    ConnectionReceived(sim);
    sim.ClearReceived();
    ASSERT_TRUE(p->PrintNonFiscal(lines));
    const std::string bold = H({0x1B, 0x25, 0x00, 0x1B, 0x21, 0x31}) + platform::Utf8ToOem("Итого") + "\n";
    const std::string plain = H({0x1B, 0x25, 0x00, 0x1B, 0x21, 0x01}) + platform::Utf8ToOem("Спасибо") + "\n";
    // Waiting for the plain line, the last one sent, means the whole sequence has arrived.
    ASSERT_TRUE(sim.WaitFor([&](const std::string& r) { return r.find(plain) != std::string::npos; }, 10s));
    // The preamble, the bold line and the plain line must arrive as one contiguous run.
    EXPECT_NE(sim.Received().find(H({0x1B, 0x33, 0x0A, 0x1B, 0x74, 0x11}) + bold + plain), std::string::npos);
    const auto printed = sim.Lines();
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(printed[0], "Итого");
    EXPECT_EQ(printed[1], "Спасибо");
    EXPECT_TRUE(sim.BoldLines()[0]);
    EXPECT_FALSE(sim.BoldLines()[1]);
    // An empty array is refused rather than printed as nothing.
    EXPECT_FALSE(p->PrintNonFiscal(nlohmann::json::array()));
  }
  {
    PrinterSim sim(PrinterSim::Kind::Star);
    auto p = Make<TStarPrinter>(sim, 7);
    ASSERT_TRUE(p->PrintNonFiscal(lines));
    // The wait ends on a sequence sent at the end of the Star print, after both lines.
    ASSERT_TRUE(sim.WaitFor(
        [](const std::string& r) { return r.find(H({0x1B, 0x64, 0x00})) != std::string::npos; }, 10s));
    const auto printed = sim.Lines();
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(printed[0], "Итого");
    EXPECT_EQ(printed[1], "Спасибо");
    EXPECT_TRUE(sim.Violations().empty());
  }
}

TEST_F(PrinterTest, PortTakesAnySpeedAndTheFramingOfTheSettings) {
  PrinterSim sim(PrinterSim::Kind::EscPos);
  // Each speed opens a fresh port on the same pseudo-terminal. The speeds include a non-standard
  // one.
  for (int baud : {9600, 250000, 57601}) {
    SCOPED_TRACE(baud);
    TTerminalPort port;
    TPrinterSettings s;
    s.PortName = sim.SlavePath();
    s.PortBaud = baud;
    // The data bits, parity and stop bits are taken as given; opening must still succeed.
    s.PortDataBits = 3;
    s.PortParity = 2;
    s.PortStopBits = 2;
    ASSERT_TRUE(port.Open(s)) << port.LastError();
    EXPECT_TRUE(port.SetFlowControl(printgate::TFlowControl::Software));
    // Write returns the number of bytes written, here both bytes of the reset.
    EXPECT_EQ(port.Write("\x1B\x40"), 2);
    port.Close();
  }
  // A port another program holds is refused.
  TTerminalPort first, second;
  TPrinterSettings s;
  s.PortName = sim.SlavePath();
  ASSERT_TRUE(first.Open(s));
  EXPECT_FALSE(second.Open(s));
  EXPECT_NE(second.LastError().find("Порт занят другой программой"), std::string::npos);
}

// Both handshake settings are tried against a path inside the installation that does not exist.
// Connect fails and IsReady stays false.
TEST_F(PrinterTest, PortThatDoesNotOpen) {
  for (int handshake : {0, 3}) {
    TPosPrinter p(std::make_unique<TTerminalPort>());
    TPrinterSettings s;
    s.PrinterType = 1;
    s.PortName = install_->root() + "no-such-port";
    s.PortHandShake = handshake;
    // The result of LoadSettings is ignored; only Connect's failure matters here.
    p.LoadSettings(s);
    EXPECT_FALSE(p.Connect());
    EXPECT_FALSE(p.IsReady());
  }
  // The log names the port path in brackets.
  EXPECT_TRUE(LogHas("Не удалось открыть порт принтера [" + install_->root() + "no-such-port]"));
}

}  // namespace
}  // namespace tp::test
