#include "engine/tables/table_names.h"

#include "base/text.h"
#include "engine/services/text_routines.h"

namespace ldb {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return base::SameTextAnsiCase(TrimSpaceAndControls(a), TrimSpaceAndControls(b));
}

}  // namespace ldb
