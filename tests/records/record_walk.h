#pragma once
// A host's EnumRecords callback for the record tests: copies of what each call was given,
// the answer chosen per position, and optionally work done inside each call.

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "src/host/engine.h"

namespace qarn::test {

struct Delivered {
  std::unique_ptr<tagRecordDataFile> record;
  _PB_ENTRY_ID entry;
  SELECTION selection;
};

struct RecordWalk {
  std::vector<Delivered> records;
  std::function<int(size_t)> answer;             // by position; 1 when empty
  std::function<void(const Delivered&)> nested;  // run inside each call, before it answers
  size_t changed_under_it = 0;  // calls whose record, identifier or selection `nested` changed
};

// The callback: its value is a RecordWalk*.
inline int CALLBACK Collect(tagRecordDataFile* record, _PB_ENTRY_ID* entry, SELECTION* selection,
                            LONG_PTR value) {
  auto* walk = reinterpret_cast<RecordWalk*>(value);
  Delivered d{std::make_unique<tagRecordDataFile>(*record), *entry, *selection};
  if (walk->nested) {
    walk->nested(d);
    if (std::memcmp(record, d.record.get(), sizeof(tagRecordDataFile)) != 0 ||
        std::memcmp(entry, &d.entry, sizeof(_PB_ENTRY_ID)) != 0 || *selection != d.selection) {
      ++walk->changed_under_it;
    }
  }
  walk->records.push_back(std::move(d));
  return walk->answer ? walk->answer(walk->records.size() - 1) : 1;
}

}  // namespace qarn::test
