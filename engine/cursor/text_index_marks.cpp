// Which texts the full-text index's words cannot stand for, and which
// fields it holds.
#include "engine/cursor/text_index_words.h"

#include <algorithm>

#include "engine/files/index_file.h"

namespace ldb {

bool TextIrregularForIndex(std::string_view text, const TTextCharSet& includeChars, const TTextCharSet& spaceChars) {
  int length = 0;
  bool droppedInWord = false;
  for (const char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    // A reader of the text stops at a zero byte; the words go on past it.
    if (c == 0) return true;
    if (InCharSet(spaceChars, c)) {
      length = 0;
      droppedInWord = false;
    } else if (InCharSet(includeChars, c)) {
      // A dropped byte joined two pieces into a word the text does not hold,
      // or the word's key lost its end.
      if (droppedInWord || ++length > kMaxTextWordLength) return true;
    } else if (length > 0) {
      droppedInWord = true;
    }
  }
  return false;
}

bool TextIndexHoldsField(const TIndexFile& index, int fieldNo) {
  if (fieldNo <= 0) return false;
  const TIndexDescriptor d = index.GetIndexDescriptor(kTextIndexSlot);
  const int count = std::min<int>(d.FieldCount(), kMaxIndexFields);
  for (int i = 0; i < count; ++i)
    if (d.FieldNumber(i) == fieldNo) return true;
  return false;
}

}  // namespace ldb
