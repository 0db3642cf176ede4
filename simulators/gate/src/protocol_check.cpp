/*
 * Checks requests reaching the server. A byte-level scanner enforces compact, member-sorted,
 * ASCII-escaped JSON. Structural checks cover the envelope and each request type on /gate/, the
 * multipart layout on /files/, and the method on plain GETs. Checks append readable violations to
 * a list and keep going, stopping early only where later checks need something that is missing.
 * Need walks dotted member paths and reports missing or mistyped members for the type checks. A
 * process-wide reporter, swapped through SetViolationReporter, receives the violations the server
 * finds.
 */
#include "gate/protocol_check.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>

#include "gate/gate_point.h"
#include "gate/gate_server.h"

namespace tp::sim {
namespace {

// A recursive scanner of the point's JSON writing rules.
class StrictScanner {
 public:
  explicit StrictScanner(const std::string& text) : t_(text) {}

  // A fatal problem ends the scan at once; otherwise the text must be exactly one value, and the
  // notes gathered along the way are returned too.
  std::vector<std::string> Run() {
    if (!Value(0)) return problems_;
    if (pos_ != t_.size()) Fail("text after the JSON value");
    return problems_;
  }

 private:
  // Fatal: records the offset and returns false, which every caller passes up to abandon the scan.
  bool Fail(const std::string& what) {
    problems_.push_back(what + " at offset " + std::to_string(pos_));
    return false;
  }
  // Non-fatal: scanning goes on, and notes stop once 20 problems exist, so a long run of bad bytes
  // cannot flood the list.
  void Note(const std::string& what) {
    if (problems_.size() < 20) problems_.push_back(what + " at offset " + std::to_string(pos_));
  }
  bool At(char c) const { return pos_ < t_.size() && t_[pos_] == c; }

  bool Value(int depth) {
    // Deeper nesting fails instead of recursing further.
    if (depth > 200) return Fail("nesting too deep");
    if (pos_ >= t_.size()) return Fail("unexpected end of the JSON text");
    const char c = t_[pos_];
    // A blank where a value starts breaks compactness, so a leading space fails at offset 0.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return Fail("blank outside a string (not compact)");
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') {
      std::u16string ignored;
      return String(&ignored);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    // Literals match by prefix; in truex, the x is left over and fails at the caller's next check.
    for (const char* word : {"true", "false", "null"}) {
      const std::string w = word;
      if (t_.compare(pos_, w.size(), w) == 0) {
        pos_ += w.size();
        return true;
      }
    }
    return Fail("not a JSON value");
  }

  bool Object(int depth) {
    ++pos_;
    if (At('}')) {
      ++pos_;
      return true;
    }
    std::u16string previous;
    bool first = true;
    for (;;) {
      if (!At('"')) return Fail(At(' ') ? "blank outside a string (not compact)" : "member name expected");
      std::u16string name;
      const std::size_t name_at = pos_;
      if (!String(&name)) return false;
      // Names compare as decoded UTF-16 units and must rise strictly. For {"b":1,"a":2}, the note
      // is 'members out of ascending name order' at offset 7, the quote before a.
      if (!first && !(previous < name)) {
        // The note takes the offending name's offset, then scanning resumes after it.
        const std::size_t keep = pos_;
        pos_ = name_at;
        Note(previous == name ? "repeated member name" : "members out of ascending name order");
        pos_ = keep;
      }
      previous = std::move(name);
      first = false;
      if (!At(':')) return Fail(At(' ') ? "blank outside a string (not compact)" : "':' expected");
      ++pos_;
      if (!Value(depth + 1)) return false;
      if (At(',')) {
        ++pos_;
        continue;
      }
      if (At('}')) {
        ++pos_;
        return true;
      }
      return Fail(At(' ') ? "blank outside a string (not compact)" : "',' or '}' expected");
    }
  }

  bool Array(int depth) {
    ++pos_;
    if (At(']')) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!Value(depth + 1)) return false;
      if (At(',')) {
        ++pos_;
        continue;
      }
      if (At(']')) {
        ++pos_;
        return true;
      }
      return Fail(At(' ') ? "blank outside a string (not compact)" : "',' or ']' expected");
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads a string; `units` gets its UTF-16 code units.
  bool String(std::u16string* units) {
    // Escapes are decoded so that escaped and literal spellings of a name compare equal. A raw
    // control or non-ASCII byte is noted and kept as one unit.
    ++pos_;
    while (pos_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        Note("control character not escaped");
        units->push_back(c);
        ++pos_;
        continue;
      }
      if (c >= 0x80) {
        Note("character outside ASCII not escaped");
        units->push_back(c);
        ++pos_;
        continue;
      }
      if (c != '\\') {
        units->push_back(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= t_.size()) return Fail("unfinished escape");
      const char e = t_[pos_ + 1];
      // Mapping is by position: n sits at index 5 of kShort, so it yields kShortValue[5], a
      // newline.
      static const std::string kShort = "\"\\/bfnrt";
      static const char16_t kShortValue[] = {u'"', u'\\', u'/', u'\b', u'\f', u'\n', u'\r', u'\t'};
      const std::size_t s = kShort.find(e);
      if (s != std::string::npos) {
        units->push_back(kShortValue[s]);
        pos_ += 2;
        continue;
      }
      if (e != 'u') return Fail("unknown escape");
      if (pos_ + 6 > t_.size()) return Fail("unfinished \\u escape");
      int value = 0;
      for (int i = 0; i < 4; ++i) {
        const char h = t_[pos_ + 2 + i];
        const int v = Hex(h);
        if (v < 0) return Fail("bad \\u escape");
        if (h >= 'A' && h <= 'F') Note("upper-case hexadecimal in a \\u escape");
        value = value * 16 + v;
      }
      units->push_back(static_cast<char16_t>(value));
      pos_ += 6;
    }
    return Fail("unfinished string");
  }

  // Follows the JSON number grammar. A lone leading zero ends the integer part, so 01 scans as 0,
  // and the 1 then fails as text after the value or as a missing separator.
  bool Number() {
    const std::size_t start = pos_;
    if (At('-')) ++pos_;
    if (At('0')) {
      ++pos_;
    } else if (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) {
      while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    } else {
      return Fail("bad number");
    }
    if (At('.')) {
      ++pos_;
      if (!(pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_])))) return Fail("bad number");
      while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    }
    if (At('e') || At('E')) {
      ++pos_;
      if (At('+') || At('-')) ++pos_;
      if (!(pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_])))) return Fail("bad number");
      while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    }
    return pos_ > start;
  }

  const std::string& t_;
  std::size_t pos_ = 0;
  std::vector<std::string> problems_;
};

// Lower-cases byte by byte for case-insensitive header comparisons.
std::string CheckLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Adds a violation when `obj` lacks `name` or it is not of the kind.
enum class Kind { String, Integer, Number, Object, Array };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::String: return "a string";
    case Kind::Integer: return "an integer";
    case Kind::Number: return "a number";
    case Kind::Object: return "an object";
    case Kind::Array: return "an array";
  }
  return "";
}

bool IsKind(const nlohmann::json& v, Kind k) {
  switch (k) {
    case Kind::String: return v.is_string();
    case Kind::Integer: return v.is_number_integer();
    case Kind::Number: return v.is_number();
    case Kind::Object: return v.is_object();
    case Kind::Array: return v.is_array();
  }
  return false;
}

// Walks the path one member at a time. For soft.name, a missing soft, a non-object soft and a soft
// without name all report '"soft.name" is missing'. Only a present final value is tested against
// the kind, and where prefixes each message.
void Need(const nlohmann::json& obj, const std::string& path, Kind kind, const std::string& where,
          std::vector<std::string>& out) {
  const nlohmann::json* v = &obj;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!v->is_object() || !v->contains(name)) {
      out.push_back(where + "\"" + path + "\" is missing");
      return;
    }
    v = &(*v)[name];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!IsKind(*v, kind)) out.push_back(where + "\"" + path + "\" is not " + KindName(kind));
}

// Checks the layout only; unlike IsPointTime, the digits are not range-checked.
bool IsDateTime(const std::string& s) {
  // yyyy-mm-dd hh:nn:ss
  static const char kPattern[] = "dddd-dd-dd dd:dd:dd";
  if (s.size() != sizeof kPattern - 1) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kPattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kPattern[i]) return false;
  }
  return true;
}

void CheckPayItem(const nlohmann::json& item, std::size_t index, const std::string& cert_body,
                  std::vector<std::string>& out) {
  // Every message carries the item's index, as in pays[2]: .
  const std::string where = "pays[" + std::to_string(index) + "]: ";
  if (!item.is_object()) {
    out.push_back(where + "not an object");
    return;
  }
  static const std::pair<const char*, Kind> kMembers[] = {
      {"id", Kind::String},           {"receipt", Kind::String},      {"service", Kind::Integer},
      {"acc", Kind::String},          {"date_pay", Kind::String},     {"amount_pl", Kind::Number},
      {"amount_kl", Kind::Number},    {"amount_fee", Kind::Number},   {"encash_guid", Kind::String},
      {"sign", Kind::String},         {"person_id", Kind::String},    {"settlement_account", Kind::String},
      {"receipt_param", Kind::Object}, {"acc_param", Kind::Object}};
  // All 14 listed members are required with their kinds. ofd_info and money_info are the only
  // optional extras, and any other name is reported as unknown.
  for (const auto& [name, kind] : kMembers) Need(item, name, kind, where, out);
  for (const auto& [name, value] : item.items()) {
    bool known = name == "ofd_info" || name == "money_info";
    for (const auto& m : kMembers) known = known || name == m.first;
    if (!known) out.push_back(where + "unknown member \"" + name + "\"");
  }
  if (item.contains("ofd_info") && !item["ofd_info"].is_object()) out.push_back(where + "\"ofd_info\" is not an object");
  if (item.contains("money_info")) {
    // A present money_info must hold both the card total and the card details under
    // cash_info.on_pay.
    Need(item, "money_info.cash_info.on_pay.total_cards", Kind::Number, where, out);
    Need(item, "money_info.cash_info.on_pay.card_info", Kind::Object, where, out);
  }
  if (item.contains("acc_param") && item["acc_param"].is_object() && item["acc_param"].contains("pay_card_info"))
    out.push_back(where + "\"acc_param\" still holds \"pay_card_info\"");
  if (item.contains("date_pay") && item["date_pay"].is_string() && !IsDateTime(item["date_pay"].get<std::string>()))
    out.push_back(where + "\"date_pay\" is not yyyy-mm-dd hh:nn:ss");
  // The sign must equal what PointServer::ExpectedSign gives for this item and the Base64 body of
  // the presented certificate. Without a certificate, that gap is reported instead.
  if (item.contains("sign") && item["sign"].is_string()) {
    const std::string sign = item["sign"].get<std::string>();
    if (cert_body.empty()) out.push_back(where + "no client certificate to check the sign against");
    else if (sign != PointServer::ExpectedSign(item, cert_body))
      out.push_back(where + "the sign does not match the point's certificate");
  }
}

void CheckCheckPays(const nlohmann::json& req, std::vector<std::string>& out) {
  Need(req, "pays", Kind::Array, "", out);
  if (!req.contains("pays") || !req["pays"].is_array()) return;
  const auto& pays = req["pays"];
  // More than 1000 entries is reported once, and every entry is still checked.
  if (pays.size() > 1000) out.push_back("more than 1000 payments asked");
  std::int64_t last = 0;
  for (std::size_t i = 0; i < pays.size(); ++i) {
    const auto& p = pays[i];
    const std::string where = "pays[" + std::to_string(i) + "]: ";
    // Each entry must be exactly one integer server_id. A malformed entry leaves last unchanged,
    // so the order check compares with the previous well-formed id.
    if (!p.is_object() || p.size() != 1 || !p.contains("server_id") || !p["server_id"].is_number_integer()) {
      out.push_back(where + "not {\"server_id\": integer}");
      continue;
    }
    const std::int64_t id = p["server_id"].get<std::int64_t>();
    if (id <= 0) out.push_back(where + "server id not above 0");
    // Equal ids fail too: 5 followed by 5 is not ascending.
    if (i > 0 && id <= last) out.push_back(where + "server ids not ascending");
    last = id;
  }
}

// The length must be a multiple of 4, and '=' may only fill the last two places. An empty string
// passes.
bool IsBase64(const std::string& s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      if (i + 2 < s.size()) return false;
      ++pad;
    } else if (pad > 0 || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
      return false;
    }
  }
  return true;
}

// Exactly size characters, each 0-9 or a-f.
bool IsLowerHex(const std::string& s, std::size_t size) {
  if (s.size() != size) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

// "dd.mm.yyyy hh:nn:ss" with a valid date and time.
bool IsPointTime(const std::string& t) {
  if (t.size() != 19) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Separators sit at indexes 2, 5, 10, 13 and 16, with digits elsewhere. Day must be 1-31,
    // month 1-12, hour under 24, and minute and second under 60; days per month are not checked.
    const char want = i == 2 || i == 5 ? '.' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != want) return false;
  }
  const int day = std::stoi(t.substr(0, 2)), month = std::stoi(t.substr(3, 2));
  return day >= 1 && day <= 31 && month >= 1 && month <= 12 && std::stoi(t.substr(11, 2)) < 24 &&
         std::stoi(t.substr(14, 2)) < 60 && std::stoi(t.substr(17, 2)) < 60;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal digits.
bool IsGuidText(const std::string& t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    // Indexes count from the opening brace, so the dashes after 8, 4, 4 and 4 digits fall at 9,
    // 14, 19 and 24. Lower-case digits fail.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    const char c = t[i];
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// What the other request types carry besides the envelope.
void CheckTypeMembers(const std::string& type, const nlohmann::json& j, std::vector<std::string>& out) {
  // A type with no branch here passes with only the envelope checked.
  if (type == "auth") {
    Need(j, "login", Kind::String, "", out);
    Need(j, "password", Kind::String, "", out);
    if (j.contains("password") && j["password"].is_string() && !IsLowerHex(j["password"].get<std::string>(), 32))
      out.push_back("\"password\" is not 32 lower-case hexadecimal digits");
  } else if (type == "fee") {
    if (j.contains("last_hash")) Need(j, "last_hash", Kind::String, "", out);
  } else if (type == "services") {
    if (j.contains("last_request")) Need(j, "last_request", Kind::String, "", out);
    if (j.contains("hashes_bin")) Need(j, "hashes_bin", Kind::String, "", out);
    if (j.contains("hashes_bin") && j["hashes_bin"].is_string()) {
      const std::string b = j["hashes_bin"].get<std::string>();
      std::size_t pad = 0;
      while (pad < b.size() && b[b.size() - 1 - pad] == '=') ++pad;
      if (!IsBase64(b)) out.push_back("\"hashes_bin\" is not Base64");
      else if ((b.size() / 4 * 3 - pad) % 8 != 0) out.push_back("\"hashes_bin\" is not a list of 8-byte entries");
    }
  } else if (type == "users") {
    if (j.contains("users")) {
      Need(j, "users", Kind::Array, "", out);
      if (j["users"].is_array())
        for (std::size_t i = 0; i < j["users"].size(); ++i) {
          const std::string where = "users[" + std::to_string(i) + "]: ";
          Need(j["users"][i], "id", Kind::Integer, where, out);
          Need(j["users"][i], "login", Kind::String, where, out);
        }
    }
  } else if (type == "cancel_pay") {
    Need(j, "service", Kind::Integer, "", out);
    Need(j, "server_id", Kind::String, "", out);
    Need(j, "point_time", Kind::String, "", out);
    Need(j, "shift_id", Kind::String, "", out);
    // A missing or non-string member reads as empty, which then also fails the format checks
    // below.
    auto text = [&j](const char* name) {
      return j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : std::string();
    };
    const std::string server_id = text("server_id");
    // Must be non-empty and all decimal digits; 12a fails.
    if (server_id.empty() || server_id.find_first_not_of("0123456789") != std::string::npos)
      out.push_back("\"server_id\" [" + server_id + "] is not a transaction number");
    if (!IsPointTime(text("point_time"))) out.push_back("\"point_time\" is not dd.mm.yyyy hh:nn:ss");
    if (!IsGuidText(text("shift_id"))) out.push_back("\"shift_id\" is not a GUID in braces");
  } else if (type == "balance") {
    // The envelope and nothing else.
    static const char* const kEnvelope[] = {"config_name", "person_id", "point_login", "soft", "type"};
    // Any member outside the envelope names is reported by name.
    for (const auto& [name, value] : j.items())
      if (std::find(std::begin(kEnvelope), std::end(kEnvelope), name) == std::end(kEnvelope))
        out.push_back("\"" + name + "\" in a balance request");
  } else if (type == "cash_info") {
    if (j.contains("current_shift")) Need(j, "current_shift", Kind::Object, "", out);
    if (j.contains("shifts")) Need(j, "shifts", Kind::Object, "", out);
    if (j.contains("cashes")) Need(j, "cashes", Kind::Array, "", out);
    if (j.contains("encashes")) Need(j, "encashes", Kind::Array, "", out);
  }
}

// The members every request carries.
void CheckEnvelope(const GateRequest& req, bool files, std::vector<std::string>& out) {
  const nlohmann::json& j = req.json;
  // Every request needs a non-empty string type, plus string point_login, config_name and
  // soft.name.
  Need(j, "type", Kind::String, "", out);
  if (j.contains("type") && j["type"].is_string() && j["type"].get<std::string>().empty())
    out.push_back("\"type\" is empty");
  Need(j, "point_login", Kind::String, "", out);
  // When a client certificate was presented, point_login must equal its common name.
  if (!req.client_cn.empty() && j.contains("point_login") && j["point_login"].is_string() &&
      j["point_login"].get<std::string>() != req.client_cn)
    out.push_back("\"point_login\" [" + j["point_login"].get<std::string>() +
                  "] is not the point of the client certificate [" + req.client_cn + "]");
  Need(j, "config_name", Kind::String, "", out);
  Need(j, "soft.name", Kind::String, "", out);
  // Its presence alone is a violation, whatever its value.
  if (j.contains("connect_timeout")) out.push_back("\"connect_timeout\" reached the server");
  const std::string name = j.contains("soft") && j["soft"].is_object() && j["soft"].contains("name") &&
                                   j["soft"]["name"].is_string()
                               ? j["soft"]["name"].get<std::string>()
                               : std::string();
  // Uploads forbid person_id and need two version strings, a list of string file names and their
  // own fixed soft.name. Gate requests need an integer person_id, the main program version and a
  // different fixed name. A missing name skips the comparison, since Need has already reported it.
  if (files) {
    if (j.contains("person_id")) out.push_back("\"person_id\" in an upload");
    if (!name.empty() && name != "Vantage-6.2") out.push_back("\"soft.name\" is not Vantage-6.2");
    Need(j, "soft.version.kioskview", Kind::String, "", out);
    Need(j, "soft.version.postrelay", Kind::String, "", out);
    Need(j, "files", Kind::Array, "", out);
    if (j.contains("files") && j["files"].is_array())
      for (const auto& f : j["files"])
        if (!f.is_string()) out.push_back("an element of \"files\" is not a string");
  } else {
    Need(j, "person_id", Kind::Integer, "", out);
    if (!name.empty() && name != "Tillpost") out.push_back("\"soft.name\" is not Tillpost");
    Need(j, "soft.version.main_programm", Kind::String, "", out);
  }
}

// Function-local: reporters are set from static initialisers of other files.
std::mutex& ReporterLock() {
  static std::mutex mu;
  return mu;
}
// Built on first use, like ReporterLock.
ViolationReporter& Reporter() {
  static ViolationReporter reporter;
  return reporter;
}

}  // namespace

std::vector<std::string> CheckStrictJson(const std::string& text) { return StrictScanner(text).Run(); }

// Takes the text between the first BEGIN and END CERTIFICATE markers and trims its ends, keeping
// inner line breaks. Missing markers give an empty string.
std::string CertificateBody(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const std::size_t b = pem.find(begin);
  if (b == std::string::npos) return std::string();
  const std::size_t e = pem.find(end, b);
  if (e == std::string::npos) return std::string();
  std::string body = pem.substr(b + begin.size(), e - b - begin.size());
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!body.empty() && blank(body.front())) body.erase(0, 1);
  while (!body.empty() && blank(body.back())) body.pop_back();
  return body;
}

std::vector<std::string> CheckGateRequest(const GateRequest& req) {
  std::vector<std::string> out;
  // A wrong method is reported, and checking continues.
  if (req.method != "POST") out.push_back("method " + req.method + " instead of POST");
  const std::string content_type = CheckLower(req.Header("Content-Type"));
  // Request-Encoding gzip and Content-Type application/gzip must appear together. A body that
  // failed to inflate leaves nothing to check, so checking stops.
  if (CheckLower(req.Header("Request-Encoding")) == "gzip") {
    if (content_type != "application/gzip") out.push_back("Content-Type [" + content_type + "] of a deflated body");
    if (!req.body_ok) {
      out.push_back("the body does not inflate as raw deflate");
      return out;
    }
  } else if (content_type == "application/gzip") {
    out.push_back("Content-Type application/gzip without Request-Encoding");
  }
  // The scan reads the inflated body, so an empty body yields 'unexpected end of the JSON text'.
  const std::vector<std::string> json_problems = CheckStrictJson(req.body);
  for (const auto& p : json_problems) out.push_back("JSON: " + p);
  // The structural checks need an object, so any other body stops after the scanner's findings.
  if (!req.json.is_object()) {
    out.push_back("the body is not a JSON object");
    return out;
  }
  CheckEnvelope(req, false, out);
  // pays and check_pays have their own checks; every other type goes to CheckTypeMembers.
  if (req.type == "pays") {
    Need(req.json, "pays", Kind::Array, "", out);
    if (req.json.contains("pays") && req.json["pays"].is_array())
      for (std::size_t i = 0; i < req.json["pays"].size(); ++i)
        CheckPayItem(req.json["pays"][i], i, req.client_cert_body, out);
  } else if (req.type == "check_pays") {
    CheckCheckPays(req.json, out);
  } else {
    CheckTypeMembers(req.type, req.json, out);
  }
  return out;
}

std::vector<std::string> CheckFilesRequest(const GateRequest& req) {
  std::vector<std::string> out;
  if (req.method != "POST") out.push_back("method " + req.method + " instead of POST");
  const std::string content_type = req.Header("Content-Type");
  const std::string prefix = "multipart/form-data, boundary=";
  // The prefix must match exactly, case included, with a comma rather than a semicolon before
  // boundary.
  if (content_type.rfind(prefix, 0) != 0) {
    out.push_back("Content-Type [" + content_type + "] is not " + prefix + "...");
    return out;
  }
  const std::string boundary = content_type.substr(prefix.size());
  const std::string suffix = "_sender_boundary";
  // The boundary is 38 characters: six dashes, 16 upper-case hex digits at indexes 6 to 21, then
  // the 16-character suffix from index 22.
  bool boundary_ok = boundary.size() == 6 + 16 + suffix.size() && boundary.rfind("------", 0) == 0 &&
                     boundary.compare(22, std::string::npos, suffix) == 0;
  for (std::size_t i = 6; boundary_ok && i < 22; ++i)
    boundary_ok = std::isdigit(static_cast<unsigned char>(boundary[i])) || (boundary[i] >= 'A' && boundary[i] <= 'F');
  if (!boundary_ok) out.push_back("boundary [" + boundary + "] is not ------XXXXXXXXXXXXXXXX_sender_boundary");
  // The JSON part must come first, and its data is what the strict scanner reads.
  if (req.parts.empty() || req.parts[0].name != "JSON") {
    out.push_back("the first part is not the JSON part");
    return out;
  }
  for (const auto& p : CheckStrictJson(req.parts[0].data)) out.push_back("JSON: " + p);
  if (!req.json.is_object()) {
    out.push_back("the JSON part is not a JSON object");
    return out;
  }
  CheckEnvelope(req, true, out);
  for (std::size_t i = 1; i < req.parts.size(); ++i) {
    const auto& part = req.parts[i];
    if (part.disposition.empty() && part.data.empty()) continue;  // the empty part between the delimiters
    if (part.name.rfind("file_", 0) != 0 || part.filename.empty())
      out.push_back("part " + std::to_string(i) + " is not a file part");
    // Compared exactly, case included.
    if (part.content_type != "Application/octet-string")
      out.push_back("part " + std::to_string(i) + " has Content-Type [" + part.content_type + "]");
  }
  return out;
}

// Only the method is checked on / and /ping.php.
std::vector<std::string> CheckPlainGet(const GateRequest& req) {
  std::vector<std::string> out;
  if (req.method != "GET") out.push_back("method " + req.method + " instead of GET on " + req.path);
  return out;
}

// Returns the previous reporter so the caller can restore it.
ViolationReporter SetViolationReporter(ViolationReporter reporter) {
  std::lock_guard<std::mutex> lock(ReporterLock());
  ViolationReporter old = std::move(Reporter());
  Reporter() = std::move(reporter);
  return old;
}

// The reporter is copied under the lock and called outside it, so it may replace the reporter
// itself. With no reporter set, the call does nothing.
void ReportViolation(const std::string& violation) {
  ViolationReporter reporter;
  {
    std::lock_guard<std::mutex> lock(ReporterLock());
    reporter = Reporter();
  }
  if (reporter) reporter(violation);
}

}  // namespace tp::sim
