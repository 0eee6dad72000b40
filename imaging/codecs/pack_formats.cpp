/*
 * Recognises the pack's formats by content and routes a stream to the matching decoder. Detection
 * reads a bounded head, puts the stream position back and runs the header tests on that copy.
 * Decoding instead loads the stream into memory and hands it to one reader chosen by format.
 * Standard exceptions raised in either path end here as a plain negative result, with a text for
 * the caller when decoding.
 */
#include "imaging/codecs/pack_formats.h"

#include <algorithm>
#include <new>

#include "imaging/codecs/pack_autodesk.h"
#include "imaging/codecs/pack_eps.h"
#include "imaging/codecs/pack_halo.h"
#include "imaging/codecs/pack_photocd.h"
#include "imaging/codecs/pack_psd.h"
#include "imaging/codecs/pack_psp.h"
#include "imaging/codecs/pack_sgi.h"
#include "imaging/codecs/pack_wavefront.h"

namespace img {

namespace {

// Enough for every header and for the first row the Dr. Halo test decodes
// (header, byte count and at most 65535 coded bytes).
constexpr int64_t kHeadBytes = 6 + 2 + 65535;

// What one format's test needs to see.
int64_t HeadBytesOf(TPackFormat format) {
  // These are upper limits: a shorter stream gives a shorter head, so each header test must check
  // lengths itself.
  switch (format) {
    case pfHalo: return kHeadBytes;
    case pfPhotoCd: return 0x800 + 8;
    case pfWavefront: return 740 + 4;
    case pfSgi: return 512;
    case pfEps: return 256;
    default: return 64;
  }
}

// The list in test order: the formats with a signature first, the ones known
// only by plausible sizes last.
constexpr TPackFormat kTestOrder[] = {pfPhotoshop, pfPaintShopPro, pfPhotoCd, pfEps,    pfSgi,
                                      pfAutodesk,  pfWavefront,    pfHalo,    pfGfiFax};

// The size is the full count of bytes from the stream's position, not the head's length; only the
// Wavefront test takes it.
bool TestHead(TPackFormat format, const TPackBytes& head, int64_t size) {
  switch (format) {
    case pfSgi: return SgiHeaderTest(head);
    case pfAutodesk: return AutodeskHeaderTest(head);
    case pfPhotoCd: return PcdHeaderTest(head);
    case pfWavefront: return RlaHeaderTest(head, size);
    case pfHalo: return HaloHeaderTest(head);
    case pfPhotoshop: return PsdHeaderTest(head);
    case pfPaintShopPro: return PspHeaderTest(head);
    case pfEps: return EpsHeaderTest(head);
    case pfGfiFax:
    case pfNone: return false;
  }
  return false;
}

using TPackReader = void (*)(const TPackBytes&, TPackImage&, TCodecProgress&);

TPackReader ReaderOf(TPackFormat format) {
  switch (format) {
    case pfSgi: return SgiReadImage;
    case pfAutodesk: return AutodeskReadImage;
    case pfPhotoCd: return PcdReadImage;
    case pfWavefront: return RlaReadImage;
    case pfHalo: return HaloReadImage;
    case pfPhotoshop: return PsdReadImage;
    case pfPaintShopPro: return PspReadImage;
    case pfEps: return EpsReadImage;
    // Formats without a reader yield null, which PackReadStream must check before calling.
    default: return nullptr;
  }
}

// The first bytes of the stream from its position, which stays.
bool ReadHead(TStream& stream, int64_t limit, std::vector<uint8_t>& head, int64_t& size) {
  const int64_t start = stream.Position();
  // With the position at 100 in a 1000-byte stream and a limit of 512, size is 900 and the head
  // 512 bytes.
  size = stream.Size() - start;
  if (size <= 0) return false;
  head.resize(size_t(std::min(size, limit)));
  const int64_t got = stream.Read(head.data(), int64_t(head.size()));
  stream.SetPosition(start);
  // A short read trims the head so that no test sees the zero filling from the first resize; a
  // negative count becomes an empty head and fails.
  head.resize(size_t(std::max<int64_t>(got, 0)));
  return !head.empty();
}

}  // namespace

bool PackFormatTest(TPackFormat format, TStream& stream) {
  try {
    std::vector<uint8_t> head;
    int64_t size = 0;
    if (!ReadHead(stream, HeadBytesOf(format), head, size)) return false;
    return TestHead(format, TPackBytes(head.data(), int64_t(head.size())), size);
  } catch (const std::exception&) {
    return false;
  }
}

TPackFormat PackFormatOfStream(TStream& stream) {
  try {
    std::vector<uint8_t> head;
    int64_t size = 0;
    // One head of the largest size serves every test, so the stream is read once.
    if (!ReadHead(stream, kHeadBytes, head, size)) return pfNone;
    const TPackBytes bytes(head.data(), int64_t(head.size()));
    // The first match wins, so moving an entry can change the answer for data that passes two
    // tests.
    for (TPackFormat format : kTestOrder)
      if (TestHead(format, bytes, size)) return format;
  } catch (const std::exception&) {
  }
  return pfNone;
}

bool PackReadStream(TPackFormat format, TStream& stream, TPackImage& image, TCodecProgress& progress,
                    std::string* reason) {
  const TPackReader reader = ReaderOf(format);
  try {
    // Raised inside the try so that a missing reader is reported through the reason like any other
    // failure.
    if (reader == nullptr) PackFail("no reader for this format");
    TPackBytes file;
    if (!file.Load(stream)) PackFail("stream unreadable or too large");
    reader(file, image, progress);
    // An abort flag still set after a normal return turns the result into a failure, even though
    // the image may already hold pixels.
    if (progress.Aborted()) PackFail("cancelled");
    return true;
  } catch (const std::bad_alloc&) {
    // This handler must precede the general one, since bad_alloc is itself a std::exception.
    if (reason != nullptr) *reason = "out of memory";
  } catch (const std::exception& e) {
    if (reason != nullptr) *reason = e.what();
  }
  return false;
}

}  // namespace img
