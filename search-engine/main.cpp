// lumorafind: the CGI search engine. One process answers one request.
#include <string>

#include "platform/os/paths.h"
#include "platform/os/process_io.h"
#include "platform/os/system.h"
#include "platform/web/http_engine.h"
#include "platform/web/log_writer.h"
#include "search-engine/catalogue_access.h"
#include "search-engine/request_replay.h"
#include "search-engine/search_module.h"
#include "search-engine/thumbnail_failures.h"
#include "search-engine/thumbnail_helper.h"

namespace search {

TRequestReplay& RequestReplay() {
  static TRequestReplay replay;
  return replay;
}

}  // namespace search

int main() {
  // One request and out: a heap laid out once serves every buffer the
  // search takes and gives back.
  plat::LayOutHeapOnHugePages(std::size_t(24) << 20);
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
  search::TRequestReplay& replay = search::RequestReplay();
  replay.ProgramFolder = programFolder;

  // The image work is a helper program beside this one, run for each
  // thumbnail made: a search form or a page whose thumbnails exist never
  // reads an image, and starts without the image libraries.
  const search::TThumbnailHelper thumbnails(programFolder);

  search::TSearchDataModule* moduleRef = nullptr;
  search::TSearchDataModule module(
      programFolder,
      [&logText](const search::TCatalogueOpenArgs& args) { return search::OpenEngineCatalogue(args, logText); },
      [&thumbnails, &moduleRef, &log](const std::string& source, const std::string& destination,
                                      std::string& reason) {
        // The request's lines so far are on disk before an image is read.
        log.Flush();
        const catalogue::SearchSettings& s = moduleRef->Data().Settings;
        return thumbnails.Make(source, destination, s.DefaultThumbWidth, s.DefaultThumbHeight,
                               s.ThumbsJPEGQuality, [&reason](std::string_view error) {
                                 if (!reason.empty()) reason += "; ";
                                 reason += error;
                               });
      },
      logText);
  moduleRef = &module;
  // Pictures whose thumbnail failed are remembered beside the log, which the
  // web server may write; the file is looked for only when a thumbnail is due.
  search::TThumbnailFailures failures([&programPath] {
    const std::string logFile =
        web::TLogWriter::LogFilePath(programPath, plat::EnvironmentVariable("CGI_LOG_DIR"));
    return logFile.substr(0, logFile.rfind('/') + 1) + search::kThumbnailFailuresName;
  });
  module.ThumbnailFailedBefore = [&failures](const std::string& picture) {
    return failures.FailedBefore(plat::ToNativePath(picture));
  };
  module.RememberThumbnailFailure = [&failures](const std::string& picture) {
    return failures.Remember(plat::ToNativePath(picture));
  };

  web::TGeneralHttpEngine engine(&log);
  module.Attach(engine);
  // The body read and the first byte written are noted: until then the
  // request may still be handed over whole (icu_handover.cpp).
  web::TCgiSource source = web::TCgiSource::Process();
  source.ReadInput = [read = std::move(source.ReadInput), &replay](void* buffer, std::int64_t count) {
    const std::int64_t got = read(buffer, count);
    if (got > 0) replay.Body.append(static_cast<const char*>(buffer), static_cast<std::size_t>(got));
    return got;
  };
  web::TCgiSink sink = web::TCgiSink::Process();
  sink.Write = [write = std::move(sink.Write), &replay](std::string_view data) {
    replay.Answered = true;
    return write(data);
  };
  const int code = engine.Execute(source, sink);
  // The page is out and the result closed by the last-request event; the
  // process ends here without running the libraries' exit-time clean-up,
  // which lets go of the catalogue's read-only tables.
  plat::ExitProcessNow(code);
}
