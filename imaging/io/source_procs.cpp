/*
 * Holds one process-wide set of source procedures, which the setter replaces whole and the getter
 * returns by reference, and matches proxy users against the preview text.
 */
#include "imaging/io/source_procs.h"

namespace img {

std::string PreviewOnlyProxyUser = "4q3r2s1";

bool ProxyUserAsksPreviewOnly(const std::string& proxyUser) {
  return !PreviewOnlyProxyUser.empty() && proxyUser == PreviewOnlyProxyUser;
}

namespace {

TSourceProcs& Procs() {
  static TSourceProcs procs;
  return procs;
}

}  // namespace

void SetSourceProcs(const TSourceProcs& procs) { Procs() = procs; }

const TSourceProcs& SourceProcs() { return Procs(); }

}  // namespace img
