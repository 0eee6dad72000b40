// TImageProc: the processing object that works on one image (its own, or a
// class-library TBitmap attached to it) and offers resampling. The small integer and colour
// routines that the codecs share with it live in the container's numeric.h.
//
// Contract:
// - Operations never raise on bad input: an empty image, a pixel format
//   outside an operation's set or a target size out of range (beyond the
//   imaging layer's pixel budget) leave the image as it was.
// - Resample(W, H): -1 keeps the aspect ratio from the other dimension, 0
//   keeps the dimension, any other value is taken by its absolute value;
//   (-1, -1) does nothing (after the undo copy). Every resampled image has
//   computed pixels: formats the filters do not handle are converted first
//   (imgGray8 stays grey; imgPal8, imgGray16, ie32f, imgCMYK and imgRGB48
//   come back as imgBGR24, as imgBW1 does), and a 1 x 1 source fills the
//   target with its pixel.
// - With AutoUndo each operation first keeps a copy of the image (at most
//   UndoLimit copies, oldest dropped first).
// - One thread; the progress handler runs inside the operation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/container/numeric.h"
#include "imaging/processing/resample_filters.h"
#include "imaging/container/tbitmap.h"

namespace img {

// --- routines without a processing object -------------------------------------

// Resamples source into destination, whose size (and format) the caller has
// set. An imgBW1 source, and formats other than imgBGR24 and imgGray8 with a
// filter other than rfNone, give an imgBGR24 destination. An imgBGR24 source
// with an alpha channel has its fully transparent pixels set to grey 128 in
// place first.
void ResampleTo(TImgBitmap& source, TImgBitmap& destination, TResampleFilter filter,
                void* sender = nullptr, const TImgProgressEvent& progress = {});
// Nearest-neighbour stretch for every pixel format; returns the destination.
TImgBitmap& StretchNearest(TImgBitmap& source, TImgBitmap& destination, void* sender = nullptr,
                           const TImgProgressEvent& progress = {});

// --- the processing object -------------------------------------------------------

class TImageProc {
 public:
  TImageProc();
  ~TImageProc();
  TImageProc(const TImageProc&) = delete;
  TImageProc& operator=(const TImageProc&) = delete;

  // The image the operations work on.
  TImgBitmap& Image() { return *image_; }

  // Makes the TBitmap the processed image (nullptr: back to an own empty one).
  // The TBitmap is borrowed and must outlive the attachment.
  void SetAttachedBitmap(TBitmap* bitmap);
  TBitmap* AttachedBitmap() const { return attachedBitmap_; }

  void Resample(int W, int H, TResampleFilter filter);

  // Colour-depth conversions (format check and undo copy here, the work in
  // color_depth.h). ConvertTo24Bit: imgBW1 only. ConvertToPalette and
  // ConvertTo: imgBGR24 only; n below 3 gives imgBW1 by the dither choice
  // (0 ordered dither, 1 threshold), 3..1024 reduces the colours in place.
  // palette (may be null) receives the colours. ConvertToGray: imgBGR24.
  void ConvertTo24Bit();
  void ConvertToPalette(int n, TRGB* palette, int ditherChoice);
  void ConvertTo(int n, int ditherChoice);
  void ConvertToGray();

  // True when there is an image whose format is in the set (empty set: any).
  bool CheckImageFormat(std::initializer_list<TImgPixelFormat> allowed);
  // Ends an operation: an attached TBitmap keeps no alpha channel.
  void Update();

  // --- undo and redo; entry 0 is the newest
  void PushUndo(const std::string& caption, int source);
  void SaveUndo(int source);
  void Undo() { UndoAt(0); }
  void UndoAt(int n);
  void SaveRedo(int source);
  void DropRedo();
  void Redo() { RedoAt(0); }
  void RedoAt(int n);
  int UndoCount() const { return int(undo_.size()); }
  int RedoCount() const { return int(redo_.size()); }
  // Caption of entry n (0 the newest); empty when out of range.
  std::string UndoCaption(int n) const;
  std::string RedoCaption(int n) const;
  int UndoLimit() const { return undoLimit_; }
  void SetUndoLimit(int value) { undoLimit_ = value < 1 ? 1 : value; }

  int32_t Background() const { return background_; }
  void SetBackground(int32_t colour) { background_ = colour; }

  bool AutoUndo = true;
  TImgProgressEvent OnProgress;

 private:
  struct Entry {
    std::unique_ptr<TImgBitmap> image;
    std::string caption;
  };
  static void AddEntry(std::vector<Entry>& list, int limit, std::unique_ptr<TImgBitmap> copy);
  std::unique_ptr<TImgBitmap> CopyOfImage();
  void RestoreFrom(std::vector<Entry>& list, int n);

  std::unique_ptr<TImgBitmap> image_;
  TBitmap* attachedBitmap_ = nullptr;
  std::vector<Entry> undo_;
  std::vector<Entry> redo_;
  TImgLocation undoLocation_ = imgTempFile;
  int undoLimit_ = 1;
  int32_t background_ = 0;
};

}  // namespace img
