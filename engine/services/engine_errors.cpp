/*
 * Turns an engine error code and its context texts into a thrown exception with a readable
 * message. A raise takes the lock, stores the code, the last socket and OS error numbers and seven
 * texts in one shared context, then throws; the exception's constructor calls back into this code
 * to read those items and build the message. The message comes from a compile-time table whose
 * entries hold a text with "%s" marks and the context items that fill them. Since text and fills
 * are joined only when a message is asked for, the context must still belong to that error at that
 * moment.
 */
#include "engine/services/engine_errors.h"

#include <array>
#include <initializer_list>
#include <typeinfo>

#include "engine/services/engine_exception.h"
#include "platform/os/critical_section.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"

namespace ldb {
namespace {

// Used for codes that have no table entry. It has the same wording as the LDB_NONE entry, so code
// 0 and an unlisted code read alike to the user.
constexpr std::string_view kUnknownErrorMessage = "An unknown error occurred";

// The texts are held in the entries, not pointed to: the table then needs no
// relocation when a program starts and stays in pages it never touches.
inline constexpr std::size_t kErrorNameBytes = 24;
// Both sizes include the terminating zero, so a name may have at most 23 characters and a message
// template at most 119. The limit applies to the template before its placeholders are filled, not
// to the finished message.
inline constexpr std::size_t kErrorMessageBytes = 120;

// One row of the error table. It has only fixed-size members, so a whole row can be built and
// stored as a constant.
struct TErrorCodeEntry {
  TErrorCode code;
  // Zero-terminated and padded with zeros; ErrorCodeName relies on the terminator to find the end.
  char name[kErrorNameBytes];
  // Zero-terminated as well: FormatMessage turns this array into a string_view, which measures the
  // text up to the first zero.
  char message[kErrorMessageBytes];
  // Context items that fill the message's "%s" placeholders, in order.
  std::array<int, 3> fills;
  // Number of leading elements of fills in use. The others stay -1, which is no valid context
  // item.
  int fillCount;
};

// Builds an entry; the fill list is given as an initializer list so that the
// table below reads like the message catalogue it is.
constexpr TErrorCodeEntry Entry(TErrorCode code, std::string_view name,
                                std::string_view message,
                                std::initializer_list<int> fills) {
  // The empty braces zero both arrays. The loops below copy only the characters of the texts, so
  // the terminators come from here.
  TErrorCodeEntry entry{code, {}, {}, {-1, -1, -1}, 0};
  // A text too long for its array stops the table's compilation here.
  if (name.size() >= kErrorNameBytes || message.size() >= kErrorMessageBytes) throw "error text too long";
  for (std::size_t i = 0; i < name.size(); ++i) entry.name[i] = name[i];
  for (std::size_t i = 0; i < message.size(); ++i) entry.message[i] = message[i];
  // fillCount is the write position first and the final count afterwards. With {ecIndex, ecTable}
  // the fills become 5, 3, -1 and the count 2. A fourth item would index past the array, which a
  // constant expression does not allow, so the table would not compile.
  for (int item : fills) entry.fills[static_cast<std::size_t>(entry.fillCount++)] = item;
  return entry;
}

// To add a code, give one fill item for each "%s", in the order the text names them.
// LDB_INVALIDIDXDESC, for example, reads field, index, table and so lists ecField, ecIndex,
// ecTable. Swapped items still compile but put the names in the wrong places. The order of the
// rows has no effect on lookup, but a code must appear once, because the first match wins.
constexpr TErrorCodeEntry kErrorTable[] = {
    Entry(LDB_NONE, "LDB_NONE", "An unknown error occurred", {}),
    Entry(LDB_BOF, "LDB_BOF", "Beginning of table '%s' unexpectedly encountered", {ecTable}),
    Entry(LDB_EOF, "LDB_EOF", "End of table '%s' unexpectedly encountered", {ecTable}),
    Entry(LDB_KEYORRECDELETED, "LDB_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", {ecTable}),
    Entry(LDB_NOCURRREC, "LDB_NOCURRREC", "No current record in the table '%s'", {ecTable}),
    Entry(LDB_RECNOTFOUND, "LDB_RECNOTFOUND", "Record not found in the table '%s'", {ecTable}),
    Entry(LDB_ENDOFBLOB, "LDB_ENDOFBLOB", "End of blob data in the table '%s' reached prematurely", {ecTable}),
    Entry(LDB_HEADERCORRUPT, "LDB_HEADERCORRUPT", "Header information corrupt in the table '%s'", {ecTable}),
    Entry(LDB_FILECORRUPT, "LDB_FILECORRUPT", "Data record buffers corrupt in the table '%s'", {ecTable}),
    Entry(LDB_MEMOCORRUPT, "LDB_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", {ecTable}),
    Entry(LDB_INDEXCORRUPT, "LDB_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", {ecTable}),
    Entry(LDB_READERR, "LDB_READERR", "Error reading from the table '%s'", {ecTable}),
    Entry(LDB_WRITEERR, "LDB_WRITEERR", "Error writing to the table '%s'", {ecTable}),
    Entry(LDB_FILEDELETEFAIL, "LDB_FILEDELETEFAIL", "Cannot delete the table '%s'", {ecTable}),
    Entry(LDB_FILENOACCESS, "LDB_FILENOACCESS", "Error accessing header information for the table '%s'", {ecTable}),
    Entry(LDB_RECTOOBIG, "LDB_RECTOOBIG", "Maximum record size exceeded in the table '%s'", {ecTable}),
    Entry(LDB_TABLEFULL, "LDB_TABLEFULL", "The table '%s' is full and cannot contain any more data", {ecTable}),
    Entry(LDB_INTERNALLIMIT, "LDB_INTERNALLIMIT", "Too many filters defined for the table '%s'", {ecTable}),
    Entry(LDB_INDEXLIMIT, "LDB_INDEXLIMIT", "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table '%s'", {ecTable}),
    Entry(LDB_FLDLIMIT, "LDB_FLDLIMIT", "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in the table '%s'", {ecTable}),
    Entry(LDB_OPENBLOBLIMIT, "LDB_OPENBLOBLIMIT", "Too many blobs opened in the table '%s'", {ecTable}),
    Entry(LDB_BLOBLIMIT, "LDB_BLOBLIMIT", "Too many blob fields or invalid blob block size specified for the table '%s'", {ecTable}),
    Entry(LDB_KEYVIOL, "LDB_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", {ecIndex, ecTable}),
    Entry(LDB_MINVALERR, "LDB_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value", {ecField, ecTable}),
    Entry(LDB_MAXVALERR, "LDB_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value", {ecField, ecTable}),
    Entry(LDB_REQDERR, "LDB_REQDERR", "A value must be provided for the field '%s' in the table '%s'", {ecField, ecTable}),
    Entry(LDB_OUTOFRANGE, "LDB_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'", {ecField, ecTable}),
    Entry(LDB_PRIMARYKEYREDEFINE, "LDB_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again", {ecTable}),
    Entry(LDB_INVALIDBLOBOFFSET, "LDB_INVALIDBLOBOFFSET", "Invalid blob offset into the table '%s' specified", {ecTable}),
    Entry(LDB_INVALIDFLDTYPE, "LDB_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'", {ecField, ecTable}),
    Entry(LDB_INVALIDVCHKSTRUCT, "LDB_INVALIDVCHKSTRUCT", "Invalid default, min or max validity check, or expression specified for the field '%s' in the table '%s'", {ecField, ecTable}),
    Entry(LDB_INDEXNAMEREQUIRED, "LDB_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'", {ecTable}),
    Entry(LDB_INVALIDPASSWORD, "LDB_INVALIDPASSWORD", "Password provided for the table '%s' is invalid", {ecTable}),
    Entry(LDB_INVALIDINDEXNAME, "LDB_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'", {ecIndex, ecTable}),
    Entry(LDB_INVALIDIDXDESC, "LDB_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'", {ecField, ecIndex, ecTable}),
    Entry(LDB_INVALIDKEY, "LDB_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'", {ecIndex, ecTable}),
    Entry(LDB_INDEXEXISTS, "LDB_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'", {ecIndex, ecTable}),
    Entry(LDB_INVALIDBLOBLEN, "LDB_INVALIDBLOBLEN", "Invalid blob length in the table '%s'", {ecTable}),
    Entry(LDB_INVALIDBLOBHANDLE, "LDB_INVALIDBLOBHANDLE", "Invalid blob handle for the table '%s' specified", {ecTable}),
    Entry(LDB_TABLEOPEN, "LDB_TABLEOPEN", "The table '%s' is already in use", {ecTable}),
    Entry(LDB_INVALIDFIELDNAME, "LDB_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'", {ecField, ecTable}),
    Entry(LDB_NOSUCHFILTER, "LDB_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", {ecTable}),
    Entry(LDB_INVALIDFILTER, "LDB_INVALIDFILTER", "Filter error for the table '%s' - %s", {ecTable, ecExtra}),
    Entry(LDB_INVALIDINDEXDELETE, "LDB_INVALIDINDEXDELETE", "The primary index cannot be removed from the table '%s'", {ecTable}),
    Entry(LDB_LOCKED, "LDB_LOCKED", "The table '%s' is already locked by another user", {ecTable}),
    Entry(LDB_UNLOCKFAILED, "LDB_UNLOCKFAILED", "Cannot unlock table or record in the table '%s'", {ecTable}),
    Entry(LDB_LOCKTIMEOUT, "LDB_LOCKTIMEOUT", "General lock failure with the table '%s'", {ecTable}),
    Entry(LDB_NEEDEXCLACCESS, "LDB_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", {ecTable}),
    Entry(LDB_RECLOCKFAILED, "LDB_RECLOCKFAILED", "Record in the table '%s' is in use by another user", {ecTable}),
    Entry(LDB_NOTSUFFTABLERIGHTS, "LDB_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required", {ecTable}),
    Entry(LDB_NOTABLOB, "LDB_NOTABLOB", "Invalid blob field '%s' specified for the table '%s'", {ecField, ecTable}),
    Entry(LDB_NOTINITIALIZED, "LDB_NOTINITIALIZED", "The database engine is not initialized", {}),
    Entry(LDB_OSENOENT, "LDB_OSENOENT", "Table '%s' does not exist", {ecTable}),
    Entry(LDB_OSEMFILE, "LDB_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'", {ecTable}),
    Entry(LDB_OSEACCES, "LDB_OSEACCES", "Access denied to table '%s'", {ecTable}),
    Entry(LDB_OSEBADF, "LDB_OSEBADF", "Invalid operating system file handle for the table '%s'", {ecTable}),
    Entry(LDB_OSENOMEM, "LDB_OSENOMEM", "There is insufficient operating system memory available for the current operation", {}),
    Entry(LDB_OSEINVMEM, "LDB_OSEINVMEM", "Invalid length for the in-memory table '%s'", {ecTable}),
    Entry(LDB_OSENODEV, "LDB_OSENODEV", "Access denied to logical operating system device for the table '%s'", {ecTable}),
    Entry(LDB_OSENOTSAM, "LDB_OSENOTSAM", "The table '%s' has been moved", {ecTable}),
    Entry(LDB_OSUNKNOWN, "LDB_OSUNKNOWN", "An unknown operating system error %s occurred with the table '%s'", {ecOSError, ecTable}),
    Entry(LDB_REMOTECOMMLOST, "LDB_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost", {ecRemoteServer}),
    Entry(LDB_REMOTEUNKNOWN, "LDB_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", {ecExtra, ecRemoteServer}),
    Entry(LDB_REMOTECONNECT, "LDB_REMOTECONNECT", "A connection to the database server at '%s' cannot be established", {ecRemoteServer}),
    Entry(LDB_REMOTENOLOGIN, "LDB_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", {ecRemoteServer}),
    Entry(LDB_REMOTEMAXCONNECT, "LDB_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of connections has been reached", {ecRemoteServer}),
    Entry(LDB_REMOTEADDRESSBLOCK, "LDB_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked", {ecRemoteServer}),
    Entry(LDB_REMOTECALLBACK, "LDB_REMOTECALLBACK", "An unknown error occurred", {}),
    Entry(LDB_REMOTECALLBACKERR, "LDB_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'", {ecRemoteServer}),
    Entry(LDB_REMOTEVERSION, "LDB_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server", {ecRemoteServer}),
    Entry(LDB_REMOTEINVLOGIN, "LDB_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid", {ecRemoteServer}),
    Entry(LDB_REMOTENOTAUTH, "LDB_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", {ecUser, ecDatabase, ecRemoteServer}),
    Entry(LDB_REMOTENOTADMIN, "LDB_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'", {ecUser, ecRemoteServer}),
    Entry(LDB_REMOTEINVUSER, "LDB_REMOTEINVUSER", "The user name is either invalid or blank", {}),
    Entry(LDB_REMOTENOUSER, "LDB_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'", {ecUser, ecRemoteServer}),
    Entry(LDB_REMOTEDUPUSER, "LDB_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'", {ecUser, ecRemoteServer}),
    Entry(LDB_REMOTEINVDB, "LDB_REMOTEINVDB", "The database name or directory is either invalid or blank", {}),
    Entry(LDB_REMOTENODB, "LDB_REMOTENODB", "The database '%s' does not exist on the database server at '%s'", {ecDatabase, ecRemoteServer}),
    Entry(LDB_REMOTEDUPDB, "LDB_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'", {ecDatabase, ecRemoteServer}),
    Entry(LDB_REMOTEINVDBUSER, "LDB_REMOTEINVDBUSER", "The database user name is either invalid or blank", {}),
    Entry(LDB_REMOTENODBUSER, "LDB_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'", {ecUser, ecDatabase, ecRemoteServer}),
    Entry(LDB_REMOTEDUPDBUSER, "LDB_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'", {ecUser, ecDatabase, ecRemoteServer}),
    Entry(LDB_REMOTEINVREQUEST, "LDB_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'", {ecRemoteServer}),
    Entry(LDB_IMPORTERROR, "LDB_IMPORTERROR", "An error occurred during the import into the table '%s' - %s", {ecTable, ecExtra}),
    Entry(LDB_EXPORTERROR, "LDB_EXPORTERROR", "An error occurred during the export from the table '%s' - %s", {ecTable, ecExtra}),
    Entry(LDB_SQLPARSE, "LDB_SQLPARSE", "SQL error - %s", {ecExtra}),
    Entry(LDB_OLDVERSION, "LDB_OLDVERSION", "The table '%s' is not the correct version", {ecTable}),
    Entry(LDB_SEARCHCOLREQD, "LDB_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'", {ecField, ecIndex, ecTable}),
    Entry(LDB_TABLEEXISTS, "LDB_TABLEEXISTS", "The table '%s' already exists", {ecTable}),
    Entry(LDB_COMPRESS, "LDB_COMPRESS", "Error compressing data", {}),
    Entry(LDB_UNCOMPRESS, "LDB_UNCOMPRESS", "Error uncompressing data", {}),
    Entry(LDB_CANNOTLOADLDDRV, "LDB_CANNOTLOADLDDRV", "The language driver for the table '%s' is not available or installed", {ecTable}),
};

// Scans the table from the start, which is enough for a path taken only when an error is reported
// or named. The pointer refers to constant static data and stays valid for the whole run; it is
// null for a code without a row, so callers have to test it. LDB_NONE does have a row and is
// found.
const TErrorCodeEntry* FindErrorEntry(TErrorCode code) {
  for (const TErrorCodeEntry& entry : kErrorTable)
    if (entry.code == code) return &entry;
  return nullptr;
}

// Details of the error set last. The fields belong together and are only consistent while the
// error-context lock is held across both the writing and the reading.
struct TErrorContext {
  TErrorCode code = LDB_NONE;
  std::int32_t osError = 0;
  std::int32_t socketError = 0;
  // Indexed by the slots ecRemoteServer (0) to ecExtra (6). The two error numbers, items 7 and 8,
  // are kept in the integers above and become text on request.
  std::array<std::string, 7> texts;
};

// One context for the whole process, deliberately not per thread: the raise
// holds the lock until the exception has taken its own copy.
TErrorContext& Context() {
  // A local static is built on the first call, and the language makes that first call thread-safe.
  // An error raised while other static objects are still being initialized therefore finds a
  // finished context.
  static TErrorContext context;
  return context;
}

// Built on first use for the same reason as the context. It is a separate object, so Context()
// itself does not lock: whoever uses the reference it returns has to hold this lock.
plat::CriticalSection& ContextLock() {
  static plat::CriticalSection lock;
  return lock;
}

// Returns an owned copy, so the result does not depend on the lifetime of the view. A text shorter
// than the limit is copied whole, since substr clamps the length, and an empty one gives an empty
// string. The limit counts char units.
std::string CutText(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, limit));
}

// Copies the template character by character and replaces each "%s" with the next fill item, read
// from the current context. For LDB_KEYVIOL with index ByName and table orders the result is
// "Duplicate key found in the index 'ByName' of the table 'orders'". Inserted texts go straight to
// the result and are not scanned again, so a "%s" inside a table name stays as it is. It takes no
// lock, so the caller has to hold it for the texts to belong to one error.
std::string FormatMessage(const TErrorCodeEntry& entry) {
  std::string result;
  std::string_view message = entry.message;
  int nextFill = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // The bounds test comes before the look at the next character, so a '%' at the very end is
    // copied as plain text. A '%' followed by something other than 's' is copied too.
    if (message[i] == '%' && i + 1 < message.size() && message[i + 1] == 's') {
      // A placeholder beyond the fill count adds nothing to the result instead of reading an
      // unused -1 element.
      if (nextFill < entry.fillCount) {
        const int item = entry.fills[static_cast<std::size_t>(nextFill++)];
        // Table and database texts keep the engine's backslash separators;
        // the message names the files as the system's own paths.
        const std::string text = GetErrorContextItem(item);
        result += item == ecTable || item == ecDatabase ? plat::WindowsPathToPosix(text) : text;
      }
      // Steps over the 's', while the loop's own increment steps over the '%'. It stands outside
      // the fill test so that a placeholder without an item is dropped whole and leaves no stray
      // 's'.
      ++i;
    } else {
      result += message[i];
    }
  }
  return result;
}

}  // namespace

// Each Enter needs its own Leave on the same thread, nested ones included. TErrorContextLock pairs
// them even when an exception leaves the scope, which the raise depends on.
void EnterErrorContext() { ContextLock().Enter(); }
void LeaveErrorContext() { ContextLock().Leave(); }

void ClearErrorContext() {
  TErrorContext& context = Context();
  context.code = LDB_NONE;
  context.osError = 0;
  context.socketError = 0;
  for (std::string& text : context.texts) text.clear();
}

// Overwrites each field, so nothing of an earlier error remains: a text passed as empty empties
// its slot.
void SetErrorContext(TErrorCode code, std::int32_t osError, std::int32_t socketError,
                     std::string_view remoteServer, std::string_view user,
                     std::string_view database, std::string_view table,
                     std::string_view field, std::string_view index,
                     std::string_view extra) {
  TErrorContext& context = Context();
  context.code = code;
  context.osError = osError;
  context.socketError = socketError;
  // The order here must follow the slot numbers in TErrorContextSlot, because the position in this
  // array becomes the index in the context. Swapping two elements would make messages show, say, a
  // field name where the table belongs.
  const std::array<std::string_view, 7> texts{remoteServer, user, database, table,
                                              field, index, extra};
  for (std::size_t i = 0; i < texts.size(); ++i)
    context.texts[i] = CutText(texts[i], kMaxContextTextLength);
}

// Hands out a copy, so the text stays valid after the lock is released and the next raise
// overwrites the context. An OS error of 5 comes back as "5". An item outside 0 to 8, such as the
// -1 of an unused fill, gives an empty text.
std::string GetErrorContextItem(int item) {
  const TErrorContext& context = Context();
  if (item >= ecRemoteServer && item <= ecExtra)
    return context.texts[static_cast<std::size_t>(item)];
  if (item == ecOSError) return std::to_string(context.osError);
  if (item == ecSocketError) return std::to_string(context.socketError);
  return {};
}

TErrorCode GetErrorContextCode() {
  // The return value is copied before the lock object is destroyed, so the read is complete when
  // the lock is released.
  TErrorContextLock lock;
  return Context().code;
}

// The argument picks the template, while the fills come from whatever the context holds now.
// Asking for a code other than the one raised last therefore mixes its text with that error's
// names.
std::string GetEngineErrorMessage(TErrorCode code) {
  const TErrorCodeEntry* entry = FindErrorEntry(code);
  std::string message = entry ? FormatMessage(*entry) : std::string(kUnknownErrorMessage);
  // Filled-in texts can be up to 255 characters each, so the finished message can far exceed the
  // limit although its template is short. The outer cut decides the length: 300 characters become
  // 255 and then 254.
  return CutText(CutText(message, 255), kMaxEngineMessageLength);
}

// Needs no lock, because it reads only the constant table and not the context. Code 0 yields
// "LDB_NONE", so an empty result means an unlisted code and not the absence of an error.
std::string ErrorCodeName(TErrorCode code) {
  const TErrorCodeEntry* entry = FindErrorEntry(code);
  return entry ? std::string(entry->name) : std::string();
}

void RaiseEngineError(TErrorCode code, std::string_view remoteServer,
                      std::string_view user, std::string_view database,
                      std::string_view table, std::string_view field,
                      std::string_view index, std::string_view extra) {
  // The lock stays held until the exception object exists; it is released
  // while the exception unwinds out of this frame.
  TErrorContextLock lock;
  ClearErrorContext();
  // Both numbers are fetched before SetErrorContext runs, since its string copies may allocate and
  // so change the system's last-error values. They are stored for each code, including those that
  // have nothing to do with the OS or a socket.
  const std::int32_t socketError = plat::GetLastSocketError();
  const std::int32_t osError = plat::GetLastOSError();
  SetErrorContext(code, osError, socketError, remoteServer, user, database, table,
                  field, index, extra);
  // The same code goes to the context and to the exception, so the two agree. The constructor
  // enters the lock a second time on this thread, which works only because the lock is re-entrant.
  RaiseELDBEngineError(code);
}

// Leaves server, user, field, index and extra empty. It suits codes whose text names only the
// table; with LDB_REQDERR, for example, the message would show the field as ''.
void RaiseTableError(TErrorCode code, std::string_view database, std::string_view table) {
  RaiseEngineError(code, {}, {}, database, table);
}

TErrorCode GetExceptionErrorCode(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for another exception type, where the reference
  // form would throw. Classes derived from ELDBEngineError match as well.
  if (const auto* engineError = dynamic_cast<const ELDBEngineError*>(&error))
    return engineError->ErrorCode;
  return LDB_OSUNKNOWN;
}

TErrorCode GetExceptionErrorCode(const std::exception_ptr& error) {
  // std::rethrow_exception requires a non-null pointer, so the empty case is answered before it.
  if (!error) return LDB_OSUNKNOWN;
  try {
    // An exception_ptr gives no direct access to its object, so the exception is thrown again and
    // sorted by the handlers. The last handler also takes objects not derived from std::exception,
    // so nothing thrown here leaves the function.
    std::rethrow_exception(error);
  } catch (const ELDBEngineError& engineError) {
    return engineError.ErrorCode;
  } catch (...) {
    return LDB_OSUNKNOWN;
  }
}

}  // namespace ldb
