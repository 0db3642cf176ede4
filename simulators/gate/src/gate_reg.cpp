/*
 * Simulates the point registration service under "/reg/". Each request is checked against the
 * protocol's strict form; point_param is answered with the point's certificate subject, and the
 * CSR of point_register is signed by the server's CA. Points are stored under upper-cased logins
 * together with their one-time passwords. A successful issue clears the password, stores the PEM
 * and calls the on_issued handler outside the lock. Breaches of form are recorded and answered rc
 * -2; an unknown login or a wrong password gets rc -3, and a password that is not set gets rc -6,
 * and none of these are recorded.
 */
#include "gate/gate_reg.h"

#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "wire.h"

namespace tp::sim {
namespace {

// Upper-casing the keys makes login lookup ignore ASCII case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The subject members of "point_param" with the names of the request's entries.
struct SubjectField {
  const char* member;
  int nid;
};
// The table's order is the order the CSR subject must follow. A member the point's subject lacks
// is skipped, and the CSR must then lack it too.
const SubjectField kSubject[] = {
    {"CountryName", NID_countryName},           {"StateOrProvinceName", NID_stateOrProvinceName},
    {"LocalityName", NID_localityName},         {"OrganizationName", NID_organizationName},
    {"OrganizationalUnitName", NID_organizationalUnitName}, {"CommonName", NID_commonName},
    {"EmailAddress", NID_pkcs9_emailAddress},
};

// Converts the ASN.1 time, taken as UTC, to local "dd.mm.yyyy hh:mm:ss". A null or unreadable time
// gives "".
std::string LocalText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::string();
  const std::time_t utc = timegm(&tm);
  std::tm lt{};
  localtime_r(&utc, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &lt);
  return buf;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};

// Returns null for a PEM that does not parse. The error queue is cleared so later OpenSSL calls do
// not see a stale error.
std::unique_ptr<X509_REQ, ReqFree> RegReadRequest(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* r = b ? PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  ERR_clear_error();
  return std::unique_ptr<X509_REQ, ReqFree>(r);
}

// What is wrong with a certificate request for `point`; empty when nothing.
std::string CheckRequest(X509_REQ* req, const RegPoint& point) {
  // The checks run in order: RSA key, at least 2048 bits, the request's own signature, SHA-256,
  // then the subject. The first failure is returned.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return "the request's key is not RSA";
  if (EVP_PKEY_get_bits(key) < 2048) return "the request's RSA key is shorter than 2048 bits";
  if (X509_REQ_verify(req, key) != 1) {
    ERR_clear_error();
    return "the request's signature does not verify";
  }
  if (X509_REQ_get_signature_nid(req) != NID_sha256WithRSAEncryption) return "the request is not signed with SHA-256";
  X509_NAME* name = X509_REQ_get_subject_name(req);
  int index = 0;
  // Each member the point has must be the next subject entry, with the matching NID, a UTF8String
  // type and an exact value. A point with only CountryName and CommonName needs exactly C and then
  // CN.
  for (const auto& f : kSubject) {
    if (!point.subject.contains(f.member)) continue;
    if (index >= X509_NAME_entry_count(name)) return std::string("the request's subject lacks ") + f.member;
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, index++);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != f.nid)
      return std::string("the request's subject entry ") + std::to_string(index) + " is not " + f.member;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    if (ASN1_STRING_type(data) != V_ASN1_UTF8STRING) return std::string(f.member) + " is not a UTF-8 string";
    const std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                            static_cast<std::size_t>(ASN1_STRING_length(data)));
    if (value != point.subject.value(f.member, std::string()))
      return std::string(f.member) + " of the request differs from the point's";
  }
  if (index != X509_NAME_entry_count(name)) return "the request's subject has extra entries";
  return std::string();
}

}  // namespace

// The certificate subject's CommonName is the login itself.
RegPoint DemoRegPoint(const std::string& login, const std::string& one_time_pass) {
  RegPoint p;
  p.login = login;
  p.one_time_pass = one_time_pass;
  p.subject = {{"CountryName", "RU"},
               {"StateOrProvinceName", "Московская область"},
               {"LocalityName", "Подольск"},
               {"OrganizationName", "ООО «Демо Агент»"},
               {"OrganizationalUnitName", "Точки приема платежей"},
               {"CommonName", login},
               {"EmailAddress", "point@demo.example"}};
  p.point_id = "1001";
  p.point_name = "Демо-касса";
  p.point_address = "г. Подольск, ул. Демонстрационная, 1";
  p.agent_name = "ООО «Демо Агент»";
  p.agent_doc = "Д-2026/17";
  return p;
}

void RegService::Install(GateServer& server) {
  // The server pointer is kept because issuing a certificate needs the server's CA.
  const GateServer* s = &server;
  server.On("/reg/", [this, s](const GateRequest& r) { return Handle(*s, r); });
}

void RegService::SetPoint(RegPoint point) {
  std::lock_guard lock(mu_);
  const std::string key = Upper(point.login);
  points_[key] = std::move(point);
}

void RegService::SetOnIssued(std::function<void(const std::string&, const std::string&)> handler) {
  std::lock_guard lock(mu_);
  on_issued_ = std::move(handler);
}

std::vector<std::string> RegService::Violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

std::string RegService::IssuedCertificate(const std::string& login) const {
  std::lock_guard lock(mu_);
  auto it = issued_.find(Upper(login));
  return it == issued_.end() ? std::string() : it->second;
}

// Returns the text between the first BEGIN and END markers, trimmed of spaces and control bytes at
// both ends; inner line breaks stay. Without both markers the result is "".
std::string RegService::CertificateBody(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const std::size_t b = pem.find(begin);
  if (b == std::string::npos) return std::string();
  const std::size_t e = pem.find(end, b + begin.size());
  if (e == std::string::npos) return std::string();
  std::string body = pem.substr(b + begin.size(), e - b - begin.size());
  std::size_t first = 0, last = body.size();
  while (first < last && static_cast<unsigned char>(body[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(body[last - 1]) <= ' ') --last;
  return body.substr(first, last - first);
}

// The message is recorded under the lock and also sent back with rc -2.
GateReply RegService::Violation(const std::string& what) {
  {
    std::lock_guard lock(mu_);
    violations_.push_back(what);
  }
  return GateReply::Json({{"rc", -2}, {"msg", what}});
}

GateReply RegService::Handle(const GateServer& server, const GateRequest& r) {
  // Other listeners get a plain 404, and nothing is recorded.
  if (r.listener != "https") return GateReply::Text(404, "Not Found");
  if (r.method != "POST") return Violation("method " + r.method + " instead of POST");
  if (!r.client_cn.empty()) return Violation("a client certificate was presented");
  // The header and body checks run in order, and only the first failure is reported.
  if (wire::ToLower(r.Header("Request-Encoding")) != "gzip") return Violation("no \"Request-Encoding: gzip\"");
  if (!r.body_ok) return Violation("the body is not a raw deflate stream");
  if (wire::ToLower(r.Header("Content-Type")) != "application/gzip")
    return Violation("Content-Type \"" + r.Header("Content-Type") + "\" instead of application/gzip");
  if (wire::ToLower(r.Header("Accept-Encoding")).find("gzip") == std::string::npos)
    return Violation("the request does not accept gzip");
  // Parsing does not throw; invalid text yields a discarded value, which fails the object check.
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object()) return Violation("the body is not a JSON object");
  // Compact, members in name order, non-ASCII as lower-case \u escapes.
  if (j.dump(-1, ' ', true) != r.body) return Violation("the JSON text is not in the protocol's form: " + r.body);
  const std::string type = j.value("type", std::string());
  // The members are listed in name order to match the serialized object: five for point_param, and
  // point_register adds csr after config_name.
  std::vector<std::string> members = {"config_name", "point_login", "point_pass", "soft", "type"};
  if (type == "point_register") members.insert(members.begin() + 1, "csr");
  else if (type != "point_param") return Violation("unknown request type \"" + type + "\"");
  std::vector<std::string> got;
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  // Any missing or extra member fails here, because the key list must equal the expected list
  // exactly.
  if (got != members) return Violation("the members of \"" + type + "\" are not the protocol's");
  for (const auto& m : members)
    if (m != "soft" && !j[m].is_string()) return Violation("\"" + m + "\" is not a text");
  const nlohmann::json& soft = j["soft"];
  // soft must hold exactly name "Enroller 6.2" and a non-empty version string.
  if (!soft.is_object() || soft.size() != 2 || soft.value("name", std::string()) != "Enroller 6.2" ||
      !soft.contains("version") || !soft["version"].is_string() || soft["version"].get<std::string>().empty())
    return Violation("\"soft\" is not {\"name\":\"Enroller 6.2\",\"version\":...}");

  RegPoint point;
  {
    std::lock_guard lock(mu_);
    // The point is copied, so the lock can be released for the checks and the signing.
    auto it = points_.find(Upper(j["point_login"].get<std::string>()));
    if (it == points_.end()) return GateReply::Json({{"rc", -3}, {"msg", "Точка не найдена"}});
    point = it->second;
  }
  // A cleared or never-set password is refused before the comparison, so an empty point_pass can
  // never match it.
  if (point.one_time_pass.empty()) return GateReply::Json({{"rc", -6}, {"msg", "Одноразовый пароль не задан"}});
  if (j["point_pass"].get<std::string>() != point.one_time_pass)
    return GateReply::Json({{"rc", -3}, {"msg", "Неверный одноразовый пароль"}});

  if (type == "point_param") {
    nlohmann::json reply = point.subject;
    reply["rc"] = 0;
    return GateReply::Json(reply);
  }

  const std::string csr = j["csr"].get<std::string>();
  if (csr.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0) != 0) return Violation("\"csr\" is not a PEM request");
  auto req = RegReadRequest(csr);
  if (!req) return Violation("\"csr\" does not parse");
  const std::string fault = CheckRequest(req.get(), point);
  if (!fault.empty()) return Violation(fault);

  // The CA signs for point.days without mu_ being held.
  const std::string pem = server.CA().SignClientRequest(csr, point.days);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  if (!cert) throw std::runtime_error("the issued certificate does not parse");
  // The serial is upper-case hex from BN_bn2hex, or "" if the conversion fails.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  const std::string serial = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);

  std::function<void(const std::string&, const std::string&)> on_issued;
  {
    std::lock_guard lock(mu_);
    // The point is looked up again because it may have changed while the lock was released.
    auto it = points_.find(Upper(point.login));
    if (it != points_.end()) it->second.one_time_pass.clear();  // used up
    issued_[Upper(point.login)] = pem;
    on_issued = on_issued_;
  }
  // The handler runs outside the lock, so it may call back into the service.
  if (on_issued) on_issued(point.login, pem);
  return GateReply::Json({{"rc", 0},
                          {"cert_serial", serial},
                          {"period_begin", LocalText(X509_get0_notBefore(cert.get()))},
                          {"period_end", LocalText(X509_get0_notAfter(cert.get()))},
                          {"certificate", pem},
                          {"agent_doc", point.agent_doc},
                          {"agent_name", point.agent_name},
                          {"point_id", point.point_id},
                          {"point_name", point.point_name},
                          {"point_address", point.point_address}});
}

}  // namespace tp::sim
