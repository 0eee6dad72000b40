// lumorafind's statically linked build without liblcms2 at start-up.
//
// The camera-raw decoder refers to seven calls of the colour-management
// library, and makes them only when it converts a raw image through an ICC
// profile. Loading the library with the program cost every request a
// library mapping and its relocations; these definitions stand in for the
// seven calls and load liblcms2 at the first of them. When it is missing,
// a line on the standard error (the web server's error log) says so once,
// profiles do not open (a null handle, as the library answers a profile it
// cannot read) and the decoder leaves the colours as they are.
#include <lcms2.h>

#include <cstdio>

#include "platform/os/system.h"

namespace {

constexpr const char* kLibraryName = "liblcms2.so.2";

struct TColourCalls {
  cmsHPROFILE (*OpenProfileFromFile)(const char*, const char*) = nullptr;
  cmsHPROFILE (*OpenProfileFromMem)(const void*, cmsUInt32Number) = nullptr;
  cmsHPROFILE (*CreateSRgbProfile)() = nullptr;
  cmsBool (*CloseProfile)(cmsHPROFILE) = nullptr;
  cmsHTRANSFORM (*CreateTransform)(cmsHPROFILE, cmsUInt32Number, cmsHPROFILE, cmsUInt32Number, cmsUInt32Number,
                                   cmsUInt32Number) = nullptr;
  void (*DoTransform)(cmsHTRANSFORM, const void*, void*, cmsUInt32Number) = nullptr;
  void (*DeleteTransform)(cmsHTRANSFORM) = nullptr;
};

TColourCalls LoadColourCalls() {
  void* library = plat::LoadSharedLibrary(kLibraryName);
  TColourCalls found;
  if (library != nullptr && plat::FindSharedLibraryCall(library, "cmsOpenProfileFromFile", found.OpenProfileFromFile) &&
      plat::FindSharedLibraryCall(library, "cmsOpenProfileFromMem", found.OpenProfileFromMem) &&
      plat::FindSharedLibraryCall(library, "cmsCreate_sRGBProfile", found.CreateSRgbProfile) &&
      plat::FindSharedLibraryCall(library, "cmsCloseProfile", found.CloseProfile) &&
      plat::FindSharedLibraryCall(library, "cmsCreateTransform", found.CreateTransform) &&
      plat::FindSharedLibraryCall(library, "cmsDoTransform", found.DoTransform) &&
      plat::FindSharedLibraryCall(library, "cmsDeleteTransform", found.DeleteTransform)) {
    return found;
  }
  std::fprintf(stderr, "lumorafind: %s could not be loaded: camera-raw images are read without colour profiles\n",
               kLibraryName);
  return {};
}

// All the calls, or none when the library is missing or incomplete.
const TColourCalls& ColourCalls() {
  static const TColourCalls calls = LoadColourCalls();
  return calls;
}

}  // namespace

cmsHPROFILE CMSEXPORT cmsOpenProfileFromFile(const char* fileName, const char* access) {
  const TColourCalls& c = ColourCalls();
  return c.OpenProfileFromFile != nullptr ? c.OpenProfileFromFile(fileName, access) : nullptr;
}

cmsHPROFILE CMSEXPORT cmsOpenProfileFromMem(const void* data, cmsUInt32Number size) {
  const TColourCalls& c = ColourCalls();
  return c.OpenProfileFromMem != nullptr ? c.OpenProfileFromMem(data, size) : nullptr;
}

cmsHPROFILE CMSEXPORT cmsCreate_sRGBProfile() {
  const TColourCalls& c = ColourCalls();
  return c.CreateSRgbProfile != nullptr ? c.CreateSRgbProfile() : nullptr;
}

cmsBool CMSEXPORT cmsCloseProfile(cmsHPROFILE profile) {
  const TColourCalls& c = ColourCalls();
  return c.CloseProfile != nullptr && profile != nullptr ? c.CloseProfile(profile) : FALSE;
}

cmsHTRANSFORM CMSEXPORT cmsCreateTransform(cmsHPROFILE input, cmsUInt32Number inputFormat, cmsHPROFILE output,
                                           cmsUInt32Number outputFormat, cmsUInt32Number intent,
                                           cmsUInt32Number flags) {
  const TColourCalls& c = ColourCalls();
  if (c.CreateTransform == nullptr || input == nullptr) return nullptr;
  return c.CreateTransform(input, inputFormat, output, outputFormat, intent, flags);
}

void CMSEXPORT cmsDoTransform(cmsHTRANSFORM transform, const void* input, void* output, cmsUInt32Number pixels) {
  const TColourCalls& c = ColourCalls();
  if (c.DoTransform != nullptr && transform != nullptr) c.DoTransform(transform, input, output, pixels);
}

void CMSEXPORT cmsDeleteTransform(cmsHTRANSFORM transform) {
  const TColourCalls& c = ColourCalls();
  if (c.DeleteTransform != nullptr && transform != nullptr) c.DeleteTransform(transform);
}
