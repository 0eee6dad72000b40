#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/user_prompts.h"

namespace plat {
namespace {

TEST(SilentPrompts, AnswersNoToQuestionsAndLogsEveryText) {
  std::vector<std::string> log;
  SilentPrompts prompts([&](const std::string& line) { log.push_back(line); });
  struct Case {
    unsigned buttons;
    MsgAnswer answer;
  } cases[] = {
      {kButtonOk, MsgAnswer::kOk},
      {kButtonYes | kButtonNo, MsgAnswer::kNo},
      {kButtonOk | kButtonCancel | kButtonAll, MsgAnswer::kCancel},
      {0, MsgAnswer::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(prompts.MessageBox(MsgKind::kConfirmation, "question", c.buttons), c.answer);
  std::string value = "D:";
  EXPECT_FALSE(prompts.InputBox("Wildcard Setting", "What?", value));
  // The refused input box also clears the caller's text, so the earlier "D:" does not survive.
  EXPECT_TRUE(value.empty());
  // Four message boxes and one input box log one line each.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log.back(), "Wildcard Setting: What?");
}

TEST(BusyCursorScope, RestoresOnException) {
  struct Recorder : UserPrompts {
    std::vector<bool> states;
    MsgAnswer MessageBox(MsgKind, const std::string&, unsigned) override { return MsgAnswer::kNone; }
    bool InputBox(const std::string&, const std::string&, std::string&) override { return false; }
    void SetBusyCursor(bool busy) override { states.push_back(busy); }
    void Beep() override {}
    void ProcessEvents() override {}
  } recorder;
  try {
    BusyCursorScope scope(recorder);
    throw 1;
  } catch (int) {
  }
  // The scope reports busy once on entry and not busy once while the exception unwinds it.
  EXPECT_EQ(recorder.states, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace plat
