// Folder, keyword and file lookups of the data module, the keyword links and
// the data-changing statements. Each operation catches its own failures
// unless its comment says otherwise.
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "catalogue/catalogue_schema.h"
#include "catalogue/data_module.h"
#include "catalogue/routines.h"
#include "engine/components/component_errors.h"
#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"

namespace catalogue {

using ldb::TLDBQuery;
using ldb::TLDBTable;
using ldb::TVariant;
using plat::MsgAnswer;
using plat::MsgKind;

namespace {

std::string IntText(std::int64_t v) { return std::to_string(v); }

// Puts a table back on a record number however the search ends.
class RecNoKeeper {
 public:
  // A closed table gives -1, which the destructor takes to mean there is no place to return to.
  // The table is held by reference and must outlive this object.
  explicit RecNoKeeper(TLDBTable& table) : table_(table), recNo_(table.Active() ? table.RecNo() : -1) {}
  ~RecNoKeeper() {
    // A failed move back is swallowed, because an exception leaving a destructor would end the
    // program.
    try {
      if (recNo_ > 0 && table_.Active()) table_.SetRecNo(recNo_);
    } catch (...) {
    }
  }
  RecNoKeeper(const RecNoKeeper&) = delete;
  RecNoKeeper& operator=(const RecNoKeeper&) = delete;

 private:
  TLDBTable& table_;
  std::int32_t recNo_;
};

// The folder part of a stored full name (up to the last '\') and the name.
void SplitFullName(const std::string& fullName, std::string& folder, std::string& name) {
  // The cut falls after the last separator of either kind, so "C:\Art\sea.jpg" gives the folder
  // "C:\Art\" with its backslash and the name "sea.jpg". A text without a separator is all name.
  const std::size_t cut = fullName.find_last_of("\\/");
  if (cut == std::string::npos) {
    folder.clear();
    name = fullName;
  } else {
    folder = fullName.substr(0, cut + 1);
    name = fullName.substr(cut + 1);
  }
}

}  // namespace

// ---- folders ---------------------------------------------------------------------------------

bool TdmVekData::FindPathRecord(const std::string& text, const std::string& volume) {
  // Tries the text as given and then with a backslash added, so "C:\Art" also finds a row stored
  // as "C:\Art\". An empty volume matches the folder on any volume. On success tblPath stands on
  // the row found, and PathToPathID reads the ID from there.
  for (const std::string& candidate : {text, text + "\\"}) {
    if (volume.empty()) {
      if (tblPath.Locate("Path", {TVariant(candidate)}, ldb::loCaseInsensitive)) return true;
    } else if (tblPath.Locate("Path;VolumeName", {TVariant(candidate), TVariant(volume)}, ldb::loCaseInsensitive)) {
      return true;
    }
  }
  return false;
}

// Returns the PathID of a folder, or -1 when it is not found or the lookup fails. The last
// question and its answer stay in DirectoryCache, so a run of files from one folder costs one
// search. An answer from the cache does not move tblPath, so callers that need the record itself
// must position it, as ChangeSourceDirectory does.
std::int32_t TdmVekData::PathToPathID(const std::string& folderIn, const std::string& volumeIn, bool useCache,
                                      bool keepVolume) {
  // The cache compares the raw arguments exactly, before fixpath, so another spelling of the same
  // folder is looked up afresh.
  if (useCache && !DirectoryCache.CachedPath.empty() && folderIn == DirectoryCache.CachedPath &&
      volumeIn == DirectoryCache.CachedVolume)
    return DirectoryCache.CachedPathID;
  // The entry is rewritten even when useCache is false, and it starts at -1. A folder that was not
  // found is therefore remembered too, and a cached call repeats that -1 while the entry stands.
  DirectoryCache.CachedPath = folderIn;
  DirectoryCache.CachedVolume = volumeIn;
  DirectoryCache.CachedPathID = -1;
  const std::string volume = keepVolume ? volumeIn : std::string();
  try {
    const std::string folder = host_.fixpath(folderIn, false);
    const std::string wildcard = host_.PathToWildcardPath(folder);
    // The plain form of the folder is tried before the wildcard form, each with and without a
    // closing backslash, which makes up to four searches.
    if (FindPathRecord(folder, volume) || FindPathRecord(wildcard, volume)) {
      DirectoryCache.CachedPathID = tblPath.FieldByName("PathID").AsInteger();
    }
  } catch (const std::exception&) {
    DirectoryCache.CachedPathID = -1;
  }
  return DirectoryCache.CachedPathID;
}

// Gives an empty string for ID 0, for an unknown ID and for a failed lookup, so a caller cannot
// tell these apart.
std::string TdmVekData::PathIDToPath(std::int32_t pathID) {
  if (pathID == 0) return {};
  try {
    const TVariant v = tblPath.Lookup("PathID", {TVariant(pathID)}, "Path");
    return v.IsNull() ? std::string() : v.AsString();
  } catch (const std::exception&) {
    return {};
  }
}

// Moves the table to the record with this value. Negative values stand for "no ID" and are refused
// without touching the table, and a failure counts as not found.
bool TdmVekData::LocateInt(TLDBTable& table, const std::string& field, std::int32_t value) {
  if (value < 0) return false;
  try {
    // The current record is tried first, which saves a search when callers ask for the same ID
    // again. The IsEmpty test comes before the field is read.
    if (!table.IsEmpty() && table.FieldByName(field).AsInteger() == value) return true;
    return table.Locate(field, {TVariant(value)}, 0);
  } catch (const std::exception&) {
    return false;
  }
}

bool TdmVekData::PositionDBAtPathID(std::int32_t pathID) { return LocateInt(tblPath, "PathID", pathID); }

// Runs one data-changing statement and then refreshes the component of the changed table, since
// the statement does not go through that component. Failures pass to the caller.
void TdmVekData::RunAction(const std::string& sql, TLDBTable& changed) {
  SQLAction.Close();
  SQLAction.Tag = 0;
  SQLAction.SetSQLText(sql);
  SQLAction.ExecuteStatement();
  changed.Refresh();
}

bool TdmVekData::RemoveMultipleEmptySourceDirectories(const std::string& pathIDs) {
  // The list comes from the program's own PathIDs; anything else is refused
  // rather than pasted into the statement.
  for (char c : pathIDs)
    if (!(c >= '0' && c <= '9') && c != ',' && c != ' ' && c != '-') return false;
  // A list of separators alone passes the character check but would leave the "in ( )" without a
  // value.
  if (pathIDs.find_first_of("0123456789") == std::string::npos) return false;
  try {
    RunAction("Delete from \"KRV_Path.DAT\" where (PathID in (" + pathIDs + "))", tblPath);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Returns the number of file records in a folder, or -1 on failure, so an error is not mistaken
// for an empty folder.
std::int32_t TdmVekData::GetFileCountofPathID(std::int32_t pathID) {
  try {
    SQLAction.Close();
    SQLAction.SetSQLText("select PathID, count(PathID) from \"krv_file.dat\" where (PathID=" + IntText(pathID) +
                         ") group by PathID ");
    SQLAction.Open();
    // With "group by", a folder without files yields no row at all, not a row holding 0.
    if (SQLAction.IsEmpty()) return 0;
    // The count is sought under the column name "Count of PathID" and, if that is missing, taken
    // as the second column of the select.
    ldb::TField* count = SQLAction.FindField("Count of PathID");
    if (count == nullptr && SQLAction.FieldCount() > 1) count = &SQLAction.Fields(1);
    const std::int32_t n = count ? count->AsInteger() : 0;
    SQLAction.Close();
    return n;
  } catch (const std::exception&) {
    return -1;
  }
}

bool TdmVekData::ChangeSourceDirectory(std::int32_t pathID, const std::string& newFolder) {
  bool ok = false;
  try {
    // -1 stands for the current record of tblPath. Its ID must be read now, because the
    // PathToPathID call below can move the table.
    if (pathID == -1) pathID = tblPath.FieldByName("PathID").AsInteger();
    const std::int32_t existing = PathToPathID(newFolder, "", false, false);
    // If the new folder already has a record of its own, the old record is deleted instead of
    // being renamed into a second row for the same folder.
    if (existing > 0 && existing != pathID) {
      if (PositionDBAtPathID(pathID)) tblPath.Delete();
      ok = true;
    } else {
      // The table is positioned again, since the search for the new folder may have left it
      // elsewhere. InsertPath is told whether that positioning failed, and its -1 means failure.
      ok = InsertPath(newFolder, !PositionDBAtPathID(pathID)) != -1;
      if (!ok) Warn("Error updating your database!");
    }
  } catch (const std::exception&) {
    Warn("Error updating your database!");
    ok = false;
  }
  // Runs after success and failure alike. It has its own try so that a failed update does not
  // change the result already reached.
  try {
    updatedatabase(true, true);
  } catch (const std::exception&) {
  }
  return ok;
}

// A fileID of 0 or more is handed straight back. Otherwise the result is the PathID of the file's
// folder, found or newly inserted, or -1. Callers must keep in mind that the number can be either
// kind of ID.
std::int32_t TdmVekData::CheckInsertPath(std::int32_t fileID, std::string& fullName, bool quiet) {
  if (fileID >= 0) return fileID;
  try {
    std::string folder, name;
    SplitFullName(fullName, folder, name);
    const std::int32_t pathID = PathToPathID(folder, "", false, false);
    if (pathID >= 0) return pathID;
    // Quiet callers get no question: the name is emptied to show that no folder was chosen, and
    // nothing is inserted.
    if (quiet) {
      // The folder chooser gives no folder.
      fullName.clear();
      return -1;
    }
    const std::string question =
        "The folder, " + folder + ", is not a source folder.  Do you want to add it as a source folder now?";
    if (prompts_.MessageBox(MsgKind::kConfirmation, question, plat::kButtonYes | plat::kButtonNo) == MsgAnswer::kNo)
      return -1;
    const std::int32_t inserted = InsertPath(folder, false);
    if (inserted == -1) Warn("Error inserting this file into your database");
    return inserted;
  } catch (const std::exception&) {
    return -1;
  }
}

// Uses one catalogued file of the folder as a probe for the new location. The answer is true when
// the folder has no files, when the probe is there, or when the user confirms anyway. A failure
// also gives true, so an error here does not block the change.
bool TdmVekData::CheckForDBFileInNewFolder(std::int32_t pathID, const std::string& newFolder, bool removable) {
  try {
    if (!tblfiles.Locate("PathID", {TVariant(pathID)}, 0)) return true;
    const std::string name = tblfiles.FieldByName("Filename").AsString();
    std::error_code ec;
    // The error_code form reports an unreadable path as not existing instead of throwing, so such
    // a path leads to the question below.
    if (std::filesystem::exists(NativePath(AddSlash(newFolder) + name), ec)) return true;
    std::string text = "Korvia could not find the file, " + name + ", in the new folder, " + newFolder + ".  ";
    text += "\r\n\r\n";
    text += removable ? "Are you sure that you have specified the correct location and the CD-ROM is inserted?"
                      : "Are you sure that you have specified the correct location?";
    return prompts_.MessageBox(MsgKind::kConfirmation, text, plat::kButtonYes | plat::kButtonNo) == MsgAnswer::kYes;
  } catch (const std::exception&) {
    return true;
  }
}

// ---- keywords --------------------------------------------------------------------------------

std::int32_t TdmVekData::NameToID(TLDBTable& table, const std::string& nameField, const std::string& idField,
                                  const std::string& name) {
  // The table returns to its former record when this goes out of scope, after the ID has been read
  // for the return value. Callers get the ID but are not positioned on the record.
  RecNoKeeper keep(table);
  try {
    if (table.Locate(nameField, {TVariant(name)}, ldb::loCaseInsensitive))
      return table.FieldByName(idField).AsInteger();
  } catch (const std::exception&) {
  }
  return -1;
}

std::int32_t TdmVekData::keywordToKeywordID(const std::string& keyword) {
  return NameToID(tblKeywords, "KeywordName", "KeywordID", keyword);
}

std::int32_t TdmVekData::GroupToGroupID(const std::string& group) {
  return NameToID(tblGroups, "GroupName", "GroupID", group);
}

// The group matters only when the keyword has to be created; an existing keyword keeps the group
// it has. The search ignores case, so "Sea" does not become a second keyword beside "sea".
std::int32_t TdmVekData::keywordToKeywordID_CanCreate(const std::string& keyword, const std::string& group) {
  const std::int32_t id = keywordToKeywordID(keyword);
  if (id >= 0) return id;
  return insertnewKeyword_ID(keyword, group, false);
}

bool TdmVekData::PositionkeywordDBAtKeywordID(std::int32_t id) { return LocateInt(tblKeywords, "KeywordID", id); }

bool TdmVekData::PositionGroupDBAtGroupID(std::int32_t id) { return LocateInt(tblGroups, "GroupID", id); }

// Leaves sqlDefaultKeywords open on the links of the file, ready for CopyKeywords to walk.
bool TdmVekData::SetSQLWithKeywords(std::int32_t fileID) {
  try {
    sqlDefaultKeywords.Close();
    sqlDefaultKeywords.SetSQLText("SELECT D.KeywordID FROM \"KRV_Link.DAT\" D WHERE (D.FileID = " + IntText(fileID) +
                                  ") ");
    sqlDefaultKeywords.Open();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TdmVekData::GetKeywordsForFileID(std::int32_t fileID, const std::string& separator, std::string& text,
                                      bool raiseErrors) {
  text.clear();
  if (fileID < 0) return;
  try {
    sqlDefaultKeywords.Close();
    sqlDefaultKeywords.SetSQLText("SELECT D.KeywordID FROM \"KRV_Link.DAT\" D WHERE (D.FileID = " + IntText(fileID) +
                                  ") ");
    sqlDefaultKeywords.Open();
    for (sqlDefaultKeywords.First(); !sqlDefaultKeywords.Eof(); sqlDefaultKeywords.Next()) {
      const std::string name = sqlDefaultKeywords.FieldByName("KeywordName").AsString();
      if (!name.empty()) text += name + separator;
    }
    // Each name was added with a separator behind it, so the last one is cut off. With ", " the
    // text "Sky, Sea, " of 10 characters becomes "Sky, Sea" of 8. The test for an empty text keeps
    // the subtraction from going below zero.
    if (!text.empty()) text.resize(text.size() - separator.size());
  } catch (const std::exception&) {
    // A half-built list is dropped, so the caller sees an empty text whether or not the error is
    // passed on.
    text.clear();
    if (raiseErrors) throw;
  }
}

// Returns true when the link exists afterwards, whether it was added now or was there before.
bool TdmVekData::AssignKeywordIDToFileID(std::int32_t fileID, std::int32_t keywordID) {
  try {
    tblLinks.AppendRecord({TVariant(fileID), TVariant(keywordID)});
    return true;
  } catch (const ldb::ELDBEngineError& e) {
    // A refused insert leaves the table in an editing state, which must be cancelled before the
    // table is used again.
    if (tblLinks.State() != ldb::dsBrowse) tblLinks.Cancel();
    // A key violation means the file already has this keyword, which is the wanted outcome and
    // counts as success.
    return e.ErrorCode == ldb::LDB_KEYVIOL;
  } catch (const std::exception&) {
    if (tblLinks.Active() && tblLinks.State() != ldb::dsBrowse) tblLinks.Cancel();
    return false;
  }
}

// Links the file to each keyword in the dataset, starting from its first row, so an already walked
// dataset can be used again. The result tells whether there were any rows, not whether each link
// was written. Failures in reading the dataset pass to the callers, which catch them.
bool TdmVekData::_AddAllTableKeywordsToFileID(std::int32_t fileID, ldb::TDataSet& dataset,
                                              const std::string& keywordIDField) {
  dataset.First();
  const bool any = !dataset.Eof();
  for (; !dataset.Eof(); dataset.Next())
    AssignKeywordIDToFileID(fileID, dataset.FieldByName(keywordIDField).AsInteger());
  return any;
}

bool TdmVekData::AddKeywordToFileID(std::int32_t fileID, const std::string& keyword, const std::string& group) {
  try {
    const std::int32_t id = keywordToKeywordID_CanCreate(keyword, group);
    if (id < 0) return false;
    return AssignKeywordIDToFileID(fileID, id);
  } catch (const std::exception&) {
    return false;
  }
}

bool TdmVekData::AddKeywordToFile(const TFileRecord&, const std::string&, const std::string&) { return false; }

void TdmVekData::AddDefaultKeywordsToFile(std::int32_t fileID, std::int32_t pathID) {
  try {
    if (tblDefaultKeywords.IsEmpty()) return;
    if (sqlDefaultKeywords.Tag != pathID || !sqlDefaultKeywords.Active()) {
      // The tag is cleared before the query is touched, so that a failed open does not leave it
      // naming a path whose rows were not read.
      sqlDefaultKeywords.Tag = -1;
      sqlDefaultKeywords.Close();
      sqlDefaultKeywords.SetSQLText("SELECT D.KeywordID FROM \"KRV_DfKw.DAT\" D WHERE (D.PathID = " + IntText(pathID) +
                                    ")");
      sqlDefaultKeywords.Open();
      sqlDefaultKeywords.Tag = pathID;
    }
    _AddAllTableKeywordsToFileID(fileID, sqlDefaultKeywords, "KeywordID");
  } catch (const std::exception&) {
  }
}

bool TdmVekData::AssignCurrentKeywordsToFileID(std::int32_t fileID) {
  try {
    return _AddAllTableKeywordsToFileID(fileID, tblCurrentKeywords, "KeywordID");
  } catch (const std::exception&) {
    return false;
  }
}

// Adds the source file's keywords to those the target already has; nothing is removed from either
// file. A source without keywords also gives true.
bool TdmVekData::CopyKeywords(std::int32_t fromFileID, std::int32_t toFileID) {
  try {
    if (!SetSQLWithKeywords(fromFileID)) return false;
    _AddAllTableKeywordsToFileID(toFileID, sqlDefaultKeywords, "KeywordID");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TdmVekData::FileIDHasKeyword(std::int32_t fileID) {
  try {
    // A filter could hide the file's links and give a wrong "no". It is left off afterwards, and a
    // hit also moves tblLinks.
    tblLinks.SetFiltered(false);
    return tblLinks.Locate("FileID", {TVariant(fileID)}, 0);
  } catch (const std::exception&) {
    return false;
  }
}

// Moves links from one keyword to another without making a pair twice. With links (5,2), (5,9) and
// (6,2), replacing 2 by 9 turns (6,2) into (6,9) but leaves (5,2), because file 5 already has 9.
// If both IDs are equal, each pair finds itself and nothing changes.
void TdmVekData::ReplaceKeywordID(std::int32_t oldID, std::int32_t newID) {
  const std::string order = tblLinks.IndexFieldNames();
  try {
    tblLinks.SetFiltered(false);
    // The walk relies on this order: restarting after a change depends on knowing that the changed
    // record moves within it. The former order is kept above and put back at the end, also after a
    // failure.
    tblLinks.SetIndexFieldNames("FileID;KeywordID");
    tblLinks.First();
    while (!tblLinks.Eof()) {
      if (tblLinks.FieldByName("KeywordID").AsInteger() != oldID) {
        tblLinks.Next();
        continue;
      }
      const std::int32_t fileID = tblLinks.FieldByName("FileID").AsInteger();
      // The Locate below moves the cursor when it finds the pair, so the place in the walk is kept
      // in a bookmark and restored on both branches.
      const ldb::TBookmark here = tblLinks.GetBookmark();
      if (tblLinks.Locate("FileID;KeywordID", {TVariant(fileID), TVariant(newID)}, 0)) {
        tblLinks.GotoBookmark(here);
        tblLinks.Next();
        continue;
      }
      tblLinks.GotoBookmark(here);
      tblLinks.Edit();
      tblLinks.FieldByName("KeywordID").SetAsInteger(newID);
      tblLinks.Post();
      // The record moved in the primary order: go on from the start.
      tblLinks.First();
    }
  } catch (const std::exception&) {
    if (tblLinks.Active() && tblLinks.State() != ldb::dsBrowse) tblLinks.Cancel();
  }
  try {
    tblLinks.SetIndexFieldNames(order);
  } catch (const std::exception&) {
  }
}

// A negative ID means the keyword tblKeywords now stands on.
bool TdmVekData::DeleteKeywordID(std::int32_t keywordID) {
  try {
    if (keywordID >= 0 && !PositionkeywordDBAtKeywordID(keywordID)) return false;
    const std::int32_t recNo = tblKeywords.RecNo();
    const std::int32_t id = tblKeywords.FieldByName("KeywordID").AsInteger();
    // The links go first. If this statement fails, the keyword is still there and no link points
    // to a missing one. The record number then brings tblKeywords back to the row to be deleted.
    RunAction("Delete from \"KRV_Link.DAT\" where KeywordID = " + IntText(id), tblLinks);
    tblKeywords.SetRecNo(recNo);
    tblKeywords.Delete();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Does not catch failures: an error in the statement passes to the caller, and the busy cursor
// scope ends on the way out.
void TdmVekData::DeleteFileIDFromLinks(std::int32_t fileID) {
  plat::BusyCursorScope busy(prompts_);
  RunAction("Delete from \"KRV_Link.DAT\" where FileID = " + IntText(fileID), tblLinks);
}

void TdmVekData::DeleteKeywordGroup(std::int32_t groupID) {
  if (!PositionGroupDBAtGroupID(groupID)) {
    Warn("Error: Unable to locate Group");
    return;
  }
  try {
    plat::BusyCursorScope busy(prompts_);
    // The keywords are kept and set to group -1, the value insertnewKeyword uses for "no group".
    // This comes before the delete, so a failure here leaves the group in place.
    RunAction("UPDATE \"KRV_Keyw.DAT\" SET KeywordGroupID=-1 WHERE (KeywordGroupID=" + IntText(groupID) + ")",
              tblKeywords);
    // The group is located again just before the delete, so that the delete hits this group and
    // not whichever record happens to be current.
    if (PositionGroupDBAtGroupID(groupID)) tblGroups.Delete();
  } catch (const std::exception&) {
    Warn("An error was encountered deleting your keyword group!");
  }
}

bool TdmVekData::AddFileOrFolderKeywordsToFile(const TFileRecord& file, bool fromFolder) {
  std::vector<std::string> words;
  if (fromFolder) {
    std::string folder = file.Folder;
    // The drive part is removed so that "C:" does not turn up as a keyword: "C:\Art\Sea" is split
    // from "\Art\Sea".
    if (folder.size() >= 2 && folder[1] == ':') folder.erase(0, 2);
    SplitToList(words, folder, "\\", false, false);
  } else {
    SplitToList(words, FileNameNoExt(file.FileName), " ", false, false);
    // A name of a single word is left without keywords, and that counts as success.
    if (words.size() < 2) return true;
  }
  for (const std::string& word : words) {
    if (!fromFolder) {
      // Of "from the red ox" only "red" passes: "from" and "the" are stop words and "ox" is too
      // short. The length is counted in bytes, so a two-letter word with accented letters can
      // pass.
      if (word.size() <= 2 || IsStopWord(word) || IsIntegerText(word)) continue;
    }
    if (!AddKeywordToFile(file, word, "")) break;
  }
  return true;
}

bool TdmVekData::IsStopWord(const std::string& word) {
  // Upper-casing first makes "The" and "the" match the same entry.
  const std::string upper = base::AsciiUpperCase(word);
  return upper == "WITH" || upper == "AND" || upper == "FROM" || upper == "THE";
}

void TdmVekData::AddGroupsToCombobox(std::vector<std::string>& items) {
  // The data source is switched off so that linked controls do not follow the walk through the
  // groups, and on again at the end. A failed walk keeps the names read so far.
  dscGroups.Enabled = false;
  items.clear();
  try {
    for (tblGroups.First(); !tblGroups.Eof(); tblGroups.Next())
      items.push_back(tblGroups.FieldByName("GroupName").AsString());
  } catch (const std::exception&) {
  }
  // "Other" closes the list even when there are no groups. AddTableKeywordsToTreeList shows the
  // same word for a group without a name.
  items.push_back("Other");
  dscGroups.Enabled = true;
}

std::vector<std::string> TdmVekData::GroupNamesForCombobox() {
  std::vector<std::string> items;
  AddGroupsToCombobox(items);
  return items;
}

// ---- files ---------------------------------------------------------------------------------

bool TdmVekData::PositionDBAtFileID(std::int32_t fileID) {
  if (!LocateInt(tblfiles, "FileID", fileID)) return false;
  try {
    // The search result is moved to the same file so that both stay in step. A file missing from
    // the search result is no failure, since tblfiles already stands on it.
    if (sqlSearch.Active() && !sqlSearch.IsEmpty() && sqlSearch.FieldByName("FileID").AsInteger() != fileID)
      sqlSearch.Locate("FileID", {TVariant(fileID)}, 0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TdmVekData::LocateByFilenamePathID(const std::string& fileName, std::int32_t pathID) {
  try {
    return tblfiles.Locate("Filename;PathID", {TVariant(fileName), TVariant(pathID)}, ldb::loCaseInsensitive);
  } catch (const std::exception&) {
    return false;
  }
}

// Works in two steps, folder to PathID and then name within that folder. The folder step may use
// the cache, which helps when many files of one folder are looked up in turn.
bool TdmVekData::PositionDBAtFullName(const std::string& fullName, const std::string& volume) {
  std::string folder, name;
  SplitFullName(fullName, folder, name);
  const std::int32_t pathID = PathToPathID(folder, volume, true, true);
  if (pathID < 0) return false;
  return LocateByFilenamePathID(name, pathID);
}

std::int32_t TdmVekData::FullNameToFileID(const std::string& fullName, const std::string& volume) {
  try {
    if (!PositionDBAtFullName(fullName, volume)) return -1;
    return tblfiles.FieldByName("FileID").AsInteger();
  } catch (const std::exception&) {
    return -1;
  }
}

bool TdmVekData::GetFilenameFileID(const std::string& fileName, std::int32_t pathID, std::int32_t& fileID,
                                   std::int32_t& storageMethod) {
  fileID = -1;
  storageMethod = -1;
  try {
    if (!LocateByFilenamePathID(fileName, pathID)) return false;
    fileID = tblfiles.FieldByName("FileID").AsInteger();
    storageMethod = tblfiles.FieldByName("StorageMethod").AsInteger();
    return true;
  } catch (const std::exception&) {
    fileID = storageMethod = -1;
    return false;
  }
}

// A record without an ID is looked up by its full name on any volume, and the ID found is written
// back so that the next call can go by ID.
bool TdmVekData::PositionDBAtFileRecord(TFileRecord& file) {
  if (file.FileID >= 0) return PositionDBAtFileID(file.FileID);
  const std::int32_t id = FullNameToFileID(file.FullName, "");
  if (id >= 0) {
    file.FileID = id;
    file.FileIDKnown = true;
  }
  return file.FileID >= 0;
}

std::string TdmVekData::getFileVolumeName(const TFileRecord& file) {
  try {
    if (file.FileID < 0) return {};
    return LookUpVolumeName(file.FileID);
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

// Reads one field of a file record. An ID of 0 or less, or a failure, gives a null value, which
// the LookUp methods turn into an empty text or -1. The current record is used when it already is
// the right one.
TVariant FileField(TLDBTable& files, std::int32_t fileID, const std::string& field) {
  if (fileID <= 0) return {};
  try {
    if (!files.IsEmpty() && files.FieldByName("FileID").AsInteger() == fileID) return files.FieldByName(field).Value();
    return files.Lookup("FileID", {TVariant(fileID)}, field);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string TdmVekData::LookUpVolumeName(std::int32_t fileID) {
  const TVariant v = FileField(tblfiles, fileID, "VolumeName");
  return v.IsNull() ? std::string() : v.AsString();
}

std::string TdmVekData::LookUpDescription(std::int32_t fileID) {
  const TVariant v = FileField(tblfiles, fileID, "Description");
  return v.IsNull() ? std::string() : v.AsString();
}

std::int32_t TdmVekData::LookUpStorageMethod(std::int32_t fileID) {
  const TVariant v = FileField(tblfiles, fileID, "StorageMethod");
  try {
    return v.IsNull() ? -1 : std::int32_t(v.AsInteger());
  } catch (const std::exception&) {
    return -1;
  }
}

// Brings tblfiles to the file the search result stands on, the opposite direction to
// PositionDBAtFileID.
bool TdmVekData::alignSQLSearchandTblFiles() {
  try {
    if (!sqlSearch.Active()) return false;
    const std::int32_t id = sqlSearch.FieldByName("FileID").AsInteger();
    if (!tblfiles.IsEmpty() && tblfiles.FieldByName("FileID").AsInteger() == id) return true;
    return tblfiles.Locate("FileID", {TVariant(id)}, 0);
  } catch (const std::exception&) {
    return false;
  }
}

bool TdmVekData::RemoveFileFromDB(const std::string& fullName) {
  PositionDBAtFullName(fullName, "");
  return true;
}

bool TdmVekData::RemoveFileRecord_FileID(std::int32_t fileID) {
  if (fileID < 0) return true;
  return PositionDBAtFileID(fileID);
}

// Reads the whole BLOB into memory to measure it, so the call is costly for big files. It also
// moves tblfiles to the file; -1 means no size could be found.
std::int64_t TdmVekData::getblobsize(std::int32_t fileID) {
  try {
    if (!PositionDBAtFileID(fileID)) return -1;
    auto* blob = dynamic_cast<ldb::TBlobField*>(&tblfiles.FieldByName("Blob"));
    if (blob == nullptr) return -1;
    return std::int64_t(blob->AsBytes().size());
  } catch (const std::exception&) {
    return -1;
  }
}

bool TdmVekData::SaveBlobToFile(std::int32_t fileID, const std::string& destination) {
  return MoveCopyBlobToFile(fileID, destination, 0, false);
}

// Writes the stored file to disk. Mode 1 also takes it out of the database, while other modes,
// such as the 0 used by SaveBlobToFile, leave the record as it is.
bool TdmVekData::MoveCopyBlobToFile(std::int32_t fileID, const std::string& destination, int mode,
                                    bool deleteAfterCopy) {
  std::string folder, name;
  SplitFullName(destination, folder, name);
  const std::string extractError =
      "Error extracting the file, " + name + ", from the database and saving to disk";
  try {
    if (!PositionDBAtFileID(fileID)) {
      Inform(extractError);
      return false;
    }
    ldb::TField& field = tblfiles.FieldByName("Blob");
    // A file with nothing stored is reported to the user but still returns true. No file is
    // written in that case, so true does not prove that the destination exists.
    if (field.IsNull()) {
      Inform("The file, " + name + ", does not appear to be stored in the database!");
      return true;
    }
    auto* blob = dynamic_cast<ldb::TBlobField*>(&field);
    const std::vector<std::uint8_t> bytes = blob ? blob->AsBytes() : std::vector<std::uint8_t>();
    const std::string target = NativePath(destination);
    {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      // Closing writes out what is still buffered, so a full disk shows in the stream's state
      // before the test below.
      out.close();
      if (!out || !std::filesystem::exists(target)) {
        Inform("An error was encountered saving the DB stored file to " + destination +
               ".  Ensure you have sufficient disk space and try again!");
        return false;
      }
    }
    // The stored copy is given up only after the file on disk has been checked. The other order
    // could lose the contents when the disk is full.
    if (mode == 1) {
      tblfiles.Edit();
      field.Clear();
      tblfiles.Post();
      // Works on the current record, which is still the one just posted.
      if (!_UpdateCurrentStorageMethod(kStoredOnDisk)) {
        Inform(extractError);
        return false;
      }
    }
    (void)deleteAfterCopy;
    return true;
  } catch (const std::exception&) {
    if (tblfiles.Active() && tblfiles.State() != ldb::dsBrowse) tblfiles.Cancel();
    Inform(extractError);
    return false;
  }
}

bool TdmVekData::MoveToDBThumb(std::int32_t fileID) { return LocateInt(tblThumbs, "FileID", fileID); }

void TdmVekData::LockTables(bool lock) {
  // Each table is tried on its own, so one that cannot be locked or unlocked does not stop the
  // rest. Failures are not reported to the caller.
  for (TLDBTable* t : {&tblfiles, &tblPath, &tblKeywords, &tblGroups, &tblLinks, &tblDBInfo, &tblDefaultKeywords,
                       &tblThumbs}) {
    try {
      if (lock) t->WriteLockTable();
      else t->WriteUnlockTable();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace catalogue
