#pragma once
// Private to the library: where the entries of a book lie by position, without reading them.
// The book's rows are grouped in spans of kSpanRows row numbers; for one state of the change
// log this holds how many mail users each span holds and the row of every list, so that the
// n-th mail user, list or entry is found in one span, read alone. It is kept in the file
// (table `positions`, FORMAT.md "Positions"), brought up to date from the change log by
// whoever reads it, and written again now and then by a commit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qarn::wab {

struct ChangeRecord;

inline constexpr int kSpanShift = 7;
inline constexpr int64_t kSpanRows = int64_t{1} << kSpanShift;
inline int64_t SpanOf(int64_t row) { return row >> kSpanShift; }

struct Positions {
  int64_t seq = 0;       // the change log up to this row is counted
  int64_t next_row = 1;  // no row made so far lies at or past it
  // (span, mail users in it), spans ascending, each count from 1 to kSpanRows.
  std::vector<std::pair<int64_t, uint32_t>> mail_users;
  std::vector<int64_t> lists;  // rows of the lists, ascending

  // Counts one change-log row in (rows of events that change no count are passed over);
  // false when it contradicts what is counted (a row made below next_row, a row deleted that
  // is not counted), after which nothing here can be trusted.
  bool Apply(const ChangeRecord& change);
  // Counts a row that is there (the rows given in ascending order).
  void Add(int64_t row, bool is_list);
  bool operator==(const Positions& other) const = default;
};

// The stored form: a checksum over every byte, and the book's stamp key (wal_check.h) in it,
// so that damage or a row of another file reads as no positions at all.
std::string EncodePositions(const Positions& positions, const std::string& stamp_key);
// False for anything that is not exactly what EncodePositions makes for this book: a wrong
// length, version, key or checksum, counts out of range, rows out of order.
bool DecodePositions(const void* data, size_t size, const std::string& stamp_key,
                     Positions* out);

}  // namespace qarn::wab
