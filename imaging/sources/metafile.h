// Windows metafiles (WMF and EMF) played into a 24-bit bitmap.
//
// WMF goes through libwmf (its GD back end); EMF through our own player of
// the records that image-bearing EMF files use: header, mapping modes and
// transforms, pens, brushes, lines, rectangles, ellipses, polygons, paths
// and the DIB blits (StretchDIBits, BitBlt, StretchBlt, SetDIBitsToDevice).
// EMF glyphs are not drawn, only the opaque boxes of text records.
//
// Contract and invariants:
// - Nothing from the file is trusted: every record's size is checked against
//   the file and every count, offset and length inside a record against the
//   record before it is read; the number of records and objects is bounded.
//   A file that is not a metafile, or whose header is damaged, raises
//   EImgMetafileError; damaged records later on are skipped or end playing.
// - Rendering stays within the pixel budget (GlobalMaxImagePixels) and a
//   side limit of 16,000 pixels, shrinking the picture in proportion, and
//   within a bounded amount of drawing work.
// - The picture is drawn once. With alpha, it is drawn onto a key colour
//   (blue 1, green 2, red 3); pixels left at that colour become transparent
//   and take the background colour.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

namespace img {

class EImgMetafileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int MetafileMaxSide = 16000;

enum class TMetafileKind { wmf, emf };

// A metafile held in memory with its natural size in screen pixels (96 per
// inch for WMF; the reference device of the header for EMF).
class TImgMetafile {
 public:
  // Raise EImgMetafileError when the data is no metafile read here; a file
  // that cannot be read raises it too.
  void LoadFromFile(const std::string& fileName);
  void LoadFromBytes(std::vector<uint8_t> bytes);

  TMetafileKind Kind() const { return kind_; }
  bool IsEnhanced() const { return kind_ == TMetafileKind::emf; }
  int NaturalWidth() const { return naturalWidth_; }
  int NaturalHeight() const { return naturalHeight_; }

  // Plays the picture scaled to width x height into `image` (imgBGR24, no
  // alpha channel), on a background of `background` (blue, green, red).
  // With `withAlpha` it is played on the key colour instead and the image
  // gets an alpha channel (0 where the key colour stayed, else 255), and the
  // key pixels take the background. False when the size is refused or the
  // picture cannot be played.
  bool Render(TImgBitmap& image, int width, int height, TRGB background, bool withAlpha) const;

 private:
  void ParseWmf();
  void ParseEmf();

  std::vector<uint8_t> bytes_;
  TMetafileKind kind_ = TMetafileKind::wmf;
  int naturalWidth_ = 0;
  int naturalHeight_ = 0;
};

// The size a metafile is drawn at: requested width/height (below 0 meaning
// "keep proportions" or, both below 0, the natural size), then the longer
// side cut to 16,000 pixels, then both sides shrunk in proportion until the
// pixel budget admits the 24-bit image. Zero sides stay zero.
void MetafileRenderSize(int naturalWidth, int naturalHeight, int width, int height,
                        int& renderWidth, int& renderHeight);

// The import of the image I/O object, without its hand-off and events:
// clears the params' metadata, loads the file (raising EImgMetafileError when
// it cannot be read), sizes it (width or height 0: nothing happens, false),
// fills the params (SourceFileName, FormatId 10 for EMF and 9 for WMF,
// 8 bits x 3 samples, the size, default DPI, no palette) and renders into
// `image`. `background` is a class-library colour (red in the low byte;
// system colours count as white). An empty picture or a refused size sets
// abortFlag = 1 and returns false.
bool ImportMetafileInto(const std::string& fileName, int width, int height, bool withAlpha,
                        TImgBitmap& image, TIOParamsVals& params, int32_t background,
                        uint8_t& abortFlag);
// The same for metafile bytes (a stream's), at their natural size with
// alpha and no source file name; false when they are no metafile read here
// or cannot be drawn.
bool ImportMetafileBytesInto(std::vector<uint8_t> bytes, TImgBitmap& image, TIOParamsVals& params,
                             int32_t background);

}  // namespace img
