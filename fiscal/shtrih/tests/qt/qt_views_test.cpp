// Tallyhost's windows on Qt's offscreen platform.
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <functional>

#include "shtrih_fixture.h"
#include "shtrih_internal.h"

namespace tp {
namespace {

// Creates one QApplication for the whole process on the first call and returns that same object on
// every later call. The argc and argv are static because QApplication keeps references to them for
// as long as it exists. QT_QPA_PLATFORM is set to offscreen before construction, so the windows
// can run without a display.
QApplication& App() {
  static int argc = 1;
  static char arg0[] = "tallyhost_qt_tests";
  static char* argv[] = {arg0, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

// Runs act on the first modal window once it is shown.
void WhenShown(std::function<void(QWidget*)> act) {
  // The timer polls every 5 ms because the dialog call under test blocks in its own modal event
  // loop, and this poll runs inside that loop. It fires act once, for the first visible modal
  // widget, and then removes itself.
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    QWidget* w = QApplication::activeModalWidget();
    // A modal widget that exists but is not shown yet is skipped, so act never works on a
    // half-built dialog.
    if (!w || !w->isVisible()) return;
    timer->stop();
    // deleteLater rather than delete, because the timer is still delivering its timeout signal
    // while this lambda runs.
    timer->deleteLater();
    act(w);
  });
  timer->start();
}

// Returns the first push button under w whose caption matches text exactly, or nullptr when none
// does.
QPushButton* Button(QWidget* w, const QString& text) {
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

class TallyhostWindows : public test::ShtrihTest {
 protected:
  void SetUp() override {
    // App() runs before the base SetUp, so the QApplication exists before any fixture code creates
    // widgets.
    App();
    ShtrihTest::SetUp();
  }
};

TEST_F(TallyhostWindows, TheModelChoiceAnswersTheSelectedItemOrCancelled) {
  // The action must be queued before ShowSelectKKMDialog, which returns only after the dialog
  // closes. Picking the second of the three radio buttons and applying makes the call answer index
  // 1.
  WhenShown([](QWidget* w) {
    EXPECT_EQ(w->windowTitle(), "Выбор ККМ");
    const auto radios = w->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 3);
    EXPECT_TRUE(radios[2]->isChecked());  // "Другое" by default
    radios[1]->click();
    Button(w, "Применить")->click();
  });
  EXPECT_EQ(ShowSelectKKMDialog(), 1);
  // Cancelling the same dialog makes it answer -1.
  WhenShown([](QWidget* w) { Button(w, "Отмена")->click(); });
  EXPECT_EQ(ShowSelectKKMDialog(), -1);
}

TEST_F(TallyhostWindows, TheSettingsDialogMirrorsItsController) {
  TSHTRIH_OLE_13_Fiscal& f = Make();
  // Setting the index by code does not emit activated, which Qt emits only for user choices. So
  // activated(1) is emitted by hand to make the dialog switch to the second connection type and
  // hide the port combo.
  WhenShown([](QWidget* w) {
    EXPECT_EQ(w->windowTitle(), "Настройка ККМ");
    EXPECT_FALSE(Button(w, "Сохранить")->isEnabled());
    EXPECT_FALSE(Button(w, "Таблицы")->isEnabled());
    QComboBox* type = w->findChildren<QComboBox*>().at(0);
    EXPECT_EQ(type->currentIndex(), 0);
    QComboBox* port = w->findChildren<QComboBox*>().at(1);
    EXPECT_EQ(port->currentText(), "COM1");
    EXPECT_TRUE(port->isVisible());
    type->setCurrentIndex(1);
    emit type->activated(1);
    EXPECT_FALSE(port->isVisible());
    Button(w, "Отменить")->click();
  });
  // After Cancel the dialog returns false and the controller keeps the default settings.
  EXPECT_FALSE(ShowSettingsDialog(f));
  EXPECT_EQ(f.Settings(), DefaultSettings());  // nothing saved
}

}  // namespace
}  // namespace tp
