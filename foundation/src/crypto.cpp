/*
 * Wraps OpenSSL to provide single-block AES in ECB mode without padding, MD5 and SHA-1 digests,
 * and uppercase hex. AesBlock keys one encryption context and one decryption context once, in its
 * constructor, so each Encrypt or Decrypt call transforms exactly 16 bytes and keeps no state
 * between blocks. AesKeyFromText shapes a key text to one of the lengths that CipherFor accepts.
 */
#include "foundation/crypto.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tp {

struct AesBlock::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
};

namespace {
// The key length alone picks the AES variant; any other length throws before a context is created.
const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: throw std::invalid_argument("AES key must be 16, 24 or 32 bytes");
  }
}

// Returns the raw digest bytes, 16 for MD5 and 20 for SHA-1; HexUpper turns them into text.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

AesBlock::AesBlock(const std::string& key) : impl_(std::make_unique<Impl>()) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  impl_->enc = EVP_CIPHER_CTX_new();
  impl_->dec = EVP_CIPHER_CTX_new();
  if (!impl_->enc || !impl_->dec || EVP_EncryptInit_ex(impl_->enc, cipher, nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(impl_->dec, cipher, nullptr, k, nullptr) != 1) {
    // Both contexts are freed here because a constructor that throws never runs the destructor.
    EVP_CIPHER_CTX_free(impl_->enc);
    EVP_CIPHER_CTX_free(impl_->dec);
    throw std::runtime_error("AES initialisation failed");
  }
  // With padding off, each update call must pass exactly one whole 16-byte block.
  EVP_CIPHER_CTX_set_padding(impl_->enc, 0);
  EVP_CIPHER_CTX_set_padding(impl_->dec, 0);
}

AesBlock::~AesBlock() {
  EVP_CIPHER_CTX_free(impl_->enc);
  EVP_CIPHER_CTX_free(impl_->dec);
}

void AesBlock::Encrypt(const std::uint8_t in[16], std::uint8_t out[16]) const {
  int n = 0;
  EVP_EncryptUpdate(impl_->enc, out, &n, in, 16);
}

void AesBlock::Decrypt(const std::uint8_t in[16], std::uint8_t out[16]) const {
  int n = 0;
  EVP_DecryptUpdate(impl_->dec, out, &n, in, 16);
}

std::string AesKeyFromText(const std::string& key_bytes) {
  // Longer texts are cut to 32 bytes and shorter ones padded with zero bytes up to the next valid
  // length: for example, a 20-byte text becomes 24 bytes.
  std::string k = key_bytes.size() > 32 ? key_bytes.substr(0, 32) : key_bytes;
  size_t len = k.size() <= 16 ? 16 : k.size() <= 24 ? 24 : 32;
  k.resize(len, '\0');
  return k;
}

std::string Md5(const std::string& data) { return Digest(EVP_md5(), data); }
std::string Sha1(const std::string& data) { return Digest(EVP_sha1(), data); }

std::string HexUpper(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so the byte 0x3A becomes "3A".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace tp
