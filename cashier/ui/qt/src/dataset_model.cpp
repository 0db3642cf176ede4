/*
 * Shows a dataset as a Qt table model and registers itself as a data link, so the dataset calls
 * DataEvent. FRows maps each view row to the record index of a record that RowAccepted passes;
 * indexes rise, so CurrentRow can binary-search it. A dataset change rebuilds the map inside a
 * model reset, a record or field change repaints the current row, and a scroll emits
 * CurrentRowChanged. setData moves the dataset to the record, edits and posts it, with FWriting
 * silencing the dataset's own change events meanwhile.
 */
#include "ui_qt/dataset_model.h"

#include <algorithm>

namespace tp {

TDatasetModel::TDatasetModel(TGCustomDataset* dataset, QObject* parent) : QAbstractTableModel(parent) {
  SetDataSet(dataset);
}

TDatasetModel::~TDatasetModel() {
  // Unlinking keeps the dataset from calling into a destroyed model.
  if (FDataSet) FDataSet->RemoveDataLink(this);
}

void TDatasetModel::SetDataSet(TGCustomDataset* dataset) {
  // The same dataset again changes nothing and skips the rebuild. Otherwise the old link goes
  // before the new one is added, so one dataset at most calls back.
  if (FDataSet == dataset) return;
  if (FDataSet) FDataSet->RemoveDataLink(this);
  FDataSet = dataset;
  if (FDataSet) FDataSet->AddDataLink(this);
  Rebuild();
}

void TDatasetModel::Rebuild() {
  beginResetModel();
  FRows.clear();
  if (FDataSet && FDataSet->Active()) {
    FRows.reserve(static_cast<size_t>(FDataSet->RecordCount()));
    // A null or inactive dataset gives no rows. A record whose acceptance check throws is left out
    // instead of ending the rebuild.
    for (int r = 0; r < FDataSet->RecordCount(); ++r) {
      bool accepted = false;
      try {
        accepted = FDataSet->RowAccepted(r);
      } catch (const std::exception&) {
      }
      if (accepted) FRows.push_back(r);
    }
  }
  endResetModel();
}

int TDatasetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TDatasetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() || !FDataSet || !FDataSet->Active() ? 0 : FDataSet->FieldCount();
}

QVariant TDatasetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !FDataSet || !FDataSet->Active() || index.row() >= static_cast<int>(FRows.size()) ||
      index.column() >= FDataSet->FieldCount())
    return {};
  if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::TextAlignmentRole) return {};
  try {
    TField& f = FDataSet->Fields(index.column());
    const TFieldType t = f.DataType();
    const bool number = IsIntegerFieldType(t) || IsFloatFieldType(t);
    // Integer and float fields align right, all others left.
    if (role == Qt::TextAlignmentRole)
      return QVariant::fromValue(Qt::Alignment((number ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    // A view row is mapped through FRows: with FRows {0,3,5}, view row 2 reads record 5.
    const auto view = FDataSet->ViewRow(FRows[static_cast<size_t>(index.row())]);
    if (!view.Valid() || f.IsNull()) return {};
    // The edit role gives typed values for integers, floats and booleans. Everything else, and the
    // display role, gives the field's text.
    if (role == Qt::EditRole) {
      if (IsIntegerFieldType(t)) return QVariant::fromValue<qlonglong>(f.AsInteger());
      if (IsFloatFieldType(t)) return f.AsFloat();
      if (t == ftBoolean) return f.AsBoolean();
    }
    return QString::fromStdString(f.AsString());
  } catch (const std::exception&) {
    return {};
  }
}

QVariant TDatasetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  // Row headers count from 1, so row 0 shows 1.
  if (orientation == Qt::Vertical) return section + 1;
  if (!FDataSet || !FDataSet->Active() || section < 0 || section >= FDataSet->FieldCount()) return {};
  return QString::fromStdString(FDataSet->Fields(section).FieldName());
}

Qt::ItemFlags TDatasetModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (FEditable && index.isValid()) f |= Qt::ItemIsEditable;
  return f;
}

bool TDatasetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!FEditable || role != Qt::EditRole || !index.isValid() || !FDataSet || !FDataSet->Active() ||
      index.row() >= static_cast<int>(FRows.size()) || index.column() >= FDataSet->FieldCount())
    return false;
  const int row = FRows[static_cast<size_t>(index.row())];
  FWriting = true;
  try {
    // RecNo counts from 1: with FRows {0,3,5}, view row 1 sets RecNo 4.
    if (CurrentRow() != index.row()) FDataSet->SetRecNo(row + 1);
    FDataSet->Edit();
    TField& f = FDataSet->Fields(index.column());
    const TFieldType t = f.DataType();
    // An integer field given a string variant falls through to SetAsString, leaving the parsing to
    // the field.
    if (!value.isValid() || value.isNull()) f.Clear();
    else if (IsIntegerFieldType(t) && value.canConvert<qlonglong>() && value.typeId() != QMetaType::QString)
      f.SetAsInteger(value.toLongLong());
    else if (IsFloatFieldType(t) && value.typeId() == QMetaType::Double)
      f.SetAsFloat(value.toDouble());
    else if (t == ftBoolean && value.typeId() == QMetaType::Bool)
      f.SetAsBoolean(value.toBool());
    else
      f.SetAsString(value.toString().toStdString());
    FDataSet->Post();
  } catch (const std::exception&) {
    // A refused value changes nothing: the edits posted before stay.
    FWriting = false;
    // FWriting is cleared first, so the events raised by Post or Cancel repaint as usual.
    try {
      if (FDataSet->State() == dsEdit) FDataSet->Post();
      else FDataSet->Cancel();
    } catch (const std::exception&) {
      try {
        FDataSet->Cancel();
      } catch (const std::exception&) {
      }
    }
    return false;
  }
  FWriting = false;
  // The whole row is announced here because FWriting muted the dataset's own events during the
  // write.
  emit dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1));
  return true;
}

int TDatasetModel::CurrentRow() const {
  if (!FDataSet || !FDataSet->Active() || FDataSet->IsEmpty()) return -1;
  const int row = FDataSet->RecNo() - 1;
  // RecNo 4 gives record 3, which lower_bound finds at view row 1 of {0,3,5}. A record that
  // filtering left out gives -1.
  const auto it = std::lower_bound(FRows.begin(), FRows.end(), row);
  return it != FRows.end() && *it == row ? static_cast<int>(it - FRows.begin()) : -1;
}

void TDatasetModel::SetCurrentRow(int row) {
  if (!FDataSet || row < 0 || row >= static_cast<int>(FRows.size())) return;
  FDataSet->SetRecNo(FRows[static_cast<size_t>(row)] + 1);
}

void TDatasetModel::DataEvent(TDataEvent Event, const TField* /*Field*/) {
  switch (Event) {
    case deDataSetChange: Rebuild(); break;
    case deRecordChange:
    case deFieldChange: {
      // During setData this is skipped; setData announces the row itself once it has posted.
      if (FWriting) break;
      const int row = CurrentRow();
      if (row >= 0 && columnCount() > 0) emit dataChanged(index(row, 0), index(row, columnCount() - 1));
      break;
    }
    case deDataSetScroll: emit CurrentRowChanged(CurrentRow()); break;
    case deUpdateState: break;
  }
}

// The dataset is already going, so the pointer is dropped without unlinking and the reset empties
// the view.
void TDatasetModel::DataSetDestroyed() {
  FDataSet = nullptr;
  Rebuild();
}

}  // namespace tp
