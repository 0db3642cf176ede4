/*
 * Two windows for taking a payment. TChangeForm is a modal dialog in which the cashier picks a pay
 * mean from a combo box or a radio group sharing the same indexes, types the received sum and sees
 * the change. ShowChangeForm sets its inputs (sums, drawer cash, digital receipt flag), runs it,
 * and copies the change, pay mean id and receipt address into a TChangeChoice. Every show runs
 * Prepare, which reads the settings file, rebuilds both pay mean lists and lays the window out by
 * fixed coordinates. TChangeHelpForm is a non-modal, stay-on-top window that shows the received
 * sum and change, and counts printed receipts through ShowFigures and IncReceipt.
 */
#include "ui_qt/received_sum_form.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "operations/fiscal_constants.h"
#include "operations/ui_services.h"
#include "ui_core/typed_amount.h"

namespace tp {

namespace {

// The change form's fixed width; the combo box, the digital receipt box and the panel are sized
// from it.
constexpr int kSumWidth = 360;
const char kBadSum[] = "Неверно указана принятая сумма!\r\nПовторите ввод";

QString SumQ(const std::string& s) { return QString::fromStdString(s); }
QString Rub(Money m) { return SumQ(m.ToString(2) + " р."); }

void Warn(const std::string& text) {
  if (IUIServices* ui = UIServices()) ui->Notify(text, "Внимание", kMbOk | kMbIconWarning);
}

QLabel* Caption(const char* text, QWidget* parent, int x, int y) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->move(x, y);
  return l;
}

}  // namespace

TChangeForm::TChangeForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("ChangeForm");
  setWindowTitle(QString::fromUtf8("Рассчет сдачи"));
  setModal(true);

  // Controls throughout are placed by absolute move and setGeometry calls; the radio group's grid
  // is the one layout.
  auto* cmb_caption = Caption("Способ оплаты", this, 8, 16);
  cmb_caption->setObjectName("lbPayMode");
  pay_mode_ = new QComboBox(this);
  pay_mode_->setGeometry(8, 36, kSumWidth - 16, 28);
  // activated fires only on a user's choice, not on setCurrentIndex, so Prepare's own selection
  // does not trigger it; Prepare calls MeansChanged itself.
  connect(pay_mode_, &QComboBox::activated, this, [this](int) { MeansChanged(); });

  rg_pay_mean_ = new QGroupBox(this);
  rg_pay_mean_->move(8, 8);
  radio_buttons_ = new QButtonGroup(this);
  new QGridLayout(rg_pay_mean_);
  // Radio ids are indexes into the pay means. A click therefore selects the same entry in the
  // combo box, whose current index is what ChosenMeanID and ChosenIsCash read.
  connect(radio_buttons_, &QButtonGroup::idClicked, this, [this](int index) {
    pay_mode_->setCurrentIndex(index);
    MeansChanged();
  });

  panel_ = new QWidget(this);
  Caption("Необходимо для оплаты:", panel_, 8, 10);
  lb_amount_pl_ = new QLabel(panel_);
  lb_amount_pl_->setGeometry(200, 10, 150, 20);
  Caption("Принято от плательщика:", panel_, 8, 50);
  ed_payment_ = new QLineEdit(panel_);
  ed_payment_->setGeometry(200, 46, 150, 28);
  ed_payment_->installEventFilter(this);
  connect(ed_payment_, &QLineEdit::textChanged, this, [this] { ReceivedSumChanged(); });
  Caption("Сдача:", panel_, 8, 86);
  lb_change_ = new QLabel(panel_);
  lb_change_->setGeometry(200, 86, 150, 20);

  g_digital_ = new QGroupBox(QString::fromUtf8("Отправить электронный чек по адресу"), panel_);
  g_digital_->setCheckable(true);
  g_digital_->setGeometry(8, 112, kSumWidth - 16, 92);
  Caption("Номер сотового телефона или e-mail", g_digital_, 10, 24);
  ed_address_ = new QLineEdit(g_digital_);
  ed_address_->setGeometry(10, 48, kSumWidth - 36, 28);
  // The address can be typed only while the digital receipt box is checked.
  connect(g_digital_, &QGroupBox::toggled, this, [this](bool on) { ed_address_->setReadOnly(!on); });

  bt_ok_ = new QPushButton(QString::fromUtf8("Оплатить"), panel_);
  bt_ok_->setDefault(true);
  bt_cancel_ = new QPushButton(QString::fromUtf8("Отменить"), panel_);
  connect(bt_ok_, &QPushButton::clicked, this, [this] { PayClicked(); });
  connect(bt_cancel_, &QPushButton::clicked, this, [this] { reject(); });
}

// Returns the id of the chosen pay mean, or 0 when the index is outside the list.
int TChangeForm::ChosenMeanID() const {
  const int i = pay_mode_->currentIndex();
  const TPayMMArray& means = PayMeans();
  return (i >= 0 && i < static_cast<int>(means.size())) ? means[static_cast<std::size_t>(i)].id : 0;
}

// No choice, or an index past the list, counts as cash.
bool TChangeForm::ChosenIsCash() const {
  const int i = pay_mode_->currentIndex();
  const TPayMMArray& means = PayMeans();
  return i < 0 || i >= static_cast<int>(means.size()) || means[static_cast<std::size_t>(i)].is_cash;
}

// Prepare runs before the base show, so size and position are set before the window appears.
void TChangeForm::showEvent(QShowEvent* e) {
  Prepare();
  QDialog::showEvent(e);
  // The cashier types the received sum straight away.
  ed_payment_->setFocus(Qt::OtherFocusReason);
}

// Resets the outputs and labels, reloads the pay means, fills both lists, picks the default and
// sizes the window. UseRadioPayMeans and DefaultPayMean are read from the Options section of
// Settings.ini under the configured path on each show.
void TChangeForm::Prepare() {
  const std::string settings = GlobalVars().ConfigPath + "Settings.ini";
  const bool radio = ReadIniBool(settings, "Options", "UseRadioPayMeans", false);
  const int default_mean = ReadIniInteger(settings, "Options", "DefaultPayMean", -1);

  AmountChange = Money();
  DigitalReceiptAddress.clear();
  ed_address_->clear();
  g_digital_->setChecked(false);
  ed_address_->setReadOnly(true);
  lb_amount_pl_->setText(Rub(AmountPl.Amount));
  lb_change_->setText(Rub(Money()));

  LoadPayMeans();
  const TPayMMArray& means = PayMeans();

  // Both lists get the names in id order.
  pay_mode_->clear();
  // Old radio buttons are removed and deleted, since the list of means may differ from the last
  // show.
  for (QAbstractButton* b : radio_buttons_->buttons()) {
    radio_buttons_->removeButton(b);
    delete b;
  }
  // Two columns, unless any name is longer than 15 characters, which forces one.
  radio_columns_ = 2;
  for (const TPayMean& m : means)
    if (QString::fromStdString(m.name).size() > 15) radio_columns_ = 1;
  auto* grid = static_cast<QGridLayout*>(rg_pay_mean_->layout());
  for (std::size_t i = 0; i < means.size(); ++i) {
    pay_mode_->addItem(SumQ(means[i].name));
    auto* b = new QRadioButton(SumQ(means[i].name), rg_pay_mean_);
    radio_buttons_->addButton(b, static_cast<int>(i));
    grid->addWidget(b, static_cast<int>(i) / radio_columns_, static_cast<int>(i) % radio_columns_);
  }
  // The default is matched by id, with the last match winning. With no match the choice stays -1
  // (none), unless there is exactly one mean, which is chosen regardless.
  int chosen = -1;
  for (std::size_t i = 0; i < means.size(); ++i)
    if (means[i].id == default_mean) chosen = static_cast<int>(i);
  if (means.size() == 1) chosen = 0;
  pay_mode_->setCurrentIndex(chosen);
  // Exclusivity is lifted while the checks are set, so that with no choice every button can be
  // left unchecked.
  radio_buttons_->setExclusive(false);
  for (QAbstractButton* b : radio_buttons_->buttons()) b->setChecked(radio_buttons_->id(b) == chosen);
  radio_buttons_->setExclusive(true);

  int panel_top = 77;
  if (radio) {
    // rows is the index of the last radio row. Five means in two columns give (5-1)/2 = 2, so the
    // panel starts at 2*40+94 = 174 and the group is 141 high.
    const int rows = means.empty() ? 0 : static_cast<int>(means.size() - 1) / radio_columns_;
    rg_pay_mean_->show();
    pay_mode_->hide();
    findChild<QLabel*>("lbPayMode")->hide();
    panel_top = rows * 40 + 94;
    rg_pay_mean_->resize(kSumWidth - 16, rows * 40 + 61);
  } else {
    rg_pay_mean_->hide();
    pay_mode_->show();
    findChild<QLabel*>("lbPayMode")->show();
  }
  // The window is the panel top plus 267, less 100 when no digital receipt is needed. That gives
  // 441 or 341 in the radio example above, and 344 or 244 with the combo box.
  int height = panel_top + 267;
  if (NeedDigitalReceipt) {
    g_digital_->show();
    bt_ok_->setGeometry(70, 214, 100, 36);
    bt_cancel_->setGeometry(190, 214, 100, 36);
    panel_->setGeometry(0, panel_top, kSumWidth, 262);
  } else {
    g_digital_->hide();
    bt_ok_->setGeometry(70, 114, 100, 36);
    bt_cancel_->setGeometry(190, 114, 100, 36);
    panel_->setGeometry(0, panel_top, kSumWidth, 162);
    height -= 100;
  }
  setFixedSize(kSumWidth, height);
  if (QWidget* main = parentWidget()) {
    const QRect r = main->frameGeometry();
    // Centred over the parent's frame.
    move(r.left() + (r.width() - width()) / 2, r.top() + (r.height() - height) / 2);
  }
  MeansChanged();
}

void TChangeForm::MeansChanged() {
  // A cash mean leaves the received sum to the cashier. Any other mean fills in the accruing
  // amount and locks the field, so the change comes out as zero.
  if (ChosenIsCash()) {
    ed_payment_->setReadOnly(false);
    ed_payment_->clear();
    // The emptied edit does not read as a sum: the change of the old one goes too.
    AmountChange = Money();
    lb_change_->setText(Rub(AmountChange));
    lb_change_->setStyleSheet("color: green");
    lb_amount_pl_->setText(Rub(AmountPl.Amount));
  } else {
    ed_payment_->setText(SumQ(AmountPl.AccuringAmount.ToString(2)));
    ed_payment_->setReadOnly(true);
    lb_amount_pl_->setText(Rub(AmountPl.AccuringAmount));
  }
  const int i = pay_mode_->currentIndex();
  // Keeps the radio group in step when the choice came from the combo box.
  if (QAbstractButton* b = radio_buttons_->button(i)) b->setChecked(true);
  ReceivedSumChanged();
}

// Change is the received sum less the amount due for the chosen mean. Cash owing 950.00 with 1000
// received shows 50.00 in green, while 900 shows -50.00 in red. Text that does not read leaves the
// last change and its label as they were.
void TChangeForm::ReceivedSumChanged() {
  const std::optional<Money> value = ReadTypedAmount(ed_payment_->text().toStdString()).Amount;
  if (!value) return;
  AmountChange = *value - (ChosenIsCash() ? AmountPl.Amount : AmountPl.AccuringAmount);
  lb_change_->setText(Rub(AmountChange));
  lb_change_->setStyleSheet(AmountChange < Money() ? "color: red" : "color: green");
}

void TChangeForm::SelectReceivedSum() {
  ed_payment_->setFocus(Qt::OtherFocusReason);
  ed_payment_->selectAll();
}

void TChangeForm::Refuse(const std::string& text) {
  Warn(text);
  // The next sum typed replaces the refused one.
  SelectReceivedSum();
}

// Applies to the received-sum edit. Focus selects the whole text, Enter and Escape press the
// form's buttons, and a comma is typed as a dot. Of the other keys with a character, only ASCII
// digits and the dot pass; the rest are swallowed.
bool TChangeForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ed_payment_ && event->type() == QEvent::FocusIn) {
    // After the mouse press has placed the cursor.
    QTimer::singleShot(0, ed_payment_, [e = ed_payment_] { e->selectAll(); });
    return false;
  }
  if (watched == ed_payment_ && event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      bt_ok_->click();
      return true;
    }
    // Escape produces a character too: it is the window's cancel, not a key to drop.
    if (k->key() == Qt::Key_Escape) {
      bt_cancel_->click();
      return true;
    }
    // Checked before the character test, since the select-all key event carries a text that the
    // test below would swallow.
    if (k->matches(QKeySequence::SelectAll)) return false;
    const QString t = k->text();
    // Keys without a character (arrows, Delete, Tab) keep their editing role.
    if (t.isEmpty() || k->key() == Qt::Key_Backspace) return false;
    if (t == ",") {
      ed_payment_->insert(".");
      return true;
    }
    if (t == "." || (t.size() == 1 && t[0].isDigit() && t[0].unicode() < 128)) return false;
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TChangeForm::keyPressEvent(QKeyEvent* e) {
  // Escape from any field is "Отменить", as Enter is "Оплатить".
  if (e->matches(QKeySequence::Cancel)) {
    bt_cancel_->click();
    return;
  }
  QDialog::keyPressEvent(e);
}

// Checks run in this order: a chosen mean, a sum that reads or is empty, the register limit, then
// a non-negative change confirmed against the drawer. An empty field that reads as no value passes
// the first sum checks and ends at the last refusal, for a sum below the payment.
void TChangeForm::PayClicked() {
  if (pay_mode_->currentIndex() < 0) {
    Warn("Не выбран способ оплаты!");
    return;
  }
  // A sum that does not read ("150.0.", "12.345", a pasted "-5") or that no
  // register holds is refused, never taken as 0 or as the last readable entry.
  const TTypedAmount read = ReadTypedAmount(ed_payment_->text().toStdString());
  const bool readable = read.Amount.has_value();
  const Money received = read.Amount.value_or(Money());
  if (read.Fault != TAmountFault::Empty && !readable) {
    Refuse(kBadSum);
    return;
  }
  if (readable && received > kRegisterAmountLimit) {
    Refuse("Принятая сумма больше, чем может принять регистратор (не более " + kRegisterAmountLimit.ToString(2) +
         " р.)!\r\nПовторите ввод");
    return;
  }
  // readable ties the check to the text now in the field, whose textChanged has set AmountChange
  // through ReceivedSumChanged.
  if (AmountChange >= Money() && readable) {
    if (!ChangeInDrawerConfirmed()) {
      SelectReceivedSum();
      return;
    }
    AmountSumm = received;
    DigitalReceiptAddress = ed_address_->text().toStdString();
    accept();
    return;
  }
  Refuse("Внесенная сумма меньше суммы платежа!\r\nПовторите оплату");
}

bool TChangeForm::ChangeInDrawerConfirmed() {
  // Asks only when a drawer figure is known, the mean is cash and the change exceeds the cash in
  // the drawer. Without UI services it refuses; otherwise only Yes lets the payment through.
  if (!DrawerCash || !ChosenIsCash() || AmountChange <= *DrawerCash) return true;
  IUIServices* ui = UIServices();
  if (!ui) return false;
  return ui->Notify("Сдача " + AmountChange.ToString(2) + " р. больше наличных в кассе (" +
                        DrawerCash->ToString(2) + " р.).\r\nПроверьте принятую сумму.\r\nВыдать сдачу?",
                    "Внимание", kMbYesNo | kMbIconWarning) == kIdYes;
}

bool ShowChangeForm(QWidget* parent, const TPaySumm& Sums, bool NeedDigitalReceipt, TChangeChoice* Choice,
                    std::optional<Money> DrawerCash) {
  *Choice = TChangeChoice();
  TChangeForm form(parent);
  form.DrawerCash = DrawerCash;
  form.AmountPl = Sums;
  form.NeedDigitalReceipt = NeedDigitalReceipt;
  form.DigitalReceiptAddress.clear();
  const bool ok = form.exec() == QDialog::Accepted;
  Choice->PayMean = 1;
  if (!ok) return false;
  Choice->Change = form.AmountChange;
  Choice->PayMean = form.ChosenMeanID();
  Choice->DigitalReceiptAddress = form.DigitalReceiptAddress;
  return true;
}

// A tool window that stays on top and is not modal, so the main window keeps working while
// receipts print. Close only hides it.
TChangeHelpForm::TChangeHelpForm(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("ChangeHelpForm");
  setWindowTitle(QString::fromUtf8("Сдача"));
  setModal(false);
  QFont big = font();
  big.setPixelSize(20);
  big.setBold(true);

  lb_amount_ = new QLabel(QString::fromUtf8("Принято наличных"), this);
  lb_amount_->setGeometry(8, 8, 300, 24);
  ed_amount_ = new QLineEdit(this);
  ed_amount_->setReadOnly(true);
  ed_amount_->setFont(big);
  ed_amount_->setGeometry(8, 34, 304, 36);
  auto* lb_change = new QLabel(QString::fromUtf8("Выдайте сдачу"), this);
  lb_change->setGeometry(8, 78, 300, 24);
  ed_change_ = new QLineEdit(this);
  ed_change_->setReadOnly(true);
  ed_change_->setFont(big);
  ed_change_->setGeometry(8, 104, 304, 36);

  gb_progress_ = new QGroupBox(this);
  gb_progress_->setGeometry(8, 148, 304, 56);
  pb_count_ = new QProgressBar(gb_progress_);
  pb_count_->setGeometry(10, 24, 284, 20);
  bt_close_ = new QPushButton(QString::fromUtf8("Закрыть"), this);
  bt_close_->setGeometry(110, 212, 100, 32);
  connect(bt_close_, &QPushButton::clicked, this, [this] { hide(); });
  setFixedSize(320, 252);
}

// Fills in the figures and restarts the count at receipt 1 of ReceiptCount. Close stays disabled
// until IncReceipt reaches the end; the window is then centred over the parent and shown.
void TChangeHelpForm::ShowFigures() {
  lb_amount_->setText(SumQ("Принято " + GetPayMeanName(PayMode)));
  ed_amount_->setText(SumQ(Amount.ToString(2)));
  ed_change_->setText(SumQ(Change.ToString(2)));
  pb_count_->setRange(0, ReceiptCount);
  pb_count_->setValue(0);
  gb_progress_->setTitle(SumQ("Печать чека 1 из " + std::to_string(ReceiptCount)));
  gb_progress_->show();
  bt_close_->setEnabled(false);
  if (QWidget* main = parentWidget()) {
    const QRect r = main->frameGeometry();
    move(r.left() + (r.width() - width()) / 2, r.top() + (r.height() - height()) / 2);
  }
  show();
  raise();
}

// Advances by one printed receipt, capped at the maximum. With ReceiptCount 2, the first call sets
// the bar to 1 and titles receipt 2 of 2; the second sets it to 2, hides the progress box and
// enables Close.
void TChangeHelpForm::IncReceipt() {
  const int position = pb_count_->value() + 1;
  pb_count_->setValue(std::min(position, pb_count_->maximum()));
  gb_progress_->setTitle(
      SumQ("Печать чека " + std::to_string(position + 1) + " из " + std::to_string(pb_count_->maximum())));
  if (position >= pb_count_->maximum()) {
    gb_progress_->hide();
    bt_close_->setEnabled(true);
  }
  // Lets the window repaint between receipts.
  QApplication::processEvents();
}

}  // namespace tp
