// libFuzzer target: the argument pieces of the pages' native calls, in any
// order and any cut, as a page may send them. The first byte sets what the
// unfinished calls may hold; the rest are records split at NUL bytes, each
// record's first byte picking a call, a native and what is done, the rest
// its text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "web/cef_call_chunks.h"

namespace {

// What the gatherer was given of one call.
struct Sent {
  std::string name;
  std::string text;
  std::size_t pieces = 0;
  bool refused = false;
  bool held = false;  // the gatherer has the call
  std::uint64_t order = 0;
};

std::size_t Metered(const std::string& text) {
  tp::TCefArgMeter meter;
  meter.Add(text);
  return meter.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kNames[] = {"log", "save_pay", "async_update_db", "validFile", "soft_version", "x y"};
  tp::TCefCallChunks pieces;
  pieces.SetMaxBytes((std::size_t{data[0]} + 1) * 64);
  std::map<std::string, Sent> sent;
  std::uint64_t order = 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t start = 0; start < rest.size();) {
    std::size_t end = rest.find('\0', start);
    if (end == std::string::npos) end = rest.size();
    const std::string record = rest.substr(start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    const auto b = static_cast<unsigned char>(record[0]);
    const std::string text = record.substr(1);
    const std::string id = (b & 1) ? "c-" + std::to_string(b & 15) : std::string("c/") + char('0' + (b & 15));
    const std::string name = kNames[(b >> 4) % 6];
    Sent& s = sent[id];
    switch (b >> 6) {
      case 0:
      case 1: {
        const std::string index = (b & 2) ? std::to_string(s.pieces) : text.substr(0, 2);
        if ((b & 1) && name != "x y" && !s.held) {
          // A new call: room is made by dropping a refused call, or else the oldest.
          std::size_t held = 0;
          for (const auto& [k, v] : sent) held += v.held;
          while (held-- >= tp::TCefCallChunks::kMaxCalls) {
            auto gone = sent.end();
            for (auto it = sent.begin(); it != sent.end(); ++it)
              if (it->second.held && (gone == sent.end() || std::pair(!it->second.refused, it->second.order) <
                                                                std::pair(!gone->second.refused, gone->second.order)))
                gone = it;
            sent.erase(gone);
          }
          s = Sent{};
          s.name = name;
          s.held = true;
          s.order = ++order;
        }
        if (pieces.Add(id, name, index, text)) {
          if (s.refused || !s.held) __builtin_trap();
          s.text += text;
          ++s.pieces;
        } else {
          s.refused = true;
        }
        break;
      }
      case 2: {
        std::string whole;
        const std::string count = (b & 2) ? std::to_string(s.pieces) : text.substr(0, 2);
        if (pieces.Take(id, name, count, whole)) {
          // Only what was given, whole, for its own native and within its bound.
          if (s.refused || whole != s.text || name != s.name || Metered(whole) > tp::CefCallBound(name))
            __builtin_trap();
          tp::TCefArgs args;
          if (tp::CefParseArgs(whole, args) ? args.size() > tp::kCefMaxArgs : !args.empty()) __builtin_trap();
        }
        sent.erase(id);
        break;
      }
      default: {
        // The meter gives one count in any cut, and never less than a sixth of the text.
        const std::size_t cut = text.empty() ? 0 : b % text.size();
        tp::TCefArgMeter meter;
        meter.Add(std::string_view(text).substr(0, cut));
        meter.Add(std::string_view(text).substr(cut));
        if (meter.Bytes() != Metered(text) || meter.Bytes() > text.size() || text.size() > 6 * meter.Bytes() + 5)
          __builtin_trap();
        tp::TCefArgs args;
        if (tp::CefCallFits(name, text) &&
            (tp::CefParseArgs(text, args) ? args.size() > tp::kCefMaxArgs : !args.empty()))
          __builtin_trap();
        break;
      }
    }
    if (pieces.HeldBytes() > pieces.MaxBytes()) __builtin_trap();
  }
  return 0;
}
