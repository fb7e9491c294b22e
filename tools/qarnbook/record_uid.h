#pragma once
// Private to qarnbook: the UID an exported card carries, made from the record's identifier so
// that it stays the same from one export to the next, and the record a UID names again.

#include <string>

#include "src/host/engine.h"

namespace qarnbook {

// "urn:uuid:" and a UUID (RFC 9562, version 8) for the record `id`. For an identifier of the
// address-book library's own form (platform/wab/FORMAT.md) the UUID holds the row and most of
// the book's id, so that RecordIdOfUid finds the record again; any other identifier gets a
// UUID hashed from its bytes.
std::string RecordUid(const _PB_ENTRY_ID& id);

// The identifier of the record that `uid` names in the book of `sample` (the identifier of any
// entry of that book): true and *id set, or false (*id emptied) when `uid` is not a UID that
// RecordUid gives for a record of that book. Whether the record still exists is the caller's
// to ask.
bool RecordIdOfUid(const std::string& uid, const _PB_ENTRY_ID& sample, _PB_ENTRY_ID* id);

}  // namespace qarnbook
