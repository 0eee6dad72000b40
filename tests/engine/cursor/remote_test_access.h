// The remote requests' own state as the remote tests set and look at it:
// the server cursor's handle and position key a fake server would have sent,
// and the saved reply of the read-ahead steps. Production code goes through
// the class's public calls instead.
#pragma once

#include <array>
#include <cstdint>

#include "engine/cursor/remote_requests.h"

namespace ldb {

struct TRemoteTestAccess {
  using R = TRemoteRequests;

  static std::int32_t& Handle(R& r) { return r.handle_; }
  static std::array<std::uint8_t, kRemoteKeySize>& Key(R& r) { return r.key_; }
  static std::uint16_t& KeyLength(R& r) { return r.keyLength_; }

  static TRequestCode LastRequestCode(const R& r) { return r.LastRequestCode(); }
  static std::uint32_t SavedReplyRemaining(const R& r) { return r.SavedReplyRemaining(); }
  static std::uint32_t ReadSavedReplyItem(R& r, void* destination, std::size_t capacity) {
    return r.ReadSavedReplyItem(destination, capacity);
  }
  static void SkipSavedReplyItem(R& r) { r.SkipSavedReplyItem(); }
  static void DropSavedReply(R& r) { r.DropSavedReply(); }
};

}  // namespace ldb
