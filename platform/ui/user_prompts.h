// What the shared program code asks of the user: message boxes, an input
// box, the busy cursor, a beep, and letting pending window events run.
//
// The configuration tool answers with Qt windows; the search engine has no
// user at all and answers silently (SilentPrompts), writing each text to its
// log instead. Tests script the answers.
#pragma once

#include <functional>
#include <string>

namespace plat {

enum class MsgKind { kInformation, kWarning, kError, kConfirmation };

// Buttons a box offers, combinable.
enum MsgButtons : unsigned {
  kButtonOk = 1,
  kButtonCancel = 2,
  kButtonYes = 4,
  kButtonNo = 8,
  kButtonAll = 16,
};

enum class MsgAnswer { kNone, kOk, kCancel, kYes, kNo, kAll };

class UserPrompts {
 public:
  virtual ~UserPrompts() = default;
  virtual MsgAnswer MessageBox(MsgKind kind, const std::string& text, unsigned buttons) = 0;
  // True when the user accepted; value holds the pre-filled text and then
  // the answer.
  virtual bool InputBox(const std::string& caption, const std::string& prompt, std::string& value) = 0;
  virtual void SetBusyCursor(bool busy) = 0;
  virtual void Beep() = 0;
  virtual void ProcessEvents() = 0;
};

// No user: information boxes are acknowledged, questions answered "no"
// (or "cancel"), input boxes cancelled. Every text goes to the log sink.
class SilentPrompts final : public UserPrompts {
 public:
  using LogSink = std::function<void(const std::string&)>;
  explicit SilentPrompts(LogSink log = {}) : log_(std::move(log)) {}
  MsgAnswer MessageBox(MsgKind kind, const std::string& text, unsigned buttons) override;
  bool InputBox(const std::string& caption, const std::string& prompt, std::string& value) override;
  void SetBusyCursor(bool) override {}
  void Beep() override {}
  void ProcessEvents() override {}

 private:
  LogSink log_;
};

// The busy cursor for a scope: restored on every way out.
class BusyCursorScope {
 public:
  explicit BusyCursorScope(UserPrompts& prompts) : prompts_(prompts) { prompts_.SetBusyCursor(true); }
  ~BusyCursorScope() { prompts_.SetBusyCursor(false); }
  BusyCursorScope(const BusyCursorScope&) = delete;
  BusyCursorScope& operator=(const BusyCursorScope&) = delete;

 private:
  UserPrompts& prompts_;
};

}  // namespace plat
