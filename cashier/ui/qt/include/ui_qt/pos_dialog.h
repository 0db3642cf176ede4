#pragma once
// The card payment dialog ("Данные платежа \ чека") of the card cancels.
#include <QDialog>
#include <optional>
#include <string>

#include "ui_core/register_actions.h"

class QLineEdit;

namespace tp {

class TPOSDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TPOSDialog(QWidget* parent = nullptr);
  // The three fields as typed; nullopt when cancelled. OK with an amount
  // that does not read (ReadTypedAmount) is refused in place with the box
  // "Введите сумму отменяемого чека".
  std::optional<TPOSDialogData> Execute();
  // The refund of a sale: its amount and codes shown in the three fields,
  // which the cashier cannot change; true for OK.
  bool ConfirmSale(const std::string& Amount, const std::string& AuthorizationCode,
                   const std::string& ReferenceNumber);

  QLineEdit* AmountEdit() const { return amount_; }
  QLineEdit* CodeEdit() const { return code_; }
  QLineEdit* ReferenceEdit() const { return reference_; }

 private:
  void OkClicked();

  QLineEdit *amount_, *code_, *reference_;
  // The amount typed is checked on OK (not the sale's amount shown).
  bool check_amount_ = false;
};

}  // namespace tp
