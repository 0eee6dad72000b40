/*
 * Answers each prompt at once without a user: the text goes to the log sink if one is set, and of
 * the buttons offered No is preferred to Cancel, and Cancel to OK.
 */
#include "platform/ui/user_prompts.h"

namespace plat {

MsgAnswer SilentPrompts::MessageBox(MsgKind, const std::string& text, unsigned buttons) {
  if (log_) log_(text);
  if (buttons & kButtonNo) return MsgAnswer::kNo;
  if (buttons & kButtonCancel) return MsgAnswer::kCancel;
  if (buttons & kButtonOk) return MsgAnswer::kOk;
  return MsgAnswer::kNone;
}

bool SilentPrompts::InputBox(const std::string& caption, const std::string& prompt, std::string& value) {
  if (log_) log_(caption + ": " + prompt);
  value.clear();
  return false;
}

}  // namespace plat
