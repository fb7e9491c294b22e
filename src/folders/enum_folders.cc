// The folder tree: EnumFolders, GetFolderID and the list traversal behind them.
#include "../driver/outlk_expr_pb_file.h"

LONG COutlkExprPbFile::EnumFolders(ENUMFOLDERSPROC, LONG_PTR) { return PB_ERROR; }
LONG COutlkExprPbFile::GetFolderID(char*, ULONG, _PB_ENTRY_ID*) { return PB_ERROR; }
int CALLBACK COutlkExprPbFile::MatchFolderProc(FOLDERTYPES, char*, ULONG, _PB_ENTRY_ID*, int,
                                               LONG_PTR) {
  return 0;
}
int COutlkExprPbFile::IsDistListExisting(_PB_ENTRY_ID*) { return 0; }
LONG COutlkExprPbFile::DistListExistsInThisDistList(_PB_ENTRY_ID*, _PB_ENTRY_ID*, int*) {
  return PB_ERROR;
}
LONG COutlkExprPbFile::DistListExistsInDistList(_PB_ENTRY_ID*, int*) { return PB_ERROR; }
LONG COutlkExprPbFile::ExpandDistList(_PB_ENTRY_ID*, ENUMFOLDERSPROC, LONG_PTR) {
  return PB_ERROR;
}
