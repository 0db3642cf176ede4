#pragma once
// Encrypted log records (".cry2" files): the passphrase digest, its mixing
// cipher, AES block chaining with a seed block, and the record reader.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tp {

class AesBlock;

// Raised by the decrypting side on a record or file it cannot read.
class ECipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidFileFormat = "Invalid file format";

// The 9 bytes that open every ".cry2" file: "crypt", 3, EF BB BF.
inline const std::string& CryptFileHeader() {
  static const std::string header("crypt\x03\xEF\xBB\xBF", 9);
  return header;
}

// --- passphrase digest -------------------------------------------------------

struct TDigestContext {
  std::uint32_t DigestIndex = 0;
  std::uint8_t Digest[256] = {};
  std::uint32_t KeyIndex = 0;
  std::uint32_t Key[4] = {};  // K0..K3
};

void DigestInit(TDigestContext& ctx);
void DigestUpdate(TDigestContext& ctx, const void* data, std::size_t size);
// Writes min(256, out_size) bytes.
void DigestFinal(TDigestContext& ctx, void* out, std::size_t out_size);
void DigestHash(void* out, std::size_t out_size, const void* data, std::size_t size);

// Digest of the passphrase's UTF-16LE bytes (no terminator).
void PassphraseToKey(void* key, std::size_t key_size, const std::string& passphrase);

void Mix128(std::uint32_t& aa, std::uint32_t& bb, std::uint32_t& cc, std::uint32_t& dd);

struct TMixCipherContext {
  bool Encrypt = true;
  int Rounds = 0;
  std::uint32_t SubKeys[32] = {};  // subkey r = words 2r, 2r + 1
};

void MixCipherInitKey(const std::uint8_t key[16], TMixCipherContext& ctx, int rounds, bool encrypt);
void MixCipherEncryptBlock(const TMixCipherContext& ctx, std::uint8_t block[16]);

// --- AES and its chaining -------------------------------------------------

struct TAesContext {
  TAesContext();
  ~TAesContext();
  TAesContext(const TAesContext&) = delete;
  TAesContext& operator=(const TAesContext&) = delete;

  bool Encrypt = true;
  int Rounds = 0;
  std::unique_ptr<AesBlock> Cipher;
};

// The key is cut or zero-filled to 4..8 words; 5 or 7 words (Rijndael
// without an AES key size) throw std::invalid_argument.
void AesInitKey(const void* key, std::size_t key_size, TAesContext& ctx, bool encrypt);
void AesCryptBlock(const TAesContext& ctx, std::uint8_t block[16]);
// Encrypt: block := E(block xor chain). Decrypt: block := D(block) xor chain.
void AesCBCBlock(const TAesContext& ctx, const std::uint8_t chain[16], std::uint8_t block[16]);

// Appends to `output` the cipher stream of `input` (encrypt) or the plain
// bytes of a cipher stream (decrypt). Decrypting a malformed stream throws
// ECipherError("Invalid file format").
void AesEncryptStreamCBC(const std::string& input, std::string& output, const void* key,
                         std::size_t key_size, bool encrypt);

void XorMem(void* dest, const void* src, std::size_t count);

// --- records ------------------------------------------------------------------

// One record for a formatted line: 4-byte little-endian length + cipher
// stream of the zlib-compressed line. Empty when the record cannot be made.
std::string MakeCryptRecord(const std::string& line, const std::string& passphrase);

// The line inside one cipher stream (the record without its length).
// Throws ECipherError("Invalid file format").
std::string DecryptCryptRecord(const std::string& cipher, const std::string& passphrase);

// Reads the lines of a whole ".cry2" file's content, calling on_line for each
// record in order. Throws ECipherError("Invalid file format") at the first
// bad header or record (the lines before it have been delivered).
void ReadCryptLog(const std::string& content, const std::string& passphrase,
                  const std::function<void(const std::string&)>& on_line);
// The same for a file; an unreadable file throws std::runtime_error.
std::vector<std::string> ReadCryptLogFile(const std::string& path, const std::string& passphrase);

}  // namespace tp
