#pragma once
// Small owners that make releasing the default on every way out, and the driver's one rule for
// which address-book statuses count as success.

#include <new>
#include <utility>

#include "../host/engine.h"
#include "../host/mapi.h"

namespace qarnoe {

// Strict: only 0 is success. An operation that accepts a warning names it at the call.
inline bool Succeeded(HRESULT hr) { return hr == S_OK; }
inline bool SucceededOr(HRESULT hr, HRESULT accepted_warning) {
  return hr == S_OK || hr == accepted_warning;
}
// GetPAB's rule alone: any warning is accepted, only a negative status fails.
inline bool SucceededOrAnyWarning(HRESULT hr) { return hr >= 0; }

// An interface pointer that calls Release() when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  // For OpenEntry and CreateEntry, whose out-parameter is typed as a base interface. Every
  // object the address book hands out implements T (see mapi.h), so the conversion back is a
  // static_cast within one inheritance chain.
  template <typename Base>
  class BaseOut {
   public:
    explicit BaseOut(ComRef& owner) : owner_(owner) {}
    ~BaseOut() { owner_.p_ = static_cast<T*>(base_); }
    operator Base**() { return &base_; }

   private:
    ComRef& owner_;
    Base* base_ = nullptr;
  };
  BaseOut<IUnknown> put_unknown() {
    reset();
    return BaseOut<IUnknown>(*this);
  }
  BaseOut<IMAPIProp> put_prop() {
    reset();
    return BaseOut<IMAPIProp>(*this);
  }
  T* detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// A buffer from the WAB object's allocator; FreeBuffer frees its AllocateMore children too.
template <typename T = void>
class WabBuffer {
 public:
  explicit WabBuffer(IWABObject* wab) : wab_(wab) {}
  ~WabBuffer() { reset(); }
  WabBuffer(const WabBuffer&) = delete;
  WabBuffer& operator=(const WabBuffer&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  LPVOID* put_void() {
    reset();
    return reinterpret_cast<LPVOID*>(&p_);
  }
  void reset() {
    if (p_ != nullptr && wab_ != nullptr) wab_->FreeBuffer(std::exchange(p_, nullptr));
    p_ = nullptr;
  }

 private:
  IWABObject* wab_;
  T* p_ = nullptr;
};

// A row set from QueryRows: each row's property array, then the set, through FreeBuffer.
class RowSet {
 public:
  explicit RowSet(IWABObject* wab) : wab_(wab) {}
  ~RowSet() { reset(); }
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  SRowSet* get() const { return p_; }
  SRowSet* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  SRowSet** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_ == nullptr) return;
    SRowSet* rows = std::exchange(p_, nullptr);
    if (wab_ == nullptr) return;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      if (rows->aRow[i].lpProps != nullptr) wab_->FreeBuffer(rows->aRow[i].lpProps);
    }
    wab_->FreeBuffer(rows);
  }

 private:
  IWABObject* wab_;
  SRowSet* p_ = nullptr;
};

// IMAPIProp::SetProps of host data with the problem array asked for and freed here. S_OK only
// when the call answered 0 and named no problem; else the call's status, or the first
// problem's code (MAPI_E_CALL_FAILED when that code is no failure). A value the book refused
// (too long, of a type it does not store) is a failed step: the caller saves nothing.
inline HRESULT SetPropsStrict(IMAPIProp* object, IWABObject* wab, ULONG count,
                              LPSPropValue values) {
  WabBuffer<SPropProblemArray> problems(wab);
  const HRESULT hr = object->SetProps(count, values, problems.put());
  if (!Succeeded(hr)) return hr;
  if (problems && problems->cProblem > 0) {
    const SCODE first = problems->aProblem[0].scode;
    return FAILED(first) ? first : MAPI_E_CALL_FAILED;
  }
  return S_OK;
}

// Counts one more call in progress for its lifetime; nested() when another one already was.
class CallDepth {
 public:
  explicit CallDepth(int& depth) : depth_(depth), nested_(depth_++ > 0) {}
  ~CallDepth() { --depth_; }
  CallDepth(const CallDepth&) = delete;
  CallDepth& operator=(const CallDepth&) = delete;
  bool nested() const { return nested_; }

 private:
  int& depth_;
  bool nested_;
};

// For a nested call: the outer call's value is kept aside (the place starts from a fresh one)
// and put back when the nested call ends, whatever it did to the place meanwhile.
template <typename T>
class KeepAside {
 public:
  KeepAside(T& place, bool nested) : place_(place), nested_(nested) {
    using std::swap;
    if (nested_) swap(place_, saved_);
  }
  ~KeepAside() {
    using std::swap;
    if (nested_) swap(place_, saved_);
  }
  KeepAside(const KeepAside&) = delete;
  KeepAside& operator=(const KeepAside&) = delete;

 private:
  T& place_;
  T saved_{};
  bool nested_;
};

// The edge of every driver operation: nothing thrown reaches the host.
template <typename F>
LONG AtEdge(F&& body) noexcept {
  try {
    return body();
  } catch (...) {  // std::bad_alloc included
    return PB_ERROR;
  }
}

}  // namespace qarnoe
