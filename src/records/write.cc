// Writing records: CreateRecord, UpdateRecord and the record property list.
#include "../driver/outlk_expr_pb_file.h"

LONG COutlkExprPbFile::GetValidMapFieldCount(tagRecordDataFile*, int* count) {
  if (count != nullptr) *count = 0;
  return PB_OK;
}
LONG COutlkExprPbFile::CreateRecord(_PB_ENTRY_ID*, tagRecordDataFile*, _PB_ENTRY_ID*,
                                    const char*) {
  return PB_ERROR;
}
LONG COutlkExprPbFile::UpdateRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, tagRecordDataFile*,
                                    const char*) {
  return PB_ERROR;
}
