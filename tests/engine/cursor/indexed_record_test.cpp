// Reads through a damaged index give the rows the index should give or the
// index-corrupt error, never other rows. Each damage of a table with six
// indexes (unique, repeated values, descending, case-insensitive, two
// fields) is made in the files as a crash or a bad disk would leave it: a
// leaf entry's key out of order inside its page, an entry whose record link
// names another record, two neighbouring entries with their links swapped,
// an entry whose record the data file marks deleted. Every index order is
// then walked, its damaged keys looked up and, on the unique index, probed.
#include <map>

#include "engine/cursor/cursor_fields.h"
#include "tests/engine/cursor/verify_test_support.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_probes.h"

namespace ldb::cursortest {
namespace {
namespace indexed_record_test_local {  // apart from the names of the other sources of a unity batch

constexpr int kRows = 2000;
constexpr std::size_t kFields = 3;

struct TFiles {
  std::vector<char> Dat, Idx;
};

std::uint32_t Get32(const std::vector<char>& f, std::size_t at) {
  return LoadLE32(reinterpret_cast<const std::uint8_t*>(f.data() + at));
}
void Put32(std::vector<char>& f, std::size_t at, std::uint32_t v) {
  StoreLE32(reinterpret_cast<std::uint8_t*>(f.data() + at), v);
}
std::uint16_t Get16(const std::vector<char>& f, std::size_t at) {
  return LoadLE16(reinterpret_cast<const std::uint8_t*>(f.data() + at));
}

std::size_t RecordAt(const TFiles& f, std::int32_t n) {
  return std::size_t(kDataHeaderSize) + kFields * std::size_t(kFieldDescriptorSize) +
         std::size_t(n - 1) * Get16(f.Dat, dathdr::kRecordSize);
}

// One leaf entry of an uncompressed index as it lies in the .IDX file.
struct TLeafEntry {
  std::size_t Key = 0;  // offset of the key; the link follows it
  std::size_t KeySize = 0;
  std::size_t Link() const { return Key + KeySize; }
};

// The middle entry of the second leaf of `slot` and the two after it.
std::vector<TLeafEntry> MiddleEntries(const TFiles& f, int slot) {
  const std::size_t d = std::size_t(idxhdr::kDescriptors) + std::size_t(slot) * kIndexDescriptorSize;
  const std::size_t key = Get16(f.Idx, d + TIndexDescriptor::kKeySize);
  std::uint32_t page = Get32(f.Idx, d + TIndexDescriptor::kRootPage);
  for (int depth = 0; depth < 64 && f.Idx[page * kIndexPageSize] != pkLeaf; ++depth)
    page = Get32(f.Idx, page * kIndexPageSize + kPageHeaderSize + key);  // the first child
  page = Get32(f.Idx, page * kIndexPageSize + 7);  // the next leaf
  const std::size_t at = page * kIndexPageSize;
  const int count = Get16(f.Idx, at + 1);
  std::vector<TLeafEntry> entries;
  for (int e = count / 2; e < count / 2 + 3; ++e)
    entries.push_back({at + kPageHeaderSize + std::size_t(e - 1) * (key + 4), key});
  return entries;
}

// Record ID of each physical record.
using TIds = std::map<std::int32_t, std::int32_t>;

class TIndexedRecordTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    if (Pristine().Dat.empty()) {
      CreateTable("T");
      {
        auto cursor = OpenCursor("T");
        std::vector<TRow> rows = MakeRows(kRows, 23);
        const std::vector<std::int32_t> numbers = InsertFullRows(*cursor, rows);
        for (std::size_t i = 0; i < rows.size(); ++i) PristineIds()[numbers[i]] = rows[i].Id;
      }
      Reopen();
      for (int slot = 0; slot < int(IndexPlans().size()); ++slot) SoundOrders().push_back(Walk(slot).second);
      Session.reset();
      Pristine() = {ReadWholeFile(Dir.File("T.DAT")), ReadWholeFile(Dir.File("T.IDX"))};
      TCursorFixture::SetUp();
    }
  }

  static TFiles& Pristine() {
    static TFiles files;
    return files;
  }
  static TIds& PristineIds() {
    static TIds ids;
    return ids;
  }
  static std::vector<std::vector<std::int32_t>>& SoundOrders() {
    static std::vector<std::vector<std::int32_t>> orders;
    return orders;
  }

  // A new session on the files as they lie on disk: nothing cached.
  void Reopen() {
    Session.reset();
    TCursorFixture::SetUp();
  }

  void Install(const TFiles& f) {
    Session.reset();
    WriteWholeFile(Dir.File("T.DAT"), f.Dat);
    WriteWholeFile(Dir.File("T.IDX"), f.Idx);
    TCursorFixture::SetUp();
  }

  // Runs read; the engine error's code, or 0 when it ran through.
  static std::int32_t ErrorOf(const std::function<void()>& read) {
    try {
      read();
    } catch (const ELDBEngineError& e) {
      return e.ErrorCode;
    }
    return 0;
  }

  // The record IDs in the slot's order, or the error that stopped the walk;
  // with `hidden`, over a filter that hides the row of that ID.
  std::pair<std::int32_t, std::vector<std::int32_t>> Walk(int slot, std::int32_t hidden = 0) {
    std::vector<std::int32_t> ids;
    const std::int32_t code = ErrorOf([&] {
      auto c = OpenCursor("T");
      c->SetIndexNumber(slot);
      if (hidden != 0)
        c->Filters().ActivateFilter(c->Filters().AddFilter(
            {.Callback = [hidden](void*, TDataCursor&, const std::uint8_t* record, std::int32_t) {
              return GetRecordIDOf(record) != hidden;
            }}));
      std::vector<std::uint8_t> image(c->Layout().RecordSize);
      for (c->SetToBegin(); c->GetNextRecord(image.data()) == LDB_NONE;) ids.push_back(GetRecordIDOf(image.data()));
    });
    return {code, ids};
  }
};

TEST_F(TIndexedRecordTest, DamagedIndexesGiveTheirRowsOrAnError) {
  struct TKind {
    const char* Name;
    // Damages the files around three neighbouring entries of a leaf;
    // returns the record ID the damage takes out of the table, if any.
    std::function<std::int32_t(TFiles&, const std::vector<TLeafEntry>&)> Damage;
  };
  const TIds& ids = PristineIds();
  const std::vector<TKind> kinds = {
      {"a key out of order inside its leaf",
       [](TFiles& f, const std::vector<TLeafEntry>& e) {
         std::memcpy(f.Idx.data() + e[0].Key, f.Idx.data() + e[2].Key, e[0].KeySize);
         return 0;
       }},
      {"an entry naming another record",
       [&](TFiles& f, const std::vector<TLeafEntry>& e) {
         // A record far from the entry's in every order: the last one filed.
         Put32(f.Idx, e[0].Link(), std::uint32_t(ids.rbegin()->first));
         return 0;
       }},
      {"neighbouring entries with their links swapped",
       [](TFiles& f, const std::vector<TLeafEntry>& e) {
         const std::uint32_t a = Get32(f.Idx, e[0].Link()), b = Get32(f.Idx, e[1].Link());
         Put32(f.Idx, e[0].Link(), b);
         Put32(f.Idx, e[1].Link(), a);
         return 0;
       }},
      {"an entry naming a deleted record",
       [&](TFiles& f, const std::vector<TLeafEntry>& e) {
         // As a killed transaction leaves a delete: the record marked, its
         // keys still filed.
         const std::int32_t n = std::int32_t(Get32(f.Idx, e[1].Link()));
         f.Dat[RecordAt(f, n)] = 1;
         return ids.at(n);
       }},
  };
  for (int slot = 0; slot < int(IndexPlans().size()); ++slot) {
    for (const TKind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.Name) + " of index " + std::to_string(slot));
      TFiles f = Pristine();
      const std::vector<TLeafEntry> entries = MiddleEntries(f, slot);
      const std::int32_t gone = kind.Damage(f, entries);
      Install(f);

      // A walk gives the index's order (less a deleted row) or the error.
      const std::vector<std::int32_t>& sound = SoundOrders()[std::size_t(slot)];
      std::vector<std::int32_t> live = sound;
      std::erase(live, gone);
      const auto [code, walked] = Walk(slot);
      if (code != 0)
        EXPECT_EQ(code, LDB_INDEXCORRUPT);
      else
        EXPECT_TRUE(walked == live) << "the walk gave other rows";
      // So does a walk over a filter that hides the record an entry was
      // pointed at (the walk then never reads it).
      const std::int32_t far = ids.rbegin()->second;
      std::erase(live, far);
      const auto [filteredCode, filtered] = Walk(slot, far);
      if (filteredCode != 0)
        EXPECT_EQ(filteredCode, LDB_INDEXCORRUPT);
      else
        EXPECT_TRUE(filtered == live) << "the filtered walk gave other rows";

      // A look-up of each damaged entry's key (as the sound file holds it)
      // finds that entry's record, or none when it was deleted, or fails.
      for (const TLeafEntry& e : entries) {
        const std::int32_t id = ids.at(std::int32_t(Get32(Pristine().Idx, e.Link())));
        std::vector<std::uint8_t> key(Pristine().Idx.begin() + std::ptrdiff_t(e.Key),
                                      Pristine().Idx.begin() + std::ptrdiff_t(e.Link()));
        bool found = false, sameValues = false;
        std::vector<std::uint8_t> image;
        const std::int32_t lookUp = ErrorOf([&] {
          auto c = OpenCursor("T");
          c->SetIndexNumber(slot);
          image.assign(c->Layout().RecordSize, 0);
          found = c->FindKey(key.data(), true, 0, 0, false, image.data());
          // A look-up by the fields of an index that repeats values finds
          // the first record holding them: the key less its record-ID tail.
          TKeyBuffer built{};
          ASSERT_TRUE(TCursorTestAccess::BuildKey(*c, image.data(), built.data()));
          const std::size_t fields = key.size() - (IndexPlans()[std::size_t(slot)].Unique ? 0 : 4);
          sameValues = std::memcmp(built.data(), key.data(), fields) == 0;
        });
        if (lookUp != 0) {
          EXPECT_EQ(lookUp, LDB_INDEXCORRUPT);
        } else if (found) {
          EXPECT_NE(GetRecordIDOf(image.data()), gone) << "a deleted row was served";
          EXPECT_EQ(image[0], 0) << "a deleted row was served";
          EXPECT_TRUE(sameValues) << "the look-up of " << id << " gave a row of other values";
        } else {
          EXPECT_EQ(id, gone) << "record " << id << " was not found";
        }
        if (slot != 0) continue;
        // The unique index also answers a probe by a row's values.
        const std::int32_t probe = ErrorOf([&] {
          auto c = OpenCursor("T");
          c->SetIndexNumber(slot);
          std::vector<std::uint8_t> source(c->Layout().RecordSize, 0);
          std::uint8_t value[4];
          StoreLE32(value, std::uint32_t(id));
          c->Fields().SetField(kId, source.data(), false, false, value);
          image.assign(c->Layout().RecordSize, 0);
          found = c->Probes().ProbeUniqueKey(source.data(), image.data());
        });
        if (probe != 0) {
          EXPECT_EQ(probe, LDB_INDEXCORRUPT);
        } else if (id == gone) {
          EXPECT_FALSE(found && GetRecordIDOf(image.data()) == id) << "a deleted row was probed";
        } else {
          EXPECT_TRUE(found && GetRecordIDOf(image.data()) == id) << "the probe for " << id << " gave another row";
        }
      }
    }
  }
}

// A record this process deletes while another cursor stands on it through
// an index, or walks to it over a filter, is a change, not damage: that
// cursor moves on, in a transaction or not.
TEST_F(TIndexedRecordTest, ChangesByAnotherCursorAreNotDamage) {
  Install(Pristine());
  for (const auto& [slot, transaction] : std::vector<std::pair<int, bool>>{{0, false}, {1, true}, {4, false}, {5, true}}) {
    SCOPED_TRACE(std::to_string(slot) + (transaction ? " in a transaction" : ""));
    if (transaction) Directory->StartTransaction();
    auto reader = OpenCursor("T");
    auto writer = OpenCursor("T");
    reader->SetIndexNumber(slot);
    std::vector<std::uint8_t> image(reader->Layout().RecordSize), other(reader->Layout().RecordSize);
    reader->SetToBegin();
    ASSERT_EQ(reader->GetNextRecord(image.data()), LDB_NONE);
    ASSERT_EQ(reader->GetNextRecord(image.data()), LDB_NONE);
    // The writer deletes the reader's record and changes the next one's key.
    writer->SetIndexNumber(slot);
    ASSERT_TRUE(writer->FindKey(image.data(), false, 0, 0, false, other.data()));
    writer->Changes().DeleteRecord(other.data(), false);
    for (int step = 0; step < 2; ++step) {
      const TErrorCode code = step == 0 ? reader->GetCurrentRecord(image.data(), false) : reader->GetNextRecord(image.data());
      EXPECT_TRUE(code != LDB_NONE || image[0] == 0) << "step " << step;
    }
    // A walk over a filter to the end, with a row of it deleted on the way.
    auto filtered = OpenCursor("T");
    filtered->SetIndexNumber(slot);
    filtered->Filters().ActivateFilter(
        filtered->Filters().AddFilter({.Callback = [](void*, TDataCursor& c, const std::uint8_t* record, std::int32_t) {
          bool isNull = false;
          std::uint8_t value[4] = {};
          c.Fields().GetField(kI, record, isNull, value);
          return !isNull && std::int32_t(LoadLE32(value)) % 3 == 0;
        }}));
    std::int32_t rows = 0;
    for (filtered->SetToBegin(); filtered->GetNextRecord(image.data()) == LDB_NONE; ++rows) {
      EXPECT_EQ(image[0], 0);
      if (rows == 5) {
        ASSERT_TRUE(writer->FindKey(image.data(), false, 0, 0, false, other.data()));
        writer->Changes().DeleteRecord(other.data(), false);
      }
    }
    EXPECT_GT(rows, 5);
    if (transaction) Directory->CommitTransaction(true, false);
  }
}

}  // namespace indexed_record_test_local
}  // namespace
}  // namespace ldb::cursortest
