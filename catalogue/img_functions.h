// TImgFunctions: the thumbnail component both programs use to turn an image
// file into a thumbnail file: load any readable image (a JPEG straight at the
// smallest DCT scale that still covers the box), fit it into the box keeping
// its aspect, resample it, optionally frame and shadow it, and save it as a
// progressive JPEG.
//
// Contract and invariants:
// - No exception leaves CreateThumbnail or CreateThumbnailEx: every failure
//   is a false result plus texts through OnErrorLog (the failing step's own
//   text, then "Thumb creation error" or "Save Error").
// - A save never shows a partial file under the destination's name: the I/O
//   object's save writes a new, uniquely named file in the destination's
//   folder, which is checked (written completely, not empty) and flushed
//   before it is renamed
//   over the destination; on any failure it is removed and an older file of
//   that name keeps its content. Two processes making the same thumbnail
//   each write their own file, and the rename makes one of them win whole.
// - Paths are the catalogue's Windows text; they are mapped to Linux paths
//   only where a file is touched, and the texts logged name them as given.
//   A caller that mapped them once already sets the I/O object's
//   NativeFileNames; one that hands over its own temporary as the
//   destination sets SaveInPlace, and the save writes that file directly.
// - The component owns its I/O and processing objects; each call attaches
//   its own bitmap and detaches it again. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "imaging/io/image_io.h"
#include "imaging/processing/processing.h"
#include "imaging/processing/resample_filters.h"
#include "imaging/container/tbitmap.h"

namespace catalogue {

// Class-library colour: red in the low byte, then green, then blue.
using TColor = std::int32_t;
inline constexpr TColor clNone = 0x1FFFFFFF;  // "no colour": soft shadow, no brush
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
// What a transparent picture is laid on in its thumbnail: the search pages'
// own background (white unless the pages are given another colour).
inline constexpr TColor ThumbnailBackground = clWhite;

struct TSize {
  std::int32_t cx = 0;
  std::int32_t cy = 0;
};

struct TRect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;
};

// The component's own failures; never leaves a public operation.
class EImgFunctionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TImgFunctions {
 public:
  using TNotifyErrorLog = std::function<void(TImgFunctions* sender, const std::string& error)>;
  // Sender is the component's I/O object.
  using TNotifyProgress = std::function<void(void* sender, int percent)>;
  using TNotifyEvent = std::function<void(void* sender)>;

  explicit TImgFunctions(void* owner = nullptr);
  ~TImgFunctions();
  TImgFunctions(const TImgFunctions&) = delete;
  TImgFunctions& operator=(const TImgFunctions&) = delete;

  // --- properties
  TNotifyErrorLog OnErrorLog;
  // ';'-list of masks of files whose extension does not tell their format;
  // they are loaded and saved by content.
  std::string FalseExtensionformats;
  bool MaintainFileDates = false;  // kept; nothing reads it
  TNotifyProgress OnProgress;
  TNotifyEvent OnProgressEnd;
  // False: every saved JPEG is progressive. True: the loaded image's choice.
  bool ForceJPEGProgressive = false;
  std::string SupportedOLETypes = "*.AVI;";  // loaded through the video route
  bool PrinterOutputInChunks = false;        // kept; nothing reads it
  std::int32_t PrinterOutputDPI = 1;         // kept; nothing reads it

  img::TImageIO& ImageIO() { return *io_; }
  img::TImageProc& ImageProc() { return *proc_; }

  // --- entry points: true means the destination was written
  bool CreateThumbnail(const std::string& source, const std::string& destination, int boxWidth,
                       int boxHeight, int quality, int filterQuality, bool enlarge,
                       bool showProgress, bool clearMetadata);
  bool CreateThumbnailEx(const std::string& source, const std::string& destination, int boxWidth,
                         int boxHeight, int quality, int filterQuality, bool enlarge, bool frame,
                         TColor frameColour, bool shadow, TColor shadowColour, int shadowSize,
                         TColor background, bool showProgress, bool clearMetadata);

  // --- steps
  // Loads the source into the bitmap, fits it into the box (less the room a
  // shadow needs), resamples and decorates it. False after logging.
  bool LoadAndFit(img::TBitmap& bitmap, const std::string& source, int boxWidth, int boxHeight,
                  int filterQuality, bool enlarge, bool frame, TColor frameColour, bool shadow,
                  TColor shadowColour, int shadowSize, TColor background, bool showProgress);
  // Resamples the bitmap to exactly width x height unless it has that size
  // (a zero side: nothing to do, true).
  bool ResizeBitmap(img::TBitmap& bitmap, int width, int height, int filterQuality,
                    bool toPalette, bool to24Bit, bool showProgress);
  // Filter by quality: 0 none, 1 fast linear, else Lanczos3; none whenever a
  // side (other than -1) is 4 or less.
  bool ResampleBitmap(img::TImageProc& proc, int width, int height, int filterQuality,
                      bool toPalette, bool to24Bit);
  static img::TResampleFilter FilterFor(int width, int height, int filterQuality);

  bool LoadImage(img::TImageIO& io, const std::string& file, bool allowFalseExtension,
                 int frameIndex);
  bool LoadImageEx(img::TImageIO& io, const std::string& file, bool allowFalseExtension,
                   int frameIndex, std::string& errorText);
  // Saves the I/O object's image (by extension, as JPEG, or by the existing
  // file's content) through a checked temporary beside the file.
  bool SaveImage(img::TImageIO& io, const std::string& file, int quality, bool asJpeg);
  bool LoadByContent(img::TImageIO& io, const std::string& file, int width, int height,
                     bool scaled);
  bool SaveByContent(img::TImageIO& io, const std::string& file);
  bool LoadJPEGScaled(img::TImageIO& io, const std::string& file, int width, int height);
  static void SetJPEGTargetSize(img::TImageIO& io, int width, int height);
  bool LoadOLE(img::TImageIO& io, const std::string& file, int frame);
  bool LoadAVIFrame(img::TImageIO& io, const std::string& file, int frame);
  bool LoadOLEObject(img::TImageIO& io, const std::string& file, int frame);
  void AttachBitmap(img::TBitmap* bitmap);

  static TSize FitSize(int srcWidth, int srcHeight, int boxWidth, int boxHeight);
  static TRect FitRect(int srcWidth, int srcHeight, int boxWidth, int boxHeight, int left, int top,
                       bool enlarge, bool shrink, bool centreH, bool centreV,
                       double extraPercent);

  // Soft drop shadow: the bitmap grows by the shadow, which is blurred by
  // radius and offset by `offset` (direction 0 down-right, 1 down-left,
  // 2 up-right, 3 up-left), all merged onto the background colour.
  bool AddShadow(img::TBitmap& bitmap, int radius, int offset, TColor background, int direction,
                 TColor shadowColour);
  static int ShadowMargin(int radius, int offset);

  static bool IsJPEGFile(const std::string& file, bool includeDisguised);
  // True when the file's own bytes say JPEG, whatever its name.
  static bool HoldsJPEG(const std::string& file);
  static bool IsAVIFile(const std::string& file);
  bool IsOLEType(const std::string& file) const;
  static TSize ImageSize(img::TImageIO& io);
  // The image holds pixels: both sides at least 1.
  static bool IsImageValid(img::TImageIO& io);

  void FireProgressEnd(bool clear, bool fire);
  void RelayProgress(void* sender, int percent);
  void LogError(const std::string& text);

 private:
  void SuppressProgress() { suppressProgress_ = true; }
  void EmptyCurrentImage(img::TImageIO& io);
  void WriteImage(img::TImageIO& io, const std::string& file, bool asJpeg);
  // LoadImageEx with the file's format record (by its extension; nullptr
  // when none) already looked up.
  bool LoadImageOf(img::TImageIO& io, const std::string& file, const img::FormatRecord* format,
                   bool allowFalseExtension, int frameIndex, std::string& errorText);

  std::unique_ptr<img::TImageIO> io_;
  std::unique_ptr<img::TImageProc> proc_;
  bool suppressProgress_ = false;
};

}  // namespace catalogue
