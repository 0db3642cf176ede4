/*
 * Builds the Qt dialog over a TFiscalSettingsForm and runs it modally. The widgets are filled from
 * the form's fields once, when the dialog is built. When "Проверить" or "Сохранить" is pressed,
 * the shared take lambda copies every widget value back into the form before the form's own check
 * or save runs, so the form never reads the widgets itself. A change of connection type works the
 * other way: the form resets its TCP fields, and the handler writes them back into the widgets and
 * swaps the two panels. For the dialog's lifetime, the form's ShowMessage opens message boxes
 * parented to the dialog.
 */
#include "settings_view.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>

#include "atol/atol_fiscal.h"
#include "atol/settings_form.h"
#include "platform/serial_port.h"

namespace tp::atol {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Each widget made with new becomes a child of the dialog through the layouts and setLayout, so
// the returned unique_ptr owns and frees the whole tree.
std::unique_ptr<QDialog> MakeSettingsView(TFiscalSettingsForm& Form) {
  auto dlg = std::make_unique<QDialog>();
  dlg->setWindowTitle(Q(TFiscalSettingsForm::kCaption));
  auto* layout = new QFormLayout;
  auto* model = new QComboBox;
  model->setObjectName("cbModel");
  for (const auto& m : FiscalModels()) model->addItem(QString::fromUtf8(m.Name));
  // A ModelIndex of -1 leaves the model box with no row selected.
  model->setCurrentIndex(Form.ModelIndex);
  auto* type = new QComboBox;
  type->setObjectName("cbTypeConnect");
  type->addItems({QStringLiteral("COM порт"), QStringLiteral("TCP сокет")});
  type->setCurrentIndex(Form.ConnectType);

  auto* pCOM = new QWidget;
  pCOM->setObjectName("pCOM");
  auto* com = new QFormLayout(pCOM);
  auto* port = new QComboBox;
  port->setObjectName("cbPortName");
  // The port box is editable, so a port missing from the system list can be typed in, and
  // setCurrentText shows a saved port even when it is not an item.
  port->setEditable(true);
  for (const auto& p : platform::ListSerialPorts()) port->addItem(Q(p));
  port->setCurrentText(Q(Form.PortName));
  auto* baud = new QComboBox;
  baud->setObjectName("cbComBaud");
  baud->setEditable(true);
  for (const char* b : {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}) baud->addItem(b);
  baud->setCurrentText(Q(Form.Baud));
  com->addRow(QStringLiteral("COM порт"), port);
  com->addRow(QStringLiteral("Скорость порта"), baud);

  auto* pTCP = new QWidget;
  pTCP->setObjectName("pTCP");
  auto* tcp = new QFormLayout(pTCP);
  auto* address = new QLineEdit(Q(Form.TcpAddress));
  address->setObjectName("edTCPAddress");
  auto* tcpPort = new QSpinBox;
  tcpPort->setObjectName("edTCPPort");
  tcpPort->setRange(0, 65535);
  tcpPort->setValue(Form.TcpPort);
  tcp->addRow(QStringLiteral("IP адресс"), address);
  tcp->addRow(QStringLiteral("TCP порт"), tcpPort);

  auto* password = new QLineEdit(Q(Form.Password));
  password->setObjectName("edPassword");
  // Matches the form's rule of at most 8 characters, so a password typed here never exceeds it.
  password->setMaxLength(8);
  auto* department = new QSpinBox;
  department->setObjectName("edDepartment");
  department->setRange(1, 50);
  department->setValue(Form.Department);
  layout->addRow(QStringLiteral("Модель ККМ"), model);
  layout->addRow(QStringLiteral("Тип подключения"), type);
  layout->addRow(pCOM);
  layout->addRow(pTCP);
  layout->addRow(QStringLiteral("Пароль доступа к ККМ"), password);
  layout->addRow(QStringLiteral("Секция по умолчанию"), department);
  auto* buttons = new QHBoxLayout;
  auto* check = new QPushButton(QStringLiteral("Проверить"));
  check->setObjectName("btCheckConnect");
  auto* save = new QPushButton(QStringLiteral("Сохранить"));
  save->setObjectName("btSave");
  auto* cancel = new QPushButton(QStringLiteral("Отменить"));
  cancel->setObjectName("btCancel");
  cancel->setDefault(true);
  buttons->addWidget(check);
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  layout->addRow(buttons);
  dlg->setLayout(layout);
  // Only one panel shows at a time, chosen by the form; the type handler below recomputes both
  // panels after each change.
  pCOM->setVisible(Form.ComPanelVisible());
  pTCP->setVisible(!Form.ComPanelVisible());
  QDialog* d = dlg.get();
  // Widget pointers are captured by value and the form by reference, so the form must outlive the
  // dialog. In ShowSettingsView it does, because the dialog is declared after the form. Passing d
  // as the context drops the connection together with the dialog.
  QObject::connect(type, &QComboBox::currentIndexChanged, d, [=, &Form](int index) {
    Form.ConnectTypeChanged(index);
    address->setText(Q(Form.TcpAddress));
    tcpPort->setValue(Form.TcpPort);
    pCOM->setVisible(Form.ComPanelVisible());
    pTCP->setVisible(!Form.ComPanelVisible());
  });
  // Copies every field at once, so a check or save always sees the whole dialog as it is, even
  // fields the user did not touch.
  auto take = [=, &Form] {
    Form.ModelIndex = model->currentIndex();
    Form.PortName = port->currentText().toStdString();
    Form.Baud = baud->currentText().toStdString();
    Form.TcpAddress = address->text().toStdString();
    Form.TcpPort = tcpPort->value();
    Form.Password = password->text().toStdString();
    Form.Department = department->value();
  };
  // Captures the raw dialog pointer, so the callback is valid only while the dialog exists.
  Form.ShowMessage = [d](const std::string& text, const std::string& caption, TMessageIcon icon) {
    const QMessageBox::Icon i = icon == TMessageIcon::Information ? QMessageBox::Information
                                : icon == TMessageIcon::Warning   ? QMessageBox::Warning
                                                                  : QMessageBox::Critical;
    QMessageBox box(i, Q(caption), Q(text), QMessageBox::Ok, d);
    box.exec();
  };
  QObject::connect(check, &QPushButton::clicked, d, [=, &Form] {
    take();
    Form.CheckConnection();
  });
  QObject::connect(save, &QPushButton::clicked, d, [=, &Form] {
    take();
    // A save the form rejects leaves the dialog open for correction; only a successful save closes
    // it as accepted.
    if (Form.SaveSettings()) d->accept();
  });
  // Cancel is the default button, so Enter closes the dialog without saving.
  QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  return dlg;
}

bool ShowSettingsView(TATOL_OLE_10_Fiscal& Fiscal) {
  // Without a QApplication, for example under a plain QCoreApplication or with no application at
  // all, the cast yields null and no dialog is built.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  TFiscalSettingsForm form(&Fiscal);
  form.LoadSettings();
  auto dlg = MakeSettingsView(form);
  const bool ok = dlg->exec() == QDialog::Accepted;
  // Drops the callback that points at the dialog before the dialog is destroyed at the end of this
  // scope.
  form.ShowMessage = nullptr;
  return ok;
}

}  // namespace tp::atol
