/*
 * The tests check that TCancelRecord reads the cancel object kept in pay_intents and writes it
 * back unchanged. That holds for old forms, members of unexpected kinds and unknown members. A new
 * record writes null for unknown numbers and writes the asked and waiting flags only when they are
 * set. A fixture on fresh install databases puts intent rows straight into payments.db and reads
 * pay_json back. This lets the TPaymentRecords steps be compared as raw text, in the order a desk
 * takes them: SetCancelWaiting, RenewCancelAsked, ReadIntents, then StoreCancelIntent with the
 * cashier's answer.
 */
#include "ui_core/cancel_record.h"

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "foundation/json_writer.h"
#include "ui_core/payment_records.h"

namespace tp {
namespace {

using nlohmann::json;

// Members come out ordered by name, so every expected text below lists its members alphabetically,
// and comparing whole strings also checks member order.
std::string Text(const json& v) { return JsonWrite(v, JsonOrder::Name, false); }

// A mark as the cancel writes it before "cancel_pay" is sent.
constexpr char kMark[] =
    R"({"account":"408","amount_pl":"150.00","asked":true,"card_refund":true,"from_db":"/d/Backup/202601/)"
    R"(payments202601.db","id":"A1","means":2,"params_file":"/d/Backup/202601/payments_param202601.db",)"
    R"("payment_server_id":"9001","person_id":7,"receipt":"R1","row_id":12,"server_id":null,"shift_id":3,)"
    R"("status_asked":10,"type":3})";

// Texts kept in pay_intents by this desk and by the desks before it: each
// reads as the record and is written back as it was read.
TEST(CancelRecord, EveryKeptTextReadsAndIsWrittenBackAsItWas) {
  // One kept text and what each record field must read from it; the same text is what ToJson must
  // write back exactly.
  struct Case {
    const char* name;
    const char* text;
    std::string id, amount;
    std::optional<std::int64_t> means, row_id, server_id, status_asked;
    bool card_refund, asked, waiting;
    bool replied;
  } cases[] = {
      {"a card cancel's mark", kMark, "A1", "150.00", 2, 12, std::nullopt, 10, true, true, false, false},
      {"a mark the server answered 115, of a row without rowid or status",
       R"({"account":"408","amount_pl":"20.00","asked":true,"card_refund":false,"from_db":"","id":"A2","means":1,)"
       R"("params_file":"","payment_server_id":"","person_id":7,"receipt":"R2","row_id":null,"server_id":null,)"
       R"("shift_id":3,"status_asked":null,"type":3,"waiting":true})",
       "A2", "20.00", 1, std::nullopt, std::nullopt, std::nullopt, false, true, true, false},
      {"a cancel the server made, kept",
       R"({"account":"408","amount_pl":"150.00","card_refund":true,"from_db":"/d/payments.db","id":"A3","means":2,)"
       R"("params_file":"/d/payments_param.db","payment_server_id":"9001","person_id":7,"receipt":"R3",)"
       R"("reply":{"error":0,"server_id":777,"server_status":105},"row_id":12,"server_id":777,"shift_id":3,)"
       R"("status_asked":10,"type":3})",
       "A3", "150.00", 2, 12, 777, 10, true, false, false, true},
      {"a cancel the cashier answered accepted",
       R"({"account":"408","amount_pl":"150.00","card_refund":false,"from_db":"/d/payments.db","id":"A4","means":1,)"
       R"("params_file":"/d/payments_param.db","payment_server_id":"9001","person_id":7,"receipt":"R4",)"
       R"("reply":{"by_cashier":true,"error":0,"server_status":105},"row_id":12,"server_id":null,"shift_id":3,)"
       R"("status_asked":10,"type":3})",
       "A4", "150.00", 1, 12, std::nullopt, 10, false, false, false, true},
      {"a cancel kept before card refunds and marks were",
       R"({"account":"408","amount_pl":"150.00","from_db":"/d/payments.db","id":"A5","means":1,)"
       R"("params_file":"/d/payments_param.db","payment_server_id":"9001","person_id":7,"receipt":"R5",)"
       R"("reply":{"error":0,"server_id":5,"server_status":105},"row_id":12,"server_id":5,"shift_id":3,"type":3})",
       "A5", "150.00", 1, 12, 5, std::nullopt, false, false, false, true},
      {"a mark kept before the status asked was",
       R"({"account":"408","amount_pl":"150.00","asked":true,"card_refund":true,"from_db":"/d/payments.db",)"
       R"("id":"A6","means":2,"params_file":"/d/payments_param.db","payment_server_id":"9001","person_id":7,)"
       R"("receipt":"R6","row_id":12,"server_id":null,"shift_id":3,"type":3})",
       "A6", "150.00", 2, 12, std::nullopt, std::nullopt, true, true, false, false},
      {"members of another kind and one not known",
       R"({"amount_pl":150,"asked":"yes","id":5,"means":"2","round":2,"row_id":"12","server_id":7.5})", "5", "150",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, false, false},
      {"an empty object", "{}", "", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // String fields take a number's text ("id":5 reads as "5"), while the optional numbers stay
    // unset for text or a fraction ("means":"2", "server_id":7.5).
    const TCancelRecord r = TCancelRecord::FromJson(json::parse(c.text));
    EXPECT_EQ(r.Id, c.id);
    EXPECT_EQ(r.AmountPl, c.amount);
    EXPECT_EQ(r.Means, c.means);
    EXPECT_EQ(r.RowId, c.row_id);
    EXPECT_EQ(r.ServerId, c.server_id);
    EXPECT_EQ(r.StatusAsked, c.status_asked);
    EXPECT_EQ(r.CardRefund, c.card_refund);
    EXPECT_EQ(r.Asked, c.asked);
    EXPECT_EQ(r.Waiting, c.waiting);
    EXPECT_EQ(r.Reply.is_object(), c.replied);
    // The write-back must equal the input byte for byte, so members the record does not model
    // ("round") and members of an unexpected kind stay as they were read.
    EXPECT_EQ(Text(r.ToJson()), c.text);
    // Read again from what it wrote: the same record.
    EXPECT_EQ(Text(TCancelRecord::FromJson(r.ToJson()).ToJson()), c.text);
  }
  // Anything but an object is no record.
  for (const char* text : {"null", "[]", "\"cancel\"", "5"}) {
    // A scalar or an array still yields a record rather than a failure: empty Id, Asked false and
    // no Means.
    const TCancelRecord r = TCancelRecord::FromJson(json::parse(text));
    EXPECT_TRUE(r.Id.empty()) << text;
    EXPECT_FALSE(r.Asked) << text;
    EXPECT_FALSE(r.Means) << text;
  }
}

// A new record writes every member the cancel keeps, in their kinds; the
// server's side only once it is known.
TEST(CancelRecord, ANewRecordWritesEveryMember) {
  // Every field the cancel fills before it asks the server; ServerId and Reply stay unset until
  // the answer.
  TCancelRecord r;
  r.Id = "A1";
  r.Receipt = "R1";
  r.FromDb = "/d/Backup/202601/payments202601.db";
  r.ParamsFile = "/d/Backup/202601/payments_param202601.db";
  r.RowId = 12;
  r.Account = "408";
  r.AmountPl = "150.00";
  r.Means = 2;
  r.PaymentServerId = "9001";
  r.ShiftId = 3;
  r.PersonId = 7;
  r.CardRefund = true;
  r.StatusAsked = 10;
  // A copy, so r itself keeps Asked false for the answered check below.
  TCancelRecord asked = r;
  asked.Asked = true;
  // Type is never set here, yet kMark holds "type":3, so ToJson writes that member itself; the
  // unset ServerId comes out as null, and a false Waiting leaves no member.
  EXPECT_EQ(Text(asked.ToJson()), kMark);
  // Answered: the mark's members go, the answer comes.
  r.ServerId = 777;
  r.Reply = {{"error", 0}, {"server_id", 777}, {"server_status", 105}};
  const json stored = r.ToJson();
  EXPECT_FALSE(stored.contains("asked"));
  EXPECT_FALSE(stored.contains("waiting"));
  EXPECT_EQ(stored["server_id"], 777);
  EXPECT_EQ(stored["reply"]["server_status"], 105);
  // kMark has 16 members; dropping "asked" leaves 15, and adding "reply" gives 16 again.
  EXPECT_EQ(stored.size(), 16u);
  // Nothing known: null where the desk writes null.
  const json blank = TCancelRecord().ToJson();
  // Unset optional numbers are written as null, but an unset Means and a Reply that is not an
  // object are left out entirely.
  for (const char* key : {"row_id", "server_id", "status_asked"}) EXPECT_TRUE(blank.at(key).is_null()) << key;
  EXPECT_FALSE(blank.contains("means"));
  EXPECT_FALSE(blank.contains("reply"));
}

// Each test gets real install databases; Keep and Kept work on payments.db directly, so the
// records' writes can be compared as raw pay_json text.
class CancelRecordFilesTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  }
  // An intent row as a desk left it.
  void Keep(const std::string& Id, const std::string& Cancel) {
    // The cancel text is wrapped as {"cancel":...} in pay_json, the shape the records read; the
    // receipt is "R" plus the id, which the steps below pass back.
    Exec(db + "payments.db",
         "INSERT INTO pay_intents (id, receipt, doc_number, amount, pay_mean, pay_json, receipt_json, date_intent, "
         "doc_type) VALUES ('" +
             Id + "', 'R" + Id + "', -1, 150, 2, '{\"cancel\":" + Cancel +
             "}', '{}', DateTime('now', 'localtime'), 'return');");
  }
  std::string Kept(const std::string& Id) {
    const std::vector<std::string> rows =
        Rows(db + "payments.db", "SELECT pay_json FROM pay_intents WHERE id = '" + Id + "'");
    // Returns an empty string when the row is missing, so a lost row fails the text comparison
    // instead of indexing an empty vector.
    return rows.empty() ? std::string() : rows[0];
  }
};

// The records' steps on kept marks change only their own members: every
// other member stays as the desk that wrote it kept it.
TEST_F(CancelRecordFilesTest, TheStepsOfAKeptMarkChangeOnlyTheirOwnMembers) {
  // A mark without status_asked, to check that the steps add no member the mark lacks.
  const std::string old_mark =
      R"({"account":"408","amount_pl":"150.00","asked":true,"card_refund":true,"from_db":"/d/payments.db",)"
      R"("id":"A6","means":2,"params_file":"/d/payments_param.db","payment_server_id":"9001","person_id":7,)"
      R"("receipt":"RA6","row_id":12,"server_id":null,"shift_id":3,"type":3})";
  Keep("A1", kMark);
  Keep("A6", old_mark);
  TPaymentRecords records(db);
  // Appends a member before the closing brace; name order survives only because "waiting" sorts
  // after every member these marks hold, the last being "type".
  auto with = [](std::string text, const std::string& member) {
    return text.substr(0, text.size() - 1) + "," + member + "}";
  };
  for (const auto& [id, text] : {std::pair<std::string, std::string>{"A1", kMark}, {"A6", old_mark}}) {
    SCOPED_TRACE(id);
    // Adds "waiting":true to the kept mark and changes nothing else.
    ASSERT_TRUE(records.SetCancelWaiting(id, "R" + id)) << records.LastError();
    EXPECT_EQ(Kept(id), "{\"cancel\":" + with(text, "\"waiting\":true") + "}");
    // Renewing the asked mark removes the waiting flag, so the text returns to the mark as first
    // kept.
    ASSERT_TRUE(records.RenewCancelAsked(id, "R" + id)) << records.LastError();
    EXPECT_EQ(Kept(id), "{\"cancel\":" + text + "}");
    std::vector<TStoredIntent> intents;
    ASSERT_TRUE(records.ReadIntents(&intents));
    const TStoredIntent* kept = nullptr;
    for (const TStoredIntent& i : intents)
      if (i.Id == id) kept = &i;
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->CancelAsked());
    // A1's mark carries status_asked 10; A6's has none, so the intent reports no status rather
    // than a default.
    EXPECT_EQ(kept->CancelStatusAsked(), id == "A1" ? std::optional<std::int64_t>(10) : std::nullopt);
    // Accepted: the mark goes, the answer comes, the rest stays.
    TCancelRecord cancel = kept->CancelRecord();
    cancel.Reply = {{"by_cashier", true}, {"error", 0}, {"server_status", 105}};
    // Stores the cashier's accepted answer over the kept mark.
    ASSERT_TRUE(records.StoreCancelIntent(id, "R" + id, TPayIntent{-1, Money::Parse("150"), "return"}, 2, cancel,
                                          json::object()))
        << records.LastError();
    std::string stored = text;
    // 13 is the length of "asked":true, with its comma: accepting removes the asked flag.
    stored.replace(stored.find("\"asked\":true,"), 13, "");
    // "reply" sorts between "receipt" and "row_id", so the answer is spliced in just before
    // "row_id".
    stored.replace(stored.find("\"row_id\":"), 0, R"("reply":{"by_cashier":true,"error":0,"server_status":105},)");
    EXPECT_EQ(Kept(id), "{\"cancel\":" + stored + "}");
  }

  // Marks of an unusual form: the steps still write the server's number
  // with its answer and drop the mark's flags whatever form they were kept in.
  struct Case {
    // Each mark is kept twice. One copy goes through waiting and renewal, and the other is
    // accepted directly, so each expected text follows from the mark alone.
    const char* name;
    const char* mark;
    const char* waiting;   // after SetCancelWaiting
    const char* renewed;   // after that, RenewCancelAsked
    const char* accepted;  // the mark accepted by the cashier instead
  } cases[] = {
      {"no server_id", R"({"asked":true,"id":"A7","means":2,"receipt":"RA7","status_asked":10})",
       R"({"asked":true,"id":"A7","means":2,"receipt":"RA7","status_asked":10,"waiting":true})",
       R"({"asked":true,"id":"A7","means":2,"receipt":"RA7","status_asked":10})",
       R"({"id":"A7","means":2,"receipt":"RA7","reply":{"by_cashier":true,"error":0,"server_status":105},)"
       R"("server_id":null,"status_asked":10})"},
      {"waiting false", R"({"asked":true,"id":"A8","server_id":null,"waiting":false})",
       R"({"asked":true,"id":"A8","server_id":null,"waiting":true})", R"({"asked":true,"id":"A8","server_id":null})",
       R"({"id":"A8","reply":{"by_cashier":true,"error":0,"server_status":105},"server_id":null})"},
      {"a waiting of another kind and a server_id as text",
       R"({"asked":true,"id":"A9","server_id":"77","waiting":"x"})",
       R"({"asked":true,"id":"A9","server_id":"77","waiting":true})", R"({"asked":true,"id":"A9","server_id":"77"})",
       R"({"id":"A9","reply":{"by_cashier":true,"error":0,"server_status":105},"server_id":null})"},
      // The writer gives 7.0 as 7, as it always did.
      {"a server_id as a fraction", R"({"asked":true,"id":"A10","server_id":7.0})",
       R"({"asked":true,"id":"A10","server_id":7,"waiting":true})", R"({"asked":true,"id":"A10","server_id":7})",
       R"({"id":"A10","reply":{"by_cashier":true,"error":0,"server_status":105},"server_id":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is taken from the mark as the record reads it.
    const std::string id = TCancelRecord::FromJson(json::parse(c.mark)).Id;
    const std::string renew_id = "W" + id;
    // Two rows with the same mark under different ids keep the waiting steps from touching the row
    // the acceptance reads.
    Keep(id, c.mark);
    Keep(renew_id, c.mark);
    ASSERT_TRUE(records.SetCancelWaiting(renew_id, "R" + renew_id)) << records.LastError();
    // Waiting is written as true whatever was kept, false or text; a server_id of 7.0 comes out as
    // 7, while a server_id kept as text stays text.
    EXPECT_EQ(Kept(renew_id), "{\"cancel\":" + std::string(c.waiting) + "}");
    ASSERT_TRUE(records.RenewCancelAsked(renew_id, "R" + renew_id)) << records.LastError();
    // Renewal drops the waiting member entirely, even where the mark first held "waiting":false.
    EXPECT_EQ(Kept(renew_id), "{\"cancel\":" + std::string(c.renewed) + "}");
    // As «Незавершённые платежи» accepts it: the number not known, the
    // cashier's answer.
    std::vector<TStoredIntent> intents;
    ASSERT_TRUE(records.ReadIntents(&intents));
    const TStoredIntent* kept = nullptr;
    for (const TStoredIntent& i : intents)
      if (i.Id == id) kept = &i;
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->CancelAsked());
    TCancelRecord cancel = kept->CancelRecord();
    // Unset, so the stored answer writes server_id as null whatever form the mark held.
    cancel.ServerId.reset();
    // Members are listed out of name order; the expected text has by_cashier first, so the writer
    // reorders them.
    cancel.Reply = {{"error", 0}, {"server_status", 105}, {"by_cashier", true}};
    ASSERT_TRUE(records.StoreCancelIntent(id, "R" + id, TPayIntent{-1, Money::Parse("150"), "return"}, 2, cancel,
                                          json::object()))
        << records.LastError();
    // Acceptance drops "asked", keeps means, receipt and status_asked, and adds "server_id":null
    // where the mark had none, as in A7.
    EXPECT_EQ(Kept(id), "{\"cancel\":" + std::string(c.accepted) + "}");
  }
}

}  // namespace
}  // namespace tp
