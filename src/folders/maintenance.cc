// Folder maintenance: create, delete, rename, empty and count folders.
#include "../driver/outlk_expr_pb_file.h"

LONG COutlkExprPbFile::CreateFolder(_PB_ENTRY_ID*, FOLDERTYPES, char*, _PB_ENTRY_ID*) {
  return PB_ERROR;
}
LONG COutlkExprPbFile::DeleteFolder(_PB_ENTRY_ID*, _PB_ENTRY_ID*) { return PB_ERROR; }
LONG COutlkExprPbFile::DeleteDistList(_PB_ENTRY_ID*, IABContainer*) { return PB_ERROR; }
LONG COutlkExprPbFile::RenameFolder(_PB_ENTRY_ID*, char*) { return PB_ERROR; }
LONG COutlkExprPbFile::EmptyFolder(_PB_ENTRY_ID*) { return PB_ERROR; }
LONG COutlkExprPbFile::GetFolderRecordCount(_PB_ENTRY_ID*, ULONG*) { return PB_ERROR; }
