#pragma once
// The reports panel of the main window: the category buttons on the left
// and one report frame on the right (shifts of a period, the short payment
// report, the frames still in development), and the period box they share
// with the payments view.
#include <QWidget>
#include <functional>
#include <vector>

#include "report/report_frames.h"
#include "ui_core/report_period.h"

class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QTableWidget;

namespace tp {

// The period list and the two dates.
class TPeriodBox : public QWidget {
  Q_OBJECT
 public:
  explicit TPeriodBox(QWidget* parent = nullptr);
  // Chooses item 0..7 and sets the dates from today.
  void ChoosePeriod(int item, std::chrono::year_month_day today = LocalToday());
  TDate Begin() const;
  TDate End() const;
  void SetDates(TDate begin, TDate end);
  QComboBox* PeriodList() const { return FList; }
  QDateEdit* BeginEdit() const { return FBegin; }
  QDateEdit* EndEdit() const { return FEnd; }

 private:
  void DateEdited();
  TPeriodList FModel;
  QComboBox* FList;
  QDateEdit *FBegin, *FEnd;
  bool FSetting = false;
};

// One column of a report grid: caption ("Сумма|Приход": two title levels),
// field, whether it shows money (two decimals) and is summed in the footer.
struct TGridColumn {
  const char* Title;
  const char* Field;
  bool Money = false;
  bool Sum = false;
};

// A read-only grid of a dataset with a footer row.
class TReportGrid : public QWidget {
  Q_OBJECT
 public:
  TReportGrid(std::vector<TGridColumn> columns, QWidget* parent = nullptr);
  void Load(const TReportDataset& ds);
  void Clear();
  // A footer cell set by the program (the footer of a non-summed column).
  void SetFooter(const char* field, const QString& text);
  QTableWidget* Table() const { return FTable; }
  QTableWidget* Footer() const { return FFooter; }
  const TReportDataset& Data() const { return FData; }
  // The current row (-1: none).
  int CurrentRow() const;

 signals:
  void CurrentRowChanged(int row);

 private:
  void FitFooter();
  std::vector<TGridColumn> FColumns;
  QTableWidget *FTable, *FFooter;
  TReportDataset FData;
};

class TReportFrame : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual void SetReportAll(bool) {}
};

class TEmptyReportFrame : public TReportFrame {
  Q_OBJECT
 public:
  explicit TEmptyReportFrame(QWidget* parent = nullptr);
};

class TShiftsReportFrame : public TReportFrame {
  Q_OBJECT
 public:
  explicit TShiftsReportFrame(QWidget* parent = nullptr);
  TPeriodBox* Period() const { return FPeriod; }
  TReportGrid* Shifts() const { return FShifts; }
  QTabWidget* Details() const { return FDetails; }
  TReportGrid* DetailGrid(int page) const;
  TReportGrid* ServicePays() const { return FServicePays; }
  QMenu* ShiftMenu() const { return FMenu; }
  // "Сформировать", "Просмотр и печать".
  void Fill();
  bool PrintList();
  // Opens the detail page of the current shift.
  void OpenDetail(int page);

 private:
  void ShowServicePays(int row);
  int CurrentShift() const;
  TPeriodBox* FPeriod;
  TReportGrid* FShifts;
  QTabWidget* FDetails;
  TReportGrid *FCash, *FPays, *FServices, *FServicePays;
  QMenu* FMenu;
  int FActiveTab = 0;
};

class TSmallPayReportFrame : public TReportFrame {
  Q_OBJECT
 public:
  // `current_shift`: the shift of the shift mode.
  TSmallPayReportFrame(std::function<int()> current_shift, QWidget* parent = nullptr);
  void SetReportAll(bool value) override;
  bool ReportAll() const { return FReportAll; }
  TPeriodBox* Period() const { return FPeriod; }
  TReportGrid* Grid() const { return FGrid; }
  QPushButton* FilterButton() const { return FFilter; }
  void Fill();
  bool PrintReport();

 private:
  std::function<int()> FCurrentShift;
  bool FReportAll = true;
  QWidget* FPeriodPanel;
  TPeriodBox* FPeriod;
  QPushButton* FFilter;
  TReportGrid* FGrid;
};

// The panel of the reports tab.
class TReportsPanel : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { Shifts, Detailed, Small };
  TReportsPanel(std::function<int()> current_shift, QWidget* parent = nullptr);
  // Keeps a frame of the same kind (only its mode changes), else replaces it.
  void ShowReportFrame(Kind kind, bool report_all);
  TReportFrame* Frame() const { return FFrame; }
  // The five buttons in order: "Отчет по сменам за период", "Подробный отчет
  // за период", "Краткий отчет за период", "Подробный отчет по смене",
  // "Краткий отчет по смене".
  QPushButton* Button(int i) const { return FButtons[static_cast<size_t>(i)]; }

 private:
  std::function<int()> FCurrentShift;
  QScrollArea* FArea;
  TReportFrame* FFrame = nullptr;
  Kind FKind = Kind::Shifts;
  std::vector<QPushButton*> FButtons;
};

}  // namespace tp
