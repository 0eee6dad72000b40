// The format registry: the process-wide list of image formats, each its
// facts record (format_facts.h: number, display name, extensions, option
// pages, traits, listing facts) with the codec's procedures (read, write,
// content test, image count).
//
// Contract and invariants:
// - The list starts empty. The codec layer enters the built-in formats, each
//   from the facts record beside its codec, with their procedures
//   (RegisterBuiltInFormats, imaging/codecs/register_formats.h), in a fixed
//   order; a program enters them before its first load or save. The record
//   is the one place that knows a format: the I/O object, content
//   detection, the thumbnail lists, the catalogue's file types and the
//   search engine's file classes read its facts instead of keeping lists of
//   their own. A record without the needed procedure makes the I/O object
//   fail through its abort flag; nothing reads or writes in its place.
// - InitFormatRegistry empties the list and the facts list again (tests
//   do, to start from a known list).
// - AddFormat copies the record, enters its facts and refuses a number
//   already in use (and 15, AVI frames, which no record has); a record
//   without a number gets the next free one from 10010 on (10001 to 10009
//   are the configuration tool's). A run-time format's traits and listing
//   facts act as the built-in ones do. Lookups walk the list from the first
//   entry.
// - Record pointers stay valid until that record is removed or the registry
//   is emptied with InitFormatRegistry.
// - Procedures report failure through the abort byte of the progress record
//   and never throw for bad data; a test procedure may move the stream (the
//   caller puts it back).
// - A lock guards the list, so lookups may run on several threads (the
//   thumbnail build's workers) while a format is added. Records are added
//   and removed while a program starts or ends; a record's procedures are
//   not to be changed while another thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/container/mask.h"
#include "imaging/io/format_facts.h"
#include "imaging/io/streams.h"

namespace img {

class TIOParamsVals;
struct TCodecProgress;

// What a reader is asked beyond stream, image, params and progress, and what
// it hands back besides pixels and params.
struct TCodecReadArgs {
  // Fill the params only, no pixels.
  bool PreviewOnly = false;
  // TIFF: offsets count from the stream position on entry (off when a
  // stream header precedes the file).
  bool FromCurrentPosition = true;
  // Bytes the reader may use from the position on entry; -1 up to the end.
  int64_t DataLimit = -1;

  // Transparency found by the reader (8-bit mask), or none.
  std::unique_ptr<TImgMask> Mask;
  // Frames (GIF) or images (TIFF) the file holds, as far as the reader knows.
  int32_t ImageCount = 0;
};

// What a writer is given beyond stream, image, params and progress.
struct TCodecWriteArgs {
  // Transparency to store, for writers that keep it; none otherwise.
  const TImgMask* Mask = nullptr;
  // JPEG 2000: a bare code stream instead of the JP2 box file.
  bool CodeStream = false;
  // Icons: the number of leading IcoSizes / IcoBitCounts entries to write.
  int32_t IconCount = 0;
};

using TReadProc = std::function<void(TStream& stream, TImgBitmap& image, TIOParamsVals& params,
                                     TCodecProgress& progress, TCodecReadArgs& args)>;
using TWriteProc = std::function<void(TStream& stream, TImgBitmap& image, TIOParamsVals& params,
                                      TCodecProgress& progress, const TCodecWriteArgs& args)>;
// Whether the stream, read from its current position, holds this format.
using TTestProc = std::function<bool(TStream& stream)>;
// Images (pages, frames) in the stream from its current position; 0 when it
// is none of this format.
using TCountProc = std::function<int32_t(TStream& stream)>;

// A format: its facts (format_facts.h) and its codec's procedures.
struct FormatRecord : TFormatFacts {
  TReadProc ReadProc;
  TWriteProc WriteProc;
  TTestProc TestProc;
  TCountProc CountProc;
};

inline constexpr size_t kFormatTextLimit = 80;

// Empties the list (and the facts list).
void InitFormatRegistry();
// How many times the list was emptied: the codec layer enters the built-in
// formats once per emptying.
int FormatRegistryGeneration();
// Appends a copy and returns its index in the list, or -1 when the number is
// in use (or negative, or 15). A record with number 0 gets NextFreeFormatId.
int AddFormat(const FormatRecord& record);
// The lowest number from 10010 on that no record has.
int32_t NextFreeFormatId();
// Removes the first record with that number, if any.
void RemoveFormat(int32_t formatId);
const FormatRecord* FormatByType(int32_t formatId);
// Lower-cases, drops one leading '.', and returns the first record one of
// whose extensions equals it ignoring case; nullptr when none.
const FormatRecord* FormatByExtension(const std::string& extension);
// The record a file name's extension (with or without its dot) selects for
// the I/O object: FormatByExtension, else the first record that lists it among
// its OtherExtensions; nullptr when none.
const FormatRecord* FormatOfFileExtension(const std::string& extension);
// The extensions of a ';'-list, up to its first empty part.
std::vector<std::string> SplitExtensionList(const std::string& list);
int FormatExtensionCount(int32_t formatId);
std::string FormatExtensionAt(int32_t formatId, int n);
int FormatCount();
const FormatRecord* FormatAt(int index);  // nullptr out of range

// The procedures a codec enters for a format; empty members leave the
// record's procedure as it is. False when no record has that number.
struct TFormatProcs {
  TReadProc Read;
  TWriteProc Write;
  TTestProc Test;
  TCountProc Count;
};
bool SetFormatProcs(int32_t formatId, const TFormatProcs& procs);
// A codec's procedures for one format, as each codec file hands them to
// RegisterBuiltInFormats.
struct TFormatCodec {
  int32_t FormatId = 0;
  TFormatProcs Procs;
};
inline bool SetFormatProcs(const TFormatCodec& codec) { return SetFormatProcs(codec.FormatId, codec.Procs); }
// The image count of a single-image format: 1 when `test` recognises the
// stream, 0 otherwise.
TCountProc OneImageWhen(TTestProc test);
// Takes the procedures of a format out again (the record stays).
bool ClearFormatProcs(int32_t formatId);

// GIF is offered only while the LZW coders are installed: the GIF record's
// read (write) procedure is the codec's while GifLzwDecoderCell
// (GifLzwEncoderCell) is set, none otherwise.
void SyncGifRecord();

// Display text of the format the params were last read from, e.g.
// "TIFF Bitmap (TIF) LZW"; without a record only the detail text.
std::string FormatDescription(const TIOParamsVals& params);

// Whether a format number belongs to the built-in set (1 to 20).
inline bool IsBuiltInFormat(int32_t formatId) { return formatId >= 1 && formatId <= 20; }

}  // namespace img
