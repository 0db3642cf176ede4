// The payments view over real databases with an archive month.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "db_fixture.h"
#include "desk_fixture.h"
#include "exchange/connect.h"
#include "foundation/ini_helpers.h"
#include "gate/gate_point.h"
#include "report/data_module.h"
#include "report/report_frames.h"
#include "ui_core/pay_view.h"
#include "ui_core/report_period.h"
#include "ui_fixture.h"

namespace tp {
namespace {

using namespace std::chrono;

// What a grid was bound to: the rows' "acc|fromDB", or unbound.
class RecordingGrid : public IQueryGrid {
 public:
  // Every call is counted, including unbinds. Rows and accs are cleared before anything else, so a
  // nullptr leaves both empty with bound false. That lets a test tell a rejected search from one
  // that found nothing. Otherwise it walks the dataset from First to Eof, converting each record
  // and keeping the account alongside it, with a null account stored as an empty string.
  void BindQuery(TGQuery* q) override {
    ++binds;
    bound = q != nullptr;
    rows.clear();
    accs.clear();
    if (!q) return;
    for (q->First(); !q->Eof(); q->Next()) {
      rows.push_back(TPayViewRow::FromDataset(*q));
      accs.push_back(rows.back().Acc.value_or(""));
    }
  }
  // Returns a sorted copy so result sets compare regardless of query order; accs itself keeps bind
  // order, which the newest-first checks read.
  std::vector<std::string> SortedAccs() const {
    std::vector<std::string> r = accs;
    std::sort(r.begin(), r.end());
    return r;
  }
  // The pointer is into rows, and the next BindQuery clears rows, so callers that search again
  // first copy the row they need.
  const TPayViewRow* Find(const std::string& acc) const {
    for (const auto& r : rows)
      if (r.Acc == acc) return &r;
    return nullptr;
  }
  // Counted on every bind, so a zero proves a grid was never touched.
  int binds = 0;
  bool bound = false;
  std::vector<TPayViewRow> rows;
  std::vector<std::string> accs;
};

// IncMonth moves the current moment by offset months, and only its year and month are kept and
// joined with the given day. For example, offset -3 and day 1 give the first day of the month
// three months back. The day is not checked against the month's length.
year_month_day MonthDay(int offset, unsigned day) {
  int y, m;
  DecodeYearMonth(IncMonth(NowDateTime(), offset), y, m);
  return year{y} / month{static_cast<unsigned>(m)} / day;
}

// Payments of two providers in an archive month (three months ago) and in
// this month.
class PayView : public test::DBSplit {
 protected:
  void SetUp() override {
    DBSplit::SetUp();
    // Ids 5 and 6 are enabled; 7 is disabled. The provider list test expects only the first two
    // names, so neither row 7 nor row 100001 appears there.
    Exec(db + "services.db",
         "INSERT INTO services (id, name, full_name, enable) VALUES (5, 'Демо Мобайл', 'ООО Демо', 1),"
         " (6, 'O''Net', 'ООО О''Нет', 1), (7, 'Выключен', '', 0), (100001, 'Служебный', '', 1)");
    // Descriptions of status 10 (final) and -10 (not final) are what rows show as StatusComment.
    Exec(db + "payments.db",
         "INSERT INTO payments_statuses (status, description, is_final) VALUES (10, 'Проведен', 1), (-10, 'К отправке', 0)");
    const std::string old_shift = AddShift(-3, 5, 0);
    const std::string shift = AddShift(0, 1, 0);
    // acc, service, kkm receipt, server id, status, month, receipt
    struct P {
      const char* acc;
      int service, kkm, server_id, status, offset;
      const char* receipt;
    };
    // Three payments fall in the archive month and four in this one. Accounts and the receipt
    // "1'2" carry %, _ and a quote, so the filters can be checked as literal text. "555" has the
    // non-final status and server id 0, which is stored as NULL.
    const P pays[] = {{"7912345", 5, 11, 501, 10, -3, "a1"}, {"x12y", 6, 12, 502, 10, -3, "a2"},
                      {"5%5", 5, 13, 503, 10, -3, "a3"},     {"123", 5, 21, 601, 10, 0, "b1"},
                      {"5_5", 6, 22, 602, 10, 0, "b2"},      {"555", 5, 23, 0, -10, 0, "b3"},
                      {"1'2", 5, 24, 604, 10, 0, "1'2"}};
    // n gives the ids id1..id7 and also MonthDate's last argument, so later entries get larger
    // values; the newest-first test expects id7's account first and id1's last.
    int n = 0;
    for (const P& p : pays) {
      const std::string id = "id" + std::to_string(++n);
      TSQLiteDB d(db + "payments.db", "", true);
      // A zero server id is bound as NULL rather than 0, so the row reads back with no ServerId.
      ASSERT_TRUE(d.ExecSQL("INSERT INTO payments (id, receipt, service, acc, date_pay, shift_id, person_id, "
                            "server_status, price, amount_pl, amount_kl, kkm_receipt, server_id) VALUES (?, ?, ?, ?, "
                            "?, ?, 1, ?, 100, 100.5, 99.5, ?, ?)",
                            {id, std::string(p.receipt), std::int64_t{p.service}, std::string(p.acc),
                             MonthDate(p.offset, p.offset < 0 ? 5 : 1, 10 + n), std::stoll(p.offset < 0 ? old_shift : shift),
                             std::int64_t{p.status}, std::int64_t{p.kkm},
                             p.server_id ? TSQLParam(std::int64_t{p.server_id}) : TSQLParam(nullptr)}))
          << d.LastError();
      // Each payment gets a params row keyed by its id and receipt; the first JSON value comes
      // back as AccParam.
      TSQLiteDB par(db + "payments_param.db", "", true);
      ASSERT_TRUE(par.ExecSQL("INSERT INTO payments_param VALUES (?, ?, '{\"a\":1}', '{}')",
                              {id, std::string(p.receipt)}));
    }
    // Split moves the archive-month payments into their own file; FiltersAreBoundValues later
    // counts 4 left in the working file and 3 in the archive.
    Split();
    ASSERT_TRUE(platform::FileExists(Archive("payments", -3)));
    ASSERT_TRUE(platform::ForceDirectories(desk_.files.ConfigPath));
    // Keeps retry waits to a millisecond so failing opens in these tests stay fast;
    // ABusyDatabaseIsWaitedFor raises it.
    dm_.OpenRetryDelayMs = 1;
    // RefreshPayView binds its result to Grid, so pointing it at grid_ lets every search be
    // inspected.
    ctl_ = std::make_unique<TPayViewController>(dm_, desk_.ctx, Hooks());
    ctl_->Grid = &grid_;
    // Three months back to today.
    ctl_->Filter.Begin = MonthDay(-3, 1);
    // With Begin three months back, the default period covers both the archive month and this
    // month.
    ctl_->Filter.End = LocalToday();
  }

  // QueueCommand keeps only the command type. PaymentsPageActive reads payments_page_, so a test
  // chooses which page counts as in front.
  TPayViewController::Hooks Hooks() {
    TPayViewController::Hooks h;
    h.QueueCommand = [this](TSendType t, const std::string&) { queued_.push_back(t); };
    h.PaymentsPageActive = [this] { return payments_page_; };
    return h;
  }

  // Boxes are cleared first, so the count after each call is that search's own messages.
  std::vector<std::string> Search() {
    ui_.boxes.clear();
    ctl_->RefreshPayView();
    return grid_.SortedAccs();
  }

  test::Desk desk_{tmp / "Program/"};
  test::RecordingUI ui_;
  TDModule dm_;
  RecordingGrid grid_;
  std::unique_ptr<TPayViewController> ctl_;
  std::vector<TSendType> queued_;
  // False puts the payments view in front by default, which the status update test relies on when
  // it expects the view re-searched.
  bool payments_page_ = false;
};

using Accs = std::vector<std::string>;

// Filter text reaches the query as data. % and _ match only themselves, a quote matches a quote,
// and the doubled quote "1''2" finds nothing. Register receipt and transaction numbers must be
// digits: anything else gives one message and an unbound grid.
TEST_F(PayView, FiltersAreBoundValues) {
  struct Case {
    const char* name;
    std::string account, number, service;
    TPayViewFilter::TNumberKind kind;
    Accs found;
    bool box;
  };
  // Account matching is by substring: "12" finds 123, 7912345 and x12y. With kAllServices the
  // account "5" finds matches across both providers.
  const Case cases[] = {
      {"everything", "", "", "", TPayViewFilter::nkReceipt, {"1'2", "123", "5%5", "555", "5_5", "7912345", "x12y"}, false},
      {"account 12", "12", "", "", TPayViewFilter::nkReceipt, {"123", "7912345", "x12y"}, false},
      {"account %", "%", "", "", TPayViewFilter::nkReceipt, {"5%5"}, false},
      {"account _", "_", "", "", TPayViewFilter::nkReceipt, {"5_5"}, false},
      {"account '", "'", "", "", TPayViewFilter::nkReceipt, {"1'2"}, false},
      {"receipt 1'2", "", "1'2", "", TPayViewFilter::nkReceipt, {"1'2"}, false},
      {"receipt 1'2 of nothing", "", "1''2", "", TPayViewFilter::nkReceipt, {}, false},
      {"register receipt", "", "13", "", TPayViewFilter::nkKKMReceipt, {"5%5"}, false},
      {"transaction", "", "601", "", TPayViewFilter::nkTransaction, {"123"}, false},
      {"register receipt injection", "", "1); DROP TABLE payments;--", "", TPayViewFilter::nkKKMReceipt, {}, true},
      {"transaction abc", "", "abc", "", TPayViewFilter::nkTransaction, {}, true},
      {"provider with a quote", "", "", "O'Net", TPayViewFilter::nkReceipt, {"5_5", "x12y"}, false},
      {"all providers", "5", "", kAllServices, TPayViewFilter::nkReceipt, {"5%5", "555", "5_5", "7912345"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets all four filter fields, so nothing carries over from the previous case.
    ctl_->Filter.Account = c.account;
    ctl_->Filter.Number = c.number;
    ctl_->Filter.NumberKind = c.kind;
    ctl_->Filter.Service = c.service;
    EXPECT_EQ(Search(), c.found);
    EXPECT_EQ(ui_.boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_FALSE(grid_.bound);
      // The message names the digits-only rule.
      EXPECT_NE(ui_.boxes.front().text.find("только из цифр"), std::string::npos) << ui_.boxes.front().text;
    }
  }
  // The tables are intact.
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM payments"), 4);
  // The archive still holds its 3 rows, so the injection text ran as no statement.
  EXPECT_EQ(Count(Archive("payments", -3), "SELECT COUNT(*) FROM payments"), 3);
}

// A row read from the archive names its own file in FromDB. It also carries the provider name from
// services.db, the status description, the params JSON and the exact amount.
TEST_F(PayView, RowsComeWithTheirOwnFilesAndColumns) {
  Search();
  const TPayViewRow* old = grid_.Find("x12y");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->FromDB, Archive("payments", -3));
  EXPECT_EQ(old->Name, "O'Net");
  EXPECT_EQ(old->ServerId, 502);
  EXPECT_EQ(old->StatusComment, "Проведен");
  EXPECT_EQ(old->AccParam, "{\"a\":1}");
  EXPECT_EQ(old->PaymentMeanName, "Наличные (1)");
  EXPECT_EQ(old->AmountPl, Money::Parse("100.5"));
  const TPayViewRow* now = grid_.Find("555");
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->FromDB, db + "payments.db");
  // The NULL server id stays empty rather than becoming 0.
  EXPECT_FALSE(now->ServerId);
  // Newest first.
  EXPECT_EQ(grid_.accs.front(), "1'2");
  // The oldest archive payment, id1, comes last.
  EXPECT_EQ(grid_.accs.back(), "7912345");
}

// A cancel begun and not finished (kept among the unfinished receipts of
// the working file, whatever month the payment lives in) shows in the
// payment's status beside the server's; a sale's receipt waiting does not.
TEST_F(PayView, AHalfDoneCancelShowsInTheStatus) {
  // Doc number -1 rows with a "cancel" object sit on an archive payment (a2) and a current one
  // (b1). b2 has a sale receipt waiting, and b3's JSON does not parse; the expected statuses show
  // both left unchanged.
  Exec(db + "payments.db",
       "INSERT INTO pay_intents (id, receipt, doc_number, amount, pay_mean, pay_json, receipt_json, date_intent) "
       "VALUES ('id2', 'a2', -1, 100.5, 2, '{\"cancel\":{\"card_refund\":true}}', '{}', '2026-01-01 10:00:00'), "
       "('id4', 'b1', -1, 100.5, 1, '{\"cancel\":{\"asked\":true}}', '{}', '2026-01-01 10:00:00'), "
       "('id5', 'b2', 7, 100.5, 1, '{\"rows\":[]}', '{}', '2026-01-01 10:00:00'), "
       "('id6', 'b3', -1, 100.5, 1, 'not json', '{}', '2026-01-01 10:00:00')");
  // Both routes are checked: a view search, and the payments page refresh that binds
  // dm_.PayViewGrid.
  for (bool page : {false, true}) {
    SCOPED_TRACE(page ? "payments page" : "payments view");
    payments_page_ = page;
    if (page) {
      dm_.PayViewGrid = &grid_;
      ctl_->RefreshAfterPaymentAction();
    } else {
      Search();
    }
    const std::map<std::string, std::string> want = {{"x12y", "Проведен, отмена не завершена"},
                                                     {"123", "Проведен, отмена не завершена"},
                                                     {"5_5", "Проведен"},
                                                     {"555", "К отправке"},
                                                     {"1'2", "Проведен"}};
    for (const auto& [acc, status] : want) {
      const TPayViewRow* r = grid_.Find(acc);
      if (page && !r) continue;  // the page shows the last month only
      ASSERT_NE(r, nullptr) << acc;
      // value_or turns a null status into visible text, so a mismatch reports rather than throws.
      EXPECT_EQ(r->StatusComment.value_or("<null>"), status) << acc;
    }
  }
}

TEST_F(PayView, PeriodRules) {
  struct Case {
    const char* name;
    year_month_day begin, end;
    Accs found;
    const char* box;
  };
  const year_month_day today = LocalToday();
  // Day 5 of the archive month is the day the three archive payments were made.
  const year_month_day pay_day = MonthDay(-3, 5);
  const Case cases[] = {
      {"the payments' day", pay_day, pay_day, {"5%5", "7912345", "x12y"}, nullptr},
      {"the day after", year_month_day{sys_days{pay_day} + days{1}}, MonthDay(-3, 28), {}, nullptr},
      {"begin after end", today, year_month_day{sys_days{today} - days{1}}, {}, "позже"},
      {"thirteen months", MonthDay(-13, 1), today, {}, "12 месяцев"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A full grid first, so the unbound check below proves a rejected period clears the grid
    // instead of leaving old rows.
    Search();  // a full grid first
    ctl_->Filter.Begin = c.begin;
    ctl_->Filter.End = c.end;
    EXPECT_EQ(Search(), c.found);
    if (c.box) {
      ASSERT_EQ(ui_.boxes.size(), 1u);
      EXPECT_NE(ui_.boxes.front().text.find(c.box), std::string::npos) << ui_.boxes.front().text;
      EXPECT_FALSE(grid_.bound);
    } else {
      EXPECT_TRUE(ui_.boxes.empty());
    }
    // Restores the fixture's default period for the next case.
    ctl_->Filter.Begin = MonthDay(-3, 1);
    ctl_->Filter.End = today;
  }
}

TEST_F(PayView, ServicesListTheEnabledProviders) {
  // The list starts with kAllServices, followed by enabled names only.
  EXPECT_EQ(ctl_->FillPayViewServices(), (std::vector<std::string>{kAllServices, "Демо Мобайл", "O'Net"}));
  std::filesystem::remove(db + "services.db");
  // Without services.db the list falls back to kAllServices alone, and the failure is logged under
  // its tag.
  EXPECT_EQ(ctl_->FillPayViewServices(), std::vector<std::string>{kAllServices});
  EXPECT_NE(MainLog().find("[TMainForm.FillPayViewServices]"), std::string::npos);
}

TEST_F(PayView, StatusOfOnePaymentIsAskedInItsOwnFile) {
  Search();
  // Copied, since UpdatePayStatus searches again and rebinds the grid's rows.
  const TPayViewRow old = *grid_.Find("x12y");
  // The archive row's FromDB directs the update: status 1001 lands in the archive file and not the
  // working one.
  ASSERT_TRUE(ctl_->UpdatePayStatus(old));
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_EQ(Rows(Archive("payments", -3), "SELECT acc FROM payments WHERE server_status = 1001"), Accs{"x12y"});
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM payments WHERE server_status = 1001"), 0);
  EXPECT_EQ(queued_, std::vector<TSendType>{stPaysStatus});
  // Defaulting to now makes a missing key read as zero minutes and fail. The stored time is
  // expected about two hours in the past.
  const auto last = ReadIniDateTime(desk_.files.SenderIni, "payments", "last_full_status", system_clock::now());
  EXPECT_NEAR(duration_cast<minutes>(system_clock::now() - last).count(), 120, 1);
  // The view was searched again (the payments view in front).
  EXPECT_EQ(grid_.Find("x12y")->ServerStatus, 1001);

  // No server id; a payment that is no longer in its file.
  const TPayViewRow fresh = *grid_.Find("555");
  // Copied before the delete, so the row still names a payment its file no longer has.
  const TPayViewRow gone = *grid_.Find("123");
  Exec(db + "payments.db", "DELETE FROM payments WHERE acc = '123'");
  // Both fail with one box: "555" has no server id, and "123" is gone from its file. rfind with
  // position 0 checks that the text begins with the expected line.
  for (const TPayViewRow* row : {&fresh, &gone}) {
    ui_.boxes.clear();
    EXPECT_FALSE(ctl_->UpdatePayStatus(*row));
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes.front().caption, "Ошибка обновления платежа");
    EXPECT_EQ(ui_.boxes.front().text.rfind("Не удалось обновить статус платежа\r\n", 0), 0u);
  }
  // Only the one successful update queued a command.
  EXPECT_EQ(queued_.size(), 1u);
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM payments WHERE server_status = 1001"), 0);
}

// With the payments page active, RefreshAfterPaymentAction fills dm_.PayViewGrid and passes the
// count to ShowPaysToSend. One fixture payment has the non-final status, and the counter reads 1.
TEST_F(PayView, RecentPaymentsAndTheCounterOfThePaymentsPage) {
  RecordingGrid recent;
  dm_.PayViewGrid = &recent;
  std::string to_send;
  dm_.ShowPaysToSend = [&](const std::string& t) { to_send = t; };
  payments_page_ = true;
  ctl_->RefreshAfterPaymentAction();
  EXPECT_EQ(to_send, "1");
  // This month's payments, newest first; the archive month is older than a month.
  EXPECT_EQ(recent.accs, (Accs{"1'2", "555", "5_5", "123"}));
  EXPECT_EQ(recent.rows.front().FromDB, db + "payments.db");
  // The search grid was not bound, so the page refresh used only the module's grid.
  EXPECT_EQ(grid_.binds, 0);

  // Without the params file the refresh fails, and the counter shows the error text instead of a
  // number.
  std::filesystem::remove(db + "payments_param.db");
  dm_.UpdatePayView();
  EXPECT_EQ(to_send, "Ошибка");
}

// A shift opened late on the last day of the month before last takes a
// payment after midnight; the split files it with its opening month. The
// periods that begin on the first of last month read that payment once; a
// payment of that archive dated before them is read by none.
TEST_F(PayView, AShiftOpenedTheMonthBeforeThePeriodIsReadOnce) {
  const year_month_day first = MonthDay(-1, 1);
  // The last day of the month before last, when the night shift opens.
  const year_month_day eve{sys_days{first} - days{1}};
  // Formats a day and hour as "YYYY-MM-DD HH:00:00", the form the inserts compare as text.
  auto at = [](year_month_day d, int hour) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:00:00", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()), hour);
    return std::string(buf);
  };
  Exec(db + "services.db", "INSERT INTO services (id, name, full_name, enable) VALUES (9, 'Ночная', '', 1)");
  // Shift 70 opens at 23:00 on the eve and closes at 02:00 on the first of last month. Shift 71
  // lies wholly on day 10 of the month before last.
  Exec(db + "cash.db", "INSERT INTO shifts (id, guid, date_open, date_close, closed) VALUES"
                       " (70, 'night', '" + at(eve, 23) + "', '" + at(first, 2) + "', 1),"
                       " (71, 'early', '" + at(MonthDay(-2, 10), 9) + "', '" + at(MonthDay(-2, 10), 18) + "', 1);"
                       "INSERT INTO shifts_amount (shift_id, account, amount) VALUES (70, '408', 31.1), (71, '408', 5);");
  // n1 is paid at 01:00 on the first, inside shift 70; e1 is paid inside shift 71.
  Exec(db + "payments.db",
       "INSERT INTO payments (id, receipt, service, acc, date_pay, shift_id, person_id, server_status, price,"
       " amount_pl, amount_kl) VALUES ('n1', 'n', 9, 'night', '" + at(first, 1) + "', 70, 1, 10, 31.1, 31.1, 31.1),"
       " ('e1', 'e', 9, 'early', '" + at(MonthDay(-2, 10), 10) + "', 71, 1, 10, 5, 5, 5)");
  Exec(db + "payments_param.db", "INSERT INTO payments_param VALUES ('n1', 'n', '{}', '{}'), ('e1', 'e', '{}', '{}')");
  Split();
  // Both payments go to the month-before-last archive: n1 follows its shift's opening month, not
  // its own date.
  ASSERT_EQ(Rows(Archive("payments", -2), "SELECT acc FROM payments ORDER BY acc"), (Accs{"early", "night"}));
  ASSERT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM payments WHERE service = 9"), 0);

  struct Case {
    const char* name;
    TPeriodDates period;
  };
  // "Последние 30 дней" on the day whose 30 days back is the first of last month.
  const Case cases[] = {{"Прошлый месяц", PeriodDates(7, LocalToday())},
                        {"Последние 30 дней", PeriodDates(5, year_month_day{sys_days{first} + days{30}})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.period.Begin, first);
    std::string error;
    TReportDataset shifts;
    // Shift 70 is listed exactly once despite opening before the period; shift 71 not at all.
    ASSERT_TRUE(ReadShiftList(c.period.Begin, c.period.End, shifts, &error)) << error;
    std::vector<std::int64_t> ids;
    for (const auto& r : shifts.Rows) ids.push_back(std::get<std::int64_t>(r[0]));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 70), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 71), 0);

    TReportDataset report;
    // The small report gives the night provider one row with one receipt and 31.10, so the archive
    // payment is counted once.
    ASSERT_TRUE(ReadSmallPayReport(c.period.Begin, c.period.End, 0, report, &error)) << error;
    int night = 0;
    for (const auto& r : report.Rows) {
      if (ReportValueText(r[static_cast<size_t>(report.ColumnIndex("name"))]) != "Ночная") continue;
      ++night;
      EXPECT_EQ(std::get<std::int64_t>(r[static_cast<size_t>(report.ColumnIndex("income_receipt_count"))]), 1);
      EXPECT_EQ(AmountText(r[static_cast<size_t>(report.ColumnIndex("amount_pl"))]), "31.10");
    }
    EXPECT_EQ(night, 1);

    ctl_->Filter.Begin = c.period.Begin;
    ctl_->Filter.End = c.period.End;
    Search();
    // The view finds night once, from the archive, and never early.
    EXPECT_EQ(std::count(grid_.accs.begin(), grid_.accs.end(), "night"), 1);
    EXPECT_EQ(std::count(grid_.accs.begin(), grid_.accs.end(), "early"), 0);
    const TPayViewRow* row = grid_.Find("night");
    EXPECT_EQ(row ? row->FromDB : std::string(), Archive("payments", -2));
  }

  // The report of that shift reads it once too.
  TReportDataset report;
  std::string error;
  // Given shift 70, the report still gives one row with one receipt although the dates are
  // today's.
  ASSERT_TRUE(ReadSmallPayReport(LocalToday(), LocalToday(), 70, report, &error)) << error;
  ASSERT_EQ(report.Rows.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(report.Rows[0][static_cast<size_t>(report.ColumnIndex("income_receipt_count"))]), 1);

  // The newest payments of the last month: nothing dated before it.
  RecordingGrid recent;
  dm_.PayViewGrid = &recent;
  dm_.UpdatePayView();
  EXPECT_EQ(std::count(recent.accs.begin(), recent.accs.end(), "early"), 0);
  // TDateTime counts days, so 1/(24*60) is one minute of slack below a month ago.
  const TDateTime month_ago = IncMonth(NowDateTime(), -1) - 1.0 / (24 * 60);
  for (const TPayViewRow& r : recent.rows) {
    ASSERT_TRUE(r.DatePay) << r.Acc.value_or("");
    EXPECT_GE(*r.DatePay, month_ago) << r.Acc.value_or("");
  }
}

TEST_F(PayView, ReportGridOpensOnlyWhatExists) {
  RecordingGrid grid;
  nlohmann::json params = {{"database", db + "payments.db"},
                           {"attached", {{"srv", db + "services.db"}, {"gone", db + "nothing.db"}}},
                           {"SQL", "SELECT name FROM srv.services ORDER BY id"}};
  // The attached file that does not exist is skipped, so the query on srv runs and reads all 4
  // service rows.
  EXPECT_TRUE(dm_.GetReport(&grid, &params, true));
  EXPECT_TRUE(grid.bound);
  EXPECT_EQ(dm_.quReports.RecordCount(), 4);

  // The query needs the file that is missing: one attempt, no retries.
  params["SQL"] = "SELECT * FROM gone.services";
  // Querying the missing attachment fails. The grid is unbound, the connection closed, and the
  // open is logged once.
  EXPECT_FALSE(dm_.GetReport(&grid, &params, true));
  EXPECT_FALSE(grid.bound);
  EXPECT_FALSE(dm_.connReports.Connected());
  const std::string log = MainLog();
  EXPECT_NE(log.find("Не удалось сформировать отчет с заданными параметрами."), std::string::npos);
  size_t attempts = 0;
  // Counts every occurrence of the open tag in the log.
  for (size_t p = log.find("[quReports.Open]"); p != std::string::npos; p = log.find("[quReports.Open]", p + 1))
    ++attempts;
  EXPECT_EQ(attempts, 1u);

  for (const char* bad : {"database", "SQL"}) {
    nlohmann::json p = params;
    // A blank SQL string, or a database file that does not exist, each makes the report fail.
    p[bad] = bad == std::string("SQL") ? "  " : db + "none.db";
    EXPECT_FALSE(dm_.GetReport(&grid, &p, true)) << bad;
  }
  // A null grid or null params also fail.
  EXPECT_FALSE(dm_.GetReport(nullptr, &params, true));
  EXPECT_FALSE(dm_.GetReport(&grid, nullptr, true));
}

TEST_F(PayView, ABusyDatabaseIsWaitedFor) {
  nlohmann::json params = {{"database", db + "payments.db"}, {"SQL", "SELECT acc FROM payments"}};
  RecordingGrid grid;
  TGConnection locker;
  locker.SetDatabase(db + "payments.db");
  locker.Connect();
  // An exclusive transaction on a second connection blocks the report's reads until COMMIT.
  locker.ExecSQL("BEGIN EXCLUSIVE");
  // 21 attempts half a second apart: only a hang outlasts them.
  dm_.OpenRetryDelayMs = 500;
  // A one-millisecond busy timeout makes each blocked open fail at once, so the waiting is done by
  // the retries.
  dm_.connReports.SetBusyTimeout(1);
  // The lock goes once the report has met it.
  std::thread release([&] {
    // Polls every 10 ms, up to 2000 times, until the log shows an open that met the lock, then
    // releases it.
    for (int i = 0; i < 2000 && MainLog().find("[TDModule.GetReport] [quReports.Open]") == std::string::npos; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    locker.ExecSQL("COMMIT");
  });
  dm_.connReports.SetDatabase(db + "payments.db");
  dm_.connReports.Connect();
  dm_.connReports.SetBusyTimeout(1);
  // Returns only after the lock is released; the retries outlast the thread's wait.
  const bool ok = dm_.GetReport(&grid, &params, false);
  release.join();
  EXPECT_TRUE(ok);
  // The working file keeps 4 payments after the split, and all of them are read.
  EXPECT_EQ(grid.accs.size(), 4u);
  EXPECT_NE(MainLog().find("[TDModule.GetReport] [quReports.Open]"), std::string::npos);
}

// The balance asked of the stand-in server.
class PayViewBalance : public ::testing::Test {
 protected:
  // Install databases are created at the desk's database path before each test.
  void SetUp() override { ASSERT_TRUE(db_schema::CreateInstallDatabases(desk_.files.DatabasePath)); }
  test::UIInstallation inst_;
  test::Desk desk_{inst_.root() + "Program/"};
  sim::PointServer point_;
  test::RecordingUI ui_;
};

TEST_F(PayViewBalance, TheReplyIsStoredAndShown) {
  point_.Install(inst_.server());
  point_.SetBalance({{"balance", 1500.5}, {"credit", 300}, {"group_balance", 1500.5}, {"group_over", 300},
                     {"klient_balance", 1500.5}, {"klient_over", 300}});
  TDModule dm;
  std::vector<std::string> events;
  TPayViewController::Hooks h;
  // Posts the request under its own "type" and returns whatever reply was filled, an empty object
  // if nothing was.
  h.OnlineRequest = [](const nlohmann::json& request) {
    TConnect connect;
    nlohmann::json body = request, reply = nlohmann::json::object();
    connect.Post(request.value("type", ""), body, reply, true);
    return reply;
  };
  h.ShowWait = [&](const std::string& text) { events.push_back("wait " + text); };
  h.HideWait = [&] { events.push_back("hide"); };
  h.ShowAgentBalance = [&] { events.push_back("shown"); };
  TPayViewController ctl(dm, desk_.ctx, h);
  ctl.UpdateAgentBalance();
  // The wait text is shown first, and the balance is shown before the wait is hidden.
  EXPECT_EQ(events, (std::vector<std::string>{"wait Подождите!\r\nПроизводится запрос баланса.", "shown", "hide"}));
  // The reply's balance is stored as a setting.
  EXPECT_EQ(GetSettingValue("balance", "", "information_terminal"), "1500.5");
  const auto requests = inst_.server().Requests();
  ASSERT_EQ(requests.back().type, "balance");
  EXPECT_TRUE(requests.back().violations.empty());
  ASSERT_EQ(point_.BalanceRequests().size(), 1u);
  EXPECT_EQ(point_.BalanceRequests()[0]["type"], "balance");

  // A refusal and silence: nothing stored, the wait window hidden.
  events.clear();
  // One refused reply and one dropped connection. Each call still shows and hides the wait but
  // shows no balance.
  inst_.server().Queue("balance", sim::GateReply::Json({{"rc", -1}, {"display_msg", "Нет"}}));
  inst_.server().Queue("balance", sim::GateReply::WithFault(sim::GateReply::Fault::Drop));
  ctl.UpdateAgentBalance();
  ctl.UpdateAgentBalance();
  EXPECT_EQ(events, (std::vector<std::string>{"wait Подождите!\r\nПроизводится запрос баланса.", "hide",
                                              "wait Подождите!\r\nПроизводится запрос баланса.", "hide"}));
  // The earlier stored balance survives both failures.
  EXPECT_EQ(GetSettingValue("balance", "", "information_terminal"), "1500.5");
}

TEST_F(PayViewBalance, ServerRefreshActionsQueueTheirCommands) {
  TDModule dm;
  std::vector<TSendType> queued;
  TPayViewController::Hooks h;
  h.QueueCommand = [&](TSendType t, const std::string&) { queued.push_back(t); };
  TPayViewController ctl(dm, desk_.ctx, h);
  WriteIniString(desk_.files.SenderIni, "hashes", "services", "x");
  // Updating services queues the services request and then the fee request, and removes the stored
  // services hash: the read falls back to its default.
  ctl.UpdateServices();
  EXPECT_EQ(queued, (std::vector<TSendType>{stGetServices, stGetFee}));
  EXPECT_EQ(ReadIniString(desk_.files.SenderIni, "hashes", "services", "gone"), "gone");
  queued.clear();
  // Queues a status request and moves last_full_status back about two hours, as UpdatePayStatus
  // does.
  ctl.UpdatePaysFromServer();
  EXPECT_EQ(queued, std::vector<TSendType>{stPaysStatus});
  const auto last = ReadIniDateTime(desk_.files.SenderIni, "payments", "last_full_status", system_clock::now());
  EXPECT_NEAR(duration_cast<minutes>(system_clock::now() - last).count(), 120, 1);
}

}  // namespace
}  // namespace tp
