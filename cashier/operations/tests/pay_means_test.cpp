// The means of payment of "cash.db".
#include "operations/fiscal_constants.h"
#include "operations_fixture.h"

namespace tp {
namespace {

// Clears the shared PayMeans() list both before and after each test, so no test sees entries that
// another one loaded.
class PayMeansTest : public test::OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    PayMeans().clear();
  }
  void TearDown() override {
    PayMeans().clear();
    OperationsTest::TearDown();
  }
  // Creates the cash_means table in GlobalVars().CashDB. `rows` is the text after VALUES; an empty
  // string leaves the table with no rows. A failed ASSERT here ends only this helper, not the
  // test.
  void CreateMeans(const std::string& rows) {
    TSQLiteDB db(GlobalVars().CashDB, "", true);
    ASSERT_TRUE(db.ExecSQL("CREATE TABLE cash_means (id INTEGER PRIMARY KEY, name VARCHAR(50), is_cash BOOLEAN)"));
    if (!rows.empty()) {
      ASSERT_TRUE(db.ExecSQL("INSERT INTO cash_means VALUES " + rows));
    }
  }
};

TEST_F(PayMeansTest, LoadsTheTableInIdOrder) {
  // The rows are inserted out of id order, and one is_cash holds the text 'False'. The
  // expectations show the list sorted by id and that text read as false.
  CreateMeans("(3, 'Карта', 0), (1, 'Наличные', 1), (2, 'СБП', 'False')");
  LoadPayMeans();
  ASSERT_EQ(PayMeans().size(), 3u);
  EXPECT_EQ(PayMeans()[0].id, 1);
  EXPECT_EQ(PayMeans()[0].name, "Наличные");
  EXPECT_TRUE(PayMeans()[0].is_cash);
  EXPECT_EQ(PayMeans()[1].name, "СБП");
  EXPECT_FALSE(PayMeans()[1].is_cash);
  EXPECT_EQ(PayMeans()[2].id, 3);
  EXPECT_FALSE(PayMeans()[2].is_cash);
}

TEST_F(PayMeansTest, NoRowsOrNoDatabaseKeepTheList) {
  PayMeans() = {{7, "Старое", true}};
  // With no database file, and then with an empty table, the list already held is left as it was.
  LoadPayMeans();  // no cash.db
  ASSERT_EQ(PayMeans().size(), 1u);
  CreateMeans("");
  LoadPayMeans();
  ASSERT_EQ(PayMeans().size(), 1u);
  EXPECT_EQ(PayMeans()[0].name, "Старое");
}

TEST_F(PayMeansTest, NamesById) {
  // Id 1 gives the same fixed name with or without a table. Any other id comes from the table, and
  // an unknown id gives an empty string.
  EXPECT_EQ(GetPayMeanName(1), "НАЛИЧНЫМИ");  // without a database
  EXPECT_EQ(GetPayMeanName(2), "");
  CreateMeans("(1, 'Наличные', 1), (2, 'Карта', 0)");
  EXPECT_EQ(GetPayMeanName(1), "НАЛИЧНЫМИ");
  EXPECT_EQ(GetPayMeanName(2), "Карта");
  EXPECT_EQ(GetPayMeanName(99), "");
}

}  // namespace
}  // namespace tp
