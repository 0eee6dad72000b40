// catalogue-writer (installed as lumora-catalogue-writer): writes a catalogue
// of the current version through our own engine, from a folder of files or
// generated, and in the test and benchmark trees optionally the same rows
// into SQLite (one transaction) for differential tests; or builds the thumbnails of a
// catalogue as a search engine's settings file places them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalogue/catalogue_generations.h"
#include "catalogue/catalogue_schema.h"
#include "catalogue/engine_settings.h"
#include "catalogue/img_functions.h"
#include "catalogue/thumbnail_maker.h"
#include "catalogue/routines.h"
#include "catalogue/settings_file.h"
#include "catalogue/thumbnail_naming.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_session.h"
#include "engine/components/ldb_table.h"
#include "imaging/codecs/register_formats.h"
#include "platform/os/files.h"
#include "platform/os/folder_names.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"
#include "catalogue/catalogue_writer.h"
#ifdef LUMORA_WRITER_SQLITE_TWIN
#include "tools/catalogue_sqlite.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: lumora-catalogue-writer [--folder DIR [--wildcard] [--allow-empty] [--allow-unreadable] |"
    " --generate N [--seed S]]"
#ifdef LUMORA_WRITER_SQLITE_TWIN
    " [--sqlite FILE]"
#endif
    " OUTDIR\n"
    "       lumora-catalogue-writer --copy-from DIR OUTDIR\n"
    "       lumora-catalogue-writer --thumbnails SETTINGS\n"
    "\n"
    "  --folder DIR    catalogue every file under DIR (thumbnails are left out); keywords\n"
    "                  and descriptions come from the file names\n"
    "  --wildcard      store DIR itself as '%': the settings' WildCardValue then says\n"
    "                  where the pictures are, on disk and in the links\n"
    "  --allow-empty   an empty DIR makes an empty catalogue (without it, a DIR that\n"
    "                  holds no files fails, as a missing or unreadable one does)\n"
    "  --allow-unreadable\n"
    "                  switch in the catalogue of what could be read when folders\n"
    "                  below DIR cannot be read (named; exit status 3); without it\n"
    "                  the catalogue in use stays (exit status 1)\n"
    "  --generate N    a generated catalogue of N files (tests and benchmarks)\n"
    "  --seed S        the generator's seed (default 1)\n"
#ifdef LUMORA_WRITER_SQLITE_TWIN
    "  --sqlite FILE   also write the same rows into an SQLite file\n"
#endif
    "  OUTDIR          the catalogue: a link to its current folder OUTDIR.<n>; the new\n"
    "                  catalogue is written beside it and switched in whole, while\n"
    "                  searches go on (a plain folder of an earlier version is taken over)\n"
    "  --copy-from DIR switch a copy of the catalogue in DIR (brought over from the host\n"
    "                  that writes it) in as OUTDIR, the same way\n"
    "  --thumbnails SETTINGS\n"
    "                  make the missing thumbnails of the catalogue that the search\n"
    "                  engine's settings file (lumorafind.ini, or its folder) names,\n"
    "                  where the search engine looks for them, and remove those\n"
    "                  whose picture is gone\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 the new catalogue is in use; 1 it failed (the reason on stderr)\n"
    "and the catalogue in use stays; 2 a wrong command line; 3 switched in without\n"
    "the folders named on stderr.\n";

int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "lumora-catalogue-writer: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

struct ThumbnailCounts {
  std::int64_t Made = 0, Present = 0, Failed = 0, Passed = 0, Removed = 0;
};

// A Linux path as the system resolves it (links followed, no "." or ".."
// steps, no trailing separator), so that thumbnails and folders compare and
// print as what they are; the path as it is when that cannot be worked out.
std::string PlainPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path plain = std::filesystem::weakly_canonical(path, ec);
  if (ec) return path;
  if (!plain.has_filename() && plain.has_relative_path()) plain = plain.parent_path();
  return plain.string();
}

// The folders where thumbnails beside their pictures may be left over: the
// catalogue's folders and every folder below them (a folder whose pictures
// all went is no longer in the catalogue), hidden folders and links aside.
std::set<std::string> FoldersWithin(const std::set<std::string>& roots) {
  namespace fs = std::filesystem;
  std::set<std::string> folders;
  for (const std::string& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec)) || !folders.insert(root).second) continue;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e;
      if (it->symlink_status(e).type() != fs::file_type::directory) continue;
      const std::string name = it->path().filename().string();
      // A folder met before (a catalogue folder below another) is walked once.
      if (name.empty() || name.front() == '.' || !folders.insert(it->path().string()).second)
        it.disable_recursion_pending();
    }
  }
  return folders;
}

// The thumbnails of every image record, made with the thumbnail component
// and the settings the configuration tool's build uses, but named and
// placed as the search engine reads them from its settings file: the
// files' folders expanded with WildCardValue, relative paths counted from
// the settings file's folder, a common folder at ThumbPath. Then the
// thumbnails whose picture is gone are removed, so that a picture taken
// down is not still shown by its thumbnail.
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
  // One generation of the catalogue is read throughout, and kept while it is.
  const catalogue::TCatalogueHold hold = catalogue::TCatalogueHold::Resolve(databaseFolder);
  if (hold.State() != catalogue::TCatalogueState::kFound) {
    std::fprintf(stderr, "lumora-catalogue-writer: %s\n", hold.Detail().c_str());
    return 1;
  }

  const auto tableFile = [](const char* component) { return catalogue::FindTableSchema(component)->File; };
  const std::string suffix = std::to_string(plat::ProcessId());
  ldb::TLDBSession session;
  session.SetSessionName("ThumbnailBuild" + suffix);
  session.SetPrivateDir(plat::TempFolder());
  session.SetActive(true);
  ldb::TLDBDatabase database;
  database.SetSessionName(session.SessionName());
  database.SetDatabaseName("ThumbnailBuildDB" + suffix);
  database.SetDirectory(hold.Folder());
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
  const std::string thumbsFolder = PlainPath(plat::ToNativePath(paths.GetTruePath(s.ThumbPath)));
  std::printf("thumbnails of %s, %d x %d, quality %d, %s\n", databaseFolder.c_str(), int(s.DefaultThumbWidth),
              int(s.DefaultThumbHeight), int(s.ThumbsJPEGQuality),
              s.UseThumbsFolder ? ("in " + thumbsFolder).c_str() : "beside the pictures");
  std::fflush(stdout);

  catalogue::TImgFunctions functions;
  functions.ImageIO().NativeFileNames = true;
  functions.ImageIO().SaveInPlace = true;

  ThumbnailCounts counts;
  // The catalogue's own thumbnails (kept whatever their state) and, beside
  // the pictures, the folders they lie in.
  std::set<std::string> kept, places, listed;
  const auto nativeFolder = [&](const std::string& stored) {
    return PlainPath(plat::ToNativePath(paths.GetTruePath(paths.fixpath(stored, true))));
  };
  for (const auto& [id, folder] : folders) {
    places.insert(nativeFolder(folder));
    // The scanned folder itself, when it is stored as '%'.
    if (!folder.empty() && folder.front() == '%') places.insert(nativeFolder("%"));
  }
  const std::int64_t total = files->RecordCount();
  const std::int64_t step = std::max<std::int64_t>(1, total / 20);
  std::int64_t done = 0, temporaries = 0;
  for (files->First(); !files->Eof(); files->Next()) {
    ++done;
    if (done % step == 0 || done == total) {
      std::fprintf(stderr, "thumbnails: %lld of %lld files\n", (long long)done, (long long)total);
    }
    const std::string name = files->FieldByName("Filename").AsString();
    const auto folder = folders.find(files->FieldByName("PathID").AsInteger());
    if (folder == folders.end() || name.empty()) {
      ++counts.Passed;
      continue;
    }
    // The search engine's text of the file: the thumbnail's name hangs on it.
    const std::string full = paths.fixpath(folder->second, true) + name;
    const std::string source = PlainPath(plat::ToNativePath(paths.GetTruePath(full)));
    // A picture of the catalogue is never taken for a thumbnail, whatever its name.
    listed.insert(source);
    const std::string reference = catalogue::ThumbnailPath(full, naming);
    const std::string thumb =
        reference.empty() ? std::string() : PlainPath(plat::ToNativePath(paths.GetTruePath(reference)));
    if (!thumb.empty()) kept.insert(thumb);
    const std::int64_t method = files->FieldByName("StorageMethod").AsInteger();
    if (!catalogue::BuildsThumbnailOf(std::int32_t(files->FieldByName("KRVFileType").AsInteger()), name) ||
        method == 1 || method == 2 || thumb.empty()) {
      ++counts.Passed;
      continue;
    }
    if (plat::FileExists(thumb)) {
      ++counts.Present;
      continue;
    }
    // Made under a private name in the thumbnail's folder and put in place
    // by one rename: a web server never serves half a thumbnail, and one
    // made meanwhile by the search engine is kept.
    const std::string temp = plat::ParentFolder(thumb) + "/.lumora-thumb-" + suffix + "-" +
                             std::to_string(++temporaries) + "_thb.jpg";
    const catalogue::ThumbnailOutcome outcome = catalogue::MakeThumbnailFile(
        functions, source, temp, s.DefaultThumbWidth, s.DefaultThumbHeight, s.ThumbsJPEGQuality);
    // Readable by the web server, as its picture is, whatever the umask.
    plat::Permissions picture{0644, -1};
    if (plat::ReadPermissions(source, picture)) picture = {(picture.Mode & 0666) | 0644, -1};
    if (outcome.ok() && plat::ApplyPermissions(temp, picture) && (plat::MoveFile(temp, thumb) || plat::FileExists(thumb))) {
      ++counts.Made;
    } else {
      ++counts.Failed;
      const std::string why =
          outcome.ok() ? "the thumbnail could not be put in place" : catalogue::ThumbnailProblemText(outcome);
      std::fprintf(stderr, "lumora-catalogue-writer: no thumbnail for %s: %s\n", source.c_str(), why.c_str());
    }
    plat::DeleteFile(temp);
  }

  if (total == 0) {
    // An empty (or half-written) catalogue must not cost the site its thumbnails.
    std::fprintf(stderr, "lumora-catalogue-writer: the catalogue holds no files: no thumbnail is removed\n");
  } else {
    const std::set<std::string> walked =
        s.UseThumbsFolder ? std::set<std::string>{thumbsFolder} : FoldersWithin(places);
    for (const std::string& place : walked) {
      for (const std::string& stale : catalogue::StaleThumbnails(place, naming, kept)) {
        if (listed.count(stale)) continue;
        if (plat::DeleteFile(stale)) {
          ++counts.Removed;
        } else {
          std::fprintf(stderr, "lumora-catalogue-writer: the thumbnail %s, whose picture is gone, cannot be removed: %s\n",
                       stale.c_str(), std::strerror(plat::GetLastOSError()));
        }
      }
    }
  }
  std::printf("thumbnails: %lld made, %lld already there, %lld failed, %lld removed, %lld files without one\n",
              (long long)counts.Made, (long long)counts.Present, (long long)counts.Failed, (long long)counts.Removed,
              (long long)counts.Passed);
  return counts.Failed ? 1 : 0;
}

// The lines of a run's outcome: what failed or was left out on stderr, the
// switch and the counts on stdout.
int Report(const catalogue::WriterOutcome& outcome) {
  for (const std::string& problem : outcome.Problems) std::fprintf(stderr, "lumora-catalogue-writer: %s\n", problem.c_str());
  if (outcome.Status == catalogue::kWriterFailed) return outcome.Status;
  std::printf("catalogue: %s in use (switched in %.3f s); %d earlier removed, %d kept while searches read them\n",
              outcome.CurrentFolder.c_str(), outcome.SwitchSeconds, outcome.Removed, outcome.Kept);
  if (outcome.Status == catalogue::kWriterIncomplete)
    std::fprintf(stderr, "lumora-catalogue-writer: the catalogue in use lacks %zu folder(s) that could not be read\n",
                 outcome.Rows.UnreadableFolders.size());
  return outcome.Status;
}

}  // namespace

int main(int argc, char** argv) {
  // Every format, with its facts, before any list of extensions is read.
  img::RegisterBuiltInFormats();
  std::int64_t generate = -1;
  std::uint32_t seed = 1;
  bool wildcard = false, allowEmpty = false, allowUnreadable = false;
  std::string folder, sqliteFile, outDir, thumbnails, copyFrom;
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
#ifdef LUMORA_WRITER_SQLITE_TWIN
    else if (a == "--sqlite" && hasValue) sqliteFile = argv[++i];
#endif
    else if (a == "--thumbnails" && hasValue) thumbnails = argv[++i];
    else if (a == "--copy-from" && hasValue) copyFrom = argv[++i];
    else if (a == "--wildcard") wildcard = true;
    else if (a == "--allow-empty") allowEmpty = true;
    else if (a == "--allow-unreadable") allowUnreadable = true;
    else if (!a.empty() && a[0] != '-' && outDir.empty()) outDir = a;
    else if (!a.empty() && a[0] == '-' && a.size() > 1)
      return Usage(("unknown option or missing value: " + a).c_str());
    else return Usage(("unexpected argument: " + a).c_str());
  }
  if (!thumbnails.empty()) {
    if (!outDir.empty() || generate >= 0 || !folder.empty() || !sqliteFile.empty() || wildcard || !copyFrom.empty() ||
        allowEmpty || allowUnreadable)
      return Usage("--thumbnails takes only the settings file");
    try {
      return BuildThumbnails(thumbnails);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lumora-catalogue-writer: %s\n", e.what());
      return 1;
    }
  }
  if (outDir.empty()) return Usage("no catalogue folder given");
  catalogue::WriterRun run;
  run.Catalogue = outDir;
  if (!copyFrom.empty()) {
    if (generate >= 0 || !folder.empty() || !sqliteFile.empty() || wildcard || allowEmpty || allowUnreadable)
      return Usage("--copy-from takes only the copy's folder and the catalogue");
    run.CopyFrom = copyFrom;
    return Report(catalogue::RunCatalogueWriter(run));
  }
  if ((generate < 0) == folder.empty()) return Usage("give either --folder or --generate");
  if (generate > 50000000) return Usage("--generate takes at most 50000000 files");
  if ((wildcard || allowEmpty || allowUnreadable) && folder.empty())
    return Usage("--wildcard, --allow-empty and --allow-unreadable need --folder");
  run.Folder = folder;
  run.Generate = generate;
  run.Seed = seed;
  run.Wildcard = wildcard;
  run.AllowEmpty = allowEmpty;
  run.AllowUnreadable = allowUnreadable;
  run.Progress = [](std::int64_t done, std::int64_t total) {
    if (total >= 10000) std::fprintf(stderr, "catalogue-writer: %lld of %lld files\n", (long long)done, (long long)total);
  };
  const catalogue::WriterOutcome outcome = catalogue::RunCatalogueWriter(run);
  const int status = Report(outcome);
  if (outcome.Status == catalogue::kWriterFailed) return status;
  std::printf("catalogue: %zu files, %zu folders, %zu keywords in %.3f s\n", outcome.Rows.Files.size(),
              outcome.Rows.Folders.size(), outcome.Rows.Keywords.size(), outcome.WriteSeconds);
#ifdef LUMORA_WRITER_SQLITE_TWIN
  if (!sqliteFile.empty()) {
    const auto s = std::chrono::steady_clock::now();
    if (!catalogue::WriteCatalogueSqlite(outcome.Rows, sqliteFile)) {
      std::fprintf(stderr, "catalogue-writer: writing %s failed\n", sqliteFile.c_str());
      return 1;
    }
    std::printf("sqlite: %.3f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
  }
#endif
  return status;
}
