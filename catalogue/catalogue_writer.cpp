/*
 * Gathers a catalogue's rows in memory, either made up from a random seed or read from a folder on
 * disk, and writes them into newly created tables. Both sources fill the same CatalogueRows, in
 * which a file names its folder and keywords by zero-based position in the Folders and Keywords
 * vectors. WriteCatalogue turns those positions into one-based record ids, so the vectors must
 * keep their order between filling and writing. It creates the tables first, then writes the info
 * record, folders and keywords, and last the files together with their links in batched
 * transactions.
 */
#include "catalogue/catalogue_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "base/text.h"
#include "catalogue/catalogue_schema.h"
#include "catalogue/data_module.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_session.h"
#include "engine/components/ldb_table.h"
#include "platform/os/paths.h"

namespace catalogue {

namespace {

// The order matters: GenerateCatalogueRows puts these first among its keywords, where the weights
// are highest, so "sunset" is drawn most often.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = {
      "sunset", "beach", "mountain", "family", "holiday", "garden", "river", "city", "winter", "summer",
      "portrait", "dog", "cat", "wedding", "birthday", "forest", "lake", "snow", "harbour", "bridge",
      "castle", "market", "train", "flowers", "museum", "night", "street", "festival", "school", "friends",
      "boat", "island", "desert", "village", "church", "concert", "football", "kitchen", "party", "clouds"};
  return words;
}

// Drawn evenly, so about six files in ten are images, two are texts, one is a video and one a
// sound.
const char* const kExtensions[] = {"jpg", "jpeg", "png", "tif", "bmp", "gif", "txt", "avi", "wav", "doc"};

// The index at the end keeps each path distinct whatever word is drawn: i = 27 gives the year
// folder 2002 and a last step such as "beach 27".
std::string FolderText(std::mt19937& rng, std::size_t i) {
  const auto& w = Words();
  // A Linux folder in the stored form, as ScanFolderRows stores one.
  return "\\srv\\photos\\" + std::to_string(2000 + int(i % 25)) + "\\" + w[rng() % w.size()] + " " +
         std::to_string(i);
}

}  // namespace

// Expects the extension without its dot, in any case; an empty or unknown one counts as
// kFileOther.
std::int32_t FileTypeOfExtension(const std::string& extension) {
  const std::string e = base::AsciiUpperCase(extension);
  static const std::set<std::string> image = {"JPG", "JPEG", "JPE", "PNG", "TIF", "TIFF", "BMP", "GIF", "PCX",
                                              "TGA", "PPM", "PGM", "PBM", "ICO", "JP2", "J2K", "PSD", "DCX"};
  if (image.count(e)) return kFileImage;
  if (e == "TXT" || e == "DOC" || e == "RTF" || e == "HTM" || e == "HTML" || e == "PDF") return kFileText;
  if (e == "AVI" || e == "MPG" || e == "MPEG" || e == "MOV" || e == "MP4") return kFileVideo;
  if (e == "WAV" || e == "MP3" || e == "MID" || e == "WMA") return kFileSound;
  return kFileOther;
}

// Draws everything from one generator, so the same n and seed repeat the same rows with the same
// standard library; adding or moving a draw changes all that follows it. With n = 0 there are no
// files, but still one folder and the keywords.
CatalogueRows GenerateCatalogueRows(std::int64_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  CatalogueRows rows;
  // About 40 files to a folder: n = 1000 gives 25. At least one folder is made, which also keeps
  // the modulo by folderCount below from dividing by zero.
  const std::int64_t folderCount = std::max<std::int64_t>(1, n / 40);
  for (std::int64_t i = 0; i < folderCount; ++i) rows.Folders.push_back(FolderText(rng, std::size_t(i)));
  const auto& w = Words();
  // Keywords: the common words plus a long tail of rare ones.
  for (const std::string& word : w) rows.Keywords.push_back(word);
  // n = 1000 gives 50 rare keywords; below 420 files the floor of 20 holds. The number after "_"
  // keeps them distinct when the words repeat, as in "sunset_0" and "sunset_40".
  const std::int64_t tail = std::max<std::int64_t>(20, n / 20);
  for (std::int64_t i = 0; i < tail; ++i) rows.Keywords.push_back(w[std::size_t(i) % w.size()] + "_" + std::to_string(i));
  // A Zipf-like skew: keyword k drawn with weight 1/(k+1).
  std::vector<double> weights(rows.Keywords.size());
  // Keyword 0 weighs 1, keyword 1 a half, keyword 9 a tenth; the distribution scales the sum
  // itself.
  for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = 1.0 / double(k + 1);
  std::discrete_distribution<std::int32_t> keywordDist(weights.begin(), weights.end());
  std::uniform_int_distribution<int> words(5, 30);
  rows.Files.reserve(std::size_t(n));
  for (std::int64_t i = 0; i < n; ++i) {
    CatalogueFileRow f;
    f.FolderIndex = std::int32_t(rng() % std::uint32_t(folderCount));
    f.Extension = kExtensions[rng() % (sizeof kExtensions / sizeof kExtensions[0])];
    f.Filename = w[rng() % w.size()] + " " + w[rng() % w.size()] + " " + std::to_string(i) + "." + f.Extension;
    f.FileType = FileTypeOfExtension(f.Extension);
    // Dates count days, with the time as a fraction. On the scale ScanFolderRows uses, where 25569
    // is 1 January 1970, day 36526 is 10957 days later, 1 January 2000.
    f.FileDate = 36526.0 + double(rng() % 9000) + double(rng() % 86400) / 86400.0;
    // Cuts the time down to a whole millisecond, a day having 86400000 of them.
    f.FileDate = double(std::int64_t(f.FileDate * 86400000.0)) / 86400000.0;
    f.FileSize = std::int32_t(1000 + rng() % 5000000);
    const int count = words(rng);
    for (int k = 0; k < count; ++k) f.Description += (k ? " " : "") + w[rng() % w.size()];
    // The set drops a keyword drawn twice, so a file has at most five, perhaps fewer than kw. A
    // repeat would give tblLinks two records with the same FileID and KeywordID, which its primary
    // index does not allow.
    std::set<std::int32_t> chosen;
    const int kw = int(rng() % 6);
    for (int k = 0; k < kw; ++k) chosen.insert(keywordDist(rng));
    f.Keywords.assign(chosen.begin(), chosen.end());
    rows.Files.push_back(std::move(f));
  }
  return rows;
}

CatalogueRows ScanFolderRows(const std::string& folder) {
  namespace fs = std::filesystem;
  CatalogueRows rows;
  // Names on disk are UTF-8; the tables hold Windows-1252 text.
  rows.Name = plat::NativeNameToStored(fs::path(folder).filename().string()).substr(0, 20);
  std::map<std::string, std::int32_t> folders, keywords;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows a link to its target, so links need the second test to be left out.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes the numbering of folders, keywords and files
  // repeatable for an unchanged tree.
  std::sort(files.begin(), files.end());
  // Finds a word's position in rows.Keywords, adding it when new. The upper-case key makes "Beach"
  // and "beach" one keyword, stored in the spelling met first.
  const auto keywordIndex = [&](const std::string& word) {
    const std::string key = base::AsciiUpperCase(word);
    auto found = keywords.find(key);
    if (found != keywords.end()) return found->second;
    const std::int32_t index = std::int32_t(rows.Keywords.size());
    rows.Keywords.push_back(word.substr(0, 100));
    keywords[key] = index;
    return index;
  };
  for (const fs::path& p : files) {
    std::string folderText = plat::NativeNameToStored(p.parent_path().string());
    std::replace(folderText.begin(), folderText.end(), '/', '\\');
    // Cut to the width of tblPath's Path before the lookup, so paths that agree in their first 250
    // characters share one folder row.
    folderText = folderText.substr(0, 250);
    auto [it, added] = folders.emplace(folderText, std::int32_t(rows.Folders.size()));
    if (added) rows.Folders.push_back(folderText);
    CatalogueFileRow f;
    f.FolderIndex = it->second;
    f.Filename = plat::NativeNameToStored(p.filename().string()).substr(0, 100);
    const std::string ext = p.extension().string();
    // extension() includes the dot, which substr skips; five characters is the width of
    // OriginalExtension.
    f.Extension = ext.empty() ? std::string() : ext.substr(1, 5);
    f.FileType = FileTypeOfExtension(f.Extension);
    // FileSize is a 32-bit column, so a larger file is recorded as 2147483647 bytes instead of
    // wrapping to a negative size.
    f.FileSize = std::int32_t(std::min<std::uintmax_t>(fs::file_size(p, ec), 0x7FFFFFFF));
    struct stat info {};
    const double secs = ::stat(p.c_str(), &info) == 0 ? double(info.st_mtime) : 0.0;
    // Turns seconds since 1970 into the tables' day count, in UTC: 129600 seconds is a day and a
    // half, giving 25570.5.
    f.FileDate = 25569.0 + secs / 86400.0;
    // Words of the name (without extension) become keywords and the description.
    const std::string stem = plat::NativeNameToStored(p.stem().string());
    std::string word;
    std::set<std::int32_t> chosen;
    // The added space ends the last word, which would otherwise never be stored. "Beach_2004 at
    // sea" gives the description "Beach 2004 at sea".
    for (char c : stem + " ") {
      const auto byte = static_cast<unsigned char>(c);
      // Letters of Windows-1252 beyond ASCII count as letters (not × and ÷).
      if (std::isalnum(byte) || (byte >= 0xC0 && byte != 0xD7 && byte != 0xF7)) {
        word += c;
      } else if (!word.empty()) {
        f.Description += (f.Description.empty() ? "" : " ") + word;
        // Short words and those starting with a digit stay in the description only: of "Beach 2004
        // at sea", just "Beach" and "sea" become keywords.
        if (word.size() > 2 && !std::isdigit(static_cast<unsigned char>(word[0]))) chosen.insert(keywordIndex(word));
        word.clear();
      }
    }
    f.Keywords.assign(chosen.begin(), chosen.end());
    rows.Files.push_back(std::move(f));
  }
  return rows;
}

// Every FolderIndex and keyword position must lie within its vector, and a file must not list a
// keyword twice; neither is checked here.
void WriteCatalogue(const CatalogueRows& rows, const std::string& outDir, const WriterProgress& progress) {
  static int counter = 0;
  // Process id and call count together keep the session and database names distinct between calls
  // and processes.
  const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++counter);
  ldb::TLDBSession session;
  session.SetSessionName("CatalogueWriter" + suffix);
  session.SetPrivateDir(plat::TempFolder());
  session.SetActive(true);
  ldb::TLDBDatabase database;
  database.SetSessionName(session.SessionName());
  database.SetDatabaseName("CatalogueWriterDB" + suffix);
  database.SetDirectory(outDir);
  database.Open();
  // Returns a table set up from its schema but still closed; the caller creates or opens it. The
  // schema pointer is used unchecked, so component must be one of CatalogueTables' names.
  const auto table = [&](const std::string& component) {
    const TableSchema& s = *FindTableSchema(component);
    auto t = std::make_unique<ldb::TLDBTable>();
    t->SetSessionName(session.SessionName());
    t->SetDatabaseName(database.DatabaseName());
    t->SetTableName(s.File);
    t->FieldDefs = s.Fields;
    t->IndexDefs = s.Indexes;
    t->UserMajorVersion = kCatalogueUserMajorVersion;
    // Nobody else may use a catalogue being written: no lock per record.
    t->SetExclusive(true);
    return t;
  };
  for (const TableSchema& s : CatalogueTables()) {
    if (s.InMemory) continue;
    table(s.Component)->CreateTable();
  }
  const std::int64_t total = std::int64_t(rows.Files.size());
  {
    auto info = table("tblDBInfo");
    info->Open();
    info->Append();
    info->FieldByName("DBName").SetAsString(rows.Name.substr(0, 20));
    info->FieldByName("DBDescription").SetAsString("Catalogue written by catalogue-writer");
    info->FieldByName("Owner").SetAsString("");
    info->FieldByName("DBRecord").SetAsString(kNoReadOnlyPassword);
    info->FieldByName("UseGroups").SetAsBoolean(false);
    // The conversion to a whole number drops the time of day, as these columns hold dates alone.
    info->FieldByName("CreateDate").SetAsDateTime(double(std::int64_t(NowDateTime())));
    info->FieldByName("LastOpenDate").SetAsDateTime(double(std::int64_t(NowDateTime())));
    info->FieldByName("ExtraInteger").SetAsInteger(total);
    info->Post();
  }
  {
    auto paths = table("tblPath");
    paths->Open();
    // Values go by column order. The empty first one leaves PathID to the engine's counter, and
    // the file rows below count on it running 1, 2, 3 in the order of rows.Folders.
    for (const std::string& folder : rows.Folders) paths->AppendRecord({ldb::TVariant(), ldb::TVariant(folder)});
  }
  {
    auto keywords = table("tblKeywords");
    keywords->Open();
    for (const std::string& k : rows.Keywords)
      keywords->AppendRecord({ldb::TVariant(), ldb::TVariant(k), ldb::TVariant(std::int32_t(-1))});
  }
  auto files = table("tblfiles");
  auto links = table("tblLinks");
  files->Open();
  links->Open();
  // Looked up once, ahead of the loop, to spare a search by name for each field of each file.
  ldb::TField& fFilename = files->FieldByName("Filename");
  ldb::TField& fPathID = files->FieldByName("PathID");
  ldb::TField& fExt = files->FieldByName("OriginalExtension");
  ldb::TField& fType = files->FieldByName("KRVFileType");
  ldb::TField& fDate = files->FieldByName("FileDate");
  ldb::TField& fSize = files->FieldByName("FileSize");
  ldb::TField& fStorage = files->FieldByName("StorageMethod");
  ldb::TField& fAssigned = files->FieldByName("KeywordAssigned");
  ldb::TField& fDescription = files->FieldByName("Description");
  // Progress is reported about twenty times: every 50 files for 1000, every file below 40, and
  // once more at the end if the last step falls short of it.
  const std::int64_t step = std::max<std::int64_t>(1, total / 20);
  // Rows go to disk in batches: one transaction per batch.
  constexpr std::int64_t kBatch = 5000;
  database.StartTransaction();
  for (std::int64_t i = 0; i < total; ++i) {
    // With 12000 files this commits before rows 5000 and 10000, and the Commit after the loop
    // takes the last 2000. A file and its links fall in the same batch, since the switch happens
    // only between files.
    if (i > 0 && i % kBatch == 0) {
      database.Commit();
      database.StartTransaction();
    }
    const CatalogueFileRow& f = rows.Files[std::size_t(i)];
    files->Append();
    fFilename.SetAsString(f.Filename);
    fPathID.SetAsInteger(f.FolderIndex + 1);
    fExt.SetAsString(f.Extension);
    fType.SetAsInteger(f.FileType);
    fDate.SetAsDateTime(f.FileDate);
    fSize.SetAsInteger(f.FileSize);
    fStorage.SetAsInteger(kStoredOnDisk);
    fAssigned.SetAsBoolean(!f.Keywords.empty());
    if (!f.Description.empty()) fDescription.SetAsString(f.Description);
    files->Post();
    // Computed rather than read back: the table is new and filled in order, so file i is expected
    // to get the automatic FileID i + 1.
    const std::int32_t fileID = std::int32_t(i + 1);
    for (std::int32_t k : f.Keywords) links->AppendRecord({ldb::TVariant(fileID), ldb::TVariant(k + 1)});
    if (progress && ((i + 1) % step == 0 || i + 1 == total)) progress(i + 1, total);
  }
  database.Commit();
  files->Close();
  links->Close();
}

}  // namespace catalogue
