/*
 * Sets up a session, a database and a group of table and query components, then opens, upgrades,
 * configures and closes a catalogue through them. The constructor activates the session; the
 * component definitions follow at once or on first use, and must be in place before a catalogue is
 * opened. loaddatabase then connects to the folder, closes what was open, checks versions, opens
 * the tables and reads the settings into CurrentDB. TablesOpen is the shared state: OpenAll and
 * CloseAll set it, and the settings and refresh routines test it. Read-only mode is kept both in
 * CurrentDB and on the tables themselves.
 */
#include "catalogue/data_module.h"

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "catalogue/catalogue_schema.h"
#include "catalogue/routines.h"
#include "catalogue/stored_paths.h"
#include "engine/components/component_errors.h"
#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"
#include "engine/services/value_texts.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"

namespace catalogue {

using ldb::TLDBQuery;
using ldb::TLDBTable;
using ldb::TVariant;
using plat::MsgAnswer;
using plat::MsgKind;

namespace {

// Shown when the version checks or the table opening throw, after the connection itself has
// succeeded; a failed connection gives kLoadRestoreMessage instead.
constexpr const char* kLoadRepairMessage =
    "Korvia encountered an error while trying to load your database files.  Do you want Korvia to attempt to repair "
    "your database?  Otherwise you will may need to restore your database from back up.  See the help file for more "
    "information.";
constexpr const char* kLoadRestoreMessage =
    "Korvia encountered an error while trying to load your database files.  You may need to restore your database "
    "from back up.  See the help file for more information";
constexpr const char* kUpgradeQuestion =
    "Your database needs to upgraded to the current format.  Do you want Korvia to do this now?";
constexpr const char* kUpgradeFailed = "An error was encountered upgrading your database!";
constexpr const char* kLoadSettingsFailed = "An error was encountered loading your database settings!";
constexpr const char* kSaveSettingsFailed = "An error was encountered saving your database settings!";
// Days from 30 December 1899 below which a creation date counts as unset.
constexpr double kEarliestCreateDate = 10000;


// Gives the data sources, the controls and the cursor back however an
// opening ends.
class DataSourcesGuard {
 public:
  explicit DataSourcesGuard(TdmVekData& module) : module_(module) { module_.EnableDatasources(false); }
  // A destructor must not let an exception out, least of all while another one is unwinding
  // loaddatabase, so a failure to enable the controls ends here.
  ~DataSourcesGuard() {
    try {
      module_.EnableDatasources(true);
    } catch (...) {
    }
  }
  DataSourcesGuard(const DataSourcesGuard&) = delete;
  DataSourcesGuard& operator=(const DataSourcesGuard&) = delete;

 private:
  TdmVekData& module_;
};

}  // namespace

// The whole part counts days and the fraction is the share of the day gone by: 18:00:00 is 64800
// seconds, and 64800 / 86400 adds 0.75. Fractions of a second are dropped.
ldb::TDateTime NowDateTime() {
  const plat::LocalDateTime now = plat::LocalNow();
  const double seconds = double((now.hour * 60 + now.minute) * 60 + now.second);
  return ldb::EncodeDate(now.year, now.month, now.day) + seconds / 86400.0;
}

// ---- construction ----------------------------------------------------------------------------

TdmVekData::TdmVekData(plat::UserPrompts& prompts, CatalogueHost& host, const std::string& sessionName,
                       ComponentSetup setup)
    : tblfiles(this), tblPath(this), tblLinks(this), tblKeywords(this), tblGroups(this), tblDBInfo(this),
      tblDefaultKeywords(this), tblCurrentKeywords(this), tblThumbs(this), sqlSearch(this), sqlNOTSearch(this),
      sqlDefaultKeywords(this), sqlDuplicateFiles(this), sqlDuplicateList(this), SQLAction(this),
      prompts_(prompts), host_(host) {
  // The session gets its name and settings before it is activated, and dbKorvia then joins it by
  // that same name. A module running beside another therefore needs its own session name.
  KorviaSession.SetSessionName(sessionName);
  KorviaSession.KeepConnections = false;
  KorviaSession.SetLockRetryCount(0);
  KorviaSession.SetLockWaitTime(0);
  KorviaSession.SetProgressSteps(20);
  if (KorviaSession.PrivateDir().empty()) KorviaSession.SetPrivateDir(plat::TempFolder());
  // Every password question is answered "no".
  KorviaSession.OnPassword = [](ldb::TLDBSession&, bool& continueOpen) { continueOpen = false; };
  KorviaSession.SetActive(true);
  dbKorvia.SetSessionName(sessionName);
  dbKorvia.SetDatabaseName(kDatabaseName);
  if (setup == ComponentSetup::kAtOnce) DefineComponents();
}

// CloseAll also deletes the in-memory tables, so it runs while the database and session members
// still exist. Nothing may throw out of here.
TdmVekData::~TdmVekData() {
  try {
    CloseAll();
    dbKorvia.Close();
  } catch (...) {
  }
}

std::vector<TLDBTable*> TdmVekData::Tables() {
  return {&tblfiles, &tblPath, &tblLinks, &tblKeywords, &tblGroups, &tblDBInfo, &tblDefaultKeywords,
          &tblCurrentKeywords, &tblThumbs};
}

std::vector<TLDBQuery*> TdmVekData::Queries() {
  return {&sqlSearch, &sqlNOTSearch, &sqlDefaultKeywords, &sqlDuplicateFiles, &sqlDuplicateList, &SQLAction};
}

// The component name must be one that FindTableSchema knows, because its result is dereferenced
// without a test. The schema also decides the database: in-memory tables go to kMemoryDatabase,
// and that name is how OpenAll and CloseAll later recognise them.
void TdmVekData::DefineTable(TLDBTable& table, const std::string& component) {
  const TableSchema& s = *FindTableSchema(component);
  table.SetSessionName(KorviaSession.SessionName());
  table.SetDatabaseName(s.InMemory ? kMemoryDatabase : kDatabaseName);
  table.SetTableName(s.File);
  table.AutoCalcFields = false;
  table.StoreDefs = true;
  table.FieldDefs = s.Fields;
  table.IndexDefs = s.Indexes;
  table.TextIndexFields = s.TextIndexFields;
  table.UserMajorVersion = kCatalogueUserMajorVersion;
  // An empty entry in the schema leaves the table's index setting untouched.
  if (!s.IndexFieldNames.empty()) table.SetIndexFieldNames(s.IndexFieldNames);
  if (!s.IndexName.empty()) table.SetIndexName(s.IndexName);
  if (s.InMemory) table.SetExclusive(true);
  // Persistent field objects in table order, so that lookups follow them and
  // value lists (AppendRecord) meet the table's own columns first.
  for (const ldb::TFieldDef& f : s.Fields) table.AddField(f.Name, f.DataType, f.Size);
}

void TdmVekData::DefineQuery(TLDBQuery& query, const std::string& sql) {
  query.SetSessionName(KorviaSession.SessionName());
  query.SetDatabaseName(kDatabaseName);
  query.AutoCalcFields = false;
  // Queries defined with an empty text get their SQL later, from the code that runs them.
  if (!sql.empty()) query.SetSQLText(sql);
}

// Has its own flag because it may run alone before DefineComponents, which calls it again; without
// the flag the fields would be added to tblfiles twice.
void TdmVekData::DefineFilesTable() {
  if (filesTableDefined_) return;
  filesTableDefined_ = true;
  DefineTable(tblfiles, "tblfiles");
  // A lookup field only names its source table: tblPath need not be defined yet.
  tblfiles.AddLookupField("Path", ldb::ftString, 250, tblPath, "PathID", "PathID", "Path", true);
  tblfiles.AddLookupField("VolumeName", ldb::ftString, 30, tblPath, "PathID", "PathID", "VolumeName", true);
  tblfiles.AddLookupField("DriveDisplayName", ldb::ftString, 30, tblPath, "PathID", "PathID", "DriveDisplayName",
                          true);
}

void TdmVekData::DefineComponents() {
  if (componentsDefined_) return;
  componentsDefined_ = true;
  DefineFilesTable();
  DefineTable(tblPath, "tblPath");
  DefineTable(tblLinks, "tblLinks");
  DefineTable(tblKeywords, "tblKeywords");
  DefineTable(tblGroups, "tblGroups");
  DefineTable(tblDBInfo, "tblDBInfo");
  DefineTable(tblDefaultKeywords, "tblDefaultKeywords");
  DefineTable(tblCurrentKeywords, "tblCurrentKeywords");
  DefineTable(tblThumbs, "tblThumbs");
  // MasterFields without a source: no range.
  tblLinks.SetMasterFields("FileID");
  tblCurrentKeywords.SetMasterFields("FileID");

  using ldb::ftInteger;
  using ldb::ftString;
  tblKeywords.AddLookupField("KeywordGroup", ftString, 100, tblGroups, "KeywordGroupID", "GroupID", "GroupName",
                             true);
  // These three tables hold only a KeywordID. Both lookups go through tblKeywords, one for the
  // keyword's name and one for its group ID; the group's name is a further step, from tblKeywords
  // to tblGroups.
  for (TLDBTable* links : {&tblLinks, &tblDefaultKeywords, &tblCurrentKeywords}) {
    links->AddLookupField("Keyword", ftString, 100, tblKeywords, "KeywordID", "KeywordID", "KeywordName");
    links->AddLookupField("KeywordGroupID", ftInteger, 0, tblKeywords, "KeywordID", "KeywordID", "KeywordGroupID");
  }

  DefineQuery(sqlSearch, "Select * from KRV_File");
  sqlSearch.RequestLive = true;
  sqlSearch.AddLookupField("Path", ftString, 250, tblPath, "PathID", "PathID", "Path");
  DefineQuery(sqlNOTSearch, "Select * from KRV_File");
  sqlNOTSearch.RequestLive = true;
  DefineQuery(sqlDefaultKeywords, "");
  sqlDefaultKeywords.AddLookupField("KeywordName", ftString, 100, tblKeywords, "KeywordID", "KeywordID",
                                    "KeywordName");
  DefineQuery(sqlDuplicateFiles, "Select * from KRV_File");
  DefineQuery(sqlDuplicateList, "");
  sqlDuplicateList.AutoCalcFields = true;
  DefineQuery(SQLAction, "");

  dscFiles.SetDataSet(&tblfiles);
  dscLinks.SetDataSet(&tblLinks);
  dscKeywords.SetDataSet(&tblKeywords);
  dscPath.SetDataSet(&tblPath);
  dscdbinfo.SetDataSet(&tblDBInfo);
  dscGroups.SetDataSet(&tblGroups);
  dscDefaultKeywords.SetDataSet(&tblDefaultKeywords);
  dscSearch.SetDataSet(&sqlSearch);
  // Makes tblDefaultKeywords a detail of tblPath: it shows the rows whose PathID equals that of
  // the current folder record, so moving tblPath changes what it holds.
  tblDefaultKeywords.SetMasterSource(&dscPath);
  tblDefaultKeywords.SetMasterFields("PathID");
}

void TdmVekData::Warn(const std::string& text) {
  prompts_.MessageBox(MsgKind::kWarning, text, plat::kButtonOk);
}

void TdmVekData::Inform(const std::string& text) {
  prompts_.MessageBox(MsgKind::kInformation, text, plat::kButtonOk);
}

std::string TdmVekData::NativePath(const std::string& storedPath) { return StoredPathToFileSystem(storedPath); }

// ---- opening -----------------------------------------------------------------------------------

bool TdmVekData::DatabaseExistsInDirectory(const std::string& folder) {
  // With an error code the test answers false instead of throwing, so a folder that cannot be read
  // counts as having no catalogue. The files table alone is tested; other missing tables come to
  // light when they are opened.
  std::error_code ec;
  return std::filesystem::is_regular_file(NativePath(AddSlash(folder) + "krv_file.dat"), ec);
}

bool TdmVekData::loaddatabase(const std::string& folderIn) {
  const std::string folder = AddSlash(folderIn);
  if (folder.empty() || !DatabaseExistsInDirectory(folder)) return false;
  // Made after the early return, so a folder without a catalogue leaves the controls and the
  // cursor untouched. Every later return or exception passes through the guard.
  DataSourcesGuard guard(*this);
  try {
    KorviaSession.DeleteAllPasswords();
    KorviaSession.AddPassword(DatabasePassword);
    CurrentDB.DBPassword = DatabasePassword;
    const std::string native = NativePath(folder);
    // Not needed for the opening itself, so the opening goes on; but the
    // user learns that relative names no longer start in the catalogue.
    if (!plat::SetCurrentDirectory(native))
      prompts_.MessageBox(MsgKind::kWarning, "Could not make " + folder + " the current folder.", plat::kButtonOk);
    // The connection is dropped before the directory changes, so that the database connects afresh
    // to the new folder.
    dbKorvia.SetConnected(false);
    KorviaSession.SetStrictChangeDetection(true);
    dbKorvia.SetDirectory(native);
    dbKorvia.SetConnected(true);
  } catch (const std::exception&) {
    prompts_.MessageBox(MsgKind::kWarning, kLoadRestoreMessage, plat::kButtonOk);
    return false;
  }
  try {
    // Ends the previous catalogue's use of the tables before any version is read or upgraded. It
    // also clears TablesOpen, so every failure from here on leaves the module marked as closed.
    CloseAll();
    const bool hasFiles = DatabaseExistsInDirectory(folder);
    // The first character of the version text decides: "2.1" leads to the upgrade question, "3.1"
    // does not. The test for an empty text must come first, as it protects the [0].
    if (hasFiles && !tblfiles.GetTableVersion().empty() && tblfiles.GetTableVersion()[0] == '2') {
      if (!UpgradeAllTables()) return false;
    }
    // Catalogues of an older application version cannot be brought up to date here.
    if (hasFiles && tblfiles.GetUserMajorVersion() < kCatalogueUserMajorVersion) return false;
    // Clears a read-only state left by the previous catalogue. The tables are closed at this
    // point, so none has to be reopened; LoadDBSettings decides on the new state afterwards.
    SetAllTablesReadOnly(false);
    OpenAll();
  } catch (const std::exception&) {
    prompts_.MessageBox(MsgKind::kWarning, kLoadRepairMessage, plat::kButtonYes | plat::kButtonNo);
    return false;
  }
  // OpenAll keeps its exceptions to itself, so this flag is the one sign that a table failed to
  // open.
  if (!TablesOpen) return false;
  LoadDBSettings();
  // Set last, so after a failed attempt DBFolder still names the folder loaded before, although
  // DBPassword has already been replaced.
  CurrentDB.DBFolder = folder;
  return true;
}

// Answers false both when the user declines and when one of the four required tables fails. Tables
// upgraded before such a failure stay upgraded, since nothing is rolled back.
bool TdmVekData::UpgradeAllTables() {
  if (prompts_.MessageBox(MsgKind::kConfirmation, kUpgradeQuestion, plat::kButtonYes | plat::kButtonNo) !=
      MsgAnswer::kYes)
    return false;
  try {
    for (TLDBTable* t : {&tblfiles, &tblPath, &tblLinks, &tblKeywords}) t->UpgradeTable();
  } catch (const std::exception&) {
    Inform(kUpgradeFailed);
    return false;
  }
  // Optional tables: a missing one does not stop the upgrade.
  for (TLDBTable* t : {&tblGroups, &tblDBInfo, &tblDefaultKeywords}) {
    try {
      t->UpgradeTable();
    } catch (const std::exception&) {
    }
  }
  return true;
}

// Stops at the first table that will not open and reports it through TablesOpen alone. Tables
// opened before it stay open until CloseAll.
void TdmVekData::OpenAll() {
  try {
    for (TLDBTable* t : Tables()) {
      // An in-memory table has no file to open, so it is created first. A failed creation is
      // passed over, and the Open that follows shows whether the table can be used.
      if (base::SameTextIgnoringCase(t->DatabaseName(), kMemoryDatabase)) {
        try {
          t->CreateTable();
        } catch (const std::exception&) {
        }
      }
      t->Open();
    }
  } catch (const std::exception&) {
    TablesOpen = false;
    return;
  }
  try {
    tblCurrentKeywords.Refresh();
  } catch (const std::exception&) {
  }
  TablesOpen = true;
}

// Queries are closed before the tables they may read from. Each component has its own try, so one
// failure makes the answer false but does not keep the rest open.
bool TdmVekData::CloseAll() {
  TablesOpen = false;
  bool ok = true;
  for (TLDBQuery* q : Queries()) {
    try {
      q->Close();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  for (TLDBTable* t : Tables()) {
    try {
      t->Close();
      // Deleting the in-memory tables lets the next OpenAll create them empty, so no rows carry
      // over from one catalogue to the next. A failed deletion does not change the answer.
      if (base::SameTextIgnoringCase(t->DatabaseName(), kMemoryDatabase) && t->TableExists()) {
        try {
          t->DeleteTable();
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
      ok = false;
    }
  }
  return ok;
}

// Expects tblDBInfo to be open. Values are assigned one by one, so an error part of the way leaves
// the earlier ones in CurrentDB.
void TdmVekData::LoadDBSettings() {
  try {
    tblDBInfo.First();
    CurrentDB.DBName = tblDBInfo.FieldByName("DBName").AsString();
    CurrentDB.DBDescription = tblDBInfo.FieldByName("DBDescription").AsString();
    CurrentDB.DBOwner = tblDBInfo.FieldByName("Owner").AsString();
    CurrentDB.DBReadOnlyPassword = tblDBInfo.FieldByName("DBRecord").AsString();
    // Tables that are already read-only settle the matter. Otherwise a real password makes the
    // catalogue read-only, while kNoReadOnlyPassword or an empty text makes it writable and is
    // held in memory as empty.
    if (tblfiles.ReadOnly()) {
      CurrentDB.DBReadOnly = true;
    } else if (!CurrentDB.DBReadOnlyPassword.empty() && CurrentDB.DBReadOnlyPassword != kNoReadOnlyPassword) {
      SetDBReadOnly(true);
    } else {
      CurrentDB.DBReadOnlyPassword.clear();
      SetDBReadOnly(false);
    }
    CurrentDB.DBUseGroups = tblDBInfo.FieldByName("UseGroups").AsBoolean();
    // The conversion to an integer cuts off the time of day: 45000.75 becomes 45000.
    const double today = double(std::int64_t(NowDateTime()));
    try {
      const ldb::TField& created = tblDBInfo.FieldByName("CreateDate");
      // A null date becomes 0, which lies below kEarliestCreateDate, so null and implausibly early
      // dates both end as today.
      const double value = created.IsNull() ? 0 : created.AsDateTime();
      CurrentDB.DBCreateDate = value < kEarliestCreateDate ? today : value;
    } catch (const std::exception&) {
      CurrentDB.DBCreateDate = today;
    }
    try {
      CurrentDB.DBLastOpenDate = tblDBInfo.FieldByName("LastOpenDate").AsDateTime();
    } catch (const std::exception&) {
      CurrentDB.DBLastOpenDate = today;
    }
  } catch (const std::exception&) {
    if (TablesOpen) Warn(kLoadSettingsFailed);
  }
}

// Saves in two steps. The first stores the password, record count and opening time even when
// CurrentDB is read-only; the second stores the descriptive settings and is skipped then.
void TdmVekData::SaveDBSettings() {
  if (!TablesOpen) return;
  try {
    try {
      tblDBInfo.First();
      tblDBInfo.Edit();
      // An empty password is stored as kNoReadOnlyPassword, the reverse of what LoadDBSettings
      // does on reading.
      tblDBInfo.FieldByName("DBRecord").SetAsString(
          CurrentDB.DBReadOnlyPassword.empty() ? kNoReadOnlyPassword : CurrentDB.DBReadOnlyPassword);
      try {
        tblDBInfo.FieldByName("ExtraInteger").SetAsInteger(tblfiles.RecordCount());
        tblDBInfo.FieldByName("LastOpenDate").SetAsDateTime(NowDateTime());
      } catch (const std::exception&) {
      }
      tblDBInfo.FieldByName("UseGroups").SetAsBoolean(CurrentDB.DBUseGroups);
      tblDBInfo.Post();
    } catch (const std::exception&) {
      // Abandons the unfinished edit, so the second step starts from a record in browse state.
      if (tblDBInfo.State() != ldb::dsBrowse && tblDBInfo.Active()) tblDBInfo.Cancel();
    }
    if (!CurrentDB.DBReadOnly) {
      tblDBInfo.Edit();
      tblDBInfo.FieldByName("DBName").SetAsString(CurrentDB.DBName);
      tblDBInfo.FieldByName("DBDescription").SetAsString(CurrentDB.DBDescription);
      tblDBInfo.FieldByName("Owner").SetAsString(CurrentDB.DBOwner);
      tblDBInfo.FieldByName("UseGroups").SetAsBoolean(CurrentDB.DBUseGroups);
      try {
        tblDBInfo.FieldByName("CreateDate").SetAsDateTime(CurrentDB.DBCreateDate);
      } catch (const std::exception&) {
      }
      tblDBInfo.Post();
    }
  } catch (const std::exception&) {
    if (tblDBInfo.Active() && tblDBInfo.State() != ldb::dsBrowse) tblDBInfo.Cancel();
    // The user is warned only if tblfiles can be modified; otherwise the failure passes silently.
    if (tblfiles.CanModify()) Warn(kSaveSettingsFailed);
  }
}

void TdmVekData::SetDBReadOnly(bool value) {
  CurrentDB.DBReadOnly = value;
  // tblfiles stands for the whole group here: if it already has the wanted mode, no table is
  // closed and reopened.
  if (value != tblfiles.ReadOnly()) SetAllTablesReadOnly(value);
}

// The mode is changed while the table is closed. If the change fails, a table that was open is
// opened again before the exception goes on to the caller.
void TdmVekData::SetTableReadOnly(TLDBTable& table, bool value) {
  if (table.ReadOnly() == value) return;
  const bool wasOpen = table.Active();
  table.Close();
  try {
    table.SetReadOnly(value);
  } catch (...) {
    if (wasOpen) table.Open();
    throw;
  }
  if (wasOpen) table.Open();
}

void TdmVekData::SetAllTablesReadOnly(bool value) {
  // tblDBInfo is left out, so it stays open on its record while LoadDBSettings switches the
  // others, and SaveDBSettings can still write to it in a read-only catalogue.
  for (TLDBTable* t : {&tblKeywords, &tblfiles, &tblPath, &tblLinks, &tblGroups, &tblDefaultKeywords, &tblThumbs})
    SetTableReadOnly(*t, value);
}

// The busy cursor shows while the controls are disabled, hence the negation. Calls should come in
// pairs, as DataSourcesGuard makes them.
void TdmVekData::EnableDatasources(bool enable) {
  prompts_.SetBusyCursor(!enable);
  for (TLDBTable* t : {&tblLinks, &tblfiles, &tblDefaultKeywords, &tblPath, &tblKeywords, &tblDBInfo, &tblGroups,
                       &tblThumbs}) {
    if (enable) t->EnableControls();
    else t->DisableControls();
  }
  try {
    if (enable) sqlSearch.EnableControls();
    else sqlSearch.DisableControls();
  } catch (const std::exception&) {
  }
}

void TdmVekData::updatedatabase(bool refreshFiles, bool refreshSearch) {
  if (!TablesOpen) return;
  if (refreshFiles) tblfiles.Refresh();
  if (refreshSearch && sqlSearch.Active()) {
    // Closing and opening runs the query again, so changed records are picked up. A search that is
    // not active stays closed.
    sqlSearch.Close();
    sqlSearch.Open();
  }
}

// Works on the current tblfiles record, whose Path is looked up in tblPath. The result keeps the
// stored folder form and must go through NativePath before it is used on the file system.
std::string TdmVekData::tblfilesfullname() {
  return AddSlash(tblfiles.FieldByName("Path").AsString()) + tblfiles.FieldByName("Filename").AsString();
}

}  // namespace catalogue
