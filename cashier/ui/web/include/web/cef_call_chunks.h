#pragma once
// The argument text of a page's native call as it reaches the program: the
// JSON list the injected script makes of the arguments, whole in one request
// or ahead in pieces. Each native takes at most its bound (CefCallBound), so
// a larger call is refused as its pieces arrive, before it is joined or read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "web/cef_processor.h"
#include "web/page_natives.h"

namespace tp {

// Counts the bytes a JSON text stands for once its escapes are read ("\n"
// one byte, "\u0416" two), fed in any cut. The text itself is at most six
// times the count (and five bytes of an unfinished escape).
class TCefArgMeter {
 public:
  void Add(std::string_view text);
  std::size_t Bytes() const { return FBytes; }

 private:
  std::size_t FBytes = 0;
  int FEscape = 0;  // 0 outside an escape, 1 after "\", 2..5 within "\uXXXX"
  unsigned FCode = 0;
};

// Whether a whole argument text fits the native's bound.
bool CefCallFits(std::string_view name, std::string_view text);

// More arguments than any native takes.
inline constexpr std::size_t kCefMaxArgs = 16;

// The arguments of a call from its text, read item by item without building
// the text's tree; anything but a JSON list gives none. False, and none, for
// a list of more than kCefMaxArgs items or nested deeper than kJsonMaxDepth,
// and for a text larger than a small call's bound (CefCallBound of a name
// without a bound of its own) in any shape but the page's script's own.
bool CefParseArgs(const std::string& text, TCefArgs& args);

// The argument texts of unfinished calls, gathered piece by piece. A call
// is refused at the piece that would take it past its native's bound or the
// bytes all unfinished calls may hold, at a piece out of order or for
// another native; its pieces are dropped then, and it stays refused until
// it ends.
class TCefCallChunks {
 public:
  static constexpr std::size_t kMaxCalls = 8;

  // Bytes the pieces of unfinished calls may hold together: by default the
  // largest report in the page's escaping, and a piece more.
  static std::size_t DefaultMaxBytes();
  void SetMaxBytes(std::size_t bytes) { FMaxBytes = bytes; }
  std::size_t MaxBytes() const { return FMaxBytes; }
  std::size_t HeldBytes() const { return FHeldBytes; }

  // Piece `index` ("0", "1", ...) of call `id` (IsCallId) of native `name`
  // (IsPlainName). False when the call is refused. A new call beyond
  // kMaxCalls makes a refused call go, or else the oldest (a page closed in
  // the middle of a call leaves it).
  bool Add(const std::string& id, const std::string& name, const std::string& index, std::string_view data);

  // Ends call `id`: its whole text when it arrived unrefused, for native
  // `name`, in `count` pieces; false otherwise. The call is forgotten.
  bool Take(const std::string& id, const std::string& name, const std::string& count, std::string& text);

  // A call id of the page's script: letters, digits and "-", at most 64.
  static bool IsCallId(std::string_view id);
  // A native's name: letters, digits and "_", at most kMaxName.
  static constexpr std::size_t kMaxName = 64;
  static bool IsPlainName(std::string_view name);

 private:
  struct TCall {
    std::string Name;
    std::string Text;
    std::size_t Pieces = 0;
    TCefArgMeter Meter;
    std::uint64_t Order = 0;
    bool Refused = false;
  };
  void Drop(std::map<std::string, TCall>::iterator it);

  std::map<std::string, TCall> FCalls;  // by call id
  std::size_t FHeldBytes = 0;
  std::size_t FMaxBytes = DefaultMaxBytes();
  std::uint64_t FOrder = 0;
};

}  // namespace tp
