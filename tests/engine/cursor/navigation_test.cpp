// Walks, counts, numbers, key searches and ranges of the cursor, checked
// against SQLite's ORDER BY and WHERE over the same rows.
#include <algorithm>
#include <cstring>
#include <set>

#include "engine/cursor/cursor_fields.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_filters.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_probes.h"

namespace ldb::cursortest {
namespace {

// Gives each test a table "T" with gaps in it and an SQLite table holding the rows that remain. A
// test puts the cursor in some order, range or filter, walks or searches it, and compares the ids
// it reads with those SQLite selects for the same condition and order. The two stores are filled
// separately from the same Rows, so a test that changes "T" afterwards must account for the change
// in its SQL condition itself.
class TWalkTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("T");
    auto writer = OpenCursor("T");
    Rows = MakeRows(1200, 7);
    const std::vector<std::int32_t> numbers = InsertRows(*writer, Rows);
    std::vector<std::int32_t> deleted;
    // Deletes every seventh row, a solid run of 60 and both ends of the table, so walks meet
    // single gaps, a long gap and a missing first and last record. Of the 1200 rows 171 have k % 7
    // == 3, the run adds 51 more and the two ends 2, which leaves 976.
    for (std::size_t k = 0; k < numbers.size(); ++k)
      if (k % 7 == 3 || (k >= 400 && k < 460) || k == 0 || k + 1 == numbers.size()) deleted.push_back(numbers[k]);
    DeleteRecords(*writer, deleted);
    // Indexed by record number, which counts from 1, hence the extra element. It relies on the
    // fresh table numbering its records 1 to 1200; a larger number would fall outside the vector.
    std::vector<bool> gone(numbers.size() + 1, false);
    for (std::int32_t n : deleted) gone[std::size_t(n)] = true;
    // SQLite gets the remaining rows only, after InsertRows has run over Rows, and never has to
    // delete anything.
    for (std::size_t k = 0; k < Rows.size(); ++k)
      if (!gone[std::size_t(numbers[k])]) Sql.Insert(Rows[k]);
    writer->Close();
  }

  static std::int32_t IdOf(const std::uint8_t* record) { return GetRecordIDOf(record); }

  // Reads from before the first record to the end and returns the ids in the order met. On the way
  // it checks that the record number rises by one per record read, whatever was deleted or hidden,
  // and that the physical number is the link stored in the record.
  std::vector<std::int32_t> WalkForward(TDataCursor& c) {
    std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
    std::vector<std::int32_t> ids;
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == LDB_NONE) {
      ids.push_back(IdOf(buffer.data()));
      EXPECT_EQ(c.Navigator().RecordNumber(), std::int32_t(ids.size()));
      EXPECT_EQ(c.Navigator().PhysicalRecordNumber(), GetRecordLinkOf(buffer.data()));
      // Ends the walk if a broken link makes the cursor go round in circles; the comparison with
      // the expected ids then fails instead of the test hanging.
      if (ids.size() > 100000) break;
    }
    return ids;
  }

  // Reads from behind the last record to the start, putting each id in front of those before it.
  // The result is therefore in forward order and can be compared with the same list as
  // WalkForward's.
  std::vector<std::int32_t> WalkBackward(TDataCursor& c) {
    std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
    std::vector<std::int32_t> ids;
    c.SetToEnd();
    while (c.GetPriorRecord(buffer.data()) == LDB_NONE) {
      ids.insert(ids.begin(), IdOf(buffer.data()));
      if (ids.size() > 100000) break;
    }
    return ids;
  }

  // Builds a search key for an integer field: byte 0 is set to 1, the encoded value follows from
  // byte 1, and the rest of the full-size buffer stays zero. FindKey takes such a key with true as
  // its second argument; with false it is given a record instead.
  static std::vector<std::uint8_t> IntKey(std::int32_t v) {
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    key[0] = 1;
    EncodeIntegerKey(v, key.data() + 1);
    return key;
  }

  std::vector<TRow> Rows;
  TSqlite Sql;
};

TEST_F(TWalkTest, EveryOrderWalksBothWaysAsSqliteOrdersTheRows) {
  auto c = OpenCursor("T");
  const auto& plans = IndexPlans();
  for (std::size_t slot = 0; slot < plans.size(); ++slot) {
    SCOPED_TRACE(std::string("order ") + plans[slot].SqlOrder);
    c->SetIndexNumber(int(slot));
    // The plan's SqlOrder must name the same fields and directions as the index in that slot,
    // since SQLite's answer is the only reference here.
    const auto expected = Sql.Ids(std::string("SELECT id FROM t ORDER BY ") + plans[slot].SqlOrder);
    EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(expected.size()));
    EXPECT_EQ(WalkForward(*c), expected);
    EXPECT_EQ(WalkBackward(*c), expected);
  }
}

// A walk from the start does not carry the old position over: wherever the
// cursor stood, in whatever order, it then reads the new order from its first
// record, and nothing lies before it.
TEST_F(TWalkTest, SwitchingOrderOrRefreshingAtBeginWalksFromTheFirstRecord) {
  auto c = OpenCursor("T");
  const auto& plans = IndexPlans();
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  // Unlike WalkForward it does not call SetToBegin first, because the position left by the call
  // under test is what has to be seen.
  auto walkOn = [&] {
    std::vector<std::int32_t> ids;
    while (c->GetNextRecord(buffer.data()) == LDB_NONE && ids.size() <= 100000) ids.push_back(IdOf(buffer.data()));
    return ids;
  };
  for (std::size_t from = 0; from < plans.size(); ++from) {
    // Pairs an order with itself as well, so a switch that changes nothing must still go back to
    // the start.
    for (std::size_t to = 0; to < plans.size(); ++to) {
      SCOPED_TRACE(std::string(plans[from].SqlOrder) + " to " + plans[to].SqlOrder);
      c->SetIndexNumber(int(from));
      // Stands well inside the old order, so a position carried over would show as a walk that
      // starts late.
      ASSERT_TRUE(c->SetToRecordNumber(17));
      c->SetIndexNumber(int(to), true);
      // The failed step back must also leave the cursor before the first record, or the walk that
      // follows would miss one.
      EXPECT_EQ(c->GetPriorRecord(buffer.data()), LDB_BOF);
      const auto expected = Sql.Ids(std::string("SELECT id FROM t ORDER BY ") + plans[to].SqlOrder);
      EXPECT_EQ(walkOn(), expected);
      // Moves off the end the walk has reached, so that Refresh has a position in the middle to
      // give up.
      ASSERT_TRUE(c->SetToRecordNumber(5));
      c->Refresh(true);
      EXPECT_EQ(walkOn(), expected);
    }
  }
}

TEST_F(TWalkTest, PhysicalOrderSkipsDeletedRecordsAndNumbersWithoutGaps) {
  auto c = OpenCursor("T", true);
  EXPECT_TRUE(TCursorTestAccess::IsPhysicalOrder(*c));
  // Ordering by id matches the physical order only while ids rise in the order of writing; rows
  // written into freed places would break that.
  const auto expected = Sql.Ids("SELECT id FROM t ORDER BY id");
  EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(expected.size()));
  EXPECT_EQ(WalkForward(*c), expected);
  EXPECT_EQ(WalkBackward(*c), expected);
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  // Numbers count visible records only. Rows 1, 4, 11 and 18 of those written are deleted, so
  // number 17 is the 21st row written, not the 17th.
  for (std::int32_t n : {1, 2, 17, 400, std::int32_t(expected.size())}) {
    ASSERT_TRUE(c->SetToRecordNumber(n));
    ASSERT_EQ(c->GetCurrentRecord(buffer.data()), LDB_NONE);
    EXPECT_EQ(IdOf(buffer.data()), expected[std::size_t(n - 1)]);
  }
  // One past the last number is refused, and the cursor is left at the end rather than on the
  // record it stood on.
  EXPECT_FALSE(c->SetToRecordNumber(std::int32_t(expected.size()) + 1));
  EXPECT_TRUE(c->Position().Eof);
}

TEST_F(TWalkTest, PositionByNumberAgreesWithRowRank) {
  auto c = OpenCursor("T");
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  for (const char* name : {"ByS", "BySDesc", "BySIDesc", "ByI"}) {
    c->SetIndexName(name);
    // The index is chosen by name, so its SQL order is looked up in the plans by the same name. A
    // name missing there would leave the order empty and the statement below malformed.
    std::string order;
    for (const auto& plan : IndexPlans())
      if (plan.Name == std::string(name)) order = plan.SqlOrder;
    const auto expected = Sql.Ids("SELECT id FROM t ORDER BY " + order);
    // First, second, somewhere inside, the middle and the last: with 976 rows left these are 1, 2,
    // 333, 488 and 976. Number n is compared with expected[n - 1].
    for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(333), expected.size() / 2, expected.size()}) {
      ASSERT_TRUE(c->SetToRecordNumber(std::int32_t(n))) << name << " " << n;
      ASSERT_EQ(c->GetCurrentRecord(buffer.data()), LDB_NONE);
      EXPECT_EQ(IdOf(buffer.data()), expected[n - 1]) << name << " " << n;
      EXPECT_EQ(c->Navigator().RecordNumber(), std::int32_t(n));
    }
    EXPECT_FALSE(c->SetToRecordNumber(std::int32_t(expected.size()) + 1));
    EXPECT_TRUE(c->Position().Eof);
    // Number 0 is the mirror of one past the end: it puts the cursor before the first record.
    c->SetToRecordNumber(0);
    EXPECT_TRUE(c->Position().Bof);
  }
}

TEST_F(TWalkTest, FindKeyExactAndNearestAgreeWithSqliteAtEveryIntegerBoundary) {
  auto c = OpenCursor("T");
  c->SetIndexName("ByI");
  // The record a nearest search must give when no key is as high as the one sought: the last in
  // the order of ByI, so the highest id among rows with the greatest i.
  const auto last = Sql.Ids("SELECT id FROM t ORDER BY i DESC, id DESC LIMIT 1");
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  // Takes both ends of the integer range with their neighbours and the step from -1 to 0, where a
  // key encoding that did not keep signed order would send the search to the wrong place.
  for (std::int32_t v : {INT32_MIN, INT32_MIN + 1, -26, -25, -1, 0, 1, 24, 25, 1000, INT32_MAX - 1, INT32_MAX}) {
    SCOPED_TRACE(v);
    const auto key = IntKey(v);
    const bool exists = Sql.Count("i = " + std::to_string(v)) > 0;
    // Several rows may share one i, and the search must land on the first of them in index order,
    // the one with the lowest id. If none has i = v, this is the first row above v.
    const auto first = Sql.Ids("SELECT id FROM t WHERE i >= " + std::to_string(v) + " ORDER BY i, id LIMIT 1");
    EXPECT_EQ(c->FindKey(key.data(), true, 1, 0, true, buffer.data()), exists);
    // With the nearest flag set the buffer is filled even when FindKey returns false: the next
    // higher row, or the last row when v lies above them all.
    EXPECT_EQ(IdOf(buffer.data()), first.empty() ? last[0] : first[0]);
    // Leaves the record the nearest search found, so the exact search cannot succeed merely by
    // standing there already.
    c->SetToBegin();
    EXPECT_EQ(c->FindKey(key.data(), true, 1, 0, false, buffer.data()), exists);
    // After an exact search that fails the buffer is not looked at, since it promises no record.
    if (exists) {
      EXPECT_EQ(IdOf(buffer.data()), first[0]);
    }
  }
}

TEST_F(TWalkTest, FindKeyOnAUniqueIndexAndWithAPartialString) {
  auto c = OpenCursor("T");
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  const auto ids = Sql.Ids("SELECT id FROM t ORDER BY id");
  const std::int32_t probe = ids[ids.size() / 3];
  // No index has been chosen yet, so this searches the cursor's default order, which is by id and
  // unique.
  EXPECT_TRUE(c->FindKey(IntKey(probe).data(), true, 0, 0, false, buffer.data()));
  EXPECT_EQ(IdOf(buffer.data()), probe);
  EXPECT_FALSE(c->FindKey(IntKey(1).data(), true, 0, 0, false, buffer.data()));  // record 1 was deleted

  c->SetIndexName("ByS");
  // The prefixes differ in case ("aB", "Ab") and in length ("z", "zzzz"), so a comparison that
  // ignored case or used the wrong number of bytes would disagree with SQLite.
  for (const char* prefix : {"aB", "z", "Ab", "zzzz", "a"}) {
    SCOPED_TRACE(prefix);
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    key[0] = 1;
    std::memcpy(key.data() + 1, prefix, std::strlen(prefix));
    const std::string p = prefix;
    const bool exists = Sql.Count("substr(s, 1, " + std::to_string(p.size()) + ") = '" + p + "'") > 0;
    // The fourth argument is the number of characters to compare: "aB" with 2 matches a string
    // whose first two characters are exactly those, whatever follows. Without a match the search
    // goes to the first string above the prefix.
    EXPECT_EQ(c->FindKey(key.data(), true, 0, int(p.size()), true, buffer.data()), exists);
    const auto first = Sql.Ids("SELECT id FROM t WHERE s >= '" + p + "' ORDER BY s, id LIMIT 1");
    // No row may sort at or above the prefix; then only the returned false is checked.
    if (!first.empty()) {
      EXPECT_EQ(IdOf(buffer.data()), first[0]);
    }
  }
}

// A probe by the whole unique key gives the record FindKey gives, or false
// for a deleted or hidden one, and leaves the position where it stood; on
// an index that is not unique it takes FindKey's road.
TEST_F(TWalkTest, ProbeUniqueKeyReadsTheRecordAndKeepsThePosition) {
  auto c = OpenCursor("T");
  // A second cursor makes the comparison searches, because FindKey moves the cursor it is called
  // on and would spoil the check that c keeps its position.
  auto reference = OpenCursor("T");
  const auto ids = Sql.Ids("SELECT id FROM t ORDER BY id");
  const std::set<std::int32_t> live(ids.begin(), ids.end());
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize), expected(c->Layout().RecordSize), source(c->Layout().RecordSize);
  // Stands on the 17th visible record, probes ids from below the first to beyond the last, then
  // checks that nothing moved. A failed ASSERT in here leaves only the lambda, not the test.
  const auto probeEach = [&](const std::set<std::int32_t>& visible) {
    std::vector<std::uint8_t> here(c->Layout().RecordSize), after(c->Layout().RecordSize);
    c->SetToBegin();
    for (int k = 0; k < 17; ++k) ASSERT_EQ(c->GetNextRecord(here.data()), LDB_NONE);
    // The set is sorted by id and c is in id order, so element 16 of the set is the 17th record
    // read.
    ASSERT_EQ(IdOf(here.data()), *std::next(visible.begin(), 16));
    const std::int32_t number = c->Navigator().RecordNumber();
    for (std::int32_t id = -1; id <= ids.back() + 2; ++id) {
      // The probe takes its key out of a record, so a zeroed record with only the id set is
      // enough. It is cleared each time, so nothing from the last id stays behind.
      std::fill(source.begin(), source.end(), std::uint8_t(0));
      std::uint8_t value[4];
      StoreLE32(value, std::uint32_t(id));
      c->Fields().SetTableField(kId, source.data(), false, value);
      const bool found = c->Probes().ProbeUniqueKey(source.data(), buffer.data());
      ASSERT_EQ(found, visible.count(id) == 1) << id;
      if (!found) continue;
      ASSERT_TRUE(reference->FindKey(source.data(), false, 0, 0, false, expected.data())) << id;
      ASSERT_EQ(buffer, expected) << id;
    }
    // Three views of the position: its number, the record under it read again, and the next step,
    // which must give the 18th visible record. A probe that moved the cursor and restored only the
    // number would fail the later two.
    EXPECT_EQ(c->Navigator().RecordNumber(), number);
    ASSERT_EQ(c->GetCurrentRecord(after.data()), LDB_NONE);
    EXPECT_EQ(after, here);
    ASSERT_EQ(c->GetNextRecord(after.data()), LDB_NONE);
    EXPECT_EQ(IdOf(after.data()), *std::next(visible.begin(), 17));
  };
  probeEach(live);
  // A filter hides the records it fails.
  const TFilterHandle filter = c->Filters().AddFilter({.Text = "I >= 0"});
  c->Filters().ActivateFilter(filter);
  std::set<std::int32_t> passing;
  // SQLite's copy of the filter's condition; an id that exists but fails it must now be answered
  // with false.
  for (std::int32_t id : Sql.Ids("SELECT id FROM t WHERE i >= 0 ORDER BY id")) passing.insert(id);
  probeEach(passing);
  c->Filters().DropFilter(filter);

  c->SetIndexName("ByI");
  reference->SetIndexName("ByI");
  for (int k = 0; k < 40; ++k) {
    // Walks on from wherever the previous probe left the cursor, as on this index a probe may move
    // it.
    ASSERT_EQ(c->GetNextRecord(source.data()), LDB_NONE);
    EXPECT_TRUE(c->Probes().ProbeUniqueKey(source.data(), buffer.data()));
    ASSERT_TRUE(reference->FindKey(source.data(), false, 0, 0, false, expected.data()));
    EXPECT_EQ(buffer, expected);
    // Asks only that a current record can still be read after the probe, not that it is the one
    // from before.
    EXPECT_EQ(c->GetCurrentRecord(source.data()), LDB_NONE);
  }
}

// Keys asked together give what each asked alone gives: in ascending
// order (dense, sparse, repeated, past either end) by one walk along the
// leaves, in any other order or on an index that is not unique one by one;
// a filter hides the records it fails either way.
TEST_F(TWalkTest, KeysAskedTogetherAreAnsweredAsEachAlone) {
  auto c = OpenCursor("T");
  const auto ids = Sql.Ids("SELECT id FROM t ORDER BY id");
  // Makes sure enough rows are left for the lists below to mean something; SetUp leaves 976.
  ASSERT_GT(ids.size(), 600u);
  const std::int32_t last = ids.back();
  std::vector<std::int32_t> dense, sparse, repeated, descending, outside, none;
  // Every id once, deleted ones included, and a few past either end, so the hits must come to
  // exactly the number of live rows.
  for (std::int32_t id = -2; id <= last + 3; ++id) dense.push_back(id);
  for (std::int32_t id = 1; id <= last; id += 97) sparse.push_back(id);
  // Each id three times running: the walk must answer a repeated key again without having moved
  // past it.
  for (std::int32_t id = 3; id <= last; id += 11) repeated.insert(repeated.end(), {id, id, id});
  descending.assign(sparse.rbegin(), sparse.rend());
  outside = {INT32_MIN, -1, 0, last + 1, last + 500, INT32_MAX};
  const std::vector<std::int32_t>* lists[] = {&dense, &sparse, &repeated, &descending, &outside, &none};
  std::vector<std::uint8_t> source(c->Layout().RecordSize);
  // Asks each list in one call and then key by key. The values are packed as 4-byte little-endian
  // integers, with 4 passed as the distance between them; an empty list must give an empty answer.
  const auto check = [&](int field, const char* what) {
    for (const auto* list : lists) {
      std::vector<std::uint8_t> values(list->size() * 4);
      for (std::size_t k = 0; k < list->size(); ++k) StoreLE32(&values[k * 4], std::uint32_t((*list)[k]));
      std::vector<std::uint8_t> found;
      c->Probes().HasUniqueKeysInOrder(field, values.data(), 4, list->size(), found);
      ASSERT_EQ(found.size(), list->size()) << what;
      for (std::size_t k = 0; k < list->size(); ++k) {
        std::fill(source.begin(), source.end(), std::uint8_t(0));
        c->Fields().SetTableField(field, source.data(), false, &values[k * 4]);
        ASSERT_EQ(found[k] != 0, TCursorTestAccess::HasUniqueKey(*c, source.data())) << what << " " << (*list)[k];
      }
    }
  };
  check(kId, "primary");
  // check only compares two ways through the engine, which could be wrong together. Counting the
  // hits of the dense list ties the answers to SQLite's rows.
  std::size_t held = 0;
  {
    std::vector<std::uint8_t> values(dense.size() * 4), found;
    for (std::size_t k = 0; k < dense.size(); ++k) StoreLE32(&values[k * 4], std::uint32_t(dense[k]));
    c->Probes().HasUniqueKeysInOrder(kId, values.data(), 4, dense.size(), found);
    held = std::size_t(std::count(found.begin(), found.end(), std::uint8_t(1)));
  }
  EXPECT_EQ(held, ids.size());
  const TFilterHandle filter = c->Filters().AddFilter({.Text = "I >= 0"});
  c->Filters().ActivateFilter(filter);
  check(kId, "filtered");
  c->Filters().DropFilter(filter);
  c->SetIndexName("ByI");
  // Here the same numbers stand for values of I, not ids, as the key field follows the index
  // chosen.
  check(kI, "not unique");
}

// Keys far apart in an index of many leaves (each sought by a descent of
// its own, the leaves between never read) and keys close together (along
// the leaves) answer as each asked alone.
TEST_F(TCursorFixture, FarApartKeysAskedTogetherAnswerAsEachAlone) {
  constexpr std::int32_t kRows = 30000;
  CreateTable("P");
  {
    auto writer = OpenCursor("P");
    std::vector<TRow> rows = MakeRows(kRows, 11);
    InsertRows(*writer, rows);
    writer->Close();
  }
  auto c = OpenCursor("P");
  std::vector<std::int32_t> asked = {-5, 0};
  // Groups such as 7, 8, 10 and 507, then 2007, 2008, 2010 and 2507, mix close neighbours with
  // long jumps. The last group starts at 28007, so the list stays ascending up to the keys added
  // after it.
  for (std::int32_t id = 7; id <= kRows; id += 2000) asked.insert(asked.end(), {id, id + 1, id + 3, id + 500});
  asked.insert(asked.end(), {kRows, kRows + 1, kRows + 40000});
  std::vector<std::uint8_t> values(asked.size() * 4), found;
  for (std::size_t k = 0; k < asked.size(); ++k) StoreLE32(&values[k * 4], std::uint32_t(asked[k]));
  c->Probes().HasUniqueKeysInOrder(kId, values.data(), 4, asked.size(), found);
  ASSERT_EQ(found.size(), asked.size());
  std::vector<std::uint8_t> source(c->Layout().RecordSize);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    std::fill(source.begin(), source.end(), std::uint8_t(0));
    c->Fields().SetTableField(kId, source.data(), false, &values[k * 4]);
    EXPECT_EQ(found[k] != 0, TCursorTestAccess::HasUniqueKey(*c, source.data())) << asked[k];
    // Nothing was deleted from this table, so exactly the ids 1 to 30000 exist. This holds the
    // answers to a known truth, not just to the engine's own single search.
    EXPECT_EQ(found[k], asked[k] >= 1 && asked[k] <= kRows ? 1 : 0) << asked[k];
  }
}

// Keys asked one by one with the leaf of the last as a hint answer as each
// asked alone, whether only the index is asked or the record is read: in
// ascending order (the hint's leaf or the one after it), in any other
// order, with the table's read lock held (a miss there is not looked at
// again) or not, and with a hint left over from before another cursor
// deleted many keys under it or appended so many that the last leaves split.
TEST_F(TWalkTest, KeysAskedNearTheLastAnswerAsEachAlone) {
  auto c = OpenCursor("T");
  const auto ids = Sql.Ids("SELECT id FROM t ORDER BY id");
  ASSERT_GT(ids.size(), 600u);
  const std::int32_t last = ids.back();
  std::vector<std::int32_t> dense, sparse, repeated, descending, outside;
  for (std::int32_t id = -2; id <= last + 3; ++id) dense.push_back(id);
  for (std::int32_t id = 1; id <= last; id += 97) sparse.push_back(id);
  for (std::int32_t id = 3; id <= last; id += 11) repeated.insert(repeated.end(), {id, id, id});
  descending.assign(dense.rbegin(), dense.rend());
  // Ascends to the highest integer and then drops to 5, so the last hint lies far beyond the key
  // asked next.
  outside = {INT32_MIN, -1, 0, last + 1, last + 500, INT32_MAX, 5};
  const std::vector<std::int32_t>* lists[] = {&dense, &sparse, &repeated, &descending, &outside};
  std::vector<std::uint8_t> source(c->Layout().RecordSize), read(c->Layout().RecordSize), alone(c->Layout().RecordSize);
  // Zero means no hint yet. The index-only question and the record read keep a hint each, so
  // neither helps or misleads the other.
  std::int32_t leaf = 0, readLeaf = 0;
  // Puts one id to both hinted calls and compares them with the unhinted ones. The calls update
  // leaf and readLeaf, which run on from id to id and from list to list, so a new list begins with
  // the hint the last one left.
  const auto ask = [&](std::int32_t id, std::size_t& held) {
    std::fill(source.begin(), source.end(), std::uint8_t(0));
    std::uint8_t value[4];
    StoreLE32(value, std::uint32_t(id));
    c->Fields().SetTableField(kId, source.data(), false, value);
    const bool near = c->Probes().HasUniqueKeyNear(source.data(), leaf);
    ASSERT_EQ(near, TCursorTestAccess::HasUniqueKey(*c, source.data())) << id;
    ASSERT_EQ(c->Probes().ProbeUniqueKeyNear(source.data(), read.data(), readLeaf), near) << id;
    if (near) {
      ASSERT_TRUE(c->Probes().ProbeUniqueKey(source.data(), alone.data())) << id;
      ASSERT_EQ(read, alone) << id;
    }
    held += near ? 1 : 0;
  };
  for (const bool locked : {false, true}) {
    if (locked) c->Locks().HoldReadLock();
    for (const auto* list : lists) {
      std::size_t held = 0;
      for (const std::int32_t id : *list) ask(id, held);
      // Only the dense list names each live id exactly once, so only its count can be compared
      // with the number of rows.
      if (list == &dense) EXPECT_EQ(held, ids.size()) << locked;
    }
    if (locked) c->Locks().ReleaseHeldReadLock();
  }
  // Shows that the calls did store a leaf; were it still 0, the hinted road would not have been
  // tried at all.
  EXPECT_GT(leaf, 0);
  // Another cursor takes away most keys of the middle: their leaves are
  // merged or freed while this cursor still names one of them.
  const auto taken = [&](std::int32_t id) { return id > last / 4 && id < last * 3 / 4 && id % 5 != 0; };
  {
    auto writer = OpenCursor("T");
    std::vector<std::uint8_t> buffer(writer->Layout().RecordSize);
    // Collects physical record numbers, not ids, since those are what DeleteRecords takes.
    // Deleting only after the walk keeps it from running over leaves that change under it. With
    // last at 1199, the ids from 300 to 898 go, except multiples of 5.
    std::vector<std::int32_t> gone;
    writer->SetToBegin();
    while (writer->GetNextRecord(buffer.data()) == LDB_NONE) {
      const std::int32_t id = IdOf(buffer.data());
      if (taken(id)) gone.push_back(GetRecordLinkOf(buffer.data()));
    }
    ASSERT_GT(gone.size(), 200u);
    DeleteRecords(*writer, gone);
  }
  // The hints are deliberately not reset: the first questions must be asked with a leaf number
  // from before the deletions. The unlocked pass comes first and meets them.
  for (const bool locked : {false, true}) {
    if (locked) c->Locks().HoldReadLock();
    std::size_t held = 0;
    for (const std::int32_t id : dense) ask(id, held);
    EXPECT_EQ(held, std::size_t(std::count_if(ids.begin(), ids.end(), [&](std::int32_t id) { return !taken(id); })))
        << locked;
    for (const std::int32_t id : descending) ask(id, held);
    if (locked) c->Locks().ReleaseHeldReadLock();
  }
  std::vector<TRow> more = MakeRows(700, 11);
  {
    auto writer = OpenCursor("T");
    InsertRows(*writer, more);
  }
  for (const bool locked : {false, true}) {
    if (locked) c->Locks().HoldReadLock();
    std::size_t before = 0, appended = 0;
    // Asks around the old end first, so the hint names a leaf from there when the appended ids are
    // asked for. This count is not checked; each answer already is, inside ask.
    for (std::int32_t id = last - 60; id <= last; ++id) ask(id, before);
    // The range runs from just above the last live id to two past the newest, so the hits must be
    // the 700 new rows and nothing else.
    for (std::int32_t id = last + 1; id <= more.back().Id + 2; ++id) ask(id, appended);
    EXPECT_EQ(appended, more.size()) << locked;
    if (locked) c->Locks().ReleaseHeldReadLock();
  }
}

// Filters keep their records through changes of order: from one index to
// another and to and from the physical order, after a range (whose records
// the filters were built over) is left, and after another cursor deleted
// records.
TEST_F(TWalkTest, FilteredRecordsHoldAcrossOrderChanges) {
  auto c = OpenCursor("T");
  const TFilterHandle filter = c->Filters().AddFilter({.Text = "I >= 0"});
  c->Filters().ActivateFilter(filter);
  const auto& plans = IndexPlans();
  // check reads this by reference, so changing it later changes what all following checks expect.
  std::string where = "i >= 0";
  // Switches to the order, then walks and counts it against SQLite under the current condition. It
  // neither resets a range nor touches the filters, so what an earlier step left behind would show
  // up here.
  const auto check = [&](int slot, const std::string& step) {
    SCOPED_TRACE(step);
    c->SetIndexNumber(slot);
    const std::string order = slot == kPhysicalOrderSlot ? "id" : plans[std::size_t(slot)].SqlOrder;
    std::vector<std::int32_t> expected = Sql.Ids("SELECT id FROM t WHERE " + where + " ORDER BY " + order);
    std::vector<std::int32_t> walked;
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    c->SetToBegin();
    while (c->GetNextRecord(buffer.data()) == LDB_NONE && walked.size() < 100000) walked.push_back(IdOf(buffer.data()));
    // The physical order is the order of writing, not of the ids.
    if (slot == kPhysicalOrderSlot) std::sort(walked.begin(), walked.end());
    EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(expected.size()));
    EXPECT_EQ(walked, expected);
  };
  // The sequence covers a step from index to index, into the physical order and out of it, to
  // different indexes each time.
  const int orders[] = {1, 0, kPhysicalOrderSlot, 2, kPhysicalOrderSlot, 5, 1};
  for (const int slot : orders) check(slot, "order " + std::to_string(slot));
  // A range on ByI, then other orders without it.
  c->SetIndexNumber(1);
  const auto low = IntKey(3), high = IntKey(40);
  c->SetRange(true, low.data(), 1, high.data(), 1);
  // The filter needs no mention in this condition, as every i from 3 to 40 passes it anyway.
  EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(Sql.Ids("SELECT id FROM t WHERE i >= 3 AND i <= 40").size()));
  // The range is not reset by hand: changing the order must drop it, and records outside 3 to 40
  // must come back.
  check(0, "after the range");
  check(kPhysicalOrderSlot, "physical after the range");
  // Another cursor deletes records; the next change of order shows it.
  {
    auto writer = OpenCursor("T");
    std::vector<std::uint8_t> buffer(writer->Layout().RecordSize);
    std::vector<std::int32_t> gone;
    writer->SetToBegin();
    while (writer->GetNextRecord(buffer.data()) == LDB_NONE)
      if (IdOf(buffer.data()) % 3 == 0) gone.push_back(GetRecordLinkOf(buffer.data()));
    // Without a deletion the checks below would only repeat the earlier ones.
    ASSERT_FALSE(gone.empty());
    DeleteRecords(*writer, gone);
  }
  where += " AND id % 3 != 0";
  // SQLite still holds the deleted rows; the condition on id % 3 leaves them out instead.
  for (const int slot : orders) check(slot, "after deleting, order " + std::to_string(slot));
  c->Filters().DropFilter(filter);
  where = "1 AND id % 3 != 0";
  check(2, "without the filter");
  check(kPhysicalOrderSlot, "physical without the filter");
}

TEST_F(TWalkTest, RangesCountAndWalkAsBetween) {
  auto c = OpenCursor("T");
  c->SetIndexName("ByI");
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  struct TCase {
    // An empty optional is an open end, handed to SetRange as a null key.
    std::optional<std::int32_t> Low, High;
  };
  // Besides ordinary ranges: single values at both ends of the integers, where stepping one past a
  // bound would overflow, a range turned round (5 to -5), which must be empty, and ranges open on
  // one or both sides.
  const TCase cases[] = {{INT32_MIN, INT32_MAX}, {-5, 5}, {0, 0}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN},
                         {5, -5}, {7, std::nullopt}, {std::nullopt, -3}, {INT32_MAX - 1, std::nullopt},
                         {std::nullopt, std::nullopt}};
  for (const TCase& k : cases) {
    std::string where = "1";
    if (k.Low) where += " AND i >= " + std::to_string(*k.Low);
    if (k.High) where += " AND i <= " + std::to_string(*k.High);
    SCOPED_TRACE(where);
    const auto low = k.Low ? IntKey(*k.Low) : std::vector<std::uint8_t>();
    const auto high = k.High ? IntKey(*k.High) : std::vector<std::uint8_t>();
    c->SetRange(true, k.Low ? low.data() : nullptr, 1, k.High ? high.data() : nullptr, 1);
    const auto expected = Sql.Ids("SELECT id FROM t WHERE " + where + " ORDER BY i, id");
    EXPECT_EQ(c->Navigator().RecordCount(), std::int32_t(expected.size()));
    EXPECT_EQ(WalkForward(*c), expected);
    EXPECT_EQ(WalkBackward(*c), expected);
    if (!expected.empty()) {
      // Within a range numbers count from its first record, so number 1 is the lowest row in range
      // and not the first of the index.
      ASSERT_TRUE(c->SetToRecordNumber(1));
      ASSERT_EQ(c->GetCurrentRecord(buffer.data()), LDB_NONE);
      EXPECT_EQ(IdOf(buffer.data()), expected[0]);
    } else {
      // In an empty range there is nothing to stand on, even after going to the start.
      c->SetToBegin();
      EXPECT_EQ(c->GetCurrentRecord(buffer.data()), LDB_NOCURRREC);
    }
  }
  c->ResetRange();
  // The range's first entry is back at 1 and the count covers all rows again, so no bound of the
  // last case remains.
  EXPECT_EQ(TCursorTestAccess::GetRangeFirst(*c), 1);
  EXPECT_EQ(c->Navigator().RecordCount(), Sql.Count("1"));
}

TEST_F(TWalkTest, MovingPastEitherEndKeepsTheLastRecord) {
  auto c = OpenCursor("T");
  c->SetIndexName("ByS");
  const auto expected = Sql.Ids("SELECT id FROM t ORDER BY s, id");
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  c->SetToBegin();
  // Running into an end leaves the cursor beside it, so one step the other way gives the end
  // record itself, neither skipped nor read twice.
  EXPECT_EQ(c->GetPriorRecord(buffer.data()), LDB_BOF);
  EXPECT_EQ(c->GetNextRecord(buffer.data()), LDB_NONE);
  EXPECT_EQ(IdOf(buffer.data()), expected.front());
  c->SetToEnd();
  EXPECT_EQ(c->GetNextRecord(buffer.data()), LDB_EOF);
  EXPECT_EQ(c->GetPriorRecord(buffer.data()), LDB_NONE);
  EXPECT_EQ(IdOf(buffer.data()), expected.back());
  // Two records lie behind this position. A block starts with the record after the current one, so
  // asking for 10 gives the last two, sets count to 2 and reports the end.
  ASSERT_TRUE(c->SetToRecordNumber(std::int32_t(expected.size()) - 2));
  std::vector<std::uint8_t> block(std::size_t(c->Layout().RecordSize) * 10);
  std::int32_t count = 10;
  EXPECT_EQ(c->ReadRecordBlock(count, block.data()), LDB_EOF);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(IdOf(block.data() + c->Layout().RecordSize), expected.back());
}

TEST_F(TWalkTest, CloneStandsOnTheSameRecordWithTheSameRange) {
  auto c = OpenCursor("T");
  c->SetIndexName("ByI");
  const auto low = IntKey(-10), high = IntKey(10);
  c->SetRange(true, low.data(), 1, high.data(), 1);
  // Number 3 is counted inside the range, so the copy agrees only if it took over order, range and
  // position together.
  ASSERT_TRUE(c->SetToRecordNumber(3));
  auto copy = c->Clone();
  EXPECT_EQ(TCursorTestAccess::CurrentIndexName(*copy), "ByI");
  EXPECT_EQ(copy->Navigator().RecordCount(), c->Navigator().RecordCount());
  EXPECT_EQ(copy->Navigator().RecordNumber(), 3);
  EXPECT_EQ(copy->Navigator().PhysicalRecordNumber(), c->Navigator().PhysicalRecordNumber());
}

TEST_F(TCursorFixture, EmptyTableHasNoCurrentRecord) {
  CreateTable("E");
  auto c = OpenCursor("E");
  std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
  // With no records the cursor is before the first and behind the last at once.
  EXPECT_TRUE(c->Position().Bof && c->Position().Eof);
  EXPECT_EQ(c->GetNextRecord(buffer.data()), LDB_EOF);
  EXPECT_EQ(c->GetCurrentRecord(buffer.data()), LDB_NOCURRREC);
  EXPECT_EQ(c->Navigator().RecordCount(), 0);
  c->SetIndexNumber(kPhysicalOrderSlot);
  EXPECT_EQ(c->GetNextRecord(buffer.data()), LDB_EOF);
}

// A cursor opened in physical order builds its visibility bitmaps only when
// it first needs them: whatever it does first, it sees every row, in the
// order the rows were written.
TEST_F(TCursorFixture, WhateverAPhysicalOrderCursorDoesFirstItSeesEveryRow) {
  CreateTable("T");
  std::vector<TRow> rows = MakeRows(300, 3);
  InsertRows(*OpenCursor("T"), rows);
  std::vector<std::int32_t> ids;
  // Taken after InsertRows, so these are the ids the rows were stored with, in the order written.
  for (const TRow& row : rows) ids.push_back(row.Id);
  std::vector<std::uint8_t> buffer;
  // Reads on from the current position without going to the start first, since such a call would
  // itself be the cursor's first act. The limit leaves room for the one row the append case adds,
  // and a backward walk is turned round to compare in forward order.
  auto walk = [&](TDataCursor& c, bool forward) {
    std::vector<std::int32_t> seen;
    while ((forward ? c.GetNextRecord(buffer.data()) : c.GetPriorRecord(buffer.data())) == LDB_NONE &&
           seen.size() <= ids.size() + 1)
      seen.push_back(GetRecordIDOf(buffer.data()));
    if (!forward) std::reverse(seen.begin(), seen.end());
    return seen;
  };
  struct TCase {
    const char* first;
    std::function<void(TDataCursor&)> run;
  };
  // All cases share one table, so append must stay last: it leaves a 301st row that the count
  // check before any later case would trip over.
  const TCase cases[] = {
      {"walk", [&](TDataCursor& c) { EXPECT_EQ(walk(c, true), ids); }},
      {"prior before the first", [&](TDataCursor& c) {
         // The failed step back must not use up the first record; the walk after it still has to
         // give all 300.
         EXPECT_NE(c.GetPriorRecord(buffer.data()), LDB_NONE);
         EXPECT_TRUE(c.Position().Bof);
         EXPECT_EQ(walk(c, true), ids);
       }},
      {"walk back from the end", [&](TDataCursor& c) {
         c.SetToEnd();
         EXPECT_EQ(walk(c, false), ids);
       }},
      {"record number", [&](TDataCursor& c) {
         ASSERT_TRUE(c.SetToRecordNumber(150));
         ASSERT_EQ(c.GetCurrentRecord(buffer.data()), LDB_NONE);
         EXPECT_EQ(GetRecordIDOf(buffer.data()), ids[149]);
         EXPECT_FALSE(c.SetToRecordNumber(std::int32_t(ids.size()) + 1));
         EXPECT_TRUE(c.Position().Eof);
       }},
      {"refresh", [&](TDataCursor& c) {
         c.Refresh();
         EXPECT_EQ(c.Navigator().RecordCount(), std::int32_t(ids.size()));
         EXPECT_EQ(walk(c, true), ids);
       }},
      {"a clone", [&](TDataCursor& c) {
         ASSERT_TRUE(c.SetToRecordNumber(7));
         auto clone = c.Clone();
         ASSERT_EQ(clone->GetCurrentRecord(buffer.data()), LDB_NONE);
         EXPECT_EQ(GetRecordIDOf(buffer.data()), ids[6]);
         // The clone stands on the 7th record, so walking back gives the six before it, ids[0] to
         // ids[5].
         EXPECT_EQ(walk(*clone, false), std::vector<std::int32_t>(ids.begin(), ids.begin() + 6));
       }},
      {"an index and back", [&](TDataCursor& c) {
         c.SetIndexName("ByI");
         c.SetIndexNumber(kPhysicalOrderSlot);
         // Changing the order may carry the position over, so the walk needs an explicit start.
         c.SetToBegin();
         EXPECT_EQ(walk(c, true), ids);
       }},
      {"append", [&](TDataCursor& c) {
         std::memset(buffer.data(), 0, c.Layout().RecordSize);
         FillRecord(c, buffer.data(), TRow{0, 4242, std::string("new")});
         c.Changes().AppendRecord(buffer.data(), false);
         EXPECT_EQ(c.Navigator().RecordCount(), std::int32_t(ids.size()) + 1);
         c.SetToBegin();
         const std::vector<std::int32_t> seen = walk(c, true);
         ASSERT_EQ(seen.size(), ids.size() + 1);
         // The 300 old rows must keep their places, which leaves the new one at the end.
         EXPECT_TRUE(std::equal(ids.begin(), ids.end(), seen.begin()));
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.first);
    // A new cursor for each case, so none profits from what an earlier one has already built.
    auto cursor = OpenCursor("T", true);
    // The lambdas hold the buffer by reference and use it only from here on, once the record size
    // is known.
    buffer.assign(cursor->Layout().RecordSize, 0);
    EXPECT_EQ(cursor->Navigator().RecordCount(), std::int32_t(ids.size()));
    c.run(*cursor);
  }
}

}  // namespace
}  // namespace ldb::cursortest
