// Frames of the remote transport: the request codes with their names, and the
// growable buffer that holds one request or one reply.
//
// A frame is a 10-byte little-endian header (total length, code, payload
// length) and a payload of items, each a 4-byte length and that many bytes.
// With a compressed transport the payload is one zlib stream and both lengths
// describe the compressed bytes; the header itself is never compressed.
//
// Trust nothing in a reply: its lengths are checked against the bytes that
// arrived and against kMaxFrameSize, decompression stops at the same limit,
// and an item is never read past the payload or into a destination smaller
// than the item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ldb {

using TRequestCode = std::uint16_t;

inline constexpr TRequestCode REQUEST_RECONNECT = 0;
inline constexpr TRequestCode REQUEST_LOGIN = 1;
inline constexpr TRequestCode REQUEST_LOGOUT = 2;
inline constexpr TRequestCode REQUEST_SESSIONPARAMS = 3;
inline constexpr TRequestCode REQUEST_GETTABLENAMES = 4;
inline constexpr TRequestCode REQUEST_OPENDATADIR = 5;
inline constexpr TRequestCode REQUEST_CLOSEDATADIR = 6;
inline constexpr TRequestCode REQUEST_ADDPASSWORD = 7;
inline constexpr TRequestCode REQUEST_DELPASSWORD = 8;
inline constexpr TRequestCode REQUEST_DELALLPASSWORDS = 9;
inline constexpr TRequestCode REQUEST_GETDBNAMES = 10;
inline constexpr TRequestCode REQUEST_STARTTXN = 11;
inline constexpr TRequestCode REQUEST_COMMITTXN = 12;
inline constexpr TRequestCode REQUEST_ROLLBACKTXN = 13;
inline constexpr TRequestCode REQUEST_CREATECURSOR = 14;
inline constexpr TRequestCode REQUEST_OPENCURSOR = 15;
inline constexpr TRequestCode REQUEST_CLOSECURSOR = 16;
inline constexpr TRequestCode REQUEST_CLONECURSOR = 17;
inline constexpr TRequestCode REQUEST_FREECURSOR = 18;
inline constexpr TRequestCode REQUEST_SETINDEXNAME = 19;
inline constexpr TRequestCode REQUEST_SETTOBEGIN = 20;
inline constexpr TRequestCode REQUEST_SETTOEND = 21;
inline constexpr TRequestCode REQUEST_SETTORECNO = 22;
inline constexpr TRequestCode REQUEST_SETTOCURSOR = 23;
inline constexpr TRequestCode REQUEST_GETCURRECORD = 24;
inline constexpr TRequestCode REQUEST_CLONECURRECORD = 25;
inline constexpr TRequestCode REQUEST_GETNEXTRECORD = 26;
inline constexpr TRequestCode REQUEST_GETPRIORRECORD = 27;
inline constexpr TRequestCode REQUEST_APPENDRECORD = 28;
inline constexpr TRequestCode REQUEST_MODIFYRECORD = 29;
inline constexpr TRequestCode REQUEST_DELETERECORD = 30;
inline constexpr TRequestCode REQUEST_FLUSHBUFFERS = 31;
inline constexpr TRequestCode REQUEST_FLUSHOSBUFFERS = 32;
inline constexpr TRequestCode REQUEST_REFRESH = 33;
inline constexpr TRequestCode REQUEST_SETTOBOOKMARK = 34;
inline constexpr TRequestCode REQUEST_FIND = 35;
inline constexpr TRequestCode REQUEST_SETRANGE = 36;
inline constexpr TRequestCode REQUEST_RESETRANGE = 37;
inline constexpr TRequestCode REQUEST_TABLEISLOCKED = 38;
inline constexpr TRequestCode REQUEST_RECORDISLOCKED = 39;
inline constexpr TRequestCode REQUEST_WRITELOCKTABLE = 40;
inline constexpr TRequestCode REQUEST_WRITEUNLOCKTABLE = 41;
inline constexpr TRequestCode REQUEST_WRITEUNLOCKRECORD = 42;
inline constexpr TRequestCode REQUEST_LOCKSEMAPHORE = 43;
inline constexpr TRequestCode REQUEST_UNLOCKSEMAPHORE = 44;
inline constexpr TRequestCode REQUEST_GETDATAHEADER = 45;
inline constexpr TRequestCode REQUEST_TABLEEXISTS = 46;
inline constexpr TRequestCode REQUEST_PROGRESSCALLBACK = 47;
inline constexpr TRequestCode REQUEST_CREATETABLE = 48;
inline constexpr TRequestCode REQUEST_RESTRUCTURETABLE = 49;
inline constexpr TRequestCode REQUEST_REPAIRTABLE = 50;
inline constexpr TRequestCode REQUEST_UPGRADETABLE = 51;
inline constexpr TRequestCode REQUEST_EMPTYTABLE = 52;
inline constexpr TRequestCode REQUEST_DELETETABLE = 53;
inline constexpr TRequestCode REQUEST_RENAMETABLE = 54;
inline constexpr TRequestCode REQUEST_OPTIMIZETABLE = 55;
inline constexpr TRequestCode REQUEST_COPYTABLE = 56;
inline constexpr TRequestCode REQUEST_ADDPRIMARYINDEX = 57;
inline constexpr TRequestCode REQUEST_ADDSECONDARYINDEX = 58;
inline constexpr TRequestCode REQUEST_DELETEINDEX = 59;
inline constexpr TRequestCode REQUEST_DELETEALLINDEXES = 60;
inline constexpr TRequestCode REQUEST_SUPPRESSAUTOINC = 61;
inline constexpr TRequestCode REQUEST_OPENBLOB = 62;
inline constexpr TRequestCode REQUEST_FREEBLOB = 63;
inline constexpr TRequestCode REQUEST_FREEALLBLOBS = 64;
inline constexpr TRequestCode REQUEST_GETBLOB = 65;
inline constexpr TRequestCode REQUEST_PUTBLOB = 66;
inline constexpr TRequestCode REQUEST_TRUNCATEBLOB = 67;
inline constexpr TRequestCode REQUEST_GETBLOBSIZE = 68;
inline constexpr TRequestCode REQUEST_ADDEXPRFILTER = 69;
inline constexpr TRequestCode REQUEST_ADDCALLBACKFILTER = 70;
inline constexpr TRequestCode REQUEST_DROPFILTER = 71;
inline constexpr TRequestCode REQUEST_ACTIVATEFILTER = 72;
inline constexpr TRequestCode REQUEST_DEACTIVATEFILTER = 73;
inline constexpr TRequestCode REQUEST_GETFILTEROPTIMIZELEVEL = 74;
inline constexpr TRequestCode REQUEST_CALLBACKRESPONSE = 75;
inline constexpr TRequestCode REQUEST_CREATESTMT = 76;
inline constexpr TRequestCode REQUEST_PREPARESTMT = 77;
inline constexpr TRequestCode REQUEST_SETSTMTPARAMS = 78;
inline constexpr TRequestCode REQUEST_EXECUTESTMT = 79;
inline constexpr TRequestCode REQUEST_FREESTMT = 80;
inline constexpr TRequestCode REQUEST_SAVERESULT = 81;
inline constexpr TRequestCode REQUEST_CONNECTPARAMS = 82;
inline constexpr TRequestCode REQUEST_BEGINBUFFERLOAD = 83;
inline constexpr TRequestCode REQUEST_ENDBUFFERLOAD = 84;
inline constexpr TRequestCode REQUEST_BEGINBUFFERSAVE = 85;
inline constexpr TRequestCode REQUEST_ENDBUFFERSAVE = 86;
inline constexpr TRequestCode REQUEST_GETUSERNAMES = 87;
inline constexpr TRequestCode REQUEST_ADDUSER = 88;
inline constexpr TRequestCode REQUEST_MODIFYUSER = 89;
inline constexpr TRequestCode REQUEST_DELETEUSER = 90;
inline constexpr TRequestCode REQUEST_GETUSER = 91;
inline constexpr TRequestCode REQUEST_ADDDB = 92;
inline constexpr TRequestCode REQUEST_MODIFYDB = 93;
inline constexpr TRequestCode REQUEST_DELETEDB = 94;
inline constexpr TRequestCode REQUEST_GETDB = 95;
inline constexpr TRequestCode REQUEST_GETDBUSERNAMES = 96;
inline constexpr TRequestCode REQUEST_ADDDBUSER = 97;
inline constexpr TRequestCode REQUEST_MODIFYDBUSER = 98;
inline constexpr TRequestCode REQUEST_DELETEDBUSER = 99;
inline constexpr TRequestCode REQUEST_GETDBUSER = 100;
inline constexpr TRequestCode REQUEST_MODIFYCONFIG = 101;
inline constexpr TRequestCode REQUEST_GETCONFIG = 102;
inline constexpr TRequestCode REQUEST_GETLOG = 103;
inline constexpr TRequestCode REQUEST_STARTSERVER = 104;
inline constexpr TRequestCode REQUEST_STOPSERVER = 105;
inline constexpr TRequestCode REQUEST_GETUPTIME = 106;
inline constexpr TRequestCode REQUEST_GETMEMORYUSAGE = 107;
inline constexpr TRequestCode REQUEST_GETMAINPORT = 108;
inline constexpr TRequestCode REQUEST_GETADMINPORT = 109;
inline constexpr TRequestCode REQUEST_GETSESSIONS = 110;
inline constexpr TRequestCode REQUEST_GETCONNECTEDSESSIONS = 111;
inline constexpr TRequestCode REQUEST_GETSESSIONINFO = 112;
inline constexpr TRequestCode REQUEST_DISCONNECTSESSION = 113;
inline constexpr TRequestCode REQUEST_REMOVESESSION = 114;
inline constexpr TRequestCode REQUEST_IMPORTTABLE = 115;
inline constexpr TRequestCode REQUEST_EXPORTTABLE = 116;
inline constexpr TRequestCode REQUEST_TEXTINDEXPARAMS = 120;
inline constexpr TRequestCode REQUEST_BACKUPTABLE = 121;
inline constexpr TRequestCode REQUEST_RESTORETABLE = 122;
inline constexpr TRequestCode REQUEST_READRECORDBLOCK = 123;
inline constexpr TRequestCode REQUEST_CANCELRECORD = 124;
inline constexpr TRequestCode REQUEST_GETMAINADDRESS = 125;
inline constexpr TRequestCode REQUEST_GETADMINADDRESS = 126;
inline constexpr TRequestCode REQUEST_GETSERVERNAME = 127;
inline constexpr TRequestCode REQUEST_SETTORECBUF = 128;
inline constexpr TRequestCode REQUEST_READNEXTRECORDBLOCK = 129;
inline constexpr TRequestCode REQUEST_READPRIORRECORDBLOCK = 130;
inline constexpr TRequestCode REQUEST_READFIRSTRECORDBLOCK = 131;
inline constexpr TRequestCode REQUEST_READLASTRECORDBLOCK = 132;
inline constexpr TRequestCode REQUEST_READABSOLUTERECORDBLOCK = 133;
inline constexpr TRequestCode REQUEST_READBOOKMARKRECORDBLOCK = 134;
inline constexpr TRequestCode REQUEST_REFRESHRECORDBLOCK = 135;
inline constexpr TRequestCode REQUEST_ADDRECORDBLOCK = 136;
inline constexpr TRequestCode REQUEST_UPDATERECORDBLOCK = 137;
inline constexpr TRequestCode REQUEST_DELETERECORDBLOCK = 138;
// Kinds of the callbacks a server asks for while a cursor request runs: the
// reply code LDB_REMOTECALLBACK with the kind (one byte) as its first item.
// Kinds 11 to 14 belong to statements (query_statement_remote.cpp).
using TCallbackKind = std::uint8_t;
inline constexpr TCallbackKind CALLBACK_PASSWORD = 0;
inline constexpr TCallbackKind CALLBACK_FILTERRECORD = 1;
inline constexpr TCallbackKind CALLBACK_VERIFYPROGRESS = 2;
inline constexpr TCallbackKind CALLBACK_VERIFYLOG = 3;
inline constexpr TCallbackKind CALLBACK_INDEXPROGRESS = 4;
inline constexpr TCallbackKind CALLBACK_FURTHERPROGRESS1 = 5;
inline constexpr TCallbackKind CALLBACK_FURTHERPROGRESS2 = 6;
inline constexpr TCallbackKind CALLBACK_RESTRUCTUREPROGRESS = 7;
inline constexpr TCallbackKind CALLBACK_RESTRUCTUREDATALOSS = 8;
inline constexpr TCallbackKind CALLBACK_UPGRADEPROGRESS = 9;
inline constexpr TCallbackKind CALLBACK_UPGRADELOG = 10;
inline constexpr TCallbackKind CALLBACK_FURTHERPROGRESS3 = 15;
inline constexpr TCallbackKind CALLBACK_FURTHERPROGRESS4 = 16;

// The name of a request code for the trace texts; empty for codes without one.
std::string RequestCodeName(TRequestCode code);

// Requests that change data or server-side state. After a lost connection
// they are never sent a second time: the server may have carried out the
// first one, and doing it twice would double a record or a lock.
bool IsWriteRequest(TRequestCode code);

inline constexpr std::uint32_t kFrameHeaderSize = 10;
// Frames move in chunks of this many bytes.
inline constexpr std::size_t kTransportChunkSize = 65536;
// Buffers grow in steps of this many bytes.
inline constexpr std::size_t kFrameGrowStep = 32768;
// Largest frame (and largest decompressed payload) either side may send: a
// reply declaring more is refused before anything is allocated for it.
inline constexpr std::uint32_t kMaxFrameSize = 128u * 1024u * 1024u;
// Longest text a reply item may carry into a fixed destination.
inline constexpr std::size_t kMaxReplyTextLength = 255;

class TRemoteFrame {
 public:
  // ---- building (requests) ----------------------------------------------------
  // Header bytes present, payload empty, position after the header.
  void Begin(TRequestCode code);
  // Appends the 4-byte count and the bytes. A request that would pass
  // kMaxFrameSize raises LDB_REMOTEINVREQUEST.
  void AddItem(const void* bytes, std::uint32_t count);
  // Writes the header; with compress the payload is replaced by its zlib
  // stream (level 9), and a failure raises LDB_COMPRESS.
  void Finish(bool compress);

  // ---- reading (replies) -----------------------------------------------------
  // Takes the header of a complete frame of Total() bytes: code and payload
  // length (which must agree with the total). False for a malformed header.
  bool LoadHeader();
  // Replaces a compressed payload by its decompressed bytes and updates the
  // header values. Raises LDB_UNCOMPRESS, also when the payload would
  // inflate past limit bytes.
  void DecompressPayload(std::size_t limit = kMaxFrameSize - kFrameHeaderSize);
  // Copies the next item into destination (capacity bytes) and returns its
  // length. Raises LDB_UNCOMPRESS when the item's length is missing, runs past
  // the payload, or does not fit the destination.
  std::uint32_t ReadItem(void* destination, std::size_t capacity);
  // The next item as text, refused like ReadItem when longer than maxLength.
  std::string ReadText(std::size_t maxLength = kMaxReplyTextLength);
  // True when a whole 4-byte item length is left to read.
  bool HasItem() const { return std::size_t(position_) + 4 <= End(); }

  // ---- raw access -------------------------------------------------------------
  // Makes room for at least size bytes (grown in kFrameGrowStep steps, new
  // bytes zeroed).
  void Reserve(std::size_t size);
  std::uint8_t* Data() { return buffer_.data(); }
  const std::uint8_t* Data() const { return buffer_.data(); }
  std::uint32_t Total() const { return total_; }
  void SetTotal(std::uint32_t total) { total_ = total; }
  TRequestCode Code() const { return code_; }
  void SetCode(TRequestCode code) { code_ = code; }
  std::uint32_t PayloadLength() const { return payloadLength_; }
  std::uint32_t Position() const { return position_; }
  void SetPosition(std::uint32_t position) { position_ = position; }
  // Overwrites every byte, for buffers that held a password.
  void Wipe();

 private:
  std::size_t End() const { return std::size_t(kFrameHeaderSize) + payloadLength_; }

  std::vector<std::uint8_t> buffer_;
  std::uint32_t total_ = 0;
  TRequestCode code_ = 0;
  std::uint32_t payloadLength_ = 0;
  std::uint32_t position_ = kFrameHeaderSize;
};

}  // namespace ldb
