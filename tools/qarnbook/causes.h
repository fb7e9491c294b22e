#pragma once
// Private to qarnbook: the real cause of a failure that the driver reports only as PB_ERROR,
// found from the state of the file and of the machine. Each function answers "" when its
// cause is not the one, else the part of a message that says what happened and what to do.
// None of them opens the book file while the book may be open in this process (closing a
// descriptor of it would drop SQLite's locks), except WhyBookDoesNotOpen, which runs only
// after OpenBook failed.

#include <sys/types.h>

#include <string>

#include "src/host/win32.h"

namespace qarnbook {

// The process can open only a few more files (RLIMIT_NOFILE, or the system's whole table).
std::string DescriptorProblem();

// The disk that holds `path` has next to no space or no inodes left for this user; names its
// mount point and the space left.
std::string DiskFullProblem(const std::string& path);

// The book `path` (or its -wal) has reached this session's file-size limit (ulimit -f):
// writing past it fails, since main ignores SIGXFSZ, rather than ending the program.
std::string FileSizeLimitProblem(const std::string& path);

// "a FIFO", "a socket", ... for anything but a regular file or a folder; "" for those.
std::string FileKind(mode_t mode);

// Why the registry names no address-book library that may be loaded: none registered (or
// not as REG_SZ), a relative path, a file that is missing or not a regular file. "" when it
// names a regular file by an absolute path, as RegisteredWabLibrary gives it; nothing is
// loaded. `registry` names the file in messages.
std::string RegistrationProblem(const std::string& registry);

// RegistrationProblem, or else why the library it names cannot serve: not a shared library,
// or one without WABOpen. On "" the library is loaded and *module holds a reference for the
// caller to FreeLibrary; on a problem *module is null.
std::string WabLibraryProblem(const std::string& registry, HMODULE* module);

// Why the book at `path` does not open, after OpenBook failed: descriptors, the disk, what
// the file's header says, the file-size limit, then the address-book library's own check. Always a message;
// "damaged" only where the file is.
std::string WhyBookDoesNotOpen(const std::string& path);

// What to do with a damaged book that opens: the steps that get its contacts into a new one.
std::string DamagedBookAdvice();
// Those steps alone, for a user who knows which entries are damaged.
std::string LeaveDamageBehindAdvice();
// How to read and write the text of a book kept in `book_code_page` where this program's
// active code page cannot hold all of it: the setup that makes the two the same.
std::string CodePageAdvice(ULONG book_code_page);
// What to do with a damaged book that does not open, from which nothing can be exported.
std::string UnopenableBookAdvice();

}  // namespace qarnbook
