// A catalogue replaced whole: a reader keeps the generation it resolved
// through any number of switches, and a writer removes only what no reader
// holds and what it made itself; a plain folder of an earlier version is
// taken over with its Thumbs; what a killed writer left is cleared by the
// next one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "catalogue/catalogue_generations.h"
#include "platform/os/fault_injection.h"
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

}  // namespace
}  // namespace catalogue
