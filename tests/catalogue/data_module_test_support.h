// Prompts and a host for data module tests.
#pragma once

#include <string>
#include <vector>

#include "catalogue/data_module.h"
#include "platform/ui/user_prompts.h"

namespace catalogue {

// Scripted answers; every text and the busy state are kept.
class RecordingPrompts : public plat::UserPrompts {
 public:
  plat::MsgAnswer MessageBox(plat::MsgKind, const std::string& text, unsigned) override {
    Texts.push_back(text);
    // Every message gets the same answer until a test changes it.
    return Answer;
  }
  bool InputBox(const std::string&, const std::string&, std::string&) override { return false; }
  void SetBusyCursor(bool busy) override { Busy = busy; }
  void Beep() override {}
  void ProcessEvents() override {}
  std::vector<std::string> Texts;
  // With No as the default, a question the test did not prepare for is never agreed to.
  plat::MsgAnswer Answer = plat::MsgAnswer::kNo;
  bool Busy = false;
};

// Calls counts only fixpath, so tests can tell a lookup that searched from one served by the
// cache.
class CountingHost : public CatalogueHost {
 public:
  std::string fixpath(const std::string& path, bool addSeparator) override {
    ++Calls;
    std::string p = path;
    // Strips all trailing separators, so "C:\Photos\" becomes "C:\Photos"; with addSeparator set,
    // the path comes back unchanged.
    if (!addSeparator)
      while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    return p;
  }
  std::string PathToWildcardPath(const std::string& path) override { return path; }
  int Calls = 0;
};

}  // namespace catalogue
