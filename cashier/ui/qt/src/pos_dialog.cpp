#include "ui_qt/pos_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

namespace tp {

TPOSDialog::TPOSDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("frmPOSDialog");
  setWindowTitle(QString::fromUtf8("Данные платежа \\ чека"));
  setModal(true);
  auto* form = new QFormLayout(this);
  amount_ = new QLineEdit(this);
  code_ = new QLineEdit(this);
  reference_ = new QLineEdit(this);
  form->addRow(QString::fromUtf8("Сумма"), amount_);
  form->addRow(QString::fromUtf8("Код авторизации"), code_);
  form->addRow(QString::fromUtf8("Номер ссылки"), reference_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8("Ок"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QString::fromUtf8("Отмена"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

std::optional<TPOSDialogData> TPOSDialog::Execute() {
  amount_->clear();
  code_->clear();
  reference_->clear();
  if (exec() != QDialog::Accepted) return std::nullopt;
  return TPOSDialogData{amount_->text().trimmed().toStdString(), code_->text().trimmed().toStdString(),
                        reference_->text().trimmed().toStdString()};
}

}  // namespace tp
