#pragma once
// Frames of the Alfa-Project serial protocol, without any port: building a
// request, collecting a reply from the bytes as they arrive, checking it and
// splitting its inner text. Nothing here allocates beyond the reply limit, so
// it takes any bytes a device may send.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tp::alfa {

inline constexpr char kSTX = 0x02;
inline constexpr char kETX = 0x03;
inline constexpr char kENQ = 0x05;
inline constexpr char kACK = 0x06;
inline constexpr char kFS = 0x1C;

// A reply that has not ended by then is cut off.
inline constexpr size_t kMaxReplyBytes = 64 * 1024;

// The value of a hexadecimal digit (either case), -1 for any other character.
int HexDigit(char c);

// The id after Id: 0x20 .. 0xF0, then 0x20 again.
uint8_t NextPacketId(uint8_t Id);
// The XOR of the bytes as two upper-case hexadecimal digits.
std::string Checksum(std::string_view Bytes);
// The password as it goes into a frame: its first 4 characters, blank-padded.
std::string FramePassword(const std::string& Password);
// STX, password (4), id, command, ETX, checksum of everything after the STX.
std::string BuildRequestFrame(const std::string& Password, uint8_t Id, const std::string& Command);

// Collects a reply: bytes before the first STX are dropped; the reply is
// complete two bytes after the first ETX that stands beyond the 6th byte;
// bytes after that are cut off.
class TReplyCollector {
 public:
  enum TState { Waiting, Collecting, Complete, Overflow };

  // Takes bytes; answers the state after them.
  TState Feed(std::string_view Bytes);
  TState State() const { return state_; }
  // From the STX on.
  const std::string& Text() const { return text_; }
  void Reset();

 private:
  void Check();

  TState state_ = Waiting;
  std::string text_;
};

enum class TReplyCheck { Ok, Malformed, WrongId, BadChecksum };

// Checks a complete reply (from its STX) against the request's id and gives
// its inner text (between the id and the ETX).
TReplyCheck CheckReply(const std::string& Reply, uint8_t Id, std::string* Inner);

// The register's error code: characters 3 and 4 of the inner text as a
// hexadecimal number; -1 when they are no number. The caller refuses an
// inner text shorter than 2 characters.
int32_t ReplyErrorCode(const std::string& Inner);
// The data part: the inner text from its 5th character on.
std::string ReplyData(const std::string& Inner);
// Fields of a data part split at FS; a trailing FS makes no empty last field.
std::vector<std::string> SplitFields(const std::string& Data);
// The text after the first FS up to the next one; empty when either is missing.
std::string SecondField(const std::string& Data);

// Control characters (below 0x20) of a text field become blanks, so a field
// can never carry a separator or a frame byte.
std::string CleanField(std::string Text);

// A reply frame as a device builds it (for stand-ins and tests): STX, id,
// Inner, ETX, checksum of everything after the STX.
std::string BuildReplyFrame(uint8_t Id, const std::string& Inner);

}  // namespace tp::alfa
