#include "web/cef_call_chunks.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "foundation/json_writer.h"
#include "foundation/query_json.h"
#include "page_sql/page_confinement.h"

namespace tp {

namespace {

// The list's own marks: brackets, keys and flags of a few arguments.
constexpr std::size_t kListMarks = std::size_t{4} << 10;
constexpr std::size_t kSmallCall = (std::size_t{64} << 10) + kListMarks;
constexpr std::size_t kTextCall = (std::size_t{1} << 20) + kListMarks;
constexpr std::size_t kDocumentCall = (std::size_t{4} << 20) + kListMarks;
constexpr std::size_t kSqlCall = kPageStatementLimit + kPageListLimit + kListMarks;
// A report carries the rows a page read, up to kPageResultLimit, and its own
// marks around them.
constexpr std::size_t kReportCall = kPageResultLimit + (std::size_t{1} << 20) + kListMarks;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t CefCallBound(std::string_view name) {
  static const std::pair<std::string_view, std::size_t> kBounds[] = {
      {"select_from_db_name", kSqlCall},
      {"async_update_db", kSqlCall},
      {"sync_update_db", kSqlCall},
      {"log", kTextCall},
      {"UMarshCardMessage", kTextCall},
      {"save_pay", kDocumentCall},
      {"print_non_fiscal_receipt", kDocumentCall},
      {"create_report", kReportCall},
      {"http_request", kDocumentCall},
      {"iconv", kDocumentCall},
  };
  for (const auto& [n, bytes] : kBounds)
    if (n == name) return bytes;
  return kSmallCall;
}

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

}  // namespace

bool CefParseArgs(const std::string& text, TCefArgs& args) {
  args.clear();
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
  // its text is at most twice what it stands for, and the largest report
  // fits whole beside a piece of another call.
  return 2 * kReportCall + (std::size_t{1} << 20);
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
