/*
 * Builds the modal Z-report dialog and shows the figures of a TZReportForm, which makes every
 * decision: amounts and cash by DB and by KKM with their differences, a per-supplier table with a
 * total row, warnings and the close-shift buttons. Execute binds the form through Load, runs the
 * dialog and unbinds it, so button handlers reach the form only while it runs. Refresh re-reads
 * which controls are enabled after each warning toggle. Closing the shift with printing opens the
 * preview only after the dialog has closed.
 */
#include "ui_qt/zreport_form.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tp {
namespace {

// Converts with Qt's UTF-8 reading of std::string.
QString ZReportQ(const std::string& s) { return QString::fromStdString(s); }
QString ZReportU(const char* s) { return QString::fromUtf8(s); }

// Returns a new item owned by the caller until setItem hands it to the table; numbers are
// right-aligned and the total row is bold.
QTableWidgetItem* Cell(const QString& text, bool right = false, bool bold = false) {
  auto* item = new QTableWidgetItem(text);
  if (right) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  if (bold) {
    QFont f = item->font();
    f.setBold(true);
    item->setFont(f);
  }
  return item;
}

}  // namespace

TZReportFormView::TZReportFormView(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName("ZReportForm");
  setWindowTitle(ZReportU("Z-отчет"));
  setModal(true);
  auto* column = new QVBoxLayout(this);

  auto* header = new QWidget(this);
  header->setObjectName("pHeader");
  auto* rows = new QGridLayout(header);
  // Each label gets the header as parent, so the header owns it.
  auto label = [header](const char* name) {
    auto* l = new QLabel(header);
    l->setObjectName(name);
    return l;
  };
  lb_db_ = label("lbShiftAmountDB");
  lb_db_all_ = label("lbShiftAmountDBAll");
  lb_kkm_ = label("lbShiftAmountKKM");
  lb_diff_ = label("lbShiftAmountDiff");
  lb_cash_db_ = label("lbCashDB");
  lb_cash_kkm_ = label("lbCashKKM");
  lb_cash_diff_ = label("lbCashDiff");
  lb_header_ = label("lbHeaderWarning");
  lb_cancels_ = label("lbPendingCancels");
  lb_cancels_->setStyleSheet("color: red;");
  lb_cancels_->setWordWrap(true);
  // Stays hidden until Load finds pending-cancel text to show.
  lb_cancels_->hide();
  rows->addWidget(new QLabel(ZReportU("Принято по БД:"), header), 0, 0);
  rows->addWidget(lb_db_, 0, 1);
  rows->addWidget(lb_db_all_, 0, 2);
  rows->addWidget(new QLabel(ZReportU("Принято по ККМ:"), header), 1, 0);
  rows->addWidget(lb_kkm_, 1, 1);
  rows->addWidget(new QLabel(ZReportU("Разница м/у БД и ККМ:"), header), 2, 0);
  rows->addWidget(lb_diff_, 2, 1);
  rows->addWidget(new QLabel(ZReportU("Наличность в кассе по БД:"), header), 3, 0);
  rows->addWidget(lb_cash_db_, 3, 1);
  rows->addWidget(new QLabel(ZReportU("Наличность в кассе по ККМ:"), header), 4, 0);
  rows->addWidget(lb_cash_kkm_, 4, 1);
  rows->addWidget(new QLabel(ZReportU("Разница наличности м/у БД и ККМ:"), header), 5, 0);
  rows->addWidget(lb_cash_diff_, 5, 1);
  // The last two rows span all three columns, so long warnings are not squeezed into the label
  // column.
  rows->addWidget(lb_header_, 6, 0, 1, 3);
  rows->addWidget(lb_cancels_, 7, 0, 1, 3);
  column->addWidget(header);

  grid_ = new QTableWidget(0, 3, this);
  grid_->setObjectName("DBGridEh1");
  grid_->setHorizontalHeaderLabels({ZReportU("Поставщик"), ZReportU("Кол-во"), ZReportU("Принято")});
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  // Stretch factor 1 gives the table all the height the other rows leave.
  column->addWidget(grid_, 1);

  auto* report_row = new QHBoxLayout();
  auto* preview = new QPushButton(ZReportU("Просмотр"), this);
  preview->setObjectName("btPreviewZReport");
  auto* print = new QPushButton(ZReportU("Печать"), this);
  print->setObjectName("btPrintZReport");
  report_row->addWidget(preview);
  report_row->addWidget(print);
  report_row->addStretch(1);
  column->addLayout(report_row);

  p_warning_ = new QWidget(this);
  p_warning_->setObjectName("pWarning");
  auto* warning_column = new QVBoxLayout(p_warning_);
  lb_warning_ = new QLabel(p_warning_);
  lb_warning_->setObjectName("lbWarning");
  lb_warning_->setStyleSheet("color: red; font-weight: bold;");
  cb_warning_ = new QCheckBox(ZReportU("С предупреждением ознакомлен, закрытие смены подтверждаю"), p_warning_);
  cb_warning_->setObjectName("cbWarningSuccess");
  warning_column->addWidget(lb_warning_);
  warning_column->addWidget(cb_warning_);
  // Load shows this panel only when the form asks for the warning.
  p_warning_->hide();
  column->addWidget(p_warning_);

  auto* buttons = new QHBoxLayout();
  bt_close_print_ = new QPushButton(ZReportU("Закрыть смену и напечатать отчет"), this);
  bt_close_print_->setObjectName("btCloseShiftAndPrintReport");
  bt_close_ = new QPushButton(ZReportU("Закрыть смену"), this);
  bt_close_->setObjectName("btCloseShift");
  auto* cancel_act = new QPushButton(ZReportU("Акт возврата"), this);
  cancel_act->setObjectName("btCancelReport");
  auto* cancel = new QPushButton(ZReportU("Отмена"), this);
  cancel->setObjectName("btCancel");
  for (auto* b : {bt_close_print_, bt_close_, cancel_act, cancel}) buttons->addWidget(b);
  column->addLayout(buttons);
  resize(640, 520);

  connect(preview, &QPushButton::clicked, this, [this] {
    if (form_) form_->PreviewClicked();
  });
  connect(print, &QPushButton::clicked, this, [this] {
    if (form_) form_->PrintClicked();
  });
  connect(cancel_act, &QPushButton::clicked, this, [this] {
    if (form_) form_->CancelActClicked();
  });
  // Rejecting leaves closed_ false, so Execute reports the shift as still open.
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(cb_warning_, &QCheckBox::toggled, this, [this](bool on) {
    if (!form_) return;
    form_->SetWarningChecked(on);
    // The check can change whether the close buttons are enabled, so they are re-read at once.
    Refresh();
  });
  auto close_with = [this](bool print_report) {
    if (!form_) return;
    closed_ = form_->CloseShiftClicked();
    // The report opens once this dialog is gone: a preview over it would
    // close with it.
    preview_after_ = print_report && closed_;
    // A failed close keeps the dialog open for another try.
    if (closed_) accept();
  };
  connect(bt_close_, &QPushButton::clicked, this, [close_with] { close_with(false); });
  connect(bt_close_print_, &QPushButton::clicked, this, [close_with] { close_with(true); });
}

void TZReportFormView::Load(TZReportForm& Form) {
  form_ = &Form;
  lb_db_->setText(ZReportQ(Form.ShiftAmountDBText()));
  lb_db_all_->setText(ZReportQ(Form.ShiftAmountDBAllText()));
  lb_db_all_->setVisible(Form.ShiftAmountDBAllVisible());
  lb_kkm_->setText(ZReportQ(Form.ShiftAmountKKMText()));
  lb_diff_->setText(ZReportQ(Form.ShiftAmountDiffText()));
  lb_diff_->setStyleSheet(Form.ShiftMismatch() ? "color: red;" : "");
  lb_cash_db_->setText(ZReportQ(Form.CashDBText()));
  lb_cash_kkm_->setText(ZReportQ(Form.CashKKMText()));
  lb_cash_diff_->setText(ZReportQ(Form.CashDiffText()));
  lb_cash_diff_->setStyleSheet(Form.CashMismatch() ? "color: red;" : "");
  lb_cancels_->setText(ZReportQ(Form.PendingCancelsText()));
  lb_cancels_->setVisible(!Form.PendingCancelsText().empty());
  lb_header_->setText(ZReportQ(Form.HeaderWarning()));
  lb_header_->setStyleSheet(Form.HeaderRed() ? "color: red;" : "color: green;");
  lb_warning_->setText(ZReportQ(Form.WarningText()));
  p_warning_->setVisible(Form.WarningVisible());
  {
    // Without the blocker, setting the box here would run the toggled handler and write the value
    // just read back into the form.
    const QSignalBlocker block(cb_warning_);
    cb_warning_->setChecked(Form.WarningChecked());
  }

  const auto& rows = Form.Rows();
  // One extra row holds the totals: two suppliers give three rows, with the total at index 2.
  grid_->setRowCount(static_cast<int>(rows.size()) + 1);
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const TZReportRow& r = rows[static_cast<size_t>(i)];
    grid_->setItem(i, 0, Cell(ZReportQ(r.Name)));
    grid_->setItem(i, 1, Cell(QString::number(r.ReceiptCount), true));
    grid_->setItem(i, 2, Cell(ZReportQ(r.AmountPl.ToString(2)), true));
  }
  const int footer = static_cast<int>(rows.size());
  grid_->setItem(footer, 0, Cell(ZReportU("Итого"), false, true));
  grid_->setItem(footer, 1, Cell(QString::number(Form.TotalReceipts()), true, true));
  grid_->setItem(footer, 2, Cell(ZReportQ(Form.TotalAmount().ToString(2)), true, true));
  // An empty header item keeps the total row from showing a row number.
  grid_->setVerticalHeaderItem(footer, new QTableWidgetItem(QString()));
  Refresh();
}

void TZReportFormView::Refresh() {
  if (!form_) return;
  cb_warning_->setEnabled(form_->WarningCheckEnabled());
  // Both close buttons follow the one rule from the form.
  bt_close_->setEnabled(form_->CloseEnabled());
  bt_close_print_->setEnabled(form_->CloseEnabled());
}

bool TZReportFormView::Execute(TZReportForm& Form) {
  closed_ = false;
  preview_after_ = false;
  // With bad payments the dialog never opens and the shift counts as not closed.
  if (Form.CheckBadPays()) return false;
  Form.Show();
  Load(Form);
  exec();
  // Unbinding after exec makes any later signal from the widgets a no-op.
  form_ = nullptr;
  // The preview opens only now that the dialog is gone, and only after a successful close with
  // printing.
  if (preview_after_) Form.PreviewClicked();
  return closed_;
}

}  // namespace tp
