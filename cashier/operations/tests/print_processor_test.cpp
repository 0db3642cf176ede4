// Receipt templates: line layout, placeholders, template choice and the
// receipt's course, with the events recorded.
#include "operations/print_processor.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "operations_fixture.h"

namespace tp {
namespace {

using nlohmann::json;

// Strips trailing spaces only. Comparisons then ignore the padding up to the paper width, but keep
// the leading spaces that right or centre alignment adds.
std::string RTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Counts UTF-16 units, so each Cyrillic letter (two UTF-8 bytes) counts as one character. Width
// checks use this instead of size().
size_t Chars(const std::string& s) { return platform::Utf8ToUtf16(s).size(); }

// The register as the events see it.
struct TRegisterRecorder {
  // Each handler appends one entry that starts with a fixed word, and Count() matches entries by
  // that prefix.
  std::vector<std::string> Events;  // "open …", "print …", "register …", "agent …", "close …", "cut"
  std::vector<std::string> Lines;   // printed lines as sent
  // Returned by the matching handlers; set one to false to make the register refuse that step.
  bool OpenOk = true, PrintOk = true, RegisterOk = true, CloseOk = true;
  int32_t Width = 48;

  // Replaces the processor's handlers with lambdas that capture this recorder, so the recorder
  // must outlive every print made through that processor.
  void Bind(TPrintProcessor& p) {
    p.OnOpenCheck = [this](bool f, int32_t t, int32_t m, int32_t n, const std::string& title) {
      // Records the fiscal flag, type, means of payment, number and bracketed title. "open 1 1 1 0
      // []" is what a fiscal receipt with no check_param sends.
      Events.push_back("open " + std::to_string(f) + " " + std::to_string(t) + " " + std::to_string(m) + " " +
                       std::to_string(n) + " [" + title + "]");
      return OpenOk;
    };
    p.OnPrintString = [this](const std::string& line, bool bold) {
      Events.push_back("print" + std::string(bold ? " bold" : ""));
      Lines.push_back(line);
      return PrintOk;
    };
    p.OnRegisterOpration = [this](const std::string& name, double price, double qty, int32_t dep, const json& prm) {
      char buf[64];
      // Price is written with two decimals and quantity with three, so price 2.5 and quantity 3
      // read "2.50 3.000".
      std::snprintf(buf, sizeof buf, "%.2f %.3f %d", price, qty, dep);
      // Parameters are written with keys ordered by name and no spaces, which makes the expected
      // strings stable.
      Events.push_back("register [" + name + "] " + buf + " " + JsonWrite(prm, JsonOrder::Name, false));
      return RegisterOk;
    };
    p.OnAddBankAgentData = [this](const json& data) {
      Events.push_back("agent " + JsonWrite(data, JsonOrder::Name, false));
      return true;
    };
    p.OnCloseCheck = [this](double summ) {
      Events.push_back("close " + std::to_string(static_cast<int>(summ)));
      return CloseOk;
    };
    p.OnCutCheck = [this] {
      Events.push_back("cut");
      return true;
    };
    p.OnGetPaperWidth = [this] { return Width; };
  }
  std::vector<std::string> Trimmed() const {
    std::vector<std::string> out;
    for (const auto& l : Lines) out.push_back(RTrim(l));
    return out;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    // rfind with position 0 tests only whether the entry starts with the prefix.
    for (const auto& e : Events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

class PrintProcessorTest : public test::OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    p = std::make_unique<TPrintProcessor>();  // after the fixture's fresh logger
    reg.Bind(*p);
  }
  void Template(const std::string& name, const std::string& text) {
    // Writes "<name>.chk" under ReceiptTemplatesPath. The name may hold slashes or "..", which
    // TemplateChoice relies on.
    WriteFile(GlobalVars().ReceiptTemplatesPath + name + ".chk", text);
  }
  // A receipt of the named template with these parameters.
  bool Print(json params) { return p->PrintCheckFromShablon(&params); }

  std::unique_ptr<TPrintProcessor> p;
  TRegisterRecorder reg;
};

TEST_F(PrintProcessorTest, FormatsLinesToThePaperWidth) {
  struct Case {
    int width;
    std::string text;
    int align;
    std::string separator;
    std::string expected;
  };
  // Traced cases: a word longer than the width is cut at the width and the rest wraps, with pieces
  // joined by "\r\n" and each padded. Centring "abc" in 10 leaves 7 spaces, 4 before and 3 after.
  // Both-alignment splits at the colon when no separator is given: 5 + 9 spaces + 6 = 20. Text
  // with no separator falls back to left. Inner double spaces stay, while outer spaces are trimmed
  // before aligning.
  const std::vector<Case> cases = {
      {10, "abcdefghijkl mn", kAlignLeft, "", "abcdefghij\r\nkl mn     "},
      {10, "abc", kAlignRight, "", "       abc"},
      {10, "abc", kAlignCenter, "", "    abc   "},
      {10, "abcd", kAlignCenter, "", "   abcd   "},
      {20, "Итого: 100.00", kAlignBoth, "", "Итого         100.00"},
      {20, "Без разделителя", kAlignBoth, "", "Без разделителя     "},
      {12, "a=b", kAlignBoth, "=", "a          b"},
      {5, "aa bb cc dd", kAlignLeft, "", "aa bb\r\ncc dd"},
      {6, "Привет мир", kAlignLeft, "", "Привет\r\nмир   "},
      {10, "a  b", kAlignLeft, "", "a  b      "},
      {4, "abcdefghij", kAlignLeft, "", "abcd\r\nefgh\r\nij  "},
      // A word of exactly the width leaves an empty piece behind it.
      {10, "abcdefghij", kAlignLeft, "", "abcdefghij\r\n          "},
      {10, "abcdefghij xy", kAlignLeft, "", "abcdefghij\r\nxy        "},
      {10, "", kAlignLeft, "", "          "},
      {10, "  padded  ", kAlignRight, "", "    padded"},
  };
  for (const Case& c : cases) {
    // A single processor serves all cases, so the width is set again for each one.
    p->SetPaperWidth(c.width);
    EXPECT_EQ(p->FormatPrinterLine(c.text, c.align, c.separator), c.expected) << c.width << " [" << c.text << "]";
  }
}

TEST_F(PrintProcessorTest, AlignmentNames) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"center", kAlignCenter}, {" CENTER ", kAlignCenter}, {"Right", kAlignRight}, {"both", kAlignBoth},
      {"left", kAlignLeft},     {"", kAlignLeft},           {"middle", kAlignLeft}};
  // Names are trimmed and compared without case. Empty or unknown names give left alignment.
  for (const auto& [text, align] : cases) EXPECT_EQ(TPrintProcessor::GetAlign(text), align) << text;
}

TEST_F(PrintProcessorTest, BuiltInTemplatePrintsAFiscalReceipt) {
  CashierVars().CashierName = "Иванов И.И.";
  // With no receipt_template the built-in template is used.
  ASSERT_TRUE(Print({{"receipt_id", "R-1"},
                     {"service_name", "Связь"},
                     {"acc_name", "Телефон"},
                     {"account", "9161234567"},
                     {"amount_kl", "100.00"},
                     {"amount_fee", "2.00"},
                     {"add_pay", json::array({{{"name", "Оплата связи"}, {"price", 102}, {"quantity", 1}}})}}));
  EXPECT_TRUE(p->TemplateFile().empty());
  // cashier_name is filled from CashierVars into the processor's parameters.
  EXPECT_EQ(p->Parameters()["cashier_name"], "Иванов И.И.");
  ASSERT_FALSE(reg.Events.empty());
  EXPECT_EQ(reg.Events.front(), "open 1 1 1 0 []");
  EXPECT_EQ(reg.Events.back(), "cut");
  // The close event comes just before the final cut.
  EXPECT_EQ(reg.Events[reg.Events.size() - 2], "close 0");
  // An item with no department is registered with -1, and with no register_param it gets ItemType
  // 10 and PaymentMode 4.
  EXPECT_EQ(reg.Count("register [Оплата связи] 102.00 1.000 -1 {\"ItemType\":10,\"PaymentMode\":4}"), 1);
  // Agent data is sent even when empty, as "{}".
  EXPECT_EQ(reg.Count("agent {}"), 1);

  const std::vector<std::string> lines = reg.Trimmed();
  ASSERT_GE(lines.size(), 4u);
  // "КАССОВЫЙ ЧЕК" has 12 characters; centred in 48 that leaves 36 spaces, split 18 and 18.
  EXPECT_EQ(reg.Lines[0], std::string(18, ' ') + "КАССОВЫЙ ЧЕК" + std::string(18, ' '));
  // Every line sent is padded to the full 48 characters.
  for (const auto& l : reg.Lines) EXPECT_EQ(Chars(l), 48u) << l;
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("Квитанция: R-1"));
  EXPECT_TRUE(has("Провайдер: Связь"));
  EXPECT_TRUE(has("Телефон: 9161234567"));
  EXPECT_TRUE(has("Дата:"));  // const line without a value: its fixed text
  EXPECT_TRUE(has("Зачислено: 100.00 руб. Комиссия: 2.00 руб."));
  for (const auto& l : lines) {
    // None of these texts, and no unreplaced placeholder marker, reaches the paper.
    EXPECT_EQ(l.find("Принято"), std::string::npos);
    EXPECT_EQ(l.find("Служба поддержки"), std::string::npos);
    EXPECT_EQ(l.find("<#"), std::string::npos);
  }
}

TEST_F(PrintProcessorTest, TemplateChoice) {
  Template("pay", R"({"lines":[{"line":"PAY","const":true}]})");
  Template("default", R"({"lines":[{"line":"DEFAULT","const":true}]})");
  Template("bom", "\xEF\xBB\xBF{\"lines\":[{\"line\":\"BOM\",\"const\":true}]}");
  Template("broken", R"({"lines":[{"line":"BROKEN")");
  Template("array", R"([{"line":"ARRAY"}])");
  Template("empty", "{}");
  Template("a\\b", R"({"lines":[{"line":"SLASHED","const":true}]})");
  Template("sub/inner", R"({"lines":[{"line":"INNER","const":true}]})");
  WriteFile(GlobalVars().ReceiptTemplatesPath + "../outside.chk", R"({"lines":[{"line":"OUTSIDE","const":true}]})");
  struct Case {
    std::string name;  // "<none>": no "receipt_template"
    std::string first_line;
  };
  // An absent or empty name uses the "default" file. A named file that is missing falls back to
  // the built-in template, not to default.chk. A leading UTF-8 BOM is skipped. Broken JSON, a
  // top-level array or an empty object give the built-in template. Names with a backslash, a slash
  // or ".." also give it, even though outside.chk exists one level up.
  const std::vector<Case> cases = {
      {"pay", "PAY"},
      {"<none>", "DEFAULT"},
      {"", "DEFAULT"},
      {"missing", "КАССОВЫЙ ЧЕК"},  // the file of "default" is not tried
      {"bom", "BOM"},
      {"broken", "КАССОВЫЙ ЧЕК"},
      {"array", "КАССОВЫЙ ЧЕК"},
      {"empty", "КАССОВЫЙ ЧЕК"},
      {"a\\b", "КАССОВЫЙ ЧЕК"},
      {"sub/inner", "КАССОВЫЙ ЧЕК"},
      {"../outside", "КАССОВЫЙ ЧЕК"},
      {"..", "КАССОВЫЙ ЧЕК"},
  };
  for (const Case& c : cases) {
    // A fresh processor and recorder for each case, so nothing from an earlier choice carries
    // over.
    TPrintProcessor one;
    TRegisterRecorder r;
    r.Bind(one);
    json params = {{"x", 1}};
    if (c.name != "<none>") params["receipt_template"] = c.name;
    EXPECT_TRUE(one.PrintCheckFromShablon(&params)) << c.name;
    ASSERT_FALSE(r.Lines.empty()) << c.name;
    EXPECT_EQ(TrimText(r.Lines[0]), c.first_line) << c.name;
    // An empty TemplateFile() marks that the built-in template was used.
    if (c.first_line == "КАССОВЫЙ ЧЕК")
      EXPECT_TRUE(one.TemplateFile().empty()) << c.name;
    else
      EXPECT_FALSE(one.TemplateFile().empty()) << c.name;
  }
}

// A template is read again whenever its file changed since it was last read,
// also when it was read long enough after its last change to be kept, and
// the new text has the same length.
TEST_F(PrintProcessorTest, AChangedTemplateFileIsReadAgain) {
  const auto text = [](const std::string& word) {
    return R"({"lines":[{"line":")" + word + R"(","const":true}]})";
  };
  const std::string dir = GlobalVars().ReceiptTemplatesPath;
  // Every file starts with the same text, so the later in-place rewrite keeps the same length.
  for (const char* name : {"inplace", "renamed", "removed", "broken"}) Template(name, text("AAAA"));
  // Older than a few seconds, as a template in use is.
  for (const char* name : {"inplace", "renamed", "removed", "broken"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + name + ".chk").c_str(), &st), 0);
    while (::time(nullptr) <= st.st_ctim.tv_sec + 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto first_line = [](const std::string& name) {
    TPrintProcessor one;
    TRegisterRecorder r;
    r.Bind(one);
    json params = {{"receipt_template", name}};
    EXPECT_TRUE(one.PrintCheckFromShablon(&params)) << name;
    return r.Lines.empty() ? std::string() : TrimText(r.Lines[0]);
  };
  // The second round asks for templates that were already read once, so any copy kept from the
  // first round is what gets used.
  for (int round = 0; round < 2; ++round)
    for (const char* name : {"inplace", "renamed", "removed", "broken"}) EXPECT_EQ(first_line(name), "AAAA") << name;

  // Four kinds of change follow. One file is rewritten in place, one is replaced through rename,
  // and one is removed, which falls back to the built-in template. The last is rewritten without
  // its closing brace, so it is no longer valid JSON and falls back too.
  Template("inplace", text("BBBB"));
  Template("renamed.new", text("CCCC"));
  ASSERT_EQ(::rename((dir + "renamed.new.chk").c_str(), (dir + "renamed.chk").c_str()), 0);
  ASSERT_EQ(::unlink((dir + "removed.chk").c_str()), 0);
  Template("broken", R"({"lines":[{"line":"AAAA","const":true}])");
  struct Case {
    const char* name;
    const char* line;
  };
  for (const Case& c : {Case{"inplace", "BBBB"}, Case{"renamed", "CCCC"}, Case{"removed", "КАССОВЫЙ ЧЕК"},
                        Case{"broken", "КАССОВЫЙ ЧЕК"}})
    EXPECT_EQ(first_line(c.name), c.line) << c.name;
}

TEST_F(PrintProcessorTest, TemplateWithoutLinesPrintsNothing) {
  // An empty lines array, no lines key, and lines that are not an array each fail before any
  // event.
  for (const char* text : {R"({"lines":[]})", R"({"Fiscal":true})", R"({"lines":"none"})"}) {
    Template("bad", text);
    TPrintProcessor one;
    TRegisterRecorder r;
    r.Bind(one);
    json params = {{"receipt_template", "bad"}};
    EXPECT_FALSE(one.PrintCheckFromShablon(&params)) << text;
    EXPECT_TRUE(r.Events.empty()) << text;
  }
  EXPECT_NE(MainLog().find("Печать чека не возможна, шаблон чека пуст"), std::string::npos);
}

TEST_F(PrintProcessorTest, ParametersAndEventsMustBeThere) {
  // A null pointer, an empty object and an array are all rejected, and the register gets no event.
  EXPECT_FALSE(p->PrintCheckFromShablon(nullptr));
  json empty = json::object();
  EXPECT_FALSE(p->PrintCheckFromShablon(&empty));
  json array = json::array({1});
  EXPECT_FALSE(p->PrintCheckFromShablon(&array));
  EXPECT_TRUE(reg.Events.empty());

  // A processor with no handlers bound fails and keeps the default width of 48.
  TPrintProcessor unbound;
  json params = {{"a", 1}};
  EXPECT_FALSE(unbound.PrintCheckFromShablon(&params));
  EXPECT_EQ(unbound.PaperWidth(), 48);
  const std::string log = MainLog();
  EXPECT_NE(log.find("Параметры печати не определены"), std::string::npos);
  EXPECT_NE(log.find("Параметры печати пусты"), std::string::npos);
  EXPECT_NE(log.find("Печать чека не возможна, не инициализирована библиотека печати"), std::string::npos);
}

TEST_F(PrintProcessorTest, PlaceholdersAreReplacedOnceFromTheParameters) {
  Template("t", R"({"lines":[
    {"line":"Счёт: <#account#>"},
    {"line":"Нет: <#nothing#>"},
    {"line":"  Всегда: <#nothing#>  ","const":true},
    {"line":"<#a#>-<#b#>"},
    {"line":"<#Acc#>/<#ACC#>"},
    {"line":"<#payer.name#> <#amount#> <#flag#>"},
    {"line":"Тел: <#phone#>","masks":{"phone":"+7(***)***-**-**"}},
    {"line":"<#code#>","masks":{"code":"***-**"}},
    {"line":"<#short#>","masks":{"short":"***-**"}},
    {"line":"<#broken#> <#unclosed","const":true},
    {"line":"<##>","const":true},
    {"line":"первая\nвторая\r\nтретья","const":true,"bold":true}
  ]})");
  ASSERT_TRUE(Print({{"receipt_template", "t"},
                     {"account", "123"},
                     {"a", "x<#b#>"},
                     {"b", "y"},
                     {"Acc", "1"},
                     {"ACC", "2"},
                     {"payer", {{"name", "Иван"}}},
                     {"amount", 150.5},
                     {"flag", true},
                     {"phone", "9161234567"},
                     {"code", "123456"},
                     {"short", "12"},
                     {"broken", "B"}}));
  // Values are inserted once, so "x<#b#>" stays unexpanded. A plain line whose placeholder has no
  // value is dropped, while a const line keeps its text trimmed. "<#Acc#>" and "<#ACC#>" both give
  // "1". A dotted name reaches a nested object, and numbers and booleans print as JSON text. Each
  // mask '*' takes the next character: 9161234567 gives +7(916)123-45-67. Extra characters are
  // appended ("123-456"), and a value shorter than the mask prints as it is. An unclosed marker
  // stays, and "<##>" becomes empty. Line breaks split one entry into three bold lines.
  const std::vector<std::string> expected = {"Счёт: 123",       "Всегда:", "x<#b#>-y", "1/1",     "Иван 150.5 true",
                                             "Тел: +7(916)123-45-67", "123-456", "12",      "B <#unclosed", "",
                                             "первая",          "вторая",  "третья"};
  EXPECT_EQ(reg.Trimmed(), expected);
  EXPECT_EQ(reg.Count("print bold"), 3);
}

TEST_F(PrintProcessorTest, FillRepeatsTheTextAcrossTheLine) {
  reg.Width = 40;
  Template("t", R"({"lines":[{"line":"=","fill":true,"align":"center"}]})");
  ASSERT_TRUE(Print({{"receipt_template", "t"}}));
  ASSERT_EQ(reg.Lines.size(), 1u);
  // At width 40 the fill gives 39 '=' and centring adds one leading space.
  EXPECT_EQ(reg.Lines[0], " " + std::string(39, '='));
}

TEST_F(PrintProcessorTest, PaperWidthBelowOneCountsAs48) {
  Template("t", R"({"lines":[{"line":"x","const":true}]})");
  // A width of 0 or -1 from the handler is taken as 48, so the one-letter line is padded to 48
  // bytes.
  for (int32_t width : {0, -1}) {
    TPrintProcessor one;
    TRegisterRecorder r;
    r.Bind(one);
    r.Width = width;
    json params = {{"receipt_template", "t"}};
    ASSERT_TRUE(one.PrintCheckFromShablon(&params));
    EXPECT_EQ(one.PaperWidth(), 48);
    ASSERT_EQ(r.Lines.size(), 1u);
    EXPECT_EQ(r.Lines[0].size(), 48u);
  }
}

TEST_F(PrintProcessorTest, FiscalItemsAreRegisteredWithMergedParameters) {
  Template("t", R"({"lines":[{"line":"До","const":true},{"line":"Принято:","add_pay":true},{"line":"После","const":true}]})");
  ASSERT_TRUE(Print({{"receipt_template", "t"},
                     {"check_param", {{"department", 3}, {"register_param", {{"PaymentMode", 1}, {"Tax", 2}}}}},
                     {"add_pay", json::array({{{"name", "ignored"}, {"price", 1}}})},
                     {"add_pay_1", json::array({{{"name", " Чай "}, {"price", 100}, {"quantity", 0},
                                                 {"register_param", {{"ItemType", 1}}}},
                                                {{"name", "Сахар"}, {"price", 2.5}, {"quantity", 3},
                                                 {"registar_param", {{"Tax", 5}}}}})}}));
  // The items registered come from "add_pay_1", and the "add_pay" entry is not used here.
  // Department 3 and check_param's register_param go into every item, and an item's own keys win,
  // such as Tax 5 from "registar_param". A name is trimmed, and quantity 0 becomes 1. The add_pay
  // line itself prints nothing; its items are registered between the two printed lines.
  const std::vector<std::string> expected = {
      "open 1 1 1 0 []",
      "print",
      "register [Чай] 100.00 1.000 3 {\"ItemType\":1,\"PaymentMode\":1,\"Tax\":2}",
      "register [Сахар] 2.50 3.000 3 {\"ItemType\":10,\"PaymentMode\":1,\"Tax\":5}",
      "print",
      "agent {}",
      "close 0",
      "cut"};
  EXPECT_EQ(reg.Events, expected);
  EXPECT_EQ(reg.Trimmed(), (std::vector<std::string>{"До", "После"}));
}

TEST_F(PrintProcessorTest, ARefusedItemLeavesTheReceiptOpenAndCutsOnce) {
  Template("t", R"({"lines":[{"line":"До","const":true},{"line":"","add_pay":true},{"line":"После","const":true}]})");
  struct Case {
    json items;
    bool register_ok;
    std::string error;
    int registered;
  };
  // A zero or negative price, or an item that is not an object, stops registration after any
  // earlier items. So does a register that refuses. In every case there is no close and no agent
  // data, and exactly one cut.
  const std::vector<Case> cases = {
      {json::array({{{"name", "A"}, {"price", 0}}}), true, "Стоимость продукта не может быть нулевой или отрицательной", 0},
      {json::array({{{"name", "A"}, {"price", 5}}, {{"name", "B"}, {"price", -1}}}), true,
       "Стоимость продукта не может быть нулевой или отрицательной", 1},
      {json::array({"not an item"}), true, "Стоимость продукта не может быть нулевой или отрицательной", 0},
      {json::array({{{"name", "A"}, {"price", 5}}}), false, "Ошибка добавления фискального платежа", 1},
  };
  for (const Case& c : cases) {
    TPrintProcessor one;
    TRegisterRecorder r;
    r.Bind(one);
    r.RegisterOk = c.register_ok;
    json params = {{"receipt_template", "t"}, {"add_pay", c.items}};
    EXPECT_FALSE(one.PrintCheckFromShablon(&params)) << c.items;
    EXPECT_EQ(r.Count("register"), c.registered) << c.items;
    EXPECT_EQ(r.Count("close"), 0) << c.items;
    EXPECT_EQ(r.Count("agent"), 0) << c.items;
    EXPECT_EQ(r.Count("cut"), 1) << c.items;
    EXPECT_EQ(r.Trimmed(), std::vector<std::string>{"До"}) << c.items;
    EXPECT_NE(MainLog().find(c.error), std::string::npos);
    EXPECT_NE(LogText("Print").find(c.error), std::string::npos);
  }
  // The stop is also logged as a line that could not be printed.
  EXPECT_NE(MainLog().find("Не удалось напечатать строку"), std::string::npos);
}

TEST_F(PrintProcessorTest, TemplateCanDisableNonFiscalPrinting) {
  // not_print together with "Fiscal": false makes the call succeed without any event.
  Template("off", R"({"Fiscal":false,"not_print":true,"lines":[{"line":"x","const":true}]})");
  ASSERT_TRUE(Print({{"receipt_template", "off"}}));
  EXPECT_TRUE(reg.Events.empty());
  EXPECT_NE(LogText("Print").find("В шаблоне чека отключена печать, платеж без печати чека"), std::string::npos);

  // A fiscal receipt of a template that only forbids non-fiscal printing prints.
  Template("fiscal", R"({"not_print":true,"lines":[{"line":"x","const":true}]})");
  ASSERT_TRUE(Print({{"receipt_template", "fiscal"}}));
  EXPECT_EQ(reg.Events.front(), "open 1 1 1 0 []");

  // "Fiscal": false turns a fiscal receipt into a non-fiscal one.
  reg.Events.clear();
  Template("nonfiscal", R"({"Fiscal":false,"lines":[{"line":"x","const":true}]})");
  ASSERT_TRUE(Print({{"receipt_template", "nonfiscal"},
                     {"check_param", {{"type", 2}, {"means_of_payment", 2}, {"number", 7}, {"title", "Копия"}}}}));
  // check_param supplies the type, means of payment, number and title of the non-fiscal receipt,
  // and the start of printing is logged with the means of payment.
  EXPECT_EQ(reg.Events.front(), "open 0 2 2 7 [Копия]");
  EXPECT_NE(LogText("Print").find("==========Начата печать чека [Безналичный тип оплаты: 2]=========="),
            std::string::npos);
}

TEST_F(PrintProcessorTest, CopyMarksFrameANonFiscalReceipt) {
  Template("t", R"({"lines":[{"line":"X","const":true},{"line":"Y","const":true}]})");
  ASSERT_TRUE(Print({{"receipt_template", "t"}, {"check_param", {{"fiscal", false}, {"PrintCopyString", true}}}}));
  std::string mark = " КОПИЯ";
  // Eight copies of " КОПИЯ" at 6 characters each fill the 48-character width.
  for (int i = 1; i < 8; ++i) mark += " КОПИЯ";
  ASSERT_EQ(reg.Lines.size(), 4u);
  EXPECT_EQ(reg.Lines.front(), mark);
  EXPECT_EQ(reg.Lines.back(), mark);
  EXPECT_EQ(Chars(mark), 48u);
  // The two marks are added to this processor's template, as its first and last lines.
  EXPECT_EQ(p->Template()["lines"].size(), 4u);

  // Not on a fiscal receipt.
  reg.Lines.clear();
  TPrintProcessor fiscal;
  // The same recorder is rebound to a second processor that has default, fiscal, parameters.
  reg.Bind(fiscal);
  json params = {{"receipt_template", "t"}, {"check_param", {{"PrintCopyString", true}}}};
  ASSERT_TRUE(fiscal.PrintCheckFromShablon(&params));
  EXPECT_EQ(reg.Trimmed(), (std::vector<std::string>{"X", "Y"}));
}

TEST_F(PrintProcessorTest, LinesCanBeLeftOffFiscalReceipts) {
  // Line B carries not_print_in_fiscal, so it appears only when check_param sets fiscal to false.
  Template("t", R"({"lines":[{"line":"A","const":true},{"line":"B","const":true,"not_print_in_fiscal":true}]})");
  ASSERT_TRUE(Print({{"receipt_template", "t"}}));
  EXPECT_EQ(reg.Trimmed(), std::vector<std::string>{"A"});
  reg.Lines.clear();
  ASSERT_TRUE(Print({{"receipt_template", "t"}, {"check_param", {{"fiscal", false}}}}));
  EXPECT_EQ(reg.Trimmed(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(PrintProcessorTest, ShortReceiptDropsAndShortensLines) {
  CashierVars().SmallCheck = true;
  ASSERT_TRUE(Print({{"receipt_id", "R-1"},
                     {"date_pay", "01.02.2024"},
                     {"operator_name", "ООО Ромашка"},
                     {"operator_inn", "7701"},
                     {"operator_address", "Москва"}}));
  const std::vector<std::string> lines = reg.Trimmed();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  // On a short receipt the agent's name and tax number are combined on one line. The receipt id,
  // date, address and closing advice are left out.
  EXPECT_TRUE(has("Платежный агент: ООО Ромашка, ИНН: 7701"));
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("Квитанция"), std::string::npos) << l;
    EXPECT_EQ(l.find("Дата"), std::string::npos) << l;
    EXPECT_EQ(l.find("Москва"), std::string::npos) << l;
    EXPECT_EQ(l.find("Сохраняйте"), std::string::npos) << l;
  }
  // The change is made in this processor's template only.
  EXPECT_EQ(p->Template()["lines"][5]["line"], "");
  EXPECT_EQ(TPrintProcessor::BuiltInTemplate()["lines"][5]["line"], "Квитанция: <#receipt_id#>");
}

TEST_F(PrintProcessorTest, AgentDataComesFromParametersAndBothOperatorObjects) {
  Template("t", R"({"ffd_operator_data":{"a":1,"operator_name":"T"},"lines":[{"line":"x","const":true}]})");
  ASSERT_TRUE(Print({{"receipt_template", "t"},
                     {"operator_INN", " 7701 "},
                     {"operator_name", "ООО"},
                     {"operator_address", "  "},
                     {"agent_phone", "+7000"},
                     {"check_param", {{"ffd_operator_data", {{"a", 2}}}}}}));
  // Parameter keys are trimmed and lower-cased ("operator_INN" becomes operator_inn), and a blank
  // address is dropped. The template's ffd_operator_data overrides a parameter (operator_name
  // "T"). check_param's ffd_operator_data overrides the template's (a: 2).
  EXPECT_EQ(reg.Count("agent {\"a\":2,\"agent_phone\":\"+7000\",\"operator_inn\":\"7701\",\"operator_name\":\"T\"}"), 1);

  // is_ffd_agent false in the template stops agent data, and the same flag set true in check_param
  // turns it back on.
  Template("off", R"({"is_ffd_agent":false,"lines":[{"line":"x","const":true}]})");
  reg.Events.clear();
  ASSERT_TRUE(Print({{"receipt_template", "off"}, {"operator_name", "ООО"}}));
  EXPECT_EQ(reg.Count("agent"), 0);
  reg.Events.clear();
  ASSERT_TRUE(Print({{"receipt_template", "off"}, {"check_param", {{"is_ffd_agent", true}}}}));
  EXPECT_EQ(reg.Count("agent"), 1);
}

TEST_F(PrintProcessorTest, FailuresOfTheRegisterEndTheReceipt) {
  Template("t", R"({"lines":[{"line":"aaaa bbbb cccc","const":true},{"line":"next","const":true}]})");
  // At width 5 the first line breaks into the pieces "aaaa", "bbbb" and "cccc".
  reg.Width = 5;

  reg.OpenOk = false;
  EXPECT_FALSE(Print({{"receipt_template", "t"}}));
  // A refused open ends the receipt at once, with only the cut after it.
  EXPECT_EQ(reg.Events, (std::vector<std::string>{"open 1 1 1 0 []", "cut"}));
  EXPECT_NE(LogText("Print").find("Не удалось открыть чек"), std::string::npos);

  // A refused line still prints its other pieces, then the receipt stops.
  reg.OpenOk = true;
  reg.PrintOk = false;
  reg.Events.clear();
  reg.Lines.clear();
  EXPECT_FALSE(Print({{"receipt_template", "t"}}));
  EXPECT_EQ(reg.Trimmed(), (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
  EXPECT_EQ(reg.Count("close"), 0);
  EXPECT_EQ(reg.Count("cut"), 1);

  reg.PrintOk = true;
  reg.CloseOk = false;
  reg.Events.clear();
  EXPECT_FALSE(Print({{"receipt_template", "t"}}));
  EXPECT_EQ(reg.Events.back(), "cut");
  EXPECT_NE(MainLog().find("Не удалось закрыть чек"), std::string::npos);
  const std::string print_log = LogText("Print");
  EXPECT_NE(print_log.find("=========Закончена печать чека========"), std::string::npos);
  // Each piece sent is logged with its padding, as in "[aaaa ]".
  EXPECT_NE(print_log.find("PrintString [aaaa ]"), std::string::npos);
}

TEST_F(PrintProcessorTest, PointDataAndCashierNameFillThePlaceholders) {
  {
    // The inner block closes the settings database before printing reads it.
    TSQLiteDB db(GlobalVars().SettingsDB, "", true);
    ASSERT_TRUE(db.ExecSQL("CREATE TABLE information_terminal (key TEXT, value TEXT)"));
    ASSERT_TRUE(db.ExecSQL("INSERT INTO information_terminal VALUES (' Point_Num ', '17'), ('point_address', 'ул. Ленина')"));
  }
  CashierVars().CashierName = "Петров П.П.";
  Template("t", R"({"lines":[{"line":"<#point_num#> <#point_address#> <#cashier_name#>"}]})");
  ASSERT_TRUE(Print({{"receipt_template", "t"}, {"point_address", "дано"}, {"cashier_name", "чужой"}}));
  // The key ' Point_Num ' matches point_num after trimming and ignoring case. The point_address
  // parameter wins over the database value, and the cashier from CashierVars wins over the
  // cashier_name parameter.
  EXPECT_EQ(reg.Trimmed(), std::vector<std::string>{"17 дано Петров П.П."});
}

}  // namespace
}  // namespace tp
