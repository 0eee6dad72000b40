/*
 * Keeps a text copy of a dataset's rows and serves the view from that copy, so painting never
 * moves the dataset. Reload empties the copy and fetchMore fills it in chunks by walking the
 * dataset, while setData writes one cell back and re-reads its row. The nested link hears of
 * dataset changes and calls Reload. Because the model's own walking and posting raise the same
 * notifications, both run with busy_ set, which makes the link ignore them.
 */
#include "config-tool/dataset_model.h"

#include "config-tool/qt_prompts.h"
#include "engine/components/fields.h"

namespace cfg {

// Turns every kind of dataset change except a scroll into one full Reload.
class DatasetTableModel::Link final : public ldb::TDataLink {
 public:
  explicit Link(DatasetTableModel& model) : model_(model) {}
  void ActiveChanged() override { Changed(); }
  void DataSetChanged() override { Changed(); }
  void LayoutChanged() override { Changed(); }
  void DataSetScrolled(int) override {}  // moving is not a change of the rows

 private:
  void Changed() {
    if (!model_.busy_) model_.Reload();
  }
  DatasetTableModel& model_;
};

namespace {

// Moves the dataset for the model and back to where the user left it.
class KeepPosition {
 public:
  // A bookmark is taken only from an open dataset with rows; otherwise the mark stays empty and
  // the destructor moves nothing.
  explicit KeepPosition(ldb::TDataSet& ds) : ds_(ds), mark_(ds.Active() && !ds.IsEmpty() ? ds.GetBookmark() : ldb::TBookmark{}) {}
  ~KeepPosition() {
    // An exception leaving a destructor can end the program, so a failed move back is dropped and
    // the dataset stays where it is.
    try {
      if (!mark_.empty() && ds_.Active() && ds_.BookmarkValid(mark_)) ds_.GotoBookmark(mark_);
    } catch (...) {
    }
  }
  KeepPosition(const KeepPosition&) = delete;
  KeepPosition& operator=(const KeepPosition&) = delete;

 private:
  ldb::TDataSet& ds_;
  ldb::TBookmark mark_;
};

}  // namespace

// The link is attached in the body, when all members exist, because a notification may call Reload
// straight away.
DatasetTableModel::DatasetTableModel(ldb::TDataSource& source, std::vector<std::string> fieldNames, QObject* parent)
    : QAbstractTableModel(parent), source_(source), fieldNames_(std::move(fieldNames)), link_(std::make_unique<Link>(*this)) {
  link_->SetDataSource(&source_);
  Reload();
}

// Detaching comes first: members are destroyed in reverse order, so rows_ would be gone before
// link_, and a late notification would reach a half-destroyed model.
DatasetTableModel::~DatasetTableModel() { link_->SetDataSource(nullptr); }

ldb::TField* DatasetTableModel::FieldAt(int column) const {
  ldb::TDataSet* ds = source_.DataSet();
  if (!ds || column < 0 || column >= static_cast<int>(fieldNames_.size())) return nullptr;
  return ds->FindField(fieldNames_[std::size_t(column)]);
}

void DatasetTableModel::Reload() {
  beginResetModel();
  rows_.clear();
  // Without an open dataset the model counts as fully read, so it stays empty and fetchMore never
  // touches a missing dataset.
  atEnd_ = !source_.DataSet() || !source_.DataSet()->Active();
  endResetModel();
  if (!atEnd_) fetchMore({});
}

bool DatasetTableModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && !atEnd_; }

void DatasetTableModel::fetchMore(const QModelIndex& parent) {
  if (parent.isValid() || atEnd_) return;
  ldb::TDataSet& ds = *source_.DataSet();
  std::vector<QStringList> chunk;
  busy_ = true;
  try {
    // Made before the controls are disabled and destroyed at the end of the outer try, while busy_
    // is still set, so the move back does not start a Reload.
    KeepPosition keep(ds);
    ds.DisableControls();
    try {
      if (rows_.empty())
        ds.First();
      else {
        // Record numbers start at 1, so the row count is the number of the last row read: with 256
        // rows held, SetRecNo(256) and Next land on record 257.
        ds.SetRecNo(static_cast<std::int32_t>(rows_.size()));
        ds.Next();
      }
      while (!ds.Eof() && static_cast<int>(chunk.size()) < kChunk) {
        QStringList row;
        for (int c = 0; c < static_cast<int>(fieldNames_.size()); ++c) {
          ldb::TField* field = FieldAt(c);
          row << (field ? ToQt(field->AsString()) : QString());
        }
        chunk.push_back(std::move(row));
        ds.Next();
      }
      atEnd_ = ds.Eof();
    } catch (...) {
      // Marking the end after an error keeps the view from asking for the same rows again and
      // again. Rows already in the chunk are still added.
      atEnd_ = true;
    }
    ds.EnableControls();
  } catch (...) {
    atEnd_ = true;
  }
  busy_ = false;
  if (chunk.empty()) return;
  // Both ends of the range are inclusive: 10 new rows after 256 are announced as 256 to 265. An
  // empty chunk has no such range, hence the return above.
  beginInsertRows({}, static_cast<int>(rows_.size()), static_cast<int>(rows_.size() + chunk.size()) - 1);
  for (QStringList& row : chunk) rows_.push_back(std::move(row));
  endInsertRows();
}

int DatasetTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DatasetTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(fieldNames_.size());
}

void DatasetTableModel::SetShownAs(int column, std::function<QString(const std::string& stored)> shown) {
  if (column < 0) return;
  // Columns skipped by the resize get empty functions, which data() treats as no conversion.
  if (shown_.size() <= std::size_t(column)) shown_.resize(std::size_t(column) + 1);
  shown_[std::size_t(column)] = std::move(shown);
  if (!rows_.empty()) emit dataChanged(index(0, column), index(rowCount() - 1, column));
}

QVariant DatasetTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole)) return {};
  const auto row = std::size_t(index.row());
  if (row >= rows_.size() || index.column() >= rows_[row].size()) return {};
  // Editing starts from the stored text and display from the converted one, so a converted
  // spelling is not written back by opening a cell.
  const QString& stored = rows_[row][index.column()];
  const auto column = std::size_t(index.column());
  const bool converted = column < shown_.size() && shown_[column];
  if (role == Qt::ToolTipRole) return converted ? QVariant(stored) : QVariant();
  if (role == Qt::DisplayRole && converted) return shown_[column](FromQt(stored));
  return stored;
}

QVariant DatasetTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  if (const ldb::TField* field = FieldAt(section)) return ToQt(field->DisplayName());
  return section < static_cast<int>(fieldNames_.size()) ? ToQt(fieldNames_[std::size_t(section)]) : QVariant();
}

Qt::ItemFlags DatasetTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  const ldb::TField* field = FieldAt(index.column());
  ldb::TDataSet* ds = source_.DataSet();
  // A cell can be edited only if its field exists, is a data field and is not read-only, and the
  // dataset can be modified.
  if (field && !field->ReadOnly && field->FieldKind() == ldb::fkData && ds && ds->CanModify()) f |= Qt::ItemIsEditable;
  return f;
}

bool DatasetTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || std::size_t(index.row()) >= rows_.size()) return false;
  ldb::TDataSet& ds = *source_.DataSet();
  ldb::TField* field = FieldAt(index.column());
  if (!field) return false;
  lastError_.clear();
  busy_ = true;
  bool posted = false;
  try {
    ds.SetRecNo(index.row() + 1);
    ds.Edit();
    field->SetAsString(FromQt(value.toString()));
    ds.Post();
    posted = true;
    // The whole row is read back, since posting may change the edited text or other fields.
    for (int c = 0; c < static_cast<int>(fieldNames_.size()); ++c)
      if (ldb::TField* f = FieldAt(c)) rows_[std::size_t(index.row())][c] = ToQt(f->AsString());
  } catch (const std::exception& e) {
    lastError_ = e.what();
    try {
      // Drops the unfinished edit. A failure here is ignored so that lastError_ keeps the first
      // cause.
      ds.Cancel();
    } catch (...) {
    }
  }
  busy_ = false;
  if (posted) emit dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1));
  return posted;
}

}  // namespace cfg
