#pragma once
// Code page conversion: "ANSI" is CP1251, "OEM" is CP866. Characters a code
// page cannot represent become '?'; invalid input bytes are skipped.
#include <string>

namespace tp::platform {

std::string Utf8ToAnsi(const std::string& utf8);
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToOem(const std::string& utf8);
std::string OemToUtf8(const std::string& oem);
std::string Koi8rToUtf8(const std::string& koi8r);

std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const std::u16string& utf16);
std::string Utf16ToUtf8(const char16_t* text, size_t length);

// ASCII and Cyrillic letters to upper / lower case; other characters unchanged.
std::string UpperCase(const std::string& utf8);
std::string LowerCase(const std::string& utf8);

}  // namespace tp::platform
