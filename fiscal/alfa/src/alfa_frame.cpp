/*
 * Helpers for the frame format. A request is STX, the password padded or cut to 4 characters, a
 * packet id byte, the command, ETX, and the XOR of every byte after STX written as two hex digits.
 * A reply has the same shape without the password. TReplyCollector gathers incoming bytes into a
 * bounded buffer until such a frame is whole. CheckReply verifies the frame's id and checksum, and
 * the remaining helpers split the inner text into an error code and fields separated by FS.
 */
#include "alfa/alfa_frame.h"

namespace tp::alfa {
namespace {

const char kHex[] = "0123456789ABCDEF";

}  // namespace

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Ids stay within 0x20..0xF0. Starting from 0 gives 1, which is below 0x20, so the first id is
// 0x20. After 0xF0, 0xF1 is too high and the id wraps to 0x20. The result is never 0.
uint8_t NextPacketId(uint8_t Id) {
  const uint8_t next = static_cast<uint8_t>(Id + 1);
  return next < 0x20 || next > 0xF0 ? 0x20 : next;
}

// An XOR of 0x3A is written as "3A", in upper case.
std::string Checksum(std::string_view Bytes) {
  uint8_t x = 0;
  for (char c : Bytes) x ^= static_cast<uint8_t>(c);
  return {kHex[x >> 4], kHex[x & 15]};
}

// "AB" becomes "AB  " and "ABCDEF" becomes "ABCD".
std::string FramePassword(const std::string& Password) {
  std::string p = Password.substr(0, 4);
  p.resize(4, ' ');
  return p;
}

std::string BuildRequestFrame(const std::string& Password, uint8_t Id, const std::string& Command) {
  std::string f(1, kSTX);
  f += FramePassword(Password);
  f += static_cast<char>(Id);
  f += Command;
  f += kETX;
  // The checksum covers password, id, command and ETX, but not the STX.
  f += Checksum(std::string_view(f).substr(1));
  return f;
}

void TReplyCollector::Reset() {
  state_ = Waiting;
  text_.clear();
}

// Complete and Overflow stick until Reset. While waiting, bytes before the first STX are dropped.
// Input beyond kMaxReplyBytes is cut off and counts as Overflow unless the kept part already
// completes the frame.
TReplyCollector::TState TReplyCollector::Feed(std::string_view Bytes) {
  if (state_ == Complete || state_ == Overflow) return state_;
  if (state_ == Waiting) {
    const size_t stx = Bytes.find(kSTX);
    if (stx == std::string_view::npos) return state_;
    Bytes.remove_prefix(stx);
    state_ = Collecting;
  }
  // text_ never grows past kMaxReplyBytes, so room cannot underflow.
  const size_t room = kMaxReplyBytes - text_.size();
  if (Bytes.size() > room) {
    text_.append(Bytes.substr(0, room));
    Check();
    if (state_ != Complete) state_ = Overflow;
    return state_;
  }
  text_.append(Bytes);
  Check();
  return state_;
}

void TReplyCollector::Check() {
  // Positions count from 1 with the STX as 1: the ETX must stand beyond 6.
  const size_t etx = text_.find(kETX);
  if (etx == std::string::npos || etx + 1 <= 6) return;
  // Drops anything after the two checksum characters.
  if (text_.size() > etx + 3) text_.resize(etx + 3);
  // Complete once both checksum characters are present; for example, ETX at index 6 completes the
  // frame at 9 bytes.
  if (text_.size() > 8 && text_.size() == etx + 3) state_ = Complete;
}

TReplyCheck CheckReply(const std::string& Reply, uint8_t Id, std::string* Inner) {
  const size_t stx = Reply.find(kSTX);
  // At least the STX and the id byte must be present.
  if (stx == std::string::npos || Reply.size() < stx + 2) return TReplyCheck::Malformed;
  if (static_cast<uint8_t>(Reply[stx + 1]) != Id) return TReplyCheck::WrongId;
  // The search starts after the id, so an id byte equal to ETX cannot end the frame.
  const size_t etx = Reply.find(kETX, stx + 2);
  if (etx == std::string::npos || Reply.size() < etx + 3) return TReplyCheck::Malformed;
  const int hi = HexDigit(Reply[etx + 1]), lo = HexDigit(Reply[etx + 2]);
  uint8_t x = 0;
  for (size_t i = stx + 1; i <= etx; ++i) x ^= static_cast<uint8_t>(Reply[i]);
  // HexDigit also accepts lower-case checksum digits.
  if (hi < 0 || lo < 0 || ((hi << 4) | lo) != x) return TReplyCheck::BadChecksum;
  if (Inner) *Inner = Reply.substr(stx + 2, etx - stx - 2);
  return TReplyCheck::Ok;
}

// The error code is the third and fourth inner characters read as hex; for example "xx0A" gives
// 10. The result is -1 when there are fewer than 4 characters or a digit is not hex.
int32_t ReplyErrorCode(const std::string& Inner) {
  if (Inner.size() < 4) return -1;
  const int hi = HexDigit(Inner[2]), lo = HexDigit(Inner[3]);
  if (hi < 0 || lo < 0) return -1;
  return (hi << 4) | lo;
}

std::string ReplyData(const std::string& Inner) { return Inner.size() > 4 ? Inner.substr(4) : std::string(); }

// "a<FS><FS>b" gives {"a", "", "b"}. A trailing FS adds no empty field, and empty data gives no
// fields.
std::vector<std::string> SplitFields(const std::string& Data) {
  std::vector<std::string> out;
  if (Data.empty()) return out;
  size_t start = 0;
  while (start < Data.size()) {
    const size_t fs = Data.find(kFS, start);
    if (fs == std::string::npos) {
      out.push_back(Data.substr(start));
      break;
    }
    out.push_back(Data.substr(start, fs - start));
    start = fs + 1;
  }
  return out;
}

// The field must be closed by an FS: "x<FS>y<FS>" gives "y", but "x<FS>y" gives an empty string.
std::string SecondField(const std::string& Data) {
  const size_t first = Data.find(kFS);
  if (first == std::string::npos) return std::string();
  const size_t next = Data.find(kFS, first + 1);
  if (next == std::string::npos) return std::string();
  return Data.substr(first + 1, next - first - 1);
}

// Only bytes below 0x20 change; bytes from 0x80 up are kept because the comparison is unsigned.
std::string CleanField(std::string Text) {
  for (char& c : Text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return Text;
}

std::string BuildReplyFrame(uint8_t Id, const std::string& Inner) {
  std::string f(1, kSTX);
  f += static_cast<char>(Id);
  f += Inner;
  f += kETX;
  f += Checksum(std::string_view(f).substr(1));
  return f;
}

}  // namespace tp::alfa
