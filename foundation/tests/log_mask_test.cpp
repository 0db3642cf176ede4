// Secrets in texts from outside (pages, servers, devices) as the plain logs
// get them: each spelling goes through the logger into a real log file.
#include "foundation/log_mask.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/log.h"
#include "foundation/log_crypt.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

class LogMaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::SetFlavour(TLogFlavour::Program);
    TLog::GetInstance().SetAppLogPath((root_ / "app").string());
  }
  void TearDown() override { TLog::DestroyInstance(); }

  // The text part of each line of the named log's first copy (stamp, tag
  // and CR LF taken off).
  std::vector<std::string> Lines(const std::string& name, const std::string& tag) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "app")) {
      if (e.path().filename() != name + ".log") continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t at = all.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
      while (at < all.size()) {
        const std::size_t end = all.find("\r\n", at);
        const std::string line = all.substr(at, end - at);
        const std::size_t text = line.find(tag);
        out.push_back(text == std::string::npos ? line : line.substr(text + tag.size()));
        if (end == std::string::npos) break;
        at = end + 2;
      }
    }
    return out;
  }

  test::TempDir tmp_;
  fs::path root_;
};

struct Spelling {
  std::string text;    // as a page or a peer wrote it
  std::string logged;  // as the log shows it; line breaks appear escaped
};

// Secret values are replaced by "***", card numbers cut to their last four
// digits; everything else stays as it was written.
const Spelling kMasked[] = {
    // Member names: parts, last words, any letter case, Cyrillic.
    {R"({"card_pin":"4321","amount":100})", R"({"card_pin":"***","amount":100})"},
    {R"({"otp":"558201"})", R"({"otp":"***"})"},
    {R"({"sms_otp":"558201","otp_code":"1"})", R"({"sms_otp":"***","otp_code":"***"})"},
    {R"({"api_key":"k-1","apiKey":"k-2","APIKey":"k-3","apikey":"k-4"})",
     R"({"api_key":"***","apiKey":"***","APIKey":"***","apikey":"***"})"},
    {R"({"пароль":"Пр1","Пароль":"Пр2","ПАРОЛЬ":"Пр3","парольКассира":"Пр4"})",
     R"({"пароль":"***","Пароль":"***","ПАРОЛЬ":"***","парольКассира":"***"})"},
    {R"({"Password":"a","PWD":"b","client_secret":"c","accessToken":"d","passphrase":"e"})",
     R"({"Password":"***","PWD":"***","client_secret":"***","accessToken":"***","passphrase":"***"})"},
    {R"({"pin":"1","PIN":"2","pin_code":"3","pinBlock":"4","cvv2":"5","card_cvc":"6","key":"7"})",
     R"({"pin":"***","PIN":"***","pin_code":"***","pinBlock":"***","cvv2":"***","card_cvc":"***","key":"***"})"},
    // Whatever the value is, at any depth.
    {R"({"user":{"Pass": 918273645, "list":[{"token":["t",{"a":1}]}]}})",
     R"({"user":{"Pass": "***", "list":[{"token":"***"}]}})"},
    // Names written with escapes.
    {R"({"\u0070assword":"Sekret"})", R"({"\u0070assword":"***"})"},
    {R"({"\u043f\u0430\u0440\u043e\u043b\u044c":"Sekret"})", R"({"\u043f\u0430\u0440\u043e\u043b\u044c":"***"})"},
    {R"({"api\u005Fkey":"Sekret"})", R"({"api\u005Fkey":"***"})"},
    // Blanks and line breaks between a name, its colon and its value.
    {"{\"password\"\n:\"Sekret\"}", R"({"password"\n:"***"})"},
    {"{\"pin\" \r\n : \r\n \"1234\", \"acc\":\"9001\"}", R"({"pin" \r\n : \r\n "***", "acc":"9001"})"},
    // A document inside a string member, also with an escaped name.
    {R"({"data":"{\"password\":\"Sekret\",\"acc\":\"9001\"}"})", R"({"data":"{\"password\":\"***\",\"acc\":\"9001\"}"})"},
    {R"({"data":"{\"\\u0070in\":\"1234\"}"})", R"({"data":"{\"\\u0070in\":\"***\"}"})"},
    // Single quotes and bare names of script objects.
    {"{'pin_code': '0000', password: \"x\"}", "{'pin_code': '***', password: \"***\"}"},
    // name=value and name: value in plain texts.
    {"login=kassir&password=Sekret&amount=5", "login=kassir&password=***&amount=5"},
    {"GET /pay?acc=9001&api_key=Sekret&sum=10", "GET /pay?acc=9001&api_key=***&sum=10"},
    {"оплата: ошибка входа, password=Sekret", "оплата: ошибка входа, password=***"},
    {"pin: 1234", "pin: ***"},
    {"PIN:\n1234 принят", R"(PIN:\n*** принят)"},
    {"Пароль: Sekret", "Пароль: ***"},
    {"X-Api-Key: abcdef", "X-Api-Key: ***"},
    {R"(page says "token = 'abc def'")", R"(page says "token = '***'")"},
    // Card numbers: in a member named like a card whatever the digits ...
    {R"({"card_number":"1234 5678 9012 3456","pan":1234567890123456,"cardNo":"1234-5678-9012-3456"})",
     R"({"card_number":"****3456","pan":"****3456","cardNo":"****3456"})"},
    {"card=1234567890123456&amount=5", "card=****3456&amount=5"},
    // ... and standing anywhere when they are a network's and check out.
    {"оплата картой 4111 1111 1111 1111 принята", "оплата картой ****1111 принята"},
    {"5555-5555-5555-4444", "****4444"},
    {R"({"acc":"2202200000000016","n":"378282246310005"})", R"({"acc":"****0016","n":"****0005"})"},
    {"4111111111111111 2 раза", "****1111 2 раза"},
    // Headers with a scheme: the scheme stays readable.
    {"Authorization: Bearer eyJhbGciOi.x-y_z", "Authorization: Bearer ***"},
    {"Proxy-Authorization: Basic U2VrcmV0\nHost: site", R"(Proxy-Authorization: Basic ***\nHost: site)"},
    {R"({"Authorization":"Bearer abc"})", R"({"Authorization":"***"})"},
    // XML elements and their attributes.
    {"<login>kassir</login><password>Sekret</password>", "<login>kassir</login><password>***</password>"},
    {R"(<Password value="Sekret"/><sum>5</sum>)", R"(<Password value="***"/><sum>5</sum>)"},
    // URL-encoded pairs.
    {"q=login%3Dk%26password%3DSek%20ret%26sum%3D5", "q=login%3Dk%26password%3D***%26sum%3D5"},
    // Russian names of a PIN, and a name of two words.
    {R"({"ПИН":"1234","пин-код":"0000","ПинКод":"1"})", R"({"ПИН":"***","пин-код":"***","ПинКод":"***"})"},
    {"ПИН-код: 1234", "ПИН-код: ***"},
    {"пароль кассира: Sekret", "пароль кассира: ***"},
    // A name=value value runs to the pair's end, blanks and all; the next pair stays.
    {"password=Sek Sekret", "password=***"},
    {"password=Sek Sekret; login=k", "password=***; login=k"},
    {"pin=12 34 status=2", "pin=*** status=2"},
    // Rows of SQL: by the listed columns, and the rows of users by position.
    {"SyncUpdateDB: Ошибка обработки запроса [INSERT INTO users (login, [password]) VALUES ('k', 'Sek''ret'), "
     "('m', 'x,y')]",
     "SyncUpdateDB: Ошибка обработки запроса [INSERT INTO users (login, [password]) VALUES ('k', '***'), "
     "('m', '***')]"},
    {"INSERT INTO main.[users] VALUES (5, 'kassir', 'Sekret', 'Иванов', NULL, NULL, '{}', 0)",
     "INSERT INTO main.[users] VALUES (5, 'kassir', '***', 'Иванов', NULL, NULL, '{}', 0)"},
    {"INSERT INTO ops (card_number, amount) VALUES ('4111 1111 1111 1111', 5)",
     "INSERT INTO ops (card_number, amount) VALUES ('****1111', 5)"},
    // Card numbers grouped by points, underscores or two blanks.
    {"карта 4111.1111.1111.1111, 4111_1111_1111_1111 и 4111  1111  1111  1111",
     "карта ****1111, ****1111 и ****1111"},
    // Names ending in "key" that name a key, also as two words of prose.
    {R"({"secret_key":"a","private_key":"b","key_pass":"c","terminal_key":"d","mac-key":"e"})",
     R"({"secret_key":"***","private_key":"***","key_pass":"***","terminal_key":"***","mac-key":"***"})"},
    {"API key: abcdef; private key=Sek ret", "API key: ***; private key=***"},
    // Rows of key/value tables: the value of a setting named like a secret.
    {"INSERT INTO settings (key, value) VALUES ('point_num', '5'), ('api_password', 'Sekret')",
     "INSERT INTO settings (key, value) VALUES ('point_num', '5'), ('api_password', '***')"},
    {"INSERT INTO [information_terminal] ([value], [key]) VALUES ('Sekret', 'gate_token')",
     "INSERT INTO [information_terminal] ([value], [key]) VALUES ('***', 'gate_token')"},
    {"UPDATE settings SET value = 'Sek ret' WHERE key = 'merchant_pin';",
     "UPDATE settings SET value = '***' WHERE key = 'merchant_pin';"},
    // Name/value pairs written as objects, the value before or after its name.
    {R"({"name":"password","value":"Sekret"})", R"({"name":"password","value":"***"})"},
    {R"([{"key":"pin","value":"1234"},{"key":"point_num","value":"5"}])",
     R"([{"key":"pin","value":"***"},{"key":"***","value":"5"}])"},
    {R"([{"Value":918273645,"Name":"ПИН"},{"value":"5","name":"point_num"}])",
     R"([{"Value":"***","Name":"ПИН"},{"value":"5","name":"point_num"}])"},
    {R"({"field":"card_number","value":"1234 5678 9012 3456","extra":{"value":"7"}})",
     R"({"field":"card_number","value":"****3456","extra":{"value":"7"}})"},
    // XML: a pair element's attributes, CDATA, a blank before ">".
    {R"(<param name="password" value="Sekret"/><param name="login" value="kassir"/>)",
     R"(<param name="password" value="***"/><param name="login" value="kassir"/>)"},
    {R"(<entry key='pin'>1234</entry><sum>5</sum>)", R"(<entry key='pin'>***</entry><sum>5</sum>)"},
    {"<password><![CDATA[Sek<r>et]]></password>", "<password>***</password>"},
    {"<password >Sekret</password><pin\n>1234</pin>", R"(<password >***</password><pin\n>***</pin>)"},
    // URL shapes: encoded JSON, encoded ":" and "=", encoded twice, encoded
    // letters of a name, a URL's password.
    {"data=%7B%22password%22%3A%22Sek%20ret%22%2C%22sum%22%3A5%7D",
     "data=%7B%22password%22%3A%22***%22%2C%22sum%22%3A5%7D"},
    {"q=%257B%2522pin%2522%253A%25221234%2522%257D&n=1", "q=%257B%2522pin%2522%253A%2522***%2522%257D&n=1"},
    {"password%3ASekret%26sum%3A5", "password%3A***%26sum%3A5"},
    {"q=password%253DSekret%2526sum%253D5", "q=password%253D***%2526sum%253D5"},
    {"p%61ssword=Sekret&%70in=1234&%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C=Sek",
     "p%61ssword=***&%70in=***&%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C=***"},
    {"GET https://kassir:Sekret@site.ru/pay?id=5 и ftp://u:p@h", "GET https://kassir:***@site.ru/pay?id=5 и ftp://u:***@h"},
    // "=>" of scripts.
    {R"({"password" => "Sekret", "sum" => 5} token=>abc)", R"({"password" => "***", "sum" => 5} token=>***)"},
    // More names: numbered and compound PINs, SMS and one-time codes, keys,
    // cookies, sessions, the card security code.
    {R"({"PIN2":"1","newpin":"2","userpin":"3","sms_code":"4","totp":"5","csc":"6","smsCode":"7"})",
     R"({"PIN2":"***","newpin":"***","userpin":"***","sms_code":"***","totp":"***","csc":"***","smsCode":"***"})"},
    {R"({"ключ":"Sekret","Ключ":"Sekret"} ключ=Sekret)", R"({"ключ":"***","Ключ":"***"} ключ=***)"},
    {"Cookie: session=abc; token=def\nHost: site", R"(Cookie: ***\nHost: site)"},
    {"session_id=abc&sum=5; PHPSESSID=def; sessionId: ghi", "session_id=***&sum=5; PHPSESSID=***; sessionId: ***"},
    // Card numbers split by a no-break or zero-width space or by slashes,
    // and of 12 digits.
    {"карта 4111\u00A01111\u00A01111\u00A01111 и 5555\u200B5555\u200B5555\u200B4444",
     "карта ****1111 и ****4444"},
    {"карта 4111/1111/1111/1111, 4\u200B1\u200B1\u200B1\u200B1111 1111 1111", "карта ****1111, ****1111"},
    {R"(Maestro 501800000009, {"card":"123456789012"})", R"(Maestro ****0009, {"card":"****9012"})"},
};

// Ordinary members and numbers are left alone.
const std::string kPlain[] = {
    R"({"amount":1500.00,"account":"9001","acc":"40817810099910004317","session":"s-77","sum":"10"})",
    R"({"monkey":"m","hotkey":"F2","keyboard":"k","keys":3,"spin":1,"pinned":true,"compose":"x"})",
    R"(["password", "passage", "pin"])",
    R"({"a":"\"pass\""})",
    R"({"number":"1234567890123456","receipt":"25061230151223043","fn":"9999078900012345"})",
    "time 1717171717174, card 4111111111111112, ext 41111111111111110",
    "login=kassir&amount=5&password=",
    "Пароль не задан",
    "TPaymentWorker.Execute: payment 1234567 of service 418 sent, status 2, amount 1500.00",
    "https://site/pay.html?id=5&pay_id=abc",
    // Lines of the desk that must stay whole.
    "Оплата услуги 418 на сумму 1500.00 руб. принята, чек 25061230151223043, 12.03.2024 14:07:09",
    "Ошибка авторизации: неверный логин или пароль",
    "Пароль не задан. Введите пароль кассира",
    "Сумма: 1 500.00; комиссия: 15.00; итого: 1 515.00",
    "INSERT INTO payments (id, service_id, amount, account) VALUES (7, 418, 1500.00, '9001 2002 3003')",
    "INSERT INTO payments VALUES (7, 418, 'Иванов', '2024-03-12 14:07:09')",
    "Версия 4.1.11.1111, сборка 2024.03.12, ФН 9999.0789.0001.2345",
    "<amount>1500.00</amount><service>418</service>",
    "Authorization required: login",
    "Смена 12 открыта кассиром kassir7 в 08:00:00, пин-пад подключен",
    // A setting's name, a sort or table key and a PIN pad are no secrets.
    "INSERT INTO settings (key, value) VALUES ('point_num','5')",
    "INSERT INTO settings (key, value) VALUES ('point_num', '5')",
    "UPDATE settings SET value = '5' WHERE key = 'point_num'",
    "SELECT key, value FROM information_terminal WHERE key = 'balance' OR key = 'credit' OR key = 'main_balance'",
    "UPDATE information_terminal SET value = '1500.00' WHERE key = 'main_balance';",
    "sort_key=12&service=7",
    R"({"sort_key":12,"primary_key":"id","public_key":"MIIBCgKCAQEA","key_id":3})",
    "Ключ: шаблон чека 3",
    "Пин-пад подключён: порт COM3",
    "PIN pad: COM3; pin_pad=COM4",
    "Ошибка: пин-пад не отвечает",
    "Подпись: 5; pin pad ready",
    "passport=4510 123456",
    "Паспорт: 4510 123456",
    "SELECT * FROM pays WHERE id = 5 AND params_json LIKE '%pass%'",
    "Касса: открыта смена 12, token refresh ok",
    "primary key: id; value=3",
    // Pairs and shapes that name nothing secret, numbers that are no cards.
    R"([{"name":"amount","value":"1500.00"},{"name":"point_num","label":"Точка"}])",
    R"(<param name="service" value="418"/><session>12</session>)",
    "https://site.ru:8443/pay?id=5&sum=10 mailto:kassir@site.ru",
    "q=%D0%BE%D0%BF%D0%BB%D0%B0%D1%82%D0%B0&n=%31",
    "Смена открыта 12/03/2024, ИНН 500100732259, RRN 412345678901, тел. 8 800 555-35-35",
    R"({"spin":1,"pinned":true,"session":"s-77","cookies_enabled":true,"sms_sent":2,"pinpad":"COM3"})",
    "Ключ: шаблон чека 3 => ок",
};

TEST_F(LogMaskTest, SecretSpellingsAreMaskedInThePlainLog) {
  for (const Spelling& s : kMasked) TLog::GetInstance().Add(s.text, lmJS, "JS");
  for (const std::string& s : kPlain) TLog::GetInstance().Add(s, lmJS, "JS");
  const std::vector<std::string> lines = Lines("JS", "[JS] ");
  ASSERT_EQ(lines.size(), std::size(kMasked) + std::size(kPlain));
  std::size_t i = 0;
  for (const Spelling& s : kMasked) {
    EXPECT_EQ(lines[i++], s.logged) << s.text;
    // The quick scan never lets one through.
    EXPECT_TRUE(MayHoldSecrets(s.text)) << s.text;
  }
  for (const std::string& s : kPlain) EXPECT_EQ(lines[i++], s);
}

TEST_F(LogMaskTest, EveryKindAndLogIsMaskedButTheEncryptedRecordIsWhole) {
  const std::string text = R"({"login":"kassir","password":"Sekret"})";
  TLog& log = TLog::GetInstance();
  log.Add(text);
  log.Add(std::vector<std::string>{"token=Sekret"}, "list");
  log.Add(text, lmDebug, "JS-debug", true, 33);
  TLogLineOptions o;
  o.Crypt = true;
  o.Passphrase = "p";
  log.Add(text, lmRequest, "Sender", o);
  EXPECT_EQ(Lines(log.LogName(), "[Inf] "), std::vector<std::string>{R"({"login":"kassir","password":"***"})"});
  EXPECT_EQ(Lines("list", "[Inf] "), std::vector<std::string>{"token=***"});
  // Masked before it is cut.
  EXPECT_EQ(Lines("JS-debug", "[Debug] "), std::vector<std::string>{R"({"login":"kassir","password":"***...)"});
  std::vector<std::string> records;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "app"))
    if (e.path().filename() == "Sender.cry2") records = ReadCryptLogFile(e.path().string(), "p");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(text), std::string::npos);
}

TEST(LogMask, OddTextsEndSafely) {
  // A value that never ends is masked to the end; deep or unclosed nesting
  // and strings carried in strings many times over neither crash nor leak.
  EXPECT_EQ(MaskSecrets(R"({"password":{"a":[1,2)"), R"({"password":"***")");
  EXPECT_EQ(MaskSecrets(R"({"password":"abc)"), R"({"password":"***")");
  EXPECT_EQ(MaskSecrets(std::string(50000, '{') + "\"pin\":\"1\""), std::string(50000, '{') + "\"pin\":\"***\"");
  const std::string deep = std::string(100000, '[') + "\"password\"" + std::string(100000, ']');
  EXPECT_EQ(MaskSecrets(deep), deep);
  std::string nested = R"({"otp":"Sekret"})";
  for (int i = 0; i < 12; ++i) {
    std::string quoted = "\"";
    for (char c : nested) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    nested = "{\"d\":" + quoted + "\"}";
  }
  EXPECT_EQ(MaskSecrets(nested).find("Sekret"), std::string::npos);
  for (const std::string& text : {std::string("\"\\u"), std::string("\"\\ud800\\u"), std::string("pin:"),
                                  std::string("pin="), std::string("\"pin\":"), std::string("4111 1111 1111 111")})
    EXPECT_EQ(MaskSecrets(text), text);
  // Rows and statements cut short still hide a setting's value.
  for (const std::string& text :
       {std::string("INSERT INTO settings (key, value) VALUES ('api_pin', 'Sekret"),
        std::string("INSERT INTO settings (value, key) VALUES ('Sekret', 'api_pin"),
        std::string("UPDATE settings SET value = 'Sekret' WHERE key = 'api_pin"),
        std::string("UPDATE settings SET value = 'Sek''ret' WHERE [key] = 'otp';")})
    EXPECT_EQ(MaskSecrets(text).find("ret"), std::string::npos) << text;
  // Shapes that open something over and over end in one pass: pairs whose
  // value comes first, tags never closed, encoded quotes never closed, URLs
  // without a host.
  // (Each of these took seconds to minutes when a step looked to the text's
  // end.)
  std::string value_first, open_tags, open_quotes, schemes;
  for (int i = 0; i < 20000; ++i) {
    value_first += R"([{"value":"1234",)";
    open_tags += "<param name='pin' value='1";
    open_quotes += "pin%2522%253A%2522";
    schemes += "a://b:c";
  }
  value_first += R"("name":"password"})";
  EXPECT_EQ(MaskSecrets(value_first).rfind(R"({"value":"***","name":"password"})"), value_first.size() - 34);
  EXPECT_EQ(MaskSecrets(open_tags), open_tags);
  EXPECT_EQ(MaskSecrets(open_quotes).find("pin%2522%253A%2522pin"), std::string::npos);
  EXPECT_EQ(MaskSecrets(schemes), schemes);
  // A value before its name that opens objects of its own.
  EXPECT_EQ(MaskSecrets(R"({"value":x)" + std::string(40, '{') + R"(,"name":"password"})"),
            R"({"value":"***","name":"password"})");
  // Masking twice changes nothing more.
  for (const Spelling& s : kMasked) {
    const std::string once = MaskSecrets(s.text);
    EXPECT_EQ(MaskSecrets(once), once) << s.text;
  }
}

}  // namespace
}  // namespace tp
