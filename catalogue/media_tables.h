// Two reference tables both programs carry: the display names of the EXIF
// items a catalogue may show, and the ID3v1 genre names. Nothing in the
// search or the thumbnail road consults them.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace catalogue {

enum class ExifValueKind { kText = 1, kInteger = 2, kReal = 3 };

struct EXIF_Item {
  std::string_view Name;
  ExifValueKind Kind;
  int Flag;  // 0 or 1
};

const std::array<EXIF_Item, 39>& ExifItems();

// The 148 ID3v1 genre names with their usual extension; index = genre number.
const std::array<std::string_view, 148>& Id3Genres();
// The genre's number, or -1 for a name not in the list (case as stored).
int Id3GenreNumber(std::string_view name);

}  // namespace catalogue
