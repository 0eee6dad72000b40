// lumora-page-templates FOLDER: writes the three built-in pages as the
// template files an operator edits and puts beside lumorafind. Installed so
// that a site starts from the pages the program shows anyway.
#include <cstdio>
#include <fstream>
#include <string>

#include "search-engine/page_templates.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumora-page-templates FOLDER\n");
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
