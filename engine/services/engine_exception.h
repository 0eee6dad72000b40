// The engine's exception class and its database-error base.
//
// ELDBEngineError is built from the process-wide error context
// (engine_errors.h) and must be constructed while the error-context lock is
// held, which RaiseEngineError guarantees: it then carries its own copy of the
// code, both native error numbers and the seven context texts. Its message is
// "LDB Engine Error # <code> <message text>".
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "engine/services/engine_errors.h"

namespace ldb {

// Base of every database error the engine and its dataset components report.
// The message can be set after construction, as the engine exception does.
class EDatabaseError : public std::exception {
 public:
  explicit EDatabaseError(std::string message = {}) : Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }

  std::string Message;
};

class ELDBEngineError : public EDatabaseError {
 public:
  // Reads context items 0 to 8 and the message text of `code`.
  explicit ELDBEngineError(TErrorCode code);

  TErrorCode ErrorCode = LDB_NONE;
  std::int32_t NativeError1 = 0;  // operating-system error number
  std::int32_t NativeError2 = 0;  // socket error number
  std::string ErrorRemoteServer;
  std::string ErrorUser;
  std::string ErrorDatabase;
  std::string ErrorTable;
  std::string ErrorField;
  std::string ErrorIndex;
  std::string ErrorText;
};

// Constructs ELDBEngineError for `code` from the current context and throws
// it. Called by RaiseEngineError once the context is filled; a caller that
// did not fill the context gets whatever the last raise left there.
[[noreturn]] void RaiseELDBEngineError(TErrorCode code);

}  // namespace ldb
