// Content detection: the format number (0 when nothing matches) of an image
// stream or file from its first bytes.
//
// Contract:
// - Content tests of formats added at run time are tried first, in registry
//   order; then a fixed sequence of built-in tests, the first match deciding.
//   The simple signature tests live here; the tests that need a codec's
//   knowledge (icon, cursor, Targa, PNM, DCX, camera raw) are the registry's
//   test procedures of those formats and answer no while no codec is
//   registered.
// - Only bytes the stream holds are looked at: a short read is no match.
// - Detection never raises: an error inside ends it with no match. The stream
//   is left at the position it had on entry.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/io/streams.h"

namespace img {

int32_t DetectStreamFormat(TStream& stream);
// With verifyExtension, a content that contradicts the name's extension gives
// 0 (an icon or cursor gives the extension's format). A file that cannot be
// opened gives 0.
int32_t DetectFileFormat(const std::string& fileName, bool verifyExtension);

// "RIFF", four bytes, "AVI "; the position is restored.
bool AviHeaderTest(TStream& stream);

// The signature tests of the codecs, kept here in one copy so detection runs
// them whether or not a codec is registered. Each reads from the position and
// restores it; a stream too short for the test is no match.
//
// The first 4 of 8 bytes are those of the PNG signature.
bool PngSignatureTest(TStream& stream);
// Offset of the first FF D8 FF within the 100 bytes from the position, or -1.
int64_t JpegStartOffset(TStream& stream);
// The JP2 signature box: length 12, "jP  ", 0D 0A 87 0A.
bool Jp2HeaderTest(TStream& stream);
// SOC followed by SIZ.
bool J2kHeaderTest(TStream& stream);
// Record type 1 and " EMF" at offset 40 of the first 100 bytes.
bool EmfHeaderTest(TStream& stream);
// A metafile header (type 1, 9 words, no parameters) at the start or after a
// placeable header.
bool WmfHeaderTest(TStream& stream);

// The tag of a 12-byte stream header at the position ("JFIF", "PCX2",
// "TIFF", or the older "PCX"): the text up to the first zero byte within the
// first five bytes; empty when fewer than `needed` bytes can be read. The
// position is restored.
std::string StreamHeaderTag(TStream& stream, int needed = 12);

// The extension of a file name with its dot ("" when there is none); both
// '/' and '\' separate folders.
std::string ExtractFileExt(const std::string& fileName);
// The same in lower case (".jpg" for "PHOTO.JPG").
std::string LowerFileExt(const std::string& fileName);

}  // namespace img
