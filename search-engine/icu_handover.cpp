// lumorafind linked whole carries no dynamic loader, so it cannot open ICU.
// Catalogues are written in language 0, which needs none; a table in another
// language hands the request, while none of the page has gone out, to
// lumorafind-shared beside it: the same program linked against shared
// libraries, run with the same environment and the body it would have read.
#include <string>

#include "engine/services/locales.h"
#include "platform/os/files.h"
#include "platform/os/process_io.h"
#include "search-engine/request_replay.h"

namespace ldb {

void IcuUnreachable() {
  const search::TRequestReplay& replay = search::RequestReplay();
  if (replay.Answered || replay.ProgramFolder.empty()) return;
  const std::string twin = replay.ProgramFolder + "lumorafind-shared";
  if (!plat::FileExists(twin)) return;
  plat::ReplaceProcess(twin, replay.Body);
  // Still here: the request goes on where the language is not available.
}

}  // namespace ldb
