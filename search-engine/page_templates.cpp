/*
 * Assembles the three built-in pages and the hits page's script from shared pieces of markup, and
 * lets a file on disk take a page's place. Each page is an ordered array of pieces that is
 * measured, then copied into a constant character array of exactly that size; the accessor
 * functions return views of those arrays. Since the pieces are shared, an edit to one changes each
 * page that lists it, and a piece may open an element that a later one closes. LoadTemplateFile
 * works apart from this: it cuts a file into lines and hands them to a filter.
 */
#include "search-engine/page_templates.h"

#include <array>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace search {
namespace {

// Raw texts are written with LF; pages go out with CR LF line ends. The
// built-in pages are joined and converted when the program is compiled, so a
// request copies the one text it serves instead of building all of them.
template <std::size_t Parts>
constexpr std::size_t CrLfSize(const std::array<std::string_view, Parts>& parts) {
  // Must count just as JoinWithCrLf writes: "a\nb" gives 4, for a, CR, LF and b. The pieces must
  // hold bare LF, since a CR already there would be kept and a second one put before the LF.
  std::size_t size = 0;
  for (std::string_view part : parts)
    for (char c : part) size += c == '\n' ? 2 : 1;
  return size;
}

// Size has to be CrLfSize of the same parts. A smaller one writes past the array, which stops the
// compilation; a larger one compiles but leaves zero bytes at the end of the page.
template <std::size_t Size, std::size_t Parts>
consteval std::array<char, Size> JoinWithCrLf(const std::array<std::string_view, Parts>& parts) {
  std::array<char, Size> text{};
  std::size_t at = 0;
  for (std::string_view part : parts) {
    for (char c : part) {
      if (c == '\n') text[at++] = '\r';
      text[at++] = c;
    }
  }
  return text;
}

// The arrays have no terminating zero, so the length travels in the view. The view owns nothing:
// pass only arrays that outlive it, as the namespace-level constants do.
template <std::size_t Size>
std::string_view View(const std::array<char, Size>& text) {
  return {text.data(), Size};
}

constexpr std::string_view kStyle = R"(<STYLE TYPE="text/css">
<!--
body { font-family: Arial; font-size: 10pt }
.bodybold { font-family: Arial; font-size: 11pt; font-weight: bold }
table { border: 1px solid #9CAEC6 }
td { border: 1px solid #9CAEC6; font-family: Arial; font-size: 10pt }
.titles { font-family: Arial, Helvetica; font-size: 26px; font-weight: bold }
hr { border: 1px solid #9CAEC6; color: #FFFFFF; background-color: #FFFFFF; height: 1px }
.tablenoborder { border: none }
.thumbnail { border: 1px solid #808080 }
-->
</STYLE>
)";

// Leaves HEAD open; each page's list adds its title and styles before the piece that closes it.
constexpr std::string_view kHeadStart = R"(<HTML>
<HEAD>
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=iso-8859-1">
<META NAME="GENERATOR" CONTENT="Lumora">
<META NAME="Author" CONTENT="Taviro">
)";

constexpr std::string_view kBodyStart = R"(<BODY %DEFAULT_COLOURS%>
%BANNER_CODE%
)";

constexpr std::string_view kBodyEnd = R"(<CENTER><HR WIDTH="98%"></CENTER>
<CENTER><FONT SIZE=-2>Image search by Lumora, from Taviro - <A HREF="https://www.taviro.example/">www.taviro.example</A></FONT></CENTER>
</BODY>
</HTML>
)";

// The head of a search page up to its description, and from there on.
constexpr std::string_view kSearchHeadVersion = "<META NAME=\"Version\" CONTENT=\"8.0.3410\">\n<META NAME=\"Description\" CONTENT=\"";
// Starts by closing the CONTENT quote that kSearchHeadVersion leaves open, so the description
// placed between the two must not hold a double quote.
constexpr std::string_view kSearchHeadEnd =
    "\">\n<META NAME=\"Keywords\" CONTENT=\"image search, catalogue, keywords, thumbnails\">\n"
    "<TITLE>%HEADING_TEXT%</TITLE>\n";

// The three lists both search pages end their options with, around the name
// of the video files.
constexpr std::string_view kOtherListsStart = R"(<BR><B>Other:</B><BR>
File Types: <SELECT NAME="filetypes">
<OPTION VALUE="0" SELECTED>All Types</OPTION>
<OPTION VALUE="1">Images</OPTION>
<OPTION VALUE="3">)";
// Closes the option kOtherListsStart left open. The file type sent is the VALUE, which doesn't
// follow the display order (0, 1, 3, 4, 2, 5). The hit counts have no VALUE, so a browser sends
// their text, such as 50.
constexpr std::string_view kOtherListsEnd = R"(</OPTION>
<OPTION VALUE="4">Sound Files</OPTION>
<OPTION VALUE="2">Text Files</OPTION>
<OPTION VALUE="5">Other Files</OPTION>
</SELECT><BR>
Display: <SELECT NAME="thumbstyle">
<OPTION VALUE="0">Multiple columns of thumbnails (no descriptions)</OPTION>
<OPTION VALUE="1" SELECTED>Single column of thumbnails and descriptions</OPTION>
<OPTION VALUE="2">Single column of descriptions (no thumbnails)</OPTION>
</SELECT><BR>
Number of hits per page: <SELECT NAME="maxhits">
<OPTION>10</OPTION>
<OPTION>25</OPTION>
<OPTION SELECTED>50</OPTION>
%MAX_SELECTION%
</SELECT>
)";

// Closes the cell, row, table, centring and form opened in each search page's own piece. The
// buttons' tag has to stay before the end of the form to belong to it.
constexpr std::string_view kFormEnd = R"(</TD>
</TR>
</TABLE>
<BR>
%SEARCH_BUTTONS%
</CENTER>
</FORM>
%EXTRA_LINK%
)";

// The stated count must match the list: a piece too many fails to compile, but one too few
// silently becomes an empty piece.
constexpr std::array<std::string_view, 13> kKSearchParts = {
    kHeadStart, kSearchHeadVersion, "Keyword search of the image catalogue", kSearchHeadEnd, kStyle, "</HEAD>\n",
    kBodyStart,
    R"(<CENTER><SPAN CLASS="titles">%HEADING_TEXT%</SPAN></CENTER>
<FORM METHOD="POST" ACTION="%EXECUTABLE_PATH%">
%WARNING_MESSAGES%
<CENTER>
<TABLE BORDER CELLPADDING="5" COLS=2>
<TR>
<TD VALIGN=TOP><SPAN CLASS="bodybold">Select the keywords for your search:</SPAN><BR>
%KEYWORDS%
</TD>
<TD VALIGN=TOP><SPAN CLASS="bodybold">Options:</SPAN><BR>
<B>Search Type:</B><BR>
<INPUT TYPE="RADIO" NAME="searchtype" VALUE="anyselect" CHECKED> Show files with any of the selected keywords<BR>
<INPUT TYPE="RADIO" NAME="searchtype" VALUE="allselect"> Show files with all of the selected keywords<BR>
<INPUT TYPE="RADIO" NAME="searchtype" VALUE="allfiles"> Show all available files<BR>
<BR><B>Search Order:</B><BR>
<INPUT TYPE="RADIO" NAME="searchorder" VALUE="relevancy" CHECKED> Sort by Relevancy<BR>
<INPUT TYPE="RADIO" NAME="searchorder" VALUE="alphabetical"> Sort Alphabetically<BR>
<INPUT TYPE="RADIO" NAME="searchorder" VALUE="date"> Sort by Date<BR>
)",
    kOtherListsStart, "Videos", kOtherListsEnd, kFormEnd, kBodyEnd};
constexpr auto kKSearchPage = JoinWithCrLf<CrLfSize(kKSearchParts)>(kKSearchParts);

// Differs from the keyword page in its description, its form fields and the name of the video
// option. A browser sends matchcase only when the box is ticked.
constexpr std::array<std::string_view, 13> kDSearchParts = {
    kHeadStart, kSearchHeadVersion, "Text search of the image catalogue", kSearchHeadEnd, kStyle, "</HEAD>\n",
    kBodyStart,
    R"(<CENTER><SPAN CLASS="titles">%HEADING_TEXT%</SPAN></CENTER>
<FORM METHOD="POST" ACTION="%EXECUTABLE_PATH%">
%WARNING_MESSAGES%
<CENTER>
<TABLE BORDER CELLPADDING="8" COLS=2>
<TR>
<TD VALIGN=TOP><SPAN CLASS="bodybold">Specify the text to search for:</SPAN><BR>
Search Field: <SELECT NAME="searchfield">
<OPTION SELECTED>Description</OPTION>
<OPTION>Filename</OPTION>
</SELECT><BR>
For Text: <INPUT TYPE="TEXT" NAME="searchtext" SIZE="30" MAXLENGTH="250"><BR>
</TD>
<TD VALIGN=TOP><SPAN CLASS="bodybold">Options:</SPAN><BR>
<INPUT TYPE="CHECKBOX" NAME="matchcase" VALUE="TRUE"> Match Case<BR>
)",
    kOtherListsStart, "Video Files", kOtherListsEnd, kFormEnd, kBodyEnd};
constexpr auto kDSearchPage = JoinWithCrLf<CrLfSize(kDSearchParts)>(kDSearchParts);

// Has no form; the script's tag stands in the head, before the body that holds the hits.
constexpr std::array<std::string_view, 7> kHitsParts = {
    kHeadStart, "<TITLE>%HEADING_TEXT% - Image Hits</TITLE>\n%JAVA_CODE%\n", kStyle, "</HEAD>\n", kBodyStart,
    R"(<CENTER><SPAN CLASS="titles">%HEADING_TEXT%</SPAN></CENTER>
<HR WIDTH="100%">
<BR><B>%SEARCH_DESCRIPTION%</B>
<BR>
<BR>
<CENTER>%IMAGE_HITS%</CENTER>
%NAVIGATION%
<CENTER>%EXTRA_LINK%</CENTER>
)",
    kBodyEnd};
constexpr auto kHitsPage = JoinWithCrLf<CrLfSize(kHitsParts)>(kHitsParts);

// An array of one piece, so that the script gets its line ends from the same conversion as the
// pages.
constexpr std::array<std::string_view, 1> kJavaScriptParts = {R"(<SCRIPT LANGUAGE="JavaScript">
<!--
function openWin(url, name) {
  window.open(url, name, "resizable=yes,scrollbars=yes");
}
// -->
</SCRIPT>
)"};
constexpr auto kJavaScript = JoinWithCrLf<CrLfSize(kJavaScriptParts)>(kJavaScriptParts);

}  // namespace

std::string_view KSearchPageText() { return View(kKSearchPage); }

std::string_view DSearchPageText() { return View(kDSearchPage); }

std::string_view HitsPageText() { return View(kHitsPage); }

std::string_view JavaScriptText() { return View(kJavaScript); }

// The filter is touched only after every check has passed, so on false it still holds the text it
// had.
bool LoadTemplateFile(const std::string& path, web::THttpMemoFilter& filter) {
  std::string text;
  if (plat::ReadSmallFile(plat::ToNativePath(path), kMaxTemplateFileSize, text) != 0) return false;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Blank lines in the middle are kept, but a line end at the very end of the file adds no empty
  // line. "a\r\nb" gives "a" and, starting from position 3, "b".
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the LF of a CR LF pair so that it counts as one line end; a lone CR or a lone LF
    // ends a line too.
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  // Six lines are the least accepted, blank ones included, so an empty or nearly empty file can't
  // replace a page.
  if (lines.size() <= 5) return false;
  filter.SetLines(lines);
  return true;
}

}  // namespace search
