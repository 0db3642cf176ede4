/*
 * Checks the readers behind the shift reports: ReadShiftList over a date range, the per-shift
 * pages ReadShiftCash, ReadShiftPays and ReadShiftServices with the fault each reports,
 * ShiftPaymentsFile pairing a cash file with its payments file, and ReadSmallPayReport's
 * per-service totals. The fixture extends ShiftDBTest, empties the shift, amount, encash and
 * payment tables, and dates rows in the current month. Each test inserts rows by SQL, then reads
 * them back and compares the formatted values.
 */
#include "report/report_frames.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "foundation/db_split.h"
#include "shift_fixture.h"

namespace tp {
namespace {

using namespace std::chrono;

class ReportFramesTest : public test::ShiftDBTest {
 protected:
  void SetUp() override {
    test::ShiftDBTest::SetUp();
    // The current month comes from the system clock cut to whole days, which are UTC days since
    // system_clock counts Unix time.
    const auto now = floor<days>(system_clock::now());
    const year_month_day today{now};
    ym = today.year() / today.month();
    // Emptying these tables means the id lists and row counts below see only the rows each test
    // inserts.
    Exec(GlobalVars().CashDB, "DELETE FROM shifts; DELETE FROM shifts_amount; DELETE FROM encash;");
    Exec(GlobalVars().PaymentsDB, "DELETE FROM payments;");
  }
  // "yyyy-mm-dd hh:00:00" of a day of the current month.
  std::string Day(int d, int hour, year_month month) const {
    // Day and hour are not checked against the month; the tests use days 1 to 14, which every
    // month has.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02d %02d:00:00", static_cast<int>(month.year()),
                  static_cast<unsigned>(month.month()), d, hour);
    return buf;
  }
  std::string Day(int d, int hour) const { return Day(d, hour, ym); }
  TDate D(int d) const { return ym / day{static_cast<unsigned>(d)}; }
  // An empty close leaves date_close NULL and closed 0, which makes an open shift; otherwise
  // closed is 1. Each shift also gets amount_kkm 10.10, cash_summ_end_kkm 20.20 and two
  // shifts_amount rows: account 408 with 100, 150.1, 50.1 and account 407 with 0.2, 0.2, 0.
  void AddShift(const std::string& file, int id, const std::string& open, const std::string& close) {
    Exec(file, "INSERT INTO shifts (id, guid, date_open, date_close, closed, amount_kkm, cash_summ_end_kkm) VALUES (" +
                   std::to_string(id) + ", 'g" + std::to_string(id) + "', '" + open + "', " +
                   (close.empty() ? std::string("NULL, 0") : "'" + close + "', 1") + ", 10.10, 20.20);"
                   "INSERT INTO shifts_amount VALUES (" + std::to_string(id) + ", '408', 100, 150.1, 50.1),"
                   " (" + std::to_string(id) + ", '407', 0.2, 0.2, 0);");
  }
  // Reads column 0 of each row as an integer id; std::get throws std::bad_variant_access if that
  // cell holds another type.
  static std::vector<std::int64_t> Ids(const TReportDataset& ds) {
    std::vector<std::int64_t> ids;
    for (const auto& r : ds.Rows) ids.push_back(std::get<std::int64_t>(r[0]));
    return ids;
  }
  year_month ym;
};

TEST_F(ReportFramesTest, ShiftsOverlappingThePeriod) {
  const std::string cash = GlobalVars().CashDB;
  // The period runs from the 10th to the 12th. Shift 1, closed on the 9th, and shift 5, opened on
  // the 13th, fall outside it. Shifts 2, 3 and the still-open 4 overlap it.
  AddShift(cash, 1, Day(8, 8), Day(9, 20));   // closed before the period
  AddShift(cash, 2, Day(9, 8), Day(10, 2));   // closed within it
  AddShift(cash, 3, Day(11, 8), Day(13, 2));  // closed after it
  AddShift(cash, 4, Day(9, 9), "");           // still open
  AddShift(cash, 5, Day(13, 8), Day(13, 20)); // after it
  // Shift 2 gets 500 paid in (type 1) and -100.5 taken out (type 2); the outcome column shows the
  // latter unsigned, as 100.50.
  Exec(cash, "INSERT INTO encash (shift_id, amount, date_encash, account, encash_type) VALUES"
             " (2, 500, '" + Day(9, 9) + "', '408', 1), (2, -100.5, '" + Day(9, 10) + "', '408', 2);");
  TReportDataset ds;
  std::string error;
  ASSERT_TRUE(ReadShiftList(D(10), D(12), ds, &error)) << error;
  // Openings on the 9th at 08:00, the 9th at 09:00 and the 11th at 08:00 give the order 2, 4, 3.
  EXPECT_EQ(Ids(ds), (std::vector<std::int64_t>{2, 4, 3})) << "ordered by opening";
  const int income = ds.ColumnIndex("amount_income"), outcome = ds.ColumnIndex("amount_outcome");
  const int start = ds.ColumnIndex("cash_summ_start"), kkm_end = ds.ColumnIndex("cash_summ_end_kkm");
  ASSERT_GE(kkm_end, 0);
  EXPECT_EQ(AmountText(ds.Rows[0][static_cast<size_t>(income)]), "500.00");
  EXPECT_EQ(AmountText(ds.Rows[0][static_cast<size_t>(outcome)]), "100.50");
  // The start sum 100.20 is the first amount column of shift 2's rows added over both accounts:
  // 100 + 0.2.
  EXPECT_EQ(AmountText(ds.Rows[0][static_cast<size_t>(start)]), "100.20");
  EXPECT_EQ(AmountText(ds.Rows[0][static_cast<size_t>(kkm_end)]), "20.20");
  // fromDb names the file the row was read from, here the working cash database; the detail
  // readers below take such a name as their file argument.
  EXPECT_EQ(ds.Rows[0][static_cast<size_t>(ds.ColumnIndex("fromDb"))], TReportValue(cash));

  TReportDataset cash_page;
  ASSERT_TRUE(ReadShiftCash(2, cash, cash_page, &error)) << error;
  // There is one row per shifts_amount account. The second is 408, whose fourth column carries the
  // 500 of that account's encash.
  ASSERT_EQ(cash_page.Rows.size(), 2u);
  EXPECT_EQ(ReportValueText(cash_page.Rows[1][0]), "408");
  EXPECT_EQ(AmountText(cash_page.Rows[1][3]), "500.00");

  // A start date after the end date is refused with false.
  EXPECT_FALSE(ReadShiftList(D(12), D(10), ds, &error)) << "start after end";
}

TEST_F(ReportFramesTest, ArchiveMonthShiftReadsItsOwnFiles) {
  // Three months back lies outside the current month, so this shift lives in a folder
  // Backup/yyyymm/ holding cash and payments files named with the same yyyymm.
  const year_month old = ym - months{3};
  char month[16];
  std::snprintf(month, sizeof month, "%04d%02u", static_cast<int>(old.year()), static_cast<unsigned>(old.month()));
  const std::string folder = GlobalVars().DatabasePath + "Backup/" + month + "/";
  test::TempDir fresh;
  // Copies of freshly created install databases give the archive files the tables the readers
  // query.
  ASSERT_TRUE(db_schema::CreateInstallDatabases(fresh.path()));
  ASSERT_TRUE(platform::ForceDirectories(folder));
  std::filesystem::copy_file(fresh / "cash.db", folder + "cash" + month + ".db");
  std::filesystem::copy_file(fresh / "payments.db", folder + "payments" + month + ".db");
  const std::string cash = folder + "cash" + month + ".db";
  AddShift(cash, 7, Day(10, 8, old), Day(10, 20, old));
  Exec(folder + "payments" + month + ".db",
       "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, person_id,"
       " server_status, price) VALUES ('a1', 'r', 10, '111', '" + Day(10, 9, old) + "', 42.5, 42.5, 7, 42, -10, 42.5),"
       " ('a2', 'r', 11, '222', '" + Day(10, 9, old) + "', 7.5, 7.5, 7, 42, -100, 7.5);");
  // A shift of the same number in the working files must not be read.
  AddShift(GlobalVars().CashDB, 7, Day(1, 8), Day(1, 9));

  TReportDataset ds;
  std::string error;
  // Days 9 to 11 of the old month find only shift 7 of the archive cash file, even though the
  // working file also holds an id 7, dated the 1st of the current month.
  ASSERT_TRUE(ReadShiftList(old / day{9}, old / day{11}, ds, &error)) << error;
  ASSERT_EQ(Ids(ds), std::vector<std::int64_t>{7});
  const std::string from = ReportValueText(ds.Rows[0][static_cast<size_t>(ds.ColumnIndex("fromDb"))]);
  EXPECT_EQ(from, cash);
  // An archive cash file pairs with the payments file of the same folder and month; the working
  // cash file pairs with the working payments database.
  EXPECT_EQ(ShiftPaymentsFile(from), folder + "payments" + month + ".db");
  EXPECT_EQ(ShiftPaymentsFile(GlobalVars().CashDB), GlobalVars().PaymentsDB);

  TReportDataset pays, services;
  // Of shift 7's two payments, the one with server_status -100 is left out and the -10 one,
  // account 111, is kept.
  ASSERT_TRUE(ReadShiftPays(7, from, -1, pays, &error)) << error;
  ASSERT_EQ(pays.Rows.size(), 1u) << "the -100 row is left out";
  EXPECT_EQ(ReportValueText(pays.Rows[0][0]), "111");
  ASSERT_TRUE(ReadShiftServices(7, from, services, &error)) << error;
  ASSERT_EQ(services.Rows.size(), 1u);
  // A single row remains: service 10's 42.50 under the name МТС.
  EXPECT_EQ(ReportValueText(services.Rows[0][1]), "МТС");
  EXPECT_EQ(AmountText(services.Rows[0][4]), "42.50");

  std::filesystem::remove(folder + "payments" + month + ".db");
  // With the payments file gone, the read fails and the error text is "File not found!".
  EXPECT_FALSE(ReadShiftPays(7, from, -1, pays, &error));
  EXPECT_EQ(error, "File not found!");
}

// A shift's detail page not read is told as a missing file only when a
// file of the shift is not there; any other failure is a failed read.
TEST_F(ReportFramesTest, AMissingFileIsToldApartFromAFailedRead) {
  const std::string base = GlobalVars().DatabasePath;
  // Shift 2 goes into the working cash file. The archive copy made below carries it too, so cash
  // page reads from there succeed.
  AddShift(GlobalVars().CashDB, 2, Day(9, 8), Day(10, 2));
  // An archive month with its cash file only.
  const std::string month = base + "Backup/200001/";
  ASSERT_TRUE(platform::ForceDirectories(month));
  std::filesystem::copy_file(GlobalVars().CashDB, month + "cash200001.db");
  // A file that is no database.
  {
    std::ofstream broken(base + "broken.db", std::ios::binary);
    // 4096 bytes of 'x' make a file that exists but does not open as a database.
    broken << std::string(4096, 'x');
  }
  using F = TShiftDetailFault;
  // The archive month has a cash file but no payments file, so its cash page is read while the
  // payments and services pages report FileMissing. A missing file reports FileMissing on every
  // page, and the broken one reports ReadFailed.
  const struct {
    std::string file;
    F cash, pays;  // the cash page's; the payments' and services' pages'
  } kCases[] = {
      {GlobalVars().CashDB, F::None, F::None},
      {base + "none.db", F::FileMissing, F::FileMissing},
      {month + "cash200001.db", F::None, F::FileMissing},
      {base + "broken.db", F::ReadFailed, F::ReadFailed},
  };
  for (const auto& c : kCases) {
    TReportDataset ds;
    std::string error;
    // The fault is preset to ReadFailed before each call, so a reader that left it unset on
    // success would fail the expectation of None.
    F fault = F::ReadFailed;
    // The result must be true exactly when no fault is expected.
    EXPECT_EQ(ReadShiftCash(2, c.file, ds, &error, &fault), c.cash == F::None) << c.file;
    EXPECT_EQ(fault, c.cash) << c.file << ": " << error;
    fault = F::ReadFailed;
    EXPECT_EQ(ReadShiftPays(2, c.file, -1, ds, &error, &fault), c.pays == F::None) << c.file;
    EXPECT_EQ(fault, c.pays) << c.file << ": " << error;
    fault = F::ReadFailed;
    EXPECT_EQ(ReadShiftServices(2, c.file, ds, &error, &fault), c.pays == F::None) << c.file;
    EXPECT_EQ(fault, c.pays) << c.file << ": " << error;
  }
}

TEST_F(ReportFramesTest, ShortReportPerService) {
  // Rows 1 to 4 belong to shift 3 on the 10th. Row 5 belongs to shift 4 on the 14th, outside both
  // the period and the shift. Row 3 has server_status -100.
  Exec(GlobalVars().PaymentsDB,
       "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, person_id,"
       " server_status, price, quantity, unit) VALUES"
       " ('1', 'r', 10, 'a', '" + Day(10, 9) + "', 100.10, 100, 3, 42, -10, 100.10, 2, 'шт'),"
       " ('2', 'r', 10, 'a', '" + Day(10, 10) + "', -30.05, -30, 3, 42, 0, 30.05, 0.5, 'шт'),"
       " ('3', 'r', 10, 'a', '" + Day(10, 11) + "', 50, 50, 3, 42, -100, 50, 1, 'шт'),"
       " ('4', 'r', 11, 'b', '" + Day(10, 12) + "', -20, -20, 3, 42, -10, 20, 1, ''),"
       " ('5', 'r', 11, 'b', '" + Day(14, 12) + "', 999, 999, 4, 42, -10, 999, 1, '');");
  // Shift 0 reads the whole period and shift 3 reads that shift alone; both must give the same
  // totals, since row 5 falls outside either way.
  for (int shift : {0, 3}) {
    SCOPED_TRACE(shift ? "shift" : "period");
    TReportDataset ds;
    std::string error;
    ASSERT_TRUE(ReadSmallPayReport(D(9), D(11), shift, ds, &error)) << error;
    ASSERT_EQ(ds.Rows.size(), 2u);
    auto cell = [&](size_t row, const char* col) { return ds.Rows[row][static_cast<size_t>(ds.ColumnIndex(col))]; };
    // ЖКХ (Вода) sorts before Связь (МТС).
    EXPECT_EQ(ReportValueText(cell(0, "name")), "Вода");
    // Вода's only row, -20, counts as 20.00 of outgo and no income, for a net of -20.00.
    EXPECT_EQ(AmountText(cell(0, "income_amount")), "0.00");
    EXPECT_EQ(AmountText(cell(0, "outgo_amount")), "20.00");
    EXPECT_EQ(AmountText(cell(0, "amount_pl")), "-20.00");
    EXPECT_EQ(ReportValueText(cell(1, "name")), "МТС");
    // МТС nets 100.10 - 30.05 = 70.05, with row 3 (status -100) left out.
    EXPECT_EQ(AmountText(cell(1, "amount_pl")), "70.05");
    EXPECT_EQ(AmountText(cell(1, "income_amount")), "100.10");
    EXPECT_EQ(AmountText(cell(1, "outgo_amount")), "30.05");
    // The count 1.5 is 2 - 0.5: the quantity of the negative row is taken off.
    EXPECT_EQ(ReportValueText(cell(1, "count")), "1.5");
    EXPECT_EQ(std::get<std::int64_t>(cell(1, "receipt_count")), 0);
    // Of МТС's two counted rows, only the positive one is an income receipt.
    EXPECT_EQ(std::get<std::int64_t>(cell(1, "income_receipt_count")), 1);
    EXPECT_EQ(ReportValueText(cell(1, "group_name")), "Связь");
  }
}

}  // namespace
}  // namespace tp
