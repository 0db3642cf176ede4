/*
 * Implements the register's side of the serial framing: a reader that cuts the incoming byte
 * stream into events, a parser that takes one whole request frame apart and checks it, and helpers
 * that build reply frames and step packet ids. TRequestReader::Feed keeps the partial frame, the
 * position of its first ETX and a count of bytes seen outside any frame between calls, so input
 * may arrive in pieces of any size. A frame is complete two bytes after its first ETX, and Finish
 * then hands it to ParseFrame. Events are appended to the caller's vector in line order. Stray
 * bytes are reported only when an STX or ENQ arrives or Pause is called; Abandon drops a frame the
 * line never finished.
 */
#include "alfa_wire.h"

#include <cstdio>

namespace tp::sim::alfawire {
namespace {

std::string ByteText(unsigned char c) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", c);
  return b;
}

// Only ASCII a..z change, which is enough to tell a lower-case hex checksum from a wrong one.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string Checksum(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  unsigned char x = 0;
  for (char c : bytes) x ^= static_cast<unsigned char>(c);
  // High nibble first: 0xFF ^ 0x0F = 0xF0 gives "F0", and an empty input gives "00".
  return {kHex[x >> 4], kHex[x & 15]};
}

std::string BuildReply(uint8_t id, std::string_view inner) {
  std::string body;
  body.reserve(inner.size() + 2);
  body += static_cast<char>(id);
  body += inner;
  body += kETX;
  return kSTX + body + Checksum(body);
}

uint8_t NextPacketId(uint8_t id) {
  const unsigned next = id + 1u;
  // The sum is unsigned, so 0xFF + 1 is 0x100 rather than 0. Anything past 0xF0 or below 0x20
  // restarts at 0x20, e.g. 0xF0 -> 0x20 and 0x1E -> 0x20.
  return next < 0x20 || next > 0xF0 ? 0x20 : static_cast<uint8_t>(next);
}

TWireEvent ParseFrame(std::string_view frame) {
  TWireEvent ev;
  // STX, 4 of password, id, 2 of code, ETX, 2 of checksum at the least.
  if (frame.size() < 11 || frame[0] != kSTX || frame[frame.size() - 3] != kETX) {
    ev.kind = TWireEvent::Broken;
    ev.violation = "frame too short";
    return ev;
  }
  ev.kind = TWireEvent::Request;
  TRequest& r = ev.request;
  const size_t etx = frame.size() - 3;
  r.password = std::string(frame.substr(1, 4));
  r.id = static_cast<uint8_t>(frame[5]);
  const std::string_view text = frame.substr(6, etx - 6);
  r.code = std::string(text.substr(0, 2));

  const std::string sent(frame.substr(etx + 1, 2));
  // substr(1, etx) runs from index 1 through the ETX itself, covering password, id, text and ETX.
  const std::string want = Checksum(frame.substr(1, etx));
  if (sent == want) {
    r.checksum_ok = true;
  } else if (std::string{Upper(sent[0]), Upper(sent[1])} == want) {
    r.checksum_ok = true;
    r.violations.push_back("checksum not in upper case in command " + r.code);
  } else {
    r.violations.push_back("bad checksum in command " + r.code);
  }
  if (r.id < 0x20 || r.id > 0xF0) r.violations.push_back("packet id out of range");
  for (char c : r.password)
    if (static_cast<unsigned char>(c) < 0x20) {
      r.violations.push_back("control byte " + ByteText(static_cast<unsigned char>(c)) + " in the password");
      break;
    }
  // The text includes the code. FS is the one control byte allowed, and only the first offender is
  // reported.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != kFS) {
      r.violations.push_back("control byte " + ByteText(static_cast<unsigned char>(c)) + " in command " + r.code);
      break;
    }

  // Fields: each one followed by FS.
  const std::string_view rest = text.substr(2);
  size_t start = 0;
  // Each FS closes a field, so "0211" FS FS yields "11" and "". An empty remainder yields no
  // fields, and trailing bytes without an FS become a last field plus a violation.
  while (start < rest.size()) {
    const size_t fs = rest.find(kFS, start);
    if (fs == std::string_view::npos) {
      r.fields.emplace_back(rest.substr(start));
      r.violations.push_back("command " + r.code + " does not end with FS");
      break;
    }
    r.fields.emplace_back(rest.substr(start, fs - start));
    start = fs + 1;
  }
  return ev;
}

void TRequestReader::FlushStray(std::vector<TWireEvent>* out) {
  if (!stray_) return;
  TWireEvent ev;
  ev.kind = TWireEvent::Stray;
  ev.violation = "bytes outside a frame: " + std::to_string(stray_);
  out->push_back(std::move(ev));
  stray_ = 0;
}

void TRequestReader::Finish(std::vector<TWireEvent>* out) {
  out->push_back(ParseFrame(frame_));
  in_frame_ = false;
  frame_.clear();
  etx_ = 0;
}

void TRequestReader::Feed(std::string_view bytes, std::vector<TWireEvent>* out) {
  for (char c : bytes) {
    if (!in_frame_) {
      if (c == kSTX) {
        FlushStray(out);
        in_frame_ = true;
        frame_.assign(1, kSTX);
        etx_ = 0;
      } else if (c == kENQ) {
        FlushStray(out);
        // A default TWireEvent has kind Ping.
        out->push_back(TWireEvent{});
      } else {
        ++stray_;
      }
      continue;
    }
    if (c == kSTX) {
      // No frame ever holds STX: the one before was cut short.
      TWireEvent ev;
      ev.kind = TWireEvent::Broken;
      ev.violation = "frame cut short by a new frame start: " + std::to_string(frame_.size()) + " bytes";
      out->push_back(std::move(ev));
      frame_.assign(1, kSTX);
      etx_ = 0;
      continue;
    }
    frame_ += c;
    // Only the first ETX counts. The value 0 can mean "none" because index 0 always holds the STX.
    if (!etx_ && c == kETX) etx_ = frame_.size() - 1;
    // The frame ends two checksum bytes after the ETX, whatever those bytes are.
    if (etx_ && frame_.size() == etx_ + 3) Finish(out);
  }
}

void TRequestReader::Abandon(std::vector<TWireEvent>* out) {
  if (!in_frame_) return;
  TWireEvent ev;
  ev.kind = TWireEvent::Broken;
  ev.violation = "frame left unfinished: " + std::to_string(frame_.size()) + " bytes";
  out->push_back(std::move(ev));
  in_frame_ = false;
  frame_.clear();
  etx_ = 0;
}

}  // namespace tp::sim::alfawire
