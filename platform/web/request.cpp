/*
 * Turns the environment and input of a CGI request into variables that can be asked for by name.
 * Read drives the work: it copies the listed meta-variables into server_, settles the method,
 * bounds the query string, lets ReadBody fetch a POST body, splits body and query into variables_
 * and last brings the values to Windows-1252. The first broken rule ends Read with a refusal. The
 * lookups answer from what the last Read left in the two lists.
 */
#include "platform/web/request.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "platform/os/paths.h"
#include "platform/os/process_io.h"
#include "platform/web/escaping.h"

namespace web {
namespace {

// The meta-variables the layer keeps for its callers.
// Arrays, not pointers: the table needs no relocation at start-up.
constexpr char kServerVariables[][16] = {
    "REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE",  "CONTENT_LENGTH", "SCRIPT_NAME",
    "PATH_INFO",      "SERVER_NAME",  "SERVER_PORT",   "SERVER_PROTOCOL", "REMOTE_ADDR",
    "REMOTE_HOST",    "HTTPS",        "HTTP_USER_AGENT", "HTTP_REFERER"};

TRequestRefusal Refuse(int status, std::string reason, std::string detail) {
  return TRequestRefusal{status, std::move(reason), std::move(detail)};
}

// The media type of a CONTENT_TYPE value: before any ';', trimmed, lower case.
std::string MediaType(std::string_view contentType) {
  return base::AsciiLowerCase(base::TrimSpaceAndControls(contentType.substr(0, contentType.find(';'))));
}

// CONTENT_LENGTH: decimal digits only; nothing when it is not such a number
// or does not fit.
std::optional<std::int64_t> ParseLength(std::string_view text) {
  // Eighteen digits stay below the 64-bit maximum of about 9.2e18, so the loop cannot overflow.
  // Leading zeros count towards the eighteen.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

TCgiSource TCgiSource::Process() {
  TCgiSource source;
  source.Environment = [](const std::string& name) { return plat::EnvironmentVariable(name); };
  source.ReadInput = [](void* buffer, std::int64_t count) { return plat::ReadStandardInput(buffer, count); };
  return source;
}

// Appends to pairs and leaves there what it found before returning false, so the caller must clear
// them on failure. Empty text is valid and adds nothing.
bool THttpRequest::ParseUrlEncoded(std::string_view text, std::size_t max_variables,
                                   std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t equals = item.find('=');
    // The text is split before it is decoded, so an encoded %26 or %3D stays inside its value.
    // Only the first '=' divides: "a=b=c" gives "a" and "b=c", and "flag" alone gives an empty
    // value.
    std::string name = UrlDecode(item.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : UrlDecode(item.substr(equals + 1));
    // Tested after decoding, since a NUL arrives as %00. It refuses the whole text even when the
    // item has no name.
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return false;
    if (name.empty()) continue;
    // Counts what pairs already holds, so body and query share one limit.
    if (pairs.size() >= max_variables) return false;
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

std::string THttpRequest::ValueToWindows1252(std::string_view value) {
  // Plain ASCII reads the same in both encodings and needs no conversion.
  if (std::none_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::string(value);
  }
  std::string result;
  result.reserve(value.size());
  std::string one;
  std::size_t at = 0;
  while (at < value.size()) {
    // One character: a byte and the continuation bytes after it.
    std::size_t end = at + 1;
    while (end < value.size() && end - at < 4 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) ++end;
    const std::string_view character = value.substr(at, end - at);
    at = end;
    // The size test matters: 'A' followed by a stray byte 0x80 forms a two-byte group, which must
    // go to the converter instead of losing its second byte here.
    if (static_cast<unsigned char>(character.front()) < 0x80 && character.size() == 1) {
      result += character.front();
    } else if (plat::Utf8ToCp1252(character, one)) {
      result += one;
    } else if (one == character) {
      // Not UTF-8: the value is Windows-1252 already.
      return std::string(value);
    } else {
      // Valid UTF-8 that Windows-1252 cannot spell.
      result += '\x1A';
    }
  }
  return result;
}

std::optional<TRequestRefusal> THttpRequest::Read(const TCgiSource& source, const TRequestLimits& limits) {
  server_.clear();
  variables_.clear();
  for (std::string_view name : kServerVariables) {
    std::optional<std::string> value = source.Environment ? source.Environment(std::string(name)) : std::nullopt;
    if (value) server_.emplace_back(std::string(name), std::move(*value));
  }

  // A program started by hand has no method: it answers as to a GET.
  const std::string method = ServerVariable("REQUEST_METHOD");
  if (method.empty() || method == "GET") {
    method_ = TRequestMethod::Get;
  } else if (method == "HEAD") {
    // Uptime monitors ask with HEAD: the same answer as a GET, without its page.
    method_ = TRequestMethod::Head;
  } else if (method == "POST") {
    method_ = TRequestMethod::Post;
  } else {
    return Refuse(405, "Method Not Allowed", "request method refused: " + OneLine(method.substr(0, 32)));
  }

  const std::string query = ServerVariable("QUERY_STRING");
  // Checked ahead of ReadBody, so an overlong query is refused before any input is read.
  if (query.size() > limits.MaxQueryString) {
    return Refuse(414, "URI Too Long", "query string of " + std::to_string(query.size()) + " bytes");
  }
  std::string body;
  if (method_ == TRequestMethod::Post) {
    if (auto refusal = ReadBody(source, limits, body)) return refusal;
  }
  // Body variables come first, so a form's own fields lead their names.
  if (!ParseUrlEncoded(body, limits.MaxVariables, variables_) ||
      !ParseUrlEncoded(query, limits.MaxVariables, variables_)) {
    // Drops the pairs parsed before the failure, so a refused request shows no variables.
    variables_.clear();
    return Refuse(400, "Bad Request", "binary or too many request variables");
  }
  // Must follow the decoding: only then do %C3%A9 stand as the two bytes of one character. Each
  // value is judged by itself; names stay as decoded.
  for (auto& [name, value] : variables_) value = ValueToWindows1252(value);
  return std::nullopt;
}

std::optional<TRequestRefusal> THttpRequest::ReadBody(const TCgiSource& source, const TRequestLimits& limits,
                                                      std::string& body) const {
  const std::string lengthText = ServerVariable("CONTENT_LENGTH");
  std::int64_t length = 0;
  if (!lengthText.empty()) {
    const std::optional<std::int64_t> parsed = ParseLength(lengthText);
    if (!parsed) return Refuse(400, "Bad Request", "CONTENT_LENGTH is not a length");
    length = *parsed;
  }
  // The bound comes before the resize below, so a declared length cannot claim more memory than
  // the limit.
  if (length > limits.MaxContentLength) {
    return Refuse(413, "Content Too Large", "request body of " + std::to_string(length) + " bytes");
  }
  const std::string type = MediaType(ServerVariable("CONTENT_TYPE"));
  // A missing type passes as a form. A wrong type is refused even when the length is zero.
  if (!type.empty() && type != "application/x-www-form-urlencoded") {
    return Refuse(415, "Unsupported Media Type", "request body of type " + OneLine(type.substr(0, 64)));
  }
  if (length == 0) return std::nullopt;
  body.resize(static_cast<std::size_t>(length));
  // Without a reader the count is -1, which never equals the length, so the request is refused
  // like one cut short.
  const std::int64_t got = source.ReadInput ? source.ReadInput(body.data(), length) : -1;
  if (got != length) {
    body.clear();
    return Refuse(400, "Bad Request", "request body shorter than CONTENT_LENGTH");
  }
  return std::nullopt;
}

std::string THttpRequest::Variable(std::string_view name, std::string_view default_value) const {
  std::string joined;
  bool first = true;
  bool anyText = false;
  for (const auto& [key, value] : variables_) {
    if (!base::SameTextIgnoringCase(key, name)) continue;
    // The flag is needed because joined may still be empty after a first value: "x=&x=b" gives CR
    // LF and then "b".
    if (!first) joined += "\r\n";
    joined += value;
    first = false;
    anyText = anyText || !value.empty();
  }
  // The default also replaces a variable that was sent with nothing but empty values.
  if (!anyText) return std::string(default_value);
  return joined;
}

std::vector<std::string> THttpRequest::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : variables_) {
    if (base::SameTextIgnoringCase(key, name)) values.push_back(value);
  }
  return values;
}

// Names match exactly here, unlike request variables. An unset variable and an empty one both give
// empty text.
std::string THttpRequest::ServerVariable(std::string_view name) const {
  for (const auto& [key, value] : server_) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace web
