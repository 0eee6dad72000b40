// Texts shared by the verify, repair and upgrade runs: the run time's
// default date-and-time text for the start and end lines.
#pragma once

#include <string>

#include "engine/services/locales.h"

namespace ldb {

// The moment in the run time's default notation: the short date format and
// the long time format of the given settings, separated by one blank.
std::string DefaultDateTimeText(const LocaleFormatSettings& settings, int year, int month, int day, int hour,
                                int minute, int second);

// Now, in the current format settings (read, never switched).
std::string NowDateTimeText();

}  // namespace ldb
