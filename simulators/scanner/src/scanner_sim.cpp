/*
 * Plays a barcode scanner on a pseudo-terminal. Scan splits a code and its suffix into blocks, and
 * SendBlocks writes them with a gap between each. Any bytes a client writes to the port are
 * recorded as violations; they are checked before each send and again when Violations is read.
 */
#include "scannersim/scanner_sim.h"

#include <thread>

#include "platform/pseudo_terminal.h"

namespace tp::sim {

namespace {

// Renders bytes as upper-case hex pairs separated by spaces; for example "\r\n" becomes "0D 0A".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

TScannerSim::TScannerSim() : pty_(std::make_unique<platform::PseudoTerminal>()) {}
TScannerSim::~TScannerSim() = default;

const std::string& TScannerSim::PortPath() const { return pty_->SlavePath(); }

void TScannerSim::CheckInput() {
  // A zero timeout polls without waiting, and anything pending is recorded as a violation.
  const std::string got = pty_->Read(std::chrono::milliseconds(0));
  if (!got.empty()) violations_.push_back("the scanner was sent " + std::to_string(got.size()) + " bytes: " + Hex(got));
}

bool TScannerSim::SendBlocks(const std::vector<std::string>& blocks, std::chrono::milliseconds gap) {
  CheckInput();
  bool first = true;
  for (const std::string& block : blocks) {
    // Sleeps only between blocks, so a single block goes out at once; a failed write ends the scan
    // with false.
    if (!first) std::this_thread::sleep_for(gap);
    first = false;
    if (!pty_->Write(block)) return false;
  }
  return true;
}

bool TScannerSim::Scan(const std::string& code, const Options& options) {
  const std::string bytes = code + options.Suffix;
  std::vector<std::string> blocks;
  // BlockSize 0 means one block. For example, "12345" plus "\r" with BlockSize 4 gives "1234" and
  // "5\r".
  const std::size_t size = options.BlockSize ? options.BlockSize : bytes.size();
  for (std::size_t i = 0; i < bytes.size(); i += size) blocks.push_back(bytes.substr(i, size));
  return SendBlocks(blocks, options.Gap);
}

std::vector<std::string> TScannerSim::Violations() {
  CheckInput();
  return violations_;
}

}  // namespace tp::sim
