// Barcode scanners on a pseudo-terminal: the main window's payment QR codes
// and the barcode dialog behind the pages' read_barcode.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>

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

// Feeds a port the blocks of one scan, each once the port has read the one
// before; its quiet timer is held meanwhile, as if the next block came at
// once, so they are one scan however slowly the machine runs. The port goes
// quiet after the last.
class BlocksReadApart {
 public:
  BlocksReadApart(TScannerPort& port, sim::TScannerSim& sim, std::vector<std::string> blocks)
      : port_(port), sim_(sim), blocks_(std::move(blocks)) {
    on_block_ = QObject::connect(&port_, &TScannerPort::BlockReceived, [this] { OnBlock(); });
    on_quiet_ = QObject::connect(&port_, &TScannerPort::Quiet, [this] { quiet_ = true; });
  }
  ~BlocksReadApart() {
    QObject::disconnect(on_block_);
    QObject::disconnect(on_quiet_);
  }
  void Start() {
    read_ = port_.Buffer();
    SendNext();
  }
  bool AllSent() const { return next_ == blocks_.size(); }
  bool WentQuiet() const { return quiet_; }

 private:
  void SendNext() {
    read_ += blocks_[next_];
    EXPECT_TRUE(sim_.SendBlocks({blocks_[next_++]}, 0ms));
  }
  void OnBlock() {
    EXPECT_TRUE(port_.QuietTimer()->isActive()) << "a block starts the wait for quiet";
    if (AllSent() || port_.Buffer() != read_) return;
    port_.QuietTimer()->stop();
    SendNext();
  }

  TScannerPort& port_;
  sim::TScannerSim& sim_;
  std::vector<std::string> blocks_;
  std::size_t next_ = 0;
  std::string read_;  // what the port holds once the blocks sent so far are read
  bool quiet_ = false;
  QMetaObject::Connection on_block_, on_quiet_;
};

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
  // Turns the event loop until `done`; real time, the limit only catches a
  // hang.
  static bool Await(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 60000) QTest::qWait(5);
    return done();
  }
  // Sends the blocks of one scan to an open port and waits until it has gone
  // quiet after them.
  void Scan(TScannerPort& port, std::vector<std::string> blocks) {
    BlocksReadApart scan(port, sim_, std::move(blocks));
    scan.Start();
    ASSERT_TRUE(Await([&] { return scan.WentQuiet(); })) << "the port did not go quiet";
    EXPECT_TRUE(scan.AllSent()) << "the port went quiet before the last block";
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
};

TEST_F(ScannerTest, MainWindowTakesLongScansAsPaymentQRCodes) {
  TMainScanner scanner;
  std::vector<std::pair<std::int64_t, std::string>> opened;
  scanner.OpenQRPayment = [&](std::int64_t id, const std::string& text) { opened.emplace_back(id, text); };
  ASSERT_TRUE(scanner.EnableBarcodeScanner());
  EXPECT_EQ(scanner.ReadTimer()->interval(), 100);
  EXPECT_TRUE(scanner.ReadTimer()->isSingleShot());
  auto* port = scanner.findChild<TScannerPort*>();
  ASSERT_NE(port, nullptr);

  // Two blocks read before the port went quiet are one code; a block after
  // it went quiet starts a new one.
  const std::string half1 = kQR.substr(0, 40), half2 = kQR.substr(40);
  Scan(*port, {half1, half2});
  EXPECT_EQ(opened.size(), 1u);
  Scan(*port, {kQR + "\r\n"});
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(ui_.boxes.empty());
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
  Scan(*port, {"1234567890", "1234567890"});
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_TRUE(scanner.GetReadBuffer().empty());

  // A code without BIC, and one whose account is an SQL pattern: no service,
  // a box, the text dropped, the catalogue intact.
  for (const std::string& code :
       {std::string("ST00012|PersonalAcc=40702810900000000001|PayeeINN=7701000001|PersAcc=1"),
        std::string("ST00012|PersonalAcc=%' OR 1=1 --|BIC=044525225|PayeeINN=7701000001")}) {
    ui_.boxes.clear();
    Scan(*port, {code});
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

  // Closed, the port reads nothing (there is nothing to wait for).
  EXPECT_TRUE(scanner.DisableBarcodeScanner());
  EXPECT_FALSE(scanner.DisableBarcodeScanner());
  EXPECT_TRUE(sim_.SendBlocks({kQR}, 0ms));
  QTest::qWait(300);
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
  // The page's native while the scanner sends the blocks of one scan, once
  // the dialog is shown with its port open; the dialog closes on the port's
  // quiet after them.
  std::string ReadScan(bool base64, std::vector<std::string> blocks) {
    TScannerPort& port = *form_.findChild<TScannerPort*>();
    BlocksReadApart scan(port, sim_, std::move(blocks));
    const std::string text = Read(base64, [&] {
      ASSERT_TRUE(Await([&] { return form_.isVisible() && port.IsOpen(); })) << "the port did not open";
      scan.Start();
    });
    EXPECT_TRUE(scan.AllSent()) << "the dialog closed before the last block";
    EXPECT_TRUE(scan.WentQuiet());
    EXPECT_FALSE(closed_by_watchdog_);
    return text;
  }
  void Key(int key, const QString& text = {}) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(&form_, &e);
  }

  TPaymentQueue queue_{CashierVars()};
  FakeWindow window_;
  TPaymentPage page_{queue_, window_};
  TBarCodeScanerForm form_{nullptr};
  QTimer watchdog_;
  int shown_ = 0;
  bool closed_by_watchdog_ = false;
};

TEST_F(BarcodeDialogTest, SerialCodeWithCarriageReturn) {
  EXPECT_EQ(form_.windowTitle().toStdString(), "Сканер штрих-кода");
  auto* port = form_.findChild<TScannerPort*>();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->QuietTimer()->interval(), 100);
  EXPECT_TRUE(port->QuietTimer()->isSingleShot());
  // Two blocks read before the port went quiet are one code; the dialog
  // closes once it is quiet after them.
  EXPECT_EQ(ReadScan(false, {"4607", "1234567\r"}), "46071234567");
  EXPECT_EQ(ReadScan(true, {"46071234567\r"}), QByteArray("46071234567\r").toBase64().toStdString());
  // A 20-character code reaches the page (only the main window ignores it).
  EXPECT_EQ(ReadScan(false, {"12345678901234567890"}), "12345678901234567890");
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
  // nor for anyone to close it, nor for any time. The main loop's turns while
  // it is open are counted: a close at once takes a few however slow the
  // machine, any wait spins thousands.
  int turns = 0;
  QTimer spin;
  spin.setInterval(0);
  QObject::connect(&spin, &QTimer::timeout, [&turns] { ++turns; });
  EXPECT_EQ(Read(false, [&spin] { spin.start(); }), "");
  spin.stop();
  EXPECT_FALSE(closed_by_watchdog_);
  EXPECT_LT(turns, 50);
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
