// lumorafind: the CGI search engine. One process answers one request.
#include <string>

#include "platform/os/process_io.h"
#include "platform/web/http_engine.h"
#include "platform/web/log_writer.h"
#include "search-engine/catalogue_access.h"
#include "search-engine/search_module.h"
#include "search-engine/thumbnail_helper.h"

int main() {
  const std::string programPath = plat::ProgramPath();
  web::TLogWriter log;
  // Nothing is written before the settings say whether the site logs.
  log.HoldLines();
  log.OpenForProgram(programPath);
  log.NewRequestTag();
  auto logText = [&log](std::string_view text) { log.Add(text); };
  log.Add("Application.Initialize");

  std::string programFolder = programPath;
  const std::size_t slash = programFolder.rfind('/');
  programFolder = slash == std::string::npos ? std::string("./") : programFolder.substr(0, slash + 1);

  // The image work is a helper program beside this one, run for each
  // thumbnail made: a search form or a page whose thumbnails exist never
  // reads an image, and starts without the image libraries.
  const search::TThumbnailHelper thumbnails(programFolder);

  search::TSearchDataModule* moduleRef = nullptr;
  search::TSearchDataModule module(
      programFolder,
      [&logText](const search::TCatalogueOpenArgs& args) { return search::OpenEngineCatalogue(args, logText); },
      [&thumbnails, &moduleRef, &log](const std::string& source, const std::string& destination) {
        // The request's lines so far are on disk before an image is read.
        log.Flush();
        const catalogue::SearchSettings& s = moduleRef->Data().Settings;
        return thumbnails.Make(source, destination, s.DefaultThumbWidth, s.DefaultThumbHeight,
                               s.ThumbsJPEGQuality,
                               [&log](std::string_view error) { log.Add("Thumbnail: " + std::string(error)); });
      },
      logText);
  moduleRef = &module;

  web::TGeneralHttpEngine engine(&log);
  module.Attach(engine);
  const int code = engine.ExecuteProcessRequest();
  // The page is out and the result closed by the last-request event; the
  // process ends here without running the libraries' exit-time clean-up,
  // which lets go of the catalogue's read-only tables.
  plat::ExitProcessNow(code);
}
