// One thumbnail file made with the thumbnail component, with the reason in
// the operator's terms when it cannot be made; and the thumbnails a folder
// still holds for pictures that are gone. Both thumbnail builds (the
// configuration tool's and the catalogue writer's) use them.
//
// Contract:
// - Paths are Linux paths; nothing here maps stored (Windows) text.
// - MakeThumbnailFile looks at the picture before any decoding (missing,
//   unreadable, empty), then creates the destination itself (a name no file
//   has, in the thumbnail's folder: a refusal there is the folder's fault),
//   then decodes; a failure leaves the destination for the caller to remove.
// - StaleThumbnails only names files that the naming rule makes from a
//   picture path, of the naming's own kind (beside the pictures, or the
//   common folder's "~x" names), that are regular files and not hidden (a
//   build's temporaries are); it never removes anything itself.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "catalogue/img_functions.h"
#include "catalogue/thumbnail_naming.h"

namespace catalogue {

enum class ThumbnailProblem {
  kNone,
  kMissing,            // no such picture
  kUnreadable,         // it cannot be opened or read (Detail: the system's reason)
  kEmptyFile,          // it holds no byte
  kNotAPicture,        // its content is no image format this system reads
  kDamagedJpeg,        // a JPEG that does not decode (Detail: the decoder's words)
  kDamagedPicture,     // another format that does not decode (Detail: the format and the decoder's words)
  kFolderNotWritable,  // the thumbnail's folder refuses a new file (Detail: folder and reason)
  kNotWritten,         // decoded, but the thumbnail could not be written
};

struct ThumbnailOutcome {
  ThumbnailProblem Problem = ThumbnailProblem::kNone;
  std::string Detail;
  bool ok() const { return Problem == ThumbnailProblem::kNone; }
};

// "missing", "unreadable (Permission denied)", "empty file", "not a
// picture", "damaged JPEG (...)", "folder not writable (/x: ...)" and so on.
std::string ThumbnailProblemText(const ThumbnailOutcome& outcome);

// The JPEG thumbnail of `source` fitted into width x height at `quality`,
// written into `destination`, a new file in the thumbnail's folder. The
// component's I/O object must take native names and save in place
// (NativeFileNames, SaveInPlace); its OnErrorLog is used for the call.
ThumbnailOutcome MakeThumbnailFile(TImgFunctions& functions, const std::string& source, const std::string& destination,
                                   int width, int height, int quality);

// Whether a file name is one the common folder's naming makes: "~x", digits,
// "F", digits, "_thb.jpg".
bool IsCommonFolderThumbnailName(const std::string& name);

// The thumbnails in `folder` whose picture is gone: names of the naming's
// kind that are not in `kept` (the Linux paths of the catalogue's own
// thumbnails, without "." or ".." steps: lexically normal); beside the
// pictures, also none that a file still in the folder would give. Full
// Linux paths (lexically normal), sorted.
std::vector<std::string> StaleThumbnails(const std::string& folder, const ThumbnailNaming& naming,
                                         const std::set<std::string>& kept);

}  // namespace catalogue
