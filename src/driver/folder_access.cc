/*
 * Opens the root, folders and entries of an address book as containers, reads entry identifiers,
 * adds members to lists and prepares tables for contact walks. An identifier of size 0 leads
 * through GetPAB to the root; any other goes to OpenEntry through one template that serves both
 * the book and a container. The opening functions return a status and fill a holder, which is
 * empty after a failure. The column set and the restrictions are static objects shared by all
 * callers, so they must not be altered.
 */
#include "folder_access.h"

#include "outlk_expr_pb_file.h"

namespace qarnoe {

HRESULT OpenRoot(IAddrBook* book, IWABObject* wab, ULONG ulFlags, ComRef<IABContainer>& container) {
  container.reset();
  if (book == nullptr || wab == nullptr) return MAPI_E_NOT_INITIALIZED;
  ULONG cb = 0;
  WabBuffer<ENTRYID> pab(wab);
  HRESULT hr = book->GetPAB(&cb, pab.put());
  // A positive status passes here, but the same status from OpenEntry below empties the container
  // and is returned. Callers must therefore test the result with Succeeded and not by its sign.
  if (!SucceededOrAnyWarning(hr)) return hr;
  ULONG type = 0;
  hr = book->OpenEntry(cb, pab.get(), nullptr, ulFlags, &type, container.put_unknown());
  if (!Succeeded(hr)) container.reset();
  return hr;
}

HRESULT OpenFolder(IAddrBook* book, IWABObject* wab, const _PB_ENTRY_ID& folder, ULONG ulFlags,
                   ComRef<IABContainer>& container) {
  if (IsRoot(folder)) return OpenRoot(book, wab, ulFlags, container);
  container.reset();
  if (book == nullptr) return MAPI_E_NOT_INITIALIZED;
  return OpenById(book, folder, ulFlags, container);
}

namespace {

// OpenEntry on a host identifier through whatever opens entries: the book, or a container.
template <typename Opener>
HRESULT OpenByIdThrough(Opener* opener, const _PB_ENTRY_ID& id, ULONG ulFlags,
                        ComRef<IABContainer>& object) {
  object.reset();
  // A size of 256 passes and 257 is refused, before OpenEntry could read past the array.
  if (id.cb > sizeof(id.ab)) return MAPI_E_INVALID_ENTRYID;
  ULONG type = 0;
  // The temporary from put_unknown stores the pointer into object only when this statement ends,
  // so object must not be examined within it.
  HRESULT hr = opener->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.ab)),
                                 nullptr, ulFlags, &type, object.put_unknown());
  if (!Succeeded(hr)) object.reset();
  return hr;
}

}  // namespace

HRESULT OpenById(IAddrBook* book, const _PB_ENTRY_ID& id, ULONG ulFlags,
                 ComRef<IABContainer>& object) {
  return OpenByIdThrough(book, id, ulFlags, object);
}

HRESULT OpenByIdIn(IABContainer* container, const _PB_ENTRY_ID& id, ULONG ulFlags,
                   ComRef<IABContainer>& object) {
  return OpenByIdThrough(container, id, ulFlags, object);
}

HRESULT ReadEntryId(IMAPIProp* entry, IWABObject* wab, _PB_ENTRY_ID* id) {
  *id = _PB_ENTRY_ID{};
  SizedSPropTagArray<1> id_tag = {1, {PR_ENTRYID}};
  ULONG count = 0;
  WabBuffer<SPropValue> value(wab);
  const HRESULT hr = entry->GetProps(id_tag.get(), 0, &count, value.put());
  if (!SucceededOr(hr, MAPI_W_ERRORS_RETURNED)) return hr;
  // A property that could not be read comes back under a tag of error type, so comparing the tag
  // catches it even when the warning was accepted.
  if (!value || count < 1 || value->ulPropTag != PR_ENTRYID) return MAPI_E_CALL_FAILED;
  if (!CopyEntryID(id, value->Value.bin) || id->cb == 0) {
    *id = _PB_ENTRY_ID{};
    return MAPI_E_CALL_FAILED;
  }
  return S_OK;
}

// The member's size is not checked here, so the caller must have made sure that it fits the array.
HRESULT JoinList(IDistList* list, const _PB_ENTRY_ID& member, JoinStep* failed_at) {
  ComRef<IMAPIProp> entry;
  HRESULT hr = list->CreateEntry(member.cb, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(member.ab)),
                                 CREATE_REPLACE, entry.put());
  if (!Succeeded(hr) || !entry) {
    if (failed_at != nullptr) *failed_at = JoinStep::kCreateEntry;
    // S_OK without an entry becomes a failure, so the caller never takes it for a completed join.
    return Succeeded(hr) ? MAPI_E_CALL_FAILED : hr;
  }
  hr = entry->SaveChanges(FORCE_SAVE);
  if (!Succeeded(hr)) {
    if (failed_at != nullptr) *failed_at = JoinStep::kSave;
    return hr;
  }
  return S_OK;
}

HRESULT OpenContactsTable(IABContainer* folder, bool seek_before_restrict,
                          ComRef<IMAPITable>& table) {
  table.reset();
  HRESULT hr = folder->GetContentsTable(0, table.put());
  if (!Succeeded(hr)) return hr;
  if (!table) return MAPI_E_CALL_FAILED;
  hr = table->SetColumns(StandardColumns(), 0);
  if (Succeeded(hr) && seek_before_restrict) hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
  if (Succeeded(hr)) hr = table->Restrict(ContactsOnlyRestriction(), 0);
  // A table whose setup stopped halfway could still list entries other than contacts, so it is
  // dropped.
  if (!Succeeded(hr)) table.reset();
  return hr;
}

LPSPropTagArray StandardColumns() {
  static SizedSPropTagArray<7> columns = {
      7,
      {PR_CONTAINER_FLAGS, PR_DISPLAY_NAME_A, PR_ENTRYID, PR_OBJECT_TYPE, PR_RECORD_KEY,
       PR_FOLDER_TYPE, PR_ROWID}};
  return columns.get();
}

namespace {

// RES_PROPERTY, RELOP_EQ on PR_OBJECT_TYPE: the restriction points into `value`.
SRestriction ObjectTypeIs(SPropValue& value, ULONG type) {
  value = SPropValue{};
  value.ulPropTag = PR_OBJECT_TYPE;
  value.Value.l = static_cast<LONG>(type);
  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty.relop = RELOP_EQ;
  r.res.resProperty.ulPropTag = PR_OBJECT_TYPE;
  r.res.resProperty.lpProp = &value;
  return r;
}

}  // namespace

LPSRestriction ContactsOnlyRestriction() {
  // The restriction keeps a pointer to this value, so both must be static and outlive the call.
  static SPropValue mail_user;
  static SRestriction restriction = ObjectTypeIs(mail_user, MAPI_MAILUSER);
  return &restriction;
}

LPSRestriction DistListsOnlyRestriction() {
  static SPropValue dist_list;
  static SRestriction restriction = ObjectTypeIs(dist_list, MAPI_DISTLIST);
  return &restriction;
}

}  // namespace qarnoe
