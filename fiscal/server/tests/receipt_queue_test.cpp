// The receipt queue end to end: the fiscal server stand-in over TCP, a
// printer stand-in on a pseudo-terminal and the real "Printgate.db".
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <fstream>

#include "fiscalsrv/fiscal_desk.h"
#include "fiscalsrv/fiscal_server.h"
#include "platform/codepage.h"
#include "platform/ini.h"
#include "printersim/printer_sim.h"
#include "printgate/receipt_db.h"
#include "printgate/receipt_processor.h"
#include "printgate/tcp_client.h"
#include "printgate/terminal_port.h"
#include "printgate_fixture.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using printgate::TReceiptDB;
using printgate::TReceiptProcessor;
using printgate::TReceiptStatus;
using printgate::TTCPClient;
using printgate::TValue;

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

json Receipt(const std::string& text) {
  return json{{"type", "print_receipt"},
              {"max_symbols", 48},
              {"commands", {{{"func", "PrintString"}, {"params", {{"str", text}, {"bold", false}}}}}}};
}

// A fiscal server that accepts receipts, renders them on demand and
// remembers what it did.
struct FakeFiscal {
  std::mutex lock;
  int next_work = 100;
  std::map<std::string, int> works;  // point_work_id -> work_id
  int accept_limit = 1000;           // receipts listed per packet reply
  bool render_at_once = false;       // replies carry the rendered bytes

  static std::string Rendered(const std::string& id) { return platform::Utf8ToOem("Чек " + id.substr(0, 4)) + "\n"; }

  json Handle(const json& r) {
    std::lock_guard g(lock);
    const std::string type = r.value("type", "");
    auto result = [&](const std::string& id) {
      if (!works.count(id)) works[id] = next_work++;
      json e{{"fiscal", {{"point_work_id", id}, {"work_id", works[id]}}}, {"close_receipt_result", {{"fd", 7}}}};
      if (render_at_once) e["receipt"] = {{"raw_len", Rendered(id).size()}, {"raw_base64", Base64(Rendered(id))}};
      return e;
    };
    if (type == "print_receipt") {
      json e = result(r["point_work_id"]);
      e["rc"] = 1;
      return e;
    }
    if (type == "print_receipts_packet") {
      json out{{"rc", 1}, {"receipts", json::array()}};
      int n = 0;
      for (const auto& rr : r["receipts"])
        if (n++ < accept_limit) out["receipts"].push_back(result(rr["point_work_id"]));
      return out;
    }
    if (type == "get_receipts") {
      json out{{"type", "get_receipts"}, {"rc", 1}, {"receipts", json::array()}};
      for (const auto& w : r["works"]) {
        // Only a receipt it took, found by its own id.
        const std::string id = w["point_work_id"];
        if (!works.count(id)) continue;
        out["receipts"].push_back({{"point_work_id", id},
                                   {"work_id", works[id]},
                                   {"raw_len", Rendered(id).size()},
                                   {"raw_base64", Base64(Rendered(id))},
                                   {"receipt_format", r["receipt_format"]}});
      }
      return out;
    }
    return json{{"rc", 0}, {"msg", "unknown request"}};
  }
};

class ReceiptQueueTest : public PrintgateTest {
 protected:
  void SetUp() override {
    PrintgateTest::SetUp();
    server.SetHandler([this](const json& r) { return fiscal.Handle(r); });
    UseFiscalServer({"127.0.0.1"}, server.MainPort(), server.NotifyPort());
    db_file = GlobalVars().DatabasePath + "Printgate.db";
  }
  void TearDown() override {
    processor.reset();
    client.reset();
    EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
    EXPECT_TRUE(printer.Violations().empty()) << printer.Violations().front();
    EXPECT_TRUE(star.Violations().empty()) << star.Violations().front();
    PrintgateTest::TearDown();
  }
  void UsePrinter(int type = 1) {
    SetSetting("PrintgatePrinterSettings",
               json{{"printer_type", type},
                    {"printer_port_name", type == 7 ? star.SlavePath() : printer.SlavePath()},
                    {"printer_handshake", 3}}
                   .dump());
  }
  void Start(bool wait_notify = true) {
    client = std::make_unique<TTCPClient>();
    processor = std::make_unique<TReceiptProcessor>(
        client.get(), [] { return std::make_unique<printgate::TTerminalPort>(); }, [](std::chrono::milliseconds) {});
    if (wait_notify) {
      ASSERT_TRUE(server.WaitNotifyClient(5s));
      ASSERT_TRUE(WaitUntil([&] { return client->GetConnected(); }, 15s));
    }
  }
  // Waits until the queue has run two more send (print) passes: one at
  // least began after this call. The limit only catches a hang.
  void SendPasses() {
    const std::uint64_t from = processor->SendPasses();
    ASSERT_TRUE(WaitUntil([&] { return processor->SendPasses() >= from + 2; }, 120s)) << "no send pass";
  }
  void PrintPasses() {
    const std::uint64_t from = processor->PrintPasses();
    ASSERT_TRUE(WaitUntil([&] { return processor->PrintPasses() >= from + 2; }, 120s)) << "no print pass";
  }
  std::vector<printgate::TRow> Rows(const std::string& where = "1 = 1") {
    TReceiptDB db(db_file);
    return db.Select("SELECT rowid, *, typeof([raw_receipt]) AS [raw_kind] FROM [receipts] WHERE " + where +
                     " ORDER BY rowid")
        .value_or(std::vector<printgate::TRow>{});
  }
  std::size_t Count(const std::string& where) { return Rows(where).size(); }
  void Insert(const std::string& id, const std::string& commands, int status, const std::string& extra_cols = "",
              const std::vector<TValue>& extra = {}) {
    TReceiptDB db(db_file);
    if (!db.TableExists("receipts")) {
      ASSERT_TRUE(db.Exec(printgate::kReceiptsTableSQL));
    }
    std::vector<TValue> params{id, commands, static_cast<std::int64_t>(status)};
    params.insert(params.end(), extra.begin(), extra.end());
    std::string marks;
    for (std::size_t i = 0; i < extra.size(); ++i) marks += ", ?";
    ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status]" + extra_cols + ") VALUES (?, ?, ?" +
                            marks + ")",
                        params))
        << db.LastError();
  }
  std::vector<json> RequestsOf(const std::string& type) {
    std::vector<json> out;
    for (const auto& r : server.Requests())
      if (r.value("type", "") == type) out.push_back(r);
    return out;
  }

  sim::FiscalServer server{sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77}};
  sim::PrinterSim printer{sim::PrinterSim::Kind::EscPos};
  sim::PrinterSim star{sim::PrinterSim::Kind::Star};
  FakeFiscal fiscal;
  std::unique_ptr<TTCPClient> client;
  std::unique_ptr<TReceiptProcessor> processor;
  std::string db_file;
};

TEST_F(ReceiptQueueTest, PacketGoesThroughEveryStateToThePrinter) {
  UsePrinter(1);
  fiscal.accept_limit = 2;
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "2000", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  json packet{{"type", "print_receipts_packet"}, {"receipts", {Receipt("a"), Receipt("б"), Receipt("c")}}};
  ASSERT_TRUE(processor->AddNewReceiptsPocket(packet));
  const auto stored = Rows();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& r : stored) {
    EXPECT_EQ(printgate::ValueText(r, "id").size(), 32u);
    EXPECT_EQ(printgate::ValueText(r, "id"), packet["receipts"][&r - &stored[0]]["point_work_id"]);
  }
  // One packet soon, listing all three; the reply names two, the third waits
  // under way and is sent again after the resend time-out.
  ASSERT_TRUE(WaitUntil([&] { return RequestsOf("print_receipts_packet").size() >= 1; }, 10s));
  const json first = RequestsOf("print_receipts_packet")[0];
  EXPECT_EQ(first["receipts"].size(), 3u);
  EXPECT_EQ(first["receipts"][1]["commands"][0]["params"]["str"], "б");
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 1") == 2 && Count("[status] = 6") == 1; }, 10s));
  fiscal.accept_limit = 1000;
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 1") == 3; }, 20s));
  EXPECT_EQ(RequestsOf("print_receipts_packet").back()["receipts"].size(), 1u);

  // The server reports them processed; the queue fetches, stores and prints them.
  json works = json::array();
  for (const auto& r : Rows())
    works.push_back({{"work_id", printgate::ValueInt(r, "server_work_id")}, {"point_work_id", printgate::ValueText(r, "id")}});
  works.push_back({{"work_id", 0}, {"point_work_id", "SKIPPED"}});
  ASSERT_TRUE(server.Push(json{{"type", "processed_receipts"}, {"rc", 1}, {"works", works}}));
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 4") == 3; }, 20s));
  const auto fetch = RequestsOf("get_receipts");
  ASSERT_FALSE(fetch.empty());
  EXPECT_EQ(fetch[0]["receipt_format"], "epos");
  EXPECT_EQ(fetch[0]["printer_model"], "vkp80");
  for (const auto& r : Rows()) {
    EXPECT_EQ(printgate::ValueText(r, "raw_kind"), "blob");
    EXPECT_EQ(printgate::ValueText(r, "raw_receipt"), FakeFiscal::Rendered(printgate::ValueText(r, "id")));
    EXPECT_EQ(printgate::ValueText(r, "raw_type"), "epos");
    EXPECT_EQ(printgate::ValueInt(r, "print_count"), 1);
    EXPECT_FALSE(printgate::ValueText(r, "date_print").empty());
    EXPECT_EQ(printgate::ValueText(r, "close_receipt_result"), R"({"fd":7})");
  }
  const auto lines = printer.Lines();
  for (const auto& r : Rows()) {
    const std::string text = platform::OemToUtf8(FakeFiscal::Rendered(printgate::ValueText(r, "id")));
    EXPECT_NE(std::find(lines.begin(), lines.end(), text.substr(0, text.size() - 1)), lines.end()) << text;
  }
  EXPECT_EQ(printer.Cuts(), 3);
  EXPECT_EQ(platform::IniFile(GlobalVars().HardwareIni).ReadString("Printer", "Status", ""), "0");
}

TEST_F(ReceiptQueueTest, SingleReceiptIsSentAtOnceAndPrinted) {
  UsePrinter(1);
  fiscal.render_at_once = true;
  Start();
  ASSERT_TRUE(processor->AddNewReceipt(Receipt("один")));
  const auto sent = RequestsOf("print_receipt");
  ASSERT_EQ(sent.size(), 1u);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(sent[0]["point_work_id"], printgate::ValueText(rows[0], "id"));
  // The stored document has no point id.
  EXPECT_EQ(json::parse(printgate::ValueText(rows[0], "commands")).count("point_work_id"), 0u);
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 4") == 1; }, 15s));
  EXPECT_EQ(printgate::ValueInt(Rows()[0], "server_work_id"), 100);
}

TEST_F(ReceiptQueueTest, ReceiptIsKeptWhenTheServerDoesNotAnswer) {
  Start();
  // Taken by the server without an answer: kept, under way.
  server.SetFault(sim::FiscalFault::Drop);
  EXPECT_FALSE(processor->AddNewReceipt(Receipt("x")));
  EXPECT_EQ(Count("[status] = 6"), 1u);
  // A refusal keeps it new, for the send pass.
  server.SetFault(sim::FiscalFault::None);
  server.SetHandler([](const json&) { return json{{"rc", 0}, {"msg", "refused"}}; });
  EXPECT_FALSE(processor->AddNewReceipt(Receipt("y")));
  EXPECT_EQ(Count("[status] = 0") + Count("[status] = 6"), 2u);
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Произошла ошибка при отправке чеков [refused]"); }, 15s));
  EXPECT_EQ(Count("[status] IN (0, 6)"), 2u);
}

// Every request that carried the receipt `id`, in order.
std::vector<json> Carrying(const std::vector<json>& requests, const std::string& id) {
  std::vector<json> out;
  for (const auto& r : requests) {
    if (r.value("point_work_id", "") == id) out.push_back(r);
    if (r.contains("receipts") && r["receipts"].is_array())
      for (const auto& e : r["receipts"])
        if (e.value("point_work_id", "") == id) out.push_back(r);
  }
  return out;
}

TEST_F(ReceiptQueueTest, SlowAnswerIsNotSentAgainByTheSendPass) {
  Start();
  // The answer takes longer than a send pass: the pass must leave the row alone.
  server.SetFault(sim::FiscalFault::SlowReply, 3500ms);
  ASSERT_TRUE(processor->AddNewReceipt(Receipt("медленно")));
  server.SetFault(sim::FiscalFault::None);
  ASSERT_NO_FATAL_FAILURE(SendPasses());  // more send passes
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(printgate::ValueInt(rows[0], "status"), 1);
  EXPECT_EQ(Carrying(server.Requests(), printgate::ValueText(rows[0], "id")).size(), 1u);
}

TEST_F(ReceiptQueueTest, UnansweredSendGoesAgainOnlyAfterItsTimeOut) {
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "2500", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  EXPECT_EQ(processor->ResendAfter(), 2500ms);
  server.SetFault(sim::FiscalFault::Drop);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_FALSE(processor->AddNewReceipt(Receipt("потерян ответ")));
  server.SetFault(sim::FiscalFault::None);
  const std::string id = printgate::ValueText(Rows()[0], "id");
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 1") == 1; }, 10s));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_GE(answered - sent, 2500ms);
  const auto carrying = Carrying(server.Requests(), id);
  ASSERT_EQ(carrying.size(), 2u);
  EXPECT_EQ(carrying[1]["type"], "print_receipts_packet");
  EXPECT_TRUE(LogHas("Нет ответа сервера на отправку чека [" + id + "], отправляем повторно"));
}

// The desk's own send of a receipt is never repeated by the send pass while
// it waits for its answer, however long that takes.
TEST_F(ReceiptQueueTest, DesksSendUnderWayIsNeverTakenByTheSendPass) {
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "500", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  // The answer comes long after the resend time-out and after a send pass.
  server.SetFault(sim::FiscalFault::SlowReply, 3500ms);
  ASSERT_TRUE(processor->AddNewReceipt(Receipt("долгий ответ")));
  server.SetFault(sim::FiscalFault::None);
  ASSERT_NO_FATAL_FAILURE(SendPasses());  // another send pass
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(printgate::ValueInt(rows[0], "status"), 1);
  EXPECT_EQ(Carrying(server.Requests(), printgate::ValueText(rows[0], "id")).size(), 1u);
}

// A send that waited for the link behind another request and then had no
// answer counts its resend time-out from its own end, not from the wait.
TEST_F(ReceiptQueueTest, ResendTimeOutCountsFromTheSendNotFromTheWaitForTheLink) {
  std::atomic<bool> in_packet{false};
  server.SetHandler([&](const json& r) {
    if (r.value("type", "") == "print_receipts_packet" && r["receipts"].size() == 1 &&
        r["receipts"][0]["commands"][0]["params"]["str"] == "впереди") {
      in_packet = true;
      std::this_thread::sleep_for(2500ms);  // the send pass holds the link
    }
    return fiscal.Handle(r);
  });
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "1500", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  json packet{{"type", "print_receipts_packet"}, {"receipts", {Receipt("впереди")}}};
  ASSERT_TRUE(processor->AddNewReceiptsPocket(packet));
  ASSERT_TRUE(WaitUntil([&] { return in_packet.load(); }, 10s));
  // The desk's receipt waits for the link, then its request is read and
  // never answered.
  server.SetFault(sim::FiscalFault::Drop);
  EXPECT_FALSE(processor->AddNewReceipt(Receipt("за ним")));
  server.SetFault(sim::FiscalFault::None);
  // The desk's receipt: the one that is not the packet's.
  const std::string ahead = packet["receipts"][0]["point_work_id"];
  const auto desks = Rows("[id] <> '" + ahead + "'");
  ASSERT_EQ(desks.size(), 1u);
  const std::string id = printgate::ValueText(desks[0], "id");
  ASSERT_EQ(Carrying(server.Requests(), id).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Carrying(server.Requests(), id).size() == 2; }, 15s));
  // Timed at the server: the send ended only after the server had read it,
  // so its resend comes at least the whole time-out after that read.
  const auto requests = server.Requests();
  const auto times = server.RequestTimes();
  std::vector<std::chrono::steady_clock::time_point> read_at;
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (!Carrying({requests[i]}, id).empty()) read_at.push_back(times.at(i));
  ASSERT_EQ(read_at.size(), 2u);
  EXPECT_GE(read_at[1] - read_at[0], 1400ms);
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 1") == 2; }, 10s));
}

// The server reads a request, fiscalises the receipt and drops the link
// before answering, and announces nothing: before the receipt goes again
// the queue asks the server for it by its own id, finds it there and never
// sends it a second time.
TEST_F(ReceiptQueueTest, ReceiptTheServerTookWithoutAnsweringIsAskedForNotSentAgain) {
  UsePrinter(1);
  sim::FiscalDesk desk(server, -1ms, std::chrono::hours(1));  // any repeat is a violation
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "300", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  server.SetFault(sim::FiscalFault::HandleThenDrop);
  EXPECT_FALSE(processor->AddNewReceipt(Receipt("принят молча")));
  json packet{{"type", "print_receipts_packet"}, {"receipts", {Receipt("в пакете")}}};
  ASSERT_TRUE(processor->AddNewReceiptsPocket(packet));
  ASSERT_TRUE(desk.WaitReceipts(2, 10s));
  server.SetFault(sim::FiscalFault::None);
  // Found at the server, rendered, printed; never delivered again.
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 4") == 2; }, 20s));
  ASSERT_NO_FATAL_FAILURE(SendPasses());  // more send passes
  EXPECT_EQ(desk.Receipts().size(), 2u);
  EXPECT_TRUE(desk.Resends().empty());
  EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
  const auto asks = RequestsOf("get_receipts");
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(asks[0]["works"][0]["work_id"], 0);
  EXPECT_TRUE(LogHas("уже принят сервером, повторно не отправляется"));
}

// A pass that meets a silent server stops there: the refused receipts still
// due wait for the next pass instead of each waiting out the silence.
TEST_F(ReceiptQueueTest, SendPassStopsAtTheFirstSilence) {
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec(printgate::kReceiptsTableSQL));
    ASSERT_TRUE(db.Exec(printgate::kRefusalsTableSQL));
    for (const char* id : {"R1", "R2", "R3"}) {
      ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, 0)",
                          {std::string(id), Receipt(id).dump()}));
      ASSERT_TRUE(db.Exec("INSERT INTO [refusals] ([id], [count], [msg]) VALUES (?, 1, 'Нет')", {std::string(id)}));
    }
  }
  server.SetFault(sim::FiscalFault::Drop);
  Start();
  auto carrying = [&] {
    std::size_t n = 0;
    for (const char* id : {"R1", "R2", "R3"}) n += Carrying(server.Requests(), id).size();
    return n;
  };
  // One receipt a pass: never more carried than passes begun (the ones
  // ended, and the one under way), however the passes and the looks fall.
  // The next pass goes on with the next one.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::size_t n = carrying();
        const std::uint64_t ended = processor->SendPasses();
        EXPECT_LE(n, ended + 1) << "more than one receipt in a pass";
        return n >= 2;
      },
      60s));
  server.SetFault(sim::FiscalFault::None);
}

// Once the server takes a receipt again, a refused receipt whose wait has
// grown waits no longer than the resend time-out from its last refusal.
TEST_F(ReceiptQueueTest, GrownWaitShortensOnceTheServerTakesAReceipt) {
  std::atomic<bool> refuse{true};
  std::mutex lock;
  std::map<std::string, std::chrono::steady_clock::time_point> taken;
  std::chrono::steady_clock::time_point refused_at;  // the last refusal's answer
  server.SetHandler([&](const json& r) {
    if (refuse && r.value("type", "") != "get_receipts") {
      std::lock_guard g(lock);
      refused_at = std::chrono::steady_clock::now();
      return json{{"rc", 0}, {"msg", "Технические работы"}};
    }
    const json out = fiscal.Handle(r);
    std::lock_guard g(lock);
    if (r.value("type", "") == "print_receipts_packet")
      for (const auto& e : out["receipts"]) taken.emplace(e["fiscal"]["point_work_id"], std::chrono::steady_clock::now());
    if (r.value("type", "") == "print_receipt")
      taken.emplace(out["fiscal"]["point_work_id"], std::chrono::steady_clock::now());
    return out;
  });
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "2000", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  json packet{{"type", "print_receipts_packet"}, {"receipts", {Receipt("ждёт")}}};
  ASSERT_TRUE(processor->AddNewReceiptsPocket(packet));
  const std::string waiting = packet["receipts"][0]["point_work_id"];
  // Refused four times: its next wait is four times the time-out, well
  // apart from the time-out itself. The line comes once the queue has
  // counted the refusal, so the server works again only after it.
  ASSERT_TRUE(WaitUntil([&] { return LogHas("следующая отправка через [8000] мс"); }, 40s));
  EXPECT_TRUE(LogHas("следующая отправка через [4000] мс"));
  refuse = false;
  ASSERT_TRUE(processor->AddNewReceipt(Receipt("принят")));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard g(lock);
        return taken.count(waiting) > 0;
      },
      20s));
  std::lock_guard g(lock);
  // From its last refusal: the 2 s time-out and the next send pass (every
  // 3 s), some 3 to 5 s. The grown wait it replaces never sends it before
  // 8 s, however fast or loaded the machine.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(taken[waiting] - refused_at);
  std::printf("sent again %lld ms after its last refusal\n", static_cast<long long>(waited.count()));
  EXPECT_LT(waited, 8s);
}

TEST_F(ReceiptQueueTest, RowsLeftHeldOrUnderWayByAnEarlierStartAreSent) {
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "3500", 1);
  Insert("HELD1", Receipt("h1").dump(), Stored(TReceiptStatus::Held));
  Insert("HELD2", Receipt("h2").dump(), Stored(TReceiptStatus::Held));
  Insert("AWAY", Receipt("a").dump(), Stored(TReceiptStatus::InFlight));
  const auto started = std::chrono::steady_clock::now();
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  // The held ones go as one packet at the first pass; the one under way waits its time-out.
  ASSERT_TRUE(WaitUntil([&] { return Count("[id] LIKE 'HELD%' AND [status] = 1") == 2; }, 10s));
  const auto first = RequestsOf("print_receipts_packet");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["receipts"].size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return Count("[id] = 'AWAY' AND [status] = 1") == 1; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3500ms);
  for (const char* id : {"HELD1", "HELD2", "AWAY"}) EXPECT_EQ(Carrying(server.Requests(), id).size(), 1u) << id;
  EXPECT_TRUE(LogHas("Найдено [2] чеков незакрытого пакета, отправляем"));
}

TEST_F(ReceiptQueueTest, ReceiptsAreNumberedAndTheNumbersSurviveAClearOut) {
  Start(false);
  json sale = Receipt("s");
  sale["commands"].push_back({{"func", "OpenCheck"}, {"params", {{"type", 3}}}});
  sale["commands"].push_back({{"func", "RegisterOperation"}, {"params", {{"price", 12.5}, {"quantity", 2}}}});
  sale["commands"].push_back({{"func", "RegisterOperation"}, {"params", {{"price", 0.1}, {"quantity", 3}}}});
  EXPECT_EQ(processor->LastDoc()->Number, 0);
  ASSERT_TRUE(processor->StoreReceipt(sale, TReceiptStatus::Held));
  ASSERT_TRUE(processor->StoreReceipt(Receipt("t"), TReceiptStatus::Held));
  const auto last = processor->LastDoc();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Number, 2);
  EXPECT_EQ(last->Operation, 0);
  {
    TReceiptDB db(db_file);
    const auto first = db.Select("SELECT [amount], [operation] FROM [doc_counter] WHERE [doc_number] = 1");
    ASSERT_TRUE(first && first->size() == 1);
    EXPECT_EQ(std::get<double>(first->front().at("amount")), 25.3);
    EXPECT_EQ(printgate::ValueInt(first->front(), "operation"), 3);
    // Old rows go at the next start; numbering goes on from the last.
    ASSERT_TRUE(db.Exec("UPDATE [receipts] SET [date_insert] = '2000-01-01 10:00:00', [status] = 4"));
    ASSERT_TRUE(db.Exec("UPDATE [doc_counter] SET [date_insert] = '2000-01-01 10:00:00'"));
  }
  processor.reset();
  client.reset();
  Start(false);
  EXPECT_EQ(Rows().size(), 0u);
  EXPECT_EQ(processor->LastDoc()->Number, 2);
  ASSERT_TRUE(processor->StoreReceipt(Receipt("u"), TReceiptStatus::Held));
  EXPECT_EQ(processor->LastDoc()->Number, 3);
}

TEST_F(ReceiptQueueTest, InvalidRowsAreMarkedWithTheirLogLines) {
  struct Case {
    std::string id, commands;
    int status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {" ", Receipt("a").dump(), 0, "Нет GUID чека"},
      {"A1", "not json", 0, "Нет данных чека"},
      {"A2", R"({"type":"print_receipt"})", 0, "Нет данных чека"},
      {"A3", R"({"type":"other","commands":[]})", 0, "Нет данных чека"},
  };
  for (const auto& c : cases) Insert(c.id, c.commands, c.status);
  Insert("A4", Receipt("ok").dump(), 2);  // processed without a work id
  Start();
  // The fetch pass runs six seconds after the start.
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = -1") == 5; }, 30s));
  for (const auto& r : Rows("[id] <> 'A4'")) {
    const auto& c = cases[static_cast<std::size_t>(printgate::ValueInt(r, "rowid") - 1)];
    EXPECT_TRUE(LogHas(std::string("Не корректная запись чека [") + c.reason + "] Строка [" +
                       std::to_string(printgate::ValueInt(r, "rowid")) + "]"))
        << c.commands;
  }
  // The packet went out empty; the fetch of the bad row asked for nothing.
  ASSERT_FALSE(RequestsOf("print_receipts_packet").empty());
  EXPECT_TRUE(RequestsOf("print_receipts_packet")[0]["receipts"].empty());
  EXPECT_TRUE(RequestsOf("get_receipts").empty());
}

TEST_F(ReceiptQueueTest, PrintingHonoursAgeAndMaxPrintCount) {
  struct Case {
    const char* id;
    const char* inserted;
    int print_count;
    bool printed;
    const char* rendered = nullptr;  // the server's result, when there is one
  };
  SetSetting("PrintgateMaxPrintCount", "2");
  const std::vector<Case> cases = {
      {"FRESH", "+0 seconds", 0, true},
      {"OLD70", "-70 seconds", 0, false},
      {"TRIEDONCE", "+0 seconds", 1, true},
      {"TRIEDTWICE", "+0 seconds", 2, false},
      // Rendered five minutes after it was queued: printed when it comes.
      {"LATE", "-300 seconds", 0, true, "+0 seconds"},
      {"LATEOLD", "-300 seconds", 0, false, "-70 seconds"},
  };
  for (const auto& c : cases) {
    TReceiptDB db(db_file);
    if (!db.TableExists("receipts")) {
      ASSERT_TRUE(db.Exec(printgate::kReceiptsTableSQL));
    }
    ASSERT_TRUE(db.Exec(
        "INSERT INTO [receipts] ([id], [commands], [status], [raw_receipt], [raw_length], [print_count], [date_insert], "
        "[date_result]) VALUES (?, '{}', 3, ?, 2, ?, datetime('now', ?), datetime('now', ?))",
        {c.id, printgate::TBlob{std::string(c.id) + "\n"}, static_cast<std::int64_t>(c.print_count), c.inserted,
         c.rendered ? TValue(std::string(c.rendered)) : TValue(nullptr)}));
  }
  UsePrinter(3);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 4") == 3; }, 15s));
  // The one whose time passed unprinted is named in the log.
  EXPECT_TRUE(LogHas("Чек не напечатан, время печати истекло [LATEOLD]"));
  ASSERT_NO_FATAL_FAILURE(PrintPasses());  // more print passes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Count(std::string("[status] = 4 AND [id] = '") + c.id + "'"), c.printed ? 1u : 0u);
    const auto lines = printer.Lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), c.id) != lines.end(), c.printed);
  }
}

TEST_F(ReceiptQueueTest, FailedPrintCountsAgainstMaxPrintCount) {
  Insert("SILENT", "{}", 3, ", [raw_receipt], [raw_length]", {printgate::TBlob{"x\n"}, std::int64_t{2}});
  UsePrinter(1);
  printer.SetSilent(true);
  Start();
  // A silent printer is never ready: nothing is tried, the status says so.
  ASSERT_TRUE(WaitUntil([&] {
    return platform::IniFile(GlobalVars().HardwareIni).ReadString("Printer", "Status", "") == "4";
  }, 5s));
  EXPECT_EQ(printgate::ValueInt(Rows()[0], "print_count"), 0);
  EXPECT_TRUE(LogHas("Принтер не готов [Принтер не отвечает]"));
}

TEST_F(ReceiptQueueTest, PushedReceiptAndEmptyFetchReplies) {
  UsePrinter(7);
  Insert("P1", Receipt("a").dump(), 0);
  Insert("P2", Receipt("b").dump(), 2, ", [server_work_id]", {std::int64_t{55}});
  server.SetHandler([this](const json& r) {
    if (r["type"] == "get_receipts")  // a rendered receipt without bytes puts the row back to 1
      return json{{"rc", 1}, {"receipts", {{{"point_work_id", "P2"}, {"work_id", 55}, {"raw_len", 0}}}}};
    return fiscal.Handle(r);
  });
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Count("[id] = 'P2' AND [status] = 1") == 1; }, 15s));
  const auto fetch = RequestsOf("get_receipts");
  ASSERT_FALSE(fetch.empty());
  EXPECT_EQ(fetch[0]["receipt_format"], "star");
  EXPECT_EQ(fetch[0]["printer_model"], "star");
  EXPECT_EQ(fetch[0]["works"], json::parse(R"([{"point_work_id":"P2","work_id":55}])"));
  // Star packets carry 48 symbols.
  ASSERT_TRUE(WaitUntil([&] { return !RequestsOf("print_receipts_packet").empty(); }, 15s));
  EXPECT_EQ(RequestsOf("print_receipts_packet")[0]["receipts"][0]["max_symbols"], 48);
  // A pushed rendered receipt is stored whatever the row's state.
  const std::string bytes = "PUSHED\n";
  ASSERT_TRUE(server.Push(json{{"type", "fiscal_receipt"}, {"rc", 1}, {"point_work_id", "P1"}, {"work_id", 9},
                                {"raw_len", bytes.size()}, {"raw_base64", Base64(bytes)}, {"receipt_format", "star"}}));
  ASSERT_TRUE(WaitUntil([&] { return Count("[id] = 'P1' AND [status] IN (3, 4) AND [raw_type] = 'star'") == 1; }, 15s));
  EXPECT_EQ(printgate::ValueInt(Rows("[id] = 'P1'")[0], "server_work_id"), 9);
}

TEST_F(ReceiptQueueTest, FetchWithoutPrinterCarriesNoModel) {
  Insert("N1", Receipt("a").dump(), 2, ", [server_work_id]", {std::int64_t{5}});
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !RequestsOf("get_receipts").empty(); }, 15s));
  EXPECT_EQ(RequestsOf("get_receipts")[0].count("printer_model"), 0u);
  EXPECT_EQ(RequestsOf("get_receipts")[0]["receipt_format"], "rtf");
}

// Old rows go at start only when the server has their receipts; a receipt
// that never reached it stays, however old, with its number, and is named
// in the log.
TEST_F(ReceiptQueueTest, OldRowsAreClearedAtStartOnlyWhenDelivered) {
  struct Case {
    const char* id;
    int status;
    const char* age;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"OLD4", 4, "-5000 day", false},    {"DAY15", 4, "-15 day", false},  {"DAY13", 4, "-13 day", true},
      {"OLD1", 1, "-15 day", false},      {"OLD2", 2, "-15 day", false},   {"OLD3", 3, "-15 day", false},
      {"NEW0", 0, "-15 day", true},       {"HELD5", Stored(TReceiptStatus::Held), "-15 day", true},
      {"AWAY6", Stored(TReceiptStatus::InFlight), "-15 day", true},
      {"GIVENUP", Stored(TReceiptStatus::GivenUp), "-15 day", true}, {"BAD", -1, "-15 day", true},
  };
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec(printgate::kReceiptsTableSQL));
    ASSERT_TRUE(db.Exec(printgate::kDocCounterTableSQL));
    for (const auto& c : cases) {
      ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status], [date_insert]) VALUES (?, ?, ?, "
                          "datetime('now', ?))",
                          {std::string(c.id), Receipt(c.id).dump(), std::int64_t{c.status}, std::string(c.age)}));
      ASSERT_TRUE(db.Exec("INSERT INTO [doc_counter] ([id], [date_insert]) VALUES (?, datetime('now', ?))",
                          {std::string(c.id), std::string(c.age)}));
    }
  }
  server.SetFault(sim::FiscalFault::StallGreeting);  // nothing moves meanwhile
  Start(false);
  std::set<std::string> rows, numbers;
  for (const auto& r : Rows()) rows.insert(printgate::ValueText(r, "id"));
  {
    TReceiptDB db(db_file);
    const auto counted = db.Select("SELECT [id] FROM [doc_counter]");
    ASSERT_TRUE(counted);
    for (const auto& n : *counted) numbers.insert(printgate::ValueText(n, "id"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(rows.count(c.id), c.kept ? 1u : 0u);
    EXPECT_EQ(numbers.count(c.id), c.kept ? 1u : 0u);
  }
  EXPECT_TRUE(LogHas("Произведена очистка чеков старше [14] дней. Удалено [5] записей"));
  EXPECT_TRUE(LogHas("Не удалено [5] чеков старше [14] дней, не принятых сервером: NEW0 (0), HELD5 (5), AWAY6 (6), "
                     "GIVENUP (-2), BAD (-1)"));
  processor.reset();
  client.reset();
  server.SetFault(sim::FiscalFault::None);
}

TEST_F(ReceiptQueueTest, DamagedFileIsSetAsideWithItsUnsentReceipts) {
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec("PRAGMA page_size = 4096"));
    ASSERT_TRUE(db.Exec(printgate::kReceiptsTableSQL));
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, ?)",
                          {"KEEP" + std::to_string(i), Receipt("k").dump(), std::int64_t{i}}));
    ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES ('DONE', '{}', 4)"));
    // Refused twice, once after a send without an answer: never told as
    // refused, since the server may have it.
    ASSERT_TRUE(db.Exec(printgate::kDocCounterTableSQL));
    ASSERT_TRUE(db.Exec(printgate::kRefusalsTableSQL));
    ASSERT_TRUE(db.Exec("INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES ('KEEP0', 5, 1)"));
    ASSERT_TRUE(db.Exec("INSERT INTO [refusals] ([id], [count], [msg], [reported], [unanswered]) "
                        "VALUES ('KEEP0', 2, 'Нет', 0, 1)"));
    ASSERT_TRUE(db.Exec("CREATE TABLE [junk] ([v] BLOB)"));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(db.Exec("INSERT INTO [junk] VALUES (randomblob(3000))"));
  }
  int junk_root = 0;
  {
    TReceiptDB db(db_file);
    junk_root = static_cast<int>(
        printgate::ValueInt(db.Select("SELECT [rootpage] FROM sqlite_master WHERE [name] = 'junk'")->front(), "rootpage"));
  }
  {
    // Overwrite the junk table's pages.
    std::fstream f(db_file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(junk_root - 1) * 4096);
    const std::string garbage(4096 * 20, '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  server.SetFault(sim::FiscalFault::StallReply);
  Start(false);
  ASSERT_TRUE(WaitUntil([] { return LogHas("База данных успешно пересоздана"); }, 10s));
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(GlobalVars().DatabasePath))
    if (e.path().filename().string().rfind("Printgate.db.", 0) == 0 && e.path().extension() == ".bad") aside = true;
  EXPECT_TRUE(aside);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(printgate::ValueText(rows[static_cast<std::size_t>(i)], "id"), "KEEP" + std::to_string(i));
    EXPECT_EQ(printgate::ValueInt(rows[static_cast<std::size_t>(i)], "status"), i);
  }
  TReceiptDB check(db_file);
  EXPECT_TRUE(check.IntegrityOK());
  const auto refusals = check.Select("SELECT [count], [unanswered] FROM [refusals] WHERE [id] = 'KEEP0'");
  ASSERT_TRUE(refusals && refusals->size() == 1u);
  EXPECT_EQ(printgate::ValueInt(refusals->front(), "count"), 2);
  EXPECT_EQ(printgate::ValueInt(refusals->front(), "unanswered"), 1);
  EXPECT_TRUE(processor->PendingRefusals().empty());
  processor.reset();
  client.reset();
  server.SetFault(sim::FiscalFault::None);
}

TEST_F(ReceiptQueueTest, FileThatIsNotADatabaseIsReplaced) {
  std::ofstream(db_file, std::ios::binary) << std::string(8192, 'Z');
  Start(false);
  EXPECT_TRUE(LogHas("База данных успешно пересоздана"));
  TReceiptDB check(db_file);
  EXPECT_TRUE(check.TableExists("receipts"));
}

TEST_F(ReceiptQueueTest, NonFiscalItemLineIsRightAligned) {
  UsePrinter(3);
  Start(false);
  ASSERT_TRUE(WaitUntil([&] { return printer.Received().size() >= 7; }, 15s));
  const json doc{{"commands",
                  {{{"func", "RegisterOperation"}, {"params", {{"name", "  Услуга "}, {"price", 45.5}, {"quantity", 2}}}},
                   {{"func", " printString "}, {"params", {{"str", "Спасибо"}, {"bold", true}}}},
                   {{"func", "CutPaper"}}}}};
  ASSERT_TRUE(processor->PrintNonFiscal(doc));
  ASSERT_TRUE(printer.WaitFor([](const std::string& r) { return r.find("\x1B\x69") != std::string::npos; }, 5s));
  const auto lines = printer.Lines();
  const auto at = std::find(lines.begin(), lines.end(), "Услуга");
  ASSERT_NE(at, lines.end());
  ASSERT_LT(at + 2, lines.end());
  EXPECT_EQ(*(at + 1), std::string(28, ' ') + "2.000 * 45.50 =91.00");
  EXPECT_EQ(*(at + 2), "Спасибо");
}

// A result never moves a row back: whatever answer comes late, a processed,
// rendered or printed row stays where it is.
TEST_F(ReceiptQueueTest, ResultsNeverMoveARowBack) {
  Start();
  const std::string rendered = Base64("ЧЕК");
  auto push = [&](const std::string& id, bool bytes) {
    json m{{"type", "fiscal_receipt"}, {"rc", 1}, {"point_work_id", id}, {"work_id", 900}, {"receipt_format", "epos"}};
    m["raw_len"] = bytes ? 3 : 0;
    m["raw_base64"] = bytes ? rendered : "";
    processor->OnServerRequest(m);
  };
  struct Case {
    const char* name;
    int start;
    std::function<void(const std::string& id)> result;
    std::set<std::int64_t> after;
  };
  const std::vector<Case> cases = {
      {"rendered receipt pushed for a printed row", 4, [&](const std::string& id) { push(id, true); }, {4}},
      {"receipt without bytes pushed for a rendered row", 3, [&](const std::string& id) { push(id, false); }, {3}},
      {"receipt without bytes pushed for a processed row", 2, [&](const std::string& id) { push(id, false); }, {2, 3}},
      {"processed push for a printed row", 4,
       [&](const std::string& id) {
         processor->OnServerRequest(json{{"type", "processed_receipts"},
                                         {"rc", 1},
                                         {"works", {{{"work_id", 901}, {"point_work_id", id}}}}});
       },
       {4}},
      // Moves that are due still happen.
      {"rendered receipt pushed for a row under way", Stored(TReceiptStatus::InFlight),
       [&](const std::string& id) { push(id, true); }, {3}},
      {"processed push for an accepted row", 1,
       [&](const std::string& id) {
         processor->OnServerRequest(json{{"type", "processed_receipts"},
                                         {"rc", 1},
                                         {"works", {{{"work_id", 902}, {"point_work_id", id}}}}});
       },
       {2, 3}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ROW" + std::to_string(++n);
    Insert(id, Receipt(c.name).dump(), c.start, ", [server_work_id], [print_count]", {std::int64_t{500}, std::int64_t{1}});
    c.result(id);
    const auto rows = Rows("[id] = '" + id + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(c.after.count(printgate::ValueInt(rows[0], "status"))) << printgate::ValueInt(rows[0], "status");
  }

  // The answer to a send comes after the server's push moved the row on.
  const auto id = processor->StoreReceipt(Receipt("поздний ответ"), TReceiptStatus::InFlight);
  ASSERT_TRUE(id);
  server.SetHandler([&](const json& r) {
    TReceiptDB side(db_file);
    EXPECT_TRUE(side.Exec("UPDATE [receipts] SET [status] = 2, [server_work_id] = 903 WHERE [id] = ?", {*id}));
    return json{{"rc", 1}, {"fiscal", {{"point_work_id", r.value("point_work_id", "")}, {"work_id", 903}}}};
  });
  EXPECT_TRUE(processor->SendStored(*id, Receipt("поздний ответ")));
  server.SetHandler([this](const json& r) { return fiscal.Handle(r); });
  const auto rows = Rows("[id] = '" + *id + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(printgate::ValueInt(rows[0], "status"), 1);
}

// A stored receipt goes as it was stored: a document changed since its close
// is not written over it; only a cut, a line or a copy's address appended is.
TEST_F(ReceiptQueueTest, HeldReceiptIsReleasedAsStoredUnlessOnlyHarmlessCommandsFollow) {
  Start(false);
  json sale = Receipt("продажа");
  sale["commands"].push_back({{"func", "RegisterOperation"}, {"params", {{"name", "Связь"}, {"price", 21.0}, {"quantity", 1.0}}}});
  sale["commands"].push_back({{"func", "CloseCheck"}, {"params", {{"amount", 21.0}}}});
  json cut = sale;
  cut["commands"].push_back({{"func", "CutPaper"}});
  json more = sale;
  more["commands"].push_back({{"func", "RegisterOperation"}, {"params", {{"name", "Ещё"}, {"price", 5.0}, {"quantity", 1.0}}}});
  json retitled = sale;
  retitled["max_symbols"] = 32;
  struct Case {
    const char* name;
    json released;
    json stored_after;
  };
  const std::vector<Case> cases = {
      {"emptied", json::object(), sale},
      {"an item added", more, sale},
      {"another width", retitled, sale},
      {"a cut appended", cut, cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = processor->StoreReceipt(sale, TReceiptStatus::Held);
    ASSERT_TRUE(id);
    ASSERT_TRUE(processor->ReleaseHeld({{*id, c.released}}));
    const auto rows = Rows("[id] = '" + *id + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(printgate::ValueInt(rows[0], "status"), Stored(TReceiptStatus::Held));
    EXPECT_EQ(json::parse(printgate::ValueText(rows[0], "commands")), c.stored_after);
  }
}

// A receipt the server refuses is never given up: it goes again alone,
// after a wait that grows with each refusal, until the server takes it,
// once. Its neighbour in the refused packet goes on at once. Meanwhile it
// counts as a receipt, and is handed out once to be told.
TEST_F(ReceiptQueueTest, RefusedReceiptGoesAgainWithAGrowingWaitUntilTheServerTakesIt) {
  auto bad = [](const json& doc) { return doc.dump().find("плохой") != std::string::npos; };
  std::mutex lock;
  std::map<std::string, int> deliveries;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times;
  server.SetHandler([&](const json& r) {
    if (r.value("type", "") == "print_receipts_packet") {
      bool refuse = false;
      for (const auto& d : r["receipts"]) {
        std::lock_guard g(lock);
        const std::string id = d.value("point_work_id", "");
        times[id].push_back(std::chrono::steady_clock::now());
        refuse = refuse || (bad(d) && ++deliveries[id] <= 3);
      }
      if (refuse) return json{{"rc", 0}, {"msg", "Технические работы"}};
    }
    return fiscal.Handle(r);
  });
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "1000", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  json packet{{"type", "print_receipts_packet"}, {"receipts", {Receipt("хороший"), Receipt("плохой")}}};
  ASSERT_TRUE(processor->AddNewReceiptsPocket(packet));
  const std::string good_id = packet["receipts"][0]["point_work_id"], bad_id = packet["receipts"][1]["point_work_id"];
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard g(lock);
        return deliveries[bad_id] >= 3;
      },
      30s));
  // Refused three times: still in the queue, a receipt, told once.
  EXPECT_NE(printgate::ValueInt(Rows("[id] = '" + bad_id + "'")[0], "status"), Stored(TReceiptStatus::GivenUp));
  const auto last = processor->LastDoc();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Number, 2);
  EXPECT_TRUE(last->Receipt);
  const auto told = processor->PendingRefusals();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Id, bad_id);
  EXPECT_EQ(told[0].Number, 2);
  EXPECT_EQ(told[0].Msg, "Технические работы");
  ASSERT_TRUE(processor->RefusalTold(bad_id));
  EXPECT_TRUE(processor->PendingRefusals().empty());
  // The server takes it at the fourth send, and it stops there.
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 1") == 2; }, 30s));
  ASSERT_NO_FATAL_FAILURE(SendPasses());  // more send passes
  {
    std::lock_guard g(lock);
    ASSERT_EQ(times[bad_id].size(), 4u);
    EXPECT_EQ(times[good_id].size(), 2u);  // with the refused packet, then alone
    // Refused alone, it waits the resend time-out, then twice that.
    EXPECT_GE(times[bad_id][2] - times[bad_id][1], 1000ms);
    EXPECT_GE(times[bad_id][3] - times[bad_id][2], 2000ms);
  }
  EXPECT_TRUE(LogHas("Сервер не принял чек [" + bad_id +
                     "] [Технические работы], попытка [3], следующая отправка через [2000] мс"));
  std::lock_guard g(fiscal.lock);
  EXPECT_EQ(fiscal.works.count(bad_id), 1u);
}

// The wait before the next send of a refused receipt: none after the first
// refusal, then the resend time-out doubling up to eight times it, and
// never beyond ten minutes; with the default of 180 s, 3, 6, 10, 10 minutes.
TEST_F(ReceiptQueueTest, RefusedReceiptWaitsGrowUpToACap) {
  struct Case {
    const char* resend_after;
    std::vector<std::pair<int, std::chrono::milliseconds>> waits;
  };
  const std::vector<Case> cases = {
      {"", {{0, 0ms}, {1, 0ms}, {2, 180s}, {3, 360s}, {4, 600s}, {5, 600s}, {1000, 600s}}},
      {"100", {{1, 0ms}, {2, 100ms}, {3, 200ms}, {4, 400ms}, {5, 800ms}, {6, 800ms}, {60, 800ms}}},
      // Around the cap: never beyond it, and never below the time-out itself.
      {"300000", {{2, 300s}, {3, 600s}, {4, 600s}}},
      {"600000", {{2, 600s}, {5, 600s}}},
      {"700000", {{2, 700s}, {3, 700s}, {9, 700s}}},
      {"1200000", {{2, 1200s}, {3, 1200s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("resend after ") + c.resend_after);
    if (*c.resend_after)
      ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", c.resend_after, 1);
    else
      ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
    Start(false);
    for (const auto& [refusals, wait] : c.waits) EXPECT_EQ(processor->RetryInterval(refusals), wait) << refusals;
    processor.reset();
    client.reset();
  }
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
}

// A receipt an earlier form of the queue gave up after refusals (-2) was
// answered to the desk as no receipt, so its payment may have been taken
// again on a new one: it is held, never sent, whatever the server does, and
// handed out to be told once; it still answers as no receipt.
TEST_F(ReceiptQueueTest, ReceiptGivenUpByAnEarlierQueueIsHeldAndNeverSent) {
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec(printgate::kReceiptsTableSQL));
    ASSERT_TRUE(db.Exec(printgate::kDocCounterTableSQL));
    ASSERT_TRUE(
        db.Exec("CREATE TABLE [refusals] ([id] VARCHAR(36) NOT NULL PRIMARY KEY, [count] INT NOT "
                "NULL DEFAULT 0, [msg] TEXT, [reported] INT NOT NULL DEFAULT 0)"));
    for (const char* id : {"TOLD", "UNTOLD", "NOROW"}) {
      ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, -2)",
                          {std::string(id), Receipt(id).dump()}));
      ASSERT_TRUE(db.Exec("INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES (?, 10.5, 1)", {std::string(id)}));
    }
    ASSERT_TRUE(db.Exec("INSERT INTO [refusals] ([id], [count], [msg], [reported]) VALUES ('TOLD', 3, 'Нет', 1), "
                        "('UNTOLD', 3, 'Нет', 0)"));
  }
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "100", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  EXPECT_TRUE(LogHas("Найдено [3] чеков, отклонённых сервером и не отправленных прежней версией; чеки не отправляются"));
  // The last number answers as no receipt, as it did.
  const auto last = processor->LastDoc();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Number, 3);
  EXPECT_FALSE(last->Receipt);
  const auto untold = processor->PendingGivenUp();
  ASSERT_EQ(untold.size(), 2u);
  EXPECT_EQ(untold[0].Id, "UNTOLD");
  EXPECT_EQ(untold[0].Number, 2);
  EXPECT_EQ(untold[0].Msg, "Нет");
  EXPECT_EQ(untold[1].Id, "NOROW");
  for (const auto& g : untold) ASSERT_TRUE(processor->RefusalTold(g.Id));
  EXPECT_TRUE(processor->PendingGivenUp().empty());
  EXPECT_TRUE(processor->PendingRefusals().empty());
  const auto unsent = processor->Unsent();
  ASSERT_TRUE(unsent);
  EXPECT_EQ(unsent->Count, 0);
  ASSERT_EQ(unsent->GivenUp.size(), 3u);
  EXPECT_DOUBLE_EQ(unsent->GivenUp[0].Amount, 10.5);
  // A new receipt goes past them; they never go, not even when the server
  // announces other receipts or a clear-out runs at the next start.
  ASSERT_TRUE(processor->AddNewReceipt(Receipt("новый")));
  ASSERT_NO_FATAL_FAILURE(SendPasses());  // more send passes
  processor.reset();
  client.reset();
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec("UPDATE [receipts] SET [date_insert] = '2000-01-01 10:00:00'"));
  }
  Start();
  ASSERT_NO_FATAL_FAILURE(SendPasses());
  for (const char* id : {"TOLD", "UNTOLD", "NOROW"}) {
    EXPECT_TRUE(Carrying(server.Requests(), id).empty()) << id;
    EXPECT_EQ(Count(std::string("[id] = '") + id + "' AND [status] = -2"), 1u) << id;
  }
  std::lock_guard g(fiscal.lock);
  EXPECT_EQ(fiscal.works.size(), 1u);
}

// A receipt the server lists in its answer is taken, even when the result
// it carries cannot be stored: it stays under way, never counted refused.
TEST_F(ReceiptQueueTest, ListedReceiptWithAnUnreadableResultIsNoRefusal) {
  std::mutex lock;
  std::map<std::string, int> deliveries;
  server.SetHandler([&](const json& r) {
    if (r.value("type", "") != "print_receipts_packet") return fiscal.Handle(r);
    json out{{"rc", 1}, {"receipts", json::array()}};
    std::lock_guard g(lock);
    for (const auto& d : r["receipts"]) {
      const std::string id = d.value("point_work_id", "");
      ++deliveries[id];
      out["receipts"].push_back(
          {{"fiscal", {{"point_work_id", id}, {"work_id", 700}}}, {"receipt", {{"raw_len", 3}, {"raw_base64", "@@@@"}}}});
    }
    return out;
  });
  Start();
  json packet{{"type", "print_receipts_packet"}, {"receipts", {Receipt("нечитаемый ответ")}}};
  ASSERT_TRUE(processor->AddNewReceiptsPocket(packet));
  const std::string id = packet["receipts"][0]["point_work_id"];
  ASSERT_TRUE(WaitUntil([&] { return LogHas("[TReceiptProcessor.SendNewReceipts] [Invalid Base64 text]"); }, 30s));
  // A refusal would send it again within a pass or two.
  EXPECT_FALSE(WaitUntil(
      [&] {
        std::lock_guard g(lock);
        return deliveries[id] > 1;
      },
      8s));
  EXPECT_FALSE(LogHas("Сервер не принял чек [" + id + "]"));
  EXPECT_EQ(printgate::ValueInt(Rows("[id] = '" + id + "'")[0], "status"), Stored(TReceiptStatus::InFlight));
  EXPECT_TRUE(processor->PendingRefusals().empty());
}

// An answer that leaves a receipt out says nothing of it: the receipt stays
// under way and goes again after each resend time-out, however often it is
// left out, and is never taken for refused.
TEST_F(ReceiptQueueTest, ReceiptLeftOutOfTheAnswerIsNoRefusal) {
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> sends;
  std::atomic<bool> omit{true};
  server.SetHandler([&](const json& r) {
    if (r.value("type", "") == "print_receipts_packet" && omit) {
      std::lock_guard g(lock);
      sends.push_back(std::chrono::steady_clock::now());
      return json{{"rc", 1}, {"receipts", json::array()}};
    }
    return fiscal.Handle(r);
  });
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "2000", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  json packet{{"type", "print_receipts_packet"}, {"receipts", {Receipt("пропущен")}}};
  ASSERT_TRUE(processor->AddNewReceiptsPocket(packet));
  const std::string id = packet["receipts"][0]["point_work_id"];
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard g(lock);
        return sends.size() >= 5;
      },
      60s));
  omit = false;
  {
    std::lock_guard g(lock);
    for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_GE(sends[i] - sends[i - 1], 1500ms) << i;
  }
  EXPECT_EQ(Count("[status] = " + StatusSQL(TReceiptStatus::GivenUp)), 0u);
  EXPECT_FALSE(LogHas("Сервер не принял чек [" + id + "]"));
  EXPECT_TRUE(LogHas("Чек [" + id + "] не указан в ответе сервера, ждёт повторной отправки"));
  EXPECT_TRUE(processor->PendingRefusals().empty());
  const auto last = processor->LastDoc();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Number, 1);
  EXPECT_TRUE(last->Receipt);
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 1") == 1; }, 20s));
}

// A refusal of a receipt a send of which had no answer may be the server's
// answer to a repeat of a receipt it has: however often it comes, the
// receipt is never refused for good and goes again after each resend
// time-out, both when the answer was lost and when an earlier start left
// the receipt under way.
TEST_F(ReceiptQueueTest, RefusedRepeatOfAnUnansweredSendIsKept) {
  std::mutex lock;
  std::map<std::string, int> refusals;
  std::atomic<bool> refuse{true};
  server.SetHandler([&](const json& r) {
    if (r.value("type", "") == "print_receipts_packet" && refuse) {
      std::lock_guard g(lock);
      for (const auto& d : r["receipts"]) ++refusals[d.value("point_work_id", "")];
      return json{{"rc", 0}, {"msg", "Повтор point_work_id"}};
    }
    return fiscal.Handle(r);
  });
  Insert("AWAY", Receipt("с прошлого запуска").dump(), Stored(TReceiptStatus::InFlight));
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "1500", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  server.SetFault(sim::FiscalFault::Drop);
  EXPECT_FALSE(processor->AddNewReceipt(Receipt("ответ потерян")));
  server.SetFault(sim::FiscalFault::None);
  const std::string lost = printgate::ValueText(Rows("[id] <> 'AWAY'").at(0), "id");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard g(lock);
        return refusals[lost] > 3 && refusals["AWAY"] > 3;
      },
      60s));
  refuse = false;
  EXPECT_EQ(Count("[status] = " + StatusSQL(TReceiptStatus::GivenUp)), 0u);
  EXPECT_FALSE(LogHas("чек больше не отправляется"));
  EXPECT_TRUE(LogHas("Сервер не принял чек [" + lost +
                     "] [Повтор point_work_id], попытка [3]; чек уже отправлялся без ответа"));
  EXPECT_TRUE(processor->PendingRefusals().empty());
  const auto last = processor->LastDoc();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Number, 1);
  EXPECT_TRUE(last->Receipt);
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 1") == 2; }, 20s));
}

// Requests of `type` that name the receipt `id` among their works.
std::size_t Questions(const std::vector<json>& requests, const std::string& id) {
  std::size_t n = 0;
  for (const auto& r : requests)
    if (r.value("type", "") == "get_receipts" && r.contains("works"))
      for (const auto& w : r["works"])
        if (w.value("point_work_id", "") == id) ++n;
  return n;
}

// A server that knows receipt jobs by their positive work ids only refuses
// every question about a receipt sent without an answer. Refused twice
// while it answers a question in its own form, the question is given up
// and the receipt goes again: a receipt the server never did is fiscalised
// by the repeat, one it did is answered from its record; either way once.
TEST_F(ReceiptQueueTest, QuestionAStrictServerRefusesIsGivenUpAndTheReceiptGoesAgain) {
  struct Case {
    const char* name;
    sim::FiscalFault fault;
    bool done_before;  // the server fiscalised it before dropping the link
  };
  for (const Case& c : {Case{"read, not done", sim::FiscalFault::Drop, false},
                        Case{"done, not answered", sim::FiscalFault::HandleThenDrop, true}}) {
    SCOPED_TRACE(c.name);
    processor.reset();
    client.reset();
    std::filesystem::remove(db_file);
    sim::FiscalServer strict_server{sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77}};
    UseFiscalServer({"127.0.0.1"}, strict_server.MainPort(), strict_server.NotifyPort());
    sim::FiscalDesk desk(strict_server, -1ms, 250ms);  // announces nothing
    desk.SetStrict(true);
    ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "300", 1);
    client = std::make_unique<TTCPClient>();
    processor = std::make_unique<TReceiptProcessor>(
        client.get(), [] { return std::make_unique<printgate::TTerminalPort>(); }, [](std::chrono::milliseconds) {});
    ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
    ASSERT_TRUE(strict_server.WaitNotifyClient(5s));
    ASSERT_TRUE(processor->AddNewReceipt(Receipt("принят")));
    strict_server.SetFault(c.fault);
    EXPECT_FALSE(processor->AddNewReceipt(Receipt("без ответа")));
    strict_server.SetFault(sim::FiscalFault::None);
    const std::string id = printgate::ValueText(Rows().back(), "id");
    EXPECT_EQ(desk.Receipts().size(), c.done_before ? 2u : 1u);
    ASSERT_TRUE(WaitUntil([&] { return Count("[id] = '" + id + "' AND [status] = 1") == 1; }, 30s));
    ASSERT_NO_FATAL_FAILURE(SendPasses());  // more send passes
    EXPECT_EQ(desk.Receipts().size(), 2u);
    EXPECT_EQ(Carrying(strict_server.Requests(), id).size(), 2u);
    EXPECT_EQ(desk.Resends(), c.done_before ? std::vector<std::string>{id} : std::vector<std::string>{});
    EXPECT_EQ(Questions(strict_server.Requests(), id), static_cast<std::size_t>(printgate::kAskTries));
    EXPECT_TRUE(LogHas("Сервер не ответил на запрос состояния чека [" + id + "], чек отправляется повторно"));
    EXPECT_TRUE(strict_server.Violations().empty()) << strict_server.Violations().front();
    EXPECT_EQ(processor->Tracked(), 0u);
    processor.reset();
    client.reset();
  }
}

// While the server refuses everything (maintenance), a refused question
// counts for nothing: the receipt is asked for again and again, never sent
// blind, and once the server works it is found there and not repeated.
TEST_F(ReceiptQueueTest, QuestionRefusedUnderMaintenanceIsAskedAgainNotGivenUp) {
  sim::FiscalDesk desk(server, -1ms, std::chrono::hours(1));  // any repeat is a violation
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "300", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  ASSERT_TRUE(processor->AddNewReceipt(Receipt("принят")));
  server.SetFault(sim::FiscalFault::HandleThenDrop);
  EXPECT_FALSE(processor->AddNewReceipt(Receipt("без ответа")));
  server.SetFault(sim::FiscalFault::None);
  desk.SetRefusal("Технические работы");
  const std::string id = printgate::ValueText(Rows().back(), "id");
  ASSERT_TRUE(WaitUntil([&] { return Questions(server.Requests(), id) > printgate::kAskTries; }, 30s));
  desk.SetRefusal(std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return Count("[id] = '" + id + "' AND [status] = 3") == 1; }, 20s));
  EXPECT_EQ(Carrying(server.Requests(), id).size(), 1u);
  EXPECT_TRUE(desk.Resends().empty());
  EXPECT_EQ(desk.Receipts().size(), 2u);
  EXPECT_FALSE(LogHas("Сервер не ответил на запрос состояния чека"));
}

// A send that fails before it is written (the link down) leaves a refused
// receipt's wait as it was: the next refusal waits longer still, not from 0.
TEST_F(ReceiptQueueTest, LinkFailureKeepsARefusedReceiptsGrowingWait) {
  std::atomic<bool> refuse{true};
  server.SetHandler([&](const json& r) {
    if (refuse && r.value("type", "") != "get_receipts") return json{{"rc", 0}, {"msg", "Технические работы"}};
    return fiscal.Handle(r);
  });
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "500", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  client->SetGreetingTimeout(300ms);
  json packet{{"type", "print_receipts_packet"}, {"receipts", {Receipt("ждёт")}}};
  ASSERT_TRUE(processor->AddNewReceiptsPocket(packet));
  const std::string id = packet["receipts"][0]["point_work_id"];
  const std::string refused = "Сервер не принял чек [" + id + "] [Технические работы], попытка [";
  ASSERT_TRUE(WaitUntil([&] { return LogHas(refused + "3], следующая отправка через [1000] мс"); }, 20s));
  // The next send finds no greeting: not written.
  server.SetFault(sim::FiscalFault::StallGreeting);
  ASSERT_TRUE(
      WaitUntil([&] { return LogHas("Не удалось отправить чека или получен не корректный ответ от сервера"); }, 20s));
  server.SetFault(sim::FiscalFault::None);
  ASSERT_TRUE(WaitUntil([&] { return LogHas(refused + "4]"); }, 20s));
  EXPECT_TRUE(LogHas(refused + "4], следующая отправка через [2000] мс"));
  refuse = false;
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 1") == 1; }, 20s));
}

// A receipt the server pushes (or a fetch brings) is done: the queue keeps
// nothing of its sends or refusals in memory.
TEST_F(ReceiptQueueTest, ReceiptTheServerPushesIsForgottenByTheQueue) {
  server.SetHandler([&](const json& r) {
    if (r.value("type", "") == "print_receipts_packet") return json{{"rc", 0}, {"msg", "Нет"}};
    return fiscal.Handle(r);
  });
  Start();
  json packet{{"type", "print_receipts_packet"}, {"receipts", {Receipt("отклонён")}}};
  ASSERT_TRUE(processor->AddNewReceiptsPocket(packet));
  const std::string refused = packet["receipts"][0]["point_work_id"];
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Сервер не принял чек [" + refused + "]"); }, 15s));
  server.SetFault(sim::FiscalFault::Drop);
  EXPECT_FALSE(processor->AddNewReceipt(Receipt("без ответа")));
  server.SetFault(sim::FiscalFault::None);
  const std::string unanswered = printgate::ValueText(Rows("[id] <> '" + refused + "'").at(0), "id");
  EXPECT_EQ(processor->Tracked(), 2u);
  const std::string bytes = FakeFiscal::Rendered("x");
  for (const auto& [id, work] : {std::pair{refused, 501}, std::pair{unanswered, 502}})
    ASSERT_TRUE(server.Push(json{{"type", "fiscal_receipt"},
                                 {"rc", 1},
                                 {"point_work_id", id},
                                 {"work_id", work},
                                 {"raw_len", bytes.size()},
                                 {"raw_base64", Base64(bytes)},
                                 {"receipt_format", "epos"}}));
  ASSERT_TRUE(WaitUntil([&] { return Count("[status] = 3") == 2; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return processor->Tracked() == 0; }, 10s));
}

// Receipts an earlier form of the queue gave up, laid out as it left them:
// each numbered, with its refusals (`unanswered`: a send of it had no
// answer; `told`: the cashier was told of it).
struct HeldRow {
  const char* id;
  double amount;
  bool unanswered;
  bool told = false;
};
void LayOutHeld(const std::string& file, const std::vector<HeldRow>& rows) {
  TReceiptDB db(file);
  ASSERT_TRUE(db.Exec(printgate::kReceiptsTableSQL));
  ASSERT_TRUE(db.Exec(printgate::kDocCounterTableSQL));
  ASSERT_TRUE(db.Exec(printgate::kRefusalsTableSQL));
  for (const auto& r : rows) {
    ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, -2)",
                        {std::string(r.id), Receipt(r.id).dump()}));
    ASSERT_TRUE(db.Exec("INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES (?, ?, 1)",
                        {std::string(r.id), r.amount}));
    ASSERT_TRUE(
        db.Exec("INSERT INTO [refusals] ([id], [count], [msg], [reported], [unanswered]) "
                "VALUES (?, 3, 'Технические работы', ?, ?)",
                {std::string(r.id), std::int64_t{r.told ? 1 : 0}, std::int64_t{r.unanswered ? 1 : 0}}));
  }
}

// The cashier sends a held receipt: it goes with the send pass's rules and
// reaches the server once. One whose earlier send had no answer is asked for
// first, and a server that has it is not sent it again.
TEST_F(ReceiptQueueTest, HeldReceiptTheCashierSendsReachesTheServerOnce) {
  struct Case {
    const char* name;
    bool unanswered;
    bool server_has_it;
  };
  for (const Case& c : {Case{"refused only", false, false}, Case{"sent without an answer, taken", true, true},
                        Case{"sent without an answer, not taken", true, false}}) {
    SCOPED_TRACE(c.name);
    processor.reset();
    client.reset();
    std::filesystem::remove(db_file);
    const std::size_t mark = server.Requests().size();
    auto requests = [&] {
      const auto all = server.Requests();
      return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    };
    sim::FiscalDesk desk(server, 100ms, std::chrono::hours(1));  // any repeat is a violation
    LayOutHeld(db_file, {{"H1", 10.5, c.unanswered}, {"H2", 20, false}});
    if (c.server_has_it) {
      json taken = Receipt("H1");
      taken["point_work_id"] = "H1";
      ASSERT_EQ(desk.Handle(taken).value("rc", 0), 1);
    }
    Start();
    ASSERT_NO_FATAL_FAILURE(SendPasses());  // send passes: held, nothing goes
    EXPECT_TRUE(Carrying(requests(), "H1").empty());
    EXPECT_EQ(processor->SettleHeld("H1", printgate::THeldAnswer::Send), printgate::TSettled::Settled);
    // A second press, or the other answer after it, changes nothing.
    EXPECT_EQ(processor->SettleHeld("H1", printgate::THeldAnswer::Send), printgate::TSettled::NotHeld);
    EXPECT_EQ(processor->SettleHeld("H1", printgate::THeldAnswer::NotSent), printgate::TSettled::NotHeld);
    ASSERT_TRUE(WaitUntil([&] { return Count("[id] = 'H1' AND [status] = 3") == 1; }, 20s));
    ASSERT_NO_FATAL_FAILURE(SendPasses());  // more send passes
    EXPECT_EQ(Carrying(requests(), "H1").size(), c.server_has_it ? 0u : 1u);
    // Asked for first whatever its refusals record says (an earlier send may
    // have reached the server): a question names the receipt without a
    // work id; a fetch names its work.
    std::size_t questions = 0;
    for (const auto& r : requests())
      if (r.value("type", "") == "get_receipts")
        for (const auto& w : r.value("works", json::array()))
          if (w.value("point_work_id", "") == "H1" && w.value("work_id", -1) == 0) ++questions;
    EXPECT_GT(questions, 0u);
    EXPECT_EQ(desk.Receipts().size(), 1u);
    EXPECT_TRUE(desk.Resends().empty());
    EXPECT_TRUE(Carrying(requests(), "H2").empty());
    EXPECT_EQ(Count("[id] = 'H2' AND [status] = -2"), 1u);
    EXPECT_TRUE(LogHas("Чек № 1 на сумму 10.50 руб. [H1] по решению кассира отправляется на фискальный сервер"));
    // Named no more; the other one still is.
    const auto held = processor->HeldReceipts();
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->front().Id, "H2");
    const auto unsent = processor->Unsent();
    ASSERT_TRUE(unsent);
    EXPECT_EQ(unsent->Count, 0);
    ASSERT_EQ(unsent->GivenUp.size(), 1u);
    EXPECT_EQ(unsent->GivenUp[0].Id, "H2");
    processor.reset();
    client.reset();
    EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
  }
}

// A held receipt the cashier sends starts afresh: asked for first, then,
// the server having it not, refused again, it is told again with the
// server's reason, and it goes until the server takes it.
TEST_F(ReceiptQueueTest, HeldReceiptSentAndRefusedAgainIsToldAgain) {
  sim::FiscalDesk desk(server, 100ms, std::chrono::hours(1));
  desk.SetReceiptRefusal("Нет смены");
  LayOutHeld(db_file, {{"H1", 10.5, false, true}});
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "300", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  EXPECT_TRUE(processor->PendingGivenUp().empty());
  ASSERT_EQ(processor->SettleHeld("H1", printgate::THeldAnswer::Send), printgate::TSettled::Settled);
  ASSERT_TRUE(WaitUntil([&] { return !processor->PendingRefusals().empty(); }, 30s));
  const auto told = processor->PendingRefusals();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Id, "H1");
  EXPECT_EQ(told[0].Number, 1);
  EXPECT_EQ(told[0].Msg, "Нет смены");
  const auto requests = server.Requests();
  const auto first_delivery = std::find_if(requests.begin(), requests.end(), [](const json& r) {
    return r.value("type", "") != "get_receipts" && !Carrying({r}, "H1").empty();
  });
  ASSERT_NE(first_delivery, requests.end());
  EXPECT_GT(Questions(std::vector<json>(requests.begin(), first_delivery), "H1"), 0u) << "sent before asking";
  desk.SetRefusal(std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return Count("[id] = 'H1' AND [status] = 3") == 1; }, 30s));
  EXPECT_EQ(desk.Receipts().size(), 1u);
  EXPECT_TRUE(desk.Resends().empty());
  EXPECT_EQ(desk.RefusedDeliveries() + 1, Carrying(server.Requests(), "H1").size());
}

// The cashier keeps a held receipt from the server (its payment was taken
// again): it never goes, is named no more, answers as no receipt, and stays
// for the record until the days setting has passed since the answer.
TEST_F(ReceiptQueueTest, HeldReceiptSettledNotSentIsKeptNeverSentAndAgesOut) {
  LayOutHeld(db_file, {{"H2", 20, false}, {"H1", 10.5, true}});
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "100", 1);
  Start();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  EXPECT_EQ(processor->SettleHeld("H1", printgate::THeldAnswer::NotSent), printgate::TSettled::Settled);
  EXPECT_EQ(processor->SettleHeld("H1", printgate::THeldAnswer::NotSent), printgate::TSettled::NotHeld);
  EXPECT_EQ(processor->SettleHeld("H1", printgate::THeldAnswer::Send), printgate::TSettled::NotHeld);
  EXPECT_TRUE(LogHas("Чек № 2 на сумму 10.50 руб. [H1] по решению кассира не отправляется на фискальный сервер"));
  const auto last = processor->LastDoc();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Number, 2);
  EXPECT_FALSE(last->Receipt);
  const auto unsent = processor->Unsent();
  const auto held = processor->HeldReceipts();
  ASSERT_TRUE(unsent && held);
  for (const auto& named : {processor->PendingGivenUp(), unsent->GivenUp, *held}) {
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].Id, "H2");
  }
  ASSERT_NO_FATAL_FAILURE(SendPasses());  // send passes
  processor.reset();
  client.reset();
  // Stored long ago, settled now: kept at the next start.
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec("UPDATE [receipts] SET [date_insert] = '2000-01-01 10:00:00'"));
  }
  Start();
  ASSERT_NO_FATAL_FAILURE(SendPasses());
  EXPECT_EQ(Count("[id] = 'H1' AND [status] = " + StatusSQL(TReceiptStatus::NotSent)), 1u);
  processor.reset();
  client.reset();
  // A later receipt numbered: the settled one is no longer the last (the
  // last stays for the last document's answer).
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(
        db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES ('R3', ?, 4)", {Receipt("R3").dump()}));
    ASSERT_TRUE(db.Exec("INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES ('R3', 5, 1)"));
  }
  // Settled 13 days ago: kept; 15 days ago: gone. A held one stays.
  for (const auto& [settled, kept] : {std::pair{"-13 day", 1u}, std::pair{"-15 day", 0u}}) {
    {
      TReceiptDB db(db_file);
      ASSERT_TRUE(db.Exec("UPDATE [receipts] SET [date_result] = datetime('now', ?) WHERE [id] = 'H1'",
                          {std::string(settled)}));
    }
    Start(false);
    EXPECT_EQ(Count("[id] = 'H1'"), kept) << settled;
    EXPECT_EQ(Count("[id] = 'H2' AND [status] = -2"), 1u) << settled;
    processor.reset();
    client.reset();
  }
  for (const char* id : {"H1", "H2"}) {
    EXPECT_TRUE(Carrying(server.Requests(), id).empty()) << id;
    EXPECT_EQ(Questions(server.Requests(), id), 0u) << id;
  }
}

// Only a held row is settled: a row in any other state, or none, is left
// whole, with its refusals, whatever the answer.
TEST_F(ReceiptQueueTest, SettlingARowThatIsNotHeldChangesNothing) {
  LayOutHeld(db_file, {});
  {
    TReceiptDB db(db_file);
    for (const auto& [id, status] : std::vector<std::pair<std::string, int>>{{"DONE", 4},
                                                                             {"NEW", 0},
                                                                             {"AWAY", Stored(TReceiptStatus::InFlight)},
                                                                             {"TAKEN", 1},
                                                                             {"BAD", -1},
                                                                             {"KEPT", Stored(TReceiptStatus::NotSent)}}) {
      ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, ?)",
                          {id, Receipt(id).dump(), std::int64_t{status}}));
      ASSERT_TRUE(
          db.Exec("INSERT INTO [refusals] ([id], [count], [msg], [reported], [unanswered]) "
                  "VALUES (?, 3, 'Нет', 1, 1)",
                  {id}));
    }
  }
  auto snapshot = [&] {
    TReceiptDB db(db_file);
    std::string out;
    for (const char* table : {"receipts", "refusals"}) {
      const auto rows = db.Select(std::string("SELECT * FROM [") + table + "] ORDER BY [id]");
      EXPECT_TRUE(rows) << table;
      for (const auto& r : rows.value_or(std::vector<printgate::TRow>{}))
        for (const auto& [column, value] : r) out += column + "=" + printgate::ValueText(r, column) + ";";
    }
    return out;
  };
  processor = std::make_unique<TReceiptProcessor>(
      nullptr, [] { return std::make_unique<printgate::TTerminalPort>(); }, [](std::chrono::milliseconds) {});
  processor->Terminate();  // no pass moves a row meanwhile
  processor->WaitFor();
  const std::string before = snapshot();
  for (const char* id : {"DONE", "NEW", "AWAY", "TAKEN", "BAD", "KEPT", "NONE"})
    for (const auto answer : {printgate::THeldAnswer::Send, printgate::THeldAnswer::NotSent})
      EXPECT_EQ(processor->SettleHeld(id, answer), printgate::TSettled::NotHeld) << id;
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(LogHas("по решению кассира"));
}

// The last receipt, settled not sent, answers as no receipt after its days
// too: the clean-up keeps it while its number is the last one (as the last
// number is kept), and takes it once a later receipt is numbered.
TEST_F(ReceiptQueueTest, SettledNotSentLastReceiptAnswersNoReceiptAfterItsDays) {
  LayOutHeld(db_file, {{"H1", 10.5, false}});
  auto start = [] {
    auto queue = std::make_unique<TReceiptProcessor>(
        nullptr, [] { return std::unique_ptr<printgate::TBytePort>(); }, [](std::chrono::milliseconds) {});
    queue->Terminate();
    queue->WaitFor();
    return queue;
  };
  auto age = [&] {
    TReceiptDB db(db_file);
    ASSERT_TRUE(
        db.Exec("UPDATE [receipts] SET [date_insert] = datetime('now', '-30 day'), "
                "[date_result] = datetime('now', '-20 day')"));
    ASSERT_TRUE(db.Exec("UPDATE [doc_counter] SET [date_insert] = datetime('now', '-30 day')"));
  };
  {
    const auto queue = start();
    ASSERT_EQ(queue->SettleHeld("H1", printgate::THeldAnswer::NotSent), printgate::TSettled::Settled);
    const auto last = queue->LastDoc();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->Receipt);
  }
  age();
  {
    const auto queue = start();
    EXPECT_EQ(Count("[id] = 'H1' AND [status] = " + StatusSQL(TReceiptStatus::NotSent)), 1u)
        << "the last number's row cleared out";
    const auto last = queue->LastDoc();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Number, 1);
    EXPECT_DOUBLE_EQ(last->Amount, 10.5);
    EXPECT_FALSE(last->Receipt) << "a receipt the cashier settled not sent answers as a receipt";
  }
  EXPECT_FALSE(LogHas("H1 (")) << "named among rows the server has not taken";
  // A later receipt, delivered: the settled row is no longer the last.
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(
        db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES ('R2', ?, 4)", {Receipt("R2").dump()}));
    ASSERT_TRUE(db.Exec("INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES ('R2', 5, 1)"));
  }
  age();
  const auto queue = start();
  EXPECT_EQ(Count("[id] = 'H1'"), 0u) << "aged out";
  const auto last = queue->LastDoc();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Number, 2);
  EXPECT_TRUE(last->Receipt);
}

// A damaged file is re-created with the held and the settled-not-sent rows
// as they were, with their numbers: the last document still answers no
// receipt and the held one is still listed with its reason.
TEST_F(ReceiptQueueTest, RecreatedFileKeepsHeldAndSettledRows) {
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec("PRAGMA page_size = 4096"));
  }
  LayOutHeld(db_file, {{"H1", 10.5, false}, {"H2", 20, true}});
  int junk_root = 0;
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec("UPDATE [receipts] SET [status] = ?, [date_result] = current_timestamp WHERE [id] = 'H2'",
                        {Stored(TReceiptStatus::NotSent)}));
    ASSERT_TRUE(db.Exec("CREATE TABLE [junk] ([v] BLOB)"));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(db.Exec("INSERT INTO [junk] VALUES (randomblob(3000))"));
    junk_root = static_cast<int>(printgate::ValueInt(
        db.Select("SELECT [rootpage] FROM sqlite_master WHERE [name] = 'junk'")->front(), "rootpage"));
  }
  {
    std::fstream f(db_file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(junk_root - 1) * 4096);
    const std::string garbage(4096 * 20, '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  server.SetFault(sim::FiscalFault::StallReply);
  Start(false);
  ASSERT_TRUE(WaitUntil([] { return LogHas("База данных успешно пересоздана"); }, 10s));
  EXPECT_EQ(Count("[id] = 'H1' AND [status] = -2"), 1u);
  EXPECT_EQ(Count("[id] = 'H2' AND [status] = " + StatusSQL(TReceiptStatus::NotSent) +
                  " AND [date_result] IS NOT NULL"),
            1u);
  const auto last = processor->LastDoc();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Number, 2);
  EXPECT_FALSE(last->Receipt);
  const auto held = processor->HeldReceipts();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->front().Id, "H1");
  EXPECT_EQ(held->front().Msg, "Технические работы");
  processor.reset();
  client.reset();
  server.SetFault(sim::FiscalFault::None);
}

// A row the oldest giving-up queue left: its refusals table had no
// [unanswered] column, so a send of it without an answer was never marked.
// The server has the receipt (that send reached it, its repeats were
// refused). Sent by the cashier, it is asked for before it goes, and
// delivered from the answer.
TEST_F(ReceiptQueueTest, HeldRowOfTheOldestQueueIsAskedForBeforeItGoes) {
  // Any repeat is a violation; no push announces the receipt, so only the
  // question can tell the queue the server has it.
  sim::FiscalDesk desk(server, -1ms, std::chrono::hours(1));
  {
    TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec(printgate::kReceiptsTableSQL));
    ASSERT_TRUE(db.Exec(printgate::kDocCounterTableSQL));
    ASSERT_TRUE(
        db.Exec("CREATE TABLE [refusals] ([id] VARCHAR(36) NOT NULL PRIMARY KEY, [count] INT NOT NULL "
                "DEFAULT 0, [msg] TEXT, [reported] INT NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(
        db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES ('H1', ?, -2)", {Receipt("H1").dump()}));
    ASSERT_TRUE(db.Exec("INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES ('H1', 10.5, 1)"));
    ASSERT_TRUE(db.Exec("INSERT INTO [refusals] ([id], [count], [msg], [reported]) VALUES ('H1', 3, 'Нет', 1)"));
  }
  json taken = Receipt("H1");
  taken["point_work_id"] = "H1";
  ASSERT_EQ(desk.Handle(taken).value("rc", 0), 1);
  Start();
  ASSERT_EQ(processor->SettleHeld("H1", printgate::THeldAnswer::Send), printgate::TSettled::Settled);
  ASSERT_TRUE(WaitUntil([&] { return Count("[id] = 'H1' AND [status] IN (1, 2, 3)") == 1; }, 20s));
  ASSERT_NO_FATAL_FAILURE(SendPasses());
  EXPECT_EQ(Carrying(server.Requests(), "H1").size(), 0u) << "sent again without asking the server first";
  EXPECT_GT(Questions(server.Requests(), "H1"), 0u);
  EXPECT_EQ(desk.Receipts().size(), 1u);
  processor.reset();
  client.reset();
}

// A COMMIT that fails (another connection reads the file) is rolled back:
// the batch changes nothing and the next batch runs.
TEST(ReceiptDB, FailedCommitIsRolledBack) {
  const auto dir = std::filesystem::temp_directory_path() / ("receipt_db_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "q.db").string();
  const int busy = TGSQLiteConnection::DefaultBusyTimeout();
  TGSQLiteConnection::SetDefaultBusyTimeout(100);
  {
    TReceiptDB db(file);
    ASSERT_TRUE(db.Exec("CREATE TABLE [t] ([v] INT)"));
    {
      TReceiptDB reader(file);
      ASSERT_TRUE(reader.Exec("BEGIN"));
      ASSERT_TRUE(reader.Select("SELECT count(*) FROM [t]"));
      EXPECT_FALSE(db.ExecBatch({{"INSERT INTO [t] ([v]) VALUES (1)", {}}}));
      EXPECT_TRUE(reader.Exec("COMMIT"));
    }
    EXPECT_TRUE(db.ExecBatch({{"INSERT INTO [t] ([v]) VALUES (2)", {}}})) << db.LastError();
    const auto rows = db.Select("SELECT [v] FROM [t]");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(printgate::ValueInt(rows->front(), "v"), 2);
  }
  TGSQLiteConnection::SetDefaultBusyTimeout(busy);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tp::test
