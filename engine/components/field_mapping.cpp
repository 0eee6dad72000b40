/*
 * Two switch tables translate between the dataset framework's field types and the engine's type
 * and subtype pairs. They are not exact inverses: several field types share one engine pair, so a
 * field type sent through both can come back as a more general one. Neither table raises an error;
 * what has no entry becomes {0, 0} or ftUnknown.
 */
#include "engine/components/field_mapping.h"

namespace ldb {

TEngineFieldType EngineTypeOfField(TFieldType type) {
  switch (type) {
    case ftString: return {1, 0};
    case ftFixedChar: return {1, 31};
    case ftWideString: return {1, 32};
    case ftGuid: return {1, 0};
    case ftSmallint: return {5, 0};
    case ftInteger: return {6, 0};
    case ftWord: return {12, 0};
    case ftBoolean: return {4, 0};
    case ftFloat: return {7, 0};
    case ftCurrency: return {7, 21};
    case ftBCD: return {8, 0};
    case ftDate: return {2, 0};
    case ftTime: return {10, 0};
    case ftDateTime: return {11, 0};
    case ftBytes: return {9, 0};
    case ftVarBytes: return {15, 0};
    case ftAutoInc: return {6, 29};
    // These five share {3, 0}, so FieldTypeOfEngine gives ftBlob for each of them. Type 3 covers
    // the same field types as IsBlobFieldType, and the two lists must stay in step.
    case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftOraBlob: case ftOraClob: return {3, 0};
    case ftMemo: return {3, 22};
    case ftGraphic: return {3, 26};
    case ftFmtMemo: return {3, 24};
    case ftTypedBinary: return {3, 28};
    case ftCursor: return {17, 0};
    case ftLargeint: return {18, 0};
    case ftADT: return {20, 0};
    case ftArray: return {21, 0};
    case ftReference: return {22, 0};
    case ftDataSet: return {23, 0};
    default: return {0, 0};
  }
}

TFieldType FieldTypeOfEngine(std::uint8_t type, std::uint8_t subtype) {
  switch (type) {
    // Only subtype 31 is told apart: ftWideString goes out as {1, 32} and comes back as ftString.
    case 1: return subtype == 31 ? ftFixedChar : ftString;
    case 2: return ftDate;
    case 3:
      switch (subtype) {
        case 22: return ftMemo;
        case 24: return ftFmtMemo;
        case 26: return ftGraphic;
        case 28: return ftTypedBinary;
        default: return ftBlob;
      }
    case 4: return ftBoolean;
    case 5: return ftSmallint;
    case 6: return subtype == 29 ? ftAutoInc : ftInteger;
    case 7: return subtype == 21 ? ftCurrency : ftFloat;
    case 8: return ftBCD;
    case 9: return ftBytes;
    case 10: return ftTime;
    case 11: return ftDateTime;
    case 12: return ftWord;
    // Types 13 and 19 are only read; EngineTypeOfField gives neither.
    case 13: return ftInteger;
    case 15: return ftVarBytes;
    case 18: case 19: return ftLargeint;
    case 20: return ftADT;
    case 21: return ftArray;
    case 22: return ftReference;
    case 23: return ftDataSet;
    default: return ftUnknown;
  }
}

}  // namespace ldb
