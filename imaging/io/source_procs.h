// What the I/O object loads from beyond the codecs: metafiles (played, not
// decoded), http addresses and video files. Their implementations live in
// imaging/sources, the one imaging library that links libwmf, FreeType,
// expat and libcurl; the I/O object reaches them only through these
// procedures, entered once at start by RegisterBuiltInFormats as the codecs
// are. A procedure that was never entered makes its load fail through the
// abort flag, as an unavailable source does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace img {

// The proxy-user text that asks registry readers for the parameters only
// (preview mode). A setting with the historic default "4q3r2s1"; empty turns
// the behaviour off.
extern std::string PreviewOnlyProxyUser;
// Whether `proxyUser` asks for preview-only reads.
bool ProxyUserAsksPreviewOnly(const std::string& proxyUser);

struct THttpSettings {
  std::string proxyAddress;  // empty: direct connection
  std::string proxyUser;
  std::string proxyPassword;
};

// Percent of the expected body size received so far; called only when the
// server announced a length.
using THttpProgress = std::function<void(int percent)>;

// A file of video frames the I/O object can open, step through and close.
class TVideoSource {
 public:
  virtual ~TVideoSource() = default;
  // Closes any open file; returns the frame count, or 0 with abortFlag = 1.
  virtual int Open(const std::string& fileName, TIOParamsVals& params, uint8_t& abortFlag) = 0;
  // Decodes frame `index` into the image; false (image unchanged) otherwise.
  virtual bool ReadFrame(int index, TImgBitmap& image, TIOParamsVals& params) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
};

struct TSourceProcs {
  // Plays a metafile file into the image at the size asked (-1: natural,
  // 0: nothing, false) and fills the params; raises when the file cannot
  // be read as a metafile.
  std::function<bool(const std::string& fileName, int width, int height, bool withAlpha,
                     TImgBitmap& image, TIOParamsVals& params, int32_t background,
                     uint8_t& abortFlag)>
      ImportMetafileFile;
  // Plays metafile bytes at their natural size and fills the params; false
  // when they are no metafile or cannot be drawn.
  std::function<bool(std::vector<uint8_t> bytes, TImgBitmap& image, TIOParamsVals& params,
                     int32_t background)>
      ImportMetafileBytes;
  // Fetches the body of an http address from its start; false on any failure.
  std::function<bool(const std::string& address, const THttpSettings& settings,
                     TImgMemoryStream& body, const THttpProgress& progress,
                     const uint8_t* abortFlag)>
      HttpFetch;
  std::function<std::unique_ptr<TVideoSource>()> NewVideoSource;
};

void SetSourceProcs(const TSourceProcs& procs);
const TSourceProcs& SourceProcs();

}  // namespace img
