// Engine error codes, the process-wide error context and the raise routine.
//
// Every failure inside the engine is reported the same way: the detecting code
// calls RaiseEngineError with a code and up to seven context texts. The raise
// fills the one process-wide error context under its re-entrant lock and
// throws ELDBEngineError (engine_exception.h), whose constructor reads the
// context back while the lock is still held, so two threads raising at once
// never mix their texts. Codes are unsigned 16-bit numbers, category * 256 +
// sub-code; 0 means no error. Messages are at most 254 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace ldb {

using TErrorCode = std::uint16_t;

inline constexpr TErrorCode LDB_NONE = 0;
inline constexpr TErrorCode LDB_BOF = 8705;
inline constexpr TErrorCode LDB_EOF = 8706;
inline constexpr TErrorCode LDB_KEYORRECDELETED = 8708;
inline constexpr TErrorCode LDB_NOCURRREC = 8709;
inline constexpr TErrorCode LDB_RECNOTFOUND = 8710;
inline constexpr TErrorCode LDB_ENDOFBLOB = 8711;
inline constexpr TErrorCode LDB_HEADERCORRUPT = 8961;
inline constexpr TErrorCode LDB_FILECORRUPT = 8962;
inline constexpr TErrorCode LDB_MEMOCORRUPT = 8963;
inline constexpr TErrorCode LDB_INDEXCORRUPT = 8965;
inline constexpr TErrorCode LDB_READERR = 9217;
inline constexpr TErrorCode LDB_WRITEERR = 9218;
inline constexpr TErrorCode LDB_FILEDELETEFAIL = 9220;
inline constexpr TErrorCode LDB_FILENOACCESS = 9221;
inline constexpr TErrorCode LDB_RECTOOBIG = 9477;
inline constexpr TErrorCode LDB_TABLEFULL = 9479;
inline constexpr TErrorCode LDB_INTERNALLIMIT = 9482;
inline constexpr TErrorCode LDB_INDEXLIMIT = 9487;
inline constexpr TErrorCode LDB_FLDLIMIT = 9492;
inline constexpr TErrorCode LDB_OPENBLOBLIMIT = 9494;
inline constexpr TErrorCode LDB_BLOBLIMIT = 9498;
inline constexpr TErrorCode LDB_KEYVIOL = 9729;
inline constexpr TErrorCode LDB_MINVALERR = 9730;
inline constexpr TErrorCode LDB_MAXVALERR = 9731;
inline constexpr TErrorCode LDB_REQDERR = 9732;
inline constexpr TErrorCode LDB_OUTOFRANGE = 9985;
inline constexpr TErrorCode LDB_PRIMARYKEYREDEFINE = 9993;
inline constexpr TErrorCode LDB_INVALIDBLOBOFFSET = 9998;
inline constexpr TErrorCode LDB_INVALIDFLDTYPE = 10000;
inline constexpr TErrorCode LDB_INVALIDVCHKSTRUCT = 10006;
inline constexpr TErrorCode LDB_INDEXNAMEREQUIRED = 10010;
inline constexpr TErrorCode LDB_INVALIDPASSWORD = 10015;
inline constexpr TErrorCode LDB_INVALIDINDEXNAME = 10022;
inline constexpr TErrorCode LDB_INVALIDIDXDESC = 10023;
inline constexpr TErrorCode LDB_INVALIDKEY = 10026;
inline constexpr TErrorCode LDB_INDEXEXISTS = 10027;
inline constexpr TErrorCode LDB_INVALIDBLOBLEN = 10029;
inline constexpr TErrorCode LDB_INVALIDBLOBHANDLE = 10030;
inline constexpr TErrorCode LDB_TABLEOPEN = 10031;
inline constexpr TErrorCode LDB_INVALIDFIELDNAME = 10038;
inline constexpr TErrorCode LDB_NOSUCHFILTER = 10050;
inline constexpr TErrorCode LDB_INVALIDFILTER = 10051;
inline constexpr TErrorCode LDB_INVALIDINDEXDELETE = 10055;
inline constexpr TErrorCode LDB_LOCKED = 10241;
inline constexpr TErrorCode LDB_UNLOCKFAILED = 10242;
inline constexpr TErrorCode LDB_LOCKTIMEOUT = 10249;
inline constexpr TErrorCode LDB_NEEDEXCLACCESS = 10253;
inline constexpr TErrorCode LDB_RECLOCKFAILED = 10258;
inline constexpr TErrorCode LDB_NOTSUFFTABLERIGHTS = 10498;
inline constexpr TErrorCode LDB_NOTABLOB = 10753;
inline constexpr TErrorCode LDB_NOTINITIALIZED = 10758;
inline constexpr TErrorCode LDB_OSENOENT = 11010;
inline constexpr TErrorCode LDB_OSEMFILE = 11012;
inline constexpr TErrorCode LDB_OSEACCES = 11013;
inline constexpr TErrorCode LDB_OSEBADF = 11014;
inline constexpr TErrorCode LDB_OSENOMEM = 11016;
inline constexpr TErrorCode LDB_OSEINVMEM = 11017;
inline constexpr TErrorCode LDB_OSENODEV = 11023;
inline constexpr TErrorCode LDB_OSENOTSAM = 11025;
inline constexpr TErrorCode LDB_OSUNKNOWN = 11047;
inline constexpr TErrorCode LDB_REMOTECOMMLOST = 11276;
inline constexpr TErrorCode LDB_REMOTEUNKNOWN = 11279;
inline constexpr TErrorCode LDB_REMOTECONNECT = 11280;
inline constexpr TErrorCode LDB_REMOTENOLOGIN = 11281;
inline constexpr TErrorCode LDB_REMOTEMAXCONNECT = 11282;
inline constexpr TErrorCode LDB_REMOTEADDRESSBLOCK = 11283;
inline constexpr TErrorCode LDB_REMOTECALLBACK = 11284;
inline constexpr TErrorCode LDB_REMOTECALLBACKERR = 11285;
inline constexpr TErrorCode LDB_REMOTEVERSION = 11286;
inline constexpr TErrorCode LDB_REMOTEINVLOGIN = 11287;
inline constexpr TErrorCode LDB_REMOTENOTAUTH = 11288;
inline constexpr TErrorCode LDB_REMOTENOTADMIN = 11289;
inline constexpr TErrorCode LDB_REMOTEINVUSER = 11290;
inline constexpr TErrorCode LDB_REMOTENOUSER = 11291;
inline constexpr TErrorCode LDB_REMOTEDUPUSER = 11292;
inline constexpr TErrorCode LDB_REMOTEINVDB = 11293;
inline constexpr TErrorCode LDB_REMOTENODB = 11294;
inline constexpr TErrorCode LDB_REMOTEDUPDB = 11295;
inline constexpr TErrorCode LDB_REMOTEINVDBUSER = 11296;
inline constexpr TErrorCode LDB_REMOTENODBUSER = 11297;
inline constexpr TErrorCode LDB_REMOTEDUPDBUSER = 11298;
inline constexpr TErrorCode LDB_REMOTEINVREQUEST = 11299;
inline constexpr TErrorCode LDB_IMPORTERROR = 11300;
inline constexpr TErrorCode LDB_EXPORTERROR = 11301;
inline constexpr TErrorCode LDB_SQLPARSE = 11949;
inline constexpr TErrorCode LDB_OLDVERSION = 12035;
inline constexpr TErrorCode LDB_SEARCHCOLREQD = 12292;
inline constexpr TErrorCode LDB_TABLEEXISTS = 13060;
inline constexpr TErrorCode LDB_COMPRESS = 15001;
inline constexpr TErrorCode LDB_UNCOMPRESS = 15002;
inline constexpr TErrorCode LDB_CANNOTLOADLDDRV = 15878;

// Context slots, in the order RaiseEngineError and SetErrorContext take them.
enum TErrorContextSlot : int {
  ecRemoteServer = 0,  // host name, else address
  ecUser = 1,
  ecDatabase = 2,      // directory path or remote database name
  ecTable = 3,
  ecField = 4,
  ecIndex = 5,
  ecExtra = 6,         // SQL or filter message, a server's own message
  ecOSError = 7,       // read-only item: the OS error number as decimal text
  ecSocketError = 8,   // read-only item: the socket error number as decimal text
};

inline constexpr std::size_t kMaxContextTextLength = 255;
inline constexpr std::size_t kMaxEngineMessageLength = 254;

// The error-context lock (re-entrant for the holding thread).
void EnterErrorContext();
void LeaveErrorContext();

// RAII holder of the error-context lock.
class TErrorContextLock {
 public:
  TErrorContextLock() { EnterErrorContext(); }
  ~TErrorContextLock() { LeaveErrorContext(); }
  TErrorContextLock(const TErrorContextLock&) = delete;
  TErrorContextLock& operator=(const TErrorContextLock&) = delete;
};

// Both of these expect the caller to hold the lock. Texts longer than 255
// characters are cut to 255.
void ClearErrorContext();
void SetErrorContext(TErrorCode code, std::int32_t osError, std::int32_t socketError,
                     std::string_view remoteServer, std::string_view user,
                     std::string_view database, std::string_view table,
                     std::string_view field, std::string_view index,
                     std::string_view extra);

// Items 0..6 are the texts, 7 and 8 the OS and socket error numbers as signed
// decimal text, anything else an empty text. Takes no lock.
std::string GetErrorContextItem(int item);

// The stored code, read under the lock.
TErrorCode GetErrorContextCode();

// Message text of a code filled from the current context; at most 254
// characters. Unknown codes read "An unknown error occurred".
std::string GetEngineErrorMessage(TErrorCode code);

// Name of a code ("LDB_KEYVIOL"); empty for a code not in the table.
std::string ErrorCodeName(TErrorCode code);

// Fills the context (after reading the socket and OS last-error values) and
// throws ELDBEngineError. By convention a table-level error passes the table
// name as `table` and the database location as `database`.
[[noreturn]] void RaiseEngineError(TErrorCode code,
                                   std::string_view remoteServer = {},
                                   std::string_view user = {},
                                   std::string_view database = {},
                                   std::string_view table = {},
                                   std::string_view field = {},
                                   std::string_view index = {},
                                   std::string_view extra = {});

// Shorthand for the common table-level raise.
[[noreturn]] void RaiseTableError(TErrorCode code, std::string_view database,
                                  std::string_view table);

// The code an ELDBEngineError carries; LDB_OSUNKNOWN for any other exception.
TErrorCode GetExceptionErrorCode(const std::exception& error);
TErrorCode GetExceptionErrorCode(const std::exception_ptr& error);

}  // namespace ldb
