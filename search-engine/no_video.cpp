// lumorafind never reads video (no thumbnail road of the search engine
// reaches an AVI file): this definition stands in for the AVI source, so the
// program is linked without FFmpeg and each request starts without loading
// its libraries. An AVI file then fails as an unavailable video source does.
#include "imaging/sources/avi_source.h"

namespace img {

std::unique_ptr<TVideoSource> NewAviSource() { return nullptr; }

}  // namespace img
