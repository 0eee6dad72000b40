// The main of every test program (in place of GoogleTest's own).
//
// A run whose every case skipped exits with kAllSkipped, which CTest reports
// as skipped (SKIP_RETURN_CODE, support/gtest_suites.cmake); a run where
// only some skipped passes and GoogleTest's summary lists the skipped ones.
//
// The cases of a suite share one process, so a case that changes the working
// folder or the umask and does not put it back would move every later case
// (into a temporary folder it has removed, say): after each case both are
// compared with what they were before it and put back. A changed umask fails
// the case; a changed working folder is put back with a note, as opening a
// catalogue enters its folder on purpose.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kAllSkipped = 77;

std::string WorkingFolder() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

class TProcessStateCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    folder_ = WorkingFolder();
    mask_ = CurrentUmask();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::string folder = WorkingFolder();
    if (folder != folder_) {
      std::printf("note: the working folder \"%s\" the case left (\"\" if removed) is put back to \"%s\"\n",
                  folder.c_str(), folder_.c_str());
      (void)!::chdir(folder_.c_str());
    }
    const mode_t mask = CurrentUmask();
    if (mask != mask_) {
      ADD_FAILURE() << "the test left the umask at 0" << std::oct << mask << " (it started at 0" << mask_ << ")";
      ::umask(mask_);
    }
  }

 private:
  std::string folder_;
  mode_t mask_ = 022;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Appended after the printer: OnTestEnd goes to the listeners in reverse
  // order, so a failure added here is printed with the case's result.
  ::testing::UnitTest::GetInstance()->listeners().Append(new TProcessStateCheck);
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
    return kAllSkipped;
  }
  return status;
}
