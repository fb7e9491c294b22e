#pragma once
// Private to qarnbook: the registered address-book library's own check of a book (why it does
// not open, which entries cannot be read, whether the file's integrity holds), for messages
// that name the real cause and for 'qarnbook check'; and its reading of an entry's times.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/host.h"
#include "platform/wab/check.h"

namespace qarnbook {

struct DamagedEntry {
  ULONG position = 0;     // from 0 among the container's entries of its kind, in table order
  bool is_list = false;   // a distribution list, else a contact
  _PB_ENTRY_ID id{};      // size 0 when the identifier does not fit a host identifier
  HRESULT status = 0;
  std::string what;       // as the library says it, else "it cannot be read"
};

struct BookCheck {
  bool available = false;  // the registered library offers the check; nothing else is set without it
  HRESULT open_status = 0;
  std::string open_detail;  // why it does not open; "" when it opens
  bool read_only = false;
  ULONG entries = 0;
  ULONG damaged = 0;
  bool integrity_checked = false;
  bool integrity_ok = false;
  std::string integrity;  // the first problem found
};

// Runs the library's check of the book `path` with QARN_WAB_CHECK_* `flags`, over the root
// (a folder id of size 0) or a list. `on_damage`, when given, hears each damaged entry in
// table order and answers false to stop. Never throws for what the book holds; a library
// without the check gives available == false.
BookCheck CheckBook(const std::string& path, ULONG flags, const _PB_ENTRY_ID& folder = {},
                    const std::function<bool(const DamagedEntry&)>& on_damage = {});

// The stored times of the record `id` of the book `path` under `tags` (PT_SYSTIME), every
// year included, through the registered library's extension: one value per tag, none where
// the record holds none. False when the library has no such extension or cannot read them.
bool StoredTimes(const std::string& path, const _PB_ENTRY_ID& id, const std::vector<ULONG>& tags,
                 std::vector<std::optional<FILETIME>>* times);

// The code page the book `path` keeps its text in, through the registered library's
// extension; none when the library has no such extension or the book does not open.
std::optional<ULONG> StoredCodePage(const std::string& path);

// A status as messages show it: "0x8004011B".
std::string StatusText(HRESULT status);

}  // namespace qarnbook
