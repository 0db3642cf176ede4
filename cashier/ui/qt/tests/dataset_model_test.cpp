// A query dataset in Qt's item views.
#include "ui_qt/dataset_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QSignalSpy>
#include <QTableView>

#include <memory>

#include "qt_app.h"
#include "temp_dir.h"

namespace tp {
namespace {

// Each test gets a fresh SQLite file in a temporary directory with three rows, the third NULL
// apart from its id, and an unopened query over them with a calculated field.
class DatasetModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    conn.SetDatabase(tmp_.path() + "m.db");
    conn.Connect();
    conn.ExecSQL(
        "CREATE TABLE pay (id INTEGER, acc VARCHAR(20), amount DECIMAL(18,2), note TEXT);"
        "INSERT INTO pay VALUES (1, 'A-1', 100.5, 'first');"
        "INSERT INTO pay VALUES (2, 'A-2', 0.25, 'second');"
        "INSERT INTO pay VALUES (3, NULL, NULL, NULL);");
    q = std::make_unique<TGQuery>();
    q->SetDatabase(&conn);
    q->SetSQL("SELECT id, acc, amount, note FROM pay ORDER BY id");
    // Added before Open, the calculated field becomes a fifth column after the four selected ones,
    // filled per record by OnCalcFields as id times two.
    q->AddCalcField({"twice", ftInteger});
    q->OnCalcFields = [](TGCustomDataset& d) {
      d.FieldByName("twice").SetAsInteger(d.FieldByName("id").AsInteger() * 2);
    };
  }
  void TearDown() override {
    // The query points at conn, so it is destroyed before the connection closes.
    q.reset();
    conn.Disconnect();
  }
  // Every cell's display text, row by row ("<null>" for no value).
  static std::vector<std::vector<std::string>> Cells(const QAbstractItemModel& m) {
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < m.rowCount(); ++r) {
      rows.emplace_back();
      for (int c = 0; c < m.columnCount(); ++c) {
        const QVariant v = m.data(m.index(r, c));
        // An invalid variant is a NULL value; the marker keeps it apart from an empty string.
        rows.back().push_back(v.isValid() ? v.toString().toStdString() : "<null>");
      }
    }
    return rows;
  }

  test::TempDir tmp_;
  TGConnection conn;
  std::unique_ptr<TGQuery> q;
};

using CellRows = std::vector<std::vector<std::string>>;

TEST_F(DatasetModelTest, ShowsTheRowsTheFilterAcceptsWithCalculatedFields) {
  TDatasetModel model(q.get());
  // Fatal mode aborts the test at the first breach of Qt's item-model rules that the tester sees.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  EXPECT_EQ(model.rowCount(), 0) << "closed";
  // The model follows the query's opening without being told.
  q->Open();
  EXPECT_EQ(model.columnCount(), 5);
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString().toStdString(), "acc");
  EXPECT_EQ(model.headerData(4, Qt::Horizontal).toString().toStdString(), "twice");
  EXPECT_EQ(Cells(model), (CellRows{{"1", "A-1", "100.5", "first", "2"},
                                    {"2", "A-2", "0.25", "second", "4"},
                                    {"3", "<null>", "<null>", "<null>", "6"}}));
  // Integer columns come back as 64-bit integers in the edit role.
  EXPECT_EQ(model.data(model.index(0, 0), Qt::EditRole).typeId(), QMetaType::LongLong);
  EXPECT_EQ(model.data(model.index(0, 2), Qt::EditRole).toDouble(), 100.5);
  EXPECT_EQ(q->RecNo(), 1) << "reading rows moves no cursor";

  q->OnFilterRecord = [](TGCustomDataset& d, bool& accept) { accept = d.FieldByName("id").AsInteger() != 2; };
  q->SetFiltered(true);
  EXPECT_EQ(Cells(model), (CellRows{{"1", "A-1", "100.5", "first", "2"}, {"3", "<null>", "<null>", "<null>", "6"}}));
  q->Last();
  // With id 2 filtered out, the last record is the second visible row, index 1.
  EXPECT_EQ(model.CurrentRow(), 1);
  q->SetFiltered(false);
  EXPECT_EQ(model.rowCount(), 3);
  q->Close();
  EXPECT_EQ(model.rowCount(), 0);
  // A closed dataset gives no columns as well as no rows.
  EXPECT_EQ(model.columnCount(), 0);
}

// Edits show on their row until the next scroll; blob edits until refresh.
TEST_F(DatasetModelTest, EditsLastAsTheDatasetKeepsThem) {
  TDatasetModel model(q.get());
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.SetEditable(true);
  q->Open();
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy current(&model, &TDatasetModel::CurrentRowChanged);
  EXPECT_TRUE(model.flags(model.index(1, 1)) & Qt::ItemIsEditable);
  ASSERT_TRUE(model.setData(model.index(1, 1), QString("X-2")));
  // Editing a cell moves the dataset to that row: model row 1 is record number 2, and
  // CurrentRowChanged fires once.
  EXPECT_EQ(q->RecNo(), 2);
  EXPECT_EQ(current.count(), 1);
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(Cells(model)[1][1], "X-2");
  EXPECT_EQ(Cells(model)[0][1], "A-1");
  ASSERT_TRUE(model.setData(model.index(1, 2), 7.25));
  EXPECT_EQ(Cells(model)[1], (std::vector<std::string>{"2", "X-2", "7.25", "second", "4"})) << "both edits stay";
  EXPECT_FALSE(model.setData(model.index(1, 0), QString("x"))) << "not a number";
  EXPECT_EQ(Cells(model)[1], (std::vector<std::string>{"2", "X-2", "7.25", "second", "4"})) << "refused: unchanged";

  // A blob written through its stream outlasts the scroll.
  {
    // The stream lives only inside the braces, so it is gone before the scroll below.
    auto s = q->CreateBlobStream(q->FieldByName("note"), bmWrite);
    s->Write("memo", 4);
  }
  model.SetCurrentRow(0);
  EXPECT_EQ(q->RecNo(), 1);
  // After the scroll the acc and amount edits are gone but the blob text stays.
  EXPECT_EQ(Cells(model)[1], (std::vector<std::string>{"2", "A-2", "0.25", "memo", "4"}));
  q->Refresh();
  EXPECT_EQ(Cells(model)[1], (std::vector<std::string>{"2", "A-2", "0.25", "second", "4"}));

  TDatasetModel read_only(q.get());
  // A model left without SetEditable refuses edits.
  EXPECT_FALSE(read_only.flags(read_only.index(0, 1)) & Qt::ItemIsEditable);
  EXPECT_FALSE(read_only.setData(read_only.index(0, 1), QString("y")));
}

// A memo edited in the grid, or through its field while the grid shows it,
// keeps its new text across scrolls until the refresh; the other cells of
// the row lose theirs at the scroll.
TEST_F(DatasetModelTest, AMemoEditedInTheGridLastsUntilTheRefresh) {
  TDatasetModel model(q.get());
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.SetEditable(true);
  q->Open();
  using Row = std::vector<std::string>;
  ASSERT_TRUE(model.setData(model.index(1, 1), QString("X-2")));
  // Row 1 gets a plain edit and a memo edit, so the scroll can show which one lasts.
  ASSERT_TRUE(model.setData(model.index(1, 3), QString::fromUtf8("заметка")));
  EXPECT_EQ(Cells(model)[1], (Row{"2", "X-2", "0.25", "заметка", "4"}));
  model.SetCurrentRow(0);
  EXPECT_EQ(Cells(model)[1], (Row{"2", "A-2", "0.25", "заметка", "4"})) << "the memo outlasts the scroll";
  model.SetCurrentRow(2);
  // Two more scrolls, landing back on the edited row, still leave the memo.
  model.SetCurrentRow(1);
  EXPECT_EQ(Cells(model)[1][3], "заметка");

  // Through the field, while the grid shows the rows.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  model.SetCurrentRow(2);
  // The edit and write go to record 3 straight through the dataset; the model must still signal
  // the change.
  q->Edit();
  q->FieldByName("note").SetAsString("third");
  EXPECT_GE(changed.count(), 1);
  q->First();
  EXPECT_EQ(Cells(model)[2], (Row{"3", "<null>", "<null>", "third", "6"}));
  // Row 0 shows the edit reached row 2 only.
  EXPECT_EQ(Cells(model)[0], (Row{"1", "A-1", "100.5", "first", "2"}));

  q->Refresh();
  // Refresh puts every row back as stored, memo included.
  EXPECT_EQ(Cells(model), (CellRows{{"1", "A-1", "100.5", "first", "2"},
                                    {"2", "A-2", "0.25", "second", "4"},
                                    {"3", "<null>", "<null>", "<null>", "6"}}));
}

TEST_F(DatasetModelTest, AGridShowsItAndOutlivesTheDataset) {
  TDatasetModel model(q.get());
  q->Open();
  QTableView view;
  view.setModel(&model);
  view.show();
  QApplication::processEvents();
  EXPECT_EQ(view.model()->rowCount(), 3);
  // Destroying the query under the model must leave it empty rather than holding a dangling
  // dataset.
  q.reset();
  EXPECT_EQ(model.DataSet(), nullptr);
  EXPECT_EQ(model.rowCount(), 0);
  // Lets the view repaint from the emptied model.
  QApplication::processEvents();
}

}  // namespace
}  // namespace tp
