/*
 * Fills one table of source procedures and installs it with a single SetSourceProcs call, made
 * once the slots assigned here are set.
 */
#include "imaging/sources/register_sources.h"

#include "imaging/io/source_procs.h"
#include "imaging/sources/avi_source.h"
#include "imaging/sources/metafile.h"
#include "imaging/sources/web_source.h"

namespace img {

void RegisterSourceProcs() {
  TSourceProcs procs;
  procs.ImportMetafileFile = ImportMetafileInto;
  procs.ImportMetafileBytes = ImportMetafileBytesInto;
  // Passes on all five arguments, so the defaults HttpFetch declares for progress and abortFlag
  // play no part.
  procs.HttpFetch = [](const std::string& address, const THttpSettings& settings, TImgMemoryStream& body,
                       const THttpProgress& progress, const uint8_t* abortFlag) {
    return HttpFetch(address, settings, body, progress, abortFlag);
  };
  procs.NewVideoSource = NewAviSource;
  SetSourceProcs(procs);
}

}  // namespace img
