#pragma once
// Extensions of this address-book library for host tools, beside WABOpen: why a book does not
// open, which of its entries cannot be read, whether the file's integrity holds, and an
// entry's stored times. They are no part of the platform's interface, so a tool looks each up
// by name (QARN_WAB_CHECK_ENTRY_NAME, QARN_WAB_GET_TIMES_ENTRY_NAME) and treats a library
// without it as one that cannot tell.

#include "src/host/mapi.h"

extern "C" {

// The largest value the library stores (a PT_STRING8 without its terminator, or a
// PT_BINARY), and the largest entry as encoded in the book (FORMAT.md, "Limits"): beyond
// them SetProps reports MAPI_E_TOO_BIG for the property and SaveChanges fails with it.
#define QARN_WAB_MAX_VALUE_BYTES 16777216u
#define QARN_WAB_MAX_ENTRY_BYTES 67108864u

// A book's identity in its SQLite header (FORMAT.md, "Identity and versioning"): the
// application id, and the newest format this library reads and writes.
#define QARN_WAB_APPLICATION_ID 0x51574142u  // "QWAB"
#define QARN_WAB_BOOK_FORMAT 2u

// One entry of the walked container whose stored value cannot be read. Valid during the
// callback only.
typedef struct {
  ULONG ulPosition;      // from 0, among the entries of its object type in the container's
                         // table order: the position a host's positional read would use
  ULONG ulObjType;       // MAPI_MAILUSER or MAPI_DISTLIST
  ULONG cbEntryID;
  LPENTRYID lpEntryID;   // its PR_ENTRYID, as OpenEntry takes it
  HRESULT hrStatus;      // what opening or reading it answers (MAPI_E_CORRUPT_DATA, ...)
  LPCSTR lpszWhat;       // what is wrong, one line of English for a message
} QARN_WAB_DAMAGE;

// Nonzero goes on, 0 stops the walk (the check still fills in what it counted so far).
typedef int (*QARN_WAB_DAMAGE_PROC)(const QARN_WAB_DAMAGE* lpDamage, void* lpContext);

typedef struct {
  ULONG cbSize;            // the caller sets sizeof(QARN_WAB_CHECK)
  HRESULT hrOpen;          // S_OK when the book opens; else the status WABOpen answers for it
  char szOpenDetail[512];  // why it does not open, naming the cause; "" when it opens
  BOOL fReadOnly;          // it opens, but only for reading (file, folder or medium)
  ULONG ulEntries;         // entries of the container read (QARN_WAB_CHECK_ENTRIES)
  ULONG ulDamaged;         // of them, those that cannot be read
  BOOL fIntegrityChecked;  // QARN_WAB_CHECK_INTEGRITY was asked and ran
  BOOL fIntegrityOk;
  char szIntegrity[512];   // the first problem the file's integrity check found; "" when none
} QARN_WAB_CHECK;

#define QARN_WAB_CHECK_ENTRIES 0x00000001u    // read every entry of the container
#define QARN_WAB_CHECK_INTEGRITY 0x00000002u  // and check the whole file's integrity
// With QARN_WAB_CHECK_ENTRIES: report too, with hrStatus MAPI_E_UNKNOWN_CPID, each entry that
// holds text this program's active code page cannot hold, which OpenEntry therefore refuses
// here (counted in ulDamaged: it cannot be read by this program; the book is not damaged).
#define QARN_WAB_CHECK_CODE_PAGE 0x00000004u

// Opens the book `lpszFileName` as WABOpen would, for reading only, and fills *lpCheck. It
// never changes a byte of the book or of a -wal or -shm beside it, and makes no book: a
// missing file is hrOpen MAPI_E_NOT_FOUND. Without flags it only answers whether and how the
// book opens. With QARN_WAB_CHECK_ENTRIES it reads every entry of the container (the
// personal address book when cbContainerID is 0, else that list's members) and calls
// lpfnDamage (if given) for each one that cannot be read, in table order, on the calling
// thread and with no lock of the library held.
// Answers S_OK when the check ran, whatever it found (see hrOpen); MAPI_E_INVALID_PARAMETER
// for a null name or check, or a cbSize other than sizeof(QARN_WAB_CHECK); MAPI_E_UNKNOWN_FLAGS
// for other flags; the container's status when it cannot be opened (MAPI_E_INVALID_ENTRYID,
// MAPI_E_UNKNOWN_ENTRYID for a list gone or of another book, MAPI_E_NO_SUPPORT for a mail
// user). May be called while the book is open in this process, which then keeps its locks.
typedef HRESULT (*LPQARNWABCHECKBOOK)(LPCSTR lpszFileName, ULONG ulFlags, ULONG cbContainerID,
                                      LPENTRYID lpContainerID, QARN_WAB_DAMAGE_PROC lpfnDamage,
                                      void* lpContext, QARN_WAB_CHECK* lpCheck);
#define QARN_WAB_CHECK_ENTRY_NAME "QarnWabCheckBook"

// The stored PT_SYSTIME values of `cTags` properties of the entry lpEntryID in the book
// lpszFileName, whatever their year: for a tool whose host interface leaves some out. Opens
// the book as QarnWabCheckBook does (reading only; the open of this process when there is
// one). For each tag (its type PT_SYSTIME or PT_UNSPECIFIED) lpfFound[i] says whether the
// entry holds the value and lpftValues[i] is that value, else zero.
// S_OK when the entry was read; MAPI_E_INVALID_PARAMETER for a null pointer or a count over
// 64; the book's open status when it does not open; MAPI_E_INVALID_ENTRYID,
// MAPI_E_UNKNOWN_ENTRYID (another book's, or no such entry), MAPI_E_CORRUPT_DATA (the entry
// cannot be read) or another failure reading the book. The outputs given are zero on failure.
typedef HRESULT (*LPQARNWABGETTIMES)(LPCSTR lpszFileName, ULONG cbEntryID, LPENTRYID lpEntryID,
                                     ULONG cTags, const ULONG* lpulTags, FILETIME* lpftValues,
                                     BOOL* lpfFound);
#define QARN_WAB_GET_TIMES_ENTRY_NAME "QarnWabGetTimes"

// The code page the 8-bit text of the book lpszFileName is stored in (FORMAT.md, "Tables"),
// for a tool that checks a value against it before writing: a program whose active code page
// differs reads and writes the text converted, and a character the book's code page cannot
// hold is refused. Opens the book as QarnWabCheckBook does. S_OK and *lpulCodePage;
// MAPI_E_INVALID_PARAMETER for a null pointer; else the book's open status (MAPI_E_UNKNOWN_CPID
// for a code page the library does not know) and *lpulCodePage 0.
typedef HRESULT (*LPQARNWABGETCODEPAGE)(LPCSTR lpszFileName, ULONG* lpulCodePage);
#define QARN_WAB_GET_CODE_PAGE_ENTRY_NAME "QarnWabGetCodePage"

}  // extern "C"
