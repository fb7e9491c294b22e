#pragma once
// What the driver needs of the host phone-book engine (platform/engine, libqarnengine.so) and
// of its resource library (platform/res, libqarnres.so): the abstract class CBasePbFile with its
// 25 operations, the host record and the other host types, the engine functions and the result
// codes.

#include "win32.h"

// ---- Result codes ----
#define PB_OK 0
#define PB_FALSE 1  // IsFunctionAvailable only
#define PB_ERROR 2
#define PB_NOT_SUPPORTED 4
#define PB_BAD_FILE_TYPE 7

// ---- Host notification codes (NotifyAllApplications) ----
#define PB_NOTIFY_MODIFIED 3
#define PB_NOTIFY_CREATED 4
#define PB_NOTIFY_DELETED 5
#define PB_NOTIFY_MOVED 7
#define PB_NOTIFY_COPIED 8

// ---- Identifiers ----
struct _PB_ENTRY_ID {
  ULONG cb;     // meaningful bytes of ab; 0 for an empty identifier (the root, for a folder)
  BYTE ab[256]; // the address book's identifier, then zero bytes to the end
};
static_assert(sizeof(_PB_ENTRY_ID) == 260, "the host copies entry ids by value");

// ---- Host record: 68 text fields end to end, no padding ----
#define PB_RECORD_SIZE 8382
#define PB_FIELD_COUNT 67  // engine fields 0 to 66 (ALIAS has no number)

struct tagRecordDataFile {
  char ALIAS[24];
  char TITLE[32];          // field 0
  char SURNAME[128];
  char MIDDLENAME[128];
  char NAME[128];
  char PHOTO[254];
  char COMPANY[128];       // field 5
  char ADDRESS_O[128];
  char ZIPCODE_O[128];
  char CITY_O[128];
  char COUNTRY_O[128];
  char REGION_O[128];      // field 10
  char FUNCTION[128];
  char SERVICE[128];
  char PHONE_STD[128];
  char PHONE_DIR[128];
  char FAX_O[128];         // field 15
  char MODEM[128];
  char NUMPOSTE[128];
  char BBS[128];
  char EMULATION[4];
  char PAGER[128];         // field 20
  char MOBIL_O[128];
  char EMAIL_O[254];
  char URL_O[254];
  char ADDRESS_H[128];
  char ZIPCODE_H[128];     // field 25
  char CITY_H[128];
  char COUNTRY_H[128];
  char REGION_H[128];
  char PHONE_H[128];
  char FAX_H[128];         // field 30
  char MOBIL_H[128];
  char EMAIL_H[254];
  char URL_H[254];
  char USER1[24];
  char USER2[24];          // field 35
  char USER3[24];
  char NOTES[254];
  char TYPEPREF[2];
  char MINITEL[48];
  char NUMSTUTEL[48];      // field 40
  char LOGSTUTEL[32];
  char PASSTUTEL[32];
  char DIRSTUTEL[72];
  char PRIVATEID[128];
  char IPADDRESS[48];      // field 45
  char OTHER[128];
  char TALKGROUP[128];
  char LASTMODIF[48];
  char RINGTONES[254];
  char CATEGORY[254];      // field 50
  char ANNIV1[128];
  char ANNIV2[128];
  char SURNOM[128];
  char MANAGER[128];
  char ASSISTANT[128];     // field 55
  char SPOUSE[128];
  char TELHOME2[128];
  char TELCAR[128];
  char TELOFF[128];
  char TELOFF2[128];       // field 60
  char RES1[128];
  char RES2[128];
  char RES3[128];
  char RES4[128];
  char RES5[128];          // field 65
  char RES6[128];
};
static_assert(sizeof(tagRecordDataFile) == PB_RECORD_SIZE, "the host record is 8382 bytes");
static_assert(offsetof(tagRecordDataFile, TITLE) == 24, "field 0 follows ALIAS");
static_assert(offsetof(tagRecordDataFile, COMPANY) == 694, "COMPANY is read at its place");
static_assert(offsetof(tagRecordDataFile, LASTMODIF) == 5778, "LASTMODIF is written at its place");
static_assert(offsetof(tagRecordDataFile, RINGTONES) == 5826, "RINGTONES has a fixed place");
static_assert(offsetof(tagRecordDataFile, CATEGORY) == 6080, "CATEGORY has a fixed place");
static_assert(offsetof(tagRecordDataFile, RES6) == 8254, "RES6 ends the record");

// ---- Catalogue and mapping ----
struct _FIELDLISTROW {
  char szLabel[256];  // ANSI text, possibly empty
  ULONG ulPropTag;    // 0 for a blank row; 1 to 16 for a named property not yet resolved
  LONG lReserved;     // -1 in every row
};
static_assert(sizeof(_FIELDLISTROW) == 264, "the host reads catalogue rows by index");

struct _FIELDLIST {
  ULONG ulCount;  // always 57
  _FIELDLISTROW* lpRows;
};

struct _MAPTABLE {
  LONG aMap[PB_FIELD_COUNT];  // catalogue row 0 to 56 for each engine field, or -1
};
static_assert(sizeof(_MAPTABLE) == 67 * 4, "67 signed 32-bit entries");

// The host's file information record; this driver never touches it.
struct _FILE_INFO {
  ULONG cbSize;
  char szFileName[MAX_PATH];
  ULONG ulAttributes;
};

// ---- Enumerations ----
enum FOLDERTYPES : int32_t {
  FOLDER_ROOT = 0,
  FOLDER_GENERIC = 1,
  FOLDER_KIND2 = 2,
  FOLDER_KIND3 = 3,
  FOLDER_KIND4 = 4,
  FOLDER_KIND5 = 5,
  FOLDER_KIND6 = 6,
  FOLDER_KIND7 = 7,
};
static_assert(sizeof(FOLDERTYPES) == 4, "a 32-bit enumeration");

enum SELECTION : int32_t {
  SEL_UNTAGGED = 0,
  SEL_TAGGED = 1,
};
static_assert(sizeof(SELECTION) == 4, "a 32-bit enumeration");

enum ACCESS : int32_t {
  ACC_READWRITE = 0,
  ACC_READONLY = 1,
};
static_assert(sizeof(ACCESS) == 4, "a 32-bit enumeration");

// The caller's value is pointer-sized: GetFolderID passes the driver object through it.
using ENUMFOLDERSPROC = int(CALLBACK*)(FOLDERTYPES kind, char* name, ULONG level,
                                       _PB_ENTRY_ID* entry, int kind_known, LONG_PTR value);
using ENUMRECORDSPROC = int(CALLBACK*)(tagRecordDataFile* record, _PB_ENTRY_ID* entry,
                                       SELECTION* selection, LONG_PTR value);

// ---- The host's abstract driver class ----
class QARNENGINE_API CBasePbFile {
 public:
  CBasePbFile();  // sets m_lBase to 1
  virtual ~CBasePbFile();
  CBasePbFile(const CBasePbFile&) = delete;
  CBasePbFile& operator=(const CBasePbFile&) = delete;

  virtual LONG IsFunctionAvailable(char* name) = 0;
  virtual LONG OpenBook(HWND hwnd, char* file_name) = 0;
  virtual LONG SetOwner(char* owner, char flag) = 0;
  virtual LONG CreateBook(HWND hwnd, char* file_name) = 0;
  virtual LONG GetMapping(_MAPTABLE** table, int reset) = 0;
  virtual void OnMapTableChanged() = 0;
  virtual LONG GetAvailableFields(_FIELDLIST** fields) = 0;
  virtual LONG CloseBook() = 0;
  virtual LONG GetFileInfo(_FILE_INFO* info) = 0;
  virtual LONG GetFolderID(char* name, ULONG level, _PB_ENTRY_ID* entry) = 0;
  virtual LONG EnumFolders(ENUMFOLDERSPROC callback, LONG_PTR value) = 0;
  virtual LONG CreateFolder(_PB_ENTRY_ID* parent, FOLDERTYPES kind, char* name,
                            _PB_ENTRY_ID* entry) = 0;
  virtual LONG DeleteFolder(_PB_ENTRY_ID* parent, _PB_ENTRY_ID* folder) = 0;
  virtual LONG RenameFolder(_PB_ENTRY_ID* folder, char* name) = 0;
  virtual LONG EmptyFolder(_PB_ENTRY_ID* folder) = 0;
  virtual LONG GetFolderRecordCount(_PB_ENTRY_ID* folder, ULONG* count) = 0;
  virtual LONG EnumRecords(ULONG count, _PB_ENTRY_ID* folder, ENUMRECORDSPROC callback,
                           LONG_PTR value) = 0;
  virtual LONG ReadRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry, ULONG index,
                          tagRecordDataFile* record, SELECTION* selection, ACCESS* access,
                          char** notes) = 0;
  virtual LONG CreateRecord(_PB_ENTRY_ID* folder, tagRecordDataFile* record,
                            _PB_ENTRY_ID* entry, const char* notes) = 0;
  virtual LONG UpdateRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry,
                            tagRecordDataFile* record, const char* notes) = 0;
  virtual LONG DeleteRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record) = 0;
  virtual LONG MoveRecord(_PB_ENTRY_ID* record, _PB_ENTRY_ID* source, _PB_ENTRY_ID* target) = 0;
  virtual LONG CopyRecord(_PB_ENTRY_ID* record, _PB_ENTRY_ID* source, _PB_ENTRY_ID* target) = 0;
  virtual LONG TagRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record, SELECTION selection) = 0;
  virtual LONG SetRecordAccess(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record, ACCESS access) = 0;

 private:
  LONG m_lBase;  // the engine's own; drivers never touch it
};

// ---- Engine functions ----
// The storage of engine field `field` (0 to 66) inside the record; null for any other number.
QARNENGINE_API char* GetRecordFieldOffset(tagRecordDataFile* record, int field);
// A full name composed from the record's name fields into `name` (128 bytes), always
// terminated, possibly empty. The driver passes 1, 1, 1, 1.
QARNENGINE_API int GetFullName(tagRecordDataFile* record, char* name, int, int, int, int);
// Posts `code` to the queue of every host application that registered and returns at once;
// safe from any thread. The five trailing arguments are 0.
QARNENGINE_API int NotifyAllApplications(int code, int, int, int, int, int);
// The installed mail client's major version, from the registry; 0 when none is recorded.
QARNENGINE_API LONG GetOEVersion();

// ---- Resource library ----
extern "C" QARNRES_API int InitQarnRes();

// String numbers of the resource library that the driver loads.
#define IDS_ROOT_FOLDER_NAME 33740u

// The driver library's factory, extern "C", looked up by the engine's driver loader.
#define QARN_DRIVER_FACTORY_NAME "QarnCreatePbFile"
using QARN_DRIVER_FACTORY = CBasePbFile* (*)();
