#include "foundation/log_crypt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace tp {
namespace {

const std::filesystem::path kGoldenDir = std::filesystem::path(FOUNDATION_TESTS_DIR) / "log_golden";

std::string ReadBinary(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string Key(const std::string& passphrase) {
  std::string key(32, '\0');
  PassphraseToKey(key.data(), key.size(), passphrase);
  return key;
}

std::string Encrypt(const std::string& plain, const std::string& key) {
  std::string out;
  AesEncryptStreamCBC(plain, out, key.data(), key.size(), true);
  return out;
}

std::string Decrypt(const std::string& cipher, const std::string& key) {
  std::string out;
  AesEncryptStreamCBC(cipher, out, key.data(), key.size(), false);
  return out;
}

// Values made by a separate implementation pin the digest's fixed table,
// key pattern and salts, and the exact mixing steps.
TEST(LogCryptGolden, DigestMixAndKeysMatchReferenceValues) {
  std::ifstream in(kGoldenDir / "log_crypt_golden.txt");
  ASSERT_TRUE(in) << "missing golden file";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "mix128") {
      std::uint32_t w[8];
      for (auto& x : w) ls >> std::hex >> x;
      Mix128(w[0], w[1], w[2], w[3]);
      EXPECT_EQ(w[0], w[4]);
      EXPECT_EQ(w[1], w[5]);
      EXPECT_EQ(w[2], w[6]);
      EXPECT_EQ(w[3], w[7]);
    } else if (kind == "digest") {
      std::size_t n = 0, size = 0;
      std::string expected;
      ls >> n >> size >> expected;
      std::string data;
      for (std::size_t i = 0; i < n; ++i) data += static_cast<char>((i * 7 + 1) % 256);
      std::string out(size, '\x55');
      DigestHash(out.data(), size, data.data(), data.size());
      EXPECT_EQ(Hex(out.substr(0, std::min<std::size_t>(size, 256))), expected) << line;
      if (size > 256) {
        EXPECT_EQ(out.substr(256), std::string(size - 256, '\x55')) << "wrote past 256 bytes";
      }
    } else if (kind == "key") {
      std::string pass_hex, expected;
      ls >> pass_hex >> expected;
      EXPECT_EQ(Hex(Key(pass_hex == "-" ? std::string() : Unhex(pass_hex))), expected) << line;
    } else {
      ADD_FAILURE() << "unknown golden line " << line;
    }
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

TEST(LogCryptGolden, ReadsFileMadeByReferenceWriter) {
  const auto lines = ReadCryptLogFile((kGoldenDir / "golden.cry2").string(), "Log passphrase");
  std::string all;
  for (const auto& l : lines) all += l;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "\r\n");
  EXPECT_EQ(all, ReadBinary(kGoldenDir / "golden_lines.txt"));
}

TEST(LogCryptDigest, IncrementalUpdatesMatchOneShot) {
  std::string data(300, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  std::uint8_t whole[64], parts[64];
  DigestHash(whole, sizeof whole, data.data(), data.size());
  TDigestContext ctx;
  DigestInit(ctx);
  for (std::size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step % 11 + 1)
    DigestUpdate(ctx, data.data() + pos, std::min(step, data.size() - pos));
  DigestFinal(ctx, parts, sizeof parts);
  EXPECT_EQ(0, std::memcmp(whole, parts, sizeof whole));
}

TEST(LogCryptDigest, PassphrasesDifferingInCaseGiveDifferentKeys) {
  EXPECT_NE(Key("secret"), Key("SECRET"));
  EXPECT_NE(Key("secret"), Key("Secret"));
  EXPECT_NE(Key("пароль"), Key("ПАРОЛЬ"));
  EXPECT_EQ(Key("secret"), Key("secret"));
  EXPECT_NE(Key(""), Key(std::string(1, '\0')));
}

TEST(LogCryptDigest, MixCipherDecryptKeyInvertsEncryption) {
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int rounds : {2, 4, 8, 16, 40}) {
    TMixCipherContext enc, dec;
    MixCipherInitKey(key, enc, rounds, true);
    MixCipherInitKey(key, dec, rounds, false);
    std::uint8_t block[16], orig[16];
    for (int i = 0; i < 16; ++i) orig[i] = block[i] = static_cast<std::uint8_t>(i * 31 + rounds);
    MixCipherEncryptBlock(enc, block);
    EXPECT_NE(0, std::memcmp(block, orig, 16));
    MixCipherEncryptBlock(dec, block);
    EXPECT_EQ(0, std::memcmp(block, orig, 16)) << rounds << " rounds";
  }
}

// N = 16 * (L div 16 + 2): a seed block, the whole blocks, and a last block
// that carries the remainder and its count.
TEST(LogCryptStream, CipherStreamSizesAndRoundTrip) {
  const std::string key = Key("k");
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 64u, 70u, 100u, 4096u}) {
    std::string plain(len, '\0');
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 3 + 1);
    const std::string cipher = Encrypt(plain, key);
    EXPECT_EQ(cipher.size(), 16 * (len / 16 + 2)) << "L=" << len;
    EXPECT_EQ(Decrypt(cipher, key), plain) << "L=" << len;
  }
}

TEST(LogCryptStream, WholeBlockInputEndsWithCountOnlyBlock) {
  const std::string key = Key("k");
  const std::string plain(64, 'x');
  const std::string cipher = Encrypt(plain, key);
  ASSERT_EQ(cipher.size(), 96u);
  TAesContext ctx;
  AesInitKey(key.data(), key.size(), ctx, false);
  std::uint8_t chain[16], last[16];
  std::memcpy(chain, cipher.data() + 64, 16);
  std::memcpy(last, cipher.data() + 80, 16);
  AesCBCBlock(ctx, chain, last);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(last), 16), std::string(16, '\0'));
}

TEST(LogCryptStream, SameInputDiffersOnlyBySeed) {
  const std::string key = Key("k");
  const std::string plain(40, 'a');
  const std::string a = Encrypt(plain, key), b = Encrypt(plain, key);
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  EXPECT_EQ(Decrypt(a, key), Decrypt(b, key));
}

TEST(LogCryptStream, LastBlockCountAbove15IsInvalidFormat) {
  const std::string key = Key("k");
  std::string cipher = Encrypt(std::string(20, 'z'), key);
  // Re-encrypt the last block with a count byte of 16.
  TAesContext enc;
  AesInitKey(key.data(), key.size(), enc, true);
  std::uint8_t chain[16], last[16] = {};
  std::memcpy(chain, cipher.data() + cipher.size() - 32, 16);
  for (std::uint8_t count : {16, 200}) {
    std::memset(last, 0, 16);
    last[15] = count;
    AesCBCBlock(enc, chain, last);
    cipher.replace(cipher.size() - 16, 16, reinterpret_cast<char*>(last), 16);
    try {
      Decrypt(cipher, key);
      ADD_FAILURE() << "no error for count " << int(count);
    } catch (const ECipherError& e) {
      EXPECT_STREQ(e.what(), "Invalid file format");
    }
  }
}

TEST(LogCryptStream, ShortOrRaggedStreamIsInvalidFormat) {
  const std::string key = Key("k");
  for (std::size_t len : {0u, 15u, 16u, 31u, 33u, 47u}) {
    EXPECT_THROW(Decrypt(std::string(len, 'q'), key), ECipherError) << len;
  }
}

TEST(LogCryptRecord, BareLineEndMakesFullRecord) {
  const std::string record = MakeCryptRecord("\r\n", "p");
  ASSERT_EQ(record.size(), 4u + 32u);
  EXPECT_EQ(record.substr(0, 4), std::string("\x20\0\0\0", 4));
  EXPECT_EQ(DecryptCryptRecord(record.substr(4), "p"), "\r\n");
}

TEST(LogCryptRecord, RecordLengthFollowsCompressedSize) {
  const std::string line = "05.03.2024 14:07:09.042 [Inf] " + std::string(400, 'a') + "\r\n";
  const std::string record = MakeCryptRecord(line, "p");
  ASSERT_GE(record.size(), 4u);
  std::uint32_t n = 0;
  std::memcpy(&n, record.data(), 4);  // little-endian host
  EXPECT_EQ(n, record.size() - 4);
  EXPECT_EQ(n % 16, 0u);
  EXPECT_LT(n, 100u) << "the line is compressed before encryption";
  EXPECT_EQ(DecryptCryptRecord(record.substr(4), "p"), line);
}

// Records of every length around the block size and the compressors' limits,
// with the passphrase changing between them, read back by the reader.
TEST(LogCryptRecord, RecordsOfAnyLengthReadBack) {
  std::mt19937 rng(7);
  int i = 0;
  for (std::size_t len : {0u, 1u, 14u, 15u, 16u, 17u, 31u, 32u, 33u, 1023u, 1024u, 1025u, 4096u, 70000u, 300000u}) {
    std::string line(len, '\0');
    // Half text that compresses, half noise that does not.
    for (std::size_t k = 0; k < len; ++k)
      line[k] = k % 2 ? static_cast<char>(rng()) : static_cast<char>('a' + k % 7);
    const std::string pass = i++ % 2 ? "p1" : "пароль";
    const std::string record = MakeCryptRecord(line, pass);
    ASSERT_GE(record.size(), 4u + 32u) << len;
    std::uint32_t n = 0;
    std::memcpy(&n, record.data(), 4);
    EXPECT_EQ(n, record.size() - 4) << len;
    EXPECT_EQ(DecryptCryptRecord(record.substr(4), pass), line) << len;
  }
}

// The seed block's bytes 2-15 are random: a child process after a fork never
// repeats the bytes its parent goes on with.
TEST(LogCryptRecord, ForkedChildDrawsItsOwnSeeds) {
  std::uint8_t key[32];
  PassphraseToKey(key, sizeof key, "p");
  TAesContext ctx;
  AesInitKey(key, sizeof key, ctx, false);
  auto seed = [&](const std::string& record) {
    std::uint8_t block[16];
    std::memcpy(block, record.data() + 4, 16);
    AesCryptBlock(ctx, block);
    return std::string(reinterpret_cast<char*>(block) + 2, 14);
  };
  const std::string first = seed(MakeCryptRecord("x\r\n", "p"));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    const std::string s = seed(MakeCryptRecord("x\r\n", "p"));
    _exit(write(fds[1], s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  close(fds[1]);
  const std::string parent = seed(MakeCryptRecord("x\r\n", "p"));
  char buf[14];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 14);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::string(buf, 14), parent);
  EXPECT_NE(parent, first);
}

// A file of three records for the corruption tests.
std::string SampleFile() {
  std::string f = CryptFileHeader();
  f += MakeCryptRecord("first line\r\n", "pw");
  f += MakeCryptRecord("\r\n", "pw");
  f += MakeCryptRecord("третья строка " + std::string(100, 'x') + "\r\n", "pw");
  return f;
}

std::vector<std::string> CryptReadAll(const std::string& content, const std::string& pass) {
  std::vector<std::string> lines;
  ReadCryptLog(content, pass, [&](const std::string& l) { lines.push_back(l); });
  return lines;
}

TEST(LogCryptFile, EveryTruncationGivesLinesOrTheErrorText) {
  const std::string file = SampleFile();
  ASSERT_EQ(CryptReadAll(file, "pw").size(), 3u);
  int whole = 0;
  for (std::size_t len = 0; len < file.size(); ++len) {
    try {
      const auto lines = CryptReadAll(file.substr(0, len), "pw");
      ++whole;  // only cuts at record boundaries read cleanly
      EXPECT_LT(lines.size(), 3u);
    } catch (const ECipherError& e) {
      EXPECT_STREQ(e.what(), "Invalid file format");
    }
  }
  EXPECT_EQ(whole, 3);  // after the header, after the first and after the second record
}

TEST(LogCryptFile, CorruptContentGivesTheErrorText) {
  const std::string file = SampleFile();
  std::string huge_length = file;
  huge_length[9] = '\xFF';
  huge_length[12] = '\x7F';
  std::string ragged_length = file;
  ragged_length[9] = static_cast<char>(ragged_length[9] + 1);
  std::string bad_header = file;
  bad_header[5] = '\x04';
  std::string extra = file + std::string("\x10\0\0", 3);
  const std::pair<const char*, std::string> cases[] = {
      {"huge length", huge_length}, {"length off by one", ragged_length},
      {"bad header", bad_header},   {"stray bytes", extra},
      {"not a cry2 file", std::string("\xEF\xBB\xBFplain text\r\n")},
  };
  for (const auto& [name, content] : cases) {
    try {
      CryptReadAll(content, "pw");
      ADD_FAILURE() << name << ": no error";
    } catch (const ECipherError& e) {
      EXPECT_STREQ(e.what(), "Invalid file format") << name;
    }
  }
  EXPECT_THROW(CryptReadAll(file, "PW"), ECipherError) << "wrong passphrase";
}

TEST(LogCryptFile, RandomDamageNeverCrashes) {
  const std::string file = SampleFile();
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = file;
    const int flips = 1 + round % 4;
    for (int i = 0; i < flips; ++i) {
      const std::size_t pos = 9 + rng() % (damaged.size() - 9);
      damaged[pos] = static_cast<char>(damaged[pos] ^ (1 << (rng() % 8)));
    }
    try {
      CryptReadAll(damaged, "pw");
    } catch (const ECipherError& e) {
      EXPECT_STREQ(e.what(), "Invalid file format");
    }
  }
}

TEST(LogCryptFile, MissingFileIsAnError) {
  EXPECT_THROW(ReadCryptLogFile("/nonexistent/dir/x.cry2", "pw"), std::runtime_error);
}

}  // namespace
}  // namespace tp
