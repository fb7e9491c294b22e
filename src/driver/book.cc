// Book access: locating the address-book library, OpenBook, CreateBook, CloseBook.
#include "outlk_expr_pb_file.h"

void COutlkExprPbFile::LoadAddressBookLibrary() {}
LONG COutlkExprPbFile::OpenBook(HWND, char*) { return PB_ERROR; }
LONG COutlkExprPbFile::CreateBook(HWND, char*) { return PB_ERROR; }
LONG COutlkExprPbFile::CloseBook() { return PB_OK; }
