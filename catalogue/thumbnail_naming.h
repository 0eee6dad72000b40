// Where the thumbnail of a catalogue file lies. The configuration tool writes
// thumbnails and the search engine looks them up (and may write missing
// ones) without talking to each other, so both name them by this one rule.
//
// Contract:
// - The rule works on the source path text exactly as passed (Windows text,
//   case-sensitive for the hashes); it never touches the file system.
// - Beside the source: source without its extension + "_thb.jpg".
// - In one common folder: AddSlash(folder) + "~x" + |width - height| +
//   NameHash1 + "F" + NameHash2 + "_thb.jpg".
// - Only sources whose extension is in the program's mask list get a
//   thumbnail; the two programs use different lists, both derived from the
//   format registry (ToolImageMasks, EngineImageMasks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace catalogue {

// The configuration tool's image masks and the search engine's ("*.EXT;"
// each), made from the format records' listing facts: a format reaches both
// programs' thumbnails by its record alone. These and the calls below enter
// the built-in records first (img::EnterBuiltInFormatFacts), so every program
// asks the same list, with what it added at run time.
std::string ToolImageMasks();
std::string EngineImageMasks();
// The extensions the display program opens as images ("*.EXT;" each).
std::string ViewerImageMasks();
// Whether a thumbnail build takes a catalogue file: the catalogue files it as
// an image, or a format record files its extension so (a catalogue written
// before that format was added stores another type).
bool BuildsThumbnailOf(std::int32_t storedFileType, std::string_view fileName);

// Whether the file's extension (upper-cased, from the last '.' after the last
// '\', '/' or ':'; ".NOTHING" when there is none) is listed in the masks as
// "*.EXT;". "*.*" accepts every file.
bool ExtInList(std::string_view file_name, std::string_view masks);

// h = s[1]; h = h * 31 + s[i] with 32-bit wrap-around; the low 27 bits.
std::int32_t NameHash1(std::string_view text);
// The sum (32-bit, wrapping) of the last k = (n-1) div 4 + 1 little-endian
// words of (32-bit length, text bytes), folded to 16 bits by XOR of halves.
std::int32_t NameHash2(std::string_view text);
// NameHash1 + digits of `number` (none for 0) + "F" + NameHash2.
std::string NameCode(std::string_view text, double number);

// "~x" + |width - height| + NameCode(source, 0) + "_thb.jpg".
std::string ThumbNameInFolder(std::string_view source, std::int32_t thumb_width,
                              std::int32_t thumb_height);

struct ThumbnailNaming {
  std::string Masks = ToolImageMasks();
  bool UseThumbsFolder = false;
  std::string ThumbsFolder;  // the tool's "<catalogue>\Thumbs\", the engine's ThumbPath
  std::int32_t ThumbWidth = 120;
  std::int32_t ThumbHeight = 90;
};

struct SearchSettings;

// Thumbnails where the search engine looks for them: the settings' folder
// (UseThumbsFolder, ThumbPath) and size, for the files the masks list.
ThumbnailNaming NamingFromSettings(const SearchSettings& settings, std::string masks);

// The thumbnail path of a source: empty for an empty source or an extension
// not in the masks; otherwise in the common folder or beside the source.
std::string ThumbnailPath(std::string_view source, const ThumbnailNaming& naming);

}  // namespace catalogue
