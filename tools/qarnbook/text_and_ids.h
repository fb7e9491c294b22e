#pragma once
// Private to qarnbook: what crosses between the user and the book: text (UTF-8 outside, the
// active code page in the book) and entry identifiers (hex digits outside).

#include <string>

#include "src/host/engine.h"

namespace qarnbook {

// ---- Text at the edges: UTF-8 outside, the active code page in the book ----
// `utf8` in the active code page; a character it cannot hold (or broken UTF-8) is a
// UsageError naming `what`.
std::string ToBook(const std::string& utf8, const std::string& what);
std::string FromBook(const std::string& book_text);

// ---- Identifiers ----
std::string HexId(const _PB_ENTRY_ID& id);
// False for anything but 2 to 512 hex digits (an optional 0x in front).
bool ParseHexId(const std::string& text, _PB_ENTRY_ID* id);
bool SameId(const _PB_ENTRY_ID& a, const _PB_ENTRY_ID& b);

}  // namespace qarnbook
