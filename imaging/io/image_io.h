// TImageIO: reads and writes image files and streams for one image and one
// parameters object. It picks the codec by the file name's extension, by a
// format number or by the stream's content, calls it through the format
// registry's procedure table under one protocol, and reports the outcome
// through AbortFlag and the finish event.
//
// Contract and invariants:
// - AbortFlag holds the outcome of the last operation until the next one
//   starts: 0 after a complete read or write, non-zero when the file could not
//   be prepared, no codec procedure is registered for the format, the codec
//   met bad data, or the progress handler asked to stop. Loads and saves
//   return nothing else (the GIF and TIFF loads return an image count).
// - Every load and save ends with DoFinishWork (progress 100, then
//   OnFinishWork), also after a failure; the exceptions are documented at the
//   dispatching methods.
// - A file that cannot be opened raises EFOpenError, one that cannot be
//   created EFCreateError.
// - A save writes a new file beside the target and moves it into place only
//   when the writer succeeded: a failed or impossible save leaves neither an
//   empty file nor a damaged one, and an existing file keeps its content.
// - The object owns its parameters object and, unless one is attached, its
//   image. Attached images and bitmaps are borrowed and must outlive the
//   attachment. No image: loads and saves do nothing.
// - One object must not be used from two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "imaging/container/bitmap.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"
#include "imaging/processing/resample_filters.h"
#include "imaging/io/streams.h"
#include "imaging/container/tbitmap.h"

namespace img {

class TImageIO;
struct TImageIOSources;

// The progress record every reader and writer receives by reference.
struct TCodecProgress {
  TImgProgressEvent Callback;      // the OnProgress handler, or empty
  void* CallbackObject = nullptr;  // kept for codecs that pass it on; unused here
  TImageIO* Sender = nullptr;      // handed to the handler as sender
  int32_t RowCounter = 0;          // rows (or units) done; kept by the codec
  double PerRowFactor = 0;         // percent per row, 100 / rows; set by the codec
  double SecondFactor = 0;         // percent per strip or tile
  uint8_t* Abort = nullptr;        // the calling object's AbortFlag

  bool Aborted() const { return Abort != nullptr && *Abort != 0; }
  void SetAborted() const {
    if (Abort != nullptr) *Abort = 1;
  }
  void Report(int percent) const {
    if (Callback) Callback(Sender, percent);
  }
  // Reports Trunc(RowCounter x PerRowFactor) when a handler is set; true while
  // the codec should go on (the abort byte is clear).
  bool ReportRow() const;
};

// The class-library file-stream errors.
class EFOpenError : public std::runtime_error {
 public:
  explicit EFOpenError(const std::string& fileName);
};
class EFCreateError : public std::runtime_error {
 public:
  explicit EFCreateError(const std::string& fileName);
};

// A stream over a file opened by name (read-only, deny-write) or created.
class TImgFileStream : public TStream {
 public:
  enum TMode { fmOpenRead, fmCreate };
  // Raises EFOpenError / EFCreateError. The name is stored path text, mapped
  // here, unless `mapName` is off (a Linux path already).
  TImgFileStream(const std::string& fileName, TMode mode, bool mapName = true);
  // Takes over an open descriptor.
  explicit TImgFileStream(int ownedDescriptor);
  ~TImgFileStream() override;
  TImgFileStream(const TImgFileStream&) = delete;
  TImgFileStream& operator=(const TImgFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;
  // Forces the written data to the disk; false when that failed.
  bool Flush();

 private:
  int fd_ = -1;
};

// A save target: the data go to a new file beside `fileName` that replaces
// the target only on Commit; without Commit (a failed writer, an exception)
// it is removed and the target stays as it was. Commit refuses an empty file
// and forces the data to the disk before the rename, so the target name only
// ever names a whole image. Raises EFCreateError when the file cannot be made.
// With `inPlace` the named file itself is written (it must be the caller's
// own temporary, which the caller moves into place): no second file, no
// rename, and without Commit it is removed. Without `mapName` the name is a
// Linux path already.
class TImgSaveFile {
 public:
  explicit TImgSaveFile(const std::string& fileName, bool mapName = true, bool inPlace = false);
  ~TImgSaveFile();
  TImgSaveFile(const TImgSaveFile&) = delete;
  TImgSaveFile& operator=(const TImgSaveFile&) = delete;

  TStream& Stream() { return *stream_; }
  // Closes the data and moves them into place; false when nothing was
  // written or that failed.
  bool Commit();

 private:
  std::string fileName_;
  std::string target_;
  std::string temporary_;
  std::unique_ptr<TImgFileStream> stream_;
};

using TNotifyEvent = std::function<void(TImageIO* sender)>;
using TImgAcquireBitmapEvent = std::function<void(TImageIO* sender, TImgBitmap& bitmap, bool& handled)>;

// Result of AdjustDpiOfBitmap: the resampled image, or nullptr when the two
// resolutions need no change (the given bitmap stands).
std::unique_ptr<TImgBitmap> AdjustDpiOfBitmap(TImgBitmap& bitmap, TIOParamsVals& params, bool filtered);

// Copies a reader's transparency mask into the image's alpha channel.
void AlphaFromReaderMask(TImgBitmap& image, const TImgMask& mask);

// Number of images in a file, chosen by the extension's registry record.
int ImageCountOfFile(const std::string& fileName);

class TImageIO : public TIOParamsOwner {
 public:
  explicit TImageIO(void* owner = nullptr);
  virtual ~TImageIO();
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  // --- image and attachments
  // The image the object works on; nullptr when it has none.
  TImgBitmap* Image() { return image_; }
  TIOParamsVals& IOParams() { return *params_; }
  void SetAttachedBitmap(TBitmap* bitmap);
  TBitmap* AttachedBitmap() const { return attachedBitmap_; }
  void SetAttachedImgBitmap(TImgBitmap* bitmap);
  TImgBitmap* AttachedImgBitmap() const { return ownsImage_ ? nullptr : image_; }
  // The class-library bitmap behind the image, or nullptr.
  TBitmap* GetBitmap() override;
  void SetBWConversion(uint8_t value);
  uint8_t BWConversion() const { return bwConversion_; }

  // --- properties
  uint8_t AbortFlag = 0;
  bool AsyncMode = false;
  int32_t Background() const { return background_; }  // class-library colour (red low)
  void SetBackground(int32_t colour) { background_ = colour; }
  // The colour (class-library value, red low) that a picture with
  // transparency is laid on when it lands in an attached class-library
  // bitmap, which keeps no alpha; below 0 the alpha is dropped and the
  // colours stored under it stay.
  int32_t AttachedBackground = -1;
  TImgProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TImgAcquireBitmapEvent OnAcquireBitmap;
  bool StreamHeaders = false;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  bool SimplifiedParamsDialogs = true;
  // File names given to loads and saves are Linux paths the caller mapped
  // once already; they are used as given.
  bool NativeFileNames = false;
  // Saves write the named file itself, which is the caller's own temporary
  // that it moves into place, instead of a file beside it (one temporary and
  // one rename on the whole road, not two).
  bool SaveInPlace = false;
  bool GetNativePixelFormat() const;
  void SetNativePixelFormat(bool value);
  // For LoadFromHttp.
  std::string ProxyAddress;
  std::string ProxyUser;
  std::string ProxyPassword;

  // --- load and save by name, number or content
  virtual void LoadFromFile(const std::string& fileName);
  virtual void SaveToFile(const std::string& fileName);
  virtual void LoadFileAsType(const std::string& fileName, int32_t formatId);
  virtual void LoadFileAsType(const std::string& fileName, int32_t formatId, bool previewOnly);
  virtual void LoadFromFileAuto(const std::string& fileName, bool previewOnly);
  virtual void LoadFromStream(TStream& stream);
  virtual void LoadStreamAsType(TStream& stream, int32_t formatId);
  virtual void SaveStreamAsType(TStream& stream, int32_t formatId);
  // The per-format file save of a number (a record with OwnSave); any other
  // number sets AbortFlag and makes no file.
  void SaveFileAsType(const std::string& fileName, int32_t formatId);
  virtual void LoadFromBuffer(const void* buffer, int64_t length, int32_t formatId);
  // Kind 0 constant declaration, 1 C array, 2 Base64, 3 text picture.
  virtual void SaveToText(const std::string& fileName, int32_t formatId, int kind);

  // --- per-format methods
  int LoadTiffFile(const std::string& fileName);
  int LoadTiffStream(TStream& stream);
  void SaveTiffFile(const std::string& fileName);
  void SaveTiffStream(TStream& stream);
  int LoadGifFile(const std::string& fileName);
  int LoadGifStream(TStream& stream);
  void SaveGifFile(const std::string& fileName);
  void SaveGifStream(TStream& stream);
  void LoadJpegFile(const std::string& fileName);
  void LoadJpegStream(TStream& stream);
  void SaveJpegFile(const std::string& fileName);
  void SaveJpegStream(TStream& stream);
  void LoadPcxFile(const std::string& fileName);
  void LoadPcxStream(TStream& stream);
  void SavePcxFile(const std::string& fileName);
  void SavePcxStream(TStream& stream);
  void LoadBmpFile(const std::string& fileName);
  void LoadBmpStream(TStream& stream);
  void SaveBmpFile(const std::string& fileName);
  void SaveBmpStream(TStream& stream);
  void LoadIcoFile(const std::string& fileName);
  void LoadIcoStream(TStream& stream);
  void SaveIcoFile(const std::string& fileName);
  void SaveIcoStream(TStream& stream);
  void LoadCurFile(const std::string& fileName);
  void LoadCurStream(TStream& stream);
  void LoadPngFile(const std::string& fileName);
  void LoadPngStream(TStream& stream);
  void SavePngFile(const std::string& fileName);
  void SavePngStream(TStream& stream);
  void LoadTgaFile(const std::string& fileName);
  void LoadTgaStream(TStream& stream);
  void SaveTgaFile(const std::string& fileName);
  void SaveTgaStream(TStream& stream);
  void LoadPnmFile(const std::string& fileName);
  void LoadPnmStream(TStream& stream);
  void SavePnmFile(const std::string& fileName);
  void SavePnmStream(TStream& stream);
  void LoadJp2File(const std::string& fileName);
  void LoadJp2Stream(TStream& stream);
  void SaveJp2File(const std::string& fileName);
  void SaveJp2Stream(TStream& stream);
  void LoadJ2kFile(const std::string& fileName);
  void LoadJ2kStream(TStream& stream);
  void SaveJ2kFile(const std::string& fileName);
  void SaveJ2kStream(TStream& stream);
  void LoadWbmpFile(const std::string& fileName);
  void LoadWbmpStream(TStream& stream);
  void SaveWbmpFile(const std::string& fileName);
  void SaveWbmpStream(TStream& stream);
  void SavePsFile(const std::string& fileName);
  void SavePsStream(TStream& stream);
  void SavePdfFile(const std::string& fileName);
  void SavePdfStream(TStream& stream);
  void LoadDcxFile(const std::string& fileName);
  void LoadDcxStream(TStream& stream);
  void SaveDcxFile(const std::string& fileName);
  void SaveDcxStream(TStream& stream);
  void LoadRawFile(const std::string& fileName);
  void LoadRawStream(TStream& stream);

  // --- params-only reads (FormatId 0 when the read failed)
  virtual void ParamsFromFileFormat(const std::string& fileName, int32_t formatId);
  virtual void ParamsFromFile(const std::string& fileName);
  virtual void ParamsFromStreamFormat(TStream& stream, int32_t formatId);
  virtual void ParamsFromStream(TStream& stream);

  // --- sources beyond files and codecs
  void LoadFromHttp(const std::string& address);
  int OpenAVIFile(const std::string& fileName);
  void ReadAVIFrame(int index);
  void CloseAVIFile();
  bool IsAVIOpen() const;
  void ImportMetafile(const std::string& fileName, int width, int height, bool withAlpha);
  bool InWorkerThread() const;
  void WaitThreads(bool abort);

  // --- outcome, events, DPI
  virtual void DoFinishWork();
  void UpdateAttached();
  void DefaultDpiIfMissing();
  void AdjustDpi();

  // --- acquisition hooks
  virtual void DoAcquireBitmap(TImgBitmap& bitmap, bool& handled);
  virtual void AcquiredBitmap(TImgBitmap& bitmap, TIOParamsVals*& params);
  virtual void ResetAcquireState() {}

 private:
  enum class TBeforeWrite { keepFormat, to24Bit };

  // Runs DoFinishWork when the operation ends, also through an exception.
  class TFinishGuard {
   public:
    explicit TFinishGuard(TImageIO& io) : io_(io), exceptions_(std::uncaught_exceptions()) {}
    ~TFinishGuard() noexcept(false);
    TFinishGuard(const TFinishGuard&) = delete;
    TFinishGuard& operator=(const TFinishGuard&) = delete;

   private:
    TImageIO& io_;
    int exceptions_;
  };

  bool CheckImage();
  TCodecProgress MakeProgress();
  void PrepareLoad();
  void FinishRead(const std::string& sourceFileName, int32_t formatId, bool adjustDpi = true);
  void ConvertForWriter(TBeforeWrite rule);
  // The conversion a registry writer's traits ask for, and its mask.
  TCodecWriteArgs PrepareRegistryWrite(const TFormatTraits& traits, TImgMask& mask);
  bool HandOff(int kind, std::function<void()> operation);

  // A reader / writer of the procedure table; no procedure sets AbortFlag.
  bool CallReader(int32_t formatId, TStream& stream, TImgBitmap& target, TCodecReadArgs& args,
                  bool silent = false);
  bool CallWriter(int32_t formatId, TStream& stream, const TCodecWriteArgs& args);
  bool HasReader(int32_t formatId) const;
  bool HasWriter(int32_t formatId) const;
  void CommitSave(TImgSaveFile& file);
  // The file stream of a load, and the target of a save, by the two
  // properties above.
  std::unique_ptr<TImgFileStream> OpenToRead(const std::string& fileName) const;
  std::unique_ptr<TImgSaveFile> OpenToSave(const std::string& fileName) const;

  // Per-format cores (image_io_formats.cpp).
  int LoadFormatFile(const std::string& fileName, int32_t formatId);
  int LoadFormatStream(TStream& stream, int32_t formatId);
  int LoadStreamCore(TStream& stream, int32_t formatId, const std::string& sourceFileName,
                     bool fileMethod);
  void SaveFormatFile(const std::string& fileName, int32_t formatId);
  void SaveFormatStream(TStream& stream, int32_t formatId);
  void WriteFormat(TStream& stream, int32_t formatId, bool withHeader);
  void PackJpegMetadata();
  int ReadGifFrames(TStream& stream);
  void ApplyGifBackground();
  void LoadFileMethodOf(const std::string& fileName, int32_t formatId);
  bool LoadStreamMethodOf(TStream& stream, int32_t formatId);
  void ParamsFromStreamCore(TStream& stream, int32_t formatId);

  // Registry branches of the dispatch (image_io.cpp).
  void LoadRegistryFile(const std::string& fileName, const FormatRecord& record, bool previewOnly,
                        bool catchReaderErrors, bool adjustAlways);
  void LoadRegistryStream(TStream& stream, int32_t formatId);
  void FirstAviFrame(const std::string& fileName);
  void ImportMetafileStream(TStream& stream);

  TImgBitmap* image_ = nullptr;
  std::unique_ptr<TImgBitmap> ownImage_;
  bool ownsImage_ = true;
  TBitmap* attachedBitmap_ = nullptr;
  std::unique_ptr<TIOParamsVals> params_;
  int32_t background_ = 0;
  uint8_t bwConversion_ = 1;
  std::unique_ptr<TImageIOSources> sources_;
};

}  // namespace img
