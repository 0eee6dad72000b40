// Table information asked of a closed cursor comes from the data file's
// header, the encrypted texts unscrambled; an open cursor asks the table.
#include "tests/engine/cursor/cursor_test_support.h"

namespace ldb::cursortest {
namespace {

TEST_F(TCursorFixture, ClosedCursorReadsDescriptionAndPasswordFromTheHeader) {
  struct TCase {
    const char* Name;
    bool Encrypted;
    const char* Description;
    const char* Password;
  };
  const TCase cases[] = {{"Plain", false, "Orders of the year", "Unused"},
                         {"Locked.dat", true, "Payroll", "Secret"},
                         {"Empty", true, "", "x"}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TTableDefinition def = TestDefinition();
    def.Encrypted = k.Encrypted;
    def.Description = k.Description;
    def.Password = k.Password;
    CreateTable(k.Name, def);
    TDataCursor c(*Directory);
    c.SetTableName(k.Name);
    EXPECT_EQ(c.Maintenance().IsEncrypted(), k.Encrypted);
    EXPECT_EQ(c.Maintenance().GetDescription(), k.Description);
    // Not encrypted: no password, whatever the header holds.
    EXPECT_EQ(c.Maintenance().GetPassword(), k.Encrypted ? k.Password : "");
    Session->AddPassword(k.Password);
    c.Open();
    EXPECT_EQ(c.Maintenance().IsEncrypted(), k.Encrypted);
    EXPECT_EQ(c.Maintenance().GetDescription(), k.Description);
    EXPECT_EQ(c.Maintenance().GetPassword(), k.Encrypted ? k.Password : "");
  }
  TDataCursor missing(*Directory);
  missing.SetTableName("Nowhere");
  EXPECT_EQ(CodeOf([&] { missing.Maintenance().GetDescription(); }), LDB_OSENOENT);
}

}  // namespace
}  // namespace ldb::cursortest
