/*
 * Turns a search's rows into the HTML table of one result page, and builds the Previous/Next bar.
 * BuildHitsTable skips to the page and hands its rows to AddHitCells, which takes the link from
 * BuildFileLink and the picture from getthumbname; the latter may have a missing thumbnail made on
 * the spot through the callbacks in c_. Counters and flags in the builder carry over from row to
 * row: they place the table's row breaks, limit the thumbnails tried and keep log lines from
 * repeating. Errors in reading or writing a row are caught at that row, so the rest of the page
 * still appears.
 */
#include "search-engine/hits_table.h"

#include <algorithm>

#include "base/text.h"
#include "catalogue/routines.h"
#include "catalogue/thumbnail_naming.h"
#include "platform/os/paths.h"
#include "platform/web/escaping.h"
#include "search-engine/thumbnail_helper.h"

namespace search {
namespace {

// The room a page of hits takes at once: a row's cells are some 500 bytes
// with a thumbnail; a longer page grows from there.
constexpr std::int64_t kReservedRows = 200;
// A page of 20 rows reserves 12,800 bytes, and the cap of 200 rows keeps a huge page size from
// reserving more than 128,000.
constexpr std::size_t kRowBytes = 640;

std::string H(std::string_view text) { return web::EscapeHtml(text); }
std::string JS(std::string_view text) { return web::EscapeJavaScriptString(text); }

// A link that would run script or carry inline data when followed is made
// a relative path instead; file, web and relative links pass.
std::string SafeLink(std::string link) {
  static constexpr std::string_view kSchemes[] = {"javascript:", "vbscript:", "data:"};
  // The link's first visible bytes, lower case, as many as the longest scheme.
  char probe[11];
  // Blanks and control bytes are left out of the probe, because browsers ignore tabs and line
  // breaks inside a scheme: "Java", a tab, "Script:x" is probed as "javascript:" and gets "./" in
  // front. The probe's 11 bytes are the length of "javascript:", so a longer scheme in the list
  // would need a longer probe.
  std::size_t used = 0;
  for (std::size_t i = 0; i < link.size() && used < sizeof probe; ++i) {
    if (static_cast<unsigned char>(link[i]) > ' ') probe[used++] = base::AsciiLower(link[i]);
  }
  const std::string_view start(probe, used);
  for (std::string_view scheme : kSchemes) {
    if (start.substr(0, scheme.size()) == scheme) return "./" + link;
  }
  return link;
}

// The text escaped for HTML between double quotes, then `after`.
std::string QuotedHtml(std::string_view text, std::string_view after = {}) {
  // Only the text is escaped; `after` goes out as it is, behind the closing quote, so it must be
  // ready-made markup such as a further attribute.
  std::string out;
  out.reserve(text.size() + after.size() + 16);
  out += '"';
  web::AppendEscapedHtml(out, text);
  out += '"';
  out += after;
  return out;
}

// The file part of a path or link: after the last '\', '/' or ':'.
std::string_view FilePart(std::string_view path) {
  return path.substr(base::FileNameStart(path));
}

}  // namespace

// Gives 1 for an image, 2 for sound, 3 for film, 4 for text and -1 for anything else. Images are
// tested first, so an extension in both lists counts as an image. BuildFileLink passes classes 1
// to 3 on as the display program's type, so the numbers must stay as they are.
int FileTypeOfName(std::string_view name) {
  // Images are the formats whose records say the display program opens
  // them; the other classes are no image formats and have no record.
  static constexpr struct {
    int Class;
    std::string_view Masks;
  } kOtherClasses[] = {
      {2, "*.AIF;*.AIFC;*.AIFF;*.AU;*.MID;*.MIDI;*.MP3;*.MPA;*.RA;*.RMI;*.SND;*.WAV;*.WMA;"},
      {3, "*.ASF;*.AVI;*.IVF;*.M1V;*.MOV;*.MP2;*.MPV2;*.MPE;*.MPEG;*.MPG;*.QT;*.WM;*.WMV;"},
      {4, "*.TXT;*.HTM;*.HTML;*.XML;"},
  };
  if (catalogue::ExtInList(name, catalogue::ViewerImageMasks())) return 1;
  for (const auto& other : kOtherClasses)
    if (catalogue::ExtInList(name, other.Masks)) return other.Class;
  return -1;
}

// Keeps digits and lower-case letters of the file part and turns every other byte into '_':
// "pics/Red%20Car.jpg" gives "show_red_20car_jpg_window". The folder plays no part, so files of
// the same name in two folders share a window name.
std::string PopupWindowName(std::string_view link) {
  std::string name = "show_";
  for (char c : base::AsciiLowerCase(FilePart(link))) {
    name += ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) ? c : '_';
  }
  return name + "_window";
}

bool CheckSupportedImageformat(std::string_view name, bool onlyJpegAndGif) {
  const std::string list = onlyJpegAndGif ? catalogue::ViewerImageMasks() : catalogue::EngineImageMasks();
  const std::string_view file = FilePart(name);
  // The dot is looked for in the file part only, so a dot in a folder's name is not taken for an
  // extension.
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::AsciiUpperCase(file.substr(dot));
  if (list.find(ext) != std::string::npos) return true;
  // The second try compares just the dot and two letters: ".JPX" passes as ".JP" when the list
  // holds "*.JPG". Extensions shorter than two letters after the dot have had their only chance
  // above.
  return ext.size() > 3 && list.find(ext.substr(0, 3)) != std::string::npos;
}

// Leaves out only names the engine counts as images but the viewer's list does not, PNG excepted.
// A file that is no image at all is kept, even with the setting on.
bool LeftOutByImageFormat(std::string_view name, const catalogue::SearchSettings& settings) {
  if (!settings.OnlyJPEGandGIF || !CheckSupportedImageformat(name, false)) return false;
  if (CheckSupportedImageformat(name, true)) return false;
  return !catalogue::ExtInList(name, "*.PNG;");
}

std::string FileNameWithoutExt(std::string_view path) { return catalogue::FileNameNoExt(path); }

std::string UrlEncodePath(std::string_view text) { return web::UrlEncodePath(text); }

std::string THitsBuilder::BuildHitsTable(TResultRows& rows, std::int64_t currentPos, std::int64_t pageSize) {
  const catalogue::SearchSettings& s = *c_.Settings;
  std::string out;
  // Room for a page's rows at once, taken at its first row: grown step by
  // step, the table would be copied into fresh memory at each step. Pages
  // not written are never touched.
  const std::size_t pageBytes = std::size_t(std::clamp<std::int64_t>(pageSize, 0, kReservedRows)) * kRowBytes;
  if (s.VisibleBorder) {
    out += "<TABLE BORDER CELLPADDING=\"" + std::to_string(s.CellPadding) + "\">";
  } else {
    out += "<TABLE CELLPADDING=\"" + std::to_string(s.CellPadding) + "\" CLASS=\"tablenoborder\">";
  }
  const int perRow = HitsPerRow();
  hitsInRow_ = 0;
  // The rows above the page are only counted.
  rowsWalked_ = currentPos > 0 ? rows.Skip(currentPos) : 0;
  // Rows are counted from 0: position 40 with a page size of 20 covers rows 40 to 59. Rows left
  // out by format still use up their place, so such a page may show fewer than 20 hits, but the
  // next one starts at 60 all the same.
  while (!rows.Eof() && rowsWalked_ < currentPos + pageSize) {
    bool leftOut = false;
    if (s.OnlyJPEGandGIF && rowsWalked_ >= currentPos) {
      // A name that cannot be read leaves leftOut false; the row then goes on to the second try
      // block, where a failure is caught as well.
      try {
        leftOut = LeftOutByImageFormat(rows.Row().FileName, s);
      } catch (...) {
      }
    }
    if (rowsWalked_ >= currentPos && !leftOut) {
      try {
        if (out.capacity() < pageBytes) out.reserve(pageBytes);
        // With three hits to a row, the first opens the row and the third closes it and resets the
        // count. Below two, each hit gets a row of its own. AddHitCells raises hitsInRow_, so the
        // test at the end sees the hit just written.
        if (perRow < 2 || hitsInRow_ == 0) out += "<TR>";
        const THitRow row = rows.Row();
        AddHitCells(out, row.Path, row.FileName, row);
        if (perRow < 2 || hitsInRow_ >= perRow) {
          out += "</TR>";
          hitsInRow_ = 0;
        }
      } catch (...) {
        // One bad row costs its cells only.
      }
    }
    // Stands outside the try blocks so that failed and left-out rows count too; otherwise the page
    // would run past its last row.
    ++rowsWalked_;
    rows.Next();
  }
  out += "</TABLE>";
  return out;
}

void THitsBuilder::AddHitCells(std::string& out, const std::string& folder, const std::string& name,
                               const THitRow& row) {
  // Cleared before the check for empty names, so a row without a folder or name clears it too,
  // though it gets no cells.
  noRowReached_ = false;
  if (folder.empty() || name.empty()) return;
  const catalogue::SearchSettings& s = *c_.Settings;
  std::string cells;
  // Each piece goes straight onto the cells: a page has hundreds of them.
  auto add = [&cells](std::string_view text) { cells += text; };
  auto addHtml = [&cells](std::string_view text) { web::AppendEscapedHtml(cells, text); };
  try {
    const std::string full = c_.Paths.fixpath(folder, true) + name;
    ++hitsInRow_;
    const std::string label = s.AllowDescription ? FileNameWithoutExt(name) : name;
    // The link comes back already quoted and escaped, perhaps with a Target attribute behind it,
    // so it is put after HREF= without quotes or further escaping.
    const std::string link = BuildFileLink(full);
    cells.reserve(2 * link.size() + row.Description.size() + 256);
    auto addNameLink = [&] {
      add("<A HREF=");
      add(link);
      add(">");
      addHtml(label);
      add("</A>");
    };
    // Style 0 writes the picture cell alone, 1 the picture and the text cell, 2 and above the text
    // cell alone.
    if (c_.ThumbStyle < 2) {
      add(s.VisibleBorder ? "<TD ALIGN=CENTER>" : "<TD ALIGN=CENTER CLASS=\"tablenoborder\">");
      const std::string thumb = SafeLink(UrlEncodePath(c_.Paths.dogetfileref(getthumbname(full))));
      add("<A HREF=");
      add(link);
      add("><IMG class=\"thumbnail\" SRC=\"");
      addHtml(thumb);
      add("\" ALT=\"Click to display image\"></A>");
      // Only style 0 puts the name under the picture, as it has no text cell to hold one.
      if (s.ShowFilename && c_.ThumbStyle == 0) {
        add("<BR>");
        addNameLink();
      }
      add("</TD>");
    }
    if (c_.ThumbStyle > 0) {
      add(s.VisibleBorder ? "<TD>" : "<TD CLASS=\"tablenoborder\">");
      if (ShowNameLink()) {
        addNameLink();
        add("<BR>");
      }
      if (ShowDate()) {
        add("<FONT SIZE=-1>");
        addHtml(row.FileDateText);
        add("</FONT><BR>");
      }
      if (!row.Description.empty()) {
        add("<FONT SIZE=-1>");
        addHtml(row.Description);
        add("</FONT>");
      }
      add("</TD>");
    }
  } catch (...) {
    // The cells written so far stay.
  }
  out += cells;
}

// Returns the reference of the thumbnail, making the file first when the settings and callbacks
// allow it, or the settings' NonImageThumb. Once the request's limit is reached, the remaining
// references are returned without their files being made.
std::string THitsBuilder::getthumbname(const std::string& full) {
  if (full.empty()) return {};
  const catalogue::SearchSettings& s = *c_.Settings;
  const std::string reference =
      catalogue::ThumbnailPath(full, catalogue::NamingFromSettings(s, catalogue::EngineImageMasks()));
  if (reference.empty()) return s.NonImageThumb;
  if (s.AutoCreateThumbs && c_.CreateThumbnail && c_.FileExists) {
    try {
      const std::string target = c_.Paths.GetTruePath(reference);
      // A thumbnail that already exists skips this whole block, so it is shown even when the
      // helper is missing or its folder cannot be written.
      if (!c_.FileExists(target) && thumbnailsMade_ < kMaxThumbnailsPerRequest) {
        // Without the helper no thumbnail of this request can be made.
        if (helperMissing_) return DefaultThumbnail({});
        if (!ThumbnailFolderWritable(target)) return DefaultThumbnail({});
        const std::string picture = c_.Paths.GetTruePath(full);
        // One that failed before is not tried again until it changes.
        if (c_.FailedBefore && c_.FailedBefore(picture)) return s.NonImageThumb;
        // Counted before the call, so failed and throwing attempts use up the limit too.
        ++thumbnailsMade_;
        std::string reason;
        if (!c_.CreateThumbnail(picture, target, reason)) ThumbnailFailed(picture, reason);
      }
    } catch (const EThumbnailHelperMissing& error) {
      // Later rows see the flag and take the default picture without calling the helper, so this
      // line is logged once.
      helperMissing_ = true;
      return DefaultThumbnail(std::string("Thumbnail helper missing, default thumbnails shown: ") + error.what());
    } catch (const EThumbnailHelperFailed& error) {
      ThumbnailFailed(c_.Paths.GetTruePath(full), error.what());
      return s.NonImageThumb;
    } catch (...) {
      // A picture the component cannot read leaves its reference dangling.
    }
  }
  return reference;
}

void THitsBuilder::ThumbnailFailed(const std::string& picture, std::string_view reason) {
  // Runs before the check for a log, so the failure is remembered even when nothing is logged.
  if (c_.RememberFailure && !c_.RememberFailure(picture)) return;  // another request logged it
  if (!c_.Log) return;
  const std::string until = c_.RememberFailure ? ", not tried again until the picture changes" : "";
  c_.Log("Thumbnail not made" + until + ": " + plat::WindowsPathToPosix(picture) + ": " +
         std::string(reason.empty() ? std::string_view("no reason given") : reason));
}

std::string THitsBuilder::DefaultThumbnail(std::string_view onceLine) {
  if (!onceLine.empty() && c_.Log) c_.Log(onceLine);
  return c_.Settings->NonImageThumb;
}

bool THitsBuilder::ThumbnailFolderWritable(const std::string& target) {
  if (!c_.CanWriteIn) return true;
  const std::string folder = target.substr(0, base::FileNameStart(target));
  // Refusals are kept as well as permissions, so each folder is tested once however many pictures
  // it holds.
  const auto known = writableFolders_.find(folder);
  if (known != writableFolders_.end()) return known->second;
  std::string reason;
  const bool writable = c_.CanWriteIn(folder, reason);
  writableFolders_.emplace(folder, writable);
  if (!writable && !refusalLogged_) {
    // One line a request: a page of fifty pictures in a folder the web
    // server cannot write would otherwise log fifty.
    refusalLogged_ = true;
    if (c_.Log) c_.Log("Thumbnails not made, default thumbnails shown: cannot write in " + folder + ": " + reason);
  }
  return writable;
}

std::string THitsBuilder::BuildFileLink(const std::string& full) const {
  const catalogue::SearchSettings& s = *c_.Settings;
  int method = s.ImageDisplayMethod;
  bool script = s.useJavascript;
  const std::string reference = c_.Paths.dogetfileref(full);
  // Method 3 holds only while the reference is still the path itself; once dogetfileref has
  // changed it, the link opens through Target="_blank" without script.
  if (method > 2 && reference != full) {
    script = false;
    method = 2;
  }
  const int cls = s.UseLumorashowExe ? FileTypeOfName(full) : -1;
  std::string link;
  if (cls >= 1 && cls <= 3) {
    std::vector<std::pair<std::string, std::string>> pairs = {{"file", reference}, {"type", std::to_string(cls)}};
    if (!c_.Alias.empty()) pairs.emplace_back("DBName", c_.Alias);
    link = "lumorashow.exe" + web::BuildQueryString(pairs);
  } else {
    link = SafeLink(UrlEncodePath(reference));
  }
  // Escaped for the script string first and for HTML second, because the browser undoes the
  // attribute's escapes before it reads the script.
  if (method == 2 && script) {
    return QuotedHtml("javascript:openWin('" + JS(link) + "','" + JS(PopupWindowName(link)) + "');");
  }
  if (method == 2) return QuotedHtml(link, " Target=\"_blank\"");
  if (method == 3) return QuotedHtml("javascript:openWin('" + JS(link) + "','');");
  return QuotedHtml(link);
}

// Both links repeat the whole search with this page's own position and differ only in the
// direction: at position 40 each says currentpos=40. The request must not be null.
std::string BuildNavigation(const TNavigationInput& input) {
  const TSearchRequest& r = *input.Request;
  std::vector<std::pair<std::string, std::string>> q;
  const std::string pos = std::to_string(r.CurrentPos);
  if (r.Kind == skText) {
    q = {{"searchtext", r.SearchText}, {"postaction", "searchdescagain"}};
    if (!input.Alias.empty()) q.emplace_back("DBName", input.Alias);
    q.insert(q.end(), {{"searchfield", r.SearchColumn},
                       {"matchcase", r.MatchCase ? "TRUE" : "FALSE"},
                       {"filetypes", std::to_string(r.FileTypes)},
                       {"thumbstyle", std::to_string(r.ThumbStyle)},
                       {"maxhits", std::to_string(r.PageSize)},
                       {"currentpos", pos}});
  } else {
    q = {{"keywordlist", KeywordListText(input.KeywordIDs)}, {"postaction", "searchagain"}};
    if (!input.Alias.empty()) q.emplace_back("DBName", input.Alias);
    q.insert(q.end(), {{"searchtype", r.SearchType},
                       {"searchorder", r.SearchOrder},
                       {"filetypes", std::to_string(r.FileTypes)},
                       {"thumbstyle", std::to_string(r.ThumbStyle)},
                       {"maxhits", std::to_string(r.PageSize)},
                       {"currentpos", pos}});
  }
  const std::string base = UrlEncodePath(input.ProgramFileName) + web::BuildQueryString(q);
  const std::string size = std::to_string(r.PageSize);
  std::string out = "<CENTER><TABLE COLS=2 WIDTH=\"90%\" CLASS=\"tablenoborder\"><TR>";
  // The first page gets a blank cell instead of a link, which keeps the table at two columns.
  if (r.CurrentPos < 1) {
    out += "<TD CLASS=\"tablenoborder\">&nbsp;</TD>";
  } else {
    out += "<TD  CLASS=\"tablenoborder\"><A HREF=\"" + H(base + "&direction=previous") + "\">Previous " + size +
           " Hits</A></TD>";
  }
  if (input.AtEnd) {
    out += "<TD CLASS=\"tablenoborder\"><DIV ALIGN=right>&nbsp;</TD>";
  } else {
    // The direction joins a query that already has variables, hence the '&'; the finished address
    // is escaped for HTML as a whole.
    out += "<TD><DIV ALIGN=right><A HREF=\"" + H(base + "&direction=next") + "\">Next " + size +
           " Hits</A></DIV></TD>";
  }
  out += "</TR></TABLE></CENTER>";
  return out;
}

}  // namespace search
