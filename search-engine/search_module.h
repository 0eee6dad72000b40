// TSearchDataModule: the search engine's request handling on one web
// engine: the first request reads the settings and opens the catalogue, the
// request answers with a search page or a page of hits, the last request
// closes the catalogue.
//
// The catalogue is reached through TSearchCatalogue, so the handling runs
// the same over the engine's database and over a test's rows. Failures are
// logged in full; pages show only fixed texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/web/html_controls.h"
#include "platform/web/http_engine.h"
#include "search-engine/hits_table.h"
#include "search-engine/page_tags.h"
#include "search-engine/search_request.h"
#include "search-engine/search_statements.h"

namespace search {

class TSearchResult : public TResultRows {
 public:
  virtual std::int64_t RecordCount() = 0;
};

// A catalogue that could not be read: missing, damaged or refused, or held
// up for a moment only (Passing: a writer switching it, a table locked by
// another program). The message is for the log.
class ECatalogueUnavailable : public std::runtime_error {
 public:
  ECatalogueUnavailable(const std::string& detail, bool passing) : std::runtime_error(detail), Passing(passing) {}
  bool Passing;
};

// Each call may throw ECatalogueUnavailable; other exceptions are failures
// of the request itself (a statement the engine refuses).
class TSearchCatalogue {
 public:
  virtual ~TSearchCatalogue() = default;
  virtual bool FilesTableOpen() = 0;
  virtual std::vector<std::string> KeywordNames() = 0;
  // The same names in one buffer: the keyword form's list of thousands.
  virtual web::TTextList KeywordList() { return web::TTextList(KeywordNames()); }
  // The keyword's ID (names compared without case), -1 when absent.
  virtual std::int32_t KeywordToKeywordID(const std::string& name) = 0;
  // Runs one SELECT with its parameters.
  virtual std::unique_ptr<TSearchResult> OpenSearch(const TSearchStatement& statement) = 0;
  // While the returned hold lives, no writer commits to the tables the
  // statement reads: the count and the rows of its page come from one
  // committed state. A catalogue that does not change may return none.
  virtual std::shared_ptr<void> HoldReading(const TSearchStatement&) { return nullptr; }
};

struct TCatalogueOpenArgs {
  std::string Folder;         // stored text, with its trailing separator
  std::string PrivateFolder;  // stored text
  // PrivateFolder mapped at the file system, when the caller has done so.
  std::string NativePrivateFolder;
  std::string Password;
  TEnginePaths Paths;
};
using TCatalogueOpener = std::function<std::unique_ptr<TSearchCatalogue>(const TCatalogueOpenArgs&)>;
// Makes one thumbnail (source, destination: stored text); true when written,
// else reason says why.
using TThumbnailMaker =
    std::function<bool(const std::string& source, const std::string& destination, std::string& reason)>;

inline constexpr std::string_view kDatabaseErrorText = "Error Encountered opening the database.";
// How long a client is asked to wait when the catalogue is held up for a
// moment (a switch takes well under a second).
inline constexpr int kRetryAfterSeconds = 5;

class TSearchDataModule {
 public:
  TSearchDataModule(std::string programFolder, TCatalogueOpener opener, TThumbnailMaker thumbnails,
                    std::function<void(std::string_view)> log);

  // Binds the three request events of the engine.
  void Attach(web::TGeneralHttpEngine& engine);

  void GeneralHttpEngine1FirstExecRequest(web::TGeneralHttpEngine& engine);
  void GeneralHttpEngine1ExecRequest(web::TGeneralHttpEngine& engine);
  void GeneralHttpEngine1LastExecRequest(web::TGeneralHttpEngine& engine);

  TPageData& Data() { return data_; }
  TSearchPages& Pages() { return pages_; }
  const TEnginePaths& Paths() const { return paths_; }
  TSearchCatalogue* Catalogue() { return catalogue_.get(); }
  const std::string& LastSql() const { return lastSql_; }
  bool SqlRun() const { return sqlRun_; }

  // Whether a thumbnail can be written in a folder (THitsContext::CanWriteIn):
  // the file system's answer, unless a test over pictures that exist only
  // in its rows stands in for it.
  std::function<bool(const std::string& folder, std::string& reason)> CanWriteIn;
  // The memory of pictures whose thumbnail could not be made
  // (THitsContext::FailedBefore, RememberFailure). Optional.
  std::function<bool(const std::string& picture)> ThumbnailFailedBefore;
  std::function<bool(const std::string& picture)> RememberThumbnailFailure;

 private:
  void OpenDB(web::TGeneralHttpEngine& engine, std::string folder);
  void AnswerRequest(web::TGeneralHttpEngine& engine);
  // Notes a catalogue that could not be read: the message at the top of
  // the search pages, the keyword list's own text in place of the list, one
  // log line with the cause; the page then goes out as an error (see
  // AnswerDatabaseError). Only an ECatalogueUnavailable can pass.
  void CatalogueFailed(const std::string& logPrefix, const std::exception& error);
  // A page shown over a catalogue that could not be read is never a 200:
  // 503 with Retry-After when the cause passes, 500 otherwise.
  void AnswerDatabaseError(web::TGeneralHttpEngine& engine) const;
  void RunSearch(web::TGeneralHttpEngine& engine, TSearchRequest& request);
  void RunSilentQuery(const TSearchRequest& request);
  // Reads the keyword list before the keyword page is written: the tables
  // open when first read, and a keyword table that cannot be read is then
  // still reported at the top of the page.
  void ReadKeywordList();
  // The hits table's view of the settings, the paths, the thumbnail maker
  // and the file system.
  THitsContext HitsContext(int thumbStyle) const;
  void Log(std::string_view text) const {
    if (log_) log_(text);
  }

  std::string programFolder_;
  TCatalogueOpener opener_;
  TThumbnailMaker thumbnails_;
  std::function<void(std::string_view)> log_;
  TPageData data_;
  TSearchPages pages_;
  TEnginePaths paths_;
  std::unique_ptr<TSearchCatalogue> catalogue_;
  std::unique_ptr<TSearchResult> result_;
  std::string lastSql_;
  bool sqlRun_ = false;
  bool catalogueFailed_ = false;
  bool failurePasses_ = false;
};

}  // namespace search
