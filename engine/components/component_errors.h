// The database errors of the dataset components: the class library's texts,
// raised as EDatabaseError (engine failures arrive as ELDBEngineError, its
// subclass).
#pragma once

#include <string>
#include <string_view>

#include "engine/services/engine_exception.h"

namespace ldb {

[[noreturn]] void DatabaseError(const std::string& message);
// The pattern's "%s" replaced by the argument.
[[noreturn]] void DatabaseErrorFmt(std::string_view pattern, std::string_view argument);

// Texts and names longer than this never reach the engine cut short: a cut
// path or password would name something else.
inline constexpr std::size_t kMaxEngineTextLength = 255;
// Refuses a text longer than the engine takes, naming what it is.
void CheckEngineTextLength(std::string_view text, std::string_view what);

}  // namespace ldb
