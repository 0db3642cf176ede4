/*
 * Generates an RSA key and a signed certificate request for a certificate subject, and returns
 * both as PEM text with the key encrypted under a password. It also checks whether a PEM private
 * key matches a PEM certificate. Each OpenSSL object is held by a unique_ptr with a matching
 * deleter, so it is freed on every way out, including the throws from Fail. Fail turns the first
 * queued OpenSSL error into the text of an EKeyGenError. BioText copies a memory BIO's contents
 * out before the BIO is freed.
 */
#include "enroller/key_request.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace tp {
namespace {

// Each deleter wraps the matching OpenSSL free, so a later step that throws still releases what
// was already made.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};

// Only the earliest queued error goes into the text, and the rest of the queue is dropped so a
// later call does not report it. An empty queue gives just the caller's label, such as "RSA key
// generation"; otherwise the error text follows it as ": <text>".
[[noreturn]] void Fail(const std::string& what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw EKeyGenError(what + (e ? std::string(": ") + buf : std::string()));
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer and its length, so the string
// must copy it before the BIO is freed; the BIO must be a memory BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// The table holds references to the subject's strings and is used twice: first to reject any empty
// field, then to add the name entries in its order. Both the empty-field and empty-password checks
// run before any key is generated.
TKeyAndRequest GenerateKeyAndRequest(const TCertSubject& subject, const std::string& key_password, int bits) {
  const struct {
    const char* field;
    const char* entry;
    const std::string& value;
  } names[] = {
      {"CountryName", "C", subject.CountryName},
      {"StateOrProvinceName", "ST", subject.StateOrProvinceName},
      {"LocalityName", "L", subject.LocalityName},
      {"OrganizationName", "O", subject.OrganizationName},
      {"OrganizationalUnitName", "OU", subject.OrganizationalUnitName},
      {"CommonName", "CN", subject.CommonName},
      {"EmailAddress", "emailAddress", subject.EmailAddress},
  };
  for (const auto& n : names)
    if (n.value.empty()) throw EKeyGenError(std::string("Не задано поле субъекта сертификата ") + n.field);
  if (key_password.empty()) throw EKeyGenError("Не задан пароль закрытого ключа");

  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  // A failure in any of the three setup steps reports the same label.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0)
    Fail("RSA key generation");
  EVP_PKEY* raw_key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw_key) <= 0) Fail("RSA key generation");
  // The key is owned only after keygen succeeds, since raw_key is unset on failure.
  std::unique_ptr<EVP_PKEY, KeyFree> key(raw_key);

  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) Fail("certificate request");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  for (const auto& n : names) {
    // Each entry is appended at the end (position -1, new set 0) as a UTF-8 string, so non-Latin
    // text is kept, and its length is passed explicitly.
    if (X509_NAME_add_entry_by_txt(name, n.entry, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(n.value.data()),
                                   static_cast<int>(n.value.size()), -1, 0) != 1)
      Fail(std::string("subject field ") + n.field);
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) Fail("certificate request key");
  // Signing must come after the name and the public key are set, because the signature covers
  // both.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) Fail("certificate request signature");

  TKeyAndRequest out;
  std::unique_ptr<BIO, BioFree> csr(BIO_new(BIO_s_mem()));
  if (!csr || PEM_write_bio_X509_REQ(csr.get(), req.get()) != 1) Fail("certificate request PEM");
  out.CsrPem = BioText(csr.get());
  std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
  // Written as PKCS#8 encrypted with AES-256-CBC; the password goes in as bytes with an explicit
  // length, so no callback is needed.
  if (!pem || PEM_write_bio_PKCS8PrivateKey(pem.get(), key.get(), EVP_aes_256_cbc(), key_password.data(),
                                            static_cast<int>(key_password.size()), nullptr, nullptr) != 1)
    Fail("private key PEM");
  out.KeyPem = BioText(pem.get());
  return out;
}

// Any failure (an unreadable key, a wrong password, an unparsable certificate or a mismatch) gives
// false. With no callback, OpenSSL takes the last PEM argument as the passphrase. Clearing the
// error queue keeps these failures out of a later Fail.
bool KeyMatchesCertificate(const std::string& key_pem, const std::string& password, const std::string& cert_pem) {
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char*>(password.c_str())) : nullptr);
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<X509, CertFree> cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  const bool ok = key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace tp
