/*
 * Builds and parses length-prefixed frames in one growable buffer that successive requests or
 * replies reuse. A request goes through Begin, AddItem for its values and then Finish, which
 * writes the header last because the lengths are known only then. For a reply the caller fills the
 * buffer and sets the total, then calls LoadHeader, DecompressPayload if the payload is packed,
 * and ReadItem or ReadText in the order the items were sent. Building and reading share position_
 * as their cursor, and payloadLength_ marks where the items end. The code tables here also tell
 * the session whether a request may be sent twice.
 */
#include "engine/tables/remote_frames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "base/byte_order.h"
#include "engine/services/compression.h"
#include "engine/services/engine_errors.h"

namespace ldb {

namespace {

// Codes 117 to 119 have no name. Arrays, not pointers: the table needs no
// relocation at start-up.
constexpr char kRequestNames[139][32] = {
    "REQUEST_RECONNECT",
    "REQUEST_LOGIN",
    "REQUEST_LOGOUT",
    "REQUEST_SESSIONPARAMS",
    "REQUEST_GETTABLENAMES",
    "REQUEST_OPENDATADIR",
    "REQUEST_CLOSEDATADIR",
    "REQUEST_ADDPASSWORD",
    "REQUEST_DELPASSWORD",
    "REQUEST_DELALLPASSWORDS",
    "REQUEST_GETDBNAMES",
    "REQUEST_STARTTXN",
    "REQUEST_COMMITTXN",
    "REQUEST_ROLLBACKTXN",
    "REQUEST_CREATECURSOR",
    "REQUEST_OPENCURSOR",
    "REQUEST_CLOSECURSOR",
    "REQUEST_CLONECURSOR",
    "REQUEST_FREECURSOR",
    "REQUEST_SETINDEXNAME",
    "REQUEST_SETTOBEGIN",
    "REQUEST_SETTOEND",
    "REQUEST_SETTORECNO",
    "REQUEST_SETTOCURSOR",
    "REQUEST_GETCURRECORD",
    "REQUEST_CLONECURRECORD",
    "REQUEST_GETNEXTRECORD",
    "REQUEST_GETPRIORRECORD",
    "REQUEST_APPENDRECORD",
    "REQUEST_MODIFYRECORD",
    "REQUEST_DELETERECORD",
    "REQUEST_FLUSHBUFFERS",
    "REQUEST_FLUSHOSBUFFERS",
    "REQUEST_REFRESH",
    "REQUEST_SETTOBOOKMARK",
    "REQUEST_FIND",
    "REQUEST_SETRANGE",
    "REQUEST_RESETRANGE",
    "REQUEST_TABLEISLOCKED",
    "REQUEST_RECORDISLOCKED",
    "REQUEST_WRITELOCKTABLE",
    "REQUEST_WRITEUNLOCKTABLE",
    "REQUEST_WRITEUNLOCKRECORD",
    "REQUEST_LOCKSEMAPHORE",
    "REQUEST_UNLOCKSEMAPHORE",
    "REQUEST_GETDATAHEADER",
    "REQUEST_TABLEEXISTS",
    "REQUEST_PROGRESSCALLBACK",
    "REQUEST_CREATETABLE",
    "REQUEST_RESTRUCTURETABLE",
    "REQUEST_REPAIRTABLE",
    "REQUEST_UPGRADETABLE",
    "REQUEST_EMPTYTABLE",
    "REQUEST_DELETETABLE",
    "REQUEST_RENAMETABLE",
    "REQUEST_OPTIMIZETABLE",
    "REQUEST_COPYTABLE",
    "REQUEST_ADDPRIMARYINDEX",
    "REQUEST_ADDSECONDARYINDEX",
    "REQUEST_DELETEINDEX",
    "REQUEST_DELETEALLINDEXES",
    "REQUEST_SUPPRESSAUTOINC",
    "REQUEST_OPENBLOB",
    "REQUEST_FREEBLOB",
    "REQUEST_FREEALLBLOBS",
    "REQUEST_GETBLOB",
    "REQUEST_PUTBLOB",
    "REQUEST_TRUNCATEBLOB",
    "REQUEST_GETBLOBSIZE",
    "REQUEST_ADDEXPRFILTER",
    "REQUEST_ADDCALLBACKFILTER",
    "REQUEST_DROPFILTER",
    "REQUEST_ACTIVATEFILTER",
    "REQUEST_DEACTIVATEFILTER",
    "REQUEST_GETFILTEROPTIMIZELEVEL",
    "REQUEST_CALLBACKRESPONSE",
    "REQUEST_CREATESTMT",
    "REQUEST_PREPARESTMT",
    "REQUEST_SETSTMTPARAMS",
    "REQUEST_EXECUTESTMT",
    "REQUEST_FREESTMT",
    "REQUEST_SAVERESULT",
    "REQUEST_CONNECTPARAMS",
    "REQUEST_BEGINBUFFERLOAD",
    "REQUEST_ENDBUFFERLOAD",
    "REQUEST_BEGINBUFFERSAVE",
    "REQUEST_ENDBUFFERSAVE",
    "REQUEST_GETUSERNAMES",
    "REQUEST_ADDUSER",
    "REQUEST_MODIFYUSER",
    "REQUEST_DELETEUSER",
    "REQUEST_GETUSER",
    "REQUEST_ADDDB",
    "REQUEST_MODIFYDB",
    "REQUEST_DELETEDB",
    "REQUEST_GETDB",
    "REQUEST_GETDBUSERNAMES",
    "REQUEST_ADDDBUSER",
    "REQUEST_MODIFYDBUSER",
    "REQUEST_DELETEDBUSER",
    "REQUEST_GETDBUSER",
    "REQUEST_MODIFYCONFIG",
    "REQUEST_GETCONFIG",
    "REQUEST_GETLOG",
    "REQUEST_STARTSERVER",
    "REQUEST_STOPSERVER",
    "REQUEST_GETUPTIME",
    "REQUEST_GETMEMORYUSAGE",
    "REQUEST_GETMAINPORT",
    "REQUEST_GETADMINPORT",
    "REQUEST_GETSESSIONS",
    "REQUEST_GETCONNECTEDSESSIONS",
    "REQUEST_GETSESSIONINFO",
    "REQUEST_DISCONNECTSESSION",
    "REQUEST_REMOVESESSION",
    "REQUEST_IMPORTTABLE",
    "REQUEST_EXPORTTABLE",
    "",
    "",
    "",
    "REQUEST_TEXTINDEXPARAMS",
    "REQUEST_BACKUPTABLE",
    "REQUEST_RESTORETABLE",
    "REQUEST_READRECORDBLOCK",
    "REQUEST_CANCELRECORD",
    "REQUEST_GETMAINADDRESS",
    "REQUEST_GETADMINADDRESS",
    "REQUEST_GETSERVERNAME",
    "REQUEST_SETTORECBUF",
    "REQUEST_READNEXTRECORDBLOCK",
    "REQUEST_READPRIORRECORDBLOCK",
    "REQUEST_READFIRSTRECORDBLOCK",
    "REQUEST_READLASTRECORDBLOCK",
    "REQUEST_READABSOLUTERECORDBLOCK",
    "REQUEST_READBOOKMARKRECORDBLOCK",
    "REQUEST_REFRESHRECORDBLOCK",
    "REQUEST_ADDRECORDBLOCK",
    "REQUEST_UPDATERECORDBLOCK",
    "REQUEST_DELETERECORDBLOCK",};

// A damaged item raises the same code that DecompressPayload gives for a damaged stream.
[[noreturn]] void RaiseMalformedReply() { RaiseEngineError(LDB_UNCOMPRESS); }

}  // namespace

std::string RequestCodeName(TRequestCode code) {
  // The code is the table index, so the names must stay in code order, the empty slots holding the
  // places of 117 to 119. A code of 139 or more reads as empty too.
  return code < std::size(kRequestNames) ? kRequestNames[code] : "";
}

// CallServer and CallServerAnswering ask this before a second send. A code matched nowhere below
// counts as repeatable, so a new request that changes state must be added here. The range tests
// depend on the numbering of the codes.
bool IsWriteRequest(TRequestCode code) {
  switch (code) {
    case REQUEST_STARTTXN:
    case REQUEST_COMMITTXN:
    case REQUEST_ROLLBACKTXN:
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
    case REQUEST_DELETERECORD:
    case REQUEST_WRITELOCKTABLE:
    case REQUEST_WRITEUNLOCKTABLE:
    case REQUEST_WRITEUNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    // These make or drop server state (a cursor, a BLOB reference, a
    // filter, a statement): done twice they would leave a copy behind or
    // drop one too many.
    case REQUEST_CREATECURSOR:
    case REQUEST_CLONECURSOR:
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_DROPFILTER:
    case REQUEST_CREATESTMT:
    case REQUEST_EXECUTESTMT:
    case REQUEST_FREESTMT:
    case REQUEST_SAVERESULT:
    case REQUEST_IMPORTTABLE:
    case REQUEST_RESTORETABLE:
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_UPDATERECORDBLOCK:
    case REQUEST_DELETERECORDBLOCK:
      return true;
    default:
      break;
  }
  // Table operations (create to suppress auto-increment) and the server's
  // user, database and configuration changes.
  if (code >= REQUEST_CREATETABLE && code <= REQUEST_SUPPRESSAUTOINC) return true;
  // Covers 88 to 94 except 91, which only fetches a user and sits between the user and database
  // changes.
  if (code >= REQUEST_ADDUSER && code <= REQUEST_DELETEDB && code != REQUEST_GETUSER) return true;
  // The fetching requests on either side, 96 and 100, fall outside this range.
  if (code >= REQUEST_ADDDBUSER && code <= REQUEST_DELETEDBUSER) return true;
  if (code == REQUEST_MODIFYCONFIG || code == REQUEST_STARTSERVER || code == REQUEST_STOPSERVER) return true;
  if (code == REQUEST_DISCONNECTSESSION || code == REQUEST_REMOVESESSION) return true;
  return false;
}

// ---- building ---------------------------------------------------------------------

void TRemoteFrame::Reserve(std::size_t size) {
  if (size <= buffer_.size()) return;
  // Rounds up to whole steps: 10 bytes give 32768, 32769 give 65536. Growing may move the buffer,
  // so a pointer taken from Data() earlier must be fetched again.
  const std::size_t steps = (size + kFrameGrowStep - 1) / kFrameGrowStep;
  buffer_.resize(steps * kFrameGrowStep, 0);
}

void TRemoteFrame::Begin(TRequestCode code) {
  Reserve(kFrameHeaderSize);
  code_ = code;
  payloadLength_ = 0;
  total_ = kFrameHeaderSize;
  position_ = kFrameHeaderSize;
}

// Writes at position_ and moves it past the item. After Begin, a 3-byte item puts its length at
// offsets 10 to 13 and its bytes at 14 to 16, leaving position_ 17 and payloadLength_ 7. An empty
// item still takes four bytes. Total() does not follow until Finish.
void TRemoteFrame::AddItem(const void* bytes, std::uint32_t count) {
  // Summed in 64 bits, so a huge count cannot wrap round and pass the limit check. The check comes
  // before any change, so a refused item leaves the frame as it was.
  const std::uint64_t end = std::uint64_t(position_) + 4 + count;
  if (end > kMaxFrameSize) RaiseEngineError(LDB_REMOTEINVREQUEST);
  Reserve(std::size_t(end));
  base::StoreLE32(buffer_.data() + position_, count);
  if (count > 0) std::memcpy(buffer_.data() + position_ + 4, bytes, count);
  position_ = std::uint32_t(end);
  payloadLength_ = position_ - kFrameHeaderSize;
}

// Packs the payload in place, then writes the header from the final lengths. position_ stays at
// the end of the unpacked items, so after a compressed Finish the next request has to start with
// Begin.
void TRemoteFrame::Finish(bool compress) {
  if (compress) {
    const TByteBuffer packed =
        CompressBuffer(std::span<const std::uint8_t>(buffer_.data() + kFrameHeaderSize, payloadLength_));
    if (packed.size() > kMaxFrameSize - kFrameHeaderSize) RaiseEngineError(LDB_COMPRESS);
    // Data that does not compress can come out longer than it went in, so room is checked again.
    Reserve(kFrameHeaderSize + packed.size());
    if (!packed.empty()) std::memcpy(buffer_.data() + kFrameHeaderSize, packed.data(), packed.size());
    payloadLength_ = std::uint32_t(packed.size());
  }
  total_ = payloadLength_ + kFrameHeaderSize;
  base::StoreLE32(buffer_.data(), total_);
  base::StoreLE16(buffer_.data() + 4, code_);
  base::StoreLE32(buffer_.data() + 6, payloadLength_);
}

// ---- reading -----------------------------------------------------------------------

bool TRemoteFrame::LoadHeader() {
  // The caller must have set the total first. This test also guarantees that the ten header bytes
  // read below are present.
  if (total_ < kFrameHeaderSize || buffer_.size() < total_) return false;
  if (base::LoadLE32(buffer_.data()) != total_) return false;
  const std::uint32_t payload = base::LoadLE32(buffer_.data() + 6);
  if (std::uint64_t(payload) + kFrameHeaderSize != total_) return false;
  // Fields change only after the checks have passed, so a refused header leaves the earlier code,
  // payload length and position in place.
  code_ = base::LoadLE16(buffer_.data() + 4);
  payloadLength_ = payload;
  position_ = kFrameHeaderSize;
  return true;
}

// Call it once per received frame: afterwards the payload is plain, and a second call would try to
// inflate plain items.
void TRemoteFrame::DecompressPayload(std::size_t limit) {
  if (payloadLength_ == 0) return;  // nothing was sent: nothing to inflate
  TByteBuffer plain = DecompressBuffer(
      std::span<const std::uint8_t>(buffer_.data() + kFrameHeaderSize, payloadLength_),
      std::min<std::size_t>(limit, kMaxFrameSize - kFrameHeaderSize));
  // The inflated bytes sit in their own buffer, so growing and overwriting this one cannot disturb
  // them.
  Reserve(kFrameHeaderSize + plain.size());
  if (!plain.empty()) std::memcpy(buffer_.data() + kFrameHeaderSize, plain.data(), plain.size());
  payloadLength_ = std::uint32_t(plain.size());
  total_ = payloadLength_ + kFrameHeaderSize;
  // Total and payload length are rewritten so the header matches the plain payload; the code at
  // offset 4 is unchanged.
  base::StoreLE32(buffer_.data(), total_);
  base::StoreLE32(buffer_.data() + 6, payloadLength_);
  position_ = kFrameHeaderSize;
}

std::uint32_t TRemoteFrame::ReadItem(void* destination, std::size_t capacity) {
  // Checked first, so the four length bytes are known to lie inside the payload before they are
  // loaded.
  if (!HasItem()) RaiseMalformedReply();
  const std::uint32_t count = base::LoadLE32(buffer_.data() + position_);
  const std::uint64_t end = std::uint64_t(position_) + 4 + count;
  // With a 7-byte payload the items end at 17: at position 10 a length of 3 ends exactly there and
  // is accepted, while 4 would end at 18 and is refused. position_ has not moved yet, so it still
  // points at the refused item.
  if (end > End() || count > capacity) RaiseMalformedReply();
  if (count > 0) std::memcpy(destination, buffer_.data() + position_ + 4, count);
  position_ = std::uint32_t(end);
  return count;
}

std::string TRemoteFrame::ReadText(std::size_t maxLength) {
  std::string text(maxLength, '\0');
  // ReadItem fills the full-length string first, and the resize then cuts it to the bytes copied.
  text.resize(ReadItem(text.data(), maxLength));
  return text;
}

// Clears the whole buffer, not just Total() bytes, since a compressed Finish can leave plain items
// behind the shorter packed payload. The header bytes go too, so wipe only when the frame need not
// be sent again.
void TRemoteFrame::Wipe() {
  std::fill(buffer_.begin(), buffer_.end(), std::uint8_t(0));
}

}  // namespace ldb
