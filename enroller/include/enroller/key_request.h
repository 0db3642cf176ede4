#pragma once
// The point's key pair and certificate request, made in memory.
#include <stdexcept>
#include <string>

namespace tp {

// A failure of the generator; its text names what failed.
class EKeyGenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The certificate subject the server answers for the point.
struct TCertSubject {
  std::string CountryName, StateOrProvinceName, LocalityName, OrganizationName, OrganizationalUnitName,
      CommonName, EmailAddress;
};

struct TKeyAndRequest {
  std::string KeyPem;  // PKCS#8, encrypted with AES-256-CBC under the key password
  std::string CsrPem;  // the certificate request
};

// An RSA key (public exponent 65537) and a request for it: subject C, ST, L,
// O, OU, CN, emailAddress in this order, each a UTF-8 string, signed with
// SHA-256. An empty subject field or key password fails with its name.
TKeyAndRequest GenerateKeyAndRequest(const TCertSubject& subject, const std::string& key_password,
                                     int bits = 2048);

// True when the encrypted key opens with the password and belongs to the
// certificate (both PEM).
bool KeyMatchesCertificate(const std::string& key_pem, const std::string& password, const std::string& cert_pem);

}  // namespace tp
