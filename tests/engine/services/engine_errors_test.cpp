/*
 * Checks what a raised engine error carries: its code, its filled message and its own copy of the
 * context. A table of expected texts drives the main test, in which RaiseWithAllTexts raises a
 * code with one fixed set of names, catches the exception and hands it back for comparison. A
 * raise also leaves its details in an error context that outlives the exception object's handler;
 * tests read it back before the next raise replaces it. Further tests cover path separators,
 * length limits, codes for foreign exceptions and raises from several threads.
 */
#include "engine/services/engine_errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/services/engine_exception.h"
#include "engine/services/sql_callbacks.h"
#include "platform/os/last_error.h"

namespace ldb {
namespace {

// One row of the expected table. The message leaves out the "LDB Engine Error # <code> " prefix,
// which the test puts in front, so a row holds just the wording that belongs to its code.
struct TExpectedError {
  unsigned code;
  const char* name;
  const char* message;  // filled with the texts RaiseWithAllTexts passes
};

// Every code with its name and its message as filled from the context below.
const TExpectedError kExpectedErrors[] = {
    {0, "LDB_NONE",
     "An unknown error occurred"},
    {8705, "LDB_BOF",
     "Beginning of table 'customer.DAT' unexpectedly encountered"},
    {8706, "LDB_EOF",
     "End of table 'customer.DAT' unexpectedly encountered"},
    {8708, "LDB_KEYORRECDELETED",
     "Record has been changed or deleted by another user, session, or table cursor in the table 'customer.DAT'"},
    {8709, "LDB_NOCURRREC",
     "No current record in the table 'customer.DAT'"},
    {8710, "LDB_RECNOTFOUND",
     "Record not found in the table 'customer.DAT'"},
    {8711, "LDB_ENDOFBLOB",
     "End of blob data in the table 'customer.DAT' reached prematurely"},
    {8961, "LDB_HEADERCORRUPT",
     "Header information corrupt in the table 'customer.DAT'"},
    {8962, "LDB_FILECORRUPT",
     "Data record buffers corrupt in the table 'customer.DAT'"},
    {8963, "LDB_MEMOCORRUPT",
     "BLOB block buffers corrupt in the table 'customer.DAT'"},
    {8965, "LDB_INDEXCORRUPT",
     "Index page buffers corrupt in the table 'customer.DAT'"},
    {9217, "LDB_READERR",
     "Error reading from the table 'customer.DAT'"},
    {9218, "LDB_WRITEERR",
     "Error writing to the table 'customer.DAT'"},
    {9220, "LDB_FILEDELETEFAIL",
     "Cannot delete the table 'customer.DAT'"},
    {9221, "LDB_FILENOACCESS",
     "Error accessing header information for the table 'customer.DAT'"},
    {9477, "LDB_RECTOOBIG",
     "Maximum record size exceeded in the table 'customer.DAT'"},
    {9479, "LDB_TABLEFULL",
     "The table 'customer.DAT' is full and cannot contain any more data"},
    {9482, "LDB_INTERNALLIMIT",
     "Too many filters defined for the table 'customer.DAT'"},
    {9487, "LDB_INDEXLIMIT",
     "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table 'customer.DAT'"},
    {9492, "LDB_FLDLIMIT",
     "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in the table 'customer.DAT'"},
    {9494, "LDB_OPENBLOBLIMIT",
     "Too many blobs opened in the table 'customer.DAT'"},
    {9498, "LDB_BLOBLIMIT",
     "Too many blob fields or invalid blob block size specified for the table 'customer.DAT'"},
    {9729, "LDB_KEYVIOL",
     "Duplicate key found in the index 'ByName' of the table 'customer.DAT'"},
    {9730, "LDB_MINVALERR",
     "The value for the field 'Price' in the table 'customer.DAT' is below the minimum allowable value"},
    {9731, "LDB_MAXVALERR",
     "The value for the field 'Price' in the table 'customer.DAT' is above the maximum allowable value"},
    {9732, "LDB_REQDERR",
     "A value must be provided for the field 'Price' in the table 'customer.DAT'"},
    {9985, "LDB_OUTOFRANGE",
     "Invalid field number or name 'Price' specified for the table 'customer.DAT'"},
    {9993, "LDB_PRIMARYKEYREDEFINE",
     "A primary index is already defined for the table 'customer.DAT' and cannot be added again"},
    {9998, "LDB_INVALIDBLOBOFFSET",
     "Invalid blob offset into the table 'customer.DAT' specified"},
    {10000, "LDB_INVALIDFLDTYPE",
     "Invalid field definition specified for the field 'Price' in the table 'customer.DAT'"},
    {10006, "LDB_INVALIDVCHKSTRUCT",
     "Invalid default, min or max validity check, or expression specified for the field 'Price' in the table 'customer.DAT'"},
    {10010, "LDB_INDEXNAMEREQUIRED",
     "The secondary index name is missing or not specified for the table 'customer.DAT'"},
    {10015, "LDB_INVALIDPASSWORD",
     "Password provided for the table 'customer.DAT' is invalid"},
    {10022, "LDB_INVALIDINDEXNAME",
     "Invalid secondary index name 'ByName' specified for the table 'customer.DAT'"},
    {10023, "LDB_INVALIDIDXDESC",
     "Invalid field number 'Price' specified in the index 'ByName' for the table 'customer.DAT'"},
    {10026, "LDB_INVALIDKEY",
     "Invalid key size specified in the index 'ByName' for the table 'customer.DAT'"},
    {10027, "LDB_INDEXEXISTS",
     "The secondary index 'ByName' already exists for the table 'customer.DAT'"},
    {10029, "LDB_INVALIDBLOBLEN",
     "Invalid blob length in the table 'customer.DAT'"},
    {10030, "LDB_INVALIDBLOBHANDLE",
     "Invalid blob handle for the table 'customer.DAT' specified"},
    {10031, "LDB_TABLEOPEN",
     "The table 'customer.DAT' is already in use"},
    {10038, "LDB_INVALIDFIELDNAME",
     "Invalid or duplicate field name 'Price' specified for the table 'customer.DAT'"},
    {10050, "LDB_NOSUCHFILTER",
     "Invalid filter handle specified for the table 'customer.DAT'"},
    {10051, "LDB_INVALIDFILTER",
     "Filter error for the table 'customer.DAT' - near 'FROM'"},
    {10055, "LDB_INVALIDINDEXDELETE",
     "The primary index cannot be removed from the table 'customer.DAT'"},
    {10241, "LDB_LOCKED",
     "The table 'customer.DAT' is already locked by another user"},
    {10242, "LDB_UNLOCKFAILED",
     "Cannot unlock table or record in the table 'customer.DAT'"},
    {10249, "LDB_LOCKTIMEOUT",
     "General lock failure with the table 'customer.DAT'"},
    {10253, "LDB_NEEDEXCLACCESS",
     "The table 'customer.DAT' must be opened exclusively"},
    {10258, "LDB_RECLOCKFAILED",
     "Record in the table 'customer.DAT' is in use by another user"},
    {10498, "LDB_NOTSUFFTABLERIGHTS",
     "Insufficient rights to the table 'customer.DAT', a password is required"},
    {10753, "LDB_NOTABLOB",
     "Invalid blob field 'Price' specified for the table 'customer.DAT'"},
    {10758, "LDB_NOTINITIALIZED",
     "The database engine is not initialized"},
    {11010, "LDB_OSENOENT",
     "Table 'customer.DAT' does not exist"},
    {11012, "LDB_OSEMFILE",
     "Too many operating system files open while attempting to open the table 'customer.DAT'"},
    {11013, "LDB_OSEACCES",
     "Access denied to table 'customer.DAT'"},
    {11014, "LDB_OSEBADF",
     "Invalid operating system file handle for the table 'customer.DAT'"},
    {11016, "LDB_OSENOMEM",
     "There is insufficient operating system memory available for the current operation"},
    {11017, "LDB_OSEINVMEM",
     "Invalid length for the in-memory table 'customer.DAT'"},
    {11023, "LDB_OSENODEV",
     "Access denied to logical operating system device for the table 'customer.DAT'"},
    {11025, "LDB_OSENOTSAM",
     "The table 'customer.DAT' has been moved"},
    {11047, "LDB_OSUNKNOWN",
     "An unknown operating system error 13 occurred with the table 'customer.DAT'"},
    {11276, "LDB_REMOTECOMMLOST",
     "The connection to the database server at 'db.example.test' has been lost"},
    {11279, "LDB_REMOTEUNKNOWN",
     "An unknown error ('near 'FROM'') occurred with the connection to the database server at 'db.example.test', please check the server log"},
    {11280, "LDB_REMOTECONNECT",
     "A connection to the database server at 'db.example.test' cannot be established"},
    {11281, "LDB_REMOTENOLOGIN",
     "A connection to the database server at 'db.example.test' cannot be established, the server is not accepting new logins"},
    {11282, "LDB_REMOTEMAXCONNECT",
     "A connection to the database server at 'db.example.test' cannot be established, the maximum number of connections has been reached"},
    {11283, "LDB_REMOTEADDRESSBLOCK",
     "A connection to the database server at 'db.example.test' cannot be established, the client address is blocked"},
    {11284, "LDB_REMOTECALLBACK",
     "An unknown error occurred"},
    {11285, "LDB_REMOTECALLBACKERR",
     "A server callback error occurred for the database server at 'db.example.test'"},
    {11286, "LDB_REMOTEVERSION",
     "A call to the database server at 'db.example.test' failed, the client engine version does not match the server"},
    {11287, "LDB_REMOTEINVLOGIN",
     "A connection to the database server at 'db.example.test' cannot be established, the login information provided is invalid"},
    {11288, "LDB_REMOTENOTAUTH",
     "The user 'alice' is not authorized to perform this operation with the database '/srv/catalogue' on the database server at 'db.example.test'"},
    {11289, "LDB_REMOTENOTADMIN",
     "The user 'alice' is not authorized to perform administration functions on the database server at 'db.example.test'"},
    {11290, "LDB_REMOTEINVUSER",
     "The user name is either invalid or blank"},
    {11291, "LDB_REMOTENOUSER",
     "The user 'alice' does not exist on the database server at 'db.example.test'"},
    {11292, "LDB_REMOTEDUPUSER",
     "The user 'alice' already exists on the database server at 'db.example.test'"},
    {11293, "LDB_REMOTEINVDB",
     "The database name or directory is either invalid or blank"},
    {11294, "LDB_REMOTENODB",
     "The database '/srv/catalogue' does not exist on the database server at 'db.example.test'"},
    {11295, "LDB_REMOTEDUPDB",
     "The database '/srv/catalogue' already exists on the database server at 'db.example.test'"},
    {11296, "LDB_REMOTEINVDBUSER",
     "The database user name is either invalid or blank"},
    {11297, "LDB_REMOTENODBUSER",
     "The database user 'alice' does not exist for the database '/srv/catalogue' on the database server at 'db.example.test'"},
    {11298, "LDB_REMOTEDUPDBUSER",
     "The database user 'alice' already exists for the database '/srv/catalogue' on the database server at 'db.example.test'"},
    {11299, "LDB_REMOTEINVREQUEST",
     "An invalid or unknown request was made to the database server at 'db.example.test'"},
    {11300, "LDB_IMPORTERROR",
     "An error occurred during the import into the table 'customer.DAT' - near 'FROM'"},
    {11301, "LDB_EXPORTERROR",
     "An error occurred during the export from the table 'customer.DAT' - near 'FROM'"},
    {11949, "LDB_SQLPARSE",
     "SQL error - near 'FROM'"},
    {12035, "LDB_OLDVERSION",
     "The table 'customer.DAT' is not the correct version"},
    {12292, "LDB_SEARCHCOLREQD",
     "Invalid field 'Price' specified for the index 'ByName' in the table 'customer.DAT'"},
    {13060, "LDB_TABLEEXISTS",
     "The table 'customer.DAT' already exists"},
    {15001, "LDB_COMPRESS",
     "Error compressing data"},
    {15002, "LDB_UNCOMPRESS",
     "Error uncompressing data"},
    {15878, "LDB_CANNOTLOADLDDRV",
     "The language driver for the table 'customer.DAT' is not available or installed"},
};

// Raises the code with a different text in each slot, in the order server, user, database, table,
// field, index, extra text, so a message that fills a placeholder from the wrong slot shows the
// wrong word. The caught exception is returned by value and stays usable after the handler ends
// and after later raises.
ELDBEngineError RaiseWithAllTexts(TErrorCode code, int osError) {
  try {
    // The raise picks up the last system error, so it has to be set directly before, with no call
    // in between that could change it.
    plat::SetLastOSError(osError);
    RaiseEngineError(code, "db.example.test", "alice", "/srv/catalogue", "customer.DAT",
                     "Price", "ByName", "near 'FROM'");
  } catch (const ELDBEngineError& error) {
    return error;
  }
  // Reached just when the raise comes back without throwing. ADD_FAILURE is needed because FAIL
  // contains a plain return, which a function with a result cannot use; the exception built below
  // merely satisfies the return type.
  ADD_FAILURE() << "RaiseEngineError returned";
  return ELDBEngineError(code);
}

TEST(EngineErrors, EveryCodeHasItsNameAndFilledMessage) {
  for (const TExpectedError& expected : kExpectedErrors) {
    const auto code = static_cast<TErrorCode>(expected.code);
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(ErrorCodeName(code), expected.name);
    // The 13 matters to the LDB_OSUNKNOWN row, whose text reads "error 13"; the other rows do not
    // show it.
    const ELDBEngineError error = RaiseWithAllTexts(code, 13);
    EXPECT_EQ(error.ErrorCode, code);
    EXPECT_EQ(error.Message,
              "LDB Engine Error # " + std::to_string(expected.code) + " " + expected.message);
    // what() hands out a character pointer, so the texts are compared, not the addresses.
    EXPECT_STREQ(error.what(), error.Message.c_str());
  }
}

TEST(EngineErrors, DuplicateKeyExampleNamesIndexThenTable) {
  try {
    plat::SetLastOSError(0);
    // The table is passed before the index, yet the message names the index first, so swapped
    // placeholders would be noticed here.
    RaiseEngineError(LDB_KEYVIOL, "", "", "", "customer", "", "ByName", "");
    FAIL() << "no exception";
  } catch (const ELDBEngineError& error) {
    EXPECT_EQ(error.Message,
              "LDB Engine Error # 9729 Duplicate key found in the index 'ByName' of the "
              "table 'customer'");
    EXPECT_EQ(error.ErrorCode, 9729);
  }
}

// The engine keeps folders and table files with backslash separators; a
// message names them as the system's own paths, and the exception's context
// keeps the engine's text. Texts that name no path are left alone.
TEST(EngineErrors, MessagesNameFilesAsNativePaths) {
  // Database and Table go in with the engine's separators. Message is the expected wording after
  // the prefix, with the system's separators, and the context must still equal the first two
  // fields.
  struct TCase {
    TErrorCode Code;
    const char* Database;
    const char* Table;
    const char* Extra;
    const char* Message;
  };
  // The rows put a path into the table slot, with and without a second name in the message, and
  // into the database slot. The last row has no separator and must come out unchanged.
  const TCase cases[] = {
      {LDB_OSENOENT, "", "\\tmp\\raw\\db\\nosuch.DAT", "", "Table '/tmp/raw/db/nosuch.DAT' does not exist"},
      {LDB_KEYVIOL, "", "\\srv\\lumora\\catalogue\\KRV_File.DAT", "",
       "Duplicate key found in the index 'ByName' of the table '/srv/lumora/catalogue/KRV_File.DAT'"},
      {LDB_REMOTENODB, "\\srv\\lumora\\catalogue", "", "",
       "The database '/srv/lumora/catalogue' does not exist on the database server at 'db.example.test'"},
      {LDB_OSENOENT, "", "customer.DAT", "", "Table 'customer.DAT' does not exist"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    try {
      RaiseEngineError(c.Code, "db.example.test", "", c.Database, c.Table, "", "ByName", c.Extra);
      FAIL() << "no exception";
    } catch (const ELDBEngineError& error) {
      EXPECT_EQ(error.Message, "LDB Engine Error # " + std::to_string(c.Code) + " " + c.Message);
      // For the first row the message says /tmp/raw/db/nosuch.DAT while ErrorTable keeps
      // \tmp\raw\db\nosuch.DAT. Converting the stored context instead of the text put into the
      // message would fail here.
      EXPECT_EQ(error.ErrorTable, c.Table);
      EXPECT_EQ(error.ErrorDatabase, c.Database);
    }
  }
}

TEST(EngineErrors, ExceptionCarriesItsOwnCopyOfTheContext) {
  const ELDBEngineError error = RaiseWithAllTexts(LDB_KEYVIOL, 28);
  EXPECT_EQ(error.ErrorRemoteServer, "db.example.test");
  EXPECT_EQ(error.ErrorUser, "alice");
  EXPECT_EQ(error.ErrorDatabase, "/srv/catalogue");
  EXPECT_EQ(error.ErrorTable, "customer.DAT");
  EXPECT_EQ(error.ErrorField, "Price");
  EXPECT_EQ(error.ErrorIndex, "ByName");
  EXPECT_EQ(error.ErrorText, "near 'FROM'");
  // Both native error fields take the one system error that was set before the raise.
  EXPECT_EQ(error.NativeError1, 28);
  EXPECT_EQ(error.NativeError2, 28);
  // Reads the shared context, not the exception, so no other raise may come between the one above
  // and this line.
  EXPECT_EQ(GetErrorContextCode(), LDB_KEYVIOL);

  // A later raise overwrites the context but not the earlier exception.
  RaiseWithAllTexts(LDB_EOF, 0);
  EXPECT_EQ(GetErrorContextCode(), LDB_EOF);
  EXPECT_EQ(error.ErrorIndex, "ByName");
}

TEST(EngineErrors, CodesWithoutMessageOrOutsideTheTable) {
  // Codes 0 and 11284 have a name but no wording of their own; 1 and 65535 have neither and give
  // an empty name. All four must fall back to the same general message instead of failing.
  struct Case {
    TErrorCode code;
    const char* name;
  } cases[] = {{0, "LDB_NONE"}, {11284, "LDB_REMOTECALLBACK"}, {1, ""}, {65535, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorCodeName(c.code), c.name);
    // This call returns the bare wording; the exception's Message below adds the prefix and the
    // number, even for a code without a name.
    EXPECT_EQ(GetEngineErrorMessage(c.code), "An unknown error occurred");
    EXPECT_EQ(RaiseWithAllTexts(c.code, 0).Message,
              "LDB Engine Error # " + std::to_string(c.code) + " An unknown error occurred");
  }
}

TEST(EngineErrors, EmptyContextTextLeavesAdjacentApostrophes) {
  try {
    // Without further arguments the texts are empty. The placeholder for the table is then
    // replaced by nothing and its quotes remain, giving "table ''".
    RaiseEngineError(LDB_EOF);
  } catch (const ELDBEngineError& error) {
    EXPECT_EQ(error.Message, "LDB Engine Error # 8706 End of table '' unexpectedly encountered");
  }
}

TEST(EngineErrors, ContextItemsAndLimits) {
  // The checks below read back what SetErrorContext stored, so the lock is held over the whole
  // sequence to keep one context in place from the first call to the last.
  TErrorContextLock lock;
  const std::string longName(300, 'n');
  // After the code come the two native errors, then server, user, database, table, field, index
  // and extra text. The 300-character name goes into the table and the extra text, the two slots
  // that the LDB_INVALIDFILTER message uses.
  SetErrorContext(LDB_INVALIDFILTER, -5, 10054, "s", "u", "d", longName, "f", "i", longName);
  EXPECT_EQ(GetErrorContextItem(ecTable).size(), 255u);
  // Items 7 and 8 are the native errors as decimal text, sign included. Numbers outside the known
  // items, such as 9 and -1, give an empty text and no exception.
  EXPECT_EQ(GetErrorContextItem(7), "-5");
  EXPECT_EQ(GetErrorContextItem(8), "10054");
  EXPECT_EQ(GetErrorContextItem(9), "");
  EXPECT_EQ(GetErrorContextItem(-1), "");
  // 255 + 255 characters of names overflow the message, which is cut at 254.
  const std::string message = GetEngineErrorMessage(LDB_INVALIDFILTER);
  EXPECT_EQ(message.size(), 254u);
  EXPECT_EQ(message.substr(0, 23), "Filter error for the ta");

  ClearErrorContext();
  EXPECT_EQ(GetErrorContextCode(), LDB_NONE);
  // Items 0 to 6 hold texts and must be empty after clearing, while the numeric item 7 reads "0",
  // not an empty text.
  for (int item = 0; item <= 6; ++item) EXPECT_EQ(GetErrorContextItem(item), "");
  EXPECT_EQ(GetErrorContextItem(7), "0");
}

// The SQL layer's exception must stay catchable as the engine's.
static_assert(std::is_base_of_v<EDatabaseError, ELDBEngineError>);
// With the assertion above this makes a handler for std::exception catch ELDBEngineError as well,
// through EDatabaseError.
static_assert(std::is_base_of_v<std::exception, EDatabaseError>);
// The layer above implements these; here they only have to be complete.
static_assert(std::is_abstract_v<IDataQuery> && std::is_abstract_v<IRecordFilter> &&
              std::is_abstract_v<IGroupRowCallbacks>);

TEST(EngineErrors, ExceptionCodeOfAnyException) {
  EXPECT_EQ(GetExceptionErrorCode(std::runtime_error("x")), LDB_OSUNKNOWN);
  // The base class carries no engine code, so a plain EDatabaseError is treated like a foreign
  // exception and gives LDB_OSUNKNOWN. Just an ELDBEngineError gives its own code.
  EXPECT_EQ(GetExceptionErrorCode(EDatabaseError("plain")), LDB_OSUNKNOWN);
  EXPECT_EQ(GetExceptionErrorCode(RaiseWithAllTexts(LDB_EOF, 0)), LDB_EOF);

  // Declared outside the try block so that it keeps the exception alive after the handler has
  // ended.
  std::exception_ptr engine;
  try {
    RaiseTableError(LDB_TABLEOPEN, "/db", "items");
  } catch (...) {
    engine = std::current_exception();
  }
  EXPECT_EQ(GetExceptionErrorCode(engine), LDB_TABLEOPEN);
  // An int is not derived from std::exception, so the lookup has to cope with thrown values of
  // other types too.
  EXPECT_EQ(GetExceptionErrorCode(std::make_exception_ptr(42)), LDB_OSUNKNOWN);
  // Rethrowing a null exception_ptr is undefined behaviour, so the function must give its fallback
  // code without trying that.
  EXPECT_EQ(GetExceptionErrorCode(std::exception_ptr()), LDB_OSUNKNOWN);
}

// Threads raising at the same time must each get an exception whose texts
// belong to their own raise.
TEST(EngineErrors, ConcurrentRaisesDoNotMixTexts) {
  constexpr int kThreads = 4;
  constexpr int kRaises = 500;
  // One counter for each thread, allocated before the first thread starts. A thread writes to its
  // own element and the vector does not grow, so the counting needs no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running; mismatches is
    // captured by reference and outlives them through the join below.
    threads.emplace_back([t, &mismatches] {
      const std::string table = "table" + std::to_string(t);
      const std::string index = "index" + std::to_string(t);
      for (int i = 0; i < kRaises; ++i) {
        try {
          RaiseEngineError(LDB_KEYVIOL, "", "", "", table, "", index, "");
        } catch (const ELDBEngineError& error) {
          // The fields and the finished message are checked apart, since either could hold another
          // thread's names. Thread 2 must find "'index2' of the table 'table2'" in its message.
          if (error.ErrorTable != table || error.ErrorIndex != index ||
              error.Message.find("'" + index + "' of the table '" + table + "'") ==
                  std::string::npos)
            ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // The counters may be read just after all threads have ended. The expectations therefore run
  // here on the main thread, not inside the workers.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0);
}

}  // namespace
}  // namespace ldb
