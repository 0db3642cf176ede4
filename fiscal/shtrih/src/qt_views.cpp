// The two windows of Tallyhost in Qt: the settings dialog over
// TFiscalSettingsForm and the model choice. Both open without an owner,
// centred on the screen.
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "shtrih/settings_form.h"
#include "shtrih/shtrih_fiscal.h"
#include "shtrih_internal.h"

namespace tp {
namespace {

// Only a QApplication counts here. A plain QCoreApplication, or no application at all, makes both
// dialog functions below return their refusal values without creating any widget.
bool HostShowsWindows() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The widgets only mirror the form's TSettingsControls. Read copies widget values into that struct
// before every form call, and Show copies the values, visibility and enabled flags back
// afterwards.
class TSettingsDialog : public QDialog, public ISettingsView {
 public:
  // form_ gets this dialog as its view, and the constructor ends by running FormShow through Run
  // so the new widgets show the form's values.
  explicit TSettingsDialog(TSHTRIH_OLE_13_Fiscal& Fiscal) : form_(Fiscal, *this) {
    setWindowTitle(QStringLiteral("Настройка ККМ"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    auto* grid = new QGridLayout(this);
    type_ = new QComboBox;
    type_->addItems({QStringLiteral("COM порт"), QStringLiteral("TCP сокет")});
    grid->addWidget(new QLabel(QStringLiteral("Тип подключения")), 0, 0);
    grid->addWidget(type_, 0, 1);

    com_ = new QWidget;
    auto* c = new QGridLayout(com_);
    port_ = new QComboBox;
    port_->setEditable(true);
    // The box is editable, so a port other than COM1 to COM16 can be typed in and is passed on as
    // text.
    for (int i = 1; i <= 16; ++i) port_->addItem(QStringLiteral("COM%1").arg(i));
    baud_ = new QComboBox;
    baud_->setEditable(true);
    // Speeds stay text; the form's BaudOrDefault turns an entry that is not a whole number into
    // 115200.
    baud_->addItems({"2400", "4800", "9600", "19200", "38400", "57600", "115200"});
    c->addWidget(new QLabel(QStringLiteral("COM порт")), 0, 0);
    c->addWidget(port_, 0, 1);
    c->addWidget(new QLabel(QStringLiteral("Скорость порта")), 1, 0);
    c->addWidget(baud_, 1, 1);
    tcp_ = new QWidget;
    auto* t = new QGridLayout(tcp_);
    address_ = new QLineEdit;
    tcp_port_ = new QSpinBox;
    tcp_port_->setRange(INT32_MIN, INT32_MAX);
    t->addWidget(new QLabel(QStringLiteral("TCP адрес ККМ")), 0, 0);
    t->addWidget(address_, 0, 1);
    t->addWidget(new QLabel(QStringLiteral("TCP порт")), 1, 0);
    t->addWidget(tcp_port_, 1, 1);
    grid->addWidget(com_, 1, 0, 1, 2);
    grid->addWidget(tcp_, 2, 0, 1, 2);

    password_ = new QSpinBox;
    password_->setRange(0, 99999999);
    department_ = new QSpinBox;
    department_->setRange(1, 50);
    grid->addWidget(new QLabel(QStringLiteral("Пароль доступа к ККМ")), 3, 0);
    grid->addWidget(password_, 3, 1);
    grid->addWidget(new QLabel(QStringLiteral("Секция по умолчанию")), 4, 0);
    grid->addWidget(department_, 4, 1);

    auto* buttons = new QGridLayout;
    check_ = new QPushButton(QStringLiteral("Проверить"));
    tables_ = new QPushButton(QStringLiteral("Таблицы"));
    properties_ = new QPushButton(QStringLiteral("Свойства"));
    save_ = new QPushButton(QStringLiteral("Сохранить"));
    cancel_ = new QPushButton(QStringLiteral("Отменить"));
    cancel_->setDefault(true);
    buttons->addWidget(check_, 0, 0);
    buttons->addWidget(tables_, 0, 1);
    buttons->addWidget(properties_, 0, 2);
    buttons->addWidget(save_, 1, 1);
    buttons->addWidget(cancel_, 1, 2);
    grid->addLayout(buttons, 5, 0, 1, 2);

    // The current entries are read first. The form then clears the TCP address, sets the TCP port
    // to 7778 and swaps the visible group, and Show redraws.
    connect(type_, &QComboBox::activated, this, [this](int) {
      Read();
      form_.cbTypeConnectChange();
      Show();
    });
    connect(check_, &QPushButton::clicked, this, [this] { Run([this] { form_.btCheckConnectClick(); }); });
    connect(tables_, &QPushButton::clicked, this, [this] { Run([this] { form_.btShowTablesClick(); }); });
    connect(properties_, &QPushButton::clicked, this, [this] { Run([this] { form_.btShowPropertiesClick(); }); });
    // The dialog closes only when btSaveClick reports a save; with SaveEnabled false it returns
    // false and the dialog stays open.
    connect(save_, &QPushButton::clicked, this, [this] {
      bool saved = false;
      Run([&] { saved = form_.btSaveClick(); });
      if (saved) accept();
    });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    Run([this] { form_.FormShow(); });
  }

  // Form texts use CRLF breaks, which are turned into plain newlines for the Qt message boxes.
  void ShowMessage(const std::string& Text, const std::string& Caption, TMessageKind Kind) override {
    const QString text = Q(Text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    switch (Kind) {
      case TMessageKind::Error: QMessageBox::critical(this, Q(Caption), text); break;
      case TMessageKind::Information: QMessageBox::information(this, Q(Caption), text); break;
      case TMessageKind::Warning: QMessageBox::warning(this, Q(Caption), text); break;
    }
  }
  // The native window id, cut to 32 bits, is what the form hands to the driver's tables and
  // properties windows.
  uint32_t Handle() override { return static_cast<uint32_t>(winId()); }

 private:
  // Every form call goes through here. Widgets are read first, and a std::exception becomes an
  // error box instead of leaving the Qt slot. Show runs even after an error, so flags set before
  // it are displayed.
  template <typename F>
  void Run(F&& f) {
    Read();
    try {
      f();
    } catch (const std::exception& e) {
      ShowMessage(e.what(), "Ошибка", TMessageKind::Error);
    }
    Show();
  }

  void Read() {
    TSettingsControls& c = form_.Controls();
    c.TypeConnect = type_->currentIndex();
    c.PortName = port_->currentText().toStdString();
    c.ComBaud = baud_->currentText().toStdString();
    c.TCPAddress = address_->text().toStdString();
    c.TCPPort = tcp_port_->value();
    c.Password = password_->value();
    c.Department = department_->value();
  }

  void Show() {
    const TSettingsControls& c = form_.Controls();
    type_->setCurrentIndex(c.TypeConnect);
    port_->setCurrentText(Q(c.PortName));
    baud_->setCurrentText(Q(c.ComBaud));
    address_->setText(Q(c.TCPAddress));
    tcp_port_->setValue(c.TCPPort);
    password_->setValue(c.Password);
    department_->setValue(c.Department);
    com_->setVisible(c.COMVisible);
    tcp_->setVisible(c.TCPVisible);
    tables_->setEnabled(c.TablesEnabled);
    properties_->setEnabled(c.PropertiesEnabled);
    save_->setEnabled(c.SaveEnabled);
  }

  TFiscalSettingsForm form_;
  QComboBox* type_;
  QWidget* com_;
  QWidget* tcp_;
  QComboBox* port_;
  QComboBox* baud_;
  QLineEdit* address_;
  QSpinBox* tcp_port_;
  QSpinBox* password_;
  QSpinBox* department_;
  QPushButton* check_;
  QPushButton* tables_;
  QPushButton* properties_;
  QPushButton* save_;
  QPushButton* cancel_;
};

}  // namespace

// Returns the checked id: 0 or 1 for the two named models, or 2 for the preselected last choice.
// It returns -1 when the dialog is not accepted or there is no widget application.
// CustomizeWindowHint with only the title hint leaves no title-bar buttons, so the dialog ends
// through its own buttons.
int ShowSelectKKMDialog() {
  if (!HostShowsWindows()) return -1;
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("Выбор ККМ"));
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(&dialog);
  auto* box = new QGroupBox(QStringLiteral("Испаользуемая ККМ"));
  auto* grid = new QGridLayout(box);
  // The group is a stack object, so checkedId can still be read after exec returns.
  QButtonGroup group;
  const char* items[] = {"PayOnline-01-ФА", "Pay VKP-80K-ФА", "Другое"};
  for (int i = 0; i < 3; ++i) {
    auto* radio = new QRadioButton(QString::fromUtf8(items[i]));
    group.addButton(radio, i);
    // Two buttons per row: ids 0 and 1 fill row 0 and id 2 starts row 1.
    grid->addWidget(radio, i / 2, i % 2);
  }
  group.button(2)->setChecked(true);
  layout->addWidget(box);
  auto* buttons = new QHBoxLayout;
  auto* ok = new QPushButton(QStringLiteral("Применить"));
  auto* cancel = new QPushButton(QStringLiteral("Отмена"));
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return -1;
  return group.checkedId();
}

// True only when the dialog closed through Save; without a widget application it logs a warning
// and returns false.
bool ShowSettingsDialog(TSHTRIH_OLE_13_Fiscal& Fiscal) {
  if (!HostShowsWindows()) {
    TLog::GetInstance().Add("[TSHTRIH_OLE_13_Fiscal.ShowProperties] [the host shows no windows]", lmWarning);
    return false;
  }
  TSettingsDialog dialog(Fiscal);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace tp
