// lumora-page-templates FOLDER: writes the three built-in pages as the
// template files an operator edits and puts beside lumorafind. Installed so
// that a site starts from the pages the program shows anyway.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "search-engine/page_templates.h"

namespace {

constexpr const char* kUsage =
    "usage: lumora-page-templates FOLDER\n"
    "\n"
    "Writes the search engine's three built-in pages (KSearch.htm, DSearch.htm,\n"
    "HitsPage.htm) into FOLDER, an existing folder, as template files to edit and\n"
    "put beside lumorafind.\n"
    "\n"
    "  --help   this text\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A folder named like an option is given as ./-name.
  if (argc == 2 && argv[1][0] == '-') {
    std::fprintf(stderr, "lumora-page-templates: unknown option %s\n", argv[1]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  const struct {
    std::string_view name;
    std::string_view text;
  } pages[] = {{search::kKSearchFileName, search::KSearchPageText()},
               {search::kDSearchFileName, search::DSearchPageText()},
               {search::kHitsPageFileName, search::HitsPageText()}};
  for (const auto& page : pages) {
    const std::string path = folder + std::string(page.name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << page.text;
    if (!out.flush()) {
      std::fprintf(stderr, "lumora-page-templates: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
