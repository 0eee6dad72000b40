// The image I/O object: construction, attachments, the file stream, the codec
// call protocol and the dispatch by extension, number and content. The
// per-format methods are in image_io_formats.cpp.
#include "imaging/io/image_io.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/text.h"
#include "imaging/io/async_io.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/source_procs.h"
#include "imaging/processing/processing.h"
#include "imaging/processing/image_ops.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"

namespace img {

// What one I/O object needs beyond its image and params: the workers that HandOff starts and
// WaitThreads waits for, and the video source behind the AVI methods.
struct TImageIOSources {
  TImgIOThreadList threads;
  std::unique_ptr<TVideoSource> video;  // made on the first open
};

// --- progress record -----------------------------------------------------------

bool TCodecProgress::ReportRow() const {
  // The callback gets a whole percentage: row 50 with a factor of 0.5 reports 25. A factor of 0
  // turns reports off. The abort state is read after the callback, so a handler that aborts stops
  // the codec at this same row.
  if (Callback && PerRowFactor != 0) Callback(Sender, int(std::trunc(RowCounter * PerRowFactor)));
  return !Aborted();
}

// --- file streams ----------------------------------------------------------------

EFOpenError::EFOpenError(const std::string& fileName)
    : std::runtime_error("Cannot open file \"" + fileName + "\"") {}

EFCreateError::EFCreateError(const std::string& fileName)
    : std::runtime_error("Cannot create file \"" + fileName + "\"") {}

// The exceptions carry the name as the caller gave it, not the mapped path. Every mode but
// fmOpenRead creates the file.
TImgFileStream::TImgFileStream(const std::string& fileName, TMode mode, bool mapName) {
  const std::string path = mapName ? plat::ToNativePath(fileName) : fileName;
  if (mode == fmOpenRead) {
    plat::OpenOptions options;
    options.access = plat::FileAccess::Read;
    options.share = plat::FileShare::Shared;
    fd_ = plat::OpenFile(path, options);
    if (fd_ < 0) throw EFOpenError(fileName);
  } else {
    fd_ = plat::CreateFile(path);
    if (fd_ < 0) throw EFCreateError(fileName);
  }
}

// Takes over the descriptor: the destructor closes it, so the caller must not.
TImgFileStream::TImgFileStream(int ownedDescriptor) : fd_(ownedDescriptor) {}

TImgFileStream::~TImgFileStream() {
  if (fd_ >= 0) plat::CloseFile(fd_);
}

int64_t TImgFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t got = plat::ReadFile(fd_, buffer, count);
  // An error looks like the end of the data: both give 0 bytes. Readers have to treat a short
  // count as the failure.
  return got < 0 ? 0 : got;
}

int64_t TImgFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t put = plat::WriteFile(fd_, buffer, count);
  // An error counts as nothing written, so a caller finds it by comparing the count with what it
  // asked for, as SaveToText does.
  return put < 0 ? 0 : put;
}

int64_t TImgFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const plat::SeekOrigin whence = origin == soBeginning ? plat::SeekOrigin::Begin
                                  : origin == soCurrent ? plat::SeekOrigin::Current
                                                        : plat::SeekOrigin::End;
  int64_t position = plat::SeekFile(fd_, offset, whence);
  // A refused seek goes back to the start of the file and returns 0 instead of an error, so the
  // returned position has to be compared with the wanted one where it matters.
  if (position < 0) position = plat::SeekFile(fd_, 0, plat::SeekOrigin::Begin);
  return position < 0 ? 0 : position;
}

int64_t TImgFileStream::Size() {
  const int64_t size = plat::FileSize(fd_);
  return size < 0 ? 0 : size;
}

bool TImgFileStream::Flush() { return plat::FlushFile(fd_); }

void TImgFileStream::SetSize(int64_t size) {
  if (size < 0) size = 0;
  // Read before the file is cut, to tell whether the position now lies past the new end. Left
  // there, the next write would leave a gap between the end and the new data.
  const int64_t position = Position();
  plat::TruncateFile(fd_, size);
  if (position > size) Seek(size, soBeginning);
}

// --- saving through a file beside the target --------------------------------------

namespace {

// "/a/b.jpg" gives "b.jpg", and a path that ends in a slash gives an empty name, which the
// TImgSaveFile constructor refuses.
std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Until Commit succeeds, temporary_ names the file being written and the destructor deletes it.
// That way every early return or exception in a save method cleans up without code of its own.
TImgSaveFile::TImgSaveFile(const std::string& fileName, bool mapName, bool inPlace) : fileName_(fileName) {
  target_ = mapName ? plat::ToNativePath(fileName) : fileName;
  const std::string base = BaseNameOf(target_);
  if (base.empty()) throw EFCreateError(fileName);
  if (inPlace) {
    stream_ = std::make_unique<TImgFileStream>(target_, TImgFileStream::fmCreate, false);
    temporary_ = target_;
    // An empty target_ marks the in-place mode for Commit, which then has nothing to rename. As
    // temporary_ is the target itself here, a save that is not committed deletes that file.
    target_.clear();
    return;
  }
  // 0666 before the umask: the finished file gets the permissions a plain
  // create would give it (thumbnails must stay readable by the web server).
  plat::UniqueFile file;
  // The file is made in the target's own folder, so that the later replacement stays within one
  // folder. For "/a/b.jpg" its name starts with ".b.jpg." and ends in ".part".
  if (!plat::CreateUniqueFile(plat::ParentFolder(target_), "." + base + ".", ".part", file, 100, 0666))
    throw EFCreateError(fileName);
  temporary_ = file.path;
  // Release hands the descriptor to the stream, which closes it from now on.
  stream_ = std::make_unique<TImgFileStream>(file.file.Release());
}

TImgSaveFile::~TImgSaveFile() {
  // Closed before the file is deleted.
  stream_.reset();
  if (!temporary_.empty()) plat::DeleteFile(temporary_);
}

// Works once: the stream is gone afterwards, so a second call returns false. After a false return
// temporary_ is still set and the destructor removes the file.
bool TImgSaveFile::Commit() {
  // No image format is empty, and a crash after the rename must not leave
  // the name pointing at data that never reached the disk.
  const bool complete = stream_ && stream_->Size() > 0 && stream_->Flush();
  // Closed whether or not the data is complete, and before the file takes the target's name.
  stream_.reset();
  if (!complete) return false;
  if (target_.empty()) {
    temporary_.clear();  // written in place: the caller moves it
    return true;
  }
  const bool moved = plat::ReplaceFile(temporary_, target_);
  // Forgetting the name keeps the destructor from deleting a file at the old path.
  if (moved) temporary_.clear();
  return moved;
}

// --- construction and attachments ---------------------------------------------------

TImageIO::TImageIO(void* /*owner*/)
    : ownImage_(std::make_unique<TImgBitmap>()), sources_(std::make_unique<TImageIOSources>()) {
  // image_ is the image that all methods work on; ownImage_ only holds ownership and is empty
  // while a caller's TImgBitmap is attached.
  image_ = ownImage_.get();
  params_ = std::make_unique<TIOParamsVals>(this);
}

// Waits for the workers first, because their operations hold a plain pointer to this object and
// use its params, image and video source. Only then may those be closed and freed.
TImageIO::~TImageIO() {
  WaitThreads(false);
  CloseAVIFile();
  sources_.reset();
  params_.reset();
}

void TImageIO::SetAttachedBitmap(TBitmap* bitmap) {
  // After SetAttachedImgBitmap there is no image of its own left, so one is made before a bitmap
  // can be attached to it.
  if (!ownsImage_ || !ownImage_) {
    ownImage_ = std::make_unique<TImgBitmap>();
    ownsImage_ = true;
  }
  if (bitmap == nullptr) {
    // The bitmap keeps its pixels; the object goes back to an image of its own.
    if (attachedBitmap_ != nullptr) ownImage_ = std::make_unique<TImgBitmap>();
    attachedBitmap_ = nullptr;
  } else {
    ownImage_->AttachTBitmap(bitmap, true);
    attachedBitmap_ = bitmap;
  }
  // Set again in every case, as ownImage_ may have been replaced above.
  image_ = ownImage_.get();
}

// The bitmap stays the caller's and must outlive its use here. The object's own image and its
// pixels are dropped. A null bitmap leaves the object without an image, which the load and save
// methods test for before they touch pixels.
void TImageIO::SetAttachedImgBitmap(TImgBitmap* bitmap) {
  attachedBitmap_ = nullptr;
  ownImage_.reset();
  ownsImage_ = false;
  image_ = bitmap;
}

TBitmap* TImageIO::GetBitmap() {
  // An image that currently lives in a class-library bitmap answers with that one; otherwise the
  // attached bitmap is returned, which may be null.
  if (image_ != nullptr && image_->Location() == imgTBitmap) return image_->GetVclBitmap();
  return attachedBitmap_;
}

void TImageIO::SetBWConversion(uint8_t value) {
  bwConversion_ = value;
  if (image_ != nullptr) image_->BWConversion = value;
}

bool TImageIO::GetNativePixelFormat() const { return params_ ? params_->KeepNativeFormat : false; }

void TImageIO::SetNativePixelFormat(bool value) {
  if (params_) params_->KeepNativeFormat = value;
}

// --- protocol steps ----------------------------------------------------------------------

bool TImageIO::CheckImage() { return image_ != nullptr; }

// The record points at this object's AbortFlag, so one flag serves both ways: a handler sets it to
// stop the codec, and the codec sets it to report failure. The record must not outlive the object.
TCodecProgress TImageIO::MakeProgress() {
  TCodecProgress progress;
  progress.Callback = OnProgress;
  progress.Sender = this;
  progress.Abort = &AbortFlag;
  return progress;
}

// Drops what the previous image left behind, so that a file without metadata or transparency does
// not inherit them. Needs an image, so CheckImage comes first.
void TImageIO::PrepareLoad() {
  params_->ClearMetadata();
  image_->RemoveAlphaChannel();
}

// The order matters: missing resolutions are filled in before AdjustDpi compares them,
// ResolutionChanged reports the values AdjustDpi has settled, and UpdateAttached comes last
// because it removes the alpha channel that AdjustDpi still rescales.
void TImageIO::FinishRead(const std::string& sourceFileName, int32_t formatId, bool adjustDpi) {
  DefaultDpiIfMissing();
  if (adjustDpi && AutoAdjustDPI) AdjustDpi();
  params_->SourceFileName = sourceFileName;
  params_->FormatId = formatId;
  ResolutionChanged(params_->DotsPerInchX, params_->DotsPerInchY);
  UpdateAttached();
}

void TImageIO::ConvertForWriter(TBeforeWrite rule) {
  if (rule != TBeforeWrite::to24Bit || image_->IsEmpty()) return;
  const TImgPixelFormat format = image_->PixelFormat();
  // 24-bit and 1-bit images pass unchanged; others, such as palette images, are converted in
  // place, so the object's image itself stays 24-bit after the save.
  if (format != imgBGR24 && format != imgBW1) image_->SetPixelFormat(imgBGR24);
}

// A format added at run time is written as its traits ask, as a built-in
// one is: converted only when its writer takes 24-bit images alone, and
// given its transparency when it keeps it.
TCodecWriteArgs TImageIO::PrepareRegistryWrite(const TFormatTraits& traits, TImgMask& mask) {
  // The mask is taken before the conversion, from the image as the caller left it. The returned
  // args point into the caller's mask, which has to live until the writer has returned.
  TCodecWriteArgs args;
  if (traits.WritesMask && !image_->IsEmpty() && image_->HasAlphaChannel()) {
    image_->GetAlphaChannel()->MaskFromBitmap(mask);
    args.Mask = &mask;
  }
  ConvertForWriter(traits.Writes24Bit ? TBeforeWrite::to24Bit : TBeforeWrite::keepFormat);
  return args;
}

void AlphaFromReaderMask(TImgBitmap& image, const TImgMask& mask) {
  if (image.IsEmpty()) return;
  TImgBitmap* alpha = image.GetAlphaChannel();
  if (alpha != nullptr) alpha->AlphaFromMask(&mask);
}

std::unique_ptr<TImgFileStream> TImageIO::OpenToRead(const std::string& fileName) const {
  return std::make_unique<TImgFileStream>(fileName, TImgFileStream::fmOpenRead, !NativeFileNames);
}

std::unique_ptr<TImgSaveFile> TImageIO::OpenToSave(const std::string& fileName) const {
  return std::make_unique<TImgSaveFile>(fileName, !NativeFileNames, SaveInPlace);
}

// A record alone does not mean that the format can be read: SyncGifRecord, for one, empties the
// GIF record's procedures while the coders are missing.
bool TImageIO::HasReader(int32_t formatId) const {
  const FormatRecord* record = FormatByType(formatId);
  return record != nullptr && bool(record->ReadProc);
}

bool TImageIO::HasWriter(int32_t formatId) const {
  const FormatRecord* record = FormatByType(formatId);
  return record != nullptr && bool(record->WriteProc);
}

// The caller clears AbortFlag first: the result is read from that flag, so one left set would make
// a good read count as failed. The reader's exceptions pass through.
bool TImageIO::CallReader(int32_t formatId, TStream& stream, TImgBitmap& target, TCodecReadArgs& args,
                          bool silent) {
  const FormatRecord* record = FormatByType(formatId);
  if (record == nullptr || !record->ReadProc) {
    AbortFlag = 1;
    return false;
  }
  TCodecProgress progress = MakeProgress();
  // Only the progress reports stop; the abort flag stays connected.
  if (silent) progress.Callback = nullptr;
  // A copy: a reader may change the registry while it runs.
  const TReadProc read = record->ReadProc;
  read(stream, target, *params_, progress, args);
  // A preview fills the params only, so there are no pixels for the mask to go with.
  if (args.Mask && !args.PreviewOnly) AlphaFromReaderMask(target, *args.Mask);
  args.Mask.reset();
  return AbortFlag == 0;
}

// Writes image_, so the caller has checked that there is one, and has cleared AbortFlag, from
// which the result is read.
bool TImageIO::CallWriter(int32_t formatId, TStream& stream, const TCodecWriteArgs& args) {
  const FormatRecord* record = FormatByType(formatId);
  if (record == nullptr || !record->WriteProc) {
    AbortFlag = 1;
    return false;
  }
  TCodecProgress progress = MakeProgress();
  const TWriteProc write = record->WriteProc;
  write(stream, *image_, *params_, progress, args);
  return AbortFlag == 0;
}

// True means that a worker has taken the operation and the caller must return at once. The
// operation is a public load or save call with its arguments, which starts again from its own
// first line on the worker. Format records are therefore looked up anew there instead of being
// carried across threads.
bool TImageIO::HandOff(int kind, std::function<void()> operation) {
  return HandOffToWorker(sources_->threads, AsyncMode, image_ != nullptr && !ownsImage_,
                         TImgIOThreadKind(kind), std::move(operation), AbortFlag);
}

// --- events, DPI --------------------------------------------------------------------------

void TImageIO::DoFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

void TImageIO::UpdateAttached() {
  // A class-library bitmap cannot keep an alpha channel.
  if (attachedBitmap_ == nullptr || image_ == nullptr) return;
  // A negative background skips the blending: the alpha channel is then dropped and the colours
  // stay as they are.
  if (AttachedBackground >= 0) FlattenAlpha(*image_, TColorToRGB(AttachedBackground));
  image_->RemoveAlphaChannel();
}

// Values of 0 and 1 count as missing. Each axis is judged alone, so 300 by 0 keeps its 300 and
// takes only the vertical default.
void TImageIO::DefaultDpiIfMissing() {
  if (params_->DotsPerInchX < 2) params_->SetDotsPerInchX(DefaultDpiX);
  if (params_->DotsPerInchY < 2) params_->SetDotsPerInchY(DefaultDpiY);
}

// Makes a copy with equal resolutions on both axes and the same printed size, and moves the params
// to it. Null means that nothing was resampled, for instance because the resolutions already agree
// or the image is empty.
std::unique_ptr<TImgBitmap> AdjustDpiOfBitmap(TImgBitmap& bitmap, TIOParamsVals& params, bool filtered) {
  const int dx = params.DotsPerInchX, dy = params.DotsPerInchY;
  if (dx == dy || dx <= 0 || dy <= 0 || bitmap.IsEmpty()) return nullptr;
  const int w = params.ImageWidth, h = params.ImageHeight;
  if (w <= 0 || h <= 0) return nullptr;
  int newWidth = w, newHeight = h;
  // The fields are written directly so that the EXIF resolutions keep theirs.
  if (h < w) {
    // A wide image changes its height: 800 by 400 pixels at 200 by 100 dpi becomes 400 / 100 * 200
    // = 800 rows at 200 dpi, still 4 inches high. Results below one row or beyond an int are
    // refused before the params change.
    const long double scaled = std::trunc((long double)h / dy * dx);
    if (scaled < 1 || scaled > INT32_MAX) return nullptr;
    newHeight = int(scaled);
    params.DotsPerInchY = dx;
  } else {
    // A tall or square image changes its width: 400 by 800 pixels at 200 by 100 dpi becomes 400 /
    // 200 * 100 = 200 columns at 100 dpi, still 2 inches wide.
    const long double scaled = std::trunc((long double)w / dx * dy);
    if (scaled < 1 || scaled > INT32_MAX) return nullptr;
    newWidth = int(scaled);
    params.DotsPerInchX = dy;
  }
  params.ImageWidth = newWidth;
  params.ImageHeight = newHeight;

  auto result = std::make_unique<TImgBitmap>();
  if (filtered) {
    // The filter is run on 24-bit pixels only, so the source bitmap itself is converted. AdjustDpi
    // replaces that image with the result anyway.
    if (bitmap.PixelFormat() != imgBGR24) bitmap.SetPixelFormat(imgBGR24);
    if (!result->Allocate(newWidth, newHeight, imgBGR24)) return nullptr;
    ResampleTo(bitmap, *result, rfFastLinear);
  } else {
    if (!result->Allocate(newWidth, newHeight, bitmap.PixelFormat())) return nullptr;
    // Nearest-neighbour scaling keeps the palette indices, which mean nothing without the same
    // palette in the result.
    if (bitmap.PixelFormat() == imgPal8)
      for (int i = 0; i < bitmap.GetPaletteLength(); ++i) {
        TRGB colour;
        bitmap.GetPaletteEntry(i, colour);
        result->SetPaletteEntry(i, colour);
      }
    StretchNearest(bitmap, *result);
  }
  if (bitmap.HasAlphaChannel()) {
    TImgBitmap* sourceAlpha = bitmap.GetAlphaChannel();
    TImgBitmap* resultAlpha = result->GetAlphaChannel();
    if (sourceAlpha != nullptr && resultAlpha != nullptr) {
      // Transparency is scaled without the filter in both modes, so no new in-between values
      // appear in it.
      StretchNearest(*sourceAlpha, *resultAlpha);
      resultAlpha->SetFull(false);
    }
  }
  return result;
}

void TImageIO::AdjustDpi() {
  if (image_ == nullptr || image_->IsEmpty()) return;
  // The image's true size, whatever the reader wrote into the params.
  std::unique_ptr<TImgBitmap> adjusted = AdjustDpiOfBitmap(*image_, *params_, FilteredAdjustDPI);
  // Without a result the image stays as it was.
  if (adjusted) image_->Assign(adjusted.get());
}

// --- acquisition hooks -------------------------------------------------------------------

void TImageIO::DoAcquireBitmap(TImgBitmap& bitmap, bool& handled) {
  if (OnAcquireBitmap) OnAcquireBitmap(this, bitmap, handled);
}

// params is set only when the handler has not dealt with the bitmap itself. It then points at this
// object's own record, which the object still owns and the caller must not free.
void TImageIO::AcquiredBitmap(TImgBitmap& bitmap, TIOParamsVals*& params) {
  if (image_ == nullptr) return;
  bool handled = false;
  DoAcquireBitmap(bitmap, handled);
  if (handled) return;
  params = params_.get();
  image_->Assign(&bitmap);
  if (AutoAdjustDPI) AdjustDpi();
  UpdateAttached();
}

// --- dispatch ------------------------------------------------------------------------------

void TImageIO::LoadFromFile(const std::string& fileName) {
  if (image_ == nullptr) return;
  if (fileName.empty()) {
    AbortFlag = 1;
    DoFinishWork();
    return;
  }
  // The address test comes before the extension, or an address ending in ".jpg" would be opened as
  // a local file.
  if (base::AsciiLowerCase(fileName.substr(0, 7)) == "http://") {
    LoadFromHttp(fileName);
    return;
  }
  // The extension keeps its dot here, as the comparison with ".avi" shows; the registry lookup
  // drops it.
  const std::string extension = LowerFileExt(fileName);
  // AVI frames come from a source, not from a codec: no record names them.
  if (extension == ".avi") {
    FirstAviFrame(fileName);
    return;
  }
  const FormatRecord* record = FormatOfFileExtension(extension);
  if (record != nullptr && record->Traits.OwnLoad) {
    LoadFileMethodOf(fileName, record->FormatId);
    return;
  }

  // Cleared before anything can fail, so a failed load does not leave the name and format of the
  // image before it.
  params_->SourceFileName.clear();
  params_->FormatId = 0;
  params_->ClearMetadata();
  if (record == nullptr || !record->ReadProc) {
    AbortFlag = 1;
    DoFinishWork();
    return;
  }
  if (HandOff(0, [this, fileName] { LoadFromFile(fileName); })) return;
  // Exceptions from the reader become an abort here, and a failed read is not adjusted for DPI.
  LoadRegistryFile(fileName, *record, ProxyUserAsksPreviewOnly(ProxyUser), true, false);
}

// With catchReaderErrors a reader's exception ends as AbortFlag 1, but a file that cannot be
// opened still throws. With adjustAlways the DPI step runs even after the reader has aborted.
void TImageIO::LoadRegistryFile(const std::string& fileName, const FormatRecord& record,
                                bool previewOnly, bool catchReaderErrors, bool adjustAlways) {
  // Copied out now, because the record might be gone by the time the reader returns.
  const int32_t formatId = record.FormatId;
  const TReadProc read = record.ReadProc;
  // Counts as failed until the file is open, so that a missing image or an exception from
  // OpenToRead leaves the flag set.
  AbortFlag = 1;
  // Declared before the file stream and therefore destroyed after it: the finish event comes once
  // the file is closed, on every way out.
  TFinishGuard finish(*this);
  if (!CheckImage()) return;
  const std::unique_ptr<TImgFileStream> opened = OpenToRead(fileName);
  TImgFileStream& stream = *opened;
  AbortFlag = 0;
  TCodecProgress progress = MakeProgress();
  // Entered only after the file has opened, so a name that could not be opened is not recorded as
  // the source.
  params_->SourceFileName = fileName;
  params_->FormatId = formatId;
  TCodecReadArgs args;
  args.PreviewOnly = previewOnly;
  if (catchReaderErrors) {
    try {
      read(stream, *image_, *params_, progress, args);
    } catch (...) {
      AbortFlag = 1;
    }
  } else {
    read(stream, *image_, *params_, progress, args);
  }
  if (args.Mask && !previewOnly) AlphaFromReaderMask(*image_, *args.Mask);
  DefaultDpiIfMissing();
  if ((AbortFlag == 0 || adjustAlways) && AutoAdjustDPI) AdjustDpi();
  ResolutionChanged(params_->DotsPerInchX, params_->DotsPerInchY);
  UpdateAttached();
}

void TImageIO::SaveToFile(const std::string& fileName) {
  if (fileName.empty()) return;
  const FormatRecord* record = FormatOfFileExtension(LowerFileExt(fileName));
  if (record != nullptr && record->Traits.OwnSave) {
    SaveFormatFile(fileName, record->FormatId);
    return;
  }
  if (record == nullptr || !record->WriteProc) {
    // Nothing to write with: no file is made.
    AbortFlag = 1;
    return;
  }
  if (HandOff(0, [this, fileName] { SaveToFile(fileName); })) return;
  const int32_t recordId = record->FormatId;
  const TWriteProc write = record->WriteProc;
  const TFormatTraits traits = record->Traits;
  AbortFlag = 1;
  TFinishGuard finish(*this);
  if (!CheckImage()) return;
  // Lives in this scope because args points at it until the writer has returned.
  TImgMask mask;
  // Done before the target is opened, so a failing conversion leaves no file.
  const TCodecWriteArgs args = PrepareRegistryWrite(traits, mask);
  const std::unique_ptr<TImgSaveFile> target = OpenToSave(fileName);
  TImgSaveFile& file = *target;
  AbortFlag = 0;
  TCodecProgress progress = MakeProgress();
  params_->SourceFileName = fileName;
  params_->FormatId = recordId;
  write(file.Stream(), *image_, *params_, progress, args);
  // Runs before the finish guard fires, so a handler already sees the outcome of the commit in
  // AbortFlag.
  CommitSave(file);
}

void TImageIO::CommitSave(TImgSaveFile& file) {
  if (AbortFlag != 0) return;  // the file beside the target goes with `file`
  // An empty output, a failed flush and a failed replacement all end here as an abort.
  if (!file.Commit()) AbortFlag = 1;
}

void TImageIO::LoadFileAsType(const std::string& fileName, int32_t formatId) {
  LoadFileAsType(fileName, formatId, false);
}

void TImageIO::LoadFileAsType(const std::string& fileName, int32_t formatId, bool previewOnly) {
  const FormatRecord* record = FormatByType(formatId);
  if (record != nullptr && record->Traits.OwnLoad) {
    LoadFileMethodOf(fileName, formatId);
    return;
  }
  params_->ClearMetadata();
  params_->SourceFileName.clear();
  params_->FormatId = 0;
  if (record == nullptr || !record->ReadProc) {
    AbortFlag = 1;
    DoFinishWork();
    return;
  }
  if (HandOff(5, [this, fileName, formatId] { LoadFileAsType(fileName, formatId); })) return;
  // In contrast to LoadFromFile, the reader's exceptions reach the caller, and DPI adjustment is
  // tried even after an abort.
  LoadRegistryFile(fileName, *record, previewOnly || ProxyUserAsksPreviewOnly(ProxyUser), false,
                   true);
}

// The content decides first, and the file name's extension only when the content is not
// recognised.
void TImageIO::LoadFromFileAuto(const std::string& fileName, bool previewOnly) {
  const int32_t formatId = DetectFileFormat(fileName, false);
  if (formatId == ioUnknown)
    LoadFromFile(fileName);
  else
    LoadFileAsType(fileName, formatId, previewOnly);
}

void TImageIO::LoadFromStream(TStream& stream) {
  // Detection may move the stream, and the load has to start where the caller left it, which need
  // not be 0.
  const int64_t position = stream.Position();
  const int32_t formatId = DetectStreamFormat(stream);
  stream.SetPosition(position);
  // WBMP has no content test; a number found here goes to the registry.
  if (formatId == ioWBMP || !LoadStreamMethodOf(stream, formatId)) LoadRegistryStream(stream, formatId);
}

void TImageIO::LoadStreamAsType(TStream& stream, int32_t formatId) {
  // A false answer means that no per-format method took the stream, so the registry branch reads
  // it.
  if (!LoadStreamMethodOf(stream, formatId)) LoadRegistryStream(stream, formatId);
}

void TImageIO::LoadRegistryStream(TStream& stream, int32_t formatId) {
  // The stream is captured by reference, so with a worker it must stay alive until that worker is
  // done.
  if (HandOff(6, [this, &stream, formatId] { LoadStreamAsType(stream, formatId); })) return;
  params_->ClearMetadata();
  params_->SourceFileName.clear();
  params_->FormatId = 0;
  // Made after the hand-off, so the finish event comes once, from the run that does the work.
  TFinishGuard finish(*this);
  const FormatRecord* record = FormatByType(formatId);
  if (record == nullptr || !record->ReadProc) {
    AbortFlag = 1;
    return;
  }
  // Has to come before CallReader, which judges the read by this flag.
  AbortFlag = 0;
  if (!CheckImage()) return;
  params_->FormatId = formatId;
  TCodecReadArgs args;
  CallReader(formatId, stream, *image_, args);
  DefaultDpiIfMissing();
  if (AutoAdjustDPI) AdjustDpi();
  ResolutionChanged(params_->DotsPerInchX, params_->DotsPerInchY);
  UpdateAttached();
}

void TImageIO::SaveStreamAsType(TStream& stream, int32_t formatId) {
  if (const FormatRecord* own = FormatByType(formatId); own != nullptr && own->Traits.OwnSave) {
    SaveFormatStream(stream, formatId);
    return;
  }
  if (HandOff(6, [this, &stream, formatId] { SaveStreamAsType(stream, formatId); })) return;
  // Looked up again, as the record found above belongs to its own if statement only.
  const FormatRecord* record = FormatByType(formatId);
  if (record == nullptr || !record->WriteProc) {
    AbortFlag = 1;
    return;
  }
  const TFormatTraits traits = record->Traits;
  AbortFlag = 0;
  TFinishGuard finish(*this);
  if (!CheckImage()) return;
  TImgMask mask;
  const TCodecWriteArgs args = PrepareRegistryWrite(traits, mask);
  params_->FormatId = formatId;
  // Goes straight into the caller's stream: bytes written before a failure stay there, and
  // AbortFlag is what tells.
  CallWriter(formatId, stream, args);
}

void TImageIO::SaveFileAsType(const std::string& fileName, int32_t formatId) {
  const FormatRecord* record = FormatByType(formatId);
  // Only formats with the own-save trait can be written to a file by number; for others the flag
  // is set and no file is made.
  if (record == nullptr || !record->Traits.OwnSave) {
    AbortFlag = 1;
    return;
  }
  SaveFormatFile(fileName, formatId);
}

void TImageIO::LoadFromBuffer(const void* buffer, int64_t length, int32_t formatId) {
  if (buffer == nullptr || length < 0) {
    AbortFlag = 1;
    DoFinishWork();
    return;
  }
  TImgMemStream stream(buffer, length);
  // 0 is ioUnknown and asks for detection by content.
  if (formatId == 0)
    LoadFromStream(stream);
  else
    LoadStreamAsType(stream, formatId);
}

// --- text output ----------------------------------------------------------------------

namespace {

std::string Hex2(uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  // High half first: 175 is 10 and 15, which gives "AF".
  return {kDigits[value >> 4], kDigits[value & 15]};
}

// The last byte is written apart, as it takes lastSuffix instead of a comma. A line breaks once it
// holds more than 70 characters, linePrefix not counted: after 18 bytes with "$" (72) or 15 with
// "0x" (75). No bytes, no output, not even the suffix.
void WriteByteList(TStream& text, const std::vector<uint8_t>& bytes, const char* prefix,
                   const std::string& linePrefix, const char* lastSuffix) {
  if (bytes.empty()) return;
  std::string collected;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    collected += prefix + Hex2(bytes[i]) + ",";
    if (collected.size() > 70) {
      WriteTextLine(text, linePrefix + collected);
      collected.clear();
    }
  }
  WriteTextLine(text, linePrefix + collected + prefix + Hex2(bytes.back()) + lastSuffix);
}

}  // namespace

// Kind 0 writes a Pascal byte array, 1 a hexadecimal list under a size line, 2 Base64 and 3 a
// picture made of characters, which ignores formatId. The text is built in memory and the file
// opened last, so a failed encoding leaves none behind.
void TImageIO::SaveToText(const std::string& fileName, int32_t formatId, int kind) {
  if (image_ == nullptr || kind < 0 || kind > 3) {
    AbortFlag = 1;
    return;
  }
  TImgMemoryStream text;
  if (kind == 3) {
    if (image_->PixelFormat() != imgBGR24) {
      AbortFlag = 1;  // a text picture only of 24-bit images; no empty file
      return;
    }
    static const char kShades[] = "W@#*+:., ";
    for (int y = 0; y < image_->Height(); ++y) {
      const uint8_t* row = image_->GetScanline(y);
      std::string line;
      for (int x = 0; x < image_->Width(); ++x) {
        // Rows are stored blue, green, red, so the indices run backwards to give red first.
        const int grey = GrayOfRGB(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        // Nine characters from dark to light: grey 0 gives 'W' and 128 gives index 4, '+'. 255
        // would give 9, one past the last, hence the limit of 8 on the next line.
        const int index = int(std::trunc(grey / 255.0 * 9));
        line += kShades[index > 8 ? 8 : index];
      }
      WriteTextLine(text, line);
    }
  } else {
    TImgMemoryStream encoded;
    SaveStreamAsType(encoded, formatId);
    if (AbortFlag != 0) return;
    const std::vector<uint8_t>& bytes = encoded.Data();
    const std::string size = std::to_string(bytes.size());
    if (kind == 0) {
      std::string identifier = fileName;
      // "logo.inc" gives the names logo_inc and logo_inc_Size, since a dot cannot stand in a
      // Pascal identifier.
      const size_t dot = identifier.find('.');
      if (dot != std::string::npos) identifier[dot] = '_';
      WriteTextLine(text, "const");
      WriteTextLine(text, "  " + identifier + "_Size" + " = " + size + ";");
      WriteTextLine(text, "  " + identifier + " : array [0.." + identifier + "_Size" +
                              "-1] of byte = (");
      WriteByteList(text, bytes, "$", "    ", ");");
    } else if (kind == 1) {
      WriteTextLine(text, "\\\\ Size=" + size);
      WriteByteList(text, bytes, "0x", "", "");
    } else {
      // Encoding leaves the position behind the last byte, so it is put back before the bytes are
      // read.
      encoded.SetPosition(0);
      WriteBase64Lines(encoded, text, 76);
    }
  }
  const std::unique_ptr<TImgSaveFile> target = OpenToSave(fileName);
  TImgSaveFile& file = *target;
  const std::vector<uint8_t>& data = text.Data();
  // On a short write the method returns without a commit, and the target object deletes the
  // unfinished file.
  if (file.Stream().Write(data.data(), int64_t(data.size())) != int64_t(data.size())) {
    AbortFlag = 1;
    return;
  }
  // CommitSave gives up when the flag is set, and kind 3 arrives here without having cleared one
  // left by earlier work.
  AbortFlag = 0;
  CommitSave(file);
}

// --- sources beyond files and codecs ------------------------------------------------

void TImageIO::LoadFromHttp(const std::string& address) {
  if (HandOff(10, [this, address] { LoadFromHttp(address); })) return;
  AbortFlag = 0;
  // Tested here too, because the method can be called directly and not only through LoadFromFile.
  if (base::AsciiLowerCase(address.substr(0, 7)) != "http://") {
    AbortFlag = 1;
    DoFinishWork();
    return;
  }
  THttpSettings settings;
  settings.proxyAddress = ProxyAddress;
  settings.proxyUser = ProxyUser;
  settings.proxyPassword = ProxyPassword;
  TImgMemoryStream body;
  THttpProgress progress;
  if (OnProgress) progress = [this](int percent) { OnProgress(this, percent); };
  const auto& fetch = SourceProcs().HttpFetch;
  // The program supplies the fetch procedure; without one the load fails. It is given the address
  // of AbortFlag, so that it can watch for an abort while it runs.
  if (!fetch || !fetch(address, settings, body, progress, &AbortFlag)) {
    AbortFlag = 1;
    DoFinishWork();
    return;
  }
  body.SetPosition(0);
  // The format is found from the received bytes; the extension in the address plays no part.
  LoadFromStream(body);
}

int TImageIO::OpenAVIFile(const std::string& fileName) {
  // The source is made once and used again by later opens.
  if (!sources_->video && SourceProcs().NewVideoSource) sources_->video = SourceProcs().NewVideoSource();
  if (!sources_->video) {
    // No video source in this program: the file cannot be opened.
    params_->AviFrameCount = 0;
    params_->SourceFileName = fileName;
    params_->FormatId = 0;
    AbortFlag = 1;
    return 0;
  }
  return sources_->video->Open(fileName, *params_, AbortFlag);
}

void TImageIO::ReadAVIFrame(int index) {
  if (HandOff(8, [this, index] { ReadAVIFrame(index); })) return;
  AbortFlag = 0;
  TFinishGuard finish(*this);
  if (image_ == nullptr || !IsAVIOpen()) return;
  if (sources_->video->ReadFrame(index, *image_, *params_)) {
    UpdateAttached();
  } else if (index >= 0 && index < params_->AviFrameCount) {
    // A frame the file announces but cannot give (cut or damaged data) is a
    // failed load; an index past the end only reads nothing.
    AbortFlag = 1;
  }
}

// Closes the file but keeps the source for the next open. Harmless when none was ever made, as in
// the destructor.
void TImageIO::CloseAVIFile() {
  if (sources_ && sources_->video) sources_->video->Close();
}

bool TImageIO::IsAVIOpen() const { return sources_ && sources_->video && sources_->video->IsOpen(); }

void TImageIO::FirstAviFrame(const std::string& fileName) {
  OpenAVIFile(fileName);
  if (IsAVIOpen()) {
    ReadAVIFrame(0);
  } else {
    // No frame source: the load failed, and says so.
    AbortFlag = 1;
    DoFinishWork();
  }
  CloseAVIFile();
  // Entered last, so these values stand whatever the video source has put into the params, and
  // also when the load failed.
  params_->SourceFileName = fileName;
  params_->FormatId = ioAVI;
}

void TImageIO::ImportMetafile(const std::string& fileName, int width, int height, bool withAlpha) {
  if (HandOff(9, [this, fileName, width, height, withAlpha] {
        ImportMetafile(fileName, width, height, withAlpha);
      }))
    return;
  AbortFlag = 0;
  TFinishGuard finish(*this);
  // A zero width or height imports nothing and leaves the flag clear.
  if (width == 0 || height == 0 || !CheckImage()) return;
  const auto& import = SourceProcs().ImportMetafileFile;
  if (!import) {
    AbortFlag = 1;
    return;
  }
  try {
    import(fileName, width, height, withAlpha, *image_, *params_, background_, AbortFlag);
  } catch (...) {
    // Set before the exception travels on, so the finish handler, which runs during unwinding,
    // already sees the failure.
    AbortFlag = 1;
    throw;
  }
  UpdateAttached();
}

bool TImageIO::InWorkerThread() const { return sources_ && sources_->threads.InWorkerThread(); }

void TImageIO::WaitThreads(bool abort) {
  if (sources_) sources_->threads.WaitThreads(abort, AbortFlag);
}

// --- finish guard ---------------------------------------------------------------------------

TImageIO::TFinishGuard::~TFinishGuard() noexcept(false) {
  // The finish event fires also when an exception passes; a handler that
  // throws then must not end the program.
  if (std::uncaught_exceptions() > exceptions_) {
    try {
      io_.DoFinishWork();
    } catch (...) {
    }
  } else {
    io_.DoFinishWork();
  }
}

}  // namespace img
