/*
 * Builds the data file name and the lock order key from a table name, and compares two names, all
 * on the same trimming.
 */
#include "engine/tables/table_names.h"

#include "base/text.h"
#include "engine/services/text_routines.h"

namespace ldb {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return base::SameTextAnsiCase(TrimSpaceAndControls(a), TrimSpaceAndControls(b));
}

std::string WithDataExtension(std::string_view name) {
  std::string text(TrimSpaceAndControls(name));
  constexpr std::string_view ext = ".DAT";
  // The size test must come first: for a shorter name the subtraction would wrap and substr would
  // throw.
  if (text.size() >= ext.size() && base::SameTextAnsiCase(std::string_view(text).substr(text.size() - ext.size()), ext))
    return text;
  return text + std::string(ext);
}

// The extension goes on before folding, so "orders" and "Orders.dat" both give "ORDERS.DAT".
std::string TransactionOrderKey(std::string_view name) { return base::AnsiUpperCase(WithDataExtension(name)); }

}  // namespace ldb
