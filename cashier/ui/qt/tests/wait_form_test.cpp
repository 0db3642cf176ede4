#include "ui_qt/wait_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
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

// The card terminal's prompt, wrapped, is shown whole: the window grows
// under it instead of cutting it; a short text gives the usual sizes back.
TEST_F(WaitFormTest, ALongWrappedPromptIsShownWhole) {
  wait_.SetText("Вставьте карту в терминал и следуйте инструкциям терминала.", true);
  wait_.Show();
  QLabel* label = wait_.Label1();
  const int needed = label->heightForWidth(280);
  EXPECT_GT(needed, 38);  // more than the label's two lines
  EXPECT_GE(label->height(), needed);
  EXPECT_EQ(wait_.size(), QSize(280, 82 + label->height() - 38));
  const QPoint c = MainCentre();
  EXPECT_EQ(wait_.pos(), QPoint(c.x() - 140, c.y() - wait_.height() / 2));
  wait_.SetShowCancelButton(true);
  EXPECT_EQ(wait_.size(), QSize(280, 124 + label->height() - 38));
  EXPECT_GE(wait_.CancelButton()->y(), label->geometry().bottom());
  wait_.SetText("Подождите!", true);
  EXPECT_EQ(wait_.size(), QSize(280, 124));
  EXPECT_EQ(label->height(), 38);
  wait_.Hide();
}

}  // namespace
}  // namespace tp
