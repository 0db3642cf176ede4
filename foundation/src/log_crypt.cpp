/*
 * Turns log lines into encrypted records and reads them back. MakeCryptRecord deflates a line,
 * derives a 32-byte AES key from the passphrase, encrypts a seed block plus the padded data in CBC
 * mode through OpenSSL, and prefixes the record with its 4-byte little-endian length. The key
 * comes from a table-driven digest over the passphrase's UTF-16LE bytes, finished with a block
 * cipher made of Mix128 rounds. ReadCryptLog checks the file header, splits the records and
 * decrypts each one with CryptStream through AesBlock before inflating it. The compressors, the
 * cached cipher and the seed pool are shared and are only touched under record_mutex.
 */
#include "foundation/log_crypt.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/crypto.h"
#include "platform/codepage.h"
#include "platform/system.h"

namespace tp {
namespace {

// Fixed values of the digest; every reader of the records uses the same.
constexpr std::uint8_t kDigestTable[256] = {
    0xB8, 0xF9, 0x65, 0xAA, 0xFE, 0x85, 0xF8, 0x36, 0xCF, 0xD8, 0xDE, 0xD0, 0x94, 0x03, 0x0F, 0x0B,
    0x61, 0x97, 0xDE, 0x1A, 0xE3, 0xD4, 0xB4, 0x76, 0x96, 0x4A, 0xD8, 0x6A, 0x42, 0x3A, 0x37, 0x5C,
    0x05, 0x4A, 0xDB, 0x66, 0x92, 0xC3, 0x31, 0xE8, 0xF5, 0xD8, 0xAB, 0x14, 0x8E, 0x61, 0x71, 0x51,
    0xF8, 0x3E, 0xB3, 0x12, 0x3B, 0x8B, 0x4C, 0x91, 0xB3, 0xCC, 0x52, 0x83, 0x4D, 0xED, 0x53, 0x96,
    0x3E, 0x0E, 0x0B, 0xC7, 0xD3, 0xD8, 0x70, 0x9A, 0xFD, 0xEC, 0x74, 0x91, 0x39, 0x69, 0xFA, 0xC3,
    0xDC, 0xF7, 0xAD, 0x2B, 0x73, 0x00, 0x97, 0x92, 0x98, 0x85, 0x58, 0xBC, 0xF1, 0x81, 0x27, 0x77,
    0xF1, 0x25, 0xF4, 0xE2, 0xC7, 0x07, 0x2D, 0x07, 0x05, 0xEC, 0x6C, 0xB1, 0x9B, 0x6C, 0x0F, 0xE2,
    0x4C, 0x80, 0xE3, 0x04, 0xD5, 0xEA, 0x55, 0x69, 0x87, 0x9F, 0x3F, 0x23, 0x6B, 0x8E, 0x44, 0x04,
    0xA1, 0x9B, 0x61, 0x89, 0x29, 0xAA, 0x53, 0xA1, 0x89, 0xD5, 0x48, 0x17, 0x4C, 0x45, 0x1E, 0x88,
    0x44, 0xDE, 0xD8, 0xF6, 0x07, 0xB3, 0x17, 0xD8, 0xC7, 0x93, 0x7C, 0x48, 0x8C, 0x7A, 0x5B, 0x5A,
    0x67, 0x04, 0x1C, 0x9C, 0x9A, 0x87, 0x8C, 0xD3, 0x9A, 0x7E, 0x3C, 0x94, 0x95, 0xD0, 0xB5, 0x21,
    0x81, 0x46, 0x86, 0x54, 0xD8, 0x5E, 0xF6, 0x05, 0x2F, 0x0F, 0xB2, 0x77, 0xCA, 0xB1, 0x23, 0xA0,
    0xE7, 0xEE, 0x0A, 0x40, 0x51, 0x8D, 0x61, 0x28, 0x90, 0x09, 0x09, 0xC6, 0x92, 0x10, 0x1E, 0x25,
    0x27, 0xA8, 0x40, 0x7F, 0x76, 0x10, 0x04, 0xC1, 0x61, 0x2D, 0x93, 0x2A, 0xB3, 0x2A, 0xF1, 0x05,
    0xE8, 0x52, 0x90, 0xA7, 0x1C, 0x0B, 0x12, 0xE8, 0x0A, 0x79, 0x7D, 0x42, 0x1F, 0x2B, 0x8E, 0xC3,
    0x2E, 0x81, 0x3A, 0x4C, 0x3D, 0x9E, 0x28, 0xEA, 0xAF, 0x1A, 0x85, 0x38, 0xD2, 0xCE, 0x9B, 0xA2,
};
constexpr std::uint32_t kDigestKeyPattern = 0x9E3779B9u;
constexpr std::uint32_t kMixSalt[4] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au};

constexpr int kLogKeySize = 32;
constexpr int kLevel = 9;

// Reads four bytes as little-endian whatever the host order, so records and keys have the same
// bytes on every machine.
std::uint32_t LoadLE(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void StoreLE(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

// Byte i of the key words, low byte first within each word; for example i = 5 is bits 8-15 of
// Key[1].
std::uint8_t KeyByte(const TDigestContext& ctx, std::uint32_t i) {
  return std::uint8_t(ctx.Key[i / 4] >> (8 * (i % 4)));
}

void SetKeyByte(TDigestContext& ctx, std::uint32_t i, std::uint8_t b) {
  const unsigned shift = 8 * (i % 4);
  ctx.Key[i / 4] = (ctx.Key[i / 4] & ~(0xFFu << shift)) | (std::uint32_t(b) << shift);
}

// Low byte of the millisecond counter.
std::uint8_t MillisecondByte() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Only the low 8 bits of the monotonic millisecond count are kept, as two bytes of each seed
  // block.
  const std::uint64_t ms = std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u;
  return std::uint8_t(ms);
}

// Format errors raise ECipherError; failures of zlib, OpenSSL or file access raise
// std::runtime_error instead.
[[noreturn]] void InvalidFormat() { throw ECipherError(kInvalidFileFormat); }

// A level-9 deflate state kept and reset for every line: setting one up costs
// far more than compressing a log line. A reset clears the state's hash table,
// so short lines use a state with a small one (the stream is the same format
// and level; only the compressor's memory differs).
class Deflater {
 public:
  explicit Deflater(int mem_level) {
    // Window bits 15 give a zlib stream, which plain inflateInit in Inflate reads back.
    ok_ = deflateInit2(&zs_, kLevel, Z_DEFLATED, 15, mem_level, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `data` into `out` (replacing what it held).
  void Compress(const std::string& data, std::string& out) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) throw std::runtime_error("compression failed");
    // deflateBound gives room for the whole output, so a single Z_FINISH call has to complete the
    // stream; anything else is treated as a failure.
    out.resize(deflateBound(&zs_, static_cast<uLong>(data.size())));
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("compression failed");
    // Shrinks the output to the bytes actually produced.
    out.resize(out.size() - zs_.avail_out);
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

constexpr std::size_t kShortLine = 1024;

// One compressor and one key for all threads, under a lock: the plug-ins
// link this code, and a library holding thread-local objects is not unloaded
// cleanly (its blocks stay referenced by every thread that touched them).
std::mutex record_mutex;

// Called with record_mutex held.
void Deflate(const std::string& data, std::string& out) {
  // Lines of at most 1024 bytes use the memory level 4 state; both statics are built on first use,
  // under the caller's lock.
  if (data.size() <= kShortLine) {
    static Deflater short_lines(4);
    short_lines.Compress(data, out);
  } else {
    static Deflater long_lines(8);
    long_lines.Compress(data, out);
  }
}

std::string Inflate(const std::string& data) {
  z_stream zs{};
  // Returns the inflated bytes, or raises InvalidFormat when the stream does not reach its end,
  // for example when the cipher text was decrypted with the wrong key.
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // No progress with input left over means a truncated stream.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;
  }
  // Frees the state before any throw, so a bad record does not leak it.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) InvalidFormat();
  return out;
}

}  // namespace

// --- digest ------------------------------------------------------------------

void Mix128(std::uint32_t& aa, std::uint32_t& bb, std::uint32_t& cc, std::uint32_t& dd) {
  // Mixes four words in place with adds, xors and shifts; the digest's key schedule and each round
  // of MixCipherEncryptBlock rely on it.
  aa += dd; dd += aa; aa ^= aa >> 7;
  bb += aa; aa += bb; bb ^= bb << 13;
  cc += bb; bb += cc; cc ^= cc >> 17;
  dd += cc; cc += dd; dd ^= dd << 9;
  aa += dd; dd += aa; aa ^= aa >> 3;
  bb += aa; aa += bb; bb ^= bb << 7;
  cc += bb; bb += cc; cc ^= dd >> 15;
  dd += cc; cc += dd; dd ^= dd << 11;
}

void DigestInit(TDigestContext& ctx) {
  // Starts from the fixed table and a key of four equal words, so equal input always hashes to
  // equal output.
  ctx.DigestIndex = 0;
  std::memcpy(ctx.Digest, kDigestTable, sizeof ctx.Digest);
  ctx.KeyIndex = 0;
  for (auto& k : ctx.Key) k = kDigestKeyPattern;
}

void DigestUpdate(TDigestContext& ctx, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    // Each byte is xored into the 256-byte digest, cycling through it, and into one of the first 8
    // key bytes (Key[0] and Key[1]).
    ctx.Digest[ctx.DigestIndex] ^= p[i];
    ctx.DigestIndex = (ctx.DigestIndex + 1) & 0xFF;
    SetKeyByte(ctx, ctx.KeyIndex, KeyByte(ctx, ctx.KeyIndex) ^ p[i]);
    // After every 8 bytes, four Mix128 rounds stir all four key words, taken in reverse order.
    if (++ctx.KeyIndex == 8) {
      std::uint32_t aa = ctx.Key[3], bb = ctx.Key[2], cc = ctx.Key[1], dd = ctx.Key[0];
      for (int r = 0; r < 4; ++r) Mix128(aa, bb, cc, dd);
      ctx.Key[0] = aa;
      ctx.Key[1] = bb;
      ctx.Key[2] = cc;
      ctx.Key[3] = dd;
      ctx.KeyIndex = 0;
    }
  }
}

void DigestFinal(TDigestContext& ctx, void* out, std::size_t out_size) {
  static const std::uint8_t kPadding[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  // Pads with 1 and then zeros up to the next 8-byte boundary, which always sets off one more
  // mixing step. With KeyIndex 3, five bytes are added; with KeyIndex 0, a full eight are.
  DigestUpdate(ctx, kPadding, 8 - ctx.KeyIndex);
  std::uint8_t key[16];
  for (int i = 0; i < 4; ++i) StoreLE(key + 4 * i, ctx.Key[i]);
  TMixCipherContext mix;
  MixCipherInitKey(key, mix, 8, true);
  // The finished key encrypts each of the digest's 16 blocks in place with 8 cipher rounds.
  for (int b = 0; b < 16; ++b) MixCipherEncryptBlock(mix, ctx.Digest + 16 * b);
  // At most 256 bytes are copied; any larger out_size leaves the rest of out untouched.
  std::memcpy(out, ctx.Digest, out_size < 256 ? out_size : 256);
}

void DigestHash(void* out, std::size_t out_size, const void* data, std::size_t size) {
  TDigestContext ctx;
  DigestInit(ctx);
  DigestUpdate(ctx, data, size);
  DigestFinal(ctx, out, out_size);
}

void PassphraseToKey(void* key, std::size_t key_size, const std::string& passphrase) {
  // The passphrase is hashed as UTF-16LE, so "ab" becomes the bytes 61 00 62 00.
  const std::u16string wide = platform::Utf8ToUtf16(passphrase);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  DigestHash(key, key_size, bytes.data(), bytes.size());
}

void MixCipherInitKey(const std::uint8_t key[16], TMixCipherContext& ctx, int rounds, bool encrypt) {
  ctx.Encrypt = encrypt;
  // Rounds are clamped to 4..16, and each round uses two of the 32 subkeys.
  ctx.Rounds = rounds < 4 ? 4 : rounds > 16 ? 16 : rounds;
  const std::uint32_t k0 = LoadLE(key), k1 = LoadLE(key + 4), k2 = LoadLE(key + 8),
                      k3 = LoadLE(key + 12);
  int n = 0;
  // Four passes, each seeded with the key words and one salt word, yield 8 subkeys apiece.
  for (int pass = 0; pass < 4; ++pass) {
    std::uint32_t a = k0, c = k1, e = k2, g = k3;
    std::uint32_t b = kMixSalt[pass], d = b, f = b, h = b;
    for (int i = 0; i < 8; ++i) {
      a ^= b << 11; d += a; b += c;
      b ^= c >> 2;  e += b; c += d;
      c ^= d << 8;  f += c; d += e;
      d ^= e >> 16; g += d; e += f;
      e ^= f << 10; h += e; f += g;
      f ^= g >> 4;  a += f; g += h;
      g ^= h << 8;  b += g; h += a;
      h ^= a >> 9;  c += h; a += b;
    }
    for (std::uint32_t w : {a, b, c, d, e, f, g, h}) ctx.SubKeys[n++] = w;
  }
  // For decryption the per-round subkey pairs are reversed over the rounds in use, so the same
  // block function undoes encryption.
  if (!encrypt) {
    for (int lo = 0, hi = ctx.Rounds - 1; lo < hi; ++lo, --hi) {
      std::swap(ctx.SubKeys[2 * lo], ctx.SubKeys[2 * hi]);
      std::swap(ctx.SubKeys[2 * lo + 1], ctx.SubKeys[2 * hi + 1]);
    }
  }
}

void MixCipherEncryptBlock(const TMixCipherContext& ctx, std::uint8_t block[16]) {
  std::uint32_t r0 = LoadLE(block), r1 = LoadLE(block + 4);
  std::uint32_t l0 = LoadLE(block + 8), l1 = LoadLE(block + 12);
  // Feistel rounds: the right half and two subkeys go through Mix128 twice, the result is xored
  // into the left half, and the halves swap.
  for (int r = 0; r < ctx.Rounds; ++r) {
    std::uint32_t aa = r0, bb = ctx.SubKeys[2 * r], cc = r1, dd = ctx.SubKeys[2 * r + 1];
    Mix128(aa, bb, cc, dd);
    std::swap(aa, cc);
    std::swap(bb, dd);
    Mix128(aa, bb, cc, dd);
    const std::uint32_t n0 = l0 ^ aa ^ bb, n1 = l1 ^ cc ^ dd;
    l0 = r0;
    l1 = r1;
    r0 = n0;
    r1 = n1;
  }
  // The halves are stored swapped, which lets decryption run the same loop with reversed subkeys.
  StoreLE(block, l0);
  StoreLE(block + 4, l1);
  StoreLE(block + 8, r0);
  StoreLE(block + 12, r1);
}

// --- AES -----------------------------------------------------------------------

TAesContext::TAesContext() = default;
TAesContext::~TAesContext() = default;

void AesInitKey(const void* key, std::size_t key_size, TAesContext& ctx, bool encrypt) {
  // The key is cut to 4..8 whole words and zero-filled; a 10-byte key becomes 16 bytes, with 6
  // zeros. Rounds are the word count plus 6, so 32 bytes give 14.
  std::size_t words = key_size / 4;
  if (words < 4) words = 4;
  if (words > 8) words = 8;
  std::string k(words * 4, '\0');
  std::memcpy(k.data(), key, key_size < k.size() ? key_size : k.size());
  ctx.Encrypt = encrypt;
  ctx.Rounds = static_cast<int>(words) + 6;
  ctx.Cipher = std::make_unique<AesBlock>(k);
}

void AesCryptBlock(const TAesContext& ctx, std::uint8_t block[16]) {
  std::uint8_t out[16];
  if (ctx.Encrypt)
    ctx.Cipher->Encrypt(block, out);
  else
    ctx.Cipher->Decrypt(block, out);
  std::memcpy(block, out, 16);
}

void AesCBCBlock(const TAesContext& ctx, const std::uint8_t chain[16], std::uint8_t block[16]) {
  if (ctx.Encrypt) {
    // CBC: encryption xors the chain in before the block cipher, and decryption xors it in after.
    XorMem(block, chain, 16);
    AesCryptBlock(ctx, block);
  } else {
    AesCryptBlock(ctx, block);
    XorMem(block, chain, 16);
  }
}

void XorMem(void* dest, const void* src, std::size_t count) {
  auto* d = static_cast<std::uint8_t*>(dest);
  const auto* s = static_cast<const std::uint8_t*>(src);
  std::size_t i = 0;
  // Works four bytes at a time through memcpy, so neither pointer needs any alignment, then
  // finishes the tail one byte at a time.
  for (; i + 4 <= count; i += 4) {
    std::uint32_t a, b;
    std::memcpy(&a, d + i, 4);
    std::memcpy(&b, s + i, 4);
    a ^= b;
    std::memcpy(d + i, &a, 4);
  }
  for (; i < count; ++i) d[i] ^= s[i];
}

namespace {

void CryptStream(const TAesContext& ctx, const std::string& input, std::string& output) {
  const bool encrypt = ctx.Encrypt;
  const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::uint8_t chain[16];
  std::uint8_t block[16];
  if (encrypt) {
    const std::size_t count = input.size() / 16;
    output.reserve(output.size() + 16 * (count + 2));
    // The seed block is two clock bytes and 14 random bytes. Its encrypted form is written first
    // and chains the first data block.
    chain[0] = MillisecondByte();
    chain[1] = MillisecondByte();
    if (!platform::RandomBytes(chain + 2, 14)) throw std::runtime_error("no random source");
    AesCryptBlock(ctx, chain);
    output.append(reinterpret_cast<const char*>(chain), 16);
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(block, in + 16 * i, 16);
      AesCBCBlock(ctx, chain, block);
      output.append(reinterpret_cast<const char*>(block), 16);
      std::memcpy(chain, block, 16);
    }
    // The last block holds the remaining 0..15 bytes, zero-filled, with their count in byte 15. An
    // input of exact blocks still gets a last block with count 0, so output is 16 * (count + 2)
    // bytes.
    const std::size_t rest = input.size() % 16;
    std::memset(block, 0, 16);
    std::memcpy(block, in + 16 * count, rest);
    block[15] = static_cast<std::uint8_t>(rest);
    AesCBCBlock(ctx, chain, block);
    output.append(reinterpret_cast<const char*>(block), 16);
    return;
  }
  // A stream is a seed block, the whole blocks and a last block.
  if (input.size() < 32 || input.size() % 16 != 0) InvalidFormat();
  const std::size_t blocks = input.size() / 16;
  // The first block is the encrypted seed and serves only as the chain.
  std::memcpy(chain, in, 16);
  for (std::size_t i = 1; i + 1 < blocks; ++i) {
    std::memcpy(block, in + 16 * i, 16);
    AesCBCBlock(ctx, chain, block);
    output.append(reinterpret_cast<const char*>(block), 16);
    // The chain is the cipher block just read, not the decrypted one.
    std::memcpy(chain, in + 16 * i, 16);
  }
  std::memcpy(block, in + 16 * (blocks - 1), 16);
  AesCBCBlock(ctx, chain, block);
  // A count above 15 cannot come from a valid last block and is treated as a corrupt stream.
  if (block[15] > 15) InvalidFormat();
  output.append(reinterpret_cast<const char*>(block), block[15]);
}

// The record cipher of the last passphrase written with: the seed block in
// one AES call, then the input zero-filled to whole blocks with its count byte
// last, chained from the encrypted seed, in one CBC call: the same bytes as
// CryptStream gives.
class RecordCipher {
 public:
  RecordCipher() : ecb_(EVP_CIPHER_CTX_new()), cbc_(EVP_CIPHER_CTX_new()) {}
  ~RecordCipher() {
    EVP_CIPHER_CTX_free(ecb_);
    EVP_CIPHER_CTX_free(cbc_);
  }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  void SetPassphrase(const std::string& passphrase) {
    // Keys are derived only when the passphrase changes; valid_ is cleared first, so a failure
    // midway forces a fresh derivation on the next call.
    if (valid_ && passphrase_ == passphrase) return;
    valid_ = false;
    std::uint8_t key[kLogKeySize];
    PassphraseToKey(key, sizeof key, passphrase);
    if (!ecb_ || !cbc_ || EVP_EncryptInit_ex(ecb_, EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_EncryptInit_ex(cbc_, EVP_aes_256_cbc(), nullptr, key, nullptr) != 1)
      throw std::runtime_error("AES initialisation failed");
    // Padding is off, since Encrypt pads the input itself.
    EVP_CIPHER_CTX_set_padding(ecb_, 0);
    EVP_CIPHER_CTX_set_padding(cbc_, 0);
    passphrase_ = passphrase;
    valid_ = true;
  }

  // Appends the cipher stream of `input` to `out`; `input` is padded in place.
  void Encrypt(std::string& input, const std::uint8_t seed[16], std::string& out) {
    // Pads as CryptStream does. A 20-byte input becomes 32 bytes with count 4 last, and the output
    // grows by 48 bytes.
    const std::size_t rest = input.size() % 16;
    input.resize(input.size() - rest + 16, '\0');
    input.back() = static_cast<char>(rest);
    const std::size_t start = out.size();
    out.resize(start + 16 + input.size());
    auto* o = reinterpret_cast<unsigned char*>(out.data() + start);
    int n = 0;
    // The encrypted seed written at o becomes the CBC IV, which reproduces CryptStream's chaining.
    if (EVP_EncryptUpdate(ecb_, o, &n, seed, 16) != 1 || n != 16 ||
        EVP_EncryptInit_ex(cbc_, nullptr, nullptr, nullptr, o) != 1 ||
        EVP_EncryptUpdate(cbc_, o + 16, &n, reinterpret_cast<const unsigned char*>(input.data()),
                          static_cast<int>(input.size())) != 1 ||
        n != static_cast<int>(input.size()))
      throw std::runtime_error("encryption failed");
  }

 private:
  EVP_CIPHER_CTX* ecb_;
  EVP_CIPHER_CTX* cbc_;
  bool valid_ = false;
  std::string passphrase_;
};

// Bytes 2-15 of the seed blocks, drawn from the system's random source a few
// hundred at a time. A child process starts with an empty pool, never with
// its parent's bytes.
class SeedPool {
 public:
  // The fork handler empties the pool in the child only.
  SeedPool() { pthread_atfork(nullptr, nullptr, [] { Instance().left_ = 0; }); }
  static SeedPool& Instance() {
    static SeedPool pool;
    return pool;
  }
  void Take(std::uint8_t out[14]) {
    if (left_ < 14) {
      if (!platform::RandomBytes(bytes_, sizeof bytes_)) throw std::runtime_error("no random source");
      left_ = sizeof bytes_;
    }
    // Bytes are used from the front of the buffer and zeroed once handed out. One refill of 896
    // bytes serves 64 seed blocks.
    std::uint8_t* p = bytes_ + sizeof bytes_ - left_;
    std::memcpy(out, p, 14);
    std::memset(p, 0, 14);
    left_ -= 14;
  }

 private:
  std::uint8_t bytes_[14 * 64];
  std::size_t left_ = 0;
};

}  // namespace

void AesEncryptStreamCBC(const std::string& input, std::string& output, const void* key,
                         std::size_t key_size, bool encrypt) {
  TAesContext ctx;
  AesInitKey(key, key_size, ctx, encrypt);
  CryptStream(ctx, input, output);
}

// --- records -------------------------------------------------------------------

std::string MakeCryptRecord(const std::string& line, const std::string& passphrase) {
  try {
    // One lock covers the compressor, the cached cipher and the seed pool.
    std::lock_guard<std::mutex> lock(record_mutex);
    std::string packed;
    Deflate(line, packed);
    static RecordCipher cipher;
    cipher.SetPassphrase(passphrase);
    std::uint8_t seed[16];
    seed[0] = MillisecondByte();
    seed[1] = MillisecondByte();
    SeedPool::Instance().Take(seed + 2);
    std::string record(4, '\0');
    record.reserve(4 + 16 + packed.size() + 16);
    cipher.Encrypt(packed, seed, record);
    // The length prefix counts what follows it: 20 packed bytes give 48 cipher bytes and a prefix
    // of 48.
    StoreLE(reinterpret_cast<std::uint8_t*>(record.data()), static_cast<std::uint32_t>(record.size() - 4));
    return record;
  } catch (...) {
    return std::string();
  }
}

// Takes one record's cipher bytes without their 4-byte length prefix.
std::string DecryptCryptRecord(const std::string& cipher, const std::string& passphrase) {
  std::uint8_t key[kLogKeySize];
  PassphraseToKey(key, sizeof key, passphrase);
  std::string packed;
  AesEncryptStreamCBC(cipher, packed, key, sizeof key, false);
  return Inflate(packed);
}

void ReadCryptLog(const std::string& content, const std::string& passphrase,
                  const std::function<void(const std::string&)>& on_line) {
  const std::string& header = CryptFileHeader();
  // Content shorter than the header also fails this comparison.
  if (content.compare(0, header.size(), header) != 0) InvalidFormat();
  std::uint8_t key[kLogKeySize];
  PassphraseToKey(key, sizeof key, passphrase);
  std::size_t pos = header.size();
  while (pos < content.size()) {
    // Each record needs its length prefix in full, and a length may not run past the end. Content
    // with nothing after the header produces no lines.
    if (content.size() - pos < 4) InvalidFormat();
    const std::uint32_t n = LoadLE(reinterpret_cast<const std::uint8_t*>(content.data() + pos));
    pos += 4;
    if (n > content.size() - pos) InvalidFormat();
    std::string packed;
    AesEncryptStreamCBC(content.substr(pos, n), packed, key, sizeof key, false);
    pos += n;
    on_line(Inflate(packed));
  }
}

std::vector<std::string> ReadCryptLogFile(const std::string& path, const std::string& passphrase) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file into memory before any record is parsed.
  if (!in) throw std::runtime_error("Cannot open file " + path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read file " + path);
  std::vector<std::string> lines;
  ReadCryptLog(content, passphrase, [&](const std::string& line) { lines.push_back(line); });
  return lines;
}

}  // namespace tp
