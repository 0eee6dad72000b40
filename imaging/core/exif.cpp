/*
 * Keeps one process-wide TExifTiffProcs set, which SetExifTiffProcs overwrites and
 * GetExifTiffProcs hands out by reference.
 */
#include "imaging/core/exif.h"

namespace img {

namespace {
// A function-local static is built on first use, so callers running during static initialisation
// still get a constructed object.
TExifTiffProcs& InstalledProcs() {
  static TExifTiffProcs procs;
  return procs;
}
}  // namespace

void SetExifTiffProcs(const TExifTiffProcs& procs) { InstalledProcs() = procs; }
const TExifTiffProcs& GetExifTiffProcs() { return InstalledProcs(); }

bool LoadExifFromApp1(const uint8_t*, int64_t, TIOParamsVals&) { return false; }
std::vector<uint8_t> SaveExifToBuffer(TIOParamsVals&) { return {}; }
bool LoadExifFromTiff(TStream&, TIOParamsVals&) { return false; }
void CopyExif(const TIOParamsVals&, TIOParamsVals&) {}
int64_t FindTiffHeader(TStream&) { return -1; }
void ApplyExifOrientation(TImgBitmap&, int) {}

}  // namespace img
