// CGI requests and page templates: any query string and body are read (or
// refused) without a crash, every variable found decodes to no NUL byte, a
// value written through the escapes cannot leave its place, and any text
// expands as a template with every tag answered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/escaping.h"
#include "platform/web/memo_filter.h"
#include "platform/web/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string query(input.substr(0, split));
  const std::string body = split == std::string_view::npos ? std::string() : std::string(input.substr(split + 1));

  web::TCgiSource source;
  source.Environment = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "REQUEST_METHOD") return std::string(body.empty() ? "GET" : "POST");
    if (name == "QUERY_STRING") return query;
    if (name == "CONTENT_LENGTH") return std::to_string(body.size());
    if (name == "CONTENT_TYPE") return std::string("application/x-www-form-urlencoded");
    return std::nullopt;
  };
  std::size_t used = 0;
  source.ReadInput = [&](void* buffer, std::int64_t count) -> std::int64_t {
    const std::size_t n = std::min<std::size_t>(std::size_t(count), body.size() - used);
    std::memcpy(buffer, body.data() + used, n);
    used += n;
    return std::int64_t(n);
  };
  web::TRequestLimits limits;
  limits.MaxContentLength = 4096;
  web::THttpRequest request;
  if (!request.Read(source, limits)) {
    for (const auto& [name, value] : request.Variables()) {
      if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) std::abort();
      const std::string html = web::EscapeHtml(value);
      if (html.find_first_of("<>\"'") != std::string::npos) std::abort();
      const std::string url = web::UrlEncodeComponent(value);
      if (web::UrlDecode(url) != value) std::abort();
    }
  }

  const web::TTagHandler echo = [](const std::string& tag, std::string& output, bool&) { output += "%" + tag + "%"; };
  (void)web::ExpandTags(input, echo);
  return 0;
}
