#include "engine/tables/library_globals.h"

#include <utility>

#include "engine/services/os_layer.h"
#include "engine/services/records_bitmap.h"
#include "engine/services/shared_files.h"

namespace ldb {

namespace {

struct TGlobals {
  TTokenPoolHooks hooks;
  void* tokenPool = nullptr;
  bool windows95 = false;
  bool exist = false;
};

TGlobals& Globals() {
  static TGlobals globals;
  return globals;
}

}  // namespace

void SetTokenPoolHooks(TTokenPoolHooks hooks) { Globals().hooks = std::move(hooks); }

void CreateLibraryGlobals() {
  TGlobals& g = Globals();
  if (g.exist) return;
  g.windows95 = IsWindows95(GetOSVersion(), GetOSPlatform());
  if (g.hooks.Create) g.tokenPool = g.hooks.Create();
  CreateRecordsBitmapPool();
  CreateFileList();
  g.exist = true;
}

void FreeLibraryGlobals() {
  TGlobals& g = Globals();
  if (!g.exist) return;
  FreeFileList();
  FreeRecordsBitmapPool();
  if (g.tokenPool && g.hooks.Free) g.hooks.Free(g.tokenPool);
  g.tokenPool = nullptr;
  g.exist = false;
}

bool LibraryGlobalsExist() { return Globals().exist; }
void* TokenPoolHandle() { return Globals().tokenPool; }
bool IsWindows95Flag() { return Globals().windows95; }
void IgnoreSocketError() {}

}  // namespace ldb
