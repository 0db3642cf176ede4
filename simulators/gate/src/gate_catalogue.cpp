/*
 * Serves the "services" and "fee" requests from catalogue data held in mutex-guarded state that
 * all copies of a GateCatalogue share. For services, the client's "hashes_bin" is decoded into a
 * map from id to 8 hex digits. Each service, category or subcategory whose id is absent from that
 * map, or whose hash prefix differs, is sent; the remaining sections are sent whole. For fee, the
 * stored fee data is sent with rc 1 unless the client's last_hash equals the stored fee hash,
 * which gives rc 0 alone.
 */
#include "gate/gate_catalogue.h"

#include <openssl/evp.h>

#include <cstdio>

namespace tp::sim {
namespace {

using nlohmann::json;

// Compares with DecodeHashesBin's lower-case hex, so only A–F are folded. "ABCDEF0123" gives
// "abcdef01".
std::string Digest8(const std::string& hash) {
  std::string d;
  for (char c : hash.substr(0, 8)) d += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return d;
}

// A string is returned as is and null as empty; anything else is serialized, so the number 42
// becomes "42".
std::string CatalogueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();
}

// The elements whose hash the point does not hold.
json Missing(const json& elements, const std::map<std::int32_t, std::string>& held) {
  json out = json::array();
  for (const json& e : elements) {
    // Elements that are not objects are always sent.
    if (!e.is_object()) {
      out.push_back(e);
      continue;
    }
    const std::string id_text = e.contains("id") ? CatalogueText(e["id"]) : std::string();
    char* end = nullptr;
    // The id counts only when the whole text is decimal, so "12a" or an empty id finds no entry
    // and the element is sent.
    const long long id = std::strtoll(id_text.c_str(), &end, 10);
    auto it = (end && *end == '\0' && !id_text.empty()) ? held.find(static_cast<std::int32_t>(id)) : held.end();
    const std::string hash = e.contains("hash") ? CatalogueText(e["hash"]) : std::string();
    if (it == held.end() || hash.empty() || it->second != Digest8(hash)) out.push_back(e);
  }
  return out;
}

}  // namespace

void GateCatalogue::SetData(CatalogueData data) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->data = std::move(data);
}

CatalogueData GateCatalogue::Data() const {
  std::lock_guard<std::mutex> lock(state_->lock);
  return state_->data;
}

void GateCatalogue::Attach(GateServer& server) const {
  // The handlers hold a copy that shares state_, so they keep working after this object goes, and
  // data set later with SetData is what they serve.
  const GateCatalogue self = *this;  // shares the state
  server.On("services", [self](const GateRequest& r) { return GateReply::Json(self.ServicesReply(r.json)); });
  server.On("fee", [self](const GateRequest& r) { return GateReply::Json(self.FeeReply(r.json)); });
}

std::map<std::int32_t, std::string> GateCatalogue::DecodeHashesBin(const std::string& base64) {
  std::map<std::int32_t, std::string> out;
  // An empty or badly sized string gives an empty map, so every element is sent.
  if (base64.empty() || base64.size() % 4 != 0) return out;
  std::string bytes(base64.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped for each trailing '='.
  // For example, 12 characters ending "==" report 9 bytes, trimmed to 7.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  if (n < 0) return out;
  std::size_t size = static_cast<std::size_t>(n);
  if (base64.back() == '=') --size;
  if (base64.size() >= 2 && base64[base64.size() - 2] == '=') --size;
  // Each 8-byte record holds a little-endian 32-bit id and then 4 hash bytes written as 8 hex
  // digits. Bytes 2A 00 00 00 DE AD BE EF give id 42 → "deadbeef". A trailing partial record is
  // ignored, and for a repeated id the later record wins.
  for (std::size_t p = 0; p + 8 <= size; p += 8) {
    std::uint32_t id = 0;
    for (int i = 3; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(bytes[p + static_cast<std::size_t>(i)]);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", static_cast<unsigned char>(bytes[p + 4]),
                  static_cast<unsigned char>(bytes[p + 5]), static_cast<unsigned char>(bytes[p + 6]),
                  static_cast<unsigned char>(bytes[p + 7]));
    out[static_cast<std::int32_t>(id)] = hex;
  }
  return out;
}

json GateCatalogue::ServicesReply(const json& request) const {
  // One snapshot taken under the lock keeps the reply consistent while SetData runs elsewhere.
  const CatalogueData d = Data();
  const std::string bin =
      request.is_object() && request.contains("hashes_bin") ? CatalogueText(request["hashes_bin"]) : "";
  const auto held = DecodeHashesBin(bin);
  json reply = json::object();
  reply["rc"] = 0;
  reply["services"] = Missing(d.services, held);
  reply["categories"] = Missing(d.categories, held);
  reply["subcategories"] = Missing(d.subcategories, held);
  reply["templates"] = d.templates;
  reply["urls"] = d.urls;
  reply["fees"] = d.fees;
  reply["for_delete"] = d.for_delete;
  reply["hash"] = d.hash;
  reply["last_request"] = d.last_request;
  return reply;
}

json GateCatalogue::FeeReply(const json& request) const {
  const CatalogueData d = Data();
  const std::string last =
      request.is_object() && request.contains("last_hash") ? CatalogueText(request["last_hash"]) : "";
  if (last == d.fee_hash) return json{{"rc", 0}};
  return json{{"rc", 1}, {"fee_params", d.fee_params}, {"top_buttons", d.top_buttons}, {"hash", d.fee_hash}};
}

}  // namespace tp::sim
