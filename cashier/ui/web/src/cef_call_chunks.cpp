#include "web/cef_call_chunks.h"

#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/json_writer.h"
#include "web/page_natives.h"

namespace tp {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void TCefArgMeter::Add(std::string_view text) {
  for (char c : text) {
    if (FEscape >= 2) {
      const int d = HexDigit(c);
      if (d >= 0) {
        FCode = (FCode << 4) | static_cast<unsigned>(d);
        if (++FEscape <= 5) continue;
      }
      // Half of a surrogate pair is two of the character's four bytes.
      FBytes += FCode < 0x80 ? 1 : FCode < 0x800 || (FCode >= 0xD800 && FCode <= 0xDFFF) ? 2 : 3;
      FEscape = 0;
      if (d >= 0) continue;
    } else if (FEscape == 1) {
      FEscape = c == 'u' ? 2 : 0;
      FCode = 0;
      if (FEscape == 0) ++FBytes;
      continue;
    }
    if (c == '\\')
      FEscape = 1;
    else
      ++FBytes;
  }
}

bool CefCallFits(std::string_view name, std::string_view text) {
  TCefArgMeter meter;
  meter.Add(text);
  return meter.Bytes() <= CefCallBound(name);
}

namespace {

// Reads the list item by item, keeping of each only the members the natives
// use; nothing else of the text is built.
class TArgsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TArgsReader(TCefArgs& args) : FArgs(args) {}
  bool Refused() const { return FRefused; }
  bool List() const { return FList; }

  bool null() override { return Value(); }
  bool boolean(bool val) override { return Value(&val); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t& val) override { return Value(nullptr, &val); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_array() override { return Close(); }
  bool key(string_t& val) override {
    if (FDepth == 2) FKey = val.size() == 1 ? val[0] : '\0';
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    FList = false;
    return false;
  }

 private:
  // A value begins at the current depth: an item of the list at depth 1, a
  // member of an item at depth 2 (the last of a repeated name counts).
  bool Value(const bool* flag = nullptr, std::string* text = nullptr) {
    if (FDepth == 0) {
      FList = false;
      return false;
    }
    if (FDepth == 1) return Item();
    if (FDepth == 2 && FInObject) {
      TCefArg& a = FArgs.back();
      const bool on = flag && *flag;
      switch (FKey) {
        case 's': a.Str = text ? std::move(*text) : std::string(); break;
        case 'b': a.Truth = on; break;
        case 'i': a.IsInt = on; break;
        case 't': a.IsString = on; break;
        default: break;
      }
    }
    return true;
  }
  bool Item() {
    if (FArgs.size() >= kCefMaxArgs) {
      FRefused = true;
      return false;
    }
    FArgs.emplace_back();
    return true;
  }
  bool Open(bool array = false) {
    if (FDepth == 0) {
      if (!array) {
        FList = false;
        return false;
      }
      FList = true;
    } else if (!Value()) {
      return false;
    }
    if (++FDepth > kJsonMaxDepth) {
      FRefused = true;
      return false;
    }
    if (FDepth == 2) FInObject = !array;
    FKey = '\0';
    return true;
  }
  bool Close() {
    --FDepth;
    FKey = '\0';
    return true;
  }

  TCefArgs& FArgs;
  int FDepth = 0;
  bool FInObject = false;
  char FKey = '\0';
  bool FList = false;
  bool FRefused = false;
};

// The list in the shape the page's script makes it, read at the speed of a
// copy: objects whose members are "s", "b", "i" and "t" only, each a string,
// true, false or null. Anything else (another shape, a malformed or unusual
// text) is left to the reader above, up to a small call's size: nullopt. A
// report's text of some
// megabytes read a character at a time into a growing buffer held the loop
// for half a second, twice that on a fresh process.
class TScriptListReader {
 public:
  TScriptListReader(const std::string& text, TCefArgs& args) : FText(text), FArgs(args) {}

  // True: read; false: refused (more items than any native takes).
  std::optional<bool> Read() {
    Space();
    if (!Eat('[')) return std::nullopt;
    Space();
    if (Eat(']')) return End();
    for (;;) {
      if (FArgs.size() >= kCefMaxArgs) return false;
      FArgs.emplace_back();
      if (!Item(FArgs.back())) return std::nullopt;
      Space();
      if (Eat(']')) return End();
      if (!Eat(',')) return std::nullopt;
      Space();
    }
  }

 private:
  std::optional<bool> End() {
    Space();
    if (FAt != FText.size()) return std::nullopt;
    return true;
  }
  void Space() {
    while (FAt < FText.size() && (FText[FAt] == ' ' || FText[FAt] == '\t' || FText[FAt] == '\n' || FText[FAt] == '\r'))
      ++FAt;
  }
  bool Eat(char c) {
    if (FAt >= FText.size() || FText[FAt] != c) return false;
    ++FAt;
    return true;
  }
  bool Word(std::string_view w) {
    if (FText.compare(FAt, w.size(), w) != 0) return false;
    FAt += w.size();
    return true;
  }
  bool Item(TCefArg& a) {
    if (!Eat('{')) return false;
    Space();
    if (Eat('}')) return true;
    for (;;) {
      // A member name of one letter, written plainly.
      if (FAt + 3 > FText.size() || FText[FAt] != '"' || FText[FAt + 2] != '"') return false;
      const char key = FText[FAt + 1];
      if (key != 's' && key != 'b' && key != 'i' && key != 't') return false;
      FAt += 3;
      Space();
      if (!Eat(':')) return false;
      Space();
      bool on = false;
      std::string str;
      if (FAt < FText.size() && FText[FAt] == '"') {
        if (!String(str)) return false;
      } else if (Word("true")) {
        on = true;
      } else if (!Word("false") && !Word("null")) {
        return false;
      }
      switch (key) {
        case 's': a.Str = std::move(str); break;
        case 'b': a.Truth = on; break;
        case 'i': a.IsInt = on; break;
        default: a.IsString = on; break;
      }
      Space();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
      Space();
    }
  }
  // Four hexadecimal digits at `at`.
  bool Hex4(std::size_t at, unsigned& code) const {
    if (at + 4 > FText.size()) return false;
    code = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int d = HexDigit(FText[i]);
      if (d < 0) return false;
      code = (code << 4) | static_cast<unsigned>(d);
    }
    return true;
  }
  // The length of a well-formed UTF-8 sequence at `at` (as the JSON reader
  // checks it), 0 when it is not one.
  std::size_t Utf8(std::size_t at) const {
    const auto byte = [&](std::size_t i) {
      return i < FText.size() ? static_cast<unsigned char>(FText[i]) : 0u;
    };
    const unsigned c = byte(at);
    const auto tail = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      const unsigned b = byte(i);
      return b >= lo && b <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return tail(at + 1) ? 2 : 0;
    if (c == 0xE0) return tail(at + 1, 0xA0) && tail(at + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return tail(at + 1) && tail(at + 2) ? 3 : 0;
    if (c == 0xED) return tail(at + 1, 0x80, 0x9F) && tail(at + 2) ? 3 : 0;
    if (c == 0xF0) return tail(at + 1, 0x90) && tail(at + 2) && tail(at + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return tail(at + 1) && tail(at + 2) && tail(at + 3) ? 4 : 0;
    if (c == 0xF4) return tail(at + 1, 0x80, 0x8F) && tail(at + 2) && tail(at + 3) ? 4 : 0;
    return 0;
  }
  static void PutCode(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // A string value: its text decoded into `out` in runs.
  bool String(std::string& out) {
    ++FAt;
    const std::size_t close = FText.find('"', FAt);
    if (close == std::string::npos) return false;
    out.reserve(close - FAt);
    for (;;) {
      std::size_t run = FAt;
      while (run < FText.size()) {
        const unsigned char c = static_cast<unsigned char>(FText[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++run;
          continue;
        }
        const std::size_t n = Utf8(run);
        if (n == 0) return false;
        run += n;
      }
      out.append(FText, FAt, run - FAt);
      FAt = run;
      if (FAt >= FText.size() || static_cast<unsigned char>(FText[FAt]) < 0x20) return false;
      if (FText[FAt] == '"') {
        ++FAt;
        return true;
      }
      // An escape.
      if (FAt + 1 >= FText.size()) return false;
      const char e = FText[FAt + 1];
      FAt += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(FAt, code)) return false;
          FAt += 4;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (FAt + 2 > FText.size() || FText[FAt] != '\\' || FText[FAt + 1] != 'u' || !Hex4(FAt + 2, low) ||
                low < 0xDC00 || low > 0xDFFF)
              return false;
            FAt += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          PutCode(out, code);
          break;
        }
        default: return false;
      }
    }
  }

  const std::string& FText;
  TCefArgs& FArgs;
  std::size_t FAt = 0;
};

}  // namespace

bool CefParseArgs(const std::string& text, TCefArgs& args) {
  args.clear();
  {
    TScriptListReader fast(text, args);
    if (const std::optional<bool> read = fast.Read()) {
      if (!*read) args.clear();
      return *read;
    }
  }
  args.clear();
  // The page's script makes every call in the shape above: a text of
  // another shape is the page's own, and past a small call's size it is
  // refused rather than read a character at a time.
  if (text.size() > kCefSmallCall) return false;
  TArgsReader reader(args);
  nlohmann::json::sax_parse(text, &reader);
  if (reader.Refused()) {
    args.clear();
    return false;
  }
  if (!reader.List()) args.clear();
  return true;
}

std::size_t TCefCallChunks::DefaultMaxBytes() {
  // The page's script escapes a report's quotes and backslashes once more:
  // its text is at most twice what it stands for, and the largest call (a
  // report) fits whole beside a piece of another call.
  return 2 * CefLargestCallBound() + (std::size_t{1} << 20);
}

bool TCefCallChunks::IsCallId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

bool TCefCallChunks::IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool TCefCallChunks::Add(const std::string& id, const std::string& name, const std::string& index,
                         std::string_view data) {
  if (!IsCallId(id)) return false;
  auto it = FCalls.find(id);
  if (it == FCalls.end()) {
    if (!IsPlainName(name)) return false;
    // Refused calls go first, then the oldest.
    while (FCalls.size() >= kMaxCalls) {
      auto oldest = FCalls.begin();
      for (auto c = FCalls.begin(); c != FCalls.end(); ++c)
        if (std::pair(!c->second.Refused, c->second.Order) < std::pair(!oldest->second.Refused, oldest->second.Order))
          oldest = c;
      Drop(oldest);
    }
    it = FCalls.emplace(id, TCall{}).first;
    it->second.Name = name;
    it->second.Order = ++FOrder;
  }
  TCall& call = it->second;
  if (call.Refused) return false;
  // The piece is measured before it is kept.
  TCefArgMeter meter = call.Meter;
  meter.Add(data);
  if (name != call.Name || index != std::to_string(call.Pieces) || meter.Bytes() > CefCallBound(name) ||
      FHeldBytes + data.size() > FMaxBytes) {
    call.Refused = true;
    FHeldBytes -= call.Text.size();
    std::string().swap(call.Text);
    return false;
  }
  call.Meter = meter;
  call.Text.append(data);
  ++call.Pieces;
  FHeldBytes += data.size();
  return true;
}

bool TCefCallChunks::Take(const std::string& id, const std::string& name, const std::string& count, std::string& text) {
  auto it = FCalls.find(id);
  if (it == FCalls.end()) return false;
  const TCall& call = it->second;
  const bool whole = !call.Refused && call.Name == name && std::to_string(call.Pieces) == count;
  FHeldBytes -= call.Text.size();
  if (whole) text = std::move(it->second.Text);
  FCalls.erase(it);
  return whole;
}

void TCefCallChunks::Drop(std::map<std::string, TCall>::iterator it) {
  FHeldBytes -= it->second.Text.size();
  FCalls.erase(it);
}

}  // namespace tp
