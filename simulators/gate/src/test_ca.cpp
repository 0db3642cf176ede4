#include "gate/test_ca.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tp::sim {
namespace {

// Deleters that let unique_ptr release OpenSSL objects on every return and throw.
struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Takes the earliest queued OpenSSL error, if any, and appends its text to the message. It then
// clears the queue so stale entries cannot show up in a later Fail.
[[noreturn]] void Fail(const std::string& what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw TestCAError(what + (e ? std::string(": ") + buf : std::string()));
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the issuer and subject lets the "hash" and "keyid:always" values compute key
  // identifiers from the right certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) Fail("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by the issuer (self-signed when
// issuer is null).
CertPtr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                 const char* usage, const char* san) {
  CertPtr cert(X509_new());
  if (!cert) Fail("certificate");
  // Version value 2 means X.509 v3, which is needed for extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("serial");
  // Clearing the top bit keeps the 128-bit random serial a positive integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour ago for 365 days, so verifiers whose clocks lag slightly still accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own signer, so its issuer name equals its subject and it is
  // signed with key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(cert.get(), signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // The subject key identifier must exist before the authority key identifier is built. For a
  // self-signed certificate, that keyid is read from this same certificate.
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (usage) AddExt(cert.get(), signer, NID_ext_key_usage, usage);
  if (san) AddExt(cert.get(), signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) Fail("signing");
  return cert;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // Memory BIO data has no terminating NUL, so the string is built from the returned length.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("certificate PEM");
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key, const std::string* password) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With a password the PKCS#8 key is encrypted with AES-256-CBC; without one it is written
  // unencrypted.
  const EVP_CIPHER* cipher = password ? EVP_aes_256_cbc() : nullptr;
  const char* pass = password ? password->c_str() : nullptr;
  const int pass_len = password ? static_cast<int>(password->size()) : 0;
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, pass, pass_len, nullptr, nullptr) != 1)
    Fail("key PEM");
  return BioText(bio.get());
}

}  // namespace

struct TestCA::Impl {
  // The CA key stays loaded so later calls can sign further certificates.
  KeyPtr ca_key, server_key;
  CertPtr ca_cert, server_cert;
};

TestCA::TestCA(const std::string& ca_name) : impl_(std::make_unique<Impl>()) {
  impl_->ca_key = NewKey();
  impl_->ca_cert = MakeCert(impl_->ca_key.get(), ca_name, nullptr, nullptr, true, nullptr, nullptr);
  impl_->server_key = NewKey();
  impl_->server_cert = MakeCert(impl_->server_key.get(), "127.0.0.1", impl_->ca_cert.get(), impl_->ca_key.get(),
                                false, "serverAuth", "IP:127.0.0.1,DNS:localhost");
}

TestCA::~TestCA() = default;
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;

std::string TestCA::CACertPem() const { return CertPem(impl_->ca_cert.get()); }
std::string TestCA::ServerCertPem() const { return CertPem(impl_->server_cert.get()); }
std::string TestCA::ServerKeyPem() const { return KeyPem(impl_->server_key.get(), nullptr); }

std::string TestCA::MakeClientCertFile(const std::string& common_name, const std::string& password) const {
  KeyPtr key = NewKey();
  CertPtr cert =
      MakeCert(key.get(), common_name, impl_->ca_cert.get(), impl_->ca_key.get(), false, "clientAuth", nullptr);
  // Returns the certificate PEM, a newline, then the password-encrypted key PEM; the fresh key is
  // freed when this returns and exists only in that text.
  return CertPem(cert.get()) + "\n" + KeyPem(key.get(), &password);
}

void TestCA::WriteFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  const std::filesystem::path p(path);
  // Directory errors are ignored here; a missing directory then appears as the open failure below.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // Mode 0600 applies only when the file is created; an existing file is truncated but keeps its
  // permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw TestCAError("cannot write " + path);
  std::size_t done = 0;
  // Loops because write may accept fewer bytes than asked; a zero or negative result closes the
  // file and throws.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw TestCAError("cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Issues a client certificate from a PEM request. It copies only the request's subject and public
// key and adds fixed client-auth extensions in place of any the request carries. Validity runs
// from one hour ago to days times 86400 seconds from now.
std::string TestCA::SignClientRequest(const std::string& csr_pem, long days) const {
  BioPtr in(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  X509_REQ* raw = in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!raw) Fail("certificate request");
  // Owning the parsed request frees it on every throw below.
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(raw, X509_REQ_free);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  // Rejects a request whose signature does not verify with the public key it carries.
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) Fail("certificate request signature");
  CertPtr cert(X509_new());
  if (!cert) Fail("certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("serial");
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * days);
  X509_set_pubkey(cert.get(), pub);
  X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get()));
  X509* ca = impl_->ca_cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  AddExt(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  // Unlike the leaf certificates from MakeCert, these also allow keyEncipherment.
  AddExt(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert.get(), ca, NID_subject_key_identifier, "hash");
  AddExt(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  AddExt(cert.get(), ca, NID_ext_key_usage, "clientAuth");
  if (X509_sign(cert.get(), impl_->ca_key.get(), EVP_sha256()) <= 0) Fail("signing");
  return CertPem(cert.get());
}

}  // namespace tp::sim
