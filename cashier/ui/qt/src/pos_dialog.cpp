/*
 * A modal dialog for a payment or receipt's amount, authorization code and reference number, used
 * in two ways. Execute opens it empty for entry, requires a readable amount before OK closes it,
 * and returns the three trimmed texts, or nothing on cancel. ConfirmSale shows given values in
 * disabled fields and returns only whether OK was pressed. check_amount_ is true only while
 * Execute's dialog runs, so OkClicked checks the amount there and not during a confirmation.
 */
#include "ui_qt/pos_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "operations/ui_services.h"
#include "ui_core/typed_amount.h"

namespace tp {

TPOSDialog::TPOSDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("frmPOSDialog");
  setWindowTitle(QString::fromUtf8("Данные платежа \\ чека"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QString::fromUtf8("Параметры платежа \\ чека"), this);
  group->setObjectName("grpPayParams");
  auto* form = new QFormLayout(group);
  amount_ = new QLineEdit(group);
  code_ = new QLineEdit(group);
  reference_ = new QLineEdit(group);
  amount_->setObjectName("lbledtCPTAmount");
  code_->setObjectName("lbledtCPTAuthorizationCode");
  reference_->setObjectName("lbledtCPTReferenceNumber");
  form->addRow(QString::fromUtf8("Сумма"), amount_);
  form->addRow(QString::fromUtf8("Код авторизации"), code_);
  form->addRow(QString::fromUtf8("Номер ссылки"), reference_);
  layout->addWidget(group);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
  ok->setObjectName("btn1");
  ok->setText(QString::fromUtf8("ОК"));
  cancel->setObjectName("btn2");
  cancel->setText(QString::fromUtf8("Отмена"));
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { OkClicked(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Accepts at once when no check is due or the amount reads. Otherwise it shows an error notice and
// keeps the dialog open; the reader's fault text is added for any fault other than an empty field.
void TPOSDialog::OkClicked() {
  const TTypedAmount read = ReadTypedAmount(amount_->text().toStdString());
  if (!check_amount_ || read.Amount) {
    accept();
    return;
  }
  // Refused in place: the dialog stays with the text selected for mending.
  std::string text = "Введите сумму отменяемого чека";
  if (read.Fault != TAmountFault::Empty) text += "\r\n" + TypedAmountFaultText(read.Fault);
  if (IUIServices* ui = UIServices()) ui->Notify(text, "Не верные реквизиты", kMbIconError);
  amount_->setFocus(Qt::OtherFocusReason);
  amount_->selectAll();
}

std::optional<TPOSDialogData> TPOSDialog::Execute() {
  amount_->clear();
  code_->clear();
  reference_->clear();
  // Raised just for the exec call and lowered after it, whether the dialog was accepted or not.
  check_amount_ = true;
  const bool ok = exec() == QDialog::Accepted;
  check_amount_ = false;
  if (!ok) return std::nullopt;
  return TPOSDialogData{amount_->text().trimmed().toStdString(), code_->text().trimmed().toStdString(),
                        reference_->text().trimmed().toStdString()};
}

bool TPOSDialog::ConfirmSale(const std::string& Amount, const std::string& AuthorizationCode,
                             const std::string& ReferenceNumber) {
  amount_->setText(QString::fromStdString(Amount));
  code_->setText(QString::fromStdString(AuthorizationCode));
  reference_->setText(QString::fromStdString(ReferenceNumber));
  // Disabled, not only read-only: shown greyed and passed over by the focus.
  for (QLineEdit* e : {amount_, code_, reference_}) e->setEnabled(false);
  const bool ok = exec() == QDialog::Accepted;
  // Enabled again afterwards, because Execute needs the same fields editable.
  for (QLineEdit* e : {amount_, code_, reference_}) e->setEnabled(true);
  return ok;
}

}  // namespace tp
