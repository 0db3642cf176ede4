#pragma once
// The payment grids (the payments view's and the payments page's recent
// payments) and the page "Просмотр платежей": filters, grid with footers.
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "report/data_module.h"
#include "ui_core/pay_view.h"
#include "ui_core/pay_view_row.h"
#include "ui_qt/report_frames.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace tp {

// A read-only grid of payments: "Номер счета" (footer: row count), "Услуга",
// "Дата время", "Статус", "Сумма принятая", "Сумма зачисленная" (footer
// sums), "Квитанция", with row numbers and a search panel above it that
// shows only the rows containing its text. It keeps the rows of the query
// it was bound to.
class TPayViewGrid : public TReportGrid, public IQueryGrid {
  Q_OBJECT
 public:
  explicit TPayViewGrid(QWidget* parent = nullptr);
  void BindQuery(TGQuery* query) override;
  // The recent payments: after a refresh the cursor goes to the newest row
  // when a payment came in (and when none was chosen); otherwise, and in
  // the payments view, it stays on the same payment.
  void SetFollowNewest(bool Follow) { FFollowNewest = Follow; }
  // The selected payment (none when the grid is empty).
  std::optional<TPayViewRow> SelectedRow() const;
  const std::vector<TPayViewRow>& Rows() const { return FRows; }
  QLineEdit* SearchEdit() const { return FSearch; }
  // The grid's popup: the row under the pointer, selected first, and where
  // the menu goes (global coordinates).
  std::function<void(const TPayViewRow& row, const QPoint& global)> OnContextMenu;

 private:
  void ApplySearch();
  std::vector<TPayViewRow> FRows;
  QLineEdit* FSearch;
  bool FFollowNewest = false;
};

class TPayViewPage : public QWidget {
  Q_OBJECT
 public:
  TPayViewPage(TPayViewController& controller, QWidget* parent = nullptr);
  TPeriodBox* Period() const { return FPeriod; }
  QComboBox* ServiceList() const { return FService; }
  QLineEdit* AccountEdit() const { return FAccount; }
  QComboBox* NumberKindList() const { return FNumberKind; }
  QLineEdit* NumberEdit() const { return FNumber; }
  QPushButton* FindButton() const { return FFind; }
  TPayViewGrid* Grid() const { return FGrid; }
  // "Найти": the filter into the controller and the search.
  void Find();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  TPayViewController& FCtl;
  TPeriodBox* FPeriod;
  QComboBox *FService, *FNumberKind;
  QLineEdit *FAccount, *FNumber;
  QPushButton* FFind;
  TPayViewGrid* FGrid;
};

}  // namespace tp
