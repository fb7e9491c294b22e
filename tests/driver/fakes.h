/*
 * Implements the two objects a driver holds while a book is open, with just enough behaviour to
 * observe how it lets go of them. Both start with one reference and never delete themselves, so a
 * test can keep them on the stack and read their counters after the driver is gone. Buffers are
 * real heap memory, so each one allocated must also go through FreeBuffer.
 */
#pragma once
// Tiny stand-ins for the address book's objects: they record what the driver releases.

#include <cstdlib>
#include <vector>

#include "platform/wab/unsupported.h"
#include "src/host/mapi.h"

namespace qarn::test {

// The WAB object's allocator over malloc, recording every FreeBuffer.
class FakeWabObject : public qarn::wab::UnsupportedWabObjectMethods<IWABObject> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, LPVOID* ppvObj) override {
    if (ppvObj != nullptr) *ppvObj = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  // Reaching 0 destroys nothing. One release too many wraps the unsigned count to its largest
  // value, so a check for 0 catches that as well as a missing release.
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  // The memory is zeroed, so pointers in a new row set start out null. A request for 0 bytes gets
  // 1, which leaves null to mean only that memory ran out.
  SCODE STDMETHODCALLTYPE AllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) override {
    *lppBuffer = std::calloc(1, cbSize == 0 ? 1 : cbSize);
    return *lppBuffer != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  SCODE STDMETHODCALLTYPE AllocateMore(ULONG cbSize, LPVOID, LPVOID* lppBuffer) override {
    return AllocateBuffer(cbSize, lppBuffer);  // not linked: the tests here free each buffer
  }
  // The log keeps addresses in the order of the calls; they are for comparing only, as the memory
  // behind them is gone.
  SCODE STDMETHODCALLTYPE FreeBuffer(LPVOID lpBuffer) override {
    freed.push_back(lpBuffer);
    std::free(lpBuffer);
    return S_OK;
  }

  ULONG references = 1;
  std::vector<void*> freed;
};

// An address book that answers nothing but counts its references and Unadvise calls.
class FakeAddrBook : public qarn::wab::UnsupportedAddrBookMethods<IAddrBook> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, LPVOID* ppvObj) override {
    if (ppvObj != nullptr) *ppvObj = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*,
                                      LPUNKNOWN* lppUnk) override {
    if (lppUnk != nullptr) *lppUnk = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK,
                                   ULONG* lpulConnection) override {
    if (lpulConnection != nullptr) *lpulConnection = 0;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override {
    ++unadvised;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPAB(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) override {
    if (lpcbEntryID != nullptr) *lpcbEntryID = 0;
    if (lppEntryID != nullptr) *lppEntryID = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

  ULONG references = 1;
  int unadvised = 0;
};

}  // namespace qarn::test
