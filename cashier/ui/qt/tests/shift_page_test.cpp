#include "ui_qt/shift_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "qt_app.h"

namespace tp {
namespace {

TEST(ShiftPageView, RowsFollowTheRegisterSettingsAndTheShiftState) {
  test::App();
  TShiftPage page;
  page.ChangeGUI(true, -1);  // cut data, no register: the database lines only
  for (int r = 0; r < 5; ++r) {
    EXPECT_EQ(page.RowVisible(true, r), r == 1) << r;
    EXPECT_EQ(page.RowVisible(false, r), r == 1) << r;
  }
  page.ChangeGUI(false, 1);
  for (int r = 0; r < 5; ++r) EXPECT_EQ(page.RowVisible(true, r), r != 4) << r;  // no "406" figures
  TShiftFigures f;
  f.Cash406Exist = true;
  page.ShowFigures(f);
  EXPECT_TRUE(page.RowVisible(true, 4));
  EXPECT_TRUE(page.RowVisible(false, 4));

  EXPECT_TRUE(page.OpenShiftButton()->isEnabled());
  EXPECT_FALSE(page.CloseShiftButton()->isEnabled());
  page.ShowShiftState(true, "12.12.2026 09:00");
  EXPECT_FALSE(page.OpenShiftButton()->isEnabled());
  EXPECT_TRUE(page.CloseShiftButton()->isEnabled());
}

}  // namespace
}  // namespace tp
