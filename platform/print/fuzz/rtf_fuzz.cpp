// libFuzzer target of the rich-text reader: any bytes, no crash, no
// undefined behaviour, and every paragraph's runs carry text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "print/rtf_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string rtf(reinterpret_cast<const char*>(data), size);
  for (const tp::TRtfParagraph& p : tp::ParseRtf(rtf)) {
    for (const tp::TRtfRun& r : p.Runs)
      if (r.Text.empty()) std::abort();
    (void)p.HalfPoints();
  }
  return 0;
}
