// The C interface over the driver object: each function calls the operation through the
// object's virtual table, as a host would.
#include "qarnoe_core.h"

#include <cstdlib>
#include <new>

#include "../driver/outlk_expr_pb_file.h"

namespace {

// The handle is a CBasePbFile pointer under another type name, and reinterpret_cast adjusts no
// address. The cast back is therefore right only for a pointer that went out as CBasePbFile, which
// is how QarnPbFileNew hands it out.
CBasePbFile* Object(QarnPbFile* file) { return reinterpret_cast<CBasePbFile*>(file); }

// The operation on the object, or `if_null` for a null handle. The operations catch what
// they throw themselves (nothing leaves the driver), so nothing is caught here.
template <typename Operation>
LONG Forward(QarnPbFile* file, LONG if_null, Operation operation) {
  // The null test comes before the operation runs, so with a null handle no out-parameter is
  // touched.
  if (file == nullptr) return if_null;
  // The operation runs before Forward returns. The lambdas below capture their function's
  // parameters by reference, so one that was stored and run later would use dead references.
  return operation(Object(file));
}

}  // namespace

extern "C" {

QarnPbFile* QarnPbFileNew() {
  try {
    // The conversion to the base class happens here, while the compiler still knows both types.
    // Casting a COutlkExprPbFile pointer straight to the handle would skip any address adjustment
    // that Object relies on.
    CBasePbFile* object = new COutlkExprPbFile();
    return reinterpret_cast<QarnPbFile*>(object);
  } catch (...) {  // std::bad_alloc: the caller sees null
    return nullptr;
  }
}

// No null test is needed, because delete on a null pointer does nothing.
void QarnPbFileDelete(QarnPbFile* file) { delete Object(file); }

LONG QarnPbIsFunctionAvailable(QarnPbFile* file, char* name) {
  return Forward(file, PB_FALSE, [&](CBasePbFile* o) { return o->IsFunctionAvailable(name); });
}
// On a live object, "book.txt" gives PB_BAD_FILE_TYPE because the name must end in .WAB in any
// letter case. A null handle gives PB_ERROR whatever the name is.
LONG QarnPbOpenBook(QarnPbFile* file, HWND hwnd, char* file_name) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) { return o->OpenBook(hwnd, file_name); });
}
LONG QarnPbSetOwner(QarnPbFile* file, char* owner, char flag) {
  return Forward(file, PB_NOT_SUPPORTED, [&](CBasePbFile* o) { return o->SetOwner(owner, flag); });
}
// An existing file of that name is removed before the new book is opened. The driver first checks
// the extension, that no walk is in progress and that the library has its entry point, so a
// request refused for one of these leaves the old file in place.
LONG QarnPbCreateBook(QarnPbFile* file, HWND hwnd, char* file_name) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) { return o->CreateBook(hwnd, file_name); });
}
LONG QarnPbGetMapping(QarnPbFile* file, _MAPTABLE** table, int reset) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) { return o->GetMapping(table, reset); });
}
// With no result to return, this function makes its own null test instead of going through
// Forward, which returns a LONG.
void QarnPbOnMapTableChanged(QarnPbFile* file) {
  if (file != nullptr) Object(file)->OnMapTableChanged();
}
LONG QarnPbGetAvailableFields(QarnPbFile* file, _FIELDLIST** fields) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) { return o->GetAvailableFields(fields); });
}
// Closing an object that has no open book also gives PB_OK, so a second close is harmless. During
// a host callback the driver answers PB_ERROR and the book stays open.
LONG QarnPbCloseBook(QarnPbFile* file) {
  return Forward(file, PB_OK, [&](CBasePbFile* o) { return o->CloseBook(); });
}
LONG QarnPbGetFileInfo(QarnPbFile* file, _FILE_INFO* info) {
  return Forward(file, PB_NOT_SUPPORTED, [&](CBasePbFile* o) { return o->GetFileInfo(info); });
}
LONG QarnPbGetFolderID(QarnPbFile* file, char* name, ULONG level, _PB_ENTRY_ID* entry) {
  return Forward(file, PB_ERROR,
                 [&](CBasePbFile* o) { return o->GetFolderID(name, level, entry); });
}
// LONG_PTR is as wide as a pointer, so the caller can pass an address through value.
LONG QarnPbEnumFolders(QarnPbFile* file, ENUMFOLDERSPROC callback, LONG_PTR value) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) { return o->EnumFolders(callback, value); });
}
LONG QarnPbCreateFolder(QarnPbFile* file, _PB_ENTRY_ID* parent, FOLDERTYPES kind, char* name,
                        _PB_ENTRY_ID* entry) {
  return Forward(file, PB_ERROR,
                 [&](CBasePbFile* o) { return o->CreateFolder(parent, kind, name, entry); });
}
LONG QarnPbDeleteFolder(QarnPbFile* file, _PB_ENTRY_ID* parent, _PB_ENTRY_ID* folder) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) { return o->DeleteFolder(parent, folder); });
}
LONG QarnPbRenameFolder(QarnPbFile* file, _PB_ENTRY_ID* folder, char* name) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) { return o->RenameFolder(folder, name); });
}
LONG QarnPbEmptyFolder(QarnPbFile* file, _PB_ENTRY_ID* folder) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) { return o->EmptyFolder(folder); });
}
// With a null handle the count keeps its old content, so the result must be tested before the
// count is read.
LONG QarnPbGetFolderRecordCount(QarnPbFile* file, _PB_ENTRY_ID* folder, ULONG* count) {
  return Forward(file, PB_ERROR,
                 [&](CBasePbFile* o) { return o->GetFolderRecordCount(folder, count); });
}
LONG QarnPbEnumRecords(QarnPbFile* file, ULONG count, _PB_ENTRY_ID* folder,
                       ENUMRECORDSPROC callback, LONG_PTR value) {
  return Forward(file, PB_ERROR,
                 [&](CBasePbFile* o) { return o->EnumRecords(count, folder, callback, value); });
}
LONG QarnPbReadRecord(QarnPbFile* file, _PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry, ULONG index,
                      tagRecordDataFile* record, SELECTION* selection, ACCESS* access,
                      char** notes) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) {
    return o->ReadRecord(folder, entry, index, record, selection, access, notes);
  });
}
LONG QarnPbCreateRecord(QarnPbFile* file, _PB_ENTRY_ID* folder, tagRecordDataFile* record,
                        _PB_ENTRY_ID* entry, const char* notes) {
  return Forward(file, PB_ERROR,
                 [&](CBasePbFile* o) { return o->CreateRecord(folder, record, entry, notes); });
}
// The entry comes before the record here, while QarnPbCreateRecord takes the record first and the
// entry after it.
LONG QarnPbUpdateRecord(QarnPbFile* file, _PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry,
                        tagRecordDataFile* record, const char* notes) {
  return Forward(file, PB_ERROR,
                 [&](CBasePbFile* o) { return o->UpdateRecord(folder, entry, record, notes); });
}
LONG QarnPbDeleteRecord(QarnPbFile* file, _PB_ENTRY_ID* folder, _PB_ENTRY_ID* record) {
  return Forward(file, PB_ERROR, [&](CBasePbFile* o) { return o->DeleteRecord(folder, record); });
}
// The record comes first here, but QarnPbDeleteRecord, QarnPbTagRecord and QarnPbSetRecordAccess
// take the folder first. These parameters share one pointer type, so the compiler accepts a
// swapped pair without complaint.
LONG QarnPbMoveRecord(QarnPbFile* file, _PB_ENTRY_ID* record, _PB_ENTRY_ID* source,
                      _PB_ENTRY_ID* target) {
  return Forward(file, PB_ERROR,
                 [&](CBasePbFile* o) { return o->MoveRecord(record, source, target); });
}
LONG QarnPbCopyRecord(QarnPbFile* file, _PB_ENTRY_ID* record, _PB_ENTRY_ID* source,
                      _PB_ENTRY_ID* target) {
  return Forward(file, PB_ERROR,
                 [&](CBasePbFile* o) { return o->CopyRecord(record, source, target); });
}
LONG QarnPbTagRecord(QarnPbFile* file, _PB_ENTRY_ID* folder, _PB_ENTRY_ID* record,
                     SELECTION selection) {
  return Forward(file, PB_ERROR,
                 [&](CBasePbFile* o) { return o->TagRecord(folder, record, selection); });
}
LONG QarnPbSetRecordAccess(QarnPbFile* file, _PB_ENTRY_ID* folder, _PB_ENTRY_ID* record,
                           ACCESS access) {
  return Forward(file, PB_NOT_SUPPORTED,
                 [&](CBasePbFile* o) { return o->SetRecordAccess(folder, record, access); });
}

// The body stays in this file so that free comes from this library's runtime. Written inline in
// the header, it would be compiled into the caller and use the caller's heap.
void QarnPbFreeNotes(char* notes) { std::free(notes); }

}  // extern "C"
