// A test that needs a tool or data we did not write (ImageMagick, Pillow,
// ffmpeg, a locale...) and finds it missing. On a developer's machine the
// test is skipped, and the suite runner reports the skip; under CI=true it
// fails and names the Debian package, because CI installs every test package
// and a missing one is a broken install that would switch checks off unseen.
//
//   LUMORA_REQUIRE_TOOL(HaveFfmpeg(), "ffmpeg");
//   LUMORA_REQUIRE(plat::DirectoryExists("/dev/shm"), "a tmpfs at /dev/shm");
//
// Ends the test (or SetUp, or the void helper it stands in) like GTEST_SKIP.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace lumora_test {

// True when the run is a CI run (CI=true, as CI services and .ci/run set it).
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace lumora_test

#define LUMORA_REQUIRE_TOOL(available, package) \
  LUMORA_REQUIRE(available, "install the Debian package " << (package))

// The same for something of the machine a test needs (a second file system,
// a temporary folder), described by `what`.
#define LUMORA_REQUIRE(available, what)                                                  \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                          \
  if (available) {                                                                       \
  } else if (::lumora_test::UnderCi())                                                   \
    GTEST_FAIL() << "missing under CI=true: " #available " is false; " << what;          \
  else                                                                                   \
    GTEST_SKIP() << "skipped: " #available " is false (" << what << ")"
