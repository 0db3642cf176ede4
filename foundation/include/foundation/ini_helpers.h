#pragma once
// One-shot access to one value of an INI file.
#include <chrono>
#include <string>

namespace tp {

using DateTime = std::chrono::system_clock::time_point;

std::string ReadIniString(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& def);
// Decimal or "0x" + hexadecimal; the default when absent or not a number.
int ReadIniInteger(const std::string& file, const std::string& section, const std::string& key, int def);
bool ReadIniBool(const std::string& file, const std::string& section, const std::string& key, bool def);
void WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value);
void WriteIniInteger(const std::string& file, const std::string& section, const std::string& key, int value);
void WriteIniBool(const std::string& file, const std::string& section, const std::string& key, bool value);
// Date and time as "dd.mm.yyyy hh:nn:ss" (local time).
DateTime ReadIniDateTime(const std::string& file, const std::string& section, const std::string& key,
                         DateTime def);
void WriteIniDateTime(const std::string& file, const std::string& section, const std::string& key,
                      DateTime value);
void EraseIniSection(const std::string& file, const std::string& section);

// Secrets kept in INI values (a proxy password), enciphered by the string
// cipher under the program's key. Decipher answers a value that does not
// decipher as it stands (an older clear value). Encipher answers an empty text
// for an empty secret and throws std::runtime_error without a key file.
std::string EncipherIniSecret(const std::string& secret);
std::string DecipherIniSecret(const std::string& stored);

// An integer as an INI file gives it: decimal, "0x" or "$" hexadecimal
// (the whole 32-bit pattern); false when the text is not one.
bool TryParseIniInteger(const std::string& text, int* value);

// "dd.mm.yyyy hh:nn:ss" of a local time and back; false when the text is not one.
std::string FormatLocalDateTime(DateTime t);
bool ParseLocalDateTime(const std::string& text, DateTime* t);

}  // namespace tp
