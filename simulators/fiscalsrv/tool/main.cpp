// fiscalsrv-sim --dir DIR: the network fiscal server on loopback and an
// ESC/POS receipt printer on a pseudo-terminal, until SIGTERM or SIGINT.
// Writes DIR/fiscalsrv-ports ("main_port=", "notify_port=", "printer="),
// every accepted receipt document to DIR/fiscalsrv-journal.txt (one compact
// JSON a line), every line the printer prints to DIR/printgate-printer.txt
// and every protocol violation (a receipt delivered twice among them) to
// DIR/fiscalsrv-violations.txt as it is found.
//
// Faults at the desk: DIR/fiscalsrv-control, read every 100 ms, holds one
// line: "silent" (requests are read and never answered; the connections are
// closed when the server answers again), "refuse TEXT" (every request is
// refused with TEXT, as a server under maintenance), "refuse-receipts TEXT"
// (receipts are refused, other requests answered) or "answer" (the server
// answers again; so does a missing or empty file). Each change is printed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "fiscalsrv/fiscal_desk.h"
#include "fiscalsrv/fiscal_server.h"
#include "printersim/printer_sim.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// The fault the control file asks for; false when its line names none.
bool ApplyControl(const std::string& line, tp::sim::FiscalServer& server, tp::sim::FiscalDesk& desk) {
  const std::size_t blank = line.find(' ');
  const std::string word = line.substr(0, blank);
  const std::string text = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  // One refusal at a time: each setter replaces the other's.
  if (word.empty() || word == "answer") {
    server.SetFault(tp::sim::FiscalFault::None);
    desk.SetRefusal(std::nullopt);
  } else if (word == "silent") {
    desk.SetRefusal(std::nullopt);
    server.SetFault(tp::sim::FiscalFault::StallReply);
  } else if (word == "refuse" && !text.empty()) {
    server.SetFault(tp::sim::FiscalFault::None);
    desk.SetRefusal(text);
  } else if (word == "refuse-receipts" && !text.empty()) {
    server.SetFault(tp::sim::FiscalFault::None);
    desk.SetReceiptRefusal(text);
  } else {
    return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fiscalsrv-sim --dir DIR\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: fiscalsrv-sim --dir DIR\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  tp::sim::FiscalServer server;
  tp::sim::FiscalDesk desk(server);
  tp::sim::PrinterSim printer(tp::sim::PrinterSim::Kind::EscPos);
  printer.SetModelId(0x5D);
  {
    std::ofstream(dir + "/fiscalsrv-ports.tmp") << "main_port=" << server.MainPort() << "\nnotify_port="
                                                << server.NotifyPort() << "\nprinter=" << printer.SlavePath() << "\n";
    std::rename((dir + "/fiscalsrv-ports.tmp").c_str(), (dir + "/fiscalsrv-ports").c_str());
  }
  std::printf("fiscalsrv-sim: ports %d/%d, printer %s\n", server.MainPort(), server.NotifyPort(),
              printer.SlavePath().c_str());
  std::fflush(stdout);
  std::ofstream journal(dir + "/fiscalsrv-journal.txt", std::ios::app);
  std::ofstream lines(dir + "/printgate-printer.txt", std::ios::app);
  std::ofstream violations(dir + "/fiscalsrv-violations.txt", std::ios::app);
  std::size_t receipts = 0, printed = 0, reported = 0;
  std::string control = "answer";
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::string line;
      std::ifstream in(dir + "/fiscalsrv-control");
      if (in) std::getline(in, line);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty()) line = "answer";
      if (line != control) {
        control = line;
        if (ApplyControl(line, server, desk))
          std::printf("fiscalsrv-sim: %s\n", line.c_str());
        else
          std::printf("fiscalsrv-sim: control not understood: %s\n", line.c_str());
        std::fflush(stdout);
      }
    }
    const auto docs = desk.Receipts();
    for (; receipts < docs.size(); ++receipts) journal << docs[receipts].dump() << std::endl;
    const auto got = printer.Lines();
    for (; printed < got.size(); ++printed) lines << got[printed] << std::endl;
    const auto found = server.Violations();
    for (; reported < found.size(); ++reported) violations << found[reported] << std::endl;
  }
  const auto found = server.Violations();
  for (; reported < found.size(); ++reported) violations << found[reported] << std::endl;
  for (const auto& v : found) std::printf("fiscalsrv-sim: violation: %s\n", v.c_str());
  for (const auto& v : printer.Violations()) std::printf("fiscalsrv-sim: printer violation: %s\n", v.c_str());
  return 0;
}
