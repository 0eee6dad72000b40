#include "engine/tables/table_names.h"

#include "engine/services/locales.h"
#include "engine/services/text_routines.h"

namespace ldb {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  a = TrimSpaceAndControls(a);
  b = TrimSpaceAndControls(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AnsiUpperChar(std::uint8_t(a[i])) != AnsiUpperChar(std::uint8_t(b[i]))) return false;
  }
  return true;
}

}  // namespace ldb
