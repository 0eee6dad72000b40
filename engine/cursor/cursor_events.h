// The call-backs through which a cursor reports progress and asks its
// questions (password, data loss), and the test hooks of its long runs.
//
// A cursor owns one (TDataCursor::Callbacks()); whoever opens the cursor
// sets the call-backs it wants, and the cursor, its maintenance runs and its
// remote requests raise them. Each Do* does nothing when its call-back is
// not set. A call-back receives the cursor it was set on (a forwarded one
// the cursor that raised it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace ldb {

class TDataCursor;

class TCursorCallbacks {
 public:
  using TTextPercentCallback = std::function<void(TDataCursor&, const std::string&, int)>;
  using TTextCallback = std::function<void(TDataCursor&, const std::string&)>;
  using TPercentCallback = std::function<void(TDataCursor&, int)>;
  using TPasswordCallback = std::function<bool(TDataCursor&)>;
  // Kind, text and the two answers (ask no more, go on) it may change.
  using TDataLossCallback =
      std::function<void(TDataCursor&, std::int32_t, const std::string&, std::uint8_t&, std::uint8_t&)>;
  // Answers whether the record image (of the given physical number) passes.
  using TRecordCallback = std::function<bool(TDataCursor&, const std::uint8_t*, std::int32_t)>;

  explicit TCursorCallbacks(TDataCursor& cursor) : cursor_(cursor) {}
  TCursorCallbacks(const TCursorCallbacks&) = delete;
  TCursorCallbacks& operator=(const TCursorCallbacks&) = delete;

  void SetPasswordCallback(TPasswordCallback c) { PasswordCallback = std::move(c); }
  void SetVerifyProgressCallback(TTextPercentCallback c) { VerifyProgressCallback = std::move(c); }
  void SetVerifyLogCallback(TTextCallback c) { VerifyLogCallback = std::move(c); }
  void SetUpgradeProgressCallback(TTextPercentCallback c) { UpgradeProgressCallback = std::move(c); }
  void SetUpgradeLogCallback(TTextCallback c) { UpgradeLogCallback = std::move(c); }
  // Reports the percentage of records done while AddIndex fills an index.
  void SetIndexProgressCallback(TPercentCallback c) { IndexProgressCallback = std::move(c); }

  // False when no call-back is set.
  bool CallPasswordCallback() { return PasswordCallback && PasswordCallback(cursor_); }
  void DoVerifyProgress(const std::string& text, int percent);
  void DoVerifyLog(const std::string& text);
  void DoUpgradeProgress(const std::string& text, int percent);
  void DoUpgradeLog(const std::string& text);
  void DoIndexProgress(int percent);
  // which: 0..3 for the server's progress kinds 5, 6, 15 and 16.
  void DoFurtherProgress(int which, int percent);
  void DoRestructureProgress(int percent);
  void DoRestructureDataLoss(std::int32_t kind, const std::string& text, std::uint8_t& answer,
                             std::uint8_t& answerForAll);
  // Verify call-backs of another cursor during an upgrade: they hand the
  // report to upgrading's upgrade call-backs with the sender they received.
  static bool ForwardVerifyProgress(TDataCursor& upgrading, TDataCursor& sender, const std::string& text, int percent);
  static bool ForwardVerifyLog(TDataCursor& upgrading, TDataCursor& sender, const std::string& text);

  TPasswordCallback PasswordCallback;
  TTextPercentCallback VerifyProgressCallback;
  TTextCallback VerifyLogCallback;
  TTextPercentCallback UpgradeProgressCallback;
  TTextCallback UpgradeLogCallback;
  TPercentCallback IndexProgressCallback;
  // Kinds 5, 6, 15 and 16 of the server's progress call-backs.
  std::array<TPercentCallback, 4> FurtherProgressCallbacks;
  TPercentCallback RestructureProgressCallback;
  TDataLossCallback RestructureDataLossCallback;
  // The first callback filter of a remote cursor, asked by the server.
  TRecordCallback RemoteFilterCallback;
  // Called at the upgrade's steps ("data written", "index written", "BLOB
  // written", "backup made", "swapped"); a test makes one fail or end the
  // process there.
  std::function<void(const char* step)> UpgradeStepHook;
  // Called with a step number before each step of a restructure that
  // changes files; a test makes a step fail by raising from it.
  std::function<void(int step)> RestructureStepHook;

 private:
  TDataCursor& cursor_;
};

}  // namespace ldb
