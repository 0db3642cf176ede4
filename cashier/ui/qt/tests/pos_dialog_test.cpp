#include "ui_qt/pos_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include "qt_app.h"

namespace tp {
namespace {

TEST(POSDialog, GivesTheThreeFieldsOrNothing) {
  test::App();
  TPOSDialog dialog;
  QTimer::singleShot(0, &dialog, [&] {
    dialog.AmountEdit()->setText(" 12,50 ");
    dialog.CodeEdit()->setText("A1");
    dialog.ReferenceEdit()->setText("R77");
    dialog.accept();
  });
  const auto data = dialog.Execute();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->Amount, "12,50");
  EXPECT_EQ(data->AuthorizationCode, "A1");
  EXPECT_EQ(data->ReferenceNumber, "R77");
  ASSERT_TRUE(TCardActions::ReadAmount(data->Amount).has_value());

  QTimer::singleShot(0, &dialog, [&] { dialog.reject(); });
  EXPECT_FALSE(dialog.Execute().has_value());
  EXPECT_TRUE(dialog.AmountEdit()->text().isEmpty());  // each showing starts empty
}

}  // namespace
}  // namespace tp
