// The printer search over pseudo-terminals: printers that answer the
// identification command only at their own speed, a port another program
// holds, a reply that matches no model; then the save of a found row.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/pseudo_terminal.h"
#include "platform/serial_port.h"
#include "printgate/printer_search.h"
#include "printgate_fixture.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using printgate::TFindPrinterForm;

// A printer on a pseudo-terminal that answers GS I 1 with `reply` while the
// line runs at `baud` (0: at any speed).
class IdentifyingPrinter {
 public:
  // The slave side is opened so Loop can read the speed the search sets on the line; O_NOCTTY
  // keeps it from becoming the test's controlling terminal.
  IdentifyingPrinter(std::string reply, int baud) : reply_(std::move(reply)), baud_(baud) {
    line_ = ::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    thread_ = std::thread([this] { Loop(); });
  }
  // Loop checks stop_ after each 20 ms read, so the join waits about one read at most.
  ~IdentifyingPrinter() {
    stop_ = true;
    thread_.join();
    if (line_ >= 0) ::close(line_);
  }
  const std::string& Path() const { return pty_.SlavePath(); }
  int Queries() const { return queries_; }

 private:
  // Reads pile up in `got`, so a command split across reads is still found; everything up to and
  // including it is dropped, so each command counts once.
  void Loop() {
    std::string got;
    while (!stop_) {
      got += pty_.Read(20ms);
      const std::size_t at = got.find("\x1D\x49\x01");
      if (at == std::string::npos) continue;
      got.erase(0, at + 3);
      ++queries_;
      // A query is counted even at the wrong speed; the reply comes only at `baud`.
      if (baud_ == 0 || platform::TerminalSpeed(line_) == baud_) pty_.Write(reply_);
    }
  }
  platform::PseudoTerminal pty_;
  std::string reply_;
  int baud_;
  int line_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

class PrinterSearchTest : public PrintgateTest {};

TEST_F(PrinterSearchTest, EachPortFindsItsPrinterOrSaysWhy) {
  // With the speeds tried from 9600 upward, vkp80 answers at the fourth one, 38400; the two-byte
  // reply matches no model and is tried at all seven speeds, ending at 115200.
  IdentifyingPrinter vkp80("\x5D", 38400), vkp80ii("\x95", 0), two_bytes(std::string("\x5D\x00", 2), 0),
      held("\x5D", 0), unchecked("\x5D", 0);
  // Held at 9600 before the search, so its row shows that speed and "Порт занят".
  platform::SerialPort other;  // another program holds this port
  ASSERT_TRUE(other.Open(held.Path(), 9600));

  TFindPrinterForm form;
  form.ListPorts = [&] {
    // The leading space checks that port names are trimmed.
    return std::vector<std::string>{" " + vkp80.Path(), vkp80ii.Path(), two_bytes.Path(), held.Path(),
                                    unchecked.Path()};
  };
  // A no-op Sleep lets the search run without its pauses.
  form.Sleep = [](std::chrono::milliseconds) {};
  form.FillPortList();
  ASSERT_EQ(form.Rows.size(), 5u);
  EXPECT_EQ(form.Rows[0].Port, vkp80.Path()) << "names are trimmed";
  // The unchecked row is skipped: no sub-items and no queries.
  form.Rows[4].Checked = false;

  form.btFindClick();
  EXPECT_FALSE(form.btFindEnabled || form.btComReFillEnabled || form.btSaveEnabled || form.ListEnabled ||
               form.BorderIcons);
  EXPECT_TRUE(form.TimerEnabled);
  // The timer handler returns true while search threads still run; it is polled until false, for
  // up to 20 s.
  ASSERT_TRUE(WaitUntil([&] { return !form.tmrCheckThreadsTimer(); }, 20s));
  EXPECT_TRUE(form.btFindEnabled && form.btComReFillEnabled && form.ListEnabled && form.BorderIcons);
  // Save stays off until a row is selected.
  EXPECT_FALSE(form.btSaveEnabled);
  EXPECT_FALSE(form.TimerEnabled);

  struct Want {
    const char* baud;
    const char* status;
    const char* id;
  };
  const Want want[] = {{"38400", "Custom VKP80", "1"},
                       {"9600", "Custom VKP80II-EE", "1"},
                       {"115200", "Не найден", "0"},
                       {"9600", "Порт занят", "0"}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(form.Rows[i].HasSubItems);
    EXPECT_EQ(form.Rows[i].Baud, want[i].baud);
    EXPECT_EQ(form.Rows[i].Status, want[i].status);
    EXPECT_EQ(form.Rows[i].PrinterId, want[i].id);
  }
  EXPECT_EQ(vkp80.Queries(), 4) << "found after the fourth speed";
  EXPECT_EQ(two_bytes.Queries(), 7);
  EXPECT_EQ(held.Queries(), 0) << "a held port is not tried further";
  EXPECT_FALSE(form.Rows[4].HasSubItems);
  EXPECT_EQ(unchecked.Queries(), 0);

  // "Сохранить" follows the selected row's printer type.
  const std::vector<std::pair<int, bool>> selected = {{0, true}, {2, false}, {3, false}, {4, false}, {1, true}};
  for (const auto& [row, enabled] : selected) {
    form.lComListChange(row);
    EXPECT_EQ(form.btSaveEnabled, enabled) << row;
  }
}

TEST_F(PrinterSearchTest, SaveKeepsTheOtherPrinterValues) {
  // Existing values that the save must keep.
  SetSetting("PrintgatePrinterSettings",
             R"({"printer_handshake":2,"printer_left_margin":5,"printer_port_baud":9600,"printer_type":0})");
  TFindPrinterForm form;
  form.Sleep = [](std::chrono::milliseconds) {};
  form.Rows.resize(2);
  form.Rows[0].Port = "COM3";
  form.Rows[0].HasSubItems = true;
  form.Rows[0].Baud = "115200";
  form.Rows[0].Status = "Citizen PPU-700";
  form.Rows[0].PrinterId = "5";
  form.Rows[1].Port = "COM4";  // not searched
  // Row 1 was never searched, so saving it fails and ModalResult stays 0.
  EXPECT_FALSE(form.btSaveClick(1));
  EXPECT_EQ(form.ModalResult, 0);
  ASSERT_TRUE(form.btSaveClick(0));
  EXPECT_EQ(form.ModalResult, 1);
  // The row's port, baud and PrinterId replace three values; handshake and margin are kept, and
  // keys come out in alphabetical order.
  EXPECT_EQ(GetSettingValue("PrintgatePrinterSettings", "", "settings"),
            R"({"printer_handshake":2,"printer_left_margin":5,"printer_port_baud":115200,"printer_port_name":"COM3","printer_type":5})");
}

// The search tries the speeds in this ascending order, which the four vkp80 queries above depend
// on.
TEST(PrinterModels, TableInSearchOrder) {
  const auto& m = printgate::PrinterModels();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_STREQ(m[4].Name, "Custom VKP80");
  EXPECT_EQ(m[4].Response, "\x5D");
  EXPECT_EQ(m[4].ID, 1);
  EXPECT_EQ(printgate::SearchBauds(), (std::vector<int>{9600, 14400, 19200, 38400, 56000, 57600, 115200}));
}

}  // namespace
}  // namespace tp::test
