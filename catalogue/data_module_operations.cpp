// The data module's remaining operations: keyword inserts, the file record
// updates, text BLOBs, temporary copies of stored files, the window lists
// and emptying a table. Each operation catches its own failures.
#include <map>

#include "catalogue/catalogue_schema.h"
#include "catalogue/data_module.h"
#include "catalogue/routines.h"
#include "engine/components/ldb_blob_stream.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace catalogue {

using ldb::TLDBTable;
using ldb::TVariant;

namespace {

// Called from catch blocks, so it swallows its own errors; an exception here would hide the
// outcome the caller is about to return.
void CancelEdits(TLDBTable& table) {
  try {
    if (table.Active() && table.State() != ldb::dsBrowse) table.Cancel();
  } catch (const std::exception&) {
  }
}

// The folder part of a stored full name (up to the last separator) and the name.
void SplitName(const std::string& fullName, std::string& folder, std::string& name) {
  // Without a separator the folder is empty and the whole text is the name. Otherwise the folder
  // keeps its closing separator, which UpdateDBFileName relies on when it looks the folder up.
  const std::size_t cut = fullName.find_last_of("\\/");
  folder = cut == std::string::npos ? std::string() : fullName.substr(0, cut + 1);
  name = cut == std::string::npos ? fullName : fullName.substr(cut + 1);
}

// A stored file name made safe as one name in the temporary folder.
std::string SafeFileName(const std::string& stored) {
  // Drops any folder part, so "..\x\a.txt" becomes "a.txt" and cannot lead out of the temporary
  // folder.
  std::string name = stored.substr(stored.find_last_of("\\/") == std::string::npos ? 0
                                                                                  : stored.find_last_of("\\/") + 1);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 32) c = '_';
  // A stored name ending in a separator leaves nothing, and "." and ".." name folders, so these
  // get a plain name instead.
  if (name.empty() || name == "." || name == "..") name = "file";
  return name;
}

}  // namespace

// ---- opening by name -------------------------------------------------------------------------

bool TdmVekData::OpenDatabase(const std::string& folder) {
  // The recent-list and registry routines that follow a success have no body.
  return loaddatabase(folder) && TablesOpen;
}

// An empty name is replaced before the settings are saved, so the placeholder is what gets stored.
void TdmVekData::SetDatabaseName(const std::string& name, bool) {
  CurrentDB.DBName = name.empty() ? "<unnamed>" : name;
  SaveDBSettings();
}

// ---- keywords --------------------------------------------------------------------------------

bool TdmVekData::insertnewKeyword(const std::string& keyword, const std::string& group, bool) {
  if (!TablesOpen || keyword.empty()) return false;
  try {
    // A group that cannot be found also gives -1, so the keyword is still inserted but without a
    // group.
    const std::int32_t groupID = group.empty() ? -1 : GroupToGroupID(group);
    tblKeywords.Append();
    tblKeywords.FieldByName("KeywordName").SetAsString(keyword);
    tblKeywords.FieldByName("KeywordGroupID").SetAsInteger(groupID);
    tblKeywords.Post();
    return true;
  } catch (const std::exception&) {
    CancelEdits(tblKeywords);
    return false;
  }
}

std::int32_t TdmVekData::insertnewKeyword_ID(const std::string& keyword, const std::string& group, bool flag) {
  try {
    if (!insertnewKeyword(keyword, group, flag)) return -1;
    // insertnewKeyword sets no KeywordID itself, so the ID is read back from the posted record on
    // which the table still stands.
    return tblKeywords.FieldByName("KeywordID").AsInteger();
  } catch (const std::exception&) {
    return -1;
  }
}

// Builds a flat list of keywords or, when the database uses groups, one node for each group with
// its keywords as children. Groups appear in the order in which the dataset first mentions them. A
// failure keeps the nodes built so far.
void TdmVekData::AddTableKeywordsToTreeList(std::vector<TKeywordTreeNode>& tree, ldb::TDataSet& dataset,
                                            const std::string& groupIDField, const std::string& groupNameField,
                                            const std::string& keywordField, const std::string& keywordIDField) {
  tree.clear();
  try {
    dataset.First();
    if (dataset.Eof()) return;
    // Maps a group ID to its position in the tree. A position stays valid when the vector grows,
    // whereas a pointer to a node would not. Rows need not be sorted by group: groups 3, 7, 3 give
    // two nodes, with the third keyword under the first.
    std::map<std::int32_t, std::size_t> groupNodes;
    for (; !dataset.Eof(); dataset.Next()) {
      TKeywordTreeNode keyword;
      keyword.Column0 = dataset.FieldByName(keywordField).AsString();
      keyword.Column1 = std::to_string(dataset.FieldByName(keywordIDField).AsInteger());
      if (!CurrentDB.DBUseGroups) {
        tree.push_back(std::move(keyword));
        continue;
      }
      const std::int32_t groupID = dataset.FieldByName(groupIDField).AsInteger();
      auto found = groupNodes.find(groupID);
      if (found == groupNodes.end()) {
        TKeywordTreeNode node;
        node.Column0 = dataset.FieldByName(groupNameField).AsString();
        // A group without a name, as for keywords with group -1 that have no matching group row,
        // still needs a visible heading.
        if (node.Column0.empty()) node.Column0 = "Other";
        node.Column1 = std::to_string(groupID);
        tree.push_back(std::move(node));
        found = groupNodes.emplace(groupID, tree.size() - 1).first;
      }
      tree[found->second].Children.push_back(std::move(keyword));
    }
  } catch (const std::exception&) {
  }
}

// ---- files -----------------------------------------------------------------------------------

void TdmVekData::dscSearch_SSDataChange(ldb::TField* field) {
  // A field is passed when a single value changed; null means that the whole record may have
  // changed, which is the case that calls for moving tblfiles.
  if (field != nullptr) return;
  try {
    if (!sqlSearch.Active() || sqlSearch.IsEmpty()) return;
    const std::int32_t id = sqlSearch.FieldByName("FileID").AsInteger();
    // Leaving early when both already agree avoids a needless move, which could disturb an edit or
    // set off further change events.
    if (!tblfiles.IsEmpty() && tblfiles.FieldByName("FileID").AsInteger() == id) return;
    tblfiles.Locate("FileID", {TVariant(id)}, 0);
  } catch (const std::exception&) {
  }
}

// Changes the record tblfiles stands on, so the caller must position it first, as
// MoveCopyBlobToFile does.
bool TdmVekData::_UpdateCurrentStorageMethod(std::int32_t value) {
  // The search grid shows tblfiles' fields: keep it still while the record changes.
  const bool suspend = sqlSearch.Active() && !tblfiles.ControlsDisabled();
  if (suspend) tblfiles.DisableControls();
  bool ok = true;
  try {
    tblfiles.Edit();
    tblfiles.FieldByName("StorageMethod").SetAsInteger(value);
    tblfiles.Post();
  } catch (const std::exception&) {
    CancelEdits(tblfiles);
    ok = false;
  }
  if (suspend) tblfiles.EnableControls();
  return ok;
}

// Updates the catalogue record only; no file on disk is renamed or moved. The old name serves to
// find out which parts changed: from "C:\Art\a.jpg" to "C:\Art\b.jpg" only Filename is written.
// The comparison is exact, so a change of case alone counts as a change.
bool TdmVekData::UpdateDBFileName(std::int32_t fileID, const std::string& newName, const std::string& oldName) {
  std::string newFolder, newFile, oldFolder, oldFile;
  SplitName(newName, newFolder, newFile);
  SplitName(oldName, oldFolder, oldFile);
  const bool folderChanged = newFolder != oldFolder;
  const bool nameChanged = newFile != oldFile;
  if (!folderChanged && !nameChanged) return true;
  try {
    std::int32_t pathID = -1;
    if (folderChanged) {
      // The record moves only into a folder the catalogue knows.
      pathID = PathToPathID(newFolder, "", false, false);
      if (pathID < 0) return false;
    }
    // The checks are finished before Edit, so a refusal leaves no half-open change on the table.
    if (newFile.empty() || !PositionDBAtFileID(fileID)) return false;
    tblfiles.Edit();
    if (folderChanged) tblfiles.FieldByName("PathID").SetAsInteger(pathID);
    if (nameChanged) tblfiles.FieldByName("Filename").SetAsString(newFile);
    tblfiles.Post();
    return true;
  } catch (const std::exception&) {
    CancelEdits(tblfiles);
    return false;
  }
}

// Reads the whole text and then splits it into lines. CR, LF and the pair CR LF each end one line,
// so "a", CR LF, CR LF, "b" gives "a", an empty line and "b". On failure the list is emptied
// rather than left partly filled.
bool TdmVekData::_LoadBlobToRichEdit(std::vector<std::string>& lines, ldb::TField& field) {
  lines.clear();
  try {
    std::string text;
    {
      ldb::TLDBBlobStream stream(field, 0);
      std::uint8_t buffer[8192];
      for (std::int64_t n; (n = stream.Read(buffer, sizeof buffer)) > 0;)
        text.append(reinterpret_cast<const char*>(buffer), std::size_t(n));
    }
    std::string line;
    bool pending = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\r' || c == '\n') {
        lines.push_back(line);
        line.clear();
        pending = false;
        // Skips the LF of a CR LF pair, which would otherwise add an empty line after each line.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        line += c;
        pending = true;
      }
    }
    // Text after the last line break is a line too. A text that ends with a break adds no empty
    // line, which fits the way _SaveRichEditToBlob closes each line.
    if (pending) lines.push_back(line);
    return true;
  } catch (const std::exception&) {
    lines.clear();
    return false;
  }
}

bool TdmVekData::LoadBlobToRichEdit(std::int32_t fileID, std::vector<std::string>& lines) {
  lines.clear();
  try {
    if (!PositionDBAtFileID(fileID)) return false;
    return _LoadBlobToRichEdit(lines, tblfiles.FieldByName("Blob"));
  } catch (const std::exception&) {
    return false;
  }
}

bool TdmVekData::_SaveRichEditToBlob(const std::vector<std::string>& lines, ldb::TField& field) {
  try {
    std::string text;
    // The last line gets a line break as well, so reading the text back gives the same number of
    // lines, provided no line holds a break itself.
    for (const std::string& line : lines) text += line + "\r\n";
    ldb::TLDBBlobStream stream(field, 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // A short write counts as failure.
    return stream.Write(bytes, std::int64_t(text.size())) == std::int64_t(text.size());
  } catch (const std::exception&) {
    return false;
  }
}

// Writes the stored file to a new temporary file and returns its path in name. The name stays
// empty unless the whole content was written. The file is left for the caller, as nothing here
// removes it later.
bool TdmVekData::ExtractTemporaryBlob(std::int32_t fileID, const std::string& fileName, std::string& name) {
  name.clear();
  try {
    if (!PositionDBAtFileID(fileID)) return false;
    auto* blob = dynamic_cast<ldb::TBlobField*>(&tblfiles.FieldByName("Blob"));
    if (blob == nullptr || blob->IsNull()) return false;
    const std::vector<std::uint8_t> bytes = blob->AsBytes();
    // A new file of its own (never one that exists or a link), named after
    // the stored file and keeping its extension for the program that opens it.
    const std::string safe = SafeFileName(fileName);
    const std::size_t dot = safe.find_last_of('.');
    // A leading dot does not start an extension, and an extension may have at most 16 bytes with
    // its dot. "photo.jpeg" has its dot at 5 and length 10, so ".jpeg" counts 5 and is kept. A
    // longer ending becomes part of the stem.
    const bool hasExt = dot != std::string::npos && dot > 0 && safe.size() - dot <= 16;
    // The stem is cut to 100 bytes to keep the full file name within usual limits once the unique
    // part is added.
    const std::string stem = (hasExt ? safe.substr(0, dot) : safe).substr(0, 100);
    plat::UniqueFile temp;
    if (!plat::CreateUniqueFile(plat::TempFolder(), stem + "_", hasExt ? safe.substr(dot) : "", temp)) return false;
    std::size_t done = 0;
    // One call may write less than asked, so the loop goes on from where it stopped. A result of 0
    // or less ends it and leaves done short of the size.
    while (done < bytes.size()) {
      const std::int64_t n = plat::WriteFile(temp.file.Get(), bytes.data() + done, std::int64_t(bytes.size() - done));
      if (n <= 0) break;
      done += std::size_t(n);
    }
    // The file is closed before the check, because an open file may refuse to be deleted.
    temp.file.Reset();
    if (done != bytes.size()) {
      plat::DeleteFile(temp.path);
      return false;
    }
    name = temp.path;
    return true;
  } catch (const std::exception&) {
    name.clear();
    return false;
  }
}

// For a file not stored in a BLOB, name is the original path and no copy is made. Callers must not
// delete the result as if it were temporary without checking StorageMethod.
bool TdmVekData::ExtractTemporaryBlob_Record(const TFileRecord& file, bool, std::string& name) {
  if (file.StorageMethod == kStoredInBlob) return ExtractTemporaryBlob(file.FileID, file.FileName, name);
  name = file.FullName;
  return true;
}

// The folder must have a PathID before its files can be inserted, so a failed InsertPath ends the
// call without touching the file list.
bool TdmVekData::InsertFilesWithCurrentKeywords(const std::string& folder, const std::string& files,
                                                const std::string& volume, bool flag) {
  try {
    const std::int32_t pathID = InsertPath(folder, flag);
    if (pathID == -1) return false;
    return InsertFileListIntoDB(pathID, files, volume, flag);
  } catch (const std::exception&) {
    return false;
  }
}

bool TdmVekData::AssignFieldsToFileRecord(const TFileRecord& file) {
  if (!file.FileIDKnown) {
    ConfirmThenInsertFile(file);
    return false;
  }
  return true;
}

bool TdmVekData::AssignRatingToFileRecord(const TFileRecord& file) {
  if (!file.FileIDKnown) {
    ConfirmThenInsertFile(file);
    return false;
  }
  return true;
}

// ---- tables ----------------------------------------------------------------------------------

bool TdmVekData::EmptyTableRecords(TLDBTable& table) {
  // A table of its own, so that no range, filter or master link of the
  // component hides records from the walk.
  if (table.ReadOnly()) return false;
  TLDBTable all;
  all.SetSessionName(table.SessionName());
  all.SetDatabaseName(table.DatabaseName());
  all.SetTableName(table.TableName());
  all.Open();
  // Starts from the first record after each delete and stops when the table reports itself empty,
  // so it does not depend on where a delete leaves the cursor. Failures pass to emptythetable,
  // which reports them.
  while (!all.IsEmpty()) {
    all.First();
    all.Delete();
  }
  all.Close();
  return true;
}

void TdmVekData::emptythetable(TLDBTable& table) {
  try {
    // The component is closed first so that it does not hold the table while EmptyTableRecords
    // works through its own, and it is reopened even if nothing could be emptied.
    table.Close();
    const bool emptied = EmptyTableRecords(table);
    table.Open();
    if (!emptied) Warn("Table could not be cleared.  The database may be in use on another system.");
  } catch (const std::exception&) {
    // Callers expect the table to be open afterwards, so a failure part of the way tries once more
    // to open it. A second failure is swallowed, and the user still gets the warning.
    try {
      if (!table.Active()) table.Open();
    } catch (const std::exception&) {
    }
    Warn("Table could not be cleared.  The database may be in use on another system.");
  }
}

}  // namespace catalogue
