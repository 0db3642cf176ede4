#pragma once
// Small cryptographic building blocks over OpenSSL's EVP interface.
#include <cstdint>
#include <memory>
#include <string>

namespace tp {

// One AES key for single-block operations (the block modes are ours).
// The key is 16, 24 or 32 bytes.
class AesBlock {
 public:
  explicit AesBlock(const std::string& key);
  ~AesBlock();
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;

  void Encrypt(const std::uint8_t in[16], std::uint8_t out[16]) const;
  void Decrypt(const std::uint8_t in[16], std::uint8_t out[16]) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The AES key from a key text: shorter than 16 bytes is zero-filled to 16,
// 17..24 bytes to 24, 25..32 to 32; longer keys are cut to 32 bytes.
std::string AesKeyFromText(const std::string& key_bytes);

std::string Md5(const std::string& data);   // 16 raw bytes
std::string Sha1(const std::string& data);  // 20 raw bytes
std::string HexUpper(const std::string& bytes);

}  // namespace tp
