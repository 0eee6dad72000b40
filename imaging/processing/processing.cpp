/*
 * Scales bitmaps and runs the operations of TImageProc on its current image. ResampleTo picks a
 * filter routine by pixel format, converting where needed, and treats the alpha channel as a
 * second image. The operations of TImageProc share one order: CheckImageFormat, which also
 * refreshes an attached TBitmap, then the optional undo copy, the work, and Update. Undo and redo
 * are two lists of whole-image copies with the newest at the back, while callers count from the
 * newest as 0.
 */
#include "imaging/processing/processing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/processing/color_depth.h"

namespace img {

// ---------------------------------------------------------------------------
// Nearest-neighbour stretch.

TImgBitmap& StretchNearest(TImgBitmap& source, TImgBitmap& destination, void* sender,
                           const TImgProgressEvent& progress) {
  // The scale follows from the two sizes alone, so the caller must have allocated the destination
  // beforehand.
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  const int bits = source.BitCount();
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || bits == 0) return destination;
  // Pixels are copied as bytes; both sides must agree on their size.
  if (destination.BitCount() != bits) return destination;
  TAccessScope readScope(source, imgRead);
  TAccessScope writeScope(destination, imgWrite);
  const double xRatio = double((long double)sw / dw);
  const double yRatio = double((long double)sh / dh);
  // The source column of each target x is the same for every row, so it is worked out once. From
  // width 100 to 40 the ratio is 2.5, and targets 0, 1, 2, 3 read columns 0, 2, 5, 7.
  std::vector<int32_t> column(static_cast<size_t>(dw));
  for (int x = 0; x < dw; ++x) {
    column[size_t(x)] =
        int32_t(std::clamp<int64_t>(TruncTowardZero((long double)xRatio * x), 0, sw - 1));
  }
  // The extra half row keeps the last report below 100: four rows report 0, 22, 44 and 66.
  const double percent = double(100.0L / ((long double)dh + 0.5L));
  // This is 0 for 1-bit images, which take the bit branch below and never use it.
  const size_t bytesPerPixel = size_t(bits) / 8;
  std::vector<uint8_t> sourceRow(size_t(source.RowLength()));
  for (int y = 0; y < dh; ++y) {
    const int sy =
        int(std::clamp<int64_t>(TruncTowardZero((long double)yRatio * y), 0, sh - 1));
    // Copied out so that the rule "one mapped row per bitmap" never bites.
    std::memcpy(sourceRow.data(), source.GetScanline(sy), sourceRow.size());
    uint8_t* d = destination.GetScanline(y);
    if (bits == 1) {
      for (int x = 0; x < dw; ++x) {
        SetRowBit(d, x, RowBit(sourceRow.data(), column[size_t(x)]));
      }
    } else {
      for (int x = 0; x < dw; ++x) {
        std::memcpy(d + size_t(x) * bytesPerPixel,
                    sourceRow.data() + size_t(column[size_t(x)]) * bytesPerPixel, bytesPerPixel);
      }
    }
    if (progress) progress(sender, int(TruncTowardZero((long double)percent * y)));
  }
  return destination;
}

// ---------------------------------------------------------------------------
// ResampleTo.

namespace {

// Whatever colour lies under fully transparent pixels would otherwise be averaged into visible
// neighbours by the filters. Writes three bytes per pixel into the source itself, so the caller
// must make sure it is imgBGR24.
void GreyOutTransparentPixels(TImgBitmap& source) {
  TImgBitmap* alpha = source.GetAlphaChannel();
  if (!alpha) return;
  const int w = source.Width(), h = source.Height();
  std::vector<uint8_t> alphaRow(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    std::memcpy(alphaRow.data(), alpha->GetScanline(y), alphaRow.size());
    uint8_t* row = source.GetScanline(y);
    for (int x = 0; x < w; ++x) {
      if (alphaRow[size_t(x)] == 0) std::memset(row + size_t(x) * 3, 128, 3);
    }
  }
}

// The destination takes the given format at its current size (its content is
// about to be written whole).
bool EnsureFormat(TImgBitmap& destination, TImgPixelFormat format) {
  // A matching destination keeps its memory; otherwise it is reallocated, and false means that
  // failed.
  if (destination.PixelFormat() == format) return true;
  return destination.Allocate(destination.Width(), destination.Height(), format);
}

}  // namespace

// Handles colour first and alpha last. The order matters because EnsureFormat may reallocate the
// destination, and an alpha channel filled earlier might not survive that.
void ResampleTo(TImgBitmap& source, TImgBitmap& destination, TResampleFilter filter,
                void* sender, const TImgProgressEvent& progress) {
  if (source.IsEmpty() || destination.IsEmpty()) return;
  const TImgPixelFormat format = source.PixelFormat();
  if (source.HasAlphaChannel() && format == imgBGR24) GreyOutTransparentPixels(source);

  // Nearest neighbour only copies pixels, so any format, palette indices included, can stay as it
  // is. The filters compute new values, which would be meaningless for indices.
  if (filter == rfNone) {
    if (!EnsureFormat(destination, format)) return;
    StretchNearest(source, destination, sender, progress);
    // The indices mean nothing without their colours.
    if (format == imgPal8) CopyPaletteEntries(source, destination);
  } else if (format == imgBW1) {
    if (!EnsureFormat(destination, imgBGR24)) return;
    ResampleBilevelFiltered(source, destination, filter);
  } else if (format == imgBGR24) {
    if (!EnsureFormat(destination, imgBGR24)) return;
    ResampleFiltered(source, destination, filter, sender, progress);
  } else if (format == imgGray8) {
    // Grey images resample per byte, as alpha channels do, and stay grey.
    if (!EnsureFormat(destination, imgGray8)) return;
    ResampleAlphaFiltered(source, destination, filter);
  } else {
    // The filters work on 24-bit colour; everything else is converted to it
    // first rather than leaving the target unwritten.
    TImgBitmap colour;
    // The conversion works on a copy, so the caller's source keeps its format.
    colour.AssignImage(source);
    colour.SetPixelFormat(imgBGR24);
    if (colour.PixelFormat() != imgBGR24) return;
    if (!EnsureFormat(destination, imgBGR24)) return;
    ResampleFiltered(colour, destination, filter, sender, progress);
  }

  if (source.HasAlphaChannel()) {
    TImgBitmap* sourceAlpha = source.GetAlphaChannel();
    TImgBitmap* destAlpha = destination.GetAlphaChannel();
    if (!sourceAlpha || !destAlpha) return;
    // Alpha is scaled with the same choice of method as the colour, so that the edges of both stay
    // aligned.
    if (filter == rfNone) StretchNearest(*sourceAlpha, *destAlpha);
    else ResampleAlphaFiltered(*sourceAlpha, *destAlpha, filter);
    destAlpha->SetFull(sourceAlpha->Full());
  }
}

// ---------------------------------------------------------------------------
// TImageProc.

TImageProc::TImageProc() : image_(std::make_unique<TImgBitmap>()) {}

TImageProc::~TImageProc() = default;

// Only the current image changes; the undo and redo lists stay, so their entries can still be
// restored onto the newly attached bitmap.
void TImageProc::SetAttachedBitmap(TBitmap* bitmap) {
  attachedBitmap_ = bitmap;
  if (bitmap) {
    image_->AttachTBitmap(bitmap, true);
  } else {
    // Back to an own, empty image; the TBitmap stays with its owner.
    image_ = std::make_unique<TImgBitmap>();
  }
}

// Operations call this before touching the image, even with an empty set, because it also brings
// image_ up to date with the attached TBitmap. Sizes or pixels read before the call may be stale.
bool TImageProc::CheckImageFormat(std::initializer_list<TImgPixelFormat> allowed) {
  if (!image_) return false;
  // The TBitmap may have been resized or reformatted behind our back.
  if (attachedBitmap_) image_->AttachTBitmap(attachedBitmap_, false);
  if (allowed.size() == 0) return true;
  const TImgPixelFormat format = image_->PixelFormat();
  return std::find(allowed.begin(), allowed.end(), format) != allowed.end();
}

void TImageProc::Update() {
  if (attachedBitmap_) image_->RemoveAlphaChannel();
}

void TImageProc::Resample(int W, int H, TResampleFilter filter) {
  if (!CheckImageFormat({})) return;
  TImgBitmap& image = *image_;
  const int64_t sw = image.Width(), sh = image.Height();
  if (sw == 0 || sh == 0) return;
  // The caption keeps the sizes as requested, for example "Resample -1,200", because the real ones
  // are not known yet.
  if (AutoUndo) PushUndo("Resample " + std::to_string(W) + "," + std::to_string(H), 1);
  // Any two negative sizes end here, with the undo copy already kept.
  if (W < 0 && H < 0) return;

  // Worked in 64 bits so the products cannot overflow. For a 400 x 300 image, W = -1 with H = 150
  // gives 150 * 400 / 300 = 200.
  int64_t w = W == -1 ? int64_t(H) * sw / sh : W == 0 ? sw : std::abs(int64_t(W));
  w = std::max<int64_t>(w, 1);
  // Uses the final w, not W, so the proportion holds for the width really used: 200 gives 300 *
  // 200 / 400 = 150.
  int64_t h = H == -1 ? sh * w / sw : H == 0 ? sh : std::abs(int64_t(H));
  // Integer division can reach 0 for thin images: 1000 x 2 scaled to width 100 gives 200 / 1000 =
  // 0, raised to 1.
  h = std::max<int64_t>(h, 1);

  const TImgPixelFormat format = image.PixelFormat();
  // Absurd targets are refused: the image itself and the filters' work
  // buffer (target width x source height) must both fit the pixel budget.
  const bool filtered = filter != rfNone;
  // The work buffer can far exceed both images: 100 x 10000 scaled to 10000 x 10 has a target of
  // 100,000 pixels but a buffer of 10000 x 10000.
  if (!ImageSizeAllowed(w, h, format) || !ImageSizeAllowed(w, h, imgBGR24) ||
      (filtered && !ImageSizeAllowed(w, sh, imgBGR24))) {
    return;
  }
  // The result is built in a separate bitmap, so a failed allocation leaves the image untouched.
  // ResampleTo may change the target's format, and Assign then passes that on to the image.
  TImgBitmap target;
  if (!target.Allocate(int(w), int(h), format)) return;
  ResampleTo(image, target, filter, this, OnProgress);
  image.Assign(&target);
  Update();
}

void TImageProc::ConvertTo24Bit() {
  if (!CheckImageFormat({imgBW1})) return;
  if (AutoUndo) PushUndo("ConvertTo24Bit", 1);
  ConvertImageTo24Bit(*image_, this, OnProgress);
  Update();
}

void TImageProc::ConvertToPalette(int n, TRGB* palette, int ditherChoice) {
  // n is tested first, so a call with 0 neither refreshes an attached bitmap nor adds an undo
  // entry.
  if (n == 0 || !CheckImageFormat({imgBGR24})) return;
  if (AutoUndo) PushUndo("ConvertToPalette", 1);
  ConvertImageToPalette(*image_, n, palette, ditherChoice, this, OnProgress);
  Update();
}

void TImageProc::ConvertTo(int n, int ditherChoice) {
  if (!CheckImageFormat({imgBGR24})) return;
  if (AutoUndo) PushUndo("ConvertTo " + std::to_string(n), 1);
  // Same work as ConvertToPalette, but the null palette means the chosen colours are not handed
  // back.
  ConvertImageToPalette(*image_, n, nullptr, ditherChoice, this, OnProgress);
  Update();
}

void TImageProc::ConvertToGray() {
  // No view, so no selection: the whole image is the work area.
  if (!CheckImageFormat({})) return;
  if (AutoUndo) PushUndo("ConvertToGray", 1);
  TImgBitmap& image = *image_;
  // The format check above lets every format through, so an undo entry is kept whatever the
  // conversion then does with the image.
  ConvertRectToGray(image, 0, 0, image.Width(), image.Height(), this, OnProgress);
  Update();
}

// --- undo and redo

std::unique_ptr<TImgBitmap> TImageProc::CopyOfImage() {
  TImgBitmap& image = *image_;
  // Images under 2 pixels in either direction get no copy, so operations on them cannot be undone.
  if (image.Width() < 2 || image.Height() < 2) return nullptr;
  auto copy = std::make_unique<TImgBitmap>();
  // Set before Assign, so the copy already has its storage location when the pixels arrive.
  if (undoLocation_ != copy->Location()) copy->SetLocation(undoLocation_);
  copy->Assign(&image);
  // An empty copy means Assign did not deliver the pixels; returning null keeps a useless entry
  // out of the list.
  if (copy->IsEmpty()) return nullptr;
  return copy;
}

// Drops from the front, where the oldest are, until there is room for one more: with limit 3 and 3
// entries, one goes. After the limit is lowered, the surplus is removed only at the next call.
void TImageProc::AddEntry(std::vector<Entry>& list, int limit, std::unique_ptr<TImgBitmap> copy) {
  while (!list.empty() && int(list.size()) >= limit) list.erase(list.begin());
  list.push_back(Entry{std::move(copy), std::string()});
}

// Stores the copy without a caption; PushUndo adds it afterwards.
void TImageProc::SaveUndo(int source) {
  // Source 2 (a view's saved state) needs a view; there is none to save.
  if (source != 1) return;
  auto copy = CopyOfImage();
  if (copy) AddEntry(undo_, undoLimit_, std::move(copy));
}

// UndoAt does not call this, so a caller who wants to redo must save the current image here before
// undoing. The redo list shares the undo limit.
void TImageProc::SaveRedo(int source) {
  if (source != 1) return;
  auto copy = CopyOfImage();
  if (copy) AddEntry(redo_, undoLimit_, std::move(copy));
}

void TImageProc::PushUndo(const std::string& caption, int source) {
  if (!CheckImageFormat({})) return;
  if (image_->Width() < 2 || image_->Height() < 2) return;
  const size_t before = undo_.size();
  const TImgBitmap* newestBefore = undo_.empty() ? nullptr : undo_.back().image.get();
  SaveUndo(source);
  // The size alone is not enough: at a limit of 1 a new entry replaces the old one and the size
  // stays 1. Comparing addresses works because the new copy is created while the old one still
  // exists. Without the check, a failed copy would relabel an older entry.
  const bool added = undo_.size() != before || (!undo_.empty() && undo_.back().image.get() != newestBefore);
  if (added) undo_.back().caption = caption;
}

// The entry is copied and stays in the list, so calling Undo twice restores the same state twice.
void TImageProc::RestoreFrom(std::vector<Entry>& list, int n) {
  if (!CheckImageFormat({})) return;
  if (n < 0 || n >= int(list.size())) return;
  // Turns newest-first numbering into a list position: with 3 entries, n = 0 is index 2 and n = 2
  // is index 0.
  Entry& entry = list[list.size() - 1 - size_t(n)];
  if (entry.image) image_->Assign(entry.image.get());
  Update();
}

void TImageProc::UndoAt(int n) { RestoreFrom(undo_, n); }
void TImageProc::RedoAt(int n) { RestoreFrom(redo_, n); }

// Removes the newest redo entry without restoring it; RedoAt leaves entries in place, so using
// them up is the caller's task.
void TImageProc::DropRedo() {
  if (!redo_.empty()) redo_.pop_back();
}

// Counts from the newest, as RestoreFrom does, so the caption of n belongs to the image UndoAt(n)
// brings back.
std::string TImageProc::UndoCaption(int n) const {
  if (n < 0 || n >= int(undo_.size())) return std::string();
  return undo_[undo_.size() - 1 - size_t(n)].caption;
}

std::string TImageProc::RedoCaption(int n) const {
  if (n < 0 || n >= int(redo_.size())) return std::string();
  return redo_[redo_.size() - 1 - size_t(n)].caption;
}

}  // namespace img
