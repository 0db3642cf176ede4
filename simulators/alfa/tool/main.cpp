// alfa-sim --dir DIR: an Alfa-Project register on a pseudo-terminal until
// SIGTERM or SIGINT. Writes the port's path to DIR/alfa-port, every command
// it served to DIR/alfa-journal.txt ("code error | field | field ...") and
// every line it printed (receipts, cash documents, X and Z reports with the
// shift's figures) to DIR/alfa-tape.txt.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "alfasim/alfa_simulator.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long cash = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--cash") && i + 1 < argc) cash = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "usage: alfa-sim --dir DIR [--cash KOPECKS]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: alfa-sim --dir DIR [--cash KOPECKS]\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  tp::sim::TAlfaSimulator::Options opt;
  opt.journal_file = dir + "/alfa-journal.txt";
  opt.tape_file = dir + "/alfa-tape.txt";
  opt.cash = cash;
  tp::sim::TAlfaSimulator sim(opt);
  {
    std::ofstream(dir + "/alfa-port.tmp") << sim.PortPath() << '\n';
    std::rename((dir + "/alfa-port.tmp").c_str(), (dir + "/alfa-port").c_str());
  }
  std::printf("alfa-sim: port %s\n", sim.PortPath().c_str());
  std::fflush(stdout);
  while (!g_stop) ::pause();
  for (const auto& v : sim.Violations()) std::printf("alfa-sim: violation: %s\n", v.c_str());
  return 0;
}
