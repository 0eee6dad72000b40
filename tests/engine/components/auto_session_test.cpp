// Automatic session names: the lowest free number, renames that follow the
// component's name, and the refusals around them.
#include <gtest/gtest.h>

#include "engine/components/component_errors.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_session.h"
#include "engine/components/ldb_table.h"

namespace ldb::componenttest {
namespace {

// Runs f and returns the message of the EDatabaseError it throws. Without a throw the result is an
// empty string, so comparing it with an expected text fails both when the refusal is missing and
// when its wording differs. Exceptions of other types pass through to the test.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EDatabaseError& e) {
    return e.Message;
  }
  return {};
}

TEST(TAutoSessionTest, LowestFreeNumberAndRenames) {
  // Just the addresses of these ints matter. Components made with the same address count as beside
  // each other, so three auto-sessions need three of them.
  int formA = 0, formB = 0, formC = 0;
  auto a = std::make_unique<TLDBSession>(&formA);
  a->SetName("LDBSession1");
  a->SetAutoSessionName(true);
  EXPECT_EQ(a->SessionName(), "LDBSession1_1");
  // Same component name, other owner: number 1 is held by a, so this one gets 2.
  auto b = std::make_unique<TLDBSession>(&formB);
  b->SetName("LDBSession1");
  b->SetAutoSessionName(true);
  EXPECT_EQ(b->SessionName(), "LDBSession1_2");
  // A number given back is taken again first.
  a.reset();
  TLDBSession c(&formC);
  c.SetName("Other");
  c.SetAutoSessionName(true);
  EXPECT_EQ(c.SessionName(), "Other_1");
  c.SetName("Renamed");
  EXPECT_EQ(c.SessionName(), "Renamed_1");
  // The list follows the rename at once, and its search ignores case.
  EXPECT_EQ(TLDBSessionList::Instance().FindSession("renamed_1"), &c);
  EXPECT_EQ(MessageOf([&] { c.SetSessionName("Mine"); }),
            "Cannot perform this operation on the active auto-session.");
  // A name of its own can be set once automatic naming is off.
  c.SetAutoSessionName(false);
  c.SetSessionName("Mine");
  EXPECT_EQ(c.SessionName(), "Mine");
}

TEST(TAutoSessionTest, Refusals) {
  int form = 0, lonely = 0;
  TLDBSession first(&form);
  first.SetName("S");
  TLDBSession second(&form);
  // Two sessions share &form, so neither may become automatic there. The flag must still be off
  // after the throw.
  EXPECT_EQ(MessageOf([&] { first.SetAutoSessionName(true); }),
            "The active auto-session can be the only active session.");
  EXPECT_FALSE(first.AutoSessionName());

  // This session is alone with its owner, so its active state is the one ground left for a
  // refusal.
  TLDBSession active(&lonely);
  active.SetName("Act");
  active.SetSessionName("ActiveOne");
  active.SetActive(true);
  EXPECT_EQ(MessageOf([&] { active.SetAutoSessionName(true); }), "Cannot perform this operation on an active session.");
  active.SetActive(false);
  active.SetAutoSessionName(true);
  // The constructor itself refuses, before the new session has a name or is opened.
  EXPECT_EQ(MessageOf([&] { TLDBSession another(&lonely); }), "This auto-session already exists.");
}

TEST(TAutoSessionTest, ComponentsAddedBesideItUseIt) {
  int form = 0, elsewhere = 0;
  TLDBSession session(&form);
  session.SetName("FormSession");
  session.SetAutoSessionName(true);
  // Made after the session turned automatic, these take its name on construction.
  TLDBDatabase database(&form);
  TLDBTable table(&form);
  EXPECT_EQ(database.SessionName(), session.SessionName());
  EXPECT_EQ(table.SessionName(), session.SessionName());
  TLDBTable other(&elsewhere);
  EXPECT_EQ(other.SessionName(), "");
  // Renaming the component renames the session and those beside it.
  session.SetName("Renamed");
  EXPECT_EQ(session.SessionName(), "Renamed_1");
  EXPECT_EQ(database.SessionName(), "Renamed_1");
  EXPECT_EQ(table.SessionName(), "Renamed_1");
  EXPECT_EQ(other.SessionName(), "");
}

TEST(TAutoSessionTest, TurningItOnNamesTheComponentsAlreadyThere) {
  int form = 0;
  TLDBTable table(&form);
  // Turning the automatic name on replaces even a session name that was set by hand.
  table.SetSessionName("Old");
  TLDBSession session(&form);
  session.SetName("Late");
  session.SetAutoSessionName(true);
  EXPECT_EQ(table.SessionName(), session.SessionName());
}

}  // namespace
}  // namespace ldb::componenttest
