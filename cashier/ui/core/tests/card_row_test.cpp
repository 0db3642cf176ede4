// Each card refund the cashier settles as made keeps exactly one row of the
// card operations file "plastic_cards.db": the connector's own when it wrote
// one before the answer was lost, else one the desk writes. Real journal and
// card files in a temporary folder; the connector's rows are written as the
// connectors write them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "card/statistics.h"
#include "db_fixture.h"
#include "foundation/db_schema.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "ui_core/card_journal.h"
#include "ui_core/desk_context.h"
#include "ui_core/main_controller.h"

namespace tp {
namespace {

using nlohmann::json;

// What became of a refund on the terminal and in the desk.
enum class TFate {
  Lost,          // the answer lost before the connector wrote (the terminal made it)
  LostAfterRow,  // the connector wrote its row, the answer was lost
  Finished,      // the connector wrote its row, the desk kept the answer
  Refused,       // the terminal refused; made another way
};

const char* Name(TFate f) {
  switch (f) {
    case TFate::Lost: return "lost";
    case TFate::LostAfterRow: return "lost after its row";
    case TFate::Finished: return "finished";
    case TFate::Refused: return "refused, made another way";
  }
  return "";
}

class CardRowTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().ConfigPath));
    UseConnector(kDual);
  }

  static constexpr int kDual = 0, kMicro = 1;  // Settings.ini [POSCardTerminal] "Type"

  void UseConnector(int Type) {
    type_ = Type;
    WriteIniString(GlobalVars().ConfigPath + "Settings.ini", "POSCardTerminal", "Type", std::to_string(Type));
  }
  std::string CardFile() const { return db + "plastic_cards.db"; }

  // Empties the journal and removes the card file.
  void Clear() {
    Exec(db + "payments.db", "DELETE FROM card_ops;");
    std::filesystem::remove(CardFile());
  }

  // A refund of payment N sent to the terminal as the card binding sends it.
  std::int64_t Send(TCardJournal& j, int N, const std::string& Amount) {
    const std::int64_t prepared = j.Prepare("P" + std::to_string(N) + "/R" + std::to_string(N), "return",
                                            Money::Parse(Amount));
    EXPECT_GT(prepared, 0);
    const std::int64_t op = j.Begin(prepared, "return", Money::Parse(Amount));
    EXPECT_EQ(op, prepared);
    return op;
  }

  // The row the connector in use writes for an approved refund (the sale's
  // codes as the payment of refund N keeps them).
  void ConnectorWrites(const std::string& Folder, int N, std::int64_t Kopecks) {
    card::TDBStatistic stat(Folder + "plastic_cards.db");
    ASSERT_TRUE(stat.CheckDB());
    stat.SetPosType(type_ == kDual ? 1 : 2);
    card::TCardPayRow r;
    r.Status = 1;
    r.RespText = "ОДОБРЕНО";
    if (type_ == kDual) {
      r.OperCode = "29";
      r.ReferenceNum = "00000000000" + std::to_string(N);
      r.Amount = Kopecks;
      ASSERT_TRUE(stat.ReturnPay(r.ReferenceNum, "A" + std::to_string(N), Kopecks, r));
    } else {
      r.PayID = "Return";
      r.OperCode = "14";
      r.Amount = -Kopecks;
      ASSERT_TRUE(stat.InsertPay(r));
    }
  }
  void ConnectorWrites(int N, std::int64_t Kopecks) { ConnectorWrites(db, N, Kopecks); }

  static std::int64_t RefundRows(const std::string& Folder, std::int64_t Kopecks) {
    if (!std::filesystem::exists(Folder + "plastic_cards.db")) return 0;
    return Count(Folder + "plastic_cards.db", std::string("SELECT COUNT(*) FROM payments WHERE ") +
                                                  card::kApprovedRefundRow + " AND amount = " +
                                                  std::to_string(-Kopecks));
  }
  std::int64_t RefundRows(std::int64_t Kopecks) { return RefundRows(db, Kopecks); }

  int type_ = kDual;
};

// Three refunds of one amount, in every mix of what became of them, answered
// in every order (and in the order sent, each as soon as the next is sent):
// three rows, each answered refund tied to a row of its own, a refund made
// another way to a row that says so. All within a second or two, as a busy
// desk sends them, so time tells nothing apart. The cases run side by side,
// each in a folder of its own.
TEST_F(CardRowTest, ThreeRefundsOfOneAmountKeepThreeRowsWhateverTheirFatesAndOrder) {
  const TFate fates[] = {TFate::Lost, TFate::LostAfterRow, TFate::Finished, TFate::Refused};
  struct Case {
    TFate fate[3];
    std::vector<int> order;  // the refunds the cashier answers, in turn
    bool early;
  };
  std::vector<Case> cases;
  for (int mix = 0; mix < 64; ++mix) {
    Case c{{fates[mix % 4], fates[mix / 4 % 4], fates[mix / 16]}, {}, false};
    for (int i = 0; i < 3; ++i)
      if (c.fate[i] != TFate::Finished) c.order.push_back(i);
    do cases.push_back(c);
    while (std::next_permutation(c.order.begin(), c.order.end()));
    std::sort(c.order.begin(), c.order.end());
    c.early = true;
    if (c.order.size() > 1) cases.push_back(c);
  }
  auto run = [&](const Case& c, const std::string& folder) {
    std::string name = type_ == kDual ? "Dualbridge:" : "Microbridge:";
    for (TFate f : c.fate) name += std::string(" ") + Name(f) + ";";
    name += " answered";
    for (int i : c.order) name += " " + std::to_string(i + 1);
    if (c.early) name += ", each as soon as the next is sent";
    SCOPED_TRACE(name);
    std::filesystem::remove(folder + "plastic_cards.db");
    Exec(folder + "payments.db", "DELETE FROM card_ops;");
    TCardJournal j(folder);
    std::int64_t ops[3] = {};
    std::vector<int> waiting = c.order;
    auto answer = [&](int i) {
      EXPECT_TRUE(j.SettleRefundMade(ops[i], c.fate[i] == TFate::Refused, "A" + std::to_string(i),
                                     "00000000000" + std::to_string(i)))
          << j.LastError();
    };
    for (int i = 0; i < 3; ++i) {
      ops[i] = Send(j, i, "100.00");
      if (c.fate[i] == TFate::LostAfterRow || c.fate[i] == TFate::Finished) ConnectorWrites(folder, i, 10000);
      j.End(ops[i],
            c.fate[i] == TFate::Finished  ? TCardOutcome::Done
            : c.fate[i] == TFate::Refused ? TCardOutcome::Refused
                                          : TCardOutcome::Unknown,
            {});
      if (c.early && i > 0 && !waiting.empty() && waiting.front() < i) {
        answer(waiting.front());
        waiting.erase(waiting.begin());
      }
    }
    for (int i : waiting) answer(i);
    EXPECT_EQ(RefundRows(folder, 10000), 3);
    std::set<std::string> tied;
    for (int i : c.order) {
      const std::vector<std::string> tie =
          Rows(folder + "payments.db", "SELECT card_row FROM card_ops WHERE op_id = " + std::to_string(ops[i]));
      ASSERT_EQ(tie.size(), 1u);
      EXPECT_TRUE(tied.insert(tie[0]).second) << "row " << tie[0] << " tied twice";
      if (c.fate[i] == TFate::Refused) {
        EXPECT_EQ(Rows(folder + "plastic_cards.db", "SELECT resp_text FROM payments WHERE id = " + tie[0]),
                  std::vector<std::string>{"Возврат выполнен другим способом"});
      }
    }
  };
  const unsigned lanes = 8;
  for (unsigned t = 0; t < lanes; ++t) {
    const std::string folder = db + "lane" + std::to_string(t) + "/";
    ASSERT_TRUE(platform::ForceDirectories(folder));
    Exec(folder + "payments.db", db_schema::kCardOps);
  }
  for (int type : {kDual, kMicro}) {
    UseConnector(type);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < lanes; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t k = t; k < cases.size(); k += lanes) run(cases[k], db + "lane" + std::to_string(t) + "/");
      });
    for (std::thread& th : threads) th.join();
  }
  printf("three refunds of one amount: %zu cases per connector\n", cases.size());
}

// A refund an older program settled (no mark, no tie) is tied to its row at
// start-up, so a refund of that amount sent by it later, whose answer was
// lost before its connector wrote, gets a row of its own: two rows for two.
// A tie that points into a card file made anew holds nothing there.
TEST_F(CardRowTest, RefundsOfAnOlderProgramAreTiedOnceAndTiesAreCheckedAgainstTheFile) {
  for (int type : {kDual, kMicro}) {
    SCOPED_TRACE(type == kDual ? "Dualbridge" : "Microbridge");
    UseConnector(type);
    Clear();
    TCardJournal j(db);
    // The older program: the first refund finished with its row, the second
    // sent, its answer lost before the connector wrote; neither has a mark.
    const std::int64_t finished = Send(j, 1, "70.00");
    ConnectorWrites(1, 7000);
    j.End(finished, TCardOutcome::Done, {{"rc", 0}});
    const std::int64_t lost = Send(j, 2, "70.00");
    j.End(lost, TCardOutcome::Unknown, {});
    Exec(db + "payments.db", "UPDATE card_ops SET card_mark = NULL;");
    j.TieSettledRefunds();
    EXPECT_EQ(Rows(db + "payments.db", "SELECT card_row IS NOT NULL, card_row_time IS NOT NULL FROM card_ops ORDER BY "
                                       "op_id"),
              (std::vector<std::string>{"1|1", "0|0"}));
    ASSERT_TRUE(j.SettleRefundMade(lost, false, "A2", "000000000002")) << j.LastError();
    EXPECT_EQ(RefundRows(7000), 2);
    // A second start changes nothing.
    const std::vector<std::string> before = Rows(db + "payments.db", "SELECT * FROM card_ops ORDER BY op_id");
    j.TieSettledRefunds();
    EXPECT_EQ(Rows(db + "payments.db", "SELECT * FROM card_ops ORDER BY op_id"), before);
  }

  // An older tie (no time kept) to a row that is not a refund of its
  // amount is dropped; a settled refund tied a minute ago to row 1 of a
  // file since made anew does not hold row 1 of the new one, which the
  // connector wrote for a refund whose answer was lost.
  UseConnector(kMicro);
  Clear();
  TCardJournal j(db);
  const std::int64_t older = Send(j, 1, "40.00");
  j.End(older, TCardOutcome::Done, {{"rc", 0}});
  Exec(db + "payments.db", "UPDATE card_ops SET card_mark = NULL, card_row = 7 WHERE op_id = " +
                               std::to_string(older));
  const std::int64_t settled = Send(j, 2, "40.00");
  j.End(settled, TCardOutcome::Unknown, {});
  ASSERT_TRUE(j.SettleRefundMade(settled, false, "", "000000000002")) << j.LastError();
  Exec(db + "payments.db", "UPDATE card_ops SET card_row_time = DateTime(card_row_time, '-1 minute') WHERE op_id = " +
                               std::to_string(settled));
  std::filesystem::remove(CardFile());  // made anew
  const std::int64_t lost = Send(j, 3, "40.00");
  ConnectorWrites(3, 4000);
  j.End(lost, TCardOutcome::Unknown, {});
  ASSERT_EQ(Rows(CardFile(), "SELECT id FROM payments"), std::vector<std::string>{"1"});
  j.TieSettledRefunds();
  EXPECT_EQ(Rows(db + "payments.db", "SELECT card_row FROM card_ops WHERE op_id = " + std::to_string(older)),
            std::vector<std::string>{"0"});
  ASSERT_TRUE(j.SettleRefundMade(lost, false, "", "000000000003")) << j.LastError();
  EXPECT_EQ(RefundRows(4000), 1);
  EXPECT_EQ(Rows(db + "payments.db", "SELECT card_row FROM card_ops WHERE op_id = " + std::to_string(lost)),
            std::vector<std::string>{"1"});
}

// A desk started with card payments off (the terminal out that day) ties the
// refunds an older program finished all the same: the open one answered
// later takes no row of theirs, even where time tells nothing apart.
TEST_F(CardRowTest, RefundsOfAnOlderProgramAreTiedAtAStartWithCardPaymentsOff) {
  TCashierGlobalVar cashier;
  const TDeskContext ctx{GlobalVars(), cashier};
  for (int type : {kDual, kMicro}) {
    SCOPED_TRACE(type == kDual ? "Dualbridge" : "Microbridge");
    UseConnector(type);
    WriteIniBool(ctx.SettingsIni(), "POSCardTerminal", "POSCardEnabled", false);
    Clear();
    TCardJournal& j = ProgramCardJournal(db);
    const std::int64_t finished = Send(j, 1, "60.00");
    ConnectorWrites(1, 6000);
    j.End(finished, TCardOutcome::Done, {{"rc", 0}});
    const std::int64_t lost = Send(j, 2, "60.00");
    j.End(lost, TCardOutcome::Unknown, {});
    // The older program's: no marks, and the finished one's row counts as
    // written after the lost one was sent.
    Exec(db + "payments.db", "UPDATE card_ops SET card_mark = NULL;");
    Exec(db + "payments.db",
         "UPDATE card_ops SET date_begin = '2000-01-01 00:00:00' WHERE op_id = " + std::to_string(lost) + ";");
    EXPECT_FALSE(SetCardPayEnable(ctx, false, false));
    EXPECT_EQ(Rows(db + "payments.db", "SELECT op_id FROM card_ops WHERE card_row > 0 AND card_row_time IS NOT NULL"),
              std::vector<std::string>{std::to_string(finished)});
    ASSERT_TRUE(j.SettleRefundMade(lost, false, "A2", "000000000002")) << j.LastError();
    EXPECT_EQ(RefundRows(6000), 2);
  }
}

// Refunds an older program sent, still open, are told apart by amount and
// time: a refund whose connector wrote its row takes it though a later one
// is still open (answered "not made" after, one row stays for one refund);
// a row is left for a later refund the terminal finished, not tied yet.
TEST_F(CardRowTest, OlderOpenRefundsTakeARowOnlyWhereNoFinishedOneNeedsIt) {
  struct Case {
    const char* name;
    bool first_wrote;      // the connector wrote the first refund's row before its answer was lost
    bool second_finished;  // the second finished with its row (else it stays open, never made)
    std::int64_t rows;     // rows after the first is answered "made" (and the second, when open, "not made")
  } cases[] = {
      {"the first's own row, the second open and not made", true, false, 1},
      {"no row of the first, the second finished", false, true, 2},
      {"the first's own row, the second finished", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    TCardJournal j(db);
    const std::int64_t first = Send(j, 1, "80.00");
    if (c.first_wrote) ConnectorWrites(1, 8000);
    j.End(first, TCardOutcome::Unknown, {});
    const std::int64_t second = Send(j, 2, "80.00");
    if (c.second_finished) ConnectorWrites(2, 8000);
    j.End(second, c.second_finished ? TCardOutcome::Done : TCardOutcome::Unknown, {});
    Exec(db + "payments.db", "UPDATE card_ops SET card_mark = NULL;");  // an older program's
    ASSERT_TRUE(j.SettleRefundMade(first, false, "A1", "000000000001")) << j.LastError();
    if (!c.second_finished) {
      ASSERT_TRUE(j.Settle(second, false)) << j.LastError();
    }
    EXPECT_EQ(RefundRows(8000), c.rows);
  }
}

// Operations are recorded in the order they go to the terminal: a refund
// prepared and left unsent does not lend its place to one sent after
// another operation. A refund is not sent while the card file is there but
// cannot be read, as its row could not be found.
// A refund the terminal gave back short whose answer was lost after the
// connector's row: answered made, it keeps that row and what it gave back,
// the rest still to refund; a refund before it whose answer was lost before
// any row does not take that row and writes its own of the amount asked.
TEST_F(CardRowTest, ARefundAnsweredMadeWhoseRowHoldsLessKeepsWhatTheTerminalGaveBack) {
  for (int type : {kDual, kMicro}) {
    SCOPED_TRACE(type == kDual ? "Dualbridge" : "Microbridge");
    UseConnector(type);
    Clear();
    TCardJournal j(db);
    const std::int64_t lost = Send(j, 1, "300.00");
    j.End(lost, TCardOutcome::Unknown, {});
    const std::int64_t given_short = Send(j, 2, "300.00");
    ConnectorWrites(2, 10000);
    j.End(given_short, TCardOutcome::Unknown, {});
    for (std::int64_t op : {lost, given_short})
      EXPECT_TRUE(j.SettleRefundMade(op, false, "A", "000000000001")) << j.LastError();
    EXPECT_EQ(j.Refunded("P1/R1"), Money::Parse("300.00"));
    EXPECT_EQ(j.Refunded("P2/R2"), Money::Parse("100.00"));
    EXPECT_EQ(RefundRows(30000), 1);
    EXPECT_EQ(RefundRows(10000), 1);
    // Each tied to a row of its own amount.
    for (const auto& [op, kopecks] : {std::pair{lost, "30000"}, std::pair{given_short, "10000"}}) {
      const std::vector<std::string> tie =
          Rows(db + "payments.db", "SELECT card_row FROM card_ops WHERE op_id = " + std::to_string(op));
      ASSERT_EQ(tie.size(), 1u);
      EXPECT_EQ(Rows(db + "plastic_cards.db", "SELECT -amount FROM payments WHERE id = " + tie[0]),
                std::vector<std::string>{kopecks});
    }
  }
}

// A lost refund's connector row of any amount in its window is its answer,
// read before anything is kept (ConnectorsAnswer) and kept by either of the
// cashier's answers: less, equal or more than asked, tied and counted as
// given back, the cashier's amount overruled, no row of the desk's beside
// it. Without a row, "made" keeps a row of the amount the cashier read
// (Told), counted as given back, and "not made" keeps nothing.
TEST_F(CardRowTest, ALostRefundsRowOfAnyAmountIsItsAnswerAndWithoutOneTheCashiersAmountIsKept) {
  struct Case {
    const char* name;
    std::int64_t row;   // the connector's row, 0 for none
    bool made;          // the cashier's answer
    const char* told;   // the amount the cashier read ("" none)
    const char* given;  // what the refund counts, "" when the answer is the caller's to keep
    std::int64_t desk;  // the desk's row, kopecks, 0 for none
  } cases[] = {
      {"more, made", 35000, true, "300.00", "350.00", 0},
      {"more, not made", 35000, false, "", "350.00", 0},
      {"equal, not made", 30000, false, "", "300.00", 0},
      {"less, made, cashier read other", 10000, true, "200.00", "100.00", 0},
      {"none, made, less read", 0, true, "120.00", "120.00", 12000},
      {"none, made, more read", 0, true, "310.00", "310.00", 31000},
      {"none, made, nothing read", 0, true, "", "300.00", 30000},
      {"none, not made", 0, false, "", "", 0},
  };
  for (int type : {kDual, kMicro})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type == kDual ? "Dualbridge, " : "Microbridge, ") + c.name);
      UseConnector(type);
      Clear();
      TCardJournal j(db);
      const std::int64_t op = Send(j, 1, "300.00");
      if (c.row > 0) ConnectorWrites(1, c.row);
      j.End(op, TCardOutcome::Unknown, {});
      // A later refund's row lies outside the window.
      const std::int64_t next = Send(j, 2, "50.00");
      ConnectorWrites(2, 5000);
      j.End(next, TCardOutcome::Done, {{"rc", 0}});
      bool ok = false;
      const std::optional<Money> read = j.ConnectorsAnswer(op, &ok);
      EXPECT_TRUE(ok) << j.LastError();
      EXPECT_EQ(read, c.row > 0 ? std::optional<Money>(Money::FromKopecks(c.row)) : std::nullopt);
      const std::int64_t rows_before = Count(CardFile(), "SELECT COUNT(*) FROM payments");
      Money given;
      if (c.made)
        ASSERT_TRUE(j.SettleRefundMade(op, false, "A", "000000000001",
                                       *c.told ? std::optional<Money>(Money::Parse(c.told)) : std::nullopt, &given))
            << j.LastError();
      else
        ASSERT_TRUE(j.SettleRefundNotMade(op, &given)) << j.LastError();
      EXPECT_EQ(given, *c.given ? Money::Parse(c.given) : Money());
      EXPECT_EQ(j.Get(op)->State, *c.given ? kCardOpDone : kCardOpSent);
      EXPECT_EQ(j.Refunded("P1/R1"), *c.given ? Money::Parse(c.given) : Money());
      EXPECT_EQ(Count(CardFile(), "SELECT COUNT(*) FROM payments"), rows_before + (c.desk > 0 ? 1 : 0));
      if (*c.given) {
        const std::vector<std::string> tie =
            Rows(db + "payments.db", "SELECT card_row FROM card_ops WHERE op_id = " + std::to_string(op));
        ASSERT_EQ(tie.size(), 1u);
        EXPECT_EQ(Rows(CardFile(), "SELECT -amount FROM payments WHERE id = " + tie[0]),
                  std::vector<std::string>{std::to_string(c.row > 0 ? c.row : c.desk)});
      }
    }
  // A cashier's amount of nothing is no "made".
  Clear();
  TCardJournal j(db);
  const std::int64_t op = Send(j, 1, "300.00");
  j.End(op, TCardOutcome::Unknown, {});
  EXPECT_FALSE(j.SettleRefundMade(op, false, "A", "000000000001", Money()));
  EXPECT_EQ(j.Get(op)->State, kCardOpSent);
}

// Which charges take a sale row from the cashier's answer: one sent
// without a definite answer (or answered done by the cashier) whose rows
// were carried out; not one whose rows still wait (left for later), nor one
// the terminal answered (its connector wrote the row), nor one an older
// program sent (no mark). One whose rows are all gone is marked as needing
// none.
TEST_F(CardRowTest, OnlyACarriedOutChargeOfUnknownOutcomeTakesARowFromTheCashiersAnswer) {
  struct Case {
    const char* name;
    const char* rows;      // the rows' statuses after the cashier: "-10", "-100", "" (deleted)
    TCardOutcome outcome;  // the terminal's answer
    bool cashier_done;     // the cashier answered the charge done
    bool marked;           // sent by this program
    const char* tie;       // card_row afterwards: "NULL", "0" or "row"
  } cases[] = {
      {"carried out", "-10", TCardOutcome::Unknown, false, true, "row"},
      {"answered done, carried out", "-10", TCardOutcome::Unknown, true, true, "row"},
      {"still waiting", "-100", TCardOutcome::Unknown, false, true, "NULL"},
      {"deleted", "", TCardOutcome::Unknown, false, true, "0"},
      {"answered by the terminal", "-10", TCardOutcome::Done, false, true, "NULL"},
      {"sent by an older program", "-10", TCardOutcome::Unknown, false, false, "NULL"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ++n;
    TCardJournal j(db);
    const std::string id = "C" + std::to_string(n);
    const std::int64_t prepared =
        j.Prepare("run-" + id, "pay", Money::Parse("12.00"), json::array({json::array({id, "R" + id})}));
    ASSERT_GT(prepared, 0);
    const std::int64_t op = j.Begin(prepared, "pay", Money::Parse("12.00"));
    ASSERT_EQ(op, prepared);
    j.End(op, c.outcome, c.outcome == TCardOutcome::Done ? json{{"rc", 0}, {"Amount", 12.0}} : json{{"rc", 1}});
    if (c.cashier_done) {
      ASSERT_TRUE(j.Settle(op, true));
    }
    if (!c.marked) Exec(db + "payments.db", "UPDATE card_ops SET card_mark = NULL;");
    if (*c.rows)
      Exec(db + "payments.db", std::string("INSERT INTO payments (id, receipt, service, date_pay, person_id, "
                                           "server_status, price, amount_pl) VALUES ('") +
                                   id + "', 'R" + id + "', 101, '2026-12-12 10:00:00', 3, " + c.rows + ", 12, 12);");
    j.TieCarriedOutCharges();
    j.TieCarriedOutCharges();
    const std::string tie = Rows(db + "payments.db", "SELECT CASE WHEN card_row IS NULL THEN 'NULL' WHEN card_row = 0 "
                                                     "THEN '0' ELSE 'row' END FROM card_ops WHERE op_id = " +
                                                         std::to_string(op))
                                .front();
    EXPECT_EQ(tie, c.tie);
    const std::int64_t rows =
        std::filesystem::exists(CardFile())
            ? Count(CardFile(), std::string("SELECT COUNT(*) FROM payments WHERE resp_text = '") +
                                    card::kSaleByCashier + "' AND amount = 1200 AND payments_id = '[\"" + id + "\"]'")
            : 0;
    EXPECT_EQ(rows, std::string(c.tie) == "row" ? 1 : 0);
  }
}

// The connector's own sale row of a charge whose outcome the terminal did
// not tell (written with that status, 0 or 17) is the charge's row once the
// cashier carried it out: the desk writes no second one.
TEST_F(CardRowTest, ACarriedOutChargeIsTiedToTheConnectorsRowWhateverItsStatus) {
  for (const int status : {0, 17, 1}) {
    SCOPED_TRACE(status);
    Clear();
    TCardJournal j(db);
    const std::string id = "S" + std::to_string(status);
    const std::int64_t prepared =
        j.Prepare("run-" + id, "pay", Money::Parse("12.00"), json::array({json::array({id, "R" + id})}));
    ASSERT_GT(prepared, 0);
    const std::int64_t op = j.Begin(prepared, "pay", Money::Parse("12.00"));
    ASSERT_EQ(op, prepared);
    {
      card::TDBStatistic stat(CardFile());
      ASSERT_TRUE(stat.CheckDB());
      stat.SetPosType(1);
      card::TCardPayRow r;
      r.Status = status;
      r.OperCode = "1";
      r.Amount = 1200;
      r.ReferenceNum = "000000000777";
      ASSERT_TRUE(stat.InsertPay(r));
    }
    j.End(op, TCardOutcome::Unknown, json{{"rc", 1}});
    Exec(db + "payments.db", "INSERT INTO payments (id, receipt, service, date_pay, person_id, server_status, price, "
                             "amount_pl) VALUES ('" + id + "', 'R" + id + "', 101, '2026-12-12 10:00:00', 3, -10, 12, 12);");
    j.TieCarriedOutCharges();
    j.TieCarriedOutCharges();
    EXPECT_EQ(Count(CardFile(), "SELECT COUNT(*) FROM payments WHERE amount = 1200"), 1);
    EXPECT_EQ(Count(CardFile(), std::string("SELECT COUNT(*) FROM payments WHERE resp_text = '") +
                                    card::kSaleByCashier + "'"),
              0);
    EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM card_ops WHERE card_row > 0"), 1);
  }
}

TEST_F(CardRowTest, TheJournalKeepsTheTerminalsOrderAndARefundGoesOnlyWithItsMark) {
  TCardJournal j(db);
  const std::int64_t stale = j.Prepare("P1/R1", "return", Money::Parse("90.00"));
  const std::int64_t charge = j.Begin(0, "pay", Money::Parse("15.00"));
  j.End(charge, TCardOutcome::Done, {{"rc", 0}});
  // Prepared before an operation sent since, it does not go after it.
  EXPECT_EQ(j.Begin(stale, "return", Money::Parse("90.00")), 0);
  const std::int64_t refund = j.Begin(0, "return", Money::Parse("90.00"));
  EXPECT_GT(refund, charge);
  EXPECT_EQ(j.Get(stale)->State, kCardOpPrepared);
  j.End(refund, TCardOutcome::Done, {{"rc", 0}});

  WriteFile(CardFile(), std::string(4096, 'x'));  // not a database
  const std::int64_t prepared = j.Prepare("P2/R2", "return", Money::Parse("90.00"));
  EXPECT_EQ(j.Begin(prepared, "return", Money::Parse("90.00")), 0);
  EXPECT_NE(j.LastError().find("plastic_cards.db"), std::string::npos) << j.LastError();
  EXPECT_EQ(j.Get(prepared)->State, kCardOpPrepared);
  // A charge has no refund row to be found: it goes.
  EXPECT_GT(j.Begin(0, "pay", Money::Parse("16.00")), 0);
}

// The operation sent is the one its caller prepared and names, not another
// of the same method and amount; one named that does not wait to be sent as
// asked goes nowhere and nothing is written.
TEST_F(CardRowTest, TheOperationSentIsTheOnePreparedForIt) {
  TCardJournal j(db);
  const std::int64_t first = j.Prepare("run-1", "pay", Money::Parse("12.00"));
  const std::int64_t second = j.Prepare("run-2", "pay", Money::Parse("12.00"));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  EXPECT_EQ(j.Begin(first, "pay", Money::Parse("12.00")), first);
  EXPECT_EQ(j.Get(first)->State, kCardOpSent);
  EXPECT_EQ(j.Get(second)->State, kCardOpPrepared);
  j.End(first, TCardOutcome::Refused, {{"rc", 1}});
  const std::int64_t other = j.Begin(0, "pay", Money::Parse("5.00"));
  ASSERT_GT(other, second);
  j.End(other, TCardOutcome::Refused, {{"rc", 1}});
  const std::int64_t refund = j.Prepare("P1/R1", "return", Money::Parse("30.00"));
  ASSERT_GT(refund, other);
  const struct {
    const char* name;
    std::int64_t op;
    const char* method;
    const char* amount;
  } refused[] = {
      {"sent already", first, "pay", "12.00"},
      {"prepared before one sent", second, "pay", "12.00"},
      {"another amount", refund, "return", "30.01"},
      {"another method", refund, "cancel", "30.00"},
      {"no such operation", refund + 100, "return", "30.00"},
  };
  const std::int64_t ops = Count(db + "payments.db", "SELECT COUNT(*) FROM card_ops");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(j.Begin(c.op, c.method, Money::Parse(c.amount)), 0);
    EXPECT_NE(j.LastError().find("[" + std::to_string(c.op) + "]"), std::string::npos) << j.LastError();
  }
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM card_ops"), ops);
  EXPECT_EQ(j.Get(refund)->State, kCardOpPrepared);
  EXPECT_EQ(j.Begin(refund, "return", Money::Parse("30.00")), refund);
  EXPECT_EQ(j.Get(refund)->State, kCardOpSent);
}

// The answer and its row are kept together or not at all: a card file
// locked past the wait, or one that refuses the row, refuses the answer
// and keeps nothing; the repeat keeps both. A lock held for a moment is
// waited for.
// A charge of unknown outcome is given back by an emergency cancel done for
// its amount: the one the cancel's answer names, else (none, 0 as an earlier
// build kept an approval naming none, less, no number) the one asked.
TEST_F(CardRowTest, AnEmergencyCancelWhoseAnswerNamesNoAmountCancelledTheAmountAsked) {
  struct Case {
    const char* asked;
    const char* reply;
    bool taken;
  } cases[] = {{"55.00", R"({"Amount":0,"rc":0})", false},  {"55.00", R"({"rc":0})", false},
               {"55.00", R"({"Amount":-1,"rc":0})", false}, {"55.00", R"({"Amount":"55","rc":0})", false},
               {"0.00", R"({"Amount":0,"rc":0})", true},    {"0.00", R"({"Amount":55,"rc":0})", false},
               {"55.00", R"({"Amount":30,"rc":0})", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asked) + " " + c.reply);
    Clear();
    TCardJournal j(db);
    const std::int64_t pay = j.Begin(0, "pay", Money::Parse("55"));
    const std::int64_t cancel = j.Begin(0, "emergencycancel", Money::Parse(c.asked));
    ASSERT_GT(pay, 0);
    ASSERT_GT(cancel, pay);
    j.End(cancel, TCardOutcome::Done, nlohmann::json::parse(c.reply));
    const std::optional<TCardOp> charge = j.Get(pay);
    ASSERT_TRUE(charge && charge->State == kCardOpSent);
    EXPECT_EQ(j.MoneyTaken(*charge), c.taken);
  }
}

TEST_F(CardRowTest, ABusyOrFailingCardFileRefusesTheAnswerAndKeepsNothing) {
  TGSQLiteConnection::SetDefaultBusyTimeout(500);
  // Held until the answer is settled, however long a loaded machine makes
  // the wait.
  constexpr int kUntilSettled = -1;
  struct Case {
    const char* name;
    int hold_ms;  // another connection's write lock, from before the answer
    bool refuse_insert;
    bool taken;
  } cases[] = {
      {"locked past the wait", kUntilSettled, false, false},
      {"the row refused", 0, true, false},
      {"locked for a moment", 50, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    TCardJournal j(db);
    const std::int64_t op = Send(j, ++n, "30.00");
    j.End(op, TCardOutcome::Unknown, {});
    {
      card::TDBStatistic stat(CardFile());
      ASSERT_TRUE(stat.CheckDB());
    }
    if (c.refuse_insert)
      Exec(CardFile(), "CREATE TRIGGER no_rows BEFORE INSERT ON payments BEGIN SELECT RAISE(ABORT, 'disk I/O'); END;");
    std::atomic<bool> locked{false}, settled{false};
    std::thread holder;
    if (c.hold_ms != 0) {
      holder = std::thread([&] {
        TSQLiteDB other(CardFile());
        TSQLiteTransaction tx(other);
        locked = true;
        if (c.hold_ms == kUntilSettled)
          while (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
      });
      while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string journal = "SELECT state, reply, card_row FROM card_ops";
    const std::vector<std::string> before = Rows(db + "payments.db", journal);
    const bool taken = j.SettleRefundMade(op, false, "A", "000000000001");
    settled = true;
    if (holder.joinable()) holder.join();
    EXPECT_EQ(taken, c.taken) << j.LastError();
    if (!c.taken) {
      EXPECT_NE(j.LastError().find("plastic_cards.db"), std::string::npos) << j.LastError();
      EXPECT_EQ(Rows(db + "payments.db", journal), before);
      EXPECT_EQ(RefundRows(3000), 0);
      if (c.refuse_insert) Exec(CardFile(), "DROP TRIGGER no_rows;");
      ASSERT_TRUE(j.SettleRefundMade(op, false, "A", "000000000001")) << j.LastError();
    }
    EXPECT_EQ(RefundRows(3000), 1);
    EXPECT_EQ(Rows(db + "payments.db", "SELECT state, card_row > 0 FROM card_ops"), std::vector<std::string>{"1|1"});
  }
  // No connector set: the answer alone, as before.
  WriteIniString(GlobalVars().ConfigPath + "Settings.ini", "POSCardTerminal", "Type", "-1");
  Clear();
  TCardJournal j(db);
  const std::int64_t op = Send(j, 9, "30.00");
  j.End(op, TCardOutcome::Unknown, {});
  EXPECT_TRUE(j.SettleRefundMade(op, false, "A", "000000000009")) << j.LastError();
  EXPECT_FALSE(std::filesystem::exists(CardFile()));
  TGSQLiteConnection::SetDefaultBusyTimeout(2000);
}

}  // namespace
}  // namespace tp
