// The catalogue data module: one session, one database, the nine catalogue
// tables, the queries and data sources both programs work on, and the
// operations that open, upgrade and close a catalogue and look things up in
// it.
//
// The module reaches the user only through plat::UserPrompts (the tool
// answers with Qt, the search engine silently) and its host program only
// through CatalogueHost, so it never needs a window library.
//
// Invariants:
//   - TablesOpen is true exactly after a complete OpenAll and until CloseAll.
//   - loaddatabase gives the data sources, the busy cursor and the controls
//     back on every way out, whatever it answers.
//   - The read-only password (and the value that stands for none) is never
//     shown or logged.
//   - Stored folder texts keep their stored (Windows) form for lookups and
//     links; they become file-system paths only through NativePath.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/dataset.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_query.h"
#include "engine/components/ldb_session.h"
#include "engine/components/ldb_table.h"
#include "platform/ui/user_prompts.h"

namespace catalogue {

// What the data module asks of the program it runs in.
class CatalogueHost {
 public:
  virtual ~CatalogueHost() = default;
  // The stored folder with its prefixes resolved; without the flag a
  // trailing separator is removed.
  virtual std::string fixpath(const std::string& path, bool addSeparator) = 0;
  // The folder in its '%' form.
  virtual std::string PathToWildcardPath(const std::string& path) = 0;
};

// The current catalogue.
struct DBRecord {
  std::string DBName;
  std::string DBFolder;
  std::string DBDescription;
  std::string DBOwner;
  std::string DBPassword;
  bool DBReadOnly = false;
  std::string DBReadOnlyPassword;
  bool DBUseGroups = false;
  ldb::TDateTime DBCreateDate = 0;
  ldb::TDateTime DBLastOpenDate = 0;
};

// The arguments and answer of the last PathToPathID.
struct TDirectoryCache {
  std::string CachedPath;
  std::string CachedVolume;
  std::int32_t CachedPathID = -1;
};

// A file the operations are given: only these fields are read or written.
struct TFileRecord {
  std::int32_t FileID = -1;
  std::string FileName;
  std::string Folder;
  std::string FullName;
  std::int16_t StorageMethod = 0;
  bool FileIDKnown = false;
};

// One node of a keyword tree: column 0 the name, column 1 the ID as text.
struct TKeywordTreeNode {
  std::string Column0;
  std::string Column1;
  std::vector<TKeywordTreeNode> Children;
};

// Today as a date-time number (days from 30 December 1899), local time.
ldb::TDateTime NowDateTime();

class TdmVekData {
 public:
  // When the tables' and queries' fields are defined: the configuration tool
  // uses them all at once; a search request may read no table at all.
  enum class ComponentSetup { kAtOnce, kOnFirstUse };
  // sessionName lets tests run modules side by side; the programs use the default.
  TdmVekData(plat::UserPrompts& prompts, CatalogueHost& host, const std::string& sessionName = "LDBSession1_1",
             ComponentSetup setup = ComponentSetup::kAtOnce);
  // With kOnFirstUse: defines every component not defined yet (once), or
  // only the files table with its lookup fields (enough to ask for its file).
  void DefineComponents();
  void DefineFilesTable();
  ~TdmVekData();
  TdmVekData(const TdmVekData&) = delete;
  TdmVekData& operator=(const TdmVekData&) = delete;

  // ---- components ------------------------------------------------------------------------
  ldb::TLDBSession KorviaSession;
  ldb::TLDBDatabase dbKorvia;
  ldb::TLDBTable tblfiles, tblPath, tblLinks, tblKeywords, tblGroups, tblDBInfo, tblDefaultKeywords,
      tblCurrentKeywords, tblThumbs;
  ldb::TLDBQuery sqlSearch, sqlNOTSearch, sqlDefaultKeywords, sqlDuplicateFiles, sqlDuplicateList, SQLAction;
  ldb::TDataSource dscFiles, dscLinks, dscKeywords, dscPath, dscdbinfo, dscGroups, dscDefaultKeywords, dscSearch;

  // Tables in component order.
  std::vector<ldb::TLDBTable*> Tables();
  std::vector<ldb::TLDBQuery*> Queries();

  // ---- state -----------------------------------------------------------------------------
  DBRecord CurrentDB;
  bool TablesOpen = false;
  TDirectoryCache DirectoryCache;
  // The settings' DatabasePassword, given to the session on opening.
  std::string DatabasePassword;

  // ---- open, upgrade, close ----------------------------------------------------------------
  bool loaddatabase(const std::string& folder);
  void OpenAll();
  bool CloseAll();
  bool UpgradeAllTables();
  void LoadDBSettings();
  void SaveDBSettings();
  void SetDBReadOnly(bool value);
  void SetAllTablesReadOnly(bool value);
  void EnableDatasources(bool enable);
  void updatedatabase(bool refreshFiles, bool refreshSearch);
  std::string tblfilesfullname();
  bool DatabaseExistsInDirectory(const std::string& folder);
  bool OpenDatabase(const std::string& folder);
  void SetDatabaseName(const std::string& name, bool flag);
  // Stored folder text (Windows form) to a file-system path: the one mapping
  // both programs use at the file-system boundary.
  static std::string NativePath(const std::string& storedPath);

  // ---- folders ---------------------------------------------------------------------------
  std::int32_t PathToPathID(const std::string& folder, const std::string& volume, bool useCache, bool keepVolume);
  std::string PathIDToPath(std::int32_t pathID);
  bool PositionDBAtPathID(std::int32_t pathID);
  bool RemoveMultipleEmptySourceDirectories(const std::string& pathIDs);
  std::int32_t GetFileCountofPathID(std::int32_t pathID);
  bool ChangeSourceDirectory(std::int32_t pathID, const std::string& newFolder);
  // fullName is emptied when the user gives no folder.
  std::int32_t CheckInsertPath(std::int32_t fileID, std::string& fullName, bool quiet);
  bool CheckForDBFileInNewFolder(std::int32_t pathID, const std::string& newFolder, bool removable);

  // ---- keywords --------------------------------------------------------------------------
  std::int32_t keywordToKeywordID(const std::string& keyword);
  std::int32_t GroupToGroupID(const std::string& group);
  std::int32_t keywordToKeywordID_CanCreate(const std::string& keyword, const std::string& group);
  bool PositionkeywordDBAtKeywordID(std::int32_t id);
  bool PositionGroupDBAtGroupID(std::int32_t id);
  void GetKeywordsForFileID(std::int32_t fileID, const std::string& separator, std::string& text, bool raiseErrors);
  bool AssignKeywordIDToFileID(std::int32_t fileID, std::int32_t keywordID);
  bool AddKeywordToFileID(std::int32_t fileID, const std::string& keyword, const std::string& group);
  bool AddKeywordToFile(const TFileRecord& file, const std::string& keyword, const std::string& group);
  void AddDefaultKeywordsToFile(std::int32_t fileID, std::int32_t pathID);
  bool AssignCurrentKeywordsToFileID(std::int32_t fileID);
  bool CopyKeywords(std::int32_t fromFileID, std::int32_t toFileID);
  bool SetSQLWithKeywords(std::int32_t fileID);
  bool FileIDHasKeyword(std::int32_t fileID);
  void ReplaceKeywordID(std::int32_t oldID, std::int32_t newID);
  bool DeleteKeywordID(std::int32_t keywordID);
  void DeleteFileIDFromLinks(std::int32_t fileID);
  void DeleteKeywordGroup(std::int32_t groupID);
  bool AddFileOrFolderKeywordsToFile(const TFileRecord& file, bool fromFolder);
  std::vector<std::string> GroupNamesForCombobox();
  // The new keyword's ID, or -1 when it could not be added.
  std::int32_t insertnewKeyword_ID(const std::string& keyword, const std::string& group, bool flag);
  // Every keyword ID of the dataset, first record to last; true when it had one.
  bool _AddAllTableKeywordsToFileID(std::int32_t fileID, ldb::TDataSet& dataset, const std::string& keywordIDField);
  // "WITH", "AND", "FROM" and "THE", in any case.
  static bool IsStopWord(const std::string& word);
  // The group list of a window: the group names in table order, then "Other".
  void AddGroupsToCombobox(std::vector<std::string>& items);
  // With groups: one node per group ID holding its keywords; else one node per keyword.
  void AddTableKeywordsToTreeList(std::vector<TKeywordTreeNode>& tree, ldb::TDataSet& dataset,
                                  const std::string& groupIDField, const std::string& groupNameField,
                                  const std::string& keywordField, const std::string& keywordIDField);

  // ---- files -----------------------------------------------------------------------------
  bool PositionDBAtFileID(std::int32_t fileID);
  bool PositionDBAtFullName(const std::string& fullName, const std::string& volume);
  bool LocateByFilenamePathID(const std::string& fileName, std::int32_t pathID);
  std::int32_t FullNameToFileID(const std::string& fullName, const std::string& volume);
  bool GetFilenameFileID(const std::string& fileName, std::int32_t pathID, std::int32_t& fileID,
                         std::int32_t& storageMethod);
  bool PositionDBAtFileRecord(TFileRecord& file);
  std::string getFileVolumeName(const TFileRecord& file);
  std::string LookUpVolumeName(std::int32_t fileID);
  std::string LookUpDescription(std::int32_t fileID);
  std::int32_t LookUpStorageMethod(std::int32_t fileID);
  bool alignSQLSearchandTblFiles();
  bool RemoveFileFromDB(const std::string& fullName);
  bool RemoveFileRecord_FileID(std::int32_t fileID);
  std::int64_t getblobsize(std::int32_t fileID);
  bool SaveBlobToFile(std::int32_t fileID, const std::string& destination);
  bool MoveCopyBlobToFile(std::int32_t fileID, const std::string& destination, int mode, bool deleteAfterCopy);
  bool MoveToDBThumb(std::int32_t fileID);
  void LockTables(bool lock);
  bool BatchRelocate() { return false; }
  // Follows sqlSearch with tblfiles when no particular field changed (null).
  void dscSearch_SSDataChange(ldb::TField* field);
  bool _UpdateCurrentStorageMethod(std::int32_t value);
  // Renames the file's record to the new full name: its folder and its name,
  // each only when it differs from the old one's.
  bool UpdateDBFileName(std::int32_t fileID, const std::string& newName, const std::string& oldName);
  // A text BLOB as lines (line breaks CR, LF or CR LF) and back (each line
  // ends with CR LF); the save needs the record in edit or insert state.
  bool _LoadBlobToRichEdit(std::vector<std::string>& lines, ldb::TField& field);
  bool LoadBlobToRichEdit(std::int32_t fileID, std::vector<std::string>& lines);
  bool _SaveRichEditToBlob(const std::vector<std::string>& lines, ldb::TField& field);
  // A file stored in the catalogue (storage method 1) is written to a
  // temporary file whose name is given; any other gives its full name.
  bool ExtractTemporaryBlob_Record(const TFileRecord& file, bool flag, std::string& name);
  bool InsertFilesWithCurrentKeywords(const std::string& folder, const std::string& files,
                                      const std::string& volume, bool flag);
  bool AssignFieldsToFileRecord(const TFileRecord& file);
  bool AssignRatingToFileRecord(const TFileRecord& file);
  // Closes the table, removes every record and opens it again.
  void emptythetable(ldb::TLDBTable& table);

  // Routines the module declares without a defined answer: they report
  // failure rather than an accidental success.
  std::int32_t InsertPath(const std::string&, bool) { return -1; }
  std::int32_t LookUpRating(std::int32_t) { return -1; }
  bool InsertFileListIntoDB(std::int32_t, const std::string&, const std::string&, bool) { return false; }
  bool ConfirmThenInsertFile(const TFileRecord&) { return false; }

  // Adds a keyword in the named group (no group when it is unknown) and
  // leaves tblKeywords on it.
  bool insertnewKeyword(const std::string& keyword, const std::string& group, bool flag);
  // Writes a stored file's content to a new file in the temporary folder,
  // named after it with its extension, and gives that file's name.
  bool ExtractTemporaryBlob(std::int32_t fileID, const std::string& fileName, std::string& name);

 private:
  void DefineTable(ldb::TLDBTable& table, const std::string& component);
  void DefineQuery(ldb::TLDBQuery& query, const std::string& sql);
  void SetTableReadOnly(ldb::TLDBTable& table, bool value);
  void Warn(const std::string& text);
  void Inform(const std::string& text);
  bool LocateInt(ldb::TLDBTable& table, const std::string& field, std::int32_t value);
  std::int32_t NameToID(ldb::TLDBTable& table, const std::string& nameField, const std::string& idField,
                        const std::string& name);
  bool FindPathRecord(const std::string& text, const std::string& volume);
  void RunAction(const std::string& sql, ldb::TLDBTable& changed);
  bool EmptyTableRecords(ldb::TLDBTable& table);

  plat::UserPrompts& prompts_;
  CatalogueHost& host_;
  bool filesTableDefined_ = false;
  bool componentsDefined_ = false;
};

}  // namespace catalogue
