#pragma once
// On Windows, the few POSIX calls of the address-book library that the C runtime lacks or
// means otherwise, with the meaning the library relies on. Included instead of the Linux
// headers; the platform's own headers stay in windows_posix.cc.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// Every file is opened in binary mode: SQLite's pages and the -wal are bytes, never text.
#define O_CLOEXEC O_BINARY
#define O_NOFOLLOW 0
#define O_NONBLOCK 0
#define O_NOCTTY 0
#define O_DIRECTORY 0x40000000  // refused: a folder cannot be opened, nor synced, here

#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) 0
#endif
#ifndef S_ISBLK
#define S_ISBLK(m) 0
#endif
#ifndef S_ISFIFO
#define S_ISFIFO(m) (((m) & _S_IFMT) == _S_IFIFO)
#endif
#ifndef ELOOP
#define ELOOP 114
#endif
#ifndef EDQUOT
#define EDQUOT 122
#endif
#ifndef ETXTBSY
#define ETXTBSY 139
#endif
#ifndef ENOLCK
#define ENOLCK 39
#endif

// Byte-range locks of an open (the handle behind the descriptor), as open-file-description
// locks: LockFileEx, held until unlocked or the handle is closed.
struct flock {
  short l_type;
  short l_whence;
  off_t l_start;
  off_t l_len;
  int l_pid;
};
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
int fcntl(int fd, int cmd, struct flock* lock);

// The file identity that st_ino does not give here: the volume and the file index.
bool WindowsFileIdOf(int fd, uint64_t* volume, uint64_t* index);
bool WindowsFileIdOf(const char* path, uint64_t* volume, uint64_t* index);

// Keeps this library loaded until the process ends, as -z nodelete does on Linux: its
// notification threads and book table outlive a FreeLibrary of the last reference.
void PinThisLibrary();

int lstat(const char* path, struct stat* st);
ssize_t getrandom(void* buffer, size_t size, unsigned flags);
char* mkdtemp(char* name_template);
int fsync(int fd);
int link(const char* existing, const char* new_name);
char* realpath(const char* path, char* resolved);
ssize_t pread(int fd, void* buffer, size_t size, off_t offset);
void* memmem(const void* haystack, size_t haystack_size, const void* needle, size_t needle_size);
#define _PC_NAME_MAX 3
long pathconf(const char* path, int name);
// Windows is little-endian on every processor it runs on.
#define le32toh(x) (x)
#define le64toh(x) (x)
