/*
 * Builds the dataset components' error texts and throws them as EDatabaseError.
 */
#include "engine/components/component_errors.h"

namespace ldb {

void DatabaseError(const std::string& message) { throw EDatabaseError(message); }

void DatabaseErrorFmt(std::string_view pattern, std::string_view argument) {
  std::string message(pattern);
  // Only the first "%s" is replaced; a pattern without one is raised unchanged.
  const std::size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, argument);
  DatabaseError(message);
}

void CheckEngineTextLength(std::string_view text, std::string_view what) {
  // 255 characters still pass; 256 are refused.
  if (text.size() > kMaxEngineTextLength)
    DatabaseError(std::string(what) + " is longer than " + std::to_string(kMaxEngineTextLength) + " characters.");
}

}  // namespace ldb
