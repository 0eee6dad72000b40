// Table information of a closed cursor, read from the data file's header.

#include <algorithm>
#include <array>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/data_cursor.h"
#include "engine/files/data_file.h"
#include "engine/services/compression.h"
#include "engine/services/shared_files.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

using THeader = std::array<std::uint8_t, std::size_t(kDataHeaderSize)>;

std::string HeaderText(const THeader& header, int at, int capacity) {
  std::string text = LoadShortString(header.data() + at, capacity);
  if (header[dathdr::kEncrypted] == 1 && !text.empty())
    UnscrambleBuffer(reinterpret_cast<std::uint8_t*>(text.data()), std::uint32_t(text.size()), kTextScrambleSeed);
  return text;
}

}  // namespace

// The .DAT of the table name beside the database, any extension of the name
// giving way as it does when the table opens.
static THeader ReadClosedTableHeader(const std::string& directory, const std::string& tableName, bool inMemory) {
  std::string base(TrimSpaceAndControls(tableName));
  const std::size_t dot = base.find_last_of('.');
  const std::size_t separator = base.find_last_of("\\/:");
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) base.resize(dot);
  TFileHandler file;
  file.FileName = directory + base + ".DAT";
  file.InMemory = inMemory;
  file.Open();
  THeader header{};
  try {
    file.ReadAt(header.data(), kDataHeaderSize, 0);
  } catch (...) {
    file.Close();
    throw;
  }
  file.Close();
  return header;
}

// A closed cursor of a remote session asks the server for the header. The
// request touches only the session's buffers (its code leaves the cursor's
// read-ahead alone), so a const cursor may send it.
static THeader ClosedTableHeader(const TDataCursor& cursor, const std::string& directory,
                                 const std::string& tableName, bool inMemory) {
  if (cursor.ReadsTableFiles()) return ReadClosedTableHeader(directory, tableName, inMemory);
  const std::vector<std::uint8_t> image = const_cast<TDataCursor&>(cursor).RemoteReadTableHeader();
  THeader header{};
  std::copy(image.begin(), image.begin() + std::ptrdiff_t(std::min(image.size(), header.size())), header.begin());
  return header;
}

std::string TDataCursor::GetDescription() const {
  if (table_) return table_->GetDescription();
  const THeader header = ClosedTableHeader(*this, database_.Path(), TableName, InMemory);
  return HeaderText(header, dathdr::kDescription, kDescriptionLength);
}

bool TDataCursor::IsEncrypted() const {
  if (table_) return table_->IsEncrypted();
  return ClosedTableHeader(*this, database_.Path(), TableName, InMemory)[dathdr::kEncrypted] == 1;
}

std::string TDataCursor::GetPassword() const {
  if (table_) return table_->IsEncrypted() ? table_->GetPassword() : std::string();
  const THeader header = ClosedTableHeader(*this, database_.Path(), TableName, InMemory);
  if (header[dathdr::kEncrypted] != 1) return {};
  return HeaderText(header, dathdr::kPassword, kPasswordLength);
}

}  // namespace ldb
