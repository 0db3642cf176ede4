/*
 * Shows the payment queue as a read-only table, with a one-row footer of per-column footer texts
 * beneath it. Three actions act on the queue: delete the current payment, send the queue, and
 * clear it. They are reachable from buttons, keyboard shortcuts and the table's context menu.
 * Refresh rebuilds both tables from the queue's columns and rows after every action and at
 * construction, and it decides together with the locked flag set by SetLocked whether the actions
 * are enabled. SyncFooterWidths keeps the footer's columns and row-header width aligned with the
 * grid, driven by header signals and by an event filter on the grid's viewport.
 */
#include "ui_qt/payment_queue_view.h"

#include <algorithm>

#include <QAction>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ui_core/queue_actions.h"

namespace tp {

namespace {

QString QueueQ(const std::string& s) { return QString::fromStdString(s); }

// Maps a column's field name to the text of one cell. The accruing amount and commission are
// computed by the queue from the payment, and a field name not listed here gives an empty cell.
std::string Value(const TPaymentQueue& q, const TQueuePay& p, const std::string& field) {
  if (field == "service_name") return p.service_name;
  if (field == "account") return p.account;
  if (field == "amount_kl") return FormatQueueAmount(p.amount_kl);
  if (field == "amount_pl") return FormatQueueAmount(p.amount_pl);
  if (field == "accuring_amount_pl") return FormatQueueAmount(q.AccuringAmountPl(p));
  if (field == "commiss") return FormatQueueAmount(p.commiss);
  if (field == "accuring_commiss") return FormatQueueAmount(q.AccuringCommiss(p));
  return std::string();
}

// Builds a push button that stands in for an action: a click triggers the action, and the button's
// enabled state follows the action's changed signal, so disabling the actions in Refresh or
// SetLocked also greys the buttons.
QPushButton* QueueButton(QAction* action, QWidget* parent) {
  auto* b = new QPushButton(action->text(), parent);
  b->setFixedSize(134, 44);
  QObject::connect(b, &QPushButton::clicked, action, &QAction::trigger);
  QObject::connect(action, &QAction::changed, b, [b, action] { b->setEnabled(action->isEnabled()); });
  b->setEnabled(action->isEnabled());
  return b;
}

}  // namespace

TPaymentsQueueView::TPaymentsQueueView(TPaymentQueue& queue, QWidget* parent) : QWidget(parent), queue_(queue) {
  act_dell_ = new QAction(QString::fromUtf8("Удалить платеж"), this);
  act_dell_->setShortcut(QKeySequence(Qt::Key_Delete));
  act_send_ = new QAction(QString::fromUtf8("Провести платежи в очереди"), this);
  act_send_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
  act_clear_ = new QAction(QString::fromUtf8("Очистить очередь платежей"), this);
  act_clear_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
  // All three start disabled until the closing Refresh works out whether the queue allows them.
  // The window-wide shortcut context lets the keys work while focus is anywhere in the window, not
  // only in the grid.
  for (QAction* a : {act_dell_, act_send_, act_clear_}) {
    a->setShortcutContext(Qt::WindowShortcut);
    a->setEnabled(false);
    addAction(a);
  }
  // Runs the OnSendPays callback when one is set, then redraws, since the callback may have
  // changed the queue.
  connect(act_send_, &QAction::triggered, this, [this] {
    if (!act_send_->isEnabled()) return;
    if (OnSendPays) OnSendPays();
    Refresh();
  });
  // CurrentRow gives -1 for a row outside the queue, so Delete with no valid selection only
  // redraws.
  connect(act_dell_, &QAction::triggered, this, [this] {
    const int row = CurrentRow();
    if (row >= 0) DellCurrentPay(queue_, static_cast<std::size_t>(row));
    Refresh();
  });
  connect(act_clear_, &QAction::triggered, this, [this] {
    ClearPays(queue_);
    Refresh();
  });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  box_ = new QGroupBox(QString::fromUtf8("Очередь платежей для оплаты"), this);
  layout->addWidget(box_);
  auto* inner = new QVBoxLayout(box_);
  auto* buttons = new QHBoxLayout();
  // The buttons name their keys; the pop-up menu shows the actions' own
  // shortcuts beside the captions.
  QPushButton* dell = QueueButton(act_dell_, box_);
  dell->setText(QString::fromUtf8("Удалить платеж\n(Del)"));
  QPushButton* send = QueueButton(act_send_, box_);
  send->setText(QString::fromUtf8("Провести платежи\nв очереди (Ctrl+Enter)"));
  QPushButton* clear = QueueButton(act_clear_, box_);
  clear->setText(QString::fromUtf8("Очистить очередь\nплатежей (Ctrl+Del)"));
  for (QPushButton* b : {dell, send, clear}) {
    // Wide and high enough for both lines of the caption.
    b->setFixedSize(std::max(134, b->sizeHint().width()), std::max(44, b->sizeHint().height()));
    buttons->addWidget(b);
  }
  buttons->addStretch();
  inner->addLayout(buttons);

  // Rows are selected whole and one at a time, which CurrentRow and the reselection in Refresh
  // rely on.
  grid_ = new QTableWidget(box_);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setContextMenuPolicy(Qt::ActionsContextMenu);
  grid_->addActions({act_dell_, act_send_, act_clear_});
  grid_->horizontalHeader()->setStretchLastSection(false);
  inner->addWidget(grid_, 1);

  // The footer is a separate one-row table with no column header. Its empty vertical header label
  // keeps a row-header column, whose width SyncFooterWidths matches to the grid's so the columns
  // line up.
  footer_ = new QTableWidget(1, 0, box_);
  footer_->horizontalHeader()->hide();
  footer_->setVerticalHeaderLabels({QString()});
  footer_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  footer_->setSelectionMode(QAbstractItemView::NoSelection);
  footer_->setFocusPolicy(Qt::NoFocus);
  footer_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  footer_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Fixed to one row's height plus 4 pixels, so the footer neither scrolls nor grows with the
  // layout.
  footer_->setFixedHeight(footer_->rowHeight(0) + 4);
  QFont bold = footer_->font();
  bold.setBold(true);
  footer_->setFont(bold);
  QPalette pal = footer_->palette();
  pal.setColor(QPalette::Text, Qt::blue);
  footer_->setPalette(pal);
  inner->addWidget(footer_);
  connect(grid_->horizontalHeader(), &QHeaderView::sectionResized, this, [this] { SyncFooterWidths(); });
  connect(grid_->horizontalHeader(), &QHeaderView::geometriesChanged, this, [this] { SyncFooterWidths(); });
  connect(grid_->verticalHeader(), &QHeaderView::geometriesChanged, this, [this] { SyncFooterWidths(); });
  // The stretched column follows the grid's viewport, which a resize or a
  // vertical scroll bar changes without a section signal.
  grid_->viewport()->installEventFilter(this);
  // The grid's horizontal scroll value is copied to the footer's hidden scroll bar, so a wide
  // table scrolls both together.
  connect(grid_->horizontalScrollBar(), &QScrollBar::valueChanged, footer_->horizontalScrollBar(),
          &QScrollBar::setValue);
  Refresh();
}

// QWidget's destructor deletes the grid after ours has run, and the grid's
// viewport and headers still send resizes then: nothing may reach this view.
TPaymentsQueueView::~TPaymentsQueueView() {
  grid_->viewport()->removeEventFilter(this);
  disconnect(grid_->horizontalHeader(), nullptr, this, nullptr);
  disconnect(grid_->verticalHeader(), nullptr, this, nullptr);
}

// Returns -1 when the grid has no current row, or when its row is past the end of the queue, as
// happens when the queue has shrunk before the next Refresh.
int TPaymentsQueueView::CurrentRow() const {
  const int r = grid_->currentRow();
  return (r >= 0 && r < static_cast<int>(queue_.Size())) ? r : -1;
}

void TPaymentsQueueView::Refresh() {
  const std::vector<TQueueColumn> cols = queue_.Columns();
  // Read before clear, so the same position can be selected again afterwards.
  const int current = grid_->currentRow();
  grid_->clear();
  grid_->setColumnCount(static_cast<int>(cols.size()));
  grid_->setRowCount(static_cast<int>(queue_.Size()));
  footer_->setColumnCount(static_cast<int>(cols.size()));
  QStringList titles;
  // A '|' in a column title becomes a line break in the header.
  for (const TQueueColumn& c : cols) titles << QueueQ(c.title).replace('|', '\n');
  grid_->setHorizontalHeaderLabels(titles);
  for (std::size_t r = 0; r < queue_.Size(); ++r) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      auto* item = new QTableWidgetItem(QueueQ(Value(queue_, queue_.Row(r), cols[c].field)));
      // Columns from the third on, the amounts, are right-aligned.
      if (c >= 2) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      grid_->setItem(static_cast<int>(r), static_cast<int>(c), item);
    }
  }
  for (std::size_t c = 0; c < cols.size(); ++c) {
    auto* item = new QTableWidgetItem(QueueQ(cols[c].footer_text));
    if (cols[c].footer != TQueueFooter::None) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    item->setForeground(Qt::blue);
    footer_->setItem(0, static_cast<int>(c), item);
  }
  grid_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  // The old row is clamped to the new size. With five rows and the last one current (4), deleting
  // it leaves four rows and selects row 3. With no current row (-1), row 0 is selected, and an
  // empty queue selects nothing.
  if (!queue_.Empty()) grid_->selectRow(std::min(std::max(current, 0), static_cast<int>(queue_.Size()) - 1));
  SyncFooterWidths();
  const bool on = queue_.ActionsEnabled() && !locked_;
  for (QAction* a : {act_dell_, act_send_, act_clear_}) a->setEnabled(on);
}

// Applies the same enable rule as the end of Refresh, without rebuilding the tables.
void TPaymentsQueueView::SetLocked(bool locked) {
  locked_ = locked;
  const bool on = queue_.ActionsEnabled() && !locked_;
  for (QAction* a : {act_dell_, act_send_, act_clear_}) a->setEnabled(on);
}

bool TPaymentsQueueView::eventFilter(QObject* watched, QEvent* event) {
  // Resizes and shows of the viewport realign the footer; the event itself is still passed on.
  if (watched == grid_->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
    SyncFooterWidths();
  return QWidget::eventFilter(watched, event);
}

void TPaymentsQueueView::SyncFooterWidths() {
  // Copies the grid's row-header width and each column width to the footer, over the columns both
  // tables have.
  footer_->verticalHeader()->setFixedWidth(grid_->verticalHeader()->width());
  for (int c = 0; c < grid_->columnCount() && c < footer_->columnCount(); ++c)
    footer_->setColumnWidth(c, grid_->columnWidth(c));
}

}  // namespace tp
