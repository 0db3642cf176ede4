/*
 * A modal dialog that mirrors a TEncasForm model: Load copies its captions, accounts, amount text
 * and reasons into the widgets, and each user change is passed to the model and followed by
 * Refresh. Refresh reads back the cash figure, which inputs are enabled, whether the amount is
 * valid (shown by colour) and whether OK may be pressed. The amount field keeps only text that
 * amount_text::Accept takes, rewritten to the form Accept returns. Execute binds the model for one
 * exec() and unbinds it afterwards, so every handler returns early while no model is loaded.
 */
#include "ui_qt/encash_form.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>

namespace tp {
namespace {

QString EncashQ(const std::string& s) { return QString::fromStdString(s); }

// Typed and pasted text alike: taken whole, as the reader reads it, or refused.
class TAmountValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Accept either refuses the whole text, so Invalid makes the field undo the edit, or returns the
  // accepted form, which replaces the input. The cursor is placed by counting the non-blank
  // characters before it. For example, if Accept turns " 1 2" into "12" with the cursor at 3, one
  // non-blank precedes the cursor, so it lands at 1, between the digits.
  State validate(QString& input, int& pos) const override {
    const auto accepted = amount_text::Accept(input.toStdString());
    if (!accepted) return Invalid;
    // Only blanks are dropped: the cursor keeps its place among the rest.
    int kept = 0;
    for (int i = 0; i < pos && i < input.size(); ++i)
      if (!input[i].isSpace()) ++kept;
    input = EncashQ(*accepted);
    // Clamped so the cursor stays within the rewritten text, however much shorter that text is.
    pos = std::min(kept, static_cast<int>(input.size()));
    return Acceptable;
  }
};

}  // namespace

TEncasFormView::TEncasFormView(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName("EncasForm");
  setModal(true);
  auto* column = new QVBoxLayout(this);
  cb_account_ = new QComboBox(this);
  cb_account_->setObjectName("cbAccount");
  column->addWidget(cb_account_);
  column->addWidget(new QLabel(QString::fromUtf8("Наличность по коду"), this));
  lb_summ_ = new QLabel(this);
  lb_summ_->setObjectName("lbSummInKKM");
  column->addWidget(lb_summ_);
  lb_amount_ = new QLabel(this);
  column->addWidget(lb_amount_);
  ed_summ_ = new QLineEdit(this);
  ed_summ_->setObjectName("edSumm");
  ed_summ_->setAlignment(Qt::AlignRight);
  // The validator is parented to the field, so it is destroyed with the field.
  ed_summ_->setValidator(new TAmountValidator(ed_summ_));
  // The buddy lets the label's mnemonic move focus to the amount field.
  lb_amount_->setBuddy(ed_summ_);
  column->addWidget(ed_summ_);
  rg_reasons_ = new QGroupBox(QString::fromUtf8("Причина"), this);
  rg_reasons_->setObjectName("rgReasons");
  // The group box gets its own layout, which Load fills with one radio button per reason.
  new QVBoxLayout(rg_reasons_);
  // The button group hands each radio its reason index as id, which idClicked then reports to the
  // model.
  reasons_ = new QButtonGroup(this);
  column->addWidget(rg_reasons_);
  bt_ok_ = new QPushButton(this);
  bt_ok_->setObjectName("btOk");
  // Being the default button, OK is pressed by Enter anywhere in the dialog.
  bt_ok_->setDefault(true);
  column->addWidget(bt_ok_);
  setFixedWidth(360);

  // Chosen by the mouse or by the keyboard (typing a code picks it).
  connect(cb_account_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Load blocks this signal while it fills the combo, so only real choices reach SelectAccount.
    if (!form_) return;
    form_->SelectAccount(index);
    Refresh();
  });
  connect(ed_summ_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!form_) return;
    form_->SetAmountText(text.toStdString());
    Refresh();
  });
  connect(ed_summ_, &QLineEdit::editingFinished, this, [this] {
    if (!form_) return;
    // The model may rewrite the amount on leaving the field; the field then shows the model's text
    // rather than what was typed.
    form_->LeaveAmount();
    ed_summ_->setText(EncashQ(form_->AmountText()));
    Refresh();
  });
  connect(reasons_, &QButtonGroup::idClicked, this, [this](int id) {
    if (form_) form_->SelectReason(id);
  });
  connect(bt_ok_, &QPushButton::clicked, this, [this] {
    // OkEnabled is checked again here, so an OK press that slips through while the button should
    // be off does nothing. Accepting makes Execute return true.
    if (!form_ || !form_->OkEnabled()) return;
    form_->Confirm();
    accept();
  });
}

void TEncasFormView::Load(TEncasForm& Form) {
  form_ = &Form;
  setWindowTitle(EncashQ(Form.WindowCaption()));
  bt_ok_->setText(EncashQ(Form.ButtonCaption()));
  lb_amount_->setText(EncashQ(Form.AmountLabel()));
  {
    // Without the blocker, clear and addItem would fire currentIndexChanged and push intermediate
    // indices into the model.
    const QSignalBlocker block(cb_account_);
    cb_account_->clear();
    for (const auto& a : Form.Accounts()) cb_account_->addItem(EncashQ(a));
    cb_account_->setCurrentIndex(Form.AccountIndex());
  }
  ed_summ_->setText(EncashQ(Form.AmountText()));
  // Buttons from an earlier Load are removed and deleted first, so repeated loads do not pile up
  // reasons.
  for (QAbstractButton* b : reasons_->buttons()) {
    reasons_->removeButton(b);
    delete b;
  }
  for (size_t i = 0; i < Form.Reasons().size(); ++i) {
    auto* r = new QRadioButton(EncashQ(Form.Reasons()[i]), rg_reasons_);
    rg_reasons_->layout()->addWidget(r);
    reasons_->addButton(r, static_cast<int>(i));
    // Only the button whose index equals ReasonIndex starts checked; an index matching none leaves
    // all unchecked.
    r->setChecked(static_cast<int>(i) == Form.ReasonIndex());
  }
  Refresh();
}

void TEncasFormView::Refresh() {
  if (!form_) return;
  lb_summ_->setText(EncashQ(form_->SummInKKMText()));
  ed_summ_->setEnabled(form_->InputEnabled());
  rg_reasons_->setEnabled(form_->InputEnabled());
  const bool valid = form_->AmountValid();
  QPalette p = ed_summ_->palette();
  // The amount turns dark green when the model finds it valid, and red otherwise.
  p.setColor(QPalette::Text, valid ? Qt::darkGreen : Qt::red);
  ed_summ_->setPalette(p);
  bt_ok_->setEnabled(form_->OkEnabled());
}

bool TEncasFormView::Execute(TEncasForm& Form) {
  Load(Form);
  const bool ok = exec() == QDialog::Accepted;
  // Cleared after exec, so signals arriving later find no model and return early.
  form_ = nullptr;
  return ok;
}

}  // namespace tp
