// lumorafind-thumbnails: makes one thumbnail for lumorafind (see
// thumbnail_helper.h) with the thumbnail component, set up as lumorafind set
// it up in-process before.
//   lumorafind-thumbnails --thumbnail-job-1 SOURCE DESTINATION WIDTH HEIGHT QUALITY
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalogue/img_functions.h"
#include "imaging/codecs/register_formats.h"
#include "platform/os/process_io.h"
#include "search-engine/engine_readers.h"
#include "search-engine/thumbnail_helper.h"

namespace {

bool ReadInt(const char* text, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1000000) return false;
  value = int(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0;
  int height = 0;
  int quality = 0;
  // Run by a web server (which sets GATEWAY_INTERFACE for every CGI program)
  // it writes nothing: its arguments would then come from a request.
  if (plat::EnvironmentVariable("GATEWAY_INTERFACE") || argc != 7 ||
      std::string_view(argv[1]) != search::kThumbnailHelperJob || !ReadInt(argv[4], width) ||
      !ReadInt(argv[5], height) || !ReadInt(argv[6], quality)) {
    plat::ExitProcessNow(search::kThumbnailHelperRefused);
  }
  img::RegisterBuiltInFormats();
  search::RegisterSearchEngineReaders();
  catalogue::TImgFunctions thumbnails;
  std::string texts;
  thumbnails.OnErrorLog = [&texts](catalogue::TImgFunctions*, const std::string& error) {
    texts += error;
    texts += '\0';
  };
  const bool made = thumbnails.CreateThumbnail(argv[2], argv[3], width, height, quality, 2, true, false, true);
  plat::WriteStandardOutput(texts);
  plat::ExitProcessNow(made ? search::kThumbnailHelperMade : search::kThumbnailHelperNotMade);
}
