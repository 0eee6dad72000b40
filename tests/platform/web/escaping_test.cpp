#include "platform/web/escaping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/python_oracle.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Hostile and ordinary values, and one string of every byte.
std::vector<std::string> Samples() {
  std::vector<std::string> samples = {
      "",
      "Sky",
      "<script>alert('x')</script>",
      "\" onmouseover=\"alert(1)",
      "' autofocus onfocus='x",
      "a&b=c#frag?q=1/../x",
      "100% sure %HEADING_TEXT%",
      "line\r\nbreak\ttab",
      "</SCRIPT><!-- \\u0027 \\x27",
      "C:\\Pics\\My Photo (2).JPG",
      "caf\xE9 \x80\x9F\xFF",
      "javascript:openWin('a','b');",
      "~-._ unreserved",
  };
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  samples.push_back(all);
  // Each replaced byte after runs of plain ones of every length up to 40,
  // so that it falls at every place of a block of sixteen.
  std::string runs;
  for (int k = 0; k <= 40; ++k) runs += std::string(std::size_t(k), 'x') + "&<>\"'"[k % 5];
  samples.push_back(runs);
  return samples;
}

// Python's own escapes, over the same bytes read as Latin-1.
constexpr const char* kOracle = R"PY(
import sys, html, urllib.parse
for line in sys.stdin.read().split('\n'):
    if line == '':
        continue
    raw = bytes.fromhex(line[1:]) if line != '=' else b''
    text = raw.decode('latin-1')
    print(html.escape(text, quote=True).encode('latin-1').hex(),
          urllib.parse.quote(raw, safe='').encode('ascii').hex(),
          ('-' + urllib.parse.unquote_plus(urllib.parse.quote_plus(raw, safe=''), encoding='latin-1').encode('latin-1').hex()))
)PY";

TEST(Escaping, HtmlAndUrlMatchPython) {
  const std::vector<std::string> samples = Samples();
  std::string input;
  for (const std::string& s : samples) input += "=" + Hex(s) + "\n";
  const std::vector<std::string> lines = lumora_test::SplitLines(lumora_test::RunPython(kOracle, input));
  ASSERT_EQ(lines.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& s = samples[i];
    const std::size_t first = lines[i].find(' ');
    const std::size_t second = lines[i].find(' ', first + 1);
    EXPECT_EQ(web::EscapeHtml(s), Unhex(lines[i].substr(0, first))) << i;
    EXPECT_EQ(web::UrlEncodeComponent(s), Unhex(lines[i].substr(first + 1, second - first - 1))) << i;
    // Python's form encoding decoded by ours gives the value back.
    EXPECT_EQ(Unhex(lines[i].substr(second + 2)), s) << i;
  }
}

TEST(Escaping, UrlDecodeReadsPythonsFormEncoding) {
  const std::vector<std::string> samples = Samples();
  std::string input;
  for (const std::string& s : samples) input += Hex(s) + "\n";
  const std::string script = R"PY(
import sys, urllib.parse
for line in sys.stdin.read().split('\n')[:-1]:
    print(urllib.parse.quote_plus(bytes.fromhex(line), safe='').encode('ascii').hex())
)PY";
  const std::vector<std::string> lines = lumora_test::SplitLines(lumora_test::RunPython(script, input));
  ASSERT_EQ(lines.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(web::UrlDecode(Unhex(lines[i])), samples[i]) << i;
}

TEST(Escaping, JavaScriptStringsDecodeBackAndCarryNothingActive) {
  const std::vector<std::string> samples = Samples();
  std::string input;
  for (const std::string& s : samples) {
    const std::string escaped = web::EscapeJavaScriptString(s);
    for (char c : escaped) {
      ASSERT_TRUE(c == '\\' || std::string("'\"<>&\r\n%;()").find(c) == std::string::npos) << escaped;
    }
    // Every backslash starts a \xHH escape.
    for (std::size_t p = escaped.find('\\'); p != std::string::npos; p = escaped.find('\\', p + 1)) {
      ASSERT_EQ(escaped[p + 1], 'x') << escaped;
    }
    input += Hex(escaped) + "\n";
  }
  // The \xHH escapes mean the same in Python's and JavaScript's string
  // literals: decoding ours gives back the original bytes.
  const std::string script = R"PY(
import sys, codecs
for line in sys.stdin.read().split('\n')[:-1]:
    print('-' + codecs.decode(bytes.fromhex(line), 'unicode_escape').encode('latin-1').hex())
)PY";
  const std::vector<std::string> lines = lumora_test::SplitLines(lumora_test::RunPython(script, input));
  ASSERT_EQ(lines.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(Unhex(lines[i].substr(1)), samples[i]) << i;
}

TEST(Escaping, QueryStringsCarryEveryVariableWhole) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"searchtext", "sun & sea=blue#top"}, {"postaction", "searchdescagain"}, {"DBName", "a\"b<c>"},
      {"searchfield", "Description&postaction=evil"}, {"currentpos", "50"}};
  const std::string query = web::BuildQueryString(pairs);
  EXPECT_EQ(query.find_first_of("\"<> #"), std::string::npos);
  // Python's parser gives back the same variables, none added.
  const std::string script = R"PY(
import sys, urllib.parse
for name, value in urllib.parse.parse_qsl(sys.stdin.read()[1:], keep_blank_values=True, encoding='latin-1'):
    print(name + '=' + value)
)PY";
  const std::vector<std::string> lines = lumora_test::SplitLines(lumora_test::RunPython(script, query));
  ASSERT_EQ(lines.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(lines[i], pairs[i].first + "=" + pairs[i].second);
  EXPECT_EQ(web::BuildQueryString({}), "");
}

TEST(Escaping, OneLineLeavesNoBreaks) {
  EXPECT_EQ(web::OneLine("a\r\nb\x01\tc\x7f"), "a  b \tc ");
  // Appended: only the new text is made one line.
  std::string line = "head\r\n";
  web::AppendOneLine(line, "a\r\nb\x01\tc\x7f");
  EXPECT_EQ(line, "head\r\na  b \tc ");
  // Every byte value, twice over (long texts go many bytes a step): only the
  // control bytes other than TAB, and DEL, change.
  std::string all;
  for (int round = 0; round < 2; ++round)
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string one = web::OneLine(all);
  ASSERT_EQ(one.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto b = static_cast<unsigned char>(all[i]);
    const bool blank = (b < 32 && b != '\t') || b == 127;
    EXPECT_EQ(one[i], blank ? ' ' : all[i]) << i;
  }
}

}  // namespace

namespace {

// File links: Python reads each name as the file system holds it (UTF-8;
// the stored Windows-1252 text decoded), quotes it with the same kept
// characters, and unquotes our link back to the UTF-8 name.
TEST(Escaping, FileLinksCarryTheUtf8NamesPercentEncoded) {
  std::vector<std::string> samples = {
      "Photos/\xE9lan 2055.jpg",
      "file:///C:/Bilder/M\xFCller's #1 100% a+b;c?d&e=f.jpg",
      "http://example.org/pics/\xD8re \x80" "5 \xDF.jpg",
      "../caf\xC3\xA9/\xE9t\xE9.jpg",  // a native folder and a stored name
      "\xE4\xB8\xAD/x\x81y.jpg",          // UTF-8 1252 cannot spell; a byte 1252 leaves undefined
      "plain/ascii-._~:@!$()*,=.jpg",
  };
  std::string all;
  for (int c = 1; c < 256; ++c)
    if (c != '/' && c != '\\') all += static_cast<char>(c);
  samples.push_back(all);
  // Every ASCII byte, separators too: text without high bytes takes a road
  // of its own.
  std::string ascii;
  for (int c = 1; c < 128; ++c) ascii += static_cast<char>(c);
  samples.push_back(ascii);
  constexpr const char* kPathOracle = R"PY(
import sys, urllib.parse
def native(name):
    try:
        return name.decode('utf-8')
    except UnicodeDecodeError:
        return ''.join(bytes([b]).decode('cp1252', errors='ignore') or chr(b) for b in name)
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    raw = bytes.fromhex(line[1:])
    text = '/'.join(native(part) for part in raw.split(b'/'))
    print(urllib.parse.quote(text.encode('utf-8'), safe="/:@!$()*,=").encode('ascii').hex())
)PY";
  std::string input;
  for (const std::string& s : samples) input += "=" + Hex(s) + "\n";
  const std::vector<std::string> lines = lumora_test::SplitLines(lumora_test::RunPython(kPathOracle, input));
  ASSERT_EQ(lines.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(web::UrlEncodePath(samples[i]), Unhex(lines[i])) << i;
  }
  EXPECT_EQ(web::UrlEncodePath("Photos/\xE9lan #1.jpg"), "Photos/%C3%A9lan%20%231.jpg");
}

}  // namespace
