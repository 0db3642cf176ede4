/*
 * Turns raw scanner bytes into text, and that text into a JSON object of key-value fields. It also
 * builds the request body for a repeat pay by QR code. DecodeScan trims the scan and re-encodes
 * "ST0001"-prefixed text by its encoding digit. ParseQRCode splits the text on '|' and line breaks
 * into a code type and key=value pairs. QRDublicatPay cuts the account to a length set in the
 * service's parameters and wraps the fields together with the service id.
 */
#include "ui_core/qr_code.h"

#include <vector>

#include "foundation/json_writer.h"
#include "platform/codepage.h"

namespace tp {

std::string TrimScan(const std::string& bytes) {
  // Every byte at or below space, control characters included, is trimmed from both ends; an
  // all-blank input gives an empty string.
  std::size_t b = 0, e = bytes.size();
  while (b < e && static_cast<unsigned char>(bytes[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(bytes[e - 1]) <= ' ') --e;
  return bytes.substr(b, e - b);
}

std::size_t Utf8Length(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string DecodeScan(const std::string& bytes) {
  const std::string text = TrimScan(bytes);
  if (text.size() >= 7 && (text[0] == 'S' || text[0] == 's') && (text[1] == 'T' || text[1] == 't') &&
      text.compare(2, 4, "0001") == 0) {
    // The prefix is matched case-insensitively; the seventh character picks the source encoding,
    // with '1' and '3' converted to UTF-8 and any other value returned as is.
    if (text[6] == '1') return platform::AnsiToUtf8(text);
    if (text[6] == '3') return platform::Koi8rToUtf8(text);
  }
  return text;
}

nlohmann::json ParseQRCode(const std::string& text) {
  // Only ASCII letters are lowered, so keys and values both come out lower case while non-ASCII
  // bytes are left unchanged.
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<std::string> lines;
  std::string line;
  // Runs one step past the end with a virtual newline so the last field is flushed; a trailing
  // separator therefore adds one extra empty field.
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    const char c = i < lower.size() ? lower[i] : '\n';
    if (c == '|' || c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
      // CR LF is one break.
      if (c == '\r' && i + 1 < lower.size() && lower[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  nlohmann::json qr = nlohmann::json::object();
  // The first field is the code type. Each later field is split at its first '=', so values may
  // contain '='. Fields without '=' are dropped, and a repeated key overwrites the earlier value.
  qr["CodeType"] = lines.empty() ? std::string() : lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t eq = lines[i].find('=');
    if (eq == std::string::npos) continue;
    qr[lines[i].substr(0, eq)] = lines[i].substr(eq + 1);
  }
  return qr;
}

std::string EscapeLike(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each backslash, percent sign and underscore gets a backslash in front of it: "a_b%" becomes
    // "a\_b\%".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string QRDublicatPay(nlohmann::json qr, const TQRService& service, std::int64_t* page_id) {
  const std::int64_t n = JsonGetInt(JsonParse(service.ParamsJson), "qr_barcode_params.qr_acc_length", 0);
  if (n > 0) {
    const std::string acc = JsonGetString(qr, "persacc");
    // The last n characters, counted in UTF-8 characters.
    std::size_t start = acc.size();
    // Walks back from the end and counts one character at each lead byte; with n=3 and "ab12" the
    // result is "b12". An account with fewer characters than n is kept whole.
    for (std::int64_t left = n; start > 0 && left > 0;) {
      --start;
      if ((static_cast<unsigned char>(acc[start]) & 0xC0) != 0x80) --left;
    }
    qr["persacc"] = acc.substr(start);
  }
  // A service id of 1 is both sent and reported back as 0.
  const std::int64_t id = service.Id == 1 ? 0 : service.Id;
  if (page_id) *page_id = id;
  nlohmann::json doc = nlohmann::json::object();
  doc["qr_barcode"] = std::move(qr);
  // The id goes out as a string, with keys ordered by name.
  doc["service_id"] = std::to_string(id);
  return JsonWrite(doc, JsonOrder::Name, false, true);
}

}  // namespace tp
