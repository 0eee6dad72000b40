/*
 * Checks plat::IniFile first on text in memory, then on files on disk. The in-memory tests go
 * through Parse, the lookups or WriteString, and Serialize, and often parse the result again in a
 * second object, so that a value is judged by what a later reader would get. The file tests work
 * in a temporary folder and compare stored bytes and permission bits. The reading and the writing
 * test share one sample text, so a change to it touches the expectations of both.
 */
#include "platform/settings/ini_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/thread_cpu_time.h"
#include "tests/support/process_state.h"

namespace {

// Binary mode keeps CR LF pairs as they are stored. A file that does not open reads as an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content. The unnamed stream closes at the end of the statement, so the bytes
// are in the file before the caller goes on.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a symbolic link reports its own bits and not its target's; the link tests depend
// on that. The mask drops the file type, and the zeroed struct makes a failed call come out as 0.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Holds one line for each reading rule: a byte-order mark, blanks around a key and value, matched
// and unmatched quotes, a repeated key, a line without an equals sign, and two sections that
// differ only in case. The writing test also searches for some of these lines byte for byte.
const char kHandWritten[] =
    "\xEF\xBB\xBF; written by hand\r\n"
    "[Configuration]\r\n"
    "  usejavascript = FALSE  \r\n"
    "ThumbPath=\"./Thumbs/\"\r\n"
    "Quoted=' padded '\r\n"
    "Lonely=\"half\r\n"
    "ColCount=5\r\n"
    "colcount=7\r\n"
    "no equals sign here\r\n"
    "Empty=\r\n"
    "[configuration]\r\n"
    "Other=lower-case section\r\n"
    "[DBAliases]\r\n"
    "shop=D:\\Cat\r\n"
    "shop_Description=../dsearch.html\r\n";

TEST(IniFileTest, ReadsHandWrittenFileAsTheProfileApiDoes) {
  plat::IniFile ini;
  ini.Parse(kHandWritten);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;  // nullptr: absent
  } cases[] = {
      {"Configuration", "UseJavaScript", "FALSE"},   // key case, blanks around both
      {"Configuration", "THUMBPATH", "./Thumbs/"},   // matching quotes dropped
      {"Configuration", "Quoted", " padded "},       // single quotes too, inner blanks kept
      {"Configuration", "Lonely", "\"half"},         // unmatched quote stays
      {"Configuration", "ColCount", "5"},            // first occurrence wins
      {"Configuration", "Empty", ""},
      {"Configuration", "no equals sign here", nullptr},
      {"Configuration", "Other", nullptr},           // sections compare exactly
      {"configuration", "Other", "lower-case section"},
      {"DBAliases", "SHOP", "D:\\Cat"},
      {"DBAliases", "shop_description", "../dsearch.html"},
      {"DBAliases", "ColCount", nullptr},
      {"Missing", "ColCount", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    const auto value = ini.Find(c.section, c.key);
    if (c.expected == nullptr) {
      EXPECT_FALSE(value.has_value());
      // An absent key gives the caller's default, whereas the present but empty key "Empty" is
      // found with an empty value.
      EXPECT_EQ(ini.ReadString(c.section, c.key, "dflt"), "dflt");
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, c.expected);
    }
  }
  // Names come in file order, each spelled as in the file, even where a lookup ignores case.
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Configuration", "configuration", "DBAliases"}));
  EXPECT_EQ(ini.KeyNames("DBAliases"), (std::vector<std::string>{"shop", "shop_Description"}));
}

// A file near the size limit holds a hundred thousand lines and more;
// listing its keys and sections takes one pass, not a comparison of every
// pair.
TEST(IniFileTest, ListingAHundredThousandLinesKeepsFirstSpellingsInOrder) {
  // Builds 60000 keys, 30000 repeats of the even-numbered ones in capitals, and 20000 section
  // lines that name S0 to S9999 twice each.
  std::string text = "[Big]\n";
  const int keys = 60000;
  for (int i = 0; i < keys; ++i) text += "Key" + std::to_string(i) + "=v\n";
  for (int i = 0; i < keys; i += 2) text += "KEY" + std::to_string(i) + "=again\n";  // same keys, other case
  for (int i = 0; i < 20000; ++i) text += "[S" + std::to_string(i % 10000) + "]\n";
  ASSERT_LE(text.size(), plat::IniFile::kMaxFileSize);
  plat::IniFile ini;
  ini.Parse(text);
  // Parsing is left outside the measured span; only the two listings count against the two
  // seconds.
  const auto started = lumora_test::ThreadCpuTime();
  const std::vector<std::string> names = ini.KeyNames("Big");
  const std::vector<std::string> sections = ini.SectionNames();
  EXPECT_LT(lumora_test::ThreadCpuTime() - started, std::chrono::seconds(2));
  ASSERT_EQ(names.size(), std::size_t(keys));
  EXPECT_EQ(names.front(), "Key0");
  // Key59999 is still last although the capital repeats follow it: a repeat neither adds a name
  // nor moves one.
  EXPECT_EQ(names.back(), "Key" + std::to_string(keys - 1));
  // Big and the 10000 different S names make 10001; the second round of headers adds none.
  ASSERT_EQ(sections.size(), 10001u);
  EXPECT_EQ(sections[0], "Big");
  EXPECT_EQ(sections[10000], "S9999");
}

TEST(IniFileTest, WritingKeepsEveryOtherLineAndTheLineEndings) {
  plat::IniFile ini;
  ini.Parse(kHandWritten);
  ini.WriteString("Configuration", "USEJAVASCRIPT", "True");  // replaced in place
  ini.WriteString("Configuration", "CellPadding", "8");       // added after the last entry
  ini.WriteString("DBAliases", "museum", "E:\\Museum");
  ini.WriteString("New Section", "Key", "v");
  const std::string text = ini.Serialize();

  std::string expected = kHandWritten + 3;  // the byte-order mark is not written back
  // Edits the expected text and fails when the line sought is gone from the sample, so a changed
  // sample cannot pass unnoticed.
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  // The whole line is rewritten: the blanks go and the key takes the writer's spelling, while its
  // place and its CR LF stay.
  replace("  usejavascript = FALSE  \r\n", "USEJAVASCRIPT=True\r\n");
  // The new key lands behind the last entry of [Configuration], ahead of the separate lower-case
  // [configuration] header.
  replace("Empty=\r\n", "Empty=\r\nCellPadding=8\r\n");
  // DBAliases is the last section, so its new key ends the old text; a new section follows after
  // one empty line.
  expected += "museum=E:\\Museum\r\n\r\n[New Section]\r\nKey=v\r\n";
  EXPECT_EQ(text, expected);

  plat::IniFile again;
  again.Parse(text);
  EXPECT_EQ(again.ReadString("Configuration", "useJavascript", ""), "True");
  EXPECT_EQ(again.ReadString("DBAliases", "shop", ""), "D:\\Cat");

  EXPECT_TRUE(again.DeleteKey("Configuration", "cellpadding"));
  // The second deletion finds nothing and reports false; together with the next check this shows
  // that the first one removed the entry.
  EXPECT_FALSE(again.DeleteKey("Configuration", "cellpadding"));
  EXPECT_FALSE(again.HasKey("Configuration", "CellPadding"));
}

// Inputs found by fuzzing: what was read must read the same after a save.
TEST(IniFileTest, StrayLineEndsAndMarksReadTheSameAfterWritingBack) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"[S]\nkey=v\r\r\n", "S", "key", "v"},            // a CR LF converted twice
      {"\n[S\r\r\nk=1\n", "S", "k", "1"},                 // LF file with a stray CR line end
      {"\xEF\xBB\xBF\xEF\xBB\xBF[S]\nk=2\n", "S", "k", "2"},  // doubled byte-order mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    plat::IniFile ini;
    ini.Parse(c.text);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "?"), c.expected);
    plat::IniFile again;
    again.Parse(ini.Serialize());
    // Comparing the section lists also catches a stray CR or mark that ended up in a header's
    // name.
    EXPECT_EQ(again.SectionNames(), ini.SectionNames());
    EXPECT_EQ(again.ReadString(c.section, c.key, "?"), c.expected);
  }
}

TEST(IniFileTest, ValuesReadBackExactlyAndCannotAddLines) {
  // These are values that trimming, quote removal or a split at the equals sign could alter when
  // read back.
  const std::string values[] = {"plain", " leading", "trailing\t", "\"quoted\"", "'single'",
                                "\"", "a=b;c", "", "<a href=\"x\">y</a>"};
  plat::IniFile ini;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    ini.WriteString("S", "K" + std::to_string(i), values[i]);
  }
  ini.WriteString("S", "Banner", "<b>one</b>\r\n[Evil]\nK0=overwritten");
  plat::IniFile again;
  again.Parse(ini.Serialize());
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(again.ReadString("S", "K" + std::to_string(i), "?"), values[i]) << i;
  }
  // Each line-break character becomes one blank, so the CR LF leaves two and the lone LF one. The
  // would-be header and key stay inside the value.
  EXPECT_EQ(again.ReadString("S", "Banner", ""), "<b>one</b>  [Evil] K0=overwritten");
  EXPECT_FALSE(again.HasSection("Evil"));
  // Nine values and Banner make ten keys; an eleventh would mean that some value had produced a
  // line of its own.
  EXPECT_EQ(again.KeyNames("S").size(), std::size(values) + 1);

  // Unlike a value, a name that would not read back as itself is refused with an exception and not
  // altered.
  for (const char* bad_key : {"", "a=b", "two\nlines", "[x", " padded", ";comment"}) {
    EXPECT_THROW(ini.WriteString("S", bad_key, "v"), std::invalid_argument) << bad_key;
  }
  EXPECT_THROW(ini.WriteString("a]b", "k", "v"), std::invalid_argument);
}

TEST(IniFileTest, LoadTellsMissingFromUnreadable) {
  lumora_test::TempDir folder{"lumora_ini"};
  plat::IniFile ini;
  // A missing file has a status of its own yet counts as ok, so a caller may start from empty
  // settings; the failures below are a different status.
  EXPECT_EQ(ini.Load(folder.File("none.ini")).Status, plat::IniLoadStatus::kMissing);
  EXPECT_TRUE(ini.Load(folder.File("none.ini")).ok());

  const auto dir_result = ini.Load(folder.Path());
  EXPECT_EQ(dir_result.Status, plat::IniLoadStatus::kFailed);

  const std::string big = folder.File("big.ini");
  // One byte over the limit is enough for the load to fail.
  WriteAll(big, std::string(plat::IniFile::kMaxFileSize + 1, 'x'));
  EXPECT_EQ(ini.Load(big).Status, plat::IniLoadStatus::kFailed);

  {
    // Root obeys the file's mode here, as every other user does.
    const lumora_test::FilePermissionsBind bind;
    ASSERT_TRUE(bind.Binds());
    const std::string locked = folder.File("locked.ini");
    WriteAll(locked, "[S]\nK=V\n");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(ini.Load(locked).Status, plat::IniLoadStatus::kFailed);
  }
}

TEST(IniFileTest, SaveIsAtomicPrivateAndDoesNotFollowLinks) {
  lumora_test::TempDir folder{"lumora_ini"};
  const std::string path = folder.File("a.ini");
  plat::IniFile ini;
  ini.WriteString("S", "K", "V");
  ASSERT_TRUE(ini.Save(path, 0640));
  EXPECT_EQ(ReadAll(path), "[S]\nK=V\n");
  // Only bits outside 0640 are ruled out, because the umask may clear more: under 077 the file
  // would have 0600, which passes too.
  EXPECT_EQ(ModeOf(path) & ~0640u, 0u);

  ::chmod(path.c_str(), 0600);  // the operator tightened it: saving keeps that
  ASSERT_TRUE(ini.Save(path, 0640));
  EXPECT_EQ(ModeOf(path), 0600u);

  const std::string target = folder.File("target.txt");
  WriteAll(target, "precious");
  const std::string link = folder.File("link.ini");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Saving over a link puts a regular file in the link's place, so the target keeps its text and
  // the new text is found under the link's name.
  ASSERT_TRUE(ini.Save(link, 0640));
  EXPECT_EQ(ReadAll(target), "precious");
  EXPECT_EQ(ReadAll(link), "[S]\nK=V\n");

  int error = 0;
  EXPECT_FALSE(ini.Save(folder.File("no/such/folder.ini"), 0640, &error));
  // On failure the optional last argument receives the errno value, here for a folder that does
  // not exist.
  EXPECT_EQ(error, ENOENT);
  // No temporary files are left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path())) ++entries;
  EXPECT_EQ(entries, 3u);  // a.ini, target.txt, link.ini
}

// SaveKeepingMode gives the new text the old file's bits, looser or
// stricter than the default; a new file (or a link in its place) gets the
// default.
TEST(IniFileTest, SaveKeepingModeKeepsTheFilesOwnBits) {
  lumora_test::TempDir folder{"lumora_ini"};
  const std::string path = folder.File("a.ini");
  plat::IniFile ini;
  ini.WriteString("S", "K", "V");
  // 0664 has a group write bit that a umask of 022 would clear, so an exact match shows that the
  // old bits are restored whatever the umask.
  for (const unsigned before : {0644u, 0664u, 0600u, 0604u}) {
    WriteAll(path, "[S]\n");
    ::chmod(path.c_str(), before);
    ASSERT_TRUE(ini.SaveKeepingMode(path, 0640));
    EXPECT_EQ(ModeOf(path), before) << std::oct << before;
    EXPECT_EQ(ReadAll(path), "[S]\nK=V\n");
  }
  const std::string fresh = folder.File("fresh.ini");
  ASSERT_TRUE(ini.SaveKeepingMode(fresh, 0644));
  EXPECT_EQ(ModeOf(fresh), 0644u);
  const std::string link = folder.File("link.ini");
  ::chmod(path.c_str(), 0666);
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(ini.SaveKeepingMode(link, 0644));
  // The link's target has 0666, but its bits are not taken over: the file that replaces the link
  // gets the default.
  EXPECT_EQ(ModeOf(link), 0644u);
}

}  // namespace
