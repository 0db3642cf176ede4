// Scanned bytes through the decoding, the QR parser and the page's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui_core/qr_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = tp::DecodeScan(bytes);
  (void)tp::Utf8Length(text);
  nlohmann::json qr = tp::ParseQRCode(text);
  if (!qr.is_object() || !qr.contains("CodeType")) __builtin_trap();
  (void)tp::EscapeLike(text);
  // The service's parameters come from the same bytes.
  tp::TQRService service{static_cast<std::int64_t>(size % 3), text};
  std::int64_t id = -1;
  const std::string page = tp::QRDublicatPay(std::move(qr), service, &id);
  if (page.empty() || id < 0) __builtin_trap();
  return 0;
}
