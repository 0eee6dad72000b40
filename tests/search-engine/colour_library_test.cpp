// lumorafind's loader of the colour-management library: its calls reach the
// installed library, and handles it could not make are refused, not passed on.
#include <lcms2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/os/system.h"

namespace {

// The installed library's own call, found by name in it (not the program's).
template <typename F>
F LibraryCall(const char* name) {
  void* library = plat::LoadSharedLibrary("liblcms2.so.2");
  return library == nullptr ? nullptr : reinterpret_cast<F>(plat::SharedLibrarySymbol(library, name));
}

std::vector<std::uint8_t> RgbSweep() {
  std::vector<std::uint8_t> pixels;
  for (int r = 0; r < 256; r += 17)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 51) pixels.insert(pixels.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
  return pixels;
}

TEST(ColourLibrary, CallsReachTheInstalledLibrary) {
  using SaveToMem = cmsBool (*)(cmsHPROFILE, void*, cmsUInt32Number*);
  using CreateGray = cmsHPROFILE (*)(const cmsCIExyY*, const cmsToneCurve*);
  using BuildGamma = cmsToneCurve* (*)(cmsContext, cmsFloat64Number);
  using FreeCurve = void (*)(cmsToneCurve*);
  const auto saveToMem = LibraryCall<SaveToMem>("cmsSaveProfileToMem");
  const auto createGray = LibraryCall<CreateGray>("cmsCreateGrayProfile");
  const auto buildGamma = LibraryCall<BuildGamma>("cmsBuildGamma");
  const auto freeCurve = LibraryCall<FreeCurve>("cmsFreeToneCurve");
  ASSERT_NE(saveToMem, nullptr);

  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  ASSERT_NE(srgb, nullptr);
  // The same profile again, read back from its bytes.
  cmsUInt32Number size = 0;
  ASSERT_TRUE(saveToMem(srgb, nullptr, &size));
  std::vector<std::uint8_t> bytes(size);
  ASSERT_TRUE(saveToMem(srgb, bytes.data(), &size));
  cmsHPROFILE fromBytes = cmsOpenProfileFromMem(bytes.data(), size);
  ASSERT_NE(fromBytes, nullptr);

  // sRGB to sRGB keeps every value; sRGB to a gamma-1 grey does not, and the
  // two routes to it agree.
  const std::vector<std::uint8_t> input = RgbSweep();
  const cmsUInt32Number pixels = cmsUInt32Number(input.size() / 3);
  cmsHTRANSFORM same = cmsCreateTransform(srgb, TYPE_RGB_8, fromBytes, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  ASSERT_NE(same, nullptr);
  std::vector<std::uint8_t> output(input.size());
  cmsDoTransform(same, input.data(), output.data(), pixels);
  for (std::size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(output[i], input[i], 1) << i;
  cmsDeleteTransform(same);

  cmsToneCurve* linear = buildGamma(nullptr, 1.0);
  cmsHPROFILE grey = createGray(cmsD50_xyY(), linear);
  ASSERT_NE(grey, nullptr);
  std::vector<std::uint8_t> viaBuilt(pixels), viaRead(pixels);
  for (cmsHPROFILE source : {srgb, fromBytes}) {
    cmsHTRANSFORM toGrey = cmsCreateTransform(source, TYPE_RGB_8, grey, TYPE_GRAY_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(toGrey, nullptr);
    cmsDoTransform(toGrey, input.data(), (source == srgb ? viaBuilt : viaRead).data(), pixels);
    cmsDeleteTransform(toGrey);
  }
  EXPECT_EQ(viaBuilt, viaRead);
  // Mid grey is darker on a linear scale: the transform did something.
  const std::uint8_t mid[3] = {0x88, 0x88, 0x88};
  std::uint8_t midGrey = 0;
  cmsHTRANSFORM toGrey = cmsCreateTransform(srgb, TYPE_RGB_8, grey, TYPE_GRAY_8, INTENT_PERCEPTUAL, 0);
  cmsDoTransform(toGrey, mid, &midGrey, 1);
  cmsDeleteTransform(toGrey);
  EXPECT_LT(midGrey, 0x60);
  freeCurve(linear);

  EXPECT_TRUE(cmsCloseProfile(grey));
  EXPECT_TRUE(cmsCloseProfile(fromBytes));
  EXPECT_TRUE(cmsCloseProfile(srgb));
}

TEST(ColourLibrary, UnreadableProfilesAndEmptyHandles) {
  // Damaged profile bytes and a missing file open nothing.
  const std::vector<std::uint8_t> damaged(200, 0x5A);
  EXPECT_EQ(cmsOpenProfileFromMem(damaged.data(), cmsUInt32Number(damaged.size())), nullptr);
  EXPECT_EQ(cmsOpenProfileFromMem(damaged.data(), 0), nullptr);
  EXPECT_EQ(cmsOpenProfileFromFile("/nonexistent/profile.icc", "r"), nullptr);

  // A handle that was never made goes no further than the loader.
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  ASSERT_NE(srgb, nullptr);
  EXPECT_EQ(cmsCreateTransform(nullptr, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0), nullptr);
  EXPECT_FALSE(cmsCloseProfile(nullptr));
  std::uint8_t pixel[3] = {1, 2, 3};
  cmsDoTransform(nullptr, pixel, pixel, 1);
  EXPECT_EQ(pixel[0], 1);
  EXPECT_EQ(pixel[2], 3);
  cmsDeleteTransform(nullptr);
  EXPECT_TRUE(cmsCloseProfile(srgb));
}

}  // namespace
