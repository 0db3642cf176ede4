#pragma once
// A serial barcode scanner: the program under test opens PortPath() as its
// scanner port; each scan goes out as blocks of bytes with pauses between
// them, the way a scanner's bytes reach a port's receive events. A scanner
// takes nothing from the host: every byte it receives is a violation.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tp::platform {
class PseudoTerminal;
}

namespace tp::sim {

class TScannerSim {
 public:
  struct Options {
    std::size_t BlockSize = 0;  // bytes per block; 0: the whole scan in one
    std::chrono::milliseconds Gap{20};  // between two blocks of one scan
    std::string Suffix;                 // sent after the code, e.g. "\r"
  };

  TScannerSim();
  ~TScannerSim();
  TScannerSim(const TScannerSim&) = delete;
  TScannerSim& operator=(const TScannerSim&) = delete;

  const std::string& PortPath() const;

  // One scan: the code and the suffix, cut into blocks. False when the port
  // did not take the bytes.
  bool Scan(const std::string& code, const Options& options);
  bool Scan(const std::string& code) { return Scan(code, Options{}); }
  // Blocks as given, with the gap before each but the first.
  bool SendBlocks(const std::vector<std::string>& blocks, std::chrono::milliseconds gap);

  // What the scanner was sent, one entry per read.
  std::vector<std::string> Violations();

 private:
  void CheckInput();

  std::unique_ptr<platform::PseudoTerminal> pty_;
  std::vector<std::string> violations_;
};

}  // namespace tp::sim
