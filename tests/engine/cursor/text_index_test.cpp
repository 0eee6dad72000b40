// The full-text index: word splitting, TEXTSEARCH and TEXTOCCURS against a
// Python word split, the keys of records after add, update and delete, the
// word look-up for filters, and the parameter pages (round trip, layout read
// back by Python, damaged pages refused).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <map>
#include <set>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"
#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/type_check.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/tableops_test_support.h"
#include "tests/engine/cursor/verify_test_support.h"
#include "tests/support/python_oracle.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_text_index.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {
namespace text_index_test_local {  // apart from the names of the other sources of a unity batch

// The ID field has number 1, so these go on from 2 and match the fields' positions in the table.
// They are also the field numbers that begin the text keys.
enum : int { kTitle = 2, kNotes = 3, kNum = 4 };
// Titles are cut to this length, which is below the 60 characters a word may have. An overlong
// word can therefore come from the notes but not from a title.
constexpr int kTitleSize = 40;

// The word rules with the default parameters, written from the rules alone:
// one mode prints the keys a set of field texts gives, the other the
// TEXTSEARCH and TEXTOCCURS answers for pairs of texts. Texts come hex-coded,
// one per line.
constexpr const char* kWordOracle = R"PY(
import sys
SPACE = set(range(1, 33)) | set(range(42, 48)) | set(range(58, 63)) | {92, 96}
INCLUDE = set(range(48, 58)) | set(range(65, 91)) | set(range(97, 123)) | {95} | set(range(128, 255))
STOP = {b"A", b"AN", b"AND", b"BE", b"FOR", b"HOW", b"IN", b"IS", b"IT", b"OF", b"ON", b"OR", b"THAT",
        b"THE", b"THIS", b"TO", b"WAS", b"WHAT", b"WHEN", b"WHICH", b"WHY", b"WILL"}

def words(text, wild):
    found = {}
    cur = bytearray()
    def end():
        if cur:
            key = bytes(cur).upper()
            found[key] = min(found.get(key, 0) + 1, 65535)
    for c in text:
        w = wild and c == 42
        if w or c not in SPACE:
            if (w or c in INCLUDE) and len(cur) < 60:
                cur.append(c)
        else:
            end()
            cur = bytearray()
    end()
    return found

def search(s, t):
    sw, fw = words(s, True), words(t, False)
    ok, total = True, 0
    for w in sw:
        if w.endswith(b"*"):
            p = w[:-1]
            hits = [f for f in fw if f.startswith(p)]
            if not hits:
                ok = False
            total += sum(fw[f] for f in hits)
        elif w in STOP:
            continue
        else:
            if w not in fw:
                ok = False
            total += fw.get(w, 0)
    return ok, total

# The index's words cannot stand for the text: a zero byte, a word over 60
# characters, or a byte in neither set between two characters of a word.
def irregular(text):
    if 0 in text:
        return True
    for piece in bytes(c if c not in SPACE else 32 for c in text).split(b" "):
        kept = [i for i, c in enumerate(piece) if c in INCLUDE]
        if len(kept) > 60 or (kept and kept[-1] - kept[0] + 1 != len(kept)):
            return True
    return False

mode = sys.argv[1]
out = []
for line in sys.stdin.read().splitlines():
    parts = line.split(" ")
    if mode == "keys":
        rid, field, text = parts[0], parts[1], bytes.fromhex(parts[2] if len(parts) > 2 else "")
        keyed = [w for w in words(text, False) if w not in STOP]
        for w in keyed:
            out.append("%s|%s|%s" % (field, w.decode("latin-1"), rid))
        if keyed and irregular(text):
            out.append("%s||%s" % (field, rid))
    else:
        s = bytes.fromhex(parts[0])
        t = bytes.fromhex(parts[1] if len(parts) > 1 else "")
        ok, total = search(s, t)
        out.append("%d %d" % (1 if ok else 0, total))
if mode == "keys":
    out.sort()
print("\n".join(out))
)PY";

// Hex lets blanks, line ends and zero bytes pass through the oracle's input, which is split at
// lines and blanks. The cast to an unsigned byte keeps a character such as 0xE9 at two digits,
// "e9", where a sign-extended value would print eight; the array holds the two digits and their
// closing zero.
std::string Hex(std::string_view text) {
  std::string hex;
  char digits[3];
  for (const char c : text) {
    std::snprintf(digits, sizeof digits, "%02x", unsigned(std::uint8_t(c)));
    hex += digits;
  }
  return hex;
}

// The words of a list with their counts, in list order.
std::vector<std::pair<std::string, int>> Items(const TLanguageStringList& list) {
  std::vector<std::pair<std::string, int>> items;
  // The list keeps a word's count in the object slot beside it.
  for (int i = 0; i < list.Count(); ++i) items.emplace_back(list[i], int(list.ObjectAt(i)));
  return items;
}

// The pairs come in the order the split leaves them, sorted without regard to case, so "The"
// stands after "dog" in the expected lists.
std::vector<std::pair<std::string, int>> DefaultWords(std::string_view text, bool wildcards = false) {
  TLanguageStringList list;
  ExtractTextWords(text, list, wildcards, GetDefaultIncludeChars(), GetDefaultSpaceChars());
  return Items(list);
}

using TItems = std::vector<std::pair<std::string, int>>;

// ---- word splitting -----------------------------------------------------------------------

TEST(TextWordsTest, SplittingFollowsTheDefaultParameters) {
  const std::string seventy(70, 'x');
  // The cases fix how spellings merge: a word keeps the spelling met first, so "The cat, the CAT
  // and the dog" gives "The" three times and "cat" twice. A byte in neither set vanishes without
  // ending the word, as "don't" becomes "dont". Characters past the 60th are dropped until a space
  // character comes, so seventy x's and " y" give sixty x's and "y", with no second word from the
  // last ten.
  struct TCase {
    std::string Text;
    bool Wildcards;
    TItems Expected;
  } cases[] = {
      {"The cat, the CAT and the dog", false, {{"and", 1}, {"cat", 2}, {"dog", 1}, {"The", 3}}},
      {seventy, false, {{std::string(60, 'x'), 1}}},
      {seventy + " y", false, {{std::string(60, 'x'), 1}, {"y", 1}}},
      {"e-mail", false, {{"e", 1}, {"mail", 1}}},
      {"don't", false, {{"dont", 1}}},
      {"cat* do*g", true, {{"cat*", 1}, {"do*g", 1}}},
      {"cat* do*g", false, {{"cat", 1}, {"do", 1}, {"g", 1}}},
      {std::string("a\0b c", 5), false, {{"ab", 1}, {"c", 1}}},
      {"x\xFFy caf\xE9", false, {{"caf\xE9", 1}, {"xy", 1}}},
      {"!hello? [x] {y} #1 @z", false, {{"1", 1}, {"hello", 1}, {"x", 1}, {"y", 1}, {"z", 1}}},
      {"a\tb\nc\\d`e:f>g/h", false, {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"g", 1}, {"h", 1}}},
      {"snake_case 42", false, {{"42", 1}, {"snake_case", 1}}},
      {"", false, {}},
      {"  ,, --  ", false, {}},
      {"***", true, {{"***", 1}}},
      {"b B a A b zz ZZ Zz", false, {{"a", 2}, {"b", 3}, {"zz", 3}}},
  };
  for (const TCase& c : cases) EXPECT_EQ(DefaultWords(c.Text, c.Wildcards), c.Expected) << Hex(c.Text);
}

// The count stops at the largest 16-bit value: 70000 repetitions give 65535 and do not wrap round
// to 4464. The oracle caps its counts in the same way.
TEST(TextWordsTest, ARepeatedWordCountsUpTo65535) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "Word ";
  EXPECT_EQ(DefaultWords(text), (TItems{{"Word", 65535}}));
}

TEST(TextWordsTest, ManyDistinctWordsSplitInOneSort) {
  // Words arriving in falling order would cost a sorted insert each.
  std::string text;
  // Adding 1000000 gives each number seven digits, so the order of the texts is that of the
  // numbers, from w1000000 to w1019999. Each number comes as "w" and then as "W", which makes
  // 40000 words but 20000 entries with a count of 2, kept in the lower-case spelling met first.
  constexpr int kCount = 20000;
  for (int i = kCount; i-- > 0;) text += "w" + std::to_string(1000000 + i) + " W" + std::to_string(1000000 + i) + " ";
  TLanguageStringList list;
  ExtractTextWords(text, list, false, GetDefaultIncludeChars(), GetDefaultSpaceChars());
  ASSERT_EQ(list.Count(), kCount);
  EXPECT_EQ(list[0], "w1000000");
  EXPECT_EQ(list.ObjectAt(0), 2);
  EXPECT_EQ(list[kCount - 1], "w" + std::to_string(1000000 + kCount - 1));
}

TEST(TextWordsTest, IrregularTextsAreThoseTheirWordsCannotStandFor) {
  using namespace std::string_literals;
  // A text is irregular when its stored words could not answer a question about its raw
  // characters. Sixty q's and "!" are regular, since the dropped byte lies at the word's edge;
  // sixty-one q's lose one character and are irregular. A zero byte makes a text irregular
  // wherever it stands. The literals with a zero byte need the s suffix, as a plain literal would
  // end at the zero.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"sunset at the lake", false},
      {"'sunset' \"lake\"!", false},  // dropped bytes at a word's edges only
      {"sun' set", false},
      {"sun'set", true},
      {"sun''set lake", true},
      {"sun\xFFset", true},           // 255 is in neither set
      {"sun-set", false},              // '-' ends a word
      {std::string(60, 'q'), false},
      {std::string(61, 'q'), true},
      {std::string(60, 'q') + "!", false},
      {std::string(30, 'q') + "'" + std::string(31, 'q'), true},
      {"ab\0cd"s, true},
      {"ab\0"s, true},
      {"\0"s, true},
      {"\xE9t\xE9 \xC9T\xC9", false},
  };
  for (const auto& [text, irregular] : cases)
    EXPECT_EQ(TextIrregularForIndex(text, GetDefaultIncludeChars(), GetDefaultSpaceChars()), irregular)
        << Hex(text);
}

// Each blank parts two pieces, so a text with n blanks gives n + 1 of them: "a  b" has two blanks
// and gives "a", an empty piece and "b". An empty text still gives one empty piece.
TEST(TextWordsTest, SplitAtBlanksKeepsEmptyPieces) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a b", {"a", "b"}}, {"a  b", {"a", "", "b"}}, {" a", {"", "a"}}, {"a", {"a"}}, {"", {""}}};
  for (const auto& [text, expected] : cases) {
    // The old content shows that the call replaces what the vector held and does not add to it.
    std::vector<std::string> pieces{"stale"};
    SplitAtBlanks(text, pieces);
    EXPECT_EQ(pieces, expected) << text;
  }
}

TEST(TextWordsTest, DefaultsAndSetTexts) {
  TLanguageStringList words;
  TTextCharSet space{}, include{};
  GetDefaultTextIndexParams(words, space, include);
  ASSERT_EQ(words.Count(), kDefaultStopWordCount);
  int at = 0;
  // The look-ups mix their cases because Find must ignore case, as stop words are matched in
  // whatever case a text has them.
  for (const char* w : {"a", "The", "wHiCh", "will"}) EXPECT_TRUE(words.Find(w, at)) << w;
  EXPECT_FALSE(words.Find("cat", at));
  // No byte may be in both sets, for it would then belong to a word and end it at once. The bytes
  // named below are in neither: they are dropped and the word goes on.
  for (int c = 0; c < 256; ++c) {
    const bool inSpace = InCharSet(space, std::uint8_t(c)), inInclude = InCharSet(include, std::uint8_t(c));
    EXPECT_FALSE(inSpace && inInclude) << c;
    if (c == 0 || c == 255 || c == '!' || c == '"' || c == '\'' || c == '@' || c == '[' || c == '^') {
      EXPECT_FALSE(inSpace || inInclude) << c;
    }
  }
  // The text of a set lists its bytes in rising order: 1 to 31, the blank, then the punctuation
  // that ends words. "_" is missing because it belongs to words, and so "snake_case" stays whole.
  EXPECT_EQ(CharSetToText(space), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12"
                                               "\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f *+,-./:;<=>\\`"));
  EXPECT_EQ(TextToCharSet(CharSetToText(include)), include);
  EXPECT_TRUE(IsEmptyCharSet(TextToCharSet("")));
}

// Two missing lists are the same, but a missing list differs from one that is there. A list with
// one word less differs too.
TEST(TextWordsTest, SameWordListsComparesWithoutCase) {
  TLanguageStringList a, b, c;
  for (const char* w : {"one", "Two"}) a.Add(w);
  for (const char* w : {"ONE", "two"}) b.Add(w);
  c.Add("one");
  EXPECT_TRUE(SameWordLists(0, 0, &a, &b));
  EXPECT_FALSE(SameWordLists(0, 0, &a, &c));
  EXPECT_FALSE(SameWordLists(0, 0, &a, nullptr));
  EXPECT_TRUE(SameWordLists(0, 0, nullptr, nullptr));
}

TEST(TextWordsTest, KeysHoldFieldUpperCasedWordAndRecordId) {
  std::uint8_t key[kTextKeySize];
  // The field number 0x0102 shows that it is stored high byte first, as bytes 1 and 2. The seventy
  // letters are upper-cased and cut to sixty, which fill bytes 3 to 62, and byte 63 is the closing
  // zero that lets the word be read as a C string. The record ID follows from byte 64, and -1
  // shows that negative IDs survive the coding.
  BuildTextKey(0, 0, 0x0102, std::string(70, 'q'), -1, key);
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[1], 1);
  EXPECT_EQ(key[2], 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key + 3)), std::string(60, 'Q'));
  EXPECT_EQ(key[63], 0);
  EXPECT_EQ(DecodeIntegerKey(key + 64), -1);
}

// ---- the table ----------------------------------------------------------------------------

TTableDefinition TextDefinition() {
  // Fields are numbered 1 to 4 in order, so number and position agree here. The primary index
  // stands on the ID, which numbers itself, and the text index takes in Title and Notes, a plain
  // string and a memo. Num is in neither.
  TTableDefinition def;
  def.Fields = {MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), MakeField(kTitle, "Title", kFieldString, kTitleSize),
                MakeField(kNotes, "Notes", kFieldBlob, 0, kSubtypeMemo), MakeField(kNum, "Num", kFieldInteger)};
  TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetKeySize(5);
  primary.SetUnique(true);
  TIndexDescriptor& text = def.Indexes[kTextIndexSlot];
  text.SetName("Sys Text");
  text.SetKeySize(kTextKeySize);
  text.SetCompression(kcBoth);
  text.SetFieldCount(2);
  text.SetFieldNumber(0, kTitle);
  text.SetFieldNumber(1, kNotes);
  return def;
}

// The test's own picture of a record. Tests change it together with the table and have the
// expected keys worked out from it anew. A missing Title stands for NULL, and Id is filled in by
// the appending helpers with the record ID, which is not the physical record number.
struct TTextRow {
  std::optional<std::string> Title;
  std::string Notes;
  std::int32_t Id = 0;
  std::int32_t Number = 0;
};

// Each test gets an empty table T and a cursor on it. AppendRow goes through the cursor's full
// append, while Append does the steps by hand, so a test can leave out the text keys or call the
// key methods itself. IndexKeys reads what the index holds and ExpectedKeys what the rows should
// give, in the same form, so the two lists can be compared directly.
class TTextIndexTest : public TCursorFixture {
 protected:
  // The base class sets up first because creating the table and opening the cursor use its folder
  // and directory; TearDown goes the other way round.
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T", TextDefinition());
    Cursor = OpenCursor("T");
  }
  void TearDown() override {
    Cursor.reset();
    TCursorFixture::TearDown();
  }

  // A null value pointer stores NULL. A longer title is cut to 40 bytes, and since the buffer has
  // 41 zeroed bytes the text stays terminated even at full length.
  void SetTitle(std::vector<std::uint8_t>& image, const std::optional<std::string>& title) {
    if (!title) return Cursor->Fields().SetField(kTitle, image.data(), false, false, nullptr);
    std::uint8_t text[kTitleSize + 1] = {};
    std::memcpy(text, title->data(), std::min<std::size_t>(title->size(), kTitleSize));
    Cursor->Fields().SetField(kTitle, image.data(), false, false, text);
  }

  // Opens the memo in the image and replaces its value (the buffer is then
  // modified, its value as loaded kept).
  void PutNotes(std::vector<std::uint8_t>& image, const std::string& notes) {
    std::int64_t size = 0;
    ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, false, false), LDB_NONE);
    // Emptying the memo first keeps the tail of a longer old value from staying behind a shorter
    // new one.
    ASSERT_EQ(Cursor->Blobs().TruncateBlob(kNotes, image.data(), false, 0), LDB_NONE);
    // For empty notes the truncation above is the whole change, and nothing is left to write.
    if (notes.empty()) return;
    ASSERT_EQ(Cursor->Blobs().PutBlob(kNotes, image.data(), false, 0, reinterpret_cast<const std::uint8_t*>(notes.data()),
                              std::int64_t(notes.size())),
              LDB_NONE);
  }

  // Appends the row through the cursor's own road and gives it its record ID.
  void AppendRow(TTextRow& row) {
    std::vector<std::uint8_t> image(Cursor->Layout().RecordSize);
    Cursor->Changes().InitRecordDefaults(image.data());
    SetTitle(image, row.Title);
    PutNotes(image, row.Notes);
    Cursor->Changes().AppendRecord(image.data(), false);
    // The buffers are freed once the append is through, so the next row's OpenBlob starts without
    // an open memo.
    Cursor->Blobs().FreeAllBlobs(true);
    // The ID can be read now because AppendRecord has put it into the image.
    row.Id = GetRecordIDOf(image.data());
  }

  // Stores the open BLOBs and writes the image as its record.
  void Post(std::vector<std::uint8_t>& image) {
    // The memos are saved before their handles go into the image, and the handles are in the image
    // before the record is written, so the record points to the stored memo. The buffers are freed
    // here, and with them the loaded values that the text key methods compare, so text keys have
    // to be changed before this is called.
    Cursor->Blobs().AssignBlobStamps(image.data(), false);
    Cursor->Blobs().SaveModifiedBlobs();
    Cursor->Blobs().StoreBlobHandles(image.data(), false);
    Cursor->Blobs().FreeAllBlobs(true);
    TDataTable& table = *Cursor->GetTable();
    TRecord* record = nullptr;
    ASSERT_TRUE(table.DataFile().GetRecord(nullptr, GetRecordLinkOf(image.data()), false, false, true, record));
    // The image's fields and its record ID are written separately. Without the second call a
    // changed ID, such as the 9000 in the key test below, would not reach the record.
    record->PutFieldData(image.data());
    record->SetRecordID(GetRecordIDOf(image.data()));
    record->SetDirty();
    table.DataFile().ReleaseRecord(record);
    table.MarkHeadersModified(true, true, true);
    table.FlushBuffers(false, false, false, false, false);
  }

  // Appends the row's record; with keys, its text keys go in as an append
  // makes them (before the BLOBs are stored).
  std::vector<std::uint8_t> Append(TTextRow& row, bool keys = true) {
    // The record is made and released first, and the row's values then go into a copy of it, which
    // Post writes back by its record link. The record count is raised by hand, as this path does
    // not pass through AppendRecord. No primary key is filed, so tests that walk the table in
    // primary order use AppendRow.
    TDataTable& table = *Cursor->GetTable();
    TRecord* record = table.DataFile().NewRecord(nullptr);
    record->Initialize(true);
    std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + Cursor->Layout().RecordSize);
    record->SetDirty();
    table.DataFile().ReleaseRecord(record);
    table.IndexFile().IncRecordCount();
    row.Id = GetRecordIDOf(image.data());
    SetTitle(image, row.Title);
    PutNotes(image, row.Notes);
    // The keys are made while the memo is still open in its buffer, since Post stores and frees
    // it.
    if (keys) Cursor->TextIndex().AddRecordTextKeys(image.data());
    Post(image);
    return image;
  }

  std::vector<std::uint8_t> Stored(std::int32_t n) {
    TRecord* record = nullptr;
    // EXPECT is used because a function that returns a value cannot contain ASSERT. The image is
    // copied out so that it outlives the release of the record.
    EXPECT_TRUE(TCursorTestAccess::GetRecord(*Cursor, n, record, false, true));
    std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + Cursor->Layout().RecordSize);
    TCursorTestAccess::ReleaseRecord(*Cursor, record);
    return image;
  }

  // Every key of the text index as "field|WORD|id", read leaf by leaf;
  // each key's link must name the record that carries its record ID.
  std::vector<std::string> IndexKeys() {
    // The slot is kept and put back at the end, so that a check between two changes does not leave
    // the cursor on the text index.
    const std::uint8_t saved = Cursor->Index().Slot;
    TCursorTestAccess::SetIndexSlot(*Cursor, kTextIndexSlot);
    TIndexFile& index = Cursor->GetTable()->IndexFile();
    std::vector<std::string> keys;
    // An empty index has root page 0. Both loops are then skipped, as page is still null, and the
    // list comes back empty.
    std::int32_t n = index.RootPageNumber(kTextIndexSlot);
    TPage* page = nullptr;
    while (n != 0) {
      EXPECT_TRUE(index.GetPage(*Cursor, n, page));
      if (page->IsLeaf()) break;
      // The link of the first entry leads down to the leftmost leaf, from where the next links
      // reach the other leaves in key order.
      n = page->GetEntryLink(1);
      index.ReleasePage(page);
    }
    // The loop relies on ReleasePage clearing the pointer it is given: after the last leaf no new
    // page is fetched, and page has to be null for the loop to end.
    while (page) {
      for (int e = 1; e <= page->EntryCount; ++e) {
        const std::uint8_t* key = page->GetEntryKey(e);
        const std::int32_t id = DecodeIntegerKey(key + kTextKeyRecordIdOffset);
        // The word can be read as a C string because the key holds a zero after it. A title word
        // of record 7 comes out as "2|CAT|7", and the key that marks an irregular text as "3||7".
        keys.push_back(std::to_string(base::LoadBE16(key + 1)) + "|" + reinterpret_cast<const char*>(key + 3) + "|" +
                       std::to_string(id));
        EXPECT_EQ(key[0], 1);
        const std::int32_t link = page->GetEntryLink(e);
        EXPECT_TRUE(link >= 1 && link <= TCursorTestAccess::PhysicalRecordCount(*Cursor)) << keys.back();
        // The link is tested again because EXPECT does not stop the test, and Stored must not be
        // asked for a record outside the file.
        if (link >= 1 && link <= TCursorTestAccess::PhysicalRecordCount(*Cursor)) {
          EXPECT_EQ(GetRecordIDOf(Stored(link).data()), id) << keys.back();
        }
      }
      const std::uint32_t next = page->NextPage;
      index.ReleasePage(page);
      if (next != 0) {
        EXPECT_TRUE(index.GetPage(*Cursor, std::int32_t(next), page));
      }
    }
    TCursorTestAccess::SetIndexSlot(*Cursor, saved);
    // The index has IDs in number order, but as text "2|CAT|10" comes before "2|CAT|9". Both lists
    // are therefore sorted as text before they are compared.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // The Python word split works out the keys without using the engine's code. Each field gives one
  // input line of record ID, field number and hex text. A NULL title gives no line, while empty
  // notes give a line with an empty text, which yields no keys.
  static std::vector<std::string> ExpectedKeys(const std::vector<TTextRow>& rows) {
    std::string input;
    for (const TTextRow& row : rows) {
      if (row.Title) input += std::to_string(row.Id) + " " + std::to_string(kTitle) + " " + Hex(*row.Title) + "\n";
      input += std::to_string(row.Id) + " " + std::to_string(kNotes) + " " + Hex(row.Notes) + "\n";
    }
    int status = -1;
    std::vector<std::string> keys = lumora_test::SplitLines(lumora_test::RunPython(kWordOracle, input, {"keys"}, &status));
    EXPECT_EQ(status, 0);
    // Rows without any keys make the script print one empty line, which would otherwise count as a
    // key.
    keys.erase(std::remove(keys.begin(), keys.end(), std::string()), keys.end());
    // Python's sort is by code point; ours by the same bytes.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::unique_ptr<TDataCursor> Cursor;
};

// Tells whether a record owns at least one key in the list. The bar belongs to the compared
// ending, so ID 7 matches "2|CAT|7" but not "2|CAT|17". Records holding nothing but stop words own
// none.
bool HasWords(const std::vector<std::string>& keys, std::int32_t id) {
  const std::string tail = "|" + std::to_string(id);
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
    return key.size() > tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0;
  });
}

// The rows look random but depend on the seed alone, so a failure can be repeated. The words mix
// cases, stop words, a hyphen and an apostrophe, and the gap "'" joins its neighbours: "cat" and
// "dog" become the word CATDOG, which makes the text irregular.
std::vector<TTextRow> SampleRows(int count, std::uint32_t seed) {
  static const char* const kWords[] = {"cat", "Cat", "CATEGORY", "category", "dog", "Dogs", "the", "The", "and",
                                       "e-mail", "don't", "x_y", "a1", "12", "zebra", "Zebu", "of", "on", "why"};
  static const char* const kGaps[] = {" ", ", ", "-", "\n", "  ", ". ", "'", "!"};
  std::vector<TTextRow> rows;
  std::uint32_t x = seed;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat after very few steps, so they are shifted out
    // before the remainders are taken.
    return (x >> 8) & 0xFFFFFF;
  };
  auto text = [&](int words) {
    std::string t;
    for (int i = 0; i < words; ++i) {
      if (i > 0) t += kGaps[next() % 8];
      t += kWords[next() % 19];
    }
    return t;
  };
  for (int i = 0; i < count; ++i) {
    TTextRow row;
    // About one title in five is left NULL, and one made of zero words ends up NULL too.
    if (next() % 5 != 0) {
      std::string title = text(int(next() % 6));
      // The row has to be cut as the field cuts it, or the oracle would expect words that were
      // never stored.
      if (title.size() > std::size_t(kTitleSize)) title.resize(kTitleSize);
      while (!title.empty() && title.back() == ' ') title.pop_back();
      if (!title.empty()) row.Title = title;  // an empty text is stored as NULL
    }
    row.Notes = text(int(next() % 40));
    rows.push_back(row);
  }
  return rows;
}

// ---- TEXTSEARCH and TEXTOCCURS ----------------------------------------------------------------

TEST_F(TTextIndexTest, SearchAndOccursMatchAPythonWordSplit) {
  static const char* const kTokens[] = {"cat",  "Cat",   "CATEGORY", "dog", "the", "The", "and", "e-mail", "don't",
                                        "x_y",  "a1",    "12",       "*",   "cat*", "do*", "THE*", "c*t", "zebra",
                                        ",",    ".",     "?",        "mail", "e",   "dont", "category", "**"};
  // The empty gap puts two tokens side by side, and "'" joins them too, so words arise that are
  // not in the token list. A "*" can thus land at the start, in the middle or at the end of a
  // search word.
  static const char* const kGaps[] = {" ", ",", "-", "\n", "", "'", "\t"};
  std::uint32_t x = 7;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    return (x >> 8) & 0xFFFFFF;
  };
  auto text = [&](int words) {
    std::string t;
    for (int i = 0; i < words; ++i) {
      if (i > 0) t += kGaps[next() % 7];
      t += kTokens[next() % 26];
    }
    return t;
  };
  // These pairs cover the edges. An empty search and one of stop words alone are both found with a
  // count of 0, and a search in an empty text is not found. "cat*" matches "category" once.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"cat*", "category"}, {"the", "anything at all"}, {"cat dog", "cat dog cat"}, {"", "cat"}, {"cat", ""}};
  for (int i = 0; i < 400; ++i) pairs.emplace_back(text(int(next() % 4)), text(int(next() % 12)));
  std::string input;
  for (const auto& [search, field] : pairs) input += Hex(search) + " " + Hex(field) + "\n";
  int status = -1;
  const std::vector<std::string> expected =
      lumora_test::SplitLines(lumora_test::RunPython(kWordOracle, input, {"search"}, &status));
  ASSERT_EQ(status, 0);
  // The answers are matched to the pairs by position, so one line too few or too many would shift
  // the rest.
  ASSERT_EQ(expected.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [search, field] = pairs[i];
    // A search is found when each word that is no stop word has a match, while the count adds up
    // the matches of them all. "cat dog" in "cat dog cat" gives 2 + 1, so the line reads "1 3".
    const bool found = Cursor->TextIndex().TextSearch(kNotes, search, field);
    const std::int32_t count = Cursor->TextIndex().TextOccurs(kNotes, search, field);
    EXPECT_EQ(std::to_string(found ? 1 : 0) + " " + std::to_string(count), expected[i])
        << "search '" << search << "' in '" << field << "'";
  }
  // These answers are written out by hand, so a mistake that the oracle shared with the engine
  // would still show here.
  EXPECT_TRUE(Cursor->TextIndex().TextSearch(kNotes, "cat*", "category"));
  EXPECT_TRUE(Cursor->TextIndex().TextSearch(kNotes, "the", "dog"));
  EXPECT_EQ(Cursor->TextIndex().TextOccurs(kNotes, "cat dog", "cat dog cat"), 3);
}

TEST_F(TTextIndexTest, TextSearchAndTextOccursAnswerInExpressions) {
  std::vector<TTextRow> rows = {{"The cat, the CAT and the dog", "category e-mail", 0, 0},
                                {"Dogs and birds", "nothing here", 0, 0},
                                {std::nullopt, "cat cat cat", 0, 0}};
  std::vector<std::vector<std::uint8_t>> images;
  // The rows are appended without text keys, so the answers have to come from the texts
  // themselves. The images are read back from the table and so carry the handles of the stored
  // memos.
  for (TTextRow& row : rows) images.push_back(Stored(GetRecordLinkOf(Append(row, false).data())));
  const std::pair<const char*, std::vector<bool>> cases[] = {
      {"TEXTSEARCH('cat*' IN Notes)", {true, false, true}},
      {"TEXTSEARCH('cat dog' IN Title)", {true, false, false}},
      {"TEXTSEARCH('the' IN Title)", {true, true, true}},
      {"TEXTOCCURS('cat' IN Notes) = 3", {false, false, true}},
      {"TEXTOCCURS('the cat' IN Title) = 2", {true, false, false}},
      {"NOT TEXTSEARCH('mail' IN Notes)", {false, true, true}},
  };
  for (const auto& [text, expected] : cases) {
    // The condition goes the way of a filter text: NextToken reads the first token before the
    // parser starts, and the type check ties the field names to the cursor before anything is
    // evaluated. 'the' is true even for the NULL title, since a stop word needs no match, and 'the
    // cat' counts 2 in the first title because "the" adds nothing.
    TExpressionParser parser;
    parser.SetText(text);
    parser.NextToken();
    TExpTree tree = parser.ParseExpression(pfExtended);
    TTypeCheckContext context;
    context.Binder = Cursor.get();
    CheckExpressionTypes(context, *tree, nullptr, false);
    for (std::size_t i = 0; i < images.size(); ++i)
      EXPECT_EQ(EvaluateCondition(*tree, images[i].data(), Cursor.get(), 0, 0), expected[i]) << text << " row " << i;
  }
}

// ---- keys of records ------------------------------------------------------------------------

TEST_F(TTextIndexTest, KeysFollowAppendUpdateAndDelete) {
  std::vector<TTextRow> rows = {{"The cat, the CAT and the dog", "e-mail don't category", 0, 0},
                                {"Dogs and cats", "", 0, 0},
                                {std::nullopt, "The the THE", 0, 0}};
  const std::vector<TTextRow> more = SampleRows(40, 11);
  rows.insert(rows.end(), more.begin(), more.end());
  std::vector<std::int32_t> numbers;
  // The physical record numbers are kept beside the record IDs, as records are read back by number
  // while keys carry the ID.
  for (TTextRow& row : rows) numbers.push_back(GetRecordLinkOf(Append(row).data()));
  EXPECT_EQ(Cursor->Index().Slot, kPrimarySlot);
  const std::vector<std::string> first = IndexKeys();
  EXPECT_EQ(first, ExpectedKeys(rows));
  // The title has "cat" twice, but a word gets one key for each field and record however often it
  // occurs. "The" is a stop word and gets none.
  EXPECT_TRUE(std::count(first.begin(), first.end(), "2|CAT|" + std::to_string(rows[0].Id)) == 1);
  EXPECT_TRUE(std::count(first.begin(), first.end(), "2|THE|" + std::to_string(rows[0].Id)) == 0);

  // Titles and notes change under the same record ID.
  for (std::size_t i = 0; i < rows.size(); i += 3) {
    // The stored image stays untouched as the old side of the comparison, and the changes go into
    // a copy.
    std::vector<std::uint8_t> old = Stored(numbers[i]);
    std::vector<std::uint8_t> image = old;
    // Odd rows get a new title and keep their notes; even rows lose the title and gain words in
    // the notes. Both adding and removing keys is thus tried in both fields.
    rows[i].Title = i % 2 ? std::optional<std::string>("fresh words for " + std::to_string(i)) : std::nullopt;
    rows[i].Notes = i % 2 ? rows[i].Notes : rows[i].Notes + " brand new zebu";
    SetTitle(image, rows[i].Title);
    PutNotes(image, rows[i].Notes);
    // This runs before Post, while the memo buffer still has both the loaded and the new value.
    // Once Post has freed it, the words to take out could no longer be told from it.
    Cursor->TextIndex().UpdateRecordTextKeys(image.data(), old.data());
    Post(image);
  }
  EXPECT_EQ(IndexKeys(), ExpectedKeys(rows));

  // A change of case or of stop words only changes no key.
  {
    std::vector<std::uint8_t> old = Stored(numbers[1]);
    std::vector<std::uint8_t> image = old;
    rows[1].Title = "DOGS AND CATS the of";
    SetTitle(image, rows[1].Title);
    // The keys hold upper-cased words without stop words, so DOGS and CATS are the same before and
    // after, and the call reports that nothing changed. The record is not posted here; the next
    // title is compared with the same old image.
    EXPECT_FALSE(Cursor->TextIndex().UpdateRecordTextKeys(image.data(), old.data()));
    rows[1].Title = "Dogs and birds";
    SetTitle(image, rows[1].Title);
    EXPECT_TRUE(Cursor->TextIndex().UpdateRecordTextKeys(image.data(), old.data()));
    Post(image);
  }
  // A new record ID moves every word of the record to it.
  {
    std::vector<std::uint8_t> old = Stored(numbers[2]);
    std::vector<std::uint8_t> image = old;
    // The record ID is part of each key, so a change of it alone would touch all of them. This
    // row's old text had nothing but stop words, so the new keys are RENAMED in the title and
    // ZEBRA in the notes, both under 9000.
    rows[2].Id = 9000;
    rows[2].Title = "renamed";
    SetRecordIDOf(rows[2].Id, image.data());
    SetTitle(image, rows[2].Title);
    PutNotes(image, "the zebra");
    rows[2].Notes = "the zebra";
    EXPECT_TRUE(Cursor->TextIndex().UpdateRecordTextKeys(image.data(), old.data()));
    Post(image);
  }
  EXPECT_EQ(IndexKeys(), ExpectedKeys(rows));

  // Deleting: the memo is emptied in its buffer first, its loaded value
  // gives the words to remove.
  const std::vector<std::string> before = ExpectedKeys(rows);
  // Each fourth row loses its keys, while its record stays in the table. The row's texts are
  // cleared below so that the expected list has none for it either.
  for (std::size_t i = 0; i < rows.size(); i += 4) {
    std::vector<std::uint8_t> image = Stored(numbers[i]);
    std::int64_t size = 0;
    ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, false, false), LDB_NONE);
    ASSERT_EQ(Cursor->Blobs().TruncateBlob(kNotes, image.data(), false, 0), LDB_NONE);
    Cursor->TextIndex().DeleteRecordTextKeys(image.data());
    // A second removal finds the keys gone and reports a corrupt index. A record without words has
    // nothing to remove and would raise no error, so it is left out of this check.
    if (HasWords(before, rows[i].Id)) {
      EXPECT_EQ(CodeOf([&] { Cursor->TextIndex().DeleteRecordTextKeys(image.data()); }), LDB_INDEXCORRUPT);
    }
    Cursor->Blobs().FreeAllBlobs(true);
    rows[i].Title.reset();
    rows[i].Notes.clear();
  }
  EXPECT_EQ(IndexKeys(), ExpectedKeys(rows));
  EXPECT_EQ(Cursor->Index().Slot, kPrimarySlot);
}

TEST_F(TTextIndexTest, AppendModifyAndDeleteKeepTheIndex) {
  std::vector<TTextRow> rows = SampleRows(30, 99);
  // The scans below meet the records in primary order, and this leads from a record ID back to the
  // row that has to change with it.
  std::map<std::int32_t, std::size_t> rowOfId;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    AppendRow(rows[i]);
    rowOfId[rows[i].Id] = i;
  }
  EXPECT_EQ(IndexKeys(), ExpectedKeys(rows));

  std::vector<std::uint8_t> buffer(Cursor->Layout().RecordSize);
  // The first pass changes the records whose ID divides by 3, and the second deletes those with a
  // remainder of 1 by 4. The index is compared after each pass, so a failure names the kind of
  // change that caused it.
  for (int pass = 0; pass < 2; ++pass) {
    Cursor->SetToBegin();
    while (Cursor->GetNextRecord(buffer.data()) == LDB_NONE) {
      TTextRow& row = rows[rowOfId.at(GetRecordIDOf(buffer.data()))];
      const std::int32_t id = row.Id;
      if (pass == 0 && id % 3 == 0) {
        ASSERT_EQ(Cursor->GetCurrentRecord(buffer.data(), true), LDB_NONE);
        row.Title = "changed title " + std::to_string(id);
        // Even IDs get short new notes and odd ones a longer form of the old, so memos are both
        // replaced and extended.
        row.Notes = id % 2 ? row.Notes + " and zebu" : std::string("dogs only");
        SetTitle(buffer, row.Title);
        PutNotes(buffer, row.Notes);
        Cursor->Changes().ModifyRecord(buffer.data(), true, false);
      } else if (pass == 1 && id % 4 == 1) {
        // The record is deleted under the running scan, which has to go on with the one after it.
        Cursor->Changes().DeleteRecord(buffer.data(), false);
        row.Title.reset();
        row.Notes.clear();
      }
    }
    EXPECT_EQ(IndexKeys(), ExpectedKeys(rows)) << "pass " << pass;
  }
}

// A run of appends into an empty table gathers the text keys with the
// others and files them in one sorted build at its end: the same keys as
// appends that file each word at once, and a tree that later changes keep.
// With less memory than its text keys take, the run files them in parts
// as they outgrow it, and the rest at its end: the same keys.
TEST_F(TTextIndexTest, AppendRunBuildsTheTextKeysAtItsEnd) {
  // The large limit holds all the keys until the run ends. With 40000 bytes the keys outgrow the
  // memory on the way, which the check of the root page confirms: it is still 0 before the end in
  // the first round and no longer 0 in the second.
  for (const std::int64_t memory : {std::int64_t(1) << 30, std::int64_t(40000)}) {
  SCOPED_TRACE(memory);
  // The old cursor has to be gone before the table is opened for exclusive use. That also lets the
  // second round start from the table the first one left.
  Cursor.reset();
  Cursor = std::make_unique<TDataCursor>(*Directory);
  Cursor->SetTableName("T");
  Cursor->Options().Exclusive = true;
  Cursor->Open();
  // The second round finds the records of the first in the table, and the run is meant to begin on
  // an empty one.
  Cursor->Maintenance().EmptyTable();
  Cursor->Maintenance().IndexBuildMemory = memory;
  std::vector<TTextRow> rows = SampleRows(150, 7);
  // One row with known stop words and repeats, and one with no words at all, which must go through
  // the run without leaving a key.
  rows.push_back({"The cat, the CAT and the dog", "e-mail don't category", 0, 0});
  rows.push_back({std::nullopt, "", 0, 0});
  ASSERT_TRUE(Cursor->Maintenance().BeginAppendRun(std::int64_t(rows.size())));
  std::map<std::int32_t, std::size_t> rowOfId;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    AppendRow(rows[i]);
    rowOfId[rows[i].Id] = i;
  }
  // Nothing is filed before the run ends, unless the keys outgrew the memory.
  EXPECT_EQ(Cursor->GetTable()->IndexFile().RootPageNumber(kTextIndexSlot) == 0, memory > 40000);
  // The keys still held in memory are filed here, so the index is complete only after this call.
  Cursor->Maintenance().EndAppendRun();
  EXPECT_EQ(IndexKeys(), ExpectedKeys(rows));

  std::vector<std::uint8_t> buffer(Cursor->Layout().RecordSize);
  Cursor->SetToBegin();
  // Changing and deleting records afterwards shows that the tree built in one go can take single
  // insertions and removals like one that grew key by key.
  while (Cursor->GetNextRecord(buffer.data()) == LDB_NONE) {
    TTextRow& row = rows[rowOfId.at(GetRecordIDOf(buffer.data()))];
    if (row.Id % 3 == 0) {
      ASSERT_EQ(Cursor->GetCurrentRecord(buffer.data(), true), LDB_NONE);
      row.Title = "changed title " + std::to_string(row.Id);
      row.Notes += " and zebu";
      SetTitle(buffer, row.Title);
      PutNotes(buffer, row.Notes);
      Cursor->Changes().ModifyRecord(buffer.data(), true, false);
    } else if (row.Id % 5 == 1) {
      Cursor->Changes().DeleteRecord(buffer.data(), false);
      row.Title.reset();
      row.Notes.clear();
    }
  }
  EXPECT_EQ(IndexKeys(), ExpectedKeys(rows));
  }
}

// In a language, words its order holds equal share a place: an append run
// into a table with one files the keys that appends one by one file, with
// accented and unaccented spellings and cases mixed, whole or in parts.
TEST_F(TTextIndexTest, AppendRunInALanguageFilesTheKeysOfAppendsOneByOne) {
  TTableDefinition def = TextDefinition();
  // The language gives the table an order in which spellings can rank as equal, so how equal words
  // are placed depends on it.
  def.LanguageId = std::uint16_t(kEnglishUsaLocale);
  std::vector<TTextRow> rows = SampleRows(120, 3);
  // Accented letters sort among the plain ones, not after every one of them.
  const char* const accented[] = {"c\xF4te cote COTE c\xF4t\xE9 czar", "Caf\xE9 cafe CAF\xC9 caf\xE9s cz",
                                  "\xE9t\xE9 ete \xC9T\xC9 ez xylophone"};
  // Each seventh row gets one of the accented texts, so they are spread over the run and can fall
  // into different parts when it is filed in pieces.
  for (std::size_t i = 0; i < rows.size(); i += 7) rows[i].Notes += std::string(" ") + accented[i % 3];
  std::vector<std::vector<std::string>> keys;
  const std::string names[] = {"OneByOne", "RunWhole", "RunInParts"};
  // The same rows go into three new tables: one by one, in a run kept whole, and in a run with
  // 20000 bytes that has to file in parts. The keys hold record IDs, so the lists agree only if
  // the three tables also number their records alike.
  for (int road = 0; road < 3; ++road) {
    SCOPED_TRACE(names[road]);
    Cursor.reset();
    CreateTable(names[road], def);
    Cursor = std::make_unique<TDataCursor>(*Directory);
    Cursor->SetTableName(names[road]);
    Cursor->Options().Exclusive = true;
    Cursor->Open();
    Cursor->Maintenance().IndexBuildMemory = road == 2 ? 20000 : std::int64_t(1) << 30;
    if (road > 0) ASSERT_TRUE(Cursor->Maintenance().BeginAppendRun(std::int64_t(rows.size())));
    for (TTextRow& row : rows) AppendRow(row);
    if (road > 0) Cursor->Maintenance().EndAppendRun();
    keys.push_back(IndexKeys());
    // Three empty lists would be equal as well, so this makes sure there is something to compare.
    EXPECT_FALSE(keys.back().empty());
  }
  // The appends one by one serve as the measure, not the Python split, which upper-cases ASCII
  // letters only and knows no language.
  EXPECT_EQ(keys[1], keys[0]);
  EXPECT_EQ(keys[2], keys[0]);
}

TEST_F(TTextIndexTest, ARestructuresNewTableKeysFieldsByPosition) {
  // The new table of a restructure: its fields still carry the old numbers.
  TTableDefinition def = TextDefinition();
  // Numbers and positions now differ: Title is number 5 at position 2, Notes number 7 at position
  // 3, and the last field number 9 at position 4.
  def.Fields[1].SetNumber(5);
  def.Fields[2].SetNumber(7);
  def.Fields[3].SetNumber(9);
  def.Indexes[kTextIndexSlot].SetFieldNumber(0, 5);
  def.Indexes[kTextIndexSlot].SetFieldNumber(1, 7);
  CreateTable("R", def);
  TDataCursor cursor(*Directory);
  cursor.SetTableName("R");
  cursor.Options().RestructureMode = true;
  cursor.Open();
  // While the table is in this mode, fields are asked for by the numbers they carry, so 7 is an
  // indexed field and the usual number of the notes, 3, is not.
  EXPECT_TRUE(cursor.TextIndex().IsTextIndexField(7));
  EXPECT_FALSE(cursor.TextIndex().IsTextIndexField(kNotes));
  TDataTable& table = *cursor.GetTable();
  TRecord* record = table.DataFile().NewRecord(nullptr);
  record->Initialize(true);
  std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + cursor.Layout().RecordSize);
  std::uint8_t title[kTitleSize + 1] = "moved fields";
  cursor.Fields().SetField(5, image.data(), false, false, title);
  record->PutFieldData(image.data());
  record->SetDirty();
  table.DataFile().ReleaseRecord(record);
  cursor.TextIndex().AddRecordTextKeys(image.data());
  TCursorTestAccess::SetIndexSlot(cursor, kTextIndexSlot);
  const std::int32_t id = GetRecordIDOf(image.data());
  std::uint8_t key[kTextKeySize];
  // The value was set through number 5, yet its keys must stand under position 2. The key under 5
  // must be absent, or the text index would not fit the table once its fields are numbered by
  // position.
  for (const char* word : {"moved", "fields"}) {
    BuildTextKey(0, 0, kTitle, word, id, key);
    EXPECT_TRUE(cursor.Maintenance().KeyExists(key)) << word;
    BuildTextKey(0, 0, 5, word, id, key);
    EXPECT_FALSE(cursor.Maintenance().KeyExists(key)) << word;
  }
}

TEST_F(TTextIndexTest, RebuiltKeysArePresentAndAMissingOneIsFound) {
  std::vector<TTextRow> rows = SampleRows(25, 5);
  std::vector<std::int32_t> numbers;
  for (TTextRow& row : rows) numbers.push_back(GetRecordLinkOf(Append(row, false).data()));
  EXPECT_TRUE(IndexKeys().empty());
  const std::vector<std::string> expected = ExpectedKeys(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::uint8_t> image = Stored(numbers[i]);
    // With no keys filed yet, a record passes only if it needs none, which is the case for texts
    // that are empty or hold just stop words.
    EXPECT_EQ(Cursor->TextIndex().RecordTextKeysPresent(image.data()), !HasWords(expected, rows[i].Id));
    Cursor->TextIndex().RebuildRecordTextKeys(image.data());
    EXPECT_TRUE(Cursor->TextIndex().RecordTextKeysPresent(image.data()));
  }
  // Checking and rebuilding open the memo to read its words, and both have to close it again.
  EXPECT_EQ(Cursor->Blobs().OpenBlobCount(), 0u);
  EXPECT_EQ(IndexKeys(), expected);
  // Take out one key of a record.
  const std::string word = expected[expected.size() / 2];
  std::size_t victim = 0;
  while (rows[victim].Id != std::stoi(word.substr(word.rfind('|') + 1))) ++victim;
  // The fields of the key are cut out between the first and the last bar: in "3|CAT|17" the bars
  // are at 1 and 5, which gives the three characters from position 2. The key of an irregular
  // text, "3||17", gives an empty word in the same way.
  const std::size_t bar1 = word.find('|'), bar2 = word.rfind('|');
  std::uint8_t key[kTextKeySize];
  BuildTextKey(0, 0, std::uint16_t(std::stoi(word.substr(0, bar1))), word.substr(bar1 + 1, bar2 - bar1 - 1),
               rows[victim].Id, key);
  // RemoveKey works on the cursor's current index, so the slot is set to the text index for this
  // one call.
  TCursorTestAccess::SetIndexSlot(*Cursor, kTextIndexSlot);
  Cursor->Maintenance().RemoveKey(key);
  TCursorTestAccess::SetIndexSlot(*Cursor, kPrimarySlot);
  EXPECT_FALSE(Cursor->TextIndex().RecordTextKeysPresent(Stored(numbers[victim]).data()));
}

TEST_F(TTextIndexTest, WordLookUpFindsTheRecordsOfAWordOrAPrefix) {
  std::vector<TTextRow> rows = SampleRows(60, 23);
  rows.push_back({"alone", "", 0, 0});
  std::vector<std::int32_t> numbers;
  for (TTextRow& row : rows) numbers.push_back(GetRecordLinkOf(Append(row).data()));
  const std::vector<std::string> keys = ExpectedKeys(rows);
  // Keys name records by ID, but the bitmap has one bit for each physical record number, so the
  // expected IDs are translated through this map.
  std::map<std::int32_t, std::int32_t> numberOfId;
  for (std::size_t i = 0; i < rows.size(); ++i) numberOfId[rows[i].Id] = numbers[i];
  const std::pair<int, std::string> lookups[] = {{kTitle, "cat"},  {kTitle, "CAT*"},  {kNotes, "category"},
                                                 {kNotes, "zeb*"}, {kNotes, "DOG"},   {kNotes, "d*"},
                                                 {kTitle, "alone"}, {kNotes, "alone"}, {kTitle, "missing"},
                                                 {kNotes, "*"},     {kTitle, "the"}};
  for (const auto& [field, word] : lookups) {
    // A closing "*" asks for a prefix. "*" alone leaves an empty prefix, which matches each key of
    // the field, the marks of irregular texts included. The stop word "the" and "alone" in the
    // notes must find nothing.
    const bool prefix = word.back() == '*';
    std::string wanted = prefix ? word.substr(0, word.size() - 1) : word;
    for (char& c : wanted) c = char(std::toupper(std::uint8_t(c)));
    std::set<std::int32_t> expected;
    for (const std::string& key : keys) {
      const std::size_t bar1 = key.find('|'), bar2 = key.rfind('|');
      const std::string w = key.substr(bar1 + 1, bar2 - bar1 - 1);
      if (std::stoi(key.substr(0, bar1)) != field) continue;
      if (prefix ? w.compare(0, wanted.size(), wanted) == 0 : w == wanted)
        expected.insert(numberOfId[std::stoi(key.substr(bar2 + 1))]);
    }
    TRecordsBitmap bitmap;
    // The look-up sets bits by record number, so the bitmap has to span the physical records,
    // deleted ones included, before it is filled.
    bitmap.SetSize(TCursorTestAccess::PhysicalRecordCount(*Cursor));
    Cursor->TextIndex().AddTextWordRecords(field, word, bitmap);
    std::set<std::int32_t> found;
    for (std::int32_t n = 1; n <= bitmap.Size(); ++n)
      if (bitmap.IsSet(n)) found.insert(n);
    EXPECT_EQ(found, expected) << field << " " << word;
  }
  EXPECT_EQ(Cursor->Index().Slot, kPrimarySlot);
}

// A text filter is evaluated over the records the cursor's other filters
// keep; when one of those changes, stops or goes, the text filter's records
// follow, and the visible records are always those passing every active
// filter. Texts with characters dropped from the words ("cat'dog" holds the
// word CATDOG but not "td") show that each candidate's text is still read.
TEST_F(TTextIndexTest, ATextFilterFollowsTheFiltersItWasEvaluatedOver) {
  std::vector<TTextRow> rows = SampleRows(90, 41);
  for (TTextRow& row : rows) AppendRow(row);
  // This searches the raw text and not its words, as the OCCURS filter below does, so a part may
  // lie across a dropped character or a gap.
  auto holds = [](std::string text, const std::string& part) {
    for (char& c : text) c = char(std::toupper(std::uint8_t(c)));
    return text.find(part) != std::string::npos;
  };
  auto visible = [&] {
    std::vector<std::uint8_t> buffer(Cursor->Layout().RecordSize);
    std::vector<std::int32_t> ids;
    Cursor->SetToBegin();
    // The limit of 1000 is far above the 90 rows and ends a scan that would otherwise go round for
    // ever.
    while (Cursor->GetNextRecord(buffer.data()) == LDB_NONE && ids.size() < 1000)
      ids.push_back(GetRecordIDOf(buffer.data()));
    // The count the cursor reports is worked out apart from the scan, and both have to follow the
    // filters.
    EXPECT_EQ(Cursor->Navigator().RecordCount(), std::int32_t(ids.size()));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto replace = [&](TFilterHandle f, const std::string& text) {
    // A filter is added just to have its text parsed into a tree. The tree belongs to that filter,
    // so it is copied before the filter is dropped, and the copy is handed to the filter being
    // changed.
    const TFilterHandle source = Cursor->Filters().AddFilter({.Text = text});
    TExpToken* tree = CopyExpressionTree(Cursor->Filters().FindFilter(source)->Tree);
    Cursor->Filters().DropFilter(source);
    Cursor->Filters().ReplaceFilterExpression(tree, f);
  };
  for (const std::string part : {"CA", "TD", "OG", "ZEB"}) {
    SCOPED_TRACE(part);
    // These follow the state of the filters step by step. The range test compares the row's record
    // ID with the ID field, which works because the two are numbered alike in this table.
    int low = 20, high = 1000;
    bool byRange = true, byTitle = false;
    auto expected = [&] {
      std::vector<std::int32_t> ids;
      for (const TTextRow& row : rows)
        if (holds(row.Notes, part) && (!byRange || (row.Id > low && row.Id <= high)) && (!byTitle || !row.Title))
          ids.push_back(row.Id);
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    const TFilterHandle range = Cursor->Filters().AddFilter({.Text = "ID > 20"});
    const TFilterHandle title = Cursor->Filters().AddFilter({.Text = "Title IS NULL"});
    const TFilterHandle text =
        Cursor->Filters().AddFilter({.Text = "OCCURS(UPPER('" + part + "') IN UPPER(Notes)) > 0"});
    // If the filter could be answered without reading texts, the steps below would not touch the
    // case this test is for.
    ASSERT_TRUE(Cursor->Filters().FindFilter(text)->ReadsCandidateTexts());
    // The range is active first, so the text filter is evaluated over the records above ID 20
    // alone and is marked as restricted.
    Cursor->Filters().ActivateFilter(range);
    Cursor->Filters().ActivateFilter(text);
    EXPECT_TRUE(Cursor->Filters().FindFilter(text)->Restricted);
    EXPECT_EQ(visible(), expected());
    Cursor->Filters().ActivateFilter(title);
    byTitle = true;
    EXPECT_EQ(visible(), expected());
    // The records with IDs up to 20 were not looked at when the text filter was evaluated. They
    // come back into question now, so it has to be evaluated for them, or matching rows would be
    // missing.
    Cursor->Filters().DeactivateFilter(range);
    byRange = false;
    EXPECT_EQ(visible(), expected());
    Cursor->Filters().DeactivateFilter(title);
    byTitle = false;
    EXPECT_EQ(visible(), expected());
    Cursor->Filters().ActivateFilter(range);
    byRange = true;
    EXPECT_EQ(visible(), expected());
    // A narrower range can be served from the records already found. The next one, up to 40,
    // brings in IDs 1 to 20 and 21 to 60, which the text filter was not evaluated over while the
    // range stood at 60.
    replace(range, "ID > 60");
    low = 60;
    EXPECT_EQ(visible(), expected());
    replace(range, "ID <= 40");
    low = 0, high = 40;
    EXPECT_EQ(visible(), expected());
    // This also switches the title filter back on, which was stopped but not dropped.
    Cursor->Filters().ActivateFilter(kAllFilters);
    byTitle = true;
    EXPECT_EQ(visible(), expected());
    Cursor->Filters().DropFilter(title);
    byTitle = false;
    EXPECT_EQ(visible(), expected());
    // With the last other filter gone, the text filter stands alone and has to cover the whole
    // table.
    Cursor->Filters().DropFilter(range);
    byRange = false;
    EXPECT_EQ(visible(), expected());
    Cursor->Filters().DropFilter(kAllFilters);
  }
}

// ---- parameter pages -----------------------------------------------------------------------------

// Reads the parameters from the index file as the page format lays them out
// and prints the stop words (hex) and the two sets (hex).
constexpr const char* kPageReader = R"PY(
import struct, sys
data = open(sys.argv[1], "rb").read()
root = struct.unpack_from("<i", data, 14 + 32 * 120 + 96)[0]
page, at = root, 0
def piece(size):
    global page, at
    if at + size > 4083:
        page = struct.unpack_from("<i", data, page * 4096 + 7)[0]
        at = 0
    assert data[page * 4096] == 4
    start = page * 4096 + 13 + at
    at += size
    return data[start:start + size]
count = struct.unpack("<i", piece(4))[0]
out = []
for _ in range(count):
    n = struct.unpack("<i", piece(4))[0]
    out.append(piece(n).hex())
for _ in range(2):
    n = struct.unpack("<i", piece(4))[0]
    out.append("set " + piece(n).hex())
print("\n".join(out))
)PY";

// The set is 256 bits in 32 bytes. The word in front matches the reader's output and keeps a set
// from being taken for a stop word.
std::string SetHex(const TTextCharSet& set) { return "set " + Hex(std::string_view(reinterpret_cast<const char*>(set.data()), 32)); }

TEST_F(TTextIndexTest, ANewTableReadsTheDefaults) {
  const TLanguageStringList& words = Cursor->TextIndex().GetStopWords();
  TLanguageStringList defaults;
  TTextCharSet space{}, include{};
  GetDefaultTextIndexParams(defaults, space, include);
  EXPECT_TRUE(SameWordLists(0, 0, &words, &defaults));
  EXPECT_EQ(Cursor->TextIndex().GetSpaceChars(), space);
  EXPECT_EQ(Cursor->TextIndex().GetIncludeChars(), include);
  // Reading the defaults must not mark them as changed, as only parameters that were set need to
  // be written.
  EXPECT_FALSE(Cursor->TextIndex().ParamsModified());
}

// Lists given again come back sorted as when first given, whatever was
// installed in between; the defaults added to words already there join them.
TEST_F(TTextIndexTest, StopWordListsGivenAgainAreTheSameList) {
  TLanguageStringList defaults;
  TTextCharSet space{}, include{};
  GetDefaultTextIndexParams(defaults, space, include);
  TLanguageStringList custom;
  // Append keeps the words in the order given, unsorted and with two spellings of one word,
  // whereas Add puts them in their sorted places. The installed list has to equal the one built
  // with Add.
  for (const char* w : {"zulu", "Alpha", "mike", "alpha"}) custom.Append(w);
  TLanguageStringList customSorted;
  for (int i = 0; i < custom.Count(); ++i) customSorted.Add(custom[i]);
  // The lists alternate, and the last one comes twice running, so a sorted list remembered from an
  // earlier call must neither be mixed up with another nor sorted wrongly the second time.
  for (const TLanguageStringList* given : {&defaults, &custom, &defaults, &custom, &custom}) {
    Cursor->TextIndex().SetTextIndexParams(given, space, include);
    EXPECT_TRUE(SameWordLists(0, 0, &Cursor->TextIndex().GetStopWords(), given == &custom ? &customSorted : &defaults));
  }
  TLanguageStringList joined;
  joined.Add("zebra");
  GetDefaultTextIndexParams(joined, space, include);
  EXPECT_EQ(joined.Count(), defaults.Count() + 1);
  int at = 0;
  EXPECT_TRUE(joined.Find("zebra", at));
  TLanguageStringList again;
  GetDefaultTextIndexParams(again, space, include);
  EXPECT_TRUE(SameWordLists(0, 0, &again, &defaults));
}

TEST_F(TTextIndexTest, ParametersRoundTripThroughThePages) {
  // Enough words for several pages, with lengths that make pieces meet the
  // page ends in every way, and the longest word a page may carry.
  TLanguageStringList words;
  std::uint32_t x = 3;
  for (int i = 0; i < 900; ++i) {
    x = x * 1103515245u + 12345u;
    std::string w = "w" + std::to_string(i) + "_";
    // Between 0 and 22 fill letters are added, so the pieces have uneven lengths and meet the page
    // ends at changing places.
    w.resize(w.size() + (x >> 10) % 23, char('a' + i % 26));
    words.Add(w);
  }
  words.Add(std::string(255, 'L'));
  TTextCharSet space = TextToCharSet(" ,;"), include = TextToCharSet("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
  for (int round = 0; round < 2; ++round) {
    Cursor->TextIndex().SetTextIndexParams(&words, space, include);
    EXPECT_TRUE(Cursor->TextIndex().ParamsModified());
    // Closing and opening again makes the next comparison rest on what the pages hold and not on
    // the lists just installed.
    Cursor->Close();
    Cursor = OpenCursor("T");
    EXPECT_TRUE(SameWordLists(0, 0, &Cursor->TextIndex().GetStopWords(), &words));
    EXPECT_EQ(Cursor->TextIndex().GetSpaceChars(), space);
    EXPECT_EQ(Cursor->TextIndex().GetIncludeChars(), include);
    // The table's own rules now split words: "-" joins them in the first round.
    EXPECT_EQ(Cursor->TextIndex().TextOccurs(kNotes, "e-mail", "an e-mail; e mail"), round == 0 ? 1 : 4);
    // Read back from the file by the layout alone.
    Cursor->Close();
    int status = -1;
    const std::vector<std::string> lines =
        lumora_test::SplitLines(lumora_test::RunPython(kPageReader, {}, {Dir.File("T.IDX")}, &status));
    // The reader asserts the type byte of each page it enters, so a wrong chain ends the script
    // with an error and shows in its status.
    ASSERT_EQ(status, 0);
    std::vector<std::string> expected;
    for (int i = 0; i < words.Count(); ++i) expected.push_back(Hex(words[i]));
    expected.push_back(SetHex(space));
    expected.push_back(SetHex(include));
    EXPECT_EQ(lines, expected);
    Cursor = OpenCursor("T");
    // A shorter list over the longer chain.
    TLanguageStringList few;
    // The second round writes three words where some 900 stood before. The count at the start must
    // be the new one, so that nothing of the old list is read from the pages that are no longer
    // needed.
    for (const char* w : {"only", "three", "words"}) few.Add(w);
    words = std::move(few);
    space = GetDefaultSpaceChars();
    include = GetDefaultIncludeChars();
  }
  // A stop word longer than a short string is kept to its first 255 bytes.
  {
    TLanguageStringList longWord;
    longWord.Add(std::string(300, 'k'));
    Cursor->TextIndex().SetTextIndexParams(&longWord, space, include);
    Cursor->Close();
    Cursor = OpenCursor("T");
    ASSERT_EQ(Cursor->TextIndex().GetStopWords().Count(), 1);
    EXPECT_EQ(Cursor->TextIndex().GetStopWords()[0], std::string(255, 'k'));
  }
  // No list: no stop words.
  Cursor->TextIndex().SetTextIndexParams(nullptr, space, include);
  Cursor->Close();
  Cursor = OpenCursor("T");
  EXPECT_EQ(Cursor->TextIndex().GetStopWords().Count(), 0);
  // "the" is now a word like any other and has to be found in the text. Under the default list
  // both searches would be true.
  EXPECT_TRUE(Cursor->TextIndex().TextSearch(kNotes, "the", "a the"));
  EXPECT_FALSE(Cursor->TextIndex().TextSearch(kNotes, "the", "a dog"));
}

// The methods are public because the damage functions of the cases call them on the fixture they
// are handed.
class TDamagedParamsTest : public TTextIndexTest {
 public:
  // Writes parameters (many words: several pages; none: one page) and
  // returns the first page's number.
  std::int32_t WriteParams(int wordCount) {
    TLanguageStringList words;
    // A word takes about 31 bytes and a length of 4, so 400 of them need some 14000 bytes, more
    // than three pages of 4083. Five words stay on one page.
    for (int i = 0; i < wordCount; ++i) words.Add("stopword" + std::to_string(i) + std::string(20, 'x'));
    Cursor->TextIndex().SetTextIndexParams(&words, GetDefaultSpaceChars(), GetDefaultIncludeChars());
    Cursor->Close();
    Cursor.reset();
    // The damage is done to a closed table: one kept idle would trust its
    // pages, as the change counters the damage leaves alone say it may.
    Directory->CloseIdleTables();
    // The number is read from the index file's header, at the same offset that the Python page
    // reader uses.
    return Read32(14 + 32 * 120 + 96);
  }
  std::int32_t Read32(std::int64_t at) {
    const int fd = ::open(Dir.File("T.IDX").c_str(), O_RDONLY);
    std::uint8_t b[4] = {};
    EXPECT_EQ(::pread(fd, b, 4, at), 4);
    ::close(fd);
    return std::int32_t(LoadLE32(b));
  }
  void Patch(std::int64_t at, const std::vector<std::uint8_t>& bytes) {
    // The bytes are written in place, past the engine, and the rest of the file stays as it was.
    const int fd = ::open(Dir.File("T.IDX").c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    ::close(fd);
  }
  static std::vector<std::uint8_t> Le32(std::int32_t v) {
    std::vector<std::uint8_t> b(4);
    StoreLE32(b.data(), std::uint32_t(v));
    return b;
  }
};

TEST_F(TDamagedParamsTest, DamagedPagesGiveTheIndexCorruptError) {
  struct TCase {
    const char* What;
    int Words;
    std::function<void(std::int64_t root, TDamagedParamsTest&)> Damage;
  };
  // The offsets follow the page layout: the type at 0, the next page at 7 and the data from 13.
  // The word count stands at 13, and at 17 the length of the first word or, without words, of the
  // first set, which is 32. A length of 4084 is one more than a page holds, while 300 would fit
  // the page but exceeds a stop word's 255 bytes.
  const TCase cases[] = {
      {"not a raw-data page", 0, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096, {2}); }},
      {"negative word count", 0, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096 + 13, Le32(-1)); }},
      {"huge word count", 0, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096 + 13, Le32(INT32_MAX)); }},
      {"length beyond a page", 5, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096 + 17, Le32(4084)); }},
      {"negative length", 5, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096 + 17, Le32(-5)); }},
      {"stop word over 255 bytes", 5, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096 + 17, Le32(300)); }},
      {"short set", 0, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096 + 17, Le32(31)); }},
      {"chain ends early", 400, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096 + 7, Le32(0)); }},
      {"chain loops", 400, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096 + 7, Le32(std::int32_t(r))); }},
      {"chain leaves the file", 400, [](std::int64_t r, TDamagedParamsTest& t) { t.Patch(r * 4096 + 7, Le32(1 << 30)); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (!Cursor) Cursor = OpenCursor("T");
    const std::int32_t root = WriteParams(c.Words);
    ASSERT_GT(root, 0);
    c.Damage(root, *this);
    // The table still opens, since the parameters are not read until they are asked for.
    Cursor = OpenCursor("T");
    EXPECT_EQ(CodeOf([&] { Cursor->TextIndex().LoadTextIndexParams(); }), LDB_INDEXCORRUPT);
    // The second error shows that a failed load is not kept as loaded: the search tries again and
    // fails in the same way.
    EXPECT_EQ(CodeOf([&] { Cursor->TextIndex().TextSearch(kNotes, "x", "x"); }), LDB_INDEXCORRUPT);
    // The cursor stays usable on its own order.
    EXPECT_EQ(Cursor->Index().Slot, kPrimarySlot);
    EXPECT_EQ(Cursor->Navigator().RecordCount(), 0);
    // Good parameters mend the pages.
    TLanguageStringList words;
    words.Add("mended");
    // New parameters have to be written without relying on the damaged chain. This also gives the
    // next case a sound table to start from.
    Cursor->TextIndex().SetTextIndexParams(&words, GetDefaultSpaceChars(), GetDefaultIncludeChars());
    Cursor->Close();
    Cursor = OpenCursor("T");
    EXPECT_EQ(Cursor->TextIndex().GetStopWords().Count(), 1);
  }
}

// A restructure that makes the titles unique drops the later rows of a title;
// their words, the memo's among them, leave the full-text index with them.
TEST_F(TTextIndexTest, RowsDroppedForAUniqueIndexTakeTheirWordsAlong) {
  std::vector<TTextRow> rows;
  for (int k = 0; k < 30; ++k)
    rows.push_back({"title " + std::to_string(k), "memo word" + std::to_string(k) + " shared", 0, 0});
  // Three rows now share "title 5". The row at 5 comes first and stays, and those at 10 and 20 are
  // the ones to be dropped.
  rows[10].Title = rows[20].Title = rows[5].Title;
  for (TTextRow& row : rows) AppendRow(row);
  Cursor.reset();
  TCreateDefinition def = CreateDefinitionOf(TextDefinition());
  TIndexDescriptor& byTitle = def.Table.Indexes[1];
  byTitle.SetName("ByTitle");
  byTitle.SetFieldCount(1);
  byTitle.SetFieldNumber(0, kTitle);
  byTitle.SetKeySize(kTitleSize + 2);
  byTitle.SetUnique(true);
  def.Table.SecondaryIndexCount = 1;
  {
    auto closed = std::make_unique<TDataCursor>(*Directory);
    closed->SetTableName("T");
    closed->Options().Exclusive = true;
    // The callback answers for each lost row that the restructure goes on and that further losses
    // are still to be reported.
    closed->Callbacks().RestructureDataLossCallback = [](TDataCursor&, std::int32_t, const std::string&,
                                                         std::uint8_t& noMore, std::uint8_t& cont) {
      noMore = 0;
      cont = 1;
    };
    closed->Maintenance().RestructureTable(def, -1, true);
  }
  // The later row is erased first, because erasing the one at 10 would move the one at 20 to 19.
  rows.erase(rows.begin() + 20);
  rows.erase(rows.begin() + 10);
  Cursor = OpenCursor("T");
  EXPECT_EQ(Cursor->Navigator().RecordCount(), 28);
  // The dropped rows' own words, such as WORD10, must be gone, while SHARED stays for the 28 rows
  // left, each under its old record ID.
  EXPECT_EQ(IndexKeys(), ExpectedKeys(rows));
}

// Damage of the full-text index that a stop between writes or a bad byte
// leaves: a leaf whose next link skips a leaf (the searches stepping along
// the leaves fail), a leaf whose entries run past its used bytes, and keys
// that no record gives (a word the record lost, a record ID no record has).
// Verification reports each; a repair mends it, after which the keys are
// the records' words and every word search answers.
TEST_F(TTextIndexTest, VerifyReportsTextIndexDamageAndRepairMendsIt) {
  std::vector<TTextRow> rows = SampleRows(240, 77);
  std::vector<std::int32_t> numbers;
  for (TTextRow& row : rows) numbers.push_back(GetRecordLinkOf(Append(row).data()));
  const std::vector<std::string> expected = ExpectedKeys(rows);
  ASSERT_EQ(IndexKeys(), expected);
  // The text index's leaves in key order.
  std::vector<std::int32_t> leaves;
  {
    TIndexFile& index = Cursor->GetTable()->IndexFile();
    TCursorTestAccess::SetIndexSlot(*Cursor, kTextIndexSlot);
    TPage* page = nullptr;
    for (std::int32_t n = index.RootPageNumber(kTextIndexSlot); n != 0;) {
      ASSERT_TRUE(index.GetPage(*Cursor, n, page));
      if (page->IsLeaf()) break;
      n = page->GetEntryLink(1);
      index.ReleasePage(page);
    }
    while (page) {
      // Pages are named by number here because the files are patched after the table is closed,
      // when no page pointer is valid any more.
      leaves.push_back(std::int32_t(page->PageNumber));
      const std::uint32_t next = page->NextPage;
      index.ReleasePage(page);
      if (next != 0) {
        ASSERT_TRUE(index.GetPage(*Cursor, std::int32_t(next), page));
      }
    }
    TCursorTestAccess::SetIndexSlot(*Cursor, kPrimarySlot);
  }
  // The cases patch leaves 1 to 3 and the last one, so the 240 rows have to fill at least four.
  ASSERT_GE(leaves.size(), 4u);
  const std::string idx = Dir.File("T.IDX");
  const auto close = [&] {
    Cursor.reset();
    // Resetting the cursor may leave the table open but idle, so idle tables are closed too before
    // the files are read or replaced.
    Directory->CloseIdleTables();
  };
  close();
  // The three files are kept together, since the record, index and memo files have to match when a
  // case starts from them again.
  std::map<std::string, std::vector<char>> pristine;
  for (const char* ext : {"T.DAT", "T.IDX", "T.BLB"}) pristine[ext] = ReadWholeFile(Dir.File(ext));
  const auto patch = [&](std::int32_t page, int at, std::int32_t value, int bytes) {
    std::vector<char> file = ReadWholeFile(idx);
    // A value is placed by page number and offset within the page: the previous link at 3, the
    // next link at 7 and the used bytes, two bytes wide, at 11.
    const std::size_t where = std::size_t(page) * 4096 + std::size_t(at);
    if (bytes == 4)
      StoreLE32(reinterpret_cast<std::uint8_t*>(file.data() + where), std::uint32_t(value));
    else
      StoreLE16(reinterpret_cast<std::uint8_t*>(file.data() + where), std::uint16_t(value));
    WriteWholeFile(idx, file);
  };
  // A key the index takes through the cursor, as a change that stopped
  // before taking it out again leaves it.
  const auto extraKey = [&](std::uint16_t field, const std::string& word, std::int32_t id, std::int32_t link) {
    Cursor = OpenCursor("T");
    std::uint8_t key[kTextKeySize];
    BuildTextKey(0, 0, field, word, id, key);
    TCursorTestAccess::SetIndexSlot(*Cursor, kTextIndexSlot);
    // The key goes in through the ordinary insertion, so the tree itself stays well formed and
    // only a comparison with the records can show that the key does not belong there.
    Cursor->Maintenance().InsertKey(key, link);
    TCursorTestAccess::SetIndexSlot(*Cursor, kPrimarySlot);
    close();
  };
  struct TCase {
    const char* What;
    std::function<void()> Damage;
  };
  // The links are bent in three ways: leaf 1 passes over leaf 2, the last leaf closes a ring, and
  // leaf 3 names leaf 1 as the one before it. The two extra keys link to real records, so they are
  // wrong in the word or the ID but not in the link.
  const TCase cases[] = {
      {"a leaf's next link skips a leaf", [&] { patch(leaves[1], 7, leaves[3], 4); }},
      {"the last leaf names the first as next", [&] { patch(leaves.back(), 7, leaves[0], 4); }},
      {"a leaf's previous link skips a leaf", [&] { patch(leaves[3], 3, leaves[1], 4); }},
      {"a leaf's entries run past its used bytes", [&] { patch(leaves[2], 11, 200, 2); }},
      {"a key of a word its record lost", [&] { extraKey(kNotes, "LOSTWORD", rows[7].Id, numbers[7]); }},
      {"a key of a record ID no record has", [&] { extraKey(kTitle, "CAT", 999999, numbers[0]); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The table has to be closed before its files are overwritten, or pages still in memory would
    // hide the damage or be written over it.
    close();
    for (const auto& [name, bytes] : pristine) WriteWholeFile(Dir.File(name.c_str()), bytes);
    c.Damage();
    TRunLines lines;
    // Each run uses a new exclusive cursor and fresh lines, so the findings printed on a failure
    // belong to the latest run.
    const auto run = [&](bool verifyOnly) {
      auto cursor = std::make_unique<TDataCursor>(*Directory);
      cursor->SetTableName("T");
      cursor->Options().Exclusive = true;
      lines = TRunLines{};
      lines.Attach(*cursor);
      return cursor->Maintenance().VerifyTable(verifyOnly, false, false, false, false);
    };
    bool sound = true;
    // The order matters: the check must first find the damage without mending it, then the repair
    // runs, and a second check has to find nothing.
    ASSERT_NO_THROW(sound = run(true));
    EXPECT_FALSE(sound) << ::testing::PrintToString(lines.Findings());
    ASSERT_NO_THROW(run(false));
    ASSERT_NO_THROW(sound = run(true));
    EXPECT_TRUE(sound) << ::testing::PrintToString(lines.Findings());
    Cursor = OpenCursor("T");
    EXPECT_EQ(IndexKeys(), expected);
    TRecordsBitmap bitmap;
    bitmap.SetSize(TCursorTestAccess::PhysicalRecordCount(*Cursor));
    // The prefix searches step along the leaves, and "*" passes over all the keys of the notes, so
    // a next link left wrong would show here.
    for (const char* word : {"cat", "zebra", "e*", "*"})
      EXPECT_NO_THROW(Cursor->TextIndex().AddTextWordRecords(kNotes, word, bitmap)) << word;
  }
}

}  // namespace text_index_test_local
}  // namespace
}  // namespace ldb::cursortest
