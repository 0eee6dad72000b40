// Search pages over a catalogue whose index pages are damaged: every page is
// the sound catalogue's page or an error, never a wrong count or a missing
// or wrong hit. The damages hit the four indexes the pages read (the text
// index and the date index of the files, the keyword-and-file index and
// the primary index of the links): counts that disagree with a parent or
// the header, child and level links that lead elsewhere, keys out of order
// at a page's edges and inside it, entry counts cut or grown, page kinds
// swapped, files cut short, and leaf entries whose record links name
// another record, the neighbour's record or a record the data file marks
// deleted (as a killed transaction's delete leaves it). A key changed so
// that it keeps the order cannot be told from a sound key without a
// checksum, which the file format does not have, unless its record is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/byte_order.h"
#include "search-engine/catalogue_access.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kSlots = 14;  // the first descriptor's offset
constexpr std::size_t kDescriptor = 120;

using TBytes = std::vector<std::uint8_t>;

TBytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}
void WriteBytes(const std::string& path, const TBytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
std::uint32_t U32(const TBytes& f, std::size_t at) { return std::uint32_t(base::LoadLE32(f.data() + at)); }
std::uint16_t U16(const TBytes& f, std::size_t at) { return std::uint16_t(f[at] | f[at + 1] << 8); }
void Put32(TBytes& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}
void Put16(TBytes& f, std::size_t at, std::uint16_t v) {
  f[at] = std::uint8_t(v);
  f[at + 1] = std::uint8_t(v >> 8);
}

// One index of an .IDX file as its header and pages lay it out.
struct TIndexLayout {
  int Slot = 0;
  std::size_t KeySize = 0;
  std::uint8_t Compression = 0;
  bool Compressed = false;
  bool Counts = false;
  std::vector<std::vector<std::uint32_t>> Levels;  // root first, leaves last

  std::size_t InternalEntry() const { return KeySize + (Counts ? 8 : 4); }
  const std::vector<std::uint32_t>& Leaves() const { return Levels.back(); }
};

int SlotNamed(const TBytes& f, const std::string& name) {
  for (int s = 0; s <= 30; ++s) {
    const std::size_t at = kSlots + kDescriptor * std::size_t(s);
    if (std::string(reinterpret_cast<const char*>(&f[at + 1]), f[at]) == name) return s;
  }
  return -1;
}

TIndexLayout Layout(const TBytes& f, int slot) {
  TIndexLayout x;
  x.Slot = slot;
  const std::size_t d = kSlots + kDescriptor * std::size_t(slot);
  x.KeySize = U16(f, d + 31);
  x.Compression = f[d + 36];
  x.Compressed = f[d + 36] != 0;
  x.Counts = slot != 32 && f[d + 100] == 0;
  std::vector<std::uint32_t> level = {U32(f, d + 86)};
  while (!level.empty()) {
    x.Levels.push_back(level);
    std::vector<std::uint32_t> children;
    for (const std::uint32_t page : level) {
      const std::size_t at = page * kPage;
      if (f[at] != 0 && f[at] != 1) continue;  // a leaf
      for (std::size_t e = 0; e < U16(f, at + 1); ++e)
        children.push_back(U32(f, at + 13 + e * x.InternalEntry() + x.KeySize));
    }
    level = std::move(children);
  }
  return x;
}

// Where each entry's record link lies in leaf `page`. A compressed entry
// is its leading-duplicate count and its trailing-zero count (each where
// the compression keeps it), the key bytes neither covers, then the link.
std::vector<std::size_t> LinkOffsets(const TBytes& f, const TIndexLayout& x, std::uint32_t page) {
  const std::size_t at = page * kPage, count = U16(f, at + 1), k = x.KeySize;
  std::vector<std::size_t> links;
  std::size_t o = at + 13;
  for (std::size_t e = 0; e < count; ++e) {
    if (!x.Compressed) {
      links.push_back(o + k);
      o += k + 4;
      continue;
    }
    const bool leading = x.Compression == 1 || x.Compression == 3, trailing = x.Compression == 2 || x.Compression == 3;
    const std::size_t p = leading ? f[o++] : 0, t = trailing ? f[o++] : 0;
    o += k - p - t;
    links.push_back(o);
    o += 4;
  }
  return links;
}

struct TDamage {
  std::string Name;
  std::string File;  // in the catalogue's folder
  std::function<void(TBytes&)> Apply;
};

// The damages to one index, at pages and entries its layout names; `f` is
// the sound index file and `data` the path of its table's data file.
std::vector<TDamage> DamagesOf(const std::string& what, const std::string& file, const TIndexLayout& x,
                               const TBytes& f, const std::string& data) {
  std::vector<TDamage> out;
  const auto add = [&](const std::string& name, std::function<void(TBytes&)> apply) {
    out.push_back({what + ": " + name, file, std::move(apply)});
  };
  const std::uint32_t root = x.Levels.front().front();
  const std::size_t r = root * kPage + 13;
  const std::size_t e = x.InternalEntry(), k = x.KeySize;
  if (x.Levels.size() > 1) {
    if (x.Counts) {
      add("a root count raised", [=](TBytes& f) { Put32(f, r + e + k + 4, U32(f, r + e + k + 4) + 8); });
      add("a root count lowered", [=](TBytes& f) { Put32(f, r + k + 4, U32(f, r + k + 4) - 1); });
    }
    add("a root child swapped for its neighbour", [=](TBytes& f) { Put32(f, r + e + k, U32(f, r + 2 * e + k)); });
    add("a root child past the file's end", [=](TBytes& f) { Put32(f, r + e + k, 0x7FFFFF00u); });
    add("a root child naming the root", [=](TBytes& f) { Put32(f, r + k, root); });
    add("the root's second key raised", [=](TBytes& f) { f[r + e] ^= 0x80; });
    add("the root given a neighbour", [=](TBytes& f) { Put32(f, root * kPage + 7, x.Leaves()[1]); });
    add("the root taken for a leaf", [=](TBytes& f) { f[root * kPage] = 3; });
  }
  const std::vector<std::uint32_t>& leaves = x.Leaves();
  if (leaves.size() >= 4) {
    {
      const std::size_t i = 1;  // a leaf with neighbours on both sides
      const std::uint32_t n = leaves[i];
      const std::size_t at = n * kPage;
      const std::string which = " (leaf " + std::to_string(i + 1) + " of " + std::to_string(leaves.size()) + ")";
      add("next link past the next leaf" + which, [=](TBytes& f) { Put32(f, at + 7, leaves[i + 2]); });
      add("previous link to itself" + which, [=](TBytes& f) { Put32(f, at + 3, n); });
      add("next link to the leaf before" + which, [=](TBytes& f) { Put32(f, at + 7, leaves[i - 1]); });
      add("one entry fewer" + which, [=](TBytes& f) { Put16(f, at + 1, std::uint16_t(U16(f, at + 1) - 1)); });
      add("one entry more" + which, [=](TBytes& f) { Put16(f, at + 1, std::uint16_t(U16(f, at + 1) + 1)); });
      add("taken for an internal page" + which, [=](TBytes& f) { f[at] = 1; });
      add("taken for a root" + which, [=](TBytes& f) { f[at] = 3; });
      if (!x.Compressed) {
        const std::size_t slot = k + 4;
        add("first key raised" + which, [=](TBytes& f) { f[at + 13 + 1] ^= 0x40; });
        add("last key lowered" + which, [=](TBytes& f) { f[at + 13 + (U16(f, at + 1) - 1) * slot] = 0; });
      } else {
        add("used bytes one short" + which, [=](TBytes& f) { Put16(f, at + 11, std::uint16_t(U16(f, at + 11) - 1)); });
      }
      // Entries in the middle of the leaf, away from the edges a read of
      // the page compares with its neighbours.
      const std::vector<std::size_t> links = LinkOffsets(f, x, n);
      const std::size_t m = links.size() / 2;
      const std::uint32_t far = U32(f, LinkOffsets(f, x, leaves.back()).front());
      add("a middle entry naming another record" + which, [=](TBytes& f) { Put32(f, links[m], far); });
      add("two middle entries with their links swapped" + which, [=](TBytes& f) {
        const std::uint32_t a = U32(f, links[m]);
        Put32(f, links[m], U32(f, links[m + 1]));
        Put32(f, links[m + 1], a);
      });
      if (!x.Compressed)
        add("a middle key out of order" + which, [=](TBytes& f) {
          std::copy_n(f.begin() + std::ptrdiff_t(links[m + 2] - k), k, f.begin() + std::ptrdiff_t(links[m] - k));
        });
      // As a killed transaction's delete leaves it: the record marked
      // deleted, its keys still filed.
      const std::uint32_t record = U32(f, links[m]);
      out.push_back({what + ": a middle entry's record marked deleted" + which, data, [=](TBytes& d) {
                       d[127 + 768 * std::size_t(U16(d, 23)) + (record - 1) * std::size_t(U16(d, 21))] = 1;
                     }});
    }
  }
  return out;
}

class IndexDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WriteGeneratedCatalogue(dir_, 2500, 41), 0);
    std::ofstream(dir_.File("lumorafind.ini"))
        << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nMaxSelection=999\nDatabasePath="
        << dir_.File("db") << "\nTempPath=" << dir_.File("tmp") << "\n";
  }

  // Each request's page, or "error" when the search could not answer.
  std::vector<std::string> Answers() {
    std::vector<std::string> answers;
    const std::string kw = "postaction=search&searchorder=relevancy&Keywords=sunset";
    for (const std::string& q : {
             kw + "&searchtype=anyselect",
             kw + "&Keywords=beach&Keywords=mountain&searchtype=anyselect",
             kw + "&Keywords=beach&searchtype=allselect",
             std::string("postaction=search&searchtype=anyselect&searchorder=date&Keywords=river&Keywords=city"),
             std::string("postaction=searchdescription&searchfield=Description&searchtext=sunset"),
             std::string("postaction=searchdescription&searchfield=Description&searchtext=harbour&maxhits=999"),
             std::string("mode=all"),
             std::string("postaction=searchagain&searchtype=allfiles&currentpos=1200&direction=next"),
             std::string("postaction=search&searchtype=allfiles&filetypes=2"),
         }) {
      const TCgiAnswer a = RunCgi(dir_.Path(), q, [](const TCatalogueOpenArgs& args) {
        return OpenEngineCatalogue(args, {});
      });
      const bool failed = a.page.find("Status: 5") != std::string::npos || HasLine(a, "failed") ||
                          HasLine(a, "Error");
      answers.push_back(failed ? std::string("error") : a.page);
    }
    return answers;
  }

  lumora_test::TempDir dir_{"lumora_idxdamage"};
};

TEST_F(IndexDamage, SearchPagesOverDamagedIndexesAreRightOrAnError) {
  const std::string files = dir_.File("db") + "/KRV_File.IDX";
  const std::string links = dir_.File("db") + "/KRV_Link.IDX";
  const std::string filesData = dir_.File("db") + "/KRV_File.DAT";
  const std::string linksData = dir_.File("db") + "/KRV_Link.DAT";
  const TBytes soundFiles = ReadBytes(files), soundLinks = ReadBytes(links);
  std::map<std::string, TBytes> soundBytes = {
      {files, soundFiles}, {links, soundLinks}, {filesData, ReadBytes(filesData)}, {linksData, ReadBytes(linksData)}};
  ASSERT_GT(soundFiles.size(), kPage);
  ASSERT_GT(soundLinks.size(), kPage);
  const std::vector<std::string> sound = Answers();
  for (const std::string& page : sound) {
    ASSERT_NE(page, "error");
    ASSERT_NE(page.find("Your search returned"), std::string::npos) << page.substr(0, 2000);
  }

  const int byDate = SlotNamed(soundFiles, "ByFileDate");
  const int byKeywordFile = SlotNamed(soundLinks, "ByKeywordFile");
  ASSERT_GT(byDate, 0);
  ASSERT_GT(byKeywordFile, 0);
  std::vector<TDamage> damages;
  for (const auto& [what, file, data, slot] : std::vector<std::tuple<std::string, std::string, std::string, int>>{
           {"text index", files, filesData, 32},
           {"date index", files, filesData, byDate},
           {"keyword-and-file index", links, linksData, byKeywordFile},
           {"links' primary index", links, linksData, 0},
       }) {
    const TBytes& bytes = soundBytes.at(file);
    const TIndexLayout x = Layout(bytes, slot);
    ASSERT_GE(x.Levels.size(), 2u) << what;
    ASSERT_GE(x.Leaves().size(), 4u) << what;
    for (TDamage& d : DamagesOf(what, file, x, bytes, data)) damages.push_back(std::move(d));
  }
  for (const std::string& file : {files, links}) {
    const std::string name = fs::path(file).filename().string();
    damages.push_back(
        {name + " cut to half its pages", file, [](TBytes& f) { f.resize(f.size() / kPage / 2 * kPage); }});
    damages.push_back({name + " without its last page", file, [](TBytes& f) { f.resize(f.size() - kPage); }});
    damages.push_back({name + " cut inside its last page", file, [](TBytes& f) { f.resize(f.size() - 100); }});
  }

  for (const TDamage& d : damages) {
    SCOPED_TRACE(d.Name);
    const TBytes& soundFile = soundBytes.at(d.File);
    TBytes bytes = soundFile;
    d.Apply(bytes);
    ASSERT_NE(bytes, soundFile);
    WriteBytes(d.File, bytes);
    const std::vector<std::string> answers = Answers();
    WriteBytes(d.File, soundFile);
    for (std::size_t q = 0; q < answers.size(); ++q)
      EXPECT_TRUE(answers[q] == "error" || answers[q] == sound[q]) << "request " << q;
  }
}

}  // namespace
}  // namespace search::test
