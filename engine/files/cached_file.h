// What the data file and the BLOB file share: a header at offset 0 that
// opens with the 32-bit change counter and holds one in-memory byte, the
// header-modified flag; then units of one fixed size (records, blocks),
// numbered from 1, that reach the disk only through a TEntryCache.
//
// Invariants:
//   - Units move in runs of consecutive numbers, one file call a run. While a
//     run is being read, writing dirty units to make room leaves the units of
//     that run alone.
//   - A short read is an error, unless appended units may still live only in
//     the cache: a table that writes late (exclusive, or in a transaction)
//     and has written since it last saw the file.
//   - Dirty units are written early, to make room, only outside a transaction.
//   - Unit offsets and sizes are computed in 64 bits by the subclass, which
//     has checked its layout before asking for a unit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "engine/files/data_callbacks.h"
#include "engine/services/engine_errors.h"
#include "engine/files/record_cache.h"
#include "engine/services/os_layer.h"
#include "engine/services/shared_files.h"
#include "platform/os/files.h"

namespace ldb {

// How often a fetch is repeated after the cursor resynchronised with the table.
inline constexpr int kMaxCursorSyncRetries = 16;

class TCachedTableFile : public TFileHandler, protected TCacheClient {
 public:
  // ---- header -----------------------------------------------------------------
  void ReadHeader();
  // Reads the header and, in the same call, up to `followBytes` after it into
  // `image` (the header first, zeroed past what arrived); how many of the
  // following bytes arrived.
  std::int64_t ReadHeader(std::int64_t followBytes, TOverwriteBuffer& image);
  // Writes the header when modified (or forced), with the next change count.
  bool WriteHeader(bool force);
  // Moves the change counter on and marks the header modified.
  void MarkHeaderModified();
  // Sets the header-modified flag (and the table's written flag).
  void SetHeaderModified();
  // Reads the header again; when another process changed it (the change
  // counter differs) takes the new image and answers true.
  bool HeaderChanged();
  const std::uint8_t* HeaderImage() const { return Header.data(); }
  bool HeaderModified() const { return Header[ModifiedFlagAt] != 0; }
  std::int32_t GetChangeCount() const { return I32(kChangeCounterAt); }

  // A write of nothing cuts the file at the position: the mapping goes first.
  std::int64_t Write(const void* buffer, std::int64_t count) override;

  [[noreturn]] void RaiseError(TErrorCode code) const;
  TDataFileHost& Table() { return Host; }
  const TDataFileHost& Table() const { return Host; }

 protected:
  static constexpr int kChangeCounterAt = 0;

  // scrambledHeader: in an encrypted table the whole header image is
  // scrambled on disk (the BLOB file); otherwise it is stored as held.
  TCachedTableFile(TDataFileHost& host, std::size_t headerSize, int modifiedFlagAt, bool scrambledHeader,
                   std::size_t growStep, std::size_t poolCapacity);

  // ---- what the subclass knows ------------------------------------------------
  virtual std::int64_t UnitOffset(std::int32_t n) const = 0;
  virtual std::int64_t UnitSize() const = 0;
  // Stores what the subclass keeps in the header besides the counter, just
  // before it is written.
  virtual void StampHeader() {}
  // Refuses a changed header the file cannot take (with an engine error).
  virtual void CheckChangedHeader(const std::vector<std::uint8_t>& /*image*/) const {}
  // The header image was read again from the file (and may differ).
  virtual void TookHeader() {}

  // Read for every record a cursor copies: kept inline.
  std::int32_t I32(int at) const { return LoadLE32(Header.data() + at); }
  void SetI32(int at, std::int32_t v);
  std::uint16_t U16(int at) const { return LoadLE16(Header.data() + at); }
  void SetU16(int at, std::uint16_t v);

  // ---- units ------------------------------------------------------------------
  // The cached unit n (the next number, about to be appended) made most
  // recent, or a new entry for it. An entry cached under that number is left
  // over from before the file was emptied; it may be reused, but never while
  // someone holds it (the cache's corruption error).
  TCacheEntry* AppendedUnit(std::int32_t n);
  // Reads `count` units from `first` and hands install(complete, image) the
  // number of whole units that arrived and where unit first + i's image lies.
  // Only the first `required` units (all when negative) fall under the
  // short-read rule; the rest are a guess that the end of the file may cut.
  // With keep the images stay as a kept run (below) for later readers.
  template <class Install>
  void ReadUnitRun(std::int32_t first, std::int32_t count, Install&& install, std::int32_t required = -1,
                   bool keep = false);
  // Reads `count` units from `first` into `into` for a caller that keeps
  // them itself, all under the short-read rule; the whole units that arrived.
  std::int32_t ReadUnitsApart(std::int32_t first, std::int32_t count, TOverwriteBuffer& into) {
    return ReadUnits(first, count, count, into);
  }
  // As above, with only the first `required` units under the short-read
  // rule: the rest are a guess that the end of the file may cut.
  std::int32_t ReadUnitsApart(std::int32_t first, std::int32_t count, std::int32_t required, TOverwriteBuffer& into) {
    return ReadUnits(first, count, std::min(required, count), into);
  }
  // Unit n from a file image: a clean, unheld cached entry is refreshed, a
  // held or dirty one kept; either way it is made most recent.
  TCacheEntry* InstallUnit(std::int32_t n, std::uint8_t* image);
  // ---- runs kept from the disk ----------------------------------------------
  // ReadUnitRun keeps the images it read, so that a reader that only copies
  // units takes them from here without giving each a cache entry (the cache
  // comes first: it holds this process's changes). Kept runs stand for the
  // cache entries they would have filled: together they hold no more units
  // than the cache may, a run larger than that serves no later reader, and
  // a run goes when a unit of it is written or the cache is dropped.
  // The image of unit n in a kept run, null when none holds it.
  std::uint8_t* KeptImage(std::int32_t n) {
    // A reader walking forward asks the run that served it last.
    if (LastRun < Runs.size()) {
      TKeptRun& run = Runs[LastRun];
      if (Holds(run, n)) {
        run.Used = ++RunClock;
        return run.Bytes.data() + (std::int64_t(n) - run.First) * UnitSize();
      }
    }
    return FindKeptImage(n);
  }
  void ForgetRuns();
  // ---- a walk's window ---------------------------------------------------------
  // The units a walk takes with no change check in between, where they lie:
  // the window of the file's copy it reads, or the kept run that served it
  // last. A walk asks here first, so that each unit of a run costs no more
  // than its copy. The window goes whenever what holds it may go or change
  // (runs forgotten, written over or read into, the copy made or dropped).
  // The image of unit n in the window, null when the window does not hold it.
  const std::uint8_t* WindowImage(std::int32_t n) {
    if (n < Window.First || n > Window.Last) return nullptr;
    if (Window.Run < Runs.size()) {
      // As KeptImage: a run no larger than the cache may hold, made recent.
      if (std::int64_t(Window.Last) - Window.First >= std::int64_t(Cache.Capacity())) return nullptr;
      Runs[Window.Run].Used = ++RunClock;
      LastRun = Window.Run;
    }
    return Window.Base + (std::int64_t(n) - Window.First) * Window.UnitBytes;
  }
  // The last unit of the window that holds unit n (0 when it does not), and
  // the bytes from one unit of it to the next.
  std::int32_t WindowLastFrom(std::int32_t n, std::int64_t& stride) const {
    stride = Window.UnitBytes;
    return n >= Window.First && n <= Window.Last ? Window.Last : 0;
  }
  // Units first..last of the file's copy, which holds them, as the window.
  void SetCopyWindow(std::int32_t first, std::int32_t last);
  // The kept run that served unit n last, as the window (none when n came
  // from elsewhere).
  void SetRunWindow(std::int32_t n);
  void DropWindow() { Window = TWindow{}; }
  // Units first..last of a buffer the subclass fills itself through
  // ReadUnitsApart, at `base`, as the window: it goes by the rules above,
  // and the buffer is refilled only by a read, which drops it first.
  void SetBufferWindow(std::int32_t first, std::int32_t last, const std::uint8_t* base) {
    Window = TWindow{base, UnitSize(), first, last, kBufferWindow};
  }
  // Reads unit n alone and keeps it apart from the runs, with the few read
  // alone last (a far probe asks again often, runs of read-ahead it should
  // not push out): its image, null when the file ends before it. Found by
  // KeptImage as the runs are, and dropped by the same rules.
  std::uint8_t* ReadSingleUnit(std::int32_t n);
  // A small file is kept whole instead, in blocks of `blockUnits` units
  // from unit 1 as they are read, dropped by the same rules. The image of
  // unit n in its block, null when that block is not held.
  std::uint8_t* WholeImage(std::int32_t n, std::int32_t blockUnits);
  // Reads the block holding unit n (none past unit `last`); unit n's image,
  // null when the file ends before it.
  std::uint8_t* ReadWholeBlock(std::int32_t n, std::int32_t blockUnits, std::int32_t last);
  // Installs a forward run read from `first`, leaving `first` most recent
  // and its successors behind it in order.
  template <class Image>
  void InstallForwardRun(std::int32_t first, std::int32_t complete, Image&& image);
  // The image of unit n in a read-only shared mapping of the file, or in a
  // copy of a small file, null when neither reaches it. A reader that takes
  // single units from all over a file of `units` units asks here instead of
  // reading each, once it was asked for at least as many units as it has
  // pages. A file of up to 16 MB is then read whole, in one call: first touches of
  // a fresh mapping's pages each cost a fault, and far more on a machine
  // with shadow page tables, while the copy takes one read and a few huge
  // pages. The copy is a kept run's like: it goes when this process writes
  // a unit, or the caches are dropped (another process's change). A larger
  // file is mapped, lazily: scattered reads have touched most of it anyway
  // and go on doing so. Either goes with the kept runs, and before this process
  // cuts the file.
  const std::uint8_t* MappedImage(std::int32_t n, std::int32_t units);
  // Starts bringing unit n, where the file's copy or mapping holds it, and
  // the cache's slot for it into the processor's caches, for a reader about
  // to ask for it: those reads then wait on memory side by side, and meanwhile
  // the reader's own work goes on.
  void PrefetchUnit(std::int32_t n) const {
    Cache.PrefetchSlot(n);
    if (!Mapped || n < 1) return;
    const std::uint8_t* data = Mapped->Data();
    const std::int64_t offset = UnitOffset(n), size = UnitSize();
    if (!data || size <= 0 || offset + size > Mapped->Size()) return;
    __builtin_prefetch(data + offset);
    __builtin_prefetch(data + offset + size - 1);
  }
  // The image of unit n in the copy or mapping of the file (as above) for a
  // reader that walks it in runs, null when there is none. Once runs have
  // read as many units as the file holds since the copy last went (a walk of
  // the whole file), a file of up to 16 MB is read whole instead, a larger
  // one mapped with its pages all at once: the next walks of an unchanged
  // file (the same statement run again) make no system call and copy
  // nothing from the kernel. Either goes by the rules above. Without `make`
  // only a copy or mapping already held is asked.
  const std::uint8_t* WalkedImage(std::int32_t n, std::int32_t units, bool make);
  // Writes `count` bytes at `offset` inside unit n straight to the file,
  // the rest of the unit staying as the file holds it: for a unit the cache
  // does not hold, whose few changed bytes are known without reading it.
  void WriteUnitPart(std::int32_t n, std::int64_t offset, const std::uint8_t* bytes, std::int64_t count);
  // Empties the file after the header and drops every cached unit.
  void TruncateUnits();
  // Cache size from the table's buffer settings (entries and bytes).
  std::size_t CacheTarget(std::int32_t bufferCount, std::int32_t bufferBytes) const;
  // Units that fit a read-ahead of that many bytes, at least one.
  std::int32_t UnitsPerRead(std::int64_t readAheadBytes) const;
  std::int64_t UnitWrites() const { return WriteCount; }

  // TCacheClient
  bool MayWriteEarly() final;
  bool WriteDirtyEntries() final;

  TDataFileHost& Host;
  std::vector<std::uint8_t> Header;
  std::vector<std::uint8_t> WriteBuffer;
  TEntryCache Cache;

 private:
  struct TKeptRun {
    std::int32_t First = 0;
    std::int32_t Count = 0;  // whole units read, 0 for a free run
    std::uint64_t Used = 0;
    TOverwriteBuffer Bytes;
  };
  // Reads the run into a kept run, made room for as the cache's capacity
  // allows; its Count is the number of whole units that arrived.
  TKeptRun& ReadRunImages(std::int32_t first, std::int32_t count, std::int32_t required);
  // Reads count units from first into `into` (grown to fit, zero past what
  // arrived), under the short-read rule for the first `required`; the whole
  // units that arrived.
  std::int32_t ReadUnits(std::int32_t first, std::int32_t count, std::int32_t required,
                         TOverwriteBuffer& into);
  void ForgetRunsOver(std::int64_t first, std::int64_t last);
  bool Holds(const TKeptRun& run, std::int32_t n) const {
    return run.Count > 0 && n >= run.First && std::int64_t(n) - run.First < run.Count &&
           run.Count <= std::int64_t(Cache.Capacity());
  }
  std::uint8_t* FindKeptImage(std::int32_t n);
  void ReadHeaderImage(std::vector<std::uint8_t>& image);

  // The window's Run for a subclass's own buffer (SIZE_MAX: the copy).
  static constexpr std::size_t kBufferWindow = SIZE_MAX - 1;
  struct TWindow {
    const std::uint8_t* Base = nullptr;
    std::int64_t UnitBytes = 0;
    std::int32_t First = 1;
    std::int32_t Last = 0;
    std::size_t Run = SIZE_MAX;  // the kept run, SIZE_MAX for the copy
  };
  TWindow Window;
  std::vector<TCacheEntry*> InstalledScratch;
  // Small fields together, so that they share one word.
  std::int16_t ModifiedFlagAt;
  bool ScrambledHeader;
  std::int32_t WholeBlockUnits = 0;
  // Numbers of the run being read; its units stay dirty meanwhile.
  std::int64_t ReadingFirst = 0;
  std::int64_t ReadingLast = -1;
  std::int64_t WriteCount = 0;
  std::vector<TKeptRun> Runs;
  std::vector<TKeptRun> Singles;  // one unit each
  std::uint64_t RunClock = 0;
  std::size_t LastRun = 0;  // the run that served last
  std::int64_t RunUnitsRead = 0;  // by runs since the copy or the runs last went
  std::vector<TOverwriteBuffer> WholeBlocks;
  std::vector<std::int32_t> WholeCounts;  // units held by each block
  // The mapping, the asks for a mapped unit since it last went, and whether
  // mapping failed (the file is then read as before); made at the first ask,
  // so that a file never asked carries one pointer for it.
  struct TMapped {
    plat::MappedFileView View;
    // A small file's copy, read whole in one call, instead of a view.
    struct TFree {
      void operator()(std::uint8_t* bytes) const;
    };
    std::unique_ptr<std::uint8_t, TFree> Copy;
    std::int64_t CopyBytes = 0;
    std::int64_t CopyRoom = 0;
    std::int64_t Asks = 0;
    bool Failed = false;
    const std::uint8_t* Data() const { return Copy ? Copy.get() : View.Data(); }
    std::int64_t Size() const { return Copy ? CopyBytes : View.Size(); }
  };
  // Reads the file whole into Mapped's copy; false when it cannot.
  bool CopyWholeFile(std::int64_t bytes);
  // Gives Mapped the file's first `bytes`: a copy up to 16 MB, else a
  // read-only mapping (`populate`: its pages mapped at once). A failure is
  // remembered in Mapped and not tried again.
  bool HoldWholeFile(std::int64_t bytes, bool populate);
  // Unit n's image in what Mapped holds, null when it does not hold all of it.
  const std::uint8_t* HeldImage(std::int32_t n) const;
  std::unique_ptr<TMapped> Mapped;
};

template <class Install>
void TCachedTableFile::ReadUnitRun(std::int32_t first, std::int32_t count, Install&& install, std::int32_t required,
                                   bool keep) {
  struct TReadingRun {
    TCachedTableFile& File;
    TReadingRun(TCachedTableFile& file, std::int32_t first, std::int32_t count) : File(file) {
      File.ReadingFirst = first;
      File.ReadingLast = std::int64_t(first) + count - 1;
    }
    ~TReadingRun() {
      File.ReadingFirst = 0;
      File.ReadingLast = -1;
    }
  } reading(*this, first, count);
  TKeptRun& run = ReadRunImages(first, count, required < 0 ? count : std::min(required, count));
  const std::int64_t size = UnitSize();
  // Installed units are cached already: the run goes, so that no more units
  // are kept than the cache may hold.
  struct TDropRun {
    TKeptRun& Run;
    bool Keep;
    ~TDropRun() {
      if (!Keep) Run.Count = 0;
    }
  } drop{run, keep};
  std::uint8_t* images = run.Bytes.data();
  install(run.Count, [&](std::int32_t i) { return images + std::int64_t(i) * size; });
}

template <class Image>
void TCachedTableFile::InstallForwardRun(std::int32_t first, std::int32_t complete, Image&& image) {
  if (complete <= 0) return;
  // Units go in in file order, which keeps list insertions at the back, and
  // `first` always last, so that it is cached even when the run is larger
  // than the cache. The others are touched from the run's end back.
  std::vector<TCacheEntry*>& installed = InstalledScratch;
  installed.clear();
  for (std::int32_t i = 1; i < complete; ++i) installed.push_back(InstallUnit(first + i, image(i)));
  for (std::int32_t i = complete - 2; i >= 1; --i) {
    TCacheEntry* entry = installed[std::size_t(i - 1)];
    if (entry->Number == first + i) Cache.Touch(entry);
  }
  InstallUnit(first, image(0));
}

}  // namespace ldb
