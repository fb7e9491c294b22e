// The change sink: address-book notifications to host notification codes.
#include "advise_sink.h"

#include "../host/engine.h"

CAdviseSink::CAdviseSink(ULONG initial_count) : ref_count_(initial_count) {}

HRESULT CAdviseSink::QueryInterface(REFIID riid, LPVOID* ppvObj) {
  if (ppvObj == nullptr) return E_INVALIDARG;
  *ppvObj = nullptr;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMAPIAdviseSink)) {
    *ppvObj = static_cast<IMAPIAdviseSink*>(this);
  }
  if (*ppvObj == nullptr) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG CAdviseSink::AddRef() { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CAdviseSink::Release() {
  // acq_rel: whatever a thread did with the sink happens before the thread that frees it.
  const ULONG count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

int CAdviseSink::HostCodeFor(ULONG event_type) {
  // Exact values only: a combination of bits is no listed type.
  switch (event_type) {
    case fnevObjectCreated:
      return PB_NOTIFY_CREATED;
    case fnevObjectDeleted:
      return PB_NOTIFY_DELETED;
    case fnevObjectModified:
      return PB_NOTIFY_MODIFIED;
    case fnevObjectMoved:
      return PB_NOTIFY_MOVED;
    case fnevObjectCopied:
      return PB_NOTIFY_COPIED;
    default:
      return 0;
  }
}

ULONG CAdviseSink::OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
  if (cNotif == 0 || lpNotifications == nullptr) return 0;
  for (ULONG i = 0; i < cNotif; ++i) {
    const int code = HostCodeFor(lpNotifications[i].ulEventType);
    if (code != 0) NotifyAllApplications(code, 0, 0, 0, 0, 0);
  }
  return 0;
}
