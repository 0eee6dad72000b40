#include "engine/files/record_sort.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <queue>

#include "engine/files/key_sort.h"
#include "engine/services/compression.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "platform/os/files.h"

namespace ldb {

namespace {

constexpr std::int64_t kRunBytes = 4 << 20;
constexpr std::int64_t kWriteBufferBytes = 262144;
constexpr std::size_t kRunPieceBytes = 65536;
constexpr std::int64_t kRunReadRecords = 64;

// Bytes written whole before they are read: growing does not clear them,
// and a sort fills megabytes of them. Resizing keeps nothing.
class TScratchBytes {
 public:
  void Resize(std::size_t size) {
    if (size > capacity_) {
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
    }
    size_ = size;
  }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// ---- sort keys ----------------------------------------------------------------------------

struct TKeyField {
  std::uint8_t Type = 0;
  std::uint8_t StoredSize = 0;
  std::uint16_t Offset = 0;
  std::uint16_t KeyPart = 0;  // field key size, without the null byte
  bool Descending = false;
  bool AutoInc = false;
};

class TSortKeys {
 public:
  TSortKeys(const TDataFile& file, const TSortRequest& request)
      : Language(file.GetLocaleId()), SortId(file.GetSortOrderId()), CaseInsensitive(request.CaseInsensitive) {
    const std::int64_t recordSize = file.GetRecordSize();
    std::int64_t size = 0;
    for (const TFieldDescriptor& d : request.KeyFields) {
      TKeyField f;
      f.Type = d.Type();
      f.StoredSize = d.StoredSize();
      f.Offset = d.Offset();
      f.KeyPart = FieldKeySize(d.Type(), d.StoredSize());
      f.Descending = d.SortDescending();
      f.AutoInc = d.IsAutoInc();
      // A key field must lie inside the record and have a key image.
      if (!d.IsAutoInc() && (!d.FitsRecord(recordSize) || d.IsBlob() || f.KeyPart == 0))
        file.RaiseError(LDB_HEADERCORRUPT);
      Fields.push_back(f);
      size += f.KeyPart + 1;
    }
    FieldBytes = std::size_t(size);
  }

  std::size_t Size() const { return FieldBytes + kRecordIdKeySize; }
  std::size_t FieldSize() const { return FieldBytes; }

  // A value's image fills its whole part, so only a part without a value is
  // cleared: the keys of a large sort are built once per record and merge.
  void Build(const std::uint8_t* record, std::uint8_t* key) const {
    std::uint8_t* part = key;
    for (const TKeyField& f : Fields) {
      const std::size_t partSize = std::size_t(f.KeyPart) + 1;
      // An ascending 32-bit integer's image is its encoded value alone, as
      // BuildFieldKey makes it.
      const bool plainInteger = !f.Descending && f.KeyPart == 4;
      if (f.AutoInc) {
        if (f.KeyPart != 4) std::memset(part, 0, partSize);
        part[0] = 1;
        if (plainInteger) {
          EncodeIntegerKey(LoadLE32(record + 5), part + 1);
        } else {
          std::uint8_t value[4];
          std::memcpy(value, record + 5, 4);
          BuildFieldKey(kKeyTypeInteger, 4, value, part, Language, SortId, f.Descending, CaseInsensitive);
        }
      } else if (record[f.Offset] == 0) {
        std::memset(part, 0, partSize);
        // NULL sorts as the value image of zeros would, inverted alike.
        if (f.Descending && Language == kAnsiStandardLanguage)
          InvertKeyBytes(part, std::uint16_t(f.Type == kKeyTypeString ? f.KeyPart : f.KeyPart + 1));
      } else if (plainInteger && f.StoredSize == 4 && (f.Type == kKeyTypeInteger || f.Type == kKeyTypeDate ||
                                                        f.Type == kKeyTypeTime)) {
        part[0] = 1;
        EncodeIntegerKey(LoadLE32(record + f.Offset + 1), part + 1);
      } else if (!f.Descending && f.StoredSize == 8 && (f.Type == kKeyTypeFloat || f.Type == kKeyTypeTimestamp)) {
        // As BuildFieldKey makes it, without its general road: the key of
        // every date-time order.
        part[0] = 1;
        const std::uint64_t bits = base::LoadLE64(record + f.Offset + 1);
        double number;
        std::memcpy(&number, &bits, sizeof number);
        EncodeFloatKey(number, part + 1);
      } else {
        part[0] = 1;
        if (!BuildFieldKey(f.Type, f.StoredSize, record + f.Offset + 1, part, Language, SortId, f.Descending,
                           CaseInsensitive))
          std::memset(part, 0, partSize);
      }
      part += partSize;
    }
    EncodeIntegerKey(LoadLE32(record + 5), key + FieldBytes);
  }

  // The order of count keys laid out one after another: indexes into them.
  // Keys in plain byte order go through the byte sort, which compares
  // mostly numbers; the record ID part makes every key distinct, so the
  // order is the same either way.
  void Order(const std::uint8_t* keys, std::size_t count, std::vector<std::uint32_t>& order) const {
    const std::size_t size = Size();
    order.resize(count);
    if (Language == kAnsiStandardLanguage) {
      std::vector<const std::uint8_t*> sorted(count);
      for (std::size_t i = 0; i < count; ++i) sorted[i] = keys + i * size;
      SortKeyBytes(sorted, size);
      for (std::size_t i = 0; i < count; ++i) order[i] = std::uint32_t(std::size_t(sorted[i] - keys) / size);
      return;
    }
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return Compare(keys + a * size, keys + b * size, true) < 0; });
  }

  int Compare(const std::uint8_t* a, const std::uint8_t* b, bool withId) const {
    if (Language == kAnsiStandardLanguage) return CompareKeyImages(a, b, withId ? Size() : FieldBytes);
    std::size_t at = 0;
    for (const TKeyField& f : Fields) {
      const int c = CompareField(f, a + at, b + at);
      if (c != 0) return c;
      at += f.KeyPart + 1;
    }
    if (!withId) return 0;
    const int c = std::memcmp(a + FieldBytes, b + FieldBytes, kRecordIdKeySize);
    return (c > 0) - (c < 0);
  }

 private:
  int CompareField(const TKeyField& f, const std::uint8_t* a, const std::uint8_t* b) const {
    int c;
    if (f.Type == kKeyTypeString) {
      c = a[0] != b[0] ? (a[0] < b[0] ? -1 : 1) : 0;
      if (c == 0) {
        c = CompareLocaleStrings(Language, SortId, reinterpret_cast<const char*>(a + 1), false, f.KeyPart,
                                 reinterpret_cast<const char*>(b + 1));
        if (c == -2) c = -1;  // a failing locale service counts as "less"
      }
    } else {
      c = std::memcmp(a, b, std::size_t(f.KeyPart) + 1);
      c = (c > 0) - (c < 0);
    }
    return f.Descending ? -c : c;
  }

  std::uint16_t Language;
  std::uint16_t SortId;
  bool CaseInsensitive;
  std::vector<TKeyField> Fields;
  std::size_t FieldBytes = 0;
};

// ---- records in bulk ---------------------------------------------------------------------

// Records and their keys side by side, ordered through an index.
struct TRecordBlock {
  std::size_t RecordSize = 0;
  std::size_t KeySize = 0;
  TScratchBytes Records;
  TScratchBytes Keys;
  std::vector<std::uint32_t> Order;

  void Resize(std::size_t count) {
    Records.Resize(count * RecordSize);
    Keys.Resize(count * KeySize);
  }
  std::size_t Count() const { return RecordSize == 0 ? 0 : Records.size() / RecordSize; }
  std::uint8_t* Record(std::size_t i) { return Records.data() + i * RecordSize; }
  const std::uint8_t* Key(std::size_t i) const { return Keys.data() + i * KeySize; }

  void Sort(const TSortKeys& keys) {
    const std::size_t n = Count();
    for (std::size_t i = 0; i < n; ++i) keys.Build(Record(i), Keys.data() + i * KeySize);
    keys.Order(Keys.data(), n, Order);
  }
};

void Scramble(TDataFile& file, std::uint8_t* records, std::size_t count, std::size_t recordSize) {
  if (!file.IsEncrypted()) return;
  for (std::size_t i = 0; i < count; ++i) ScrambleBuffer(records + i * recordSize, std::uint32_t(recordSize), kDataScrambleSeed);
}

void Unscramble(TDataFile& file, std::uint8_t* records, std::size_t count, std::size_t recordSize) {
  if (!file.IsEncrypted()) return;
  for (std::size_t i = 0; i < count; ++i)
    UnscrambleBuffer(records + i * recordSize, std::uint32_t(recordSize), kDataScrambleSeed);
}

// ---- runs ----------------------------------------------------------------------------------

// Records of one sorted run, handed out in order, unscrambled.
class TRunSource {
 public:
  virtual ~TRunSource() = default;
  // The next record; null at the end of the run. Valid until the next call.
  virtual const std::uint8_t* Next() = 0;
  // The sort key of the record Next gave, when the run kept it; null when
  // it must be built again.
  const std::uint8_t* Key() const { return KeptKey; }

 protected:
  const std::uint8_t* KeptKey = nullptr;
};

// A run of records held in memory: their order only, the images stay where
// they are (in the cache, or in the block they were sorted in), and so may
// their keys.
class TCachedRun : public TRunSource {
 public:
  explicit TCachedRun(std::vector<const std::uint8_t*> records, std::vector<const std::uint8_t*> keys = {})
      : Records(std::move(records)), Keys(std::move(keys)) {}
  const std::uint8_t* Next() override {
    if (At >= Records.size()) return nullptr;
    KeptKey = At < Keys.size() ? Keys[At] : nullptr;
    return Records[At++];
  }

 private:
  std::vector<const std::uint8_t*> Records;
  std::vector<const std::uint8_t*> Keys;  // empty, or one for each record
  std::size_t At = 0;
};

// One sorted run: in a temporary file (or in memory for an in-memory table),
// read back a few records at a time. The file goes away with the object.
class TRun : public TRunSource {
 public:
  TRun(TDataFile& file, const std::string& folder, std::size_t recordSize, bool inMemory)
      : File(file), RecordSize(recordSize), InMemory(inMemory) {
    if (inMemory) return;
    plat::UniqueFile unique;
    if (!plat::CreateUniqueFile(folder, "srt", ".TMP", unique)) file.RaiseError(LDB_WRITEERR);
    Path = unique.path;
    Descriptor = std::move(unique.file);
  }
  ~TRun() {
    Descriptor.Reset();
    if (!Path.empty()) plat::DeleteFile(Path);
  }
  TRun(const TRun&) = delete;
  TRun& operator=(const TRun&) = delete;

  // More of the run's records, already in order and scrambled as the data
  // file's.
  void Append(const std::uint8_t* records, std::size_t count) {
    const std::int64_t bytes = std::int64_t(count * RecordSize);
    const std::int64_t offset = std::int64_t(Count * RecordSize);
    Count += count;
    if (InMemory) {
      Memory.insert(Memory.end(), records, records + bytes);
      return;
    }
    if (plat::WriteFileAt(Descriptor.Get(), records, bytes, offset) != bytes) File.RaiseError(LDB_WRITEERR);
  }

  const std::uint8_t* Next() override {
    if (Taken >= Count) return nullptr;
    if (BufferAt >= BufferCount) Refill();
    const std::uint8_t* record = Buffer.data() + BufferAt * RecordSize;
    ++BufferAt;
    ++Taken;
    return record;
  }

 private:
  void Refill() {
    const std::size_t count = std::min<std::size_t>(kRunReadRecords, Count - Taken);
    const std::int64_t bytes = std::int64_t(count * RecordSize);
    const std::int64_t offset = std::int64_t(Taken * RecordSize);
    Buffer.Resize(std::size_t(bytes));
    if (InMemory) {
      std::memcpy(Buffer.data(), Memory.data() + offset, std::size_t(bytes));
    } else if (plat::ReadFileAt(Descriptor.Get(), Buffer.data(), bytes, offset) != bytes) {
      File.RaiseError(LDB_READERR);
    }
    Unscramble(File, Buffer.data(), count, RecordSize);
    BufferCount = count;
    BufferAt = 0;
  }

  TDataFile& File;
  std::size_t RecordSize;
  bool InMemory;
  std::string Path;
  plat::FileDescriptor Descriptor;
  std::vector<std::uint8_t> Memory;
  TScratchBytes Buffer;
  std::size_t Count = 0;
  std::size_t Taken = 0;
  std::size_t BufferAt = 0;
  std::size_t BufferCount = 0;
};

// ---- output --------------------------------------------------------------------------------

// The rows in key order, rewritten from the first record position. The last
// row stays pending, open to folding and to removal by the filter, until the
// next row is emitted or the sort ends.
class TSortOutput {
 public:
  TSortOutput(TDataFile& file, const TSortRequest& request)
      : File(file), Request(request), RecordSize(file.GetRecordSize()), Position(file.FirstRecordOffset()) {
    Pending.resize(RecordSize);
  }

  std::int64_t Count() const { return Emitted; }
  bool HasPending() const { return PendingLive; }
  // The records the file holds from the first one, as stored: rows that
  // come out where they already stand, byte for byte, are not written again
  // (a grouping of distinct keys, a sort of rows already in order).
  void SetStored(const std::uint8_t* records, std::int64_t bytes) {
    Stored = records;
    StoredBytes = bytes;
  }
  std::uint8_t* Last() { return Pending.data(); }

  void Emit(const std::uint8_t* record) {
    Commit();
    std::memcpy(Pending.data(), record, RecordSize);
    ++Emitted;
    Pending[0] = 0;
    StoreLE32(Pending.data() + 1, std::int32_t(Emitted));
    StoreLE32(Pending.data() + 5, std::int32_t(Emitted));
    PendingLive = true;
    Finished = false;
  }

  // Finish and filter the pending row once; false when the filter removed it.
  bool FinishLast() {
    if (!PendingLive || Finished) return PendingLive;
    Finished = true;
    if (Request.Finish) Request.Finish(Pending.data());
    if (Request.Filter && !Request.Filter(Pending.data())) {
      PendingLive = false;
      --Emitted;
      return false;
    }
    return true;
  }

  // Writes everything and returns the position after the last row.
  std::int64_t Close() {
    Commit();
    Flush();
    return Position;
  }

 private:
  void Commit() {
    if (!PendingLive) return;
    // Written before it would outgrow the buffer, so that its capacity stays
    // near the rows it holds.
    if (std::int64_t(Buffer.size() + RecordSize) > kWriteBufferBytes) Flush();
    Buffer.insert(Buffer.end(), Pending.begin(), Pending.end());
    Scramble(File, Buffer.data() + Buffer.size() - RecordSize, 1, RecordSize);
    PendingLive = false;
  }

  void Flush() {
    if (Buffer.empty()) return;
    std::size_t same = 0;
    const std::int64_t at = Position - File.FirstRecordOffset();
    if (Stored != nullptr && at >= 0 && at < StoredBytes) {
      // Whole records at a time: the buffer and the stored image both hold
      // records from a record's start.
      const std::size_t span = std::size_t(std::min<std::int64_t>(StoredBytes - at, std::int64_t(Buffer.size())));
      if (std::memcmp(Buffer.data(), Stored + at, span) == 0) same = span;
      while (same + RecordSize <= span && std::memcmp(Buffer.data() + same, Stored + at + same, RecordSize) == 0)
        same += RecordSize;
    }
    if (same < Buffer.size()) {
      TFileAccess access(File);
      File.Seek(0, Position + std::int64_t(same));
      File.Write(Buffer.data() + same, std::int64_t(Buffer.size() - same));
    }
    Position += std::int64_t(Buffer.size());
    Buffer.clear();
  }

  TDataFile& File;
  const TSortRequest& Request;
  std::size_t RecordSize;
  std::int64_t Position;
  std::vector<std::uint8_t> Pending;
  std::vector<std::uint8_t> Buffer;
  const std::uint8_t* Stored = nullptr;
  std::int64_t StoredBytes = 0;
  std::int64_t Emitted = 0;
  bool PendingLive = false;
  bool Finished = false;
};

// ---- the sort ------------------------------------------------------------------------------

class TRecordSorter {
 public:
  TRecordSorter(TDataFile& file, TRecordSortHost& host, const TSortRequest& request)
      : File(file), Host(host), Request(request), Keys(file, request), RecordSize(file.GetRecordSize()),
        Output(file, request) {
    PreviousKey.resize(Keys.Size());
    Scratch.resize(RecordSize);
  }

  std::int32_t Run() {
    const std::int64_t records = std::max(File.GetPhysicalRecordCount(), 0);
    if (Request.RowLimit != 0) {
      if (AllCached(records))
        SortInMemory(records);
      else
        SortThroughRuns(records);
    }
    if (Output.HasPending()) Output.FinishLast();
    const std::int64_t end = Output.Close();
    if (Request.Distinct || Request.Grouping || Request.RowLimit >= 0 || Output.Count() != records) {
      {
        TFileAccess access(File);
        File.Seek(0, end);
        File.Write(nullptr, 0);
      }
      File.SetNextRecordNumber(std::int32_t(Output.Count() + 1));
      Host.SetTableRecordCount(std::int32_t(Output.Count()));
    }
    return std::int32_t(Output.Count());
  }

 private:
  bool AllCached(std::int64_t records) const {
    if (std::int64_t(File.CachedRecordCount()) < records) return false;
    for (std::int64_t n = 1; n <= records; ++n)
      if (!File.RecordCache().Find(std::int32_t(n))) return false;
    return true;
  }

  TRecordBlock NewBlock() const {
    TRecordBlock block;
    block.RecordSize = RecordSize;
    block.KeySize = Keys.Size();
    return block;
  }

  // Every record is cached: runs of the cached records are sorted in place
  // (only their order is kept) and merged as file runs are. Keys are built
  // into one buffer of a run's size, so the sort touches little new memory.
  void SortInMemory(std::int64_t records) {
    std::vector<std::unique_ptr<TRunSource>> runs;
    std::vector<const std::uint8_t*> images;
    TScratchBytes keys;
    std::vector<std::uint32_t> order;
    const std::int64_t runLength = RunLength();
    for (std::int64_t first = 1; first <= records; first += runLength) {
      const std::size_t count = std::size_t(std::min(runLength, records - first + 1));
      images.resize(count);
      keys.Resize(count * Keys.Size());
      for (std::size_t i = 0; i < count; ++i) {
        const auto* record = static_cast<const TRecord*>(File.RecordCache().Find(std::int32_t(first) + std::int32_t(i)));
        images[i] = record->GetBuffer();
        Keys.Build(images[i], keys.data() + i * Keys.Size());
      }
      Keys.Order(keys.data(), count, order);
      std::vector<const std::uint8_t*> ordered(count);
      for (std::size_t i = 0; i < count; ++i) ordered[i] = images[order[i]];
      // A single run's keys stay in the buffer through the merge.
      std::vector<const std::uint8_t*> orderedKeys;
      if (first == 1 && runLength >= records) orderedKeys = KeysInOrder(keys.data(), order);
      runs.push_back(std::make_unique<TCachedRun>(std::move(ordered), std::move(orderedKeys)));
    }
    // The output overwrites the file under the cached records' numbers; the
    // cache is dropped, unwritten, once the output is done.
    Merge(runs);
    File.DiscardRecords();
  }

  std::int64_t RunLength() const {
    const std::int64_t bufferCount = std::max<std::int32_t>(File.Table().RecordBufferCount(), 1);
    // A run's records and their keys together take at most kRunBytes, and a
    // run holds up to twice the records the cache may: a result of a little
    // more than the cache holds still sorts in one run, with no run file.
    const std::int64_t rowBytes = std::int64_t(RecordSize + Keys.Size());
    return std::max<std::int64_t>(std::min(2 * bufferCount, kRunBytes / rowBytes), 1);
  }

  void SortThroughRuns(std::int64_t records) {
    File.WriteDirtyRecords();
    File.DiscardRecords();
    const std::int64_t runLength = RunLength();
    std::vector<std::unique_ptr<TRunSource>> runs;
    // A member: the output may still compare with the last run's records
    // when it writes its final rows, after the merge.
    LastBlock = NewBlock();
    TRecordBlock& block = LastBlock;
    TScratchBytes ordered;
    for (std::int64_t first = 1; first <= records; first += runLength) {
      const std::int64_t count = std::min(runLength, records - first + 1);
      block.Resize(std::size_t(count));
      ReadRecords(first, count, block.Records.data());
      block.Sort(Keys);
      if (first + count > records) {
        // The last run is merged from where it was sorted: it is all read
        // before the first output write, and a sort of one run makes no file.
        std::vector<const std::uint8_t*> inOrder(block.Order.size());
        for (std::size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = block.Record(block.Order[i]);
        std::vector<const std::uint8_t*> keysInOrder;
        if (first == 1) keysInOrder = KeysInOrder(block.Keys.data(), block.Order);
        runs.push_back(std::make_unique<TCachedRun>(std::move(inOrder), std::move(keysInOrder)));
        // The only run holds the file's records as stored (no scrambling
        // between): the output skips what it would rewrite unchanged.
        if (first == 1 && !File.IsEncrypted()) Output.SetStored(block.Records.data(), count * std::int64_t(RecordSize));
        break;
      }
      // The run goes out in pieces, so no second copy of the whole block is made.
      auto run = std::make_unique<TRun>(File, Host.PrivateDirectory(), RecordSize, File.InMemory);
      const std::size_t piece = std::max<std::size_t>(kRunPieceBytes / RecordSize, 1);
      for (std::size_t at = 0; at < block.Order.size(); at += piece) {
        const std::size_t n = std::min(piece, block.Order.size() - at);
        ordered.Resize(n * RecordSize);
        for (std::size_t i = 0; i < n; ++i)
          std::memcpy(ordered.data() + i * RecordSize, block.Record(block.Order[at + i]), RecordSize);
        Scramble(File, ordered.data(), n, RecordSize);
        run->Append(ordered.data(), n);
      }
      runs.push_back(std::move(run));
    }
    Merge(runs);
  }

  void ReadRecords(std::int64_t first, std::int64_t count, std::uint8_t* out) {
    {
      TFileAccess access(File);
      File.Seek(0, File.RecordOffset(std::int32_t(first)));
      File.Read(out, count * std::int64_t(RecordSize));
    }
    Unscramble(File, out, std::size_t(count), RecordSize);
  }

  std::vector<const std::uint8_t*> KeysInOrder(const std::uint8_t* keys, const std::vector<std::uint32_t>& order) const {
    std::vector<const std::uint8_t*> inOrder(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) inOrder[i] = keys + std::size_t(order[i]) * Keys.Size();
    return inOrder;
  }

  // One record per run in a heap ordered by key with record ID: the same
  // order as sorting the whole file at once. A head's record stays where its
  // run keeps it until the run is advanced, after the record was handled.
  void Merge(std::vector<std::unique_ptr<TRunSource>>& runs) {
    if (runs.size() == 1) return MergeSingle(*runs.front());
    const std::size_t keySize = Keys.Size();
    std::vector<const std::uint8_t*> heads(runs.size());
    std::vector<std::uint8_t> headKeys(runs.size() * keySize);
    const auto key = [&](std::size_t r) { return headKeys.data() + r * keySize; };
    const auto later = [&](std::size_t a, std::size_t b) { return Keys.Compare(key(a), key(b), true) > 0; };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> queue(later);
    const auto advance = [&](std::size_t r) {
      heads[r] = runs[r]->Next();
      if (!heads[r]) return;
      Keys.Build(heads[r], key(r));
      queue.push(r);
    };
    for (std::size_t r = 0; r < runs.size(); ++r) advance(r);
    while (!queue.empty()) {
      const std::size_t r = queue.top();
      queue.pop();
      if (!Handle(heads[r], key(r))) return;
      advance(r);
    }
  }

  // A single run needs no heap, and the keys it kept need no building.
  void MergeSingle(TRunSource& run) {
    std::vector<std::uint8_t> built(Keys.Size());
    while (const std::uint8_t* record = run.Next()) {
      const std::uint8_t* key = run.Key();
      if (!key) {
        Keys.Build(record, built.data());
        key = built.data();
      }
      if (!Handle(record, key)) return;
    }
  }

  // One record in key order; false when the row limit ends the sort.
  bool Handle(const std::uint8_t* record, const std::uint8_t* key) {
    // A plain sort never asks whether a row's key repeats the one before.
    if (!Request.Distinct && !Request.Grouping) {
      Output.Emit(record);
      return !LimitReached();
    }
    const bool first = !Started;
    Started = true;
    const bool sameKey = !first && Keys.Compare(key, PreviousKey.data(), false) == 0;
    std::memcpy(PreviousKey.data(), key, Keys.Size());
    if (Request.Distinct) {
      if (sameKey) return true;
      Output.Emit(record);
      return !LimitReached();
    }
    if (Request.Grouping) return HandleGrouped(record, first, sameKey);
    Output.Emit(record);
    return !LimitReached();
  }

  bool HandleGrouped(const std::uint8_t* record, bool first, bool sameKey) {
    std::memcpy(Scratch.data(), record, RecordSize);
    if (first) {
      if (Request.Fold) Request.Fold(true, Scratch.data(), Scratch.data());
      Output.Emit(Scratch.data());
      return true;
    }
    if (sameKey) {
      if (Request.Fold && Output.HasPending()) Request.Fold(false, Scratch.data(), Output.Last());
      return true;
    }
    if (Request.Fold) Request.Fold(true, Output.Last(), Scratch.data());
    Output.FinishLast();
    // The limit counts whole groups: the group just finished is complete, and
    // the one starting here is not emitted once the limit is reached.
    if (Request.RowLimit >= 0 && Output.Count() >= Request.RowLimit) return false;
    Output.Emit(Scratch.data());
    return true;
  }

  // Without grouping: the limit stops the sort once reached, unless the
  // filter rejects the last row.
  bool LimitReached() {
    if (Request.RowLimit < 0 || Output.Count() < Request.RowLimit) return false;
    if (Request.Filter || Request.Finish) return Output.FinishLast();
    return true;
  }

  TDataFile& File;
  TRecordSortHost& Host;
  const TSortRequest& Request;
  TSortKeys Keys;
  std::size_t RecordSize;
  TSortOutput Output;
  TRecordBlock LastBlock;
  std::vector<std::uint8_t> PreviousKey;
  std::vector<std::uint8_t> Scratch;
  bool Started = false;
};

}  // namespace

// A max-heap of slots, worst row on top: a new row better than the worst
// takes its slot.
struct TTopRecords::TState {
  TState(const TDataFile& file, const TSortRequest& request)
      : Keys(file, request), RecordSize(file.GetRecordSize()), Limit(std::size_t(std::max<std::int64_t>(request.RowLimit, 0))) {
    Offered.resize(Keys.Size());
  }
  std::uint8_t* Key(std::size_t slot) { return KeyImages.data() + slot * Keys.Size(); }
  const std::uint8_t* Key(std::size_t slot) const { return KeyImages.data() + slot * Keys.Size(); }
  bool Before(std::uint32_t a, std::uint32_t b) const { return Keys.Compare(Key(a), Key(b), true) < 0; }

  TSortKeys Keys;
  std::size_t RecordSize;
  std::size_t Limit;
  std::vector<std::uint8_t> Records;
  std::vector<std::uint8_t> KeyImages;
  std::vector<std::uint8_t> Offered;  // the offered row's key
  std::vector<std::uint32_t> Heap;
};

TTopRecords::TTopRecords(const TDataFile& file, const TSortRequest& request)
    : state_(std::make_unique<TState>(file, request)) {
  if (file.GetRecordSize() < kRecordPrefixSize) file.RaiseError(LDB_HEADERCORRUPT);
}

TTopRecords::~TTopRecords() = default;

bool TTopRecords::Full() const { return state_->Heap.size() >= state_->Limit; }

// With every slot taken, the offered row's key is left in Offered.
bool TTopRecords::Admits(const std::uint8_t* record) {
  TState& s = *state_;
  if (s.Heap.size() < s.Limit) return true;
  if (s.Limit == 0) return false;
  s.Keys.Build(record, s.Offered.data());
  return s.Keys.Compare(s.Offered.data(), s.Key(s.Heap.front()), true) < 0;
}

void TTopRecords::Offer(const std::uint8_t* record) {
  if (!Admits(record)) return;
  TState& s = *state_;
  const auto before = [&s](std::uint32_t a, std::uint32_t b) { return s.Before(a, b); };
  if (s.Heap.size() < s.Limit) {
    // Storage grows with the rows seen: a generous limit over few rows costs little.
    const auto slot = std::uint32_t(s.Heap.size());
    s.Records.resize((slot + 1) * s.RecordSize);
    s.KeyImages.resize((slot + 1) * s.Keys.Size());
    std::memcpy(s.Records.data() + slot * s.RecordSize, record, s.RecordSize);
    s.Keys.Build(record, s.Key(slot));
    s.Heap.push_back(slot);
    std::push_heap(s.Heap.begin(), s.Heap.end(), before);
    return;
  }
  const std::uint32_t worst = s.Heap.front();
  std::pop_heap(s.Heap.begin(), s.Heap.end(), before);
  std::memcpy(s.Records.data() + worst * s.RecordSize, record, s.RecordSize);
  std::memcpy(s.Key(worst), s.Offered.data(), s.Keys.Size());
  std::push_heap(s.Heap.begin(), s.Heap.end(), before);
}

std::vector<const std::uint8_t*> TTopRecords::Rows() const {
  const TState& s = *state_;
  std::vector<std::uint32_t> order = s.Heap;
  std::sort(order.begin(), order.end(), [&s](std::uint32_t a, std::uint32_t b) { return s.Before(a, b); });
  std::vector<const std::uint8_t*> rows;
  rows.reserve(order.size());
  for (const std::uint32_t slot : order) rows.push_back(s.Records.data() + slot * s.RecordSize);
  return rows;
}

std::int32_t SortRecords(TDataFile& file, TRecordSortHost& host, const TSortRequest& request) {
  if (file.GetRecordSize() < kRecordPrefixSize) file.RaiseError(LDB_HEADERCORRUPT);
  try {
    return TRecordSorter(file, host, request).Run();
  } catch (...) {
    // Cached records no longer match what the file holds under their numbers.
    file.DiscardRecords();
    throw;
  }
}

}  // namespace ldb
