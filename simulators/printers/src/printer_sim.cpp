/*
 * Runs a reader thread that polls the pseudo-terminal's master side together with a stop pipe.
 * Each chunk read is appended to received_ under the mutex, Parse consumes whole commands from
 * parsed_ onward, and WaitFor callers are then woken. Parsing turns bytes into CP866-decoded lines
 * with bold flags, cut counts, answers to queries and violations. A command cut off mid-way stays
 * unparsed until more bytes arrive.
 */
#include "printersim/printer_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/codepage.h"

namespace tp::sim {

PrinterSim::PrinterSim(Kind kind) : kind_(kind) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { Loop(); });
}

PrinterSim::~PrinterSim() {
  // The byte wakes poll in Loop so the thread returns; the join must come before the pipe ends are
  // closed.
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void PrinterSim::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}
void PrinterSim::SetModelId(int id) {
  std::lock_guard lock(mutex_);
  model_id_ = id;
}
void PrinterSim::SetStatus(int n, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  status_[n] = value;
}
void PrinterSim::SetStarStatus(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  star_status_ = bytes;
}

std::string PrinterSim::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void PrinterSim::ClearReceived() {
  std::lock_guard lock(mutex_);
  // Only parsed bytes are dropped, so an incomplete command at the tail is still parsed later;
  // violations and a line in progress are kept.
  received_.erase(0, parsed_);
  parsed_ = 0;
  lines_.clear();
  bold_lines_.clear();
  cuts_ = 0;
}

std::vector<std::string> PrinterSim::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}
std::vector<bool> PrinterSim::BoldLines() const {
  std::lock_guard lock(mutex_);
  return bold_lines_;
}
int PrinterSim::Cuts() const {
  std::lock_guard lock(mutex_);
  return cuts_;
}
std::vector<std::string> PrinterSim::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

bool PrinterSim::WaitFor(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The test runs under the lock and again after each notify from Loop.
  return cv_.wait_for(lock, timeout, [&] { return done(received_); });
}

void PrinterSim::Loop() {
  for (;;) {
    pollfd p[2] = {{pty_.MasterFd(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, 1000) < 0) continue;
    // Any event on the stop pipe ends the loop, even with unread terminal data.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    char buf[4096];
    const ssize_t n = ::read(pty_.MasterFd(), buf, sizeof buf);
    if (n <= 0) continue;
    std::lock_guard lock(mutex_);
    received_.append(buf, static_cast<std::size_t>(n));
    Parse();
    cv_.notify_all();
  }
}

void PrinterSim::Answer(const std::string& bytes) {
  // Called from Parse while the mutex is held.
  if (silent_ || bytes.empty()) return;
  pty_.Write(bytes);
}

void PrinterSim::EndLine() {
  // A trailing CR is dropped, so "AB\r\n" and "AB\n" both give the line "AB".
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  lines_.push_back(platform::OemToUtf8(line_));
  bold_lines_.push_back(bold_);
  line_.clear();
}

void PrinterSim::Parse() {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received_[i]); };
  while (parsed_ < received_.size()) {
    const std::size_t left = received_.size() - parsed_;
    const std::uint8_t b = byte(parsed_);
    std::size_t need = 1;
    // A prefix byte needs the next byte to fix the length; returning leaves parsed_ at the prefix,
    // to retry once more bytes arrive.
    if (b == 0x1B || b == 0x1D || b == 0x10) {
      if (left < 2) return;
      const std::uint8_t c = byte(parsed_ + 1);
      std::size_t len = 0;
      if (kind_ == Kind::EscPos) {
        if (b == 0x1B) {
          if (c == 0x40 || c == 0x32 || c == 0x69 || c == 0x6D) len = 2;
          else if (c == 0x33 || c == 0x74 || c == 0x25 || c == 0x21) len = 3;
        } else if (b == 0x1D) {
          if (c == 0x4C || c == 0x57) len = 4;
          else if (c == 0x52 || c == 0x49) len = 3;
          else if (c == 0x65) {
            if (left < 3) return;
            // GS e followed by 0x03 is four bytes long; with any other third byte it is three.
            len = byte(parsed_ + 2) == 0x03 ? 4 : 3;
          }
        } else if (c == 0x04) {
          len = 3;
        }
      } else if (b == 0x1B) {
        if (c == 0x40 || c == 0x30) len = 2;
        else if (c == 0x6C || c == 0x64) len = 3;
        else if (c == 0x06 || c == 0x1D) len = c == 0x1D ? 4 : 3;
      }
      if (len == 0) {
        // Only the prefix is skipped. For ESC 0x41, a violation is recorded and then 'A' is parsed
        // again as text into the line.
        violations_.push_back("unknown command " + std::to_string(b) + " " + std::to_string(c));
        need = 1;
      } else {
        if (left < len) return;
        need = len;
        const std::uint8_t n = len > 2 ? byte(parsed_ + 2) : 0;
        if (kind_ == Kind::EscPos) {
          if (b == 0x1D && c == 0x49 && n == 0x01 && model_id_ >= 0)
            Answer(std::string(1, static_cast<char>(model_id_)));
          if (b == 0x10) {
            const auto it = status_.find(n);
            // A DLE EOT n with no status set for n answers 0x12.
            Answer(std::string(1, static_cast<char>(it != status_.end() ? it->second : 0x12)));
          }
          // Bold needs both bits: n = 0x38 sets it, while n = 0x10 clears it.
          if (b == 0x1B && c == 0x21) bold_ = (n & 0x30) == 0x30;
          if (b == 0x1B && (c == 0x69 || c == 0x6D)) ++cuts_;
        } else {
          // With no Star status set, the answer is nine zero bytes.
          if (c == 0x06 && n == 0x01) Answer(star_status_.empty() ? std::string(9, '\0') : star_status_);
          if (c == 0x64) ++cuts_;
        }
      }
    } else if (b == 0x0A) {
      EndLine();
    } else if (b >= 0x20 || b == 0x0D) {
      line_.push_back(static_cast<char>(b));
    } else {
      // The byte is still consumed, so parsing goes on with the next one.
      violations_.push_back("unexpected byte " + std::to_string(b));
    }
    parsed_ += need;
  }
}

}  // namespace tp::sim
