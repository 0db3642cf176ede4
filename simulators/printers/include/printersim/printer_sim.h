#pragma once
// Stand-ins of receipt printers on a pseudo-terminal: the code under test
// opens SlavePath() as its serial port. The stand-in decodes the command
// stream into text lines (CP866 text), answers status and identification
// queries, and records every byte it does not understand as a violation.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pseudo_terminal.h"

namespace tp::sim {

class PrinterSim {
 public:
  enum class Kind { EscPos, Star };

  explicit PrinterSim(Kind kind);
  ~PrinterSim();
  PrinterSim(const PrinterSim&) = delete;
  PrinterSim& operator=(const PrinterSim&) = delete;

  const std::string& SlavePath() const { return pty_.SlavePath(); }

  // A silent printer answers nothing.
  void SetSilent(bool silent);
  // ESC/POS: the answer to GS I 1 (-1: none) and to DLE EOT n.
  void SetModelId(int id);
  void SetStatus(int n, std::uint8_t value);
  // Star: the answer to ESC ACK SOH.
  void SetStarStatus(const std::string& bytes);

  std::string Received() const;
  void ClearReceived();
  // Printed lines (UTF-8) and the bold flag of each, in order.
  std::vector<std::string> Lines() const;
  std::vector<bool> BoldLines() const;
  int Cuts() const;
  std::vector<std::string> Violations() const;
  // Waits until the received bytes satisfy the test.
  bool WaitFor(const std::function<bool(const std::string& received)>& done, std::chrono::milliseconds timeout) const;

 private:
  void Loop();
  // Parses complete commands from the unparsed bytes; answers queries.
  void Parse();
  void Answer(const std::string& bytes);
  void EndLine();

  Kind kind_;
  platform::PseudoTerminal pty_;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool silent_ = false;
  int model_id_ = -1;
  std::map<int, std::uint8_t> status_;
  std::string star_status_;
  std::string received_;
  std::size_t parsed_ = 0;
  std::string line_;
  bool bold_ = false;
  std::vector<std::string> lines_;
  std::vector<bool> bold_lines_;
  int cuts_ = 0;
  std::vector<std::string> violations_;
  std::thread thread_;
};

}  // namespace tp::sim
