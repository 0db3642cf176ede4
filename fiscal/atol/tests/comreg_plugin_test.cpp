// Comreg.so driven through its exports as a host drives it (dlopen, dlsym),
// with the "AddIn.Fptr10" stand-in keeping the register's state.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "atol_fixture.h"
#include "fiscal/fiscal_abi.h"
#include "plugin_host.h"

namespace tp::atol {
namespace {

using ::tp::test::PluginMessages;
using ::tp::test::TText;
using test::K;

class Comreg : public ::testing::Test, public test::TFptr10Setup {
 protected:
  void SetUp() override {
    // Base constructors finish before SetUp runs, so the registry and host-program variables are
    // already set when the plug-in is loaded.
    lib_ = std::make_unique<::tp::test::TPluginHost>(COMREG_PATH);
    ASSERT_TRUE(lib_->Init(0));
    ASSERT_TRUE(lib_->LoadSettings(Settings()));
    ASSERT_TRUE(Bool("Connect", 1));
  }
  void TearDown() override {
    if (lib_) lib_->DeInit();
    EXPECT_EQ(device().violations, std::vector<std::string>());
  }
  // The export's signature is built from the argument types, so callers must pass exactly the type
  // the export takes: CashIncome gets 300.0 as a double and ZReport gets 7 as an int. Passing 300
  // would call a double-taking export as if it took an int.
  template <typename... A>
  bool Bool(const char* name, A... args) {
    return lib_->Fn<uint8_t (*)(A...)>(name)(args...) != 0;
  }
  bool Open(int type, int means, bool fiscal = true) {
    // An empty JSON object stands for "no extra parameters" on the receipt.
    const TText p("{}");
    return lib_->Fn<TFiscalOpenReceipt>("OpenReceipt")(fiscal, type, means, p.p(), p.len()) != 0;
  }
  // Tag defaults come from the plug-in when param is "{}"; the fifth argument is always passed as
  // 0 here.
  bool Line(const std::string& name, double price, double qty, const std::string& param = "{}") {
    const TText n(name), p(param);
    return lib_->Fn<TFiscalRegisterOperation>("RegisterOperation")(n.p(), n.len(), price, qty, 0, p.p(), p.len()) != 0;
  }
  bool Close(double sum) { return lib_->Fn<TFiscalCloseCheck>("CloseCheck")(sum) != 0; }
  bool Sale(int type, int means, double price, double paid) {
    // The && chain stops at the first failing step, so a refused Open sends no line and no close.
    // Each sale is one line of quantity 1.
    return Open(type, means) && Line("Оплата услуги", price, 1) && Close(paid);
  }
  // nlohmann::json::parse throws on empty text, so tests that expect no reply at all read
  // lib_->Reply directly instead of calling this.
  nlohmann::json Reply(const char* name) { return nlohmann::json::parse(lib_->Reply(name)); }

  std::unique_ptr<::tp::test::TPluginHost> lib_;
};

TEST_F(Comreg, CarriesTheWholeContract) {
  // The name is streamed into the failure so a missing export is named in the output.
  for (const char* name : kFiscalExportNames) EXPECT_TRUE(lib_->Has(name)) << name;
}

TEST_F(Comreg, RegistrationCarriesTheTaxConstantAndTagDefaults) {
  const struct {
    const char* param;
    const char* tax;
    int item_type, payment_mode;
    double tax_sum;
  } cases[] = {
      {"{}", "LIBFPTR_TAX_NO", 1, 4, 0},
      {R"({"ItemType":10,"PaymentMode":4})", "LIBFPTR_TAX_NO", 10, 4, 0},
      {R"({"OFDTaxTypeNumber":1,"KKMTaxTypeNumber":3})", "LIBFPTR_TAX_VAT20", 1, 4, 0},
      {R"({"OFDTaxTypeNumber":9})", "LIBFPTR_TAX_NO", 1, 4, 0},
      {R"({"KKMTaxTypeNumber":0,"PaymentMode":1,"TaxSumm":16.666})", "LIBFPTR_TAX_DEPARTMENT", 1, 1, 16.67},
  };
  // All five cases go into one receipt; Close(500) pays five lines of 100.
  ASSERT_TRUE(Open(1, 1));
  for (const auto& c : cases) {
    ASSERT_TRUE(Line("Услуга", 100, 1, c.param)) << c.param;
    const sim::Fptr10Request* r = device().LastRequest("registration");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Param(K("LIBFPTR_PARAM_TAX_TYPE")).ToInt32(), K(c.tax)) << c.param;
    EXPECT_EQ(r->Param(1212).ToInt32(), c.item_type) << c.param;
    EXPECT_EQ(r->Param(1214).ToInt32(), c.payment_mode) << c.param;
    EXPECT_DOUBLE_EQ(r->Param(K("LIBFPTR_PARAM_TAX_SUM")).ToDouble(), c.tax_sum) << c.param;
    EXPECT_EQ(r->Param(K("LIBFPTR_PARAM_COMMODITY_NAME")).ToText(), "Услуга");
  }
  EXPECT_TRUE(Close(500));
  // Five lines on the closed document means no case's registration was lost.
  EXPECT_EQ(device().documents.back().lines.size(), std::size(cases));
}

TEST_F(Comreg, CloseCheckPaysTheLargerOfTotalAndTendered) {
  const TText cashier("Иванова");
  // The cashier set before Open is the one printed on the receipt.
  ASSERT_TRUE(lib_->Fn<TFiscalSetCashierName>("SetCashierName")(cashier.p(), cashier.len()));
  ASSERT_TRUE(Open(1, 1));
  ASSERT_TRUE(Line("Услуга", 100, 1));
  ASSERT_TRUE(Line("Услуга", 25, 2));
  ASSERT_TRUE(Close(200));
  const sim::Fptr10Document& doc = device().documents.back();
  EXPECT_EQ(doc.kind, "receipt");
  EXPECT_EQ(doc.total, 15000);
  EXPECT_EQ(doc.payments.at(K("LIBFPTR_PT_CASH")), 20000);
  EXPECT_EQ(doc.change, 5000);
  EXPECT_EQ(doc.cashier, "Иванова");
  EXPECT_EQ(device().cash, 15000);

  ASSERT_TRUE(Open(1, 1));
  ASSERT_TRUE(Line("Услуга", 150, 1));
  // Tendering 0, which is less than the 150 total, still pays the total: the payment is 15000 and
  // the drawer reaches 30000.
  ASSERT_TRUE(Close(0));
  EXPECT_EQ(device().documents.back().payments.at(K("LIBFPTR_PT_CASH")), 15000);
  EXPECT_EQ(device().cash, 30000);
}

TEST_F(Comreg, CardCannotBeOverpaid) {
  ASSERT_TRUE(Open(1, 2));
  ASSERT_TRUE(Line("Услуга", 100, 1));
  EXPECT_FALSE(Close(150));
  EXPECT_EQ(device().reboots, 1) << "the refused receipt is dropped by a reboot";
  EXPECT_FALSE(device().receipt_open);
  EXPECT_TRUE(Sale(1, 2, 100, 100));
  EXPECT_EQ(device().cash, 0);
}

TEST_F(Comreg, FailedDriverStepsAnswerFalse) {
  ASSERT_TRUE(Open(1, 1));
  // A three-argument Fail affects just the next call of that method: this Line answers false, and
  // the following one at 50 succeeds.
  device().Fail("registration", 43, "Неверная цена");
  EXPECT_FALSE(Line("Услуга", 100, 1));
  ASSERT_TRUE(Line("Услуга", 50, 1));
  ASSERT_TRUE(Close(50));
  EXPECT_EQ(device().documents.back().total, 5000);
  const nlohmann::json last = Reply("GetLastDocData");
  // Only the one successful line appears among the last document's registrations; the refused one
  // left no trace.
  EXPECT_EQ(last["registrations"].size(), 1u);

  device().Fail("openReceipt", 82, "Чек уже открыт");
  EXPECT_FALSE(Open(1, 1));
  // CutPaper reports the failure of endNonfiscalDocument, and SendDigitalReceipt reports that of
  // writeDeviceSetting.
  device().Fail("endNonfiscalDocument", 44, "Нет бумаги");
  EXPECT_FALSE(Bool("CutPaper"));
  device().Fail("writeDeviceSetting", 7, "Неверный адрес");
  const TText addr("a@b.ru");
  EXPECT_FALSE(lib_->Fn<TFiscalSendDigitalReceipt>("SendDigitalReceipt")(addr.p(), addr.len()));
}

// Sales of 1000 (cash) and 500 (card) less a cash return of 100 give takings of 1400. The drawer
// holds only cash: 1000 − 100 + 500 − 50 = 1350, since the card's 500 never enters it.
TEST_F(Comreg, XReportTotalsAndCashDocuments) {
  ASSERT_TRUE(Sale(1, 1, 1000, 1000));
  ASSERT_TRUE(Sale(1, 2, 500, 500));
  ASSERT_TRUE(Sale(3, 1, 100, 100));
  ASSERT_TRUE(Bool("CashIncome", 300.0));
  ASSERT_TRUE(Bool("CashIncome", 200.0));
  ASSERT_TRUE(Bool("CashOutcome", 50.0));
  const nlohmann::json x = Reply("GetSmallXReport");
  EXPECT_DOUBLE_EQ(x["total_shift_amount"].get<double>(), 1400);
  EXPECT_DOUBLE_EQ(x["cash_incom"].get<double>(), 500);
  EXPECT_DOUBLE_EQ(x["cash_outcom"].get<double>(), 50);
  EXPECT_DOUBLE_EQ(x["cash_in_kkm"].get<double>(), 1000 - 100 + 500 - 50);
  // Both X report replies must be the same JSON.
  EXPECT_EQ(Reply("GetXReport"), x);

  // A cash-out far above the drawer is refused and leaves exactly one plug-in message, with code
  // -9999.
  EXPECT_FALSE(Bool("CashOutcome", 100000.0));
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].code, -9999);

  ASSERT_TRUE(Bool("XReport"));
  EXPECT_EQ(device().documents.back().kind, "x_report");
  // After the Z report the drawer keeps its 1350 while the shift's takings and cash totals return
  // to 0. A second Z report then finds no shift and fails.
  ASSERT_TRUE(Bool("ZReport", 7));
  EXPECT_EQ(device().documents.back().kind, "z_report");
  const nlohmann::json closed = Reply("GetSmallXReport");
  EXPECT_DOUBLE_EQ(closed["cash_in_kkm"].get<double>(), 1350);
  EXPECT_DOUBLE_EQ(closed["total_shift_amount"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(closed["cash_incom"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(closed["cash_outcom"].get<double>(), 0);
  EXPECT_FALSE(Bool("ZReport", 0)) << "no shift to close";
}

TEST_F(Comreg, ShiftOpening) {
  const TText d("смена");
  // The first OpenShift answers 1 and opens the shift. A second answers 0, with one message for
  // the host.
  EXPECT_EQ(lib_->Fn<TFiscalOpenShift>("OpenShift")(d.p(), d.len()), 1);
  EXPECT_TRUE(device().shift_open);
  EXPECT_EQ(lib_->Fn<TFiscalOpenShift>("OpenShift")(d.p(), d.len()), 0);
  EXPECT_EQ(PluginMessages().size(), 1u);
}

TEST_F(Comreg, ExpiredShiftReachesTheHostAsMinusOne) {
  // The sale leaves a shift open. Its start is then moved back 25 hours, past a day, so the next
  // cash income is refused and the host gets -1.
  ASSERT_TRUE(Sale(1, 1, 10, 10));
  device().shift_opened_at -= 25 * 3600;
  EXPECT_FALSE(Bool("CashIncome", 10.0));
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].code, -1);
}

TEST_F(Comreg, LastDocumentNumbers) {
  ASSERT_TRUE(Sale(1, 1, 10, 10));
  // The numbers are set directly on the device after the sale, so the replies must come from
  // asking the register, not from anything the plug-in counted.
  device().last_document = 14;
  device().last_fn_document = 30;
  EXPECT_EQ(lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(), 14);
  const nlohmann::json d = Reply("GetLastDocData");
  EXPECT_EQ(d["doc_number"], 14);
  EXPECT_EQ(d["fd_receipt_number"], 30);
  EXPECT_EQ(d["fn_serial_number"], device().fn_serial);
  EXPECT_EQ(d["fd_receipt_soft_type"], 1);
}

// After a receipt, CutPaper adds no document. After a printed text it adds a nonfiscal one, which
// then becomes the last document. An operation of 0 skips the operation check.
TEST_F(Comreg, CutAfterAReceiptLeavesTheReceiptTheLastDocument) {
  const TText text("Спасибо");
  // The trailing 0 is PrintString's third argument, passed fixed.
  auto print = [&] { return lib_->Fn<TFiscalPrintString>("PrintString")(text.p(), text.len(), 0) != 0; };
  struct Case {
    const char* name;
    std::function<bool()> before_cut;
    const char* last_kind;  // the register's last document after the cut
    int operation;          // "fd_receipt_operation" then; 0: not looked at
  };
  const Case cases[] = {
      {"sale", [&] { return Sale(1, 1, 150, 200); }, "receipt", 1},
      {"return of sale", [&] { return Sale(3, 1, 40, 40); }, "receipt", 3},
      {"text after the receipt", [&] { return Sale(1, 1, 10, 10) && print(); }, "nonfiscal", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.before_cut());
    const size_t made = device().documents.size();
    ASSERT_TRUE(Bool("CutPaper"));
    EXPECT_EQ(device().documents.back().kind, c.last_kind);
    // The document count grows by one only when the last document is not the receipt.
    EXPECT_EQ(device().documents.size(), made + (std::string(c.last_kind) == "receipt" ? 0u : 1u));
    const int32_t number = lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")();
    EXPECT_EQ(number, device().documents.back().number);
    const nlohmann::json d = Reply("GetLastDocData");
    EXPECT_EQ(d["doc_number"], number);
    if (c.operation) {
      EXPECT_EQ(d["fd_receipt_operation"], c.operation);
    }
  }
  // The receipt, cut, is what a later look at the register finds.
  ASSERT_TRUE(Sale(1, 1, 75.5, 100));
  // The number is taken before the cut so the check can show the cut added no document.
  const int32_t receipt = device().documents.back().number;
  ASSERT_TRUE(Bool("CutPaper"));
  const nlohmann::json d = Reply("GetLastDocData");
  EXPECT_EQ(d["doc_number"], receipt);
  // The amount is the receipt's 75.5, not the 100 tendered.
  EXPECT_DOUBLE_EQ(d["fd_receipt_amount"].get<double>(), 75.5);
  EXPECT_EQ(d["fd_receipt_operation"], 1);
}

// The last document is asked of the register each time: an earlier failure
// left in the driver does not stop the question, a question the register does
// not answer gives no number and no data, and a cash document or a text
// after the receipt is not taken for it.
TEST_F(Comreg, LastDocumentIsTheRegistersAnswerNow) {
  ASSERT_TRUE(Sale(1, 1, 250, 250));
  // The cash income becomes document sale + 1. The refused cash-out adds none, so sale + 1 stays
  // the last document: not a receipt, with operation 0 and amount 0.
  const int32_t sale = device().documents.back().number;
  ASSERT_TRUE(Bool("CashIncome", 10.0));
  ASSERT_FALSE(Bool("CashOutcome", 10000.0)) << "the refused cash-out leaves its error in the driver";
  auto number = [&] { return lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(); };
  EXPECT_EQ(number(), sale + 1);
  const nlohmann::json cash = Reply("GetLastDocData");
  EXPECT_EQ(cash["doc_number"], sale + 1);
  EXPECT_EQ(cash["fd_receipt_operation"], 0) << cash.dump();
  EXPECT_EQ(cash["fd_receipt_amount"], 0.0) << cash.dump();

  struct Case {
    const char* method;
    bool number_fails;
  };
  // Fail with a trailing -1 keeps failing until faults is cleared. A silent queryData makes
  // GetLastDocNumber answer -1, while a silent fnQueryData leaves the number intact. Either way
  // GetLastDocData gives an empty reply.
  for (const Case& c : {Case{"queryData", true}, Case{"fnQueryData", false}}) {
    SCOPED_TRACE(c.method);
    // Messages are cleared before each case so one case's errors cannot be counted in another's.
    PluginMessages().clear();
    device().Fail(c.method, 2, "Нет связи", -1);
    EXPECT_EQ(number(), c.number_fails ? -1 : sale + 1);
    EXPECT_EQ(lib_->Reply("GetLastDocData"), "");
    device().faults.clear();
    EXPECT_EQ(number(), sale + 1);
    EXPECT_EQ(Reply("GetLastDocData")["doc_number"], sale + 1);
  }
  PluginMessages().clear();
  // A text printed after the next receipt is no receipt either.
  ASSERT_TRUE(Sale(3, 1, 40, 40));
  const TText text("Спасибо");
  ASSERT_TRUE(lib_->Fn<TFiscalPrintString>("PrintString")(text.p(), text.len(), 0));
  ASSERT_TRUE(Bool("CutPaper"));
  const nlohmann::json after = Reply("GetLastDocData");
  EXPECT_EQ(after["doc_number"], device().documents.back().number);
  EXPECT_EQ(after["fd_receipt_operation"], 0);
  EXPECT_EQ(after["fd_receipt_amount"], 0.0);
}

// A driver without LIBFPTR_PARAM_FN_DOCUMENT_NUMBER cannot tell a cash
// document from the receipt before it: the reply keeps the fiscal storage's
// data but names no amount and no operation (and no parameter of an unknown
// name is read), so the host can neither take it for the receipt nor rule
// the receipt out; a driver that knows the name still says which.
TEST_F(Comreg, ADriverWithoutTheStorageLinkNamesNoAmountAndNoOperation) {
  // With fn_link off, the check must hold both on the sale and on the cash document after it. The
  // storage number, sign, type and date are the sale's, while amount and operation are absent from
  // the reply.
  device().fn_link = false;
  ASSERT_TRUE(Sale(1, 1, 250, 250));
  const sim::Fptr10Document sale = device().documents.back();
  ASSERT_EQ(sale.kind, "receipt");
  ASSERT_EQ(sale.total, 25000);
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    const int32_t last = lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")();
    EXPECT_EQ(last, device().documents.back().number);
    const nlohmann::json d = Reply("GetLastDocData");
    EXPECT_EQ(d["doc_number"], last);
    EXPECT_EQ(d["fd_receipt_number"], sale.fn_number);
    EXPECT_EQ(d["fd_receipt_sign"], std::to_string(sale.fiscal_sign));
    EXPECT_EQ(d["fd_receipt_type"], K("LIBFPTR_RT_SELL"));
    EXPECT_TRUE(d.contains("fd_receipt_date"));
    EXPECT_FALSE(d.contains("fd_receipt_amount")) << d.dump();
    EXPECT_FALSE(d.contains("fd_receipt_operation")) << d.dump();
  };
  check("the sale");
  ASSERT_TRUE(Bool("CashIncome", 250.0));
  ASSERT_EQ(device().documents.back().kind, "cash_in");
  check("a cash document after it");
  // No message reaches the host: an absent parameter is not treated as an error.
  EXPECT_TRUE(PluginMessages().empty());

  // The name known and the number 0: the cash document is no receipt.
  device().fn_link = true;
  // Once fn_link is back on, the cash document sale + 1 reports operation 0 and amount 0.
  const nlohmann::json known = Reply("GetLastDocData");
  EXPECT_EQ(known["doc_number"], sale.number + 1);
  EXPECT_EQ(known["fd_receipt_amount"], 0.0) << known.dump();
  EXPECT_EQ(known["fd_receipt_operation"], 0) << known.dump();

  // A driver that knows the name but fails to give it gave no answer: no
  // reply, not a reply without the amount and the operation.
  device().failing_reads.insert("LIBFPTR_PARAM_FN_DOCUMENT_NUMBER");
  // A failing read of that parameter yields an empty reply. Clearing the failure restores the full
  // answer.
  EXPECT_EQ(lib_->Reply("GetLastDocData"), "");
  device().failing_reads.clear();
  EXPECT_EQ(Reply("GetLastDocData")["fd_receipt_operation"], 0);
}

// On a 32-character line the sums are padded to the right edge. "=2.000x50.50" is 12 characters,
// so it gets 20 spaces; "=10.00" is 6, so it gets 26. A line of quantity 1 shows its sum alone.
// The title passed to OpenCheck does not appear in loose_text.
TEST_F(Comreg, NonFiscalDocumentPrintsTypeNameAndPaddedSums) {
  device().line_length = 32;
  const TText title("Квитанция");
  ASSERT_TRUE(lib_->Fn<TFiscalOpenCheck>("OpenCheck")(0, 1, 1, 7, title.p(), title.len()));
  ASSERT_TRUE(Line("Услуга", 50.5, 2));
  ASSERT_TRUE(Line("Сбор", 10, 1));
  const std::vector<std::string> expected = {"ПРИХОД", "Услуга", std::string(32 - 12, ' ') + "=2.000x50.50", "Сбор",
                                             std::string(32 - 6, ' ') + "=10.00"};
  EXPECT_EQ(device().loose_text, expected);
}

TEST_F(Comreg, TablesAndFixedAnswers) {
  auto tables = [this](int32_t types) {
    std::u16string buf(4096, u'\0');
    // GetTables fills the UTF-16 buffer and answers the number of code units written, which bounds
    // the conversion.
    const int32_t n = lib_->Fn<TFiscalGetTables>("GetTables")(types, buf.data(), 4096);
    return nlohmann::json::parse(platform::Utf16ToUtf8(buf.data(), static_cast<size_t>(n)));
  };
  // A types value of 50 yields exactly two tables, and 4 yields an empty object.
  const nlohmann::json t = tables(50);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t["mean_of_payment"]["2"], "БЕЗНАЛИЧНЫЕ");
  EXPECT_EQ(t["tax_name"]["6"], "Без НДС");
  EXPECT_EQ(tables(4), nlohmann::json::object());
  // SetTerminlDefaultSettings always answers false here, and Is54FZ true.
  EXPECT_FALSE(Bool("SetTerminlDefaultSettings"));
  EXPECT_TRUE(Bool("Is54FZ"));
}

TEST_F(Comreg, AgentDataSetsOnlyTheGivenTags) {
  const TText data(R"({"agent_phone":"+79001234567"})");
  ASSERT_TRUE(Open(1, 1));
  ASSERT_TRUE(Line("Услуга", 10, 1));
  // Only agent_phone is given, so only tag 1073 may appear on the receipt.
  ASSERT_TRUE(lib_->Fn<TFiscalAddBankAgentData>("AddBankAgentData")(data.p(), data.len()));
  ASSERT_TRUE(Close(10));
  const std::map<int32_t, std::string> expected = {{1073, "+79001234567"}};
  EXPECT_EQ(device().documents.back().agent_tags, expected);
}

TEST_F(Comreg, OfdData) {
  // These stored settings come back as the OFD address "1234" and port 7777. The single sale is
  // the one unsent document.
  device().device_settings[273] = "1234";
  device().device_settings[274] = "7777";
  ASSERT_TRUE(Sale(1, 1, 10, 10));
  const nlohmann::json o = Reply("GetOFDData");
  EXPECT_EQ(o["ofd_doc_not_sended_count"], 1);
  EXPECT_EQ(o["inn"], device().inn);
  EXPECT_EQ(o["ofd_server_address"], "1234");
  EXPECT_EQ(o["ofd_server_port"], 7777.0);
  EXPECT_EQ(o["tax_system"], "1");
}

// The data operator's queue is named by its first receipt: the oldest one
// still to send, its number and its time, not the newest.
TEST_F(Comreg, OfdQueueNamesItsFirstReceipt) {
  // The first receipt is dated three hours earlier, so its date is told apart from the last's. The
  // queue of three must name that first receipt's number and date.
  device().clock_offset = -3 * 3600;
  ASSERT_TRUE(Sale(1, 1, 10, 10));
  const nlohmann::json first = Reply("GetLastDocData");
  device().clock_offset = 0;
  ASSERT_TRUE(Sale(1, 1, 20, 20));
  ASSERT_TRUE(Sale(1, 1, 30, 30));
  const nlohmann::json last = Reply("GetLastDocData");
  ASSERT_NE(first["fd_receipt_date"], last["fd_receipt_date"]);
  const nlohmann::json o = Reply("GetSmallOFDData");
  EXPECT_EQ(o["ofd_doc_not_sended_count"], 3);
  EXPECT_EQ(o["ofd_last_doc_not_sended"], first["fd_receipt_number"]);
  EXPECT_EQ(o["ofd_last_doc_not_sended_date"], first["fd_receipt_date"]);
}

}  // namespace
}  // namespace tp::atol
