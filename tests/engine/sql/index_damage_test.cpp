// Damaged index pages answer with the index-corrupt error, never with a
// wrong result: leaf links pointed past a leaf or back, keys at a page's
// edge changed, page kinds swapped, entry counts cut, the file cut. Every
// statement over the damaged index gives the rows the sound index gives, or
// an engine error.
#include <functional>

#include "tests/engine/sql/sql_exec_support.h"
#include "tests/support/files_and_tools.h"

namespace ldb::sqltest {
namespace {

// Page n starts at byte n * kPage, so page 2 begins at 8192 and its next link, 7 bytes in, lies at
// 8199.
constexpr std::size_t kPage = 4096;

std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}
// The old contents are dropped, so a shortened vector gives a shorter file, which the cut cases
// need. The stream is a temporary: it is flushed and closed before the function returns, ahead of
// the next session's opening the file.
void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}
// No bounds check: the caller keeps at + 4 within the vector.
std::uint32_t U32(const std::vector<char>& f, std::size_t at) {
  return LoadLE32(reinterpret_cast<const std::uint8_t*>(f.data() + at));
}
void Put32(std::vector<char>& f, std::size_t at, std::uint32_t v) {
  StoreLE32(reinterpret_cast<std::uint8_t*>(f.data() + at), v);
}

// Page header: kind, entry count, previous and next page.
struct TPageView {
  std::uint8_t Kind;
  std::uint16_t Count;
  std::uint32_t Prev, Next;
};
// The fields are packed without padding (kind at 0, count at 1, links at 3 and 7), so they are
// loaded byte-wise rather than by overlaying a struct.
TPageView View(const std::vector<char>& f, std::uint32_t n) {
  const std::size_t at = n * kPage;
  return {std::uint8_t(f[at]), LoadLE16(reinterpret_cast<const std::uint8_t*>(f.data() + at + 1)), U32(f, at + 3),
          U32(f, at + 7)};
}

class SqlIndexDamage : public TSqlFixture {
 protected:
  // Each statement's rows, or "error" when it failed with an engine error.
  std::vector<TRows> Answers() {
    // One entry per statement, failed or not, so that the same position in two results means the
    // same statement.
    std::vector<TRows> answers;
    for (const std::string& sql : std::vector<std::string>{
             "SELECT COUNT(*) FROM d WHERE K BETWEEN 200 AND 1700",
             "SELECT ID FROM d WHERE K = 517",
             "SELECT ID FROM d WHERE K = 2980",
             "SELECT ID, K FROM d WHERE K >= 1000 ORDER BY K",
             "SELECT ID FROM d WHERE S = 'v1234" + std::string(150, 'x') + "'",
             "SELECT ID, S FROM d WHERE S >= 'v2' ORDER BY S",
             "SELECT COUNT(*) FROM d WHERE ID > 1500",
             "SELECT ID FROM d WHERE ID = 2999",
         }) {
      try {
        answers.push_back(Query(sql));
      } catch (const ELDBEngineError&) {
        answers.push_back({"error"});
      }
    }
    return answers;
  }
};

TEST_F(SqlIndexDamage, DamagedPagesGiveTheRightRowsOrAnError) {
  // Long texts: the text index has interior pages below its root.
  Run("CREATE TABLE d (ID INTEGER, K INTEGER, S VARCHAR(200), PRIMARY KEY (ID))");
  Run("START TRANSACTION");
  // 3001 is prime, so K takes each value from 1 to 3000 once: K = 517 finds one row and BETWEEN
  // 200 AND 1700 counts 1501. The texts are distinct too; row 346 holds the one starting v1234.
  for (int i = 1; i <= 3000; ++i)
    Run("INSERT INTO d VALUES (" + std::to_string(i) + ", " + std::to_string((i * 7919) % 3001) + ", 'v" +
        std::to_string((i * 104729) % 5000) + std::string(150, 'x') + "')");
  Run("COMMIT");
  Run("CREATE INDEX ByK ON d (K)");
  Run("CREATE NOCASE INDEX ByS ON d (S)");
  const std::vector<TRows> sound = Answers();
  // An error in the baseline would make every correct answer over a damaged file look wrong.
  for (const TRows& rows : sound) ASSERT_NE(rows, TRows{"error"});
  // Statements go before their session, and the session before the file is read or rewritten
  // beneath it.
  Statements.clear();
  Session.reset();
  const std::string idx = Dir.Path() + "/d.IDX";
  const std::vector<char> pristine = ReadBytes(idx);
  const std::uint32_t pages = std::uint32_t(pristine.size() / kPage);

  struct TCase {
    std::string Name;
    std::function<void(std::vector<char>&)> Damage;
  };
  std::vector<TCase> cases;
  std::vector<std::uint32_t> leaves, interiors, roots;
  // Page 0 is left out; a link of 0 means there is no neighbour.
  for (std::uint32_t n = 1; n < pages; ++n) {
    const TPageView v = View(pristine, n);
    // An empty page has no first key to change, and cutting its count by one would wrap 0 to
    // 65535.
    if (v.Count == 0) continue;
    if (v.Kind == 2) leaves.push_back(n);
    if (v.Kind == 1) interiors.push_back(n);
    if (v.Kind == 0) roots.push_back(n);
  }
  ASSERT_GE(leaves.size(), 20u);
  ASSERT_GE(interiors.size(), 1u);
  // A few pages of each kind, spread over the file.
  const auto spread = [](const std::vector<std::uint32_t>& all, std::size_t n) {
    std::vector<std::uint32_t> some;
    // Even steps from the first page: 6 out of 20 leaves gives positions 0, 3, 6, 10, 13 and 16.
    for (std::size_t i = 0; i < n && i < all.size(); ++i) some.push_back(all[i * all.size() / n]);
    return some;
  };
  for (const std::uint32_t n : spread(leaves, 6)) {
    const TPageView v = View(pristine, n);
    const std::string at = " (page " + std::to_string(n) + ")";
    // Needs two leaves ahead, so the new link still names a real page: in a chain 5, 6, 9, page 5
    // comes to point at 9 and the entries of 6 drop out of a forward walk.
    if (v.Next != 0 && View(pristine, v.Next).Next != 0)
      cases.push_back({"leaf link past the next leaf" + at,
                       [n](std::vector<char>& f) { Put32(f, n * kPage + 7, View(f, View(f, n).Next).Next); }});
    if (v.Prev != 0 && View(pristine, v.Prev).Prev != 0)
      cases.push_back({"leaf link back past the leaf before" + at,
                       [n](std::vector<char>& f) { Put32(f, n * kPage + 3, View(f, View(f, n).Prev).Prev); }});
    // A walk that trusts this link never reaches the end of the chain.
    if (v.Next != 0)
      cases.push_back({"leaf links to itself" + at, [n](std::vector<char>& f) { Put32(f, n * kPage + 7, n); }});
    // XOR with a nonzero mask changes the byte whatever it held.
    for (const int byte : {0, 1, 2, 3})
      cases.push_back({"first key byte " + std::to_string(byte) + " flipped" + at,
                       [n, byte](std::vector<char>& f) { f[n * kPage + 13 + std::size_t(byte)] ^= char(0x5A); }});
    cases.push_back({"leaf taken for an interior page" + at, [n](std::vector<char>& f) { f[n * kPage] = 1; }});
    // Hides the leaf's last entry while its bytes stay in place.
    cases.push_back({"leaf entry count one short" + at, [n](std::vector<char>& f) {
                       StoreLE16(reinterpret_cast<std::uint8_t*>(f.data() + n * kPage + 1), View(f, n).Count - 1);
                     }});
  }
  for (const std::uint32_t n : roots)
    cases.push_back({"root first key flipped (page " + std::to_string(n) + ")",
                     [n](std::vector<char>& f) { f[n * kPage + 14] ^= char(0x33); }});
  for (const std::uint32_t n : spread(interiors, 3)) {
    const std::string at = " (page " + std::to_string(n) + ")";
    cases.push_back({"interior first key flipped" + at, [n](std::vector<char>& f) { f[n * kPage + 14] ^= char(0x33); }});
    cases.push_back({"interior page taken for a leaf" + at, [n](std::vector<char>& f) { f[n * kPage] = 2; }});
    cases.push_back({"interior entry count one short" + at, [n](std::vector<char>& f) {
                       StoreLE16(reinterpret_cast<std::uint8_t*>(f.data() + n * kPage + 1), View(f, n).Count - 1);
                     }});
  }
  // Rounded down to whole pages: 101 pages become 50.
  cases.push_back({"file cut in half", [](std::vector<char>& f) { f.resize(f.size() / 2 / kPage * kPage); }});
  cases.push_back({"last page cut", [](std::vector<char>& f) { f.resize(f.size() - kPage); }});

  int errors = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from the sound bytes, so damages never add up.
    std::vector<char> damaged = pristine;
    c.Damage(damaged);
    WriteBytes(idx, damaged);
    // Called by hand to get a new session that opens the rewritten file; the resets at the end of
    // the loop release it before the next write.
    SetUp();
    const std::vector<TRows> answers = Answers();
    for (std::size_t q = 0; q < answers.size(); ++q) {
      // An error is an accepted answer for any statement, but wrong rows are not.
      if (answers[q] == TRows{"error"}) {
        ++errors;
        continue;
      }
      EXPECT_EQ(answers[q], sound[q]) << "statement " << q;
    }
    Statements.clear();
    Session.reset();
  }
  // Without a single error, the damage may never have reached a page the statements read, and the
  // comparisons would prove nothing.
  EXPECT_GT(errors, 0);
  WriteBytes(idx, pristine);
}

}  // namespace
}  // namespace ldb::sqltest
