// The per-format load and save methods of the image I/O object, the
// params-only reads and ImageCountOfFile. Every codec is reached through the
// format registry's procedure table; a format whose codec has not registered
// fails through AbortFlag.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/io/content_detection.h"

#include "base/byte_order.h"
#include "imaging/io/exif.h"
#include "imaging/io/image_io.h"
#include "imaging/io/source_procs.h"
#include "imaging/processing/processing.h"

namespace img {

namespace {

// The record's traits, copied: a reader may change the registry while it
// runs. A number without a record has none.
TFormatTraits TraitsOf(int32_t formatId) {
  const FormatRecord* record = FormatByType(formatId);
  return record != nullptr ? record->Traits : TFormatTraits();
}

// Red takes the low byte, green the next and blue the third: r=255, g=128, b=0 gives 0x80FF, or
// 33023.
int32_t ColourOf(const TRGB& colour) { return colour.r | colour.g << 8 | colour.b << 16; }


// A 12-byte stream header at the position: tag, four zero bytes, the length
// of the data that follow. False when the stream has fewer than 12 bytes.
struct StreamHeader {
  std::string tag;
  // Held in 64 bits so that start + 12 + length can be added without wrapping.
  int64_t length = 0;
};

// Moves the stream past the bytes it read and does not restore the position, even on failure; a
// caller that can do without the header must seek back itself.
bool ReadStreamHeader(TStream& stream, StreamHeader& header) {
  uint8_t bytes[12] = {};
  if (stream.Read(bytes, 12) != 12) return false;
  header.tag.clear();
  // The scan looks at five bytes, so a four-letter tag compares equal only when the byte after it
  // is zero. A shorter tag ends at its first zero byte.
  for (int i = 0; i < 5 && bytes[i] != 0; ++i) header.tag += char(bytes[i]);
  header.length = base::LoadLE32(bytes + 8);
  return true;
}

// Bytes a reader may use from `position`: at most `wanted`, never past the end.
int64_t LimitOfData(TStream& stream, int64_t position, int64_t wanted) {
  // A position beyond the end yields 0 rather than a negative count, and a negative `wanted` asks
  // for all that remains. With a size of 1000 and position 112, wanted 5000 gives 888, wanted 300
  // gives 300.
  const int64_t available = std::max<int64_t>(0, stream.Size() - position);
  return wanted < 0 ? available : std::min(wanted, available);
}

// Draws a frame onto the composite at (x, y) through the frame's alpha:
// transparent pixels leave the composite, opaque ones replace it, partial
// ones blend (24-bit) or replace from half on. Both have the same format.
// Not DrawScaled: its blend leaves an opaque pixel one level below the
// source (shift by 8 rather than a division by 255), so composed frames
// would no longer match the file's colours, and it draws only onto 24-bit
// composites while frames may stay 1-bit or grey.
void DrawThroughAlpha(TImgBitmap& frame, TImgBitmap& composite, int x0, int y0) {
  // A frame without an alpha channel is drawn as fully opaque: the null pointer becomes a = 255
  // for its pixels below.
  TImgBitmap* alpha = frame.HasAlphaChannel() ? frame.GetAlphaChannel() : nullptr;
  const int bits = frame.BitCount();
  // 3 for 24-bit, 1 for 8-bit, but 0 for 1-bit frames, which is why those are handled before a
  // byte address is computed.
  const int bytesPerPixel = bits / 8;
  for (int y = 0; y < frame.Height(); ++y) {
    const int cy = y0 + y;
    // The offset may put part of the frame outside the composite; such rows, and such columns
    // below, are skipped rather than written out of bounds.
    if (cy < 0 || cy >= composite.Height()) continue;
    const uint8_t* source = frame.GetScanline(y);
    const uint8_t* sourceAlpha = alpha ? alpha->GetScanline(y) : nullptr;
    uint8_t* target = composite.GetScanline(cy);
    if (source == nullptr || target == nullptr) continue;
    for (int x = 0; x < frame.Width(); ++x) {
      const int cx = x0 + x;
      if (cx < 0 || cx >= composite.Width()) continue;
      const int a = sourceAlpha ? sourceAlpha[x] : 255;
      if (a == 0) continue;
      if (bits == 1) {
        if (a >= 128) SetRowBit(target, cx, RowBit(source, x));
        continue;
      }
      uint8_t* d = target + int64_t(cx) * bytesPerPixel;
      const uint8_t* s = source + int64_t(x) * bytesPerPixel;
      if (a == 255) {
        std::memcpy(d, s, size_t(bytesPerPixel));
      } else if (frame.PixelFormat() == imgBGR24 || frame.PixelFormat() == imgGray8) {
        // With source 200, target 100 and a = 128 this is (25600 + 12700) / 255 = 150. Dividing by
        // 255 keeps the weights a and 255 - a summing to exactly one.
        for (int k = 0; k < bytesPerPixel; ++k) d[k] = uint8_t((s[k] * a + d[k] * (255 - a)) / 255);
      } else if (a >= 128) {
        std::memcpy(d, s, size_t(bytesPerPixel));
      }
    }
  }
}

}  // namespace

// --- loads ------------------------------------------------------------------------

int TImageIO::LoadFormatFile(const std::string& fileName, int32_t formatId) {
  const bool counted = TraitsOf(formatId).CountsImages;
  // When HandOff returns true, the work belongs to the lambda, which makes the same call again,
  // and this call ends with -1, so -1 is not an image count. The file name is captured by value
  // and does not depend on the caller's string.
  if (HandOff(counted ? 2 : 0, [this, fileName, formatId] { LoadFormatFile(fileName, formatId); }))
    return -1;
  // Set before opening, so that a file that cannot be opened reads as failed.
  AbortFlag = 1;
  // Made after the HandOff test, so a call that was handed off creates no guard. From here on its
  // destructor runs on each way out, early returns and exceptions included.
  TFinishGuard finish(*this);
  if (!CheckImage()) return 0;
  if (!HasReader(formatId)) return 0;
  const std::unique_ptr<TImgFileStream> opened = OpenToRead(fileName);
  TImgFileStream& stream = *opened;
  AbortFlag = 0;
  return LoadStreamCore(stream, formatId, fileName, true);
}

int TImageIO::LoadFormatStream(TStream& stream, int32_t formatId) {
  const bool counted = TraitsOf(formatId).CountsImages;
  // The lambda keeps a reference to the stream, not a copy, so the caller must keep the stream
  // alive until a handed-off load has run.
  if (HandOff(counted ? 4 : 1, [this, &stream, formatId] { LoadFormatStream(stream, formatId); }))
    return -1;
  AbortFlag = 0;
  TFinishGuard finish(*this);
  if (!CheckImage()) return 0;
  return LoadStreamCore(stream, formatId, "", false);
}

int TImageIO::LoadStreamCore(TStream& stream, int32_t formatId, const std::string& sourceFileName,
                             bool fileMethod) {
  // From here the steps depend on each other: the switch consumes an optional stream header and
  // sets the limits in `args`, CallReader decodes into the image, and the position, background and
  // params are settled from what the reader left. GIF leaves this path early because its frames
  // have to be composed.
  PrepareLoad();
  if (formatId == ioGIF) {
    const int frames = ReadGifFrames(stream);
    // ReadGifFrames clears the source name at its end, so the name can only be set after it
    // returns.
    params_->SourceFileName = sourceFileName;
    return frames;
  }

  TCodecReadArgs args;
  const int64_t start = stream.Position();
  // Stays -1 when no header gave a length; the stream is then left wherever the reader stopped.
  int64_t endAfterRead = -1;  // where a stream header says the data end
  switch (formatId) {
    case ioJPEG: {
      // A stream header is honoured whatever StreamHeaders says.
      StreamHeader header;
      // `fileMethod` is tested first so that a file is not probed for a header. A bare JPEG begins
      // with the bytes FF D8, cannot match the tag, and is read again from `start`.
      if (!fileMethod && ReadStreamHeader(stream, header) && header.tag == "JFIF") {
        args.DataLimit = LimitOfData(stream, start + 12, header.length);
        // For start 100 and a stated length of 5000 the data begin at 112 and end at 5112, where
        // whatever was stored next begins.
        endAfterRead = start + 12 + header.length;
      } else {
        stream.SetPosition(start);
      }
      break;
    }
    case ioTIFF: {
      args.FromCurrentPosition = !StreamHeaders;
      if (StreamHeaders) {
        StreamHeader header;
        // Unlike JPEG, the header is compulsory once StreamHeaders is on: a short stream or
        // another tag fails the load before the reader is called.
        if (!ReadStreamHeader(stream, header) || header.tag != "TIFF") {
          AbortFlag = 1;
          return 0;
        }
        args.DataLimit = LimitOfData(stream, start + 12, header.length);
        endAfterRead = start + 12 + header.length;
      }
      break;
    }
    case ioPCX: {
      if (StreamHeaders) {
        StreamHeader header;
        // Comparing three letters admits both the older tag and PCX2, told apart just below.
        // substr from position 0 is valid even when the tag is empty.
        if (!ReadStreamHeader(stream, header) || header.tag.substr(0, 3) != "PCX") {
          AbortFlag = 1;
          return 0;
        }
        if (header.tag == "PCX2") {
          args.DataLimit = LimitOfData(stream, start + 12, header.length);
          endAfterRead = start + 12 + header.length;
        } else {
          // The older form: a four-byte tag, the data run to the end.
          stream.SetPosition(start + 4);
          args.DataLimit = LimitOfData(stream, start + 4, -1);
        }
      } else {
        args.DataLimit = LimitOfData(stream, start, -1);
      }
      break;
    }
    case ioBMP:
      args.DataLimit = LimitOfData(stream, start, -1);
      break;
    case ioPNG:
      // A file load passes the object's background to the reader through PngBackground, while a
      // stream load uses the param as it stands. In both cases the value found there after the
      // read becomes background_.
      if (fileMethod) params_->PngBackground = TColorToRGB(background_);
      break;
    default:
      break;
  }

  CallReader(formatId, stream, *image_, args);
  // A reader may stop before the end of its data or read ahead, so after a successful load the
  // stream is placed where the header says the data end. After a failure the position is left
  // alone.
  if (endAfterRead >= 0 && AbortFlag == 0) stream.SetPosition(endAfterRead);
  if (formatId == ioPNG) background_ = ColourOf(params_->PngBackground);
  // Looked up only now, so that the traits reflect any change the reader made to the registry.
  const TFormatTraits traits = TraitsOf(formatId);
  FinishRead(sourceFileName, formatId, traits.AdjustsDpi);
  return traits.CountsImages ? args.ImageCount : 0;
}

void TImageIO::ApplyGifBackground() {
  // The transparent colour takes precedence over the screen's background colour when the GIF has
  // one.
  background_ = ColourOf(params_->GifHasTransparency ? params_->GifTransparentColor
                                                     : params_->GifBackgroundColor);
}

// A GIF frame may be only a patch on the ones before it, so frame n is obtained by reading frames
// 0 to n and composing them in order: index 3 of 10 takes four reads. An index past the last
// frame, or a negative one, runs on to the last frame. Returns the number of frames the reader
// reported.
int TImageIO::ReadGifFrames(TStream& stream) {
  const int64_t start = stream.Position();
  // GifFrameIndex also tells the reader which frame to decode, so the loop overwrites it; the
  // caller's value is kept here and put back after the loop.
  const int32_t wanted = params_->GifFrameIndex;
  TImgBitmap composite;
  int previousX = 0, previousY = 0, previousWidth = 0, previousHeight = 0, previousDisposal = 0;
  int frames = 0;
  for (int i = 0;; ++i) {
    // Each pass decodes from the beginning of the GIF, so the stream must be able to seek back.
    stream.SetPosition(start);
    params_->GifFrameIndex = i;
    TImgBitmap frame;
    TCodecReadArgs args;
    CallReader(ioGIF, stream, frame, args, wanted >= 1);
    frames = args.ImageCount;
    DefaultDpiIfMissing();
    TImgBitmap* delivered = &frame;
    if (frames > 1 && !frame.IsEmpty()) {
      // Local palettes differ between frames: compose in 24 bits.
      if (frame.PixelFormat() == imgPal8) frame.SetPixelFormat(imgBGR24);
      // The canvas is the larger of screen and frame in each direction, which also covers a screen
      // size of 0: a 320 x 240 screen with a 400 x 200 frame gives 400 x 240.
      const int canvasWidth = std::max(params_->GifScreenWidth, frame.Width());
      const int canvasHeight = std::max(params_->GifScreenHeight, frame.Height());
      const double background = ColourOf(params_->GifBackgroundColor);
      // Disposal 2 takes effect only when the next frame arrives, so the previous frame's area is
      // cleared here, before the new one is drawn. The corners are inclusive: x = 10 with width 50
      // covers columns 10 to 59. Alpha goes to 0 as well, making the area transparent again.
      if (previousDisposal == 2 && !composite.IsEmpty() && previousWidth > 0 && previousHeight > 0) {
        composite.FillRect(previousX, previousY, previousX + previousWidth - 1,
                           previousY + previousHeight - 1, background);
        composite.GetAlphaChannel()->FillRect(previousX, previousY, previousX + previousWidth - 1,
                                              previousY + previousHeight - 1, 0);
      }
      // The drawing copies bytes between equal formats, so a frame in another pixel format starts
      // a new composite and what was composed earlier is dropped. The new one begins wholly
      // transparent over the background colour.
      if (composite.IsEmpty() || composite.PixelFormat() != frame.PixelFormat()) {
        composite.FreeImage(true);
        if (composite.Allocate(canvasWidth, canvasHeight, frame.PixelFormat())) {
          composite.Fill(background);
          composite.GetAlphaChannel()->Fill(0);
        }
      }
      if (!composite.IsEmpty() &&
          (composite.Width() < canvasWidth || composite.Height() < canvasHeight))
        composite.ResizeCanvas(std::max(canvasWidth, composite.Width()),
                               std::max(canvasHeight, composite.Height()), background, 255, 0, 0);
      if (!composite.IsEmpty()) {
        DrawThroughAlpha(frame, composite, params_->GifXPos, params_->GifYPos);
        frame.GetAlphaChannel();  // an opaque frame merges as 255
        // The drawing above changed colours only; the composite's alpha is brought up to date
        // separately over the same rectangle.
        frame.MergeAlphaRectTo(composite, 0, 0, params_->GifXPos, params_->GifYPos, frame.Width(),
                               frame.Height());
        composite.GetAlphaChannel()->SetFull(false);
        delivered = &composite;
      }
      // The next read overwrites these params, yet its pass needs this frame's place and disposal,
      // so they are kept in locals.
      previousX = params_->GifXPos;
      previousY = params_->GifYPos;
      previousWidth = frame.Width();
      previousHeight = frame.Height();
      previousDisposal = params_->GifDisposal;
    }
    // Tested before the assignment, so a frame that failed does not replace the last good one in
    // the image.
    if (AbortFlag != 0) break;
    if (frames > 0) image_->Assign(delivered);
    // Frame 3 of 10 reports 30. The image already holds the frame at this point, and the handler
    // may set AbortFlag, hence the second test after it.
    if (OnProgress && frames > 0) OnProgress(this, int(int64_t(i) * 100 / frames));
    if (AbortFlag != 0) break;
    // Goes on only while another frame exists and the wanted one has not been reached; a stream
    // with 0 or 1 frames ends after one pass.
    if (!(i + 1 < frames && i != wanted)) break;
  }
  params_->GifFrameIndex = wanted;
  if (AutoAdjustDPI) AdjustDpi();
  ApplyGifBackground();
  params_->FormatId = ioGIF;
  params_->SourceFileName.clear();
  UpdateAttached();
  return frames;
}

// --- saves ------------------------------------------------------------------------

void TImageIO::SaveFormatFile(const std::string& fileName, int32_t formatId) {
  if (HandOff(0, [this, fileName, formatId] { SaveFormatFile(fileName, formatId); })) return;
  AbortFlag = 1;
  TFinishGuard finish(*this);
  // Without an image or a writer nothing is created.
  if (!CheckImage() || !HasWriter(formatId)) return;
  // Converted before the file is opened, so an exception thrown here leaves no file behind.
  ConvertForWriter(TraitsOf(formatId).Writes24Bit ? TBeforeWrite::to24Bit : TBeforeWrite::keepFormat);
  const std::unique_ptr<TImgSaveFile> target = OpenToSave(fileName);
  TImgSaveFile& file = *target;
  AbortFlag = 0;
  // Files are written without the 12-byte stream header, whatever StreamHeaders says.
  WriteFormat(file.Stream(), formatId, false);
  CommitSave(file);
}

void TImageIO::SaveFormatStream(TStream& stream, int32_t formatId) {
  if (HandOff(1, [this, &stream, formatId] { SaveFormatStream(stream, formatId); })) return;
  AbortFlag = 0;
  TFinishGuard finish(*this);
  if (!CheckImage()) return;
  // The flag started at 0 here, unlike in the file method, so a missing writer has to be reported
  // explicitly.
  if (!HasWriter(formatId)) {
    AbortFlag = 1;
    return;
  }
  ConvertForWriter(TraitsOf(formatId).Writes24Bit ? TBeforeWrite::to24Bit : TBeforeWrite::keepFormat);
  WriteFormat(stream, formatId, StreamHeaders);
}

// The length of the data is unknown until the codec has finished, so a header is written in two
// goes: twelve zero bytes first, then the real values over them. This needs a stream that can seek
// back.
void TImageIO::WriteFormat(TStream& stream, int32_t formatId, bool withHeader) {
  const TFormatTraits traits = TraitsOf(formatId);
  TCodecWriteArgs args;
  // Declared outside the block because args.Mask points to it until CallWriter has returned.
  TImgMask mask;
  if (traits.WritesMask && image_->HasAlphaChannel()) {
    image_->GetAlphaChannel()->MaskFromBitmap(mask);
    args.Mask = &mask;
  }
  if (formatId == ioJ2K) args.CodeStream = true;
  // Counts the sizes up to the first zero width, at most 16; widths 64, 32, 0 give two icons. The
  // bound is tested before the array is indexed.
  if (formatId == ioICO) {
    while (args.IconCount < 16 && params_->IcoSizes[size_t(args.IconCount)].Width > 0) ++args.IconCount;
  }
  if (formatId == ioJPEG) PackJpegMetadata();
  if (formatId == ioDCX) {
    // A one-page container: whatever the stream held goes, and the page is
    // its first whatever page an earlier read left in the params.
    stream.SetSize(0);
    stream.SetPosition(0);
    const int32_t readPage = params_->DcxPageIndex;
    params_->DcxPageIndex = 0;
    CallWriter(formatId, stream, args);
    params_->DcxPageIndex = readPage;
    return;
  }

  const std::string& tag = traits.StreamTag;
  // The header has exactly four bytes for the tag, so a format with a tag of another length is
  // written bare.
  if (!withHeader || tag.size() != 4) {
    CallWriter(formatId, stream, args);
    return;
  }
  const int64_t start = stream.Position();
  uint8_t header[12] = {};
  if (stream.Write(header, 12) != 12) {
    AbortFlag = 1;
    return;
  }
  const bool written = CallWriter(formatId, stream, args);
  const int64_t end = stream.Position();
  // A failed PCX write returns with the zero placeholder still in place; other formats go on to
  // have their length filled in.
  if (formatId == ioPCX && !written) return;
  // With start 100 and end 5112 the length is 5000, stored low byte first as 88 13 00 00, the
  // order ReadStreamHeader expects. A length that does not fit the four bytes fails the save.
  const int64_t length = end - start - 12;
  if (length < 0 || length > int64_t(UINT32_MAX)) {
    AbortFlag = 1;
    return;
  }
  std::memcpy(header, tag.data(), 4);
  for (int i = 0; i < 4; ++i) header[8 + i] = uint8_t(uint64_t(length) >> (8 * i));
  stream.SetPosition(start);
  if (stream.Write(header, 12) != 12) AbortFlag = 1;
  // Back behind the data, so that the caller can append to the stream.
  stream.SetPosition(end);
}

// Turns the IPTC and EXIF params into JPEG markers, which must happen before the writer runs. It
// changes the params' own marker list, so the new markers remain there after the save.
void TImageIO::PackJpegMetadata() {
  TImgMarkerList& markers = params_->JpegMarkers;
  TImgIPTCInfoList& iptc = params_->IptcInfo;
  constexpr uint8_t kApp13 = 237, kApp1 = 225;
  // Entries the user has not touched are packed only when there are no markers at all; otherwise
  // the markers already in the list stay byte for byte as they are.
  if (iptc.UserChanged || (iptc.GetCount() > 0 && markers.GetCount() == 0)) {
    const std::vector<uint8_t> block = iptc.SaveToBuffer(true);
    const int index = markers.IndexOfType(kApp13);
    // A JPEG segment's 16-bit length counts its own two bytes, leaving 65535 - 2 = 65533 for data.
    // A larger block is not stored, and an existing marker then stays as it was.
    if (!block.empty() && block.size() <= 65533) {
      if (index >= 0)
        markers.SetMarker(index, kApp13, block.data(), uint16_t(block.size()));
      else
        markers.AddMarker(kApp13, block.data(), uint16_t(block.size()));
    } else if (block.empty() && index >= 0) {
      // The last IPTC entry was removed, so the old marker must go too or it would be saved again.
      markers.DeleteMarker(index);
    }
  }
  if (params_->HasExif) {
    const std::vector<uint8_t> block = SaveExifToBuffer(*params_);
    if (!block.empty() && block.size() <= 65533) {
      // Searched only now, because adding or deleting the IPTC marker above may have shifted the
      // indices.
      const int index = markers.IndexOfType(kApp1);
      if (index >= 0)
        markers.SetMarker(index, kApp1, block.data(), uint16_t(block.size()));
      else
        markers.AddMarker(kApp1, block.data(), uint16_t(block.size()));
    }
  }
}

// --- dispatch helpers -------------------------------------------------------------------

void TImageIO::LoadFileMethodOf(const std::string& fileName, int32_t formatId) {
  if (TraitsOf(formatId).Metafile) {
    ImportMetafile(fileName, -1, -1, true);
    return;
  }
  LoadFormatFile(fileName, formatId);
}

// True means that a loader was called, not that it succeeded; AbortFlag tells that. False means
// nothing was done and the caller has to load the stream another way, which includes a metafile
// format that has a registered reader.
bool TImageIO::LoadStreamMethodOf(TStream& stream, int32_t formatId) {
  const TFormatTraits traits = TraitsOf(formatId);
  if (traits.Metafile && !HasReader(formatId)) {
    ImportMetafileStream(stream);
    return true;
  }
  if (!traits.OwnLoad || traits.Metafile) return false;
  LoadFormatStream(stream, formatId);
  return true;
}

// A metafile held in a stream is played at its natural size, as a file is.
void TImageIO::ImportMetafileStream(TStream& stream) {
  // Metafiles of image catalogues are small; a larger stream is refused.
  constexpr int64_t kLargestMetafile = int64_t(256) << 20;
  if (HandOff(1, [this, &stream] { ImportMetafileStream(stream); })) return;
  AbortFlag = 0;
  TFinishGuard finish(*this);
  if (!CheckImage()) return;
  params_->ClearMetadata();
  const int64_t length = LimitOfData(stream, stream.Position(), -1);
  // The limit is 268435456 bytes; testing it before the buffer is allocated keeps an oversized
  // stream from claiming that memory.
  if (length <= 0 || length > kLargestMetafile) {
    AbortFlag = 1;
    return;
  }
  std::vector<uint8_t> bytes(size_t(length), 0);
  if (stream.Read(bytes.data(), length) != length) {
    AbortFlag = 1;
    return;
  }
  const auto& import = SourceProcs().ImportMetafileBytes;
  // The procedure must be tested before it is called; an unset one fails the load just as an
  // unsuccessful import does.
  if (!import || !import(std::move(bytes), *image_, *params_, background_)) AbortFlag = 1;
  UpdateAttached();
}

// --- per-format methods ------------------------------------------------------------------

int TImageIO::LoadTiffFile(const std::string& fileName) { return LoadFormatFile(fileName, ioTIFF); }
// The TIFF and GIF loads are written out because they pass on the result of the load; the loads
// made by the macros below return nothing.
int TImageIO::LoadTiffStream(TStream& stream) { return LoadFormatStream(stream, ioTIFF); }
void TImageIO::SaveTiffFile(const std::string& fileName) { SaveFormatFile(fileName, ioTIFF); }
void TImageIO::SaveTiffStream(TStream& stream) { SaveFormatStream(stream, ioTIFF); }
int TImageIO::LoadGifFile(const std::string& fileName) { return LoadFormatFile(fileName, ioGIF); }
int TImageIO::LoadGifStream(TStream& stream) { return LoadFormatStream(stream, ioGIF); }
void TImageIO::SaveGifFile(const std::string& fileName) { SaveFormatFile(fileName, ioGIF); }
void TImageIO::SaveGifStream(TStream& stream) { SaveFormatStream(stream, ioGIF); }

// The file and stream methods of a format, each a call of the shared core.
#define LUMORA_LOAD_METHODS(Name, formatId)                                                     \
  void TImageIO::Load##Name##File(const std::string& fileName) { LoadFormatFile(fileName, formatId); } \
  void TImageIO::Load##Name##Stream(TStream& stream) { LoadFormatStream(stream, formatId); }
#define LUMORA_SAVE_METHODS(Name, formatId)                                                     \
  void TImageIO::Save##Name##File(const std::string& fileName) { SaveFormatFile(fileName, formatId); } \
  void TImageIO::Save##Name##Stream(TStream& stream) { SaveFormatStream(stream, formatId); }
#define LUMORA_FORMAT_METHODS(Name, formatId) \
  LUMORA_LOAD_METHODS(Name, formatId)         \
  LUMORA_SAVE_METHODS(Name, formatId)

// The first argument is pasted into the method names: Jpeg yields LoadJpegFile, LoadJpegStream,
// SaveJpegFile and SaveJpegStream. Cur and Raw get loads only, Ps and Pdf saves only.
LUMORA_FORMAT_METHODS(Jpeg, ioJPEG)
LUMORA_FORMAT_METHODS(Pcx, ioPCX)
LUMORA_FORMAT_METHODS(Bmp, ioBMP)
LUMORA_FORMAT_METHODS(Ico, ioICO)
LUMORA_LOAD_METHODS(Cur, ioCUR)
LUMORA_FORMAT_METHODS(Png, ioPNG)
LUMORA_FORMAT_METHODS(Tga, ioTGA)
LUMORA_FORMAT_METHODS(Pnm, ioPXM)
LUMORA_FORMAT_METHODS(Jp2, ioJP2)
LUMORA_FORMAT_METHODS(J2k, ioJ2K)
LUMORA_FORMAT_METHODS(Wbmp, ioWBMP)
LUMORA_SAVE_METHODS(Ps, ioPS)
LUMORA_SAVE_METHODS(Pdf, ioPDF)
LUMORA_FORMAT_METHODS(Dcx, ioDCX)
LUMORA_LOAD_METHODS(Raw, ioRAW)

#undef LUMORA_FORMAT_METHODS
#undef LUMORA_SAVE_METHODS
#undef LUMORA_LOAD_METHODS

// --- params-only reads --------------------------------------------------------------------

void TImageIO::ParamsFromStreamCore(TStream& stream, int32_t formatId) {
  TCodecReadArgs args;
  args.PreviewOnly = true;
  const int64_t start = stream.Position();
  if (formatId == ioPCX || formatId == ioBMP) args.DataLimit = LimitOfData(stream, start, -1);
  // The object's image is not touched by a params-only read.
  TImgBitmap scratch;
  try {
    // Exceptions from the reader are turned into AbortFlag here, so both the file and the stream
    // variant report failure the same way, with FormatId set to 0.
    CallReader(formatId, stream, scratch, args, true);
  } catch (...) {
    AbortFlag = 1;
  }
  params_->FormatId = AbortFlag == 0 ? formatId : 0;
}

void TImageIO::ParamsFromFileFormat(const std::string& fileName, int32_t formatId) {
  params_->FormatId = formatId;
  params_->ClearMetadata();
  // Stays 1 until the file is open. The try block covers the opening as well, so a file that
  // cannot be opened gives AbortFlag 1 and FormatId 0 instead of an exception.
  AbortFlag = 1;
  TFinishGuard finish(*this);
  try {
    const std::unique_ptr<TImgFileStream> opened = OpenToRead(fileName);
    TImgFileStream& stream = *opened;
    AbortFlag = 0;
    ParamsFromStreamCore(stream, formatId);
  } catch (...) {
    AbortFlag = 1;
    params_->FormatId = 0;
  }
  params_->SourceFileName = fileName;
}

void TImageIO::ParamsFromFile(const std::string& fileName) {
  ParamsFromFileFormat(fileName, DetectFileFormat(fileName, true));
}

void TImageIO::ParamsFromStreamFormat(TStream& stream, int32_t formatId) {
  params_->FormatId = formatId;
  params_->ClearMetadata();
  AbortFlag = 0;
  TFinishGuard finish(*this);
  ParamsFromStreamCore(stream, formatId);
  params_->SourceFileName.clear();
}

void TImageIO::ParamsFromStream(TStream& stream) {
  ParamsFromStreamFormat(stream, DetectStreamFormat(stream));
}

// --- image count -------------------------------------------------------------------------

int ImageCountOfFile(const std::string& fileName) {
  // The extension alone picks the counter; the content is not examined. Unknown extensions are
  // tried as AVI, and one that does not open that way counts 0.
  const FormatRecord* record = FormatByExtension(ExtractFileExt(fileName));
  if (record == nullptr || record->FormatId == ioUnknown || record->FormatId == ioAVI) {
    TImageIO probe;
    const int frames = probe.OpenAVIFile(fileName);
    probe.CloseAVIFile();
    return frames > 0 ? frames : 0;
  }
  // A format without a counter is taken to hold one image, and the file is not even opened.
  if (!record->CountProc) return 1;
  const TCountProc count = record->CountProc;
  try {
    TImgFileStream stream(fileName, TImgFileStream::fmOpenRead);
    return std::max(0, count(stream));
  } catch (...) {
    return 0;
  }
}

}  // namespace img
