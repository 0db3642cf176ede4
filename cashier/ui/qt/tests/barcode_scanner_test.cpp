// Barcode scanners on a pseudo-terminal: the main window's payment QR codes
// and the barcode dialog behind the pages' read_barcode.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>
#include <thread>

#include <unistd.h>

#include "../../core/tests/ui_fixture.h"
#include "foundation/db_schema.h"
#include "foundation/ini_helpers.h"
#include "foundation/sqlite_connection.h"
#include "platform/dispatcher.h"
#include "qt_app.h"
#include "scannersim/scanner_sim.h"
#include "foundation/cashier_global_var.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/barcode_scaner_form.h"
#include "ui_qt/main_form.h"
#include "ui_qt/main_scanner.h"
#include "ui_qt/program_context.h"
#include "web/payment_page.h"

namespace tp {
namespace {

using namespace std::chrono_literals;

const std::string kQR =
    "ST00012|Name=ООО Ромашка|PersonalAcc=40702810900000000001|BIC=044525225|PayeeINN=7701000001|"
    "PersAcc=1234567890";

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    std::filesystem::create_directories(GlobalVars().DatabasePath);
    std::filesystem::create_directories(GlobalVars().ConfigPath);
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    TGConnection c;
    c.SetDatabase(GlobalVars().ServicesDB);
    c.Connect();
    c.ExecSQL(
        "INSERT INTO services (id, name, account, enable, parametrs_json) VALUES "
        "(3, 'ЖКХ', '407', 1, '{\"acc\":\"40702810900000000001\",\"inn\":\"7701000001\",\"bic\":\"044525225\","
        "\"qr_barcode_params\":{\"qr_acc_length\":6}}')");
    Set("EnableScanner", "1");
    Set("Protocol", "0");
    Set("Port", sim_.PortPath());
  }
  void Set(const std::string& key, const std::string& value) {
    WriteIniString(GlobalVars().ConfigPath + "Settings.ini", "BarCodeScanner", key, value);
  }
  // Runs the event loop while another thread feeds the scanner.
  void Feed(const std::function<void()>& send, std::chrono::milliseconds settle = 300ms) {
    std::thread t(send);
    QElapsedTimer clock;
    clock.start();
    while (!done_sending_ && clock.elapsed() < 10000) QTest::qWait(5);
    t.join();
    done_sending_ = false;
    QTest::qWait(static_cast<int>(settle.count()));
  }
  std::function<void()> Blocks(std::vector<std::string> blocks, std::chrono::milliseconds gap) {
    return [this, blocks, gap] {
      EXPECT_TRUE(sim_.SendBlocks(blocks, gap));
      done_sending_ = true;
    };
  }
  // Every line of the program's log so far.
  static std::string LogText() {
    std::string all;
    const std::string name = TLog::GetInstance().LogName() + ".log";
    for (const auto& e : std::filesystem::recursive_directory_iterator(GlobalVars().LogPath))
      if (e.is_regular_file() && e.path().filename() == name) {
        std::ifstream in(e.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    return all;
  }

  QApplication& app_ = test::App();  // before any widget of a derived fixture
  test::Installation inst_{{}, false};
  test::RecordingUI ui_;
  sim::TScannerSim sim_;
  std::atomic<bool> done_sending_{false};
};

TEST_F(ScannerTest, MainWindowTakesLongScansAsPaymentQRCodes) {
  TMainScanner scanner;
  std::vector<std::pair<std::int64_t, std::string>> opened;
  scanner.OpenQRPayment = [&](std::int64_t id, const std::string& text) { opened.emplace_back(id, text); };
  ASSERT_TRUE(scanner.EnableBarcodeScanner());
  EXPECT_EQ(scanner.ReadTimer()->interval(), 100);

  // Two blocks 50 ms apart form one code; a third block 150 ms after the
  // second starts a new one. A machine too busy to keep the gaps gets
  // another try; a scanner that does not gather fails every one.
  const std::string half1 = kQR.substr(0, 40), half2 = kQR.substr(40);
  for (int attempt = 0; attempt < 3; ++attempt) {
    opened.clear();
    ui_.boxes.clear();
    Feed([&] {
      EXPECT_TRUE(sim_.SendBlocks({half1, half2}, 50ms));
      std::this_thread::sleep_for(150ms);
      EXPECT_TRUE(sim_.Scan(kQR + "\r\n"));
      done_sending_ = true;
    });
    if (opened.size() == 2u) break;
  }
  ASSERT_EQ(opened.size(), 2u);
  ui_.boxes.clear();
  for (const auto& [id, text] : opened) {
    EXPECT_EQ(id, 3);
    const nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["service_id"], "3");
    EXPECT_EQ(doc["qr_barcode"]["CodeType"], "st00012");
    EXPECT_EQ(doc["qr_barcode"]["name"], "ООО Ромашка");
    EXPECT_EQ(doc["qr_barcode"]["persacc"], "567890");
  }
  EXPECT_TRUE(scanner.GetReadBuffer().empty());
  EXPECT_NE(LogText().find("Сканированный штрих код: [" + kQR + "];"), std::string::npos);

  // 20 characters are ignored silently, also in blocks.
  Feed(Blocks({"1234567890", "1234567890"}, 10ms));
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_TRUE(scanner.GetReadBuffer().empty());

  // A code without BIC, and one whose account is an SQL pattern: no service,
  // a box, the text dropped, the catalogue intact.
  for (const std::string& code :
       {std::string("ST00012|PersonalAcc=40702810900000000001|PayeeINN=7701000001|PersAcc=1"),
        std::string("ST00012|PersonalAcc=%' OR 1=1 --|BIC=044525225|PayeeINN=7701000001")}) {
    ui_.boxes.clear();
    Feed(Blocks({code}, 0ms));
    EXPECT_EQ(opened.size(), 2u) << code;
    ASSERT_EQ(ui_.boxes.size(), 1u) << code;
    EXPECT_EQ(ui_.boxes[0].text, "Услуга для QR-кода не найдена");
    EXPECT_TRUE(scanner.GetReadBuffer().empty());
  }
  TGConnection c;
  c.SetDatabase(GlobalVars().ServicesDB);
  c.Connect();
  TRecords rows;
  ASSERT_TRUE(c.FetchAll("SELECT id FROM services", rows));
  EXPECT_EQ(rows.Count(), 1u);

  // Closed, the port reads nothing.
  EXPECT_TRUE(scanner.DisableBarcodeScanner());
  EXPECT_FALSE(scanner.DisableBarcodeScanner());
  Feed(Blocks({kQR}, 0ms));
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(sim_.Violations().empty());
}

TEST_F(ScannerTest, MainWindowOpensOnlyAnInstalledSerialScanner) {
  TMainScanner scanner;
  Set("EnableScanner", "2");
  EXPECT_FALSE(scanner.EnableBarcodeScanner());
  Set("EnableScanner", "1");
  Set("Protocol", "1");
  EXPECT_FALSE(scanner.EnableBarcodeScanner());
  EXPECT_FALSE(scanner.IsOpen());
  Set("Protocol", "0");
  Set("Port", "/dev/tillpost-no-scanner");
  EXPECT_FALSE(scanner.EnableBarcodeScanner());
  EXPECT_NE(LogText().find("Произошла ошибка при инициализации сканера штрих-кода"), std::string::npos);
  Set("Port", sim_.PortPath());
  EXPECT_TRUE(scanner.EnableBarcodeScanner());
  // The barcode dialog can have the port only after the main window let it go.
  platform::SerialPort other;
  EXPECT_FALSE(other.Open(sim_.PortPath(), 9600));
  EXPECT_TRUE(scanner.DisableBarcodeScanner());
  EXPECT_TRUE(other.Open(sim_.PortPath(), 9600));
}

// The descriptors of this process and what each one is open on.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec) fds[std::stoi(e.path().filename().string())] = target;
  }
  return fds;
}

TEST_F(ScannerTest, MainWindowLogsAFailedClose) {
  TMainScanner scanner;
  const std::map<int, std::string> before = OpenDescriptors();
  ASSERT_TRUE(scanner.EnableBarcodeScanner());
  const std::string port = std::filesystem::canonical(sim_.PortPath()).string();
  std::vector<int> opened;
  for (const auto& [fd, target] : OpenDescriptors()) {
    const auto was = before.find(fd);
    if (target == port && (was == before.end() || was->second != target)) opened.push_back(fd);
  }
  ASSERT_EQ(opened.size(), 1u);
  // The descriptor vanishes under the open port: closing it fails.
  ASSERT_EQ(::close(opened[0]), 0);
  EXPECT_FALSE(scanner.DisableBarcodeScanner());
  const std::string log = LogText();
  const auto first = log.find("Произошла ошибка при деинициализации сканера штрих-кода");
  const auto second = log.find("[TMainForm.DisableBarcodeScanner] [Не удалось закрыть порт [");
  EXPECT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_TRUE(ui_.boxes.empty());
  // The port counts as closed and opens again.
  EXPECT_FALSE(scanner.IsOpen());
  EXPECT_FALSE(scanner.DisableBarcodeScanner());
  EXPECT_TRUE(scanner.EnableBarcodeScanner());
  EXPECT_TRUE(scanner.DisableBarcodeScanner());
}

TEST(MainFormScanner, PaymentsButtonOpensTheScanner) {
  test::App();
  platform::Dispatcher dispatcher;
  platform::SetMainDispatcher(&dispatcher);
  {
    test::UIInstallation inst;
    test::RecordingUI ui;
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    sim::TScannerSim sim;
    std::filesystem::create_directories(GlobalVars().ConfigPath);
    const std::string ini = GlobalVars().ConfigPath + "Settings.ini";
    WriteIniString(ini, "BarCodeScanner", "EnableScanner", "1");
    WriteIniString(ini, "BarCodeScanner", "Port", sim.PortPath());
    TMainForm form(ProgramDeskContext());
    ASSERT_NE(form.BarcodeScanner(), nullptr);
    EXPECT_FALSE(form.BarcodeScanner()->IsOpen());
    QToolButton* payments = form.PageButton(TMainForm::Page::Payments);
    payments->setEnabled(true);
    payments->click();
    EXPECT_TRUE(form.BarcodeScanner()->IsOpen());
  }
  platform::SetMainDispatcher(nullptr);
}

class FakeWindow : public IPaymentWindow {
 public:
  void ClosePaymentWindow() override {}
  void EnableBarcodeScanner() override {}
  TFormGeometry Geometry() override { return {}; }
  void SetGeometry(const TFormGeometry&) override {}
  TScreenFacts ScreenFacts() override { return {}; }
  void ProcessMessages() override {}
};

class BarcodeDialogTest : public ScannerTest {
 protected:
  BarcodeDialogTest() {
    BindBarcodeWindow(page_, [this]() -> TBarCodeScanerForm& { return form_; });
    auto show = page_.ShowBarcodeWindow;
    page_.ShowBarcodeWindow = [this, show](bool base64) {
      ++shown_;
      return show(base64);
    };
    // A hung dialog fails the test instead of hanging it; the limit holds
    // for the sanitized build on a loaded machine.
    watchdog_.setSingleShot(true);
    watchdog_.setInterval(60000);
    QObject::connect(&watchdog_, &QTimer::timeout, &form_, [this] {
      ADD_FAILURE() << "the dialog did not close";
      closed_by_watchdog_ = true;
      form_.reject();
    });
  }
  // Calls the page's native while `during` runs inside the dialog.
  std::string Read(bool base64, const std::function<void()>& during) {
    QTimer::singleShot(0, &form_, during);
    closed_by_watchdog_ = false;
    watchdog_.start();
    const std::string text = base64 ? page_.ReadBarCodeBase64() : page_.ReadBarCode();
    watchdog_.stop();
    return text;
  }
  void Key(int key, const QString& text = {}) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(&form_, &e);
  }
  std::function<void()> SendLater(std::vector<std::string> blocks, std::chrono::milliseconds gap) {
    return [this, blocks, gap] {
      sender_ = std::thread([this, blocks, gap] { EXPECT_TRUE(sim_.SendBlocks(blocks, gap)); });
    };
  }
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
  }

  TPaymentQueue queue_{CashierVars()};
  FakeWindow window_;
  TPaymentPage page_{queue_, window_};
  TBarCodeScanerForm form_{nullptr};
  QTimer watchdog_;
  int shown_ = 0;
  std::thread sender_;
  bool closed_by_watchdog_ = false;
};

TEST_F(BarcodeDialogTest, SerialCodeWithCarriageReturn) {
  EXPECT_EQ(form_.windowTitle().toStdString(), "Сканер штрих-кода");
  // Two blocks 50 ms apart are one code; the dialog closes 100 ms after them
  // (a machine too busy to keep the gap gets another try).
  std::string code;
  for (int attempt = 0; attempt < 3 && code != "46071234567"; ++attempt) {
    code = Read(false, SendLater({"4607", "1234567\r"}, 50ms));
    sender_.join();
    QTest::qWait(200);
  }
  EXPECT_EQ(code, "46071234567");
  EXPECT_EQ(Read(true, SendLater({"46071234567\r"}, 0ms)),
            QByteArray("46071234567\r").toBase64().toStdString());
  sender_.join();
  // A 20-character code reaches the page (only the main window ignores it).
  EXPECT_EQ(Read(false, SendLater({"12345678901234567890"}, 0ms)), "12345678901234567890");
  sender_.join();
  EXPECT_NE(LogText().find("Сканированный штрих код [12345678901234567890]"), std::string::npos);
  EXPECT_TRUE(sim_.Violations().empty());
}

TEST_F(BarcodeDialogTest, KeyboardScanner) {
  Set("Protocol", "1");
  EXPECT_EQ(Read(false,
                 [this] {
                   for (char c : std::string("123")) Key(c, QString(QChar(c)));
                   Key(Qt::Key_Return);
                 }),
            "123");
  // Esc returns what was typed, without the Esc; characters go as UTF-8.
  EXPECT_EQ(Read(false,
                 [this] {
                   Key('1', "1");
                   Key('2', "2");
                   Key(0, QString::fromUtf8("Ж"));
                   Key(Qt::Key_Escape, QString(QChar(27)));
                 }),
            "12Ж");
  EXPECT_EQ(Read(true, [this] { Key(Qt::Key_Escape, QString(QChar(27))); }), "");
}

TEST_F(BarcodeDialogTest, PortThatDoesNotOpenAnswersAtOnce) {
  Set("Port", "/dev/tillpost-no-scanner");
  // The dialog closes itself with nothing read: it waits neither for a code
  // nor for anyone to close it.
  EXPECT_EQ(Read(false, [] {}), "");
  EXPECT_FALSE(closed_by_watchdog_);
  EXPECT_NE(LogText().find("Не удалось открыть порт сканера штрих-кода [/dev/tillpost-no-scanner]"),
            std::string::npos);
  // Another protocol: only Esc (or "Отмена") closes. The page would open no
  // window so soon after one closed with nothing read: it may here.
  page_.ScanRetryAfter = 0ms;
  Set("Protocol", "5");
  const int before = shown_;
  bool keys_sent = false;
  EXPECT_EQ(Read(false,
                 [this, &keys_sent] {
                   Key(Qt::Key_Return);
                   Key('1', "1");
                   EXPECT_TRUE(form_.isVisible());
                   Key(Qt::Key_Escape);
                   keys_sent = true;
                 }),
            "");
  EXPECT_EQ(shown_, before + 1);
  EXPECT_TRUE(keys_sent);
  EXPECT_FALSE(closed_by_watchdog_);
  // A scanner switched off in the settings: no window.
  Set("EnableScanner", "0");
  const int shown = shown_;
  EXPECT_EQ(page_.ReadBarCode(), "");
  EXPECT_EQ(page_.ReadBarCodeBase64(), "");
  EXPECT_EQ(shown_, shown);
}

}  // namespace
}  // namespace tp
