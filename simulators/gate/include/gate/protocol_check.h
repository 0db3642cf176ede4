#pragma once
// What the server demands of the requests a point sends, checked as
// strictly as the server does. Each check answers the violations found
// (empty: the request keeps the protocol).
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tp::sim {

struct GateRequest;

// A JSON text as the point writes it: compact (no blank outside strings),
// members of every object in ascending order of their UTF-16 code units
// without repeats, every character outside ASCII and every control
// character escaped, \u escapes in lower-case hexadecimal.
std::vector<std::string> CheckStrictJson(const std::string& text);

// POST /gate/: the raw-deflated body when "Request-Encoding: gzip" is sent
// (and then Content-Type "application/gzip"), strict JSON, the envelope
// ("type", "person_id", "point_login" = the certificate's common name,
// "config_name", "soft.name", "soft.version.main_programm") and what the
// request types "pays" (members and the sign of each payment over the
// point's certificate body) and "check_pays" carry, and the members of
// "auth", "fee", "services", "users" and "cash_info" that are sent, and the
// whole of "cancel_pay".
std::vector<std::string> CheckGateRequest(const GateRequest& req);
// POST /files/: the multipart body with its JSON part and file parts.
std::vector<std::string> CheckFilesRequest(const GateRequest& req);
// The plain HTTP routes ("/" and "/ping.php"): GET.
std::vector<std::string> CheckPlainGet(const GateRequest& req);

// The text between the marker lines of the first certificate of a PEM
// text, trimmed (what a payment's sign covers).
std::string CertificateBody(const std::string& pem);

// Every violation of every stand-in in the process is handed here as well
// (the test programs make each one a test failure). Null: none.
using ViolationReporter = std::function<void(const std::string& violation)>;
// Answers the reporter it replaces.
ViolationReporter SetViolationReporter(ViolationReporter reporter);
void ReportViolation(const std::string& violation);

}  // namespace tp::sim
