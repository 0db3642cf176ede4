#pragma once
// The stand-in's point enrolment, path "/reg/" of the HTTPS port:
//   "point_param"     answers the certificate subject of the point;
//   "point_register"  signs the point's certificate request with the test
//                     authority and answers the certificate with the point's
//                     and agent's data.
// Requests are checked as the real server checks them (raw-deflated body with
// its headers, compact JSON with members in name order and lower-case \u
// escapes, exactly the protocol's members, no client certificate, an RSA
// request of 2048 bits or more signed with SHA-256 whose subject is the
// point's); a violation is recorded and answered rc -2. An unknown login or a
// wrong one-time password is answered rc -3, a point without a one-time
// password rc -6. The one-time password is used up by a registration.
// Thread-safe.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/gate_server.h"

namespace tp::sim {

struct RegPoint {
  std::string login;          // compared without regard to letter case
  std::string one_time_pass;  // empty: none set
  // "CountryName", "StateOrProvinceName", "LocalityName", "OrganizationName",
  // "OrganizationalUnitName", "CommonName", "EmailAddress" (a member left out
  // is left out of the reply too).
  nlohmann::json subject;
  std::string point_id, point_name, point_address, agent_name, agent_doc;
  long days = 365;  // validity of the certificate
};

// A point as the demo desk enrols it; `login` also becomes its common name.
RegPoint DemoRegPoint(const std::string& login, const std::string& one_time_pass);

class RegService {
 public:
  // Answers "/reg/" of the server (a queued reply of the server still comes first).
  void Install(GateServer& server);

  void SetPoint(RegPoint point);
  // Called with the login and the certificate PEM after each registration.
  void SetOnIssued(std::function<void(const std::string& login, const std::string& cert_pem)> handler);

  // What broke the protocol, oldest first.
  std::vector<std::string> Violations() const;
  // The certificate last issued to a login (empty when none).
  std::string IssuedCertificate(const std::string& login) const;

  // The body between the BEGIN and END CERTIFICATE lines, trimmed.
  static std::string CertificateBody(const std::string& pem);

 private:
  GateReply Handle(const GateServer& server, const GateRequest& r);
  GateReply Violation(const std::string& what);

  mutable std::mutex mu_;
  std::map<std::string, RegPoint> points_;  // by upper-cased login
  std::map<std::string, std::string> issued_;
  std::vector<std::string> violations_;
  std::function<void(const std::string&, const std::string&)> on_issued_;
};

}  // namespace tp::sim
