// Printgate.so driven through its exports as a host drives it (dlopen,
// dlsym), with the fiscal server stand-in and an ESC/POS printer stand-in on
// a pseudo-terminal.
#include <fontconfig/fontconfig.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "desk/printgate_passes.h"
#include "fiscal/fiscal_abi.h"
#include "fiscalsrv/fiscal_desk.h"
#include "fiscalsrv/fiscal_server.h"
#include "foundation/json_writer.h"
#include "platform/ini.h"
#include "plugin_host.h"
#include "printersim/printer_sim.h"
#include "printgate/receipt_db.h"
#include "printgate/receipt_processor.h"
#include "printgate_fixture.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using printgate::TReceiptStatus;

class PrintgatePlugin : public PrintgateTest {
 protected:
  void SetUp() override {
    PrintgateTest::SetUp();
    printer_.SetModelId(0x5D);
    UseFiscalServer({"127.0.0.1"}, server_.MainPort(), server_.NotifyPort());
    SetSetting("PrintgatePrinterSettings",
               json{{"printer_type", 1}, {"printer_port_name", printer_.SlavePath()}, {"printer_handshake", 3}}.dump());
    ::setenv("TILLPOST_HOST_PROGRAM", (install_->program() + "Tillpost").c_str(), 1);
    ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "3000", 1);
  }
  void TearDown() override {
    if (lib_) lib_->DeInit();
    lib_.reset();
    EXPECT_EQ(server_.Violations(), std::vector<std::string>());
    EXPECT_EQ(printer_.Violations(), std::vector<std::string>());
    PrintgateTest::TearDown();
  }
  void Load(bool wait_notify = true, bool with_callback = true) {
    lib_ = std::make_unique<TPluginHost>(PRINTGATE_PATH);
    ASSERT_TRUE(lib_->Init(0, with_callback));
    ASSERT_TRUE(lib_->LoadSettings("{}"));
    ASSERT_TRUE(Bool("Connect", 1));
    if (wait_notify) {
      ASSERT_TRUE(server_.WaitNotifyClient(5s));
    }
  }
  template <typename... A>
  bool Bool(const char* name, A... args) {
    return lib_->Fn<uint8_t (*)(A...)>(name)(args...) != 0;
  }
  bool Open(bool fiscal, int number, const std::string& title) {
    const TText t(title);
    return lib_->Fn<TFiscalOpenCheck>("OpenCheck")(fiscal, 1, 1, number, t.p(), t.len()) != 0;
  }
  bool Item(const std::string& name, double price, double qty, int department) {
    const TText n(name), p(R"({"tax":1})");
    return lib_->Fn<TFiscalRegisterOperation>("RegisterOperation")(n.p(), n.len(), price, qty, department, p.p(),
                                                                    p.len()) != 0;
  }
  bool Print(const std::string& line, bool bold) {
    const TText s(line);
    return lib_->Fn<TFiscalPrintString>("PrintString")(s.p(), s.len(), bold) != 0;
  }
  std::vector<json> Requests(const std::string& type) {
    std::vector<json> out;
    for (const auto& r : server_.Requests())
      if (r.value("type", "") == type) out.push_back(r);
    return out;
  }
  bool PrinterShows(const std::string& line, std::chrono::milliseconds limit = 8s) {
    return WaitUntil([&] {
      for (const auto& l : printer_.Lines())
        if (l.find(line) != std::string::npos) return true;
      return false;
    }, limit);
  }

  // The window series below; `strict`: the stand-in in its strict mode.
  void WindowSeries(bool strict);

  // Requests that carried the receipt of this queue id.
  std::size_t Deliveries(const std::string& id, std::size_t from = 0) {
    return QueueDeliveries(server_.Requests(), id, from);
  }
  // Send passes of the plug-in's queue ran since this call.
  void SendPasses() {
    ASSERT_TRUE(SendPassesRan(
        GlobalVars().DatabasePath + "Printgate.db", [this] { return server_.Requests(); }, passes_));
  }
  int passes_ = 0;

  sim::FiscalServer server_;
  sim::FiscalDesk desk_{server_};
  sim::PrinterSim printer_{sim::PrinterSim::Kind::EscPos};
  std::unique_ptr<TPluginHost> lib_;
};

TEST_F(PrintgatePlugin, FiscalReceiptReachesTheServerAndComesBackPrinted) {
  Load();
  for (const char* name : kFiscalExportNames) EXPECT_TRUE(lib_->Has(name)) << name;
  // Without Hardware.ini the receipt has no width; with it, [Printer] "PaperWidth".
  ASSERT_TRUE(Open(true, 1, ""));
  ASSERT_TRUE(Bool("CancelCheck"));
  platform::IniFile(GlobalVars().HardwareIni).WriteString("Printer", "PaperWidth", "42");
  ASSERT_TRUE(Open(true, 7, "Платёж 7"));
  ASSERT_TRUE(Item("Услуга связи", 10.004, 1.0004, 0));
  ASSERT_TRUE(Bool("CloseCheck", 20.0));
  ASSERT_TRUE(desk_.WaitReceipts(1, 5s));
  const json r = desk_.Receipts()[0];
  EXPECT_EQ(r["type"], "print_receipt");
  EXPECT_EQ(r["max_symbols"], 42);
  EXPECT_FALSE(r.value("point_work_id", "").empty());
  const json expected = json::parse(R"([
    {"func":"OpenCheck","params":{"fiscal":true,"mean":1,"receipt_no":7,"title":"Платёж 7","type":1}},
    {"func":"RegisterOperation","params":{"department":1,"name":"Услуга связи","param":{"tax":1},"price":10.0,"quantity":1.0}},
    {"func":"CloseCheck","params":{"amount":20.0}}])");
  EXPECT_EQ(r["commands"], expected);
  // The server renders it; the queue prints it on the receipt printer.
  EXPECT_TRUE(PrinterShows("ИТОГ =10.00"));
  EXPECT_TRUE(PrinterShows("Услуга связи"));
}

TEST_F(PrintgatePlugin, ItemsWithoutAnOpenDocumentFailAndCancelEmptiesIt) {
  Load(false);
  EXPECT_FALSE(Item("x", 1, 1, 1));
  EXPECT_FALSE(Bool("CloseCheck", 1.0));
  ASSERT_TRUE(Open(true, 1, ""));
  ASSERT_TRUE(Bool("CancelCheck"));
  EXPECT_FALSE(Print("после отмены", false));
  EXPECT_FALSE(Bool("CloseCheck", 1.0));
}

TEST_F(PrintgatePlugin, FixedAnswersOfARegistersOwnOperations) {
  Load(false);
  EXPECT_TRUE(Bool("XReport"));
  EXPECT_TRUE(Bool("ZReport", 0));
  EXPECT_TRUE(Bool("CashIncome", 10.0));
  EXPECT_TRUE(Bool("OpenCashBox", 0));
  EXPECT_TRUE(Bool("Is54FZ"));
  EXPECT_TRUE(Bool("IsConnected"));
  EXPECT_FALSE(Bool("CutPaperAfterClose"));
  const TText empty("");
  EXPECT_EQ(lib_->Fn<TFiscalOpenShift>("OpenShift")(empty.p(), empty.len()), 0);
  EXPECT_EQ(lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(), 0);
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), 48);
  EXPECT_EQ(lib_->Reply("GetSmallXReport"), "{}");
  EXPECT_EQ(lib_->Reply("GetDateTime"), "");
  const TText when("2026-01-02 10:00:00");
  EXPECT_FALSE(lib_->Fn<TFiscalSetDateTime>("SetDateTime")(when.p(), when.len()));
  // Without a widget application the settings window cannot be shown.
  EXPECT_FALSE(Bool("ShowProperties"));
  // The library's file is not in the host's Fiscal folder: no version.
  EXPECT_EQ(lib_->Reply("GetFullStatus"), R"({"FWVersion":"","ModelName":"Printgate"})");
  // [Printgate] "PaperWidth" of Hardware.ini.
  platform::IniFile(GlobalVars().HardwareIni).WriteString("Printgate", "PaperWidth", "42");
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), 42);
  // The plug-in names its log in Fiscal.ini.
  EXPECT_EQ(platform::IniFile(GlobalVars().FiscalIni).ReadString("Fiscal", "LogName", ""), "Printgate");
  ASSERT_TRUE(lib_->DeInit());
  lib_.reset();
  EXPECT_TRUE(LogHas("=====Запуск библиотеки фискального сервера v: []====="));
  EXPECT_TRUE(LogHas("=====Остановка библиотеки фискального сервера v: []====="));
}

TEST_F(PrintgatePlugin, VersionIsReadFromTheLibraryInTheHostsFiscalFolder) {
  ASSERT_TRUE(platform::ForceDirectories(install_->program() + "Fiscal"));
  std::filesystem::copy_file(PRINTGATE_PATH, install_->program() + "Fiscal/Printgate.so");
  Load(false);
  EXPECT_EQ(JsonParse(lib_->Reply("GetFullStatus"))["FWVersion"], TILLPOST_VERSION);
}

TEST_F(PrintgatePlugin, ReceiptFontsAreRegisteredForTheProcess) {
  const std::string fonts = install_->root() + "Data/Fonts/";
  ASSERT_TRUE(platform::ForceDirectories(fonts));
  std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fonts + "VKP20cpi.ttf");
  std::ofstream(fonts + "VKP15cpi.ttf") << "not a font";
  Load(false);
  std::vector<std::string> files;
  if (FcFontSet* set = FcConfigGetFonts(nullptr, FcSetApplication)) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
        files.push_back(reinterpret_cast<const char*>(file));
    }
  }
  EXPECT_EQ(files, std::vector<std::string>{fonts + "VKP20cpi.ttf"});
}

TEST_F(PrintgatePlugin, PacketAnsweredInTimeGivesOne) {
  sim::FiscalDesk* desk = &desk_;
  // A long wait: a close that sat out the wait instead of taking the answer
  // would take all of it.
  ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "20000", 1);
  Load();
  const TText ex(R"({"print_non_fiscal":1})");
  ASSERT_TRUE(lib_->Fn<TFiscalReceiptBufferOpenEx>("ReceiptBufferOpenEx")(ex.p(), ex.len()));
  for (int n : {1, 2}) {
    ASSERT_TRUE(Open(true, n, ""));
    ASSERT_TRUE(Item("Пакет " + std::to_string(n), 5, 1, 1));
    ASSERT_TRUE(Bool("CloseCheck", 5.0));
  }
  // Appended after the close, still part of the packet's second receipt.
  ASSERT_TRUE(Bool("CutPaper"));
  EXPECT_TRUE(Requests("print_receipts_packet").empty()) << "nothing leaves before the close of the packet";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Bool("ReceiptBufferClose"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(desk->Receipts().size(), 2u);
  EXPECT_EQ(desk->Receipts()[1]["commands"].back()["func"], "CutPaper");
  EXPECT_TRUE(LogHas("Время ожидания ответа сервера составило ["));
  // A closed packet is gone: closing again answers 0 at once.
  EXPECT_FALSE(Bool("ReceiptBufferClose"));
}

TEST_F(PrintgatePlugin, ReceiptIsStoredAndNumberedWhenItIsClosed) {
  Load();
  auto rows = [] {
    printgate::TReceiptDB db(GlobalVars().DatabasePath + "Printgate.db");
    return db.Select("SELECT r.[status], d.[doc_number] FROM [receipts] r JOIN [doc_counter] d ON d.[id] = r.[id] "
                     "ORDER BY d.[doc_number]")
        .value_or(std::vector<printgate::TRow>{});
  };
  auto last_doc = [&] { return lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(); };
  ASSERT_TRUE(Bool("ReceiptBufferOpen"));
  ASSERT_TRUE(Open(true, 1, ""));
  ASSERT_TRUE(Item("Связь", 10.5, 2, 1));
  ASSERT_TRUE(Bool("CloseCheck", 21.0));
  // In the file (another connection sees it) before the packet closes: held.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(printgate::ValueInt(rows()[0], "status"), Stored(TReceiptStatus::Held));
  EXPECT_EQ(last_doc(), 1);
  const TText title("");
  ASSERT_TRUE(lib_->Fn<TFiscalOpenCheck>("OpenCheck")(true, 3, 1, 2, title.p(), title.len()));
  ASSERT_TRUE(Item("Возврат", 7, 1, 1));
  ASSERT_TRUE(Bool("CloseCheck", 7.0));
  EXPECT_EQ(last_doc(), 2);
  EXPECT_EQ(JsonParse(lib_->Reply("GetLastDocData")),
            json::parse(R"({"doc_number":2,"fd_receipt_amount":7.0,"fd_receipt_operation":3})"));
  EXPECT_TRUE(Requests("print_receipts_packet").empty());
  ASSERT_TRUE(Bool("ReceiptBufferClose"));
  ASSERT_EQ(desk_.Receipts().size(), 2u);
  ASSERT_TRUE(WaitUntil([&] {
    const auto r = rows();
    return r.size() == 2 && printgate::ValueInt(r[0], "status") >= 1 && printgate::ValueInt(r[1], "status") >= 1;
  }, 5s));
  // Without a packet: numbered and sent at once.
  ASSERT_TRUE(Open(true, 3, ""));
  ASSERT_TRUE(Item("Связь", 1, 1, 1));
  ASSERT_TRUE(Bool("CloseCheck", 1.0));
  EXPECT_EQ(last_doc(), 3);
  ASSERT_EQ(desk_.Receipts().size(), 3u);
  EXPECT_EQ(JsonParse(lib_->Reply("GetLastDocData"))["fd_receipt_amount"], 1.0);
}

TEST_F(PrintgatePlugin, SlowServerGetsEachReceiptOnce) {
  Load();
  // The answer comes after a send pass: the server must still see one delivery.
  server_.SetFault(sim::FiscalFault::SlowReply, 3500ms);
  ASSERT_TRUE(Open(true, 1, ""));
  ASSERT_TRUE(Item("Медленно", 3, 1, 1));
  ASSERT_TRUE(Bool("CloseCheck", 3.0));
  server_.SetFault(sim::FiscalFault::None);
  ASSERT_TRUE(desk_.WaitReceipts(1, 30s));
  ASSERT_NO_FATAL_FAILURE(SendPasses());
  EXPECT_EQ(desk_.Receipts().size(), 1u + kPassReceipts);
  EXPECT_TRUE(desk_.Resends().empty());
  // TearDown: no repeat recorded as a violation.
}

class PrintgateSilentServer : public PrintgatePlugin {
 protected:
  void SetUp() override {
    PrintgatePlugin::SetUp();
    ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "700", 1);
  }
  sim::FiscalDesk silent_{server_, -1ms};  // accepts, never announces
};

TEST_F(PrintgateSilentServer, PacketWithoutAnswerPrintsItsLinesWhenAsked) {
  Load();
  // The first printer pass has connected the printer.
  ASSERT_TRUE(WaitUntil([&] { return !printer_.Received().empty(); }, 5s));
  for (int fallback : {0, 1}) {
    const TText ex(json{{"print_non_fiscal", fallback}}.dump());
    ASSERT_TRUE(lib_->Fn<TFiscalReceiptBufferOpenEx>("ReceiptBufferOpenEx")(ex.p(), ex.len()));
    for (int n : {1, 2}) {
      ASSERT_TRUE(Open(true, n, ""));
      ASSERT_TRUE(Print("Строка " + std::to_string(fallback) + std::to_string(n), true));
      ASSERT_TRUE(Bool("CloseCheck", 5.0));
    }
    EXPECT_FALSE(Bool("ReceiptBufferClose"));
  }
  EXPECT_TRUE(LogHas("Превышен интервал ожидания ответа сервера"));
  EXPECT_TRUE(PrinterShows("Строка 11"));
  EXPECT_TRUE(PrinterShows("Строка 12"));
  for (const auto& l : printer_.Lines()) EXPECT_EQ(l.find("Строка 0"), std::string::npos) << l;
}

TEST_F(PrintgatePlugin, TablesAreCachedByTheirTypes) {
  Load();
  ASSERT_TRUE(WaitUntil([&] { return server_.NotifyConnections() > 0; }, 5s));
  auto tables = [&](int types) {
    std::u16string buf(4096, u'\0');
    const int32_t n = lib_->Fn<TFiscalGetTables>("GetTables")(types, buf.data(), 4096);
    return platform::Utf16ToUtf8(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
  };
  ASSERT_TRUE(WaitUntil([&] { return !tables(2).empty(); }, 5s));
  const json first = JsonParse(tables(2));
  EXPECT_EQ(first["types"], 2);
  EXPECT_EQ(first["mean_of_payment"]["1"], "НАЛИЧНЫМИ");
  const std::size_t asked = Requests("get_tables").size();
  EXPECT_EQ(JsonParse(tables(2)), first);
  EXPECT_EQ(Requests("get_tables").size(), asked) << "the same types come from the cache";
  EXPECT_EQ(JsonParse(tables(16))["types"], 16);
  ASSERT_EQ(Requests("get_tables").size(), asked + 1);
  EXPECT_EQ(Requests("get_tables").back(), json::parse(R"({"tables_type":16,"type":"get_tables"})"));
}

TEST_F(PrintgatePlugin, InitFailsWhenTheQueueCannotBePrepared) {
  // A view takes the queue table's name: the table can be neither found nor made.
  {
    printgate::TReceiptDB db(GlobalVars().DatabasePath + "Printgate.db");
    ASSERT_TRUE(db.Exec("CREATE VIEW [receipts] AS SELECT 1 AS [id]"));
  }
  lib_ = std::make_unique<TPluginHost>(PRINTGATE_PATH);
  PluginMessages().clear();
  EXPECT_FALSE(lib_->Init(0));
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].text, "Не удалось инициализировать таблицы");
  EXPECT_EQ(PluginMessages()[0].code, -9999);
  // No object: every export answers its failure value.
  EXPECT_FALSE(Bool("IsFiscalReady"));
  EXPECT_FALSE(Bool("ReceiptBufferClose"));
  EXPECT_EQ(lib_->Reply("GetFullStatus"), "");
  lib_.reset();
}

// The desk cancels after a failed print: with no document open that must
// leave the receipt just closed into the packet as it is.
TEST_F(PrintgatePlugin, CancelWithNoDocumentOpenLeavesTheClosedReceiptWhole) {
  Load();
  ASSERT_TRUE(Bool("ReceiptBufferOpen"));
  ASSERT_TRUE(Open(true, 1, ""));
  ASSERT_TRUE(Item("Связь", 10.5, 2, 1));
  ASSERT_TRUE(Bool("CloseCheck", 21.0));
  ASSERT_TRUE(Bool("CutPaper"));
  ASSERT_TRUE(Bool("CancelCheck"));
  EXPECT_FALSE(Item("после отмены", 1, 1, 1));
  // An open receipt is abandoned: never stored, never numbered.
  ASSERT_TRUE(Open(true, 2, ""));
  ASSERT_TRUE(Item("Отменён", 3, 1, 1));
  ASSERT_TRUE(Bool("CancelCheck"));
  ASSERT_TRUE(Open(true, 3, ""));
  ASSERT_TRUE(Item("Вода", 4, 1, 1));
  ASSERT_TRUE(Bool("CloseCheck", 4.0));
  ASSERT_TRUE(Bool("CancelCheck"));
  ASSERT_TRUE(Bool("ReceiptBufferClose"));
  const auto receipts = desk_.Receipts();
  ASSERT_EQ(receipts.size(), 2u);
  const json first = json::parse(R"([
    {"func":"OpenCheck","params":{"fiscal":true,"mean":1,"receipt_no":1,"title":"","type":1}},
    {"func":"RegisterOperation","params":{"department":1,"name":"Связь","param":{"tax":1},"price":10.5,"quantity":2.0}},
    {"func":"CloseCheck","params":{"amount":21.0}},
    {"func":"CutPaper"}])");
  EXPECT_EQ(receipts[0]["commands"], first);
  EXPECT_EQ(receipts[1]["commands"][1]["params"]["name"], "Вода");
  printgate::TReceiptDB db(GlobalVars().DatabasePath + "Printgate.db");
  const auto rows = db.Select("SELECT d.[doc_number], r.[status] FROM [doc_counter] d JOIN [receipts] r ON r.[id] = d.[id] "
                              "ORDER BY d.[doc_number]");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) EXPECT_GE(printgate::ValueInt(r, "status"), 1);
  EXPECT_EQ(JsonParse(lib_->Reply("GetLastDocData")),
            json::parse(R"({"doc_number":2,"fd_receipt_amount":4.0,"fd_receipt_operation":1})"));
}

// A packet the server refuses, wholly or in part ("Смена не открыта" for
// any packet with an item "Отказ"): its close ends as soon as the server
// has answered each receipt, far within the plug-in's wait of a minute,
// answers 1 and tells the cashier once of the receipts refused; with
// "print_non_fiscal" the lines of those the server did not render print
// locally, never those of one it rendered.
TEST_F(PrintgatePlugin, PacketCloseEndsOnceTheServerHasAnsweredEachReceiptRefusedOrNot) {
  server_.SetHandler([&](const json& r) {
    if (r.value("type", "") == "print_receipts_packet" && r.contains("receipts"))
      for (const auto& d : r["receipts"])
        for (const auto& c : d.value("commands", json::array()))
          if (c.value("func", "") == "RegisterOperation" && c["params"].value("name", "") == "Отказ")
            return json{{"rc", 0}, {"msg", "Смена не открыта"}};
    return desk_.Handle(r);
  });
  ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "60000", 1);
  Load();
  ASSERT_TRUE(WaitUntil([&] { return !printer_.Received().empty(); }, 5s));  // the printer is connected
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> items;  // one receipt each
    const char* told;
    std::vector<const char*> local;  // printed locally
    const char* not_local;
  };
  const std::vector<Case> cases = {
      {"both refused",
       {{"Отказ", 7}, {"Отказ", 5}},
       "Фискальный сервер отказал в регистрации чеков № 1, 2 на сумму 12.00 руб. [Смена не открыта]\r\n"
       "Чеки сохранены и будут отправлены повторно",
       {"1.000 * 7.00 =7.00", "1.000 * 5.00 =5.00"},
       nullptr},
      {"one refused, one rendered",
       {{"Отказ", 9}, {"Услуга", 3}},
       "Фискальный сервер отказал в регистрации чека № 3 на сумму 9.00 руб. [Смена не открыта]\r\n"
       "Чек сохранён и будет отправлен повторно",
       {"1.000 * 9.00 =9.00"},
       "1.000 * 3.00 =3.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TText ex(R"({"print_non_fiscal":1})");
    ASSERT_TRUE(lib_->Fn<TFiscalReceiptBufferOpenEx>("ReceiptBufferOpenEx")(ex.p(), ex.len()));
    for (const auto& [name, price] : c.items) {
      ASSERT_TRUE(Open(true, 1, ""));
      ASSERT_TRUE(Item(name, price, 1, 1));
      ASSERT_TRUE(Bool("CloseCheck", price));
    }
    PluginMessages().clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Bool("ReceiptBufferClose"));
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("%s: the packet's close took %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 30s);
    ASSERT_EQ(PluginMessages().size(), 1u);
    EXPECT_EQ(PluginMessages()[0].text, c.told);
    for (const char* line : c.local) EXPECT_TRUE(PrinterShows(line)) << line;
    if (c.not_local) {
      EXPECT_TRUE(PrinterShows("ИТОГ =3.00"));  // rendered by the server
      for (const auto& l : printer_.Lines()) EXPECT_EQ(l.find(c.not_local), std::string::npos) << l;
    }
  }
}

// The last document comes from the queue's own numbering, at once, whether
// the fiscal server answers, drops the request or answers garbage; a queue
// that cannot be read answers failure, never a number left from before.
TEST_F(PrintgatePlugin, LastDocumentIsTheQueuesWhateverTheServerDoes) {
  Load();
  auto last_doc = [&] { return lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(); };
  EXPECT_EQ(last_doc(), 0);
  EXPECT_EQ(JsonParse(lib_->Reply("GetLastDocData")), json::parse(R"({"doc_number":0})"));
  struct Case {
    const char* name;
    sim::FiscalFault fault;
    int type;
    double amount;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"answered", sim::FiscalFault::None, 1, 21.0, true},
      {"request dropped", sim::FiscalFault::Drop, 3, 7.5, false},
      {"garbage for an answer", sim::FiscalFault::Corrupt, 1, 12.25, false},
      {"no reply frame", sim::FiscalFault::WrongFirstByte, 1, 3.0, false},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetFault(c.fault);
    ASSERT_TRUE(Bool("ReceiptBufferOpen"));
    const TText title("");
    ASSERT_TRUE(lib_->Fn<TFiscalOpenCheck>("OpenCheck")(true, c.type, 1, ++number, title.p(), title.len()));
    ASSERT_TRUE(Item("Связь", c.amount, 1, 1));
    ASSERT_TRUE(Bool("CloseCheck", c.amount));
    EXPECT_EQ(Bool("ReceiptBufferClose"), c.answered);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(last_doc(), number);
    EXPECT_EQ(JsonParse(lib_->Reply("GetLastDocData")),
              (json{{"doc_number", number}, {"fd_receipt_amount", c.amount}, {"fd_receipt_operation", c.type}}));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);  // never behind the server's 60 s time-outs
    server_.SetFault(sim::FiscalFault::None);
  }
  // The queue's numbering cannot be read.
  {
    printgate::TReceiptDB db(GlobalVars().DatabasePath + "Printgate.db");
    ASSERT_TRUE(db.Exec("DROP TABLE [doc_counter]"));
  }
  EXPECT_EQ(last_doc(), -1);
  std::u16string buf(256, u'#');
  EXPECT_EQ(lib_->Fn<TFiscalGetReply>("GetLastDocData")(buf.data(), 256), 0);
  EXPECT_EQ(buf, std::u16string(256, u'#'));
}

// A receipt the server refuses is never given up: refused three times
// ("Технические работы"), it reaches the server once the server works again,
// exactly once. The cashier is told once with the server's reason, and the
// Z report (the shift's close) names how many receipts the server has not
// taken; meanwhile the receipt counts as a receipt for the desk's check.
TEST_F(PrintgatePlugin, ThreeRefusalsThenAWorkingServerTheReceiptReachesTheServerOnce) {
  desk_.SetRefusal("Технические работы");
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "1000", 1);
  Load();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");
  ASSERT_TRUE(Open(true, 1, ""));
  ASSERT_TRUE(Item("Связь", 21, 1, 1));
  ASSERT_TRUE(Bool("CloseCheck", 21.0));  // stored: the queue has it
  ASSERT_TRUE(WaitUntil([&] { return desk_.RefusedDeliveries() >= 3; }, 30s));
  PluginMessages().clear();
  EXPECT_EQ(lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(), 1);
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].code, -9999);
  EXPECT_EQ(PluginMessages()[0].text,
            "Фискальный сервер отказал в регистрации чека № 1 на сумму 21.00 руб. [Технические работы]\r\n"
            "Чек сохранён и будет отправлен повторно");
  EXPECT_EQ(JsonParse(lib_->Reply("GetLastDocData")),
            json::parse(R"({"doc_number":1,"fd_receipt_amount":21.0,"fd_receipt_operation":1})"));
  EXPECT_TRUE(Bool("ZReport", 0));
  ASSERT_EQ(PluginMessages().size(), 2u);  // told once; the close names the count
  EXPECT_EQ(PluginMessages()[1].text,
            "Фискальный сервер ещё не принял чеков: 1 [Технические работы]\r\n"
            "Чеки сохранены и будут отправлены повторно автоматически");
  EXPECT_TRUE(desk_.Receipts().empty());

  desk_.SetRefusal(std::nullopt);
  ASSERT_TRUE(desk_.WaitReceipts(1, 30s));
  EXPECT_TRUE(PrinterShows("ИТОГ =21.00", 15s));
  ASSERT_NO_FATAL_FAILURE(SendPasses());
  EXPECT_EQ(desk_.Receipts().size(), 1u + kPassReceipts);
  EXPECT_TRUE(desk_.Resends().empty());
  EXPECT_TRUE(Bool("ZReport", 0));
  EXPECT_TRUE(Bool("Connect", 1));
  EXPECT_EQ(PluginMessages().size(), 2u);
}

// The server refuses ("Технические работы"), falls silent (before its
// greeting, or after reading a request) or drops the link after doing the
// work and before answering, for windows of random kind and
// length, seconds to minutes in the story, here 20 ms to 1.5 s (a refusal
// also for 2 to 10 of the host's batches) with a resend time-out of 100 ms,
// opened before random batches, while the host closes
// TILLPOST_PRINTGATE_WINDOW_RECEIPTS receipts (300 by default), mostly in
// packets as the desk's run does, some alone. Every receipt the plug-in
// took, the one the host books its payment on, reaches the server exactly
// once: the stand-in takes any repeat for a violation. Each refused receipt
// is told at most once. Where the windows open, their kinds and lengths
// follow TILLPOST_PRINTGATE_WINDOW_SEED. A strict server refuses the
// queue's questions about receipts sent without an answer and answers a
// repeat from its record: the receipts go again, each fiscalised once.
void PrintgatePlugin::WindowSeries(bool strict) {
  const char* mode = strict ? " (strict server)" : "";
  auto env = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
  };
  const int receipts = std::max(1, env("TILLPOST_PRINTGATE_WINDOW_RECEIPTS", 300));
  const unsigned seed = static_cast<unsigned>(env("TILLPOST_PRINTGATE_WINDOW_SEED", 6401));
  std::printf("plug-in window series%s: %d receipts, seed %u\n", mode, receipts, seed);
  SetSetting("PrintgatePrinterSettings", "");  // the printer plays no part here
  if (strict) {
    desk_.SetStrict(true);
    // A repeat once the client's resend time-out has passed is its due.
    desk_.SetResendWindow(100ms);
  }
  ::setenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS", "100", 1);
  ::setenv("TILLPOST_PRINTGATE_ANSWER_WAIT_MS", "20", 1);
  Load();
  ::unsetenv("TILLPOST_PRINTGATE_RESEND_AFTER_MS");

  enum Window { kRefusal, kNoGreeting, kNoAnswer, kDropAfterWork, kWindows };
  const char* names[kWindows] = {"refusal", "silent before the greeting", "silent after the request",
                                 "fiscalised, the link dropped before the answer"};
  int windows[kWindows] = {};
  std::chrono::milliseconds window_time[kWindows] = {};
  // The open window ends at its time, and a refusal only once the host has
  // also closed its batches (the server's "no" does not hold the host up).
  struct TOpen {
    std::chrono::steady_clock::time_point until;
    int batches = 0;
  };
  std::mutex lock;
  std::condition_variable cv;
  std::optional<TOpen> open;
  bool stop = false;
  std::thread lifter([&] {
    std::unique_lock g(lock);
    while (!stop || open) {
      if (open && (open->batches <= 0 || stop) && std::chrono::steady_clock::now() >= open->until) {
        desk_.SetRefusal(std::nullopt);
        server_.SetFault(sim::FiscalFault::None);
        open.reset();
        cv.notify_all();
      }
      cv.wait_for(g, 5ms);
    }
  });
  // Ended on every way out of the test, a failed assertion's too; a window
  // still waiting for its batches ends at its time once the series is over.
  struct TJoin {
    std::function<void()> end;
    ~TJoin() { end(); }
  } join_lifter{[&] {
    {
      std::lock_guard g(lock);
      stop = true;
    }
    if (lifter.joinable()) lifter.join();
  }};
  std::mt19937 plan(seed + 1);
  // Drawn before every batch, so the plan does not depend on the timing.
  auto maybe_open = [&] {
    const bool want = plan() % 3 == 0;
    // Half of them refusals, each long enough for several refusals of one
    // receipt; silences mostly short, a third of them up to a second.
    const int w = plan() % 2 ? kRefusal : kNoGreeting + static_cast<int>(plan() % 3);
    const std::chrono::milliseconds length(w == kRefusal     ? 150 + plan() % 1350
                                           : plan() % 3 == 0 ? 300 + plan() % 700
                                                             : 20 + plan() % 300);
    const int batches = 2 + static_cast<int>(plan() % 9);
    std::lock_guard g(lock);
    if (!want || open) return;
    if (w == kRefusal) desk_.SetRefusal("Технические работы");
    if (w == kNoGreeting) server_.SetFault(sim::FiscalFault::StallGreeting);
    if (w == kNoAnswer) server_.SetFault(sim::FiscalFault::StallReply);
    if (w == kDropAfterWork) {
      // The server's notifications go down with it: no push tells the
      // client what became of the requests it dropped.
      server_.SetFault(sim::FiscalFault::HandleThenDrop);
      server_.DropNotifyClient();
    }
    open = TOpen{std::chrono::steady_clock::now() + length, w == kRefusal ? batches : 0};
    ++windows[w];
    window_time[w] += length;
  };
  auto batch_done = [&] {
    std::lock_guard g(lock);
    if (open && open->batches > 0) --open->batches;
  };

  // The host's book: number -> amount of each receipt the plug-in took.
  std::map<int, double> booked;
  std::mt19937 rnd(seed);
  int closed = 0, packets = 0, refused_closes = 0;
  const auto started = std::chrono::steady_clock::now();
  while (closed < receipts) {
    maybe_open();
    const int batch = std::min(receipts - closed, 1 + static_cast<int>(rnd() % 5));
    const bool packet = rnd() % 6 != 0;
    if (packet) {
      ASSERT_TRUE(Bool("ReceiptBufferOpen"));
      ++packets;
    }
    for (int i = 0; i < batch; ++i, ++closed) {
      const double amount = (1000 + static_cast<int>(rnd() % 90000)) / 100.0;
      ASSERT_TRUE(Open(true, closed + 1, ""));
      ASSERT_TRUE(Item("Связь", amount, 1, 1));
      if (!Bool("CloseCheck", amount)) {
        ++refused_closes;
        continue;
      }
      const int number = lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")();
      EXPECT_TRUE(booked.emplace(number, amount).second) << "number " << number << " given twice";
    }
    if (packet) Bool("ReceiptBufferClose");
    batch_done();
  }
  {
    std::unique_lock g(lock);
    stop = true;
    cv.wait(g, [&] { return !open; });
  }
  lifter.join();
  const double run_seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
      1000.0;
  const std::size_t refused = desk_.RefusedDeliveries();

  const std::string queue_db = GlobalVars().DatabasePath + "Printgate.db";
  auto count = [&](const std::string& sql) {
    printgate::TReceiptDB db(queue_db);
    const auto rows = db.Select(sql);
    return rows && !rows->empty() ? printgate::ValueInt(rows->front(), "n") : -1;
  };
  const auto unsent_at_end = count("SELECT COUNT(*) AS [n] FROM [receipts] WHERE [status] NOT IN (1, 2, 3, 4)");
  EXPECT_TRUE(WaitUntil(
      [&] { return count("SELECT COUNT(*) AS [n] FROM [receipts] WHERE [status] NOT IN (1, 2, 3, 4)") == 0; }, 60s));
  const double drained =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
      1000.0;
  const auto refused_receipts = count("SELECT COUNT(*) AS [n] FROM [refusals] WHERE [count] > 0");
  const auto most_refusals = count("SELECT IFNULL(MAX([count]), 0) AS [n] FROM [refusals]");

  // The server's record against the host's book: each taken receipt once,
  // with its amount, and nothing else.
  std::map<std::string, double> at_server;  // point_work_id -> items total
  for (const auto& r : desk_.Receipts()) {
    double sum = 0;
    for (const auto& c : r["commands"])
      if (c.value("func", "") == "RegisterOperation")
        sum += c["params"]["price"].get<double>() * c["params"]["quantity"].get<double>();
    EXPECT_TRUE(at_server.emplace(r.value("point_work_id", ""), sum).second) << "a receipt fiscalised twice";
  }
  EXPECT_EQ(refused_closes, 0);
  EXPECT_EQ(static_cast<int>(booked.size()), receipts);
  EXPECT_EQ(at_server.size(), booked.size());
  if (!strict) {
    EXPECT_TRUE(desk_.Resends().empty()) << desk_.Resends().size() << " receipts delivered again";
  }
  {
    printgate::TReceiptDB db(queue_db);
    const auto numbers = db.Select("SELECT [doc_number], [id] FROM [doc_counter]");
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->size(), booked.size());
    for (const auto& n : *numbers) {
      const int number = static_cast<int>(printgate::ValueInt(n, "doc_number"));
      const auto b = booked.find(number);
      const auto s = at_server.find(printgate::ValueText(n, "id"));
      if (b == booked.end() || s == at_server.end()) {
        ADD_FAILURE() << "receipt " << number << (b == booked.end() ? " not booked" : " never reached the server");
        continue;
      }
      EXPECT_NEAR(s->second, b->second, 0.005) << "receipt " << number;
    }
  }
  std::map<int, int> told;
  for (const auto& m : PluginMessages()) {
    const std::string& t = m.text;
    if (t.rfind("Фискальный сервер отказал в регистрации", 0) != 0) continue;
    std::size_t p = t.find("№ ") + std::string("№ ").size();
    const std::size_t end = t.find(" на сумму");
    while (p < end) {
      const std::size_t comma = std::min(t.find(", ", p), end);
      EXPECT_EQ(++told[std::stoi(t.substr(p, comma - p))], 1) << "told twice: " << t;
      p = comma + 2;
    }
  }
  std::size_t given_up = 0;
  for (std::size_t at = 0; (at = LogText().find("Сервер не ответил на запрос состояния чека", at)) != std::string::npos;
       ++at)
    ++given_up;
  std::printf(
      "plug-in window series%s: %d receipts (%d packets), %zu at the server, %zu fiscalised twice, %zu repeats, "
      "%zu violations; %zu deliveries refused, %lld receipts refused at least once (at most %lld times), %lld not "
      "taken when the windows ended, %zu told to the cashier; %zu questions refused for their work id, %zu given "
      "up\n",
      mode, receipts, packets, at_server.size(), desk_.Receipts().size() - at_server.size(), desk_.Resends().size(),
      server_.Violations().size(), refused, static_cast<long long>(refused_receipts),
      static_cast<long long>(most_refusals), static_cast<long long>(unsent_at_end), told.size(),
      desk_.RefusedQuestions(), given_up);
  std::printf("plug-in window series%s: the receipts took %.1f s, the drain %.1f s more\n", mode, run_seconds,
              drained - run_seconds);
  for (int w = 0; w < kWindows; ++w)
    std::printf("plug-in window series%s: %s, %d windows, %.1f s in all\n", mode, names[w], windows[w],
                window_time[w].count() / 1000.0);
}

TEST_F(PrintgatePlugin, EveryTakenReceiptReachesTheServerOnceThroughRefusalAndSilenceWindows) { WindowSeries(false); }

TEST_F(PrintgatePlugin, EveryTakenReceiptIsFiscalisedOnceThroughTheWindowsOfAStrictServer) { WindowSeries(true); }

// Where the cashier settles a receipt an earlier form of the queue gave up,
// and by the payment's state at the desk: sent only when its payment was
// carried out under that number and not taken again; not sent when it was
// taken again, deleted or still waits among the interrupted payments.
constexpr const char* kSettleHint =
    "\r\nВ меню «Фискальный регистратор», пункт «Настройки драйвера ККМ», выберите для каждого чека "
    "«Отправить на сервер», только если платеж с его номером чека ККМ «Проведен» и оплата не принималась "
    "повторно; «Не отправлять», если оплата принята повторно, платеж удален или ожидает в окне "
    "«Незавершённые платежи» (проведите его в списке платежей: «Провести платеж»)";
const std::string kToldGivenUp = std::string(
                                     "Фискальный сервер отказал в регистрации чека № 1 на сумму 7.25 руб. [Нет]\r\n"
                                     "Чек не фискализирован и не отправляется") +
                                 kSettleHint;
const std::string kGivenUpAtClose =
    std::string(
        "Не фискализированы и не отправляются на фискальный сервер чеки, отклонённые им ранее: № 1 на сумму "
        "7.25 руб.") +
    kSettleHint;

// The receipt G1 of 7.25 as an earlier form of the queue gave it up (-2).
void LayOutGivenUp() {
  printgate::TReceiptDB db(GlobalVars().DatabasePath + "Printgate.db");
  ASSERT_TRUE(db.ExecBatch(
      {{"INSERT INTO [receipts] ([id], [commands], [status]) VALUES ('G1', ?, -2)",
        {json{{"type", "print_receipt"},
              {"commands",
               {{{"func", "RegisterOperation"}, {"params", {{"name", "Связь"}, {"price", 7.25}, {"quantity", 1}}}},
                {{"func", "CloseCheck"}, {"params", {{"amount", 7.25}}}}}}}
             .dump()}},
       {"INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES ('G1', 7.25, 1)", {}},
       {"INSERT INTO [refusals] ([id], [count], [msg]) VALUES ('G1', 3, 'Нет')", {}}}))
      << db.LastError();
}

// A receipt an earlier form of the queue gave up after refusals stays
// unsent: the cashier is told once that it is not fiscalised and is not
// sent, and where to settle it; the shift's close names it every time, and
// the last document it stands under answers as no receipt.
TEST_F(PrintgatePlugin, ReceiptGivenUpByAnEarlierQueueIsToldAndNeverSent) {
  Load();
  lib_->DeInit();
  lib_.reset();
  LayOutGivenUp();
  PluginMessages().clear();
  Load();
  const std::string& told = kToldGivenUp;
  const std::string& at_close = kGivenUpAtClose;
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].text, told);
  EXPECT_EQ(lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(), 1);
  EXPECT_EQ(JsonParse(lib_->Reply("GetLastDocData")),
            json::parse(R"({"doc_number":1,"fd_receipt_amount":7.25,"fd_receipt_operation":0})"));
  for (int close = 0; close < 2; ++close) {
    EXPECT_TRUE(Bool("ZReport", 0));
    ASSERT_EQ(PluginMessages().size(), 2u + close);
    EXPECT_EQ(PluginMessages().back().text, at_close);
  }
  ASSERT_NO_FATAL_FAILURE(SendPasses());
  EXPECT_EQ(desk_.Receipts().size(), kPassReceipts);
  for (const auto& r : server_.Requests()) EXPECT_EQ(r.dump().find("G1"), std::string::npos) << r.dump();
}

// Settled by the cashier in the settings window (the queue's own call, as
// the window makes it, between two runs of the plug-in): sent, it reaches
// the server once and is delivered; not sent, it never goes. Either way the
// shift's close names it no more.
TEST_F(PrintgatePlugin, GivenUpReceiptSettledByTheCashierIsNamedNoMore) {
  for (const auto answer : {printgate::THeldAnswer::Send, printgate::THeldAnswer::NotSent}) {
    const bool send = answer == printgate::THeldAnswer::Send;
    SCOPED_TRACE(send ? "send" : "not sent");
    std::filesystem::remove(GlobalVars().DatabasePath + "Printgate.db");
    Load();
    lib_->DeInit();
    lib_.reset();
    LayOutGivenUp();
    PluginMessages().clear();
    Load();
    EXPECT_TRUE(Bool("ZReport", 0));
    ASSERT_EQ(PluginMessages().size(), 2u);
    EXPECT_EQ(PluginMessages().back().text, kGivenUpAtClose);
    lib_->DeInit();
    lib_.reset();
    {
      printgate::TReceiptProcessor queue(
          nullptr, [] { return std::unique_ptr<printgate::TBytePort>(); }, [](std::chrono::milliseconds) {});
      queue.Terminate();
      queue.WaitFor();
      ASSERT_EQ(queue.SettleHeld("G1", answer), printgate::TSettled::Settled);
    }
    PluginMessages().clear();
    const std::size_t before = desk_.Receipts().size();
    const std::size_t mark = server_.Requests().size();
    Load();
    const std::string queue_db = GlobalVars().DatabasePath + "Printgate.db";
    auto status = [&] {
      printgate::TReceiptDB db(queue_db);
      const auto rows = db.Select("SELECT [status] FROM [receipts] WHERE [id] = 'G1'");
      return rows && rows->size() == 1 ? printgate::ValueInt(rows->front(), "status") : -100;
    };
    if (send) {
      ASSERT_TRUE(WaitUntil([&] { return status() == 3 || status() == 4; }, 20s));
    }
    ASSERT_NO_FATAL_FAILURE(SendPasses());
    EXPECT_EQ(status() == 3 || status() == 4, send);
    if (!send) {
      EXPECT_EQ(status(), Stored(TReceiptStatus::NotSent));
    }
    EXPECT_EQ(Deliveries("G1", mark), send ? 1u : 0u);
    EXPECT_EQ(desk_.Receipts().size(), before + (send ? 1u : 0u) + kPassReceipts);
    EXPECT_TRUE(Bool("ZReport", 0));
    EXPECT_TRUE(PluginMessages().empty()) << PluginMessages().front().text;
    EXPECT_EQ(JsonParse(lib_->Reply("GetLastDocData")),
              (json{{"doc_number", 1}, {"fd_receipt_amount", 7.25}, {"fd_receipt_operation", send ? 1 : 0}}));
    lib_->DeInit();
    lib_.reset();
  }
}

// A refusal is marked told only once the host's callback had it: a host
// without one leaves it for the next that has one.
TEST_F(PrintgatePlugin, RefusalWaitsForAHostWithACallback) {
  Load(true, false);
  {
    // Refused twice, its last send still without an answer.
    printgate::TReceiptDB db(GlobalVars().DatabasePath + "Printgate.db");
    ASSERT_TRUE(db.ExecBatch({{"INSERT INTO [receipts] ([id], [commands], [status]) VALUES ('R1', '{}', ?)",
                               {Stored(TReceiptStatus::InFlight)}},
                              {"INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES ('R1', 5.5, 1)", {}},
                              {"INSERT INTO [refusals] ([id], [count], [msg]) VALUES ('R1', 2, 'Нет')", {}}}))
        << db.LastError();
  }
  ASSERT_TRUE(Bool("Connect", 1));
  EXPECT_EQ(lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(), 1);
  EXPECT_TRUE(PluginMessages().empty());
  lib_->DeInit();
  lib_.reset();
  Load();
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].text,
            "Фискальный сервер отказал в регистрации чека № 1 на сумму 5.50 руб. [Нет]\r\n"
            "Чек сохранён и будет отправлен повторно");
  ASSERT_TRUE(Bool("Connect", 1));
  EXPECT_EQ(PluginMessages().size(), 1u);
}

}  // namespace
}  // namespace tp::test
