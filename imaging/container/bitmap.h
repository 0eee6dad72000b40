// TImgBitmap: the in-memory image of the imaging layer, with its pixel
// formats, storage locations, palette and alpha channel.
//
// Contract and invariants:
// - Rows are padded to a multiple of 4 bytes: RowLength = (width*bits+31)/32*4.
//   Row 0 is the top row. GetScanline(row) gives the row's address, or
//   nullptr for a row outside 0..height-1 or an empty bitmap.
// - Pixels live in one aligned memory block (imgInMemory), a temporary file
//   mapped into memory (imgTempFile; the file is unlinked at creation so
//   nothing is left behind) or a TBitmap (imgTBitmap). A new bitmap asks for
//   imgTempFile, which lets the size decide against MemoryThreshold.
// - No dimension is trusted: sizes are computed in 64 bits and an image above
//   GlobalMaxImagePixels pixels (or one whose row would not fit an int32) is
//   refused; Allocate then returns false and the bitmap stays empty.
// - New pixels, palette entries and row slack are zero.
// - imgPal8 has a 256-entry palette (blue, green, red); other formats none.
// - The alpha channel, when present, is an imgGray8 TImgBitmap of the same
//   size with IsAlpha set; 255 is opaque. An alpha channel has no alpha
//   channel. Full on an alpha channel means every value is known to be 255.
// - One thread at a time; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/container/tbitmap.h"
#include "imaging/container/temp_file_mapping.h"
#include "platform/os/system.h"

namespace img {

// Progress in percent, 0 to 100. Sender is whatever object the caller names
// (the processing object, the I/O object); it is passed through untouched.
using TImgProgressEvent = std::function<void(void* sender, int percent)>;

enum TImgPixelFormat : uint8_t {
  imgNone = 0,
  imgBW1 = 1,     // 1 bit, most significant bit first, 1 = white
  imgPal8 = 2,    // palette index
  imgGray8 = 3,   // 0 black .. 255 white; also every alpha channel
  imgGray16 = 4,  // little-endian word, 0..65535
  imgBGR24 = 5,   // blue, green, red
  ie32f = 6,      // one float, 0.0 black .. 1.0 white
  imgCMYK = 7,    // complemented inks: 255-C, 255-M, 255-Y, 255-K
  imgRGB48 = 8,   // little-endian words red, green, blue
};

enum TImgLocation : uint8_t { imgInMemory = 0, imgTempFile = 1, imgTBitmap = 2 };

// Access bits of file-located rows.
enum TImgAccess : uint8_t { imgRead = 1, imgWrite = 2, imgReadWrite = 3 };

// Bits per pixel, indexed by TImgPixelFormat.
inline constexpr int ImgPixelFormatBits[9] = {0, 1, 8, 8, 16, 24, 32, 32, 48};
int BitsOfPixelFormat(TImgPixelFormat format);  // 0 outside the table

// Colour record: three bytes blue, green, red (the palette entry layout).
struct TRGB {
  uint8_t b = 0;
  uint8_t g = 0;
  uint8_t r = 0;
};
inline bool operator==(const TRGB& x, const TRGB& y) {
  return x.b == y.b && x.g == y.g && x.r == y.r;
}

// Grey weights (percent) shared by every grey conversion of the imaging layer.
inline constexpr int GrayWeightRed = 21;
inline constexpr int GrayWeightGreen = 71;
inline constexpr int GrayWeightBlue = 8;
inline constexpr int GrayOfRGB(int r, int g, int b) {
  return (r * GrayWeightRed + g * GrayWeightGreen + b * GrayWeightBlue) / 100;
}

// Pixel x of a 1-bit row (most significant bit first); the caller keeps x
// inside the row.
inline bool RowBit(const uint8_t* row, int64_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void SetRowBit(uint8_t* row, int64_t x, bool set) {
  const uint8_t mask = uint8_t(0x80 >> (x & 7));
  if (set)
    row[x >> 3] |= mask;
  else
    row[x >> 3] &= uint8_t(~mask);
}

// Bytes a new TImgBitmap may keep in memory before going to a temporary
// file; -1 means half the available physical memory (32 MB when unknown).
extern int64_t GlobalMemoryThreshold;
// Folder for temporary image files; empty means the system's temporary folder.
extern std::string GlobalTempFolder;
// Pixel budget: allocations of more pixels than this are refused.
extern int64_t GlobalMaxImagePixels;
inline constexpr int64_t DefaultMaxImagePixels = int64_t(1) << 28;

// Available physical memory in bytes (0 when unknown).
int64_t GetAvailablePhysicalMemory();
// Threshold a new bitmap takes from a GlobalMemoryThreshold value.
int64_t EffectiveMemoryThreshold(int64_t globalValue, int64_t availablePhysical);

// Row length in bytes for a width, bit count and alignment (bits), computed in
// 64 bits; the caller checks the range.
int64_t RowByteLength(int64_t width, int bits, int alignBits);
int TBitmapRowLength(int width, TPixelFormat format);
// Whether width x height of this format passes the pixel budget and the
// int32 row-length limit.
bool ImageSizeAllowed(int64_t width, int64_t height, TImgPixelFormat format);

// Temporary-file store of the imgTempFile location: the file is created
// exclusively in the temp folder, unlinked at once, sized and mapped whole.
// Regions handed out are views into that mapping.
class TImgFileBuffer {
 public:
  TImgFileBuffer() = default;
  ~TImgFileBuffer();
  TImgFileBuffer(const TImgFileBuffer&) = delete;
  TImgFileBuffer& operator=(const TImgFileBuffer&) = delete;

  // folder + prefix + "-" + 8 upper-case hex digits + ".tmp"; the name is
  // only a candidate, OpenTempFile creates it exclusively.
  static std::string MakeTempFileName(const std::string& prefix, const std::string& folder);
  bool OpenTempFile(const std::string& prefix, int64_t size);
  bool HasFile() const { return data_ != nullptr; }
  int64_t Size() const { return size_; }
  const std::string& FileName() const { return fileName_; }

  // Block of length bytes at position, or nullptr when out of the file.
  uint8_t* MapRegion(int access, int64_t length, int64_t position);
  void UnmapRegion(uint8_t* block);
  void UnmapAll();
  int IndexOfRegion(const uint8_t* block) const;
  int RegionCount() const { return int(regions_.size()); }
  // Copies length bytes from position of this file into the other one.
  bool CopyTo(TImgFileBuffer& other, int64_t length, int64_t position);
  void Release();

 private:
  struct Region {
    int64_t position = 0;
    int64_t length = 0;
    uint8_t* block = nullptr;
    int access = 0;
  };
  std::string fileName_;
  std::vector<Region> regions_;
  TTempFileMapping file_;
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

class TImgBitmap;

class TImgBaseBitmap {
 public:
  virtual ~TImgBaseBitmap() = default;
  virtual uint8_t* GetScanline(int row) = 0;
  virtual int GetBitCount() = 0;
  virtual int GetHeight() = 0;
  virtual int GetWidth() = 0;
  virtual TImgPixelFormat GetPixelFormat() = 0;
  virtual int GetRowLength() = 0;
  // Entry i when 0 <= i < palette length; otherwise `colour` is left as it was.
  virtual void GetPaletteEntry(int i, TRGB& colour) = 0;
  virtual void SetPaletteEntry(int i, const TRGB& colour) = 0;
  virtual int GetPaletteLength() = 0;
  // Returns false when nothing could be allocated (bad size, budget).
  virtual bool Allocate(int width, int height, TImgPixelFormat format) = 0;
  virtual void Assign(TImgBaseBitmap* source) = 0;
};

class TImgDibbitmap;
class TImgMask;

class TImgBitmap : public TImgBaseBitmap {
 public:
  TImgBitmap();
  ~TImgBitmap() override;
  TImgBitmap(const TImgBitmap&) = delete;
  TImgBitmap& operator=(const TImgBitmap&) = delete;

  // --- slots
  uint8_t* GetScanline(int row) override;
  int GetBitCount() override;
  int GetHeight() override;
  int GetWidth() override;
  TImgPixelFormat GetPixelFormat() override;
  int GetRowLength() override;
  void GetPaletteEntry(int i, TRGB& colour) override;
  void SetPaletteEntry(int i, const TRGB& colour) override;
  int GetPaletteLength() override;
  bool Allocate(int width, int height, TImgPixelFormat format) override;
  // A TImgBitmap source is copied with its alpha channel; a TBitmap goes
  // through ImportTBitmap; anything else is ignored.
  void Assign(TImgBaseBitmap* source) override;
  void Assign(TBitmap* source);

  int Width() { return GetWidth(); }
  int Height() { return GetHeight(); }
  int RowLength() { return GetRowLength(); }
  TImgPixelFormat PixelFormat() { return GetPixelFormat(); }
  int BitCount() { return GetBitCount(); }

  void SetWidth(int width);
  void SetHeight(int height);
  void SetPixelFormat(TImgPixelFormat format);  // converts the pixels
  void FreeImage(bool freeAlpha);
  bool IsEmpty();

  void MoveStorageTo(TImgBitmap& other);
  TImgLocation Location() const { return location_; }
  void SetLocation(TImgLocation location);
  TBitmap* GetVclBitmap();
  void AttachTBitmap(TBitmap* bitmap, bool freeFirst);
  // Pixels and palette of the source, not its alpha channel.
  void AssignImage(TImgBitmap& source);

  // Palette block (256 entries) of imgPal8, else nullptr.
  TRGB* Palette() { return palette_.get(); }
  void SyncTBitmapPalette();

  // --- alpha channel
  TImgBitmap* GetAlphaChannel();  // made (all 255) on demand; nullptr on an alpha channel
  bool HasAlphaChannel() const { return alpha_ != nullptr; }
  void RemoveAlphaChannel();
  uint8_t GetAlpha(int x, int y);
  uint8_t GetPixel8(int x, int y);
  bool IsAlpha() const { return isAlpha_; }
  void SetIsAlpha(bool value) { isAlpha_ = value; }
  bool Full() const { return full_; }
  void SetFull(bool value) { full_ = value; }
  void AlphaFromMask(const TImgMask* mask);
  void MaskFromBitmap(TImgMask& mask);

  // --- pixel operations
  void CopyFromDibBitmap(TImgDibbitmap* dib);
  void ImportTBitmap(const TBitmap& bitmap);
  void Fill(double value);
  void FillRect(int x1, int y1, int x2, int y2, double value);
  void CopyRectTo(TImgBitmap& destination, int sx, int sy, int dx, int dy, int w, int h);
  void MergeAlphaRectTo(TImgBitmap& destination, int sx, int sy, int dx, int dy, int w, int h);
  void ResizeCanvas(int newWidth, int newHeight, double fillColour, double alphaFill,
                    int horizontalAlign, int verticalAlign);
  void MoveRect(int x1, int y1, int x2, int y2, int newX, int newY, double fillValue);

  // --- settings
  int Access = imgReadWrite;
  int64_t MemoryThreshold = 0;
  uint8_t BWConversion = 1;  // 0 ordered dither, 1 threshold
  int QuantizeColors = 256;
  int RowAlignBits = 32;

 private:
  friend class TImgBitmapAccess;
  bool AllocateImage();
  void SyncWithTBitmap();
  void BuildRowTable();
  void StoreGeometry(int width, int height, TImgPixelFormat format);
  void CopyRowsFrom(TImgBitmap& source);
  void ResizeKeepingContent(int width, int height);
  // The size change of SetWidth and SetHeight (the alpha channel aside).
  void ChangeSize(int width, int height);
  void ConvertInTBitmap(TImgPixelFormat format);
  // The TBitmap of the imgTBitmap location, made (and owned) when missing.
  TBitmap& EnsureTBitmap();
  void CopyPaletteFrom(const TImgBitmap& source);

  std::unique_ptr<TImgFileBuffer> fileBuffer_;
  uint8_t* mappedRow_ = nullptr;
  std::unique_ptr<TRGB[]> palette_;
  int paletteLength_ = 0;
  std::unique_ptr<TImgBitmap> alpha_;
  uint8_t* blockStart_ = nullptr;
  plat::ZeroedMemory rawBlock_;  // imgInMemory pixels, zeroed when allocated
  TBitmap* tbitmap_ = nullptr;
  std::unique_ptr<TBitmap> ownedTBitmap_;
  std::vector<uint8_t*> rowTable_;
  int width_ = 0;
  int height_ = 0;
  int bits_ = 0;
  int rowLength_ = 0;
  TImgPixelFormat format_ = imgNone;
  bool isAlpha_ = false;
  TImgLocation location_ = imgTempFile;
  bool full_ = false;
  bool borrowed_ = false;
};

// Colour of a pixel (no format: black). Floats are taken as Trunc(v * 255)
// limited to 0..255.
TRGB GetPixelRGB(TImgBitmap& bitmap, int x, int y);
// The same for pixel x of a row of the format; palette may be nullptr (black).
TRGB RowPixelRGB(TImgPixelFormat format, const uint8_t* row, const TRGB* palette, int x);
void CheckAlphaFull(TImgBitmap& bitmap);
bool IsAllZero(TImgBitmap& bitmap);
bool IsGrayscale(TImgBitmap& bitmap);
// Copies as many palette entries as both bitmaps have, through the entry
// accessors so that a class-library bitmap behind either stays in step.
void CopyPaletteEntries(TImgBitmap& source, TImgBitmap& destination);

// Sets a bitmap's row access for a scope and restores it after.
class TAccessScope {
 public:
  TAccessScope(TImgBitmap& bitmap, int access) : bitmap_(bitmap), saved_(bitmap.Access) { bitmap.Access = access; }
  ~TAccessScope() { bitmap_.Access = saved_; }
  TAccessScope(const TAccessScope&) = delete;
  TAccessScope& operator=(const TAccessScope&) = delete;

 private:
  TImgBitmap& bitmap_;
  int saved_;
};

// A bitmap for drawing through a device context elsewhere; here plain memory,
// 1 or 24 bits, rows bottom-up.
class TImgDibbitmap : public TImgBaseBitmap {
 public:
  TImgDibbitmap() = default;
  uint8_t* GetScanline(int row) override;
  int GetBitCount() override { return bitCount_; }
  int GetHeight() override { return height_; }
  int GetWidth() override { return width_; }
  TImgPixelFormat GetPixelFormat() override;
  int GetRowLength() override { return rowLength_; }
  void GetPaletteEntry(int i, TRGB& colour) override;
  void SetPaletteEntry(int, const TRGB&) override {}
  int GetPaletteLength() override { return 0; }
  bool Allocate(int width, int height, TImgPixelFormat format) override;
  void Assign(TImgBaseBitmap* source) override;
  bool AllocateBits(int width, int height, int bits);
  void FreeBits();

 private:
  int width_ = 0;
  int height_ = 0;
  int bitCount_ = 0;
  int rowLength_ = 0;
  std::vector<uint8_t> bits_;
};

// Plain row buffer of the resampler: rows bottom-up, 32-bit aligned.
class TImgWorkBitmap {
 public:
  TImgWorkBitmap() = default;
  TImgWorkBitmap(int width, int height, int bits);
  bool Allocate(int width, int height, int bits);
  uint8_t* GetRow(int n);
  void FreeBits();
  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitCount() const { return bitCount_; }
  int RowLength() const { return rowLength_; }

 private:
  int width_ = 0;
  int height_ = 0;
  int bitCount_ = 0;
  int rowLength_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace img
