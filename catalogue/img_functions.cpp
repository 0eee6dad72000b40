#include "catalogue/img_functions.h"

#include "imaging/codecs/register_formats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "base/text.h"
#include "catalogue/routines.h"
#include "catalogue/thumbnail_naming.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/format_registry.h"
#include "imaging/processing/image_ops.h"
#include "imaging/sources/metafile.h"
#include "imaging/io/io_params.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace catalogue {

namespace {

// Saturating conversion of a rounded size; sizes beyond int32 are nonsense
// anyway and must not wrap into small ones.
std::int32_t ToInt32(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return std::int32_t(value);
}

std::int32_t RoundSize(long double value) {
  if (!std::isfinite(value)) return 0;
  if (value > 4.0e9L) return std::numeric_limits<std::int32_t>::max();
  if (value < -4.0e9L) return std::numeric_limits<std::int32_t>::min();
  return ToInt32(img::RoundHalfEven(value));
}

// --- class-library bitmap helpers ---------------------------------------------------

// Copies a 24-bit image into the bitmap, which becomes pf24bit of its size.
void StoreBGR24(img::TImgBitmap& image, img::TBitmap& bitmap) {
  const int width = image.Width(), height = image.Height();
  bitmap.SetPixelFormat(img::pf24bit);
  bitmap.SetSize(width, height);
  const size_t rowBytes = size_t(width) * 3;
  for (int y = 0; y < height; ++y) {
    const uint8_t* source = image.GetScanline(y);
    uint8_t* target = bitmap.ScanLine(y);
    if (source == nullptr || target == nullptr) throw EImgFunctionError("Bitmap conversion error");
    std::memcpy(target, source, rowBytes);
  }
}

// Makes the bitmap pf24bit with the same picture (drawing in colour needs it).
void MakeBitmap24Bit(img::TBitmap& bitmap) {
  if (bitmap.PixelFormat() == img::pf24bit) return;
  if (bitmap.Empty()) {
    bitmap.SetPixelFormat(img::pf24bit);
    return;
  }
  img::TImgBitmap image;
  image.SetLocation(img::imgInMemory);
  image.Assign(&bitmap);
  image.SetPixelFormat(img::imgBGR24);
  if (image.PixelFormat() != img::imgBGR24 || image.Width() != bitmap.Width() ||
      image.Height() != bitmap.Height())
    throw EImgFunctionError("Bitmap conversion error");
  StoreBGR24(image, bitmap);
}

// Fills [x1, x2) x [y1, y2) of a pf24bit bitmap, clipped to the bitmap.
void FillBitmapRect(img::TBitmap& bitmap, int x1, int y1, int x2, int y2, TColor colour) {
  const img::TRGB rgb = img::TColorToRGB(colour);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, bitmap.Width());
  y2 = std::min(y2, bitmap.Height());
  for (int y = y1; y < y2; ++y) {
    uint8_t* row = bitmap.ScanLine(y);
    if (row == nullptr) continue;
    for (int x = x1; x < x2; ++x) {
      row[3 * x] = rgb.b;
      row[3 * x + 1] = rgb.g;
      row[3 * x + 2] = rgb.r;
    }
  }
}

// The one-pixel outline through the four corners.
void DrawFrame(img::TBitmap& bitmap, TColor colour) {
  MakeBitmap24Bit(bitmap);
  const int w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0) return;
  FillBitmapRect(bitmap, 0, 0, w, 1, colour);
  FillBitmapRect(bitmap, 0, h - 1, w, h, colour);
  FillBitmapRect(bitmap, 0, 0, 1, h, colour);
  FillBitmapRect(bitmap, w - 1, 0, w, h, colour);
}

// A solid shadow offset by `size` down and right: the bitmap grows by it, the
// right and bottom strips take the shadow colour and the two corners the
// shadow does not reach take the background.
void DrawHardShadow(img::TBitmap& bitmap, int size, TColor shadowColour, TColor background) {
  if (size <= 0) return;
  MakeBitmap24Bit(bitmap);
  const std::int64_t grownWidth = std::int64_t(bitmap.Width()) + size;
  const std::int64_t grownHeight = std::int64_t(bitmap.Height()) + size;
  if (!img::PixelBudgetAllows(grownWidth, grownHeight, 24)) throw EImgFunctionError("Shadow too large");
  bitmap.SetSize(int(grownWidth), int(grownHeight));
  const int w = bitmap.Width(), h = bitmap.Height(), s = size;
  FillBitmapRect(bitmap, w - s, 0, w, h, shadowColour);
  FillBitmapRect(bitmap, 0, h - s, w, h, shadowColour);
  FillBitmapRect(bitmap, w - s, 0, w, s, background);
  FillBitmapRect(bitmap, 0, h - s, s, h, background);
}

// The size a metafile is drawn at for a box: its natural size fitted into
// the box (kept when smaller and not to be enlarged); (-1, -1), the natural
// size, when the file gives none.
TSize MetafileThumbnailSize(const std::string& file, int boxWidth, int boxHeight, bool enlarge) {
  img::TImgMetafile metafile;
  try {
    metafile.LoadFromFile(file);
  } catch (const std::exception&) {
    return TSize{-1, -1};
  }
  const int w = metafile.NaturalWidth(), h = metafile.NaturalHeight();
  if (w <= 0 || h <= 0) return TSize{-1, -1};
  TSize fit = TImgFunctions::FitSize(w, h, boxWidth, boxHeight);
  if (!enlarge && w < fit.cx && h < fit.cy) return TSize{w, h};
  return TSize{std::max(fit.cx, 1), std::max(fit.cy, 1)};
}

// --- the save target ----------------------------------------------------------------

// Size as the file system lists it; -1 when the file is missing. The name is
// mapped as the I/O object maps it.
std::int64_t ListedSize(const img::TImageIO& io, const std::string& file) {
  return plat::FileSizeByName(io.NativeFileNames ? file : plat::ToNativePath(file));
}

// The per-format save of a format number the thumbnail component writes by
// content; false for any other number.
bool SaveAsFormat(img::TImageIO& io, std::int32_t formatId, const std::string& target) {
  const img::FormatRecord* record = img::FormatByType(formatId);
  if (record == nullptr || !record->Traits.ContentSave) return false;
  io.SaveFileAsType(target, formatId);
  return true;
}

}  // namespace

// --- construction -----------------------------------------------------------------------

TImgFunctions::TImgFunctions(void* /*owner*/)
    : io_(std::make_unique<img::TImageIO>(this)), proc_(std::make_unique<img::TImageProc>()) {
  // The codecs' procedures and the LZW coder cells: entered once per build
  // of the registry, so a program or test that makes thumbnails needs no
  // set-up of its own.
  img::RegisterBuiltInFormats();
  io_->OnProgress = [this](void* sender, int percent) { RelayProgress(sender, percent); };
  io_->AutoAdjustDPI = false;
  // A thumbnail is a JPEG, without transparency: what a page shows through
  // a transparent pixel is the page's background.
  io_->AttachedBackground = ThumbnailBackground;
  proc_->OnProgress = [this](void* sender, int percent) { RelayProgress(sender, percent); };
  proc_->AutoUndo = false;
}

TImgFunctions::~TImgFunctions() {
  // Borrowed bitmaps belong to callers that may already be gone.
  io_->SetAttachedBitmap(nullptr);
  proc_->SetAttachedBitmap(nullptr);
}

// --- entry points -----------------------------------------------------------------------

bool TImgFunctions::CreateThumbnail(const std::string& source, const std::string& destination,
                                    int boxWidth, int boxHeight, int quality, int filterQuality,
                                    bool enlarge, bool showProgress, bool clearMetadata) {
  return CreateThumbnailEx(source, destination, boxWidth, boxHeight, quality, filterQuality,
                           enlarge, false, clNone, false, clNone, 0, clNone, showProgress,
                           clearMetadata);
}

bool TImgFunctions::CreateThumbnailEx(const std::string& source, const std::string& destination,
                                      int boxWidth, int boxHeight, int quality,
                                      int filterQuality, bool enlarge, bool frame,
                                      TColor frameColour, bool shadow, TColor shadowColour,
                                      int shadowSize, TColor background, bool showProgress,
                                      bool clearMetadata) {
  if (!showProgress) SuppressProgress();
  bool written = false;
  img::TBitmap bitmap;
  try {
    if (!LoadAndFit(bitmap, source, boxWidth, boxHeight, filterQuality, enlarge, frame,
                    frameColour, shadow, shadowColour, shadowSize, background, showProgress))
      throw EImgFunctionError("Thumb creation error");
    AttachBitmap(&bitmap);
    // A picture turned upright must not carry the turn along: its viewer
    // would turn it again.
    if (clearMetadata || io_->IOParams().ExifOrientation > 1) io_->IOParams().ClearMetadata();
    // A thumbnail is a picture for a web page: three-component YCbCr whatever
    // the source held (a CMYK, YCCK, RGB or grey JPEG leaves its colour
    // space in the parameters).
    io_->IOParams().JpegColorSpace = 2;
    if (!showProgress) SuppressProgress();
    if (!SaveImage(*io_, destination, quality, false)) throw EError("Save Error");
    written = true;
  } catch (const std::exception& e) {
    LogError(e.what());
  } catch (...) {
    LogError("Thumb creation error");
  }
  AttachBitmap(nullptr);
  FireProgressEnd(true, showProgress);
  return written;
}

// --- load, fit, decorate ----------------------------------------------------------------

bool TImgFunctions::LoadAndFit(img::TBitmap& bitmap, const std::string& source, int boxWidth,
                               int boxHeight, int filterQuality, bool enlarge, bool frame,
                               TColor frameColour, bool shadow, TColor shadowColour,
                               int shadowSize, TColor background, bool showProgress) {
  bool result = true;
  if (!showProgress) SuppressProgress();
  try {
    AttachBitmap(&bitmap);
    // Room for the decorations comes off the box.
    std::int64_t width = boxWidth, height = boxHeight;
    if (shadow) {
      const std::int64_t margin = shadowColour == clNone
                                      ? ShadowMargin(IntMax(3, shadowSize), shadowSize)
                                      : std::int64_t(shadowSize);
      width -= margin;
      height -= margin;
    }
    // A box without area would "fit" nothing and leave the image at full size.
    if (width < 1 || height < 1) throw EImgFunctionError("Invalid thumbnail size");

    int scale = 1;
    // A thumbnail shows the photo as viewers show it: upright by its EXIF
    // orientation, or by a TIFF's own orientation tag.
    io_->IOParams().JpegAutoOrient = true;
    io_->IOParams().TiffAutoOrient = true;
    // The source's format by its extension, worked out once for the whole
    // load: the I/O object is then given the number, not the name to parse.
    const img::FormatRecord* format = img::FormatOfFileExtension(img::LowerFileExt(source));
    std::string ignored;
    if (IsOLEType(source)) {
      if (!LoadOLE(*io_, source, 5)) throw EImgFunctionError("OLE Load Error");
    } else if (format != nullptr && format->FormatId == img::ioJPEG && (width > 1 || height > 1)) {
      if (!LoadJPEGScaled(*io_, source, int(width), int(height)))
        throw EImgFunctionError("JPEG Load Error");
      scale = io_->IOParams().JpegScaleUsed;
    } else if (format != nullptr && format->Traits.Metafile) {
      // Drawn at the thumbnail's size: played at its natural size first, a
      // few kilobytes of records may ask for a gigabyte of pixels.
      EmptyCurrentImage(*io_);
      const TSize drawn = MetafileThumbnailSize(source, int(width), int(height), enlarge);
      io_->ImportMetafile(source, drawn.cx, drawn.cy, true);
      if (io_->AbortFlag != 0 || !IsImageValid(*io_)) throw EError("Load Error");
    } else {
      if (!LoadImageOf(*io_, source, format, true, -1, ignored)) throw EError("Load Error");
    }
    const TSize loaded = ImageSize(*io_);
    // The bitmap holds the picture now; the I/O object lets go of it so that
    // resampling and drawing do not change it behind the object's back.
    AttachBitmap(nullptr);

    TSize fit = FitSize(loaded.cx, loaded.cy, int(width), int(height));
    // A very thin image keeps at least one pixel across.
    fit.cx = std::max(fit.cx, 1);
    fit.cy = std::max(fit.cy, 1);
    if (!enlarge && scale == 1 && loaded.cx < fit.cx && loaded.cy < fit.cy) {
      FireProgressEnd(true, showProgress);
      return true;  // small images stay as they are, undecorated
    }
    if (!ResizeBitmap(bitmap, fit.cx, fit.cy, filterQuality, false, frame || shadow, showProgress))
      throw EImgFunctionError("Bitmap resize error");
    if (frame) DrawFrame(bitmap, frameColour);
    if (shadow) {
      if (shadowColour != clNone) {
        DrawHardShadow(bitmap, shadowSize, shadowColour, background);
      } else if (!AddShadow(bitmap, IntMax(3, shadowSize), shadowSize, background, 0, clBlack)) {
        throw EImgFunctionError("Shadow error");
      }
    }
  } catch (const std::exception& e) {
    LogError(e.what());
    result = false;
  } catch (...) {
    LogError("Thumb creation error");
    result = false;
  }
  AttachBitmap(nullptr);
  FireProgressEnd(true, showProgress);
  return result;
}

bool TImgFunctions::ResizeBitmap(img::TBitmap& bitmap, int width, int height, int filterQuality,
                                 bool toPalette, bool to24Bit, bool showProgress) {
  if (!showProgress) SuppressProgress();
  if (bitmap.Width() == width && bitmap.Height() == height) return true;
  bool result = true;
  if (width != 0 && height != 0) {
    proc_->SetAttachedBitmap(&bitmap);
    result = ResampleBitmap(*proc_, width, height, filterQuality, toPalette, to24Bit);
    proc_->SetAttachedBitmap(nullptr);
    // The processing object leaves an image it cannot make untouched; a
    // thumbnail at the source's size is no thumbnail.
    if (result && width > 0 && height > 0 && (bitmap.Width() != width || bitmap.Height() != height))
      result = false;
  }
  FireProgressEnd(true, showProgress);
  return result;
}

img::TResampleFilter TImgFunctions::FilterFor(int width, int height, int filterQuality) {
  const bool tiny = (width <= 4 && width != -1) || (height <= 4 && height != -1);
  if (filterQuality == 0 || tiny) return img::rfNone;
  if (filterQuality == 1) return img::rfFastLinear;
  return img::rfLanczos3;
}

bool TImgFunctions::ResampleBitmap(img::TImageProc& proc, int width, int height,
                                   int filterQuality, bool toPalette, bool to24Bit) {
  try {
    if (to24Bit) {
      proc.ConvertTo24Bit();
      if (img::TBitmap* attached = proc.AttachedBitmap();
          attached != nullptr && attached->PixelFormat() == img::pfCustom)
        attached->SetPixelFormat(img::pf24bit);
    }
    const img::TResampleFilter filter = FilterFor(width, height, filterQuality);
    try {
      proc.Resample(width, height, filter);
    } catch (...) {
      proc.Resample(width, height, img::rfNone);
    }
    if (toPalette) proc.ConvertToPalette(256, nullptr, 0);
    return true;
  } catch (...) {
    return false;
  }
}

// --- loads -------------------------------------------------------------------------------

void TImgFunctions::EmptyCurrentImage(img::TImageIO& io) {
  // A failed load must never leave the previous picture behind to be taken
  // for the new one.
  try {
    if (img::TBitmap* attached = io.AttachedBitmap()) {
      attached->SetSize(0, 0);
    } else if (img::TImgBitmap* image = io.Image()) {
      image->FreeImage(true);
    }
  } catch (...) {
  }
}

bool TImgFunctions::LoadImage(img::TImageIO& io, const std::string& file, bool allowFalseExtension,
                              int frameIndex) {
  std::string ignored;
  return LoadImageEx(io, file, allowFalseExtension, frameIndex, ignored);
}

bool TImgFunctions::LoadImageEx(img::TImageIO& io, const std::string& file,
                                bool allowFalseExtension, int frameIndex,
                                std::string& errorText) {
  return LoadImageOf(io, file, img::FormatOfFileExtension(img::LowerFileExt(file)), allowFalseExtension,
                     frameIndex, errorText);
}

bool TImgFunctions::LoadImageOf(img::TImageIO& io, const std::string& file, const img::FormatRecord* format,
                                bool allowFalseExtension, int frameIndex, std::string& errorText) {
  errorText.clear();
  try {
    EmptyCurrentImage(io);
    io.IOParams().JpegScale = 1;
    io.IOParams().GifFrameIndex = frameIndex > 0 ? frameIndex : 0;
    // A format the I/O object reads with its own method takes the number it
    // would find itself; anything else (an address, the registry's run-time
    // formats, AVI) goes through the name.
    if (format != nullptr && format->Traits.OwnLoad && base::AsciiLowerCase(file.substr(0, 7)) != "http://")
      io.LoadFileAsType(file, format->FormatId);
    else
      io.LoadFromFile(file);
    if (io.AbortFlag != 0 || !IsImageValid(io)) {
      if (allowFalseExtension && ExtInList(file, FalseExtensionformats)) {
        if (!LoadByContent(io, file, 0, 0, false)) throw EError("Load Error");
      } else {
        throw EImgFunctionError("Unknown Extension");
      }
    }
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
  } catch (...) {
    errorText = "Load Error";
  }
  return false;
}

bool TImgFunctions::LoadByContent(img::TImageIO& io, const std::string& file, int width,
                                  int height, bool scaled) {
  try {
    EmptyCurrentImage(io);
    const std::int32_t formatId = img::DetectFileFormat(file, false);
    const img::FormatRecord* record = img::FormatByType(formatId);
    if (record == nullptr || !record->Traits.ContentLoad) throw EImgFunctionError("Unknown image type");
    if (formatId != img::ioJPEG) {
      io.LoadFileAsType(file, formatId);
    } else if (scaled) {
      LoadJPEGScaled(io, file, width, height);
    } else {
      io.IOParams().JpegScale = 1;
      io.LoadJpegFile(file);
    }
    if (io.AbortFlag != 0 || !IsImageValid(io)) throw EImgFunctionError("Invalid Image");
    return true;
  } catch (...) {
    return false;
  }
}

void TImgFunctions::SetJPEGTargetSize(img::TImageIO& io, int width, int height) {
  img::TIOParamsVals& params = io.IOParams();
  if (width > 0 && height > 0) {
    params.ImageWidth = width;
    params.ImageHeight = height;
    params.JpegScale = 0;  // the largest DCT reduction that still covers the size
  } else {
    params.JpegScale = 1;
  }
}

bool TImgFunctions::LoadJPEGScaled(img::TImageIO& io, const std::string& file, int width,
                                   int height) {
  try {
    EmptyCurrentImage(io);
    SetJPEGTargetSize(io, width, height);
    io.LoadJpegFile(file);
    // A damaged file delivers rows of filler with the abort flag set: that
    // picture is not the file's and must not become its thumbnail.
    return io.AbortFlag == 0 && IsImageValid(io);
  } catch (...) {
    return false;
  }
}

bool TImgFunctions::LoadOLE(img::TImageIO& io, const std::string& file, int frame) {
  if (IsAVIFile(file)) return LoadAVIFrame(io, file, frame);
  LoadOLEObject(io, file, frame);
  return false;
}

bool TImgFunctions::LoadAVIFrame(img::TImageIO& io, const std::string& file, int frame) {
  bool result = false;
  try {
    EmptyCurrentImage(io);
    if (io.OpenAVIFile(file) > 0) {
      io.ReadAVIFrame(frame);
      result = io.AbortFlag == 0 && IsImageValid(io);
    }
  } catch (...) {
    result = false;
  }
  io.CloseAVIFile();
  return result;
}

bool TImgFunctions::LoadOLEObject(img::TImageIO& io, const std::string& /*file*/, int /*frame*/) {
  // There is no object server to draw embedded documents: the image becomes
  // an empty 24-bit picture and the load counts as failed.
  try {
    if (img::TImgBitmap* image = io.Image()) {
      image->FreeImage(true);
      image->SetPixelFormat(img::imgBGR24);
    }
  } catch (...) {
  }
  return false;
}

void TImgFunctions::AttachBitmap(img::TBitmap* bitmap) {
  if (bitmap != nullptr && bitmap->PixelFormat() == img::pfDevice) {
    if (bitmap->Empty()) {
      bitmap->SetPixelFormat(img::pf24bit);
    } else {
      // A device bitmap already holds 24-bit rows; changing the format would
      // clear them.
      const img::TBitmap copy = *bitmap;
      bitmap->SetPixelFormat(img::pf24bit);
      bitmap->SetSize(copy.Width(), copy.Height());
      for (int y = 0; y < copy.Height(); ++y)
        std::memcpy(bitmap->ScanLine(y), copy.ScanLine(y), size_t(copy.Width()) * 3);
    }
  }
  io_->SetAttachedBitmap(bitmap);
}

// --- saves -------------------------------------------------------------------------------

// Every save of the I/O object goes through a file beside the destination
// that replaces it only when whole, so no reader sees a partial thumbnail.
void TImgFunctions::WriteImage(img::TImageIO& io, const std::string& file, bool asJpeg) {
  if (asJpeg) {
    io.SaveJpegFile(file);
  } else if (ExtInList(file, FalseExtensionformats)) {
    bool saved = false;
    try {
      saved = SaveAsFormat(io, img::DetectFileFormat(file, false), file);
      if (!saved) throw EImgFunctionError("Unknown File type error");
    } catch (const std::exception& e) {
      LogError(e.what());
      saved = false;
    }
    if (!saved) throw EError("Save Unknown Extension Error");
  } else {
    io.SaveToFile(file);
  }
}

bool TImgFunctions::SaveImage(img::TImageIO& io, const std::string& file, int quality,
                              bool asJpeg) {
  try {
    img::TIOParamsVals& params = io.IOParams();
    if (quality > 0) params.JpegQuality = quality;
    if (!ForceJPEGProgressive) params.JpegProgressive = true;
    WriteImage(io, file, asJpeg);
    if (io.AbortFlag != 0) {
      if (IsJPEGFile(file, false)) {
        char text[64];
        std::snprintf(text, sizeof text, "Error #%d saving to ", int(params.JpegWarningCode));
        throw EImgFunctionError(text + file);
      }
      throw EImgFunctionError("Error saving to " + file);
    }
    if (ListedSize(io, file) < 1) throw EImgFunctionError("Null file created when saving to " + file);
    return true;
  } catch (const std::exception& e) {
    LogError(e.what());
  } catch (...) {
    LogError("Error saving to " + file);
  }
  return false;
}

bool TImgFunctions::SaveByContent(img::TImageIO& io, const std::string& file) {
  try {
    if (!SaveAsFormat(io, img::DetectFileFormat(file, false), file))
      throw EImgFunctionError("Unknown File type error");
    return io.AbortFlag == 0;
  } catch (const std::exception& e) {
    LogError(e.what());
  } catch (...) {
    LogError("Unknown File type error");
  }
  return false;
}

// --- geometry ----------------------------------------------------------------------------

TRect TImgFunctions::FitRect(int srcWidth, int srcHeight, int boxWidth, int boxHeight, int left,
                             int top, bool enlarge, bool shrink, bool centreH, bool centreV,
                             double extraPercent) {
  TRect rect;
  rect.Left = left;
  rect.Top = top;
  if (srcWidth == 0 || srcHeight == 0 || boxWidth == 0 || boxHeight == 0) return rect;

  const long double sw = srcWidth, sh = srcHeight, bw = boxWidth, bh = boxHeight;
  const bool widthDecides = sw / bw > sh / bh;  // a tie goes to the height
  long double x = 0;
  bool scaled = false;
  if (widthDecides) {
    if ((srcWidth > boxWidth && shrink) || (srcWidth <= boxWidth && enlarge)) {
      x = bw / sw;
      scaled = true;
    }
  } else if ((srcHeight > boxHeight && shrink) || (srcHeight <= boxHeight && enlarge)) {
    x = bh / sh;
    scaled = true;
  }

  std::int32_t newWidth = srcWidth, newHeight = srcHeight;
  if (scaled) {
    if (extraPercent > 0) {
      x = x * (1 + (long double)extraPercent / 100);
      if (widthDecides) {
        if (RoundSize(sh * x) > boxHeight) x = bh / sh;
      } else if (RoundSize(sw * x) > boxWidth) {
        x = bw / sw;
      }
    }
    newWidth = RoundSize(sw * x);
    newHeight = RoundSize(sh * x);
  }

  std::int64_t l = left, t = top;
  if (centreH) l += img::TruncTowardZero(bw / 2 - (long double)newWidth / 2);
  if (centreV) t += img::TruncTowardZero(bh / 2 - (long double)newHeight / 2);
  rect.Left = ToInt32(l);
  rect.Top = ToInt32(t);
  rect.Right = ToInt32(l + newWidth);
  rect.Bottom = ToInt32(t + newHeight);
  return rect;
}

TSize TImgFunctions::FitSize(int srcWidth, int srcHeight, int boxWidth, int boxHeight) {
  const TRect rect =
      FitRect(srcWidth, srcHeight, boxWidth, boxHeight, 0, 0, true, true, false, false, 0);
  return TSize{rect.Right, rect.Bottom};
}

// --- shadow ------------------------------------------------------------------------------

int TImgFunctions::ShadowMargin(int radius, int offset) {
  return ToInt32(std::int64_t(std::abs(std::int64_t(offset))) * 2 + std::int64_t(radius) * 5);
}

bool TImgFunctions::AddShadow(img::TBitmap& bitmap, int radius, int offset, TColor background,
                              int direction, TColor shadowColour) {
  try {
    if (bitmap.Empty()) return false;
    img::TImageProc view;
    view.AutoUndo = false;
    view.SetBackground(background);
    img::TImgBitmap& image = view.Image();
    image.SetLocation(img::imgInMemory);
    image.Assign(&bitmap);
    if (image.PixelFormat() != img::imgBGR24) image.SetPixelFormat(img::imgBGR24);
    if (image.PixelFormat() != img::imgBGR24) return false;
    const int dx = (direction == 0 || direction == 2) ? offset : -offset;
    const int dy = (direction == 0 || direction == 1) ? offset : -offset;
    img::AddSoftShadow(view, radius, dx, dy, true, shadowColour);
    img::FlattenAlpha(image, img::TColorToRGB(background));
    StoreBGR24(image, bitmap);
    return true;
  } catch (...) {
    return false;
  }
}

// --- tests on names and images ---------------------------------------------------------

bool TImgFunctions::IsJPEGFile(const std::string& file, bool includeDisguised) {
  const std::string extension = img::LowerFileExt(file);
  // Asked without a component made: the records may not be entered yet.
  img::RegisterBuiltInFormats();
  const img::FormatRecord* record = img::FormatByExtension(extension);
  if (record != nullptr && record->FormatId == img::ioJPEG) return true;
  return includeDisguised && (extension == ".qjpg" || extension == ".qjpeg" || extension == ".qjp");
}

bool TImgFunctions::HoldsJPEG(const std::string& file) {
  return img::DetectFileFormat(file, false) == img::ioJPEG;
}

bool TImgFunctions::IsAVIFile(const std::string& file) { return img::LowerFileExt(file) == ".avi"; }

bool TImgFunctions::IsOLEType(const std::string& file) const {
  return ExtInList(file, SupportedOLETypes);
}

TSize TImgFunctions::ImageSize(img::TImageIO& io) {
  img::TImgBitmap* image = io.Image();
  if (image == nullptr) return {};
  return TSize{image->Width(), image->Height()};
}

bool TImgFunctions::IsImageValid(img::TImageIO& io) {
  const TSize size = ImageSize(io);
  return size.cx >= 1 && size.cy >= 1;
}

// --- events ------------------------------------------------------------------------------

void TImgFunctions::FireProgressEnd(bool clear, bool fire) {
  if (fire && !suppressProgress_ && OnProgressEnd) {
    try {
      OnProgressEnd(io_.get());
    } catch (...) {
    }
  }
  if (clear) suppressProgress_ = false;
}

void TImgFunctions::RelayProgress(void* /*sender*/, int percent) {
  if (!suppressProgress_ && OnProgress) OnProgress(io_.get(), percent);
}

void TImgFunctions::LogError(const std::string& text) {
  if (!OnErrorLog) return;
  try {
    OnErrorLog(this, text);
  } catch (...) {
  }
}

}  // namespace catalogue
