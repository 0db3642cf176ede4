#pragma once
// Frames of the fiscal server's connections, as they read after inflation:
// 0x01 (heartbeat), or 0x02 + 32-bit big-endian length + JSON bytes. Needs
// only the standard library, so the fuzz target builds it alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

namespace tp::printgate {

inline constexpr std::uint8_t kFrameHeartbeat = 0x01;
inline constexpr std::uint8_t kFrameMessage = 0x02;
// A peer's frame longer than this is refused. The longest message is a
// "get_receipts" reply: each receipt waiting for its print, rendered and in
// Base64 (a receipt with a raster logo is some tens of KiB); 16 MiB holds
// hundreds of them, while a receipt not printed within about a minute is
// never printed, so no more than a few ever wait.
inline constexpr std::int32_t kMaxFrameLength = 16 * 1024 * 1024;
// The client's own messages (a packet of every receipt not yet sent) may be longer.
inline constexpr std::int32_t kMaxSentFrameLength = 64 * 1024 * 1024;

class EFrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 32-bit signed big-endian.
std::string EncodeInt32(std::int32_t value);
std::int32_t DecodeInt32(const char* four_bytes);

// 0x02, the length and the bytes (EFrameError beyond kMaxSentFrameLength).
std::string EncodeMessageFrame(const std::string& json);

struct TFrame {
  enum Kind { Heartbeat, Message, Other };
  Kind kind = Other;
  std::uint8_t type = 0;       // the type byte as received
  std::int32_t length = 0;     // Message: the length as sent (0 or less carries nothing)
  std::string payload;         // Message: the JSON bytes
};

// Collects bytes and hands out whole frames in order. A length above the cap
// raises EFrameError; the reader is then unusable.
class TFrameReader {
 public:
  explicit TFrameReader(std::int32_t max_length = kMaxFrameLength) : max_length_(max_length) {}
  void Feed(const char* data, std::size_t size) { buffer_.append(data, size); }
  void Feed(const std::string& bytes) { buffer_ += bytes; }
  // The next whole frame; false while more bytes are needed.
  bool Next(TFrame& frame);
  // Bytes received and not yet part of a frame.
  std::size_t Pending() const { return buffer_.size() - pos_; }
  // The next n bytes as they are (no frame); false while fewer are there.
  bool TakeRaw(std::size_t n, std::string& out);
  // The next byte without taking it; -1 when none is there.
  int Peek() const { return Pending() ? static_cast<std::uint8_t>(buffer_[pos_]) : -1; }
  // Every byte received and not yet taken.
  std::string TakeAll();

 private:
  std::string buffer_;
  std::size_t pos_ = 0;
  std::int32_t max_length_;
  bool failed_ = false;
};

// The rhythm of frames that carry nothing (heartbeats, empty messages): a
// server sends one every few seconds to keep the link alive; more than
// kMaxIdleFrames of them within kIdleFrameWindow is a peer that only keeps
// the client busy.
class TIdleFrameLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxIdleFrames = 30;
  static constexpr std::chrono::seconds kIdleFrameWindow{5};
  // Any pushed messages at all within the window: a looser bound.
  static constexpr std::size_t kMaxMessages = 200;

  explicit TIdleFrameLimit(std::size_t max = kMaxIdleFrames) : max_(max) {}

  // Counts one such frame; false when it is one too many.
  bool Admit(Clock::time_point now);
  void Reset() { times_.clear(); }

 private:
  std::size_t max_;
  std::deque<Clock::time_point> times_;
};

// The inflated bytes of pushed messages within the window (kIdleFrameWindow).
// A pushed "fiscal_receipt" carries one rendered receipt (a few KiB, some
// tens with a raster logo) and a server pushes one per receipt printed, so
// real traffic stays far below either bound; a peer that pushes large
// messages one after another only keeps the client inflating, parsing and
// logging.
class TPushByteLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // Messages that ask nothing of the client.
  static constexpr std::size_t kMaxIdleBytes = std::size_t(4) << 20;
  // All pushed messages: room for two of the longest frame.
  static constexpr std::size_t kMaxPushedBytes = 2 * static_cast<std::size_t>(kMaxFrameLength);

  explicit TPushByteLimit(std::size_t max) : max_(max) {}

  // Counts a message of `bytes`; false when it takes the window past the bound.
  bool Admit(Clock::time_point now, std::size_t bytes);
  void Reset() {
    sizes_.clear();
    total_ = 0;
  }
  std::size_t Max() const { return max_; }

 private:
  std::size_t max_;
  std::size_t total_ = 0;
  std::deque<std::pair<Clock::time_point, std::size_t>> sizes_;
};

}  // namespace tp::printgate
