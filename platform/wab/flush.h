#pragma once
// An extension of this address-book library for host tools, beside WABOpen and the check: a
// program that makes many commits in a row (an import) may defer their flushes to the disk to
// a point it chooses (FORMAT.md, "Deferred flushes"). It is no part of the platform's
// interface, so a tool looks it up by name (QARN_WAB_FLUSH_ENTRY_NAME); without it, every
// commit stays durable when it returns.

#include "src/host/mapi.h"

extern "C" {

// Commits after the call are written at once but synced only at the next QarnWabFlush, at
// an automatic checkpoint or when the book's last object is released.
#define QARN_WAB_FLUSH_DEFER 0x00000001u

// Makes every commit this process made to the books it has open durable (each such book's
// -wal synced where a commit since the last flush is not on disk yet), then sets how this
// process's later commits reach the disk: with QARN_WAB_FLUSH_DEFER deferred as above, else
// (the default of every process) each durable when its call returns. Any thread may call.
// S_OK when every commit that returned before the call is on disk; MAPI_E_UNKNOWN_FLAGS for
// other flags (nothing changes); MAPI_E_NOT_ENOUGH_DISK, MAPI_E_DISK_ERROR, ... when a book's
// -wal could not be synced: its commits since its last good flush may be lost in a crash of
// the system, and every later flush of that book answers the same status until it is closed
// (a failed sync may have dropped them from the system's cache, so a later sync proves
// nothing). The mode is set as asked even then.
typedef HRESULT (*LPQARNWABFLUSH)(ULONG ulFlags);
#define QARN_WAB_FLUSH_ENTRY_NAME "QarnWabFlush"

}  // extern "C"
