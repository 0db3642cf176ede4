#pragma once
// Qt's side of what the lower layers ask of the user interface: modal boxes,
// a turn of the event loop, and the main dispatcher driven by Qt's loop.
#include <QApplication>
#include <QObject>
#include <memory>

#include "operations/ui_services.h"
#include "platform/dispatcher.h"

class QSocketNotifier;
class QTimer;
class QWidget;

namespace tp {

// An exception nobody handled on the main thread: logged into
// "CashierGlobalErr" and shown; the program goes on.
void OnGlobalException(const std::string& message);

// Sets the Russian locale and loads Qt's own Russian translations, so the
// standard buttons read "Да", "Нет", "Отмена". False when the catalogue is missing.
bool InstallRussianTranslations(QCoreApplication& app);

// The application object: exceptions out of event handlers go to
// OnGlobalException instead of ending the program. It speaks Russian.
class TTillpostApplication : public QApplication {
 public:
  TTillpostApplication(int& argc, char** argv) : QApplication(argc, argv) { InstallRussianTranslations(*this); }
  bool notify(QObject* receiver, QEvent* event) override;
};

// The text of a message box as it is shown: a run of two or more lines
// "Label:" + blanks or a tab + value, one of them holding a tab, is set as
// a table of two columns so the values line up (Format: rich text); any
// other text is shown as it is (plain text).
QString MessageBoxText(const std::string& Text, Qt::TextFormat* Format);

class TQtUIServices : public IUIServices {
 public:
  int Notify(const std::string& Text, const std::string& Caption, int Kind) override;
  std::optional<Money> AskAmount(const std::string& Text, const std::string& Caption, Money Initial) override;
  void Pump() override;
  void PumpWithoutInput() override;
  void SetOwner(QWidget* owner) { owner_ = owner; }
  IWaitForm* WaitForm() override { return wait_; }
  void SetWaitForm(IWaitForm* wait) { wait_ = wait; }

 private:
  QWidget* owner_ = nullptr;
  IWaitForm* wait_ = nullptr;
};

// Runs the dispatcher's work from Qt's event loop: its wake-up descriptor
// through a socket notifier, its next timer deadline through a single-shot
// timer.
class TDispatcherDriver : public QObject {
  Q_OBJECT
 public:
  explicit TDispatcherDriver(platform::Dispatcher& dispatcher, QObject* parent = nullptr);
  ~TDispatcherDriver() override;

 private:
  void Run();
  void ArmTimer();

  platform::Dispatcher& dispatcher_;
  QSocketNotifier* notifier_;
  QTimer* timer_;
};

}  // namespace tp
