// One CGI request (RFC 3875): its method, its server variables and its
// request variables from the query string and a url-encoded body.
//
// Contract:
// - Only GET, HEAD and POST are answered; HEAD is read as a GET (the engine
//   then sends the header lines alone). A POST body is read as exactly
//   CONTENT_LENGTH bytes of standard input, and only when it is within the
//   limit; anything else (another method, another body type, a body or
//   query string over its limit, a length that is not a number, a body
//   shorter than its length, a NUL byte in a name or value, too many
//   variables) is refused with the HTTP status to answer it with, and the
//   handlers never see it.
// - Variables are found by name without regard to ASCII case. Every value
//   given for one name is kept; a lookup joins them with CR LF, as a
//   multiple-choice list sends its choices. A missing or empty value gives
//   the caller's default.
// - Values are handed on as Windows-1252 text, the catalogue's: a value
//   that is valid UTF-8 holding multi-byte sequences (what a UTF-8 page or
//   link sends) is converted, any other value (the system's own pages send
//   Windows-1252) is kept as sent. A character Windows-1252 cannot spell
//   becomes SUB (0x1A), which no stored text holds, so it matches nothing
//   rather than something else.
// - Nothing here writes output; the engine answers a refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Where the request comes from: the environment and standard input of the
// process, or a made-up pair in a test.
struct TCgiSource {
  std::function<std::optional<std::string>(const std::string& name)> Environment;
  // Reads up to `count` bytes; fewer only at the end; -1 on failure.
  std::function<std::int64_t(void* buffer, std::int64_t count)> ReadInput;

  static TCgiSource Process();
};

struct TRequestLimits {
  std::int64_t MaxContentLength = 256 * 1024;
  std::size_t MaxQueryString = 16 * 1024;
  std::size_t MaxVariables = 2000;
};

// A refused request: the status line's code and text, and a detail for the
// log (never for the page).
struct TRequestRefusal {
  int Status = 400;
  std::string Reason;
  std::string Detail;
};

enum class TRequestMethod { Get, Head, Post };

class THttpRequest {
 public:
  // Reads the request; the refusal when it cannot be answered.
  std::optional<TRequestRefusal> Read(const TCgiSource& source, const TRequestLimits& limits);

  TRequestMethod Method() const { return method_; }
  // The variable's values joined by CR LF, or the default when it has none
  // or only empty ones.
  std::string Variable(std::string_view name, std::string_view default_value = {}) const;
  // Every value given for the name, in request order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Variables() const { return variables_; }

  // A CGI meta-variable as the server gave it (empty when unset).
  std::string ServerVariable(std::string_view name) const;
  // SCRIPT_NAME: the program's own address on the server.
  std::string ScriptName() const { return ServerVariable("SCRIPT_NAME"); }

  // Splits url-encoded text into decoded name/value pairs; pairs with an
  // empty name are dropped. False when a name or value holds a NUL byte or
  // there are more than `max_variables` pairs.
  static bool ParseUrlEncoded(std::string_view text, std::size_t max_variables,
                              std::vector<std::pair<std::string, std::string>>& pairs);
  // A decoded value as Windows-1252 text (see the contract above).
  static std::string ValueToWindows1252(std::string_view value);

 private:
  std::optional<TRequestRefusal> ReadBody(const TCgiSource& source, const TRequestLimits& limits,
                                          std::string& body) const;

  TRequestMethod method_ = TRequestMethod::Get;
  std::vector<std::pair<std::string, std::string>> server_;
  std::vector<std::pair<std::string, std::string>> variables_;
};

}  // namespace web
