#include "search-engine/catalogue_access.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "engine/components/component_errors.h"
#include "engine/components/fields.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_query.h"
#include "engine/components/ldb_session.h"
#include "engine/components/ldb_table.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/files/data_file.h"
#include "engine/services/shared_files.h"
#include "engine/tables/data_table.h"
#include "engine/tables/table_locks.h"
#include "engine/tables/table_names.h"
#include "engine/services/engine_exception.h"
#include "engine/services/os_layer.h"
#include "engine/services/text_routines.h"
#include "catalogue/catalogue_generations.h"
#include "catalogue/catalogue_schema.h"
#include "catalogue/data_module.h"
#include "platform/ui/user_prompts.h"
#include "platform/os/paths.h"
#include "engine/cursor/cursor_filters.h"

namespace search {

namespace {
// The records of a keyword list are read this many bytes at a time.
constexpr std::size_t kRunBytes = 32 << 10;
// The most room a list's names are given before they are read.
constexpr std::size_t kListRoomBytes = 16 << 20;
}  // namespace

bool ReadTextInIndexOrder(ldb::TLDBTable& table, const ldb::TField& field, web::TTextList& out) {
  ldb::TDataCursor& c = table.Cursor();
  if (field.FieldKind() != ldb::fkData || table.Filtered() || table.MasterSource()) return false;
  const ldb::TFieldDescriptor& d = c.Fields().GetFieldDescriptor(field.FieldNo);
  if (d.Type() != ldb::kFieldString || d.NotStored()) return false;
  const std::size_t at = d.Offset(), size = d.StoredSize();

  // One state of the table for both passes: no writer runs between them.
  c.Locks().HoldReadLock();
  struct TRelease {
    ldb::TDataCursor& c;
    ~TRelease() { c.Locks().ReleaseHeldReadLock(); }
  } release{c};
  std::vector<std::int32_t> links;
  if (!c.IndexWalk().IndexLinks(links)) return false;

  // Each record's place in the index order, by record number.
  constexpr std::uint32_t kNoPlace = UINT32_MAX;
  const std::int32_t physical = std::max(c.GetTable()->DataFile().GetPhysicalRecordCount(), 0);
  std::vector<std::uint32_t> place(std::size_t(physical) + 1, kNoPlace);
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::int32_t n = links[i];
    if (n < 1 || n > physical || place[std::size_t(n)] != kNoPlace) return false;
    place[std::size_t(n)] = std::uint32_t(i);
  }

  out.assign(links.size());
  // Room for every name at its longest (up to a bound): only what the names
  // fill is touched, and the list is not copied as it grows.
  out.reserve_bytes(std::min(links.size() * (size + 1) + 1, kListRoomBytes));
  // The named field of a record's image, of which `have` bytes are held, as
  // the list's entry i.
  const auto take = [&](std::uint32_t i, const std::uint8_t* record, std::size_t have) {
    if (at + 1 < have && record[at] != 0) {
      const char* text = reinterpret_cast<const char*>(record + at + 1);
      out.set(i, std::string_view(text, strnlen(text, std::min(size, have - at - 1))));
    }
  };
  ldb::TDataTable& owner = *c.GetTable();
  ldb::TDataFile& file = owner.DataFile();
  const std::size_t unit = file.GetRecordSize();
  const std::size_t recordSize = std::min(unit, std::size_t(c.Layout().RecordSize));
  if (!owner.WrittenFlag() && !owner.InTransaction() && !owner.InMemory() && !owner.IsRemote() && !file.InMemory &&
      !file.IsEncrypted() && unit > 0) {
    // A file this process has not written since it opened it, held still by
    // the read lock, holds each record as it is: it is read front to back in
    // runs through one buffer. (The record cache would keep a small file
    // whole, block by block, in fresh memory, each page of which costs a
    // fault, for a list read once.)
    const std::int32_t perRun = std::int32_t(std::max<std::size_t>(1, kRunBytes / unit));
    std::vector<std::uint8_t> run(std::size_t(perRun) * unit);
    for (std::int32_t first = 1; first <= physical; first += perRun) {
      const std::int32_t count = std::min(perRun, physical - first + 1);
      std::int32_t wanted = 0;
      for (std::int32_t n = first; n < first + count; ++n) wanted += place[std::size_t(n)] != kNoPlace;
      if (wanted == 0) continue;
      const std::int64_t bytes = std::int64_t(count) * std::int64_t(unit);
      std::int64_t got = 0;
      {
        ldb::TFileAccess access(file);
        got = file.ReadAt(run.data(), bytes, file.RecordOffset(first), true);
      }
      // The header's count was checked against the file's size at its open,
      // and the read lock keeps writers out: a short read is a damaged file,
      // as the record cache finds it.
      if (got < bytes) ldb::RaiseELDBEngineError(ldb::LDB_READERR);
      for (std::int32_t n = first; n < first + count; ++n) {
        const std::uint32_t i = place[std::size_t(n)];
        if (i != kNoPlace) take(i, run.data() + std::int64_t(n - first) * std::int64_t(unit), recordSize);
      }
    }
    return true;
  }
  // Each record is copied out of the runs read ahead, not given a cache
  // entry of its own that the next ones push out again.
  std::vector<std::uint8_t> image(std::size_t(c.Layout().RecordSize), 0);
  for (std::int32_t n = 1; n <= physical; ++n) {
    const std::uint32_t i = place[std::size_t(n)];
    if (i == kNoPlace) continue;
    std::size_t have = 0;
    if (!c.Filters().CopyRecordSteadily(n, true, true, image.data(), have))
      throw std::runtime_error("a record could not be read");
    // A record shorter than the layout reads as zeros past its end, as the
    // cursor's own copy of a record does.
    take(i, image.data(), std::min(have, image.size()));
  }
  return true;
}

namespace {

constexpr const char* kDatabaseName = "Korvia Database";
constexpr std::int32_t kIndexBufferBytes = 1 << 20;
constexpr std::int32_t kSmallIndexBufferBytes = 16384;
constexpr std::int32_t kDataBufferBytes = 128 << 10;
constexpr std::int32_t kSmallDataBufferBytes = 16384;

// A field's text; a null field reads as empty text (no separate null test:
// each is a read of the field).
std::string FieldText(const ldb::TField* field) { return field ? field->AsString() : std::string(); }

// A number field's value as a key, read once; none for a NULL field. (A BCD
// field rounds as the field itself does.)
std::optional<std::int32_t> FieldKey(const ldb::TField* field) {
  if (!field) return std::nullopt;
  const ldb::TVariant v = field->Value();
  if (v.IsNull()) return std::nullopt;
  return field->DataType() == ldb::ftBCD ? field->AsInteger() : static_cast<std::int32_t>(v.AsInteger());
}

// The rows of an open search query, with each hit's folder and description
// looked up as the hits table needs them.
class TQueryResult : public TSearchResult {
 public:
  // count: the rows of the whole result when the query holds only a page
  // of them, -1 when it holds them all; rowLimit: the rows the query holds
  // at most (-1 no limit).
  TQueryResult(std::unique_ptr<ldb::TLDBQuery> query, std::int64_t count, std::int64_t rowLimit,
               std::function<std::string(std::int32_t)> path, std::function<std::string(std::int32_t)> description)
      : query_(std::move(query)), count_(count), path_(std::move(path)), description_(std::move(description)) {
    if (count_ >= 0 && rowLimit >= 0) held_ = std::min(count_, rowLimit);
    query_->First();
    // The open query's fields stay as they are: found by name once, not for
    // each row.
    fileName_ = query_->FindField("FileName");
    pathId_ = query_->FindField("PathID");
    fileDate_ = query_->FindField("FileDate");
    descriptionField_ = query_->FindField("Description");
    fileId_ = query_->FindField("FileID");
  }
  std::int64_t RecordCount() override { return count_ >= 0 ? count_ : query_->RecordCount(); }
  bool Eof() override { return query_->Eof(); }
  void Next() override { query_->Next(); }
  std::int64_t Skip(std::int64_t n) override {
    // A page near the end of the rows held is reached back from the last
    // one: a result read through a filter steps over each row passed, and
    // the rows above a far page are most of those held.
    // Last leaves the end flag set: at least one row back clears it.
    if (held_ > 0 && n < held_ - 1 && n > held_ / 2 && n < (std::int64_t(1) << 30)) {
      const int back = int(held_ - 1 - n);
      query_->Last();
      if (query_->MoveBy(-back) == -back && !query_->Eof() && !query_->Bof()) return n;
      query_->First();
    }
    std::int64_t walked = 0;
    while (walked < n && !query_->Eof()) {
      const int step = int(std::min<std::int64_t>(n - walked, 1 << 30));
      const int moved = query_->MoveBy(step);
      walked += moved;
      if (moved < step) {
        ++walked;  // the step that found the end
        break;
      }
    }
    return walked;
  }
  THitRow Row() override {
    THitRow row;
    row.FileName = FieldText(fileName_);
    if (const auto pathId = FieldKey(pathId_)) row.Path = path_(*pathId);
    row.FileDateText = FieldText(fileDate_);
    if (descriptionField_) {
      row.Description = FieldText(descriptionField_);
    } else if (const auto fileId = FieldKey(fileId_)) {
      row.Description = description_(*fileId);
    }
    return row;
  }

 private:
  std::unique_ptr<ldb::TLDBQuery> query_;
  std::int64_t count_ = -1;
  // The rows the query holds when both its limit and the whole count are
  // known (-1 otherwise).
  std::int64_t held_ = -1;
  std::function<std::string(std::int32_t)> path_;
  std::function<std::string(std::int32_t)> description_;
  ldb::TField* fileName_ = nullptr;
  ldb::TField* pathId_ = nullptr;
  ldb::TField* fileDate_ = nullptr;
  ldb::TField* descriptionField_ = nullptr;
  ldb::TField* fileId_ = nullptr;
};

// Whether an engine failure passes: a table locked or held exclusively by
// another program for a moment, as against a file that is missing, damaged
// or not ours to read.
bool FailurePasses(const ldb::ELDBEngineError& error) {
  switch (error.ErrorCode) {
    case ldb::LDB_LOCKED:
    case ldb::LDB_LOCKTIMEOUT:
    case ldb::LDB_NEEDEXCLACCESS:
    case ldb::LDB_RECLOCKFAILED:
      return true;
    case ldb::LDB_OSEACCES:
      return error.NativeError1 != EACCES && error.NativeError1 != EPERM && error.NativeError1 != EROFS;
    default:
      return false;
  }
}

// Runs one read of the catalogue; the engine's failures to read it come out
// as ECatalogueUnavailable, a statement it refuses as it was.
template <class Read>
auto ReadCatalogue(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const ldb::ELDBEngineError& error) {
    if (error.ErrorCode == ldb::LDB_SQLPARSE) throw;
    throw ECatalogueUnavailable(error.what(), FailurePasses(error));
  }
}

std::string NextSessionName() {
  static int counter = 0;
  return ++counter == 1 ? std::string("LDBSession1_1") : "LDBSession1_" + std::to_string(counter);
}

// Relays the data module's questions to the log: the engine never asks.
class TEngineHost : public catalogue::CatalogueHost {
 public:
  explicit TEngineHost(TEnginePaths paths) : paths_(std::move(paths)) {}
  std::string fixpath(const std::string& path, bool addSeparator) override {
    return paths_.fixpath(path, addSeparator);
  }
  std::string PathToWildcardPath(const std::string& path) override { return path; }

 private:
  TEnginePaths paths_;
};

class TEngineCatalogue : public TSearchCatalogue {
 public:
  TEngineCatalogue(const TCatalogueOpenArgs& args, std::function<void(std::string_view)> log,
                   TTableOpening opening, TSearchRoad road)
      : log_(std::move(log)),
        road_(road),
        args_(args),
        prompts_([this](const std::string& text) {
          if (log_) log_("Data module: " + text);
        }),
        host_(args.Paths) {
    // The catalogue's name is resolved once: every table of this request
    // comes from the one generation it names, held until the process ends.
    hold_ = catalogue::TCatalogueHold::Resolve(plat::ToNativePath(args.Folder));
    if (hold_.State() != catalogue::TCatalogueState::kFound)
      throw ECatalogueUnavailable(hold_.Detail(), hold_.State() == catalogue::TCatalogueState::kSwitching);
    if (log_) log_("Catalogue: " + hold_.Detail());
    // The texts the session would refuse are refused here, with its message.
    ldb::CheckEngineTextLength(PrivateFolder(), "The private folder");
    ldb::CheckEngineTextLength(hold_.Folder(), "The database folder");
    if (opening == TTableOpening::kAllAtOnce) {
      ReadCatalogue([&] {
        catalogue::TdmVekData& dm = Data();
        dm.DefineComponents();
        for (ldb::TLDBTable* t : dm.Tables()) LogOpening(*t);
        dm.CloseAll();
        dm.OpenAll();
        filesTableFound_ = dm.TablesOpen && dm.tblfiles.Active();
      });
      return;
    }
    // Whether the catalogue is there at all is asked of the disk, as the
    // engine asks it of a table not open in this process, without setting
    // up the data module, its session and its components: a text search
    // form reads no table and needs none of them. They are set up when a
    // table is first needed.
    filesTableFound_ = ldb::DiskFileExists(ldb::AddTrailingSeparator(hold_.Folder()) +
                                           catalogue::TableFileName("tblfiles"));
  }
  ~TEngineCatalogue() override {
    if (!dm_) return;
    try {
      dm_->CloseAll();
    } catch (...) {
    }
  }

  bool FilesTableOpen() override { return filesTableFound_; }

  std::vector<std::string> KeywordNames() override { return KeywordList().strings(); }
  web::TTextList KeywordList() override {
    return ReadCatalogue([this] { return ReadKeywordNames(); });
  }

  std::int32_t KeywordToKeywordID(const std::string& name) override {
    if (name.empty()) return -1;
    return ReadCatalogue([&] {
      Need(Data().tblKeywords);
      return Data().keywordToKeywordID(name);
    });
  }

  std::unique_ptr<TSearchResult> OpenSearch(const TSearchStatement& statement) override {
    return ReadCatalogue([&] { return RunSearch(statement); });
  }

 private:
  web::TTextList ReadKeywordNames() {
    web::TTextList names;
    ldb::TLDBTable& t = Need(Data().tblKeywords);
    // The field is looked up once, not by name for each of thousands of rows.
    ldb::TField* name = t.FindField("KeywordName");
    if (name && ReadTextInIndexOrder(t, *name, names)) return names;
    for (t.First(); !t.Eof(); t.Next()) names.push_back(name && !name->IsNull() ? name->AsString() : std::string());
    return names;
  }

  std::unique_ptr<TSearchResult> RunSearch(const TSearchStatement& statement) {
    const bool paged = road_ != TSearchRoad::kWholeResult && statement.RowLimit >= 0 && !statement.CountSql.empty();
    auto query = NewQuery(statement.Sql, statement);
    if (paged)
      query->SetMaxRowCount(static_cast<std::int32_t>(statement.RowLimit),
                            static_cast<std::int32_t>(statement.RowsOnlyCounted));
    query->Open();
    std::int64_t count = -1;
    if (paged) {
      // A run that saw every row knows their number; one that stopped at
      // the limit is counted apart.
      count = road_ == TSearchRoad::kPageAndCount ? query->RowsBeforeLimit() : -1;
      if (count < 0) {
        auto counter = NewQuery(statement.CountSql, statement);
        counter->Open();
        count = statement.CountByRows ? counter->RecordCount() : CountOf(*counter);
      }
    }
    return std::make_unique<TQueryResult>(
        std::move(query), count, paged ? statement.RowLimit : -1, [this](std::int32_t id) { return PathOf(id); },
        [this](std::int32_t id) { return DescriptionOf(id); });
  }

  // The held read lock of each table the statement reads (files, links),
  // through cursors of the catalogue's database: its queries share those
  // tables, and so the locks. They are taken in the order writers take
  // their write locks in, and given back while one stays busy: a writer
  // that holds one of them never waits for a search that waits for it. A
  // lock that stays busy for the file layer's whole patience (well within
  // the watchdog's) makes the search unavailable for the moment: a 503.
  std::shared_ptr<void> HoldReading(const TSearchStatement& statement) override {
    return ReadCatalogue([&] { return HoldTables(statement); });
  }

  std::shared_ptr<void> HoldTables(const TSearchStatement& statement) {
    struct THold {
      std::vector<std::unique_ptr<ldb::TDataCursor>> Cursors;
      ~THold() {
        for (auto& c : Cursors) {
          try {
            c->Locks().ReleaseHeldReadLock();
            c->Close();
          } catch (...) {
            // The process reports the search's own failure, if any.
          }
        }
      }
    };
    Data().DefineComponents();
    Data().dbKorvia.Open();
    auto hold = std::make_shared<THold>();
    std::vector<std::string> files;
    for (const char* name : {"tblfiles", "tblLinks"}) {
      std::string file = catalogue::TableFileName(name);
      if (file.size() > 4 && base::SameTextIgnoringCase(file.substr(file.size() - 4), ".DAT"))
        file.resize(file.size() - 4);
      if (statement.Sql.find(file) != std::string::npos || statement.CountSql.find(file) != std::string::npos)
        files.push_back(file);
    }
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return ldb::TransactionOrderKey(a) < ldb::TransactionOrderKey(b);
    });
    for (const std::string& file : files) {
      auto cursor = std::make_unique<ldb::TDataCursor>(Data().dbKorvia.Handle());
      cursor->SetTableName(file);
      cursor->Options().ReadOnly = true;
      cursor->Open();
      hold->Cursors.push_back(std::move(cursor));
    }
    auto& cursors = hold->Cursors;
    const std::size_t busy = ldb::LockEachInOrder(
        cursors.size(), [&](std::size_t i) { return cursors[i]->Locks().TryHoldReadLock(); },
        [&](std::size_t i) { cursors[i]->Locks().ReleaseHeldReadLock(); });
    if (busy < cursors.size())
      ldb::RaiseEngineError(ldb::LDB_LOCKTIMEOUT, {}, {}, hold_.Folder(), files[busy], {}, {},
                            "a writer kept the table busy");
    return hold;
  }

  std::unique_ptr<ldb::TLDBQuery> NewQuery(const std::string& sql, const TSearchStatement& statement) {
    auto query = std::make_unique<ldb::TLDBQuery>();
    query->SetSessionName(Data().KorviaSession.SessionName());
    query->SetDatabaseName(Data().dbKorvia.DatabaseName());
    query->SetSingleSelectOnly(true);
    query->SetReadOnly(true);
    query->RequestLive = true;  // as the data module's sqlSearch; the read-only query never edits
    query->SetSQLText(sql);
    for (const auto& [name, value] : statement.Params) query->SetParamString(name, value);
    return query;
  }
  // A COUNT(*) statement's one value.
  static std::int64_t CountOf(ldb::TLDBQuery& query) {
    query.First();
    if (query.Eof() || query.FieldCount() != 1 || query.Fields(0).IsNull())
      throw std::runtime_error("the count statement gave no count");
    return query.Fields(0).AsInteger();
  }

  // The table, opened when this is its first use; an opening that fails
  // throws, as a failed search does.
  ldb::TLDBTable& Need(ldb::TLDBTable& table) {
    Data().DefineComponents();
    if (!table.Active()) {
      LogOpening(table);
      // The keyword table is read front to back once (the keyword form) or
      // looked up a few times (a search): a cache of a few index pages serves
      // both, where the large one would take fresh memory for every leaf.
      // Its records are read once each: a record cache of the default size
      // serves, where the large one would take an entry for each.
      if (&table == &Data().tblKeywords) {
        Data().KorviaSession.SetIndexBufferBytes(kSmallIndexBufferBytes);
        Data().KorviaSession.SetDataBufferBytes(kSmallDataBufferBytes);
      }
      const auto restore = [this] {
        Data().KorviaSession.SetIndexBufferBytes(kIndexBufferBytes);
        Data().KorviaSession.SetDataBufferBytes(kDataBufferBytes);
      };
      try {
        table.Open();
      } catch (...) {
        restore();
        throw;
      }
      restore();
    }
    return table;
  }
  void LogOpening(ldb::TLDBTable& table) {
    if (log_) log_("Opening table " + table.TableName());
  }

  // One value of a row found by its integer key, in a table opened on its
  // own when first asked: no lookup fields, ordered by its primary index
  // (the key here), so each lookup descends that index on the table's own
  // cursor. Nothing found, or a failed read, gives empty text.
  std::string LookUpText(std::unique_ptr<ldb::TLDBTable>& table, const std::string& file, const char* key,
                         std::int32_t id, const char* field) {
    if (!table) {
      auto opened = std::make_unique<ldb::TLDBTable>();
      opened->SetSessionName(Data().KorviaSession.SessionName());
      opened->SetDatabaseName(Data().dbKorvia.DatabaseName());
      opened->SetTableName(file);
      opened->SetReadOnly(true);
      LogOpening(*opened);
      opened->Open();
      table = std::move(opened);
    }
    try {
      const ldb::TVariant v = table->Lookup(key, {ldb::TVariant(id)}, field);
      return v.IsNull() ? std::string() : v.AsString();
    } catch (const std::exception&) {
      return {};
    }
  }

  // A hit's description, found by the file's key. The data module's files
  // table is not used: each record it reaches looks its folder up three
  // times, which a description never needs.
  std::string DescriptionOf(std::int32_t id) {
    if (id <= 0) return {};
    return LookUpText(descriptions_, catalogue::TableFileName("tblfiles"), "FileID", id, "Description");
  }

  // A hit's folder, by its key, each once a request. Nor is the data
  // module's folders table used: a search of all files or of text needs no
  // other table of it, and it is ordered by folder name, so that a lookup
  // by key would go through a second cursor.
  std::string PathOf(std::int32_t id) {
    auto it = pathCache_.find(id);
    if (it != pathCache_.end()) return it->second;
    std::string path = LookUpText(folders_, catalogue::TableFileName("tblPath"), "PathID", id, "Path");
    if (id == 0) path.clear();  // no folder (the table opens all the same, as the log shows)
    pathCache_.emplace(id, path);
    return path;
  }

  std::string PrivateFolder() const {
    // With TempPath=DB the private files go into the generation this
    // request reads, not whichever the name leads to later.
    if (args_.PrivateFolder == args_.Folder && !hold_.Folder().empty()) return hold_.Folder();
    return args_.NativePrivateFolder.empty() ? plat::ToNativePath(args_.PrivateFolder) : args_.NativePrivateFolder;
  }

  // The data module, set up read-only over the catalogue's folder the first
  // time it is asked for.
  catalogue::TdmVekData& Data() {
    if (dm_) return *dm_;
    // Made on the heap when first needed: a search form, which needs none,
    // does not carry its room.
    dm_ = std::make_unique<catalogue::TdmVekData>(prompts_, host_, NextSessionName(),
                                                  catalogue::TdmVekData::ComponentSetup::kOnFirstUse);
    catalogue::TdmVekData& dm = *dm_;
    try {
      dm.DatabasePassword = args_.Password;
      dm.KorviaSession.SetPrivateDir(PrivateFolder());
      dm.KorviaSession.DeleteAllPasswords();
      if (!args_.Password.empty()) dm.KorviaSession.AddPassword(args_.Password);
      // The engine only reads: every table opens read-only.
      dm.SetAllTablesReadOnly(true);
      dm.dbKorvia.Close();
      dm.KorviaSession.SetStrictChangeDetection(false);
      // A keyword search looks up every hit's file by its key: with the
      // default two pages an index, each lookup reads the whole path down
      // again.
      dm.KorviaSession.SetIndexBufferBytes(kIndexBufferBytes);
      // A search of all files, or of one type, walks the whole files table:
      // a larger record cache lets the walk read it in runs of some 64 KB
      // (half the cache) instead of 8 KB, a fraction of the system calls.
      dm.KorviaSession.SetDataBufferBytes(kDataBufferBytes);
      dm.dbKorvia.SetDirectory(hold_.Folder());
      dm.dbKorvia.Open();
      // The other tables and queries are defined when a table is first
      // needed.
      dm.DefineFilesTable();
    } catch (...) {
      dm_.reset();
      throw;
    }
    return dm;
  }

  std::function<void(std::string_view)> log_;
  catalogue::TCatalogueHold hold_;
  TSearchRoad road_;
  TCatalogueOpenArgs args_;
  plat::SilentPrompts prompts_;
  TEngineHost host_;
  std::unique_ptr<catalogue::TdmVekData> dm_;
  std::map<std::int32_t, std::string> pathCache_;
  std::unique_ptr<ldb::TLDBTable> descriptions_;
  std::unique_ptr<ldb::TLDBTable> folders_;
  bool filesTableFound_ = false;
};

}  // namespace

std::unique_ptr<TSearchCatalogue> OpenEngineCatalogue(const TCatalogueOpenArgs& args,
                                                      std::function<void(std::string_view)> log,
                                                      TTableOpening opening, TSearchRoad road) {
  return std::make_unique<TEngineCatalogue>(args, std::move(log), opening, road);
}

}  // namespace search
