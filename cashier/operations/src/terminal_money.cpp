/*
 * Keeps per-currency counts of banknotes and coins and turns them into totals. A fixed currency
 * table gives each currency an ID, an ISO numeric code and name, a display name, and its note and
 * coin values. TMoney picks one row when it is built. From that row it derives the in-use
 * denomination lists and zeroed count arrays that line up with those lists index by index. Counts
 * are then added by value or index, or replaced through SetNotes, SetCoins or SetBills, and
 * Bills() snapshots them with their sums. The static lookups throw EMoneyError for an undeclared
 * currency, while the constructors fall back to the first row.
 */
#include "operations/terminal_money.h"

namespace tp {

// The first row is the fallback for unknown currencies in every constructor. A denomination list
// ends at its first non-positive entry, so unset trailing slots are ignored, and an empty list
// such as the third row's coins yields no coins at all.
const TCurr kCurrencies[kCurrCount] = {
    {curr_RUB, 643, "RUB", "руб.", {10, 50, 100, 500, 1000, 5000}, {1, 2, 5, 10}},
    {curr_CZK, 203, "CZK", "Kč", {50, 100, 200, 500, 1000, 2000, 5000}, {1, 2, 5, 10, 20, 50}},
    {curr_TJS, 972, "TJS", "смн.", {10, 50, 100, 500, 1000, 5000}, {}},
};

namespace {

// Each finder is a linear scan that returns the first matching row or nullptr, so a duplicated key
// would hide later rows.
const TCurr* FindByID(TCurrID Id) {
  for (const TCurr& c : kCurrencies)
    if (c.ID == Id) return &c;
  return nullptr;
}
const TCurr* FindByCode(int32_t Code) {
  for (const TCurr& c : kCurrencies)
    if (c.ISOCode == Code) return &c;
  return nullptr;
}
const TCurr* FindByName(const std::string& Name) {
  for (const TCurr& c : kCurrencies)
    if (Name == c.ISOName) return &c;
  return nullptr;
}

// These are throwing wrappers for the static lookups; the constructors call the Find functions
// directly so they can fall back instead of throwing.
const TCurr& RowByID(TCurrID Id) {
  if (const TCurr* c = FindByID(Id)) return *c;
  throw EMoneyError("Currency with ID [" + std::to_string(static_cast<int>(Id)) + "] is not declared");
}
const TCurr& RowByCode(int32_t Code) {
  if (const TCurr* c = FindByCode(Code)) return *c;
  throw EMoneyError("Currency with ISO code [" + std::to_string(Code) + "] is not declared");
}
const TCurr& RowByName(const std::string& Name) {
  if (const TCurr* c = FindByName(Name)) return *c;
  throw EMoneyError("Currency with ISO name [" + Name + "] is not declared");
}

// The denominations up to the first value that is not positive.
TCurrArr InUse(const std::array<int32_t, kMaxDenominations>& Values) {
  TCurrArr out;
  for (int32_t v : Values) {
    // The loop stops rather than skips, so a zero in the middle hides every value after it: {10,
    // 0, 50} yields only 10.
    if (v <= 0) break;
    out.push_back(Money::FromUnits(v));
  }
  return out;
}

// Compares by exact Money equality and returns -1 when the value is absent, which AddCoin and
// AddNote turn into an error.
int32_t IndexOf(const TCurrArr& Values, Money AValue) {
  for (size_t i = 0; i < Values.size(); ++i)
    if (Values[i] == AValue) return static_cast<int32_t>(i);
  return -1;
}

// Target keeps the size fixed by Choose: extra input counts are dropped and missing ones become
// zero, so six coin slots and {3, 1} give {3, 1, 0, 0, 0, 0}. An empty input leaves the counts as
// they were instead of zeroing them.
void CopyCounts(TIntArr& Target, const TIntArr& Value) {
  if (Value.empty()) return;
  for (size_t i = 0; i < Target.size(); ++i) Target[i] = i < Value.size() ? Value[i] : 0;
}

int32_t Sum(const TIntArr& Counts) {
  int32_t n = 0;
  for (int32_t c : Counts) n += c;
  return n;
}

// Pairs counts with denominations index by index up to the shorter array, so note counts {0, 2, 1}
// over 10, 50, 100 give 2*50 + 1*100 = 200.
Money Amount(const TIntArr& Counts, const TCurrArr& Values) {
  Money total;
  for (size_t i = 0; i < Counts.size() && i < Values.size(); ++i) total += Values[i] * Counts[i];
  return total;
}

}  // namespace

// An unknown ID falls back to the first table row instead of throwing. FCurr starts as that row
// and Choose then overwrites it with the selected one.
TMoney::TMoney(TCurrID ACurrID) : FCurr(kCurrencies[0]) {
  const TCurr* row = FindByID(ACurrID);
  Choose(row ? *row : kCurrencies[0]);
}

TMoney::TMoney(int32_t ACurrISOID) : FCurr(kCurrencies[0]) {
  const TCurr* row = FindByCode(ACurrISOID);
  Choose(row ? *row : kCurrencies[0]);
}

TMoney::TMoney(const std::string& ACurrISOName) : FCurr(kCurrencies[0]) {
  const TCurr* row = FindByName(ACurrISOName);
  Choose(row ? *row : kCurrencies[0]);
}

// Rebuilds all per-currency state: the in-use lists, their cached sizes used by the index checks,
// and count arrays of the same sizes set to zero, so any earlier counts are discarded.
void TMoney::Choose(const TCurr& Row) {
  FCurr = Row;
  FNoteValues = InUse(Row.NoteValues);
  FCoinValues = InUse(Row.CoinValues);
  FNotesCount = static_cast<int32_t>(FNoteValues.size());
  FCoinsCount = static_cast<int32_t>(FCoinValues.size());
  FNotes.assign(FNoteValues.size(), 0);
  FCoins.assign(FCoinValues.size(), 0);
}

// Finds the value's position in the coin list and counts it there; a value not declared for the
// current currency throws, with the value printed to two decimals.
void TMoney::AddCoin(Money AValue) {
  const int32_t index = GetCoinIndex(AValue);
  if (index < 0)
    throw EMoneyError("A coin the value of [" + AValue.ToString(2) + " " + CurrDisplayName() + "] is not declared");
  AddCoinIndex(index);
}

void TMoney::AddNote(Money AValue) {
  const int32_t index = GetNoteIndex(AValue);
  if (index < 0)
    throw EMoneyError("A note the value of [" + AValue.ToString(2) + " " + CurrDisplayName() + "] is not declared");
  AddNoteIndex(index);
}

// The bound is the count cached by Choose, which equals the size of FCoins.
void TMoney::AddCoinIndex(int32_t AIndex) {
  if (AIndex < 0 || AIndex >= FCoinsCount)
    throw EMoneyError("A coin with the index [" + std::to_string(AIndex) + "] is not declared");
  ++FCoins[static_cast<size_t>(AIndex)];
}

void TMoney::AddNoteIndex(int32_t AIndex) {
  if (AIndex < 0 || AIndex >= FNotesCount)
    throw EMoneyError("A note with the index [" + std::to_string(AIndex) + "] is not declared");
  ++FNotes[static_cast<size_t>(AIndex)];
}

// Zeroes the counts but keeps the currency and the array sizes.
void TMoney::Reset() {
  FCoins.assign(FCoins.size(), 0);
  FNotes.assign(FNotes.size(), 0);
}

int32_t TMoney::GetCoinIndex(Money AValue) const { return IndexOf(FCoinValues, AValue); }
int32_t TMoney::GetNoteIndex(Money AValue) const { return IndexOf(FNoteValues, AValue); }

TCurrID TMoney::GetCurrID(const std::string& AISOName) { return RowByName(AISOName).ID; }
TCurrID TMoney::GetCurrID(int32_t AISOCode) { return RowByCode(AISOCode).ID; }
std::string TMoney::GetCurrISOName(TCurrID ACurrID) { return RowByID(ACurrID).ISOName; }
std::string TMoney::GetCurrISOName(int32_t AISOCode) { return RowByCode(AISOCode).ISOName; }
int32_t TMoney::GetCurrISOCode(TCurrID ACurrID) { return RowByID(ACurrID).ISOCode; }
int32_t TMoney::GetCurrISOCode(const std::string& AISOName) { return RowByName(AISOName).ISOCode; }
std::string TMoney::GetCurrDisplayName(TCurrID ACurrID) { return RowByID(ACurrID).DisplayName; }
std::string TMoney::GetCurrDisplayName(int32_t AISOCode) { return RowByCode(AISOCode).DisplayName; }
std::string TMoney::GetCurrDisplayName(const std::string& AISOName) { return RowByName(AISOName).DisplayName; }

void TMoney::SetCoins(const TIntArr& Value) { CopyCounts(FCoins, Value); }
void TMoney::SetNotes(const TIntArr& Value) { CopyCounts(FNotes, Value); }

// Returns a snapshot: counts are copied and totals computed now, so later additions do not change
// it.
TBills TMoney::Bills() const {
  TBills b;
  b.Coins = FCoins;
  b.Notes = FNotes;
  b.CoinsCount = TotalCoinsCount();
  b.NotesCount = TotalNotesCount();
  b.CoinsAmount = TotalCoinsAmount();
  b.NotesAmount = TotalNotesAmount();
  return b;
}

// Only the count arrays are taken; the totals carried in Value are ignored, and Bills() recomputes
// them.
void TMoney::SetBills(const TBills& Value) {
  SetCoins(Value.Coins);
  SetNotes(Value.Notes);
}

int32_t TMoney::TotalCoinsCount() const { return Sum(FCoins); }
int32_t TMoney::TotalNotesCount() const { return Sum(FNotes); }
Money TMoney::TotalCoinsAmount() const { return Amount(FCoins, FCoinValues); }
Money TMoney::TotalNotesAmount() const { return Amount(FNotes, FNoteValues); }

}  // namespace tp
