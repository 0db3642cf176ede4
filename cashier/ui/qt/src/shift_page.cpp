/*
 * Builds and updates the cashier's shift page: shift state and buttons, two money grids (received
 * in the shift and cash in the till), a payment-means grid, an OFD exchange box and an
 * agent-account row. The constructor creates every widget once, and the Show*, Set* and ChangeGUI
 * methods later change only texts, colours and visibility. The two grids are reached by cell
 * position, so rows 0–4 hold the caption rows, row 5 holds the difference, and cell (1,2) holds
 * the all-accounts total. cash406_exist_ is shared state: ShowFigures stores it, and Show406Rows
 * reapplies it after ChangeGUI.
 */
#include "ui_qt/shift_page.h"

#include <algorithm>

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tp {

namespace {

// Creates a right-aligned bold label owned by parent, used for every money value so that they all
// look the same.
QLabel* BoldValue(QWidget* parent) {
  auto* value = new QLabel(parent);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont f = value->font();
  f.setBold(true);
  value->setFont(f);
  return value;
}

// Caption and value per row; the database row (1) has the all-accounts
// total beside it.
QGridLayout* MakeGrid(QWidget* parent, QVBoxLayout* into, const QString& title, const std::vector<std::string>& rows) {
  auto* box = new QGroupBox(title, parent);
  auto* grid = new QGridLayout(box);
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    grid->addWidget(new QLabel(QString::fromStdString(rows[i]), box), i, 0);
    grid->addWidget(BoldValue(box), i, 1);
  }
  // Starts hidden; only Show406Rows shows it, together with the code-406 row.
  auto* all = BoldValue(box);
  all->hide();
  grid->addWidget(all, 1, 2);
  into->addWidget(box);
  return grid;
}

// The difference of the database and the register below the five rows of a
// grid; the row hiding of the grids never reaches it.
QLabel* AddDiffRow(QGridLayout* grid) {
  // The grid's parent widget is the group box, so the new labels are owned by the same box as the
  // caption rows.
  QWidget* box = grid->parentWidget();
  grid->addWidget(new QLabel(QString::fromUtf8("Разница м/у БД и ККМ:"), box), 5, 0);
  QLabel* value = BoldValue(box);
  grid->addWidget(value, 5, 1);
  return value;
}

// A non-red call clears the style sheet, so a colour left by an earlier red call does not stay.
void SetMoney(QLabel* label, Money m, bool red = false) {
  label->setText(QString::fromStdString(FormatCurrency(m)));
  label->setStyleSheet(red ? "color: red" : "");
}

}  // namespace

TShiftPage::TShiftPage(QWidget* parent) : QWidget(parent) {
  // Kept as fields because ChangeGUI passes them to ComputeShiftRowsVisibility each time; their
  // order matches grid rows 0–4.
  received_captions_ = {"Принято в текущей смене ККМ:", "Принято в текущей смене БД:", "Принято по коду 407:",
                        "Принято по коду 408:", "Принято по коду 406:"};
  cash_captions_ = {"Наличность в кассе по ККМ:", "Наличность в кассе по БД:", "Наличность по коду 407:",
                    "Наличность по коду 408:", "Наличность по коду 406:"};
  auto* layout = new QVBoxLayout(this);
  state_ = new QLabel(QString::fromUtf8("Закрыта"), this);
  state_->setObjectName("lbShiftState");
  layout->addWidget(state_);
  auto* buttons = new QHBoxLayout;
  open_ = new QPushButton(QString::fromUtf8("Открыть смену"), this);
  close_ = new QPushButton(QString::fromUtf8("Закрыть смену"), this);
  cash_in_ = new QPushButton(QString::fromUtf8("Внесение в кассу"), this);
  cash_out_ = new QPushButton(QString::fromUtf8("Выплата из кассы"), this);
  for (auto* b : {open_, close_, cash_in_, cash_out_}) buttons->addWidget(b);
  cash_help_ = new QPushButton(QString::fromUtf8("Кассовая справка"), this);
  buttons->addWidget(cash_help_);
  cancel_act_ = new QPushButton(QString::fromUtf8("Акт отмены"), this);
  buttons->addWidget(cancel_act_);
  buttons->addStretch();
  layout->addLayout(buttons);
  auto* register_panel = new QHBoxLayout;
  x_report_ = new QPushButton(QString::fromUtf8("Снять X-отчет (без гашения)"), this);
  disable_kkm_ = new QPushButton(QString::fromUtf8("Временно отключить ФР"), this);
  open_cash_box_ = new QPushButton(QString::fromUtf8("Открыть денежный ящик"), this);
  update_kkm_ = new QPushButton(QString::fromUtf8("Обновить данные из ККМ"), this);
  update_kkm_->setObjectName("btUpdateKKMData");
  for (auto* b : {x_report_, disable_kkm_, open_cash_box_, update_kkm_}) register_panel->addWidget(b);
  register_panel->addStretch();
  layout->addLayout(register_panel);
  // The title is empty, so each group box shows no heading.
  received_ = MakeGrid(this, layout, QString(), received_captions_);
  cash_ = MakeGrid(this, layout, QString(), cash_captions_);
  // Must run after MakeGrid, because AddDiffRow places its label in row 5 under the five caption
  // rows.
  kkm_bd_diff_ = AddDiffRow(received_);
  cash_bd_kkm_diff_ = AddDiffRow(cash_);
  auto* pay_box = new QGroupBox(this);
  pay_box->setObjectName("PayGrd");
  pays_ = new QGridLayout(pay_box);
  layout->addWidget(pay_box);
  ofd_ = new QGroupBox(this);
  auto* ofd = new QGridLayout(ofd_);
  ofd_heading_ = new QLabel(QString::fromUtf8("Статус обмена с ОФД"), ofd_);
  ofd_count_ = new QLabel(ofd_);
  ofd_time_ = new QLabel(ofd_);
  ofd->addWidget(ofd_heading_, 0, 0, 1, 2);
  ofd->addWidget(new QLabel(QString::fromUtf8("Количество чеков в очереди"), ofd_), 1, 0);
  ofd->addWidget(ofd_count_, 1, 1);
  ofd->addWidget(new QLabel(QString::fromUtf8("Время первого чека в очереди"), ofd_), 2, 0);
  ofd->addWidget(ofd_time_, 2, 1);
  // Stays hidden until ShowOFDStatus is called with Visible set.
  ofd_->hide();
  layout->addWidget(ofd_);
  auto* agent_row = new QHBoxLayout;
  agent_row->addWidget(new QLabel(QString::fromUtf8("Состояние счета агента:"), this));
  agent_ = new QLabel(this);
  agent_row->addWidget(agent_);
  balance_caption_ = new QLabel(QString::fromUtf8("Баланс:"), this);
  balance_ = new QLabel(this);
  credit_caption_ = new QLabel(QString::fromUtf8("Кредит:"), this);
  credit_ = new QLabel(this);
  // The static_cast gives the initializer list one element type, QWidget*. Balance and credit stay
  // hidden until SetSeparatedBalance(true).
  for (QWidget* w : {balance_caption_, static_cast<QWidget*>(balance_), credit_caption_, static_cast<QWidget*>(credit_)}) {
    agent_row->addWidget(w);
    w->hide();
  }
  agent_row->addStretch();
  layout->addLayout(agent_row);
  layout->addStretch();
  // Starts the page in the closed-shift state: only the open button is enabled.
  ShowShiftState(false, "");
  EnableShiftButtons(false);
}

// Expects a widget in that cell; every cell this class reads is filled by the constructor.
QLabel* TShiftPage::Value(QGridLayout* grid, int row, int column) const {
  return qobject_cast<QLabel*>(grid->itemAtPosition(row, column)->widget());
}

void TShiftPage::ShowShiftState(bool opened, const std::string& open_time) {
  state_->setText(opened ? QString::fromStdString("Открыта: " + open_time) : QString::fromUtf8("Закрыта"));
}

// Open and close are mutually exclusive, and cash in/out are only possible in an open shift.
void TShiftPage::EnableShiftButtons(bool opened) {
  open_->setEnabled(!opened);
  close_->setEnabled(opened);
  cash_in_->setEnabled(opened);
  cash_out_->setEnabled(opened);
}

void TShiftPage::ShowPays(const std::vector<TPayRow>& rows) {
  // Deletes each old label and its layout item so that repeated calls do not pile up widgets.
  while (QLayoutItem* item = pays_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  QWidget* box = pays_->parentWidget();
  int next_free = 0;
  // Finds the highest means id, so rows for ids below 1 start right after the numbered rows.
  for (const auto& r : rows) next_free = std::max(next_free, r.Mean);
  for (const auto& r : rows) {
    // Row of the means; a means id below 1 goes below the others.
    const int row = r.Mean >= 1 ? r.Mean - 1 : next_free++;
    auto* name = new QLabel(QString::fromStdString(r.Name), box);
    name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    pays_->addWidget(name, row, 0);
    auto* sum = BoldValue(box);
    sum->setText(QString::fromStdString(FormatCurrency(r.Sum)));
    pays_->addWidget(sum, row, 1);
  }
}

void TShiftPage::ShowFigures(const TShiftFigures& f) {
  // The red flag colours the register row, the database row and their difference together. The
  // all-accounts totals are never red.
  SetMoney(Value(received_, 0), f.SummInShiftKKM, f.ShiftDiffRed);
  SetMoney(Value(received_, 1), f.SummInShift, f.ShiftDiffRed);
  SetMoney(Value(received_, 2), f.ShiftAmount407);
  SetMoney(Value(received_, 3), f.ShiftAmount408);
  SetMoney(Value(received_, 4), f.ShiftAmount406);
  SetMoney(kkm_bd_diff_, f.KKMBDDiff, f.ShiftDiffRed);
  SetMoney(Value(received_, 1, 2), f.SummInShiftAll);
  SetMoney(Value(cash_, 0), f.CashKKM, f.CashDiffRed);
  SetMoney(Value(cash_, 1), f.CashBD, f.CashDiffRed);
  SetMoney(Value(cash_, 2), f.Cash407);
  SetMoney(Value(cash_, 3), f.Cash408);
  SetMoney(Value(cash_, 4), f.Cash406);
  SetMoney(cash_bd_kkm_diff_, f.CashBDKKMDiff, f.CashDiffRed);
  SetMoney(Value(cash_, 1, 2), f.CashBDAll);
  // Stored so that Show406Rows can be rerun after ChangeGUI changes row visibility.
  cash406_exist_ = f.Cash406Exist;
  Show406Rows();
}

void TShiftPage::Show406Rows() {
  for (QGridLayout* g : {received_, cash_}) {
    // Overrides whatever ChangeGUI set for row 4, so the 406 row and the total always follow
    // cash406_exist_.
    for (int c = 0; c < 2; ++c) g->itemAtPosition(4, c)->widget()->setVisible(cash406_exist_);
    Value(g, 1, 2)->setVisible(cash406_exist_);
  }
}

bool TShiftPage::AllTotalsVisible() const {
  // isHidden reports only an explicit hide, so this can be true while the page itself is not on
  // screen.
  return !Value(received_, 1, 2)->isHidden() && !Value(cash_, 1, 2)->isHidden();
}

void TShiftPage::ShowAgentBalance(const TAgentBalanceView& v) {
  // Not-red is set explicitly to black rather than cleared, and all three labels share one colour.
  const char* colour = v.Red ? "color: red" : "color: black";
  agent_->setText(QString::fromStdString(v.SummaryText));
  balance_->setText(QString::fromStdString(v.BalanceText));
  credit_->setText(QString::fromStdString(v.CreditText));
  for (QLabel* l : {agent_, balance_, credit_}) l->setStyleSheet(colour);
}

void TShiftPage::SetSeparatedBalance(bool separated) {
  for (QWidget* w : {balance_caption_, static_cast<QWidget*>(balance_), credit_caption_, static_cast<QWidget*>(credit_)})
    w->setVisible(separated);
}

void TShiftPage::ShowOFDStatus(const TOFDStatusView& v) {
  ofd_->setVisible(v.Visible);
  // When hidden, the old texts and colours stay until the next visible call.
  if (!v.Visible) return;
  ofd_heading_->setText(QString::fromStdString(v.Heading));
  ofd_count_->setText(QString::fromStdString(v.CountText));
  ofd_time_->setText(QString::fromStdString(v.TimeText));
  ofd_time_->setVisible(v.TimeVisible);
  // The heading is black when normal, while the count and time turn green.
  ofd_heading_->setStyleSheet(v.Red ? "color: red" : "color: black");
  const char* figures = v.Red ? "color: red" : "color: green";
  ofd_count_->setStyleSheet(figures);
  ofd_time_->setStyleSheet(figures);
}

void TShiftPage::ChangeGUI(bool cut_data, int fr_index) {
  // cut_data and fr_index are passed through unchanged; the visibility rules are decided in
  // ComputeShiftRowsVisibility.
  TShiftRowsVisibility v = ComputeShiftRowsVisibility(received_captions_, cash_captions_, cut_data, fr_index);
  // Touches only rows 0–4, so the difference row always stays visible.
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 2; ++c) {
      received_->itemAtPosition(r, c)->widget()->setVisible(v.Received[r]);
      cash_->itemAtPosition(r, c)->widget()->setVisible(v.Cash[r]);
    }
  cash_in_->setVisible(v.CashButtons);
  cash_out_->setVisible(v.CashButtons);
  // Must come last so that the 406 setting wins over the row-4 value just applied.
  Show406Rows();
}

bool TShiftPage::RowVisible(bool received, int row) const {
  // Judges a row by its caption in column 0, which is hidden together with its value.
  return !(received ? received_ : cash_)->itemAtPosition(row, 0)->widget()->isHidden();
}

}  // namespace tp
