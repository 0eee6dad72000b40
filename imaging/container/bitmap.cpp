/*
 * Stores a bitmap's pixels in one of three places, a heap block, a mapped temporary file or a
 * TBitmap, and serves them by row number whichever is in use. Allocation records the geometry,
 * tests it against the pixel budget, then picks the place by size; GetScanline hides the differing
 * row orders. With a TBitmap, whose owner may change it from outside, the getters first pull its
 * current geometry into the cached fields. Copying, resizing and relocating move the old storage
 * aside or read from a source, allocate anew, then copy rows and palette. Two simpler bottom-up
 * bitmaps held in vectors complete the set.
 */
#include "imaging/container/bitmap.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

#include "imaging/container/pixel_formats.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"

namespace img {

// -1 asks each new bitmap to work out its own threshold from the available memory; any other value
// is used as it stands.
int64_t GlobalMemoryThreshold = -1;
std::string GlobalTempFolder;
// Limits the product of width and height, and also each side alone, in PixelBudgetAllows.
int64_t GlobalMaxImagePixels = DefaultMaxImagePixels;

int BitsOfPixelFormat(TImgPixelFormat format) {
  // Formats beyond the table give 0 bits, which AllocateImage and the size checks treat as not
  // storable.
  return format <= imgRGB48 ? ImgPixelFormatBits[format] : 0;
}

int64_t GetAvailablePhysicalMemory() { return plat::AvailablePhysicalMemory(); }

int64_t EffectiveMemoryThreshold(int64_t globalValue, int64_t availablePhysical) {
  if (globalValue != -1) return globalValue;
  // With the amount of free memory unknown, 32 MiB (33554432 bytes) is the limit.
  if (availablePhysical <= 0) return 33554432;
  return availablePhysical / 2;
}

// Rounds the bits up to whole alignment units, then converts to bytes. Ten pixels of 24 bits
// aligned to 32 give (240 + 31) / 32 = 8 units of 4 bytes, so 32 bytes. The 64-bit width keeps the
// multiplication from wrapping at int range.
int64_t RowByteLength(int64_t width, int bits, int alignBits) {
  if (alignBits <= 0) alignBits = 32;
  return ((width * bits + alignBits - 1) / alignBits) * (alignBits / 8);
}

int TBitmapRowLength(int width, TPixelFormat format) {
  return int(RowByteLength(width, PixelFormatBits(format), 32));
}

bool PixelBudgetAllows(int64_t width, int64_t height, int bits) {
  if (width <= 0 || height <= 0 || bits <= 0) return false;
  // Each side is tested alone first, so that the product below is formed only from two values
  // within the limit.
  if (width > GlobalMaxImagePixels || height > GlobalMaxImagePixels) return false;
  if (width * height > GlobalMaxImagePixels) return false;
  // Row lengths are kept in an int, so they must fit one. The test uses 32-bit alignment; the 8
  // spare bytes cover the up to 4 more that 64-bit alignment can add.
  return RowByteLength(width, bits, 32) + 8 <= INT32_MAX;
}

bool ImageSizeAllowed(int64_t width, int64_t height, TImgPixelFormat format) {
  return PixelBudgetAllows(width, height, BitsOfPixelFormat(format));
}

// ---------------------------------------------------------------------------
// TImgFileBuffer

namespace {

std::string TempFolderWithSlash() {
  std::string folder = GlobalTempFolder.empty() ? plat::TempFolder() : GlobalTempFolder;
  // MakeTempFileName joins folder and prefix directly, so the folder has to end in a slash.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

uint32_t RandomBelowInt32Max() {
  // One generator per thread, seeded on first use, so threads can draw numbers without a lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, 2147483646u)(generator);
}

}  // namespace

TImgFileBuffer::~TImgFileBuffer() { Release(); }

std::string TImgFileBuffer::MakeTempFileName(const std::string& prefix, const std::string& folder) {
  char digits[16];
  // Eight hex digits with leading zeros: a draw of 255 with folder "/tmp/" and prefix "IMG" gives
  // "/tmp/IMG-000000FF.tmp".
  std::snprintf(digits, sizeof digits, "%08X", unsigned(RandomBelowInt32Max()));
  return folder + prefix + "-" + digits + ".tmp";
}

// Drops any earlier file first, so a failed create leaves the buffer empty rather than holding the
// old contents.
bool TImgFileBuffer::OpenTempFile(const std::string& prefix, int64_t size) {
  Release();
  const std::string folder = TempFolderWithSlash();
  // The name is only a candidate: the exclusive create decides, and a
  // collision draws again.
  if (!file_.Create([&] { return MakeTempFileName(prefix, folder); }, size)) return false;
  data_ = file_.Data();
  size_ = file_.Size();
  fileName_ = file_.Name();
  return true;
}

// The file is already mapped as a whole, so a region is only a pointer into it plus a record;
// access is noted there and not enforced here. The length is compared with size_ - position
// because position + length could overflow.
uint8_t* TImgFileBuffer::MapRegion(int access, int64_t length, int64_t position) {
  if (!data_ || length < 0 || position < 0 || position > size_ || length > size_ - position)
    return nullptr;
  uint8_t* block = data_ + position;
  regions_.push_back(Region{position, length, block, access});
  return block;
}

void TImgFileBuffer::UnmapRegion(uint8_t* block) {
  const int i = IndexOfRegion(block);
  // Writes went straight into the shared mapping; only the record goes.
  if (i >= 0) regions_.erase(regions_.begin() + i);
}

void TImgFileBuffer::UnmapAll() {
  while (!regions_.empty()) regions_.pop_back();
}

int TImgFileBuffer::IndexOfRegion(const uint8_t* block) const {
  // Searches from the newest record, so when the same address was mapped twice the later mapping
  // is the one removed.
  for (int i = int(regions_.size()) - 1; i >= 0; --i)
    if (regions_[size_t(i)].block == block) return i;
  return -1;
}

// Copies a range to the same position in the other buffer, which must already be large enough, as
// it is not grown. The region records of both buffers are dropped before the range is tested, so
// callers must forget their mapped rows even if this returns false.
bool TImgFileBuffer::CopyTo(TImgFileBuffer& other, int64_t length, int64_t position) {
  if (!HasFile() || !other.HasFile() || &other == this) return false;
  UnmapAll();
  other.UnmapAll();
  if (length < 0 || position < 0 || position > size_ || length > size_ - position ||
      position > other.size_ || length > other.size_ - position)
    return false;
  std::memcpy(other.data_ + position, data_ + position, size_t(length));
  return true;
}

void TImgFileBuffer::Release() {
  UnmapAll();
  file_.Close();
  // A null data_ makes MapRegion return null from here on.
  data_ = nullptr;
  size_ = 0;
  fileName_.clear();
}

// ---------------------------------------------------------------------------
// TImgBitmap: storage

TImgBitmap::TImgBitmap() : fileBuffer_(std::make_unique<TImgFileBuffer>()) {
  // Taken once at construction: a later change of the global value does not reach bitmaps that
  // already exist.
  MemoryThreshold = EffectiveMemoryThreshold(GlobalMemoryThreshold, GetAvailablePhysicalMemory());
}

TImgBitmap::~TImgBitmap() { FreeImage(true); }

// Only records the numbers and derives bits_ and rowLength_; no pixels are touched. Zero width or
// an unknown format gives a row length of 0, which IsEmpty reports as empty.
void TImgBitmap::StoreGeometry(int width, int height, TImgPixelFormat format) {
  width_ = width;
  height_ = height;
  format_ = format;
  bits_ = BitsOfPixelFormat(format);
  // Rows are whole bytes and at most 8-byte aligned; anything else means 32.
  if (RowAlignBits != 8 && RowAlignBits != 16 && RowAlignBits != 32 && RowAlignBits != 64)
    RowAlignBits = 32;
  rowLength_ = (width > 0 && bits_ > 0) ? int(RowByteLength(width, bits_, RowAlignBits)) : 0;
}

namespace {

[[noreturn]] void RaiseFormatNotAllowedInTBitmap(TImgPixelFormat format) {
  const char* name = format == ie32f ? "ie32f" : format == imgCMYK ? "imgCMYK" : "imgRGB48";
  throw std::runtime_error(std::string(name) + " pixel format not allowed when Location=imgTBitmap");
}

bool AllowedInTBitmap(TImgPixelFormat format) {
  return format != ie32f && format != imgCMYK && format != imgRGB48;
}

TPixelFormat TBitmapFormatOf(TImgPixelFormat format) {
  switch (format) {
    case imgBW1: return pf1bit;
    case imgPal8:
    case imgGray8:
    case imgGray16: return pf8bit;
    default: return pf24bit;
  }
}

void SetGreyRamp(TBitmap& bitmap) {
  for (int i = 0; i < 256; ++i)
    bitmap.Palette()[size_t(i)] = TPaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0};
}

}  // namespace

// Allocates for the geometry already stored in width_, height_ and format_, and may change
// location_ on the way. Callers must have released or moved the old storage, except for a TBitmap,
// which is resized in place. Returns false for an empty or refused geometry, and throws when the
// format cannot live in a TBitmap or memory runs out.
bool TImgBitmap::AllocateImage() {
  if (width_ <= 0 || height_ <= 0 || format_ == imgNone || BitsOfPixelFormat(format_) == 0)
    return false;
  if (location_ == imgTBitmap && !AllowedInTBitmap(format_)) RaiseFormatNotAllowedInTBitmap(format_);
  // Done before the size check, so that the budget and row length are worked out for the 8 bits
  // really stored.
  if (location_ == imgTBitmap && format_ == imgGray16) format_ = imgGray8;
  if (!ImageSizeAllowed(width_, height_, format_)) {
    // Refused: the caller sees an empty bitmap rather than a wrapped size.
    StoreGeometry(0, 0, format_);
    return false;
  }
  if (format_ == imgPal8) {
    palette_ = std::make_unique<TRGB[]>(256);
    paletteLength_ = 256;
  }
  StoreGeometry(width_, height_, format_);
  const int64_t size = int64_t(rowLength_) * height_;

  // The size overrides the requested location: below the threshold a temp file becomes memory,
  // above it memory becomes a temp file, and a size equal to it stays as asked. If the file cannot
  // be created the pixels go to memory after all, even above the threshold.
  if (location_ == imgTempFile && size < MemoryThreshold) location_ = imgInMemory;
  if (location_ == imgInMemory && size > MemoryThreshold) location_ = imgTempFile;
  if (location_ == imgTempFile && !fileBuffer_->OpenTempFile("IMG", size)) location_ = imgInMemory;

  if (location_ == imgInMemory) {
    // Zeroed without a clearing pass: a decoder overwrites the block whole.
    if (!rawBlock_.Allocate(size_t(size) + 32)) throw std::bad_alloc();
    const uintptr_t address = reinterpret_cast<uintptr_t>(rawBlock_.Data());
    // Moves the start up to a 32-byte boundary, for which the 32 extra bytes make room. An address
    // with remainder 20 moves by 12; the outer % 32 turns a move of 32 into 0 for one already
    // aligned.
    blockStart_ = rawBlock_.Data() + ((32 - address % 32) % 32);
  } else if (location_ == imgTBitmap) {
    EnsureTBitmap();
    // The bitmap is shrunk to one pixel before its format changes, so that no full-size old image
    // is there to be carried through the change. The row table can be built only after the final
    // SetSize.
    tbitmap_->SetSize(1, 1);
    tbitmap_->SetPixelFormat(pfDevice);
    tbitmap_->SetPixelFormat(TBitmapFormatOf(format_));
    if (format_ == imgGray8) SetGreyRamp(*tbitmap_);
    tbitmap_->SetSize(width_, height_);
    BuildRowTable();
    SyncTBitmapPalette();
  }
  full_ = false;
  return true;
}

// tbitmap_ is the pointer in use and may be borrowed; ownedTBitmap_ is set only when the object
// was created here, so only that one is deleted.
TBitmap& TImgBitmap::EnsureTBitmap() {
  if (!tbitmap_) {
    ownedTBitmap_ = std::make_unique<TBitmap>();
    tbitmap_ = ownedTBitmap_.get();
  }
  return *tbitmap_;
}

// As many entries as both palettes have.
void TImgBitmap::CopyPaletteFrom(const TImgBitmap& source) {
  for (int i = 0; i < paletteLength_ && i < source.paletteLength_; ++i)
    palette_[size_t(i)] = source.palette_[size_t(i)];
}

void TImgBitmap::BuildRowTable() {
  rowTable_.assign(size_t(std::max(height_, 0)), nullptr);
  if (!tbitmap_) return;
  for (int y = 0; y < height_; ++y) rowTable_[size_t(y)] = tbitmap_->ScanLine(y);
}

// Pulls the TBitmap's size, format and, where none is held yet, palette into this object's fields.
// Code holding the TBitmap can change it at any time, so the getters and GetScanline call this
// first. It does nothing for the other locations.
void TImgBitmap::SyncWithTBitmap() {
  if (location_ != imgTBitmap || !tbitmap_) return;
  TBitmap& tb = *tbitmap_;
  TPixelFormat pf = tb.PixelFormat();
  if (pf != pf1bit && pf != pf8bit && pf != pf24bit && pf != pfDevice && !tb.Empty()) {
    // Rows of other layouts would not match the row length we announce.
    ConvertTBitmapTo24Bit(tb);
    pf = pf24bit;
  }
  TImgPixelFormat format;
  if (pf == pf1bit) {
    format = imgBW1;
  } else if (pf == pf8bit) {
    // An 8-bit bitmap that we made grey stays grey.
    if (format_ == imgGray8 || format_ == imgPal8)
      format = format_;
    else
      format = isAlpha_ ? imgGray8 : imgPal8;
  } else {
    format = imgBGR24;
  }
  // Compared before StoreGeometry overwrites the old values; the row table check at the end needs
  // the result too.
  const bool changed = tb.Width() != width_ || tb.Height() != height_ || format != format_;
  if (changed) {
    StoreGeometry(tb.Width(), tb.Height(), format);
    if (alpha_ && (alpha_->GetWidth() != width_ || alpha_->GetHeight() != height_)) {
      alpha_->Allocate(width_, height_, imgGray8);
      alpha_->Fill(255);  // nothing is known about the new pixels: opaque
    }
    rowTable_.clear();
  }
  if (format_ == imgPal8 && !palette_) {
    palette_ = std::make_unique<TRGB[]>(256);
    paletteLength_ = 256;
    // Read from the TBitmap only when the palette is first created; afterwards this object's copy
    // leads and SyncTBitmapPalette pushes it out.
    for (int i = 0; i < 256; ++i) {
      const TPaletteEntry& e = tb.Palette()[size_t(i)];
      palette_[size_t(i)] = TRGB{e.peBlue, e.peGreen, e.peRed};
    }
  } else if (format_ != imgPal8 && palette_) {
    palette_.reset();
    paletteLength_ = 0;
  }
  // The geometry can stay the same while the TBitmap's pixels move to a new address. Comparing the
  // pointer of row 0 catches that, so no stale row pointers are handed out.
  if (changed || rowTable_.size() != size_t(std::max(height_, 0)) ||
      (height_ > 0 && rowTable_[0] != tb.ScanLine(0)))
    BuildRowTable();
}

// Returns the row counted from the top, or null when it is out of range or there is no storage. In
// a temp file each call replaces the previous row's region, so treat a row as usable only until
// the next call.
uint8_t* TImgBitmap::GetScanline(int row) {
  if (location_ == imgTBitmap) {
    SyncWithTBitmap();
    if (row < 0 || row >= height_ || size_t(row) >= rowTable_.size()) return nullptr;
    return rowTable_[size_t(row)];
  }
  if (row < 0 || row >= height_ || rowLength_ <= 0) return nullptr;
  if (location_ == imgInMemory) {
    if (!blockStart_) return nullptr;
    // Memory rows lie bottom-up: with height 3 and 32-byte rows, row 0 starts at offset 64 and row
    // 2 at offset 0.
    return blockStart_ + int64_t(rowLength_) * (height_ - 1 - row);
  }
  if (!fileBuffer_->HasFile()) return nullptr;
  if (mappedRow_) fileBuffer_->UnmapRegion(mappedRow_);
  // The file stores rows top-down, unlike the memory block, so the raw bytes of the two cannot be
  // exchanged in one copy.
  mappedRow_ = fileBuffer_->MapRegion(Access, rowLength_, int64_t(row) * rowLength_);
  return mappedRow_;
}

int TImgBitmap::GetBitCount() { SyncWithTBitmap(); return bits_; }
int TImgBitmap::GetHeight() { SyncWithTBitmap(); return height_; }
int TImgBitmap::GetWidth() { SyncWithTBitmap(); return width_; }
TImgPixelFormat TImgBitmap::GetPixelFormat() { SyncWithTBitmap(); return format_; }
int TImgBitmap::GetRowLength() { SyncWithTBitmap(); return rowLength_; }

void TImgBitmap::GetPaletteEntry(int i, TRGB& colour) {
  // An index out of range, or a bitmap with no palette, leaves colour as the caller set it.
  if (palette_ && i >= 0 && i < paletteLength_) colour = palette_[size_t(i)];
}

void TImgBitmap::SetPaletteEntry(int i, const TRGB& colour) {
  if (palette_ && i >= 0 && i < paletteLength_) palette_[size_t(i)] = colour;
  SyncTBitmapPalette();
}

int TImgBitmap::GetPaletteLength() { return paletteLength_; }

void TImgBitmap::SyncTBitmapPalette() {
  // Without a palette nothing is written, so the grey ramp of an imgGray8 TBitmap stays in place.
  if (location_ != imgTBitmap || !tbitmap_ || !palette_) return;
  for (int i = 0; i < paletteLength_ && i < 256; ++i) {
    const TRGB& c = palette_[size_t(i)];
    tbitmap_->Palette()[size_t(i)] = TPaletteEntry{c.r, c.g, c.b, 0};
  }
}

// Discards pixels, palette and alpha channel, then allocates. A borrowed TBitmap is kept and
// resized in place, since FreeImage would drop the link to the caller's object.
bool TImgBitmap::Allocate(int width, int height, TImgPixelFormat format) {
  if (borrowed_) {
    alpha_.reset();
    palette_.reset();
    paletteLength_ = 0;
  } else {
    FreeImage(true);
  }
  width_ = width;
  height_ = height;
  format_ = format;
  return AllocateImage();
}

// Leaves location_, format_, RowAlignBits and isAlpha_ alone, so that a following allocation goes
// to the same kind of storage. A borrowed TBitmap is only forgotten, not deleted.
void TImgBitmap::FreeImage(bool freeAlpha) {
  if (freeAlpha) alpha_.reset();
  palette_.reset();
  paletteLength_ = 0;
  mappedRow_ = nullptr;
  if (fileBuffer_) fileBuffer_->Release();
  rawBlock_.Release();
  blockStart_ = nullptr;
  ownedTBitmap_.reset();
  tbitmap_ = nullptr;
  rowTable_.clear();
  width_ = height_ = rowLength_ = bits_ = 0;
  full_ = false;
  borrowed_ = false;
}

bool TImgBitmap::IsEmpty() {
  SyncWithTBitmap();
  return width_ <= 0 || height_ <= 0 || rowLength_ <= 0 || bits_ <= 0;
}

// Hands over pixels, palette and alpha without copying them and leaves this bitmap empty but
// usable. The raw pointers (blockStart_, mappedRow_, tbitmap_) are copied beside their owners and
// must be cleared here, or both objects would refer to the same storage.
void TImgBitmap::MoveStorageTo(TImgBitmap& other) {
  if (&other == this) return;
  other.FreeImage(true);
  other.width_ = width_;
  other.height_ = height_;
  other.bits_ = bits_;
  other.rowLength_ = rowLength_;
  other.format_ = format_;
  other.palette_ = std::move(palette_);
  other.paletteLength_ = paletteLength_;
  other.mappedRow_ = mappedRow_;
  other.alpha_ = std::move(alpha_);
  other.isAlpha_ = isAlpha_;
  other.rawBlock_ = std::move(rawBlock_);
  other.blockStart_ = blockStart_;
  other.ownedTBitmap_ = std::move(ownedTBitmap_);
  other.tbitmap_ = tbitmap_;
  other.rowTable_ = std::move(rowTable_);
  other.location_ = location_;
  other.full_ = full_;
  other.borrowed_ = borrowed_;
  other.fileBuffer_ = std::move(fileBuffer_);
  other.BWConversion = BWConversion;
  other.RowAlignBits = RowAlignBits;

  // The old buffer object now belongs to other; GetScanline and AllocateImage use fileBuffer_
  // without a null test, so a new one is needed.
  fileBuffer_ = std::make_unique<TImgFileBuffer>();
  paletteLength_ = 0;
  mappedRow_ = nullptr;
  blockStart_ = nullptr;
  tbitmap_ = nullptr;
  rowTable_.clear();
  width_ = height_ = bits_ = rowLength_ = 0;
  full_ = false;
  borrowed_ = false;
}

// Copies the top-left overlap as raw bytes, so both bitmaps must share a pixel format. Going
// through GetScanline makes it work between any two locations despite their row orders.
void TImgBitmap::CopyRowsFrom(TImgBitmap& source) {
  const int rows = std::min(GetHeight(), source.GetHeight());
  const size_t bytes = size_t(std::min(GetRowLength(), source.GetRowLength()));
  for (int y = 0; y < rows; ++y) {
    const uint8_t* from = source.GetScanline(y);
    uint8_t* to = GetScanline(y);
    if (from && to) std::memmove(to, from, bytes);
  }
}

void TImgBitmap::Assign(TBitmap* source) {
  if (source) ImportTBitmap(*source);
}

// Makes a full copy: pixels, palette, alpha, row alignment and BWConversion. Sources that are not
// a TImgBitmap are ignored, and so is assigning to itself.
void TImgBitmap::Assign(TImgBaseBitmap* base) {
  TImgBitmap* source = dynamic_cast<TImgBitmap*>(base);
  if (!source || source == this) return;
  if (location_ == imgTBitmap) {
    if (source->IsEmpty()) return;
    if (!AllowedInTBitmap(source->GetPixelFormat()) || source->GetPixelFormat() == imgGray16) {
      // A TBitmap holds only 1, 8 and 24 bits: take a converted copy.
      TImgBitmap copy;
      // Being in memory, the copy takes the other branch of Assign, so the nested call does not
      // come back here.
      copy.SetLocation(imgInMemory);
      copy.Assign(source);
      const TImgPixelFormat target = (source->GetPixelFormat() == imgGray16 ||
                                      source->GetPixelFormat() == ie32f) ? imgGray8 : imgBGR24;
      copy.SetPixelFormat(target);
      Assign(&copy);
      return;
    }
    // Tested before anything is changed, so a refused source leaves this bitmap as it was.
    if (!ImageSizeAllowed(source->GetWidth(), source->GetHeight(), source->GetPixelFormat())) return;
    RowAlignBits = source->RowAlignBits;
    full_ = source->full_;
    EnsureTBitmap();
    const TImgPixelFormat format = source->GetPixelFormat();
    tbitmap_->SetSize(1, 1);
    tbitmap_->SetPixelFormat(TBitmapFormatOf(format));
    if (format == imgGray8) SetGreyRamp(*tbitmap_);
    tbitmap_->SetSize(source->GetWidth(), source->GetHeight());
    format_ = format;
    StoreGeometry(source->GetWidth(), source->GetHeight(), format);
    palette_.reset();
    paletteLength_ = 0;
    if (format == imgPal8) {
      palette_ = std::make_unique<TRGB[]>(256);
      paletteLength_ = 256;
    }
    BuildRowTable();
  } else {
    FreeImage(true);
    RowAlignBits = source->RowAlignBits;
    StoreGeometry(source->GetWidth(), source->GetHeight(), source->GetPixelFormat());
    if (!AllocateImage()) return;
  }

  // GetScanline passes Access on when it maps a row, so both sides are set for this copy and put
  // back afterwards.
  const int sourceAccess = source->Access;
  const int ownAccess = Access;
  source->Access = imgRead;
  Access = imgWrite;
  if (location_ == imgTempFile && source->location_ == imgTempFile) {
    // CopyTo drops every region record, so the remembered rows must not outlive it. Both files
    // hold rows top-down, which allows one block copy when the row lengths agree.
    mappedRow_ = nullptr;
    source->mappedRow_ = nullptr;
    if (rowLength_ == source->rowLength_)
      source->fileBuffer_->CopyTo(*fileBuffer_, int64_t(rowLength_) * height_, 0);
    else
      CopyRowsFrom(*source);
  } else {
    CopyRowsFrom(*source);
  }
  source->Access = sourceAccess;
  Access = ownAccess;

  // An alpha bitmap has no alpha of its own. Otherwise the channel ends up like the source's:
  // copied if there is one, removed if not.
  if (!isAlpha_) {
    if (source->alpha_) {
      GetAlphaChannel();
      if (alpha_) alpha_->Assign(source->alpha_.get());
    } else {
      RemoveAlphaChannel();
    }
  }
  CopyPaletteFrom(*source);
  SyncTBitmapPalette();
  BWConversion = source->BWConversion;
}

// Like Assign, but replaces only pixels and palette: this bitmap's alpha channel and BWConversion
// stay as they were.
void TImgBitmap::AssignImage(TImgBitmap& source) {
  if (&source == this || source.IsEmpty()) return;
  if (location_ == imgTBitmap) {
    // The TBitmap path of Assign, keeping this bitmap's alpha channel.
    std::unique_ptr<TImgBitmap> keptAlpha = std::move(alpha_);
    TImgBitmap copy;
    copy.SetLocation(imgInMemory);
    copy.AssignImage(source);
    // Assign takes over the source's BWConversion, so the own value is saved around the call.
    const uint8_t bw = BWConversion;
    Assign(&copy);
    BWConversion = bw;
    alpha_ = std::move(keptAlpha);
    full_ = false;
    return;
  }
  FreeImage(false);
  RowAlignBits = source.RowAlignBits;
  StoreGeometry(source.GetWidth(), source.GetHeight(), source.GetPixelFormat());
  if (!AllocateImage()) return;
  CopyRowsFrom(source);
  CopyPaletteFrom(source);
  SyncTBitmapPalette();
  full_ = false;
}

// Moves the storage to a temporary, allocates the new size and copies back the overlap, anchored
// at the top left. The alpha channel is taken over at the size it already has, which is why
// SetWidth and SetHeight resize it first.
void TImgBitmap::ResizeKeepingContent(int width, int height) {
  TImgBitmap old;
  old.location_ = location_;
  MoveStorageTo(old);
  Allocate(width, height, old.format_);
  CopyRowsFrom(old);
  // The palette goes with the pixels; without it the indices would be meaningless.
  CopyPaletteFrom(old);
  if (old.alpha_) {
    GetAlphaChannel();
    if (alpha_) alpha_->Assign(old.alpha_.get());
  }
  BWConversion = old.BWConversion;
  full_ = false;
}

void TImgBitmap::SetWidth(int width) {
  if (width == GetWidth()) return;
  if (alpha_) alpha_->SetWidth(width);
  ChangeSize(width, height_);
}

void TImgBitmap::SetHeight(int height) {
  if (height == GetHeight()) return;
  if (alpha_) alpha_->SetHeight(height);
  ChangeSize(width_, height);
}

void TImgBitmap::ChangeSize(int width, int height) {
  if (location_ == imgTBitmap) {
    TBitmap& bitmap = EnsureTBitmap();
    // A bitmap without a format has 0 bits, which the budget check would refuse, so at least 1 is
    // passed. A size that is not allowed skips SetSize, and the sync then reports the old one.
    if (width >= 0 && height >= 0 &&
        (width == 0 || height == 0 || PixelBudgetAllows(width, height, std::max(bits_, 1))))
      bitmap.SetSize(width, height);
    SyncWithTBitmap();
    return;
  }
  if (format_ != imgNone && width > 0 && height > 0 && rowLength_ > 0) {
    if (!ImageSizeAllowed(width, height, format_)) return;  // refused: content kept
    ResizeKeepingContent(width, height);
  } else {
    // There are no pixels to keep yet, so the size is only noted and nothing is allocated.
    width_ = width;
    height_ = height;
  }
}

// Moves the content to another kind of storage. AllocateImage may still choose between memory and
// temp file by size, so location_ can differ from the request afterwards.
void TImgBitmap::SetLocation(TImgLocation location) {
  if (location == location_) return;
  if (location == imgTBitmap && !IsEmpty() && !AllowedInTBitmap(format_))
    RaiseFormatNotAllowedInTBitmap(format_);  // before anything is moved
  // Converted before the move: AllocateImage would otherwise just relabel the format as 8-bit and
  // CopyRowsFrom would put raw 16-bit samples into it.
  if (location == imgTBitmap && format_ == imgGray16 && !IsEmpty()) SetPixelFormat(imgGray8);
  TImgBitmap old;
  old.location_ = location_;
  MoveStorageTo(old);
  location_ = location;
  if (old.width_ > 0 && old.height_ > 0 && old.format_ != imgNone) {
    Allocate(old.width_, old.height_, old.format_);
    CopyRowsFrom(old);
    CopyPaletteFrom(old);
    // CopyPaletteFrom writes only this object's array, so the TBitmap's own palette has to be
    // brought into line.
    SyncTBitmapPalette();
    full_ = old.full_;
  } else {
    format_ = old.format_;
  }
  isAlpha_ = old.isAlpha_;
  // MoveStorageTo took the alpha channel along; it comes back unchanged and keeps its own
  // location.
  alpha_ = std::move(old.alpha_);
}

// Moves the pixels into a TBitmap if they are not there yet, which can throw for formats it cannot
// hold. The pointer is not handed over for deletion and goes stale once an owned bitmap is freed.
TBitmap* TImgBitmap::GetVclBitmap() {
  SetLocation(imgTBitmap);
  return &EnsureTBitmap();
}

void TImgBitmap::AttachTBitmap(TBitmap* bitmap, bool freeFirst) {
  if (freeFirst) FreeImage(true);
  if (!bitmap) return;
  // The old storage would be unreachable once the TBitmap takes over.
  if (!freeFirst) FreeImage(false);
  tbitmap_ = bitmap;
  // The caller still owns the bitmap and must keep it alive while it is attached here.
  borrowed_ = true;
  location_ = imgTBitmap;
  const TPixelFormat pf = bitmap->PixelFormat();
  // An 8-bit bitmap starts as imgNone so that a leftover imgGray8 cannot decide its format; the
  // sync below then settles it.
  format_ = pf == pf1bit ? imgBW1 : pf == pf24bit ? imgBGR24 : imgNone;
  StoreGeometry(bitmap->Width(), bitmap->Height(), format_);
  BuildRowTable();
  SyncWithTBitmap();
}

// ---------------------------------------------------------------------------
// Alpha channel

TImgBitmap* TImgBitmap::GetAlphaChannel() {
  if (isAlpha_) return nullptr;
  if (!alpha_) {
    auto alpha = std::make_unique<TImgBitmap>();
    alpha->isAlpha_ = true;
    // The alpha channel follows the image's location, except that beside a TBitmap it is kept in
    // memory.
    alpha->location_ = location_ == imgTBitmap ? imgInMemory : location_;
    alpha->MemoryThreshold = MemoryThreshold;
    alpha->Allocate(GetWidth(), GetHeight(), imgGray8);
    alpha->Fill(255);
    alpha_ = std::move(alpha);
  }
  return alpha_.get();
}

void TImgBitmap::RemoveAlphaChannel() {
  if (!isAlpha_) alpha_.reset();
}

// x counts bytes, not pixels, and is limited by the row length, so padding bytes can be read too.
// Anything outside gives 0.
uint8_t TImgBitmap::GetPixel8(int x, int y) {
  if (x < 0 || x >= GetRowLength()) return 0;
  const uint8_t* row = GetScanline(y);
  return row ? row[x] : 0;
}

// Reading has a side effect: an image without an alpha channel gets one, filled with 255, on the
// first call.
uint8_t TImgBitmap::GetAlpha(int x, int y) {
  if (isAlpha_) return GetPixel8(x, y);
  TImgBitmap* alpha = GetAlphaChannel();
  return alpha ? alpha->GetPixel8(x, y) : 255;
}

// ---------------------------------------------------------------------------
// DIB copy

void TImgBitmap::CopyFromDibBitmap(TImgDibbitmap* dib) {
  if (!dib) return;
  const int bits = dib->GetBitCount();
  const int w = dib->GetWidth(), h = dib->GetHeight();
  if (location_ == imgTBitmap) {
    // Into a TBitmap only 1 and 24 bits are copied; the other locations also take 8 bits, as grey.
    if (bits != 1 && bits != 24) return;
    if (!PixelBudgetAllows(w, h, bits)) return;
    EnsureTBitmap();
    tbitmap_->SetPixelFormat(bits == 1 ? pf1bit : pf24bit);
    tbitmap_->SetSize(w, h);
    SyncWithTBitmap();
  } else {
    const TImgPixelFormat format = bits == 1 ? imgBW1 : bits == 8 ? imgGray8 : bits == 24 ? imgBGR24 : imgNone;
    if (format == imgNone) return;
    if (!Allocate(w, h, format)) return;
  }
  const int rows = std::min(h, GetHeight());
  const size_t bytes = size_t(std::min(dib->GetRowLength(), GetRowLength()));
  // Both sides number rows from the top, so their storage orders need not agree.
  for (int y = 0; y < rows; ++y) {
    const uint8_t* from = dib->GetScanline(y);
    uint8_t* to = GetScanline(y);
    if (from && to) std::memcpy(to, from, bytes);
  }
}

// ---------------------------------------------------------------------------
// TImgDibbitmap and TImgWorkBitmap

uint8_t* TImgDibbitmap::GetScanline(int row) {
  if (row < 0 || row >= height_ || bits_.empty()) return nullptr;
  // Rows lie bottom-up, so row 0 is the last one in the vector.
  return bits_.data() + int64_t(height_ - 1 - row) * rowLength_;
}

TImgPixelFormat TImgDibbitmap::GetPixelFormat() {
  return bitCount_ == 1 ? imgBW1 : bitCount_ == 24 ? imgBGR24 : imgNone;
}

// Sets the colour to zero whatever the index, where TImgBitmap leaves it untouched for a missing
// entry.
void TImgDibbitmap::GetPaletteEntry(int, TRGB& colour) { colour = TRGB{}; }

bool TImgDibbitmap::Allocate(int width, int height, TImgPixelFormat format) {
  if (format == imgBW1) return AllocateBits(width, height, 1);
  if (format == imgBGR24) return AllocateBits(width, height, 24);
  return false;
}

void TImgDibbitmap::Assign(TImgBaseBitmap* source) {
  auto* dib = dynamic_cast<TImgDibbitmap*>(source);
  if (!dib || dib == this) return;
  width_ = dib->width_;
  height_ = dib->height_;
  bitCount_ = dib->bitCount_;
  rowLength_ = dib->rowLength_;
  // The vector is copied, so later changes to one bitmap do not show in the other.
  bits_ = dib->bits_;
}

bool TImgDibbitmap::AllocateBits(int width, int height, int bits) {
  if (width <= 0 || height <= 0) return false;
  // Checked before FreeBits, so a refused size keeps the old pixels.
  if (!PixelBudgetAllows(width, height, bits)) return false;
  FreeBits();
  width_ = width;
  height_ = height;
  bitCount_ = bits;
  rowLength_ = int(RowByteLength(width, bits, 32));
  bits_.assign(size_t(int64_t(rowLength_) * height), 0);
  return true;
}

void TImgDibbitmap::FreeBits() {
  bits_.clear();
  bits_.shrink_to_fit();
  width_ = height_ = bitCount_ = rowLength_ = 0;
}

TImgWorkBitmap::TImgWorkBitmap(int width, int height, int bits) {
  if (width > 0 && height > 0) Allocate(width, height, bits);
}

bool TImgWorkBitmap::Allocate(int width, int height, int bits) {
  // A request for the same geometry reuses the buffer with its old contents; only a new geometry
  // gives zeroed rows.
  if (width == width_ && height == height_ && bits == bitCount_ && !buffer_.empty()) return true;
  // Unlike AllocateBits above, the old buffer goes before the size check, so a refusal leaves the
  // bitmap empty and GetRow returns null.
  FreeBits();
  if (!PixelBudgetAllows(width, height, bits)) return false;
  width_ = width;
  height_ = height;
  bitCount_ = bits;
  rowLength_ = int(RowByteLength(width, bits, 32));
  buffer_.assign(size_t(int64_t(rowLength_) * height), 0);
  return true;
}

uint8_t* TImgWorkBitmap::GetRow(int n) {
  if (n < 0 || n >= height_ || buffer_.empty()) return nullptr;
  return buffer_.data() + int64_t(height_ - n - 1) * rowLength_;
}

void TImgWorkBitmap::FreeBits() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  width_ = height_ = bitCount_ = rowLength_ = 0;
}

}  // namespace img
