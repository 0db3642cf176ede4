// Scans as text, payment QR codes, the service they pay over a real
// catalogue, and the text the payment page reads.
#include "ui_core/barcode.h"

#include <gtest/gtest.h>

#include <string>

#include "db_fixture.h"
#include "foundation/ini_helpers.h"
#include "platform/codepage.h"

namespace tp {
namespace {

const std::string kQR =
    "ST00012|Name=ООО Ромашка|PersonalAcc=40702810900000000001|BankName=ПАО Банк|BIC=044525225|"
    "CorrespAcc=30101810400000000225|PayeeINN=7701000001|PersAcc=1234567890|Purpose=Оплата ЖКУ Ab";

// Keys are lower-cased, and so are Latin letters in values ("Ab" becomes "ab"). Cyrillic text
// passes through unchanged. The first segment goes under "CodeType", also lower-cased.
TEST(QRCode, FieldsBecomeLowerCaseMembers) {
  const nlohmann::json qr = ParseQRCode(kQR);
  EXPECT_EQ(qr["CodeType"], "st00012");
  EXPECT_EQ(qr["name"], "ООО Ромашка");  // Cyrillic keeps its case
  EXPECT_EQ(qr["personalacc"], "40702810900000000001");
  EXPECT_EQ(qr["bic"], "044525225");
  EXPECT_EQ(qr["payeeinn"], "7701000001");
  EXPECT_EQ(qr["persacc"], "1234567890");
  EXPECT_EQ(qr["purpose"], "Оплата ЖКУ ab");
  // Eight Key=Value fields plus "CodeType" give nine members.
  EXPECT_EQ(qr.size(), 9u);
}

TEST(QRCode, OddFields) {
  struct Case {
    std::string text;
    nlohmann::json want;
  };
  // The first segment always becomes "CodeType", even when it is "=v" or empty. After it, a field
  // with an empty name before "=" is still kept, under the key "".
  const Case cases[] = {
      // A field without "=" is skipped; a later field replaces an earlier one;
      // the value keeps every "=" after the first.
      {"ST00012|noequals|A=1|a=2|X==y", {{"CodeType", "st00012"}, {"a", "2"}, {"x", "=y"}}},
      // Line breaks split as "|" does; CR LF is one break.
      {"T\r\nA=1\nB=2\rC=3", {{"CodeType", "t"}, {"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"=v|", {{"CodeType", "=v"}}},
      {"", {{"CodeType", ""}}},
      {"|=empty name", {{"CodeType", ""}, {"", "empty name"}}},
  };
  // Streaming the input text makes a failing case name itself in the test output.
  for (const Case& c : cases) EXPECT_EQ(ParseQRCode(c.text), c.want) << c.text;
}

// DecodeScan turns a scan into UTF-8, with its ST0001x tag choosing how the bytes are read.
// ST00011 input here is the ANSI form of the text, while ST00012 and ST00019 pass as they are.
// Leading and trailing spaces and line breaks go.
TEST(QRCode, TheTagPicksTheDecoding) {
  const std::string tail = "|Name=Ромашка";
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"ST00011" + platform::Utf8ToAnsi(tail), "ST00011" + tail},
      {"ST00012" + tail, "ST00012" + tail},
      // KOI8-R "Ромашка".
      {"ST00013|Name=\xf2\xcf\xcd\xc1\xdb\xcb\xc1", "ST00013" + tail},
      {"ST00019" + tail, "ST00019" + tail},
      {" \r\nST00012" + tail + "\r\n", "ST00012" + tail},
      {"plain code\r", "plain code"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeScan(c.bytes), c.want) << c.want;
  // Utf8Length counts code points, not bytes: seven two-byte Cyrillic letters and two digits make
  // 9.
  EXPECT_EQ(Utf8Length("Ромашка12"), 9u);
  // Only the ends are trimmed of spaces and control characters; the tab inside stays.
  EXPECT_EQ(TrimScan("\x01 12\t3 \x1b"), "12\t3");
}

// With qr_acc_length 6, only the last six characters of the payer's account reach the page text:
// "1234567890" becomes "567890".
TEST(QRCode, PageTextCutsThePayersAccount) {
  nlohmann::json qr = ParseQRCode(kQR);
  std::int64_t id = -1;
  // The service is passed as {id, parameters JSON}, and the id is written back through the
  // pointer.
  const std::string text =
      QRDublicatPay(qr, {3, R"({"qr_barcode_params":{"qr_acc_length":6},"inn":"7701000001"})"}, &id);
  EXPECT_EQ(id, 3);
  const nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["service_id"], "3");
  EXPECT_EQ(doc["qr_barcode"]["persacc"], "567890");
  EXPECT_EQ(doc["qr_barcode"]["name"], "ООО Ромашка");
  EXPECT_NE(text.find("\n  \"qr_barcode\": {"), std::string::npos) << text;  // indented
  EXPECT_NE(text.find("Ромашка"), std::string::npos);                        // not escaped
  // No length: the whole account; a missing account under a length is empty;
  // a shorter one stays whole; id 1 goes as 0.
  EXPECT_EQ(nlohmann::json::parse(QRDublicatPay(qr, {5, "{}"}))["qr_barcode"]["persacc"], "1234567890");
  nlohmann::json bare = ParseQRCode("ST00012|A=b");
  EXPECT_EQ(nlohmann::json::parse(QRDublicatPay(bare, {5, R"({"qr_barcode_params":{"qr_acc_length":4}})"}))
                ["qr_barcode"]["persacc"],
            "");
  // Length counts characters, so "Ж12" cut to 2 gives "12" without splitting the two-byte letter.
  // Under length 9 it stays whole.
  bare["persacc"] = "Ж12";
  EXPECT_EQ(nlohmann::json::parse(QRDublicatPay(bare, {5, R"({"qr_barcode_params":{"qr_acc_length":2}})"}))
                ["qr_barcode"]["persacc"],
            "12");
  EXPECT_EQ(nlohmann::json::parse(QRDublicatPay(bare, {5, R"({"qr_barcode_params":{"qr_acc_length":9}})"}))
                ["qr_barcode"]["persacc"],
            "Ж12");
  // Parameters that are not JSON must not throw here.
  QRDublicatPay(bare, {1, "not json"}, &id);
  EXPECT_EQ(id, 0);
}

// The fixture holds three services. Services 3 and 9 share account, INN and BIC, and only 3
// carries qr_acc_length. Service 4's account holds a literal "_".
class QRServiceTest : public test::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    Exec(db + "services.db",
         "INSERT INTO services (id, name, account, enable, parametrs_json) VALUES "
         "(3, 'ЖКХ', '407', 1, '{\"acc\":\"40702810900000000001\",\"inn\":\"7701000001\",\"bic\":\"044525225\","
         "\"qr_barcode_params\":{\"qr_acc_length\":6}}'),"
         "(9, 'ЖКХ 2', '407', 1, '{\"acc\":\"40702810900000000001\",\"inn\":\"7701000001\",\"bic\":\"044525225\"}'),"
         "(4, 'Другое', '407', 1, '{\"acc\":\"4070281090000000_002\",\"inn\":\"7701000002\",\"bic\":\"044525225\"}')");
  }
  // Parses the scan text and looks it up in the fixture's services.db. `why` receives the reason
  // when nothing matches.
  std::optional<TQRService> Find(const std::string& text, std::string* why = nullptr) {
    return FindQRService(db + "services.db", ParseQRCode(text), why);
  }
};

// Services 3 and 9 both match all three values. The lookup must return the lower id together with
// that service's own parameters JSON.
TEST_F(QRServiceTest, AllThreeValuesPickTheLowestMatchingId) {
  const auto found = Find(kQR);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Id, 3);  // 9 matches too
  EXPECT_NE(found->ParamsJson.find("qr_acc_length"), std::string::npos);
}

TEST_F(QRServiceTest, MissingValuesAndPatternsFindNothing) {
  // A match needs account, BIC and INN all present and non-empty, each compared as plain text.
  // Quotes and SQL in a value must not change the query.
  const std::string cases[] = {
      "ST00012|PersonalAcc=40702810900000000001|PayeeINN=7701000001",              // no BIC
      "ST00012|PersonalAcc=|BIC=044525225|PayeeINN=7701000001",                    // empty account
      "ST00012|PersonalAcc=%' OR 1=1 --|BIC=044525225|PayeeINN=7701000001",        // a quote and a pattern
      "ST00012|PersonalAcc=%|BIC=%|PayeeINN=%",                                   // wildcards are plain text
      "ST00012|PersonalAcc=4070281090000000_001|BIC=044525225|PayeeINN=7701000001",  // "_" is no wildcard
  };
  for (const std::string& c : cases) {
    std::string why;
    EXPECT_FALSE(Find(c, &why)) << c;
    EXPECT_FALSE(why.empty());
  }
  // The tables are intact and a literal "_" still matches itself.
  EXPECT_EQ(Count(db + "services.db", "SELECT count(*) FROM services"), 3);
  const auto literal = Find("ST00012|PersonalAcc=4070281090000000_002|BIC=044525225|PayeeINN=7701000002");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->Id, 4);
}

TEST_F(QRServiceTest, MissingCatalogueIsAReasonNotACrash) {
  std::string why;
  // A catalogue path that does not exist yields no service and a reason, not an exception.
  EXPECT_FALSE(FindQRService(db + "nothing/services.db", ParseQRCode(kQR), &why));
  EXPECT_FALSE(why.empty());
}

TEST_F(QRServiceTest, ScannerSettingsOfTheIni) {
  const std::string ini = GlobalVars().ConfigPath + "Settings.ini";
  platform::ForceDirectories(GlobalVars().ConfigPath);
  // With no [BarCodeScanner] section the settings are the defaults. Stored baud index 7 reads as
  // 9600 baud, and 13 later reads as 115200.
  TScannerSettings s = ReadScannerSettings(ini);
  EXPECT_EQ(s.EnableScanner, 0);
  EXPECT_EQ(s.Protocol, 0);
  EXPECT_EQ(s.Line.BaudRate, 7);
  EXPECT_EQ(ScannerLineSettings(s).Baud, 9600);
  WriteIniString(ini, "BarCodeScanner", "EnableScanner", "1");
  WriteIniString(ini, "BarCodeScanner", "Port", "COM3");
  WriteIniString(ini, "BarCodeScanner", "BaudRate", "13");
  // Parity 9 is outside the known values. It falls back to None and leaves a "[BarCodeScanner]
  // Parity" line in the main log.
  WriteIniString(ini, "BarCodeScanner", "Parity", "9");
  s = ReadScannerSettings(ini);
  EXPECT_EQ(s.Port, "COM3");
  const platform::SerialSettings line = ScannerLineSettings(s);
  EXPECT_EQ(line.Baud, 115200);
  EXPECT_EQ(line.Parity, platform::SerialParity::None);
  EXPECT_NE(MainLog().find("[BarCodeScanner] Parity"), std::string::npos);
  // A port that is not there: the reason, nothing open.
  platform::SerialPort port;
  std::string error;
  // OpenScannerPort fails for a device path that does not exist and names the path in the error.
  // It fails for an empty port as well.
  s.Port = "/dev/tillpost-no-scanner";
  EXPECT_FALSE(OpenScannerPort(port, s, error));
  EXPECT_NE(error.find("/dev/tillpost-no-scanner"), std::string::npos);
  s.Port.clear();
  EXPECT_FALSE(OpenScannerPort(port, s, error));
}

}  // namespace
}  // namespace tp
