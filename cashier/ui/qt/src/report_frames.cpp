/*
 * Builds the reports panel: a left column of report buttons and a scroll area that holds one
 * report frame at a time. TReportGrid pairs a table with a one-row bold footer that follows the
 * table's column widths and horizontal scroll, and loads a TReportDataset by field name, with
 * optional totals. The shifts frame loads the shift list for a TPeriodBox period, then loads the
 * active detail tab for the current shift, and then the payments of the selected service. The
 * short report reads either a period or the shift given by a callback. Each fill runs inside
 * TWaitScope, and read errors go to the UI services' Notify.
 */
#include "ui_qt/report_frames.h"

#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "operations/ui_services.h"
#include "report/data_module.h"

namespace tp {

namespace {

QString FramesQ(const std::string& s) { return QString::fromStdString(s); }
// Used for the UTF-8 literals in this file.
QString FramesU(const char* s) { return QString::fromUtf8(s); }

// chrono month and day convert only explicitly and only to unsigned, hence the double cast before
// int.
QDate ToQDate(TDate d) {
  return QDate(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
               static_cast<int>(static_cast<unsigned>(d.day())));
}

// Builds the chrono date with operator/ in year, month, day order, the reverse of ToQDate.
TDate FromQDate(const QDate& d) {
  return std::chrono::year{d.year()} / std::chrono::month{static_cast<unsigned>(d.month())} /
         std::chrono::day{static_cast<unsigned>(d.day())};
}

// The wait window around a fill, hidden in every case.
class TWaitScope {
 public:
  // The form is used only when UI services and a wait form both exist. Pump lets the window paint
  // before the blocking read that follows.
  TWaitScope() {
    if (IUIServices* ui = UIServices(); ui && ui->WaitForm()) {
      FForm = ui->WaitForm();
      FForm->SetText("Подождите!\r\nИдет выборка данных", true);
      FForm->Show();
      ui->Pump();
    }
  }
  // Runs on every exit from the enclosing fill, including its early returns.
  ~TWaitScope() {
    if (FForm) FForm->Hide();
  }

 private:
  IWaitForm* FForm = nullptr;
};

void Box(const std::string& text, const std::string& caption, int kind) {
  // Does nothing when no UI services are registered.
  if (IUIServices* ui = UIServices()) ui->Notify(text, caption, kind);
}

}  // namespace

// ---- period box

TPeriodBox::TPeriodBox(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new QLabel(FramesU("Период"), this));
  FList = new QComboBox(this);
  FList->setObjectName("cbPeriod");
  row->addWidget(FList);
  row->addWidget(new QLabel(FramesU("с"), this));
  FBegin = new QDateEdit(this);
  FBegin->setObjectName("edDateBegin");
  row->addWidget(FBegin);
  row->addWidget(new QLabel(FramesU("по"), this));
  FEnd = new QDateEdit(this);
  FEnd->setObjectName("edDateEnd");
  row->addWidget(FEnd);
  for (QDateEdit* e : {FBegin, FEnd}) {
    e->setCalendarPopup(true);
    e->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    connect(e, &QDateEdit::dateChanged, this, [this] { DateEdited(); });
  }
  // The combo starts with the model's items, in the same order, so combo indexes match the
  // model's.
  for (const std::string& item : FModel.Items) FList->addItem(FramesQ(item));
  connect(FList, &QComboBox::activated, this, [this](int index) {
    // Only indexes below 8 are passed on, and activating any other entry changes nothing here.
    if (index >= 0 && index < 8) ChoosePeriod(index);
  });
}

void TPeriodBox::ChoosePeriod(int item, std::chrono::year_month_day today) {
  tp::ChoosePeriod(FModel, item);
  const TPeriodDates dates = PeriodDates(item, today);
  // FSetting makes the dateChanged signals from the setDate calls below return early in
  // DateEdited, so a chosen period isn't marked arbitrary.
  FSetting = true;
  while (FList->count() > static_cast<int>(FModel.Items.size())) FList->removeItem(FList->count() - 1);
  FList->setCurrentIndex(FModel.Index);
  FBegin->setDate(ToQDate(dates.Begin));
  FEnd->setDate(ToQDate(dates.End));
  FSetting = false;
}

void TPeriodBox::DateEdited() {
  if (FSetting) return;
  // A manual date edit switches the model to its arbitrary-period state. If the model then has
  // more items than the combo, its last item is appended and selected.
  MarkArbitraryPeriod(FModel);
  FSetting = true;
  if (FList->count() < static_cast<int>(FModel.Items.size())) FList->addItem(FramesQ(FModel.Items.back()));
  FList->setCurrentIndex(FModel.Index);
  FSetting = false;
}

TDate TPeriodBox::Begin() const { return FromQDate(FBegin->date()); }
TDate TPeriodBox::End() const { return FromQDate(FEnd->date()); }

// FSetting is not raised here, so each setDate reaches DateEdited and marks the period arbitrary.
void TPeriodBox::SetDates(TDate begin, TDate end) {
  FBegin->setDate(ToQDate(begin));
  FEnd->setDate(ToQDate(end));
}

// ---- grid

TReportGrid::TReportGrid(std::vector<TGridColumn> columns, QWidget* parent)
    : QWidget(parent), FColumns(std::move(columns)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  FTable = new QTableWidget(0, static_cast<int>(FColumns.size()), this);
  FFooter = new QTableWidget(1, static_cast<int>(FColumns.size()), this);
  QStringList titles;
  // A '|' in a title becomes a line break, giving two-line headers such as "Сумма" over "Приход".
  for (const auto& c : FColumns) titles << FramesU(c.Title).replace('|', '\n');
  FTable->setHorizontalHeaderLabels(titles);
  for (QTableWidget* t : {FTable, FFooter}) {
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->verticalHeader()->hide();
  }
  FTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  FTable->setSelectionMode(QAbstractItemView::SingleSelection);
  FFooter->horizontalHeader()->hide();
  FFooter->setSelectionMode(QAbstractItemView::NoSelection);
  FFooter->setFocusPolicy(Qt::NoFocus);
  // The footer shows no scroll bars of its own, so only the table's signals below move it.
  FFooter->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FFooter->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The footer is one default row high plus 4 px.
  FFooter->setFixedHeight(FFooter->verticalHeader()->defaultSectionSize() + 4);
  QFont bold = FFooter->font();
  bold.setBold(true);
  FFooter->setFont(bold);
  layout->addWidget(FTable, 1);
  layout->addWidget(FFooter);
  // Every table column resize is copied to the footer, so the totals stay under their columns.
  connect(FTable->horizontalHeader(), &QHeaderView::sectionResized, this,
          [this](int i, int, int size) { FFooter->setColumnWidth(i, size); });
  connect(FTable->horizontalScrollBar(), &QScrollBar::valueChanged, FFooter->horizontalScrollBar(),
          &QScrollBar::setValue);
  connect(FTable, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int prev, int) {
            // Emitted only when the row changes, not when the cursor only moves between columns of
            // one row.
            if (row != prev) emit CurrentRowChanged(row);
          });
}

void TReportGrid::Clear() {
  // Resetting the dataset makes CurrentRow return -1 until the next Load.
  FData = TReportDataset{};
  FTable->setRowCount(0);
  FFooter->clearContents();
}

void TReportGrid::Load(const TReportDataset& ds) {
  FData = ds;
  // Setting the count to 0 first drops the previous items before the new rows are created.
  FTable->setRowCount(0);
  FTable->setRowCount(static_cast<int>(ds.Rows.size()));
  FFooter->clearContents();
  for (size_t c = 0; c < FColumns.size(); ++c) {
    // The column is found by field name. When it is missing (-1), the cells stay blank and no
    // total is made.
    const int field = ds.ColumnIndex(FColumns[c].Field);
    for (size_t r = 0; r < ds.Rows.size(); ++r) {
      QString text;
      if (field >= 0) {
        const TReportValue& v = ds.Rows[r][static_cast<size_t>(field)];
        text = FColumns[c].Money ? FramesQ(AmountText(v)) : FramesQ(ReportValueText(v));
      }
      auto* item = new QTableWidgetItem(text);
      if (FColumns[c].Money) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      FTable->setItem(static_cast<int>(r), static_cast<int>(c), item);
    }
    if (FColumns[c].Sum && field >= 0) {
      // An empty optional from ColumnTotal leaves a blank footer cell.
      const auto total = ColumnTotal(ds, field);
      auto* item = new QTableWidgetItem(
          total ? (FColumns[c].Money ? FramesQ(AmountText(*total)) : FramesQ(ReportValueText(*total))) : QString());
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      FFooter->setItem(0, static_cast<int>(c), item);
    }
  }
  // Columns are fitted to the table's contents, and FitFooter then widens any column whose bold
  // total would not fit.
  FTable->resizeColumnsToContents();
  FitFooter();
  // Moving to row 0 emits CurrentRowChanged through currentCellChanged when the row changes, so
  // dependent views load.
  if (!ds.Rows.empty()) FTable->setCurrentCell(0, 0);
}

// A column is at least as wide as its total in the footer's bold type.
void TReportGrid::FitFooter() {
  const QFontMetrics metrics(FFooter->font());
  for (int c = 0; c < FFooter->columnCount(); ++c) {
    const QTableWidgetItem* item = FFooter->item(0, c);
    if (!item || item->text().isEmpty()) continue;
    // Needed width is the text advance plus the style's focus-frame margin on both sides plus 12
    // px. Example: 80 px text with a 1 px margin needs 94.
    const int need =
        metrics.horizontalAdvance(item->text()) + 2 * FTable->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 12;
    if (FTable->columnWidth(c) < need) FTable->setColumnWidth(c, need);
  }
}

// Overwrites the footer cell of each column bound to field, including a total Load put there. A
// name no column uses changes nothing.
void TReportGrid::SetFooter(const char* field, const QString& text) {
  for (size_t c = 0; c < FColumns.size(); ++c)
    if (std::string(FColumns[c].Field) == field) {
      auto* item = new QTableWidgetItem(text);
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      FFooter->setItem(0, static_cast<int>(c), item);
    }
  FitFooter();
}

int TReportGrid::CurrentRow() const {
  const int r = FTable->currentRow();
  // A table row that has no row in the loaded dataset reads as -1.
  return r >= 0 && r < static_cast<int>(FData.Rows.size()) ? r : -1;
}

// ---- frames

TEmptyReportFrame::TEmptyReportFrame(QWidget* parent) : TReportFrame(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(FramesU("Данный отчет находится в разработке"), this);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
}

// Layout: a filter box on top, then a vertical splitter with the shift list above the detail tabs.
TShiftsReportFrame::TShiftsReportFrame(QWidget* parent) : TReportFrame(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* filter = new QGroupBox(FramesU("Фильтр"), this);
  auto* frow = new QHBoxLayout(filter);
  FPeriod = new TPeriodBox(filter);
  frow->addWidget(FPeriod);
  auto* bt_filter = new QPushButton(FramesU("Сформировать"), filter);
  bt_filter->setObjectName("btFilter");
  auto* bt_print = new QPushButton(FramesU("Просмотр и печать"), filter);
  bt_print->setObjectName("btPrint");
  frow->addWidget(bt_filter);
  frow->addWidget(bt_print);
  frow->addStretch();
  layout->addWidget(filter);
  auto* split = new QSplitter(Qt::Vertical, this);
  layout->addWidget(split, 1);
  // The cash start and end columns carry no column total; Fill writes those two footers itself.
  FShifts = new TReportGrid({{"Данные по базе данных|Номер смены", "id"},
                             {"Данные по базе данных|Открыта", "date_open"},
                             {"Данные по базе данных|Закрыта", "date_close"},
                             {"Данные по базе данных|В кассе на начало", "cash_summ_start", true, false},
                             {"Данные по базе данных|Принято платежей", "amount", true, true},
                             {"Данные по базе данных|Внесено в кассу", "amount_income", true, true},
                             {"Данные по базе данных|Выплачено из кассы", "amount_outcome", true, true},
                             {"Данные по базе данных|В кассе на конец", "cash_summ_end", true, false},
                             {"Данные по ККМ|Номер смены", "fr_id"},
                             {"Данные по ККМ|В кассе на начало", "cash_summ_start_kkm", true, true},
                             {"Данные по ККМ|Принято платежей", "amount_kkm", true, true},
                             {"Данные по ККМ|В кассе на конец", "cash_summ_end_kkm", true, true},
                             {"Номер смены на сервере", "server_id"}},
                            split);
  FShifts->setObjectName("grShifts");
  // Tab order: 0 cash by account, 1 payments, 2 the services splitter. DetailGrid and OpenDetail
  // rely on this order.
  FDetails = new QTabWidget(split);
  FDetails->setObjectName("pgShiftDetail");
  FCash = new TReportGrid({{"Счет", "account"},
                           {"В кассе на начало смены", "cash_summ_start", true, true},
                           {"Принято платежей за смену", "amount", true, true},
                           {"Внесено в кассу", "amount_income", true, true},
                           {"Выплачено из кассы", "amount_outcome", true, true},
                           {"В кассе на конец смены", "cash_summ_end", true, true}},
                          FDetails);
  FPays = new TReportGrid({{"Номер счета", "acc"},
                           {"Услуга", "name"},
                           {"Дата", "date_pay"},
                           {"Сумма принятая", "amount_pl", true, true},
                           {"Сумма зачисленная", "amount_kl", true, true},
                           {"Статус", "status_comment"}},
                          FDetails);
  auto* services_page = new QSplitter(Qt::Vertical, FDetails);
  FServices = new TReportGrid({{"Услуга", "service_name"},
                               {"Кол-во оплат", "pays_count"},
                               {"Кол-во товара", "count"},
                               {"Принято", "amount_pl", true, true},
                               {"Зачислено", "amount_kl", true, true}},
                              services_page);
  FServicePays = new TReportGrid({{"Номер счета", "acc"},
                                  {"Дата", "date_pay"},
                                  {"Сумма принятая", "amount_pl", true, true},
                                  {"Сумма зачисленная", "amount_kl", true, true},
                                  {"Статус", "status_comment"}},
                                 services_page);
  FDetails->addTab(FCash, FramesU("По счетам"));
  FDetails->addTab(FPays, FramesU("Платежи"));
  FDetails->addTab(services_page, FramesU("В разрезе поставщиков"));
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);

  FMenu = new QMenu(this);
  QAction* cash_help = FMenu->addAction(FramesU("Кассовая справка"));
  QAction* return_act = FMenu->addAction(FramesU("Акт возврата"));
  QAction* z_report = FMenu->addAction(FramesU("Z-отчет"));
  FShifts->Table()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(FShifts->Table(), &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    // The menu opens only while a shift with a positive id is current.
    if (CurrentShift() > 0) FMenu->popup(FShifts->Table()->viewport()->mapToGlobal(p));
  });
  connect(cash_help, &QAction::triggered, this, [this] { DModule().CreateCashHelpReport(CurrentShift(), false); });
  connect(return_act, &QAction::triggered, this, [this] { DModule().CreateCancelPayReport(CurrentShift(), false); });
  connect(z_report, &QAction::triggered, this, [this] { DModule().CreateZReport(CurrentShift(), false); });
  connect(bt_filter, &QPushButton::clicked, this, [this] { Fill(); });
  connect(bt_print, &QPushButton::clicked, this, [this] { PrintList(); });
  // A change of shift reloads the tab the user last opened.
  connect(FShifts, &TReportGrid::CurrentRowChanged, this, [this] { OpenDetail(FActiveTab); });
  connect(FDetails, &QTabWidget::currentChanged, this, [this](int page) {
    // FActiveTab is remembered so that later shift changes load the same page.
    FActiveTab = page;
    OpenDetail(page);
  });
  connect(FServices, &TReportGrid::CurrentRowChanged, this, [this](int row) { ShowServicePays(row); });
  // Starts on period item 2 and fills at once.
  FPeriod->ChoosePeriod(2);
  Fill();
}

TReportGrid* TShiftsReportFrame::DetailGrid(int page) const {
  // Any page other than 0 or 1 maps to the services grid.
  return page == 0 ? FCash : page == 1 ? FPays : FServices;
}

// Returns 0 when no row is current or the row's id is not an int64 value.
int TShiftsReportFrame::CurrentShift() const {
  const int row = FShifts->CurrentRow();
  if (row < 0) return 0;
  const int id = FShifts->Data().ColumnIndex("id");
  const auto* v = std::get_if<std::int64_t>(&FShifts->Data().Rows[static_cast<size_t>(row)][static_cast<size_t>(id)]);
  return v ? static_cast<int>(*v) : 0;
}

void TShiftsReportFrame::Fill() {
  TWaitScope wait;
  // Detail grids are emptied before the list is read, so old details don't remain if the read
  // fails.
  for (TReportGrid* g : {FCash, FPays, FServices, FServicePays}) g->Clear();
  TReportDataset ds;
  std::string error;
  if (!ReadShiftList(FPeriod->Begin(), FPeriod->End(), ds, &error)) {
    FShifts->Clear();
    Box(error, "Отчет по сменам", kMbOk);
    return;
  }
  FShifts->Load(ds);
  // The till at the start of the earliest shift and at the end of the latest.
  const int start = ds.ColumnIndex("cash_summ_start"), end = ds.ColumnIndex("cash_summ_end");
  FShifts->SetFooter(
      "cash_summ_start",
      FramesQ(ds.Rows.empty() ? std::string("0.00") : AmountText(ds.Rows.front()[static_cast<size_t>(start)])));
  FShifts->SetFooter("cash_summ_end", FramesQ(ds.Rows.empty() ? std::string("0.00")
                                                              : AmountText(ds.Rows.back()[static_cast<size_t>(end)])));
  // Reloads the details for whichever row Load made current.
  OpenDetail(FActiveTab);
}

void TShiftsReportFrame::OpenDetail(int page) {
  for (TReportGrid* g : {FCash, FPays, FServices, FServicePays}) g->Clear();
  const int row = FShifts->CurrentRow();
  const int shift = CurrentShift();
  // Returning here leaves all four detail grids empty.
  if (row < 0 || shift <= 0) return;
  const TReportDataset& list = FShifts->Data();
  // The row's fromDb value, as text, goes to every detail reader together with the shift id.
  const std::string from =
      ReportValueText(list.Rows[static_cast<size_t>(row)][static_cast<size_t>(list.ColumnIndex("fromDb"))]);
  TReportDataset ds;
  std::string error;
  TShiftDetailFault fault = TShiftDetailFault::None;
  bool ok = false;
  if (page == 0) ok = ReadShiftCash(shift, from, ds, &error, &fault);
  else if (page == 1) ok = ReadShiftPays(shift, from, -1, ds, &error, &fault);
  else ok = ReadShiftServices(shift, from, ds, &error, &fault);
  if (!ok) {
    // A FileMissing fault shows the reader's text alone with an empty caption. Any other fault
    // adds a data or payments prefix and an error icon.
    if (fault == TShiftDetailFault::FileMissing) Box(error, "", kMbOk);
    else
      Box((page == 0 ? "Произошла ошибка при выборке данных\r\n" : "Произошла ошибка при выборке платежей\r\n") + error,
          "Ошибка", kMbIconError);
    return;
  }
  DetailGrid(page)->Load(ds);
}

void TShiftsReportFrame::ShowServicePays(int row) {
  FServicePays->Clear();
  const int shift = CurrentShift();
  const int list_row = FShifts->CurrentRow();
  if (row < 0 || shift <= 0 || list_row < 0) return;
  const TReportDataset& services = FServices->Data();
  // The service id is column 0 of the services row, and a non-int64 value loads nothing.
  const auto* id = std::get_if<std::int64_t>(&services.Rows[static_cast<size_t>(row)][0]);
  if (!id) return;
  const TReportDataset& list = FShifts->Data();
  const std::string from =
      ReportValueText(list.Rows[static_cast<size_t>(list_row)][static_cast<size_t>(list.ColumnIndex("fromDb"))]);
  TReportDataset ds;
  std::string error;
  if (!ReadShiftPays(shift, from, *id, ds, &error)) {
    Box("Произошла ошибка при выборке платежей\r\n" + error, "Ошибка", kMbIconError);
    return;
  }
  FServicePays->Load(ds);
}

bool TShiftsReportFrame::PrintList() {
  const TReportDataset& ds = FShifts->Data();
  const int start = ds.ColumnIndex("cash_summ_start"), end = ds.ColumnIndex("cash_summ_end");
  // The period text is the two formatted dates joined by "-".
  const std::string period = FormatDay(FPeriod->Begin()) + "-" + FormatDay(FPeriod->End());
  std::vector<std::pair<std::string, std::string>> vars = {
      {"report_full_name", "Отчет по сменам за период " + period},
      {"report_name", "Отчет по сменам за период"},
      {"sum_cash_sum_start", ds.Rows.empty() ? "0.00" : AmountText(ds.Rows.front()[static_cast<size_t>(start)])},
      {"sum_cash_sum_end", ds.Rows.empty() ? "0.00" : AmountText(ds.Rows.back()[static_cast<size_t>(end)])}};
  // Returns the result of CreateCustomReport.
  return DModule().CreateCustomReport("Shifts", {ds}, vars, "Отчет по сменам за период");
}

// current_shift supplies the shift number in per-shift mode and may be empty.
TSmallPayReportFrame::TSmallPayReportFrame(std::function<int()> current_shift, QWidget* parent)
    : TReportFrame(parent), FCurrentShift(std::move(current_shift)) {
  auto* layout = new QVBoxLayout(this);
  auto* filter = new QGroupBox(FramesU("Фильтр"), this);
  auto* frow = new QHBoxLayout(filter);
  FPeriodPanel = new QWidget(filter);
  auto* prow = new QHBoxLayout(FPeriodPanel);
  prow->setContentsMargins(0, 0, 0, 0);
  FPeriod = new TPeriodBox(FPeriodPanel);
  prow->addWidget(FPeriod);
  frow->addWidget(FPeriodPanel);
  FFilter = new QPushButton(FramesU("Сформировать"), filter);
  FFilter->setObjectName("btFilter");
  auto* bt_print = new QPushButton(FramesU("Просмотр и печать"), filter);
  bt_print->setObjectName("btPrint");
  frow->addWidget(FFilter);
  frow->addWidget(bt_print);
  frow->addStretch();
  layout->addWidget(filter);
  FGrid = new TReportGrid({{"Услуга / Товар", "name"},
                           {"Сумма|Приход", "income_amount", true, true},
                           {"Сумма|Расход", "outgo_amount", true, true},
                           {"Сумма|Итого", "amount_pl", true, true},
                           {"Сумма|Зачислено", "amount_kl", true, true},
                           {"Кол-во товара|Приход", "income_count", false, true},
                           {"Кол-во товара|Расход", "outgo_count", false, true},
                           {"Кол-во товара|Итого", "count", false, true},
                           {"Кол-во товара|ед. изм.", "unit"},
                           {"Кол-во платежей|Приход", "income_receipt_count", false, true},
                           {"Кол-во платежей|Расход", "outgo_receipt_count", false, true},
                           {"Кол-во платежей|Итого", "receipt_count", false, true}},
                          this);
  FGrid->setObjectName("grShifts");
  layout->addWidget(FGrid, 1);
  connect(FFilter, &QPushButton::clicked, this, [this] { Fill(); });
  connect(bt_print, &QPushButton::clicked, this, [this] { PrintReport(); });
}

void TSmallPayReportFrame::SetReportAll(bool value) {
  FReportAll = value;
  // Period mode resets the period to item 2 and shows the period panel. Shift mode hides it and
  // relabels the button as a refresh.
  if (value) FPeriod->ChoosePeriod(2);
  FPeriodPanel->setVisible(value);
  FFilter->setText(FramesU(value ? "Сформировать" : "Обновить"));
  // Pump lets the layout change appear before Fill blocks.
  if (IUIServices* ui = UIServices()) ui->Pump();
  Fill();
}

void TSmallPayReportFrame::Fill() {
  TWaitScope wait;
  TReportDataset ds;
  std::string error;
  // Period mode reads with shift 0. Shift mode with no callback or a non-positive shift clears the
  // grid without reading.
  const int shift = FReportAll ? 0 : (FCurrentShift ? FCurrentShift() : 0);
  if (!FReportAll && shift <= 0) {
    FGrid->Clear();
    return;
  }
  // The period dates are passed in both modes, including while the panel is hidden.
  if (!ReadSmallPayReport(FPeriod->Begin(), FPeriod->End(), shift, ds, &error)) {
    FGrid->Clear();
    Box(error, "Краткий отчет", kMbOk);
    return;
  }
  FGrid->Load(ds);
}

bool TSmallPayReportFrame::PrintReport() {
  const std::string name =
      FReportAll ? "Краткий отчет за период " + FormatDay(FPeriod->Begin()) + "-" + FormatDay(FPeriod->End())
                 : "Краткий отчет по текущей смене № " + std::to_string(FCurrentShift ? FCurrentShift() : 0);
  return DModule().CreateCustomReport("SmallPayReport", {FGrid->Data()}, {{"report_full_name", name}}, name);
}

// ---- panel

TReportsPanel::TReportsPanel(std::function<int()> current_shift, QWidget* parent)
    : QWidget(parent), FCurrentShift(std::move(current_shift)) {
  auto* row = new QHBoxLayout(this);
  auto* split = new QSplitter(Qt::Horizontal, this);
  row->addWidget(split);
  auto* left = new QWidget(split);
  // The button column is capped at 300 px, and the stretch factor below gives extra width to the
  // report area.
  left->setMaximumWidth(300);
  auto* column = new QVBoxLayout(left);
  struct Item {
    const char* caption;
    Kind kind;
    bool all;
  };
  // Each button carries a frame kind and a period-or-shift flag, and the Detailed and Small kinds
  // appear in both groups with opposite flags.
  const std::pair<const char*, std::vector<Item>> groups[] = {
      {"Отчеты по платежам",
       {{"Отчет по сменам за период", Kind::Shifts, true},
        {"Подробный отчет за период", Kind::Detailed, true},
        {"Краткий отчет за период", Kind::Small, true}}},
      {"Отчеты по текущей смене",
       {{"Подробный отчет по смене", Kind::Detailed, false}, {"Краткий отчет по смене", Kind::Small, false}}}};
  for (const auto& [title, items] : groups) {
    auto* box = new QGroupBox(FramesU(title), left);
    QFont f = box->font();
    f.setBold(true);
    box->setFont(f);
    auto* v = new QVBoxLayout(box);
    for (const Item& it : items) {
      auto* b = new QPushButton(FramesU(it.caption), box);
      b->setFont(f);
      v->addWidget(b);
      FButtons.push_back(b);
      // Copied into locals so the lambda captures them by value.
      const Kind kind = it.kind;
      const bool all = it.all;
      connect(b, &QPushButton::clicked, this, [this, kind, all] { ShowReportFrame(kind, all); });
    }
    column->addWidget(box);
  }
  column->addStretch();
  FArea = new QScrollArea(split);
  FArea->setObjectName("sbReports");
  FArea->setWidgetResizable(true);
  split->setStretchFactor(1, 1);
}

void TReportsPanel::ShowReportFrame(Kind kind, bool report_all) {
  // The same kind keeps its frame and only switches mode; for example, going from the period short
  // report to the shift short report calls SetReportAll(false) on the existing frame.
  if (FFrame && FKind == kind) {
    FFrame->SetReportAll(report_all);
    return;
  }
  if (FFrame) {
    // takeWidget releases the frame from the scroll area before it is deleted.
    FArea->takeWidget();
    delete FFrame;
    FFrame = nullptr;
  }
  FKind = kind;
  switch (kind) {
    case Kind::Shifts: FFrame = new TShiftsReportFrame; break;
    // The Detailed kind shows the placeholder frame.
    case Kind::Detailed: FFrame = new TEmptyReportFrame; break;
    case Kind::Small: FFrame = new TSmallPayReportFrame(FCurrentShift); break;
  }
  FArea->setWidget(FFrame);
  FFrame->SetReportAll(report_all);
}

}  // namespace tp
