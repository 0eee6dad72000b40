// The codec layer enters the built-in formats once per emptying of the
// registry: asking again (from any thread) changes nothing, and an emptied
// registry gets them back at the next request.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "imaging/codecs/register_formats.h"
#include "imaging/io/format_registry.h"

namespace img {
namespace {

TEST(RegistrationOnce, AskingAgainChangesNothingUntilTheRegistryIsRebuilt) {
  RegisterBuiltInFormats();
  const int count = FormatCount();
  ASSERT_TRUE(FormatByType(ioPNG)->ReadProc);

  // A procedure put in by hand stays: a second request enters nothing.
  bool called = false;
  TFormatProcs own;
  own.Test = [&called](TStream&) {
    called = true;
    return false;
  };
  SetFormatProcs(ioPNG, own);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { RegisterBuiltInFormats(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(FormatCount(), count);
  TImgMemoryStream stream;
  FormatByType(ioPNG)->TestProc(stream);
  EXPECT_TRUE(called);

  // Emptied, the list has no formats until the codec layer enters them again.
  InitFormatRegistry();
  EXPECT_EQ(FormatByType(ioPNG), nullptr);
  RegisterBuiltInFormats();
  EXPECT_TRUE(FormatByType(ioPNG)->ReadProc);
  called = false;
  FormatByType(ioPNG)->TestProc(stream);
  EXPECT_FALSE(called);
  EXPECT_EQ(FormatCount(), count);
}

}  // namespace
}  // namespace img
