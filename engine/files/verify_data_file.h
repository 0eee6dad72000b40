// Checks of the data file's header and field descriptors.
//
// CheckDataHeader runs after a table is opened and refuses a header that
// does not describe its own file: descriptors with names, numbers, sizes,
// texts or offsets that cannot be right, a record size that is not the sum
// of the fields, or a file whose length is not the header and whole records.
// VerifyDataHeader reports each such finding as a line of the verify log and,
// in repair mode, corrects what it can in the held header and descriptors,
// which the table then writes. Nothing here reads through a descriptor.
#pragma once

#include "engine/files/data_callbacks.h"
#include "engine/files/data_file.h"

namespace ldb {

// Raises 12035, 15878 or 8961 at the first finding; changes nothing.
void CheckDataHeader(TDataFile& file);

// True when nothing was found; each finding is one line to cursor.DoVerifyLog.
bool VerifyDataHeader(TDataFile& file, TFileCursor& cursor, bool verifyOnly);

// True when the held descriptors and record size describe records that can
// be read field by field: every type known, every stored size the one its
// type gives, every offset the running one, the record size their sum.
bool DataLayoutSound(const TDataFile& file);

}  // namespace ldb
