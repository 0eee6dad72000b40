// The tags of the search engine's pages: what each writes, from the values
// the request code puts into a TPageData before the page goes out.
//
// Every value is escaped for the place it is written to (element text,
// attribute, link); the request code hands values over as they are stored
// or were received. Exceptions, written as they stand because they are
// markup by nature: the operator's BannerCode, and the hits table and the
// navigation fragment, which their builders escape themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/engine_settings.h"
#include "catalogue/settings_file.h"
#include "platform/web/html_controls.h"
#include "platform/web/http_engine.h"
#include "platform/web/memo_filter.h"

namespace search {

using catalogue::kNoSettingsWarning;
using catalogue::ReadEngineSettings;
using catalogue::StripLeadingBackslash;
using catalogue::TEnginePaths;

// What the tags print, filled by the request code; the settings, the alias
// and its links, and the warning from the settings file.
struct TPageData : catalogue::TEngineSettings {
  // The program's file name on the server (the last step of its address).
  std::string ProgramFileName;

  // Messages for the top of the search pages (with the warning): the
  // database errors, newest first, shown separated by line breaks.
  std::vector<std::string> DatabaseErrors;

  // Whether the catalogue's files table is open, and the keyword names for
  // the list: as read before the page went out, else asked only when the
  // list is written.
  bool FilesTableOpen = false;
  std::shared_ptr<const web::TTextList> KeywordNamesRead;
  std::function<std::vector<std::string>()> KeywordNames;

  // The search's counts: the query's total, the rows walked, whether no row
  // of the page was reached, and the page's first row.
  std::int64_t Total = 0;
  std::int64_t RowsWalked = 0;
  bool NoRowReached = true;
  std::int64_t CurrentPos = 0;

  // Fragments built by the hits code.
  std::string Hits;
  std::string Navigation;
};

// The links of the hits page's "New Search" line.
std::string NewKeywordSearchLink(const TPageData& data);
std::string NewDescSearchLink(const TPageData& data);

// The three page templates with their tag handlers.
class TSearchPages {
 public:
  explicit TSearchPages(TPageData& data, std::function<void(std::string_view)> log = {});

  web::THttpMemoFilter HttpKSearchPage;
  web::THttpMemoFilter HttpDSearchPage;
  web::THttpMemoFilter HttpHitsPage;
  web::THttpMemoFilter HttpJava;

  // Replaces the built-in templates by "KSearch.htm", "DSearch.htm" and
  // "HitsPage.htm" from the folder (Linux path) where they are usable.
  void LoadTemplateFiles(const std::string& folder);

  void HttpKSearchPageHttpEntry(const std::string& tag, std::string& output, bool& handled);
  void HttpDSearchPageHttpEntry(const std::string& tag, std::string& output, bool& handled);
  void HttpHitsPageHttpEntry(const std::string& tag, std::string& output, bool& handled);

  // One tag of the search pages (search page true) or of the hits page.
  void WriteTag(const std::string& upperTag, bool searchPage, std::string& output, bool& handled) const;

 private:
  std::string DefaultColours(bool searchPage) const;
  std::string BannerCode() const;
  std::string HeadingText() const;
  std::string ExtraLink(bool searchPage) const;
  std::string WarningMessages() const;
  // Appends the keyword list, or the text that stands for it.
  void Keywords(std::string& output) const;
  std::string MaxSelection(bool& handled) const;
  std::string SearchButtons(std::string_view postaction) const;
  std::string SearchDescription() const;
  void Log(const std::string& text) const {
    if (log_) log_(text);
  }

  TPageData& data_;
  std::function<void(std::string_view)> log_;
};

}  // namespace search
