/*
 * Tests TShiftPage on its own, with no database behind it. It checks which grid rows each register
 * state shows, the difference labels and when they turn red, and the open and close buttons. It
 * also checks where the takings rows land by means id, the all-accounts totals, and the agent
 * balance labels. Each test builds its own page after test::App() and drives it only through its
 * public setters.
 */
#include "ui_qt/shift_page.h"

#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "qt_app.h"

namespace tp {
namespace {

TEST(ShiftPageView, RowsFollowTheRegisterSettingsAndTheShiftState) {
  test::App();
  TShiftPage page;
  // With cut data and no register, only row 1 of each grid is shown.
  page.ChangeGUI(true, -1);  // cut data, no register: the database lines only
  for (int r = 0; r < 5; ++r) {
    EXPECT_EQ(page.RowVisible(true, r), r == 1) << r;
    EXPECT_EQ(page.RowVisible(false, r), r == 1) << r;
  }
  page.ChangeGUI(false, 1);
  // With a register, rows 0 to 3 of the first grid are shown; row 4 waits until ShowFigures sets
  // Cash406Exist.
  for (int r = 0; r < 5; ++r) EXPECT_EQ(page.RowVisible(true, r), r != 4) << r;  // no "406" figures
  TShiftFigures f;
  f.Cash406Exist = true;
  page.ShowFigures(f);
  EXPECT_TRUE(page.RowVisible(true, 4));
  EXPECT_TRUE(page.RowVisible(false, 4));

  // The differences stay under both grids, the shift difference red with the shift sums.
  f.SummInShift = Money::Parse("105");
  f.SummInShiftKKM = Money::Parse("100");
  f.KKMBDDiff = Money::Parse("5");
  f.CashBDKKMDiff = Money::Parse("-2.5");
  // ShiftDiffRed colours only the shift difference label; CashBDKKMDiff (-2.50) stays plain.
  f.ShiftDiffRed = true;
  page.ShowFigures(f);
  EXPECT_EQ(page.KKMBDDiffLabel()->text(), QString::fromUtf8("5.00 ₽"));
  EXPECT_EQ(page.CashBDKKMDiffLabel()->text(), QString::fromUtf8("-2.50 ₽"));
  EXPECT_TRUE(page.KKMBDDiffLabel()->styleSheet().contains("red"));
  EXPECT_FALSE(page.KKMBDDiffLabel()->isHidden());
  EXPECT_FALSE(page.CashBDKKMDiffLabel()->isHidden());
  EXPECT_FALSE(page.CashBDKKMDiffLabel()->styleSheet().contains("red"));
  f.ShiftDiffRed = false;
  page.ShowFigures(f);
  EXPECT_FALSE(page.KKMBDDiffLabel()->styleSheet().contains("red"));
  // The drawer's difference alone: its three labels red, the shift's not.
  f.CashBD = Money::Parse("1780.50");
  f.CashKKM = Money::Parse("600");
  f.CashBDKKMDiff = Money::Parse("1180.50");
  // CashDiffRed colours the drawer's difference and both drawer sums, leaving the shift difference
  // plain.
  f.CashDiffRed = true;
  page.ShowFigures(f);
  // Thousands are grouped with a space: 1180.50 is shown as "1 180.50 ₽".
  EXPECT_EQ(page.CashBDKKMDiffLabel()->text(), QString::fromUtf8("1 180.50 ₽"));
  EXPECT_TRUE(page.CashBDKKMDiffLabel()->styleSheet().contains("red"));
  EXPECT_TRUE(page.CashKKMLabel()->styleSheet().contains("red"));
  EXPECT_TRUE(page.CashBDLabel()->styleSheet().contains("red"));
  EXPECT_FALSE(page.KKMBDDiffLabel()->styleSheet().contains("red"));
  f.CashDiffRed = false;
  page.ShowFigures(f);
  EXPECT_FALSE(page.CashBDKKMDiffLabel()->styleSheet().contains("red"));
  EXPECT_FALSE(page.CashKKMLabel()->styleSheet().contains("red"));

  // The page starts with open enabled and close disabled; EnableShiftButtons(true) swaps the two.
  EXPECT_TRUE(page.OpenShiftButton()->isEnabled());
  EXPECT_FALSE(page.CloseShiftButton()->isEnabled());
  page.EnableShiftButtons(true);
  EXPECT_FALSE(page.OpenShiftButton()->isEnabled());
  EXPECT_TRUE(page.CloseShiftButton()->isEnabled());
}

// Returns an empty string for an empty cell. Every filled cell is expected to hold a QLabel, or
// the cast yields null.
QString Cell(QGridLayout* grid, int row, int column) {
  QLayoutItem* item = grid->itemAtPosition(row, column);
  return item ? qobject_cast<QLabel*>(item->widget())->text() : QString();
}

TEST(ShiftPageView, TakingsGridBalanceAndTotals) {
  test::App();
  TShiftPage page;
  // Rows are placed by means id: id 1 goes to row 0 and id 3 to row 2, with row 1 left empty for
  // id 2. Id 0 goes after the highest id, to row 3.
  page.ShowPays({{1, "Наличные", Money::Parse("120.5")}, {3, "СБП", Money::Parse("10")}, {0, "Прочее", Money()}});
  QGridLayout* grid = page.PayGrid();
  EXPECT_EQ(Cell(grid, 0, 0), QString::fromUtf8("Наличные"));
  EXPECT_EQ(Cell(grid, 0, 1), QString::fromUtf8("120.50 ₽"));
  EXPECT_TRUE(qobject_cast<QLabel*>(grid->itemAtPosition(0, 1)->widget())->font().bold());
  EXPECT_EQ(Cell(grid, 1, 0), QString());  // no takings by means 2
  EXPECT_EQ(Cell(grid, 2, 0), QString::fromUtf8("СБП"));
  EXPECT_EQ(Cell(grid, 3, 0), QString::fromUtf8("Прочее"));  // an id below 1 goes below the others
  // An empty list removes every item from the grid.
  page.ShowPays({});
  EXPECT_EQ(grid->count(), 0);

  // The all-accounts totals follow the "406" figures.
  TShiftFigures f;
  page.ShowFigures(f);
  EXPECT_FALSE(page.AllTotalsVisible());
  f.Cash406Exist = true;
  page.ShowFigures(f);
  EXPECT_TRUE(page.AllTotalsVisible());

  // Balance and credit only when shown apart.
  page.ShowAgentBalance(ComputeAgentBalance(Money::Parse("100"), Money::Parse("50"), Money()));
  auto balance = page.findChildren<QLabel*>();
  // Finds the first label with exactly this text; false when no label has it.
  auto shown = [&](const char* text) {
    for (QLabel* l : page.findChildren<QLabel*>())
      if (l->text() == QString::fromUtf8(text)) return !l->isHidden();
    return false;
  };
  EXPECT_FALSE(shown("Баланс:"));
  EXPECT_FALSE(shown("100.00 ₽"));
  page.SetSeparatedBalance(true);
  EXPECT_TRUE(shown("Баланс:"));
  EXPECT_TRUE(shown("100.00 ₽"));
  EXPECT_TRUE(shown("50.00 ₽"));
}

}  // namespace
}  // namespace tp
