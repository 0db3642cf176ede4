/*
 * Asks for a money amount in a modal dialog. The offered amount is shown with two decimals and
 * selected. OK reads the typed text through ReadTypedAmount and then does one of two things: it
 * accepts and keeps the amount in amount_, or it shows a red refusal under the edit and stays
 * open. Typing hides the refusal again, and Cancel rejects without touching amount_.
 */
#include "ui_qt/amount_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui_core/typed_amount.h"

namespace tp {

// OkClicked checks against this bound, parsed anew on each call. Only a greater amount is refused,
// so 999999999.99 itself passes.
Money TAmountDialog::Limit() { return Money::Parse("999999999.99"); }

TAmountDialog::TAmountDialog(const QString& Text, const QString& Caption, Money Initial, QWidget* parent)
    : QDialog(parent) {
  setObjectName("AmountDialog");
  setWindowTitle(Caption);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel(Text, this);
  layout->addWidget(text_);
  edit_ = new QLineEdit(QString::fromStdString(Initial.ToString(2)), this);
  edit_->setObjectName("edAmount");
  edit_->selectAll();
  layout->addWidget(edit_);
  refusal_ = new QLabel(this);
  refusal_->setObjectName("lbRefusal");
  refusal_->setStyleSheet("color: red");
  refusal_->setWordWrap(true);
  refusal_->hide();
  layout->addWidget(refusal_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  cancel_ = buttons->button(QDialogButtonBox::Cancel);
  ok_->setText(QString::fromUtf8("ОК"));
  cancel_->setText(QString::fromUtf8("Отмена"));
  ok_->setDefault(true);
  layout->addWidget(buttons);
  connect(ok_, &QPushButton::clicked, this, [this] { OkClicked(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The next try is judged anew.
  connect(edit_, &QLineEdit::textEdited, refusal_, &QLabel::hide);
}

void TAmountDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The first key typed replaces the amount offered.
  edit_->setFocus(Qt::OtherFocusReason);
  edit_->selectAll();
}

// Text that does not read as an amount gets its fault's text. An amount that reads but exceeds
// Limit() gets the limit message, so 1000000000.00 is refused. Only an empty refusal accepts.
void TAmountDialog::OkClicked() {
  const TTypedAmount read = ReadTypedAmount(edit_->text().toStdString());
  std::string refusal;
  if (!read.Amount)
    refusal = TypedAmountFaultText(read.Fault);
  else if (*read.Amount > Limit())
    refusal = "Неверно указана сумма: не более " + Limit().ToString(2);
  if (refusal.empty()) {
    amount_ = read.Amount;
    accept();
    return;
  }
  // Refused in place: the text stays, selected for the next try.
  refusal_->setText(QString::fromStdString(refusal));
  refusal_->show();
  edit_->setFocus(Qt::OtherFocusReason);
  edit_->selectAll();
}

}  // namespace tp
