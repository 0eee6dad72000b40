#include "search-engine/page_templates.h"

#include <vector>

#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace search {
namespace {

// Raw texts are written with LF; pages go out with CR LF line ends.
std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, lf));
    out.append("\r\n");
    text.remove_prefix(lf + 1);
  }
  return out;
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

std::string SearchHead(std::string_view description) {
  return std::string(kHeadStart) + "<META NAME=\"Version\" CONTENT=\"8.0.3410\">\n" +
         "<META NAME=\"Description\" CONTENT=\"" + std::string(description) + "\">\n" +
         "<META NAME=\"Keywords\" CONTENT=\"image search, catalogue, keywords, thumbnails\">\n" +
         "<TITLE>%HEADING_TEXT%</TITLE>\n" + std::string(kStyle) + "</HEAD>\n";
}

// The three lists both search pages end their options with.
std::string OtherLists(std::string_view videos) {
  return R"(<BR><B>Other:</B><BR>
File Types: <SELECT NAME="filetypes">
<OPTION VALUE="0" SELECTED>All Types</OPTION>
<OPTION VALUE="1">Images</OPTION>
<OPTION VALUE="3">)" + std::string(videos) + R"(</OPTION>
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
}

constexpr std::string_view kFormEnd = R"(</TD>
</TR>
</TABLE>
<BR>
%SEARCH_BUTTONS%
</CENTER>
</FORM>
%EXTRA_LINK%
)";

std::string BuildKSearchPage() {
  return WithCrLf(SearchHead("Keyword search of the image catalogue") + std::string(kBodyStart) +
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
)" + OtherLists("Videos") + std::string(kFormEnd) + std::string(kBodyEnd));
}

std::string BuildDSearchPage() {
  return WithCrLf(SearchHead("Text search of the image catalogue") + std::string(kBodyStart) +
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
)" + OtherLists("Video Files") + std::string(kFormEnd) + std::string(kBodyEnd));
}

std::string BuildHitsPage() {
  return WithCrLf(std::string(kHeadStart) + "<TITLE>%HEADING_TEXT% - Image Hits</TITLE>\n%JAVA_CODE%\n" +
                  std::string(kStyle) + "</HEAD>\n" + std::string(kBodyStart) +
                  R"(<CENTER><SPAN CLASS="titles">%HEADING_TEXT%</SPAN></CENTER>
<HR WIDTH="100%">
<BR><B>%SEARCH_DESCRIPTION%</B>
<BR>
<BR>
<CENTER>%IMAGE_HITS%</CENTER>
%NAVIGATION%
<CENTER>%EXTRA_LINK%</CENTER>
)" + std::string(kBodyEnd));
}

}  // namespace

const std::string& KSearchPageText() {
  static const std::string text = BuildKSearchPage();
  return text;
}

const std::string& DSearchPageText() {
  static const std::string text = BuildDSearchPage();
  return text;
}

const std::string& HitsPageText() {
  static const std::string text = BuildHitsPage();
  return text;
}

const std::string& JavaScriptText() {
  static const std::string text = WithCrLf(R"(<SCRIPT LANGUAGE="JavaScript">
<!--
function openWin(url, name) {
  window.open(url, name, "resizable=yes,scrollbars=yes");
}
// -->
</SCRIPT>
)");
  return text;
}

bool LoadTemplateFile(const std::string& path, web::THttpMemoFilter& filter) {
  std::string text;
  if (plat::ReadSmallFile(plat::ToNativePath(path), kMaxTemplateFileSize, text) != 0) return false;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  if (lines.size() <= 5) return false;
  filter.SetLines(lines);
  return true;
}

}  // namespace search
