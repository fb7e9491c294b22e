#pragma once
// The driver object: one per book a host uses. Every operation runs on the host's thread, one
// at a time; only the change sink runs on the address book's notification thread, and it
// touches nothing of this object.

#include <memory>
#include <vector>

#include "../host/engine.h"
#include "../host/mapi.h"

class CAdviseSink;
class DriverTestPeer;

class QARNOE_API COutlkExprPbFile : public CBasePbFile {
 public:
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
  friend class DriverTestPeer;  // tests reach the private members through it

  // Frame (src/driver).
  void FreeProws(SRowSet* rows);

  // Book access (src/driver/book.cc): loads the address-book library the registry names; called
  // by the constructor, before the catalogue is built.
  void LoadAddressBookLibrary();

  // Mapping (src/mapping).
  void BuildCatalogue();
  void FreeCatalogue();
  void DefaultMapping();
  // Resolves the book's named properties into the catalogue and the tag members, once per open
  // book. 0 when they are in place (or the mail client uses none); 1 when they could not be,
  // nothing being stored, so that the next call tries again. With create, the book makes the
  // names it lacks at once; without, a lookup that misses one asks again with MAPI_CREATE.
  LONG UpdateExtendedProperties(IMAPIProp* object, bool create);
  void ResetNamedProperties();  // at CloseBook: placeholders back, tags to their initial values

  // Folders (src/folders).
  static int CALLBACK MatchFolderProc(FOLDERTYPES kind, char* name, ULONG level,
                                      _PB_ENTRY_ID* entry, int kind_known, LONG_PTR value);
  LONG DeleteDistList(_PB_ENTRY_ID* list, IABContainer* book);

  // Records (src/records).
  // True with the identifier of the folder's contact at index (from 0, in table order) in
  // *entry; false when there is none or a call failed, *entry then as the caller had it.
  bool GetItemEntryID(_PB_ENTRY_ID* folder, ULONG index, _PB_ENTRY_ID* entry);
  LONG GetValidMapFieldCount(tagRecordDataFile* record, int* count);

  // Object state, in the order of the host contract.
  int oe5_ = 0;  // 1 when the mail client version is 5 or later: named properties in use
  // The identifiers of the lists reported in the folder walk in progress (those handed to the
  // callback), and the level of the lists being reported.
  std::vector<std::unique_ptr<_PB_ENTRY_ID>> visited_;
  ULONG nesting_level_;
  HMODULE wab_library_ = nullptr;
  IAddrBook* addr_book_ = nullptr;
  IWABObject* wab_object_ = nullptr;
  _FIELDLIST* catalogue_ = nullptr;
  _MAPTABLE* mapping_ = nullptr;
  char search_name_[256];
  _PB_ENTRY_ID found_folder_;
  LONG search_level_;
  int named_props_resolved_ = 0;  // 1 once the open book's named-property tags are in place
  ULONG advise_connection_ = 0;
  CAdviseSink* advise_sink_ = nullptr;

  // Named-property tags of the open book, kept per object so that each book gets its own.
  ULONG selection_tag_ = PR_DISPLAY_NAME_A;
  ULONG ringtones_tag_ = 0;
  ULONG category_tag_ = 0;

  // A host may call the driver from its callbacks. Folder walks and searches in progress: a
  // nested EnumFolders or GetFolderID keeps the outer one's visited list, nesting level and
  // search fields aside and puts them back when it returns, so the outer walk goes on exactly
  // as it would have. Host callbacks running: while one is, OpenBook, CreateBook and CloseBook
  // answer PB_ERROR and change nothing (the walks hold objects of the open book).
  int folder_walks_ = 0;
  int folder_searches_ = 0;
  int host_callbacks_ = 0;
};

// An address-book identifier into a zero-filled host identifier. False, with *target all zero,
// when the value does not fit the 256 bytes (the operation that met it answers PB_ERROR).
bool CopyEntryID(_PB_ENTRY_ID* target, SBinary value);
