/*
 * Tests the monthly split of the working cash and payments databases into per-month archive files
 * under Backup/, using the DBSplit fixture to build shifts and payments for month offsets from
 * now, run the split and count rows in the working files and the archives. The expected month is
 * -2 and older: the previous month (-1) and the current one (0) stay in the working files. Most
 * cases also check the log text and that per-table totals across all files stay unchanged. The
 * later tests cover the attach limit of TDBFile and primary-key parsing. The DBRepair fixture runs
 * CheckAndRepairDB with a shell script it writes, to see when a damaged file is swapped for a
 * repaired copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db_fixture.h"
#include "foundation/db_checker.h"
#include "foundation/db_file.h"
#include "foundation/db_schema.h"
#include "foundation/db_split.h"

namespace tp {
namespace {

using test::DBTest;
namespace fs = std::filesystem;

using test::DBSplit;

// Six months with two shifts each, on days 5 and 20; only offsets -5 to -2 are expected in
// archives, each holding its own two shifts.
TEST_F(DBSplit, MonthsBeforeThePreviousOneMoveIntoTheirArchives) {
  for (int offset = -5; offset <= 0; ++offset) {
    AddShift(offset, 5);
    AddShift(offset, 20);
  }
  // A payment of an old date whose shift is not archived stays.
  AddPayment(-3, "999", "orphan", "r999", false);
  Split();

  for (int offset = -5; offset <= -2; ++offset) {
    SCOPED_TRACE("month " + Suffix(offset));
    const std::string cash = Archive("cash", offset), payments = Archive("payments", offset),
                      params = Archive("payments_param", offset);
    ASSERT_TRUE(platform::FileExists(cash));
    EXPECT_EQ(ShiftIds(cash), Shifts({offset}));
    EXPECT_EQ(CashShifts(cash, "cash"), Shifts({offset}));
    // Two shifts with two cash rows each give the count of 4.
    EXPECT_EQ(Count(cash, "SELECT COUNT(*) FROM cash"), 4);
    EXPECT_EQ(CashShifts(cash, "encash"), Shifts({offset}));
    EXPECT_EQ(CashShifts(cash, "shifts_amount"), Shifts({offset}));
    EXPECT_EQ(PaymentKeys(payments, "payments"), Payments({offset}));
    EXPECT_EQ(PaymentKeys(params, "payments_param"), Payments({offset}));
    EXPECT_EQ(PaymentKeys(params, "ofd_param"), Payments({offset}));
    // Reference tables come whole; archives carry no indexes of their own.
    EXPECT_EQ(Count(cash, "SELECT COUNT(*) FROM cash_operation_type"), 6);
    EXPECT_EQ(Count(cash, "SELECT COUNT(*) FROM cash_means"), 1);
    EXPECT_EQ(Count(cash, "SELECT COUNT(*) FROM amount_changes"), 1);
    EXPECT_EQ(Count(payments, "SELECT COUNT(*) FROM payments_statuses"), 1);
    // The filter on sql excludes SQLite's automatic indexes, whose sql is NULL, so only created
    // indexes count.
    EXPECT_EQ(Count(cash, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 0);
    EXPECT_EQ(Count(payments, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 0);
  }
  // The previous and current months get no folder at all, not even an empty one.
  EXPECT_FALSE(platform::DirectoryExists(db + "Backup/" + Suffix(-1)));
  EXPECT_FALSE(platform::DirectoryExists(db + "Backup/" + Suffix(0)));

  EXPECT_EQ(ShiftIds(db + "cash.db"), Shifts({-1, 0}));
  EXPECT_EQ(CashShifts(db + "cash.db", "cash"), Shifts({-1, 0}));
  EXPECT_EQ(CashShifts(db + "cash.db", "encash"), Shifts({-1, 0}));
  EXPECT_EQ(CashShifts(db + "cash.db", "shifts_amount"), Shifts({-1, 0}));
  std::vector<std::string> working = Payments({-1, 0});
  working.push_back("orphan|r999");
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), Sorted(working));
  EXPECT_EQ(PaymentKeys(db + "payments_param.db", "payments_param"), Sorted(working));
  EXPECT_EQ(PaymentKeys(db + "payments_param.db", "ofd_param"), Sorted(working));
  EXPECT_EQ(Count(db + "cash.db", "SELECT COUNT(*) FROM cash_means"), 1);
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM payments_statuses"), 1);
  // The working files keep their indexes.
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            6);

  // The totals equal everything added, so no row is lost or doubled: 6 months × 2 shifts = 12
  // shifts, two cash rows each = 24, and 24 payments plus the orphan = 25.
  EXPECT_EQ(Total("shifts", "cash"), 12);
  EXPECT_EQ(Total("cash", "cash"), 24);
  EXPECT_EQ(Total("payments", "payments"), 25);
  EXPECT_EQ(Total("ofd_param", "payments_param"), 25);
  const std::string log = LogText("dbSplit");
  // The log heading names the folder of the oldest month, -5.
  EXPECT_NE(log.find("=== Splitting at: " + db + "Backup/" + Suffix(-5) + " ==="), std::string::npos);
  EXPECT_NE(log.find("SUCCESS creating \\ opening database: " + db + "cash.db"), std::string::npos);
}

// Ids "1" and "23" and ids "12" and "3" both join to "123"; each pair still ends up in its own
// file, so matching uses both key columns.
TEST_F(DBSplit, ParametersAreMatchedByThePairNotByItsConcatenation) {
  const std::string old_shift = AddShift(-3, 5, 0);
  const std::string new_shift = AddShift(0, 2, 0);
  AddPayment(-3, old_shift, "1", "23");
  AddPayment(0, new_shift, "12", "3");
  Split();
  EXPECT_EQ(PaymentKeys(Archive("payments_param", -3), "payments_param"), std::vector<std::string>{"1|23"});
  EXPECT_EQ(PaymentKeys(db + "payments_param.db", "payments_param"), std::vector<std::string>{"12|3"});
  EXPECT_EQ(PaymentKeys(db + "payments_param.db", "ofd_param"), std::vector<std::string>{"12|3"});
}

// With no month older than the previous one, the working files stay byte for byte the same, so
// they are neither rewritten nor compacted.
TEST_F(DBSplit, OnlyRecentShiftsMoveNothingAndCompactNothing) {
  AddShift(-1, 3);
  AddShift(0, 1);
  const std::string cash = ReadFile(db + "cash.db"), payments = ReadFile(db + "payments.db");
  Split();
  EXPECT_FALSE(platform::FileExists(Archive("cash", -2)));
  EXPECT_EQ(ReadFile(db + "cash.db"), cash);
  EXPECT_EQ(ReadFile(db + "payments.db"), payments);
}

// The third argument gives 2 payments and false leaves the shift open; it lies between two closed
// shifts of the same month.
TEST_F(DBSplit, AnOpenShiftStaysWithItsRowsHoweverOld) {
  AddShift(-4, 5);
  const std::string open = AddShift(-4, 10, 2, false);
  AddShift(-4, 20);
  AddShift(-3, 5);
  Split();
  // Its month's closed shifts on both sides of it move; it stays whole.
  std::vector<std::string> moved = Shifts({-4});
  // The expected archive content is the month's shifts without the open one.
  moved.erase(std::find(moved.begin(), moved.end(), open));
  EXPECT_EQ(ShiftIds(Archive("cash", -4)), moved);
  for (const char* table : {"cash", "encash", "shifts_amount"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(CashShifts(Archive("cash", -4), table), moved);
    EXPECT_EQ(CashShifts(db + "cash.db", table), std::vector<std::string>{open});
  }
  EXPECT_EQ(ShiftIds(db + "cash.db"), std::vector<std::string>{open});
  const std::vector<std::string> its = {"p" + open + "_0|r" + open, "p" + open + "_1|r" + open};
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), its);
  EXPECT_EQ(PaymentKeys(db + "payments_param.db", "payments_param"), its);
  // None of the open shift's payments is copied into the archive either.
  EXPECT_EQ(Count(Archive("payments", -4), "SELECT COUNT(*) FROM payments WHERE shift_id = " + open), 0);
  EXPECT_EQ(ShiftIds(Archive("cash", -3)), Shifts({-3}));
  // Totals: three shifts of month -4 plus one of -3 give 4 shifts, with two payments each giving
  // 8.
  EXPECT_EQ(Total("shifts", "cash"), 4);
  EXPECT_EQ(Total("payments", "payments"), 8);
}

// A closed shift holding a payment not finished (-100), or not yet sent
// (-10), stays whole with its rows, wherever the payment's receipt stands;
// finished and sent, it follows its month into the archive at the next
// split, beside the shifts moved before.
TEST_F(DBSplit, AClosedShiftHoldingAnUnfinishedPaymentStaysUntilItIsFinished) {
  AddShift(-4, 5);
  const std::string held = AddShift(-4, 10);
  AddShift(-4, 20);
  AddShift(-3, 5);
  const std::string unfinished = "p" + held + "_1";
  // Status -100 marks the second payment of the held shift as not finished.
  Exec(db + "payments.db", "UPDATE payments SET server_status = -100 WHERE id = '" + unfinished + "'");
  Split();
  std::vector<std::string> moved = Shifts({-4});
  moved.erase(std::find(moved.begin(), moved.end(), held));
  EXPECT_EQ(ShiftIds(Archive("cash", -4)), moved);
  for (const char* table : {"cash", "encash", "shifts_amount"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(CashShifts(Archive("cash", -4), table), moved);
    EXPECT_EQ(CashShifts(db + "cash.db", table), std::vector<std::string>{held});
  }
  EXPECT_EQ(ShiftIds(db + "cash.db"), std::vector<std::string>{held});
  const std::vector<std::string> its = {"p" + held + "_0|r" + held, unfinished + "|r" + held};
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), its);
  EXPECT_EQ(PaymentKeys(db + "payments_param.db", "payments_param"), its);
  EXPECT_EQ(ShiftIds(Archive("cash", -3)), Shifts({-3}));

  // Finished but not yet sent to the server: still kept, where the sender
  // selects it.
  Exec(db + "payments.db", "UPDATE payments SET server_status = -10 WHERE id = '" + unfinished + "'");
  // A second split with status -10 (finished but unsent) still keeps the shift and both payments
  // in the working files.
  Split();
  EXPECT_EQ(ShiftIds(db + "cash.db"), std::vector<std::string>{held});
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), its);

  // Sent: moved with its rows at the next start.
  Exec(db + "payments.db", "UPDATE payments SET server_status = 2 WHERE id = '" + unfinished + "'");
  // Once the status is 2, this split moves the held shift. The archive then holds all three shifts
  // of month -4, merged with those moved before.
  Split();
  EXPECT_EQ(ShiftIds(Archive("cash", -4)), Shifts({-4}));
  EXPECT_EQ(PaymentKeys(Archive("payments", -4), "payments"), Payments({-4}));
  EXPECT_EQ(PaymentKeys(Archive("payments_param", -4), "payments_param"), Payments({-4}));
  EXPECT_EQ(Count(db + "cash.db", "SELECT COUNT(*) FROM shifts"), 0);
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM payments"), 0);
  EXPECT_EQ(Total("shifts", "cash"), 4);
  EXPECT_EQ(Total("cash", "cash"), 8);
  EXPECT_EQ(Total("payments", "payments"), 8);
  EXPECT_EQ(Total("payments_param", "payments_param"), 8);
}

// A payment carried out of a month archive keeps its shift, which stays in
// the archive; while it is unfinished or unsent, a later split of that month
// (a late shift of it) leaves it and its parameters in the working files.
TEST_F(DBSplit, APaymentCarriedOutOfAnArchiveStaysThroughALaterSplitOfItsMonth) {
  // This shift has three payments. With the two of month -3 and the two of the late shift added
  // below, the totals come to 7.
  const std::string shift = AddShift(-4, 5, 3);
  AddShift(-3, 5);
  Split();
  ASSERT_EQ(ShiftIds(Archive("cash", -4)), Shifts({-4}));
  struct Row {
    std::string id;
    const char* status;
  };
  // One carried payment is left unfinished (-100) and one unsent (-10).
  const std::vector<Row> carried = {{"p" + shift + "_1", "-100"}, {"p" + shift + "_2", "-10"}};
  std::vector<std::string> working;
  for (const Row& r : carried) {
    const std::string key = "id = '" + r.id + "'";
    // The payment is moved back by hand: the archive is attached, its row copied into the working
    // file and deleted from the archive, and its status set.
    Exec(db + "payments.db", "ATTACH '" + Archive("payments", -4) + "' AS a; INSERT INTO main.payments SELECT * FROM "
                             "a.payments WHERE " + key + "; DELETE FROM a.payments WHERE " + key +
                             "; UPDATE main.payments SET server_status = " + r.status + " WHERE " + key + ";");
    Exec(db + "payments_param.db", "ATTACH '" + Archive("payments_param", -4) +
                                       "' AS a; INSERT INTO main.payments_param SELECT * FROM a.payments_param WHERE " +
                                       key + "; DELETE FROM a.payments_param WHERE " + key + ";");
    // The carried payments keep the archived shift's id, which the working cash file does not
    // hold.
    working.push_back(r.id + "|r" + shift);
  }
  // A late shift of month -4 makes the next split write to that month's archive again.
  const std::string late = AddShift(-4, 25);
  Split();
  EXPECT_EQ(ShiftIds(Archive("cash", -4)), Shifts({-4}));
  EXPECT_EQ(ShiftIds(db + "cash.db"), std::vector<std::string>{});
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), working);
  EXPECT_EQ(PaymentKeys(db + "payments_param.db", "payments_param"), working);
  // The late shift's two payments reach the archive, while the carried payments stay in the
  // working files.
  EXPECT_EQ(Count(Archive("payments", -4), "SELECT COUNT(*) FROM payments WHERE shift_id = " + late), 2);
  EXPECT_EQ(Total("payments", "payments"), 7);
  EXPECT_EQ(Total("payments_param", "payments_param"), 7);

  // Finished, it is booked in the shift open then and sent; it leaves with
  // that shift's month.
  const std::string now = AddShift(-2, 5, 0);
  Exec(db + "payments.db", "UPDATE payments SET server_status = 2, shift_id = " + now);
  Split();
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), std::vector<std::string>{});
  EXPECT_EQ(PaymentKeys(Archive("payments", -2), "payments"), working);
  EXPECT_EQ(PaymentKeys(Archive("payments_param", -2), "payments_param"), working);
  EXPECT_EQ(Total("payments", "payments"), 7);
  EXPECT_EQ(Total("payments_param", "payments_param"), 7);
}

// A month whose only shift is open gets no folder, and the working files are left untouched.
TEST_F(DBSplit, AMonthWithOnlyAnOpenShiftIsNotSplit) {
  AddShift(-3, 5, 2, false);
  const std::string cash = ReadFile(db + "cash.db"), payments = ReadFile(db + "payments.db");
  Split();
  EXPECT_FALSE(platform::DirectoryExists(db + "Backup/" + Suffix(-3)));
  EXPECT_EQ(ReadFile(db + "cash.db"), cash);
  EXPECT_EQ(ReadFile(db + "payments.db"), payments);
}

TEST_F(DBSplit, ASecondMoveIntoAnExistingArchiveKeepsEveryRow) {
  AddShift(-3, 5);
  AddShift(0, 1);
  Split();
  ASSERT_EQ(ShiftIds(Archive("cash", -3)), Shifts({-3}));
  // A late shift of the same month; what the archive holds already stays as it is.
  AddShift(-3, 25);
  // Rows already archived are marked, so replacing them at the second split would show up as a
  // lost mark.
  Exec(Archive("payments_param", -3), "UPDATE payments_param SET acc_param = 'kept'");
  Split();
  // Both marked rows survive, so the second move adds rows and does not rewrite the existing ones.
  EXPECT_EQ(Count(Archive("payments_param", -3), "SELECT COUNT(*) FROM payments_param WHERE acc_param = 'kept'"), 2);
  EXPECT_EQ(ShiftIds(Archive("cash", -3)), Shifts({-3}));
  EXPECT_EQ(PaymentKeys(Archive("payments", -3), "payments"), Payments({-3}));
  EXPECT_EQ(PaymentKeys(Archive("payments_param", -3), "payments_param"), Payments({-3}));
  // Two shifts with two cash rows each again give 4.
  EXPECT_EQ(Count(Archive("cash", -3), "SELECT COUNT(*) FROM cash"), 4);
  // Reference rows are not doubled.
  EXPECT_EQ(Count(Archive("cash", -3), "SELECT COUNT(*) FROM amount_changes"), 1);
  EXPECT_EQ(Count(Archive("cash", -3), "SELECT COUNT(*) FROM cash_operation_type"), 6);
  EXPECT_EQ(ShiftIds(db + "cash.db"), Shifts({0}));
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), Payments({0}));
}

// The payments archive of month -3 is created beforehand with a two-column payments table that the
// working rows cannot fill.
TEST_F(DBSplit, AFailedTransferKeepsTheWorkingRows) {
  AddShift(-3, 5);
  AddShift(-2, 5);
  AddShift(0, 1);
  // The month's payments archive has a table the rows do not fit.
  ASSERT_TRUE(platform::ForceDirectories(db + "Backup/" + Suffix(-3)));
  Exec(Archive("payments", -3), "CREATE TABLE payments (id VARCHAR(50), receipt VARCHAR(50))");
  Split();
  // The cash file's move of that month stands; its payments and their parameters stay in the working files.
  EXPECT_EQ(ShiftIds(Archive("cash", -3)), Shifts({-3}));
  // The cash part of month -3 is already moved and stays moved. The payments archive stays empty
  // and no parameters archive is created, so the payments and their parameters stay in the working
  // files.
  EXPECT_EQ(Count(Archive("payments", -3), "SELECT COUNT(*) FROM payments"), 0);
  EXPECT_FALSE(platform::FileExists(Archive("payments_param", -3)));
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), Payments({-3, 0}));
  EXPECT_EQ(PaymentKeys(db + "payments_param.db", "payments_param"), Payments({-3, 0}));
  // Other months move as usual.
  EXPECT_EQ(PaymentKeys(Archive("payments", -2), "payments"), Payments({-2}));
  // Three months with two payments each give 6 in all, so none is lost.
  EXPECT_EQ(Total("payments", "payments"), 6);
  EXPECT_NE(LogText("dbSplit").find("Error creation of KEY table: payments"), std::string::npos);
}

// 8192 bytes of one letter are not an SQLite database, so the integrity check of the existing
// archive fails.
TEST_F(DBSplit, ADamagedArchiveLeavesItsMonthInPlace) {
  AddShift(-3, 5);
  AddShift(-2, 5);
  AddShift(0, 1);
  ASSERT_TRUE(platform::ForceDirectories(db + "Backup/" + Suffix(-3)));
  const std::string garbage(8192, 'z');
  WriteFile(Archive("cash", -3), garbage);
  Split();
  // The damaged archive is left as it was. Its month stays in the working files, while month -2
  // still moves.
  EXPECT_EQ(ReadFile(Archive("cash", -3)), garbage);
  EXPECT_EQ(ShiftIds(db + "cash.db"), Shifts({-3, 0}));
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), Payments({-3, 0}));
  EXPECT_EQ(ShiftIds(Archive("cash", -2)), Shifts({-2}));
  // With no repair script the integrity failure is reported.
  EXPECT_NE(LogText("dbSplit").find("Integrity check failed: " + Archive("cash", -3)), std::string::npos);
}

// A regular file named Backup blocks the creation of the archive folder.
TEST_F(DBSplit, AnArchiveFolderThatCannotBeWrittenLosesNothing) {
  AddShift(-3, 5);
  AddShift(0, 1);
  WriteFile(db + "Backup", "not a folder");
  Split();
  EXPECT_EQ(ShiftIds(db + "cash.db"), Shifts({-3, 0}));
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), Payments({-3, 0}));
  EXPECT_NE(LogText("dbSplit").find("Cannot create folder: " + db + "Backup/"), std::string::npos);
}

// The database folder is made read-only, so no archive folder or file can be created there.
TEST_F(DBSplit, AReadOnlyDatabaseFolderMovesNothingAndLosesNothing) {
  AddShift(-3, 5);
  AddShift(0, 1);
  const std::string cash = ReadFile(db + "cash.db"), payments = ReadFile(db + "payments.db");
  // The chain is built and run synchronously in this thread with Execute. Its cutoff is one month
  // back, with payments keyed by shift_id and their parameters by the id and receipt pair.
  ASSERT_EQ(::chmod(db.c_str(), 0555), 0);
  {
    test::PermissionsBind bind;
    // The chain as the start-up routine builds it, run in this thread.
    TDBSplitManager manager(db + "cash.db", "shifts", "shift_id", "", GlobalVars().AppPath,
                            IncMonth(NowDateTime(), -1), 0);
    manager.SetTable("shifts", "date_open");
    manager.AddDependedDB(db + "payments.db", "payments", "[shift_id]");
    manager.AddDependedDBToDB(db + "payments.db", db + "payments_param.db", "payments_param", "[id], [receipt]");
    manager.Execute();
    // Finished is still true even though nothing could move.
    EXPECT_TRUE(manager.Finished());
  }
  ::chmod(db.c_str(), 0755);
  // Write permission is restored before the checks. The working files must be byte-identical and
  // no Backup folder may exist.
  EXPECT_EQ(ReadFile(db + "cash.db"), cash);
  EXPECT_EQ(ReadFile(db + "payments.db"), payments);
  EXPECT_FALSE(platform::DirectoryExists(db + "Backup"));
  EXPECT_EQ(ShiftIds(db + "cash.db"), Shifts({-3, 0}));
}

// The chain built by the thread: its creator opens no file (and checks
// none); the thread opens, checks and splits them.
TEST_F(DBSplit, AChainBuiltByTheThreadOpensNothingBeforeItRuns) {
  AddShift(-3, 5);
  AddShift(0, 1);
  // The callback given to the constructor adds the tables and dependent files only when the thread
  // runs, so MainFile stays null and nothing is logged until Start.
  TDBSplitManager manager(db + "cash.db", "shifts", "shift_id", "", GlobalVars().AppPath,
                          IncMonth(NowDateTime(), -1), 0, [this](TDBSplitManager& m) {
                            m.SetTable("shifts", "date_open");
                            m.AddDependedDB(db + "payments.db", "payments", "[shift_id]");
                            m.AddDependedDBToDB(db + "payments.db", db + "payments_param.db", "payments_param",
                                                "[id], [receipt]");
                          });
  EXPECT_EQ(manager.MainFile(), nullptr);
  EXPECT_EQ(LogText("dbSplit").find("SUCCESS creating"), std::string::npos);
  manager.Start();
  manager.WaitFor();
  EXPECT_TRUE(manager.Finished());
  // After WaitFor, the main file exists and the last dependent file appears in the log as opened,
  // and month -3 has moved.
  EXPECT_NE(manager.MainFile(), nullptr);
  EXPECT_NE(LogText("dbSplit").find("SUCCESS creating \\ opening database: " + db + "payments_param.db"),
            std::string::npos);
  EXPECT_EQ(ShiftIds(db + "cash.db"), Shifts({0}));
  EXPECT_EQ(PaymentKeys(db + "payments.db", "payments"), Payments({0}));
  EXPECT_EQ(PaymentKeys(Archive("payments", -3), "payments"), Payments({-3}));
}

// Each attach returns an alias made from the file name without its dot, for example "f0.db" gives
// "f0db".
TEST(DBFileAttach, TheEleventhAttachIsRefused) {
  test::TempDir dir;
  TDBFile main(dir / "main.db", "", "");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(main.AttachDB(nullptr, "", "", "", dir / ("f" + std::to_string(i) + ".db")), "f" + std::to_string(i) + "db");
  // After ten attached files, the eleventh attach returns an empty alias. Detaching one frees a
  // slot, and the old alias can no longer be found.
  EXPECT_EQ(main.AttachDB(nullptr, "", "", "", dir / "f10.db"), "");
  main.DetachDB("f3db");
  EXPECT_EQ(main.AttachDB(nullptr, "", "", "", dir / "f10.db"), "f10db");
  EXPECT_NE(main.GetAttachedDBByAlias("f10db"), nullptr);
  EXPECT_EQ(main.GetAttachedDBByAlias("f3db"), nullptr);
}

// The key text is a comma list of bracketed column names. It comes from an inline PRIMARY KEY or
// from a table constraint, and is empty when the table has none.
TEST(DBFileKeys, PrimaryKeyTextOfATable) {
  struct Case {
    std::string sql;
    std::string key;
  };
  const Case cases[] = {
      {db_schema::kShifts, "[id]"},
      {db_schema::kShiftsAmount, "[shift_id], [account]"},
      {db_schema::kPayments, "[id], [receipt]"},
      {db_schema::kCash, ""},
      {"CREATE TABLE [shifts] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [x] INT)", "[id]"},
      {"CREATE TABLE t (a DECIMAL(18, 2), b TEXT PRIMARY KEY)", "[b]"},
      {"CREATE TABLE t (a INT, b INT, c INT, PRIMARY KEY (a, b, c))", "[a], [b], [c]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePrimaryKey(c.sql), c.key) << c.sql;
  // SplitFieldList removes the brackets and the separating comma and blank.
  EXPECT_EQ(SplitFieldList("[id], [receipt]"), (std::vector<std::string>{"id", "receipt"}));
  // RandomHex16 gives 16 characters, all digits or uppercase A to F.
  const std::string hex = RandomHex16();
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// ---- repair

class DBRepair : public DBTest {
 protected:
  // Each case starts with a damaged cash.db of 4096 bytes and a sound good.db in the app folder
  // holding one row, 42.
  void SetUp() override {
    DBTest::SetUp();
    folder = tmp / "Data base/";  // a blank in the path must reach the script intact
    app = tmp / "app/";
    ASSERT_TRUE(platform::ForceDirectories(folder));
    ASSERT_TRUE(platform::ForceDirectories(app));
    damaged = folder + "cash.db";
    WriteFile(damaged, garbage);
    Exec(app + "good.db", "CREATE TABLE t (x); INSERT INTO t VALUES (42);");
  }
  // The script first writes its two arguments, one per line, to the file args, then runs the given
  // body.
  void Script(const std::string& body) {
    WriteFile(app + kRepairScriptName, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$1\" \"$2\" > '" + app + "args'\n" + body + "\n",
              true);
  }
  std::vector<std::string> BackupFiles() {
    std::vector<std::string> r;
    std::error_code ec;
    // The error code turns a missing Backup folder into an empty list instead of an exception.
    for (auto& e : fs::directory_iterator(folder + "Backup", ec)) r.push_back(e.path().filename().string());
    return r;
  }
  std::vector<std::string> FolderFiles() {
    std::vector<std::string> r;
    for (auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) r.push_back(e.path().filename().string());
    return r;
  }

  const std::string garbage = std::string(4096, 'q');
  std::string folder, app, damaged;
};

TEST_F(DBRepair, ScriptThatSucceedsSwapsTheFiles) {
  // Exit codes 0 and 1 both count as success when the script has written the copy.
  for (int code : {0, 1}) {
    SCOPED_TRACE(code);
    WriteFile(damaged, garbage);
    fs::remove_all(folder + "Backup");
    Script("cp '" + app + "good.db' \"$2\"\nexit " + std::to_string(code));
    // The damaged file is replaced by the script's copy. The original is moved into Backup under a
    // name that begins with cash_old.
    EXPECT_TRUE(CheckAndRepairDB({damaged}, app, 5000));
    EXPECT_EQ(Rows(damaged, "SELECT x FROM t"), std::vector<std::string>{"42"});
    const std::vector<std::string> kept = BackupFiles();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind("cash_old", 0), 0u);
    EXPECT_EQ(ReadFile(folder + "Backup/" + kept[0]), garbage);
    // The script got the damaged file and a new name beside it.
    const std::string args = ReadFile(app + "args");
    EXPECT_EQ(args.substr(0, args.find('\n')), damaged);
    const std::string second = args.substr(args.find('\n') + 1);
    // The second argument is 16 characters longer than the damaged file's path, the length of a
    // RandomHex16 string, and starts with the same folder and "cash".
    EXPECT_EQ(second.size(), (folder + "cash.db\n").size() + 16);
    EXPECT_EQ(second.rfind(folder + "cash", 0), 0u);
    // Only cash.db remains in the folder, so the new copy was renamed onto it and no temporary
    // file is left.
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{"cash.db"});
  }
}

TEST_F(DBRepair, FailedRepairLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::string body;  // empty: no script at all
  };
  // The cases are an exit code of 2 despite a written copy, a script that outlasts the 300 ms
  // limit, success without a copy, and no script at all.
  const Case cases[] = {
      {"exit 2", "cp '" + app + "good.db' \"$2\"\nexit 2"},
      {"time-out", "sleep 30"},
      {"no copy written", "exit 0"},
      {"no script", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script of the previous case is removed first, so the no-script case really has none.
    fs::remove(app + kRepairScriptName);
    if (!c.body.empty()) Script(c.body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CheckAndRepairDB({damaged}, app, 300));
    // The time-out case must return well before the script's 30 seconds end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ReadFile(damaged), garbage);
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{"cash.db"});
    // A failed repair moves nothing into Backup and leaves no new file beside the damaged one.
    EXPECT_TRUE(BackupFiles().empty());
  }
}

TEST_F(DBRepair, SoundAndMissingFilesAreLeftAlone) {
  Script("touch '" + app + "ran'\nexit 0");
  Exec(folder + "sound.db", "CREATE TABLE t (x)");
  // A sound file and a missing file both pass without running the script.
  EXPECT_TRUE(CheckAndRepairDB({folder + "sound.db", folder + "missing.db"}, app, 5000));
  EXPECT_FALSE(platform::FileExists(app + "ran"));
  // A damaged file after one that could not be repaired is not reached.
  Script("exit 2");
  WriteFile(folder + "payments.db", garbage);
  // The first file's repair fails, so the check stops there and returns false. The args file names
  // only the first file, so the script never ran for the second one.
  EXPECT_FALSE(CheckAndRepairDB({damaged, folder + "payments.db"}, app, 5000));
  const std::string args = ReadFile(app + "args");
  EXPECT_EQ(args.substr(0, args.find('\n')), damaged);
}

}  // namespace
}  // namespace tp
