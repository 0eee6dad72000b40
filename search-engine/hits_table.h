// The hits table of one page of a search result, the links that open a hit
// and its thumbnail, and the previous/next links, built over plain rows.
//
// Every value from the catalogue or the request is escaped for the place it
// goes: names, dates and descriptions as element text, file references
// percent-encoded as a URL path and then escaped as an attribute, script
// arguments as JavaScript strings, and the paging links' variables through
// web::BuildQueryString. A link whose text would start a script or data URL
// is made relative instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/settings_file.h"
#include "search-engine/page_tags.h"
#include "search-engine/search_request.h"

namespace search {

// One row of the result as the hits table needs it.
struct THitRow {
  std::string Path;  // the folder text of the hit's PathID
  std::string FileName;
  std::string FileDateText;
  std::string Description;
};

// A result walked from its first row.
class TResultRows {
 public:
  virtual ~TResultRows() = default;
  virtual bool Eof() = 0;
  virtual THitRow Row() = 0;
  virtual void Next() = 0;
  // Next() up to n times, stopping at the end: the rows walked (the step
  // that reached the end counts). A result that can skips without reading.
  virtual std::int64_t Skip(std::int64_t n) {
    std::int64_t walked = 0;
    for (; walked < n && !Eof(); ++walked) Next();
    return walked;
  }
};

// Rows held in memory (tests, and results read up front).
class TVectorRows : public TResultRows {
 public:
  explicit TVectorRows(std::vector<THitRow> rows) : rows_(std::move(rows)) {}
  bool Eof() override { return index_ >= rows_.size(); }
  THitRow Row() override { return rows_[index_]; }
  void Next() override { ++index_; }

 private:
  std::vector<THitRow> rows_;
  std::size_t index_ = 0;
};

// At most this many thumbnails are made in one request.
inline constexpr int kMaxThumbnailsPerRequest = 60;

// File classes of the display program.
int FileTypeOfName(std::string_view name);
std::string PopupWindowName(std::string_view link);
bool CheckSupportedImageformat(std::string_view name, bool onlyJpegAndGif);
// With OnlyJPEGandGIF on, a picture hit a browser cannot show (any picture
// but JPEG, GIF, PNG and BMP) is left out of the page; other files stay.
bool LeftOutByImageFormat(std::string_view name, const catalogue::SearchSettings& settings);
std::string FileNameWithoutExt(std::string_view path);
// A file link's path as the web server holds it: UTF-8 names,
// percent-encoded (web::UrlEncodePath).
std::string UrlEncodePath(std::string_view text);

struct THitsContext {
  const catalogue::SearchSettings* Settings = nullptr;
  TEnginePaths Paths;
  std::string Alias;
  int ThumbStyle = 1;
  // Makes a missing thumbnail (source, destination: stored text); when it
  // returns false, reason says why. Optional.
  std::function<bool(const std::string& source, const std::string& destination, std::string& reason)>
      CreateThumbnail;
  // Whether a stored path names an existing file.
  std::function<bool(const std::string& path)> FileExists;
  // Whether a new file can be written in a folder (stored text); when not,
  // reason says why. Asked before a thumbnail is made, so a folder the
  // program cannot write costs no decode. Optional.
  std::function<bool(const std::string& folder, std::string& reason)> CanWriteIn;
  // The request's log. Optional.
  std::function<void(std::string_view text)> Log;
  // The pictures whose thumbnail could not be made (TThumbnailFailures),
  // by their path as CreateThumbnail takes it: FailedBefore asks before a
  // thumbnail is made, and a picture that failed and has not changed since
  // gets the default thumbnail at no decoding cost; RememberFailure notes a
  // failure, true when it was not noted before (it is logged then). Optional.
  std::function<bool(const std::string& picture)> FailedBefore;
  std::function<bool(const std::string& picture)> RememberFailure;
};

class THitsBuilder {
 public:
  explicit THitsBuilder(THitsContext context) : c_(std::move(context)) {}

  // Walks the rows up to the end of the page; returns the table.
  std::string BuildHitsTable(TResultRows& rows, std::int64_t currentPos, std::int64_t pageSize);

  std::int64_t RowsWalked() const { return rowsWalked_; }
  bool NoRowReached() const { return noRowReached_; }
  int ThumbnailsMade() const { return thumbnailsMade_; }

  void AddHitCells(std::string& out, const std::string& folder, const std::string& name, const THitRow& row);
  std::string getthumbname(const std::string& full);
  // The HREF value with its quotes, escaped for the attribute.
  std::string BuildFileLink(const std::string& full) const;

 private:
  bool ShowDate() const { return c_.Settings->ShowFileDate && c_.ThumbStyle > 0; }
  bool ShowNameLink() const { return c_.Settings->ShowFilename || c_.ThumbStyle == 2; }
  int HitsPerRow() const { return c_.ThumbStyle == 0 ? c_.Settings->ColCount : 1; }

  // The default thumbnail in place of one that cannot be made; the log
  // line, when given, is written once per request.
  std::string DefaultThumbnail(std::string_view onceLine);
  bool ThumbnailFolderWritable(const std::string& target);
  // Logs a picture whose thumbnail could not be made, once while it stays
  // as it is.
  void ThumbnailFailed(const std::string& picture, std::string_view reason);

  THitsContext c_;
  // Thumbnail folders asked about in this request, and whether they take a file.
  std::map<std::string, bool> writableFolders_;
  bool helperMissing_ = false;
  bool refusalLogged_ = false;
  std::int64_t rowsWalked_ = 0;
  bool noRowReached_ = true;
  int hitsInRow_ = 0;
  int thumbnailsMade_ = 0;
};

// The previous/next links (`httpNavigation`).
struct TNavigationInput {
  const TSearchRequest* Request = nullptr;
  std::vector<std::int32_t> KeywordIDs;
  std::string Alias;
  std::string ProgramFileName;
  bool AtEnd = true;  // no row left after the page
};
std::string BuildNavigation(const TNavigationInput& input);

}  // namespace search
