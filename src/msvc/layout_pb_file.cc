// The layer's members: each forwards to the driver's C interface with its arguments as they
// came. The module has no C runtime; freestanding/runtime.cc gives it memory.
#include "layout_pb_file.h"

#include "../c_interface/qarnoe_core.h"
#include "freestanding/runtime.h"

// Passes each call a host makes on this object to a driver object in another module, which does
// the work. The constructor obtains that object, core_ holds it as the only state used here, each
// member hands it over as the first argument, and the destructor gives it back. Results return
// unchanged, except in ReadRecord, where a notes buffer has to change heaps on the way out.
COutlkExprPbFile::COutlkExprPbFile() : core_(QarnPbFileNew()) {}

COutlkExprPbFile::~COutlkExprPbFile() { QarnPbFileDelete(core_); }

LONG COutlkExprPbFile::IsFunctionAvailable(char* name) {
  return QarnPbIsFunctionAvailable(core_, name);
}
LONG COutlkExprPbFile::OpenBook(HWND hwnd, char* file_name) {
  return QarnPbOpenBook(core_, hwnd, file_name);
}
LONG COutlkExprPbFile::SetOwner(char* owner, char flag) {
  return QarnPbSetOwner(core_, owner, flag);
}
LONG COutlkExprPbFile::CreateBook(HWND hwnd, char* file_name) {
  return QarnPbCreateBook(core_, hwnd, file_name);
}
LONG COutlkExprPbFile::GetMapping(_MAPTABLE** table, int reset) {
  return QarnPbGetMapping(core_, table, reset);
}
void COutlkExprPbFile::OnMapTableChanged() { QarnPbOnMapTableChanged(core_); }
LONG COutlkExprPbFile::GetAvailableFields(_FIELDLIST** fields) {
  return QarnPbGetAvailableFields(core_, fields);
}
LONG COutlkExprPbFile::CloseBook() { return QarnPbCloseBook(core_); }
LONG COutlkExprPbFile::GetFileInfo(_FILE_INFO* info) { return QarnPbGetFileInfo(core_, info); }
LONG COutlkExprPbFile::GetFolderID(char* name, ULONG level, _PB_ENTRY_ID* entry) {
  return QarnPbGetFolderID(core_, name, level, entry);
}
LONG COutlkExprPbFile::EnumFolders(ENUMFOLDERSPROC callback, LONG_PTR value) {
  return QarnPbEnumFolders(core_, callback, value);
}
LONG COutlkExprPbFile::CreateFolder(_PB_ENTRY_ID* parent, FOLDERTYPES kind, char* name,
                                    _PB_ENTRY_ID* entry) {
  return QarnPbCreateFolder(core_, parent, kind, name, entry);
}
LONG COutlkExprPbFile::DeleteFolder(_PB_ENTRY_ID* parent, _PB_ENTRY_ID* folder) {
  return QarnPbDeleteFolder(core_, parent, folder);
}
LONG COutlkExprPbFile::RenameFolder(_PB_ENTRY_ID* folder, char* name) {
  return QarnPbRenameFolder(core_, folder, name);
}
LONG COutlkExprPbFile::EmptyFolder(_PB_ENTRY_ID* folder) {
  return QarnPbEmptyFolder(core_, folder);
}
LONG COutlkExprPbFile::GetFolderRecordCount(_PB_ENTRY_ID* folder, ULONG* count) {
  return QarnPbGetFolderRecordCount(core_, folder, count);
}
// The driver reads in batches of 25 and tests count only at the start of a batch, so a count of 30
// can deliver up to 50 records. A callback that returns 0 ends the walk with PB_OK. The record and
// entry it receives are reused for the next contact, so it must copy what it keeps.
LONG COutlkExprPbFile::EnumRecords(ULONG count, _PB_ENTRY_ID* folder, ENUMRECORDSPROC callback,
                                   LONG_PTR value) {
  return QarnPbEnumRecords(core_, count, folder, callback, value);
}

LONG COutlkExprPbFile::ReadRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry, ULONG index,
                                  tagRecordDataFile* record, SELECTION* selection,
                                  ACCESS* access, char** notes) {
  // The driver's buffer is its own runtime's; the host frees with the platform's. Hand out a
  // copy from the process heap and leave the host's pointer as it was when none comes back.
  char* core_notes = nullptr;
  // Passing null on when the host gave no notes keeps core_notes null, so the write to *notes
  // below is never reached with a null pointer.
  const LONG result = QarnPbReadRecord(core_, folder, entry, index, record, selection, access,
                                       notes != nullptr ? &core_notes : nullptr);
  if (core_notes == nullptr) return result;
  // Counted by hand because the runtime header declares no strlen. For "abc" length ends at 3 and
  // 4 bytes are allocated, the last for the terminator.
  size_t length = 0;
  while (core_notes[length] != '\0') ++length;
  char* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length + 1));
  if (copy != nullptr) memcpy(copy, core_notes, length + 1);
  // Freed before the copy is checked, so the driver's buffer is released on both paths.
  QarnPbFreeNotes(core_notes);
  // The record may already be filled in by now; PB_ERROR tells the host that the notes did not
  // come with it.
  if (copy == nullptr) return PB_ERROR;
  *notes = copy;
  return result;
}

LONG COutlkExprPbFile::CreateRecord(_PB_ENTRY_ID* folder, tagRecordDataFile* record,
                                    _PB_ENTRY_ID* entry, const char* notes) {
  return QarnPbCreateRecord(core_, folder, record, entry, notes);
}
LONG COutlkExprPbFile::UpdateRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry,
                                    tagRecordDataFile* record, const char* notes) {
  return QarnPbUpdateRecord(core_, folder, entry, record, notes);
}
LONG COutlkExprPbFile::DeleteRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record) {
  return QarnPbDeleteRecord(core_, folder, record);
}
// When target is the root, the contact only leaves the source list.
LONG COutlkExprPbFile::MoveRecord(_PB_ENTRY_ID* record, _PB_ENTRY_ID* source,
                                  _PB_ENTRY_ID* target) {
  return QarnPbMoveRecord(core_, record, source, target);
}
// A root target gets a new contact, whose identifier is not reported; a list gets the same contact
// as a member.
LONG COutlkExprPbFile::CopyRecord(_PB_ENTRY_ID* record, _PB_ENTRY_ID* source,
                                  _PB_ENTRY_ID* target) {
  return QarnPbCopyRecord(core_, record, source, target);
}
// PB_OK is also the answer when the driver has no named properties and stores nothing.
LONG COutlkExprPbFile::TagRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record,
                                 SELECTION selection) {
  return QarnPbTagRecord(core_, folder, record, selection);
}
LONG COutlkExprPbFile::SetRecordAccess(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record,
                                       ACCESS access) {
  return QarnPbSetRecordAccess(core_, folder, record, access);
}
