#pragma once
// The interface part of a change sink that its test or benchmark owns (on its stack, or as a
// member): QueryInterface answers for IUnknown and IMAPIAdviseSink; AddRef, Release and
// OnNotify are the subclass's.

#include "src/host/mapi.h"

namespace qarn::test {

class OwnedSink : public IMAPIAdviseSink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* out) override {
    *out = nullptr;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IMAPIAdviseSink))
      return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
};

}  // namespace qarn::test
