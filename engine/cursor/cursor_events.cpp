/*
 * Passes the progress, log lines and data-loss questions of a cursor's long runs to the call-backs
 * set on it. Each is tested first, because calling an empty std::function throws. The calls are
 * synchronous, so an exception from a call-back reaches the run that reported.
 */
#include "engine/cursor/cursor_events.h"

#include "engine/cursor/data_cursor.h"

namespace ldb {

void TCursorCallbacks::DoVerifyProgress(const std::string& text, int percent) {
  if (VerifyProgressCallback) VerifyProgressCallback(cursor_, text, percent);
}

void TCursorCallbacks::DoVerifyLog(const std::string& text) {
  if (VerifyLogCallback) VerifyLogCallback(cursor_, text);
}

void TCursorCallbacks::DoUpgradeProgress(const std::string& text, int percent) {
  if (UpgradeProgressCallback) UpgradeProgressCallback(cursor_, text, percent);
}

void TCursorCallbacks::DoUpgradeLog(const std::string& text) {
  if (UpgradeLogCallback) UpgradeLogCallback(cursor_, text);
}

void TCursorCallbacks::DoIndexProgress(int percent) {
  if (IndexProgressCallback) IndexProgressCallback(cursor_, percent);
}

void TCursorCallbacks::DoFurtherProgress(int which, int percent) {
  // With four call-backs held, -1 or 4 is dropped here instead of indexing outside the array.
  if (which < 0 || which >= int(FurtherProgressCallbacks.size())) return;
  if (const TPercentCallback& callback = FurtherProgressCallbacks[std::size_t(which)]) callback(cursor_, percent);
}

void TCursorCallbacks::DoRestructureProgress(int percent) {
  if (RestructureProgressCallback) RestructureProgressCallback(cursor_, percent);
}

void TCursorCallbacks::DoRestructureDataLoss(std::int32_t kind, const std::string& text, std::uint8_t& answer,
                                             std::uint8_t& answerForAll) {
  // Both answers go by reference; with no call-back set they keep the values the caller gave them.
  if (RestructureDataLossCallback) RestructureDataLossCallback(cursor_, kind, text, answer, answerForAll);
}

// The call-back comes from upgrading but receives sender, and the result is true even when nothing
// is set.
bool TCursorCallbacks::ForwardVerifyProgress(TDataCursor& upgrading, TDataCursor& sender, const std::string& text,
                                             int percent) {
  const TTextPercentCallback& forward = upgrading.Callbacks().UpgradeProgressCallback;
  if (forward) forward(sender, text, percent);
  return true;
}

bool TCursorCallbacks::ForwardVerifyLog(TDataCursor& upgrading, TDataCursor& sender, const std::string& text) {
  // Verify log lines of the other cursor come out in the upgrade log, not in upgrading's own
  // verify log.
  const TTextCallback& forward = upgrading.Callbacks().UpgradeLogCallback;
  if (forward) forward(sender, text);
  return true;
}

// The files' verification findings go to the cursor's verify log call-back.
void TDataCursor::DoVerifyLog(const std::string& text) { callbacks_->DoVerifyLog(text); }

}  // namespace ldb
