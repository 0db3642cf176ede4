/*
 * Builds the enrolment wizard's Qt window and its settings dialog. TEnrolForm stacks one widget
 * per TWizardPage in enum order and forwards button clicks to its TEnrolWizard. As that wizard's
 * IEnrolView, it also receives the wizard's page changes, errors and event-pump calls. Moving to
 * the wait page posts RunEnrolment to the event loop, and a one-second timer refreshes the
 * connection indicator and reaps started programs. TSettingsForm is filled from the wizard's
 * settings before each showing, and its values go back to the wizard only when the dialog is
 * accepted.
 */
#include "wizard_form.h"

#include <cstdio>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "enroller/keyboard.h"
#include "enroller/process_list.h"
#include "foundation/global_vars.h"
#include "foundation/sys_utils.h"

namespace tp {
namespace {

// Wizard texts break lines with CR LF, but Qt labels and boxes want LF, so each CR LF pair becomes
// a single newline.
QString Q(const std::string& s) { return QString::fromStdString(s).replace("\r\n", "\n"); }

// Shown on the welcome page; its CR LF breaks are converted through Q.
const char* const kWelcomeText =
    "Эта программа поможет вам установить ключи, необходимые для работы терминала самообслуживания или точки "
    "приема платежей, подключаемых к Платежной системе «Зарвекс».\r\n\r\nВо время установки вам потребуется "
    "подключение к Интернет.\r\n\r\nВНИМАНИЕ! Если на этом компьютере установлен файервол (брандмауэр), необходимо "
    "либо отключить его на время пользования программой, либо удалить его.\r\n\r\nДля продолжения нажмите «Далее»";
const char* const kPointInfoNote =
    "Информация!\r\nПараметры регистрации задаются в личном кабинете агента.\r\nДля этого нужно войти в режим "
    "редактирования реквизитов точки и указать данные в полях:\r\n«Логин доступа»\r\n«Одноразовый пароль»";

// Returns a word-wrapped label with no parent; the widget owning the layout it is added to becomes
// its owner.
QLabel* WrapLabel(const std::string& text) {
  auto* l = new QLabel(Q(text));
  l->setWordWrap(true);
  return l;
}

}  // namespace

// Lays out the server fields, the proxy check box and group, and the buttons; the dialog owns
// every widget through its layouts. The keyboard button calls whatever handler SetKeyboardHandler
// stored, and does nothing while none is set.
TSettingsForm::TSettingsForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("Настройки"));
  setModal(true);
  auto* main = new QVBoxLayout(this);
  auto* server = new QFormLayout;
  edHost = new QLineEdit;
  edCofigName = new QLineEdit;
  server->addRow(QString::fromUtf8("Сервер платежной системы"), edHost);
  server->addRow(QString::fromUtf8("Конфигурация"), edCofigName);
  main->addLayout(server);
  cbUseProxy = new QCheckBox(QString::fromUtf8("Прокси сервер"));
  main->addWidget(cbUseProxy);
  grProxy = new QGroupBox;
  auto* proxy = new QVBoxLayout(grProxy);
  grProxyType = new QGroupBox(QString::fromUtf8("Тип прокси"));
  auto* types = new QHBoxLayout(grProxyType);
  rbHttp = new QRadioButton("HTTP");
  rbSocks4 = new QRadioButton("Socks4");
  rbSocks5 = new QRadioButton("Socks5");
  for (auto* rb : {rbHttp, rbSocks4, rbSocks5}) types->addWidget(rb);
  proxy->addWidget(grProxyType);
  auto* fields = new QFormLayout;
  edProxyHost = new QLineEdit;
  edProxyPort = new QLineEdit;
  edProxyUser = new QLineEdit;
  edProxyPass = new QLineEdit;
  edProxyPass->setEchoMode(QLineEdit::Password);
  fields->addRow(QString::fromUtf8("Сервер"), edProxyHost);
  fields->addRow(QString::fromUtf8("Порт"), edProxyPort);
  fields->addRow(QString::fromUtf8("Логин"), edProxyUser);
  fields->addRow(QString::fromUtf8("Пароль"), edProxyPass);
  proxy->addLayout(fields);
  main->addWidget(grProxy);
  auto* buttons = new QHBoxLayout;
  auto* keyboard = new QPushButton(QString::fromUtf8("Экранная клавиатура"));
  auto* ok = new QPushButton(QString::fromUtf8("Ок"));
  auto* cancel = new QPushButton(QString::fromUtf8("Отмена"));
  ok->setDefault(true);
  buttons->addWidget(keyboard);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  main->addLayout(buttons);
  connect(cbUseProxy, &QCheckBox::toggled, this, [this] { UpdateProxyEnabled(); });
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(keyboard, &QPushButton::clicked, this, [this] {
    if (keyboard_) keyboard_();
  });
}

// The proxy group and every proxy field follow the check box. Load calls this too, because toggled
// fires only when the box's state changes, so a dialog reopened with an unchanged state would
// otherwise keep the old enabling.
void TSettingsForm::UpdateProxyEnabled() {
  const bool on = cbUseProxy->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{grProxy, grProxyType, edProxyHost, edProxyPort, edProxyUser,
                                                    edProxyPass})
    w->setEnabled(on);
}

void TSettingsForm::Load(const TEnrolSettings& s) {
  edHost->setText(QString::fromStdString(s.ServerHost));
  edCofigName->setText(QString::fromStdString(s.ConfigName));
  cbUseProxy->setChecked(s.UseProxy);
  // pNone has no button of its own and shows as HTTP.
  rbHttp->setChecked(s.ProxyKind == TEnrolProxyType::pHttp || s.ProxyKind == TEnrolProxyType::pNone);
  rbSocks4->setChecked(s.ProxyKind == TEnrolProxyType::pSocks4);
  rbSocks5->setChecked(s.ProxyKind == TEnrolProxyType::pSocks5);
  edProxyHost->setText(QString::fromStdString(s.ProxyHost));
  edProxyPort->setText(QString::fromStdString(s.ProxyPort));
  edProxyUser->setText(QString::fromStdString(s.ProxyUser));
  edProxyPass->setText(QString::fromStdString(s.ProxyPass));
  UpdateProxyEnabled();
}

// The radio group never yields pNone: anything but Socks4 or Socks5 reads as HTTP, and whether a
// proxy is used at all travels in UseProxy. Field texts are passed on as typed, without trimming.
TEnrolSettings TSettingsForm::Values() const {
  TEnrolSettings s;
  s.ServerHost = edHost->text().toStdString();
  s.ConfigName = edCofigName->text().toStdString();
  s.UseProxy = cbUseProxy->isChecked();
  s.ProxyKind = rbSocks4->isChecked()   ? TEnrolProxyType::pSocks4
                : rbSocks5->isChecked() ? TEnrolProxyType::pSocks5
                                        : TEnrolProxyType::pHttp;
  s.ProxyHost = edProxyHost->text().toStdString();
  s.ProxyPort = edProxyPort->text().toStdString();
  s.ProxyUser = edProxyUser->text().toStdString();
  s.ProxyPass = edProxyPass->text().toStdString();
  return s;
}

// wizard_ is the first member, so it is constructed before any widget, with this form as its view.
// Pages are added to the stack in TWizardPage order, which ShowPage relies on when it uses the
// enum value as the stack index.
TEnrolForm::TEnrolForm(bool unattended, QWidget* parent)
    : QWidget(parent), wizard_(this), unattended_(unattended) {
  setWindowTitle(QString::fromStdString(wizard_.Caption()));
  resize(560, 420);
  auto* main = new QVBoxLayout(this);
  title_ = new QLabel;
  QFont f = title_->font();
  f.setBold(true);
  f.setPointSize(f.pointSize() + 2);
  title_->setFont(f);
  subtitle_ = new QLabel;
  subtitle_->setWordWrap(true);
  main->addWidget(title_);
  main->addWidget(subtitle_);

  pages_ = new QStackedWidget;
  // pWelcome
  auto* welcome = new QWidget;
  (new QVBoxLayout(welcome))->addWidget(WrapLabel(kWelcomeText));
  pages_->addWidget(welcome);
  // pPointInfo
  auto* info = new QWidget;
  auto* info_layout = new QVBoxLayout(info);
  auto* form = new QFormLayout;
  edPointLogin = new QLineEdit;
  // Object names let these widgets be looked up with findChild.
  edPointLogin->setObjectName("edPointLogin");
  edTempPassword = new QLineEdit;
  edTempPassword->setObjectName("edTempPassword");
  edTempPassword->setEchoMode(QLineEdit::Password);
  // Masks the password with character code 9679 instead of the style's default mask.
  edTempPassword->setStyleSheet("lineedit-password-character: 9679");  // "●"
  form->addRow(QString::fromUtf8("Логин точки:"), edPointLogin);
  form->addRow(QString::fromUtf8("Одноразовый пароль:"), edTempPassword);
  info_layout->addLayout(form);
  info_layout->addWidget(WrapLabel(kPointInfoNote));
  info_layout->addStretch();
  pages_->addWidget(info);
  // pWait
  auto* wait = new QWidget;
  (new QVBoxLayout(wait))->addWidget(WrapLabel("Подождите, идет обмен данными с сервером..."));
  pages_->addWidget(wait);
  // pFinish
  auto* finish = new QWidget;
  auto* finish_layout = new QVBoxLayout(finish);
  auto* finish_form = new QFormLayout;
  lbPointAddress = new QLabel;
  lbPointId = new QLabel;
  lbAgentName = new QLabel;
  lbPointName = new QLabel;
  lbAgentDoc = new QLabel;
  finish_form->addRow(QString::fromUtf8("Адрес точки:"), lbPointAddress);
  finish_form->addRow(QString::fromUtf8("Номер точки:"), lbPointId);
  finish_form->addRow(QString::fromUtf8("Наименование агента:"), lbAgentName);
  finish_form->addRow(QString::fromUtf8("Наименование точки:"), lbPointName);
  finish_form->addRow(QString::fromUtf8("Номер договора агента:"), lbAgentDoc);
  finish_layout->addLayout(finish_form);
  lbNotice = new QLabel;
  lbNotice->setObjectName("lbNotice");
  lbNotice->setWordWrap(true);
  finish_layout->addWidget(lbNotice);
  finish_layout->addStretch();
  pages_->addWidget(finish);
  main->addWidget(pages_, 1);

  auto* indicator = new QGroupBox(QString::fromUtf8("Подключение к Интернет"));
  auto* ind_layout = new QHBoxLayout(indicator);
  ledConnection = new QLabel;
  ledConnection->setFixedSize(14, 14);
  lbConnection = new QLabel(QString::fromUtf8("Установлено: Определение..."));
  ind_layout->addWidget(ledConnection);
  ind_layout->addWidget(lbConnection, 1);
  main->addWidget(indicator);

  auto* buttons = new QHBoxLayout;
  btnSettings = new QPushButton(QString::fromUtf8("Настройки"));
  btnKeyboard = new QPushButton(QString::fromUtf8("Экранная клавиатура"));
  btnBack = new QPushButton(QString::fromUtf8("< Назад"));
  btnNext = new QPushButton(QString::fromUtf8("Далее >"));
  btnFinish = new QPushButton(QString::fromUtf8("Завершить"));
  btnCancel = new QPushButton(QString::fromUtf8("Отмена"));
  buttons->addWidget(btnSettings);
  buttons->addWidget(btnKeyboard);
  buttons->addStretch();
  for (auto* b : {btnBack, btnNext, btnFinish, btnCancel}) buttons->addWidget(b);
  main->addLayout(buttons);

  settings_ = new TSettingsForm(this);
  settings_->SetKeyboardHandler([this] { ToggleKeyboard(); });
  // The wizard keeps its own copies of the two fields, so they are refreshed from the edits before
  // every Next, including the clicks StartUnattended makes.
  connect(btnNext, &QPushButton::clicked, this, [this] {
    wizard_.PointLogin = edPointLogin->text().toStdString();
    wizard_.TempPassword = edTempPassword->text().toStdString();
    wizard_.Next();
  });
  connect(btnBack, &QPushButton::clicked, this, [this] { wizard_.Back(); });
  // Finish and Cancel only close the window; closeEvent decides what a close during a running
  // enrolment means.
  connect(btnFinish, &QPushButton::clicked, this, &QWidget::close);
  connect(btnCancel, &QPushButton::clicked, this, &QWidget::close);
  connect(btnSettings, &QPushButton::clicked, this, [this] { OpenSettings(); });
  connect(btnKeyboard, &QPushButton::clicked, this, [this] { ToggleKeyboard(); });

  // Each tick refreshes the indicator, which also reaps programs started with StartProgram that
  // have ended.
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { UpdateConnectionState(); });
  timer_->start(1000);
  ShowPage(TWizardPage::pWelcome);
  // An unattended run starts no keyboard program, and closeEvent likewise leaves the keyboard
  // alone in that case.
  if (!unattended_) StartKeyboard(GlobalVars().AppPath);
}

// Collects programs that ended since the last timer tick before the form goes away.
TEnrolForm::~TEnrolForm() { ReapStartedPrograms(); }

// Expects the form to be on the welcome page. Both clicks go through btnNext's handler, so the
// fields are copied into the wizard first. If the wizard accepts them, the second click reaches
// the wait page, whose PageChanged posts the enrolment.
void TEnrolForm::StartUnattended(const std::string& login, const std::string& password) {
  edPointLogin->setText(QString::fromStdString(login));
  edTempPassword->setText(QString::fromStdString(password));
  btnNext->click();  // to the point data
  btnNext->click();  // to the wait page, which runs the enrolment
}

// An unattended run never blocks on a box: the text goes to standard error, with its CR LF breaks
// turned into newlines.
void TEnrolForm::ShowError(const std::string& text, const std::string& caption) {
  if (unattended_) {
    std::fprintf(stderr, "Enroller: %s: %s\n", caption.c_str(), Q(text).toStdString().c_str());
    return;
  }
  QMessageBox::critical(this, QString::fromStdString(caption), Q(text));
}

void TEnrolForm::ProcessMessages() { QApplication::processEvents(); }

// The run is posted with a zero timeout so the wait page gets painted and the Next click returns
// before the long run starts. running_ stops a second posting, queued by events handled through
// ProcessMessages, from starting another run. After a close during the run nothing more happens.
// In an unattended run that has left the wait page, the notice is printed and the loop exits with
// 0 only for a successful result on the finish page, else 1.
void TEnrolForm::PageChanged(TWizardPage page) {
  ShowPage(page);
  if (page != TWizardPage::pWait) return;
  QTimer::singleShot(0, this, [this] {
    if (running_) return;
    running_ = true;
    wizard_.RunEnrolment();
    running_ = false;
    if (cancelled_) return;
    if (unattended_ && wizard_.Page() != TWizardPage::pWait) {
      std::printf("Enroller: %s\n", Q(wizard_.Finish().Notice).toStdString().c_str());
      std::fflush(stdout);
      QApplication::exit(wizard_.EnrolResult() && wizard_.Page() == TWizardPage::pFinish ? 0 : 1);
    }
  });
}

void TEnrolForm::ShowPage(TWizardPage page) {
  static const char* const titles[][2] = {
      {"Вас приветствует мастер регистрации", "Информация"},
      {"Регистрационная информация", "Укажите логин точки и одноразовый пароль для регистрации"},
      {"Подождите", "Идет регистрация точки в системе, это может занять некоторое время"},
      {"Информация о точке",
       "Поздравляем, регистрация успешно завершена!\r\nПожалуйста, проверьте данные точки."},
  };
  const int i = static_cast<int>(page);
  pages_->setCurrentIndex(i);
  title_->setText(QString::fromUtf8(titles[i][0]));
  subtitle_->setText(Q(titles[i][1]));
  // Clears any red left over from a failed finish page before another page shows.
  subtitle_->setStyleSheet(QString());
  // The finish page takes its fields from the wizard. A non-empty Subtitle replaces the table's
  // congratulation, and Failed turns both the notice and the subtitle red.
  if (page == TWizardPage::pFinish) {
    const TFinishInfo& f = wizard_.Finish();
    lbPointAddress->setText(QString::fromStdString(f.PointAddress));
    lbPointId->setText(QString::fromStdString(f.PointId));
    lbAgentName->setText(QString::fromStdString(f.AgentName));
    lbPointName->setText(QString::fromStdString(f.PointName));
    lbAgentDoc->setText(QString::fromStdString(f.AgentDoc));
    lbNotice->setText(Q(f.Notice));
    const QString red = f.Failed ? "color: red;" : QString();
    lbNotice->setStyleSheet(red);
    if (!f.Subtitle.empty()) subtitle_->setText(Q(f.Subtitle));
    subtitle_->setStyleSheet(red);
  }
  // Back shows on the finish page only after a failed enrolment; Cancel is hidden there, leaving
  // Finish.
  btnBack->setVisible(page == TWizardPage::pPointInfo ||
                      (page == TWizardPage::pFinish && !wizard_.EnrolResult()));
  btnNext->setVisible(page == TWizardPage::pWelcome || page == TWizardPage::pPointInfo);
  btnFinish->setVisible(page == TWizardPage::pFinish);
  btnCancel->setVisible(page != TWizardPage::pFinish);
  if (page == TWizardPage::pPointInfo) edPointLogin->setFocus();
}

// Only the text "Отсутствует." counts as no connection and turns the round indicator gray; any
// other text lights it green.
void TEnrolForm::UpdateConnectionState() {
  ReapStartedPrograms();
  const std::string text = GetConnectionKindText();
  const bool on = text != "Отсутствует.";
  lbConnection->setText(QString::fromStdString("Установлено: " + text));
  ledConnection->setStyleSheet(on ? "background: lime; border-radius: 7px;" : "background: gray; border-radius: 7px;");
}

// The dialog is reloaded from the wizard each time, so edits dropped with Отмена are gone at the
// next opening; only an accepted dialog reaches ApplySettings.
void TEnrolForm::OpenSettings() {
  settings_->Load(wizard_.Settings());
  if (settings_->exec() == QDialog::Accepted) wizard_.ApplySettings(settings_->Values());
}

// Uses the frame geometry, title bar included, so the keyboard is placed relative to the whole
// window.
void TEnrolForm::ToggleKeyboard() {
  const QRect g = frameGeometry();
  ShowHideKeyboard(GlobalVars().AppPath, TWindowRect{g.left(), g.top(), g.width(), g.height()});
}

// A close during RunEnrolment sets cancelled_. The wizard reads it through Cancelled and stops
// after its current step, and it also keeps the posted run from printing or exiting. The close
// itself is always accepted.
void TEnrolForm::closeEvent(QCloseEvent* event) {
  if (running_) cancelled_ = true;
  if (!unattended_) HideKeyboard();
  event->accept();
}

}  // namespace tp
