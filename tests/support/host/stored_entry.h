#pragma once
// Damage planted in a closed book's file, as a disk or another program might leave it: SQLite
// still reads the file whole, the address-book library cannot decode the entry.

#include <cstdint>
#include <string>

namespace qarn::test {

// The row of the entry of `kind` (2 a mail user, 3 a list) whose stored display name is
// `name`, or -1 when there is none (or the file cannot be read).
int64_t StoredRowByName(const std::string& book, int kind, const std::string& name);

// Flips one bit inside the last stored value of the entry at `row`, so that its properties
// fail their checksum while SQLite's integrity check still holds, and leaves no -wal behind.
// "" when done, else what went wrong.
std::string DamageStoredProps(const std::string& book, int64_t row);

}  // namespace qarn::test
