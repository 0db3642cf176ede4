#include "ui_qt/wait_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QPushButton>

#include "qt_app.h"

namespace tp {
namespace {

class WaitFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_.setGeometry(100, 50, 800, 600);
    main_.show();
    wait_.SetMainWindow(&main_);
  }
  QPoint MainCentre() const {
    QRect r = main_.frameGeometry();
    return QPoint(r.left() + r.width() / 2, r.top() + r.height() / 2);
  }
  QApplication& app_ = test::App();
  QMainWindow main_;
  TWaitForm wait_{&main_};
};

TEST_F(WaitFormTest, SizesWithAndWithoutCancelStayCentred) {
  wait_.Show();
  EXPECT_TRUE(wait_.Animating());
  EXPECT_EQ(wait_.size(), QSize(280, 82));
  EXPECT_FALSE(wait_.CancelButton()->isVisible());
  const QPoint c = MainCentre();
  EXPECT_EQ(wait_.pos(), QPoint(c.x() - 140, c.y() - 41));

  wait_.SetShowCancelButton(true);  // while shown: at once
  EXPECT_EQ(wait_.size(), QSize(280, 124));
  EXPECT_TRUE(wait_.CancelButton()->isVisible());
  EXPECT_EQ(wait_.pos(), QPoint(c.x() - 140, c.y() - 62));

  // Hiding resets the button; the next show is without it.
  wait_.Hide();
  EXPECT_FALSE(wait_.Animating());
  EXPECT_FALSE(wait_.ShowCancelButton());
  wait_.Show();
  EXPECT_EQ(wait_.size(), QSize(280, 82));
  wait_.Hide();
}

TEST_F(WaitFormTest, CancelCallsTheHandlerAndKeepsTheWindow) {
  wait_.SetShowCancelButton(true);  // while hidden: at the next show
  wait_.Show();
  EXPECT_EQ(wait_.size(), QSize(280, 124));
  wait_.CancelButton()->click();  // no handler: nothing happens
  int calls = 0;
  wait_.SetOnCancel([&] { ++calls; });
  wait_.CancelButton()->click();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(wait_.isVisible());
  wait_.Hide();
  wait_.Show();
  wait_.CancelButton()->click();  // the handler went with the hide
  EXPECT_EQ(calls, 1);
  wait_.Hide();
}

}  // namespace
}  // namespace tp
