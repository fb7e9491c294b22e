#pragma once
// Control of the recording address-book proxy (libwabproxy.so) from a test.
//
// The proxy exports WABOpen like the real library; a test's registry names it in place of the
// real one (or a test dlopens it). It loads the real library ($QARN_PROXY_TARGET, else the
// libwab32.so of the build tree), wraps every object it hands out and records every call:
//   interface  "WABOpen" (the entry itself), "IAddrBook", "IWABObject", "IABContainer" (the
//              book, lists, mail users and the objects CreateEntry makes), "IMAPITable",
//              "IMAPIAdviseSink" (the sinks given to Advise: OnNotify, on the library's thread)
//   method     the method name ("SaveChanges", "QueryRows", "Release", ...)
//   args       the arguments that matter, "name=value" separated by blanks; outputs after "->"
//   status     the HRESULT returned (for AddRef/Release: 0, the count is in args)
// A chosen call can be made to answer a chosen status: a failure status is answered without
// reaching the real library (out-parameters cleared); a success or warning status is answered
// after the real call succeeded, its outputs kept (e.g. MAPI_W_APPROX_COUNT on GetRowCount).
// The method "SetProps.problem" picks a SetProps that, once the real call succeeded, answers
// S_OK with a problem array of the proxy's own naming its first value with the rule's status,
// as when the book refuses a value (only where the caller asked for the array).
//
// The control functions below are looked up in the loaded proxy; the proxy is never loaded by
// this header. Every function is thread-safe.

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "src/host/mapi.h"

extern "C" {
// The log as text, one record per line: object \t interface \t method \t args \t status(hex).
// Allocated with malloc; free it with QarnProxyFreeText. clear != 0 empties the log.
using QarnProxyTakeLogFn = char* (*)(int clear);
using QarnProxyFreeTextFn = void (*)(char* text);
// From now on, the occurrence-th call (1-based, counted from this call) of interface::method
// answers status; with persistent != 0 every later one does too. Rules add up.
using QarnProxyFailCallFn = void (*)(const char* iface, const char* method, ULONG occurrence,
                                     int persistent, HRESULT status);
using QarnProxyClearFailuresFn = void (*)();
// Wrappers the proxy handed out that are still referenced; iface null counts every kind.
using QarnProxyLiveObjectsFn = long (*)(const char* iface);
// Buffers allocated through the proxied IWABObject or handed out by the real library through
// the proxy (GetPAB, GetProps, QueryRows, GetIDsFromNames, problem arrays) and not yet freed.
using QarnProxyOutstandingBuffersFn = long (*)();
}

namespace qarn::test {

struct ProxyCall {
  unsigned long object = 0;  // serial number of the wrapper the call went through
  std::string iface;
  std::string method;
  std::string args;
  HRESULT status = 0;
};

class WabProxy {
 public:
  // Finds the proxy already loaded in this process, by its soname or by `path`.
  explicit WabProxy(const char* path = nullptr) {
#if defined(_WIN32)
    HMODULE module = GetModuleHandleA("wabproxy.dll");
    if (module == nullptr && path != nullptr) module = GetModuleHandleA(path);
    if (module == nullptr) return;
    auto find = [module](const char* name) {
      return reinterpret_cast<void*>(GetProcAddress(module, name));
    };
#else
    handle_ = dlopen("libwabproxy.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle_ == nullptr && path != nullptr) handle_ = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle_ == nullptr) return;
    auto find = [this](const char* name) { return dlsym(handle_, name); };
#endif
    take_log_ = reinterpret_cast<QarnProxyTakeLogFn>(find("QarnProxyTakeLog"));
    free_text_ = reinterpret_cast<QarnProxyFreeTextFn>(find("QarnProxyFreeText"));
    fail_call_ = reinterpret_cast<QarnProxyFailCallFn>(find("QarnProxyFailCall"));
    clear_failures_ = reinterpret_cast<QarnProxyClearFailuresFn>(find("QarnProxyClearFailures"));
    live_objects_ = reinterpret_cast<QarnProxyLiveObjectsFn>(find("QarnProxyLiveObjects"));
    outstanding_buffers_ =
        reinterpret_cast<QarnProxyOutstandingBuffersFn>(find("QarnProxyOutstandingBuffers"));
  }
  ~WabProxy() {
#if !defined(_WIN32)
    if (handle_ != nullptr) dlclose(handle_);  // drops only the reference NOLOAD took
#endif
  }
  WabProxy(const WabProxy&) = delete;
  WabProxy& operator=(const WabProxy&) = delete;

  bool ok() const {
    return take_log_ && free_text_ && fail_call_ && clear_failures_ && live_objects_ &&
           outstanding_buffers_;
  }

  std::vector<ProxyCall> Log(bool clear = false) const {
    std::vector<ProxyCall> calls;
    if (!ok()) return calls;
    char* text = take_log_(clear ? 1 : 0);
    if (text == nullptr) return calls;
    std::string all(text);
    free_text_(text);
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      pos = end + 1;
      std::vector<std::string> f;
      size_t p = 0;
      for (;;) {
        size_t t = line.find('\t', p);
        f.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
        if (t == std::string::npos) break;
        p = t + 1;
      }
      if (f.size() != 5) continue;
      ProxyCall c;
      c.object = std::strtoul(f[0].c_str(), nullptr, 10);
      c.iface = f[1];
      c.method = f[2];
      c.args = f[3];
      c.status = static_cast<HRESULT>(std::strtoul(f[4].c_str(), nullptr, 16));
      calls.push_back(std::move(c));
    }
    return calls;
  }
  std::vector<ProxyCall> TakeLog() const { return Log(true); }
  void ClearLog() const {
    if (ok()) free_text_(take_log_(1));
  }

  // Only the occurrence-th call answers status.
  void FailCall(const char* iface, const char* method, HRESULT status,
                ULONG occurrence = 1) const {
    if (ok()) fail_call_(iface, method, occurrence, 0, status);
  }
  // The from-th call and every later one answer status.
  void FailFrom(const char* iface, const char* method, HRESULT status, ULONG from = 1) const {
    if (ok()) fail_call_(iface, method, from, 1, status);
  }
  void ClearFailures() const {
    if (ok()) clear_failures_();
  }

  long LiveObjects(const char* iface = nullptr) const { return ok() ? live_objects_(iface) : -1; }
  long OutstandingBuffers() const { return ok() ? outstanding_buffers_() : -1; }

  // The calls of one interface and method, in order.
  static std::vector<ProxyCall> Only(const std::vector<ProxyCall>& log, const std::string& iface,
                                     const std::string& method) {
    std::vector<ProxyCall> out;
    for (const auto& c : log)
      if (c.iface == iface && c.method == method) out.push_back(c);
    return out;
  }

 private:
  void* handle_ = nullptr;
  QarnProxyTakeLogFn take_log_ = nullptr;
  QarnProxyFreeTextFn free_text_ = nullptr;
  QarnProxyFailCallFn fail_call_ = nullptr;
  QarnProxyClearFailuresFn clear_failures_ = nullptr;
  QarnProxyLiveObjectsFn live_objects_ = nullptr;
  QarnProxyOutstandingBuffersFn outstanding_buffers_ = nullptr;
};

}  // namespace qarn::test
