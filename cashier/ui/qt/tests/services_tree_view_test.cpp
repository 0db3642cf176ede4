// The services tree widget over real catalogue files: search, expansion
// memory, and which double clicks open a payment.
#include "ui_qt/services_tree_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QTest>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "key_fixture.h"
#include "qt_app.h"

namespace tp {
namespace {

// Builds fresh install databases with one category, 200001, two subcategories under it, and
// services 1 and 2; service 1 has both subcategories as parents, so it appears twice in the tree.
class ServicesTreeViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Database retries wait no time, so a locked file does not slow the tests.
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    std::filesystem::create_directories(GlobalVars().DatabasePath);
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    Exec("services.db",
         "INSERT INTO services (id, name, account, enable) VALUES"
         " (200001, 'Связь', '408', 1), (100001, 'Мобильная', '408', 1), (100002, 'Интернет', '408', 1),"
         " (1, 'Билайн Интернет', '408', 1), (2, 'МТС', '407', 1);"
         "INSERT INTO parent (id_services, id_parent) VALUES (100001, 200001), (100002, 200001),"
         " (1, 100001), (1, 100002), (2, 100001);");
    // The search index holds lower-cased names; "би инт" matches only service 1, by prefixes of
    // both of its words.
    Exec("services_find.db", "INSERT INTO hash_find (id, name) VALUES (1, 'билайн интернет'), (2, 'мтс')");
    // Every shift check is counted and answered with shift_ok_, so the tests can both deny a shift
    // and count the checks.
    view_.ShiftIsCorrect = [this] {
      ++shift_checks_;
      return shift_ok_;
    };
    view_.OpenPaymentPage = [this](std::int64_t id) { opened_.push_back(id); };
  }
  void Exec(const std::string& file, const std::string& sql) {
    TGConnection c;
    c.SetDatabase(GlobalVars().DatabasePath + file);
    c.Connect();
    c.ExecSQL(sql);
  }
  std::vector<QTreeWidgetItem*> Items() {
    std::vector<QTreeWidgetItem*> items;
    for (QTreeWidgetItemIterator it(view_.Tree()); *it; ++it) items.push_back(*it);
    return items;
  }
  // "caption(+ when expanded)" in tree order.
  std::vector<std::string> Shape() {
    std::vector<std::string> out;
    for (QTreeWidgetItem* i : Items())
      out.push_back(i->text(0).toStdString() + (i->isExpanded() ? "+" : ""));
    return out;
  }
  // Types the text; the timer's rebuild runs at once unless `wait`.
  void Search(const QString& text, bool wait = false) {
    view_.SearchEdit()->setText(text);
    EXPECT_TRUE(view_.SearchTimer()->isActive());
    // Typing starts a 500 ms timer rather than rebuilding the tree at once.
    EXPECT_EQ(view_.SearchTimer()->interval(), 500);
    if (!wait) {
      view_.FillServicesTree();
      return;
    }
    QEventLoop loop;
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    // The quit is queued, so the view's own timeout handler rebuilds the tree before the loop
    // exits; the 3 s single shot caps the wait.
    QObject::connect(view_.SearchTimer(), &QTimer::timeout, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    loop.exec();
  }
  void Open(int index) {
    // Indexes count every item in tree order, including those under collapsed nodes, because the
    // iterator ignores expansion.
    view_.Tree()->setCurrentItem(Items().at(static_cast<size_t>(index)));
    view_.OpenSelected();
  }

  QApplication& app_ = test::App();
  test::Installation inst_{{}, false};
  TServicesTreeView view_;
  bool shift_ok_ = true;
  int shift_checks_ = 0;
  std::vector<std::int64_t> opened_;
};

TEST_F(ServicesTreeViewTest, SearchNarrowsAndClearingRestoresTheExpansion) {
  view_.FillServicesTree();
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь", "Мобильная", "Билайн Интернет", "МТС", "Интернет",
                                               "Билайн Интернет"}));
  // Only the top category is expanded by hand; the search expands the nodes on the path to each
  // match, and clearing it brings back just the manual expansion.
  Items()[0]->setExpanded(true);  // Связь
  Search(QString::fromUtf8("би инт"), true);
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь+", "Мобильная+", "Билайн Интернет", "Интернет+",
                                               "Билайн Интернет"}));
  Search(QString::fromUtf8("нет такого"));
  EXPECT_EQ(Shape(), (std::vector<std::string>{"По вашему фильтру ни чего не найдено"}));
  Open(0);
  EXPECT_TRUE(opened_.empty());  // the message node opens nothing
  Search("");
  EXPECT_EQ(Shape(), (std::vector<std::string>{"Связь+", "Мобильная", "Билайн Интернет", "МТС", "Интернет",
                                               "Билайн Интернет"}));
}

TEST_F(ServicesTreeViewTest, OnlyServicesOpenAndOnlyWithACorrectShift) {
  view_.FillServicesTree();
  Open(0);  // category
  Open(1);  // subcategory
  EXPECT_TRUE(opened_.empty());
  // Index 3 is МТС under Мобильная, service id 2.
  Open(3);  // МТС
  EXPECT_EQ(opened_, (std::vector<std::int64_t>{2}));
  // The opened service is marked in bold.
  EXPECT_TRUE(view_.Tree()->currentItem()->font(0).bold());
  shift_ok_ = false;
  Open(2);
  EXPECT_EQ(opened_.size(), 1u);
  // Each of the four Open calls consults the shift check once, including those on category nodes.
  EXPECT_EQ(shift_checks_, 4);
  // A rebuild keeps the selection at the same index.
  view_.FillServicesTree();
  EXPECT_EQ(view_.Tree()->currentItem(), Items()[2]);
}

TEST_F(ServicesTreeViewTest, EnterAndSpaceOpenTheSelectedService) {
  view_.FillServicesTree();
  struct {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
  } keys[] = {{"Enter", Qt::Key_Return, Qt::NoModifier},
              {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
              {"Space", Qt::Key_Space, Qt::NoModifier}};
  // Return, keypad Enter and Space on МТС each open service 2.
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    opened_.clear();
    view_.Tree()->setCurrentItem(Items().at(3));  // МТС
    QTest::keyClick(view_.Tree(), k.key, k.mods);
    EXPECT_EQ(opened_, (std::vector<std::int64_t>{2}));
  }
  // Ctrl+Enter is the queue's key, not the tree's.
  opened_.clear();
  QTest::keyClick(view_.Tree(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_TRUE(opened_.empty());
  // On a category Enter folds or unfolds it and opens nothing.
  view_.Tree()->setCurrentItem(Items().at(0));
  // On a category node, Return toggles its expansion instead of opening anything.
  const bool expanded = Items()[0]->isExpanded();
  QTest::keyClick(view_.Tree(), Qt::Key_Return);
  EXPECT_NE(Items()[0]->isExpanded(), expanded);
  EXPECT_TRUE(opened_.empty());
  // A closed shift: the shift check answers and nothing opens.
  shift_ok_ = false;
  view_.Tree()->setCurrentItem(Items().at(3));
  // With the shift refused, Space consults the check exactly once and opens nothing.
  const int checks = shift_checks_;
  QTest::keyClick(view_.Tree(), Qt::Key_Space);
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(shift_checks_, checks + 1);
}

}  // namespace
}  // namespace tp
