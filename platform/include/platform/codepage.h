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

// Text for a device that prints in an 8-bit code page (the serial registers
// and receipt printers): each character the code page lacks but one table
// knows becomes its nearest printable form (« » „ “ ” to ", ‘ ’ to ', dashes
// to -, … to ..., № to N, special blanks to a blank, ₽ to "р."); characters
// the code page has stay as they are. The result is still UTF-8.
enum class TCodePage { Ansi, Oem };
std::string NearestPrintable(const std::string& utf8, TCodePage page);
// NearestPrintable for the OEM code page, then Utf8ToOem: only what neither
// the code page nor the table knows becomes '?'.
std::string Utf8ToOemPrintable(const std::string& utf8);

std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const std::u16string& utf16);
std::string Utf16ToUtf8(const char16_t* text, size_t length);

// ASCII and Cyrillic letters to upper / lower case; other characters unchanged.
std::string UpperCase(const std::string& utf8);
std::string LowerCase(const std::string& utf8);

}  // namespace tp::platform
