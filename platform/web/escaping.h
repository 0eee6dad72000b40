// Escaping for every context a page writes into, and the decoding of
// url-encoded request text. One home for these rules: the pages never build
// an escape of their own.
//
// Contract:
// - Texts are byte strings (Windows-1252, sent as iso-8859-1); bytes from 128
//   on pass through the HTML escapes unchanged and are percent-encoded or
//   \x-escaped in URLs and scripts.
// - EscapeHtml serves element text and quoted attribute values alike: it
//   replaces & < > " ' by entities, so a value can close neither an element
//   nor an attribute in either quote style.
// - UrlEncodeComponent percent-encodes every byte but the unreserved ones
//   (A-Z a-z 0-9 - . _ ~), so a value cannot add a variable, a fragment or a
//   path step to the link it is put into. The result needs no further HTML
//   escaping inside a quoted attribute.
// - EscapeJavaScriptString gives the body of a JavaScript string literal
//   (either quote) that may sit inside an HTML attribute or a script block:
//   every byte that is not a letter, a digit or one of " -_.,:/?=@~" becomes
//   \xHH, so no quote, backslash, '<', '&' or line break survives.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

std::string EscapeHtml(std::string_view text);
// EscapeHtml's text appended to out.
void AppendEscapedHtml(std::string& out, std::string_view text);
std::string UrlEncodeComponent(std::string_view text);
std::string EscapeJavaScriptString(std::string_view text);

// A link to a file (a relative path, a "file:///" or an "http://" address)
// made of stored path text: the Windows-1252 names become UTF-8, as the file
// system and the web server hold them (text that already is valid UTF-8 is
// kept), and every byte but the unreserved ones and "/:@!$()*,=" is
// percent-encoded (RFC 3986), so a name with blanks, quotes, '#', '%', '+',
// ';', '?' or '&' reaches the server as that name.
std::string UrlEncodePath(std::string_view storedText);

// "?" and name=value pairs joined by '&', every name and value
// percent-encoded (UrlEncodeComponent): the query string of a link that
// repeats a request. Written into an HREF it still goes through EscapeHtml
// (the '&' separators become "&amp;"). No pairs give "".
std::string BuildQueryString(const std::vector<std::pair<std::string, std::string>>& pairs);

// '+' as a blank and each %XX (either case of hex digits) as its byte; a '%'
// not followed by two hex digits stays as it is.
std::string UrlDecode(std::string_view text);

// The text with CR, LF and the other control bytes below 32 (TAB kept)
// and DEL replaced by blanks: for a value that goes into a header or a log
// line. AppendOneLine adds it to the end of `out`.
std::string OneLine(std::string_view text);
void AppendOneLine(std::string& out, std::string_view text);

}  // namespace web
