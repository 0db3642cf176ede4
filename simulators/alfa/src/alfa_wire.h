#pragma once
// The register's side of the Alfa-Project serial line: reads request frames
// off the byte stream and writes reply frames. Strict: everything a real
// register would choke on is reported as a violation.
//
// Request: STX, password (4), packet id (0x20..0xF0), command text, ETX,
//          two upper-case hex digits of the XOR of the bytes password..ETX.
// Reply:   STX, packet id, inner text, ETX, checksum over id..ETX.
// Presence check: ENQ outside a frame, answered by ACK.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tp::sim::alfawire {

inline constexpr char kSTX = 0x02;
inline constexpr char kETX = 0x03;
inline constexpr char kENQ = 0x05;
inline constexpr char kACK = 0x06;
inline constexpr char kFS = 0x1C;

// Two upper-case hex digits of the XOR of the bytes.
std::string Checksum(std::string_view bytes);

// STX, id, inner, ETX, checksum.
std::string BuildReply(uint8_t id, std::string_view inner);

// The id after this one in the range 0x20..0xF0.
uint8_t NextPacketId(uint8_t id);

// A request frame taken apart.
struct TRequest {
  std::string password;             // 4 bytes as sent
  uint8_t id = 0;
  std::string code;                 // two characters
  std::vector<std::string> fields;  // raw bytes of each field, without FS
  bool checksum_ok = false;
  std::vector<std::string> violations;  // what is wrong with an otherwise readable frame
};

struct TWireEvent {
  enum Kind {
    Ping,     // ENQ
    Request,  // a whole frame; `request` holds it
    Broken,   // a frame that cannot be served; `violation` says why
    Stray,    // bytes outside any frame; `violation` says how many
  };
  Kind kind = Ping;
  TRequest request;
  std::string violation;
};

class TRequestReader {
 public:
  // Consumes bytes as they come off the line, in pieces of any size.
  void Feed(std::string_view bytes, std::vector<TWireEvent>* out);
  // The line paused: reports the bytes outside a frame seen so far as one run.
  void Pause(std::vector<TWireEvent>* out) { FlushStray(out); }
  // A frame has started and not ended yet.
  bool InFrame() const { return in_frame_; }
  // The line went quiet in the middle of a frame: reports and drops it.
  void Abandon(std::vector<TWireEvent>* out);

 private:
  void Finish(std::vector<TWireEvent>* out);
  void FlushStray(std::vector<TWireEvent>* out);

  bool in_frame_ = false;
  std::string frame_;     // from the STX on
  size_t etx_ = 0;        // position of the ETX in frame_, 0 while none
  size_t stray_ = 0;
};

// Takes one whole frame (STX .. checksum) apart.
TWireEvent ParseFrame(std::string_view frame);

}  // namespace tp::sim::alfawire
