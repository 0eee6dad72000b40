/*
 * Makes one thumbnail file with a named reason on failure, and finds the thumbnails in a folder
 * whose picture is gone. The making runs in a fixed order: the source is probed without decoding,
 * the destination is created, the component decodes and saves, and the texts it logs meanwhile
 * decide which problem is reported. The first step that fails ends the run. The search for stale
 * thumbnails splits a folder's names by naming kind and applies the naming rule to the other
 * files, so that a thumbnail with a living source is spared.
 */
#include "catalogue/thumbnail_maker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "catalogue/img_functions.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/format_registry.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"

namespace catalogue {
namespace {

constexpr std::string_view kThumbSuffix = "_thb.jpg";

bool EndsWith(const std::string& text, std::string_view tail) {
  // The length is tested first because the subtraction is unsigned and would wrap round for a text
  // shorter than the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

ThumbnailOutcome Problem(ThumbnailProblem problem, std::string detail = {}) {
  return ThumbnailOutcome{problem, std::move(detail)};
}

// The picture's own state, before anything is decoded or created.
ThumbnailOutcome LookAtPicture(const std::string& source) {
  std::string nothing;
  const int error = plat::ReadSmallFile(source, 0, nothing);  // opened, not read
  if (error == 0) return Problem(ThumbnailProblem::kEmptyFile);
  if (error == ENOENT || error == ENOTDIR) return Problem(ThumbnailProblem::kMissing);
  // EFBIG: a file with content, or something that is no regular file.
  if (error != EFBIG) return Problem(ThumbnailProblem::kUnreadable, std::strerror(error));
  // EFBIG alone does not prove a file, so the kind is asked for separately before the decoder gets
  // the path.
  if (!plat::FileExists(source)) return Problem(ThumbnailProblem::kUnreadable, "not a regular file");
  return {};
}

// What a failed decode says about the picture, from its first bytes.
ThumbnailOutcome DecodeProblem(const std::string& source, const std::string& texts) {
  const std::int32_t content = img::DetectFileFormat(source, false);
  // The unknown case is settled first, which keeps the two damaged outcomes for content that some
  // format claims.
  if (content == img::ioUnknown) return Problem(ThumbnailProblem::kNotAPicture);
  if (TImgFunctions::HoldsJPEG(source)) return Problem(ThumbnailProblem::kDamagedJpeg, texts);
  const img::FormatRecord* record = img::FormatByType(content);
  // A type without a record is still reported, under a plain word: with the text "bad data" the
  // detail reads "image: bad data".
  std::string detail = record != nullptr ? record->DisplayName : std::string("image");
  if (!texts.empty()) detail += ": " + texts;
  return Problem(ThumbnailProblem::kDamagedPicture, detail);
}

}  // namespace

std::string ThumbnailProblemText(const ThumbnailOutcome& outcome) {
  const auto with = [&outcome](std::string text) {
    return outcome.Detail.empty() ? text : text + " (" + outcome.Detail + ")";
  };
  // There is no default branch, so a compiler that checks enum switches can point out a new
  // problem left without a text.
  switch (outcome.Problem) {
    case ThumbnailProblem::kNone: return {};
    case ThumbnailProblem::kMissing: return with("missing");
    case ThumbnailProblem::kUnreadable: return with("unreadable");
    case ThumbnailProblem::kEmptyFile: return with("empty file");
    case ThumbnailProblem::kNotAPicture: return with("not a picture");
    case ThumbnailProblem::kDamagedJpeg: return with("damaged JPEG");
    case ThumbnailProblem::kDamagedPicture: return with("damaged picture");
    case ThumbnailProblem::kFolderNotWritable: return with("folder not writable");
    case ThumbnailProblem::kNotWritten: return with("thumbnail not written");
  }
  return {};
}

ThumbnailOutcome MakeThumbnailFile(TImgFunctions& functions, const std::string& source, const std::string& destination,
                                   int width, int height, int quality) {
  ThumbnailOutcome outcome = LookAtPicture(source);
  if (!outcome.ok()) return outcome;
  // Before any decoding, so that an unwritable folder costs no work.
  if (!plat::CreateNewFile(destination, 0666).IsOpen()) {
    return Problem(ThumbnailProblem::kFolderNotWritable,
                   plat::ParentFolder(destination) + ": " + std::strerror(plat::GetLastOSError()));
  }
  std::vector<std::string> log;
  // The temporary handler refers to the local log, so the caller's handler has to be back in place
  // before this function returns.
  const TImgFunctions::TNotifyErrorLog previous = functions.OnErrorLog;
  functions.OnErrorLog = [&log](TImgFunctions*, const std::string& text) { log.push_back(text); };
  bool made = false;
  try {
    // A standard exception becomes one more log text, so control still reaches the line that
    // restores the handler.
    made = functions.CreateThumbnail(source, destination, width, height, quality, 2, true, false, true);
  } catch (const std::exception& e) {
    log.push_back(e.what());
  }
  functions.OnErrorLog = previous;
  if (made) return {};
  std::string texts;
  bool saving = false;
  // The log is matched by exact text. {"disk full", "Save Error"} gives kNotWritten with "disk
  // full"; {"bad data", "Thumb creation error"} has no save text, so the source is examined again
  // to name the problem. If the component words "Save Error" differently, save failures are taken
  // for decoding failures.
  for (const std::string& text : log) {
    saving = saving || text == "Save Error";
    // The closing texts of the component say nothing more.
    if (text != "Thumb creation error" && text != "Save Error") texts += (texts.empty() ? "" : "; ") + text;
  }
  if (saving) return Problem(ThumbnailProblem::kNotWritten, texts);
  return DecodeProblem(source, texts);
}

bool IsCommonFolderThumbnailName(const std::string& name) {
  if (name.rfind("~x", 0) != 0 || !EndsWith(name, kThumbSuffix)) return false;
  // For "~x3097F24832_thb.jpg" the code is "3097F24832", split at its first 'F' into two runs of
  // digits. Neither run may be empty, and a second 'F' fails the digit test.
  const std::string_view code = std::string_view(name).substr(2, name.size() - 2 - kThumbSuffix.size());
  const std::size_t f = code.find('F');
  return f != std::string_view::npos && AllDigits(code.substr(0, f)) && AllDigits(code.substr(f + 1));
}

std::vector<std::string> StaleThumbnails(const std::string& folder, const ThumbnailNaming& naming,
                                         const std::set<std::string>& kept) {
  namespace fs = std::filesystem;
  std::vector<std::string> candidates;
  std::set<std::string> fromFiles;  // thumbnail names the folder's other files give
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code per entry: a file that vanishes during the listing is skipped and does
    // not pass for a failed listing. The status is that of the entry itself, so symbolic links are
    // not regular files here.
    std::error_code e;
    if (it->symlink_status(e).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    const bool common = IsCommonFolderThumbnailName(name);
    // A name of the wanted kind is only a candidate and is never treated as a picture, so
    // "a_thb.jpg" does not protect "a_thb_thb.jpg". In a common folder the names are hashes of
    // source paths, which the files lying there cannot confirm, so only the kept set counts.
    if (EndsWith(name, kThumbSuffix) && common == naming.UseThumbsFolder) {
      candidates.push_back(name);
    } else if (!naming.UseThumbsFolder) {
      // Named as the catalogue stores names, the thumbnail's name given back
      // as the disk spells it.
      const std::string thumb = ThumbnailPath(plat::NativeNameToStored(name), naming);
      if (!thumb.empty()) fromFiles.insert(plat::StoredNameToNative(thumb));
      // A name that is no UTF-8 may also keep its own bytes.
      const std::string own = ThumbnailPath(name, naming);
      if (!own.empty()) fromFiles.insert(own);
    }
  }
  std::vector<std::string> stale;
  if (ec) return stale;  // a folder not listed whole is left alone
  // Normalising is purely textual, turning "/data/./pics" into "/data/pics", so that the joined
  // paths can equal the entries of the kept set. Links are not resolved.
  const fs::path base = fs::path(folder).lexically_normal();
  for (const std::string& name : candidates) {
    const std::string path = (base / name).string();
    if (kept.count(path) == 0 && fromFiles.count(name) == 0) stale.push_back(path);
  }
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::sort(stale.begin(), stale.end());
  return stale;
}

}  // namespace catalogue
