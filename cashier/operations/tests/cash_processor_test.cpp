// Shifts and cash over a real "cash.db" made from the schema source.
#include <chrono>
#include <memory>

#include "foundation/db_schema.h"
#include "foundation/json_writer.h"
#include "foundation/sqlite_connection.h"
#include "operations/cash_processor.h"
#include "operations_fixture.h"

namespace tp {
namespace {

using std::chrono::milliseconds;

class CashProcessorTest : public test::OperationsTest {
 protected:
  // Each test gets freshly created install databases with two means, two encashment types and one
  // destination. Operation types are not inserted here; the six read later come from the schema
  // itself.
  void SetUp() override {
    OperationsTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    Exec("INSERT INTO cash_means VALUES (1, 'Наличные', 1), (2, 'Карта', 0);"
         "INSERT INTO encash_type VALUES (1, 'Внесение', 0), (2, 'Инкассация', 1);"
         "INSERT INTO encash_send_to VALUES (1, 'Банк', 'Сдано в банк', 'Получено из банка');");
    // A short busy timeout makes each attempt against a locked database fail quickly in the lock
    // tests; TearDown sets 60000 back.
    TGSQLiteConnection::SetDefaultBusyTimeout(20);
  }
  void TearDown() override {
    // The processor and its connection are destroyed before the timeout is restored and the base
    // fixture tears down.
    cp_.reset();
    TGSQLiteConnection::SetDefaultBusyTimeout(60000);
    OperationsTest::TearDown();
  }

  // Each call opens its own connection, so the processor sees these writes only through the
  // database file.
  static void Exec(const std::string& sql) {
    TSQLiteDB db(GlobalVars().CashDB);
    ASSERT_TRUE(db.ExecSQL(sql)) << db.LastError() << "\n" << sql;
  }
  // One text per row, the columns joined by "|".
  static std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    TSQLiteDB db(GlobalVars().CashDB);
    EXPECT_TRUE(db.Select(sql)) << db.LastError();
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      std::string row;
      // Values are read with AsString, which is why the expectations show booleans as True/False
      // and whole amounts without decimals.
      for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.Fields(i).AsString();
      rows.push_back(row);
    }
    return rows;
  }

  // A processor with a fixed clock and recorded waits.
  TCashProcessor& Make(const nlohmann::json* kkm_info = nullptr) {
    // User 7 is the value the tests later find in the open_user_id, close_user_id and user_id
    // columns.
    cp_ = std::make_unique<TCashProcessor>(7, kkm_info);
    // The clock reads now_ on every call, and waits are recorded instead of slept, so retry tests
    // run instantly.
    cp_->SetNow([this] { return now_; });
    cp_->SetWait([this](milliseconds d) { waits_.push_back(d); });
    return *cp_;
  }
  TCashProcessor& Started() {
    TCashProcessor& cp = Make();
    EXPECT_TRUE(cp.Init());
    return cp;
  }
  TCashProcessor& WithShift() {
    TCashProcessor& cp = Started();
    // Opens the shift with fr_id 12, register cash 500 and amount 1000, then drops the boxes shown
    // so far so that each test counts only its own.
    EXPECT_TRUE(cp.OpenShift(12, Money::FromUnits(500), Money::FromUnits(1000)));
    ui_.Boxes.clear();
    return cp;
  }

  std::unique_ptr<TCashProcessor> cp_;
  TDateTime now_ = EncodeDateTime(2026, 3, 10, 9, 30, 0);
  std::vector<milliseconds> waits_;
};

Money CashM(const char* text) { return Money::Parse(text); }

TEST_F(CashProcessorTest, MissingDatabaseRaisesAndIsNotCreated) {
  std::filesystem::remove(GlobalVars().CashDB);
  // Construction opens the cash database without creating it, so a missing file surfaces as
  // ESQLiteError.
  EXPECT_THROW(TCashProcessor(1), ESQLiteError);
  EXPECT_FALSE(platform::FileExists(GlobalVars().CashDB));
}

TEST_F(CashProcessorTest, FirstShiftEverStoresTheRegisterFiguresAndNoAccounts) {
  const nlohmann::json kkm = {{"model", "Штрих-М"}, {"serial", "0012"}};
  TCashProcessor& cp = Make(&kkm);
  ASSERT_TRUE(cp.Init());
  EXPECT_FALSE(cp.ShiftOpened());
  EXPECT_EQ(cp.ShiftID(), -1);
  EXPECT_EQ(cp.ShiftGUIDStr(), "{00000000-0000-0000-0000-000000000000}");

  // The second argument lands in cash_summ_start_kkm and the third in amount_kkm, as the row
  // checked below shows.
  ASSERT_TRUE(cp.OpenShift(12, CashM("500.5"), CashM("1000")));
  EXPECT_TRUE(cp.ShiftOpened());
  EXPECT_EQ(cp.ShiftID(), 1);
  EXPECT_EQ(cp.ShiftOpenTime(), now_);
  EXPECT_NE(MainLog().find("Начинаем инициализацию первой рабочей смены"), std::string::npos);
  EXPECT_EQ(Rows("SELECT guid, date_open, closed, fr_id, amount_kkm, cash_summ_start_kkm, open_user_id, sended "
                 "FROM shifts"),
            std::vector<std::string>{cp.ShiftGUIDStr() + "|2026-03-10 09:30:00|False|12|1000|500.5|7|False"});
  // The register's status as compact JSON with its Cyrillic kept.
  EXPECT_EQ(JsonParse(Rows("SELECT kkm_info FROM shifts").front()), kkm);
  EXPECT_NE(Rows("SELECT kkm_info FROM shifts").front().find("Штрих-М"), std::string::npos);
  // A first shift has no earlier shift to carry accounts from.
  EXPECT_TRUE(Rows("SELECT * FROM shifts_amount").empty());
  EXPECT_TRUE(ui_.Boxes.empty());
}

TEST_F(CashProcessorTest, OpeningCarriesOverOnlyAccountsWithCash) {
  // An earlier shift still open in the database, and an older one.
  Exec("INSERT INTO shifts (id, guid, date_open, closed) VALUES (3, 'a', '2026-03-08 08:00:00', 1),"
       " (4, 'b', '2026-03-09 08:00:00', 0);"
       "INSERT INTO shifts_amount VALUES (3, '409', 1, 77, 5),"
       " (4, '406', 10, 0.00, 300), (4, '407', 0, 150.00, 200), (4, '408', 5, 20.00, 40);");
  TCashProcessor& cp = Make();  // no Init: the processor knows of no open shift
  // OpenShift closes shift 4, which is still open in the database, with this user, and gives the
  // new shift the next ID after the highest, 5.
  ASSERT_TRUE(cp.OpenShift(2, Money(), Money()));
  EXPECT_EQ(cp.ShiftID(), 5);
  EXPECT_EQ(Rows("SELECT id, closed, close_user_id FROM shifts ORDER BY id"),
            (std::vector<std::string>{"3|True|0", "4|True|7", "5|False|0"}));
  // Only shift 4's accounts with non-zero closing cash are carried, each starting and ending at
  // that cash with zero turnover. Account 407 (ending at 150) and 408 (ending at 20) are copied.
  // Account 406 ends at 0 and is dropped despite its 300 turnover. Account 409, from closed shift
  // 3, is ignored.
  EXPECT_EQ(Rows("SELECT account, cash_summ_start, cash_summ_end, amount FROM shifts_amount WHERE shift_id = 5 "
                 "ORDER BY account"),
            (std::vector<std::string>{"407|150|150|0", "408|20|20|0"}));
  EXPECT_EQ(MainLog().find("Начинаем инициализацию"), std::string::npos);
}

TEST_F(CashProcessorTest, OpeningWhileOpenWarnsAndChangesNothing) {
  TCashProcessor& cp = WithShift();
  const std::string guid = cp.ShiftGUIDStr();
  // The call is refused with one warning box, and the open shift and its GUID stay as they were.
  EXPECT_FALSE(cp.OpenShift(13, Money(), Money()));
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  EXPECT_EQ(ui_.Boxes[0].Text, "Смена в БД уже открыта");
  EXPECT_EQ(ui_.Boxes[0].Caption, "Открытие смены");
  EXPECT_EQ(ui_.Boxes[0].Kind, kMbIconWarning);
  EXPECT_TRUE(cp.ShiftOpened());
  EXPECT_EQ(cp.ShiftID(), 1);
  EXPECT_EQ(cp.ShiftGUIDStr(), guid);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM shifts").front(), "1");
}

TEST_F(CashProcessorTest, FailedOpeningRollsBackAndResets) {
  // A shift already holding the GUID is impossible to foresee; a broken
  // table is not: the insert fails inside the transaction.
  Exec("INSERT INTO shifts (id, guid, date_open, closed) VALUES (1, 'a', '2026-03-09 08:00:00', 0);"
       "CREATE TRIGGER no_more BEFORE INSERT ON shifts BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  TCashProcessor& cp = Make();
  // The trigger aborts the insert of the new shift, and the close of shift 1 made earlier in the
  // same transaction is rolled back with it.
  EXPECT_FALSE(cp.OpenShift(1, Money(), Money()));
  EXPECT_FALSE(cp.ShiftOpened());
  EXPECT_EQ(cp.ShiftID(), -1);
  // The in-memory state goes back to the no-shift values rather than being left half-set.
  EXPECT_EQ(cp.ShiftOpenTime(), 0);
  EXPECT_EQ(cp.ShiftGUIDStr(), "{00000000-0000-0000-0000-000000000000}");
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  EXPECT_EQ(ui_.Boxes[0].Text, "Не удалось открыть смену в БД\r\nОбратитесь в службу поддержки");
  EXPECT_NE(MainLog().find("[TCashProcessor.OpenShift] Открытие смены ["), std::string::npos);
  // The earlier shift was not closed: the whole statement was undone.
  EXPECT_EQ(Rows("SELECT closed FROM shifts"), std::vector<std::string>{"False"});
  // Auto-commit being on again shows that the failed transaction was ended.
  EXPECT_TRUE(cp.DB().Connect().AutoCommit());
}

// The shift opened at 08:00, and each case builds a new processor whose Init reports either a
// shift from the last session or an overdue error. A shift passes while it is less than 24 hours
// old: 07:59:59.999 the next day passes, and 08:00 exactly fails.
TEST_F(CashProcessorTest, TheTwentyFourHourBoundary) {
  struct Case {
    TDateTime now;
    bool passes;
  };
  const std::vector<Case> cases = {
      {EncodeDateTime(2026, 3, 10, 9, 0, 0), true},
      {EncodeDateTime(2026, 3, 11, 7, 59, 0), true},
      {EncodeDateTime(2026, 3, 11, 7, 59, 59, 999), true},
      {EncodeDateTime(2026, 3, 11, 8, 0, 0), false},
      {EncodeDateTime(2026, 3, 12, 8, 0, 0), false},
  };
  Exec("INSERT INTO shifts (id, guid, date_open, closed) VALUES (4, '{0123ABCD-0000-0000-0000-0000000000FF}', "
       "'2026-03-10 08:00:00', 0)");
  const std::string overdue = "Смена превысила 24 часа.\r\nНеобходимо закрыть текущую смену";
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatSQLDateTime(c.now));
    ui_.Boxes.clear();
    now_ = c.now;
    TCashProcessor& cp = Make();
    ASSERT_TRUE(cp.Init());
    EXPECT_EQ(cp.ShiftID(), 4);
    EXPECT_EQ(cp.ShiftGUIDStr(), "{0123ABCD-0000-0000-0000-0000000000FF}");
    EXPECT_EQ(cp.ShiftOpenTime(), EncodeDateTime(2026, 3, 10, 8, 0, 0));
    ASSERT_EQ(ui_.Boxes.size(), 1u);
    if (c.passes) {
      EXPECT_EQ(ui_.Boxes[0].Text, "Смена открыта в прошлом сеансе.\r\nВремя открытия смены [10.03.2026 08:00]");
      EXPECT_EQ(ui_.Boxes[0].Kind, kMbIconInformation);
    } else {
      EXPECT_EQ(ui_.Boxes[0].Text, overdue);
      EXPECT_EQ(ui_.Boxes[0].Kind, kMbIconError);
    }
    EXPECT_EQ(ui_.Boxes[0].Caption, "Внимание");
    ui_.Boxes.clear();
    // ShiftIsCorrect repeats the verdict and shows a box only when the shift is overdue.
    EXPECT_EQ(cp.ShiftIsCorrect(), c.passes);
    EXPECT_EQ(ui_.Boxes.size(), c.passes ? 0u : 1u);
  }
}

TEST_F(CashProcessorTest, NoShiftRefusesPaymentsAndOperations) {
  TCashProcessor& cp = Started();
  // Each refusal shows its own box, and nothing reaches the cash table.
  EXPECT_FALSE(cp.ShiftIsCorrect());
  EXPECT_FALSE(cp.RegisterOperation("408", CashM("10"), 1, 1));
  ASSERT_EQ(ui_.Boxes.size(), 2u);
  EXPECT_EQ(ui_.Boxes[0].Text, "Смена закрыта.\r\nНеобходимо открыть смену");
  EXPECT_EQ(ui_.Boxes[1].Text, "Смена закрыта\r\nРегистрация операции в БД не возможна");
  EXPECT_EQ(ui_.Boxes[1].Caption, "Регистрация");
  EXPECT_TRUE(Rows("SELECT * FROM cash").empty());
}

TEST_F(CashProcessorTest, OperationsMoveTurnoverAndCashByMeansAndType) {
  Exec("INSERT INTO shifts (id, guid, date_open) VALUES (1, '{00000000-0000-0000-0000-000000000001}', "
       "'2026-03-10 08:00:00');"
       "INSERT INTO shifts_amount VALUES (1, '408', 100, 100, 0);");
  TCashProcessor& cp = Started();
  ui_.Boxes.clear();
  struct Case {
    std::string what, account;
    const char* amount;
    int mean, type;
    std::string cash_row;      // amount|account|mean|operation_type
    std::string account_row;   // cash_summ_start|cash_summ_end|amount after the operation
  };
  // Traced from 408 at 100|100|0. A means 1 (cash) sale raises cash end and turnover to 250.25 and
  // 150.25, while a means 2 sale raises only turnover. Type 3 decreases, so refunds are stored
  // negative and subtract, leaving 200 and 130. Account 406 gets a new row starting at 0. Unknown
  // means 9 and type 99 count as non-cash and increasing, giving turnover 5 and cash 0.
  const std::vector<Case> cases = {
      {"cash sale", "408", "150.25", 1, 1, "150.25|408|1|1", "100|250.25|150.25"},
      {"non-cash sale", "408", "40", 2, 1, "40|408|2|1", "100|250.25|190.25"},
      {"cash refund", "408", "50.25", 1, 3, "-50.25|408|1|3", "100|200|140"},
      {"non-cash refund", "408", "10", 2, 3, "-10|408|2|3", "100|200|130"},
      {"first operation of an account", "406", "30", 1, 1, "30|406|1|1", "0|30|30"},
      {"unknown type and means", "407", "5", 9, 99, "5|407|9|99", "0|0|5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cp.RegisterOperation(c.account, CashM(c.amount), c.mean, c.type));
    EXPECT_EQ(Rows("SELECT amount, account, mean, operation_type FROM cash WHERE rowid = "
                   "(SELECT MAX(rowid) FROM cash)"),
              std::vector<std::string>{c.cash_row});
    EXPECT_EQ(Rows("SELECT cash_summ_start, cash_summ_end, amount FROM shifts_amount WHERE shift_id = 1 AND "
                   "account = '" + c.account + "'"),
              std::vector<std::string>{c.account_row});
  }
  EXPECT_EQ(Rows("SELECT DISTINCT shift_id, user_id, sended FROM cash"), std::vector<std::string>{"1|7|False"});
  EXPECT_TRUE(ui_.Boxes.empty());

  const TCashInfo acc = cp.GetAccountCashInfo("408");
  EXPECT_EQ(acc.StartCashSumm, CashM("100"));
  EXPECT_EQ(acc.EndCashSumm, CashM("200"));
  EXPECT_EQ(acc.Amount, CashM("130"));
  // Totals add up every account: turnover 130 + 30 + 5 = 165 and cash 200 + 30 + 0 = 230.
  const TCashInfo total = cp.TotalCashInfo();
  EXPECT_EQ(total.Amount, CashM("165"));
  EXPECT_EQ(total.EndCashSumm, CashM("230"));
  // An account without a row reads as zero instead of failing.
  const TCashInfo none = cp.GetAccountCashInfo("999");
  EXPECT_EQ(none.EndCashSumm, Money());
}

TEST_F(CashProcessorTest, ANegativeAmountStaysOneNumber) {
  TCashProcessor& cp = WithShift();
  // A decreasing type turns -20 into 20; the statement is not cut by "--".
  ASSERT_TRUE(cp.RegisterOperation("408", CashM("-20"), 1, 3));
  EXPECT_EQ(Rows("SELECT amount, account, user_id FROM cash"), std::vector<std::string>{"20|408|7"});
  EXPECT_EQ(Rows("SELECT cash_summ_end, amount FROM shifts_amount"), std::vector<std::string>{"20|20"});
}

TEST_F(CashProcessorTest, ALockedDatabaseIsTriedFourTimesThenTheBox) {
  TCashProcessor& cp = WithShift();
  ASSERT_TRUE(cp.RegisterOperation("408", CashM("10"), 1, 1));
  const int pumps = ui_.Pumps;
  {
    TSQLiteDB other(GlobalVars().CashDB);
    ASSERT_TRUE(other.ExecSQL("BEGIN IMMEDIATE;"));  // readers pass, writers wait
    // With the write lock held by the other connection, every attempt fails.
    EXPECT_FALSE(cp.RegisterOperation("408", CashM("5"), 1, 1));
    ASSERT_TRUE(other.ExecSQL("ROLLBACK;"));
  }
  // Four attempts leave four recorded 500 ms waits, eight pumps and four log lines, but only one
  // box.
  EXPECT_EQ(waits_, std::vector<milliseconds>(4, milliseconds(500)));
  EXPECT_EQ(ui_.Pumps - pumps, 8);
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  EXPECT_EQ(ui_.Boxes[0].Text, "Не удалось зарегистрировать операцию в БД\r\nОбратитесь в службу поддержки");
  EXPECT_EQ(ui_.Boxes[0].Caption, "Регистрация операции");
  const std::string log = MainLog();
  size_t n = 0;
  for (size_t at = log.find("[TCashProcessor.RegisterOperation] ["); at != std::string::npos;
       at = log.find("[TCashProcessor.RegisterOperation] [", at + 1))
    ++n;
  EXPECT_EQ(n, 4u);
  // Nothing half-written; the connection is usable again.
  EXPECT_TRUE(cp.DB().Connect().AutoCommit());
  // Only the first operation of 10 was stored; the next one succeeds and brings the cash to 15.
  EXPECT_EQ(Rows("SELECT SUM(amount) FROM cash"), std::vector<std::string>{"10"});
  ASSERT_TRUE(cp.RegisterOperation("408", CashM("5"), 1, 1));
  EXPECT_EQ(Rows("SELECT cash_summ_end, amount FROM shifts_amount"), std::vector<std::string>{"15|15"});
}

TEST_F(CashProcessorTest, EncashmentUpToTheCashOnly) {
  TCashProcessor& cp = WithShift();
  // The register cash of 777.7 set here later shows up in the encashment row.
  ASSERT_TRUE(cp.UpdateKKMCash(CashM("777.7"), CashM("1000")));
  ASSERT_TRUE(cp.RegisterOperation("408", CashM("120.50"), 1, 1));

  // Encashing 120.51 with type 2, which decreases, against 120.50 of cash is refused with a box
  // quoting the current cash.
  EXPECT_FALSE(cp.CashInOut("408", CashM("120.51"), 2, 1));
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  EXPECT_EQ(ui_.Boxes[0].Text,
            "Сумма инкассации по счету [408] больше наличности в кассе\r\nТекущая наличность по счету [408] - "
            "[120.50 руб]");
  EXPECT_EQ(ui_.Boxes[0].Caption, "Инкассация");
  EXPECT_TRUE(Rows("SELECT * FROM encash").empty());

  ASSERT_TRUE(cp.CashInOut("408", CashM("120.50"), 2, 1));
  // The exact cash passes: the row keeps the negative sign, destination 1 from the last argument,
  // and the cash left afterwards, 0.
  EXPECT_EQ(Rows("SELECT shift_id, amount, account, encash_type, user_id, encash_send_to, cash_summ_end, "
                 "cash_summ_end_kkm FROM encash"),
            std::vector<std::string>{"1|-120.5|408|2|7|1|0|777.7"});
  // Encashment moves only cash; the 120.5 turnover stays.
  EXPECT_EQ(Rows("SELECT cash_summ_start, cash_summ_end, amount FROM shifts_amount WHERE account = '408'"),
            std::vector<std::string>{"0|0|120.5"});

  // A cash-in adds; a type missing from encash_type counts as an encashment.
  ASSERT_TRUE(cp.CashInOut("408", CashM("30"), 1, 1));
  // After the cash-in of 30 the cash is 30. Absent type 5 then refuses 30.01 like an encashment,
  // while 30 empties it.
  EXPECT_FALSE(cp.CashInOut("408", CashM("30.01"), 5, 1));
  ASSERT_TRUE(cp.CashInOut("408", CashM("30"), 5, 1));
  EXPECT_EQ(Rows("SELECT amount, cash_summ_end FROM encash ORDER BY rowid"),
            (std::vector<std::string>{"-120.5|0", "30|30", "-30|0"}));
  EXPECT_EQ(cp.GetAccountCashInfo("408").EndCashSumm, Money());
}

TEST_F(CashProcessorTest, CashOutsideAShiftKeepsTheNewestShiftsTurnover) {
  TCashProcessor& cp = WithShift();
  ASSERT_TRUE(cp.RegisterOperation("408", CashM("100"), 1, 1));
  // After closing, cash operations still apply to the newest shift, 1: 100 - 60 leaves 40, and the
  // encashment row takes the register cash of 100 given at close.
  ASSERT_TRUE(cp.CloseShift(CashM("100"), CashM("100")));
  ASSERT_TRUE(cp.CashInOut("408", CashM("60"), 2, 1));
  EXPECT_EQ(Rows("SELECT shift_id, cash_summ_end, amount FROM shifts_amount"), std::vector<std::string>{"1|40|100"});
  EXPECT_EQ(Rows("SELECT shift_id, amount, cash_summ_end_kkm FROM encash"), std::vector<std::string>{"1|-60|100"});
  // Outside a shift the turnover reads as 0.
  EXPECT_EQ(cp.GetAccountCashInfo("408").Amount, Money());
  EXPECT_EQ(cp.GetAccountCashInfo("408").EndCashSumm, CashM("40"));
}

TEST_F(CashProcessorTest, CashWithoutAnyShiftIsRefusedOnce) {
  struct Case {
    int32_t type;
    const char* caption;
  } cases[] = {{1, "Внесение"}, {2, "Инкассация"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    TCashProcessor& cp = Started();
    ui_.Boxes.clear();
    waits_.clear();
    // With no shift in the database at all, the call is refused at once: one box captioned with
    // the type's name, no retry waits and no write-error log.
    EXPECT_FALSE(cp.CashInOut("408", CashM("10"), c.type, 1));
    ASSERT_EQ(ui_.Boxes.size(), 1u);
    EXPECT_EQ(ui_.Boxes[0].Text, "Смена закрыта.\r\nНеобходимо открыть смену");
    EXPECT_EQ(ui_.Boxes[0].Caption, c.caption);
    EXPECT_TRUE(waits_.empty());
  }
  EXPECT_NE(MainLog().find("[TCashProcessor.CashInOut] В БД нет ни одной смены"), std::string::npos);
  EXPECT_EQ(MainLog().find("Ошибка записи в БД"), std::string::npos);
  EXPECT_TRUE(Rows("SELECT * FROM encash").empty());
  EXPECT_TRUE(Rows("SELECT * FROM shifts_amount").empty());
}

TEST_F(CashProcessorTest, ALockedDatabaseShowsABoxPerFailedCashAttempt) {
  TCashProcessor& cp = WithShift();
  TSQLiteDB other(GlobalVars().CashDB);
  ASSERT_TRUE(other.ExecSQL("BEGIN IMMEDIATE;"));
  EXPECT_FALSE(cp.CashInOut("408", CashM("10"), 1, 1));
  ASSERT_TRUE(other.ExecSQL("ROLLBACK;"));
  // Unlike RegisterOperation, every failed CashInOut attempt shows its own box, giving four
  // attempts, four boxes and four waits.
  ASSERT_EQ(ui_.Boxes.size(), 4u);
  for (const auto& b : ui_.Boxes) {
    EXPECT_EQ(b.Text, "Произошла ошибка при записи в БД информации о внесении\r\nОбратитесь в службу поддержки");
    EXPECT_EQ(b.Caption, "Внесение");
  }
  EXPECT_EQ(waits_.size(), 4u);
  EXPECT_TRUE(Rows("SELECT * FROM encash").empty());
  EXPECT_TRUE(cp.DB().Connect().AutoCommit());
}

TEST_F(CashProcessorTest, AnAccountWithAQuoteIsRefusedAndNothingIsLost) {
  TCashProcessor& cp = WithShift();
  ASSERT_TRUE(cp.RegisterOperation("408", CashM("10"), 1, 1));
  // A quote, an appended statement and a newline are all refused before anything is written.
  for (const std::string& account : std::vector<std::string>{"40'8", "408'); DELETE FROM cash; --", "40\n8"}) {
    SCOPED_TRACE(account);
    ui_.Boxes.clear();
    EXPECT_FALSE(cp.RegisterOperation(account, CashM("1"), 1, 1));
    ASSERT_EQ(ui_.Boxes.size(), 1u);
    EXPECT_EQ(ui_.Boxes[0].Caption, "Регистрация операции");
    // CashInOut refuses the same accounts; its boxes are not counted because they are cleared on
    // the next pass.
    EXPECT_FALSE(cp.CashInOut(account, CashM("1"), 1, 1));
  }
  EXPECT_NE(MainLog().find("[TCashProcessor.RegisterOperation] [Недопустимый код счета [40'8]]"), std::string::npos);
  EXPECT_EQ(Rows("SELECT amount, account FROM cash"), std::vector<std::string>{"10|408"});
  EXPECT_EQ(Rows("SELECT account, cash_summ_end FROM shifts_amount"), std::vector<std::string>{"408|10"});
  EXPECT_TRUE(Rows("SELECT * FROM encash").empty());
}

TEST_F(CashProcessorTest, ClosingStoresTheRegisterFiguresAndCloses) {
  TCashProcessor& cp = WithShift();
  // Closing records the user, the register cash and amount, and a close date, then resets the
  // in-memory shift.
  ASSERT_TRUE(cp.CloseShift(CashM("450.5"), CashM("1200")));
  EXPECT_FALSE(cp.ShiftOpened());
  EXPECT_EQ(cp.ShiftID(), -1);
  EXPECT_EQ(cp.ShiftOpenTime(), 0);
  EXPECT_EQ(Rows("SELECT closed, close_user_id, cash_summ_end_kkm, amount_kkm, date_close IS NOT NULL FROM shifts"),
            std::vector<std::string>{"True|7|450.5|1200|1"});
  // A second close is refused with one box.
  EXPECT_FALSE(cp.CloseShift(Money(), Money()));
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  EXPECT_EQ(ui_.Boxes[0].Text, "Смена в БД уже закрыта");
  EXPECT_EQ(ui_.Boxes[0].Caption, "Закрытие смены");
  // Without a shift the register figures change no row.
  EXPECT_TRUE(cp.UpdateKKMCash(CashM("1"), CashM("2")));
  EXPECT_EQ(Rows("SELECT cash_summ_end_kkm, amount_kkm FROM shifts"), std::vector<std::string>{"450.5|1200"});
}

TEST_F(CashProcessorTest, ANewShiftShowsOnlyItsOwnAccounts) {
  TCashProcessor& cp = WithShift();
  // Means 2 is not cash, so 406 ends the shift with turnover but no cash.
  ASSERT_TRUE(cp.RegisterOperation("406", CashM("70"), 2, 1));  // turnover only
  ASSERT_TRUE(cp.RegisterOperation("408", CashM("30"), 1, 1));
  EXPECT_EQ(cp.AllCashInfo().size(), 2u);
  ASSERT_TRUE(cp.CloseShift(Money(), Money()));
  // Only 408, which ended with cash 30, is carried into the new shift, starting and ending at 30
  // with zero turnover; 406 is gone.
  ASSERT_TRUE(cp.OpenShift(13, Money(), Money()));
  const nlohmann::json& all = cp.AllCashInfo();
  EXPECT_EQ(all, JsonParse(R"({"408":{"amount":0.0,"cash_summ_start":30.0,"cash_summ_end":30.0}})"));
  EXPECT_EQ(cp.GetAccountCashInfo("406").Amount, Money());
  EXPECT_EQ(cp.TotalCashInfo().EndCashSumm, CashM("30"));
}

TEST_F(CashProcessorTest, ReferencesAsObjectsKeyedById) {
  TCashProcessor& cp = Started();
  // Each reference is an object keyed by its ID as a string, with the 0/1 flags read as booleans.
  EXPECT_EQ(cp.Means(), JsonParse(R"({"1":{"id":1,"name":"Наличные","is_cash":true},)"
                                  R"("2":{"id":2,"name":"Карта","is_cash":false}})"));
  EXPECT_EQ(cp.OperTypes().size(), 6u);
  EXPECT_EQ(cp.OperTypes()["3"], JsonParse(R"({"id":3,"name":"Возврат продажи","is_dec":true})"));
  EXPECT_EQ(cp.EncashTypes()["2"], JsonParse(R"({"id":2,"name":"Инкассация","is_dec":true})"));
  EXPECT_EQ(cp.EncashSendsTo(), JsonParse(R"({"1":{"id":1,"name":"Банк","descr_outcom":"Сдано в банк",)"
                                          R"("descr_incom":"Получено из банка"}})"));

  // A table that cannot be read keeps its old object; the others are re-read.
  Exec("DROP TABLE encash_type; INSERT INTO cash_means VALUES (3, 'СБП', 0);");
  // With encash_type dropped, ReadReferences returns false. That object keeps its two old entries,
  // while cash_means is re-read with its new third row.
  EXPECT_FALSE(cp.ReadReferences());
  EXPECT_EQ(cp.EncashTypes().size(), 2u);
  EXPECT_EQ(cp.Means().size(), 3u);
  EXPECT_NE(MainLog().find("[TCashProcessor.ReadReferences] Ошибка чтения справочника типов инкассаций ["),
            std::string::npos);
}

TEST_F(CashProcessorTest, AnUnreadableShiftTableFailsInit) {
  // Without the shift tables, Init returns false and logs the failure.
  Exec("DROP TABLE shifts_amount; DROP TABLE shifts;");
  TCashProcessor& cp = Make();
  EXPECT_FALSE(cp.Init());
  EXPECT_NE(MainLog().find("[TCashProcessor.Init] Загрузка последней открытой смены ["), std::string::npos);
  EXPECT_FALSE(cp.ShiftOpened());
}

}  // namespace
}  // namespace tp
