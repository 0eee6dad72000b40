// Metadata that travels with an image between a reader and a writer, beside
// the pixels: JPEG marker segments kept verbatim, IPTC records with their
// plain and Photoshop wrappings, the embedded ICC profile (carried only, no
// colour management), the EXIF maker note as a little-endian tag directory,
// and the Wang imaging annotations of TIFF tag 32932.
//
// Contract and invariants:
// - Every list owns copies of the bytes it is given; accessors taking an index
//   answer 0 / nullptr / -1 for an index out of range instead of faulting.
// - A marker payload is at most 65535 bytes (the length is an unsigned 16-bit
//   number, as in the JPEG segment it came from).
// - Parsers (IPTC, annotations, maker-note directory) take the buffer length
//   and never read outside it: a malformed or truncated item ends the parse and
//   the items before it are kept.
// - One thread at a time; nothing is locked.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/io/streams.h"

namespace img {

// --- JPEG marker segments ---------------------------------------------------------

class TImgMarkerList {
 public:
  int GetCount() const { return int(markers_.size()); }
  // Payload without the marker bytes and the length field; nullptr out of range.
  const uint8_t* GetMarkerData(int index) const;
  int GetMarkerLength(int index) const;  // 0 out of range
  // Second byte of the marker: 224..239 APP0..APP15, 254 COM; 0 out of range.
  uint8_t GetMarkerType(int index) const;
  int IndexOfType(uint8_t type) const;  // first marker of that type, -1 if none

  void AddMarker(uint8_t type, const void* data, uint16_t length);
  void SetMarker(int index, uint8_t type, const void* data, uint16_t length);
  void DeleteMarker(int index);
  void Clear() { markers_.clear(); }
  // Clears, then copies every marker of the other list; nullptr does nothing.
  void Assign(const TImgMarkerList* other);

 private:
  struct Marker {
    uint8_t type = 0;
    std::vector<uint8_t> data;
  };
  std::vector<Marker> markers_;
};

// --- IPTC records --------------------------------------------------------------

// Buffer layout: per record 0x1C, record number, dataset number, a two-byte
// big-endian length (up to 32767) or the extended form 0x80 0x04 plus a
// four-byte big-endian length, then the data.
class TImgIPTCInfoList {
 public:
  // Length of the Photoshop wrapping's prefix ("Photoshop 3.0", 8BIM 0x0404).
  static constexpr int PhotoshopPrefixLength = 26;
  static constexpr int PlainPrefixLength = 7;

  int GetCount() const { return int(records_.size()); }
  int GetRecordNumber(int index) const;  // -1 out of range
  int GetDataSet(int index) const;       // -1 out of range
  int GetDataLength(int index) const;    // 0 out of range
  const uint8_t* GetData(int index) const;  // nullptr out of range or empty
  std::string GetText(int index) const;     // the data as a byte string

  // Stores a copy; a negative length counts as 0. Returns the new index.
  int AddRecord(int record, int dataset, const void* data, int length);
  void Clear();
  // Clears and copies every record of the other list; nullptr does nothing.
  void Assign(const TImgIPTCInfoList* other);

  // The records in the plain (7-byte version prefix) or Photoshop (26-byte
  // APP13 resource prefix) wrapping, padded to an even length. The record
  // version record (2:0) and empty records are not written (the prefix
  // carries the version). An empty list gives an empty buffer.
  std::vector<uint8_t> SaveToBuffer(bool photoshopWrapping) const;
  // Replaces the list with the records parsed from the buffer: skips to the
  // first 0x1C and stops at the first malformed or truncated record. A
  // Photoshop resource list (an APP13 payload) is searched for its IPTC
  // resource first, so that other resources cannot be taken for records.
  void LoadFromBuffer(const uint8_t* data, int64_t length);

  // Set by every change, cleared by LoadFromBuffer.
  bool UserChanged = false;

 private:
  struct Record {
    int32_t record = 0;
    int32_t dataset = 0;
    std::vector<uint8_t> data;
  };
  std::vector<Record> records_;
};

// --- ICC profile ---------------------------------------------------------------

class TImgICC {
 public:
  // Replaces the profile by a copy (a negative length counts as 0).
  void LoadFromBuffer(const void* data, int64_t length);
  void Clear() { profile_.clear(); }
  void Assign(const TImgICC* other);
  const uint8_t* GetData() const { return profile_.empty() ? nullptr : profile_.data(); }
  int64_t GetLength() const { return int64_t(profile_.size()); }
  bool IsEmpty() const { return profile_.empty(); }
  const std::vector<uint8_t>& Profile() const { return profile_; }

 private:
  std::vector<uint8_t> profile_;
};

// --- EXIF maker note as a tag directory ----------------------------------------

// One 12-byte entry of a TIFF directory.
struct TImgTiffDirEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  uint32_t ValueOrOffset = 0;
};

// A little-endian TIFF-style directory in a memory stream: a 16-bit entry
// count, 12-byte entries and the data they point to (offsets from the start
// of the stream). Readers fill Data and call ParseDirectory; writers copy
// Data out.
class TImgTagsHandler {
 public:
  TImgMemoryStream Data;
  // Reading context over Data.
  bool LittleEndian = true;
  int64_t BasePosition = 0;
  int TagCount = 0;
  std::vector<TImgTiffDirEntry> Entries;

  // Re-reads the entry array from Data; entries that do not fit in the
  // stream are dropped (TagCount is the number kept).
  void ParseDirectory();
  // Empties the stream and the directory.
  void Clear();
  // Replaces the stream by a copy of the other's and re-parses.
  void CopyFrom(const TImgTagsHandler& other);
};

// --- Wang imaging annotations (TIFF tag 32932) ----------------------------------

// Mark types of the annotation format.
enum TImgMarkType : int32_t {
  imkImageEmbedded = 1,
  imkImageReference = 2,
  imkStraightLine = 3,
  imkFreehandLine = 4,
  imkHollowRect = 5,
  imkFilledRect = 6,
  imkTypedText = 7,
  imkTextFromFile = 8,
  imkTextStamp = 9,
  imkAttachANote = 10,
  imkForm = 12,
};

inline constexpr int WangMarkAttributesSize = 164;
// Offset of the font height (the LOGFONT's first field) in the attributes.
inline constexpr int WangAttributesFontHeightOffset = 48;

struct TImgAnnotPoint {
  int32_t X = 0;
  int32_t Y = 0;
};

struct TImgImagingObject {
  bool HasAttributes = false;
  std::array<uint8_t, WangMarkAttributesSize> Attributes{};  // kept verbatim
  std::vector<TImgAnnotPoint> Points;
  bool HasText = false;
  std::string Text;
  std::unique_ptr<TImgBitmap> Image;

  // First int32 of the attributes (0 without attributes).
  int32_t MarkType() const;
  int32_t FontHeight() const;
  void SetFontHeight(int32_t height);
  void CopyFrom(const TImgImagingObject& other);
};

class TImgImagingAnnot {
 public:
  // Set when the list changes after loading; cleared by loading.
  bool Changed = false;
  std::vector<std::unique_ptr<TImgImagingObject>> Objects;

  int Count() const { return int(Objects.size()); }
  TImgImagingObject& Add();
  void Clear();
  // Clears and copies every object (image included); nullptr does nothing.
  void Assign(const TImgImagingAnnot* other);
};

// Horizontal and vertical pixels per inch that the annotation writer records
// for the screen; there is no display to ask, so the usual 96.
inline constexpr int AnnotScreenPixelsPerInch = 96;

// Parses tag 32932's data into the list (after clearing it). Every block,
// size, count and offset is checked against `length`; a malformed block ends
// the parse, keeping the marks completed before it. Returns false when the
// data was malformed (the list then holds what could be read).
bool LoadWangAnnotations(TImgImagingAnnot& annotations, const uint8_t* data, int64_t length);
// Builds tag 32932's data; no objects give an empty buffer.
std::vector<uint8_t> SaveWangAnnotations(const TImgImagingAnnot& annotations);

}  // namespace img
