#pragma once
// A dataset shown by Qt's item views: one row per row of the dataset that
// its filter accepts, one column per field (the query's columns, then the
// calculated and lookup fields). The current row shows its record buffer,
// edits included; the model follows the dataset through its data link.
#include <QAbstractTableModel>
#include <vector>

#include "foundation/sqlite_query.h"

namespace tp {

class TDatasetModel : public QAbstractTableModel, private TDataLink {
  Q_OBJECT
 public:
  explicit TDatasetModel(TGCustomDataset* dataset = nullptr, QObject* parent = nullptr);
  ~TDatasetModel() override;

  void SetDataSet(TGCustomDataset* dataset);
  TGCustomDataset* DataSet() const { return FDataSet; }
  // Cells that may be edited: the dataset moves to the row, edits and posts
  // (which stores nothing: the value lasts until the next scroll, a blob's or
  // memo's until the refresh).
  void SetEditable(bool editable) { FEditable = editable; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  // Display: the field's text; edit: its value (numbers as numbers); null:
  // no value.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

  // The model row of the dataset's current row; -1 without one.
  int CurrentRow() const;
  // Makes a model row the dataset's current row.
  void SetCurrentRow(int row);

 signals:
  void CurrentRowChanged(int row);

 private:
  void DataEvent(TDataEvent Event, const TField* Field) override;
  void DataSetDestroyed() override;
  void Rebuild();

  TGCustomDataset* FDataSet = nullptr;
  std::vector<int> FRows;  // the dataset row of each model row
  bool FEditable = false;
  bool FWriting = false;
};

}  // namespace tp
