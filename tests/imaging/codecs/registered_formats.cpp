// Every program enters the built-in formats once at start; so does this test
// program, before any test runs, so that no test depends on another having
// registered them first.
#include <gtest/gtest.h>

#include "imaging/codecs/register_formats.h"

namespace {

class RegisteredFormats : public ::testing::Environment {
 public:
  void SetUp() override { img::RegisterBuiltInFormats(); }
};

[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new RegisteredFormats);

}  // namespace
