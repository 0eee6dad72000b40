#include "catalogue/catalogue_schema.h"

namespace catalogue {

namespace {

using ldb::TFieldDef;
using ldb::TIndexDef;

TFieldDef F(const char* name, ldb::TFieldType type, int size = 0) { return {name, type, size, false, 0}; }

// Each table's file, by component, in the data module's order.
struct TTableFile {
  std::string_view Component;
  const char* File;
};
constexpr TTableFile kTableFiles[] = {{"tblfiles", "KRV_File.DAT"},
                                      {"tblPath", "KRV_Path.DAT"},
                                      {"tblLinks", "KRV_Link.DAT"},
                                      {"tblKeywords", "KRV_Keyw.DAT"},
                                      {"tblGroups", "KRV_KyGp.DAT"},
                                      {"tblDBInfo", "KRV_Info.DAT"},
                                      {"tblDefaultKeywords", "KRV_DfKw.DAT"},
                                      {"tblCurrentKeywords", "KRV_TempKW.DAT"},
                                      {"tblThumbs", "KRV_Thmb.DAT"}};

constexpr std::uint8_t kPrimary = ldb::ixPrimary | ldb::ixUnique;
constexpr std::uint8_t kNoCase = ldb::ixCaseInsensitive;
// The name indexes' leaves keep their keys short: a name fills a fraction
// of its key's room, and sorted names share their first bytes with the one
// before. So does the checksum index, which holds one value (none) for
// every file. The indexes a search walks or probes (the links', the files'
// key, type and date) stay whole: a compressed leaf is unpacked each time
// it is read, which costs a search more than the pages it spares.
constexpr std::uint8_t kcSharedStart = 1;
constexpr std::uint8_t kcShort = 3;

std::vector<TableSchema> MakeTables() {
  using namespace ldb;
  std::vector<TableSchema> t;
  t.push_back({"tblfiles", TableFileName("tblfiles"), false,
               {F("FileID", ftAutoInc), F("Filename", ftString, 100), F("PathID", ftInteger),
                F("OriginalExtension", ftString, 5), F("KRVFileType", ftInteger), F("FileDate", ftDateTime),
                F("FileSize", ftInteger), F("StorageMethod", ftInteger), F("KeywordAssigned", ftBoolean),
                F("FileChecksum", ftInteger), F("Blob", ftBlob), F("Thumb", ftGraphic), F("Description", ftMemo),
                F("CustomFields", ftMemo), F("Attachment", ftBlob), F("AttachmentIsFile", ftBoolean),
                F("ExtraInteger", ftInteger), F("ExtraBoolean1", ftBoolean), F("ExtraBoolean2", ftBoolean),
                F("ViewedDate", ftDateTime), F("ViewedCount", ftInteger), F("Rating", ftSmallint)},
               {{"tblfilesIndex1", "FileID", kPrimary},
                {"ByFilename", "Filename", kNoCase, kcShort},
                {"ByPathID", "PathID", 0},
                {"ByKRVFileType", "KRVFileType", 0},
                {"ByChecksum", "FileChecksum", 0, kcSharedStart},
                // The all-files pages go by date: their rows are read in this
                // order, a page's worth, instead of every file sorted.
                {"ByFileDate", "FileDate;FileID", 0},
                // The pages by name likewise: the names in the byte order a
                // result sorts them in (case counts), equal names by file.
                // Only a page's first entries are read, so its leaves may
                // stay short.
                {"ByFilenameFile", "Filename;FileID", 0, kcShort},
                // A search of some file type takes that type's files from
                // this index's keys alone, with no file record read.
                {"ByTypeFile", "KRVFileType;FileID", 0}},
               "FileID", "", 2});
  // The text search looks for a text inside descriptions: the index's words
  // name the files that can hold it, so that only those are read.
  t.back().TextIndexFields = "Description";
  t.push_back({"tblPath", TableFileName("tblPath"), false,
               {F("PathID", ftAutoInc), F("Path", ftString, 250), F("VolumeName", ftString, 30),
                F("DriveDisplayName", ftString, 30)},
               {{"tblPathIndex1", "PathID", kPrimary},
                {"ByPath", "Path", kNoCase, kcShort},
                {"ByVolumeName", "VolumeName", kNoCase, kcShort}},
               "Path", "", 0});
  t.push_back({"tblLinks", TableFileName("tblLinks"), false,
               {F("FileID", ftInteger), F("KeywordID", ftInteger)},
               {{"tblLinksIndex1", "FileID;KeywordID", kPrimary},
                {"ByKeywordID", "KeywordID", 0},
                {"ByFileID", "FileID", 0},
                // A keyword's files come from this index's keys alone, with
                // no link record read.
                {"ByKeywordFile", "KeywordID;FileID", 0}},
               "FileID", "", 2});
  t.push_back({"tblKeywords", TableFileName("tblKeywords"), false,
               {F("KeywordID", ftAutoInc), F("KeywordName", ftString, 100), F("KeywordGroupID", ftInteger)},
               {{"tblKeywordsIndex1", "KeywordID", kPrimary}, {"ByKeywordName", "KeywordName", kNoCase, kcShort}},
               "KeywordName", "", 3});
  t.push_back({"tblGroups", TableFileName("tblGroups"), false,
               {F("GroupID", ftAutoInc), F("GroupName", ftString, 100)},
               {{"tblGroupsIndex1", "GroupID", kPrimary},
                {"ByGroupName", "GroupName", std::uint8_t(ldb::ixUnique | kNoCase)}},
               "GroupName", "", 4});
  t.push_back({"tblDBInfo", TableFileName("tblDBInfo"), false,
               {F("DBName", ftString, 20), F("DBDescription", ftString, 250), F("Owner", ftString, 20),
                F("Checksum", ftInteger), F("DBRecord", ftString, 10), F("UseGroups", ftBoolean),
                F("CreateDate", ftDate), F("LastOpenDate", ftDate), F("ExtraBoolean1", ftBoolean),
                F("ExtraBoolean2", ftBoolean), F("ExtraInteger", ftInteger), F("ExtraString", ftString, 100)},
               {{"tblDBInfoIndex1", "DBName", kPrimary}},
               "DBName", "", 0});
  t.push_back({"tblDefaultKeywords", TableFileName("tblDefaultKeywords"), false,
               {F("PathID", ftInteger), F("KeywordID", ftInteger)},
               {{"tblDefaultKeywordsIndex1", "PathID;KeywordID", kPrimary}, {"ByPathID", "PathID", 0}},
               "", "ByPathID", 5});
  t.push_back({"tblCurrentKeywords", TableFileName("tblCurrentKeywords"), true,
               {F("FileID", ftInteger), F("KeywordID", ftInteger)},
               {{"tblCurrentKeywordsIndex1", "FileID;KeywordID", kPrimary},
                {"ByKeywordID", "KeywordID", 0},
                {"ByFileID", "FileID", 0}},
               "FileID", "", 2});
  t.push_back({"tblThumbs", TableFileName("tblThumbs"), false,
               {F("Index", ftAutoInc), F("FileID", ftInteger), F("Dimensions", ftInteger), F("Thumb", ftGraphic)},
               {{"tblThumbsIndex1", "FileID", kPrimary}},
               "FileID", "", 6});
  return t;
}

}  // namespace

const char* TableFileName(std::string_view component) {
  for (const TTableFile& t : kTableFiles)
    if (t.Component == component) return t.File;
  return nullptr;
}

const std::vector<TableSchema>& CatalogueTables() {
  static const std::vector<TableSchema> tables = MakeTables();
  return tables;
}

const TableSchema* FindTableSchema(const std::string& component) {
  for (const TableSchema& t : CatalogueTables())
    if (t.Component == component) return &t;
  return nullptr;
}

}  // namespace catalogue
