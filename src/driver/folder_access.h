#pragma once
// Opening the root or a folder of the open book, and the table pieces that the folder and
// record walks share.

#include <cstdint>

#include "../host/engine.h"
#include "../host/mapi.h"
#include "holders.h"

namespace qarnoe {

// The personal address book: GetPAB, OpenEntry(ulFlags), the identifier freed at once.
// S_OK and *container set, or the failing status and *container empty.
HRESULT OpenRoot(IAddrBook* book, IWABObject* wab, ULONG ulFlags, ComRef<IABContainer>& container);

// A folder: the root for size 0, else IAddrBook::OpenEntry on its identifier. The object type
// is not examined.
HRESULT OpenFolder(IAddrBook* book, IWABObject* wab, const _PB_ENTRY_ID& folder, ULONG ulFlags,
                   ComRef<IABContainer>& container);

// IAddrBook::OpenEntry on a host identifier (no interface identifier). S_OK and *object set;
// MAPI_E_INVALID_ENTRYID for an identifier that claims more than its 256 bytes; else the
// failing status. *object is empty on every failure.
HRESULT OpenById(IAddrBook* book, const _PB_ENTRY_ID& id, ULONG ulFlags,
                 ComRef<IABContainer>& object);
// The same through a container's own OpenEntry.
HRESULT OpenByIdIn(IABContainer* container, const _PB_ENTRY_ID& id, ULONG ulFlags,
                   ComRef<IABContainer>& object);

// The standard column set of every table walk, seven columns.
enum StandardColumn : ULONG {
  kColContainerFlags = 0,
  kColDisplayName = 1,
  kColEntryId = 2,
  kColObjectType = 3,
  kColRecordKey = 4,
  kColFolderKind = 5,
  kColRowId = 6,
};
LPSPropTagArray StandardColumns();

// RES_PROPERTY, RELOP_EQ on PR_OBJECT_TYPE against MAPI_MAILUSER, and against MAPI_DISTLIST.
// Each call returns the same static restriction; the address book only reads it.
LPSRestriction ContactsOnlyRestriction();
LPSRestriction DistListsOnlyRestriction();

// A one-entry ENTRYLIST over a host identifier (it borrows the identifier's bytes).
struct OneEntryList {
  explicit OneEntryList(_PB_ENTRY_ID& id) : bin{id.cb, id.ab}, list{1, &bin} {}
  SBinary bin;
  ENTRYLIST list;
};

inline bool IsRoot(const _PB_ENTRY_ID& folder) { return folder.cb == 0; }

// An identifier the host passed is present and claims no more than its 256 bytes. An absent
// one does not fit: where an operation takes the identifier as optional (a parent, a record
// named by its position), the caller tests it only when it is given.
inline bool FitsHost(const _PB_ENTRY_ID* id) { return id != nullptr && id->cb <= sizeof id->ab; }

// The PR_ENTRYID of an opened entry, or of one just saved. S_OK (MAPI_W_ERRORS_RETURNED from
// GetProps accepted, the value's tag deciding) and *id the identifier, zero-filled; else
// MAPI_E_CALL_FAILED, or GetProps' failing status, and *id all zero. An empty identifier, or
// one that does not fit the host's 256 bytes, is a failure: no entry can be named by either.
HRESULT ReadEntryId(IMAPIProp* entry, IWABObject* wab, _PB_ENTRY_ID* id);

// Makes the entry named `member` a member of the opened `list`, in a commit of its own:
// CreateEntry(CREATE_REPLACE) on the identifier, then SaveChanges(FORCE_SAVE). S_OK, or the
// failing status with *failed_at (when given) naming the step: after a failed CreateEntry
// nothing was written; after a failed save the membership may be in any state the book left.
enum class JoinStep : uint8_t { kCreateEntry, kSave };
HRESULT JoinList(IDistList* list, const _PB_ENTRY_ID& member, JoinStep* failed_at = nullptr);

// The contents table of an opened folder set up for a walk of its contacts: GetContentsTable(0),
// SetColumns with the standard column set, then Restrict to contacts, with a
// SeekRow(BOOKMARK_BEGINNING, 0) between the last two when `seek_before_restrict` (the order
// GetItemEntryID's contract gives). S_OK and *table set; else the failing status (a table that
// GetContentsTable answered without: MAPI_E_CALL_FAILED) and *table empty.
HRESULT OpenContactsTable(IABContainer* folder, bool seek_before_restrict,
                          ComRef<IMAPITable>& table);

// What opening an entry named by a row answers when the entry was deleted after the table was
// read (by another program, or by a host callback): a walk passes such an entry over, as if it
// had started after the deletion. MAPI_E_OBJECT_DELETED is also what a list deleted after it
// was opened answers for its contents table.
inline bool IsGone(HRESULT hr) {
  return hr == MAPI_E_NOT_FOUND || hr == MAPI_E_UNKNOWN_ENTRYID || hr == MAPI_E_OBJECT_DELETED;
}

}  // namespace qarnoe
