// A catalogue replaced whole: a reader keeps the generation it resolved
// through any number of switches, and a writer removes only what no reader
// holds and what it made itself; a plain folder of an earlier version is
// taken over with its Thumbs; what a killed writer left is cleared by the
// next one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "catalogue/catalogue_generations.h"
#include "platform/os/fault_injection.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/temp_dir.h"

namespace catalogue {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One writer run: the "tables" file says which run wrote the generation.
void WriteAndSwitch(const std::string& name, const std::string& text) {
  TCatalogueSwitch writer(name);
  Write(writer.NewFolder() + "/KRV_File.DAT", text);
  writer.SwitchIn();
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(CatalogueGenerations, AReaderKeepsItsGenerationThroughSwitches) {
  lumora_test::TempDir dir("lumora_generations");
  const std::string name = dir.Path() + "/catalogue";
  EXPECT_EQ(TCatalogueHold::Resolve(name).State(), TCatalogueState::kMissing);
  WriteAndSwitch(name, "first");
  ASSERT_TRUE(fs::is_symlink(name));

  TCatalogueHold first = TCatalogueHold::Resolve(name + "/");
  ASSERT_EQ(first.State(), TCatalogueState::kFound) << first.Detail();
  EXPECT_EQ(Read(first.Folder() + "/KRV_File.DAT"), "first");
  for (int run = 0; run < 3; ++run) WriteAndSwitch(name, "run " + std::to_string(run));

  // Still whole under the reader, while a new reader reads the last one.
  EXPECT_EQ(Read(first.Folder() + "/KRV_File.DAT"), "first");
  const TCatalogueHold last = TCatalogueHold::Resolve(name);
  ASSERT_EQ(last.State(), TCatalogueState::kFound);
  EXPECT_EQ(Read(last.Folder() + "/KRV_File.DAT"), "run 2");
  // The generations between were read by nobody and are gone.
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"catalogue", ".catalogue.writer", fs::path(first.Folder()).filename(),
                                                      fs::path(last.Folder()).filename()}));

  first.Release();
  WriteAndSwitch(name, "after");
  EXPECT_FALSE(fs::exists(first.Folder()));
  EXPECT_TRUE(fs::exists(last.Folder())) << "held by the second reader";
}

TEST(CatalogueGenerations, APlainFolderIsTakenOverWithItsThumbs) {
  lumora_test::TempDir dir("lumora_generations");
  const std::string name = dir.Path() + "/catalogue";
  Write(name + "/KRV_File.DAT", "earlier version");
  Write(name + "/Thumbs/a_thb.jpg", "thumbnail");
  const TCatalogueHold plain = TCatalogueHold::Resolve(name);
  ASSERT_EQ(plain.State(), TCatalogueState::kFound);
  EXPECT_EQ(plain.Folder(), name);

  WriteAndSwitch(name, "new");
  ASSERT_TRUE(fs::is_symlink(name));
  EXPECT_EQ(Read(name + "/KRV_File.DAT"), "new");
  EXPECT_EQ(Read(name + "/Thumbs/a_thb.jpg"), "thumbnail");
  // The earlier folder is kept aside for one run: searches of the earlier
  // layout took no hold on it.
  EXPECT_EQ(Read(dir.Path() + "/catalogue.1/KRV_File.DAT"), "earlier version");

  Write(name + "/Thumbs/b_thb.jpg", "made after the switch");
  WriteAndSwitch(name, "again");
  EXPECT_FALSE(fs::exists(dir.Path() + "/catalogue.1"));
  EXPECT_EQ(Read(name + "/Thumbs/a_thb.jpg"), "thumbnail");
  EXPECT_EQ(Read(name + "/Thumbs/b_thb.jpg"), "made after the switch");

  // An empty folder made for the catalogue is replaced, nothing kept aside.
  const std::string empty = dir.Path() + "/empty";
  fs::create_directories(empty);
  WriteAndSwitch(empty, "first");
  EXPECT_EQ(Read(empty + "/KRV_File.DAT"), "first");
  for (const std::string& n : Names(dir.Path())) {
    if (n.rfind("empty", 0) != 0) continue;
    EXPECT_EQ(n, n == "empty" ? n : fs::read_symlink(empty).string());
  }
}

TEST(CatalogueGenerations, TheNextWriterClearsWhatAKilledOneLeft) {
  lumora_test::TempDir dir("lumora_generations");
  const std::string name = dir.Path() + "/catalogue";
  WriteAndSwitch(name, "in use");
  const std::string inUse = fs::read_symlink(name).string();
  // A writer killed while writing, one killed between naming its generation
  // and switching, and the owner's own folders that only look alike.
  Write(dir.Path() + "/.catalogue.new-999999/KRV_File.DAT", "half");
  Write(dir.Path() + "/catalogue.7/KRV_File.DAT", "complete, never switched in");
  Write(dir.Path() + "/catalogue.7/.lumora-generation", "");
  fs::create_symlink("catalogue.7", dir.Path() + "/.catalogue.switch-999999");
  Write(dir.Path() + "/catalogue.2019/notes.txt", "the owner's");
  Write(dir.Path() + "/catalogue.old/notes.txt", "the owner's");
  EXPECT_EQ(Read(name + "/KRV_File.DAT"), "in use") << "the leftovers do not touch the catalogue in use";

  {
    TCatalogueSwitch writer(name);
    EXPECT_FALSE(fs::exists(dir.Path() + "/.catalogue.new-999999"));
    EXPECT_FALSE(fs::exists(dir.Path() + "/catalogue.7"));
    EXPECT_FALSE(fs::is_symlink(dir.Path() + "/.catalogue.switch-999999"));
    // Numbered past every name that looks like a generation.
    Write(writer.NewFolder() + "/KRV_File.DAT", "next");
    writer.SwitchIn();
    EXPECT_EQ(fs::path(writer.CurrentFolder()).filename(), "catalogue.2020");
  }
  EXPECT_EQ(Read(name + "/KRV_File.DAT"), "next");
  EXPECT_FALSE(fs::exists(dir.Path() + "/" + inUse));
  EXPECT_EQ(Read(dir.Path() + "/catalogue.2019/notes.txt"), "the owner's");
  EXPECT_EQ(Read(dir.Path() + "/catalogue.old/notes.txt"), "the owner's");
}

// A writer killed before each change of a name in turn (every removal of an
// old generation's files, every rename of its switch): the catalogue answers
// in full after each kill, and the next run leaves no generation but the one
// in use, whatever step the kill cut.
TEST(CatalogueGenerations, AWriterKilledAtAnyStepLeavesNothingForTheNextRun) {
  for (long step = 0;; ++step) {
    SCOPED_TRACE("killed before name change " + std::to_string(step));
    lumora_test::TempDir dir("lumora_generations");
    const std::string name = dir.Path() + "/catalogue";
    WriteAndSwitch(name, "first");
    Write(name + "/Thumbs/a_thb.jpg", "thumbnail");
    {
      // A search still reads the first generation when the second comes, so
      // the run killed below has an old generation to remove as well.
      const TCatalogueHold reader = TCatalogueHold::Resolve(name);
      WriteAndSwitch(name, "second");
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      plat::ArmCrashAfterNameChanges(step);
      try {
        WriteAndSwitch(name, "third");
      } catch (...) {
        _exit(2);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

    const std::string answered = Read(name + "/KRV_File.DAT");
    EXPECT_TRUE(answered == "second" || answered == "third") << answered;
    WriteAndSwitch(name, "fourth");
    EXPECT_EQ(Names(dir.Path()),
              (std::set<std::string>{"catalogue", ".catalogue.writer", fs::read_symlink(name).string()}));
    EXPECT_EQ(Read(name + "/Thumbs/a_thb.jpg"), "thumbnail");
    if (!killed || HasFailure()) break;
  }
}

TEST(CatalogueGenerations, AWriterThatDoesNotSwitchChangesNothing) {
  lumora_test::TempDir dir("lumora_generations");
  const std::string name = dir.Path() + "/catalogue";
  WriteAndSwitch(name, "in use");
  const std::set<std::string> before = Names(dir.Path());
  try {
    TCatalogueSwitch writer(name);
    Write(writer.NewFolder() + "/KRV_File.DAT", "half");
    throw std::runtime_error("the scan failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Names(dir.Path()), before);
  EXPECT_EQ(Read(name + "/KRV_File.DAT"), "in use");
}

TEST(CatalogueGenerations, AMissingNameDuringASwitchIsPassing) {
  lumora_test::TempDir dir("lumora_generations");
  const std::string name = dir.Path() + "/catalogue";
  WriteAndSwitch(name, "in use");
  const TCatalogueSwitch writer(name);  // holds the writers' turn
  fs::remove(name);                     // as between the two renames of a takeover
  EXPECT_EQ(TCatalogueHold::Resolve(name).State(), TCatalogueState::kSwitching);
  // A file where the catalogue should be is refused, not replaced.
  Write(dir.Path() + "/file", "not a catalogue");
  EXPECT_THROW(TCatalogueSwitch{dir.Path() + "/file"}, std::runtime_error);
  EXPECT_EQ(Read(dir.Path() + "/file"), "not a catalogue");
}

// The permission bits and group of a name.
std::pair<int, long> ModeAndGroup(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return {int(info.st_mode & 07777), long(info.st_gid)};
}

// Whatever the writer's umask, a first run's generation is readable by all
// (writable by the group when the catalogue's folder is), and a later one
// has the permissions and group of the one it replaces.
TEST(CatalogueGenerations, PermissionsOfTheGenerationReplacedWhateverTheUmask) {
  struct Case {
    mode_t umask;
    int parent;  // the catalogue's folder
    bool changedByHand;  // the owner gave the generation in use other bits and group
    int folder, file;
  } const cases[] = {
      {077, 0755, false, 0755, 0644}, {027, 0755, false, 0755, 0644}, {077, 0775, false, 0775, 0664},
      {077, 0755, true, 0750, 0640},  {027, 0755, true, 0750, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask) + ", folder " + std::to_string(c.parent) +
                 (c.changedByHand ? ", changed by hand" : ""));
    lumora_test::TempDir dir("lumora_generations");
    fs::permissions(dir.Path(), fs::perms(c.parent));
    const std::string name = dir.Path() + "/catalogue";
    const mode_t saved = umask(c.umask);
    WriteAndSwitch(name, "first");
    long group = ModeAndGroup(dir.Path()).second;
    if (c.changedByHand) {
      // A group the process is not in unless it is root: root gives it, the
      // others keep their own.
      group = geteuid() == 0 ? 65534 : group;
      const std::string inUse = dir.Path() + "/" + fs::read_symlink(name).string();
      ASSERT_EQ(chown(inUse.c_str(), uid_t(-1), gid_t(group)), 0);
      ASSERT_EQ(chown((inUse + "/KRV_File.DAT").c_str(), uid_t(-1), gid_t(group)), 0);
      fs::permissions(inUse, fs::perms(0750));
      fs::permissions(inUse + "/KRV_File.DAT", fs::perms(0640));
      WriteAndSwitch(name, "second");
    }
    umask(saved);
    const std::string generation = dir.Path() + "/" + fs::read_symlink(name).string();
    EXPECT_EQ(ModeAndGroup(generation), std::make_pair(c.folder, group));
    EXPECT_EQ(ModeAndGroup(generation + "/KRV_File.DAT"), std::make_pair(c.file, group));
    EXPECT_EQ(ModeAndGroup(generation + "/" + kGenerationMarker).first & 0444, 0444);
    EXPECT_EQ(ModeAndGroup(dir.Path() + "/.catalogue.writer").first, 0644);
  }
}

// A catalogue whose folder a group may write: a writer of that group takes
// over from the first run's user (the turn file, the old generation), and a
// leftover it cannot remove is named, not counted.
TEST(CatalogueGenerations, AnotherUserOfTheGroupTakesOver) {
  lumora_test::TempDir dir("lumora_generations");
  const long shared = geteuid() == 0 ? 65534 : long(getegid());
  ASSERT_EQ(chown(dir.Path().c_str(), uid_t(-1), gid_t(shared)), 0);
  fs::permissions(dir.Path(), fs::perms(0775));
  const std::string name = dir.Path() + "/catalogue";
  const mode_t saved = umask(077);
  WriteAndSwitch(name, "first");
  umask(saved);
  // An old generation made by hand, whose files the group may not remove.
  Write(dir.Path() + "/catalogue.9/KRV_File.DAT", "hand-made");
  Write(dir.Path() + "/catalogue.9/.lumora-generation", "");
  fs::permissions(dir.Path() + "/catalogue.9", fs::perms(0755));

  const int code = ldb::enginetest::RunUnprivileged([&] {
    TCatalogueSwitch writer(name);
    Write(writer.NewFolder() + "/KRV_File.DAT", "second");
    writer.SwitchIn();
    // The first run's generation went; the hand-made one is named, not counted.
    const bool named = writer.Problems().size() == 1 && writer.Problems()[0].find(".catalogue.gone-9") != std::string::npos;
    return (writer.Removed() == 1 ? 0 : 1) + (named ? 0 : 2);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Read(name + "/KRV_File.DAT"), "second");
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"catalogue", ".catalogue.writer", ".catalogue.gone-9",
                                                       fs::read_symlink(name).string()}));
}

// The catalogue's name as a link that names no generation: followed only
// to a folder below the catalogue's own folder.
TEST(CatalogueGenerations, ALinkThatLeadsNowhereOrElsewhereIsRefused) {
  lumora_test::TempDir dir("lumora_generations"), elsewhere("lumora_elsewhere");
  fs::create_directories(dir.Path() + "/site/real");
  struct Case {
    const char* name;
    std::string target;
    const char* reason;  // empty: accepted
  } const cases[] = {
      {"dangling", "gone/catalogue", "which is missing"},
      {"dangling absolute", "/no/such/catalogue", "which is missing"},
      {"outside", elsewhere.Path(), "outside"},
      {"the folder itself", ".", "outside"},
      {"below", "real", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir.Path() + "/site/catalogue";
    fs::remove(link);
    fs::create_symlink(c.target, link);
    if (*c.reason) {
      try {
        TCatalogueSwitch writer(link);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(link), std::string::npos) << e.what();
      }
      EXPECT_FALSE(fs::exists(dir.Path() + "/site/gone"));
      EXPECT_FALSE(fs::exists("/no/such"));
      EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
    } else {
      WriteAndSwitch(link, "below");
      EXPECT_EQ(Read(link + "/KRV_File.DAT"), "below");
    }
  }
}

}  // namespace
}  // namespace catalogue
