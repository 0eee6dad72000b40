// A data-aware grid's model: the rows of a dataset (through its data
// source) with chosen columns. Rows are read in chunks as the view scrolls;
// an edit in the view goes to the table at once (edit, set, post), as a
// data-aware grid posts it. Changes of the dataset made elsewhere reset the
// model.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QStringList>

#include "engine/components/dataset.h"

namespace cfg {

class DatasetTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  DatasetTableModel(ldb::TDataSource& source, std::vector<std::string> fieldNames, QObject* parent = nullptr);
  ~DatasetTableModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

  // Reads everything again (the dataset changed under the model).
  void Reload();
  // Shows a column's values through `shown` (the stored text stays what an
  // edit starts from and what the cell's tip shows).
  void SetShownAs(int column, std::function<QString(const std::string& stored)> shown);
  // The last error an edit gave (empty when it posted).
  const std::string& LastError() const { return lastError_; }

  static constexpr int kChunk = 256;

 private:
  class Link;
  ldb::TField* FieldAt(int column) const;

  ldb::TDataSource& source_;
  std::vector<std::string> fieldNames_;
  std::unique_ptr<Link> link_;
  std::vector<QStringList> rows_;
  std::vector<std::function<QString(const std::string&)>> shown_;
  bool atEnd_ = false;
  bool busy_ = false;  // our own moves of the dataset are not changes
  std::string lastError_;
};

}  // namespace cfg
