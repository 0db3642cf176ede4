// The rows of the window of unfinished payments over a real card journal in
// a temporary folder.
#include "ui_core/reconcile_controller.h"

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "foundation/db_schema.h"
#include "operations/fiscal_connector.h"
#include "operations/pay_card_processor.h"
#include "ui_core/card_journal.h"
#include "ui_core/pay_reconciler.h"

namespace tp {
namespace {

class ReconcileRowsTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    test::DBTest::TearDown();
  }
};

// What the terminal said is shown as it said it; brackets a connector left
// empty, the terminal having given no text, are left out.
TEST_F(ReconcileRowsTest, TerminalAnswerWithoutEmptyBrackets) {
  const struct {
    const char* said;
    const char* shown;
  } cases[] = {
      {"Во время операции произошла ошибка []", "Во время операции произошла ошибка"},
      {"Во время оплаты произошла ошибка []\r\nСтатус не определен.",
       "Во время оплаты произошла ошибка\r\nСтатус не определен."},
      {"Во время операции произошла ошибка [НЕТ СВЯЗИ]", "Во время операции произошла ошибка [НЕТ СВЯЗИ]"},
      {"Истекло время ожидания.", "Истекло время ожидания."},
  };
  TCardJournal journal(db);
  int n = 0;
  for (const auto& c : cases) {
    const std::string amount = std::to_string(++n) + "0";
    const std::int64_t prepared =
        journal.Prepare("P" + std::to_string(n) + "/R" + std::to_string(n), "return", Money::Parse(amount));
    ASSERT_GT(prepared, 0);
    const std::int64_t op = journal.Begin(prepared, "return", Money::Parse(amount));
    ASSERT_EQ(op, prepared);
    journal.End(op, TCardOutcome::Unknown, {{"rc", -1}, {"outcome", "unknown"}, {"display_msg", c.said}});
  }
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), nullptr, db);
  TReconcileController window(reconciler);
  window.Reload();
  ASSERT_EQ(window.Rows().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].said);
    ASSERT_EQ(window.Rows()[i].Kind, TUnfinishedKind::Refund);
    EXPECT_EQ(window.RowTexts(i)[5], std::string("Возврат по карте не подтверждён терминалом: ") + cases[i].shown);
  }
}

}  // namespace
}  // namespace tp
