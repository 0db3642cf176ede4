#pragma once
// The amount question: a text, an edit that starts at the amount offered,
// OK and Cancel. The edit is read by ReadTypedAmount; a text that does not
// read is refused in the dialog, which stays open and says why.
#include <QDialog>
#include <optional>

#include "foundation/money.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tp {

class TAmountDialog : public QDialog {
  Q_OBJECT
 public:
  // The largest amount it takes.
  static Money Limit();

  TAmountDialog(const QString& Text, const QString& Caption, Money Initial, QWidget* parent = nullptr);

  // The amount OK accepted; nullopt until then.
  std::optional<Money> Amount() const { return amount_; }

  QLabel* TextLabel() const { return text_; }
  QLineEdit* Edit() const { return edit_; }
  // Why the last text was refused; hidden while there is none.
  QLabel* RefusalLabel() const { return refusal_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void OkClicked();

  QLabel* text_;
  QLineEdit* edit_;
  QLabel* refusal_;
  QPushButton* ok_;
  QPushButton* cancel_;
  std::optional<Money> amount_;
};

}  // namespace tp
