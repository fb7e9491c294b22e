// Reading records: ReadRecord, GetItemEntryID and EnumRecords.
#include "../driver/outlk_expr_pb_file.h"

int COutlkExprPbFile::GetItemEntryID(_PB_ENTRY_ID*, ULONG, _PB_ENTRY_ID*) { return 0; }
LONG COutlkExprPbFile::ReadRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, ULONG, tagRecordDataFile*,
                                  SELECTION*, ACCESS*, char**) {
  return PB_ERROR;
}
LONG COutlkExprPbFile::EnumRecords(ULONG, _PB_ENTRY_ID*, ENUMRECORDSPROC, LONG_PTR) {
  return PB_ERROR;
}
