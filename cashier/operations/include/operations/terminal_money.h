#pragma once
// The cash of a point as counts of banknotes and coins of one currency: the
// fixed currency table, the counts with their totals, and the records the
// money storage reads and writes.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/ini_helpers.h"
#include "foundation/money.h"
#include "platform/system.h"

namespace tp {

enum TCurrID { curr_RUB, curr_CZK, curr_TJS };

using TIntArr = std::vector<int32_t>;
using TCurrArr = std::vector<Money>;

inline constexpr int kMaxDenominations = 10;

struct TCurr {
  TCurrID ID;
  int32_t ISOCode;
  const char* ISOName;
  const char* DisplayName;
  // Values in units; positions beyond the denominations hold 0.
  std::array<int32_t, kMaxDenominations> NoteValues;
  std::array<int32_t, kMaxDenominations> CoinValues;
};

// RUB, CZK, TJS in this order.
inline constexpr int kCurrCount = 3;
extern const TCurr kCurrencies[kCurrCount];

struct TBills {
  TIntArr Coins;  // count per coin denomination
  TIntArr Notes;  // count per banknote denomination
  int32_t CoinsCount = 0;
  int32_t NotesCount = 0;
  Money CoinsAmount;
  Money NotesAmount;
};

struct TEncashement {
  TBills Bills;
  int32_t Number = 0;
  int64_t ID = 0;
  platform::Guid GUID{};
  std::string GUIDStr;
  DateTime Time{};
  std::string Sign;
  std::string LastGUID;
};

// Raised by TMoney for a currency or a denomination that is not declared.
class EMoneyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TMoney {
 public:
  explicit TMoney(TCurrID ACurrID);
  // The row with that ISO code or name (exact); the first row when none matches.
  explicit TMoney(int32_t ACurrISOID);
  explicit TMoney(const std::string& ACurrISOName);

  // One more piece of the denomination; EMoneyError when it is not declared.
  void AddCoin(Money AValue);
  void AddNote(Money AValue);
  void AddCoinIndex(int32_t AIndex);
  void AddNoteIndex(int32_t AIndex);
  void Reset();
  // Index of the first denomination equal to the value; -1 when none.
  int32_t GetCoinIndex(Money AValue) const;
  int32_t GetNoteIndex(Money AValue) const;

  // Table lookups; EMoneyError when no row matches.
  static TCurrID GetCurrID(const std::string& AISOName);
  static TCurrID GetCurrID(int32_t AISOCode);
  static std::string GetCurrISOName(TCurrID ACurrID);
  static std::string GetCurrISOName(int32_t AISOCode);
  static int32_t GetCurrISOCode(TCurrID ACurrID);
  static int32_t GetCurrISOCode(const std::string& AISOName);
  static std::string GetCurrDisplayName(TCurrID ACurrID);
  static std::string GetCurrDisplayName(int32_t AISOCode);
  static std::string GetCurrDisplayName(const std::string& AISOName);

  TCurrID CurrID() const { return FCurr.ID; }
  std::string CurrISOName() const { return FCurr.ISOName; }
  int32_t CurrISOID() const { return FCurr.ISOCode; }
  std::string CurrDisplayName() const { return FCurr.DisplayName; }

  const TIntArr& Coins() const { return FCoins; }
  const TIntArr& Notes() const { return FNotes; }
  // Copies position by position: extra values are ignored, missing positions
  // become 0; an empty array changes nothing.
  void SetCoins(const TIntArr& Value);
  void SetNotes(const TIntArr& Value);
  TBills Bills() const;
  // Takes only the count arrays.
  void SetBills(const TBills& Value);

  const TCurrArr& CoinValues() const { return FCoinValues; }
  const TCurrArr& NoteValues() const { return FNoteValues; }
  int32_t CoinsCount() const { return FCoinsCount; }
  int32_t NotesCount() const { return FNotesCount; }
  int32_t TotalCoinsCount() const;
  int32_t TotalNotesCount() const;
  int32_t TotalBillsCount() const { return TotalCoinsCount() + TotalNotesCount(); }
  Money TotalCoinsAmount() const;
  Money TotalNotesAmount() const;
  Money TotalBillsAmount() const { return TotalCoinsAmount() + TotalNotesAmount(); }

 private:
  void Choose(const TCurr& Row);

  TCurr FCurr;
  TIntArr FCoins;
  TIntArr FNotes;
  TCurrArr FNoteValues;
  TCurrArr FCoinValues;
  int32_t FCoinsCount = 0;
  int32_t FNotesCount = 0;
};

}  // namespace tp
