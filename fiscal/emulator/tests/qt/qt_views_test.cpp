// The emulator's windows on Qt's offscreen platform.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "emulator/kkm_emulator.h"
#include "emulator/print_preview.h"
#include "emulator/receipt_output.h"
#include "emulator/rtf_document.h"
#include "emulator_fixture.h"
#include "key_fixture.h"
#include "platform/paths.h"

namespace tp {
namespace {

// Gives the one QApplication that every test shares; it is created on the first call and lives for
// the rest of the process. argc and argv are static because QApplication must be able to use them
// for its whole lifetime. The offscreen platform takes effect only because it is set before that
// first construction.
QApplication& App() {
  static int argc = 1;
  static char arg0[] = "mockreg_tests";
  static char* argv[] = {arg0, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

// Runs act on the first modal window of type W once it is shown.
template <typename W>
void WhenShown(std::function<void(W*)> act) {
  // The dialog's exec() blocks the test until the dialog closes, so the action has to run from a
  // timer that fires inside the dialog's event loop. The timer has no parent and deletes itself
  // after the first match, so act runs only once. Call this before the blocking call.
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (auto* w = qobject_cast<W*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start();
}

// Returns the first push button whose text matches exactly, or nullptr; a renamed button makes the
// click that follows dereference null.
QPushButton* Button(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The check before App() holds only while no earlier test in the process has created the static
// QApplication.
TEST(QtViews, WindowsOnlyInAWidgetApplication) {
  EXPECT_FALSE(HostHasWindows());
  App();
  EXPECT_TRUE(HostHasWindows());
}

// The first preview is closed with Печать, so ShowPreview answers true; the second is closed with
// Без печати and answers false. The text box is read as plain text, so the bold and the paragraph
// breaks become a single \n between the two lines.
TEST(QtViews, PreviewShowsTheDocumentAndAnswersItsButtons) {
  App();
  const std::string rtf = std::string(kRtfHeader) + "\r\n" + RtfBoldLine(RtfEscape(u"ИТОГ \u2261100.00")) + "\r\n" +
                          RtfNormalLine("second") + "\r\n" + kRtfEnd;
  auto out = MakeWindowReceiptOutput();
  QString title, text;
  int width = 0;
  bool save_hidden = false;
  WhenShown<QDialog>([&](QDialog* w) {
    title = w->windowTitle();
    width = w->width();
    text = w->findChild<QTextEdit*>()->toPlainText();
    save_hidden = !Button(w, QStringLiteral("Сохранить"))->isVisible();
    Button(w, QStringLiteral("Печать"))->click();
  });
  EXPECT_TRUE(out->ShowPreview(rtf));
  EXPECT_EQ(title, QStringLiteral("Пердварительный просмотр"));
  // A short receipt keeps this width; the paper-width test below expects a wider window.
  EXPECT_EQ(width, 293);
  EXPECT_EQ(text, QStringLiteral("ИТОГ \u2261100.00\nsecond"));
  EXPECT_TRUE(save_hidden);

  WhenShown<QDialog>([](QDialog* w) { Button(w, QStringLiteral("Без печати"))->click(); });
  EXPECT_FALSE(out->ShowPreview(rtf));
}

TEST(QtViews, PrintFailureIsABoxNamingTheCause) {
  App();
  auto out = MakeWindowReceiptOutput();
  QString title, text;
  // accept() closes the box, which lets ShowPrintFailure return.
  WhenShown<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  out->ShowPrintFailure(PrintFailureText("no printer"));
  EXPECT_EQ(title, QStringLiteral("Печать"));
  EXPECT_EQ(text, QStringLiteral("Чек не напечатан: в системе нет принтера.\nУстановите принтер или выберите его в "
                                 "настройках эмулятора."));
}

TEST(QtViews, PreviewOfAWideReceiptStartsAtItsFirstColumn) {
  App();
  // Lines wider than the screen: the box scrolls, and opens at the left edge
  // and the top whatever the last line is.
  const std::string wide(400, 'W');
  std::string rtf = std::string(kRtfHeader) + "\r\n";
  for (int i = 0; i < 40; ++i) rtf += RtfNormalLine(std::to_string(i) + wide) + "\r\n";
  rtf += RtfBoldLine(wide + "END") + "\r\n" + kRtfEnd;
  auto out = MakeWindowReceiptOutput();
  int horizontal = -1, vertical = -1, horizontal_max = 0;
  WhenShown<QDialog>([&](QDialog* w) {
    auto* box = w->findChild<QTextEdit*>();
    // Lets the text box lay out the document so the scroll bars have their ranges before they are
    // read.
    QApplication::processEvents();
    horizontal = box->horizontalScrollBar()->value();
    horizontal_max = box->horizontalScrollBar()->maximum();
    vertical = box->verticalScrollBar()->value();
    Button(w, QStringLiteral("Без печати"))->click();
  });
  EXPECT_FALSE(out->ShowPreview(rtf));
  // A maximum above 0 proves the box really scrolls, so the zero values below mean it opened at
  // the left edge and the top.
  EXPECT_GT(horizontal_max, 0);
  EXPECT_EQ(horizontal, 0);
  EXPECT_EQ(vertical, 0);
}

TEST(QtViews, PreviewWindowHoldsTheWholeReceiptLine) {
  App();
  // A receipt line at the paper width with the amounts in the right column.
  const std::u16string line = u"Оплата услуг связи, лицевой счёт 12345678     \u22611 x 150.00 = \u2261150.00";
  const std::string rtf = std::string(kRtfHeader) + "\r\n" + RtfNormalLine(RtfEscape(line)) + "\r\n" +
                          RtfBoldLine(RtfEscape(u"ИТОГ                                   \u2261150.00")) + "\r\n" +
                          kRtfEnd;
  auto out = MakeWindowReceiptOutput();
  int horizontal_max = -1, width = 0, screen_width = 0;
  // Checks that the window widens past 293 to fit the line, so nothing scrolls sideways, but stays
  // within the screen's available width.
  WhenShown<QDialog>([&](QDialog* w) {
    auto* box = w->findChild<QTextEdit*>();
    QApplication::processEvents();
    horizontal_max = box->horizontalScrollBar()->maximum();
    width = w->width();
    screen_width = w->screen()->availableGeometry().width();
    Button(w, QStringLiteral("Без печати"))->click();
  });
  EXPECT_FALSE(out->ShowPreview(rtf));
  EXPECT_EQ(horizontal_max, 0);
  EXPECT_GT(width, 293);
  EXPECT_LE(width, screen_width);
}

TEST(QtViews, SettingsDialogSavesAndReportsFailures) {
  App();
  test::Installation inst;
  // A save that fails is reported at once, with no wait between retries.
  TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
  platform::ForceDirectories(GlobalVars().DatabasePath);
  const std::string db = GlobalVars().DatabasePath + "FREmul.db";
  { TKKMEmulator kkm(db); }
  ASSERT_TRUE(test::DbExec(db, "REPLACE INTO settings (name, value) VALUES ('print_type', '7')"));
  test::TRecordingOutput::State state;
  test::TRecordingOutput out(&state);

  int shown_printer = -2;
  bool first_radio = false;
  WhenShown<QDialog>([&](QDialog* w) {
    auto* combo = w->findChild<QComboBox*>();
    shown_printer = combo->currentIndex();
    first_radio = w->findChildren<QRadioButton*>()[0]->isChecked();
    combo->setCurrentIndex(0);
    // The third radio button is saved as print_type "2", and the checked box is saved as "-1".
    w->findChildren<QRadioButton*>()[2]->setChecked(true);
    w->findChild<QCheckBox*>()->setChecked(true);
    Button(w, QStringLiteral("Сохранить"))->click();
  });
  EXPECT_TRUE(ShowSettingsDialog(db, out));
  EXPECT_EQ(shown_printer, 1);  // the current printer
  EXPECT_TRUE(first_radio);
  EXPECT_EQ(test::DbValue(db, "SELECT value FROM settings WHERE name = 'printer_name'"), "Kitchen");
  EXPECT_EQ(test::DbValue(db, "SELECT value FROM settings WHERE name = 'print_type'"), "2");
  EXPECT_EQ(test::DbValue(db, "SELECT value FROM settings WHERE name = 'use_simple_amount_style'"), "-1");

  WhenShown<QDialog>([](QDialog* w) { Button(w, QStringLiteral("Отмена"))->click(); });
  EXPECT_FALSE(ShowSettingsDialog(db, out));

  // A fresh settings table whose CHECK (0) refuses every row makes the save fail. The old rows
  // stay in kept, and its print_type of "2" shows the failed save left them alone. The error box
  // opens from inside the dialog's save, so its watcher is armed before Сохранить is clicked.
  ASSERT_TRUE(test::DbExec(db, "ALTER TABLE settings RENAME TO kept"));
  ASSERT_TRUE(test::DbExec(db, "CREATE TABLE settings (name TEXT, value TEXT, CHECK (0))"));
  QString box_title, box_text;
  WhenShown<QDialog>([&](QDialog* w) {
    WhenShown<QMessageBox>([&](QMessageBox* box) {
      box_title = box->windowTitle();
      box_text = box->text();
      box->accept();
    });
    Button(w, QStringLiteral("Сохранить"))->click();
  });
  EXPECT_TRUE(ShowSettingsDialog(db, out));  // closes with OK all the same
  EXPECT_EQ(box_title, QStringLiteral("Ошибка сохранения"));
  EXPECT_TRUE(box_text.startsWith(QStringLiteral("Не удалось сохранить настройки\r\n"))) << box_text.toStdString();
  EXPECT_EQ(test::DbValue(db, "SELECT value FROM kept WHERE name = 'print_type'"), "2");
}

}  // namespace
}  // namespace tp
