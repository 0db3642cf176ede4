/*
 * Builds the Qt window over a TFiscalSettingsForm and runs it modally. MakeSettingsView makes one
 * widget per form field, filled from the form, and wires the buttons. "Проверить" and "Сохранить"
 * first copy the widgets into the form and then call the form's check or save; "Отменить" rejects.
 * The form's ShowMessage is pointed at message boxes owned by the dialog, so ShowSettingsView
 * clears it once the dialog has finished.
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

#include "alfa/serialreg_fiscal.h"
#include "alfa/settings_form.h"
#include "platform/serial_port.h"

namespace tp::alfa {
namespace {

// QString::fromStdString reads the bytes as UTF-8, which matches the form's texts.
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

std::unique_ptr<QDialog> MakeSettingsView(TFiscalSettingsForm& Form) {
  auto dlg = std::make_unique<QDialog>();
  dlg->setWindowTitle(Q(TFiscalSettingsForm::kCaption));
  auto* layout = new QFormLayout;
  auto* port = new QComboBox;
  port->setObjectName("cbPortName");
  port->setEditable(true);
  // The box is editable, so a port that ListSerialPorts does not report can still be typed, and
  // setCurrentText shows the stored name even when it is not in the list.
  for (const auto& p : platform::ListSerialPorts()) port->addItem(Q(p));
  port->setCurrentText(Q(Form.PortName));
  auto* baud = new QComboBox;
  baud->setObjectName("cbComBaud");
  baud->setEditable(true);
  for (const auto& b : TFiscalSettingsForm::BaudRates()) baud->addItem(Q(b));
  baud->setCurrentText(Q(Form.Baud));
  auto* password = new QLineEdit(Q(Form.Password));
  password->setObjectName("edPassword");
  // Matches the form's rule of at most 4 password characters.
  password->setMaxLength(4);
  auto* department = new QSpinBox;
  department->setObjectName("edDepartment");
  // The spin box enforces the form's department range of 1 to 50.
  department->setRange(1, 50);
  department->setValue(Form.Department);
  layout->addRow(QStringLiteral("COM порт"), port);
  layout->addRow(QStringLiteral("Скорость порта"), baud);
  layout->addRow(QStringLiteral("Пароль доступа к ККМ"), password);
  layout->addRow(QStringLiteral("Секция по умолчанию"), department);
  auto* buttons = new QHBoxLayout;
  auto* check = new QPushButton(QStringLiteral("Проверить"));
  check->setObjectName("btCheckConnect");
  auto* save = new QPushButton(QStringLiteral("Сохранить"));
  save->setObjectName("btSave");
  // Saving starts as the form allows; only the check handler below changes it afterwards.
  save->setEnabled(Form.SaveEnabled);
  auto* cancel = new QPushButton(QStringLiteral("Отменить"));
  cancel->setObjectName("btCancel");
  // Enter presses "Отменить", not "Сохранить".
  cancel->setDefault(true);
  buttons->addWidget(check);
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  layout->addRow(buttons);
  dlg->setLayout(layout);
  // Widgets and layouts end up owned by the dialog through Qt parenting; the lambdas hold only
  // this raw pointer, and dlg keeps ownership.
  QDialog* d = dlg.get();
  // The form does not watch the widgets, so each button handler must call this before it acts on
  // the form.
  auto take = [=, &Form] {
    Form.PortName = port->currentText().toStdString();
    Form.Baud = baud->currentText().toStdString();
    Form.Password = password->text().toStdString();
    Form.Department = department->value();
  };
  // Each message box is modal over the dialog and blocks until it is closed.
  Form.ShowMessage = [d](const std::string& text, const std::string& caption, TMessageIcon icon) {
    const QMessageBox::Icon i = icon == TMessageIcon::Information ? QMessageBox::Information
                                : icon == TMessageIcon::Warning   ? QMessageBox::Warning
                                                                  : QMessageBox::Critical;
    QMessageBox box(i, Q(caption), Q(text), QMessageBox::Ok, d);
    box.exec();
  };
  // The dialog is the context object, so these connections end when it is destroyed.
  QObject::connect(check, &QPushButton::clicked, d, [=, &Form] {
    take();
    Form.CheckConnection();
    save->setEnabled(Form.SaveEnabled);
  });
  QObject::connect(save, &QPushButton::clicked, d, [=, &Form] {
    take();
    Form.SaveSettings();
    // Ends exec with Accepted, so ShowSettingsView returns true only after a save.
    d->accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  return dlg;
}

bool ShowSettingsView(TAlphaProject_Fiscal& Fiscal) {
  // Widgets need a QApplication; a host with none, or with only a QCoreApplication, gets false.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  TFiscalSettingsForm form(&Fiscal);
  form.LoadSettings();
  auto dlg = MakeSettingsView(form);
  const bool ok = dlg->exec() == QDialog::Accepted;
  // The handler captured the dialog pointer, and the dialog is destroyed when dlg leaves scope.
  form.ShowMessage = nullptr;
  return ok;
}

}  // namespace tp::alfa
