// The engine exception, the session list, database names and the
// parameter routines of the query component.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/services/engine_exception.h"
#include "engine/sql/sql_params.h"

namespace ldb {
namespace {

// The arguments after the code are server, user, database, table, field, index and free text, and
// each must land in its own member. The message must open with the numeric code and go on with
// some text.
TEST(EngineException, CarriesCodeContextAndMessage) {
  try {
    RaiseEngineError(LDB_KEYVIOL, "server", "user", "C:\\db", "orders", "id", "pk", "extra");
    FAIL() << "no raise";
  } catch (const ELDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode, 9729);
    EXPECT_EQ(e.ErrorRemoteServer, "server");
    EXPECT_EQ(e.ErrorUser, "user");
    EXPECT_EQ(e.ErrorDatabase, "C:\\db");
    EXPECT_EQ(e.ErrorTable, "orders");
    EXPECT_EQ(e.ErrorField, "id");
    EXPECT_EQ(e.ErrorIndex, "pk");
    EXPECT_EQ(e.ErrorText, "extra");
    EXPECT_EQ(e.Message.rfind("LDB Engine Error # 9729 ", 0), 0u) << e.Message;
    EXPECT_GT(e.Message.size(), std::strlen("LDB Engine Error # 9729 "));
    EXPECT_STREQ(e.what(), e.Message.c_str());
    EXPECT_EQ(GetExceptionErrorCode(e), LDB_KEYVIOL);
  }
}

// For this code the free text is part of the message itself, after "SQL error - ", so the parser's
// wording reaches the user.
TEST(EngineException, SqlErrorsReadAsSqlError) {
  try {
    RaiseEngineError(LDB_SQLPARSE, {}, {}, {}, {}, {}, {}, "FROM keyword expected, instead found 'x'");
  } catch (const ELDBEngineError& e) {
    EXPECT_EQ(e.Message, "LDB Engine Error # 11949 SQL error - FROM keyword expected, instead found 'x'");
  }
}

// Only the engine's own exception carries a code; others, EDatabaseError included, map to the one
// fallback.
TEST(EngineException, OtherExceptionsAreUnknownOsErrors) {
  EXPECT_EQ(GetExceptionErrorCode(std::runtime_error("x")), LDB_OSUNKNOWN);
  EXPECT_EQ(GetExceptionErrorCode(EDatabaseError("Session name x is not valid.")), LDB_OSUNKNOWN);
}

TParam TextParam(TFieldType type, std::size_t length) {
  TParam p;
  p.DataType = type;
  p.IsNull = false;
  p.Value = std::string(length, 'x');
  return p;
}

// At 250 characters the value itself is copied, taking 251 bytes with its closing zero. One
// character more and the parameter turns into a memo sent by reference, whose size no longer
// depends on the text.
TEST(ParamRoutines, StringsUpTo250CharactersTravelByValue) {
  const TParam at = TextParam(ftString, 250);
  EXPECT_EQ(ParamFieldType(at), kFieldString);
  EXPECT_EQ(ParamDataSize(at), 251);
  // The filler is not zero, so the text compares equal only if CopyParamValue writes the closing
  // zero itself.
  std::vector<std::uint8_t> buffer(ParamDataSize(at), 0xEE);
  CopyParamValue(at, buffer.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), at.Value);

  const TParam over = TextParam(ftString, 251);
  EXPECT_EQ(ParamFieldType(over), kFieldBlob);
  EXPECT_EQ(ParamFieldSubtype(over), kSubtypeMemo);
  EXPECT_EQ(ParamDataSize(over), kBlobReferenceSize);
}

// A long ftFixedChar travels as a reference but keeps the string type.
TEST(ParamRoutines, LongFixedCharKeepsTheStringType) {
  const TParam fixed = TextParam(ftFixedChar, 300);
  EXPECT_EQ(ParamFieldType(fixed), kFieldString);
  EXPECT_EQ(ParamDataSize(fixed), kBlobReferenceSize);
}

// The reference holds the whole 64-bit address, so the bytes read back are
// the parameter's own, wherever they lie.
TEST(ParamRoutines, BlobReferencesCarryFullAddresses) {
  for (TFieldType type : {ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary}) {
    TParam blob = TextParam(type, 5);
    // The explicit length keeps the zero byte inside the value; the reference must report 5, not
    // stop at 2.
    blob.Value = std::string("ab\0cd", 5);
    EXPECT_EQ(ParamFieldType(blob), kFieldBlob) << int(type);
    std::vector<std::uint8_t> buffer(ParamDataSize(blob));
    CopyParamValue(blob, buffer.data());
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    ReadBlobReference(buffer.data(), length, data);
    EXPECT_EQ(length, 5u);
    // The addresses are equal, so nothing was copied: the parameter must outlive any buffer that
    // refers to it.
    EXPECT_EQ(static_cast<const void*>(data), static_cast<const void*>(blob.Value.data()));
  }
}

TEST(ParamRoutines, FixedTypesFollowTheFieldTypeTable) {
  struct TCase {
    TFieldType Type;
    std::uint8_t Engine;
    std::uint8_t Subtype;
    std::int32_t Size;
  };
  // Currency and autoincrement share the engine type of float and integer and are told apart by
  // subtype alone. An unknown type yields zero throughout.
  const TCase cases[] = {
      {ftSmallint, kFieldSmallint, 0, 2}, {ftInteger, kFieldInteger, 0, 4},  {ftWord, kFieldWord, 0, 2},
      {ftBoolean, kFieldBoolean, 0, 2},   {ftFloat, kFieldFloat, 0, 8},      {ftCurrency, kFieldFloat, 21, 8},
      {ftDate, kFieldDate, 0, 4},         {ftTime, kFieldTime, 0, 4},        {ftDateTime, kFieldTimestamp, 0, 8},
      {ftAutoInc, kFieldInteger, 29, 4},  {ftLargeint, kFieldLargeint, 0, 8}, {ftUnknown, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    TParam p;
    p.DataType = c.Type;
    p.IsNull = false;
    p.Value = std::string(static_cast<std::size_t>(c.Size), '\x01');
    EXPECT_EQ(ParamFieldType(p), c.Engine) << int(c.Type);
    EXPECT_EQ(ParamFieldSubtype(p), c.Subtype) << int(c.Type);
    EXPECT_EQ(ParamDataSize(p), c.Size) << int(c.Type);
  }
}

// A "?" token takes a copy of BLOB bytes; a memo copy ends in a zero byte
// even when the sender's bytes do not.
TEST(ParamRoutines, TokensCopyBlobsAndTerminateMemos) {
  TParam memo = TextParam(ftMemo, 0);
  memo.Value = "memo text";
  // The first byte tells whether a value is present, 1 for yes and 0 for NULL; the value or
  // reference starts at the second.
  std::vector<std::uint8_t> data(1 + kBlobReferenceSize);
  data[0] = 1;
  CopyParamValue(memo, data.data() + 1);
  TExpTokenPtr token = MakeExpToken();
  AssignParamToken(*token, kFieldBlob, kSubtypeMemo, kBlobReferenceSize, 0, data.data());
  memo.Value.assign("XXXXXXXXX");  // the token holds its own copy
  // Nine characters and the added zero make 10; the binary BLOB below gains no such byte and stays
  // at 3.
  EXPECT_EQ(token->Size, 10);
  EXPECT_STREQ(token->ValueText(), "memo text");
  EXPECT_FALSE(token->IsNull);

  TParam blob = TextParam(ftBlob, 0);
  blob.Value = std::string("\x00\x01\x02", 3);
  CopyParamValue(blob, data.data() + 1);
  AssignParamToken(*token, kFieldBlob, kSubtypeBinary, kBlobReferenceSize, 0, data.data());
  EXPECT_EQ(token->Size, 3);
  EXPECT_EQ(std::memcmp(token->Value(), "\x00\x01\x02", 3), 0);

  // A string value that fills its whole width still reads as a terminated text.
  std::vector<std::uint8_t> fixed = {1, 'a', 'b', 'c', 'd'};
  AssignParamToken(*token, kFieldString, 0, 4, 0, fixed.data());
  EXPECT_STREQ(token->ValueText(), "abcd");
  // With the flag cleared the token must become NULL although the characters are still in the
  // buffer and the token held "abcd" before.
  fixed[0] = 0;
  AssignParamToken(*token, kFieldString, 0, 4, 0, fixed.data());
  EXPECT_TRUE(token->IsNull);
}

// Names come back in the order of their markers, without the colon or enclosing quotes, so the
// first name belongs to the first question mark.
TEST(ParamNames, MarkersOutsideQuotedTextBecomeQuestionMarks) {
  struct TCase {
    const char* Text;
    const char* Replaced;
    std::vector<std::string> Names;
  };
  // Text in quotes, brackets or comments is left untouched, and an unclosed quote or bracket
  // shields everything to the end. Outside them a doubled colon becomes a single one and yields no
  // name, so 12::30 turns into 12:30, while a colon with no name right after it stays as it is.
  const std::vector<TCase> cases = {
      {"SELECT * FROM t WHERE a = :a AND b=:b_2", "SELECT * FROM t WHERE a = ? AND b=?", {"a", "b_2"}},
      {"SELECT ':a', \":b\", [:c] FROM t WHERE d = :d", "SELECT ':a', \":b\", [:c] FROM t WHERE d = ?", {"d"}},
      {"WHERE a = 'it''s :x' AND b = :y", "WHERE a = 'it''s :x' AND b = ?", {"y"}},
      {"WHERE a = \"say \"\":x\"\"\" AND b = :y", "WHERE a = \"say \"\":x\"\"\" AND b = ?", {"y"}},
      {"WHERE t = '12::30' AND u = :u", "WHERE t = '12::30' AND u = ?", {"u"}},
      {"WHERE t = 12::30", "WHERE t = 12:30", {}},
      {"/* :no */ WHERE a = :\"two words\"", "/* :no */ WHERE a = ?", {"two words"}},
      {"WHERE a = : b AND c = :", "WHERE a = : b AND c = :", {}},
      {"WHERE a = 'open :x", "WHERE a = 'open :x", {}},
      {"WHERE a = [open :x", "WHERE a = [open :x", {}},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(ReplaceParamNames(c.Text, names), c.Replaced) << c.Text;
    EXPECT_EQ(names, c.Names) << c.Text;
  }
}

}  // namespace
}  // namespace ldb
