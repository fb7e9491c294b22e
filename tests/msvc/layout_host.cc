// A host of the platform compiler's layout, built as such a host is (clang for
// i686-pc-windows-msvc, no runtime but freestanding/runtime.cc), run under Wine: it constructs
// the driver object of qarnoe.dll, calls every operation through its own declaration of
// CBasePbFile on a fresh book, receives the folder and record callbacks with the callee-cleans
// convention, and deletes the object through the virtual destructor; then a second object
// whose address-book library is missing. Prints each check that failed and exits 1 if any did.
//
// The environment names the book to create (QARN_TEST_BOOK, absent beforehand) and the
// address-book library (QARN_TEST_WAB_DLL), which is registered as an installer would.

#include "src/host/engine.h"
#include "src/msvc/freestanding/runtime.h"
#include "src/msvc/layout_pb_file.h"

extern "C" {
// Declared with dllimport and WINAPI, so that the calls go through the import table with the
// callee-cleans convention. Parameters that are only ever passed as null here are plain void*.
__declspec(dllimport) void* WINAPI GetStdHandle(DWORD handle);
__declspec(dllimport) BOOL WINAPI WriteFile(void* file, const void* data, DWORD size,
                                            DWORD* written, void* overlapped);
__declspec(dllimport) DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR value, DWORD size);
__declspec(dllimport) LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved,
                                                  LPSTR type, DWORD options, REGSAM access,
                                                  void* security, PHKEY result,
                                                  LPDWORD disposition);
__declspec(dllimport) LONG WINAPI RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved,
                                                 DWORD type, const BYTE* data, DWORD size);
}

namespace {

constexpr DWORD kStdOutput = static_cast<DWORD>(-11);
constexpr REGSAM kKeyWrite = 0x20006;

// Raised by Expect alone and turned into the exit code at the end of QarnHostEntry.
int failures = 0;

// There is no C library to link against, so the few string helpers needed are written out here.
size_t Length(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

// The loop stops at the first difference or at the end of a; the last comparison then decides. For
// "Pal" and "Pals" it compares the terminator with 's' and answers false.
bool Same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// Compares the full structure, unused bytes included, which is why the identifiers in this host
// start out zeroed.
bool SameId(const _PB_ENTRY_ID& a, const _PB_ENTRY_ID& b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(&a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(&b);
  for (size_t i = 0; i < sizeof(_PB_ENTRY_ID); ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

void Print(const char* text) {
  DWORD written = 0;
  // WriteFile requires the address of a count when no overlapped structure is given, though the
  // count is not used.
  WriteFile(GetStdHandle(kStdOutput), text, static_cast<DWORD>(Length(text)), &written, nullptr);
}

void PrintNumber(long value) {
  // Long enough for any 32-bit long: "-2147483648" is 11 characters, 12 with the terminator. The
  // digits are filled in from the end.
  char digits[16];
  char* end = digits + sizeof digits;
  char* at = end;
  *--at = '\0';
  const bool negative = value < 0;
  // Negated as unsigned, because negating the smallest long would overflow; -2147483648 gives the
  // magnitude 2147483648.
  unsigned long magnitude = negative ? 0ul - static_cast<unsigned long>(value)
                                     : static_cast<unsigned long>(value);
  // Tests after the first digit so that zero prints as "0". For 57 it writes '7', then '5' in
  // front of it.
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--at = '-';
  Print(at);
}

// Records a failed check with what was got and what was expected.
void Expect(const char* what, long got, long expected) {
  if (got == expected) return;
  // A failed check is counted and the run goes on, so one early failure can bring others that
  // depend on it.
  ++failures;
  Print("FAILED: ");
  Print(what);
  Print(": got ");
  PrintNumber(got);
  Print(", expected ");
  PrintNumber(expected);
  Print("\n");
}

void ExpectTrue(const char* what, bool condition) { Expect(what, condition ? 1 : 0, 1); }

// Copies at most size - 1 characters and fills the rest with zeros, so the field is terminated and
// keeps nothing of an earlier, longer text. "Given" in a field of 4 becomes "Giv".
void SetText(char* field, size_t size, const char* text) {
  size_t i = 0;
  for (; text[i] != '\0' && i + 1 < size; ++i) field[i] = text[i];
  for (; i < size; ++i) field[i] = '\0';
}

// Writes the registry as an installer would: the address-book library's path and the mail
// client version.
bool Register(const char* wab_dll) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\WAB\\DLLPath", 0, nullptr, 0,
                      kKeyWrite, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // A null value name writes the key's default value. The size includes the terminator, as REG_SZ
  // data should.
  LONG status = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wab_dll),
                               static_cast<DWORD>(Length(wab_dll) + 1));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qarn\\Engine", 0, nullptr, 0, kKeyWrite,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD version = 6;  // named properties in use, so that tags are stored
  status = RegSetValueExA(key, "MailClientVersion", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&version), sizeof version);
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// What the folder walk reported.
struct FolderWalk {
  long calls = 0;
  // The root came first, with the resource library's name: the driver's module entry ran.
  bool root_named = false;
  // Stays -1 when no folder of the watched name is reported, which is how Run checks that a
  // deleted folder is gone.
  long friends_level = -1;   // the level "Friends" (later "Pals") was reported at
  const char* watched = "";
  _PB_ENTRY_ID watched_id{};
};

// The value is the FolderWalk that Walk passed through EnumFolders as an integer. Returning 1 lets
// the enumeration go on.
int CALLBACK FolderSeen(FOLDERTYPES kind, char* name, ULONG level, _PB_ENTRY_ID* entry, int,
                        LONG_PTR value) {
  FolderWalk* walk = reinterpret_cast<FolderWalk*>(value);
  // The increment comes after the test, so only the first folder reported is checked as the root.
  // An empty identifier (cb == 0) marks the root, the same form Run uses to address it.
  if (walk->calls++ == 0) {
    walk->root_named =
        kind == FOLDER_ROOT && level == 0 && entry->cb == 0 && Same(name, "Carnet d'adresses");
  }
  if (Same(name, walk->watched)) {
    walk->friends_level = static_cast<long>(level);
    // Copied so that Run can compare it after the walk has ended.
    walk->watched_id = *entry;
  }
  return 1;
}

struct RecordWalk {
  long calls = 0;
  long family_named = 0;  // records whose NAME came back as stored
  long untagged = 0;
};

int CALLBACK RecordSeen(tagRecordDataFile* record, _PB_ENTRY_ID* entry, SELECTION* selection,
                        LONG_PTR value) {
  RecordWalk* walk = reinterpret_cast<RecordWalk*>(value);
  ++walk->calls;
  // A record must come with a non-empty identifier, unlike the root folder.
  if (Same(record->NAME, "Family") && entry->cb != 0) ++walk->family_named;
  if (*selection == SEL_UNTAGGED) ++walk->untagged;
  return 1;
}

// Every walk starts from a fresh FolderWalk, so the first-call test and the level of -1 hold each
// time.
FolderWalk Walk(CBasePbFile* book, const char* watched) {
  FolderWalk walk;
  walk.watched = watched;
  Expect("EnumFolders", book->EnumFolders(FolderSeen, reinterpret_cast<LONG_PTR>(&walk)), PB_OK);
  return walk;
}

long Count(CBasePbFile* book, _PB_ENTRY_ID* folder) {
  // A value no check expects: if the driver answered PB_OK without writing the count, 0xDEAD would
  // show up as a mismatch. A failing call gives -1 for the same reason.
  ULONG count = 0xDEADu;
  if (book->GetFolderRecordCount(folder, &count) != PB_OK) return -1;
  return static_cast<long>(count);
}

constexpr int kRecords = 12;
constexpr size_t kLongNotes = 300;  // longer than the record's NOTES field

void Run(CBasePbFile* book, char* book_name) {
  struct Capability { const char* name; LONG answer; };
  // Names are matched with their case, so "openbook" is refused where "OpenBook" is accepted.
  // SetOwner and GetFileInfo are denied here and must then answer PB_NOT_SUPPORTED below.
  const Capability capabilities[] = {{"OpenBook", PB_OK},      {"openbook", PB_FALSE},
                                     {"SetOwner", PB_FALSE},   {"GetRecordState", PB_OK},
                                     {"GetFileInfo", PB_FALSE}, {"", PB_FALSE}};
  for (const Capability& c : capabilities) {
    Expect(c.name, book->IsFunctionAvailable(const_cast<char*>(c.name)), c.answer);
  }
  char owner[] = "owner";
  // A zeroed identifier stands for the root folder in the calls that follow.
  _PB_ENTRY_ID root{};
  Expect("SetOwner", book->SetOwner(owner, 1), PB_NOT_SUPPORTED);
  Expect("GetFileInfo", book->GetFileInfo(nullptr), PB_NOT_SUPPORTED);
  Expect("SetRecordAccess", book->SetRecordAccess(&root, &root, ACC_READONLY), PB_NOT_SUPPORTED);
  char text_name[] = "book.txt";
  // The name is refused by its extension before any book is open.
  Expect("OpenBook of a file not named .wab", book->OpenBook(nullptr, text_name),
         PB_BAD_FILE_TYPE);

  Expect("CreateBook", book->CreateBook(nullptr, book_name), PB_OK);
  _FIELDLIST* fields = nullptr;
  Expect("GetAvailableFields", book->GetAvailableFields(&fields), PB_OK);
  Expect("catalogue rows", fields != nullptr ? static_cast<long>(fields->ulCount) : -1, 57);
  _MAPTABLE* mapping = nullptr;
  _MAPTABLE* again = nullptr;
  Expect("GetMapping", book->GetMapping(&mapping, 0), PB_OK);
  book->OnMapTableChanged();
  Expect("GetMapping after OnMapTableChanged", book->GetMapping(&again, 0), PB_OK);
  ExpectTrue("the same mapping table", mapping != nullptr && mapping == again);

  char friends_name[] = "Friends";
  char work_name[] = "Work";
  _PB_ENTRY_ID friends{};
  _PB_ENTRY_ID work{};
  Expect("CreateFolder", book->CreateFolder(&root, FOLDER_GENERIC, friends_name, &friends), PB_OK);
  Expect("CreateFolder", book->CreateFolder(&root, FOLDER_GENERIC, work_name, &work), PB_OK);
  FolderWalk walk = Walk(book, "Friends");
  ExpectTrue("the root reported first, named from the resource library", walk.root_named);
  Expect("level of a list under the root", walk.friends_level, 1);
  ExpectTrue("the walk's identifier of the new folder", SameId(walk.watched_id, friends));
  _PB_ENTRY_ID found{};
  Expect("GetFolderID", book->GetFolderID(friends_name, 2, &found), PB_OK);
  ExpectTrue("GetFolderID finds the folder", SameId(found, friends));
  char pals_name[] = "Pals";
  // The identifier from before the renaming stays in use: the copies further down still go to
  // friends.
  Expect("RenameFolder", book->RenameFolder(&friends, pals_name), PB_OK);
  Expect("renamed folder's level", Walk(book, "Pals").friends_level, 1);

  // Static: a frame over a page would need the runtime's stack probe.
  static _PB_ENTRY_ID entries[kRecords];
  static char long_notes[kLongNotes + 1];
  // The text varies along its length, so the comparison after reading would notice a lost or
  // shifted part as well as a cut end.
  for (size_t i = 0; i < kLongNotes; ++i) long_notes[i] = static_cast<char>('a' + i % 26);
  long_notes[kLongNotes] = '\0';
  for (int i = 0; i < kRecords; ++i) {
    // Static storage starts zeroed, and each pass rewrites only the two name fields, leaving the
    // others empty.
    static tagRecordDataFile record;
    char given[] = "Given A";
    // Position 6 is the letter, so the records run from "Given A" to "Given L" and no two share a
    // SURNAME.
    given[6] = static_cast<char>('A' + i);
    SetText(record.SURNAME, sizeof record.SURNAME, given);
    SetText(record.NAME, sizeof record.NAME, "Family");
    Expect("CreateRecord", book->CreateRecord(&root, &record, &entries[i],
                                              i == 0 ? long_notes : nullptr),
           PB_OK);
  }
  Expect("records in the root", Count(book, &root), kRecords);

  static tagRecordDataFile read;
  SELECTION selection = SEL_UNTAGGED;
  ACCESS access = ACC_READONLY;
  char* notes = nullptr;
  Expect("ReadRecord", book->ReadRecord(&root, &entries[0], 0, &read, &selection, &access, &notes),
         PB_OK);
  Expect("long notes handed out", notes != nullptr ? static_cast<long>(Length(notes)) : -1,
         static_cast<long>(kLongNotes));
  if (notes != nullptr) ExpectTrue("long notes whole", Same(notes, long_notes));
  // The caller owns the notes, which come from the process heap. They are released only after the
  // last comparison that reads them.
  HeapFree(GetProcessHeap(), 0, notes);  // what the platform compiler's free does
  ExpectTrue("ReadRecord's NAME", Same(read.NAME, "Family"));

  // The record just read is changed and written back, so its other fields are passed along as they
  // were stored.
  SetText(read.COMPANY, sizeof read.COMPANY, "Example Ltd");
  Expect("UpdateRecord", book->UpdateRecord(&root, &entries[0], &read, nullptr), PB_OK);
  // Has to precede EnumRecords, whose check expects exactly one untagged record.
  Expect("TagRecord", book->TagRecord(&root, &entries[1], SEL_UNTAGGED), PB_OK);
  static tagRecordDataFile updated;
  // A null in place of the notes pointer means the caller does not want them, and the read must
  // still succeed.
  Expect("ReadRecord", book->ReadRecord(&root, &entries[0], 0, &updated, &selection, &access,
                                        nullptr),
         PB_OK);
  ExpectTrue("the updated COMPANY", Same(updated.COMPANY, "Example Ltd"));
  Expect("ReadRecord", book->ReadRecord(&root, &entries[1], 0, &updated, &selection, &access,
                                        nullptr),
         PB_OK);
  Expect("the stored tag", selection, SEL_UNTAGGED);

  RecordWalk records;
  Expect("EnumRecords", book->EnumRecords(kRecords, &root, RecordSeen,
                                          reinterpret_cast<LONG_PTR>(&records)),
         PB_OK);
  Expect("records reported", records.calls, kRecords);
  Expect("records reported with their NAME", records.family_named, kRecords);
  Expect("untagged records reported", records.untagged, 1);

  // Copies leave the root's records in place. The folder counts go from 2 in friends to 1 there
  // and 1 in work after the move.
  Expect("CopyRecord", book->CopyRecord(&entries[2], &root, &friends), PB_OK);
  Expect("CopyRecord", book->CopyRecord(&entries[3], &root, &friends), PB_OK);
  Expect("records in the folder copied to", Count(book, &friends), 2);
  Expect("MoveRecord", book->MoveRecord(&entries[2], &friends, &work), PB_OK);
  Expect("records in the folder moved from", Count(book, &friends), 1);
  Expect("records in the folder moved to", Count(book, &work), 1);
  // Deleting from a folder, like emptying one, only removes the record from that folder. The root
  // still has all 12 until entries[4] is deleted from it, which gives the 11 checked below.
  Expect("DeleteRecord from a folder", book->DeleteRecord(&work, &entries[2]), PB_OK);
  Expect("records in the folder deleted from", Count(book, &work), 0);
  Expect("EmptyFolder", book->EmptyFolder(&friends), PB_OK);
  Expect("records in the emptied folder", Count(book, &friends), 0);
  Expect("DeleteRecord from the root", book->DeleteRecord(&root, &entries[4]), PB_OK);
  Expect("records in the root", Count(book, &root), kRecords - 1);
  Expect("DeleteFolder", book->DeleteFolder(&root, &work), PB_OK);
  Expect("deleted folder's level", Walk(book, "Work").friends_level, -1);

  Expect("CloseBook", book->CloseBook(), PB_OK);
  // Reopening shows that the changes reached the file: the root must again hold 11 records.
  Expect("OpenBook", book->OpenBook(nullptr, book_name), PB_OK);
  Expect("records in the reopened root", Count(book, &root), kRecords - 1);
  Expect("CloseBook", book->CloseBook(), PB_OK);
}

// A driver whose address-book library is not there: the failure crosses the layer as the
// operation's code, and the object is deleted as any other.
void RunWithoutLibrary(char* book_name) {
  // This replaces the library path that QarnHostEntry registered, so it has to run after Run is
  // finished and its object deleted.
  if (!Register("Z:\\no\\such\\library.dll")) {
    Expect("registering a missing library", 0, 1);
    return;
  }
  CBasePbFile* book = new COutlkExprPbFile();
  Expect("OpenBook without the library", book->OpenBook(nullptr, book_name), PB_ERROR);
  Expect("CreateBook without the library", book->CreateBook(nullptr, book_name), PB_ERROR);
  Expect("CloseBook without a book", book->CloseBook(), PB_OK);
  delete book;
}

}  // namespace

extern "C" void QarnHostEntry() {
  char book_name[MAX_PATH];
  char wab_dll[MAX_PATH];
  // The call answers 0 for an unset variable and the size needed when the buffer is too small, so
  // a length of 0 or at least the buffer's size means the name cannot be used.
  const DWORD book_length = GetEnvironmentVariableA("QARN_TEST_BOOK", book_name, sizeof book_name);
  const DWORD dll_length = GetEnvironmentVariableA("QARN_TEST_WAB_DLL", wab_dll, sizeof wab_dll);
  if (book_length == 0 || book_length >= sizeof book_name || dll_length == 0 ||
      dll_length >= sizeof wab_dll || !Register(wab_dll)) {
    Print("FAILED: QARN_TEST_BOOK and QARN_TEST_WAB_DLL name the book and the library, and "
          "the registry takes them\n");
    // Exit code 2 tells a host that could not be set up from one whose checks failed, which exits
    // with 1.
    ExitProcess(2);
  }
  CBasePbFile* book = new COutlkExprPbFile();
  if (book == nullptr) {
    Print("FAILED: no memory for the driver object\n");
    ExitProcess(2);
  }
  Run(book, book_name);
  delete book;  // the deleting destructor through the host's virtual table
  // The book exists by now, so the errors expected there come from the library and not from a
  // missing file.
  RunWithoutLibrary(book_name);
  if (failures == 0) Print("every operation answered as expected\n");
  // The entry point has no runtime to return to, so the process is ended explicitly.
  ExitProcess(failures == 0 ? 0 : 1);
}
