/*
 * Creates and frees the shared pools and the file registry, with one flag that turns a repeated
 * create or free into a no-op. The Windows 95 flag is worked out before the pools and keeps its
 * value after a free.
 */
#include "engine/tables/library_globals.h"

#include "engine/expressions/exp_token.h"
#include "engine/services/os_layer.h"
#include "engine/services/records_bitmap.h"
#include "engine/services/shared_files.h"

namespace ldb {

namespace {

struct TGlobals {
  bool windows95 = false;
  bool exist = false;
};

// For the whole process: the engine may be stopped from a static destructor.
TGlobals& Globals() {
  // Never deleted, so the reference stays valid even during static destruction.
  static TGlobals& globals = *new TGlobals;
  return globals;
}

}  // namespace

void CreateLibraryGlobals() {
  TGlobals& g = Globals();
  if (g.exist) return;
  g.windows95 = IsWindows95(GetOSVersion(), GetOSPlatform());
  CreateExpTokenPool();
  CreateRecordsBitmapPool();
  CreateFileList();
  g.exist = true;
}

void FreeLibraryGlobals() {
  TGlobals& g = Globals();
  if (!g.exist) return;
  FreeFileList();
  FreeRecordsBitmapPool();
  FreeExpTokenPool();
  g.exist = false;
}

bool LibraryGlobalsExist() { return Globals().exist; }
bool IsWindows95Flag() { return Globals().windows95; }
void IgnoreSocketError() {}

}  // namespace ldb
