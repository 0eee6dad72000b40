// catalogue-writer (installed as lumora-catalogue-writer): writes a catalogue
// of the current version through our own engine, from a folder of files or
// generated, and optionally the same rows into SQLite (one transaction) for
// differential tests and benchmarks; or builds the thumbnails of a
// catalogue as a search engine's settings file places them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "catalogue/catalogue_schema.h"
#include "catalogue/engine_settings.h"
#include "catalogue/img_functions.h"
#include "catalogue/routines.h"
#include "catalogue/settings_file.h"
#include "catalogue/thumbnail_naming.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_session.h"
#include "engine/components/ldb_table.h"
#include "imaging/codecs/register_formats.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"
#include "tools/catalogue_sqlite.h"
#include "tools/fixtures/catalogue_writer.h"

namespace {

constexpr const char* kUsage =
    "usage: lumora-catalogue-writer [--folder DIR [--wildcard] | --generate N [--seed S]] [--sqlite FILE] OUTDIR\n"
    "       lumora-catalogue-writer --thumbnails SETTINGS\n"
    "\n"
    "  --folder DIR    catalogue every file under DIR (thumbnails are left out); keywords\n"
    "                  and descriptions come from the file names\n"
    "  --wildcard      store DIR itself as '%': the settings' WildCardValue then says\n"
    "                  where the pictures are, on disk and in the links\n"
    "  --generate N    a generated catalogue of N files (tests and benchmarks)\n"
    "  --seed S        the generator's seed (default 1)\n"
    "  --sqlite FILE   also write the same rows into an SQLite file\n"
    "  OUTDIR          the catalogue folder (made when missing; its tables are replaced)\n"
    "  --thumbnails SETTINGS\n"
    "                  make the missing thumbnails of the catalogue that the search\n"
    "                  engine's settings file (lumorafind.ini, or its folder) names,\n"
    "                  where the search engine looks for them\n"
    "  --help          this text\n";

int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "lumora-catalogue-writer: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

struct ThumbnailCounts {
  std::int64_t Made = 0, Present = 0, Failed = 0, Passed = 0;
};

// The thumbnails of every image record, made with the thumbnail component
// and the settings the configuration tool's build uses, but named and
// placed as the search engine reads them from its settings file: the
// files' folders expanded with WildCardValue, relative paths counted from
// the settings file's folder, a common folder at ThumbPath.
int BuildThumbnails(const std::string& settingsArg) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path settingsPath = fs::absolute(settingsArg, ec);
  if (fs::is_directory(settingsPath, ec)) settingsPath /= std::string(catalogue::kSettingsFileName);
  if (!fs::is_regular_file(settingsPath, ec)) {
    std::fprintf(stderr, "lumora-catalogue-writer: no settings file %s\n", settingsPath.c_str());
    return 1;
  }
  const std::string programFolder = settingsPath.parent_path().string();
  catalogue::TEngineSettings data;
  const std::string databaseText = catalogue::ReadEngineSettings(programFolder, "", data, {});
  if (!data.Warning.empty()) std::fprintf(stderr, "lumora-catalogue-writer: %s\n", data.Warning.c_str());
  const catalogue::SearchSettings& s = data.Settings;
  const catalogue::TEnginePaths paths(programFolder, s.WildCardValue);
  const std::string databaseFolder = plat::ToNativePath(paths.GetTruePath(databaseText));

  const auto tableFile = [](const char* component) { return catalogue::FindTableSchema(component)->File; };
  const std::string suffix = std::to_string(plat::ProcessId());
  ldb::TLDBSession session;
  session.SetSessionName("ThumbnailBuild" + suffix);
  session.SetPrivateDir(plat::TempFolder());
  session.SetActive(true);
  ldb::TLDBDatabase database;
  database.SetSessionName(session.SessionName());
  database.SetDatabaseName("ThumbnailBuildDB" + suffix);
  database.SetDirectory(databaseFolder);
  database.Open();
  const auto open = [&](const char* component) {
    auto t = std::make_unique<ldb::TLDBTable>();
    t->SetSessionName(session.SessionName());
    t->SetDatabaseName(database.DatabaseName());
    t->SetTableName(tableFile(component));
    t->SetReadOnly(true);
    t->Open();
    return t;
  };
  std::map<std::int64_t, std::string> folders;
  {
    auto pathTable = open("tblPath");
    for (pathTable->First(); !pathTable->Eof(); pathTable->Next())
      folders[pathTable->FieldByName("PathID").AsInteger()] = pathTable->FieldByName("Path").AsString();
  }
  auto files = open("tblfiles");

  const catalogue::ThumbnailNaming naming = catalogue::NamingFromSettings(s, catalogue::ToolImageMasks());
  std::printf("thumbnails of %s, %d x %d, quality %d, %s\n", databaseFolder.c_str(), int(s.DefaultThumbWidth),
              int(s.DefaultThumbHeight), int(s.ThumbsJPEGQuality),
              s.UseThumbsFolder ? ("in " + plat::ToNativePath(paths.GetTruePath(s.ThumbPath))).c_str()
                                : "beside the pictures");
  std::fflush(stdout);

  catalogue::TImgFunctions functions;
  functions.ImageIO().NativeFileNames = true;
  functions.ImageIO().SaveInPlace = true;
  std::string lastError;
  functions.OnErrorLog = [&](catalogue::TImgFunctions*, const std::string& error) { lastError = error; };

  ThumbnailCounts counts;
  const std::int64_t total = files->RecordCount();
  const std::int64_t step = std::max<std::int64_t>(1, total / 20);
  std::int64_t done = 0, temporaries = 0;
  for (files->First(); !files->Eof(); files->Next()) {
    ++done;
    if (done % step == 0 || done == total) {
      std::fprintf(stderr, "thumbnails: %lld of %lld files\n", (long long)done, (long long)total);
    }
    const std::int64_t method = files->FieldByName("StorageMethod").AsInteger();
    const std::string name = files->FieldByName("Filename").AsString();
    if (!catalogue::BuildsThumbnailOf(std::int32_t(files->FieldByName("KRVFileType").AsInteger()), name) ||
        method == 1 || method == 2) {
      ++counts.Passed;
      continue;
    }
    const auto folder = folders.find(files->FieldByName("PathID").AsInteger());
    if (folder == folders.end() || name.empty()) {
      ++counts.Passed;
      continue;
    }
    // The search engine's text of the file: the thumbnail's name hangs on it.
    const std::string full = paths.fixpath(folder->second, true) + name;
    const std::string reference = catalogue::ThumbnailPath(full, naming);
    if (reference.empty()) {
      ++counts.Passed;
      continue;
    }
    const std::string source = plat::ToNativePath(paths.GetTruePath(full));
    const std::string thumb = plat::ToNativePath(paths.GetTruePath(reference));
    if (plat::FileExists(thumb)) {
      ++counts.Present;
      continue;
    }
    // Made under a private name in the thumbnail's folder and put in place
    // by one rename: a web server never serves half a thumbnail, and one
    // made meanwhile by the search engine is kept.
    const std::string temp = plat::ParentFolder(thumb) + "/.lumora-thumb-" + suffix + "-" +
                             std::to_string(++temporaries) + "_thb.jpg";
    lastError.clear();
    bool made = false;
    try {
      made = functions.CreateThumbnail(source, temp, s.DefaultThumbWidth, s.DefaultThumbHeight,
                                       s.ThumbsJPEGQuality, 2, true, false, true);
    } catch (const std::exception& e) {
      lastError = e.what();
    }
    if (made && (plat::MoveFile(temp, thumb) || plat::FileExists(thumb))) {
      ++counts.Made;
    } else {
      ++counts.Failed;
      if (lastError.empty()) lastError = made ? "the thumbnail could not be put in place" : "not written";
      std::fprintf(stderr, "lumora-catalogue-writer: no thumbnail for %s: %s\n", source.c_str(), lastError.c_str());
    }
    plat::DeleteFile(temp);
  }
  std::printf("thumbnails: %lld made, %lld already there, %lld failed, %lld files without one\n",
              (long long)counts.Made, (long long)counts.Present, (long long)counts.Failed, (long long)counts.Passed);
  return counts.Failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every format, with its facts, before any list of extensions is read.
  img::RegisterBuiltInFormats();
  std::int64_t generate = -1;
  std::uint32_t seed = 1;
  bool wildcard = false;
  std::string folder, sqliteFile, outDir, thumbnails;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--generate" && hasValue) generate = std::strtoll(argv[++i], nullptr, 10);
    else if (a == "--seed" && hasValue) seed = std::uint32_t(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--folder" && hasValue) folder = argv[++i];
    else if (a == "--sqlite" && hasValue) sqliteFile = argv[++i];
    else if (a == "--thumbnails" && hasValue) thumbnails = argv[++i];
    else if (a == "--wildcard") wildcard = true;
    else if (!a.empty() && a[0] != '-' && outDir.empty()) outDir = a;
    else if (!a.empty() && a[0] == '-' && a.size() > 1)
      return Usage(("unknown option or missing value: " + a).c_str());
    else return Usage(("unexpected argument: " + a).c_str());
  }
  if (!thumbnails.empty()) {
    if (!outDir.empty() || generate >= 0 || !folder.empty() || !sqliteFile.empty() || wildcard)
      return Usage("--thumbnails takes only the settings file");
    try {
      return BuildThumbnails(thumbnails);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lumora-catalogue-writer: %s\n", e.what());
      return 1;
    }
  }
  if (outDir.empty()) return Usage("no catalogue folder given");
  if ((generate < 0) == folder.empty()) return Usage("give either --folder or --generate");
  if (generate > 50000000) return Usage("--generate takes at most 50000000 files");
  if (wildcard && folder.empty()) return Usage("--wildcard needs --folder");
  try {
    const auto start = std::chrono::steady_clock::now();
    catalogue::ScanOptions options;
    options.StoreWildcard = wildcard;
    // A catalogue kept under its pictures is not catalogued (nor its Thumbs).
    options.SkipFolders.push_back(outDir);
    const catalogue::CatalogueRows rows =
        folder.empty() ? catalogue::GenerateCatalogueRows(generate, seed) : catalogue::ScanFolderRows(folder, options);
    std::filesystem::create_directories(outDir);
    const bool showProgress = rows.Files.size() >= 10000;
    catalogue::WriteCatalogue(rows, outDir, [&](std::int64_t done, std::int64_t total) {
      if (showProgress) std::fprintf(stderr, "catalogue-writer: %lld of %lld files\n", (long long)done, (long long)total);
    });
    const double engineSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("catalogue: %zu files, %zu folders, %zu keywords in %.3f s\n", rows.Files.size(), rows.Folders.size(),
                rows.Keywords.size(), engineSeconds);
    if (!sqliteFile.empty()) {
      const auto s = std::chrono::steady_clock::now();
      if (!catalogue::WriteCatalogueSqlite(rows, sqliteFile)) {
        std::fprintf(stderr, "catalogue-writer: writing %s failed\n", sqliteFile.c_str());
        return 1;
      }
      std::printf("sqlite: %.3f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "catalogue-writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
