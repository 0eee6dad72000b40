// The catalogue writer switches in only a catalogue it wrote whole: a
// picture folder that is missing, no folder, unreadable or empty, a folder
// below it that cannot be read, and a disk that fills up at any write, flush
// or sync of the new catalogue each end the run with its reason, the
// catalogue in use as it was and nothing of the new one left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "catalogue/catalogue_writer.h"
#include "platform/os/fault_injection.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/temp_dir.h"

namespace catalogue::writer_switch_test {
namespace {

namespace fs = std::filesystem;

void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << path;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A site with a catalogue of two pictures in use, in a folder every user may
// work in (the runs below go as an unprivileged user where root would read
// any folder).
struct Site {
  Site() {
    fs::permissions(dir.Path(), fs::perms::all);
    Touch(pictures + "/sea.jpg");
    Touch(pictures + "/sub/hill.jpg");
    WriterRun run;
    run.Catalogue = catalogue;
    run.Folder = pictures;
    const WriterOutcome first = RunCatalogueWriter(run);
    EXPECT_EQ(first.Status, kWriterSwitched) << Joined(first.Problems);
    fs::permissions(dir.Path(), fs::perms::all);
    inUse = fs::read_symlink(catalogue).string();
    before = Names(dir.Path());
  }
  // The catalogue in use is the first one, and nothing else was left.
  void ExpectUnchanged() const {
    EXPECT_EQ(fs::read_symlink(catalogue).string(), inUse);
    EXPECT_TRUE(fs::is_regular_file(catalogue + "/KRV_File.DAT"));
    EXPECT_EQ(Names(dir.Path()), before);
  }
  lumora_test::TempDir dir{"lumora_writer_switch"};
  std::string pictures = dir.Path() + "/pictures";
  std::string catalogue = dir.Path() + "/catalogue";
  std::string inUse;
  std::set<std::string> before;
};

// A run as user 65534 (as the caller when it is no root): its status and
// problems through a pipe.
WriterOutcome RunUnprivileged(const WriterRun& run) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  const int code = ldb::enginetest::RunUnprivileged([&] {
    close(ends[0]);
    const WriterOutcome outcome = RunCatalogueWriter(run);
    const std::string text = Joined(outcome.Problems);
    if (write(ends[1], text.data(), text.size()) != ssize_t(text.size())) return 250;
    return int(outcome.Status);
  });
  close(ends[1]);
  WriterOutcome outcome;
  outcome.Status = WriterStatus(code);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(got));
  close(ends[0]);
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    outcome.Problems.push_back(text.substr(at, end - at));
  return outcome;
}

TEST(CatalogueWriterSwitch, APictureFolderItCannotCatalogueKeepsTheCatalogueInUse) {
  struct Case {
    const char* name;
    void (*make)(const std::string& folder);
    const char* reason;
  } const cases[] = {
      {"missing", [](const std::string&) {}, "is missing"},
      {"a file", [](const std::string& folder) { Touch(folder); }, "is not a folder"},
      {"unreadable",
       [](const std::string& folder) {
         Touch(folder + "/a.jpg");
         fs::permissions(folder, fs::perms::none);
       },
       "cannot read the picture folder"},
      {"empty", [](const std::string& folder) { fs::create_directories(folder + "/only/folders"); },
       "holds no files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    const std::string folder = site.dir.Path() + "/given";
    c.make(folder);
    WriterRun run;
    run.Catalogue = site.catalogue;
    run.Folder = folder;
    const WriterOutcome outcome = RunUnprivileged(run);
    EXPECT_EQ(outcome.Status, kWriterFailed);
    EXPECT_NE(Joined(outcome.Problems).find(c.reason), std::string::npos) << Joined(outcome.Problems);
    EXPECT_NE(Joined(outcome.Problems).find(folder), std::string::npos) << Joined(outcome.Problems);
    if (fs::exists(folder)) fs::permissions(folder, fs::perms::owner_all);
    fs::remove_all(folder);
    site.ExpectUnchanged();
  }
}

TEST(CatalogueWriterSwitch, AnEmptyCatalogueOnlyWhenAsked) {
  Site site;
  fs::create_directories(site.dir.Path() + "/empty");
  WriterRun run;
  run.Catalogue = site.catalogue;
  run.Folder = site.dir.Path() + "/empty";
  run.AllowEmpty = true;
  const WriterOutcome outcome = RunCatalogueWriter(run);
  EXPECT_EQ(outcome.Status, kWriterSwitched) << Joined(outcome.Problems);
  EXPECT_TRUE(outcome.Rows.Files.empty());
  EXPECT_NE(fs::read_symlink(site.catalogue).string(), site.inUse);
}

// A sub-folder that cannot be read is named; the catalogue in use stays,
// unless the run is told to switch in the rest, and even then its status
// says the catalogue is not whole.
TEST(CatalogueWriterSwitch, AnUnreadableSubFolderIsNamedAndKeepsTheCatalogueUnlessAllowed) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "by default");
    Site site;
    Touch(site.pictures + "/locked/deep/x.jpg");
    fs::permissions(site.pictures + "/locked", fs::perms::owner_all);
    WriterRun run;
    run.Catalogue = site.catalogue;
    run.Folder = site.pictures;
    run.AllowUnreadable = allow;
    const WriterOutcome outcome = RunUnprivileged(run);
    const std::string problems = Joined(outcome.Problems);
    EXPECT_NE(problems.find(site.pictures + "/locked"), std::string::npos) << problems;
    if (allow) {
      EXPECT_EQ(outcome.Status, kWriterIncomplete) << problems;
      EXPECT_NE(fs::read_symlink(site.catalogue).string(), site.inUse);
    } else {
      EXPECT_EQ(outcome.Status, kWriterFailed) << problems;
      site.ExpectUnchanged();
    }
  }
}

// A disk full at each write, flush and sync of the new catalogue in turn,
// from there on or for that one step only (another process freed room
// again): the run fails naming the file and "no space left on device", and
// the site keeps the catalogue it had. The steps are counted by a dry run.
TEST(CatalogueWriterSwitch, AFullDiskAtAnyStepKeepsTheCatalogueInUse) {
  Site site;
  WriterRun run;
  run.Catalogue = site.catalogue;
  run.Folder = site.pictures;
  // A failed run changes nothing, so one site serves every step.
  const auto writeTo = [&](long step, int failing) {
    plat::ArmFaultAfter(plat::FaultKind::NoSpace, step, failing);
    const WriterOutcome outcome = RunCatalogueWriter(run);
    plat::DisarmAllFaults();
    return outcome;
  };
  {
    // The dry run: a run that fails nowhere, on a copy of the site.
    Site dry;
    WriterRun whole = run;
    whole.Catalogue = dry.catalogue;
    whole.Folder = dry.pictures;
    plat::ResetFaultChecks();
    EXPECT_EQ(RunCatalogueWriter(whole).Status, kWriterSwitched);
  }
  const long steps = plat::FaultChecks(plat::FaultKind::NoSpace);
  ASSERT_GT(steps, 10);
  for (long step = 0; step < 2 * steps; ++step) {
    const bool once = step % 2 == 1;
    SCOPED_TRACE("the disk is full at step " + std::to_string(step / 2) + " of " + std::to_string(steps) +
                 (once ? " only" : " and after"));
    const WriterOutcome outcome = writeTo(step / 2, once ? 1 : -1);
    const std::string problems = Joined(outcome.Problems);
    EXPECT_EQ(outcome.Status, kWriterFailed) << problems;
    EXPECT_NE(problems.find("no space left on device"), std::string::npos) << problems;
    EXPECT_NE(problems.find(site.dir.Path() + "/.catalogue.new-"), std::string::npos) << problems;
    EXPECT_EQ(problems.find('\\'), std::string::npos) << "a path as the system spells it: " << problems;
    site.ExpectUnchanged();
    if (HasFailure()) break;
  }
  // With room again, the next run goes through.
  EXPECT_EQ(writeTo(steps, -1).Status, kWriterSwitched);
}

}  // namespace
}  // namespace catalogue::writer_switch_test
