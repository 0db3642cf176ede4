/*
 * Provides the program's Qt glue. OnGlobalException reports exceptions that escape event handling,
 * and InstallRussianTranslations loads Qt's Russian translations. TQtUIServices provides message
 * boxes and an amount prompt, and TDispatcherDriver runs the platform dispatcher from the Qt event
 * loop. TTillpostApplication::notify and TDispatcherDriver::Run both route caught exceptions to
 * OnGlobalException, which logs them and tells the user. Notify turns runs of label-and-value
 * lines into an HTML table through MessageBoxText. The driver runs the dispatcher when its wake
 * descriptor is readable and on a single-shot timer, which it sets to the next deadline after each
 * run.
 */
#include "ui_qt/qt_services.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <vector>

#include "foundation/log.h"
#include "page_sql/page_budget.h"
#include "ui_qt/amount_dialog.h"

namespace tp {

// Logs the message between two rows of 71 exclamation marks, then shows it in an error box when UI
// services exist. A std::exception thrown while logging or showing is caught and logged under the
// same name rather than thrown on.
void OnGlobalException(const std::string& message) {
  TLog& log = TLog::GetInstance();
  const char* kName = "CashierGlobalErr";
  const std::string bar(71, '!');
  try {
    log.Add(bar, lmError, kName);
    log.Add("Global Exception \r\n" + message, lmError, kName);
    log.Add(bar + "\r\n", lmError, kName);
    if (IUIServices* ui = UIServices())
      ui->Notify("Произошла глобальная ошибка при работе приложения\r\n" + message, "Глобальная ошибка",
                 kMbOk | kMbIconError);
  } catch (const std::exception& e) {
    log.Add("Global Exception [uMainForm.TMainForm.OnGlobalException] " + std::string(e.what()) + "\r\n", lmError,
            kName);
  }
  log.Add("", lmClear, kName);
  log.Add("", lmClear, kName);
}

bool InstallRussianTranslations(QCoreApplication& app) {
  const QLocale russian(QLocale::Russian, QLocale::Russia);
  QLocale::setDefault(russian);
  // Parented to the application, so it lives as long as the app. With the "_" prefix the load
  // looks in Qt's translations folder for files named like qtbase_ru.
  auto* translator = new QTranslator(&app);
  if (!translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // On failure the unused translator is deleted, while the default locale set above stays
    // Russian.
    delete translator;
    TLog::GetInstance().Add("Qt's Russian translations were not found", lmError);
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

// Every event delivery runs inside the two scopes and a catch-all. An exception from a handler is
// therefore reported, and the event counts as not handled (false) instead of leaving the event
// loop.
bool TTillpostApplication::notify(QObject* receiver, QEvent* event) {
  // An event run in a nested loop within a page's call is the program's
  // work: its lines and boxes are its own.
  const TOwnLinesScope own;
  const TOwnBoxesScope own_boxes;
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    OnGlobalException(e.what());
  } catch (...) {
    OnGlobalException("unknown exception");
  }
  return false;
}

// Returns plain text, or HTML when the message holds a run of at least two "Label: value" lines of
// which one contains a tab; Format must point to a writable value and receives which kind was
// returned. For example, "Sum:\t100", "Fee: 5", "Thanks" gives a two-row table followed by a block
// holding "Thanks". The same lines without the tab stay plain text.
QString MessageBoxText(const std::string& Text, Qt::TextFormat* Format) {
  const QString text = QString::fromStdString(Text).replace("\r\n", "\n");
  *Format = Qt::PlainText;
  // "Label:" then blanks or a tab, then the value.
  static const QRegularExpression field(QStringLiteral("^([^:\\t]{1,40}:)[ \\t]+(\\S.*)$"));
  const QStringList lines = text.split(QChar('\n'));
  // Runs of field lines; one holding a tab makes its run a table.
  std::vector<int> run(static_cast<std::size_t>(lines.size()), -1);
  bool any = false;
  for (int i = 0; i < lines.size();) {
    int j = i;
    bool tab = false;
    for (; j < lines.size() && field.match(lines[j]).hasMatch(); ++j)
      if (lines[j].contains(QChar('\t'))) tab = true;
    if (j - i >= 2 && tab) {
      for (int k = i; k < j; ++k) run[static_cast<std::size_t>(k)] = i;
      any = true;
    }
    // A line that starts no run moves the scan on by one, so the scan always advances.
    i = j > i ? j : i + 1;
  }
  if (!any) return text;
  *Format = Qt::RichText;
  QString html;
  QStringList plain;  // the lines before the next table
  auto flush = [&] {
    if (plain.isEmpty()) return;
    html += QStringLiteral("<div style=\"white-space:pre-wrap\">") + plain.join(QStringLiteral("<br>")) +
            QStringLiteral("</div>");
    plain.clear();
  };
  for (int i = 0; i < lines.size(); ++i) {
    if (run[static_cast<std::size_t>(i)] < 0) {
      // Plain lines are escaped and collected until the next table or the end. flush then emits
      // them as one pre-wrapped block joined by <br>.
      plain << lines[i].toHtmlEscaped();
      continue;
    }
    flush();
    html += QStringLiteral("<table cellspacing=\"0\" cellpadding=\"0\">");
    for (; i < lines.size() && run[static_cast<std::size_t>(i)] >= 0; ++i) {
      const QRegularExpressionMatch m = field.match(lines[i]);
      html += QStringLiteral("<tr><td style=\"white-space:pre\">") + m.captured(1).toHtmlEscaped() +
              QStringLiteral("</td><td style=\"padding-left:8px; white-space:pre-wrap\">") +
              m.captured(2).toHtmlEscaped() + QStringLiteral("</td></tr>");
    }
    html += QStringLiteral("</table>");
    // The inner loop stopped on the first line past the run; stepping back lets the outer ++i land
    // on it.
    --i;
  }
  flush();
  return html;
}

int TQtUIServices::Notify(const std::string& Text, const std::string& Caption, int Kind) {
  QMessageBox box(owner_);
  box.setWindowTitle(QString::fromStdString(Caption));
  Qt::TextFormat format = Qt::PlainText;
  const QString text = MessageBoxText(Text, &format);
  box.setTextFormat(format);
  box.setText(text);
  // The high four bits of Kind choose the icon and the low four the buttons. Unknown values give
  // no icon and a lone OK button.
  switch (Kind & 0xF0) {
    case kMbIconError: box.setIcon(QMessageBox::Critical); break;
    case kMbIconQuestion: box.setIcon(QMessageBox::Question); break;
    case kMbIconWarning: box.setIcon(QMessageBox::Warning); break;
    case kMbIconInformation: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
  }
  switch (Kind & 0x0F) {
    // Yes/No defaults to No and Yes/No/Cancel to Cancel, so Enter does not confirm by accident.
    case kMbYesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::No);
      break;
    case kMbOkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    case kMbYesNoCancel:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Cancel);
      box.setEscapeButton(QMessageBox::Cancel);
      break;
    default:
      box.setStandardButtons(QMessageBox::Ok);
      break;
  }
  const TOwnLinesScope own;  // the loop runs the program's other work
  // Any result other than Yes, No or Cancel, including the OK button, is reported as kIdOk.
  switch (box.exec()) {
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    case QMessageBox::Cancel: return kIdCancel;
    default: return kIdOk;
  }
}

std::optional<Money> TQtUIServices::AskAmount(const std::string& Text, const std::string& Caption, Money Initial) {
  TAmountDialog dialog(QString::fromStdString(Text).replace("\r\n", "\n"), QString::fromStdString(Caption), Initial,
                       owner_);
  {
    const TOwnLinesScope own;
    // A rejected dialog yields no value; Amount is read only from an accepted one.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  }
  return dialog.Amount();
}

void TQtUIServices::Pump() {
  const TOwnLinesScope own;
  QApplication::processEvents();
}

void TQtUIServices::PumpWithoutInput() {
  const TOwnLinesScope own;
  // Runs pending events but leaves mouse and keyboard input queued.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

TDispatcherDriver::TDispatcherDriver(platform::Dispatcher& dispatcher, QObject* parent)
    : QObject(parent), dispatcher_(dispatcher) {
  // The notifier runs the dispatcher whenever its wake descriptor is readable, and the timer runs
  // it at the next deadline. The zero-delay single shot gives a first run once the event loop
  // starts.
  notifier_ = new QSocketNotifier(dispatcher_.WakeFd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Run(); });
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] { Run(); });
  QTimer::singleShot(0, this, [this] { Run(); });
}

TDispatcherDriver::~TDispatcherDriver() = default;

void TDispatcherDriver::Run() {
  try {
    dispatcher_.ProcessMessages();
  } catch (const std::exception& e) {
    OnGlobalException(e.what());
  }
  ArmTimer();
}

void TDispatcherDriver::ArmTimer() {
  auto next = dispatcher_.NextDeadline();
  // With no deadline the timer stops, and only the wake descriptor runs the dispatcher.
  if (!next) {
    timer_->stop();
    return;
  }
  // The remaining wait's count, floored at zero for a deadline already passed, becomes the timer's
  // interval in milliseconds.
  auto wait = *next - dispatcher_.Clock().Now();
  timer_->start(static_cast<int>(std::max<long long>(0, wait.count())));
}

}  // namespace tp
