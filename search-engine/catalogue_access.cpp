#include "search-engine/catalogue_access.h"

#include <map>
#include <stdexcept>

#include "engine/components/fields.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_query.h"
#include "engine/components/ldb_session.h"
#include "engine/components/ldb_table.h"
#include "platform/os/paths.h"

namespace search {
namespace {

constexpr const char* kDatabaseName = "Korvia Database";

std::string FieldText(ldb::TDataSet& set, const char* name) {
  ldb::TField* field = set.FindField(name);
  return field && !field->IsNull() ? field->AsString() : std::string();
}

// The rows of an open search query, with each hit's folder and description
// looked up as the hits table needs them.
class TQueryResult : public TSearchResult {
 public:
  TQueryResult(std::unique_ptr<ldb::TLDBQuery> query, std::function<std::string(std::int32_t)> path,
               std::function<std::string(std::int32_t)> description)
      : query_(std::move(query)), path_(std::move(path)), description_(std::move(description)) {
    query_->First();
  }
  std::int64_t RecordCount() override { return query_->RecordCount(); }
  bool Eof() override { return query_->Eof(); }
  void Next() override { query_->Next(); }
  THitRow Row() override {
    THitRow row;
    row.FileName = FieldText(*query_, "FileName");
    ldb::TField* pathId = query_->FindField("PathID");
    if (pathId && !pathId->IsNull()) row.Path = path_(static_cast<std::int32_t>(pathId->AsInteger()));
    row.FileDateText = FieldText(*query_, "FileDate");
    ldb::TField* description = query_->FindField("Description");
    if (description) {
      row.Description = description->IsNull() ? std::string() : description->AsString();
    } else if (ldb::TField* fileId = query_->FindField("FileID"); fileId && !fileId->IsNull()) {
      row.Description = description_(static_cast<std::int32_t>(fileId->AsInteger()));
    }
    return row;
  }

 private:
  std::unique_ptr<ldb::TLDBQuery> query_;
  std::function<std::string(std::int32_t)> path_;
  std::function<std::string(std::int32_t)> description_;
};

class TEngineCatalogue : public TSearchCatalogue {
 public:
  TEngineCatalogue(const TCatalogueOpenArgs& args, std::function<void(std::string_view)> log) : log_(std::move(log)) {
    static int counter = 0;
    session_.SetSessionName("LumorafindSession" + std::to_string(++counter));
    session_.SetLockRetryCount(0);
    session_.SetLockWaitTime(0);
    session_.SetStrictChangeDetection(false);
    session_.SetPrivateDir(plat::ToNativePath(args.PrivateFolder));
    session_.DeleteAllPasswords();
    if (!args.Password.empty()) session_.AddPassword(args.Password);
    database_.SetSessionName(session_.SessionName());
    database_.SetDatabaseName(kDatabaseName);
    database_.SetDirectory(plat::ToNativePath(args.Folder));
    database_.Open();
    files_ = OpenTable("KRV_File", "");
    keywords_ = OpenTable("KRV_Keyw", "ByKeywordName");
    paths_ = OpenTable("KRV_Path", "");
  }
  ~TEngineCatalogue() override {
    result_.reset();
    for (auto* table : {files_.get(), keywords_.get(), paths_.get()}) {
      if (table) {
        try {
          table->Close();
        } catch (...) {
        }
      }
    }
  }

  bool FilesTableOpen() override { return files_ && files_->Active(); }

  std::vector<std::string> KeywordNames() override {
    std::vector<std::string> names;
    for (keywords_->First(); !keywords_->Eof(); keywords_->Next()) names.push_back(FieldText(*keywords_, "KeywordName"));
    return names;
  }

  std::int32_t KeywordToKeywordID(const std::string& name) override {
    if (name.empty()) return -1;
    if (!keywords_->Locate("KeywordName", {ldb::TVariant(name)}, ldb::loCaseInsensitive)) return -1;
    ldb::TField& id = keywords_->FieldByName("KeywordID");
    return id.IsNull() ? -1 : static_cast<std::int32_t>(id.AsInteger());
  }

  std::unique_ptr<TSearchResult> OpenSearch(const TSearchStatement& statement) override {
    auto query = std::make_unique<ldb::TLDBQuery>();
    query->SetSessionName(session_.SessionName());
    query->SetDatabaseName(kDatabaseName);
    query->SetSingleSelectOnly(true);
    query->SetReadOnly(true);
    query->RequestLive = false;
    query->SetSQLText(statement.Sql);
    for (const auto& [name, value] : statement.Params) query->SetParamString(name, value);
    query->Open();
    return std::make_unique<TQueryResult>(
        std::move(query), [this](std::int32_t id) { return PathOf(id); },
        [this](std::int32_t id) { return DescriptionOf(id); });
  }

 private:
  std::unique_ptr<ldb::TLDBTable> OpenTable(const std::string& name, const std::string& index) {
    auto table = std::make_unique<ldb::TLDBTable>();
    table->SetSessionName(session_.SessionName());
    table->SetDatabaseName(kDatabaseName);
    table->SetTableName(name);
    table->SetReadOnly(true);
    if (!index.empty()) table->SetIndexName(index);
    table->Open();
    return table;
  }

  std::string PathOf(std::int32_t id) {
    auto it = pathCache_.find(id);
    if (it != pathCache_.end()) return it->second;
    std::string path;
    if (paths_->Locate("PathID", {ldb::TVariant(static_cast<std::int64_t>(id))}, 0)) path = FieldText(*paths_, "Path");
    pathCache_.emplace(id, path);
    return path;
  }

  std::string DescriptionOf(std::int32_t id) {
    if (!files_->Locate("FileID", {ldb::TVariant(static_cast<std::int64_t>(id))}, 0)) return {};
    return FieldText(*files_, "Description");
  }

  std::function<void(std::string_view)> log_;
  ldb::TLDBSession session_;
  ldb::TLDBDatabase database_;
  std::unique_ptr<ldb::TLDBTable> files_;
  std::unique_ptr<ldb::TLDBTable> keywords_;
  std::unique_ptr<ldb::TLDBTable> paths_;
  std::unique_ptr<TSearchResult> result_;
  std::map<std::int32_t, std::string> pathCache_;
};

}  // namespace

std::unique_ptr<TSearchCatalogue> OpenEngineCatalogue(const TCatalogueOpenArgs& args,
                                                      std::function<void(std::string_view)> log) {
  return std::make_unique<TEngineCatalogue>(args, std::move(log));
}

}  // namespace search
