/*
 * Collects a page call's arguments that arrive in pieces and bounds their size per native.
 * CefCallBound picks a byte limit from the native's name. TCefArgMeter counts, piece by piece, the
 * bytes the JSON text will decode to, so Add can refuse a call as soon as its running total passes
 * that limit or the store's held bytes pass FMaxBytes. Take hands over the joined text only when
 * the name and piece count match, and CefParseArgs turns that text into arguments.
 */
#include "web/cef_call_pieces.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "foundation/json_writer.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_connection.h"

namespace tp {

namespace {

// The list's own marks: brackets, keys and flags of a few arguments.
constexpr std::size_t kListMarks = std::size_t{4} << 10;
constexpr std::size_t kSmallCall = (std::size_t{64} << 10) + kListMarks;
constexpr std::size_t kTextCall = (std::size_t{1} << 20) + kListMarks;
constexpr std::size_t kDocumentCall = (std::size_t{4} << 20) + kListMarks;
constexpr std::size_t kSqlCall = kPageStatementLimit + kPageListLimit + kListMarks;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Exact match over the ten listed names; any other name, such as "GetHomePage", gets kSmallCall.
std::size_t CefCallBound(std::string_view name) {
  static const std::pair<std::string_view, std::size_t> kBounds[] = {
      {"select_from_db_name", kSqlCall},
      {"async_update_db", kSqlCall},
      {"sync_update_db", kSqlCall},
      {"log", kTextCall},
      {"UMarshCardMessage", kTextCall},
      {"save_pay", kDocumentCall},
      {"print_non_fiscal_receipt", kDocumentCall},
      {"create_report", kDocumentCall},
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
      // A short escape such as \n or \" decodes to one byte.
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

// A text that is not an array gives an empty list. Any item that is not an object becomes a
// default argument. "s" is kept only when it is a string, and each flag is set only by a true
// boolean.
TCefArgs CefParseArgs(const std::string& text) {
  TCefArgs args;
  const nlohmann::json list = JsonParse(text);
  if (!list.is_array()) return args;
  for (const auto& item : list) {
    TCefArg a;
    if (item.is_object()) {
      const auto flag = [&](const char* name) {
        const auto it = item.find(name);
        return it != item.end() && it->is_boolean() && it->get<bool>();
      };
      const auto s = item.find("s");
      if (s != item.end() && s->is_string()) a.Str = s->get<std::string>();
      a.Truth = flag("b");
      a.IsInt = flag("i");
      a.IsString = flag("t");
    }
    args.push_back(a);
  }
  return args;
}

bool TCefCallPieces::IsCallId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// The first piece of an unknown id creates the call under its name. Each later piece must carry
// the same name and an index equal to the pieces kept so far ("0", "1", …). When kMaxCalls are
// held, the lowest Order values are evicted first.
bool TCefCallPieces::Add(const std::string& id, const std::string& name, const std::string& index,
                         std::string_view data) {
  if (!IsCallId(id)) return false;
  auto it = FCalls.find(id);
  if (it == FCalls.end()) {
    while (FCalls.size() >= kMaxCalls) {
      auto oldest = FCalls.begin();
      for (auto c = FCalls.begin(); c != FCalls.end(); ++c)
        if (c->second.Order < oldest->second.Order) oldest = c;
      Drop(oldest);
    }
    it = FCalls.emplace(id, TCall{}).first;
    it->second.Name = name;
    it->second.Order = ++FOrder;
  }
  TCall& call = it->second;
  // A refused call stays refused until Take or eviction removes it.
  if (call.Refused) return false;
  // The piece is measured before it is kept.
  TCefArgMeter meter = call.Meter;
  meter.Add(data);
  if (name != call.Name || index != std::to_string(call.Pieces) || meter.Bytes() > CefCallBound(name) ||
      FHeldBytes + data.size() > FMaxBytes) {
    call.Refused = true;
    FHeldBytes -= call.Text.size();
    // Swapping with an empty string frees the capacity as well as the contents.
    std::string().swap(call.Text);
    return false;
  }
  call.Meter = meter;
  call.Text.append(data);
  ++call.Pieces;
  FHeldBytes += data.size();
  return true;
}

bool TCefCallPieces::Take(const std::string& id, const std::string& name, const std::string& count, std::string& text) {
  auto it = FCalls.find(id);
  if (it == FCalls.end()) return false;
  const TCall& call = it->second;
  // The call is erased in every case once it is found; its text is moved out only when it is
  // whole.
  const bool whole = !call.Refused && call.Name == name && std::to_string(call.Pieces) == count;
  FHeldBytes -= call.Text.size();
  if (whole) text = std::move(it->second.Text);
  FCalls.erase(it);
  return whole;
}

void TCefCallPieces::Drop(std::map<std::string, TCall>::iterator it) {
  FHeldBytes -= it->second.Text.size();
  FCalls.erase(it);
}

}  // namespace tp
