/*
 * A modal dialog that lists the reconcile controller's rows, lets the user give a yes or no answer
 * for the selected row, rerun the check and close. Refresh pulls the heading and the row texts
 * from the controller, sizes the dialog, fits the state column, selects a row and then calls
 * UpdateAnswerButtons. The state column is the one fixed-width section, and FitStateColumn
 * stretches it over whatever viewport width the other columns leave. FitStateColumn runs again
 * whenever the viewport is resized or another column changes size. Refresh computes state_least_,
 * and FitStateColumn never makes the column narrower than that.
 */
#include "ui_qt/reconcile_form.h"

#include <algorithm>
#include <limits>

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QScreen>
#include <QScrollBar>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tp {

namespace {
// QString::fromStdString reads the bytes as UTF-8.
QString ReconcileQ(const std::string& s) { return QString::fromStdString(s); }
// The column "Состояние".
constexpr int kStateColumn = 5;
}  // namespace

TReconcileForm::TReconcileForm(TReconcileController& Controller, QWidget* parent)
    : QDialog(parent), ctl_(Controller) {
  setWindowTitle(ReconcileQ(TReconcileController::Caption()));
  setModal(true);
  resize(760, 360);
  heading_ = new QLabel(this);
  heading_->setWordWrap(true);
  heading_->setTextFormat(Qt::PlainText);
  const auto columns = TReconcileController::Columns();
  table_ = new QTableWidget(0, static_cast<int>(columns.size()), this);
  QStringList labels;
  for (const auto& c : columns) labels << ReconcileQ(c);
  table_->setHorizontalHeaderLabels(labels);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->verticalHeader()->hide();
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Every column whole: the state takes the room left and wraps in it.
  table_->setWordWrap(true);
  // With no eliding, a long state is wrapped onto more lines, and the per-row ResizeToContents
  // below makes the row taller instead of cutting the text.
  table_->setTextElideMode(Qt::ElideNone);
  table_->horizontalHeader()->setStretchLastSection(false);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // Fixed keeps ResizeToContents from overriding the width that FitStateColumn sets.
  table_->horizontalHeader()->setSectionResizeMode(kStateColumn, QHeaderView::Fixed);
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // The filter lets eventFilter see the viewport's resize events.
  table_->viewport()->installEventFilter(this);
  // Skipping the state column stops the resizeSection call in FitStateColumn from triggering
  // another fit of itself.
  connect(table_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int) {
    if (column != kStateColumn) FitStateColumn();
  });
  printed_ = new QPushButton(ReconcileQ(TReconcileController::PrintedCaption()), this);
  not_printed_ = new QPushButton(ReconcileQ(TReconcileController::NotPrintedCaption()), this);
  recheck_ = new QPushButton(QString::fromUtf8("Проверить снова"), this);
  close_ = new QPushButton(QString::fromUtf8("Закрыть"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(printed_);
  buttons->addWidget(not_printed_);
  buttons->addStretch(1);
  buttons->addWidget(recheck_);
  buttons->addWidget(close_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading_);
  layout->addWidget(table_, 1);
  layout->addLayout(buttons);
  connect(recheck_, &QPushButton::clicked, this, [this] {
    // Check runs synchronously, so the wait cursor covers its whole run and is restored before the
    // table is rebuilt.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ctl_.Check();
    QApplication::restoreOverrideCursor();
    Refresh();
  });
  connect(printed_, &QPushButton::clicked, this, [this] { AnswerSelected(true); });
  connect(not_printed_, &QPushButton::clicked, this, [this] { AnswerSelected(false); });
  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { UpdateAnswerButtons(); });
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  // The first Refresh fills the table before the dialog is shown.
  Refresh();
}

void TReconcileForm::AnswerSelected(bool Printed) {
  const int row = table_->currentRow();
  // currentRow is -1 when no row is current, and a row the controller won't take is ignored.
  if (row < 0 || !ctl_.CanAnswer(static_cast<std::size_t>(row))) return;
  ctl_.Answer(static_cast<std::size_t>(row), Printed);
  Refresh();
}

void TReconcileForm::UpdateAnswerButtons() {
  const int row = table_->currentRow();
  const bool selected = row >= 0 && !table_->selectedItems().isEmpty();
  bool any = false;
  // The answer buttons stay visible while any row at all can be answered, and they are only
  // disabled when the selected row can't be.
  for (std::size_t r = 0; r < ctl_.Rows().size(); ++r) any = any || ctl_.CanAnswer(r);
  const bool answerable = selected && ctl_.CanAnswer(static_cast<std::size_t>(row));
  // The answers of the selected row: a receipt, a refund or a cancel.
  const std::size_t r = selected ? static_cast<std::size_t>(row) : ctl_.Rows().size();
  printed_->setText(ReconcileQ(ctl_.YesCaption(r)));
  not_printed_->setText(ReconcileQ(ctl_.NoCaption(r)));
  // A row that takes one answer only (a refund the terminal refused) shows no negative.
  const bool negative = !answerable || ctl_.CanAnswerNo(r);
  printed_->setVisible(any);
  not_printed_->setVisible(any && negative);
  printed_->setEnabled(answerable);
  not_printed_->setEnabled(answerable && negative);
}

void TReconcileForm::Refresh() {
  // Line ends are normalised to a single \n for the plain-text label.
  heading_->setText(ReconcileQ(ctl_.Heading()).replace("\r\n", "\n"));
  const auto& rows = ctl_.Rows();
  table_->setRowCount(static_cast<int>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto texts = ctl_.RowTexts(r);
    for (std::size_t c = 0; c < texts.size(); ++c)
      table_->setItem(static_cast<int>(r), static_cast<int>(c), new QTableWidgetItem(ReconcileQ(texts[c])));
  }
  // The state column as wide as its texts where the screen has room for it.
  QFontMetrics metrics(table_->font());
  const QString heading = table_->horizontalHeaderItem(kStateColumn)->text();
  int state = metrics.horizontalAdvance(heading);
  state_least_ = table_->horizontalHeader()->fontMetrics().horizontalAdvance(heading);
  for (int r = 0; r < table_->rowCount(); ++r) {
    const QString text = table_->item(r, kStateColumn)->text();
    state = std::max(state, metrics.horizontalAdvance(text));
    for (const QString& word : text.split(QChar(' '), Qt::SkipEmptyParts))
      state_least_ = std::max(state_least_, metrics.horizontalAdvance(word));
  }
  state_least_ += 24;  // the cell's and the heading's margins
  int others = 0;
  for (int c = 0; c < table_->columnCount(); ++c)
    if (c != kStateColumn) others += table_->horizontalHeader()->sectionSizeHint(c);
  const QMargins m = layout()->contentsMargins();
  // The wanted width adds the other columns' size hints, the unwrapped state with its 24 px
  // margin, both frame edges, a vertical scroll bar and the layout's side margins.
  int want = others + state + 24 + 2 * table_->frameWidth() + table_->verticalScrollBar()->sizeHint().width() +
             m.left() + m.right();
  // Never wider than the main window it opens over, nor than the screen:
  // the table scrolls instead.
  int room = std::numeric_limits<int>::max();
  if (const QWidget* owner = parentWidget()) room = std::min(room, owner->window()->width());
  if (const QScreen* screen = this->screen()) room = std::min(room, screen->availableGeometry().width());
  // The dialog only grows, capped by the room. Example: width 760, want 900, room 800 resizes it
  // to 800. It shrinks only when it is already wider than the room.
  if (want > width())
    resize(std::min(want, room), height());
  else if (width() > room)
    resize(room, height());
  FitStateColumn();
  // The first row selected: the buttons take its kind's answers at once.
  if (table_->rowCount() > 0 && table_->currentRow() < 0) table_->selectRow(0);
  recheck_->setVisible(ctl_.CanRecheck());
  UpdateAnswerButtons();
  // Close is the default button, so Enter closes the dialog.
  close_->setDefault(true);
}

bool TReconcileForm::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed, and the base class still decides whether it is consumed.
  if (watched == table_->viewport() && event->type() == QEvent::Resize) FitStateColumn();
  return QDialog::eventFilter(watched, event);
}

void TReconcileForm::FitStateColumn() {
  QHeaderView& h = *table_->horizontalHeader();
  int others = 0;
  for (int c = 0; c < table_->columnCount(); ++c)
    if (c != kStateColumn) others += h.sectionSize(c);
  // If the other columns leave less than state_least_, the column keeps that least width and the
  // table scrolls horizontally pixel by pixel. The size is compared first, so an unchanged width
  // emits no sectionResized.
  const int room = table_->viewport()->width() - others;
  const int width = std::max(state_least_, room);
  if (h.sectionSize(kStateColumn) != width) h.resizeSection(kStateColumn, width);
}

}  // namespace tp
