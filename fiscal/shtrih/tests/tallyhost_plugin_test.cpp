// Tallyhost.so driven through its exports as a host drives it (dlopen, dlsym
// by name, UTF-16 texts, JSON replies in the caller's buffer), over the
// "Addin.DrvFR" stand-in registered in the test's own registry file.
#include "fiscal/fiscal_abi.h"
#include "foundation/json_writer.h"
#include "platform/paths.h"
#include "plugin_host.h"
#include "shtrih_fixture.h"

namespace tp {
namespace {

using test::PluginMessages;
using test::TText;

class Tallyhost : public test::ShtrihTest {
 protected:
  void SetUp() override {
    ShtrihTest::SetUp();
    platform::ForceDirectories(dir_ / "UserData/Config/");
    ::setenv("TILLPOST_HOST_PROGRAM", (dir_ / "Program/Tillpost").c_str(), 1);
    lib_ = std::make_unique<test::TPluginHost>(TALLYHOST_PATH);
  }
  void TearDown() override {
    if (lib_ && started_) lib_->DeInit();
    lib_.reset();
    ShtrihTest::TearDown();
  }

  void Start(const std::string& settings = R"({"PortName":"COM1","BaudRate":115200,"AdminPass":"30","CashierPass":"1"})") {
    ASSERT_TRUE(lib_->Init(0));
    started_ = true;
    ASSERT_TRUE(lib_->LoadSettings(settings));
    ASSERT_TRUE(Bool("Connect", int32_t{1}));
  }

  template <typename... A>
  bool Bool(const char* name, A... args) {
    return lib_->Fn<uint8_t (*)(A...)>(name)(args...) != 0;
  }
  bool OpenReceipt(bool fiscal, int type, int mean, const std::string& param = "{}") {
    const TText p(param);
    return lib_->Fn<TFiscalOpenReceipt>("OpenReceipt")(fiscal, type, mean, p.p(), p.len()) != 0;
  }
  bool Item(const std::string& name, double price, double quantity, const std::string& param = "") {
    const TText n(name), p(param);
    return lib_->Fn<TFiscalRegisterOperation>("RegisterOperation")(n.p(), n.len(), price, quantity, 1, p.p(),
                                                                    p.len()) != 0;
  }
  bool Close(double summ) { return lib_->Fn<TFiscalCloseCheck>("CloseCheck")(summ) != 0; }
  nlohmann::json Reply(const char* name) { return JsonParse(lib_->Reply(name)); }

  std::unique_ptr<test::TPluginHost> lib_;
  bool started_ = false;
};

TEST_F(Tallyhost, AReceiptOfTwoLinesIsPaidWithItsRegisteredTotal) {
  Start();
  ASSERT_TRUE(OpenReceipt(true, 1, 1, R"({"Taxation":1})"));
  ASSERT_TRUE(Item("Оплата услуг связи", 150.5, 1, R"({"OFDTaxTypeNumber":6,"ItemType":4})"));
  ASSERT_TRUE(Item("Комиссия", 3.01, 2, R"({"OFDTaxTypeNumber":6,"ItemType":4,"Summ":6.02})"));
  ASSERT_TRUE(Close(0));

  const auto receipts = Docs("receipt");
  ASSERT_EQ(receipts.size(), 1u);
  const sim::DrvfrDocument& r = *receipts[0];
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "Оплата услуг связи");
  EXPECT_EQ(r.items[0].item_sign, 4);
  EXPECT_EQ(r.items[0].tax, 4);
  EXPECT_EQ(r.total, 1565200);  // 156.52
  EXPECT_EQ(r.paid, r.total);
  EXPECT_EQ(r.payments[0], r.total);
  EXPECT_EQ(r.change, 0);
  EXPECT_EQ(r.tax_type, 1);
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(dev().mode, 2);

  const nlohmann::json last = Reply("GetLastDocData");
  EXPECT_EQ(JsonGetDouble(last, "fd_receipt_amount"), 156.52);
  EXPECT_EQ(JsonGetInt(last, "fd_receipt_number"), r.fd_number);
  EXPECT_EQ(last["registrations"].size(), 2u);
  EXPECT_EQ(JsonGetDouble(Reply("GetSmallXReport"), "total_shift_amount"), 156.52);
  EXPECT_TRUE(PluginMessages().empty());
}

TEST_F(Tallyhost, ARegisterThatCannotBeCreatedFailsInit) {
  ::setenv("TILLPOST_AUTOMATION_REGISTRY", (dir_ / "none.ini").c_str(), 1);
  EXPECT_FALSE(lib_->Init(0));
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].code, -9999);
  EXPECT_EQ(PluginMessages()[0].text, "Недопустимая строка с указанием класса [Addin.DrvFR]");
}

TEST_F(Tallyhost, AShiftOlderThanADayRefusesTheReceiptWithCodeMinusOne) {
  Start();
  dev().mode = 3;
  EXPECT_FALSE(OpenReceipt(true, 1, 1));
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].code, -1);
  EXPECT_EQ(PluginMessages()[0].text, "Смена открыта более 24-х часов назад");
  EXPECT_TRUE(Docs("receipt").empty());
}

TEST_F(Tallyhost, ExportsOfRegisterData) {
  Start(R"({"PortName":"COM1","AdminPass":"30","CashierPass":"30"})");
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), 48);
  EXPECT_TRUE(Bool("Is54FZ"));
  EXPECT_TRUE(Bool("IsConnected"));

  std::u16string buf(100, u'\0');
  EXPECT_EQ(lib_->Fn<TFiscalGetTables>("GetTables")(0, buf.data(), 100), 2);
  EXPECT_EQ(buf.substr(0, 2), u"{}");
  const int32_t full = lib_->Fn<TFiscalGetTables>("GetTables")(62, nullptr, 0);
  EXPECT_EQ(full, 0);
  EXPECT_EQ(JsonGetString(JsonParse(lib_->Reply("GetFullStatus")), "FNSerialNumber"), "9999078900012345");
  // A reply longer than the buffer is cut without a terminating zero.
  std::u16string small(10, u'#');
  EXPECT_EQ(lib_->Fn<TFiscalGetReply>("GetFullStatus")(small.data(), 9), 9);
  EXPECT_EQ(small[9], u'#');

  // Equal passwords: the cashier name is refused without a driver call.
  const int accesses = dev().accesses;
  const TText name("  Иванова  ");
  EXPECT_EQ(lib_->Fn<TFiscalSetCashierName>("SetCashierName")(name.p(), name.len()), 0);
  EXPECT_EQ(dev().accesses, accesses);

  std::u16string clock(50, u'\0');
  EXPECT_EQ(lib_->Fn<TFiscalGetReply>("GetDateTime")(clock.data(), 50), 0);
  const TText when("2026-12-12 10:00:00");
  EXPECT_EQ(lib_->Fn<TFiscalSetDateTime>("SetDateTime")(when.p(), when.len()), 0);
}

TEST_F(Tallyhost, CashInOutAndTheShiftThroughTheExports) {
  Start();
  const TText descr("");
  EXPECT_EQ(lib_->Fn<TFiscalOpenShift>("OpenShift")(descr.p(), descr.len()), 1);
  EXPECT_TRUE(lib_->Fn<TFiscalCashIncome>("CashIncome")(1000) != 0);
  EXPECT_TRUE(lib_->Fn<TFiscalCashOutcome>("CashOutcome")(250.5) != 0);
  EXPECT_EQ(dev().cash_registers[241], 7495000);
  const nlohmann::json x = Reply("GetSmallXReport");
  EXPECT_EQ(JsonGetDouble(x, "cash_in_kkm"), 749.5);
  EXPECT_EQ(JsonGetDouble(x, "cash_incom"), 1000);
  EXPECT_EQ(JsonGetDouble(x, "cash_outcom"), 250.5);
  // A payout beyond the cash reaches the host as the register's failure.
  EXPECT_FALSE(lib_->Fn<TFiscalCashOutcome>("CashOutcome")(5000) != 0);
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].code, -9999);
  EXPECT_NE(PluginMessages()[0].text.find("[70] [0x46]"), std::string::npos);
}

TEST_F(Tallyhost, LineTotalTakesSummWithinOneHundredth) {
  struct Case {
    double price, quantity;
    std::string summ;  // the member's JSON value, "" for none
    double taken;
    bool given;
  };
  const std::vector<Case> cases = {
      {33.33, 3, "100.01", 99.99, false}, {33.33, 3, "100.00", 100.00, true}, {33.33, 3, "99.98", 99.98, true},
      {33.33, 3, "99.97", 99.99, false},  {33.33, 3, "0", 99.99, false},      {33.33, 3, "-100", 99.99, false},
      {33.33, 3, "\"100\"", 99.99, false}, {33.33, 3, "", 99.99, false},      {10, 1.5, "15.01", 15.01, true},
      {0.1, 3, "0.3", 0.30, true}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summ);
    ASSERT_TRUE(OpenReceipt(true, 1, 1));
    ASSERT_TRUE(Item("Услуга", c.price, c.quantity, c.summ.empty() ? "{}" : R"({"Summ":)" + c.summ + "}"));
    const sim::DrvfrItem item = Docs("receipt").back()->items.back();
    EXPECT_EQ(item.summ, std::llround(c.taken * 10000));
    EXPECT_EQ(item.summ_given, c.given);
    ASSERT_TRUE(Close(0));
    EXPECT_EQ(Docs("receipt").back()->paid, std::llround(c.taken * 10000));
  }
}

TEST_F(Tallyhost, TaxIndexOfALine) {
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"OFDTaxTypeNumber":0})", 0}, {R"({"OFDTaxTypeNumber":1})", 1}, {R"({"OFDTaxTypeNumber":2})", 2},
      {R"({"OFDTaxTypeNumber":3})", 5}, {R"({"OFDTaxTypeNumber":4})", 6}, {R"({"OFDTaxTypeNumber":5})", 3},
      {R"({"OFDTaxTypeNumber":6})", 4}, {R"({"OFDTaxTypeNumber":3,"KKMTaxTypeNumber":2})", 5},
      {R"({"KKMTaxTypeNumber":2})", 2}, {"{}", 0}, {"", 0}};
  Start();
  ASSERT_TRUE(OpenReceipt(true, 1, 1));
  for (const auto& [param, tax] : cases) {
    ASSERT_TRUE(Item("Товар", 10, 1, param)) << param;
    EXPECT_EQ(Docs("receipt").back()->items.back().tax, tax) << param;
  }
  EXPECT_TRUE(Bool("CancelCheck"));
  EXPECT_TRUE(Docs("receipt").back()->cancelled);
}

TEST_F(Tallyhost, ACloseFailureWithAndWithoutGrowthOfTheShiftTotal) {
  Start();
  // The register printed the receipt but reported a failure: the shift grew.
  ASSERT_TRUE(OpenReceipt(true, 1, 1));
  ASSERT_TRUE(Item("Услуга", 100, 1));
  dev().InjectAfter("FNCloseCheckEx", {0x50});
  EXPECT_TRUE(Close(0));
  EXPECT_TRUE(Docs("receipt").back()->closed);
  EXPECT_FALSE(Docs("receipt").back()->cancelled);

  // The register refused: the receipt is cancelled and the close fails.
  ASSERT_TRUE(OpenReceipt(true, 1, 1));
  ASSERT_TRUE(Item("Услуга", 100, 1));
  dev().Inject("FNCloseCheckEx", {0x50});
  EXPECT_FALSE(Close(0));
  EXPECT_TRUE(Docs("receipt").back()->cancelled);
  EXPECT_EQ(dev().mode, 2);
  EXPECT_EQ(JsonGetDouble(Reply("GetSmallXReport"), "total_shift_amount"), 100);
  EXPECT_TRUE(PluginMessages().empty());  // a failed close is not the cashier's message
}

// A driver without LastDocumentFNNumber cannot tell a cash document from the
// receipt before it: the reply keeps the fiscal storage's data but names no
// amount and no operation, so the host cannot take it for the receipt nor
// rule the receipt out; a driver that has the member still says which.
TEST_F(Tallyhost, ADriverWithoutTheStorageLinkNamesNoAmountAndNoOperation) {
  dev().fn_link = false;
  Start();
  ASSERT_TRUE(OpenReceipt(true, 1, 1));
  ASSERT_TRUE(Item("Услуга", 250, 1));
  ASSERT_TRUE(Close(250));
  const sim::DrvfrDocument sale = *Docs("receipt").back();
  ASSERT_EQ(sale.total, 2500000);
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    const int32_t last = lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")();
    EXPECT_EQ(last, dev().receipt_number);
    const nlohmann::json d = Reply("GetLastDocData");
    ASSERT_TRUE(d.is_object()) << lib_->Reply("GetLastDocData");
    EXPECT_EQ(JsonGetInt(d, "doc_number", -1), last);
    EXPECT_EQ(JsonGetInt(d, "fd_receipt_number"), sale.fd_number);
    EXPECT_EQ(JsonGetString(d, "fd_receipt_sign"), std::to_string(sale.fiscal_sign));
    EXPECT_EQ(JsonGetInt(d, "fd_receipt_type"), 3);
    EXPECT_FALSE(JsonGetString(d, "fd_receipt_date").empty());
    EXPECT_FALSE(d.contains("fd_receipt_amount")) << d.dump();
    EXPECT_FALSE(d.contains("fd_receipt_operation")) << d.dump();
  };
  check("the sale");
  ASSERT_EQ(dev().receipt_number, sale.number);
  ASSERT_TRUE(lib_->Fn<TFiscalCashIncome>("CashIncome")(250) != 0);
  ASSERT_EQ(dev().receipt_number, sale.number + 1);
  check("a cash document after it");
  EXPECT_TRUE(PluginMessages().empty());

  // The member known and 0: the cash document is no receipt.
  dev().fn_link = true;
  const nlohmann::json known = Reply("GetLastDocData");
  EXPECT_EQ(JsonGetInt(known, "doc_number", -1), sale.number + 1);
  EXPECT_EQ(JsonGetDouble(known, "fd_receipt_amount", -1), 0) << known.dump();
  EXPECT_EQ(JsonGetInt(known, "fd_receipt_operation", -1), 0) << known.dump();

  // A driver that has the member but fails to read it gave no answer: no
  // reply, not a reply without the amount and the operation.
  dev().failing_reads.insert("LastDocumentFNNumber");
  EXPECT_EQ(lib_->Reply("GetLastDocData"), "");
  dev().failing_reads.clear();
  EXPECT_EQ(JsonGetInt(Reply("GetLastDocData"), "fd_receipt_operation", -1), 0);
}

// The data operator's queue is named by its first document: the oldest one
// still to send, its number and its time, not the newest nor a fixed one; a
// register with nothing to send names none. The stand-in sends nothing, so
// every document of its fiscal storage waits: the shift's opening with the
// first receipt and the receipts; a cash document is none of them.
TEST_F(Tallyhost, OfdQueueNamesItsFirstDocument) {
  Start();
  const nlohmann::json empty = Reply("GetSmallOFDData");
  EXPECT_EQ(JsonGetInt(empty, "ofd_doc_not_sended_count", -1), 0) << empty.dump();
  EXPECT_EQ(JsonGetInt(empty, "ofd_last_doc_not_sended", -1), 0) << empty.dump();

  auto sale = [&](double price) {
    return OpenReceipt(true, 1, 1) && Item("Услуга", price, 1) && Close(price);
  };
  dev().clock = EncodeFiscalDateTime(2026, 12, 12, 7, 15, 30);
  ASSERT_TRUE(sale(10));
  const nlohmann::json first = Reply("GetLastDocData");
  ASSERT_EQ(Docs("open_shift").size(), 1u);
  const int opening = Docs("open_shift")[0]->fd_number;
  ASSERT_EQ(JsonGetInt(first, "fd_receipt_number"), opening + 1);
  ASSERT_EQ(JsonGetString(first, "fd_receipt_date"), "12.12.2026 07:15:30");
  dev().clock = EncodeFiscalDateTime(2026, 12, 12, 9, 40, 0);
  ASSERT_TRUE(sale(20));
  ASSERT_TRUE(lib_->Fn<TFiscalCashIncome>("CashIncome")(100) != 0);
  dev().clock = EncodeFiscalDateTime(2026, 12, 12, 10, 5, 0);
  ASSERT_TRUE(sale(30));
  ASSERT_NE(JsonGetString(Reply("GetLastDocData"), "fd_receipt_date"), "12.12.2026 07:15:30");

  const nlohmann::json o = Reply("GetSmallOFDData");
  EXPECT_EQ(JsonGetInt(o, "ofd_doc_not_sended_count", -1), 4) << o.dump();
  EXPECT_EQ(JsonGetInt(o, "ofd_last_doc_not_sended", -1), opening) << o.dump();
  EXPECT_EQ(JsonGetString(o, "ofd_last_doc_not_sended_date"), "12.12.2026 07:15:30") << o.dump();

  // Once the data operator took the opening and the first receipt, the
  // second receipt is the first to send.
  dev().unsent_documents = 2;
  const nlohmann::json later = Reply("GetSmallOFDData");
  EXPECT_EQ(JsonGetInt(later, "ofd_doc_not_sended_count", -1), 2) << later.dump();
  EXPECT_EQ(JsonGetInt(later, "ofd_last_doc_not_sended", -1), opening + 2) << later.dump();
  EXPECT_EQ(JsonGetString(later, "ofd_last_doc_not_sended_date"), "12.12.2026 09:40:00") << later.dump();
  EXPECT_TRUE(PluginMessages().empty());
}

}  // namespace
}  // namespace tp
