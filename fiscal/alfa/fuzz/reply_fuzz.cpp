// The reply side of the Alfa-Project protocol under libFuzzer: collecting a
// reply from chunks, checking it, splitting its fields, and the archive
// documents it may carry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "alfa/alfa_frame.h"
#include "alfa/fn_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t id = data[0];
  const size_t chunk = data[1] % 16 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  tp::alfa::TReplyCollector collector;
  for (size_t at = 0; at < bytes.size() && collector.State() != tp::alfa::TReplyCollector::Complete; at += chunk)
    collector.Feed(bytes.substr(at, chunk));
  if (collector.Text().size() > tp::alfa::kMaxReplyBytes) __builtin_trap();

  std::string inner;
  const std::string whole(bytes);
  if (tp::alfa::CheckReply(whole, id, &inner) == tp::alfa::TReplyCheck::Ok) {
    (void)tp::alfa::ReplyErrorCode(inner);
    const std::string payload = tp::alfa::ReplyData(inner);
    const auto fields = tp::alfa::SplitFields(payload);
    (void)tp::alfa::SecondField(payload);
    // A BB answer: type in field 1, the document as hexadecimal text in field 3.
    if (fields.size() >= 3) {
      tp::alfa::TFNData doc;
      doc.GetDocumentData(static_cast<uint8_t>(fields[0].empty() ? 0 : fields[0][0]), fields[2]);
    }
  }
  tp::alfa::TFNData raw;
  raw.GetDocumentData(id, data + 2, size - 2);
  (void)raw.TLVDocTypeStr();
  return 0;
}
