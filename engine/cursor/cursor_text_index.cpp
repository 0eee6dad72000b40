// The full-text index of a table (index slot 32).
#include "engine/cursor/data_cursor.h"

namespace ldb {

bool TDataCursor::IsTextIndexField(int) const { return false; }
void TDataCursor::AddRecordTextKeys(const std::uint8_t*) {}
bool TDataCursor::UpdateRecordTextKeys(const std::uint8_t*, const std::uint8_t*) { return false; }
void TDataCursor::DeleteRecordTextKeys(const std::uint8_t*) {}
void TDataCursor::RebuildRecordTextKeys(const std::uint8_t*) {}
bool TDataCursor::RecordTextKeysPresent(const std::uint8_t*) { return true; }
void TDataCursor::LoadTextIndexParams() {}
void TDataCursor::WriteTextIndexParams() {}
bool TDataCursor::TextSearch(std::uint16_t, std::string_view, std::string_view) { return false; }
std::int32_t TDataCursor::TextOccurs(std::uint16_t, std::string_view, std::string_view) { return 0; }

}  // namespace ldb
