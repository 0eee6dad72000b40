// Table information of an open cursor, or of a closed one read from the
// data file's header.

#include <algorithm>
#include <array>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_maintenance.h"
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

// The header of the closed table the cursor names: the file here, or the
// server's image (bytes it does not send stay zero). The request touches
// only the session's buffers (its code leaves the cursor's read-ahead
// alone), so a const cursor's information may send it.
THeader TTableMaintenance::ClosedTableHeader() const {
  if (!remote_)
    return ReadClosedTableHeader(cursor_.GetDatabase().Path(), cursor_.Layout().TableName, cursor_.GetOptions().InMemory);
  THeader header{};
  const std::vector<std::uint8_t> image = remote_->RemoteReadTableHeader();
  std::copy(image.begin(), image.begin() + std::ptrdiff_t(std::min<std::size_t>(image.size(), kDataHeaderSize)),
            header.begin());
  return header;
}

std::string TTableMaintenance::GetDescription() const {
  if (cursor_.GetTable()) return cursor_.GetTable()->DataFile().GetDescription();
  const THeader header = ClosedTableHeader();
  return HeaderText(header, dathdr::kDescription, kDescriptionLength);
}

bool TTableMaintenance::IsEncrypted() const {
  if (cursor_.GetTable()) return cursor_.GetTable()->DataFile().IsEncrypted();
  return ClosedTableHeader()[dathdr::kEncrypted] == 1;
}

std::string TTableMaintenance::GetPassword() const {
  if (cursor_.GetTable())
    return cursor_.GetTable()->DataFile().IsEncrypted() ? cursor_.GetTable()->DataFile().GetPassword() : std::string();
  const THeader header = ClosedTableHeader();
  if (header[dathdr::kEncrypted] != 1) return {};
  return HeaderText(header, dathdr::kPassword, kPasswordLength);
}

}  // namespace ldb
