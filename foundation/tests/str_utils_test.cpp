/*
 * Tests the string helpers: file-name cleaning, Cygwin paths, copying around delimiters, hex and
 * MD5, splitting into fields, and the string cipher with its own Base64 form. One table of split
 * cases drives SplitToList, GetFieldCount and GetDelimitedField, so the three must agree on every
 * case. The cipher tests share a 40-character key and a 34-character prefix.
 */
#include "foundation/str_utils.h"

#include <gtest/gtest.h>

#include <set>

#include "key_fixture.h"

using namespace tp;

TEST(StrUtils, CopyAndFileNameHelpers) {
  // Each of the listed path and wildcard characters becomes '_', while spaces and digits are kept.
  EXPECT_EQ(MakeValidFileName("a/b:c\\d*e?f\"g<h>i|j 7"), "a_b_c_d_e_f_g_h_i_j 7");
  EXPECT_EQ(MakeValidFileName("1/:2"), "1__2");
  EXPECT_EQ(WinPathToCygwin("C:\\Tools\\cwRsync\\"), "/cygdrive/C/Tools/cwRsync/");
  // Text with no drive letter still yields the bare "/cygdrive/" root.
  EXPECT_EQ(WinPathToCygwin("no drive"), "/cygdrive/");
  EXPECT_EQ(CopyBefore("key=value=x", "="), "key");
  EXPECT_EQ(CopyAfter("key=value=x", "="), "value=x");
  // With no delimiter in the text the copy is empty, unless the third argument is true; then it is
  // the whole text, for either side.
  EXPECT_EQ(CopyBefore("abc", "|"), "");
  EXPECT_EQ(CopyBefore("abc", "|", true), "abc");
  EXPECT_EQ(CopyAfter("abc", "|", true), "abc");
  EXPECT_EQ(CopyBetween("x<#name#>y", "<#", "#>"), "name");
  // A missing closing marker gives empty, not the rest of the text.
  EXPECT_EQ(CopyBetween("x<#name", "<#", "#>"), "");
  // The second argument picks lower-case hex digits.
  EXPECT_EQ(StrToHex("\x01\xAB", false), "01AB");
  EXPECT_EQ(StrToHex("\x01\xAB", true), "01ab");
  EXPECT_EQ(MD5HexUTF8("abc", true), "900150983cd24fb0d6963f7d28e17f72");
  // "Ж" is C6 in CP1251 and D0 96 in UTF-8: the two digests differ.
  EXPECT_EQ(MD5HexAnsi("Ж"), MD5HexUTF8("\xC6"));
  EXPECT_NE(MD5HexAnsi("Ж"), MD5HexUTF8("Ж"));
}

TEST(StrUtils, SplitAndFieldsTable) {
  // In these cases a trailing delimiter adds no empty last piece, while empty text or a lone
  // delimiter gives one empty piece.
  struct Case {
    std::string text, delim;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a;b;c", ";", {"a", "b", "c"}},
      {"a;;c", ";", {"a", "", "c"}},
      {"a;b;", ";", {"a", "b"}},
      {"", ";", {""}},
      {";", ";", {""}},
      {"a<>b<>c", "<>", {"a", "b", "c"}},
      {"A;a", "A", {"", ";a"}},
      {"line1\r\nline2|x", "|", {"line1\r\nline2", "x"}},
      {"one\r\ntwo\r\n", "\r\n", {"one", "two"}},
  };
  for (const auto& c : cases) {
    // The list starts non-empty, so the check shows SplitToList replaces its contents rather than
    // appending.
    std::vector<std::string> list{"stale"};
    ASSERT_TRUE(SplitToList(c.text, c.delim, &list));
    EXPECT_EQ(list, c.pieces) << c.text;
    EXPECT_EQ(GetFieldCount(c.text, c.delim), static_cast<int>(c.pieces.size())) << c.text;
    for (size_t i = 0; i < c.pieces.size(); ++i)
      EXPECT_EQ(GetDelimitedField(static_cast<int>(i) + 1, c.text, c.delim), c.pieces[i]) << c.text;
    // Fields are numbered from 1; field 0 and one past the last both give empty.
    EXPECT_EQ(GetDelimitedField(0, c.text, c.delim), "");
    EXPECT_EQ(GetDelimitedField(static_cast<int>(c.pieces.size()) + 1, c.text, c.delim), "");
  }
  EXPECT_FALSE(SplitToList("a", ";", nullptr));
  EXPECT_EQ(GetSubStrCount("one,two,three", ","), 3);
  // Whitespace-only text counts as no pieces, unlike SplitToList, which gives one empty piece for
  // "".
  EXPECT_EQ(GetSubStrCount("  \t ", ","), 0);
  EXPECT_EQ(GetSubStrCount("solo", ","), 1);
  // Matches do not overlap: "aaaa" holds "aa" at 0 and 2, so 2.
  EXPECT_EQ(CountOccurrences("aaaa", "aa"), 2);
  EXPECT_EQ(CountOccurrences("", "a"), 0);
  EXPECT_EQ(CountOccurrences("abc", ""), 0);
}

namespace {
// A 40-character key; KeyRules shows that index 31 takes part in decryption and index 35 does not.
const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
// Same length as MakeCipherPrefix output (34); a fixed prefix makes the ciphertext repeatable for
// golden checks.
const std::string kPrefix = "0123ABCD12345081220261212081245123";
}  // namespace

TEST(StringCipher, GoldenVectorsWithAFixedPrefix) {
  EXPECT_EQ(EncryptStringWithPrefix("Пароль-1", kKey, kPrefix),
            "E-ub4tIJ6iHhAkIFUUJpgRZ26jf9Nf_wb_hJYInuk7Qr7wN-bKHKq-Kc");
  // Empty text still encrypts to a prefix-only body ending in '.' pads.
  EXPECT_EQ(EncryptStringWithPrefix("", kKey, kPrefix), "E-ub4tIJ6iHhAkIFUUJpgRZ26jf9Nf_wb_hJYInuk7Qr7w..");
  EXPECT_EQ(DecryptString("E-ub4tIJ6iHhAkIFUUJpgRZ26jf9Nf_wb_hJYInuk7Qr7wN-bKHKq-Kc", kKey), "Пароль-1");
}

TEST(StringCipher, RoundTripLengthsAndPrefix) {
  const std::string a = EncryptString("secret", kKey), b = EncryptString("secret", kKey);
  // Each EncryptString call gets its own prefix, so equal texts give different ciphertexts that
  // both decrypt.
  EXPECT_NE(a, b);
  EXPECT_EQ(DecryptString(a, kKey), "secret");
  EXPECT_EQ(DecryptString(b, kKey), "secret");
  EXPECT_EQ(EncryptString("", kKey).size(), 48u);                // 34 bytes
  EXPECT_EQ(EncryptString("fourteen chars", kKey).size(), 64u);  // 48 bytes, three whole blocks
  EXPECT_EQ(DecryptString(EncryptString("fourteen chars", kKey), kKey), "fourteen chars");
  EXPECT_EQ(DecryptString(EncryptString("", kKey), kKey), "");
  // A character the code page lacks comes back substituted.
  EXPECT_EQ(DecryptString(EncryptString("a中b", kKey), kKey), "a?b");

  const std::string prefix = MakeCipherPrefix();
  ASSERT_EQ(prefix.size(), 34u);
  // Every symbol is from the checked set; from position 8 on, only digits.
  EXPECT_EQ(prefix.find_first_not_of("0123456789ABCDE"), std::string::npos);
  EXPECT_EQ(prefix.substr(8).find_first_not_of("0123456789"), std::string::npos);
  std::set<std::string> heads;
  for (int i = 0; i < 50; ++i) heads.insert(MakeCipherPrefix().substr(0, 8));
  // Allows a few collisions among 50 eight-symbol heads.
  EXPECT_GT(heads.size(), 45u);
}

TEST(StringCipher, KeyRules) {
  const std::string text = EncryptString("pin", kKey);
  std::string tail_changed = kKey;
  tail_changed[35] = '#';
  EXPECT_EQ(DecryptString(text, tail_changed), "pin");
  std::string head_changed = kKey;
  head_changed[31] = '#';
  EXPECT_EQ(DecryptString(text, head_changed), "");
  // Short keys are zero-filled: "k" and "k\0" are the same key.
  EXPECT_EQ(DecryptString(EncryptString("x", "k"), std::string("k\0", 2)), "x");
}

TEST(StringCipher, BadInputGivesEmptyText) {
  const std::string good = EncryptString("value", kKey);
  const std::string cases[] = {
      "", "garbage", "not base64 at all!!", good.substr(0, good.size() - 3), good.substr(0, 20),
      std::string(good.size(), 'A'), std::string("AB\0D", 4), "....", "A...",
  };
  for (const auto& c : cases) EXPECT_EQ(DecryptString(c, kKey), "") << c;
}

TEST(StringCipher, Base64Form) {
  EXPECT_EQ(EncodeBase64Custom(""), "");
  // FB FF splits into 6-bit values 62, 63, 60, which map to '-', '_', '8', then one '.' pad.
  EXPECT_EQ(EncodeBase64Custom("\xFB\xFF"), "-_8.");
  EXPECT_EQ(EncodeBase64Custom("M"), "TQ..");
  EXPECT_EQ(EncodeBase64Custom("Man"), "TWFu");
  EXPECT_EQ(DecodeBase64Custom("-_8."), "\xFB\xFF");
  EXPECT_EQ(DecodeBase64Custom("TQ"), "M");     // a short group is completed with pads
  // '!' counts as 0: values 19, 0, 5, 46 regroup into bytes 4C, 01, 6E.
  EXPECT_EQ(DecodeBase64Custom("T!Fu"), "L\x01n");  // an unknown symbol counts as 0
}
