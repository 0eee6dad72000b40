/*
 * Rewrites byte strings for HTML, URLs, JavaScript literals and single lines, and decodes
 * url-encoded text. Each encoder makes one pass, copying the bytes its context allows and
 * replacing the others one by one; no mutable state is shared. The HTML and path encoders copy
 * whole runs of unchanged bytes, with plain marking where the pending run starts. Text must be
 * encoded once per context, since '&' and '%' are themselves replaced.
 */
#include "platform/web/escaping.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/os/paths.h"

namespace web {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr bool IsAsciiAlphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void AppendHexByte(std::string& out, std::string_view prefix, unsigned char c) {
  out += prefix;
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 15];
}

// The first byte at or after `from` that HTML text replaces; the text's size
// when there is none. Sixteen bytes a step where the processor has SSE2
// (every x86-64 does): a hits page escapes every description.
std::size_t NextReplacedInHtml(std::string_view text, std::size_t from) {
  static constexpr auto kReplaced = [] {
    std::array<bool, 256> replaced{};
    for (unsigned char c : std::string_view("&<>\"'")) replaced[c] = true;
    return replaced;
  }();
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
  const __m128i quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\'');
  // Full blocks only, so the load never reads past the text; the loop below takes the last 15
  // bytes or fewer.
  for (; from + 16 <= text.size(); from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)),
                                                  _mm_cmpeq_epi8(v, apos)));
    // Bit n of the mask stands for byte n of the block, so the lowest set bit is the first hit: a
    // mask of binary 101000 gives from + 3. Zero is ruled out first, as __builtin_ctz is undefined
    // for it.
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return from + std::size_t(__builtin_ctz(mask));
  }
#endif
  while (from < text.size() && !kReplaced[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

}  // namespace

void AppendEscapedHtml(std::string& out, std::string_view text) {
  // Runs of plain bytes go in one append each: most texts have no byte to
  // replace.
  std::size_t plain = 0;
  // For "a<b" the first hit is 1: "a" is copied, the entity added and plain becomes 2. The next
  // search returns 3, the size, and the append after the loop copies "b".
  for (std::size_t i = NextReplacedInHtml(text, 0); i < text.size(); i = NextReplacedInHtml(text, i + 1)) {
    out.append(text, plain, i - plain);
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += "&#x27;"; break;
    }
    plain = i + 1;
  }
  out.append(text, plain);
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedHtml(out, text);
  return out;
}

std::string UrlEncodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      AppendHexByte(out, "%", c);
    }
  }
  return out;
}

std::string UrlEncodePath(std::string_view storedText) {
  // ASCII text is the same in UTF-8: only a name with high bytes needs the
  // conversion (a hits page encodes two paths a hit).
  std::string native;
  std::string_view text = storedText;
  for (char ch : storedText) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      // The view is moved to native, which is declared outside the loop because the encoding below
      // still reads from it.
      native = plat::StoredPathToUtf8(storedText);
      text = native;
      break;
    }
  }
  static constexpr auto kKept = [] {
    std::array<bool, 256> kept{};
    for (int c = 0; c < 256; ++c) kept[c] = IsAsciiAlphanumeric(static_cast<unsigned char>(c));
    // '%' is not kept, so text that is already encoded is encoded again: "%20" comes out as
    // "%2520".
    for (unsigned char c : std::string_view("-._~/:@!$()*,=")) kept[c] = true;
    return kept;
  }();
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kKept[c]) continue;
    out.append(text, plain, i - plain);
    AppendHexByte(out, "%", c);
    plain = i + 1;
  }
  out.append(text, plain);
  return out;
}

std::string EscapeJavaScriptString(std::string_view text) {
  static constexpr std::string_view kKept = " -_.,:/?=@~";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiAlphanumeric(c) || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      // JavaScript reads exactly two digits after \x, so a digit that follows in the text is not
      // taken into the escape: a double quote before "1" gives \x221.
      AppendHexByte(out, "\\x", c);
    }
  }
  return out;
}

std::string BuildQueryString(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string query;
  for (const auto& [name, value] : pairs) {
    // '?' goes before the first pair only: (a, 1) and (b, x y) give "?a=1&b=x%20y".
    query += query.empty() ? '?' : '&';
    query += UrlEncodeComponent(name);
    query += '=';
    query += UrlEncodeComponent(value);
  }
  return query;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // With the loop's ++i this passes the whole escape. A decoded byte is not looked at again,
      // so "%2541" gives "%41".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void AppendOneLine(std::string& out, std::string_view text) {
  // Marks where the new text starts, so what out already holds is left unchanged.
  const std::size_t from = out.size();
  out.append(text);
  // Without branches, so the compiler can do many bytes a step: the log runs
  // every line through this.
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data()) + from;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = p[i];
    // The | spares a jump between the two tests. Each control byte becomes one blank, so CR LF
    // gives two and the length stays the same.
    const bool control = (b < 32 && b != '\t') | (b == 127);
    p[i] = control ? ' ' : b;
  }
}

std::string OneLine(std::string_view text) {
  std::string out;
  AppendOneLine(out, text);
  return out;
}

}  // namespace web
