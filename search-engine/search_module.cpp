#include "search-engine/search_module.h"

#include <cstring>
#include <exception>

#include "base/text.h"
#include "catalogue/routines.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"
#include "search-engine/engine_routines.h"

namespace search {
namespace {
constexpr std::size_t kSearchHeapBytes = std::size_t(768) << 10;
// Room on a page of hits for the tags' texts other than the hits and the
// navigation (colours, banner, heading, counts).
constexpr std::size_t kHitsPageTagBytes = 4096;

// Whether the program can write a new file in a folder (stored text): a
// file is made there and removed again. Asking the permission bits would
// be wrong for a read-only mount, an access list or a process running as
// root.
bool FolderTakesNewFiles(const std::string& folder, std::string& reason) {
  const std::string native = plat::ToNativePath(folder.empty() ? std::string(".") : folder);
  plat::UniqueFile probe;
  if (!plat::CreateUniqueFile(native, ".lumorafind-write-check-", "", probe, 3)) {
    reason = std::strerror(plat::GetLastOSError());
    return false;
  }
  probe.file.Reset();
  plat::RemoveFileName(probe.path);
  return true;
}

bool NativeFileExists(const std::string& path) { return catalogue::FileExistsQuiet(plat::ToNativePath(path)); }
}  // namespace

THitsContext TSearchDataModule::HitsContext(int thumbStyle) const {
  THitsContext context{&data_.Settings, paths_, data_.Alias, thumbStyle, thumbnails_, NativeFileExists};
  context.CanWriteIn = CanWriteIn;
  context.FailedBefore = ThumbnailFailedBefore;
  context.RememberFailure = RememberThumbnailFailure;
  context.Log = log_;
  return context;
}

TSearchDataModule::TSearchDataModule(std::string programFolder, TCatalogueOpener opener,
                                     TThumbnailMaker thumbnails, std::function<void(std::string_view)> log)
    : programFolder_(std::move(programFolder)),
      opener_(std::move(opener)),
      thumbnails_(std::move(thumbnails)),
      log_(std::move(log)),
      pages_(data_, log_),
      paths_(programFolder_, "") {
  CanWriteIn = FolderTakesNewFiles;
  data_.Settings = catalogue::DefaultSettings(catalogue::SettingsReader::kSearchEngine);
}

void TSearchDataModule::Attach(web::TGeneralHttpEngine& engine) {
  engine.OnFirstExecRequest = [this](web::TGeneralHttpEngine& e) { GeneralHttpEngine1FirstExecRequest(e); };
  engine.OnExecRequest = [this](web::TGeneralHttpEngine& e) { GeneralHttpEngine1ExecRequest(e); };
  engine.OnLastExecRequest = [this](web::TGeneralHttpEngine& e) { GeneralHttpEngine1LastExecRequest(e); };
}

void TSearchDataModule::GeneralHttpEngine1FirstExecRequest(web::TGeneralHttpEngine& engine) {
  const std::string folder = ReadEngineSettings(programFolder_, engine.RequestVariable("DBName"), data_, log_);
  engine.SetLogEnabled(data_.Settings.Logging);
  paths_.SetWildCardValue(data_.Settings.WildCardValue);
  if (data_.Settings.CheckHTMLFiles) pages_.LoadTemplateFiles(programFolder_);
  Log("Settings Read");
  OpenDB(engine, SlashesToBackslashes(folder));
}

// The folders are kept in the engine's stored form; the log names them as
// the system's own paths.
void TSearchDataModule::OpenDB(web::TGeneralHttpEngine& engine, std::string folder) {
  data_.DatabaseErrors.clear();
  data_.FilesTableOpen = false;
  Log("Opening DB: " + plat::WindowsPathToPosix(folder));
  try {
    folder = paths_.GetTruePath(folder);
    if (folder.empty()) folder = catalogue::AddSlash(programFolder_) + "DB\\";
    folder = catalogue::AddSlash(folder);
    std::string privateFolder;
    const std::string& temp = data_.Settings.TempPath;
    if (base::SameTextIgnoringCase(temp, "DB")) {
      privateFolder = folder;
    } else if (!temp.empty()) {
      privateFolder = paths_.GetTruePath(SlashesToBackslashes(temp));
    } else {
      privateFolder = catalogue::GetTempDir();
    }
    engine.TempPath = plat::ToNativePath(privateFolder);
    Log("Temp Folder: " + plat::WindowsPathToPosix(privateFolder));
    Log("Load Database: " + plat::WindowsPathToPosix(folder));
    if (!opener_) throw std::runtime_error("no catalogue opener");
    catalogue_ = opener_(
        TCatalogueOpenArgs{folder, privateFolder, engine.TempPath, data_.Settings.DatabasePassword, paths_});
    Log("LoadDatabase end");
    if (!catalogue_ || !catalogue_->FilesTableOpen()) {
      throw std::runtime_error("Error Encountered opening the database, " + plat::WindowsPathToPosix(folder));
    }
    data_.FilesTableOpen = true;
    data_.KeywordNames = [this] { return catalogue_->KeywordNames(); };
  } catch (const std::exception& error) {
    catalogue_.reset();
    CatalogueFailed("Opening DB Error: ", error);
  }
  Log("Opening DB complete");
}

void TSearchDataModule::CatalogueFailed(const std::string& logPrefix, const std::exception& error) {
  const auto* unavailable = dynamic_cast<const ECatalogueUnavailable*>(&error);
  const bool passing = unavailable && unavailable->Passing;
  // The first failure puts the message up; a later one only says its cause.
  if (!catalogueFailed_) data_.DatabaseErrors.insert(data_.DatabaseErrors.begin(), std::string(kDatabaseErrorText));
  failurePasses_ = catalogueFailed_ ? failurePasses_ && passing : passing;
  catalogueFailed_ = true;
  data_.FilesTableOpen = false;
  Log(logPrefix + error.what());
}

void TSearchDataModule::AnswerDatabaseError(web::TGeneralHttpEngine& engine) const {
  web::THttpResponse& response = engine.Response();
  if (failurePasses_) {
    response.SetStatus(503, "Service Unavailable");
    response.AddHeader("Retry-After", std::to_string(kRetryAfterSeconds));
  } else {
    response.SetStatus(500, "Internal Server Error");
  }
}

void TSearchDataModule::GeneralHttpEngine1LastExecRequest(web::TGeneralHttpEngine&) {
  Log("LastExecRequest start");
  try {
    // Closing the result's query removes the file its rows may have spilled to.
    result_.reset();
  } catch (...) {
    // Closing may fail on a damaged catalogue; the process ends anyway.
  }
  // The catalogue's tables were only read: they stay open until the module
  // goes or the process ends, which lets go of their files and locks at
  // once, instead of being closed one by one before the page goes out.
  Log("LastExecRequest end");
}

void TSearchDataModule::GeneralHttpEngine1ExecRequest(web::TGeneralHttpEngine& engine) {
  AnswerRequest(engine);
  // Whatever page went out over a catalogue that could not be read says so
  // in its status too: a visitor and an uptime monitor can tell it from
  // a page of no hits.
  if (catalogueFailed_) AnswerDatabaseError(engine);
}

void TSearchDataModule::AnswerRequest(web::TGeneralHttpEngine& engine) {
  Log("ExecRequest Commencement");
  data_.ProgramFileName = engine.ExecutableName();
  TRequestSettings settings;
  settings.DebugMode = data_.Settings.DebugMode;
  settings.MaxSelection = data_.Settings.MaxSelection;
  settings.RedisplaySearchIfNoSelection = data_.Settings.RedisplaySearchIfNoSelection;
  TSearchRequest request = ReadSearchRequest(
      [&engine](std::string_view name, std::string_view def) { return engine.RequestVariable(name, def); },
      settings);
  if (!request.Warning.empty()) data_.Warning = request.Warning;
  if (request.SearchFieldRefused) Log("Refused search field: " + request.SearchField);
  if (request.KeywordListRefused) Log("Refused keyword list");

  switch (request.Action) {
    case TRequestAction::kKeywordPage:
    case TRequestAction::kKeywordPageSilent:
      ReadKeywordList();
      engine.PutTemplate(pages_.HttpKSearchPage);
      break;
    case TRequestAction::kTextPage:
    case TRequestAction::kTextPageSilent:
      engine.PutTemplate(pages_.HttpDSearchPage);
      break;
    case TRequestAction::kSearch:
      break;
  }
  Log("Mode=" + std::to_string(request.ModeNumber));
  if (request.Action == TRequestAction::kKeywordPageSilent || request.Action == TRequestAction::kTextPageSilent) {
    RunSilentQuery(request);
    return;
  }
  if (request.Action != TRequestAction::kSearch) {
    Log("ExecRequest Ended");
    return;
  }
  RunSearch(engine, request);
}

void TSearchDataModule::ReadKeywordList() {
  if (!catalogue_ || !data_.FilesTableOpen) return;
  // The list's reads and its page take and free buffers of some hundred KB,
  // as a search does.
  plat::KeepLargeBlocksInHeap(kSearchHeapBytes);
  try {
    data_.KeywordNamesRead = std::make_shared<const web::TTextList>(catalogue_->KeywordList());
  } catch (const std::exception& error) {
    // Reported as a catalogue that cannot be opened is: the message at the
    // top of the page, the list's own text in place of the list.
    CatalogueFailed("Keyword list failed: ", error);
  }
}

void TSearchDataModule::RunSilentQuery(const TSearchRequest& request) {
  if (!catalogue_) return;
  try {
    lastSql_ = SilentQuerySQL(data_.Settings.DebugMode);
    sqlRun_ = true;
    TSearchStatement silent;
    silent.Sql = lastSql_;
    result_ = catalogue_->OpenSearch(silent);
    if (result_ && result_->RecordCount() > 0) {
      THitsBuilder builder(HitsContext(request.ThumbStyle));
      builder.BuildHitsTable(*result_, 0, request.PageSize);
    }
  } catch (const std::exception& error) {
    Log(std::string("Silent query failed: ") + error.what());
  }
}

void TSearchDataModule::RunSearch(web::TGeneralHttpEngine& engine, TSearchRequest& request) {
  // A search takes and frees buffers of some hundred KB (file reads, its
  // result table): kept in the heap, one taken again reuses pages already
  // touched. They are not made present ahead: a search touches only part of
  // them, and a page made present costs about what its fault would.
  plat::KeepLargeBlocksInHeap(kSearchHeapBytes);
  std::vector<std::int32_t> ids = request.KeywordIDs;
  const bool keywordKind = request.Kind == skAnyKeyword || request.Kind == skAllKeywords;
  data_.CurrentPos = request.CurrentPos;
  data_.Total = 0;
  data_.RowsWalked = 0;
  data_.NoRowReached = true;
  data_.Hits.clear();
  result_.reset();
  std::shared_ptr<void> hold;
  try {
    // No catalogue, no statement: the search page says why instead of
    // showing no hits.
    if (!catalogue_) throw ECatalogueUnavailable("the catalogue is not open", failurePasses_);
    if (!request.Again && keywordKind) {
      for (const std::string& name : request.KeywordNames) {
        const std::int32_t id = catalogue_->KeywordToKeywordID(name);
        if (id >= 0) ids.push_back(id);
      }
    }
    if (keywordKind && ids.empty()) {
      // No keyword to look for: nothing can match, and no statement runs.
      Log("No keyword IDs: no hits");
    } else {
      // Only the rows up to the end of the page are read, and one more to know
      // whether a next page exists; the hits are counted apart.
      const TSearchStatement statement =
          SearchPageStatement(request.Kind, ids, request.SearchText, request.SearchColumn, request.MatchCase,
                              request.FileTypes, request.SearchOrder, request.CurrentPos, request.PageSize);
      lastSql_ = statement.Sql;
      sqlRun_ = true;
      Log("Search SQL= " + statement.Sql);
      try {
        // Writers wait until the page's rows are read: the count and the rows
        // then tell of the same files.
        hold = catalogue_->HoldReading(statement);
        result_ = catalogue_->OpenSearch(statement);
        data_.Total = result_ ? result_->RecordCount() : 0;
      } catch (const ECatalogueUnavailable&) {
        throw;
      } catch (const std::exception& error) {
        Log(std::string("Search failed: ") + error.what());
        throw;
      }
    }
  } catch (const ECatalogueUnavailable& error) {
    if (catalogue_ || !catalogueFailed_) CatalogueFailed("Search failed: ", error);
    result_.reset();
    engine.PutTemplate(request.Kind == skText ? pages_.HttpDSearchPage : pages_.HttpKSearchPage);
    Log("ExecRequest Ended");
    return;
  }
  Log("Image Total: " + std::to_string(data_.Total));
  bool atEnd = true;
  if (data_.Total > 0 && result_) {
    THitsBuilder builder(HitsContext(request.ThumbStyle));
    data_.Hits = builder.BuildHitsTable(*result_, request.CurrentPos, request.PageSize);
    data_.RowsWalked = builder.RowsWalked();
    data_.NoRowReached = builder.NoRowReached();
    atEnd = result_->Eof();
  }
  hold.reset();
  TNavigationInput nav;
  nav.Request = &request;
  nav.KeywordIDs = ids;
  nav.Alias = data_.Alias;
  nav.ProgramFileName = data_.ProgramFileName;
  nav.AtEnd = atEnd;
  data_.Navigation = BuildNavigation(nav);
  // The page is made once at its full size: the hits table is most of it.
  pages_.HttpHitsPage.TagBytes = data_.Hits.size() + data_.Navigation.size() + kHitsPageTagBytes;
  engine.PutTemplate(pages_.HttpHitsPage);
  Log("Putting Httphitspage");
  Log("ExecRequest Ended");
}

}  // namespace search
