#pragma once
// The terminal cash store "Money.ini": an INI file whose every value is
// enciphered (the string cipher's prefix and AES, written in standard
// Base64), with the counts of banknotes and coins, the currency, and the
// last encashment. Section and key names are those the peers use, misspelt
// ones included.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "operations/terminal_money.h"
#include "platform/ini.h"

namespace tp {

// A stored value that does not decipher with the key given.
class ECryptIniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An INI file whose values are enciphered with Password (none when it is
// empty). Writes are atomic and locked (platform::IniFile).
class TCryptIni {
 public:
  TCryptIni(const std::string& FileName, const std::string& Password);

  // Default when the key is absent; ECryptIniError when the stored value does
  // not decipher with the password.
  std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default) const;
  // platform::IniError when the file cannot be written.
  void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);

  // Typed values through ReadString and WriteString; a text that is not a
  // value of the type reads as the default.
  int32_t ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) const;
  void WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value);
  // Numbers are written with "."; "," is read as well.
  double ReadFloat(const std::string& Section, const std::string& Ident, double Default) const;
  void WriteFloat(const std::string& Section, const std::string& Ident, double Value);
  // "dd.mm.yyyy hh:nn:ss", local time.
  DateTime ReadDateTime(const std::string& Section, const std::string& Ident, DateTime Default) const;
  void WriteDateTime(const std::string& Section, const std::string& Ident, DateTime Value);

  // The key names of a section in file order (names are not enciphered).
  std::vector<std::string> ReadSection(const std::string& Section) const;
  const std::string& FileName() const { return FIni.FileName(); }

 private:
  platform::IniFile FIni;
  std::string FPassword;  // 8-bit text
};

// Standard Base64 (RFC 4648, "=" pad). Decoding skips characters outside the
// alphabet.
std::string EncodeBase64Std(const std::string& Bytes);
std::string DecodeBase64Std(const std::string& Text);

class TMoneyStorage {
 public:
  // Keeps both; touches no file.
  TMoneyStorage(const std::string& FileName, const std::string& Password);

  // Every operation opens its own TCryptIni; failures are logged (one error
  // line) and the operation answers what it has. An empty password (the key
  // could not be built) is such a failure: nothing is read or written in the
  // clear.
  TBills GetBiils();
  void SaveBills(const TBills& ABills);
  std::string GetCurrName();
  void SetCurrName(const std::string& Value);
  // The GUID of the current encashment period; a new one is made and stored
  // when the key is absent or malformed.
  platform::Guid GetCurrentEncashGUID();
  int32_t GetLastEnchasNumber();
  void SetLastEnchasNumber(int32_t Value);
  std::string GetLastEncahsGUID();
  // Stores the encashment as the last one and starts a new period.
  void SaveEncashement(const TEncashement& Encash);

  std::string CurrName() { return GetCurrName(); }
  platform::Guid CurrentEncashementGUID() { return GetCurrentEncashGUID(); }
  int32_t LastEncashNumber() { return GetLastEnchasNumber(); }
  std::string LastEncashGUID() { return GetLastEncahsGUID(); }
  bool Inited() const { return FInited; }

 private:
  // ECryptIniError without a password.
  TCryptIni Open() const;

  std::string FFileName;
  std::string FPassword;
  bool FInited = true;
};

}  // namespace tp
