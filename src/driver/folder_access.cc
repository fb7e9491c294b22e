#include "folder_access.h"

namespace qarnoe {

HRESULT OpenRoot(IAddrBook* book, IWABObject* wab, ULONG ulFlags, ComRef<IABContainer>& container) {
  container.reset();
  if (book == nullptr || wab == nullptr) return MAPI_E_NOT_INITIALIZED;
  ULONG cb = 0;
  WabBuffer<ENTRYID> pab(wab);
  HRESULT hr = book->GetPAB(&cb, pab.put());
  if (FAILED(hr)) return hr;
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

HRESULT OpenById(IAddrBook* book, const _PB_ENTRY_ID& id, ULONG ulFlags,
                 ComRef<IABContainer>& object) {
  object.reset();
  if (id.cb > sizeof(id.ab)) return MAPI_E_INVALID_ENTRYID;
  ULONG type = 0;
  HRESULT hr = book->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.ab)),
                               nullptr, ulFlags, &type, object.put_unknown());
  if (!Succeeded(hr)) object.reset();
  return hr;
}

HRESULT OpenByIdIn(IABContainer* container, const _PB_ENTRY_ID& id, ULONG ulFlags,
                   ComRef<IABContainer>& object) {
  object.reset();
  if (id.cb > sizeof(id.ab)) return MAPI_E_INVALID_ENTRYID;
  ULONG type = 0;
  HRESULT hr = container->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.ab)),
                                    nullptr, ulFlags, &type, object.put_unknown());
  if (!Succeeded(hr)) object.reset();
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
