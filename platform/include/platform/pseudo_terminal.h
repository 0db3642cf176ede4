#pragma once
// A pseudo-terminal pair for device stand-ins: the stand-in owns the master
// side, the code under test opens the slave path as its serial port. The
// pair keeps a descriptor of the slave open (raw mode) so the master never
// reads end-of-file while the port is closed between connections.
#include <chrono>
#include <string>

namespace tp::platform {

class PseudoTerminal {
 public:
  // Throws std::runtime_error when no pair can be had.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SlavePath() const { return slave_path_; }
  int MasterFd() const { return master_; }

  // Writes all bytes to the master side; false on failure or when the other
  // side has not taken them within 5 seconds.
  bool Write(const std::string& bytes);
  // Bytes that arrived on the master side, waiting at most the time-out for
  // the first one; empty when none came.
  std::string Read(std::chrono::milliseconds timeout);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

}  // namespace tp::platform
