/*
 * Builds the engine exception by copying the shared error context into its own fields under the
 * lock, so a later raise cannot change an exception already thrown.
 */
#include "engine/services/engine_exception.h"

#include <charconv>

namespace ldb {
namespace {

// Undoes the std::to_string of GetErrorContextItem, minus sign included; empty or out-of-range
// text gives 0.
std::int32_t DecimalToInt32(const std::string& text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return error == std::errc() ? value : 0;
}

}  // namespace

ELDBEngineError::ELDBEngineError(TErrorCode code) : ErrorCode(code) {
  // The lock is re-entrant, so this is a no-op inside RaiseEngineError and
  // keeps a direct construction consistent as well.
  TErrorContextLock lock;
  const std::string messageText = GetEngineErrorMessage(code);
  ErrorRemoteServer = GetErrorContextItem(ecRemoteServer);
  ErrorUser = GetErrorContextItem(ecUser);
  ErrorDatabase = GetErrorContextItem(ecDatabase);
  ErrorTable = GetErrorContextItem(ecTable);
  ErrorField = GetErrorContextItem(ecField);
  ErrorIndex = GetErrorContextItem(ecIndex);
  ErrorText = GetErrorContextItem(ecExtra);
  NativeError1 = DecimalToInt32(GetErrorContextItem(ecOSError));
  NativeError2 = DecimalToInt32(GetErrorContextItem(ecSocketError));
  // The prefix comes on top of the 254-character limit, giving for example "LDB Engine Error #
  // 9218 Error writing to the table 'orders'".
  Message = "LDB Engine Error # " + std::to_string(code) + " " + messageText;
}

void RaiseELDBEngineError(TErrorCode code) { throw ELDBEngineError(code); }

}  // namespace ldb
