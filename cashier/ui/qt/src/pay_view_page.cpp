/*
 * Shows payments in a report grid with a search line, under a filter panel. TPayViewGrid turns a
 * query's rows into a TReportDataset for the base grid and keeps a parallel list of TPayViewRow,
 * so each table row maps to its payment. BindQuery keeps the cursor on the same payment across
 * reloads. TPayViewPage copies its filter fields into the controller's Filter and asks it to
 * refresh. Each time the page is chosen it refills the services, resets the period and searches.
 */
#include "ui_qt/pay_view_page.h"

#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QHideEvent>
#include <QShowEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tp {

namespace {

QString PageU(const char* s) { return QString::fromUtf8(s); }

TColumnType ColumnTypeOfField(TFieldType t) {
  // Integer types are checked before float; booleans are recognised only by ftBoolean, and every
  // other type becomes text.
  if (IsIntegerFieldType(t)) return TColumnType::Int;
  if (IsFloatFieldType(t)) return TColumnType::Float;
  if (t == ftBoolean) return TColumnType::Bool;
  if (IsDateFieldType(t)) return TColumnType::Date;
  return TColumnType::Text;
}

TReportValue FieldValue(TField& f, TColumnType type) {
  // A null field gives an empty value whatever its column type; text columns fall through to
  // AsString.
  if (f.IsNull()) return {};
  switch (type) {
    case TColumnType::Int: return f.AsInteger();
    case TColumnType::Float: return f.AsFloat();
    case TColumnType::Bool: return f.AsBoolean();
    case TColumnType::Date: return TReportDate{f.AsDateTime()};
    case TColumnType::Text: break;
  }
  return f.AsString();
}

}  // namespace

TPayViewGrid::TPayViewGrid(QWidget* parent)
    : TReportGrid({{"Номер счета", "acc"},
                   {"Услуга", "name"},
                   {"Дата время", "date_pay"},
                   {"Статус", "status_comment"},
                   {"Сумма принятая", "amount_pl", true, true},
                   {"Сумма зачисленная", "amount_kl", true, true},
                   {"Квитанция", "receipt"}},
                  parent) {
  FSearch = new QLineEdit(this);
  FSearch->setObjectName("edSearchPanel");
  FSearch->setPlaceholderText(PageU("Поиск"));
  FSearch->setClearButtonEnabled(true);
  // The search line goes first, above the table.
  static_cast<QVBoxLayout*>(layout())->insertWidget(0, FSearch);
  connect(FSearch, &QLineEdit::textChanged, this, [this] { ApplySearch(); });
  // Row numbers; the footer keeps an empty header as wide, so the sums stay
  // under their columns.
  Table()->verticalHeader()->show();
  Footer()->verticalHeader()->show();
  Footer()->setVerticalHeaderLabels({QString()});
  Table()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(Table(), &QTableWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // A click below the last row (rowAt gives -1) or past FRows is ignored; the row is made
    // current before the hook runs.
    const int row = Table()->rowAt(pos.y());
    if (row < 0 || row >= static_cast<int>(FRows.size())) return;
    Table()->setCurrentCell(row, 0);
    if (OnContextMenu) OnContextMenu(FRows[static_cast<size_t>(row)], Table()->viewport()->mapToGlobal(pos));
  });
}

void TPayViewGrid::BindQuery(TGQuery* query) {
  // The payment under the cursor, found again in the new rows.
  const int current = Table()->currentRow();
  // Payments are matched by the pair of Id and Receipt.
  std::optional<std::pair<std::string, std::string>> kept, top;
  if (current >= 0 && current < static_cast<int>(FRows.size()))
    kept.emplace(FRows[static_cast<size_t>(current)].Id, FRows[static_cast<size_t>(current)].Receipt);
  // Remembers the old first row, so a newly arrived payment can be told apart from it.
  if (!FRows.empty()) top.emplace(FRows.front().Id, FRows.front().Receipt);
  FRows.clear();
  // A null or inactive query empties the grid and its footer count; FRows is already cleared.
  if (!query || !query->Active()) {
    Clear();
    SetFooter("acc", QString());
    return;
  }
  const int rec = query->RecNo();
  TReportDataset ds;
  for (int i = 0; i < query->FieldCount(); ++i)
    ds.Columns.push_back({query->Fields(i).FieldName(), ColumnTypeOfField(query->Fields(i).DataType())});
  for (query->First(); !query->Eof(); query->Next()) {
    std::vector<TReportValue> row;
    for (int i = 0; i < query->FieldCount(); ++i)
      row.push_back(FieldValue(query->Fields(i), ds.Columns[static_cast<size_t>(i)].Type));
    ds.Rows.push_back(std::move(row));
    // FRows grows row for row with ds.Rows, so table row indices match FRows.
    FRows.push_back(TPayViewRow::FromDataset(*query));
  }
  if (rec > 0) query->SetRecNo(rec);
  Load(ds);
  // The footer under the acc column shows the row count, for example "100" for 100 rows.
  SetFooter("acc", QString::number(FRows.size()));
  // Date and time always in full.
  const int date = ds.ColumnIndex("date_pay");
  // For each row whose date_pay is a date, the text in table column 2 is replaced with the full
  // date and time.
  for (size_t r = 0; date >= 0 && r < ds.Rows.size(); ++r)
    if (const auto* d = std::get_if<TReportDate>(&ds.Rows[r][static_cast<size_t>(date)]))
      Table()->item(static_cast<int>(r), 2)->setText(QString::fromStdString(FormatReportDate(d->Value, true)));
  ApplySearch();
  // Done after loading because the row-number header widens with more rows (100 rows need three
  // digits).
  Footer()->verticalHeader()->setFixedWidth(Table()->verticalHeader()->sizeHint().width());
  // The cursor stays on the same payment after a refresh (a cancel adds its
  // row above it); on the same row number when the payment is gone.
  int row = -1;
  // A grid that follows the newest payment goes to it when one came in (a
  // cancel's own row is not one) or when nothing was chosen.
  if (FFollowNewest && !FRows.empty()) {
    const TPayViewRow& newest = FRows.front();
    // Example: the top was (5, "R1") and the new first row is (6, "R2") with no InitialId, so it
    // came and the cursor goes to row 0. A row with InitialId set does not count.
    const bool came = (!top || newest.Id != top->first || newest.Receipt != top->second) && !newest.InitialId;
    // When nothing was chosen before, the cursor also goes to the newest row.
    if (came || !kept) row = 0;
  }
  // The kept payment is searched for only if no row has been picked yet.
  for (size_t r = 0; row < 0 && kept && r < FRows.size(); ++r)
    if (FRows[r].Id == kept->first && FRows[r].Receipt == kept->second) row = static_cast<int>(r);
  // Falls back to the old row number: a cursor on row 7 whose payment is gone stays on 7 when
  // there are 8 or more rows. Row 0 is never kept this way.
  if (row < 0 && current > 0 && current < static_cast<int>(FRows.size())) row = current;
  if (row >= 0) Table()->setCurrentCell(row, 0);
}

void TPayViewGrid::ApplySearch() {
  // A case-insensitive substring match over every cell, where empty text shows all rows. Rows are
  // hidden, not removed, so indices still match FRows.
  const QString text = FSearch->text().trimmed();
  QTableWidget* t = Table();
  for (int r = 0; r < t->rowCount(); ++r) {
    bool shown = text.isEmpty();
    for (int c = 0; !shown && c < t->columnCount(); ++c)
      shown = t->item(r, c) && t->item(r, c)->text().contains(text, Qt::CaseInsensitive);
    t->setRowHidden(r, !shown);
  }
}

std::optional<TPayViewRow> TPayViewGrid::SelectedRow() const {
  const int row = CurrentRow();
  // Hidden rows keep their index, so CurrentRow still finds the right entry in FRows.
  if (row < 0 || row >= static_cast<int>(FRows.size())) return std::nullopt;
  return FRows[static_cast<size_t>(row)];
}

// Find casts FNumberKind's index straight to TNumberKind, so the order of its items must match
// that enum.
TPayViewPage::TPayViewPage(TPayViewController& controller, QWidget* parent) : QWidget(parent), FCtl(controller) {
  auto* layout = new QVBoxLayout(this);
  auto* filter = new QGroupBox(PageU("Параметры отчета"), this);
  auto* grid = new QGridLayout(filter);
  FPeriod = new TPeriodBox(filter);
  FPeriod->PeriodList()->setObjectName("cbPayWiewPeriod");
  FPeriod->BeginEdit()->setObjectName("edPayViewDateBegin");
  FPeriod->EndEdit()->setObjectName("edPayViewDateEnd");
  grid->addWidget(FPeriod, 0, 0, 1, 4);
  grid->addWidget(new QLabel(PageU("Поставщик"), filter), 1, 0);
  FService = new QComboBox(filter);
  FService->setObjectName("cbPayViewService");
  FService->setMinimumWidth(240);
  grid->addWidget(FService, 1, 1);
  grid->addWidget(new QLabel(PageU("Лицевой счет"), filter), 1, 2);
  FAccount = new QLineEdit(filter);
  FAccount->setObjectName("edPayViewAcc");
  grid->addWidget(FAccount, 1, 3);
  grid->addWidget(new QLabel(PageU("Параметр"), filter), 2, 0);
  FNumberKind = new QComboBox(filter);
  FNumberKind->setObjectName("cbPayViewReceiptType");
  FNumberKind->addItems({PageU("Номер квитанции"), PageU("Номер чека ККМ"), PageU("Номер транзакции")});
  grid->addWidget(FNumberKind, 2, 1);
  FNumber = new QLineEdit(filter);
  FNumber->setObjectName("edPayViewNumber");
  grid->addWidget(FNumber, 2, 2, 1, 2);
  FFind = new QPushButton(PageU("Найти"), filter);
  FFind->setObjectName("btPayViewFind");
  FFind->setDefault(true);
  // The Find button spans rows 1 and 2 in column 4; column 5 stretches to push the fields left.
  grid->addWidget(FFind, 1, 4, 2, 1);
  grid->setColumnStretch(5, 1);
  layout->addWidget(filter);
  FGrid = new TPayViewGrid(this);
  FGrid->setObjectName("grPayView");
  layout->addWidget(FGrid, 1);
  connect(FFind, &QPushButton::clicked, this, [this] { Find(); });
  // Enter in a text field searches.
  for (QLineEdit* e : {FAccount, FNumber}) connect(e, &QLineEdit::returnPressed, this, [this] { Find(); });
}

void TPayViewPage::Find() {
  TPayViewFilter& f = FCtl.Filter;
  f.Begin = FPeriod->Begin();
  f.End = FPeriod->End();
  // Index 0 stands for no service filter and gives an empty string.
  f.Service = FService->currentIndex() > 0 ? FService->currentText().toStdString() : std::string();
  f.Account = FAccount->text().toStdString();
  // An empty combo returns -1, which is clamped to 0.
  f.NumberKind = static_cast<TPayViewFilter::TNumberKind>(std::max(0, FNumberKind->currentIndex()));
  f.Number = FNumber->text().toStdString();
  // The controller's grid is set before each refresh, so the results land in this page's grid.
  FCtl.Grid = FGrid;
  FCtl.RefreshPayView();
}

void TPayViewPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (e->spontaneous()) return;  // the window restored, not the page chosen
  // Every show that is not spontaneous refills the services, resets the period to its first entry
  // and searches.
  FService->clear();
  for (const std::string& name : FCtl.FillPayViewServices()) FService->addItem(QString::fromStdString(name));
  FService->setCurrentIndex(0);
  FPeriod->ChoosePeriod(0);
  Find();
}

void TPayViewPage::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // Only a real hide, when another page is chosen, tells the controller; minimising the window
  // does not.
  if (!e->spontaneous()) FCtl.PageHidden();
}

}  // namespace tp
