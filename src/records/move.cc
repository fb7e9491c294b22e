// Deleting, moving, copying and tagging records.
#include "../driver/outlk_expr_pb_file.h"

LONG COutlkExprPbFile::DeleteRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*) { return PB_ERROR; }
LONG COutlkExprPbFile::MoveRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, _PB_ENTRY_ID*) { return PB_ERROR; }
LONG COutlkExprPbFile::CopyRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, _PB_ENTRY_ID*) { return PB_ERROR; }
LONG COutlkExprPbFile::TagRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, SELECTION) { return PB_ERROR; }
