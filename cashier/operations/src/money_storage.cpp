/*
 * Stores cash-in-terminal data in an ini file whose values are each encrypted. TCryptIni writes
 * each value as a 34-character prefix plus ANSI text, enciphers it with the password and
 * Base64-encodes it. Reading reverses these steps and rejects any result without the prefix shape.
 * TMoneyStorage opens a fresh TCryptIni for every call and refuses to work without a password. It
 * keeps coin and note counts and amounts, the currency name, and the current and last encashment
 * records. Each of its methods catches and logs errors and returns defaults or partial results.
 */
#include "operations/money_storage.h"

#include <charconv>
#include <exception>

#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"
#include "operations/guid_text.h"
#include "platform/codepage.h"

namespace tp {
namespace {

// Standard Base64 alphabet: a character's index is its 6-bit value.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Eight leading digits plus 26 decimal digits, as HasCipherPrefix checks.
constexpr size_t kPrefixLength = 34;

// The inverse of kAlphabet. '=', line breaks and other characters give -1, which the decoder
// skips.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The cipher's prefix: eight digits 0..E, then 26 decimal digits. A value
// deciphered with another key does not show it.
bool HasCipherPrefix(const std::string& Plain) {
  if (Plain.size() < kPrefixLength) return false;
  for (size_t i = 0; i < kPrefixLength; ++i) {
    const char c = Plain[i];
    const bool ok = i < 8 ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'E')) : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void LogError(const char* Message, const std::exception& e) {
  // Each Message ends with an open "[…: ", and this closes the bracket after the exception text.
  TLog::GetInstance().Add(std::string(Message) + e.what() + "]", lmError);
}

// Keys are 1-based: Key('C', 0) gives "C1".
std::string Key(char Letter, size_t Index) { return Letter + std::to_string(Index + 1); }

// Counts of a section: as many as it has keys, read from <Letter>1 on. A
// failure leaves what was read so far.
void ReadCounts(const TCryptIni& Ini, const std::string& Section, char Letter, TIntArr* Counts, int32_t* Total) {
  // The number of entries is the number of keys in the section, whatever they are named. A section
  // holding C1 and C3 yields two entries, read from C1 and from the absent C2, which reads as 0.
  Counts->assign(Ini.ReadSection(Section).size(), 0);
  *Total = 0;
  for (size_t i = 0; i < Counts->size(); ++i) {
    (*Counts)[i] = Ini.ReadInteger(Section, Key(Letter, i), 0);
    *Total += (*Counts)[i];
  }
}

// Only as many C and N keys are written as the vectors hold, and no key is removed. Distinct C and
// N names let all three sections be the same one.
void WriteBills(TCryptIni& Ini, const TBills& Bills, const std::string& CoinsSection, const std::string& NotesSection,
                const std::string& TotalSection) {
  for (size_t i = 0; i < Bills.Coins.size(); ++i) Ini.WriteInteger(CoinsSection, Key('C', i), Bills.Coins[i]);
  for (size_t i = 0; i < Bills.Notes.size(); ++i) Ini.WriteInteger(NotesSection, Key('N', i), Bills.Notes[i]);
  Ini.WriteInteger(TotalSection, "CoinsCount", Bills.CoinsCount);
  Ini.WriteInteger(TotalSection, "NotesCount", Bills.NotesCount);
  Ini.WriteFloat(TotalSection, "CoinsAmount", Bills.CoinsAmount.ToDouble());
  Ini.WriteFloat(TotalSection, "NotesAmount", Bills.NotesAmount.ToDouble());
}

}  // namespace

std::string EncodeBase64Std(const std::string& Bytes) {
  std::string out;
  // Four characters for every started group of three bytes, which is the exact output length.
  out.reserve((Bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= Bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(Bytes[i]) << 16) | (static_cast<uint8_t>(Bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(Bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = Bytes.size() - i;
  // For example, "Ma" leaves two bytes: v = 0x4D6100 gives indices 19, 22 and 4, so the output is
  // "TWE=". A single leftover byte gets two '=' characters.
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(Bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(Bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string DecodeBase64Std(const std::string& Text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : Text) {
    const int v = Base64Value(c);
    // Padding and any other non-alphabet character are skipped, so "TWE=" decodes back to "Ma" and
    // its two leftover bits are dropped.
    if (v < 0) continue;
    // bits is unsigned, so old bits shifted off the top are discarded with defined behaviour; only
    // the low count+8 bits are ever read.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// ---- TCryptIni

TCryptIni::TCryptIni(const std::string& FileName, const std::string& Password)
    : FIni(FileName), FPassword(platform::Utf8ToAnsi(Password)) {}

std::string TCryptIni::ReadString(const std::string& Section, const std::string& Ident,
                                  const std::string& Default) const {
  const std::string raw = FIni.ReadString(Section, Ident, Default);
  // Without a password, the stored text is returned as is. A missing key, or a stored value equal
  // to Default, is returned without deciphering.
  if (FPassword.empty() || raw == Default) return raw;
  const std::string plain = CipherDecryptBytes(DecodeBase64Std(raw), FPassword);
  // A wrong password or a damaged value fails the prefix check and throws, so it never comes back
  // as garbage text.
  if (!HasCipherPrefix(plain))
    throw ECryptIniError("Value [" + Section + "] [" + Ident + "] cannot be deciphered");
  return platform::AnsiToUtf8(plain.substr(kPrefixLength));
}

void TCryptIni::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) {
  if (FPassword.empty()) {
    FIni.WriteString(Section, Ident, Value);
    return;
  }
  // The prefix from MakeCipherPrefix goes before the ANSI text, and the reader strips exactly
  // kPrefixLength characters.
  const std::string plain = MakeCipherPrefix() + platform::Utf8ToAnsi(Value);
  FIni.WriteString(Section, Ident, EncodeBase64Std(CipherEncryptBytes(plain, FPassword)));
}

int32_t TCryptIni::ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) const {
  int value = 0;
  // A missing key reads as "", which fails to parse and gives Default. Deciphering errors still
  // throw.
  return TryParseIniInteger(ReadString(Section, Ident, ""), &value) ? value : Default;
}

void TCryptIni::WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value) {
  WriteString(Section, Ident, std::to_string(Value));
}

double TCryptIni::ReadFloat(const std::string& Section, const std::string& Ident, double Default) const {
  std::string text = TrimText(ReadString(Section, Ident, ""));
  if (text.empty()) return Default;
  // Commas become dots, so "12,50" reads as 12.5. Any trailing text makes the read return Default.
  for (char& c : text)
    if (c == ',') c = '.';
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end ? value : Default;
}

void TCryptIni::WriteFloat(const std::string& Section, const std::string& Ident, double Value) {
  char buf[400];
  // Fixed notation with a large buffer. A conversion error stores "0".
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed);
  WriteString(Section, Ident, ec == std::errc() ? std::string(buf, ptr) : std::string("0"));
}

DateTime TCryptIni::ReadDateTime(const std::string& Section, const std::string& Ident, DateTime Default) const {
  DateTime t;
  return ParseLocalDateTime(ReadString(Section, Ident, ""), &t) ? t : Default;
}

void TCryptIni::WriteDateTime(const std::string& Section, const std::string& Ident, DateTime Value) {
  WriteString(Section, Ident, FormatLocalDateTime(Value));
}

std::vector<std::string> TCryptIni::ReadSection(const std::string& Section) const {
  return FIni.ReadSection(Section);
}

// ---- TMoneyStorage

TMoneyStorage::TMoneyStorage(const std::string& FileName, const std::string& Password)
    : FFileName(FileName), FPassword(Password) {}

TCryptIni TMoneyStorage::Open() const {
  // Throws without a password, so each TMoneyStorage method then only logs and returns its
  // default.
  if (FPassword.empty()) throw ECryptIniError("Нет ключа шифрования файла " + FFileName);
  return TCryptIni(FFileName, FPassword);
}

TBills TMoneyStorage::GetBiils() {
  TBills bills;
  // An error partway through returns the counts read so far.
  try {
    const TCryptIni ini = Open();
    ReadCounts(ini, "Coins", 'C', &bills.Coins, &bills.CoinsCount);
    bills.CoinsAmount = Money::FromDouble(ini.ReadFloat("Total", "CoinsAmount", 0));
    ReadCounts(ini, "Notes", 'N', &bills.Notes, &bills.NotesCount);
    bills.NotesAmount = Money::FromDouble(ini.ReadFloat("Total", "NotesAmount", 0));
  } catch (const std::exception& e) {
    LogError("Ошибка получения информации о наличности в терминале [TMoneyStorage.GetBills: ", e);
  }
  return bills;
}

void TMoneyStorage::SaveBills(const TBills& ABills) {
  try {
    TCryptIni ini = Open();
    WriteBills(ini, ABills, "Coins", "Notes", "Total");
  } catch (const std::exception& e) {
    LogError("Ошибка сохранения информации о наличности в терминале [TMoneyStorage.SaveBills: ", e);
  }
}

std::string TMoneyStorage::GetCurrName() {
  try {
    // "RUB" is returned only when the key is absent; an error gives an empty string.
    return Open().ReadString("Total", "Currency", "RUB");
  } catch (const std::exception& e) {
    LogError("Ошибка получения наименования валюты [TMoneyStorage.GetCurrName: ", e);
    return std::string();
  }
}

void TMoneyStorage::SetCurrName(const std::string& Value) {
  try {
    Open().WriteString("Total", "Currency", Value);
  } catch (const std::exception& e) {
    LogError("Ошибка сохранения наименования валюты [TMoneyStorage.SetCurrName: ", e);
  }
}

platform::Guid TMoneyStorage::GetCurrentEncashGUID() {
  platform::Guid guid{};
  try {
    TCryptIni ini = Open();
    // A missing or unparsable value is replaced by a new GUID that is stored. If storing throws,
    // the new, unsaved GUID is still returned; an earlier error returns the all-zero GUID.
    if (!TryStringToGuid(ini.ReadString("Total", "CurrentEnchashGUID", ""), &guid)) {
      guid = NewGUID();
      ini.WriteString("Total", "CurrentEnchashGUID", platform::GuidToString(guid));
    }
  } catch (const std::exception& e) {
    LogError("Ошибка получения текущего GUID инкассации [TMoneyStorage.GetCurrentEncashGUID: ", e);
  }
  return guid;
}

int32_t TMoneyStorage::GetLastEnchasNumber() {
  try {
    return Open().ReadInteger("LastEncahement", "Number", 0);
  } catch (const std::exception& e) {
    LogError("Ошибка получения номера последней инкассации [TMoneyStorage.GetLastEncashNumber: ", e);
    return 0;
  }
}

void TMoneyStorage::SetLastEnchasNumber(int32_t Value) {
  try {
    Open().WriteInteger("LastEncahement", "Number", Value);
  } catch (const std::exception& e) {
    LogError("Ошибка сохранения номера последней инкассации [TMoneyStorage.SetLastEncahNumber: ", e);
  }
}

std::string TMoneyStorage::GetLastEncahsGUID() {
  try {
    return Open().ReadString("LastEncahement", "GUID", "");
  } catch (const std::exception& e) {
    LogError("Ошибка получения GUID предыдущей инкассации [TMoneyStorage.GetLastEncashGUIG: ", e);
    return std::string();
  }
}

void TMoneyStorage::SaveEncashement(const TEncashement& Encash) {
  try {
    // Writes stop at the first one that throws. In that case the current encashment GUID is not
    // rotated.
    TCryptIni ini = Open();
    ini.WriteInteger("LastEncahement", "Number", Encash.Number);
    ini.WriteString("LastEncahement", "ID", std::to_string(Encash.ID));
    ini.WriteString("LastEncahement", "Sign", Encash.Sign);
    ini.WriteString("LastEncahement", "GUID", platform::GuidToString(Encash.GUID));
    ini.WriteDateTime("LastEncahement", "Time", Encash.Time);
    // The encashment's bills share one section, kept apart by their C and N key names.
    WriteBills(ini, Encash.Bills, "LastEncahement", "LastEncahement", "LastEncahement");
    // Starts a new current encashment by storing a fresh GUID after the record is saved.
    ini.WriteString("Total", "CurrentEnchashGUID", platform::GuidToString(NewGUID()));
  } catch (const std::exception& e) {
    LogError("Ошибка сохранения информации об инкассации [TMoneyStorage.SaveEncashement: ", e);
  }
}

}  // namespace tp
