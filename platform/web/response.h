// The buffered page of one request: nothing reaches the client until the
// engine sends the whole page once, with its CGI header lines.
//
// Every page is "text/html; charset=iso-8859-1". A page other than 200 OK
// carries a "Status:" line (RFC 3875 6.3.3). Header values never hold line
// breaks, so nothing written here can add a header line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

inline constexpr std::string_view kHtmlContentType = "text/html; charset=iso-8859-1";

class THttpResponse {
 public:
  void Write(std::string_view text) { content_ += text; }
  void Write(const char* text) { Write(std::string_view(text)); }
  // A whole page is taken over rather than copied.
  void Write(std::string&& text) {
    if (content_.empty())
      content_ = std::move(text);
    else
      content_ += text;
  }
  const std::string& Content() const { return content_; }
  void Clear();

  void SetStatus(int status, std::string_view reason);
  int Status() const { return status_; }
  // An extra header line; CR, LF and control bytes of both parts become blanks.
  void AddHeader(std::string_view name, std::string_view value);

  // The header lines and the empty line after them: the answer to a HEAD
  // request, whose status and headers are those of the GET.
  std::string HeaderText() const { return HeaderLines(); }
  // The CGI response: header lines, an empty line, the page.
  std::string Serialize() const;
  // The same, for the response's last use: the page is taken out of the
  // response rather than copied.
  std::string TakeSerialized();

 private:
  std::string HeaderLines() const;

  std::string content_;
  int status_ = 200;
  std::string reason_ = "OK";
  std::vector<std::pair<std::string, std::string>> headers_;
};

// A generic page for a status: the status text and one plain sentence,
// nothing from the request (details go to the log).
std::string ErrorPageHtml(int status, std::string_view reason);

}  // namespace web
