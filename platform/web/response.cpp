#include "platform/web/response.h"

#include "platform/web/escaping.h"

namespace web {

void THttpResponse::Clear() {
  content_.clear();
  status_ = 200;
  reason_ = "OK";
  headers_.clear();
}

void THttpResponse::SetStatus(int status, std::string_view reason) {
  status_ = status;
  reason_ = OneLine(reason);
}

void THttpResponse::AddHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(OneLine(name), OneLine(value));
}

std::string THttpResponse::HeaderLines() const {
  std::string out = "Content-Type: " + std::string(kHtmlContentType) + "\r\n";
  if (status_ != 200) out += "Status: " + std::to_string(status_) + " " + reason_ + "\r\n";
  for (const auto& [name, value] : headers_) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

std::string THttpResponse::Serialize() const {
  std::string out = HeaderLines();
  out.reserve(out.size() + content_.size());
  out += content_;
  return out;
}

std::string THttpResponse::TakeSerialized() {
  // The header goes in front of the page in the page's own buffer, which
  // usually has the room: a long page is not copied into fresh memory.
  content_.insert(0, HeaderLines());
  std::string out = std::move(content_);
  content_.clear();
  return out;
}

std::string ErrorPageHtml(int status, std::string_view reason) {
  const std::string title = std::to_string(status) + " " + EscapeHtml(reason);
  return "<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>\r\n<BODY><H1>" + title +
         "</H1>\r\n<P>The request could not be answered. Please try again later.</P></BODY></HTML>\r\n";
}

}  // namespace web
