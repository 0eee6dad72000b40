/*
 * Derives a thumbnail's path from the text of its source path, without touching the disk. The mask
 * list first decides whether a source gets a thumbnail at all; then the name is either the source
 * with a new ending or, in a common folder, a code built from the size and two hashes of the path.
 * Programs that must find each other's thumbnails have to pass the same text, folder and size,
 * since a change in one byte can change the hashes. The mask lists come from the format registry,
 * which is filled with the built-in facts before it is asked.
 */
#include "catalogue/thumbnail_naming.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "catalogue/catalogue_schema.h"
#include "catalogue/routines.h"
#include "catalogue/settings_file.h"
#include "imaging/codecs/built_in_formats.h"
#include "imaging/io/format_facts.h"

namespace catalogue {
namespace {

// Where the extension starts ('.' included), or npos.
std::size_t ExtensionStart(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot before the file name belongs to a folder: in "C:\a.b\c" the last dot is at 4 and the
  // name starts at 7, so there is no extension.
  if (dot == std::string_view::npos || dot < base::FileNameStart(name)) return std::string_view::npos;
  return dot;
}

// The number as the run time's fixed-point text with 10 significant digits
// and 5 decimals.
std::string FixedText(double number) {
  if (!std::isfinite(number)) return {};
  char rounded[64];
  // Rounding happens twice, first to 10 significant digits and then to 5 decimals, so 12.5 becomes
  // "12.50000". Values from 1e10 on stay in exponent form.
  std::snprintf(rounded, sizeof rounded, "%.9e", number);  // 10 significant digits
  const double value = std::strtod(rounded, nullptr);
  if (std::fabs(value) >= 1e10) {
    std::snprintf(rounded, sizeof rounded, "%.9E", value);
    return rounded;
  }
  char fixed[64];
  std::snprintf(fixed, sizeof fixed, "%.5f", value);
  return fixed;
}

}  // namespace

std::string ToolImageMasks() {
  img::EnterBuiltInFormatFacts();
  return img::ThumbnailMasks(img::TThumbnailProgram::tool);
}

std::string EngineImageMasks() {
  img::EnterBuiltInFormatFacts();
  return img::ThumbnailMasks(img::TThumbnailProgram::engine);
}

std::string ViewerImageMasks() {
  img::EnterBuiltInFormatFacts();
  // The img:: qualifier is needed: without it the call would find this function itself and
  // recurse.
  return img::ViewerImageMasks();
}

bool BuildsThumbnailOf(std::int32_t storedFileType, std::string_view fileName) {
  // The stored type can only say yes; any other value leaves the decision to the extension.
  if (storedFileType == kFileImage) return true;
  const auto start = ExtensionStart(fileName);
  if (start == std::string_view::npos) return false;
  img::EnterBuiltInFormatFacts();
  return img::CatalogueTypeOfExtension(fileName.substr(start)) == img::cfImage;
}

bool ExtInList(std::string_view file_name, std::string_view masks) {
  // The wildcard counts only as the whole list; "*.*" among other masks is compared like any
  // extension.
  if (masks == "*.*" || masks == "*.*;") return true;
  const auto start = ExtensionStart(file_name);
  std::string_view extension = start == std::string_view::npos ? std::string_view() : file_name.substr(start);
  if (extension.empty() || extension == ".") extension = ".NOTHING";
  // "<extension>;" anywhere in "<masks>;", ASCII case aside; compared in
  // place, since a hits page asks this for every hit.
  auto upperAt = [](std::string_view text, std::size_t i) {
    return i < text.size() ? base::AsciiUpper(text[i]) : ';';
  };
  // Both lengths include a closing ';', which upperAt supplies past the end, so the last mask may
  // lack its own. In "*.JPG;*.PNG;" the extension ".jpg" matches from position 1 to the ';' at 5,
  // while ".jp" fails there because 'G' stands where its ';' is due.
  const std::size_t need = extension.size() + 1, have = masks.size() + 1;
  // The extension starts with its '.', which has no other case.
  for (std::size_t at = masks.find('.'); at != std::string_view::npos && at + need <= have;
       at = masks.find('.', at + 1)) {
    std::size_t same = 1;
    while (same < need && upperAt(masks, at + same) == upperAt(extension, same)) ++same;
    if (same == need) return true;
  }
  return false;
}

std::int32_t NameHash1(std::string_view text) {
  if (text.empty()) return 0;
  // Bytes are widened as unsigned, so those above 127 add no sign bits, and unsigned overflow
  // wraps as the hash requires. "ab" gives 97 * 31 + 98 = 3105.
  std::uint32_t h = static_cast<unsigned char>(text[0]);
  for (std::size_t i = 1; i < text.size(); ++i) h = h * 31u + static_cast<unsigned char>(text[i]);
  return static_cast<std::int32_t>(h & 0x7FFFFFFu);
}

std::int32_t NameHash2(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const std::size_t k = (n - 1) / 4 + 1;
  // Byte i of (32-bit little-endian length, text).
  const auto length32 = static_cast<std::uint32_t>(n);
  auto byte_at = [&](std::size_t i) -> std::uint32_t {
    if (i < 4) return (length32 >> (8 * i)) & 0xFFu;
    return static_cast<unsigned char>(text[i - 4]);
  };
  std::uint32_t sum = 0;
  // The words are aligned to the end of the text, so the first may take in length bytes. For 5
  // characters k is 2 and first is 1: the words cover bytes 1 to 4 and 5 to 8. For 4 characters
  // first is 4 and the length drops out.
  const std::size_t first = n + 4 - 4 * k;
  for (std::size_t w = 0; w < k; ++w) {
    const std::size_t at = first + 4 * w;
    sum += byte_at(at) | (byte_at(at + 1) << 8) | (byte_at(at + 2) << 16) | (byte_at(at + 3) << 24);
  }
  return static_cast<std::int32_t>((sum >> 16) ^ (sum & 0xFFFFu));
}

std::string NameCode(std::string_view text, double number) {
  std::string digits;
  if (number != 0.0) {
    const std::string fixed = FixedText(number);
    // Collecting starts at the third character, so 0.25 as "0.25000" adds "25000". A number that
    // is not finite adds nothing.
    for (std::size_t i = 2; i < fixed.size(); ++i) {
      if (fixed[i] != '.') digits.push_back(fixed[i]);
    }
  }
  return std::to_string(NameHash1(text)) + digits + "F" + std::to_string(NameHash2(text));
}

std::string ThumbNameInFolder(std::string_view source, std::int32_t thumb_width, std::int32_t thumb_height) {
  // Widening before the subtraction keeps extreme sizes from overflowing. Source "a" at 120 x 90
  // gives 30, 97 and 24832, hence "~x3097F24832_thb.jpg".
  const std::int64_t difference = std::llabs(static_cast<std::int64_t>(thumb_width) - thumb_height);
  return "~x" + std::to_string(difference) + NameCode(source, 0) + "_thb.jpg";
}

ThumbnailNaming NamingFromSettings(const SearchSettings& settings, std::string masks) {
  ThumbnailNaming naming;
  // Replaces the tool's list, which the struct's default initialiser has already put there.
  naming.Masks = std::move(masks);
  naming.UseThumbsFolder = settings.UseThumbsFolder;
  naming.ThumbsFolder = settings.ThumbPath;
  naming.ThumbWidth = settings.DefaultThumbWidth;
  naming.ThumbHeight = settings.DefaultThumbHeight;
  return naming;
}

std::string ThumbnailPath(std::string_view source, const ThumbnailNaming& naming) {
  if (source.empty() || !ExtInList(source, naming.Masks)) return {};
  if (naming.UseThumbsFolder) {
    return AddSlash(naming.ThumbsFolder) + ThumbNameInFolder(source, naming.ThumbWidth, naming.ThumbHeight);
  }
  const auto start = ExtensionStart(source);
  // A source without an extension gets this far when the masks accept every file, and then keeps
  // its whole name. As the extension is dropped, "a.png" and "a.bmp" share "a_thb.jpg".
  const std::string_view stem = start == std::string_view::npos ? source : source.substr(0, start);
  return std::string(stem) + "_thb.jpg";
}

}  // namespace catalogue
