// scanner-sim --port-file FILE [--block N] [--gap MS] [--pause MS] [--cr]:
// a barcode scanner on a pseudo-terminal until SIGTERM or SIGINT. Writes the
// port's path to FILE, then sends every line of its standard input as one
// scan: in blocks of N bytes (default: one block) GAP ms apart (default 20),
// with a carriage return after the code under --cr, and PAUSE ms (default
// 300) of quiet after each scan. Prints "scanner-sim: sent N" per scan.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "scannersim/scanner_sim.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr, "usage: scanner-sim --port-file FILE [--block N] [--gap MS] [--pause MS] [--cr]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string port_file;
  tp::sim::TScannerSim::Options opt;
  long pause_ms = 300;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--port-file") && has_value) port_file = argv[++i];
    else if (!std::strcmp(argv[i], "--block") && has_value) opt.BlockSize = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--gap") && has_value) opt.Gap = std::chrono::milliseconds(std::atol(argv[++i]));
    else if (!std::strcmp(argv[i], "--pause") && has_value) pause_ms = std::atol(argv[++i]);
    else if (!std::strcmp(argv[i], "--cr")) opt.Suffix = "\r";
    else return Usage();
  }
  if (port_file.empty()) return Usage();
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  tp::sim::TScannerSim sim;
  {
    std::ofstream(port_file + ".tmp") << sim.PortPath() << '\n';
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  std::printf("scanner-sim: port %s\n", sim.PortPath().c_str());
  std::fflush(stdout);
  std::string line;
  bool input = true;
  int scans = 0;
  while (!g_stop) {
    if (!input) {
      ::pause();
      continue;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(0, &c, 1);
    if (n <= 0) {
      input = false;  // end of input: the port stays until the signal
      continue;
    }
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!sim.Scan(line, opt)) std::printf("scanner-sim: the port did not take scan %d\n", scans + 1);
    else std::printf("scanner-sim: sent %d\n", ++scans);
    std::fflush(stdout);
    line.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  for (const auto& v : sim.Violations()) std::printf("scanner-sim: violation: %s\n", v.c_str());
  return 0;
}
