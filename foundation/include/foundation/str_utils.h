#pragma once
// Text helpers and the string cipher. Text is UTF-8; "8-bit text" is a byte
// string (CP1251 where the system code page is meant).
#include <string>
#include <vector>

namespace tp {

std::string MakeValidFileName(const std::string& text);
std::string StrToHex(const std::string& bytes, bool lower_case = false);
std::string MD5HexUTF8(const std::string& text, bool lower_case = false);
std::string MD5HexAnsi(const std::string& text, bool lower_case = false);
std::string WinPathToCygwin(const std::string& path);
std::string CopyBefore(const std::string& text, const std::string& delim, bool whole_if_missing = false);
std::string CopyAfter(const std::string& text, const std::string& delim, bool whole_if_missing = false);
std::string CopyBetween(const std::string& text, const std::string& left, const std::string& right,
                        bool whole_if_missing = false);
// Pieces between delimiters; false when no list is given.
bool SplitToList(const std::string& text, const std::string& delim, std::vector<std::string>* list);
std::string GetDelimitedField(int n, const std::string& text, const std::string& delim);
int GetFieldCount(const std::string& text, const std::string& delim);
int CountOccurrences(const std::string& text, const std::string& pattern);
int GetSubStrCount(const std::string& text, const std::string& delim);
// Trims blanks and control characters at both ends.
std::string TrimText(const std::string& text);

// String cipher: a 34-character random-and-time prefix before the secret,
// AES-CBC without padding, the cipher's own Base64 symbols.
std::string EncryptString(const std::string& secret, const std::string& key);
// Never raises: text that cannot be deciphered gives an empty result.
std::string DecryptString(const std::string& text, const std::string& key);
std::string EncodeBase64Custom(const std::string& bytes);
std::string DecodeBase64Custom(const std::string& text);

// Parts of the cipher exposed for other formats and for tests.
// The 34-character prefix for now.
std::string MakeCipherPrefix();
// AES-CBC as the string cipher does it (IV = AES(0), trailing bytes through
// the enciphered chaining value), without Base64.
std::string CipherEncryptBytes(const std::string& plain, const std::string& key_text);
std::string CipherDecryptBytes(const std::string& cipher, const std::string& key_text);
// EncryptString with a given prefix (tests use a fixed one for golden vectors).
std::string EncryptStringWithPrefix(const std::string& secret, const std::string& key,
                                    const std::string& prefix);

}  // namespace tp
