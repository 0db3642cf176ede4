/*
 * Checks how TServicesTree builds a category tree from services.db and filters it through
 * services_find.db. The fixture creates the install databases and seeds three levels: top
 * categories 2000xx, subcategories 1000xx under them, and services with small ids. Shape flattens
 * the tree into indented captions, with "+" marking expanded nodes. The tests cover pruning,
 * numbering, search patterns, saving and restoring expansion across a search, the message nodes,
 * and a failed search.
 */
#include "web/services_tree.h"

#include <gtest/gtest.h>

#include "foundation/db_schema.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "key_fixture.h"

namespace tp {
namespace {

class ServicesTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zero retry delay keeps lock retries from slowing the tests.
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db_));
    // Service 1 has two parents, 2 is on account 407, 3 is the only service under Сборы and is on
    // account 406, and 4 is disabled.
    Exec("services.db",
         "INSERT INTO services (id, name, account, enable) VALUES"
         " (200001, 'Связь', '408', 1), (200002, 'Касса', '408', 1),"
         " (100001, 'Мобильная', '408', 1), (100002, 'Интернет', '408', 1), (100003, 'Сборы', '408', 1),"
         " (1, 'Билайн Интернет', '408', 1), (2, 'МТС', '407', 1), (3, 'Взнос', '406', 1), (4, 'Старый', '408', 0);"
         "INSERT INTO parent (id_services, id_parent) VALUES"
         " (100001, 200001), (100002, 200001), (100003, 200002),"
         " (1, 100001), (1, 100002), (2, 100001), (3, 100003), (4, 100001);");
    // Search reads these lowercase names, not the services table.
    Exec("services_find.db",
         "INSERT INTO hash_find (id, name) VALUES (1, 'билайн интернет'), (2, 'мтс'), (3, 'взнос'),"
         " (4, 'старый билет')");
    tree_.DatabasePath = db_;
  }
  // Opens a new connection to the named file in the database directory for each statement.
  void Exec(const std::string& file, const std::string& sql) {
    TGConnection c;
    c.SetDatabase(db_ + file);
    c.Connect();
    c.ExecSQL(sql);
  }
  // "caption(+ when expanded)" of every node in tree order, children indented.
  std::vector<std::string> Shape() {
    std::vector<std::string> out;
    // A std::function is used because the lambda calls itself recursively.
    std::function<void(const std::vector<std::unique_ptr<TServiceNode>>&, const std::string&)> walk =
        [&](const auto& nodes, const std::string& indent) {
          for (const auto& n : nodes) {
            out.push_back(indent + n->Caption + (n->Expanded ? "+" : ""));
            walk(n->Children, indent + "  ");
          }
        };
    walk(tree_.Roots, "");
    return out;
  }

  test::Installation inst_{{}, false};
  std::string db_ = GlobalVars().DatabasePath;
  TServicesTree tree_;
};

TEST(ServicesTreeSearch, PatternAndOpeningIds) {
  // A pattern is lowercased and trimmed, and each word gets a trailing '*'.
  EXPECT_EQ(TServicesTree::SearchPattern("би инт"), "би*инт*");
  EXPECT_EQ(TServicesTree::SearchPattern("  БИ "), "би*");
  // Ids 0 and the boundaries 100000, 199999, 200000 and 299999 do not open a payment; 1, 99999,
  // 300000 and 999999 do.
  for (std::int64_t id : {1, 99999, 300000, 999999}) EXPECT_TRUE(TServicesTree::OpensPayment(id)) << id;
  for (std::int64_t id : {0, 100000, 199999, 200000, 299999}) EXPECT_FALSE(TServicesTree::OpensPayment(id)) << id;
}

TEST_F(ServicesTreeTest, ServiceUnderTwoSubcategoriesAnd406Pruned) {
  // With 406 services off, Взнос is hidden and Касса is pruned because nothing is left under it;
  // the disabled Старый never appears.
  tree_.Fill("");
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь", "  Мобильная", "    Билайн Интернет", "    МТС",
                                               "  Интернет", "    Билайн Интернет"}));
  tree_.Use406Services = true;
  tree_.ViewNumServise = true;
  tree_.Fill("");
  // The number prefix is the service id: Билайн Интернет shows "1." under both parents, not a
  // running count.
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь", "  Мобильная", "    1. Билайн Интернет", "    2. МТС",
                                               "  Интернет", "    1. Билайн Интернет", "Касса", "  Сборы",
                                               "    3. Взнос"}));
}

TEST_F(ServicesTreeTest, SearchKeepsMatchingServicesExpandedAndRestoresExpansion) {
  tree_.Fill("");
  // NodeAt counts in flattened order: 0 is Связь and 4 is Интернет.
  tree_.NodeAt(0)->Expanded = true;
  tree_.NodeAt(4)->Expanded = true;
  // A search expands every category on the path to a match.
  tree_.Fill("би инт");
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь+", "  Мобильная+", "    Билайн Интернет", "  Интернет+",
                                               "    Билайн Интернет"}));
  // A bound pattern: quotes and MATCH syntax are only text.
  tree_.Fill("' OR 1=1 --");
  // No match gives a single message node.
  EXPECT_EQ(Shape(), std::vector<std::string>{"По вашему фильтру ни чего не найдено"});
  EXPECT_EQ(tree_.Roots[0]->Data, TServicesTree::kMessageNode);
  tree_.Fill("");
  // Clearing the search restores the expansion saved before it, so Мобильная, opened only by the
  // search, collapses again.
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь+", "  Мобильная", "    Билайн Интернет", "    МТС",
                                               "  Интернет+", "    Билайн Интернет"}));
  tree_.Fill("");
  // A further unfiltered Fill leaves Связь collapsed, so the saved expansion is restored only on
  // the first one.
  EXPECT_EQ(Shape()[0], "Связь");
}

// Empty categories ahead of the expanded ones are pruned: the indices recorded
// before the search still name the same nodes afterwards.
TEST_F(ServicesTreeTest, ExpansionIsRestoredPastPrunedCategories) {
  // Пустая contains only the empty Без услуг, so both are pruned.
  Exec("services.db", "INSERT INTO services (id, name, account, enable) VALUES (200000, 'Пустая', '408', 1),"
                      " (100000, 'Без услуг', '408', 1);"
                      "INSERT INTO parent (id_services, id_parent) VALUES (100000, 200000)");
  tree_.Fill("");
  ASSERT_EQ(Shape()[0], "Связь");
  tree_.NodeAt(0)->Expanded = true;
  tree_.NodeAt(4)->Expanded = true;
  tree_.Fill("мтс");
  // The NodeAt indices taken before this search still name Связь and Интернет when the tree is
  // restored.
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь+", "  Мобильная+", "    МТС"}));
  tree_.Fill("");
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь+", "  Мобильная", "    Билайн Интернет", "    МТС",
                                               "  Интернет+", "    Билайн Интернет"}));
}

// A search that changes its text is still one search: a tree collapsed
// before it comes back collapsed.
TEST_F(ServicesTreeTest, CollapsedTreeStaysCollapsedAfterASearchOfSeveralSteps) {
  tree_.Fill("");
  // Both fills count as one search, so the state saved before "би" is the one restored.
  tree_.Fill("би");
  tree_.Fill("би инт");
  EXPECT_EQ(Shape()[0], "Связь+");
  tree_.Fill("");
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь", "  Мобильная", "    Билайн Интернет", "    МТС",
                                               "  Интернет", "    Билайн Интернет"}));
}

TEST_F(ServicesTreeTest, DisabledServicesAndEmptyCatalogue) {
  tree_.Fill("старый");
  // A search that finds only a disabled service shows the message node.
  EXPECT_EQ(Shape(), std::vector<std::string>{"По вашему фильтру ни чего не найдено"});
  Exec("services.db", "DELETE FROM services");
  tree_.Fill("");
  // With no services at all, the tree shows a different message.
  EXPECT_EQ(Shape(), std::vector<std::string>{"Доступных услуг нет"});
}

TEST_F(ServicesTreeTest, FailedSearchShowsTheWholeTreeAndSelectionIsKept) {
  // Dropping hash_find makes every search fail.
  Exec("services_find.db", "DROP TABLE hash_find");
  tree_.Selected = 3;
  tree_.Fill("мтс");
  // The failed search falls back to all six nodes of the full tree.
  EXPECT_EQ(Shape().size(), 6u);
  EXPECT_EQ(tree_.Selected, 3);
  tree_.Selected = 0;
  tree_.Fill("");
  // Selected set to 0 reads -1 after an unfiltered Fill.
  EXPECT_EQ(tree_.Selected, -1);
}

}  // namespace
}  // namespace tp
