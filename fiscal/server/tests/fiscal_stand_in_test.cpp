// The fiscal server stand-in reports a client that breaks the protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fiscalsrv/fiscal_desk.h"
#include "fiscalsrv/fiscal_server.h"
#include "printgate/fiscal_frame.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

// Compresses the pieces with the level and the flush given, one zlib stream.
std::string Pack(const std::vector<std::string>& pieces, int level, int flush) {
  // Zero-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocator.
  z_stream z{};
  // Window bits 15 give a zlib header rather than a raw or gzip stream; the level goes into that
  // header, which the "compression level 1" case relies on for its "zlib header of level 9"
  // violation.
  deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  for (const auto& p : pieces) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    z.avail_in = static_cast<uInt>(p.size());
    char buf[4096];
    // Drains deflate until it leaves room in the buffer, which is when it has taken all of this
    // piece and flushed it as `flush` asks.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      // Only the bytes deflate wrote are kept: the buffer size less what it left free.
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  // deflateEnd writes nothing, so a stream packed with Z_SYNC_FLUSH stays open, as on a live
  // connection, while Z_FINISH has already closed it.
  deflateEnd(&z);
  return out;
}

// Each case is a client that breaks one rule with a single message; it passes once any recorded
// violation contains the expected fragment.
TEST(FiscalStandInTest, ReportsClientsThatBreakTheProtocol) {
  using printgate::EncodeInt32;
  using printgate::EncodeMessageFrame;
  struct Case {
    const char* name;
    std::string bytes;
    const char* violation;
  };
  // 77 is the point id given last in the server options below; only the "wrong point id" case
  // sends another one, 5.
  const std::string id = EncodeInt32(77);
  // A valid message; each case changes one thing about how it is framed, packed or written.
  const std::string good = EncodeMessageFrame(R"({"type":"get_tables"})");
  const std::vector<Case> cases = {
      {"compression level 1", Pack({id + good}, 1, Z_SYNC_FLUSH), "zlib header of level 9"},
      {"no sync flush", Pack({id + good}, 9, Z_FINISH), "finished its compressed stream"},
      {"wrong point id", Pack({EncodeInt32(5) + good}, 9, Z_SYNC_FLUSH), "point id 5"},
      {"non-ASCII JSON", Pack({id + EncodeMessageFrame("{\"type\":\"т\"}")}, 9, Z_SYNC_FLUSH), "plain ASCII"},
      {"spaced JSON", Pack({id + EncodeMessageFrame(R"({"type": "get_tables"})")}, 9, Z_SYNC_FLUSH), "compact JSON"},
      {"no type", Pack({id + EncodeMessageFrame(R"({"rc":1})")}, 9, Z_SYNC_FLUSH), "with a \"type\""},
      {"not compressed", id + good, "zlib header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so a violation from an earlier case cannot satisfy a later
    // one; the port is read back through MainPort().
    sim::FiscalServer server(sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77});
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(server.MainPort()));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; the whole message
    // must go in one call.
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    // The server records violations on its own schedule, so they are polled every 10 ms for up to
    // 3 s.
    const auto end = std::chrono::steady_clock::now() + 3s;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < end) {
      for (const auto& v : server.Violations())
        if (v.find(c.violation) != std::string::npos) found = true;
      std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    // On failure, shows the first violation the server did record, to tell a wrong fragment from
    // none at all.
    EXPECT_TRUE(found) << (server.Violations().empty() ? "no violation" : server.Violations().front());
  }
}

// Whether a repeat counts as a violation or as a resend depends only on how long after the first
// delivery it comes, not on a refusal.
TEST(FiscalStandInTest, SecondDeliveryOfAReceiptIsRecorded) {
  using nlohmann::json;
  const json receipt{{"type", "print_receipt"}, {"point_work_id", "AB12"}, {"commands", json::array()}};
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    bool refused;  // the repeat comes in a refusal window
    bool violation;
  };
  // A window no loaded machine's pause between the two deliveries reaches.
  constexpr auto kWindow = 1500ms;
  // A repeat within kWindow of the first is a violation; one after it, such as kWindow + 100 ms,
  // is a recorded resend.
  const std::vector<Case> cases = {
      {"again at once", 0ms, false, true},
      {"again after the client's time-out", kWindow + 100ms, false, false},
      {"again at once, refused", 0ms, true, true},
      {"again after the client's time-out, refused", kWindow + 100ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::FiscalServer server;
    // The third argument is the window the cases' gaps are measured against.
    sim::FiscalDesk desk(server, -1ms, kWindow);
    const json first = desk.Handle(receipt);
    std::this_thread::sleep_for(c.gap);
    // The refusal begins only after the first delivery was fiscalised, so the repeat alone meets
    // it.
    if (c.refused) desk.SetRefusal("Технические работы");
    // A repeat inside a packet counts the same.
    const json again = desk.Handle(json{{"type", "print_receipts_packet"}, {"receipts", {receipt}}});
    // Fiscalised once; the repeat is answered with the first work.
    EXPECT_EQ(desk.Receipts().size(), 1u);
    // A refused repeat gets rc 0 instead of the first work; the violation and resend counts below
    // stay the same as for an unrefused one.
    if (c.refused)
      EXPECT_EQ(again["rc"], 0);
    else
      EXPECT_EQ(again["receipts"][0]["fiscal"]["work_id"], first["fiscal"]["work_id"]);
    // Each case records exactly one of the two: a violation for the quick repeat, a resend for the
    // late one.
    EXPECT_EQ(server.Violations().size(), c.violation ? 1u : 0u);
    EXPECT_EQ(desk.Resends().size(), c.violation ? 0u : 1u);
  }
}

// "get_receipts" finds a receipt by its point_work_id, with the work id 0
// of a client that has none yet or with the receipt's own; a work id of
// another receipt is the client's fault.
TEST(FiscalStandInTest, ReceiptIsFoundByItsOwnId) {
  using nlohmann::json;
  sim::FiscalServer server;
  sim::FiscalDesk desk(server, -1ms);
  const json first = desk.Handle(json{{"type", "print_receipt"}, {"point_work_id", "EF56"}, {"commands", json::array()}});
  // The work id the desk gave this receipt; the questions below name it or 0.
  const int work = first["fiscal"]["work_id"];
  auto ask = [&](json works) {
    return desk.Handle(json{{"type", "get_receipts"}, {"receipt_format", "epos"}, {"works", std::move(works)}});
  };
  // Work id 0 finds the receipt by its point_work_id alone.
  EXPECT_EQ(ask({{{"work_id", 0}, {"point_work_id", "EF56"}}})["receipts"][0]["work_id"], work);
  EXPECT_EQ(ask({{{"work_id", work}, {"point_work_id", "EF56"}}})["receipts"].size(), 1u);
  // An unknown point_work_id gives an empty list and no violation.
  EXPECT_TRUE(ask({{{"work_id", 0}, {"point_work_id", "NEVER"}}})["receipts"].empty());
  // No violation so far, so the two counted at the end come from the next two questions.
  EXPECT_TRUE(server.Violations().empty());
  EXPECT_TRUE(ask({{{"work_id", work + 1}, {"point_work_id", "EF56"}}})["receipts"].empty());
  // A question with no work_id at all is refused in the same way as one naming another receipt's
  // work.
  EXPECT_TRUE(ask({{{"point_work_id", "EF56"}}})["receipts"].empty());
  EXPECT_EQ(server.Violations().size(), 2u);
}

// In strict mode a question naming a work id of 0 is refused as a whole and
// only receipts announced processed are rendered; a repeat of a fiscalised
// receipt is answered from the record and counted, never fiscalised again.
TEST(FiscalStandInTest, StrictModeRefusesWorkIdZeroAndRendersOnlyProcessed) {
  using nlohmann::json;
  const json receipt{{"type", "print_receipt"}, {"point_work_id", "AA11"}, {"commands", json::array()}};
  sim::FiscalServer server;
  // A window of 0 ms, so the repeat at the end counts as a resend and not a violation.
  sim::FiscalDesk desk(server, -1ms, 0ms);
  desk.SetStrict(true);
  const int work = desk.Handle(receipt)["fiscal"]["work_id"];
  auto ask = [&](json works) {
    return desk.Handle(json{{"type", "get_receipts"}, {"receipt_format", "epos"}, {"works", std::move(works)}});
  };
  // One entry with work id 0 spoils the whole question, even though the first entry is valid.
  const json zero = ask({{{"work_id", work}, {"point_work_id", "AA11"}}, {{"work_id", 0}, {"point_work_id", "AA11"}}});
  EXPECT_EQ(zero["rc"], 0);
  EXPECT_FALSE(zero.contains("receipts"));
  EXPECT_EQ(desk.RefusedQuestions(), 1u);
  // Accepted, not yet processed: answered, nothing rendered.
  const json early = ask({{{"work_id", work}, {"point_work_id", "AA11"}}});
  // Accepted but not yet announced: rc 1 with an empty list.
  EXPECT_EQ(early["rc"], 1);
  EXPECT_TRUE(early["receipts"].empty());
  // Rendering after Announce may lag, so the question is repeated every 10 ms, at most 500 times
  // (5 s).
  desk.Announce();
  json rendered;
  // The condition assigns `rendered` and stops at the first non-empty answer.
  for (int i = 0; i < 500 && (rendered = ask({{{"work_id", work}, {"point_work_id", "AA11"}}}))["receipts"].empty();
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rendered["receipts"].size(), 1u);
  // The repeat, sent in a packet, is answered with the recorded work and leaves one receipt and
  // one resend.
  const json again = desk.Handle(json{{"type", "print_receipts_packet"}, {"receipts", {receipt}}});
  EXPECT_EQ(again["receipts"][0]["fiscal"]["work_id"], work);
  EXPECT_EQ(desk.Receipts().size(), 1u);
  EXPECT_EQ(desk.Resends(), std::vector<std::string>{"AA11"});
  EXPECT_TRUE(server.Violations().empty());
}

// A refusal window answers every request with its reason and fiscalises
// nothing; once it ends, the same receipt is taken as a first delivery.
TEST(FiscalStandInTest, RefusalWindowFiscalisesNothing) {
  using nlohmann::json;
  const json receipt{{"type", "print_receipt"}, {"point_work_id", "CD34"}, {"commands", json::array()}};
  sim::FiscalServer server;
  sim::FiscalDesk desk(server, -1ms);
  desk.SetRefusal("Технические работы");
  // A refusal answer carries only rc and msg.
  EXPECT_EQ(desk.Handle(receipt), (json{{"rc", 0}, {"msg", "Технические работы"}}));
  // A packet of two receipts counts as one refused request: three requests here give the three
  // counted below.
  EXPECT_EQ(desk.Handle(json{{"type", "print_receipts_packet"}, {"receipts", {receipt, receipt}}})["rc"], 0);
  EXPECT_EQ(desk.Handle(json{{"type", "get_receipts"}, {"works", json::array()}})["rc"], 0);
  EXPECT_EQ(desk.RefusedDeliveries(), 3u);
  EXPECT_TRUE(desk.Receipts().empty());
  // Clearing the refusal restores normal handling.
  desk.SetRefusal(std::nullopt);
  // Taken as a first delivery: it adds a receipt and no resend.
  EXPECT_EQ(desk.Handle(receipt)["rc"], 1);
  EXPECT_EQ(desk.Receipts().size(), 1u);
  EXPECT_TRUE(server.Violations().empty());
  EXPECT_TRUE(desk.Resends().empty());
}

// Receipts alone refused: a question is answered, with what the server has.
TEST(FiscalStandInTest, ReceiptRefusalAnswersQuestions) {
  using nlohmann::json;
  const json receipt{{"type", "print_receipt"}, {"point_work_id", "GH78"}, {"commands", json::array()}};
  sim::FiscalServer server;
  sim::FiscalDesk desk(server, -1ms);
  // Fiscalised before the refusal, so the question below has something to find.
  ASSERT_EQ(desk.Handle(json{{"type", "print_receipt"}, {"point_work_id", "AB"}, {"commands", json::array()}})["rc"],
            1);
  // Only deliveries are refused; questions are still answered.
  desk.SetReceiptRefusal("Нет смены");
  EXPECT_EQ(desk.Handle(receipt), (json{{"rc", 0}, {"msg", "Нет смены"}}));
  EXPECT_EQ(desk.Handle(json{{"type", "print_receipts_packet"}, {"receipts", {receipt}}})["rc"], 0);
  const json asked = desk.Handle(
      json{{"type", "get_receipts"},
           {"receipt_format", "epos"},
           {"works", {{{"work_id", 0}, {"point_work_id", "GH78"}}, {{"work_id", 0}, {"point_work_id", "AB"}}}}});
  // GH78 was never fiscalised, so only AB comes back.
  EXPECT_EQ(asked["rc"], 1);
  ASSERT_EQ(asked["receipts"].size(), 1u) << asked.dump();
  EXPECT_EQ(asked["receipts"][0]["point_work_id"], "AB");
  // The two refused deliveries above; the question is not counted.
  EXPECT_EQ(desk.RefusedDeliveries(), 2u);
  EXPECT_EQ(desk.Receipts().size(), 1u);
  // Clearing the general refusal also ends the receipt refusal.
  desk.SetRefusal(std::nullopt);
  EXPECT_EQ(desk.Handle(receipt)["rc"], 1);
  EXPECT_EQ(desk.Receipts().size(), 2u);
}

// A receipt closed with the amount 0 (the contract's "pay the total") is
// printed with its total as the sum received; any other amount as given.
TEST(FiscalStandInTest, ReceiptShowsTheSumReceived) {
  using nlohmann::json;
  // Builds one RegisterOperation command for the given price and quantity.
  auto item = [](double price, double quantity) {
    return json{{"func", "RegisterOperation"},
                {"params", {{"name", "Оплата услуги"}, {"price", price}, {"quantity", quantity}, {"department", 1}}}};
  };
  struct Case {
    const char* name;
    json items;
    double amount;
    const char* received;
  };
  // The second case sums 100 × 1 + 12.5 × 2 = 125, printed as "=125.00".
  const std::vector<Case> cases = {
      {"one item, the total", json::array({item(150, 1)}), 0, "ПОЛУЧЕНО =150.00"},
      {"two items, the total", json::array({item(100, 1), item(12.5, 2)}), 0, "ПОЛУЧЕНО =125.00"},
      {"more than the total", json::array({item(150, 1)}), 200, "ПОЛУЧЕНО =200.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json commands = json::array({{{"func", "OpenCheck"}, {"params", {{"fiscal", true}, {"type", 1}, {"mean", 1}}}}});
    for (const auto& i : c.items) commands.push_back(i);
    commands.push_back({{"func", "CloseCheck"}, {"params", {{"amount", c.amount}}}});
    // Each rendered line is a pair of text and bold flag; only the text is checked.
    const auto lines = sim::FiscalDesk::RenderLines(json{{"type", "print_receipt"}, {"commands", commands}}, 7);
    std::vector<std::string> texts;
    for (const auto& [text, bold] : lines) texts.push_back(text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.received), texts.end()) << ::testing::PrintToString(texts);
    // rfind with position 0 is a prefix test: exactly one line starts with "ПОЛУЧЕНО".
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("ПОЛУЧЕНО", 0) == 0; }),
              1);
  }
}

}  // namespace
}  // namespace tp::test
