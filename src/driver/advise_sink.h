#pragma once
// The change sink registered on the personal address book of an open book. It turns each
// reported change into one host notification and knows nothing of the driver object, so the
// address book may call it on its own notification thread.

#include <atomic>

#include "../host/mapi.h"

class CAdviseSink final : public IMAPIAdviseSink {
 public:
  // The driver creates it with a count of 2: both references are the driver's, given up with
  // two Release calls at CloseBook, after Unadvise.
  explicit CAdviseSink(ULONG initial_count);
  CAdviseSink(const CAdviseSink&) = delete;
  CAdviseSink& operator=(const CAdviseSink&) = delete;

  // S_OK and a new reference for IID_IUnknown and IID_IMAPIAdviseSink; else E_NOINTERFACE
  // and *ppvObj null. E_INVALIDARG for a null ppvObj.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  // The new count; 0 when the sink has freed itself.
  ULONG STDMETHODCALLTYPE Release() override;
  // One NotifyAllApplications per created, deleted, modified, moved or copied notice, in order;
  // other event types are skipped. Always 0.
  ULONG STDMETHODCALLTYPE OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override;

  // The host code for an event type, or 0 for a type that sends nothing.
  static int HostCodeFor(ULONG event_type);

 private:
  ~CAdviseSink() = default;  // ends through Release only

  std::atomic<ULONG> ref_count_;
};
