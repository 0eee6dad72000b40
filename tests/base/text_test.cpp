// Shared text helpers: ASCII-only case folding (checked against Python's
// bytes.upper/lower, which fold exactly a-z and A-Z), Windows-1252 case
// folding (checked against Python's cp1252 codec and str.upper/lower),
// trimming, replacing and file-name parts of Windows path text.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/python_oracle.h"

namespace {

// Byte 0 is left out and the other 255 go through both foldings in one string, so the letters
// outside ASCII are seen to stay as they are.
TEST(AsciiCase, FoldsOnlyAsciiLettersAsPythonBytesDo) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  const std::string oracle = lumora_test::RunPython(
      "import sys\ndata = sys.stdin.buffer.read()\nsys.stdout.buffer.write(data.upper() + b'|' + data.lower())\n",
      all);
  // Two folded copies and the '|' between them: 2 * 255 + 1 = 511 bytes. The halves are cut by
  // position because '|' is itself one of the bytes tested.
  ASSERT_EQ(oracle.size(), 2 * all.size() + 1);
  EXPECT_EQ(base::AsciiUpperCase(all), oracle.substr(0, all.size()));
  EXPECT_EQ(base::AsciiLowerCase(all), oracle.substr(all.size() + 1));
  EXPECT_TRUE(base::SameTextIgnoringCase("KRV_File.dat", "krv_FILE.DAT"));
  EXPECT_FALSE(base::SameTextIgnoringCase("\xC9t\xE9", "\xE9T\xC9"));  // 1252 letters stay apart
  EXPECT_FALSE(base::SameTextIgnoringCase("abc", "abcd"));
}

// A byte maps only when its counterpart is one character of the code page.
TEST(AnsiCase, FoldsWindows1252PairsAsPythonsCodecDoes) {
  // The oracle folds byte by byte, so a letter without a counterpart in the code page keeps its
  // value: 0xB5 (micro sign) has the Greek capital U+039C, which cp1252 cannot encode. 0xFF does
  // change, to 0x9F.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  const std::string oracle = lumora_test::RunPython(
      "import sys\n"
      "def fold(b, f):\n"
      "    try:\n"
      "        m = f(bytes([b]).decode('cp1252'))\n"
      "        return m.encode('cp1252') if len(m) == 1 else bytes([b])\n"
      "    except UnicodeError:\n"
      "        return bytes([b])\n"
      "data = sys.stdin.buffer.read()\n"
      "up = b''.join(fold(b, str.upper) for b in data)\n"
      "low = b''.join(fold(b, str.lower) for b in data)\n"
      "sys.stdout.buffer.write(up + b'|' + low)\n",
      all);
  ASSERT_EQ(oracle.size(), 2 * all.size() + 1);
  const std::string upper = oracle.substr(0, all.size());
  const std::string lower = oracle.substr(all.size() + 1);
  EXPECT_EQ(base::AnsiUpperCase(all), upper);
  // The one-byte functions must agree with the same oracle as the whole-string form. The casts
  // keep bytes from 0x80 up from turning negative where char is signed.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(all[i]);
    EXPECT_EQ(base::AnsiUpperChar(c), static_cast<std::uint8_t>(upper[i])) << int(c);
    EXPECT_EQ(base::AnsiLowerChar(c), static_cast<std::uint8_t>(lower[i])) << int(c);
  }
  // The literals are split after \x9A and \x8A because a hex escape takes every hex digit that
  // follows, and 'a' is one.
  EXPECT_TRUE(base::SameTextAnsiCase("\xC9t\xE9 \x9A" "a", "\xE9T\xC9 \x8A" "A"));
  EXPECT_FALSE(base::SameTextAnsiCase("\xDF", "SS"));  // 'ß' has no one-byte capital
  EXPECT_FALSE(base::SameTextAnsiCase("abc", "abcd"));
}

// Every byte against Python's cp1252 codec; the five bytes it leaves
// undefined stand for the C1 control of the same value both ways.
TEST(Windows1252, MapsEveryByteAsPythonsCodecDoes) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string oracle = lumora_test::RunPython(
      "import sys\n"
      "for b in sys.stdin.buffer.read():\n"
      "    print(ord(bytes([b]).decode('cp1252', errors='replace')))\n",
      all);
  const std::vector<std::string> points = lumora_test::SplitLines(oracle);
  ASSERT_EQ(points.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    // 65533 is U+FFFD, which errors='replace' gives for an undefined byte; the byte's own value is
    // expected instead, so 0x81 stands for U+0081. A defined byte uses the printed number: 0x80
    // gives 8364, the euro sign.
    const char16_t expected = points[b] == "65533" ? char16_t(b) : char16_t(std::stoi(points[b]));
    EXPECT_EQ(base::Windows1252ToUnicode(byte), expected) << b;
    std::uint8_t back = 0;
    EXPECT_TRUE(base::UnicodeToWindows1252(expected, back)) << b;
    EXPECT_EQ(back, byte) << b;
  }
  std::uint8_t none = 0;
  // U+0080 and U+009F have no byte, although bytes 0x80 and 0x9F exist: those stand for the euro
  // sign and U+0178. The other three are characters outside the code page.
  for (std::uint32_t c : {0x80u, 0x9Fu, 0x100u, 0x20ADu, 0x1F600u}) EXPECT_FALSE(base::UnicodeToWindows1252(c, none)) << c;
}

TEST(TextHelpers, TrimAndReplace) {
  // Each text goes through three trims of differing reach. In the first row TrimSpaceAndControls
  // clears both ends, TrimBlanks takes tabs and spaces and so stops at \r and \x01, and TrimSpaces
  // already stops at the leading tab. Characters inside the text stay.
  struct Trim {
    const char* text;
    const char* controls;  // TrimSpaceAndControls
    const char* blanks;    // TrimBlanks
    const char* spaces;    // TrimSpaces
  } const trims[] = {
      {"\t\r\n  a b \x01 ", "a b", "\r\n  a b \x01", "\t\r\n  a b \x01"},
      {" \t a\tb \t ", "a\tb", "a\tb", "\t a\tb \t"},
      {" \x1F ", "", "\x1F", "\x1F"},
      {"   ", "", "", ""},
      {"", "", "", ""},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // no-break space is text
  };
  for (const Trim& t : trims) {
    EXPECT_EQ(base::TrimSpaceAndControls(t.text), t.controls) << t.text;
    EXPECT_EQ(base::TrimBlanks(t.text), t.blanks) << t.text;
    EXPECT_EQ(base::TrimSpaces(t.text), t.spaces) << t.text;
  }
  // Matches are taken from left to right without overlap: "aaaa" holds "aa" at 0 and 2. Ignoring
  // case, "AbaBab" is three matches; with case, just the last two letters match. An empty sub
  // leaves the text unchanged.
  struct Case {
    const char* sub;
    const char* replacement;
    const char* text;
    bool ignoreCase;
    const char* result;
  } const cases[] = {
      {"%", "C:\\Photos", "%\\a.jpg", false, "C:\\Photos\\a.jpg"},
      {"aa", "a", "aaaa", false, "aa"},   // replaced text is not scanned again
      {"ab", "x", "AbaBab", true, "xxx"},
      {"ab", "x", "AbaBab", false, "AbaBx"},
      {"", "x", "text", false, "text"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::ReplaceAllOccurrences(c.sub, c.replacement, c.text, c.ignoreCase), c.result) << c.text;
}

TEST(FileNames, PartsOfWindowsPaths) {
  // An empty extension removes whatever follows the last dot of the name; a given one is removed
  // only if the name ends in it, in either case, so "DAT" leaves "Holiday.JPG" whole. nameStart
  // counts from 0 and lies just past the last '\\', '/' or ':', which makes it the text's length
  // when no name follows.
  struct Case {
    const char* path;
    const char* extension;
    const char* name;
    std::size_t nameStart;
  } const cases[] = {
      {"C:\\Photos\\Holiday.2004.JPG", "", "Holiday.2004", 10},
      {"C:\\Photos\\Holiday.JPG", ".jpg", "Holiday", 10},
      {"C:\\Photos\\Holiday.JPG", "DAT", "Holiday.JPG", 10},
      {"/srv/thumbs/a.b/c", "", "c", 16},
      {"D:readme", "", "readme", 2},
      {"C:\\dir.ext\\", "", "", 11},
      {"name.txt", "", "name", 0},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FileNameWithoutExtension(c.path, c.extension), c.name) << c.path;
    EXPECT_EQ(base::FileNameStart(c.path), c.nameStart) << c.path;
  }
  // The dot belongs to the folder, so nothing is cut; unlike FileNameWithoutExtension, this
  // function keeps the folder.
  EXPECT_EQ(base::StripFileExtension("dir.ext\\name", ""), "dir.ext\\name");
  EXPECT_EQ(base::AddTrailingSeparator(" C:\\Photos "), "C:\\Photos\\");
  EXPECT_EQ(base::AddTrailingSeparator("/srv/thumbs", '/'), "/srv/thumbs/");
  // A '/' at the end already counts as a separator, even though the default one to add is '\\'.
  EXPECT_EQ(base::AddTrailingSeparator("/srv/thumbs/"), "/srv/thumbs/");
  // Blanks alone give an empty text, not a lone separator, which would name the root.
  EXPECT_EQ(base::AddTrailingSeparator("  "), "");
}

}  // namespace
