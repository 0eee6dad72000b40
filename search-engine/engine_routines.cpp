/*
 * Small stateless text and folder helpers; the text routines build a new string and leave their
 * input alone.
 */
#include "search-engine/engine_routines.h"

#include "base/text.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace search {

std::string URLEncode(std::string_view text, bool encodeAmpersand) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kEncoded = " #%*+<>";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed, and a byte such as 0xE9 would then index kHex with a negative
    // number; unsigned it gives 14 and 9, so "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c >= 128 || kEncoded.find(ch) != std::string_view::npos || (encodeAmpersand && ch == '&')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool DirectoryExistsQuiet(std::string_view folder) {
  if (folder.empty()) return false;
  return plat::DirectoryExists(plat::ToNativePath(folder));
}

std::string SlashesToBackslashes(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  return result;
}

}  // namespace search
