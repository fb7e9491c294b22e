#pragma once
// The driver class as the platform's compiler lays it out (thiscall members, its virtual-table
// layout and decorated names), for hosts built with that compiler: qarnoe.dll of that layout.
// Its standard library is not at hand, so the driver's own sources do not build for it; this
// class is a thin layer whose members forward to the driver built with mingw-w64 through its
// C interface (qarnoe_core.dll, src/c_interface/qarnoe_core.h).

#include "../host/engine.h"

struct QarnPbFile;

class QARNOE_API COutlkExprPbFile : public CBasePbFile {
 public:
  // A driver that could not be built (no memory for it) answers every operation as a driver
  // without a book: PB_ERROR, PB_FALSE from IsFunctionAvailable.
  COutlkExprPbFile();
  ~COutlkExprPbFile() override;

  LONG IsFunctionAvailable(char* name) override;
  LONG OpenBook(HWND hwnd, char* file_name) override;
  LONG SetOwner(char* owner, char flag) override;
  LONG CreateBook(HWND hwnd, char* file_name) override;
  LONG GetMapping(_MAPTABLE** table, int reset) override;
  void OnMapTableChanged() override;
  LONG GetAvailableFields(_FIELDLIST** fields) override;
  LONG CloseBook() override;
  LONG GetFileInfo(_FILE_INFO* info) override;
  LONG GetFolderID(char* name, ULONG level, _PB_ENTRY_ID* entry) override;
  LONG EnumFolders(ENUMFOLDERSPROC callback, LONG_PTR value) override;
  LONG CreateFolder(_PB_ENTRY_ID* parent, FOLDERTYPES kind, char* name,
                    _PB_ENTRY_ID* entry) override;
  LONG DeleteFolder(_PB_ENTRY_ID* parent, _PB_ENTRY_ID* folder) override;
  LONG RenameFolder(_PB_ENTRY_ID* folder, char* name) override;
  LONG EmptyFolder(_PB_ENTRY_ID* folder) override;
  LONG GetFolderRecordCount(_PB_ENTRY_ID* folder, ULONG* count) override;
  LONG EnumRecords(ULONG count, _PB_ENTRY_ID* folder, ENUMRECORDSPROC callback,
                   LONG_PTR value) override;
  // A long-notes buffer comes from the process heap, where the platform compiler's C runtime
  // allocates: the host releases it with that runtime's free.
  LONG ReadRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry, ULONG index,
                  tagRecordDataFile* record, SELECTION* selection, ACCESS* access,
                  char** notes) override;
  LONG CreateRecord(_PB_ENTRY_ID* folder, tagRecordDataFile* record, _PB_ENTRY_ID* entry,
                    const char* notes) override;
  LONG UpdateRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry, tagRecordDataFile* record,
                    const char* notes) override;
  LONG DeleteRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record) override;
  LONG MoveRecord(_PB_ENTRY_ID* record, _PB_ENTRY_ID* source, _PB_ENTRY_ID* target) override;
  LONG CopyRecord(_PB_ENTRY_ID* record, _PB_ENTRY_ID* source, _PB_ENTRY_ID* target) override;
  LONG TagRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record, SELECTION selection) override;
  LONG SetRecordAccess(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record, ACCESS access) override;

 private:
  QarnPbFile* core_;  // the driver object; null when it could not be built
  // A host compiled against the driver's full declaration allocates the object itself, with
  // the size of the driver's state: keep that size, whatever of it the layer uses.
  [[maybe_unused]] unsigned char reserved_[576];
};
// The base part (virtual-table pointer and its member), then the driver's state: eleven 32-bit
// fields, the visited list (20 bytes), the search name (256) and the found identifier (260).
static_assert(sizeof(COutlkExprPbFile) == 588, "the size of the driver object a host allocates");
