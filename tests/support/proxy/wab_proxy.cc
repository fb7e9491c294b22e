// The recording, failure-injecting address-book proxy: WABOpen of the real library, with
// every object it hands out wrapped. See wab_proxy.h for what is recorded and how a test
// controls it.

#include "tests/support/proxy/wab_proxy.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/host/mapi.h"

#ifndef QARN_PROXY_DEFAULT_TARGET
// Taken when QARN_PROXY_TARGET is unset or empty. A bare name like this one is looked up on the
// loader's search path; the build can define another.
#define QARN_PROXY_DEFAULT_TARGET "libwab32.so"
#endif

namespace {

// ---- Shared state ----

struct Rule {
  // Compared with the name a wrapper was made with, such as IMAPITable; the entry function goes by
  // WABOpen for both names.
  std::string iface;
  std::string method;
  // Counted from 1, starting when the rule was added and not when the process began.
  ULONG occurrence;
  bool persistent;
  // A failure code keeps the call from the real object. A success code lets it run and can then
  // stand in for a real success.
  HRESULT status;
  ULONG seen = 0;
};

struct State {
  // Guards the members below. It is not recursive and is held for short updates, not while the
  // real library or a sink runs, since those can call back into a wrapper.
  std::mutex mu;
  std::string log;  // lines as QarnProxyTakeLog hands them out
  std::vector<Rule> rules;
  // A root buffer is one that takes its own FreeBuffer call; memory from AllocateMore is not
  // entered.
  std::set<const void*> buffers;  // outstanding root buffers
  std::set<const void*> own;      // problem arrays the proxy made itself (malloc)
  // Wrappers alive now, by interface name; a count that fell to 0 keeps its entry.
  std::map<std::string, long> live;
  // Numbers are not used twice, so a log line names one wrapper even after its address is reused.
  // 0 is left for WABOpen, which has no object.
  unsigned long next_object = 1;
};

State& S() {
  static State* s = new State;  // never destroyed: library threads may record at exit
  return *s;
}

// Adds one line to the log: object number, interface, method, arguments and the status as 8 hex
// digits. A seek on object 3 gives the fields 3, IMAPITable, SeekRow, bk=0 rows=5 and 00000000.
void Record(unsigned long object, const char* iface, const char* method, const std::string& args,
            HRESULT status) {
  char head[64];
  char tail[16];
  std::snprintf(head, sizeof head, "%lu\t", object);
  std::snprintf(tail, sizeof tail, "\t%08X\n", static_cast<unsigned>(status));
  std::string line = head;
  line += iface;
  line += '\t';
  line += method;
  line += '\t';
  // Tabs separate the five fields and a newline ends the line, so those inside the arguments
  // become spaces; a file name with a tab in it would otherwise shift the status to another field.
  for (char c : args) line += (c == '\t' || c == '\n') ? ' ' : c;
  line += tail;
  // The line is complete before the lock is taken, so lines from different threads do not mix.
  std::lock_guard<std::mutex> lock(S().mu);
  S().log += line;
}

// Whether this call is one a rule picks; then *status is what it answers.
bool Injected(const char* iface, const char* method, HRESULT* status) {
  // Counts the call in each rule that names it, also after one has hit, so that the other rules
  // keep a true count. With rules for occurrences 1 and 3, the first call meets the first rule,
  // the second call none, the third call the second rule.
  std::lock_guard<std::mutex> lock(S().mu);
  bool hit = false;
  for (Rule& r : S().rules) {
    if (r.iface != iface || r.method != method) continue;
    ++r.seen;
    // The rule added first wins when two pick the same call. For occurrence 3 a single rule hits
    // call 3, a persistent one calls 3, 4, 5 and on.
    if (!hit && (r.seen == r.occurrence || (r.persistent && r.seen > r.occurrence))) {
      hit = true;
      *status = r.status;
    }
  }
  return hit;
}

// Called once the real library has handed p out. The set holds an address once, so tracking it
// twice still counts one buffer.
void TrackBuffer(const void* p) {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> lock(S().mu);
  S().buffers.insert(p);
}
// True when p was an outstanding root buffer.
bool UntrackBuffer(const void* p) {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().buffers.erase(p) != 0;
}

// A one-problem array of the proxy's own, naming value 0 with `status`; FreeBuffer frees it.
LPSPropProblemArray OwnProblems(ULONG tag, SCODE status) {
  // Comes from calloc and not from the real library, so the real FreeBuffer must not get it:
  // FreeOwn finds it in own and frees it.
  auto* problems = static_cast<LPSPropProblemArray>(std::calloc(1, sizeof(SPropProblemArray)));
  if (problems == nullptr) return nullptr;
  problems->cProblem = 1;
  problems->aProblem[0] = SPropProblem{0, tag, status};
  std::lock_guard<std::mutex> lock(S().mu);
  // Entered in both sets: own says how to free it, and buffers makes it count as outstanding, like
  // the library's arrays, until the caller frees it.
  S().own.insert(problems);
  S().buffers.insert(problems);
  return problems;
}
// True (and freed) when p was one of those.
bool FreeOwn(void* p) {
  {
    // Taken out of the set before the free, so of two threads with the same pointer one frees it.
    // False sends the caller on to the real FreeBuffer.
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().own.erase(p) == 0) return false;
  }
  std::free(p);
  return true;
}

unsigned long NewObject(const char* iface) {
  std::lock_guard<std::mutex> lock(S().mu);
  ++S().live[iface];
  return S().next_object++;
}
// iface must be the name NewObject got, or the count of another interface changes.
void EndObject(const char* iface) {
  std::lock_guard<std::mutex> lock(S().mu);
  --S().live[iface];
}

// ---- Formatting ----

std::string Hex(const void* p, ULONG cb) {
  // Null is told apart from empty: a null pointer with cb 0 gives null, with cb 20 null/20, and a
  // real pointer with cb 0 gives empty.
  if (p == nullptr) return cb == 0 ? "null" : "null/" + std::to_string(cb);
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // At most 64 bytes are read: 70 bytes give 128 digits and then ..+6.
  const ULONG shown = cb > 64 ? 64 : cb;
  const BYTE* b = static_cast<const BYTE*>(p);
  for (ULONG i = 0; i < shown; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  if (shown < cb) s += "..+" + std::to_string(cb - shown);
  if (cb == 0) s = "empty";
  return s;
}

// Eight digits with leading zeros, so a tag has one spelling in the log: 0x1E gives 0x0000001E
// here, where Flags gives 0x1E.
std::string X(ULONG v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}
std::string Flags(ULONG v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
  return std::string("flags=") + buf;
}

// A null array asks GetProps for all properties, hence the word. For others the count comes first
// and is exact even when the list is cut after 128 tags.
std::string Tags(const SPropTagArray* tags) {
  if (tags == nullptr) return "tags=all";
  std::string s = "n=" + std::to_string(tags->cValues) + " tags=";
  const ULONG shown = tags->cValues > 128 ? 128 : tags->cValues;
  for (ULONG i = 0; i < shown; ++i) {
    if (i) s += ',';
    s += X(tags->aulPropTag[i]);
  }
  if (shown < tags->cValues) s += ",..";
  return s;
}

std::string Value(const SPropValue* v) {
  if (v == nullptr) return "null";
  std::string s = X(v->ulPropTag) + "=";
  // The low 16 bits of the tag say which union member is set; reading another could take a number
  // for a pointer. Types without a case give ? and their value is not read.
  switch (PROP_TYPE(v->ulPropTag)) {
    case PT_LONG:
      return s + std::to_string(v->Value.l);
    case PT_BOOLEAN:
      return s + (v->Value.b ? "true" : "false");
    case PT_ERROR:
      return s + "err:" + X(static_cast<ULONG>(v->Value.err));
    case PT_STRING8: {
      if (v->Value.lpszA == nullptr) return s + "null";
      // strnlen stops at 40 characters, so a longer text is cut and the bytes past that are not
      // read.
      std::string t(v->Value.lpszA, strnlen(v->Value.lpszA, 40));
      return s + "\"" + t + "\"";
    }
    case PT_BINARY:
      return s + Hex(v->Value.bin.lpb, v->Value.bin.cb);
    case PT_SYSTIME:
      // High half first: with two halves of fixed width, times compare as text in their true
      // order.
      return s + X(v->Value.ft.dwHighDateTime) + ":" + X(v->Value.ft.dwLowDateTime);
    default:
      return s + "?";
  }
}

const char* Relop(ULONG r) {
  // Indexed by MAPI's RELOP_ values, which run from RELOP_LT as 0 to RELOP_RE as 6, so the order
  // must stay.
  static const char* names[] = {"LT", "LE", "GT", "GE", "EQ", "NE", "RE"};
  return r < 7 ? names[r] : "?";
}

// Writes the restriction tree as nested text: an AND of one exist test gives
// AND(EXIST(0x3001001E)). It calls itself for each child with depth one higher.
std::string Restriction(const SRestriction* r, int depth = 0) {
  if (r == nullptr) return "null";
  // The root has depth 0, so nine levels are written and anything deeper becomes two dots. This
  // also ends the walk on a tree that points back to itself.
  if (depth > 8) return "..";
  auto list = [&](const char* name, ULONG n, const SRestriction* rs) {
    std::string s = std::string(name) + "(";
    // Cuts each list at 16 children, which together with the depth limit bounds the work when a
    // count is huge or wrong.
    const ULONG shown = n > 16 ? 16 : n;
    for (ULONG i = 0; i < shown; ++i) {
      if (i) s += ',';
      // With a null array but a count above 0, each slot reads null, and no address is formed from
      // the null pointer.
      s += rs == nullptr ? "null" : Restriction(&rs[i], depth + 1);
    }
    if (shown < n) s += ",..";
    return s + ")";
  };
  switch (r->rt) {
    case RES_AND:
      return list("AND", r->res.resAnd.cRes, r->res.resAnd.lpRes);
    case RES_OR:
      return list("OR", r->res.resOr.cRes, r->res.resOr.lpRes);
    case RES_NOT:
      return "NOT(" + Restriction(r->res.resNot.lpRes, depth + 1) + ")";
    case RES_PROPERTY:
      return std::string("PROP(") + Relop(r->res.resProperty.relop) + "," +
             X(r->res.resProperty.ulPropTag) + "," + Value(r->res.resProperty.lpProp) + ")";
    case RES_CONTENT:
      return "CONTENT(" + X(r->res.resContent.ulFuzzyLevel) + "," +
             X(r->res.resContent.ulPropTag) + "," + Value(r->res.resContent.lpProp) + ")";
    case RES_EXIST:
      return "EXIST(" + X(r->res.resExist.ulPropTag) + ")";
    case RES_BITMASK:
      return "BITMASK(" + std::to_string(r->res.resBitMask.relBMR) + "," +
             X(r->res.resBitMask.ulPropTag) + "," + X(r->res.resBitMask.ulMask) + ")";
    case RES_COMPAREPROPS:
      return std::string("COMPARE(") + Relop(r->res.resCompareProps.relop) + "," +
             X(r->res.resCompareProps.ulPropTag1) + "," + X(r->res.resCompareProps.ulPropTag2) +
             ")";
    case RES_SIZE:
      return std::string("SIZE(") + Relop(r->res.resSize.relop) + "," +
             X(r->res.resSize.ulPropTag) + "," + std::to_string(r->res.resSize.cb) + ")";
    case RES_SUBRESTRICTION:
      return "SUB(" + X(r->res.resSub.ulSubObject) + "," +
             Restriction(r->res.resSub.lpRes, depth + 1) + ")";
    // Shows the restriction below the comment; the properties that the comment itself carries are
    // left out.
    case RES_COMMENT:
      return "COMMENT(" + Restriction(r->res.resComment.lpRes, depth + 1) + ")";
    default:
      return "RT(" + X(r->rt) + ")";
  }
}

// Names the interfaces that the wrappers answer for. Another IID shows as other in the log, so a
// newly wrapped interface needs a line here.
const char* IidName(REFIID riid) {
  if (riid == IID_IUnknown) return "IUnknown";
  if (riid == IID_IMAPITable) return "IMAPITable";
  if (riid == IID_IMAPIAdviseSink) return "IMAPIAdviseSink";
  if (riid == IID_IMAPIProp) return "IMAPIProp";
  if (riid == IID_IAddrBook) return "IAddrBook";
  if (riid == IID_IMailUser) return "IMailUser";
  if (riid == IID_IMAPIContainer) return "IMAPIContainer";
  if (riid == IID_IABContainer) return "IABContainer";
  if (riid == IID_IDistList) return "IDistList";
  if (riid == IID_IWABObject) return "IWABObject";
  return "other";
}

std::string Inject(HRESULT hr) { return " injected=" + X(static_cast<ULONG>(hr)); }

// ---- Wrappers ----

// Reference counting shared by every wrapper: the wrapper owns one reference of the real
// object and gives it back when its own count reaches zero.
template <class Iface>
class Wrapper : public Iface {
 public:
  // Starts with one reference, for whoever receives the wrapper. iface is kept as a pointer and
  // not copied, so it must outlive the wrapper; the derived classes pass string literals.
  explicit Wrapper(const char* iface) : iface_(iface), id_(NewObject(iface)) {}

  // Counts on the wrapper alone: the real object sees no more than the one reference the wrapper
  // holds.
  ULONG STDMETHODCALLTYPE AddRef() override {
    const ULONG n = ++refs_;
    Record(id_, iface_, "AddRef", "refs=" + std::to_string(n), 0);
    return n;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local, because no member may be read after delete this. The decrement is atomic,
    // so one thread sees 0 and destroys the object.
    const ULONG n = --refs_;
    Record(id_, iface_, "Release", "refs=" + std::to_string(n), 0);
    if (n == 0) {
      // Drop is virtual and must run before the destructor of this base, where the derived part
      // with real_ is already gone. EndObject reads iface_, so it too comes before the delete.
      Drop();
      EndObject(iface_);
      delete this;
    }
    return n;
  }

 protected:
  // Protected, so that outside code gives a wrapper up through Release and does not delete it
  // through this base.
  virtual ~Wrapper() = default;
  virtual void Drop() = 0;  // release the real object
  // QueryInterface through the real object; answers this wrapper for an IID it stands for.
  template <class Real>
  HRESULT QI(Real* real, REFIID riid, LPVOID* ppvObj, std::initializer_list<const IID*> mine) {
    // A null out pointer is refused before the rules are asked, so such a call does not count
    // towards an occurrence.
    if (ppvObj == nullptr) {
      Record(id_, iface_, "QueryInterface", std::string("iid=") + IidName(riid) + " out=null",
             MAPI_E_INVALID_PARAMETER);
      return MAPI_E_INVALID_PARAMETER;
    }
    *ppvObj = nullptr;
    HRESULT inj;
    // A failure code alone has an effect here: a rule with a success code counts the call and
    // changes nothing.
    if (Injected(iface_, "QueryInterface", &inj) && FAILED(inj)) {
      Record(id_, iface_, "QueryInterface", std::string("iid=") + IidName(riid) + Inject(inj),
             inj);
      return inj;
    }
    LPVOID p = nullptr;
    // The real object is asked first, so an interface it lacks is refused with its own status.
    HRESULT hr = real->QueryInterface(riid, &p);
    if (SUCCEEDED(hr) && p != nullptr) {
      // The wrapper already owns a reference of the real object, so the extra one from
      // QueryInterface goes back at once.
      static_cast<IUnknown*>(p)->Release();
      bool known = false;
      for (const IID* m : mine) known = known || (*m == riid);
      if (known) {
        // Raised directly and not through AddRef, which would write a second log line for this one
        // call.
        ++refs_;
        *ppvObj = static_cast<Iface*>(this);
      } else {
        hr = MAPI_E_INTERFACE_NOT_SUPPORTED;  // an interface the proxy cannot wrap
      }
    }
    Record(id_, iface_, "QueryInterface", std::string("iid=") + IidName(riid), hr);
    return hr;
  }

  const char* iface_;
  unsigned long id_;
  // Atomic because the real library can use a wrapped sink from a thread of its own.
  std::atomic<ULONG> refs_{1};
};

LPMAPITABLE WrapTable(LPMAPITABLE real);
LPABCONT WrapContainer(IMAPIProp* real, bool container);

// A method the driver does not call, forwarded to the real object (call) and recorded by name
// alone; an injected failure clears every out. What such a method hands out is not tracked.
template <class Call, class... Out>
HRESULT Forwarded(unsigned long id, const char* iface, const char* method, Call call,
                  Out*... out) {
  HRESULT hr;
  // Injected sets hr on a hit alone. On a miss it holds no value until the real status goes in
  // below.
  const bool inj = Injected(iface, method, &hr);
  // Out{} is null for a pointer and 0 for a count, so the caller finds no stale value after an
  // injected failure.
  if (inj && FAILED(hr)) {
    ((out != nullptr ? void(*out = Out{}) : void()), ...);
  } else {
    const HRESULT real = call();
    // A real failure wins over an injected success. If the object answers S_OK and the rule holds
    // a warning, the caller gets the warning; if the object fails, the caller gets that failure.
    // The methods that log their arguments follow the same rule.
    if (!inj || FAILED(real)) hr = real;
  }
  Record(id, iface, method, inj ? Inject(hr) : std::string(), hr);
  return hr;
}

// The IMAPIProp methods that no caller of ours uses, forwarded to Props().
template <class Iface>
class PropWrapper : public Wrapper<Iface> {
 public:
  using Wrapper<Iface>::Wrapper;

  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                         LPMAPIERROR* lppMAPIError) override {
    return Forwarded(
        this->id_, this->iface_, "GetLastError",
        [&] { return Props()->GetLastError(hResult, ulFlags, lppMAPIError); }, lppMAPIError);
  }
  HRESULT STDMETHODCALLTYPE GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override {
    // The array handed out is not in the tracked set, so freeing it later is logged as
    // buffer=unknown.
    return Forwarded(
        this->id_, this->iface_, "GetPropList",
        [&] { return Props()->GetPropList(ulFlags, lppPropTagArray); }, lppPropTagArray);
  }
  // Not forwarded: what it opens could not be wrapped.
  HRESULT STDMETHODCALLTYPE OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN* lppUnk) override {
    return Forwarded(
        this->id_, this->iface_, "OpenProperty", [] { return MAPI_E_NO_SUPPORT; }, lppUnk);
  }
  HRESULT STDMETHODCALLTYPE CopyTo(ULONG ciidExclude, LPCIID rgiidExclude,
                                   LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                                   LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                   ULONG ulFlags, LPSPropProblemArray* lppProblems) override {
    return Forwarded(
        this->id_, this->iface_, "CopyTo",
        [&] {
          return Props()->CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam,
                                 lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems);
        },
        lppProblems);
  }
  HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                      LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                      LPVOID lpDestObj, ULONG ulFlags,
                                      LPSPropProblemArray* lppProblems) override {
    return Forwarded(
        this->id_, this->iface_, "CopyProps",
        [&] {
          return Props()->CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface,
                                    lpDestObj, ulFlags, lppProblems);
        },
        lppProblems);
  }
  HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid,
                                            ULONG ulFlags, ULONG* lpcPropNames,
                                            LPMAPINAMEID** lpppPropNames) override {
    return Forwarded(
        this->id_, this->iface_, "GetNamesFromIDs",
        [&] {
          return Props()->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames,
                                          lpppPropNames);
        },
        lpcPropNames, lpppPropNames);
  }

 protected:
  // Virtual because the real pointer lives in the derived class, under a type of its own.
  virtual IMAPIProp* Props() const = 0;
};

// Buffers the real library hands out through a call are counted as outstanding.
void TrackRows(const SRowSet* rows) {
  // The set and the property array of each row are separate root buffers that the caller frees one
  // by one: three rows with properties add 4 to the count, a set without rows adds 1.
  if (rows == nullptr) return;
  TrackBuffer(rows);
  for (ULONG i = 0; i < rows->cRows; ++i) TrackBuffer(rows->aRow[i].lpProps);
}

// Wrapper of a contents table. The calls that set columns, count, seek, restrict and read rows are
// logged with arguments and results; the others go through Forwarded.
class TableProxy final : public Wrapper<IMAPITable> {
 public:
  // Takes over the caller's reference of real, without an AddRef; Drop gives it back.
  explicit TableProxy(LPMAPITABLE real) : Wrapper("IMAPITable"), real_(real) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    return QI(real_, riid, ppvObj, {&IID_IUnknown, &IID_IMAPITable});
  }
  HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override {
    // Built before the call, so the line shows what was asked even when the call fails.
    std::string a = Tags(lpPropTagArray) + " " + Flags(ulFlags);
    HRESULT hr;
    const bool inj = Injected(iface_, "SetColumns", &hr);
    // After an injected failure the real table keeps its earlier columns, so rows read later still
    // come in the old layout.
    if (!(inj && FAILED(hr))) {
      const HRESULT real = real_->SetColumns(lpPropTagArray, ulFlags);
      if (!inj || FAILED(real)) hr = real;
    }
    Record(id_, iface_, "SetColumns", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetRowCount(ULONG ulFlags, ULONG* lpulCount) override {
    std::string a = Flags(ulFlags);
    HRESULT hr;
    const bool inj = Injected(iface_, "GetRowCount", &hr);
    if (inj && FAILED(hr)) {
      if (lpulCount) *lpulCount = 0;
    } else {
      const HRESULT real = real_->GetRowCount(ulFlags, lpulCount);
      if (!inj || FAILED(real)) hr = real;
      // The count is read on a real success, whatever status the caller then gets. In a log line
      // the request stands before the arrow and the answer after it.
      if (SUCCEEDED(real) && lpulCount) a += " -> count=" + std::to_string(*lpulCount);
    }
    Record(id_, iface_, "GetRowCount", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK bkOrigin, LONG lRowCount,
                                    LONG* lplRowsSought) override {
    // Bookmarks are logged by number. In MAPI 0 is the beginning, 1 the current row and 2 the end,
    // so bk=1 rows=-2 asks to go back two rows from the current one.
    std::string a = "bk=" + std::to_string(bkOrigin) + " rows=" + std::to_string(lRowCount);
    HRESULT hr;
    const bool inj = Injected(iface_, "SeekRow", &hr);
    if (inj && FAILED(hr)) {
      if (lplRowsSought) *lplRowsSought = 0;
    } else {
      const HRESULT real = real_->SeekRow(bkOrigin, lRowCount, lplRowsSought);
      if (!inj || FAILED(real)) hr = real;
      // Can be less than asked for: rows=10 from the beginning of a table of 4 rows can log
      // sought=4.
      if (SUCCEEDED(real) && lplRowsSought) a += " -> sought=" + std::to_string(*lplRowsSought);
    }
    Record(id_, iface_, "SeekRow", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override {
    // In MAPI a null restriction lifts the filter; it shows as res=null.
    std::string a = "res=" + Restriction(lpRestriction) + " " + Flags(ulFlags);
    HRESULT hr;
    const bool inj = Injected(iface_, "Restrict", &hr);
    if (!(inj && FAILED(hr))) {
      const HRESULT real = real_->Restrict(lpRestriction, ulFlags);
      if (!inj || FAILED(real)) hr = real;
    }
    Record(id_, iface_, "Restrict", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE QueryRows(LONG lRowCount, ULONG ulFlags,
                                      LPSRowSet* lppRows) override {
    std::string a = "rows=" + std::to_string(lRowCount) + " " + Flags(ulFlags);
    HRESULT hr;
    const bool inj = Injected(iface_, "QueryRows", &hr);
    if (inj && FAILED(hr)) {
      if (lppRows) *lppRows = nullptr;
    } else {
      const HRESULT real = real_->QueryRows(lRowCount, ulFlags, lppRows);
      if (!inj || FAILED(real)) hr = real;
      if (SUCCEEDED(real) && lppRows && *lppRows) {
        // Tracked on a real success even if the caller gets an injected warning: the rows are the
        // caller's in both cases and have to be freed.
        TrackRows(*lppRows);
        a += " -> rows=" + std::to_string((*lppRows)->cRows);
      }
    }
    Record(id_, iface_, "QueryRows", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                         LPMAPIERROR* lppMAPIError) override {
    return Forwarded(
        id_, iface_, "GetLastError",
        [&] { return real_->GetLastError(hResult, ulFlags, lppMAPIError); }, lppMAPIError);
  }
  // Not forwarded: the real table would call the caller's sink unwrapped.
  HRESULT STDMETHODCALLTYPE Advise(ULONG, LPMAPIADVISESINK, ULONG* lpulConnection) override {
    return Forwarded(id_, iface_, "Advise", [] { return MAPI_E_NO_SUPPORT; }, lpulConnection);
  }
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) override {
    return Forwarded(id_, iface_, "Unadvise", [&] { return real_->Unadvise(ulConnection); });
  }
  HRESULT STDMETHODCALLTYPE GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override {
    return Forwarded(
        id_, iface_, "GetStatus", [&] { return real_->GetStatus(lpulTableStatus, lpulTableType); },
        lpulTableStatus, lpulTableType);
  }
  HRESULT STDMETHODCALLTYPE QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override {
    return Forwarded(
        id_, iface_, "QueryColumns", [&] { return real_->QueryColumns(ulFlags, lpPropTagArray); },
        lpPropTagArray);
  }
  HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override {
    return Forwarded(id_, iface_, "SeekRowApprox",
                     [&] { return real_->SeekRowApprox(ulNumerator, ulDenominator); });
  }
  HRESULT STDMETHODCALLTYPE QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator,
                                          ULONG* lpulDenominator) override {
    return Forwarded(
        id_, iface_, "QueryPosition",
        [&] { return real_->QueryPosition(lpulRow, lpulNumerator, lpulDenominator); }, lpulRow,
        lpulNumerator, lpulDenominator);
  }
  HRESULT STDMETHODCALLTYPE FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin,
                                    ULONG ulFlags) override {
    return Forwarded(id_, iface_, "FindRow",
                     [&] { return real_->FindRow(lpRestriction, bkOrigin, ulFlags); });
  }
  HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK* lpbkPosition) override {
    return Forwarded(
        id_, iface_, "CreateBookmark", [&] { return real_->CreateBookmark(lpbkPosition); },
        lpbkPosition);
  }
  HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK bkPosition) override {
    return Forwarded(id_, iface_, "FreeBookmark", [&] { return real_->FreeBookmark(bkPosition); });
  }
  HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override {
    return Forwarded(id_, iface_, "SortTable",
                     [&] { return real_->SortTable(lpSortCriteria, ulFlags); });
  }
  HRESULT STDMETHODCALLTYPE QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override {
    return Forwarded(
        id_, iface_, "QuerySortOrder", [&] { return real_->QuerySortOrder(lppSortCriteria); },
        lppSortCriteria);
  }

 private:
  void Drop() override { real_->Release(); }
  LPMAPITABLE real_;
};

// The book, a list, a mail user, or a new entry from CreateEntry. A new entry is reached as
// IMAPIProp; when the real object is no container either, the container methods answer
// MAPI_E_NO_SUPPORT here instead of reaching a vtable slot the object lacks.
class ContainerProxy final : public PropWrapper<IABContainer> {
 public:
  // container says whether real may be used as an IABContainer. It must be true for no other
  // object, since Real casts without a check.
  ContainerProxy(IMAPIProp* real, bool container)
      : PropWrapper("IABContainer"), real_(real), container_(container) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    // One IABContainer pointer answers these six interfaces. An entry that is no container gets
    // the short list, so a caller is not offered container methods that would then be refused.
    if (container_)
      return QI(real_, riid, ppvObj,
                {&IID_IUnknown, &IID_IMAPIProp, &IID_IMAPIContainer, &IID_IABContainer,
                 &IID_IMailUser, &IID_IDistList});
    return QI(real_, riid, ppvObj, {&IID_IUnknown, &IID_IMAPIProp});
  }

  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags,
                                     ULONG* lpcValues, LPSPropValue* lppPropArray) override {
    std::string a = Tags(lpPropTagArray) + " " + Flags(ulFlags);
    HRESULT hr;
    const bool inj = Injected(iface_, "GetProps", &hr);
    if (inj && FAILED(hr)) {
      if (lpcValues) *lpcValues = 0;
      if (lppPropArray) *lppPropArray = nullptr;
    } else {
      const HRESULT real = real_->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
      if (!inj || FAILED(real)) hr = real;
      if (SUCCEEDED(real) && lppPropArray && *lppPropArray) {
        TrackBuffer(*lppPropArray);
        if (lpcValues) a += " -> values=" + std::to_string(*lpcValues);
      }
    }
    Record(id_, iface_, "GetProps", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                     LPSPropProblemArray* lppProblems) override {
    // Tags are logged without their values, at most 128 of them; n holds the full count.
    std::string a = "n=" + std::to_string(cValues) + " tags=";
    if (lpPropArray != nullptr) {
      const ULONG shown = cValues > 128 ? 128 : cValues;
      for (ULONG i = 0; i < shown; ++i) a += (i ? "," : "") + X(lpPropArray[i].ulPropTag);
    } else {
      a += "null";
    }
    // Noted because a caller that passes null cannot learn which values were refused.
    a += lppProblems ? " problems=asked" : " problems=null";
    HRESULT hr;
    const bool inj = Injected(iface_, "SetProps", &hr);
    HRESULT problem = S_OK;
    // A rule name of its own, for a call that succeeds but reports one refused value. It is looked
    // up on each SetProps, also when the first rule fails the call, so both names count the same
    // calls.
    const bool refuse = Injected(iface_, "SetProps.problem", &problem);
    if (inj && FAILED(hr)) {
      if (lppProblems) *lppProblems = nullptr;
    } else {
      const HRESULT real = real_->SetProps(cValues, lpPropArray, lppProblems);
      if (!inj || FAILED(real)) hr = real;
      // The made-up array goes out when the caller asked for one and the real object had nothing
      // to report. The real SetProps has run by then, so the report changes what the caller hears
      // and not what was stored.
      if (SUCCEEDED(real) && refuse && lppProblems && *lppProblems == nullptr && cValues > 0 &&
          lpPropArray != nullptr) {
        *lppProblems = OwnProblems(lpPropArray[0].ulPropTag, problem);
        a += " injected-problem=" + X(static_cast<ULONG>(problem));
      } else if (SUCCEEDED(real) && lppProblems && *lppProblems) {
        // For the real library's arrays: OwnProblems has tracked its own already.
        TrackBuffer(*lppProblems);
      }
      // Tested again, since OwnProblems gives null when memory runs out.
      if (SUCCEEDED(real) && lppProblems && *lppProblems) {
        a += " -> problems=" + std::to_string((*lppProblems)->cProblem);
      }
    }
    Record(id_, iface_, "SetProps", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray lpPropTagArray,
                                        LPSPropProblemArray* lppProblems) override {
    std::string a = Tags(lpPropTagArray);
    HRESULT hr;
    const bool inj = Injected(iface_, "DeleteProps", &hr);
    if (inj && FAILED(hr)) {
      if (lppProblems) *lppProblems = nullptr;
    } else {
      const HRESULT real = real_->DeleteProps(lpPropTagArray, lppProblems);
      if (!inj || FAILED(real)) hr = real;
      if (SUCCEEDED(real) && lppProblems && *lppProblems) {
        TrackBuffer(*lppProblems);
        a += " -> problems=" + std::to_string((*lppProblems)->cProblem);
      }
    }
    Record(id_, iface_, "DeleteProps", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG ulFlags) override {
    std::string a = Flags(ulFlags);
    HRESULT hr;
    const bool inj = Injected(iface_, "SaveChanges", &hr);
    // An injected failure skips the save, so the changes do not reach the book; an injected
    // success code still saves first.
    if (!(inj && FAILED(hr))) {
      const HRESULT real = real_->SaveChanges(ulFlags);
      if (!inj || FAILED(real)) hr = real;
    }
    Record(id_, iface_, "SaveChanges", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                                            ULONG ulFlags, LPSPropTagArray* lppPropTags) override {
    // The flag is spelled out as well, because it turns a lookup into a call that gives unknown
    // names new tags.
    std::string a = "names=" + std::to_string(cPropNames) + " " + Flags(ulFlags) +
                    ((ulFlags & MAPI_CREATE) ? " MAPI_CREATE" : "");
    HRESULT hr;
    const bool inj = Injected(iface_, "GetIDsFromNames", &hr);
    if (inj && FAILED(hr)) {
      if (lppPropTags) *lppPropTags = nullptr;
    } else {
      const HRESULT real = real_->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
      if (!inj || FAILED(real)) hr = real;
      if (SUCCEEDED(real) && lppPropTags && *lppPropTags) {
        TrackBuffer(*lppPropTags);
        a += " -> " + Tags(*lppPropTags);
      }
    }
    Record(id_, iface_, "GetIDsFromNames", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
    std::string a = Flags(ulFlags);
    HRESULT hr;
    const bool inj = Injected(iface_, "GetContentsTable", &hr);
    if (inj && FAILED(hr)) {
      if (lppTable) *lppTable = nullptr;
    } else if (!container_) {
      if (lppTable) *lppTable = nullptr;
      // Replaces an injected success code too, as there is no table to hand out.
      hr = MAPI_E_NO_SUPPORT;
    } else {
      const HRESULT real = Real()->GetContentsTable(ulFlags, lppTable);
      if (!inj || FAILED(real)) hr = real;
      // The wrapper goes out in place of the real table and takes over its reference, so the
      // caller's reads go through the log.
      if (SUCCEEDED(real) && lppTable && *lppTable) *lppTable = WrapTable(*lppTable);
    }
    Record(id_, iface_, "GetContentsTable", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  // Defined after OpenWrapped, which needs this class complete.
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                      ULONG ulFlags, ULONG* lpulObjType,
                                      LPUNKNOWN* lppUnk) override;
  HRESULT STDMETHODCALLTYPE CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags,
                                        LPMAPIPROP* lppMAPIPropEntry) override {
    std::string a = "template=" + Hex(lpEntryID, cbEntryID) + " " + Flags(ulCreateFlags);
    HRESULT hr;
    const bool inj = Injected(iface_, "CreateEntry", &hr);
    if (inj && FAILED(hr)) {
      if (lppMAPIPropEntry) *lppMAPIPropEntry = nullptr;
    } else if (!container_) {
      if (lppMAPIPropEntry) *lppMAPIPropEntry = nullptr;
      hr = MAPI_E_NO_SUPPORT;
    } else {
      const HRESULT real = Real()->CreateEntry(cbEntryID, lpEntryID, ulCreateFlags,
                                               lppMAPIPropEntry);
      if (!inj || FAILED(real)) hr = real;
      if (SUCCEEDED(real) && lppMAPIPropEntry && *lppMAPIPropEntry) {
        // Passed as false because the kind of the new object is not known here; WrapContainer asks
        // it.
        ContainerProxy* w = static_cast<ContainerProxy*>(WrapContainer(*lppMAPIPropEntry, false));
        // Ties this line to the new wrapper's own lines, which begin with the same number.
        a += " -> object=" + std::to_string(w->id_);
        *lppMAPIPropEntry = w;
      }
    }
    Record(id_, iface_, "CreateEntry", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE DeleteEntries(LPENTRYLIST lpEntries, ULONG ulFlags) override {
    std::string a;
    if (lpEntries == nullptr) {
      a = "entries=null";
    } else {
      a = "n=" + std::to_string(lpEntries->cValues) + " ids=";
      const ULONG shown = lpEntries->cValues > 32 ? 32 : lpEntries->cValues;
      // A null lpbin with a count above 0 is logged without IDs; the real object still gets the
      // list as it is.
      for (ULONG i = 0; lpEntries->lpbin != nullptr && i < shown; ++i)
        a += (i ? "," : "") + Hex(lpEntries->lpbin[i].lpb, lpEntries->lpbin[i].cb);
    }
    a += " " + Flags(ulFlags);
    HRESULT hr;
    const bool inj = Injected(iface_, "DeleteEntries", &hr);
    // There is no out value to clear, so an injected failure has just to skip the real call; no
    // entry is deleted.
    if (inj && FAILED(hr)) {
    } else if (!container_) {
      hr = MAPI_E_NO_SUPPORT;
    } else {
      const HRESULT real = Real()->DeleteEntries(lpEntries, ulFlags);
      if (!inj || FAILED(real)) hr = real;
    }
    Record(id_, iface_, "DeleteEntries", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }

  // Not forwarded: the table could not be wrapped as the contents table is.
  HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG, LPMAPITABLE* lppTable) override {
    return Forwarded(id_, iface_, "GetHierarchyTable", [] { return MAPI_E_NO_SUPPORT; },
                     lppTable);
  }
  HRESULT STDMETHODCALLTYPE SetSearchCriteria(LPSRestriction lpRestriction,
                                              LPENTRYLIST lpContainerList,
                                              ULONG ulSearchFlags) override {
    // container_ is tested inside the call, so the refusal is recorded by Forwarded and a failing
    // rule still comes first.
    return Forwarded(id_, iface_, "SetSearchCriteria", [&] {
      return container_ ? Real()->SetSearchCriteria(lpRestriction, lpContainerList, ulSearchFlags)
                        : MAPI_E_NO_SUPPORT;
    });
  }
  HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                              LPENTRYLIST* lppContainerList,
                                              ULONG* lpulSearchState) override {
    return Forwarded(
        id_, iface_, "GetSearchCriteria",
        [&] {
          return container_ ? Real()->GetSearchCriteria(ulFlags, lppRestriction,
                                                        lppContainerList, lpulSearchState)
                            : MAPI_E_NO_SUPPORT;
        },
        lppRestriction, lppContainerList, lpulSearchState);
  }
  HRESULT STDMETHODCALLTYPE CopyEntries(LPENTRYLIST lpEntries, ULONG_PTR ulUIParam,
                                        LPMAPIPROGRESS lpProgress, ULONG ulFlags) override {
    return Forwarded(id_, iface_, "CopyEntries", [&] {
      return container_ ? Real()->CopyEntries(lpEntries, ulUIParam, lpProgress, ulFlags)
                        : MAPI_E_NO_SUPPORT;
    });
  }

  // For OpenWrapped, which is no member and cannot read id_.
  unsigned long id() const { return id_; }

 private:
  IMAPIProp* Props() const override { return real_; }
  // Valid while container_ is true; the container methods test that before they come here.
  IABContainer* Real() const { return static_cast<IABContainer*>(real_); }
  void Drop() override { real_->Release(); }
  // One reference, held from construction until Drop.
  IMAPIProp* real_;
  bool container_;
};

LPMAPITABLE WrapTable(LPMAPITABLE real) { return new TableProxy(real); }
// Takes over the caller's reference of real. With container true the caller vouches for the type,
// and the object is not asked.
LPABCONT WrapContainer(IMAPIProp* real, bool container) {
  if (!container) {
    // A new entry from CreateEntry: a container only if the real object says it is one.
    LPVOID p = nullptr;
    if (SUCCEEDED(real->QueryInterface(IID_IABContainer, &p)) && p != nullptr) {
      // QueryInterface gave a second reference through p. The first goes back, so the wrapper
      // again owns one.
      real->Release();
      real = static_cast<IABContainer*>(p);
      container = true;
    }
  }
  return new ContainerProxy(real, container);
}

// Shared by both OpenEntry methods, so that their lines look alike. A null lpInterface, MAPI's
// request for the default interface, shows as iid=null.
std::string OpenArgs(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags) {
  return "eid=" + Hex(lpEntryID, cbEntryID) +
         " iid=" + (lpInterface ? IidName(*lpInterface) : "null") + " " + Flags(ulFlags);
}

// Opens through `open` and wraps what it hands out; every opened object is an IABContainer.
template <class Open>
HRESULT OpenWrapped(unsigned long id, const char* iface, std::string a, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk, Open open) {
  HRESULT hr;
  const bool inj = Injected(iface, "OpenEntry", &hr);
  if (inj && FAILED(hr)) {
    if (lpulObjType) *lpulObjType = 0;
    if (lppUnk) *lppUnk = nullptr;
  } else {
    // open writes through the same lppUnk and lpulObjType that were passed in here, so both can be
    // read after it.
    const HRESULT real = open();
    if (!inj || FAILED(real)) hr = real;
    if (SUCCEEDED(real) && lppUnk && *lppUnk) {
      // Cast down from LPUNKNOWN without a QueryInterface, which rests on the rule that an opened
      // object is an IABContainer.
      auto* w = static_cast<ContainerProxy*>(
          WrapContainer(static_cast<IABContainer*>(*lppUnk), true));
      *lppUnk = static_cast<IABContainer*>(w);
      a += " -> object=" + std::to_string(w->id());
      if (lpulObjType) a += " type=" + std::to_string(*lpulObjType);
    }
  }
  Record(id, iface, "OpenEntry", a + (inj ? Inject(hr) : ""), hr);
  return hr;
}

HRESULT ContainerProxy::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                  ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  // Tested before the rules are asked, unlike in the other container methods, so a refused call
  // does not use up an occurrence.
  if (!container_) {
    if (lppUnk) *lppUnk = nullptr;
    Record(id_, iface_, "OpenEntry", OpenArgs(cbEntryID, lpEntryID, lpInterface, ulFlags),
           MAPI_E_NO_SUPPORT);
    return MAPI_E_NO_SUPPORT;
  }
  return OpenWrapped(id_, iface_, OpenArgs(cbEntryID, lpEntryID, lpInterface, ulFlags),
                     lpulObjType, lppUnk, [&] {
                       return Real()->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags,
                                                lpulObjType, lppUnk);
                     });
}

// The caller's sink, as the real library sees it: records each OnNotify and forwards it.
class SinkProxy final : public Wrapper<IMAPIAdviseSink> {
 public:
  explicit SinkProxy(LPMAPIADVISESINK real) : Wrapper("IMAPIAdviseSink"), real_(real) {
    // The caller keeps its own reference of the sink, so the wrapper needs another; the other
    // wrappers take one over instead.
    real_->AddRef();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    return QI(real_, riid, ppvObj, {&IID_IUnknown, &IID_IMAPIAdviseSink});
  }
  ULONG STDMETHODCALLTYPE OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
    std::string a = "n=" + std::to_string(cNotif);
    // The first 16 notifications are spelled out; the sink still gets the whole array.
    const ULONG shown = cNotif > 16 ? 16 : cNotif;
    for (ULONG i = 0; lpNotifications != nullptr && i < shown; ++i) {
      const NOTIFICATION& n = lpNotifications[i];
      a += " [ev=" + X(n.ulEventType);
      // info is a union, and a critical error fills another member, so obj must not be read for
      // it.
      if (n.ulEventType != fnevCriticalError) {
        a += " eid=" + Hex(n.info.obj.lpEntryID, n.info.obj.cbEntryID) +
             " type=" + std::to_string(n.info.obj.ulObjType) +
             " parent=" + Hex(n.info.obj.lpParentID, n.info.obj.cbParentID);
      }
      a += "]";
    }
    // Called with no lock held, since the sink may use the book from here. The calls it makes are
    // logged ahead of this line, which is written after it returns. No rule is looked up for
    // OnNotify.
    const ULONG r = real_->OnNotify(cNotif, lpNotifications);
    Record(id_, iface_, "OnNotify", a, static_cast<HRESULT>(r));
    return r;
  }

 private:
  void Drop() override { real_->Release(); }
  LPMAPIADVISESINK real_;
};

// Wrapper of the address book. Opening, advising, unadvising and GetPAB are logged with their
// arguments, and an opened entry comes back wrapped; the other methods go through Forwarded.
class AddrBookProxy final : public PropWrapper<IAddrBook> {
 public:
  explicit AddrBookProxy(LPADRBOOK real) : PropWrapper("IAddrBook"), real_(real) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    return QI(real_, riid, ppvObj, {&IID_IUnknown, &IID_IMAPIProp, &IID_IAddrBook});
  }
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                      ULONG ulFlags, ULONG* lpulObjType,
                                      LPUNKNOWN* lppUnk) override {
    return OpenWrapped(id_, iface_, OpenArgs(cbEntryID, lpEntryID, lpInterface, ulFlags),
                       lpulObjType, lppUnk, [&] {
                         return real_->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags,
                                                 lpulObjType, lppUnk);
                       });
  }
  HRESULT STDMETHODCALLTYPE Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                   LPMAPIADVISESINK lpAdviseSink,
                                   ULONG* lpulConnection) override {
    std::string a = "eid=" + Hex(lpEntryID, cbEntryID) + " mask=" + X(ulEventMask) +
                    (lpAdviseSink ? "" : " sink=null");
    HRESULT hr;
    const bool inj = Injected(iface_, "Advise", &hr);
    if (inj && FAILED(hr)) {
      if (lpulConnection) *lpulConnection = 0;
    } else {
      // Made with one reference, which is released below. If the real library took none, that
      // Release destroys the wrapper and gives back its reference of the caller's sink. A null
      // sink stays null, so the real library judges it.
      SinkProxy* sink = lpAdviseSink ? new SinkProxy(lpAdviseSink) : nullptr;
      const HRESULT real = real_->Advise(cbEntryID, lpEntryID, ulEventMask, sink, lpulConnection);
      if (!inj || FAILED(real)) hr = real;
      if (SUCCEEDED(real) && lpulConnection)
        a += " -> connection=" + std::to_string(*lpulConnection);
      // The real library holds its own reference while the registration lasts.
      if (sink) sink->Release();
    }
    Record(id_, iface_, "Advise", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) override {
    std::string a = "connection=" + std::to_string(ulConnection);
    HRESULT hr;
    const bool inj = Injected(iface_, "Unadvise", &hr);
    // After an injected failure the registration is still in place, and the sink can go on being
    // notified.
    if (!(inj && FAILED(hr))) {
      const HRESULT real = real_->Unadvise(ulConnection);
      if (!inj || FAILED(real)) hr = real;
    }
    Record(id_, iface_, "Unadvise", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetPAB(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) override {
    std::string a;
    HRESULT hr;
    const bool inj = Injected(iface_, "GetPAB", &hr);
    if (inj && FAILED(hr)) {
      if (lpcbEntryID) *lpcbEntryID = 0;
      if (lppEntryID) *lppEntryID = nullptr;
    } else {
      const HRESULT real = real_->GetPAB(lpcbEntryID, lppEntryID);
      if (!inj || FAILED(real)) hr = real;
      if (SUCCEEDED(real) && lppEntryID && *lppEntryID) {
        TrackBuffer(*lppEntryID);
        // Without lpcbEntryID the length is unknown; 0 is used, and the ID shows as empty.
        a = "-> eid=" + Hex(*lppEntryID, lpcbEntryID ? *lpcbEntryID : 0);
      }
    }
    Record(id_, iface_, "GetPAB", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG ulFlags) override {
    return Forwarded(id_, iface_, "SaveChanges", [&] { return real_->SaveChanges(ulFlags); });
  }
  // Logged by name alone, unlike GetProps of an entry, which shows the tags and the number of
  // values.
  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags,
                                     ULONG* lpcValues, LPSPropValue* lppPropArray) override {
    return Forwarded(
        id_, iface_, "GetProps",
        [&] { return real_->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray); },
        lpcValues, lppPropArray);
  }
  HRESULT STDMETHODCALLTYPE SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                     LPSPropProblemArray* lppProblems) override {
    return Forwarded(
        id_, iface_, "SetProps", [&] { return real_->SetProps(cValues, lpPropArray, lppProblems); },
        lppProblems);
  }
  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray lpPropTagArray,
                                        LPSPropProblemArray* lppProblems) override {
    return Forwarded(
        id_, iface_, "DeleteProps", [&] { return real_->DeleteProps(lpPropTagArray, lppProblems); },
        lppProblems);
  }
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                                            ULONG ulFlags, LPSPropTagArray* lppPropTags) override {
    return Forwarded(
        id_, iface_, "GetIDsFromNames",
        [&] { return real_->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags); },
        lppPropTags);
  }
  HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1,
                                            ULONG cbEntryID2, LPENTRYID lpEntryID2, ULONG ulFlags,
                                            ULONG* lpulResult) override {
    return Forwarded(
        id_, iface_, "CompareEntryIDs",
        [&] {
          return real_->CompareEntryIDs(cbEntryID1, lpEntryID1, cbEntryID2, lpEntryID2, ulFlags,
                                        lpulResult);
        },
        lpulResult);
  }
  HRESULT STDMETHODCALLTYPE CreateOneOff(LPSTR lpszName, LPSTR lpszAdrType, LPSTR lpszAddress,
                                         ULONG ulFlags, ULONG* lpcbEntryID,
                                         LPENTRYID* lppEntryID) override {
    return Forwarded(
        id_, iface_, "CreateOneOff",
        [&] {
          return real_->CreateOneOff(lpszName, lpszAdrType, lpszAddress, ulFlags, lpcbEntryID,
                                     lppEntryID);
        },
        lpcbEntryID, lppEntryID);
  }
  HRESULT STDMETHODCALLTYPE NewEntry(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cbEIDContainer,
                                     LPENTRYID lpEIDContainer, ULONG cbEIDNewEntryTpl,
                                     LPENTRYID lpEIDNewEntryTpl, ULONG* lpcbEIDNewEntry,
                                     LPENTRYID* lppEIDNewEntry) override {
    return Forwarded(
        id_, iface_, "NewEntry",
        [&] {
          return real_->NewEntry(ulUIParam, ulFlags, cbEIDContainer, lpEIDContainer,
                                 cbEIDNewEntryTpl, lpEIDNewEntryTpl, lpcbEIDNewEntry,
                                 lppEIDNewEntry);
        },
        lpcbEIDNewEntry, lppEIDNewEntry);
  }
  HRESULT STDMETHODCALLTYPE ResolveName(ULONG_PTR ulUIParam, ULONG ulFlags,
                                        LPSTR lpszNewEntryTitle, LPADRLIST lpAdrList) override {
    return Forwarded(id_, iface_, "ResolveName", [&] {
      return real_->ResolveName(ulUIParam, ulFlags, lpszNewEntryTitle, lpAdrList);
    });
  }
  HRESULT STDMETHODCALLTYPE Address(ULONG_PTR* lpulUIParam, LPADRPARM lpAdrParms,
                                    LPADRLIST* lppAdrList) override {
    return Forwarded(
        id_, iface_, "Address", [&] { return real_->Address(lpulUIParam, lpAdrParms, lppAdrList); },
        lppAdrList);
  }
  HRESULT STDMETHODCALLTYPE Details(ULONG_PTR* lpulUIParam, LPFNDISMISS lpfnDismiss,
                                    LPVOID lpvDismissContext, ULONG cbEntryID, LPENTRYID lpEntryID,
                                    LPFNBUTTON lpfButtonCallback, LPVOID lpvButtonContext,
                                    LPSTR lpszButtonText, ULONG ulFlags) override {
    return Forwarded(id_, iface_, "Details", [&] {
      return real_->Details(lpulUIParam, lpfnDismiss, lpvDismissContext, cbEntryID, lpEntryID,
                            lpfButtonCallback, lpvButtonContext, lpszButtonText, ulFlags);
    });
  }
  HRESULT STDMETHODCALLTYPE RecipOptions(ULONG_PTR ulUIParam, ULONG ulFlags,
                                         LPADRENTRY lpRecip) override {
    return Forwarded(id_, iface_, "RecipOptions",
                     [&] { return real_->RecipOptions(ulUIParam, ulFlags, lpRecip); });
  }
  HRESULT STDMETHODCALLTYPE QueryDefaultRecipOpt(LPSTR lpszAdrType, ULONG ulFlags,
                                                 ULONG* lpcValues,
                                                 LPSPropValue* lppOptions) override {
    return Forwarded(
        id_, iface_, "QueryDefaultRecipOpt",
        [&] { return real_->QueryDefaultRecipOpt(lpszAdrType, ulFlags, lpcValues, lppOptions); },
        lpcValues, lppOptions);
  }

 private:
  IMAPIProp* Props() const override { return real_; }
  void Drop() override { real_->Release(); }
  LPADRBOOK real_;
};

// Wrapper of the object that allocates and frees. AllocateBuffer adds to the same tracked set as
// the calls that return rows, values or IDs, and FreeBuffer takes out of it, so what stays in the
// set is what the caller still has to free.
class WabObjectProxy final : public Wrapper<IWABObject> {
 public:
  explicit WabObjectProxy(LPWABOBJECT real) : Wrapper("IWABObject"), real_(real) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    return QI(real_, riid, ppvObj, {&IID_IUnknown, &IID_IWABObject});
  }
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                         LPMAPIERROR* lppMAPIError) override {
    return Forwarded(
        id_, iface_, "GetLastError",
        [&] { return real_->GetLastError(hResult, ulFlags, lppMAPIError); }, lppMAPIError);
  }
  SCODE STDMETHODCALLTYPE AllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) override {
    std::string a = "cb=" + std::to_string(cbSize);
    HRESULT hr;
    const bool inj = Injected(iface_, "AllocateBuffer", &hr);
    if (inj && FAILED(hr)) {
      if (lppBuffer) *lppBuffer = nullptr;
    } else {
      const HRESULT real = real_->AllocateBuffer(cbSize, lppBuffer);
      if (!inj || FAILED(real)) hr = real;
      if (SUCCEEDED(real) && lppBuffer) TrackBuffer(*lppBuffer);
    }
    Record(id_, iface_, "AllocateBuffer", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  SCODE STDMETHODCALLTYPE AllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) override {
    // Logged but not tracked: the memory hangs on lpObject and goes when that buffer is freed, so
    // tracking it would show a leak that is none.
    std::string a = "cb=" + std::to_string(cbSize) + (lpObject ? "" : " parent=null");
    HRESULT hr;
    const bool inj = Injected(iface_, "AllocateMore", &hr);
    if (inj && FAILED(hr)) {
      if (lppBuffer) *lppBuffer = nullptr;
    } else {
      const HRESULT real = real_->AllocateMore(cbSize, lpObject, lppBuffer);
      if (!inj || FAILED(real)) hr = real;
    }
    Record(id_, iface_, "AllocateMore", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }
  // The address leaves the set before the real free. Once freed, it could be handed out again on
  // another thread, and a late removal would then take out the new buffer's entry.
  SCODE STDMETHODCALLTYPE FreeBuffer(LPVOID lpBuffer) override {
    // "unknown": not a root buffer the proxy saw handed out (a linked buffer, a double free).
    std::string a = lpBuffer == nullptr ? "buffer=null"
                    : UntrackBuffer(lpBuffer) ? "buffer=root"
                                              : "buffer=unknown";
    HRESULT hr;
    const bool inj = Injected(iface_, "FreeBuffer", &hr);
    // The proxy's own array is freed here, since the real library did not allocate it. The failure
    // test stands first, so an injected failure frees nothing.
    if (!(inj && FAILED(hr)) && FreeOwn(lpBuffer)) {
      hr = S_OK;
    } else if (!(inj && FAILED(hr))) {
      const HRESULT real = real_->FreeBuffer(lpBuffer);
      if (!inj || FAILED(real)) hr = real;
    }
    Record(id_, iface_, "FreeBuffer", a + (inj ? Inject(hr) : ""), hr);
    return hr;
  }

 private:
  void Drop() override { real_->Release(); }
  LPWABOBJECT real_;
};

LPWABOPEN RealOpen(std::string* error) {
  // A mutex of its own, so that other threads can go on logging while the library loads.
  static std::mutex mu;
  static LPWABOPEN open = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  // An entry once found is kept, so a later change of QARN_PROXY_TARGET has no effect. A failure
  // is not kept: the next WABOpen tries again.
  if (open != nullptr) return open;
  const char* env = std::getenv("QARN_PROXY_TARGET");
  const char* path = (env != nullptr && *env != '\0') ? env : QARN_PROXY_DEFAULT_TARGET;
  // Kept loaded for the life of the process: its notification threads may outlive a book.
#if defined(_WIN32)
  HMODULE lib = LoadLibraryA(path);
  if (lib == nullptr) {
    *error = std::string("target=") + path + " LoadLibraryA: error " +
             std::to_string(GetLastError());
    return nullptr;
  }
  open = ProcAddress<LPWABOPEN>(lib, WABOPEN_ENTRY_NAME);
#else
  // RTLD_LOCAL keeps the real library's names out of the global scope, as the proxy exports a
  // WABOpen too; the entry is looked up on this handle.
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // Read once into e, because dlerror clears the message it returns.
    const char* e = dlerror();
    *error = std::string("target=") + path + " dlopen: " + (e ? e : "?");
    return nullptr;
  }
  open = reinterpret_cast<LPWABOPEN>(dlsym(lib, WABOPEN_ENTRY_NAME));
#endif
  // The library loaded but lacks the entry; open stays null, and WABOpen puts this text in the
  // log.
  if (open == nullptr) *error = std::string("target=") + path + " has no " WABOPEN_ENTRY_NAME;
  return open;
}

}  // namespace

extern "C" {

// Stands where a caller expects the real WABOpen: it asks the rules, loads the real library on
// first use, passes the arguments on and wraps the two objects that come back. Each way out leaves
// one log line under object 0.
QARN_EXPORT HRESULT STDAPICALLTYPE WABOpen(LPADRBOOK* lppAdrBook, LPWABOBJECT* lppWABObject,
                                           LPWAB_PARAM lpWP, DWORD Reserved2) {
  std::string a = "file=";
  if (lpWP == nullptr) {
    a += "(no block)";
  } else {
    a += lpWP->szFileName ? std::string("\"") + lpWP->szFileName + "\"" : "null";
    a += " cb=" + std::to_string(lpWP->cbSize) + " " + Flags(lpWP->ulFlags);
  }
  HRESULT hr;
  // Asked before the library is loaded, so a failing rule works even where the target does not
  // exist.
  const bool inj = Injected("WABOpen", "WABOpen", &hr);
  if (inj && FAILED(hr)) {
    if (lppAdrBook) *lppAdrBook = nullptr;
    if (lppWABObject) *lppWABObject = nullptr;
    Record(0, "WABOpen", "WABOpen", a + Inject(hr), hr);
    return hr;
  }
  std::string error;
  LPWABOPEN open = RealOpen(&error);
  if (open == nullptr) {
    if (lppAdrBook) *lppAdrBook = nullptr;
    if (lppWABObject) *lppWABObject = nullptr;
    // The loader's message goes into the log, since MAPI_E_CALL_FAILED does not tell why the open
    // failed.
    Record(0, "WABOpen", "WABOpen", a + " " + error, MAPI_E_CALL_FAILED);
    return MAPI_E_CALL_FAILED;
  }
  const HRESULT real = open(lppAdrBook, lppWABObject, lpWP, Reserved2);
  if (!inj || FAILED(real)) hr = real;
  if (SUCCEEDED(real)) {
    // Made in this order: if a first open returns both, the address book is object 1 and the
    // IWABObject object 2. Each wrapper takes over the reference that the real call returned.
    if (lppAdrBook && *lppAdrBook) *lppAdrBook = new AddrBookProxy(*lppAdrBook);
    if (lppWABObject && *lppWABObject) *lppWABObject = new WabObjectProxy(*lppWABObject);
  }
  Record(0, "WABOpen", "WABOpen", a + (inj ? Inject(hr) : ""), hr);
  return hr;
}

#if defined(_WIN32)
__declspec(dllimport) BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName,
                                                     HMODULE* phModule);

// Never unloaded once loaded, as -z nodelete keeps it on Linux: sinks it wraps may still be
// called on the real library's thread, and a test asks for its counts after the driver freed
// it.
BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    // The first flag lets the name argument be an address inside the module, here that of DllMain;
    // the second pins the module until the process ends, whatever FreeLibrary does.
    constexpr DWORD kFromAddressAndPin = 0x4 | 0x1;
    HMODULE self = nullptr;
    GetModuleHandleExA(kFromAddressAndPin, reinterpret_cast<LPCSTR>(&DllMain), &self);
  }
  return TRUE;
}
#endif

QARN_EXPORT char* QarnProxyTakeLog(int clear) {
  // Copying and clearing happen under one lock, so a line that another thread writes meanwhile
  // lands in this text or the next and does not fall between them.
  std::lock_guard<std::mutex> lock(S().mu);
  // One byte more for the terminator, so an empty log gives an empty string; null means there was
  // no memory. The caller gives the text back through QarnProxyFreeText.
  char* out = static_cast<char*>(std::malloc(S().log.size() + 1));
  if (out != nullptr) std::memcpy(out, S().log.c_str(), S().log.size() + 1);
  if (clear) S().log.clear();
  return out;
}

// Frees in the module that allocated: on Windows a test program can have another C runtime with
// its own heap.
QARN_EXPORT void QarnProxyFreeText(char* text) { std::free(text); }

QARN_EXPORT void QarnProxyFailCall(const char* iface, const char* method, ULONG occurrence,
                                   int persistent, HRESULT status) {
  // A std::string cannot be made from a null pointer, so a request without a name is ignored.
  if (iface == nullptr || method == nullptr) return;
  std::lock_guard<std::mutex> lock(S().mu);
  // Occurrence 0 means 1. Occurrence 2 with persistent 0 answers status on the second matching
  // call from now and lets the third through.
  S().rules.push_back(Rule{iface, method, occurrence == 0 ? 1 : occurrence, persistent != 0,
                           status});
}

QARN_EXPORT void QarnProxyClearFailures() {
  std::lock_guard<std::mutex> lock(S().mu);
  // The counts go with the rules, so one added again starts from zero. The log, the live counts
  // and the tracked buffers stay.
  S().rules.clear();
}

QARN_EXPORT long QarnProxyLiveObjects(const char* iface) {
  std::lock_guard<std::mutex> lock(S().mu);
  if (iface != nullptr) {
    // Looked up with find, as operator[] would add an entry for a name no wrapper has used; such a
    // name gives 0.
    auto it = S().live.find(iface);
    return it == S().live.end() ? 0 : it->second;
  }
  // A null name asks for the sum over the interfaces.
  long n = 0;
  for (const auto& [name, count] : S().live) n += count;
  return n;
}

QARN_EXPORT long QarnProxyOutstandingBuffers() {
  std::lock_guard<std::mutex> lock(S().mu);
  // Root buffers handed out and not yet freed, the proxy's own problem arrays among them.
  return static_cast<long>(S().buffers.size());
}

}  // extern "C"
