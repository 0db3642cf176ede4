// Frames of the fiscal server's connections from arbitrary bytes, fed in
// pieces whose sizes come from the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "printgate/fiscal_frame.h"

using tp::printgate::EFrameError;
using tp::printgate::TFrame;
using tp::printgate::TFrameReader;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A small cap so the length checks are reached with short inputs too.
  const std::int32_t cap = data[0] % 2 ? 64 : tp::printgate::kMaxFrameLength;
  TFrameReader reader(cap);
  std::size_t pos = 1;
  std::size_t fed = 0, consumed = 0;
  try {
    while (pos < size) {
      const std::size_t piece = 1 + data[pos] % 17;
      const std::size_t n = piece < size - pos ? piece : size - pos;
      reader.Feed(reinterpret_cast<const char*>(data + pos), n);
      fed += n;
      pos += n;
      TFrame f;
      while (reader.Next(f)) {
        if (f.kind == TFrame::Heartbeat) {
          Check(f.type == 0x01 && f.payload.empty());
          consumed += 1;
        } else if (f.kind == TFrame::Message) {
          Check(f.type == 0x02 && f.length <= cap);
          Check(f.length > 0 ? f.payload.size() == static_cast<std::size_t>(f.length) : f.payload.empty());
          // The frame written again reads back the same.
          TFrameReader again;
          again.Feed(tp::printgate::EncodeMessageFrame(f.payload));
          TFrame g;
          Check(again.Next(g) && g.kind == TFrame::Message && g.payload == f.payload && again.Pending() == 0);
          consumed += 5 + f.payload.size();
        } else {
          Check(f.type != 0x01 && f.type != 0x02);
          consumed += 1;
        }
      }
      Check(reader.Pending() == fed - consumed);
    }
    const int peek = reader.Peek();
    Check(peek == (reader.Pending() ? peek : -1));
    const std::string rest = reader.TakeAll();
    Check(rest.size() == fed - consumed && reader.Pending() == 0);
  } catch (const EFrameError&) {
    // A length above the cap.
  }
  return 0;
}
