// The currency table, the counts of banknotes and coins, and the enciphered
// "Money.ini".
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/str_utils.h"
#include "operations/guid_text.h"
#include "operations/money_storage.h"
#include "operations_fixture.h"

namespace tp {
namespace {

// Shorthand that parses decimal text into Money for the expected values.
Money StorageM(const char* text) { return Money::Parse(text); }

// Runs f and returns the message of an EMoneyError it throws, or "no exception". Exceptions of any
// other type are not caught and fail the test.
std::string Raise(const std::function<void()>& f) {
  try {
    f();
  } catch (const EMoneyError& e) {
    return e.what();
  }
  return "no exception";
}

// Construction from an undeclared or differently cased currency falls back to RUB. Here "rub",
// "USD" and 840 all give RUB, 643, where the class lookups in the next test raise instead.
TEST(TMoneyTest, TheCurrencyTableAndItsFallbacks) {
  struct Case {
    TMoney money;
    TCurrID id;
    int32_t code;
    std::string name, display;
    size_t notes, coins;
  };
  const std::vector<Case> cases = {
      {TMoney(curr_CZK), curr_CZK, 203, "CZK", "Kč", 7, 6},
      {TMoney(972), curr_TJS, 972, "TJS", "смн.", 6, 0},
      {TMoney(std::string("RUB")), curr_RUB, 643, "RUB", "руб.", 6, 4},
      {TMoney(std::string("rub")), curr_RUB, 643, "RUB", "руб.", 6, 4},
      {TMoney(std::string("USD")), curr_RUB, 643, "RUB", "руб.", 6, 4},
      {TMoney(840), curr_RUB, 643, "RUB", "руб.", 6, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.code));
    EXPECT_EQ(c.money.CurrID(), c.id);
    EXPECT_EQ(c.money.CurrISOID(), c.code);
    EXPECT_EQ(c.money.CurrISOName(), c.name);
    EXPECT_EQ(c.money.CurrDisplayName(), c.display);
    EXPECT_EQ(c.money.NoteValues().size(), c.notes);
    EXPECT_EQ(c.money.CoinValues().size(), c.coins);
    // NotesCount equals the number of note values, not the number of notes held: every count here
    // is 0, yet it matches c.notes.
    EXPECT_EQ(c.money.NotesCount(), static_cast<int32_t>(c.notes));
    // A new TMoney holds one zero count for each declared value.
    EXPECT_EQ(c.money.Notes(), TIntArr(c.notes, 0));
    EXPECT_EQ(c.money.Coins(), TIntArr(c.coins, 0));
  }
  // The last CZK note value is 5000 and the last coin value is 50.
  EXPECT_EQ(TMoney(curr_CZK).NoteValues().back(), StorageM("5000"));
  EXPECT_EQ(TMoney(curr_CZK).CoinValues().back(), StorageM("50"));
}

TEST(TMoneyTest, ClassLookupsRaiseForUndeclaredCurrencies) {
  EXPECT_EQ(TMoney::GetCurrID(std::string("CZK")), curr_CZK);
  EXPECT_EQ(TMoney::GetCurrID(972), curr_TJS);
  EXPECT_EQ(TMoney::GetCurrISOName(curr_TJS), "TJS");
  EXPECT_EQ(TMoney::GetCurrISOName(643), "RUB");
  EXPECT_EQ(TMoney::GetCurrISOCode(curr_CZK), 203);
  EXPECT_EQ(TMoney::GetCurrISOCode(std::string("TJS")), 972);
  EXPECT_EQ(TMoney::GetCurrDisplayName(curr_RUB), "руб.");
  EXPECT_EQ(TMoney::GetCurrDisplayName(203), "Kč");
  EXPECT_EQ(TMoney::GetCurrDisplayName(std::string("TJS")), "смн.");

  // The static lookup is case-sensitive, unlike the constructor, which accepted "rub" above.
  EXPECT_EQ(Raise([] { TMoney::GetCurrID(std::string("rub")); }), "Currency with ISO name [rub] is not declared");
  EXPECT_EQ(Raise([] { TMoney::GetCurrISOName(840); }), "Currency with ISO code [840] is not declared");
  // An ID outside the declared currencies is reported by its number.
  EXPECT_EQ(Raise([] { TMoney::GetCurrDisplayName(static_cast<TCurrID>(5)); }),
            "Currency with ID [5] is not declared");
}

// Adding by value raises the count at that value's index. 5000 is note index 5 and 10 is note
// index 0, giving {2,0,0,0,0,1}. Coin 5 is index 2, so adding it and index 0 gives {1,0,1,0}.
TEST(TMoneyTest, AddingPiecesAndItsErrors) {
  TMoney rub(curr_RUB);
  rub.AddNote(StorageM("5000"));
  rub.AddNote(StorageM("10"));
  rub.AddNote(StorageM("10"));
  rub.AddCoin(StorageM("5"));
  rub.AddCoinIndex(0);
  EXPECT_EQ(rub.Notes(), (TIntArr{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(rub.Coins(), (TIntArr{1, 0, 1, 0}));
  // The errors format the value with two decimals and the currency's display name.
  EXPECT_EQ(Raise([&] { rub.AddCoin(StorageM("3")); }), "A coin the value of [3.00 руб.] is not declared");
  EXPECT_EQ(Raise([&] { rub.AddNote(StorageM("10.5")); }), "A note the value of [10.50 руб.] is not declared");
  // RUB has four coins, so index 4 and index -1 are both out of range.
  EXPECT_EQ(Raise([&] { rub.AddCoinIndex(4); }), "A coin with the index [4] is not declared");
  EXPECT_EQ(Raise([&] { rub.AddNoteIndex(-1); }), "A note with the index [-1] is not declared");
  // An undeclared value gives index -1 instead of raising.
  EXPECT_EQ(rub.GetCoinIndex(StorageM("10")), 3);
  EXPECT_EQ(rub.GetNoteIndex(StorageM("3")), -1);

  // TJS declares no coins, so every coin addition raises, by value or by index.
  TMoney tjs(curr_TJS);
  EXPECT_EQ(Raise([&] { tjs.AddCoin(StorageM("1")); }), "A coin the value of [1.00 смн.] is not declared");
  EXPECT_EQ(Raise([&] { tjs.AddCoinIndex(0); }), "A coin with the index [0] is not declared");
  // The failed additions counted nothing.
  EXPECT_EQ(rub.TotalBillsCount(), 5);
}

TEST(TMoneyTest, CountsAndTotals) {
  TMoney rub(curr_RUB);
  // SetNotes and SetCoins keep the declared length: extra counts are dropped and missing ones
  // become 0.
  rub.SetNotes({2, 0, 3, 0, 0, 1, 99, 99});  // longer: the extra values are ignored
  rub.SetCoins({7, 1});                      // shorter: the rest become 0
  EXPECT_EQ(rub.Notes(), (TIntArr{2, 0, 3, 0, 0, 1}));
  EXPECT_EQ(rub.Coins(), (TIntArr{7, 1, 0, 0}));
  rub.SetCoins({});  // empty: unchanged
  EXPECT_EQ(rub.Coins(), (TIntArr{7, 1, 0, 0}));

  const TBills b = rub.Bills();
  // 2 + 3 + 1 = 6 notes and 7 + 1 = 8 coins.
  EXPECT_EQ(b.NotesCount, 6);
  EXPECT_EQ(b.CoinsCount, 8);
  // 2 × 10 + 3 × 100 + 1 × 5000 = 5320. For the coins, 7 × 1 + 1 × 2 = 9.
  EXPECT_EQ(b.NotesAmount, StorageM("5320"));
  EXPECT_EQ(b.CoinsAmount, StorageM("9"));
  EXPECT_EQ(rub.TotalBillsCount(), 14);
  EXPECT_EQ(rub.TotalBillsAmount(), StorageM("5329"));

  TMoney other(curr_RUB);
  // SetBills takes the counts, so the total of 5329 carries over to the other TMoney.
  other.SetBills(b);
  EXPECT_EQ(other.TotalBillsAmount(), StorageM("5329"));
  // Reset sets every count to 0 but keeps one entry per declared note.
  other.Reset();
  EXPECT_EQ(other.TotalBillsCount(), 0);
  EXPECT_EQ(other.Notes().size(), 6u);
}

// Standard Base64 with padding. The two-byte vector checks the '+' and '/' characters of the
// standard alphabet.
TEST(Base64StdTest, RfcVectorsAndSkippedCharacters) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF", 2), "+/8="}};
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(EncodeBase64Std(plain), text);
    EXPECT_EQ(DecodeBase64Std(text), plain);
  }
  // The decoder skips characters outside the alphabet, here CR, LF and '*', and still yields
  // "foobar".
  EXPECT_EQ(DecodeBase64Std("Zm9v\r\nYm*Fy"), "foobar");
}

// Storage() builds a new TMoneyStorage on every call. A test that reads through it therefore sees
// only what earlier calls left in the file.
class MoneyStorageTest : public test::OperationsTest {
 protected:
  std::string File() const { return GlobalVars().MoneyIni; }
  TMoneyStorage Storage() const { return TMoneyStorage(File(), GetMoneyStorageKey()); }
  // Reads the whole file as bytes, so two reads can be compared to show the file is unchanged.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts the places where what occurs. Each search starts one character after the last hit, so
  // overlapping matches count too.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(MoneyStorageTest, AnEncipheredRoundTrip) {
  // The money key has 40 characters.
  ASSERT_EQ(GetMoneyStorageKey().size(), 40u);
  TMoneyStorage s = Storage();
  // Without a file the store answers its defaults: currency "RUB", number 0 and an empty GUID.
  EXPECT_EQ(s.GetCurrName(), "RUB");  // no file yet
  EXPECT_EQ(s.GetLastEnchasNumber(), 0);
  EXPECT_EQ(s.GetLastEncahsGUID(), "");
  // Reading the defaults does not create the file.
  EXPECT_FALSE(platform::FileExists(File()));

  TMoney rub(curr_RUB);
  rub.SetNotes({1, 2, 0, 0, 0, 3});
  rub.SetCoins({4, 0, 0, 5});
  s.SaveBills(rub.Bills());
  s.SetCurrName("TJS");
  s.SetLastEnchasNumber(41);

  // Read back through a new store: 1 + 2 + 3 = 6 notes worth 1 × 10 + 2 × 50 + 3 × 5000 = 15110,
  // and 4 + 5 = 9 coins worth 4 × 1 + 5 × 10 = 54.
  const TBills b = Storage().GetBiils();
  EXPECT_EQ(b.Notes, (TIntArr{1, 2, 0, 0, 0, 3}));
  EXPECT_EQ(b.Coins, (TIntArr{4, 0, 0, 5}));
  EXPECT_EQ(b.NotesCount, 6);
  EXPECT_EQ(b.CoinsCount, 9);
  EXPECT_EQ(b.NotesAmount, StorageM("15110"));
  EXPECT_EQ(b.CoinsAmount, StorageM("54"));
  EXPECT_EQ(Storage().GetCurrName(), "TJS");
  EXPECT_EQ(Storage().LastEncashNumber(), 41);

  // No value is stored in the clear; each is standard Base64 of the
  // string cipher's form.
  // (Base64 may hold "TJS" by chance: no value is "TJS" itself.)
  std::istringstream lines(Read(File()));
  // Section headers have no '='. There find returns npos, npos + 1 wraps to 0, and the whole line
  // is compared.
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(TrimText(line.substr(line.find('=') + 1)), "TJS") << line;
  platform::IniFile ini(File());
  const std::string raw = ini.ReadString("Total", "Currency", "");
  // 34 prefix bytes + 3 bytes of "TJS" = 37 bytes. Base64 needs ceil(37 / 3) = 13 groups of 4
  // characters, which is 52.
  EXPECT_EQ(raw.size(), 52u);  // Base64 of 34 + 3 bytes
  // Re-encoding the decoded bytes gives the same text, so the stored value is canonical standard
  // Base64.
  EXPECT_EQ(EncodeBase64Std(DecodeBase64Std(raw)), raw);
  const std::string plain = CipherDecryptBytes(DecodeBase64Std(raw), GetMoneyStorageKey());
  // The first 34 deciphered bytes are the prefix. The value follows them.
  EXPECT_EQ(plain.substr(34), "TJS");
  // The coin counts are stored under C1 to C4, one key per declared RUB coin.
  EXPECT_EQ(ini.ReadSection("Coins"), (std::vector<std::string>{"C1", "C2", "C3", "C4"}));
}

TEST_F(MoneyStorageTest, ReadsWhatAPeerWrote) {
  // A peer's values with a prefix of its own, a Cyrillic text in the 8-bit
  // code page and a number with ",".
  const std::string key = GetMoneyStorageKey();
  // 8 + 9 + 17 = 34 characters, the prefix length the reader skips whatever the prefix holds.
  const std::string prefix = "0A1B2C3D" "123450709" "20260310093000123";
  // Writes a value the way the store does: the prefixed text is enciphered, then standard Base64
  // encoded.
  auto enc = [&](const std::string& v) { return EncodeBase64Std(CipherEncryptBytes(prefix + v, key)); };
  platform::IniFile ini(File());
  ini.WriteString("Coins", "first", enc("3"));
  ini.WriteString("Coins", "second", enc("7"));
  ini.WriteString("Coins", "C1", enc("11"));
  ini.WriteString("Total", "CoinsAmount", enc("12,5"));
  ini.WriteString("Total", "Currency", enc("CZK"));
  ini.WriteString("LastEncahement", "GUID", enc(platform::Utf8ToAnsi("{слово}")));
  // The reader takes the number of keys in [Coins] from the section but reads the counts only from
  // C1, C2 and C3. The keys "first" and "second" are never read, and the missing C2 and C3 count
  // 0.
  const TBills b = Storage().GetBiils();
  // Three keys of any names: three counts read from C1 to C3.
  EXPECT_EQ(b.Coins, (TIntArr{11, 0, 0}));
  EXPECT_EQ(b.CoinsCount, 11);
  // The decimal comma in "12,5" is accepted and read as 12.5.
  EXPECT_EQ(b.CoinsAmount, StorageM("12.5"));
  EXPECT_TRUE(b.Notes.empty());
  EXPECT_EQ(Storage().GetCurrName(), "CZK");
  // The GUID was stored in the 8-bit code page and comes back as UTF-8.
  EXPECT_EQ(Storage().GetLastEncahsGUID(), "{слово}");
  EXPECT_EQ(TMoney(Storage().GetCurrName()).CurrDisplayName(), "Kč");
}

TEST_F(MoneyStorageTest, AWrongKeyGivesDefaultsAndOneErrorLine) {
  Storage().SaveBills(TMoney(curr_RUB).Bills());
  Storage().SetCurrName("CZK");
  const platform::Guid guid = Storage().GetCurrentEncashGUID();
  const std::string before = Read(File());

  // The key is the right length but wrong, so no value deciphers.
  TMoneyStorage wrong(File(), "another key of forty characters, exactly");
  const TBills b = wrong.GetBiils();
  // The four C keys in the file still give four counts, each 0, and nothing counts as held.
  EXPECT_EQ(b.Coins, TIntArr(4, 0));
  EXPECT_EQ(b.CoinsCount, 0);
  EXPECT_EQ(b.CoinsAmount, Money());
  EXPECT_TRUE(b.Notes.empty());
  std::string log = MainLog();
  EXPECT_EQ(Count(log, "Ошибка получения информации о наличности в терминале [TMoneyStorage.GetBills: "), 1u);
  // The whole failed read produces a single log line, not one per key.
  EXPECT_EQ(Count(log, "TMoneyStorage"), 1u);

  // With the wrong key the currency is empty. Only a missing file gives "RUB".
  EXPECT_EQ(wrong.GetCurrName(), "");
  // The stored period is not replaced by a new one.
  EXPECT_EQ(wrong.GetCurrentEncashGUID(), platform::Guid{});
  EXPECT_EQ(Read(File()), before);
  EXPECT_EQ(Storage().GetCurrentEncashGUID(), guid);
  EXPECT_EQ(Storage().GetCurrName(), "CZK");
}

TEST_F(MoneyStorageTest, TheEncashmentPeriodGUIDIsCreatedOnce) {
  // The first call creates a non-null GUID and stores it. CurrentEncashementGUID and later calls
  // return that same GUID.
  const platform::Guid first = Storage().GetCurrentEncashGUID();
  EXPECT_NE(first, platform::Guid{});
  EXPECT_EQ(Storage().CurrentEncashementGUID(), first);
  EXPECT_EQ(Storage().GetCurrentEncashGUID(), first);

  // A malformed value is replaced once as well.
  TCryptIni(File(), GetMoneyStorageKey()).WriteString("Total", "CurrentEnchashGUID", "not a guid");
  const platform::Guid second = Storage().GetCurrentEncashGUID();
  EXPECT_NE(second, first);
  EXPECT_EQ(Storage().GetCurrentEncashGUID(), second);
  // The replacement is stored in GuidToString's text form, and a second call keeps it.
  EXPECT_EQ(TCryptIni(File(), GetMoneyStorageKey()).ReadString("Total", "CurrentEnchashGUID", ""),
            platform::GuidToString(second));
}

// SaveEncashement records the encashment under [LastEncahement] and then starts a new current
// period.
TEST_F(MoneyStorageTest, SavingAnEncashmentStartsANewPeriod) {
  const platform::Guid period = Storage().GetCurrentEncashGUID();
  TEncashement e;
  TMoney rub(curr_RUB);
  rub.SetNotes({0, 0, 2});
  rub.SetCoins({0, 3});
  e.Bills = rub.Bills();
  e.Number = 17;
  // The ID is larger than a 32-bit value and must be stored as its full decimal text.
  e.ID = 9000000000123LL;
  e.GUID = period;
  e.Sign = "Подпись";
  ASSERT_TRUE(ParseLocalDateTime("10.03.2026 09:30:05", &e.Time));
  Storage().SaveEncashement(e);

  EXPECT_EQ(Storage().GetLastEnchasNumber(), 17);
  EXPECT_EQ(Storage().GetLastEncahsGUID(), platform::GuidToString(period));
  EXPECT_NE(Storage().GetCurrentEncashGUID(), period);
  const TCryptIni ini(File(), GetMoneyStorageKey());
  EXPECT_EQ(ini.ReadString("LastEncahement", "ID", ""), "9000000000123");
  EXPECT_EQ(ini.ReadString("LastEncahement", "Sign", ""), "Подпись");
  EXPECT_EQ(ini.ReadString("LastEncahement", "Time", ""), "10.03.2026 09:30:05");
  // N3 holds the third note's count, 2, and C2 holds the second coin's count, 3. That gives 2 ×
  // 100 = 200 for the notes and 3 × 2 = 6 for the coins.
  EXPECT_EQ(ini.ReadInteger("LastEncahement", "N3", -1), 2);
  EXPECT_EQ(ini.ReadInteger("LastEncahement", "C2", -1), 3);
  EXPECT_EQ(ini.ReadInteger("LastEncahement", "NotesCount", -1), 2);
  EXPECT_EQ(ini.ReadFloat("LastEncahement", "NotesAmount", -1), 200.0);
  EXPECT_EQ(ini.ReadFloat("LastEncahement", "CoinsAmount", -1), 6.0);
  // No GUIDStr key is written.
  EXPECT_EQ(ini.ReadString("LastEncahement", "GUIDStr", "none"), "none");
  // The terminal's own counts are untouched.
  EXPECT_TRUE(ini.ReadSection("Notes").empty());
}

TEST_F(MoneyStorageTest, AFileThatCannotBeWrittenIsLogged) {
  // The folder of the file is a plain file.
  test::OperationsTest::WriteFile(inst_->root() + "blocked", "x");
  TMoneyStorage s(inst_->root() + "blocked/Money.ini", GetMoneyStorageKey());
  s.SaveBills(TMoney(curr_RUB).Bills());
  s.SetCurrName("CZK");
  // Nothing was written, so the currency reads as its no-file default, "RUB".
  EXPECT_EQ(s.GetCurrName(), "RUB");
  const std::string log = MainLog();
  // Each failed write logs its own line, named after the method that failed.
  EXPECT_EQ(Count(log, "Ошибка сохранения информации о наличности в терминале [TMoneyStorage.SaveBills: "), 1u);
  EXPECT_EQ(Count(log, "Ошибка сохранения наименования валюты [TMoneyStorage.SetCurrName: "), 1u);
}

TEST_F(MoneyStorageTest, WithoutAPasswordValuesStayPlain) {
  // An empty password makes TCryptIni write and read plain text.
  TCryptIni ini(File(), "");
  ini.WriteInteger("Total", "CoinsCount", 5);
  ini.WriteFloat("Total", "CoinsAmount", 12.25);
  EXPECT_EQ(platform::IniFile(File()).ReadString("Total", "CoinsCount", ""), "5");
  // The float is written as "12.25" and reads back as 12.25 through TCryptIni too.
  EXPECT_EQ(platform::IniFile(File()).ReadString("Total", "CoinsAmount", ""), "12.25");
  EXPECT_EQ(TCryptIni(File(), "").ReadFloat("Total", "CoinsAmount", 0), 12.25);
}

// Without a key the store is never read or written in the clear: each
// operation logs its error line and answers its default.
TEST_F(MoneyStorageTest, AMissingKeyIsAnErrorNeverPlainText) {
  const std::string key_file = GlobalVars().KeyFile;
  // Three ways to spoil the key file. Each case starts again from a valid key file and a
  // plain-text store.
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(key_file); }},
      {"damaged", [&] { WriteKeyFile(key_file, {"short", "Zx9!mNb", "Hy3$Tr", "Uv5%We8&", "Io2^Pa4*Sd6("}, test::kSeedPieces); }},
      {"a folder", [&] { std::filesystem::remove(key_file); std::filesystem::create_directory(key_file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears the folder left by the "a folder" case.
    std::filesystem::remove_all(key_file);
    ASSERT_TRUE(WriteKeyFile(key_file, test::kMoneyPieces, test::kSeedPieces));
    std::filesystem::remove(File());
    // What a store without encipherment would hold.
    platform::IniFile plain(File());
    plain.WriteString("Coins", "C1", "7");
    plain.WriteString("Total", "CoinsAmount", "7");
    plain.WriteString("Total", "Currency", "CZK");
    plain.WriteString("LastEncahement", "Number", "12");
    plain.WriteString("LastEncahement", "GUID", "{plain}");
    const std::string before = Read(File());
    // The log keeps growing across cases, so only the lines added by this case are counted.
    const size_t lines_before = Count(MainLog(), "TMoneyStorage.");

    c.spoil();
    // Each spoiled key file yields an empty key.
    ASSERT_EQ(GetMoneyStorageKey(), "");
    TMoneyStorage s(File(), GetMoneyStorageKey());
    const TBills b = s.GetBiils();
    // Unlike the wrong-key case, which gave four zero counts, here no counts at all are read.
    EXPECT_TRUE(b.Coins.empty());
    EXPECT_EQ(b.CoinsAmount, Money());
    EXPECT_EQ(s.GetCurrName(), "");
    EXPECT_EQ(s.GetLastEnchasNumber(), 0);
    EXPECT_EQ(s.GetLastEncahsGUID(), "");
    EXPECT_EQ(s.GetCurrentEncashGUID(), platform::Guid{});
    TMoney rub(curr_RUB);
    rub.SetNotes({1});
    s.SaveBills(rub.Bills());
    s.SetCurrName("TJS");
    s.SetLastEnchasNumber(13);
    s.SaveEncashement(TEncashement{});
    // None of the four writes touched the file.
    EXPECT_EQ(Read(File()), before);
    const std::string log = MainLog();
    // Nine lines: one each for the five reads (GetBiils, GetCurrName, GetLastEnchasNumber,
    // GetLastEncahsGUID, GetCurrentEncashGUID) and the four writes (SaveBills, SetCurrName,
    // SetLastEnchasNumber, SaveEncashement).
    EXPECT_EQ(Count(log, "TMoneyStorage.") - lines_before, 9u);
    EXPECT_NE(log.find("Ошибка получения информации о наличности в терминале [TMoneyStorage.GetBills: Нет ключа "
                       "шифрования файла " +
                       File() + "]"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tp
