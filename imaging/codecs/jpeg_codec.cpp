#include "imaging/codecs/jpeg_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "imaging/io/exif.h"
#include "imaging/io/metadata.h"
#include "imaging/io/row_color.h"

namespace img {

namespace {

constexpr int kStreamBufferSize = 65536;
constexpr uint8_t kMarkerApp0 = 0xE0;
constexpr uint8_t kMarkerApp1 = 0xE1;
constexpr uint8_t kMarkerApp2 = 0xE2;
constexpr uint8_t kMarkerApp13 = 0xED;
constexpr uint8_t kMarkerApp14 = 0xEE;
constexpr uint8_t kMarkerCom = 0xFE;

// ---------------------------------------------------------------------------
// Message texts

// The classic library's error texts, keyed by the installed library's codes
// (its numbering differs from the classic one, its names do not).
struct TMessageText {
  int code;
  const char* text;
};
constexpr TMessageText kErrorTexts[] = {
    {JMSG_NOMESSAGE, "Bogus message code ?"},
    {JERR_ARITH_NOTIMPL, "Sorry, there are legal restrictions on arithmetic coding"},
    {JERR_BAD_ALIGN_TYPE, "ALIGN_TYPE is wrong, please fix"},
    {JERR_BAD_ALLOC_CHUNK, "MAX_ALLOC_CHUNK is wrong, please fix"},
    {JERR_BAD_BUFFER_MODE, "Bogus buffer control mode"},
    {JERR_BAD_COMPONENT_ID, "Invalid component ID ? in SOS"},
    {JERR_BAD_DCT_COEF, "DCT coefficient out of range"},
    {JERR_BAD_DCTSIZE, "IDCT output block size ? not supported"},
    {JERR_BAD_HUFF_TABLE, "Bogus Huffman table definition"},
    {JERR_BAD_IN_COLORSPACE, "Bogus input colorspace"},
    {JERR_BAD_J_COLORSPACE, "Bogus JPEG colorspace"},
    {JERR_BAD_LENGTH, "Bogus marker length"},
    {JERR_BAD_LIB_VERSION, "Wrong JPEG library version: library is ?, caller expects ?"},
    {JERR_BAD_MCU_SIZE, "Sampling factors too large for interleaved scan"},
    {JERR_BAD_POOL_ID, "Invalid memory pool code ?"},
    {JERR_BAD_PRECISION, "Unsupported JPEG data precision ?"},
    {JERR_BAD_PROGRESSION, "Invalid progressive parameters Ss=? Se=? Ah=? Al=?"},
    {JERR_BAD_PROG_SCRIPT, "Invalid progressive parameters at scan script entry ?"},
    {JERR_BAD_SAMPLING, "Bogus sampling factors"},
    {JERR_BAD_SCAN_SCRIPT, "Invalid scan script at entry ?"},
    {JERR_BAD_STATE, "Improper call to JPEG library in state ?"},
    {JERR_BAD_STRUCT_SIZE, "JPEG parameter struct mismatch: library thinks size is ?, caller expects ?"},
    {JERR_BAD_VIRTUAL_ACCESS, "Bogus virtual array access"},
    {JERR_BUFFER_SIZE, "Buffer passed to JPEG library is too small"},
    {JERR_CANT_SUSPEND, "Suspension not allowed here"},
    {JERR_CCIR601_NOTIMPL, "CCIR601 sampling not implemented yet"},
    {JERR_COMPONENT_COUNT, "Too many color components: ?, max ?"},
    {JERR_CONVERSION_NOTIMPL, "Unsupported color conversion request"},
    {JERR_DAC_INDEX, "Bogus DAC index ?"},
    {JERR_DAC_VALUE, "Bogus DAC value 0x?"},
    {JERR_DHT_INDEX, "Bogus DHT index ?"},
    {JERR_DQT_INDEX, "Bogus DQT index ?"},
    {JERR_EMPTY_IMAGE, "Empty JPEG image (DNL not supported)"},
    {JERR_EMS_READ, "Read from EMS failed"},
    {JERR_EMS_WRITE, "Write to EMS failed"},
    {JERR_EOI_EXPECTED, "Didn't expect more than one scan"},
    {JERR_FILE_READ, "Input file read error"},
    {JERR_FILE_WRITE, "Output file write error --- out of disk space?"},
    {JERR_FRACT_SAMPLE_NOTIMPL, "Fractional sampling not implemented yet"},
    {JERR_HUFF_CLEN_OVERFLOW, "Huffman code size table overflow"},
    {JERR_HUFF_MISSING_CODE, "Missing Huffman code table entry"},
    {JERR_IMAGE_TOO_BIG, "Maximum supported image dimension is ? pixels"},
    {JERR_INPUT_EMPTY, "Empty input file"},
    {JERR_INPUT_EOF, "Premature end of input file"},
    {JERR_MISMATCHED_QUANT_TABLE, "Cannot transcode due to multiple use of quantization table ?"},
    {JERR_MISSING_DATA, "Scan script does not transmit all data"},
    {JERR_MODE_CHANGE, "Invalid color quantization mode change"},
    {JERR_NOTIMPL, "Not implemented yet"},
    {JERR_NOT_COMPILED, "Requested feature was omitted at compile time"},
    {JERR_NO_BACKING_STORE, "Backing store not supported"},
    {JERR_NO_HUFF_TABLE, "Huffman table was not defined"},
    {JERR_NO_IMAGE, "JPEG datastream contains no image"},
    {JERR_NO_QUANT_TABLE, "Quantization table was not defined"},
    {JERR_NO_SOI, "Not a JPEG file: starts with ?"},
    {JERR_OUT_OF_MEMORY, "Insufficient memory (case ?)"},
    {JERR_QUANT_COMPONENTS, "Cannot quantize more than ? color components"},
    {JERR_QUANT_FEW_COLORS, "Cannot quantize to fewer than ? colors"},
    {JERR_QUANT_MANY_COLORS, "Cannot quantize to more than ? colors"},
    {JERR_SOF_DUPLICATE, "Invalid JPEG file structure: two SOF markers"},
    {JERR_SOF_NO_SOS, "Invalid JPEG file structure: missing SOS marker"},
    {JERR_SOF_UNSUPPORTED, "Unsupported JPEG process: SOF type ?"},
    {JERR_SOI_DUPLICATE, "Invalid JPEG file structure: two SOI markers"},
    {JERR_SOS_NO_SOF, "Invalid JPEG file structure: SOS before SOF"},
    {JERR_TFILE_CREATE, "Failed to create temporary file ?"},
    {JERR_TFILE_READ, "Read failed on temporary file"},
    {JERR_TFILE_SEEK, "Seek failed on temporary file"},
    {JERR_TFILE_WRITE, "Write failed on temporary file --- out of disk space?"},
    {JERR_TOO_LITTLE_DATA, "Application transferred too few scanlines"},
    {JERR_UNKNOWN_MARKER, "Unsupported marker type ?"},
    {JERR_VIRTUAL_BUG, "Virtual array controller messed up"},
    {JERR_WIDTH_OVERFLOW, "Image too wide for this implementation"},
    {JERR_XMS_READ, "Read from XMS failed"},
    {JERR_XMS_WRITE, "Write to XMS failed"},
    {JMSG_COPYRIGHT, ""},
    {JMSG_VERSION, ""},
};

// A printf-style template with every conversion written as '?'.
std::string QuestionMarksForArguments(const char* format) {
  std::string text;
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') {
      text += *p;
      continue;
    }
    if (p[1] == '%') {
      text += '%';
      ++p;
      continue;
    }
    ++p;
    while (*p != 0 && std::strchr("-+ #0123456789.lhzjt", *p) != nullptr) ++p;
    if (*p == 0) break;
    text += '?';
  }
  return text;
}

// ---------------------------------------------------------------------------
// Error manager

// The library's error fields followed by the glue's: the abort byte to set,
// the jump back into the glue and the last warning seen.
struct TJpegErrorMgr : jpeg_error_mgr {
  uint8_t* abort = nullptr;
  std::jmp_buf jump;
  int lastWarningCode = 0;
  // A warning said that image data was missing or damaged.
  bool dataLost = false;
  // Every row has been delivered; only the tail of the file is still read.
  bool rowsComplete = false;
};

TJpegErrorMgr& ErrorMgrOf(j_common_ptr cinfo) { return *static_cast<TJpegErrorMgr*>(cinfo->err); }

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  TJpegErrorMgr& err = ErrorMgrOf(cinfo);
  if (err.abort != nullptr) *err.abort = 1;
  // Back into the glue: the library must never continue after an error, and
  // no C++ exception may unwind its frames.
  std::longjmp(err.jump, 1);
}

// Whether a warning means that the rows delivered are not the file's picture.
// Header oddities that leave every pixel as it is do not; a warning this list
// does not know does.
bool WarningMeansDataLost(j_common_ptr cinfo, int code, bool rowsComplete) {
  if (!cinfo->is_decompressor) return false;
  const auto* info = reinterpret_cast<j_decompress_ptr>(cinfo);
  switch (code) {
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
      return false;
    case JWRN_EXTRANEOUS_DATA:
      // Before the first scan these are junk bytes between header segments;
      // after one they are entropy data the decoder did not take, so it lost
      // its way in the scan.
      return info->input_scan_number > 0;
    case JWRN_JPEG_EOF:
      // The Huffman decoder reads ahead and reports bits it needed but did
      // not get by a warning of its own, so an end met there may only be a
      // missing EOI; scans that never came are caught after the rows. The
      // arithmetic decoder takes the end of the data as zeros: an end met
      // while rows are still decoded may have cost data.
      return info->arith_code && !rowsComplete;
    default:
      return true;
  }
}

void EmitMessage(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  TJpegErrorMgr& err = ErrorMgrOf(cinfo);
  ++err.num_warnings;
  err.lastWarningCode = err.msg_code;
  if (WarningMeansDataLost(cinfo, err.msg_code, err.rowsComplete)) err.dataLost = true;
}

void OutputMessage(j_common_ptr) {}

void FormatMessage(j_common_ptr, char* buffer) {
  if (buffer != nullptr) buffer[0] = 0;
}

void ResetErrorMgr(j_common_ptr cinfo) {
  TJpegErrorMgr& err = ErrorMgrOf(cinfo);
  err.num_warnings = 0;
  err.msg_code = 0;
  err.lastWarningCode = 0;
  err.dataLost = false;
  err.rowsComplete = false;
}

void InitErrorMgr(TJpegErrorMgr& err, uint8_t* abort) {
  jpeg_std_error(&err);
  err.error_exit = ErrorExit;
  err.emit_message = EmitMessage;
  err.output_message = OutputMessage;
  err.format_message = FormatMessage;
  err.reset_error_mgr = ResetErrorMgr;
  err.trace_level = 0;
  err.num_warnings = 0;
  err.msg_code = 0;
  err.abort = abort;
  err.lastWarningCode = 0;
  err.dataLost = false;
  err.rowsComplete = false;
}

// Runs one library call; false when the library took its error exit. The
// body must hold no object with a destructor: the error exit jumps straight
// back here.
template <class Body>
[[gnu::noinline]] bool JpegCall(TJpegErrorMgr& err, Body&& body) {
  if (setjmp(err.jump) != 0) return false;
  body();
  return true;
}

// The library's progress hook, called between the input steps of every scan:
// it refuses files with an absurd number of scans while they are absorbed,
// and notes which components some scan has carried (a file that ends before
// a later scan leaves the other components empty without a word).
struct TScanMonitor : jpeg_progress_mgr {
  uint32_t componentsScanned = 0;
};

void ScanMonitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* decompressor = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompressor->input_scan_number > JpegMaxScans) ERREXIT(cinfo, JERR_NOTIMPL);
  auto* monitor = static_cast<TScanMonitor*>(cinfo->progress);
  const int inScan = std::min(decompressor->comps_in_scan, MAX_COMPS_IN_SCAN);
  for (int i = 0; i < inScan; ++i) {
    const jpeg_component_info* component = decompressor->cur_comp_info[i];
    if (component != nullptr && component->component_index >= 0 && component->component_index < 32)
      monitor->componentsScanned |= uint32_t(1) << component->component_index;
  }
}

// ---------------------------------------------------------------------------
// Stream managers

struct TJpegSource : jpeg_source_mgr {
  TStream* stream = nullptr;
  bool startOfFile = true;
  uint8_t* abort = nullptr;
  std::array<uint8_t, kStreamBufferSize> buffer{};
};

struct TJpegDest : jpeg_destination_mgr {
  TStream* stream = nullptr;
  uint8_t* abort = nullptr;
  std::array<uint8_t, kStreamBufferSize> buffer{};
};

TJpegSource& SourceOf(j_decompress_ptr cinfo) { return *static_cast<TJpegSource*>(cinfo->src); }
TJpegDest& DestOf(j_compress_ptr cinfo) { return *static_cast<TJpegDest*>(cinfo->dest); }

// Stream reads and writes never let an exception into the library: a
// failing stream counts as one that has no more bytes / takes no more.
int64_t ReadQuietly(TStream& stream, void* buffer, int64_t count) {
  try {
    return stream.Read(buffer, count);
  } catch (...) {
    return 0;
  }
}

int64_t WriteQuietly(TStream& stream, const void* buffer, int64_t count) {
  try {
    return stream.Write(buffer, count);
  } catch (...) {
    return 0;
  }
}

void InitSource(j_decompress_ptr cinfo) { SourceOf(cinfo).startOfFile = true; }

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  TJpegSource& src = SourceOf(cinfo);
  int64_t n = ReadQuietly(*src.stream, src.buffer.data(), kStreamBufferSize);
  if (n <= 0) {
    if (src.startOfFile) {
      if (src.abort != nullptr) *src.abort = 1;  // an empty stream
    } else {
      WARNMS(cinfo, JWRN_JPEG_EOF);
    }
    // A fake EOI lets the library finish the image from what it has.
    src.buffer[0] = 0xFF;
    src.buffer[1] = JPEG_EOI;
    n = 2;
  }
  src.next_input_byte = src.buffer.data();
  src.bytes_in_buffer = size_t(n);
  src.startOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  TJpegSource& src = SourceOf(cinfo);
  size_t n = size_t(count);
  while (n > src.bytes_in_buffer) {
    n -= src.bytes_in_buffer;
    FillInputBuffer(cinfo);
  }
  src.next_input_byte += n;
  src.bytes_in_buffer -= n;
}

void TermSource(j_decompress_ptr) {}

void InitDestination(j_compress_ptr cinfo) {
  TJpegDest& dest = DestOf(cinfo);
  dest.next_output_byte = dest.buffer.data();
  dest.free_in_buffer = dest.buffer.size();
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  TJpegDest& dest = DestOf(cinfo);
  const int64_t written = WriteQuietly(*dest.stream, dest.buffer.data(), kStreamBufferSize);
  if (written < kStreamBufferSize && dest.abort != nullptr) *dest.abort = 1;
  dest.next_output_byte = dest.buffer.data();
  dest.free_in_buffer = dest.buffer.size();
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  TJpegDest& dest = DestOf(cinfo);
  const int64_t filled = int64_t(dest.buffer.size() - dest.free_in_buffer);
  if (filled <= 0) return;
  const int64_t written = WriteQuietly(*dest.stream, dest.buffer.data(), filled);
  if (written < filled && dest.abort != nullptr) *dest.abort = 1;
}

// ---------------------------------------------------------------------------
// RAII around the library objects

class TDecompressor {
 public:
  explicit TDecompressor(uint8_t* abort) {
    InitErrorMgr(err_, abort);
    info_.err = &err_;
    monitor_.progress_monitor = ScanMonitor;
    created_ = JpegCall(err_, [&] { jpeg_create_decompress(&info_); });
    if (created_) {
      info_.progress = &monitor_;
      info_.mem->max_memory_to_use = JpegMaxMemory;
    }
  }
  ~TDecompressor() {
    if (created_) jpeg_destroy_decompress(&info_);
    JpegFreeStreamSource(&info_);
  }
  TDecompressor(const TDecompressor&) = delete;
  TDecompressor& operator=(const TDecompressor&) = delete;

  bool Created() const { return created_; }
  jpeg_decompress_struct& Info() { return info_; }
  TJpegErrorMgr& Err() { return err_; }
  // Every component of the frame has been in a scan.
  bool AllComponentsScanned() const {
    const int count = std::clamp(info_.num_components, 0, 31);
    const uint32_t all = (uint32_t(1) << count) - 1;
    return (monitor_.componentsScanned & all) == all;
  }

 private:
  TJpegErrorMgr err_;
  TScanMonitor monitor_{};
  jpeg_decompress_struct info_{};
  bool created_ = false;
};

class TCompressor {
 public:
  explicit TCompressor(uint8_t* abort) {
    InitErrorMgr(err_, abort);
    info_.err = &err_;
    created_ = JpegCall(err_, [&] { jpeg_create_compress(&info_); });
  }
  ~TCompressor() {
    if (created_) jpeg_destroy_compress(&info_);
    JpegFreeStreamDest(&info_);
  }
  TCompressor(const TCompressor&) = delete;
  TCompressor& operator=(const TCompressor&) = delete;

  bool Created() const { return created_; }
  jpeg_compress_struct& Info() { return info_; }
  TJpegErrorMgr& Err() { return err_; }

 private:
  TJpegErrorMgr err_;
  jpeg_compress_struct info_{};
  bool created_ = false;
};

void ReportRowProgress(const TCodecProgress& progress) {
  if (progress.Callback) progress.Callback(progress.Sender, int(progress.RowCounter * progress.PerRowFactor));
}

J_DCT_METHOD DctMethodOf(uint8_t value, J_DCT_METHOD fallback) {
  switch (value) {
    case 0:
      return JDCT_ISLOW;
    case 1:
      return JDCT_IFAST;
    case 2:
      return JDCT_FLOAT;
    default:
      return fallback;
  }
}

// ---------------------------------------------------------------------------
// ICC chunks

class TIccChunks {
 public:
  // An APP2 payload; other APP2 segments are ignored.
  void Add(const uint8_t* data, size_t length) {
    static constexpr char kTag[] = "ICC_PROFILE";  // with its zero byte: 12 bytes
    constexpr size_t kHeader = sizeof(kTag) + 2;   // tag, sequence number, count
    if (data == nullptr || length < kHeader || std::memcmp(data, kTag, sizeof(kTag)) != 0) return;
    const int sequence = data[sizeof(kTag)];
    const size_t index = sequence == 0 ? 255 : size_t(sequence - 1);
    if (chunks_.size() <= index) {
      chunks_.resize(index + 1);
      present_.resize(index + 1, false);
    }
    chunks_[index].assign(data + kHeader, data + length);
    if (!present_[index]) ++found_;
    present_[index] = true;
    announced_ = data[sizeof(kTag) + 1];
  }
  // Holds as many chunks (a repeated sequence number counted once) as the
  // last chunk said the profile has.
  bool Complete() const { return announced_ > 0 && found_ >= announced_; }
  // Joins the chunks in index order into the params' profile, when any bytes
  // were found.
  void StoreInto(TIOParamsVals& params) const {
    std::vector<uint8_t> profile;
    for (const auto& chunk : chunks_) profile.insert(profile.end(), chunk.begin(), chunk.end());
    if (!profile.empty()) params.GetIccProfile().LoadFromBuffer(profile.data(), int64_t(profile.size()));
  }

 private:
  std::vector<std::vector<uint8_t>> chunks_;
  std::vector<bool> present_;
  size_t found_ = 0;
  size_t announced_ = 0;
};

// Byte-wise reading with a small buffer, for the marker walks.
class TByteReader {
 public:
  explicit TByteReader(TStream& stream) : stream_(stream) {}
  bool Next(uint8_t& byte) {
    if (pos_ == len_ && !Refill()) return false;
    byte = buffer_[pos_++];
    ++consumed_;
    return true;
  }
  // Reads exactly n bytes; false (with what was read consumed) at the end.
  bool ReadInto(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (!Next(out[i])) return false;
    return true;
  }
  // Passes over n bytes, or up to the end of the stream.
  void Skip(int64_t n) {
    if (n <= 0) return;
    const int64_t inBuffer = std::min<int64_t>(n, len_ - pos_);
    pos_ += inBuffer;
    consumed_ += inBuffer;
    n -= inBuffer;
    if (n <= 0) return;
    const int64_t here = stream_.Position();
    const int64_t size = stream_.Size();
    const int64_t step = std::min<int64_t>(n, std::max<int64_t>(size - here, 0));
    stream_.Seek(here + step, soBeginning);
    consumed_ += step;
  }
  int64_t Consumed() const { return consumed_; }

 private:
  bool Refill() {
    const int64_t n = stream_.Read(buffer_.data(), int64_t(buffer_.size()));
    pos_ = 0;
    len_ = n > 0 ? n : 0;
    return len_ > 0;
  }
  TStream& stream_;
  std::array<uint8_t, 8192> buffer_{};
  int64_t pos_ = 0;
  int64_t len_ = 0;
  int64_t consumed_ = 0;
};

bool MarkerHasLength(uint8_t m) { return (m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xFE); }

// Bytes after a segment's big-endian length field; negative for a length of
// 0 or 1, which cannot even cover the field.
int64_t SegmentPayload(const uint8_t length[2]) { return int64_t((length[0] << 8) | length[1]) - 2; }

// ---------------------------------------------------------------------------
// Reader

struct TReadRequest {
  TStream& stream;
  TStream* tables;
  TImgBitmap& bitmap;
  TIOParamsVals& params;
  TCodecProgress& progress;
  bool previewOnly;
  bool storedSamples;
  bool readMetadata;
  bool decodeExifThumbnail;
  TJpegReadHooks hooks;
};

// How a decoded row reaches the bitmap.
enum class TRowRoute { straight, cmykToBgr, swapRedBlue };

void SetColourSpaceParams(jpeg_decompress_struct& info, TIOParamsVals& params, bool storedSamples) {
  params.BitsPerSample = 8;
  switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      params.JpegColorSpace = 1;
      info.out_color_space = JCS_EXT_BGR;
      params.SamplesPerPixel = 1;
      break;
    case JCS_RGB:
      params.JpegColorSpace = 0;
      info.out_color_space = JCS_EXT_BGR;
      params.SamplesPerPixel = 3;
      break;
    case JCS_YCbCr:
      params.JpegColorSpace = 2;
      info.out_color_space = JCS_EXT_BGR;
      params.SamplesPerPixel = 3;
      break;
    case JCS_CMYK:
      params.JpegColorSpace = 3;
      info.out_color_space = JCS_CMYK;
      params.SamplesPerPixel = 4;
      break;
    case JCS_YCCK:
      params.JpegColorSpace = 4;
      info.out_color_space = JCS_CMYK;
      params.SamplesPerPixel = 4;
      break;
    default:
      break;
  }
  // The file's own three-component samples, without conversion.
  if (storedSamples && info.num_components == 3 &&
      (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB))
    info.out_color_space = info.jpeg_color_space;
  info.dct_method = DctMethodOf(params.JpegDctMethod, info.dct_method);
}

void SetResolutionParams(const jpeg_decompress_struct& info, TIOParamsVals& params) {
  switch (info.density_unit) {
    case 0:
    case 1:
      params.SetDotsPerInchX(info.X_density);
      params.SetDotsPerInchY(info.Y_density);
      break;
    case 2:
      params.SetDotsPerInchX(int(info.X_density * 2.54));
      params.SetDotsPerInchY(int(info.Y_density * 2.54));
      break;
    default:
      break;
  }
}

// Denominator by JpegScale; 0 picks the smallest DCT scale that still covers
// the wanted size (ImageWidth x ImageHeight); -1 for an unknown setting.
int ScaleDenominator(const TIOParamsVals& params, int64_t fullWidth, int64_t fullHeight) {
  switch (params.JpegScale) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 8;
    case 0: {
      if (params.ImageWidth <= 0 || params.ImageHeight <= 0) return 1;
      for (int n = 3; n >= 0; --n) {
        const int64_t d = int64_t(1) << n;
        if (fullWidth / d >= params.ImageWidth && fullHeight / d >= params.ImageHeight) return int(d);
      }
      return 1;
    }
    default:
      return -1;
  }
}

void CopyMarkers(jpeg_decompress_struct& info, TIOParamsVals& params, TIccChunks& icc) {
  params.JpegMarkers.Clear();
  bool first = true;
  for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
    const bool skip = first && m->marker == kMarkerApp0;
    first = false;
    const size_t length = std::min<size_t>(m->data_length, 0xFFFF);
    if (m->marker == kMarkerApp2) icc.Add(m->data, length);
    if (skip) continue;
    params.JpegMarkers.AddMarker(uint8_t(m->marker), m->data, uint16_t(length));
  }
}

// The warning code a read reports when it dropped metadata it could not
// use: one past the library's own codes.
constexpr int kMetadataDroppedWarning = JMSG_LASTMSGCODE + 1;

// A resolution from the EXIF block as whole dots per inch; a value no
// screen or printer has (none, negative, beyond a million) leaves the DPI.
bool DotsPerInchOf(double resolution, double factor, int& dpi) {
  const double value = resolution * factor;
  if (!std::isfinite(value) || value < 1 || value > 1e6) return false;
  dpi = int(value);
  return true;
}

void ApplyExif(TReadRequest& r) {
  TIOParamsVals& params = r.params;
  const int exif = params.JpegMarkers.IndexOfType(kMarkerApp1);
  if (exif < 0) return;
  if (!LoadExifFromApp1(params.JpegMarkers.GetMarkerData(exif), params.JpegMarkers.GetMarkerLength(exif), params,
                        r.decodeExifThumbnail))
    return;
  if (params.DotsPerInchX == 1 && params.DotsPerInchY == 1) {
    const double factor = params.ExifResolutionUnit == 3 ? 2.54 : 1.0;
    int x = 0, y = 0;
    if (DotsPerInchOf(params.ExifXResolution, factor, x) && DotsPerInchOf(params.ExifYResolution, factor, y)) {
      params.SetDotsPerInchX(x);
      params.SetDotsPerInchY(y);
    }
  }
  if (params.JpegAutoOrient) ApplyExifOrientation(r.bitmap, params.ExifOrientation);
}

// The metadata rides along with the picture: a block too damaged to read
// is dropped, with a warning, and the picture stays as decoded.
void ApplyMetadata(TReadRequest& r) {
  TIOParamsVals& params = r.params;
  try {
    const int iptc = params.JpegMarkers.IndexOfType(kMarkerApp13);
    if (iptc >= 0)
      params.IptcInfo.LoadFromBuffer(params.JpegMarkers.GetMarkerData(iptc),
                                     params.JpegMarkers.GetMarkerLength(iptc));
    ApplyExif(r);
  } catch (const std::exception&) {
    params.IptcInfo.Clear();
    params.ClearExif();
    ++params.JpegWarningCount;
    params.JpegWarningCode = kMetadataDroppedWarning;
  }
}

// Reads the header (after the optional tables stream); false when the read
// must stop.
bool ReadHeader(TReadRequest& r, TDecompressor& d) {
  jpeg_decompress_struct& info = d.Info();
  uint8_t* abort = r.progress.Abort;
  if (r.tables != nullptr && r.tables != &r.stream) {
    JpegSetStreamSource(&info, r.tables, abort);
    if (!JpegCall(d.Err(), [&] { jpeg_read_header(&info, FALSE); })) return false;
  }
  JpegSetStreamSource(&info, &r.stream, abort);
  if (r.progress.Aborted()) return false;
  const bool saving = JpegCall(d.Err(), [&] {
    jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&info, JPEG_APP0 + m, 0xFFFF);
  });
  if (!saving) return false;
  int result = JPEG_SUSPENDED;
  if (!JpegCall(d.Err(), [&] { result = jpeg_read_header(&info, TRUE); })) return false;
  return result == JPEG_HEADER_OK && !r.progress.Aborted();
}

// Sets up scaling and starts the decompressor; false when the read must stop.
bool StartDecompress(TReadRequest& r, TDecompressor& d) {
  jpeg_decompress_struct& info = d.Info();
  TIOParamsVals& params = r.params;
  SetColourSpaceParams(info, params, r.storedSamples);
  SetResolutionParams(info, params);
  params.FreePalette();
  params.PaletteCount = 0;
  params.JpegProgressive = info.progressive_mode != 0;
  params.JpegOriginalWidth = int32_t(info.image_width);
  params.JpegOriginalHeight = int32_t(info.image_height);

  const int denominator = ScaleDenominator(params, info.image_width, info.image_height);
  if (denominator > 0) {
    info.scale_num = 1;
    info.scale_denom = unsigned(denominator);
  }
  params.JpegScaleUsed = int32_t(info.scale_denom);
  if (!JpegCall(d.Err(), [&] { jpeg_calc_output_dimensions(&info); })) return false;
  // The pixel budget holds for what would be allocated, before the library
  // starts allocating.
  const TImgPixelFormat budgetFormat = info.out_color_space == JCS_CMYK ? imgCMYK : imgBGR24;
  if (!ImageSizeAllowed(info.output_width, info.output_height, budgetFormat)) {
    r.progress.SetAborted();
    return false;
  }
  if (!JpegCall(d.Err(), [&] { jpeg_start_decompress(&info); })) return false;
  if (r.progress.Aborted()) return false;
  params.ImageWidth = int32_t(info.output_width);
  params.ImageHeight = int32_t(info.output_height);
  return true;
}

// Picks how rows reach the bitmap and allocates it; false (abort set) when
// the library's output does not fit any route.
bool PrepareBitmap(TReadRequest& r, jpeg_decompress_struct& info, TRowRoute& route) {
  const bool cmykOut = info.out_color_space == JCS_CMYK;
  const bool nativeCmyk = cmykOut && r.params.KeepNativeFormat;
  const int components = info.output_components;
  if (cmykOut && !nativeCmyk)
    route = TRowRoute::cmykToBgr;
  else if (info.out_color_space == JCS_RGB)
    route = TRowRoute::swapRedBlue;
  else
    route = TRowRoute::straight;
  const int expected = cmykOut ? 4 : 3;
  if (components != expected) {
    r.progress.SetAborted();  // a colour layout no bitmap format holds
    return false;
  }
  if (!r.bitmap.Allocate(int(info.output_width), int(info.output_height), nativeCmyk ? imgCMYK : imgBGR24)) {
    r.progress.SetAborted();
    return false;
  }
  return true;
}

// A progressive file whose scans stopped before every coefficient was
// complete (cut off between scans).
bool ProgressiveDataMissing(const jpeg_decompress_struct& info) {
  if (!info.progressive_mode || info.coef_bits == nullptr) return false;
  for (int c = 0; c < info.num_components; ++c)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (info.coef_bits[c][k] != 0) return true;
  return false;
}

void DecodeRows(TReadRequest& r, TDecompressor& d) {
  jpeg_decompress_struct& info = d.Info();
  TRowRoute route = TRowRoute::straight;
  if (!PrepareBitmap(r, info, route)) return;
  const int width = int(info.output_width);
  const unsigned height = info.output_height;
  std::vector<uint8_t> rowBuffer;
  if (route != TRowRoute::straight) rowBuffer.resize(size_t(width) * size_t(info.output_components));

  r.progress.PerRowFactor = 100.0 / double(height);
  r.progress.RowCounter = 0;
  unsigned rows = 0;
  while (info.output_scanline < height) {
    uint8_t* target = r.bitmap.GetScanline(int(info.output_scanline));
    JSAMPROW row = route == TRowRoute::straight ? target : rowBuffer.data();
    JDIMENSION got = 0;
    if (!JpegCall(d.Err(), [&] { got = jpeg_read_scanlines(&info, &row, 1); })) return;
    if (got == 0) break;
    if (route == TRowRoute::cmykToBgr) {
      ConvertRowColorSpace(rowBuffer.data(), rcsCMYK, target, rcsBGR, width, &r.params);
    } else if (route == TRowRoute::swapRedBlue) {
      ConvertRowColorSpace(rowBuffer.data(), rcsRGB, target, rcsBGR, width, &r.params);
    }
    rows += got;
    r.progress.RowCounter += int32_t(got);
    ReportRowProgress(r.progress);
    if (r.progress.Aborted()) break;
  }
  // All rows came out, but a file that ended early or carried damaged data
  // filled the gaps itself: that image is not the file's, so it is a failure
  // (the rows stay in the bitmap).
  if (rows < height || d.Err().dataLost || ProgressiveDataMissing(info) || !d.AllComponentsScanned())
    r.progress.SetAborted();
}

// The closing steps that run on every way out of a read: called at the end of
// a normal read (its exceptions reach the caller), or by the destructor when
// an exception is already on its way (then they cannot, and the read counts
// as failed).
class TReadCloser {
 public:
  TReadCloser(TReadRequest& r, TDecompressor& d) : r_(r), d_(d) {}
  ~TReadCloser() {
    if (closed_) return;
    try {
      Close();
    } catch (...) {
      r_.progress.SetAborted();
    }
  }
  TReadCloser(const TReadCloser&) = delete;
  TReadCloser& operator=(const TReadCloser&) = delete;

  void Close() {
    closed_ = true;
    jpeg_decompress_struct& info = d_.Info();
    TIccChunks icc;
    if (d_.Created()) CopyMarkers(info, r_.params, icc);
    if (r_.hooks.ReadIccProfile == nullptr) icc.StoreInto(r_.params);
    if (d_.Created() && !r_.progress.Aborted() && !r_.previewOnly && started) {
      d_.Err().abort = nullptr;
      d_.Err().rowsComplete = true;
      JpegCall(d_.Err(), [&] { jpeg_finish_decompress(&info); });
      // Scan data the decoder left unread before the end marker: it lost its
      // way in a damaged scan, so the rows are not the file's picture.
      if (d_.Err().dataLost) r_.progress.SetAborted();
    }
    if (d_.Err().num_warnings > 0) {
      r_.params.JpegWarningCount = int32_t(d_.Err().num_warnings);
      r_.params.JpegWarningCode = d_.Err().lastWarningCode;
    }
    if (r_.readMetadata) ApplyMetadata(r_);
  }

  bool started = false;

 private:
  TReadRequest& r_;
  TDecompressor& d_;
  bool closed_ = false;
};

// Header, start and rows; returns at the first failure.
void ReadBody(TReadRequest& r, TDecompressor& d, TReadCloser& closer) {
  if (!d.Created() || r.progress.Aborted()) return;
  if (!ReadHeader(r, d)) return;
  if (!StartDecompress(r, d)) return;
  closer.started = true;
  if (r.previewOnly) return;
  DecodeRows(r, d);
}

void ReadCore(TReadRequest& r) {
  TIOParamsVals& params = r.params;
  params.JpegWarningCount = 0;
  params.JpegWarningCode = 0;
  const int64_t start = JpegStartOffset(r.stream);
  if (start < 0) {
    r.progress.SetAborted();
    return;
  }
  r.stream.Seek(start, soBeginning);
  if (r.hooks.ReadIccProfile != nullptr) r.hooks.ReadIccProfile(r.stream, params);

  TDecompressor d(r.progress.Abort);
  TReadCloser closer(r, d);
  ReadBody(r, d, closer);
  closer.Close();
}

// Delivers the EXIF thumbnail instead of the image when there is one; true
// when it did. The params then describe the main image.
bool ReadExifThumbnail(TReadRequest& r) {
  TIOParamsVals& params = r.params;
  TImgBitmap& thumbnail = params.GetExifThumbnail();
  thumbnail.FreeImage(true);
  const int64_t position = r.stream.Position();
  const int32_t wantedWidth = params.ImageWidth;
  const int32_t wantedHeight = params.ImageHeight;
  params.JpegUseExifThumbnail = false;
  TReadRequest preview{r.stream, r.tables, r.bitmap, params, r.progress, true, r.storedSamples, true, true, r.hooks};
  try {
    ReadCore(preview);
  } catch (...) {
    params.JpegUseExifThumbnail = true;
    throw;
  }
  params.JpegUseExifThumbnail = true;
  if (params.ExifThumbnail && !params.ExifThumbnail->IsEmpty()) {
    r.bitmap.Assign(static_cast<TImgBaseBitmap*>(params.ExifThumbnail.get()));
    if (r.hooks.RewindAfterExifThumbnail) r.stream.Seek(position, soBeginning);
    return true;
  }
  // The full read starts where the caller's stream was and scales for the
  // caller's wanted size, not for the size the preview pass reported.
  r.stream.Seek(position, soBeginning);
  params.ImageWidth = wantedWidth;
  params.ImageHeight = wantedHeight;
  return false;
}

// ---------------------------------------------------------------------------
// Writer

[[noreturn]] void RaiseLibraryError(TJpegErrorMgr& err) {
  const int code = err.msg_code;
  if (err.abort != nullptr) *err.abort = 1;
  throw EImgJpegException(JpegMessageText(code));
}

struct TWriteSetup {
  J_COLOR_SPACE inSpace = JCS_EXT_BGR;
  int inComponents = 3;
  J_COLOR_SPACE jpegSpace = JCS_RGB;
};

TWriteSetup WriteSetupOf(uint8_t jpegColorSpace) {
  TWriteSetup s;
  switch (jpegColorSpace) {
    case 1:
      s.jpegSpace = JCS_GRAYSCALE;
      break;
    case 2:
      s.jpegSpace = JCS_YCbCr;
      break;
    case 3:
      s.inSpace = JCS_CMYK;
      s.inComponents = 4;
      s.jpegSpace = JCS_CMYK;
      break;
    case 4:
      s.inSpace = JCS_CMYK;
      s.inComponents = 4;
      s.jpegSpace = JCS_YCCK;
      break;
    default:
      s.jpegSpace = JCS_RGB;
      break;
  }
  return s;
}

uint16_t DensityOf(int dpi, int fallback) { return uint16_t((dpi == 0 ? fallback : dpi) & 0xFFFF); }

void ConfigureCompressor(jpeg_compress_struct& info, const TIOParamsVals& params, const TWriteSetup& setup) {
  info.density_unit = 1;
  info.X_density = DensityOf(params.DotsPerInchX, DefaultDpiX);
  info.Y_density = DensityOf(params.DotsPerInchY, DefaultDpiY);
  info.dct_method = DctMethodOf(params.JpegDctMethod, info.dct_method);
  info.optimize_coding = params.JpegOptimalHuffman ? TRUE : FALSE;
  info.smoothing_factor = std::clamp(params.JpegSmoothing, 0, 100);
  (void)setup;
}

void WriteMarkers(jpeg_compress_struct& info, const TImgMarkerList& markers) {
  for (int i = 0; i < markers.GetCount(); ++i) {
    const uint8_t type = markers.GetMarkerType(i);
    if (type == kMarkerApp14) continue;  // the library writes its own Adobe marker
    jpeg_write_marker(&info, type, markers.GetMarkerData(i), unsigned(markers.GetMarkerLength(i)));
  }
}

void WriteCore(TStream& stream, TImgBitmap& source, TIOParamsVals& params, TCodecProgress& progress) {
  TCompressor c(progress.Abort);
  jpeg_compress_struct& info = c.Info();
  if (!c.Created()) RaiseLibraryError(c.Err());
  JpegSetStreamDest(&info, &stream, progress.Abort);
  if (progress.Aborted()) return;

  const TWriteSetup setup = WriteSetupOf(params.JpegColorSpace);
  info.image_width = JDIMENSION(source.Width());
  info.image_height = JDIMENSION(source.Height());
  info.input_components = setup.inComponents;
  info.in_color_space = setup.inSpace;
  const int quality = params.JpegQuality;
  const bool progressive = params.JpegProgressive;
  bool ok = JpegCall(c.Err(), [&] {
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, setup.jpegSpace);
  });
  if (!ok) RaiseLibraryError(c.Err());
  ConfigureCompressor(info, params, setup);
  ok = JpegCall(c.Err(), [&] {
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
  });
  if (!ok) RaiseLibraryError(c.Err());
  if (!JpegCall(c.Err(), [&] { WriteMarkers(info, params.JpegMarkers); })) RaiseLibraryError(c.Err());

  const int width = source.Width();
  const int height = source.Height();
  std::vector<uint8_t> rowBuffer;
  if (setup.inComponents == 4) rowBuffer.resize(size_t(width) * 4);
  progress.PerRowFactor = 100.0 / double(height);
  progress.RowCounter = 0;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = source.GetScanline(y);
    if (setup.inComponents == 4) {
      ConvertRowColorSpace(row, rcsBGR, rowBuffer.data(), rcsCMYK, width, &params);
      row = rowBuffer.data();
    }
    JSAMPROW rows[1] = {row};
    if (!JpegCall(c.Err(), [&] { jpeg_write_scanlines(&info, rows, 1); })) RaiseLibraryError(c.Err());
    ++progress.RowCounter;
    ReportRowProgress(progress);
    if (progress.Aborted()) break;
  }
  if (!progress.Aborted()) {
    if (!JpegCall(c.Err(), [&] { jpeg_finish_compress(&info); })) RaiseLibraryError(c.Err());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Public routines

std::string JpegMessageText(int code) {
  for (const TMessageText& entry : kErrorTexts)
    if (entry.code == code) return entry.text;
  static const jpeg_error_mgr library = [] {
    jpeg_error_mgr err{};
    jpeg_std_error(&err);
    return err;
  }();
  if (code < 0 || code > library.last_jpeg_message || library.jpeg_message_table[code] == nullptr)
    return "Corrupted";
  return QuestionMarksForArguments(library.jpeg_message_table[code]);
}

void JpegSetStreamSource(jpeg_decompress_struct* decompressor, TStream* stream, uint8_t* abort) {
  if (decompressor->src == nullptr) {
    auto source = std::make_unique<TJpegSource>();
    source->init_source = InitSource;
    source->fill_input_buffer = FillInputBuffer;
    source->skip_input_data = SkipInputData;
    source->resync_to_restart = jpeg_resync_to_restart;
    source->term_source = TermSource;
    decompressor->src = source.release();
  }
  TJpegSource& src = SourceOf(decompressor);
  src.stream = stream;
  src.abort = abort;
  src.next_input_byte = nullptr;
  src.bytes_in_buffer = 0;
}

void JpegFreeStreamSource(jpeg_decompress_struct* decompressor) {
  if (decompressor->src == nullptr) return;
  std::unique_ptr<TJpegSource> owned(static_cast<TJpegSource*>(decompressor->src));
  decompressor->src = nullptr;
}

void JpegSetStreamDest(jpeg_compress_struct* compressor, TStream* stream, uint8_t* abort) {
  if (compressor->dest == nullptr) {
    auto dest = std::make_unique<TJpegDest>();
    dest->init_destination = InitDestination;
    dest->empty_output_buffer = EmptyOutputBuffer;
    dest->term_destination = TermDestination;
    compressor->dest = dest.release();
  }
  TJpegDest& dest = DestOf(compressor);
  dest.stream = stream;
  dest.abort = abort;
}

void JpegFreeStreamDest(jpeg_compress_struct* compressor) {
  if (compressor->dest == nullptr) return;
  std::unique_ptr<TJpegDest> owned(static_cast<TJpegDest*>(compressor->dest));
  compressor->dest = nullptr;
}

void JpegRead(TStream& stream, TStream* tablesStream, TImgBitmap& bitmap, TIOParamsVals& params,
              TCodecProgress& progress, bool previewOnly, bool storedSamples, bool readMetadata) {
  JpegRead(stream, tablesStream, bitmap, params, progress, previewOnly, storedSamples, readMetadata,
           TJpegReadHooks{});
}

void JpegRead(TStream& stream, TStream* tablesStream, TImgBitmap& bitmap, TIOParamsVals& params,
              TCodecProgress& progress, bool previewOnly, bool storedSamples, bool readMetadata,
              const TJpegReadHooks& hooks) {
  TReadRequest request{stream,       tablesStream, bitmap, params, progress, previewOnly, storedSamples,
                       readMetadata, false,        hooks};
  if (params.JpegUseExifThumbnail && ReadExifThumbnail(request)) return;
  ReadCore(request);
}

void JpegWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  if (bitmap.Width() <= 0 || bitmap.Height() <= 0) {
    progress.SetAborted();
    return;
  }
  if (bitmap.PixelFormat() == imgBGR24) {
    WriteCore(stream, bitmap, params, progress);
    return;
  }
  // 1-bit images (and anything else handed in) are encoded from a 24-bit copy.
  TImgBitmap copy;
  copy.Assign(static_cast<TImgBaseBitmap*>(&bitmap));
  copy.SetPixelFormat(imgBGR24);
  if (copy.PixelFormat() != imgBGR24 || copy.Width() != bitmap.Width() || copy.Height() != bitmap.Height()) {
    progress.SetAborted();
    return;
  }
  WriteCore(stream, copy, params, progress);
}

int64_t JpegStreamLength(TStream& stream) {
  const int64_t position = stream.Position();
  int64_t length = 0;
  {
    TByteReader reader(stream);
    uint8_t byte = 0;
    while (reader.Next(byte)) {
      if (byte != 0xFF) continue;
      uint8_t marker = 0;
      if (!reader.Next(marker)) break;
      if (marker == 0xD9) break;
      if (!MarkerHasLength(marker)) continue;
      uint8_t len[2];
      if (!reader.ReadInto(len, 2)) break;
      const int64_t payload = SegmentPayload(len);
      if (payload < 0) break;  // a length that does not even cover itself
      reader.Skip(payload);
    }
    length = reader.Consumed();
  }
  stream.Seek(position, soBeginning);
  return length;
}

void JpegReadICCProfile(TStream& stream, TIOParamsVals& params, bool stopAtChunkCount) {
  const int64_t position = stream.Position();
  TIccChunks icc;
  {
    TByteReader reader(stream);
    std::vector<uint8_t> segment;
    uint8_t byte = 0;
    while (reader.Next(byte)) {
      if (byte != 0xFF) continue;
      uint8_t marker = 0;
      if (!reader.Next(marker)) break;
      // The profile sits in the header; a scan or the end ends the walk.
      if (marker == 0xD9 || marker == 0xDA) break;
      if (!MarkerHasLength(marker)) continue;
      uint8_t len[2];
      if (!reader.ReadInto(len, 2)) break;
      const int64_t payload = SegmentPayload(len);
      if (payload < 0) break;  // a length that does not even cover itself
      if (marker != kMarkerApp2) {
        reader.Skip(payload);
        continue;
      }
      if (payload <= 0) continue;
      segment.resize(size_t(payload));
      if (!reader.ReadInto(segment.data(), segment.size())) break;
      icc.Add(segment.data(), segment.size());
      if (stopAtChunkCount && icc.Complete()) break;
    }
  }
  icc.StoreInto(params);
  stream.Seek(position, soBeginning);
}

bool JpegLoadExifThumbnail(TIOParamsVals& params) { return LoadPendingExifThumbnail(params); }

// The I/O object asks for the IPTC and EXIF markers; the TIFF paths call
// JpegRead themselves without them.
TFormatCodec JpegCodec() {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    JpegRead(stream, nullptr, image, params, progress, args.PreviewOnly, false, true);
    args.ImageCount = 1;
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { JpegWrite(stream, image, params, progress); };
  procs.Test = [](TStream& stream) { return JpegStartOffset(stream) >= 0; };
  procs.Count = OneImageWhen(procs.Test);
  return {ioJPEG, procs};
}

}  // namespace img
