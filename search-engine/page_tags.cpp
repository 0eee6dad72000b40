/*
 * Turns the tags of the keyword search, text search and hits pages into HTML from one TPageData.
 * The constructor gives each page its fixed text and a tag callback, and LoadTemplateFiles then
 * runs over the three pages with the template folder. When a page meets a tag, its callback logs
 * it and passes it in upper case to WriteTag, which appends the tag's text to the output or clears
 * handled for a tag that page does not have. The text page answers one tag itself and leaves the
 * others to the keyword page's callback.
 */
#include "search-engine/page_tags.h"

#include <algorithm>

#include "base/text.h"
#include "platform/web/escaping.h"
#include "platform/web/html_controls.h"
#include "search-engine/page_templates.h"

namespace search {
namespace {

constexpr std::string_view kBreakSpace = "<BR>&nbsp;\r\n";

// Each part of a tag's text goes on a line of its own.
void AddLine(std::string& text, std::string_view line) {
  text += line;
  text += "\r\n";
}

// The value comes back without quotes, so each caller writes them around it.
std::string Attribute(std::string_view value) { return web::EscapeHtml(value); }

}  // namespace

// The first link that is set wins: the alias's own, then the settings' page, then this program.
// With program name "find" and alias "my pics" the last case gives "find?DBName=" and the encoded
// alias. The result is not yet escaped for HTML; ExtraLink does that.
std::string NewKeywordSearchLink(const TPageData& data) {
  if (!data.AliasKeywordLink.empty()) return data.AliasKeywordLink;
  if (!data.Settings.KeywordSearchPage.empty()) return data.Settings.KeywordSearchPage;
  if (data.Alias.empty()) return data.ProgramFileName;
  return data.ProgramFileName + "?DBName=" + web::UrlEncodeComponent(data.Alias);
}

std::string NewDescSearchLink(const TPageData& data) {
  if (!data.AliasDescriptionLink.empty()) return data.AliasDescriptionLink;
  if (!data.Settings.DescriptionSearchPage.empty()) return data.Settings.DescriptionSearchPage;
  // The mode variable always takes the "?", so the alias can only follow with "&", unlike in the
  // keyword link.
  std::string link = data.ProgramFileName + "?mode=description";
  if (!data.Alias.empty()) link += "&DBName=" + web::UrlEncodeComponent(data.Alias);
  return link;
}

TSearchPages::TSearchPages(TPageData& data, std::function<void(std::string_view)> log)
    : data_(data), log_(std::move(log)) {
  HttpKSearchPage.SetFixedText(KSearchPageText());
  HttpDSearchPage.SetFixedText(DSearchPageText());
  HttpHitsPage.SetFixedText(HitsPageText());
  HttpJava.SetFixedText(JavaScriptText());
  // The callbacks hold this, so the object must stay at its address for as long as its pages can
  // be asked for text.
  HttpKSearchPage.OnHttpEntry = [this](const std::string& tag, std::string& output, bool& handled) {
    HttpKSearchPageHttpEntry(tag, output, handled);
  };
  HttpDSearchPage.OnHttpEntry = [this](const std::string& tag, std::string& output, bool& handled) {
    HttpDSearchPageHttpEntry(tag, output, handled);
  };
  HttpHitsPage.OnHttpEntry = [this](const std::string& tag, std::string& output, bool& handled) {
    HttpHitsPageHttpEntry(tag, output, handled);
  };
}

void TSearchPages::LoadTemplateFiles(const std::string& folder) {
  // An empty folder stays empty, so the bare file names are used; "/" in its place would point at
  // the root. "tpl" becomes "tpl/", and "tpl/" is kept.
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  LoadTemplateFile(base + std::string(kKSearchFileName), HttpKSearchPage);
  LoadTemplateFile(base + std::string(kDSearchFileName), HttpDSearchPage);
  LoadTemplateFile(base + std::string(kHitsPageFileName), HttpHitsPage);
}

void TSearchPages::HttpKSearchPageHttpEntry(const std::string& tag, std::string& output, bool& handled) {
  Log("HttpKSearchPageHttpEntry start: " + tag);
  WriteTag(base::AsciiUpperCase(tag), true, output, handled);
  Log("HttpKSearchPageHttpEntry end: " + tag);
}

void TSearchPages::HttpDSearchPageHttpEntry(const std::string& tag, std::string& output, bool& handled) {
  Log("HttpDSearchPageHttpEntry start: " + tag);
  // The text page sends its own search kind; every other tag is the keyword
  // page's.
  const std::string upper = base::AsciiUpperCase(tag);
  if (upper == "SEARCH_BUTTONS") {
    output += SearchButtons("searchdescription");
  } else {
    // The tag goes on as it was written, since the keyword callback does its own upper-casing. Its
    // start and end log lines therefore appear nested between this callback's two.
    HttpKSearchPageHttpEntry(tag, output, handled);
  }
  Log("HttpDSearchPageHttpEntry end: " + tag);
}

void TSearchPages::HttpHitsPageHttpEntry(const std::string& tag, std::string& output, bool& handled) {
  Log("HttpHitsPageHttpEntry start: " + tag);
  WriteTag(base::AsciiUpperCase(tag), false, output, handled);
  Log("HttpHitsPageHttpEntry end: " + tag);
}

// Expects the tag in upper case, as the comparisons are exact. searchPage tells the two search
// pages from the hits page, and a tag of the other kind falls through to the last branch. handled
// is only ever cleared here, never set, so for a tag that is written the caller's starting value
// stands.
void TSearchPages::WriteTag(const std::string& tag, bool searchPage, std::string& output, bool& handled) const {
  if (tag == "DEFAULT_COLOURS") {
    output += DefaultColours(searchPage);
  } else if (tag == "BANNER_CODE") {
    output += BannerCode();
  } else if (tag == "HEADING_TEXT") {
    output += HeadingText();
  } else if (tag == "EXTRA_LINK") {
    output += ExtraLink(searchPage);
  } else if (searchPage && tag == "WARNING_MESSAGES") {
    output += WarningMessages();
  } else if (searchPage && tag == "KEYWORDS") {
    // Appends straight to the output instead of returning text, which spares a copy of a long
    // list.
    Keywords(output);
  } else if (searchPage && tag == "MAX_SELECTION") {
    output += MaxSelection(handled);
  } else if (searchPage && tag == "SEARCH_BUTTONS") {
    output += SearchButtons("search");
  } else if (!searchPage && tag == "JAVA_CODE") {
    // Methods above 2 always get the script, method 2 only with useJavascript on, and lower ones
    // never.
    const auto method = data_.Settings.ImageDisplayMethod;
    if (method > 2 || (method == 2 && data_.Settings.useJavascript)) output += HttpJava.Text();
  } else if (!searchPage && tag == "SEARCH_DESCRIPTION") {
    output += SearchDescription();
  } else if (!searchPage && tag == "IMAGE_HITS") {
    if (data_.Total > 0) output += data_.Hits;
  } else if (!searchPage && tag == "NAVIGATION") {
    output += data_.Navigation;
  } else {
    handled = false;
  }
}

std::string TSearchPages::DefaultColours(bool searchPage) const {
  const catalogue::SearchSettings& s = data_.Settings;
  // The active link colour follows the visited colour on the search pages and the plain link
  // colour on the hits page.
  const std::string& active = searchPage ? s.VisitedLinksColour : s.LinksColour;
  return "TEXT=\"" + Attribute(s.BodyTextColour) + "\" BGCOLOR=\"" + Attribute(s.BackgroundColour) + "\" LINK=\"" +
         Attribute(s.LinksColour) + "\" VLINK=\"" + Attribute(s.VisitedLinksColour) + "\" ALINK=\"" +
         Attribute(active) + "\"";
}

std::string TSearchPages::BannerCode() const {
  std::string text = "<!-- Lumora image search v2.0 - " + std::string(kMakerSiteUrl) + " -->\r\n";
  // The operator's own markup from the settings file, as written there.
  if (!data_.Settings.BannerCode.empty()) text += data_.Settings.BannerCode;
  return text;
}

std::string TSearchPages::HeadingText() const {
  return data_.Settings.CustomHeading.empty() ? std::string("Lumora") : web::EscapeHtml(data_.Settings.CustomHeading);
}

std::string TSearchPages::ExtraLink(bool searchPage) const {
  const catalogue::SearchSettings& s = data_.Settings;
  std::string text;
  if (!searchPage && s.DisplaySearchReturnLink) {
    AddLine(text, "<BR><B>New Search: <A HREF=\"" + Attribute(NewKeywordSearchLink(data_)) +
                      "\">Keywords</A>, <A HREF=\"" + Attribute(NewDescSearchLink(data_)) + "\">Text</A></B>");
    text += kBreakSpace;
  }
  // The custom link needs both its address and its text; with either one empty it is left out.
  if (!s.CustomLink.empty() && !s.CustomLinkText.empty()) {
    AddLine(text, "<BR><A HREF=\"" + Attribute(s.CustomLink) + "\"><CENTER><B>" + web::EscapeHtml(s.CustomLinkText) +
                      "</B><CENTER></A>");
    text += kBreakSpace;
  }
  if (s.TaviroLink) {
    AddLine(text, "<CENTER><B><A HREF=\"" + std::string(kMakerSiteUrl) + "\">Image search by " +
                      std::string(kMakerName) + "</A></B></CENTER>");
    text += kBreakSpace;
  }
  return text;
}

std::string TSearchPages::WarningMessages() const {
  std::string databaseErrors;
  // Each error is escaped before joining, so the <BR> between two errors stays markup.
  for (const std::string& error : data_.DatabaseErrors) {
    if (!databaseErrors.empty()) databaseErrors += "<BR>";
    databaseErrors += web::EscapeHtml(error);
  }
  std::string text;
  for (const std::string* message : {&databaseErrors, &data_.Warning}) {
    if (message->empty()) continue;
    // The address comparison tells the two messages apart: the database errors are escaped
    // already, and a second pass would show their <BR> as text.
    const std::string escaped = message == &databaseErrors ? *message : web::EscapeHtml(*message);
    AddLine(text, "<CENTER><HR WIDTH=\"98%\"></CENTER>");
    text += kBreakSpace;
    AddLine(text, "<CENTER><FONT SIZE=+1><FONT COLOR=\"" + Attribute(data_.Settings.LinksColour) + "\"><B>" + escaped +
                      "</B></FONT></FONT></CENTER></CENTER>");
    text += kBreakSpace;
  }
  return text;
}

void TSearchPages::Keywords(std::string& output) const {
  static constexpr std::string_view kNoDatabase = "Error encountered accessing your database!";
  // The list is most of its page: room is left for the rest of the page.
  static constexpr std::size_t kRestOfPage = 8192;
  if (!data_.FilesTableOpen) {
    output += kNoDatabase;
    return;
  }
  // Marks where the list starts, so that a failure halfway drops the partial list and leaves only
  // the error text after what was there before.
  const std::size_t mark = output.size();
  try {
    if (data_.KeywordNamesRead) {
      web::AppendMultiSelectHtml(output, "Keywords", 14, *data_.KeywordNamesRead, kRestOfPage);
      return;
    }
    // Without a names callback the list is simply empty, not an error.
    const std::vector<std::string> names = data_.KeywordNames ? data_.KeywordNames() : std::vector<std::string>{};
    web::AppendMultiSelectHtml(output, "Keywords", 14, names, kRestOfPage);
  } catch (const std::exception& error) {
    Log(std::string("Keyword list failed: ") + error.what());
    output.resize(mark);
    output += kNoDatabase;
  }
}

std::string TSearchPages::MaxSelection(bool& handled) const {
  const std::int32_t most = data_.Settings.MaxSelection;
  // Up to 50 the tag is reported as not handled. From 51 to 99 it counts as handled but adds no
  // option. A limit of 300 offers 100 and 250; 998 offers 100, 250 and 500; 999 adds All.
  if (most <= 50) {
    handled = false;
    return {};
  }
  std::string text;
  if (most >= 100) text += "<OPTION>100</OPTION>";
  if (most >= 250) text += "<OPTION>250</OPTION>";
  if (most >= 500) text += "<OPTION>500</OPTION>";
  if (most > 998) text += "<OPTION>All</OPTION>";
  return text;
}

// postaction is written as given, so it must be a plain word like the two literals passed in this
// file; the alias is escaped.
std::string TSearchPages::SearchButtons(std::string_view postaction) const {
  std::string text;
  if (!data_.Alias.empty()) text += "<INPUT type=\"hidden\" name=\"DBName\" value=\"" + Attribute(data_.Alias) + "\">";
  text += "<INPUT type=\"hidden\" name=\"postaction\" value=\"" + std::string(postaction) + "\">";
  text += "<INPUT TYPE=\"SUBMIT\" NAME=\"submit\" VALUE=\"  Search !  \">&nbsp;<INPUT TYPE=\"RESET\" NAME=\"reset\"  "
          "VALUE=\"Clear\">";
  return text;
}

std::string TSearchPages::SearchDescription() const {
  if (data_.RowsWalked <= 0) return "Your search failed to return any hits.";
  if (data_.NoRowReached) return "There are no remaining images for the current search.";
  // CurrentPos counts from 0 and the text from 1: position 20 with 40 rows walked reads "21 to
  // 40". A position past the end, say 50, is held at 39 and reads "40 to 40". The first return
  // ensures at least one row, without which the upper bound would fall below 0.
  const std::int64_t first = std::clamp<std::int64_t>(data_.CurrentPos, 0, data_.RowsWalked - 1);
  return "Your search returned " + std::to_string(data_.Total) + " hits.  Displaying images " +
         std::to_string(first + 1) + " to " + std::to_string(data_.RowsWalked) + ".";
}

}  // namespace search
