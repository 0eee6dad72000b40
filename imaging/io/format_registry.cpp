/*
 * Keeps one process-wide list of image formats, each with its facts and codec procedures, and
 * answers lookups by number, extension and position. Records come in through AddFormat, which also
 * enters their facts in the separate facts list; SetFormatProcs can then fill in the procedures.
 * Lookups walk the list from its front, so the order of entry decides between records that share
 * an extension. A lock guards the list, but returned record pointers outlive the hold and must not
 * be used once RemoveFormat or InitFormatRegistry has destroyed the record.
 */
#include "imaging/io/format_registry.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "imaging/io/io_params.h"

namespace img {

namespace {

struct Registry {
  // Guards the list; record pointers handed out stay valid until their
  // record is removed, which happens only while a program starts or ends.
  std::recursive_mutex lock;
  // Held by pointer, so a record keeps its address when the vector grows or an earlier entry is
  // erased.
  std::vector<std::unique_ptr<FormatRecord>> records;
  // Counts emptyings, so that the codec layer enters the built-in formats
  // once per emptying however often it is asked to.
  int generation = 0;
  // The GIF codec's procedures, kept aside so that SyncGifRecord can take
  // them out of the record and put them back.
  TReadProc gifRead;
  TWriteProc gifWrite;
};

// Built on the first call, so it is ready whichever static initialiser or thread asks first.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

using Hold = std::lock_guard<std::recursive_mutex>;

// Locks again although AddFormat and SetFormatProcs already hold the lock, which is why the mutex
// is recursive.
FormatRecord* MutableFormatByType(int32_t formatId) {
  Hold hold(TheRegistry().lock);
  for (auto& record : TheRegistry().records)
    if (record->FormatId == formatId) return record.get();
  return nullptr;
}

// Counts bytes: a text of 81 loses its last one, and a long extension list may end in a shortened
// extension.
std::string Cut(const std::string& text) {
  return text.size() > kFormatTextLimit ? text.substr(0, kFormatTextLimit) : text;
}

// The texts bring their own leading space because FormatDescription appends them straight to the
// name. A value past the end of a table gives no text.
std::string FormatDetail(const TIOParamsVals& params) {
  switch (params.FormatId) {
    case ioTIFF: {
      static const char* const kCompression[] = {
          " Uncompressed", " Huffman", " Group 3 Fax", " Group 3 Fax 2D", " Group 4 Fax",
          " LZW",          " Jpeg v.5", " Jpeg",        " PackBits RLE"};
      // TiffCompression 5 gives " LZW"; 9 and above give nothing.
      return params.TiffCompression < 9 ? kCompression[params.TiffCompression] : "";
    }
    case ioGIF:
      return params.GifInterlaced ? " Interlaced" : "";
    case ioJPEG: {
      static const char* const kSpace[] = {"", " Gray level", " YCbCr", " CMYK", " YCbCrK"};
      return params.JpegColorSpace < 5 ? kSpace[params.JpegColorSpace] : "";
    }
    case ioPCX:
      return params.PcxCompression ? "" : " Uncompressed";
    case ioBMP: {
      static const char* const kVersion[] = {" ver.1", " ver.3", " OS/2 v.1", " OS/2 v.2"};
      return params.BmpVersion < 4 ? kVersion[params.BmpVersion] : "";
    }
    case ioPNG:
      return params.PngInterlaced ? " Interlaced" : "";
    case ioTGA:
      return params.TgaCompressed ? " Compressed" : " Uncompressed";
    case ioJP2:
    case ioJ2K: {
      static const char* const kSpace[] = {" Gray level", " RGB", " YCbCr"};
      return params.J2kColorSpace < 3 ? kSpace[params.J2kColorSpace] : "";
    }
    case ioRAW:
      return " (" + params.RawCameraText + ")";
    default:
      return "";
  }
}

}  // namespace

void InitFormatRegistry() {
  Registry& registry = TheRegistry();
  Hold hold(registry.lock);
  registry.records.clear();
  // Cleared with the records, or SyncGifRecord would put procedures from before the emptying into
  // a GIF record entered later.
  registry.gifRead = nullptr;
  registry.gifWrite = nullptr;
  ++registry.generation;
  ResetFormatFacts();
}

int FormatRegistryGeneration() {
  Registry& registry = TheRegistry();
  Hold hold(registry.lock);
  return registry.generation;
}

namespace {

// The caller holds the lock, so that AddFormat can pick a number and enter the record before
// another thread takes it. With 10010 and 10011 in use the answer is 10012; the number of a
// removed format is handed out again.
int32_t NextFreeFormatIdHeld(const Registry& registry) {
  int32_t id = ioFirstFreeFormatId;
  for (;;) {
    const bool used = std::any_of(registry.records.begin(), registry.records.end(),
                                  [id](const auto& record) { return record->FormatId == id; });
    if (!used) return id;
    ++id;
  }
}

}  // namespace

int32_t NextFreeFormatId() {
  Registry& registry = TheRegistry();
  Hold hold(registry.lock);
  return NextFreeFormatIdHeld(registry);
}

int AddFormat(const FormatRecord& record) {
  Registry& registry = TheRegistry();
  Hold hold(registry.lock);
  auto copy = std::make_unique<FormatRecord>(record);
  // Numbered before the test below, so a chosen number passes the same checks as a given one.
  if (copy->FormatId == 0) copy->FormatId = NextFreeFormatIdHeld(registry);
  // Two records of one number would make lookups by number, and every
  // list derived from the registry, answer for the first alone.
  if (copy->FormatId < 0 || copy->FormatId == ioAVI || MutableFormatByType(copy->FormatId) != nullptr) return -1;
  // Cut before AddFormatFacts, so that newly entered facts hold the same texts as the record.
  copy->DisplayName = Cut(copy->DisplayName);
  copy->ExtensionList = Cut(copy->ExtensionList);
  // Facts entered already (lumorafind's road, or a list asked before the
  // registry was filled) are the same record's: they stay where they are.
  AddFormatFacts(*copy);
  registry.records.push_back(std::move(copy));
  // The index holds only until an earlier record is removed, as later ones then move down; the
  // format number stays.
  return int(registry.records.size()) - 1;
}

void RemoveFormat(int32_t formatId) {
  Registry& registry = TheRegistry();
  Hold hold(registry.lock);
  auto& records = registry.records;
  auto found = std::find_if(records.begin(), records.end(),
                            [formatId](const auto& record) { return record->FormatId == formatId; });
  if (found == records.end()) return;
  records.erase(found);
  RemoveFormatFacts(formatId);
}

// "jpg;jpeg" gives two parts, "jpg;;jpe" only "jpg", and a closing ';' adds nothing. No part is
// ever empty.
std::vector<std::string> SplitExtensionList(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end == start) break;
    parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

const FormatRecord* FormatByType(int32_t formatId) { return MutableFormatByType(formatId); }

namespace {

// The member pointer chooses which list is searched. An empty extension or a lone dot finds
// nothing, because SplitExtensionList yields no empty part to match it.
const FormatRecord* FirstListing(const std::string& extension, std::string FormatRecord::*list) {
  std::string wanted = base::AsciiLowerCase(extension);
  if (!wanted.empty() && wanted[0] == '.') wanted.erase(0, 1);
  Hold hold(TheRegistry().lock);
  for (const auto& record : TheRegistry().records)
    for (const std::string& part : SplitExtensionList((*record).*list))
      if (base::AsciiLowerCase(part) == wanted) return record.get();
  return nullptr;
}

}  // namespace

const FormatRecord* FormatByExtension(const std::string& extension) {
  return FirstListing(extension, &FormatRecord::ExtensionList);
}

// Makes two full passes: a later record with the extension in its ExtensionList wins over an
// earlier one that has it only among OtherExtensions.
const FormatRecord* FormatOfFileExtension(const std::string& extension) {
  const FormatRecord* record = FormatByExtension(extension);
  return record != nullptr ? record : FirstListing(extension, &FormatRecord::OtherExtensions);
}

int FormatExtensionCount(int32_t formatId) {
  const FormatRecord* record = FormatByType(formatId);
  return record ? int(SplitExtensionList(record->ExtensionList).size()) : 0;
}

// n counts from 0; an unknown format or an n outside the list gives an empty text.
std::string FormatExtensionAt(int32_t formatId, int n) {
  const FormatRecord* record = FormatByType(formatId);
  if (record == nullptr || n < 0) return "";
  std::vector<std::string> parts = SplitExtensionList(record->ExtensionList);
  return size_t(n) < parts.size() ? parts[size_t(n)] : "";
}

int FormatCount() {
  Hold hold(TheRegistry().lock);
  return int(TheRegistry().records.size());
}

const FormatRecord* FormatAt(int index) {
  Hold hold(TheRegistry().lock);
  auto& records = TheRegistry().records;
  if (index < 0 || size_t(index) >= records.size()) return nullptr;
  return records[size_t(index)].get();
}

bool SetFormatProcs(int32_t formatId, const TFormatProcs& procs) {
  Hold hold(TheRegistry().lock);
  FormatRecord* record = MutableFormatByType(formatId);
  if (record == nullptr) return false;
  if (procs.Read) record->ReadProc = procs.Read;
  if (procs.Write) record->WriteProc = procs.Write;
  if (procs.Test) record->TestProc = procs.Test;
  if (procs.Count) record->CountProc = procs.Count;
  // The copies kept aside follow each change. The record has the new procedures at once;
  // SyncGifRecord has to run for the coder cells to decide again.
  if (formatId == ioGIF) {
    Registry& registry = TheRegistry();
    if (procs.Read) registry.gifRead = procs.Read;
    if (procs.Write) registry.gifWrite = procs.Write;
  }
  return true;
}

// The test moves into the returned procedure and must not be empty, as calling an empty
// std::function throws. The stream stays where the test leaves it.
TCountProc OneImageWhen(TTestProc test) {
  return [test = std::move(test)](TStream& stream) { return test(stream) ? 1 : 0; };
}

bool ClearFormatProcs(int32_t formatId) {
  Hold hold(TheRegistry().lock);
  FormatRecord* record = MutableFormatByType(formatId);
  if (record == nullptr) return false;
  record->ReadProc = nullptr;
  record->WriteProc = nullptr;
  record->TestProc = nullptr;
  record->CountProc = nullptr;
  // Without this the next SyncGifRecord would bring the cleared procedures back.
  if (formatId == ioGIF) {
    TheRegistry().gifRead = nullptr;
    TheRegistry().gifWrite = nullptr;
  }
  return true;
}

void SyncGifRecord() {
  Hold hold(TheRegistry().lock);
  FormatRecord* record = MutableFormatByType(ioGIF);
  if (record == nullptr) return;
  Registry& registry = TheRegistry();
  // Taken from the copies kept aside, since the record's own procedure is lost once it has been
  // switched off. Reading and writing are switched separately.
  record->ReadProc = GifLzwDecoderCell != nullptr ? registry.gifRead : TReadProc();
  record->WriteProc = GifLzwEncoderCell != nullptr ? registry.gifWrite : TWriteProc();
}

std::string FormatDescription(const TIOParamsVals& params) {
  const FormatRecord* record = FormatByType(params.FormatId);
  std::string name;
  if (record != nullptr)
    name = record->DisplayName + " (" + base::AsciiUpperCase(FormatExtensionAt(params.FormatId, 0)) + ")";
  return name + FormatDetail(params);
}

}  // namespace img
