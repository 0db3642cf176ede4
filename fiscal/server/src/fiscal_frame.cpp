/*
 * Frames the fiscal byte stream. A message frame is a type byte, a big-endian signed 32-bit length
 * and that many payload bytes; a heartbeat frame is the type byte alone. TFrameReader parses from
 * its buffer at pos_ and leaves a partial frame in place until more bytes come. TIdleFrameLimit
 * and TPushByteLimit are sliding-window limiters over kIdleFrameWindow, one by frame count and one
 * by byte total.
 */
#include "printgate/fiscal_frame.h"

namespace tp::printgate {

// Big-endian byte order: 258 becomes bytes 00 00 01 02; a negative value goes through its unsigned
// bit pattern.
std::string EncodeInt32(std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  std::string out(4, '\0');
  out[0] = static_cast<char>(u >> 24);
  out[1] = static_cast<char>(u >> 16);
  out[2] = static_cast<char>(u >> 8);
  out[3] = static_cast<char>(u);
  return out;
}

std::int32_t DecodeInt32(const char* b) {
  const std::uint32_t u = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[0])) << 24) |
                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[1])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[2])) << 8) |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[3]));
  return static_cast<std::int32_t>(u);
}

std::string EncodeMessageFrame(const std::string& json) {
  if (json.size() > static_cast<std::size_t>(kMaxSentFrameLength)) throw EFrameError("Frame too long");
  std::string out;
  out.reserve(5 + json.size());
  out.push_back(static_cast<char>(kFrameMessage));
  out += EncodeInt32(static_cast<std::int32_t>(json.size()));
  out += json;
  return out;
}

// Returns false and consumes nothing while the buffer lacks a whole frame. Any unknown type byte
// becomes a one-byte Other frame. A length over max_length_ sets failed_, so every later call
// throws, since the stream position can no longer be trusted. A zero or negative length yields an
// empty payload and consumes only the 5 header bytes.
bool TFrameReader::Next(TFrame& frame) {
  if (failed_) throw EFrameError("Frame reader failed earlier");
  const std::size_t avail = buffer_.size() - pos_;
  if (avail == 0) return false;
  const auto type = static_cast<std::uint8_t>(buffer_[pos_]);
  std::size_t used = 1;
  frame = TFrame();
  frame.type = type;
  if (type == kFrameHeartbeat) {
    frame.kind = TFrame::Heartbeat;
  } else if (type == kFrameMessage) {
    if (avail < 5) return false;
    const std::int32_t length = DecodeInt32(buffer_.data() + pos_ + 1);
    if (length > max_length_) {
      failed_ = true;
      throw EFrameError("Frame length " + std::to_string(length) + " exceeds the limit");
    }
    used = 5;
    if (length > 0) {
      if (avail - 5 < static_cast<std::size_t>(length)) return false;
      frame.payload.assign(buffer_, pos_ + 5, static_cast<std::size_t>(length));
      used += static_cast<std::size_t>(length);
    }
    frame.kind = TFrame::Message;
    frame.length = length;
  } else {
    frame.kind = TFrame::Other;
  }
  pos_ += used;
  // Drop consumed bytes now and then so the buffer does not grow without end.
  if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  return true;
}

bool TFrameReader::TakeRaw(std::size_t n, std::string& out) {
  if (buffer_.size() - pos_ < n) return false;
  out.assign(buffer_, pos_, n);
  pos_ += n;
  return true;
}

std::string TFrameReader::TakeAll() {
  std::string out = buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  return out;
}

// Drops timestamps that have left the window, then admits only while fewer than max_ remain.
bool TIdleFrameLimit::Admit(Clock::time_point now) {
  while (!times_.empty() && now - times_.front() >= kIdleFrameWindow) times_.pop_front();
  if (times_.size() >= max_) return false;
  times_.push_back(now);
  return true;
}

bool TPushByteLimit::Admit(Clock::time_point now, std::size_t bytes) {
  while (!sizes_.empty() && now - sizes_.front().first >= TIdleFrameLimit::kIdleFrameWindow) {
    total_ -= sizes_.front().second;
    sizes_.pop_front();
  }
  // Checking bytes <= max_ first lets the test be total_ > max_ - bytes, so the sum cannot
  // overflow size_t.
  if (bytes > max_ || total_ > max_ - bytes) return false;
  sizes_.emplace_back(now, bytes);
  total_ += bytes;
  return true;
}

}  // namespace tp::printgate
