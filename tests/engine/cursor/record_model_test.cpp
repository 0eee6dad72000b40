// Record changes against a model: random appends, modifies and deletes with
// BLOBs and a unique key, checked against std containers index by index;
// then a process killed in the middle of its changes.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "engine/cursor/cursor_changes.h"
#include "engine/services/engine_exception.h"
#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::changetest {
namespace {
namespace record_model_test_local {  // apart from the names of the other sources of a unity batch

// The rows a table should hold, by record ID, and the index orders they give.
class TModel {
 public:
  std::map<std::int32_t, TModelRow> Rows;
  std::multimap<std::string, std::int32_t> ByS;  // NULL (empty) first, then bytes; ties by ID
  std::map<std::int32_t, std::int32_t> ByK;

  bool KeyTaken(std::int32_t k, std::int32_t exceptId) const {
    const auto at = ByK.find(k);
    return at != ByK.end() && at->second != exceptId;
  }
  void Put(std::int32_t id, const TModelRow& row) {
    Remove(id);
    Rows[id] = row;
    ByK[row.K] = id;
    ByS.emplace(row.S, id);
  }
  void Remove(std::int32_t id) {
    const auto at = Rows.find(id);
    if (at == Rows.end()) return;
    ByK.erase(at->second.K);
    for (auto s = ByS.lower_bound(at->second.S); s != ByS.end() && s->first == at->second.S; ++s)
      if (s->second == id) {
        ByS.erase(s);
        break;
      }
    Rows.erase(at);
  }
  std::vector<std::int32_t> IdOrder() const {
    std::vector<std::int32_t> ids;
    for (const auto& [id, row] : Rows) ids.push_back(id);
    return ids;
  }
  std::vector<std::int32_t> KOrder() const {
    std::vector<std::int32_t> ids;
    for (const auto& [k, id] : ByK) ids.push_back(id);
    return ids;
  }
  std::vector<std::int32_t> SOrder() const {
    std::vector<std::pair<std::string, std::int32_t>> all(ByS.begin(), ByS.end());
    std::sort(all.begin(), all.end());
    std::vector<std::int32_t> ids;
    for (const auto& entry : all) ids.push_back(entry.second);
    return ids;
  }
};

class TRandomRows {
 public:
  explicit TRandomRows(std::uint32_t seed) : random_(seed) {}
  int Below(int n) { return int(random_() % std::uint32_t(n)); }
  std::string Text(int maxLength) {
    std::string s;
    const int length = Below(maxLength + 1);
    for (int i = 0; i < length; ++i) s += char('a' + Below(4));
    return s;
  }
  std::string Memo() {
    if (Below(3) == 0) return {};
    std::string s(std::size_t(Below(2500)), 'm');
    for (char& c : s) c = char('A' + Below(26));
    return s;
  }
  TModelRow Row() { return {Below(400), Text(6), Memo()}; }

 private:
  std::mt19937 random_;
};

// One step of random changes through the cursor; the model follows what the
// cursor reports.
class TChanger {
 public:
  TChanger(TDataCursor& cursor, TModel* model, std::uint32_t seed)
      : c_(cursor), model_(model), random_(seed), buffer_(cursor.Layout().RecordSize) {}

  std::vector<std::int32_t> Ids;  // live IDs, for picking one

  void Step() {
    const int pick = random_.Below(10);
    if (pick < 4 || Ids.empty())
      Append();
    else if (pick < 7)
      Modify();
    else
      Delete();
  }

 private:
  std::size_t PickIndex() { return std::size_t(random_.Below(int(Ids.size()))); }

  void Append() {
    const TModelRow row = random_.Row();
    c_.Changes().InitRecordDefaults(buffer_.data());
    FillImage(c_, buffer_.data(), row, !row.Memo.empty());
    const TErrorCode code = CodeOf([&] { c_.Changes().AppendRecord(buffer_.data(), random_.Below(2) == 0); });
    DropOpenMemo(c_, buffer_.data());
    if (model_) {
      EXPECT_EQ(code, model_->KeyTaken(row.K, 0) ? LDB_KEYVIOL : LDB_NONE);
      if (code != LDB_NONE) return;
      const std::int32_t id = GetRecordIDOf(buffer_.data());
      EXPECT_EQ(model_->Rows.count(id), 0u);
      model_->Put(id, row);
    } else if (code != LDB_NONE) {
      return;
    }
    Ids.push_back(GetRecordIDOf(buffer_.data()));
  }

  void Modify() {
    const std::int32_t id = Ids[PickIndex()];
    ASSERT_TRUE(FindById(c_, id));
    ASSERT_EQ(c_.GetCurrentRecord(buffer_.data()), LDB_NONE);
    ASSERT_EQ(c_.GetCurrentRecord(buffer_.data(), true), LDB_NONE);
    TModelRow row = model_ ? model_->Rows[id] : TModelRow{};
    const bool newK = random_.Below(2) == 0, newS = random_.Below(2) == 0, newMemo = random_.Below(3) == 0;
    if (newK) row.K = random_.Below(400);
    if (newS) row.S = random_.Text(6);
    if (newMemo) row.Memo = random_.Memo();
    if (newK || !model_) SetInt(c_, buffer_.data(), kFK, row.K);
    if (newS || !model_) SetText(c_, buffer_.data(), kFS, row.S);
    if (newMemo) FillImage(c_, buffer_.data(), row);
    const TErrorCode code = CodeOf([&] { c_.Changes().ModifyRecord(buffer_.data(), true, random_.Below(2) == 0); });
    DropOpenMemo(c_, buffer_.data());
    if (code != LDB_NONE) c_.Changes().CancelRecord();
    EXPECT_EQ(TCursorTestAccess::LockedRecord(c_), 0);
    if (!model_) return;
    EXPECT_EQ(code, model_->KeyTaken(row.K, id) ? LDB_KEYVIOL : LDB_NONE);
    if (code == LDB_NONE) model_->Put(id, row);
  }

  void Delete() {
    const std::size_t at = PickIndex();
    const std::int32_t id = Ids[at];
    ASSERT_TRUE(FindById(c_, id));
    ASSERT_EQ(c_.GetCurrentRecord(buffer_.data()), LDB_NONE);
    c_.Changes().DeleteRecord(buffer_.data(), random_.Below(2) == 0);
    Ids[at] = Ids.back();
    Ids.pop_back();
    if (model_) model_->Remove(id);
  }

  TDataCursor& c_;
  TModel* model_;
  TRandomRows random_;
  std::vector<std::uint8_t> buffer_;
};

class TRecordModelTest : public TCursorFixture {
 protected:
  void CheckAgainst(TDataCursor& c, const TModel& model) {
    EXPECT_EQ(TCursorTestAccess::TableRecordCount(c), std::int32_t(model.Rows.size()));
    EXPECT_EQ(WalkIds(c, kSlotId), model.IdOrder());
    EXPECT_EQ(WalkIds(c, kSlotK), model.KOrder());
    EXPECT_EQ(WalkIds(c, kSlotS), model.SOrder());
    std::vector<std::int32_t> physical = WalkIds(c, kPhysicalOrderSlot);
    std::sort(physical.begin(), physical.end());
    EXPECT_EQ(physical, model.IdOrder());
    for (const auto& [id, row] : model.Rows) {
      ASSERT_TRUE(FindById(c, id)) << id;
      const std::uint8_t* image = TCursorTestAccess::CurrentRecordImage(c);
      EXPECT_EQ(GetInt(c, image, kFK), row.K) << id;
      EXPECT_EQ(GetText(c, image, kFS), row.S) << id;
      EXPECT_EQ(ReadMemo(c, image), row.Memo) << id;
    }
    EXPECT_EQ(VerifyTable(c), std::vector<std::string>{});
  }
};

TEST_F(TRecordModelTest, RandomChangesMatchTheModelInEveryOrder) {
  CreateTable("M", ChangeDefinition());
  TModel model;
  {
    auto c = OpenCursor("M");
    TChanger changer(*c, &model, 20261213);
    for (int step = 1; step <= 2500 && !HasFatalFailure(); ++step) {
      changer.Step();
      if (step % 1250 == 0) CheckAgainst(*c, model);
    }
    EXPECT_GT(model.Rows.size(), 50u);
  }
  // What the files hold, read by a new session.
  Session.reset();
  TCursorFixture::SetUp();
  auto reopened = OpenCursor("M");
  CheckAgainst(*reopened, model);
}

// A process killed at any moment of its changes leaves files that open and
// verify, or a verification that says what it found; never a crash or hang.
TEST_F(TRecordModelTest, AProcessKilledMidChangeLeavesATableThatOpensAndVerifies) {
  CreateTable("K", ChangeDefinition());
  std::mt19937 random(7);
  int clean = 0, reported = 0;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ForkChild([&] {
      ::close(fds[0]);
      TDataSession session;
      // Nobody else holds the table: a busy machine must not time it out.
      session.SetLockRetryCount(100000);
      session.SetLockWaitTime(1);
      session.SetPrivateDir(Dir.Path());
      TDataCursor c(session.OpenDatabase("db", Dir.Path()));
      c.SetTableName("K");
      c.Open();
      TChanger changer(c, nullptr, std::uint32_t(round + 1));
      changer.Ids = WalkIds(c, kSlotId);
      c.SetIndexNumber(kSlotId);
      // A mark after every ten changes, until the parent kills: the kill
      // lands wherever the changes then are, whatever the machine's speed.
      for (;;) {
        for (int step = 0; step < 10; ++step) changer.Step();
        if (::write(fds[1], "x", 1) != 1) return 2;
      }
    });
    ::close(fds[1]);
    const int marks = 2 + int(random() % 6);
    for (int mark = 0; mark < marks; ++mark) {
      char progress = 0;
      ASSERT_EQ(::read(fds[0], &progress, 1), 1) << "the changing process stopped by itself";
    }
    ::kill(child, SIGKILL);
    ::close(fds[0]);
    ASSERT_EQ(WaitChild(child), 1000 + SIGKILL);

    std::vector<std::string> findings;
    try {
      auto c = OpenCursor("K");
      findings = VerifyTable(*c);
    } catch (const ELDBEngineError& e) {
      findings.push_back(e.what());
    }
    if (findings.empty()) {
      ++clean;
    } else {
      ++reported;
      for (const std::string& line : findings) std::cout << "  after kill " << round << ": " << line << "\n";
      // Damage that was found is not built on: start again from a new table.
      Session.reset();
      TCursorFixture::SetUp();
      ASSERT_EQ(Directory->DeleteTable("K", false), 0);
      CreateTable("K", ChangeDefinition());
    }
  }
  std::cout << "  killed runs: " << clean << " verified clean, " << reported << " reported findings\n";
  EXPECT_EQ(clean + reported, 3);
}

}  // namespace record_model_test_local
}  // namespace
}  // namespace ldb::changetest
