// The notification connection's input from arbitrary bytes, as the client
// reads it: the compressed stream inflated under an output limit, cut into
// frames, each message's text read as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "printgate/fiscal_frame.h"
#include "printgate/fiscal_json.h"
#include "printgate/zlib_stream.h"

using namespace tp::printgate;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Bit 0: the input is the wire's bytes as they are, else packed here first
  // (so the frames behind the compression are reached).
  const bool wire_given = data[0] & 1;
  const std::int32_t cap = data[0] & 2 ? 64 : kMaxFrameLength;
  const std::size_t limit = 1 + static_cast<std::size_t>(data[1]) * 97;
  const std::size_t piece = 1 + data[2] % 61;
  const std::string plain(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string wire;
  if (wire_given) {
    wire = plain;
  } else {
    TDeflateStream deflate(9);
    for (std::size_t at = 0; at < plain.size(); at += piece) wire += deflate.Write(plain.substr(at, piece));
  }
  TInflateStream inflate;
  TFrameReader reader(cap);
  std::string inflated;
  bool frames_failed = false;
  try {
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      const std::string chunk = wire.substr(at, piece);
      bool first = true;
      while (first || inflate.HasPending()) {
        const std::string out = first ? inflate.Feed(chunk.data(), chunk.size(), limit) : inflate.Feed(nullptr, 0, limit);
        first = false;
        Check(out.size() <= limit);
        inflated += out;
        if (frames_failed) continue;
        reader.Feed(out);
        try {
          TFrame f;
          while (reader.Next(f)) {
            Check(f.kind != TFrame::Message || f.length <= cap);
            if (f.kind == TFrame::Message && f.length > 0) {
              try {
                (void)ParseFiscalJson(f.payload);
              } catch (const std::runtime_error&) {
                // Not JSON: the client closes the link.
              }
            }
          }
        } catch (const EFrameError&) {
          frames_failed = true;
        }
      }
    }
  } catch (const EZlibError&) {
    // A broken stream closes the link.
    Check(wire_given);
    return 0;
  }
  // What was packed here comes back whole, whatever the limit.
  if (!wire_given) Check(inflated == plain);
  return 0;
}
