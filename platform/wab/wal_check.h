#pragma once
// Private to the library: whether a -wal left beside a book (no open holds the book) belongs
// to it, read from the file's bytes before SQLite sees them. SQLite applies any -wal whose
// checksums hold and nothing in one names its database, so the book's own change-log stamps
// decide (FORMAT.md, "A -wal that does not belong to the book").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qarn::wab {

// A change-log row's stamp: the book's stamp key, the row's seq and the seq the commit
// started from (the newest row before it), both big-endian.
inline constexpr size_t kStampKeyBytes = 8;
inline constexpr size_t kStampBytes = kStampKeyBytes + 16;

// The stamp key of a book: derived from its 16-byte id, not a copy of part of it, so that an
// entry identifier kept as a property value never reads as a stamp.
std::string StampKey(const std::string& book_id);
std::string MakeStamp(const std::string& key, int64_t seq, int64_t base);

// The book's 16-byte id as the file alone holds it, without SQLite (whose reading of the file
// without its -wal fails while a checkpoint cut short leaves the two out of step): the meta
// row ('book_id', 16 bytes) in page 2, the root of meta in every book the library makes.
bool FindBookId(int book_fd, uint32_t page_size, std::string* id);

struct WalVerdict {
  enum Kind {
    kNothingToApply,  // no -wal, no committed frame, or every one already in the file
    kApply,           // frames of this book that change it (or an old book's, unverifiable)
    kForeign,         // another book's or another file's
    kOtherMoment,     // this book's, but not from the state the file holds
    kDamaged,         // one SQLite reads but would never fold into the file
    kBadFile,         // not a regular file (SQLite could not open it either)
    kReadError,       // err says why
    kNoKey,           // the book's own id could not be read, so nothing can be verified
  };
  Kind kind = kNothingToApply;
  int err = 0;
  std::string why;  // for the refusals: one line naming what was found
};

// Reads the -wal `wal_path` as SQLite's recovery would (header, salts, checksum chain, only
// frames up to the last commit) and judges it against the book on `book_fd`, whose header
// gave `page_size` and `version` (user_version). `key` is asked for the book's stamp key only
// when committed frames would change the file; false means it cannot be had.
WalVerdict InspectLeftoverWal(int book_fd, const std::string& wal_path, uint32_t page_size,
                              uint32_t version, const std::function<bool(std::string*)>& key);

}  // namespace qarn::wab
