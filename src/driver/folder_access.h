#pragma once
// Opening the root or a folder of the open book, and the table pieces that the folder and
// record walks share.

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

// IAddrBook::OpenEntry on a host identifier (no interface identifier).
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

// What opening an entry named by a row answers when the entry was deleted after the table was
// read (by another program, or by a host callback): a walk passes such an entry over, as if it
// had started after the deletion. MAPI_E_OBJECT_DELETED is also what a list deleted after it
// was opened answers for its contents table.
inline bool IsGone(HRESULT hr) {
  return hr == MAPI_E_NOT_FOUND || hr == MAPI_E_UNKNOWN_ENTRYID || hr == MAPI_E_OBJECT_DELETED;
}

}  // namespace qarnoe
