#pragma once
// A throw-away certificate authority for the stand-in servers: one CA, a
// server certificate for 127.0.0.1 and localhost, client certificates for
// points. Keys are EC P-256 (fast to make).
#include <memory>
#include <stdexcept>
#include <string>

namespace tp::sim {

class TestCAError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TestCA {
 public:
  // Makes the CA and the server certificate; throws TestCAError.
  explicit TestCA(const std::string& ca_name = "Tillpost Test CA");
  ~TestCA();
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;

  std::string CACertPem() const;
  std::string ServerCertPem() const;
  std::string ServerKeyPem() const;  // unencrypted PKCS#8

  // A client certificate file as the workstation reads it: the certificate,
  // a blank line, then the private key encrypted with `password`
  // (PKCS#8, AES-256-CBC). The subject's common name is `common_name`.
  std::string MakeClientCertFile(const std::string& common_name, const std::string& password) const;

  // Signs a PEM certificate request (its own signature checked first) as a
  // client certificate valid for `days`, keeping the request's subject;
  // answers the certificate PEM. Throws TestCAError.
  std::string SignClientRequest(const std::string& csr_pem, long days) const;

  // Writes text to a file (mode 0600), creating the folder; throws TestCAError.
  static void WriteFile(const std::string& path, const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp::sim
