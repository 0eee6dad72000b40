// Writes a catalogue of the current version through our own engine: the
// rows come from a folder of files (walked) or from a generator with a
// realistic skew. The same rows can be written elsewhere (the differential
// tests and benchmarks write them into SQLite) from CatalogueRows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace catalogue {

struct CatalogueFileRow {
  std::int32_t FolderIndex = 0;  // into Folders; PathID = index + 1
  std::string Filename;
  std::string Extension;  // without the dot, at most 5 characters
  std::int32_t FileType = 5;
  double FileDate = 0;  // days from 30 December 1899
  std::int32_t FileSize = 0;
  std::string Description;
  std::vector<std::int32_t> Keywords;  // into Keywords; KeywordID = index + 1, no repeats
};

struct CatalogueRows {
  std::string Name = "Generated";
  std::vector<std::string> Folders;  // stored (Windows) folder texts
  std::vector<std::string> Keywords;
  std::vector<CatalogueFileRow> Files;  // FileID = index + 1
};

// n files in folders, keywords drawn with a skew, 5-30-word descriptions.
CatalogueRows GenerateCatalogueRows(std::int64_t n, std::uint32_t seed);
// One row per regular file under the folder (recursively), its folder,
// size, date and type; keywords and description made from the names.
CatalogueRows ScanFolderRows(const std::string& folder);

using WriterProgress = std::function<void(std::int64_t done, std::int64_t total)>;
// Creates the nine tables in outDir (which must exist) and writes the rows.
void WriteCatalogue(const CatalogueRows& rows, const std::string& outDir, const WriterProgress& progress = {});

// The file type of an extension (case ignored).
std::int32_t FileTypeOfExtension(const std::string& extension);

}  // namespace catalogue
