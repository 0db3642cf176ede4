#include "ui_qt/pos_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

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
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

std::optional<TPOSDialogData> TPOSDialog::Execute() {
  amount_->clear();
  code_->clear();
  reference_->clear();
  if (exec() != QDialog::Accepted) return std::nullopt;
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
  for (QLineEdit* e : {amount_, code_, reference_}) e->setEnabled(true);
  return ok;
}

}  // namespace tp
