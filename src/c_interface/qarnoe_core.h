#pragma once
// The driver object behind a C interface, for a part built by another compiler: the class of
// the platform compiler's layout (src/msvc) forwards each operation here. One function per
// operation, with the operation's arguments in its order and its result; the object is an
// opaque handle. Host records, identifiers, tables and callbacks pass through unchanged, since
// both sides use the platform's layouts and calling conventions. Functions are the caller-cleans
// C convention; every one may be called only as the operation it forwards to may be.

#include "../host/engine.h"

#if defined(QARNOE_CORE_BUILD)
#define QARNOE_CORE_API QARN_DLL_EXPORT
#else
#define QARNOE_CORE_API QARN_DLL_IMPORT
#endif

struct QarnPbFile;  // a driver object

extern "C" {
// A new driver object, built as the class's constructor builds it; null when it could not be
// built (no memory). Released only with QarnPbFileDelete.
QARNOE_CORE_API QarnPbFile* QarnPbFileNew();
// Destroys the object as its destructor does; null is accepted and does nothing.
QARNOE_CORE_API void QarnPbFileDelete(QarnPbFile* file);

// The operations, in the order of the class's virtual table. A null handle answers as a
// driver without a book: PB_FALSE for IsFunctionAvailable, PB_NOT_SUPPORTED for the three
// fixed operations, PB_OK for CloseBook and PB_ERROR for the others, writing nothing.
QARNOE_CORE_API LONG QarnPbIsFunctionAvailable(QarnPbFile* file, char* name);
QARNOE_CORE_API LONG QarnPbOpenBook(QarnPbFile* file, HWND hwnd, char* file_name);
QARNOE_CORE_API LONG QarnPbSetOwner(QarnPbFile* file, char* owner, char flag);
QARNOE_CORE_API LONG QarnPbCreateBook(QarnPbFile* file, HWND hwnd, char* file_name);
QARNOE_CORE_API LONG QarnPbGetMapping(QarnPbFile* file, _MAPTABLE** table, int reset);
QARNOE_CORE_API void QarnPbOnMapTableChanged(QarnPbFile* file);
QARNOE_CORE_API LONG QarnPbGetAvailableFields(QarnPbFile* file, _FIELDLIST** fields);
QARNOE_CORE_API LONG QarnPbCloseBook(QarnPbFile* file);
QARNOE_CORE_API LONG QarnPbGetFileInfo(QarnPbFile* file, _FILE_INFO* info);
QARNOE_CORE_API LONG QarnPbGetFolderID(QarnPbFile* file, char* name, ULONG level,
                                       _PB_ENTRY_ID* entry);
QARNOE_CORE_API LONG QarnPbEnumFolders(QarnPbFile* file, ENUMFOLDERSPROC callback,
                                       LONG_PTR value);
QARNOE_CORE_API LONG QarnPbCreateFolder(QarnPbFile* file, _PB_ENTRY_ID* parent, FOLDERTYPES kind,
                                        char* name, _PB_ENTRY_ID* entry);
QARNOE_CORE_API LONG QarnPbDeleteFolder(QarnPbFile* file, _PB_ENTRY_ID* parent,
                                        _PB_ENTRY_ID* folder);
QARNOE_CORE_API LONG QarnPbRenameFolder(QarnPbFile* file, _PB_ENTRY_ID* folder, char* name);
QARNOE_CORE_API LONG QarnPbEmptyFolder(QarnPbFile* file, _PB_ENTRY_ID* folder);
QARNOE_CORE_API LONG QarnPbGetFolderRecordCount(QarnPbFile* file, _PB_ENTRY_ID* folder,
                                                ULONG* count);
QARNOE_CORE_API LONG QarnPbEnumRecords(QarnPbFile* file, ULONG count, _PB_ENTRY_ID* folder,
                                       ENUMRECORDSPROC callback, LONG_PTR value);
// A long-notes buffer stored through `notes` comes from this library's C runtime: release it
// with QarnPbFreeNotes, never with another runtime's free.
QARNOE_CORE_API LONG QarnPbReadRecord(QarnPbFile* file, _PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry,
                                      ULONG index, tagRecordDataFile* record,
                                      SELECTION* selection, ACCESS* access, char** notes);
QARNOE_CORE_API LONG QarnPbCreateRecord(QarnPbFile* file, _PB_ENTRY_ID* folder,
                                        tagRecordDataFile* record, _PB_ENTRY_ID* entry,
                                        const char* notes);
QARNOE_CORE_API LONG QarnPbUpdateRecord(QarnPbFile* file, _PB_ENTRY_ID* folder,
                                        _PB_ENTRY_ID* entry, tagRecordDataFile* record,
                                        const char* notes);
QARNOE_CORE_API LONG QarnPbDeleteRecord(QarnPbFile* file, _PB_ENTRY_ID* folder,
                                        _PB_ENTRY_ID* record);
QARNOE_CORE_API LONG QarnPbMoveRecord(QarnPbFile* file, _PB_ENTRY_ID* record,
                                      _PB_ENTRY_ID* source, _PB_ENTRY_ID* target);
QARNOE_CORE_API LONG QarnPbCopyRecord(QarnPbFile* file, _PB_ENTRY_ID* record,
                                      _PB_ENTRY_ID* source, _PB_ENTRY_ID* target);
QARNOE_CORE_API LONG QarnPbTagRecord(QarnPbFile* file, _PB_ENTRY_ID* folder, _PB_ENTRY_ID* record,
                                     SELECTION selection);
QARNOE_CORE_API LONG QarnPbSetRecordAccess(QarnPbFile* file, _PB_ENTRY_ID* folder,
                                           _PB_ENTRY_ID* record, ACCESS access);

// Releases a long-notes buffer that QarnPbReadRecord handed out; null does nothing.
QARNOE_CORE_API void QarnPbFreeNotes(char* notes);
}
