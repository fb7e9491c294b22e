// The driver class as its documentation declares it, in the language's own types (long,
// unsigned long, the callee-cleans callbacks) rather than ours, with empty bodies: built as a
// DLL of the platform compiler's layout, its export table is the list of decorated names that
// qarnoe.dll must export. Nothing runs it.

struct HWND__;
// These types are used only through pointers and need no definition, but their names, and the fact
// that they are structs and not classes, are encoded in the decorated names.
struct _PB_ENTRY_ID;
struct tagRecordDataFile;
struct _MAPTABLE;
struct _FIELDLIST;
struct _FILE_INFO;
// The enumerations are passed by value and so must be complete. Their enumerators play no part in
// a decorated name, which is why the lists can stay empty.
enum FOLDERTYPES : int {};
enum SELECTION : int {};
enum ACCESS : int {};
// The calling convention and each parameter type of the callback are spelled out within the
// decorated name of EnumFolders, so a change here changes that export.
typedef int(__stdcall* ENUMFOLDERSPROC)(FOLDERTYPES, char*, unsigned long, _PB_ENTRY_ID*, int,
                                        long);
typedef int(__stdcall* ENUMRECORDSPROC)(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, long);

// The host engine's base class; it cannot be copied, so neither can the driver.
class __declspec(dllimport) CBasePbFile {
 public:
  CBasePbFile();
  // Without the deleted copies the exported class would get an implicit copy constructor and
  // assignment, and dllexport would add both to the export table.
  CBasePbFile(const CBasePbFile&) = delete;
  CBasePbFile& operator=(const CBasePbFile&) = delete;
  virtual ~CBasePbFile();
  // The order of the virtual functions sets their slots in the virtual table. They are pure, so
  // the driver class has to override each one to be constructible.
  virtual long IsFunctionAvailable(char*) = 0;
  virtual long OpenBook(HWND__*, char*) = 0;
  virtual long SetOwner(char*, char) = 0;
  virtual long CreateBook(HWND__*, char*) = 0;
  virtual long GetMapping(_MAPTABLE**, int) = 0;
  // The return type is part of the decorated name, so void here, where the neighbours return long,
  // matters.
  virtual void OnMapTableChanged() = 0;
  virtual long GetAvailableFields(_FIELDLIST**) = 0;
  virtual long CloseBook() = 0;
  virtual long GetFileInfo(_FILE_INFO*) = 0;
  virtual long GetFolderID(char*, unsigned long, _PB_ENTRY_ID*) = 0;
  virtual long EnumFolders(ENUMFOLDERSPROC, long) = 0;
  virtual long CreateFolder(_PB_ENTRY_ID*, FOLDERTYPES, char*, _PB_ENTRY_ID*) = 0;
  virtual long DeleteFolder(_PB_ENTRY_ID*, _PB_ENTRY_ID*) = 0;
  virtual long RenameFolder(_PB_ENTRY_ID*, char*) = 0;
  virtual long EmptyFolder(_PB_ENTRY_ID*) = 0;
  virtual long GetFolderRecordCount(_PB_ENTRY_ID*, unsigned long*) = 0;
  virtual long EnumRecords(unsigned long, _PB_ENTRY_ID*, ENUMRECORDSPROC, long) = 0;
  virtual long ReadRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, unsigned long, tagRecordDataFile*,
                          SELECTION*, ACCESS*, char**) = 0;
  // The const counts as well: const char* and the char* of CreateFolder are encoded differently.
  virtual long CreateRecord(_PB_ENTRY_ID*, tagRecordDataFile*, _PB_ENTRY_ID*, const char*) = 0;
  virtual long UpdateRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, tagRecordDataFile*, const char*) = 0;
  virtual long DeleteRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*) = 0;
  virtual long MoveRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, _PB_ENTRY_ID*) = 0;
  virtual long CopyRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, _PB_ENTRY_ID*) = 0;
  virtual long TagRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, SELECTION) = 0;
  virtual long SetRecordAccess(_PB_ENTRY_ID*, _PB_ENTRY_ID*, ACCESS) = 0;

 private:
  long m_lBase;
};

// Exporting the class as a whole exports its members and its virtual table without a list of
// names.
class __declspec(dllexport) COutlkExprPbFile : public CBasePbFile {
 public:
  // The constructor and destructor are written out with empty bodies; dllexport makes the compiler
  // emit inline members even though nothing calls them.
  COutlkExprPbFile() {}
  ~COutlkExprPbFile() override {}
  // The returned 0 only makes the body valid; no return value reaches the export table.
  long IsFunctionAvailable(char*) override { return 0; }
  long OpenBook(HWND__*, char*) override { return 0; }
  long SetOwner(char*, char) override { return 0; }
  long CreateBook(HWND__*, char*) override { return 0; }
  long GetMapping(_MAPTABLE**, int) override { return 0; }
  void OnMapTableChanged() override {}
  long GetAvailableFields(_FIELDLIST**) override { return 0; }
  long CloseBook() override { return 0; }
  long GetFileInfo(_FILE_INFO*) override { return 0; }
  long GetFolderID(char*, unsigned long, _PB_ENTRY_ID*) override { return 0; }
  long EnumFolders(ENUMFOLDERSPROC, long) override { return 0; }
  long CreateFolder(_PB_ENTRY_ID*, FOLDERTYPES, char*, _PB_ENTRY_ID*) override { return 0; }
  long DeleteFolder(_PB_ENTRY_ID*, _PB_ENTRY_ID*) override { return 0; }
  long RenameFolder(_PB_ENTRY_ID*, char*) override { return 0; }
  long EmptyFolder(_PB_ENTRY_ID*) override { return 0; }
  long GetFolderRecordCount(_PB_ENTRY_ID*, unsigned long*) override { return 0; }
  long EnumRecords(unsigned long, _PB_ENTRY_ID*, ENUMRECORDSPROC, long) override { return 0; }
  long ReadRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, unsigned long, tagRecordDataFile*, SELECTION*,
                  ACCESS*, char**) override {
    return 0;
  }
  long CreateRecord(_PB_ENTRY_ID*, tagRecordDataFile*, _PB_ENTRY_ID*, const char*) override {
    return 0;
  }
  long UpdateRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, tagRecordDataFile*, const char*) override {
    return 0;
  }
  long DeleteRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*) override { return 0; }
  long MoveRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, _PB_ENTRY_ID*) override { return 0; }
  long CopyRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, _PB_ENTRY_ID*) override { return 0; }
  long TagRecord(_PB_ENTRY_ID*, _PB_ENTRY_ID*, SELECTION) override { return 0; }
  long SetRecordAccess(_PB_ENTRY_ID*, _PB_ENTRY_ID*, ACCESS) override { return 0; }
};
