// wab_harness: runs an operation script against a book through the address-book library
// alone, acknowledging on fd 1 every call that returned. Tests fork+exec it and kill it.
//
//   wab_harness <seed> [--vfs=plain|journal|nosync] [--malloc] < script
//
// Script commands, one per line (a line names an entry by its key, see book_ops.h):
//   open <path> | close | quit | sync
//   create <key> <6|8>        modify <key>        delete <key>
//   prep <key>                save <key>          release <key>
//   setp <key> <tag-hex> <value>   (prepared change of one string property, for save)
//   madd <list> <member>      mprep <list> <member>   msave <list> <member>
//   mdel <list> <member>      named <name>
//   mix <cycle> <count> [<f>] random operations, count 0: until killed; with f, a flush
//                             (as "flush") after every f of them
//   defer | flush | durable   QarnWabFlush: deferred flushes from now on | a flush, still
//                             deferring | a flush, then durable commits: "R <cmd> <status>"
//   concurrent <id> <ms> <shared-key,...> [nopause]   the concurrent-writer loop
//   armkill <k> | armfail <k> <code> <0|1> | disarm | iocount
//   ioerr <save|delete> <code> <0|1>        fail the k-th I/O for k = 1, 2, ... (one line each)
//   oom <open|save> <0|1>     fail the n-th SQLite allocation for n = 1, 2, ...
//   try <command>             runs a change and prints "R <status>" (read-only checks)
//   nofile <n>                RLIMIT_NOFILE so that exactly n more descriptors can be opened
//   check <path>              QarnWabCheckBook of every entry and the file's integrity:
//                             "R check <hrOpen> <fReadOnly> <entries> <damaged> <ok>|<detail>"
// Output lines: T/A/F as in book_ops.h; "R <what> <status>" for the others; "E <text>" on a
// script error. Each line is written with one write(2), so a kill never tears one.

#include <dirent.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness/book_ops.h"
#include "tests/support/harness/vfs_shim.h"

using namespace qarn::harness;

namespace {

// A pipe may take only part of a buffer, so the loop goes on from the byte after the last one
// written. If write returns 0 or an error the rest of the line is dropped without a report, as
// there is no other channel to report on.
void Out(const std::string& line) {
  std::string l = line + "\n";
  const char* p = l.data();
  size_t n = l.size();
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Formats a status as eight upper-case hex digits, so S_OK gives 00000000. The cast to unsigned
// keeps a failure code, which is negative as an HRESULT, in the same eight digits.
std::string St(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
  return buf;
}

// ---- Countdown allocator: the n-th SQLite allocation after arming fails ----
sqlite3_mem_methods g_mem_base;
// These are atomic because SQLite may allocate on other threads than the one that arms the
// countdown. The count is process-wide: allocations on any SQLite connection use it up.
std::atomic<long> g_mem_countdown{-1};  // -1: disarmed
std::atomic<bool> g_mem_persistent{false};
std::atomic<bool> g_mem_fired{false};

// Decides whether the current allocation fails. Armed with 3, the first two calls take the counter
// to 2 and 1 and pass; the third sees fetch_sub return 1 and fails. A single fault then sets the
// counter to -1, while a persistent one leaves it at 0.
bool MemFail() {
  long c = g_mem_countdown.load();
  if (c < 0) return false;
  // Reached while a persistent fault is in force, since the counter then rests at 0, and also when
  // the countdown was armed with 0. Nothing is subtracted here, so the counter cannot slip below
  // zero and disarm itself.
  if (c == 0) {
    g_mem_fired = true;
    if (!g_mem_persistent) g_mem_countdown = -1;
    return true;
  }
  if (g_mem_countdown.fetch_sub(1) == 1) {
    g_mem_fired = true;
    if (!g_mem_persistent.load()) g_mem_countdown = -1;
    return true;
  }
  return false;
}
// A null result is how SQLite's allocator interface reports that memory ran out. Only this wrapper
// and MemRealloc use the countdown; the others pass straight through to the allocator saved in
// g_mem_base.
void* MemMalloc(int n) { return MemFail() ? nullptr : g_mem_base.xMalloc(n); }
// When this fails the old block is left untouched and still belongs to the caller, as with a real
// realloc that fails.
void* MemRealloc(void* p, int n) { return MemFail() ? nullptr : g_mem_base.xRealloc(p, n); }
void MemFree(void* p) { g_mem_base.xFree(p); }
int MemSize(void* p) { return g_mem_base.xSize(p); }
int MemRoundup(int n) { return g_mem_base.xRoundup(n); }
int MemInit(void* a) { return g_mem_base.xInit(a); }
void MemShutdown(void* a) { g_mem_base.xShutdown(a); }

// The countdown is stored last because it is the value that switches MemFail on; by then the fired
// flag has been cleared and the persistence chosen. Arming again therefore starts a fresh
// measurement.
void ArmMemory(long n, bool persistent) {
  g_mem_fired = false;
  g_mem_persistent = persistent;
  g_mem_countdown = n;
}
// Leaves g_mem_fired as it was, so a caller can still ask after disarming whether the fault was
// reached. Only the next ArmMemory clears it.
void DisarmMemory() { g_mem_countdown = -1; }

// ---- A sink that counts what it is told ----
class CountingSink final : public IMAPIAdviseSink {
 public:
  // The reference handed out is counted, so each successful call needs a matching Release. On
  // failure *ppv is null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppv) override {
    if (ppv == nullptr) return MAPI_E_INVALID_PARAMETER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The new count is kept in a local variable because refs_ is gone once the object has deleted
  // itself.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Files each notification under the hex form of its entry identifier. The lock lets
  // notifications arrive on one thread while another reads the counts. A notification without an
  // identifier is counted too, under the text for zero bytes.
  ULONG STDMETHODCALLTYPE OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (ULONG i = 0; lpNotifications != nullptr && i < cNotif; ++i) {
      const NOTIFICATION& n = lpNotifications[i];
      std::string eid = Hex(n.info.obj.lpEntryID, n.info.obj.lpEntryID ? n.info.obj.cbEntryID : 0);
      // total_ is read before it grows, so the first notification gets position 0. If identifiers
      // arrive as A, B, A, then A has position 0 and count 2, B has position 1 and count 1, and
      // the total is 3.
      if (by_entry_[eid]++ == 0) first_seen_[eid] = total_;
      ++total_;
    }
    return 0;
  }
  size_t Count(const std::string& eid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_entry_.find(eid);
    return it == by_entry_.end() ? 0 : it->second;
  }
  size_t Total() {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }
  // Position of the first notification naming eid, or SIZE_MAX.
  size_t FirstSeen(const std::string& eid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = first_seen_.find(eid);
    return it == first_seen_.end() ? SIZE_MAX : it->second;
  }

 private:
  // Private, so the object can be destroyed only through Release and cannot be placed on the
  // stack.
  ~CountingSink() = default;
  // Starts at 1 for the code that creates the sink, which must give that reference back with
  // Release.
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::map<std::string, size_t> by_entry_;
  std::map<std::string, size_t> first_seen_;
  size_t total_ = 0;
};

// Leaves exactly `free_fds` descriptors free: the limit L with L - (descriptors open below L)
// equal to it (the kernel hands out the lowest free number).
HRESULT LimitDescriptors(long free_fds) {
  std::vector<int> open_fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      // The descriptor that reads the directory is listed as well, but it is closed below, so
      // counting it would make the limit one too high whenever it lies under the limit.
      if (fd != own) open_fds.push_back(fd);
    }
    closedir(d);
  }
  long limit = 0;
  // Raising the limit by one adds either one open or one free number, so the difference never
  // jumps past the target and the first match is exact. A target of zero or less stops at limit 0.
  for (;;) {
    long below = 0;
    for (int fd : open_fds) below += fd < limit ? 1 : 0;
    if (limit - below >= free_fds) break;
    ++limit;
  }
  // The soft limit only: the program raises it again before it exits, for the sanitizers'
  // checks at exit.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return E_FAIL;
  rl.rlim_cur = rlim_t(limit);
  return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? S_OK : E_FAIL;
}

// Raises the soft limit to the hard one, which a process may do without privileges. Harmless when
// no nofile command was run; errors are ignored because the program is about to end.
void LiftDescriptorLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Returns the text after "R check ". There are three shapes: "no-check" when the library lacks the
// function, "failed <status>" when the call itself fails, and otherwise the result fields. A book
// that cannot be opened can thus show up in hrOpen while the call succeeds.
std::string Check(const std::string& path) {
  LPQARNWABCHECKBOOK check = WabCheckEntry();
  if (check == nullptr) return "no-check";
  QARN_WAB_CHECK c{};
  // The caller states the size of the structure it was built with; the rest is zeroed by the
  // initializer above.
  c.cbSize = sizeof c;
  const HRESULT hr = check(path.c_str(), QARN_WAB_CHECK_ENTRIES | QARN_WAB_CHECK_INTEGRITY, 0,
                           nullptr, nullptr, nullptr, &c);
  if (FAILED(hr)) return "failed " + St(hr);
  return St(c.hrOpen) + " " + std::to_string(c.fReadOnly) + " " + std::to_string(c.ulEntries) +
         " " + std::to_string(c.ulDamaged) + " " + std::to_string(c.fIntegrityOk) + "|" +
         c.szOpenDetail;
}

// Carries out the script against one open book. It remembers which key has which identifier, holds
// objects between a prepare and a save, and draws all random choices from one generator, so a seed
// and a script repeat the same choices as long as the calls give the same results. Changes are
// announced with T before the call and settled with A or F after it, which is what lets a test
// judge a process killed in between.
class Runner {
 public:
  explicit Runner(uint64_t seed) : rng_(seed) {}
  ~Runner() { CloseBook(); }

  bool Line(const std::string& line);  // false: quit

 private:
  // An entry opened for change whose save is still to come. The holder owns one reference in obj,
  // and hash describes the content Prep wrote, for the T line.
  struct Held {
    IABContainer* obj = nullptr;
    uint64_t hash = 0;
  };

  // Loads the book's keys, identifiers and types by a full scan, so entries made by an earlier
  // process can be named in the script. If the scan fails the status says so, but the book stays
  // open with the entries found so far.
  HRESULT OpenBook(const std::string& path) {
    CloseBook();
    path_ = path;
    HRESULT hr = book_.Open(path);
    if (FAILED(hr)) return hr;
    Snapshot s = Scan(book_, {});
    for (const auto& [key, e] : s.entries) {
      ids_[key] = e.eid;
      types_[key] = e.type;
    }
    return s.hr;
  }
  // Prepared objects are released before the book closes because they come from its interfaces.
  // Calling this with nothing open or held does no harm, which OpenBook and the destructor rely
  // on.
  void CloseBook() {
    for (auto& [k, h] : held_)
      if (h.obj) h.obj->Release();
    held_.clear();
    for (auto& [k, p] : member_prep_)
      if (p) p->Release();
    member_prep_.clear();
    book_.Close();
    ids_.clear();
    types_.clear();
  }
  std::string Seq() { return std::to_string(++seq_); }

  // Reads the identifier the library gave an object. The buffer from GetProps is freed on both
  // paths after it arrives, and the bytes are copied out first.
  HRESULT EntryIdOf(IMAPIProp* obj, std::vector<BYTE>* eid) {
    SizedSPropTagArray<1> tags = {1, {PR_ENTRYID}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    HRESULT hr = obj->GetProps(tags.get(), 0, &n, &v);
    if (FAILED(hr)) return hr;
    // GetProps can succeed overall and still return an error-typed tag for a property it could not
    // supply, so the tag is compared before the binary value is touched.
    if (v == nullptr || n != 1 || v[0].ulPropTag != PR_ENTRYID) {
      book_.Free(v);
      return MAPI_E_NOT_FOUND;
    }
    eid->assign(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
    book_.Free(v);
    return S_OK;
  }

  // Creates, fills and saves one entry. Failures before the save go through Fail and write no T
  // line, because nothing has been asked of the book yet and a reader must not expect an operation
  // in flight.
  HRESULT Create(const std::string& key, ULONG type) {
    LPMAPIPROP obj = nullptr;
    HRESULT hr = book_.pab()->CreateEntry(0, nullptr, 0, &obj);
    if (FAILED(hr)) return Fail("create", key, hr);
    Content c = NewContent(rng_, key);
    std::vector<SPropValue> extra(2);
    extra[0].ulPropTag = kKeyTag;
    extra[0].Value.lpszA = const_cast<LPSTR>(key.c_str());
    extra[1].ulPropTag = PR_OBJECT_TYPE;
    extra[1].Value.ul = type;
    // Both values are always filled in, but the count passes the object type only for a list. A
    // plain entry gets just its key.
    hr = obj->SetProps(type == MAPI_DISTLIST ? 2 : 1, extra.data(), nullptr);
    if (SUCCEEDED(hr)) hr = WriteContent(obj, c, {});
    if (FAILED(hr)) {
      obj->Release();
      return Fail("create", key, hr);
    }
    // The T line must be out before SaveChanges starts. If the process dies after the commit but
    // before the A line, this is the only record that explains the new entry.
    const std::string seq = Seq();
    Out("T " + seq + " create " + key + " " + HashHex(HashContent(c)) + " " +
        std::to_string(type));
    // The object stays open after the save because EntryIdOf reads the identifier from it next.
    hr = obj->SaveChanges(KEEP_OPEN_READWRITE);
    if (SUCCEEDED(hr)) {
      std::vector<BYTE> eid;
      // The save counts as acknowledged even if the identifier cannot be read. The entry then
      // exists in the book, but later commands cannot find it by key until the book is reopened
      // and scanned.
      if (SUCCEEDED(EntryIdOf(obj, &eid))) {
        ids_[key] = eid;
        types_[key] = type;
      }
      Out("A " + seq);
    } else {
      Out("F " + seq + " " + St(hr));
    }
    obj->Release();
    return hr;
  }
  // Reports a step that failed before any T line was written, and hands the status back so callers
  // can return it directly.
  HRESULT Fail(const char* op, const std::string& key, HRESULT hr) {
    Out(std::string("R ") + op + "-before-save " + key + " " + St(hr));
    return hr;
  }

  // Opens an entry, works out a random change from its present content and sets it on the object
  // without saving. On success the caller owns h->obj; on failure it is null and there is nothing
  // to release.
  HRESULT Prep(const std::string& key, Held* h) {
    auto it = ids_.find(key);
    if (it == ids_.end()) return MAPI_E_NOT_FOUND;
    HRESULT hr = book_.OpenEntry(it->second, MAPI_MODIFY, &h->obj);
    if (FAILED(hr)) return hr;
    std::string k;
    Content old;
    ULONG type = 0;
    hr = book_.ReadContent(h->obj, &k, &old, &type);
    std::vector<ULONG> removed;
    // Runs even when the read failed; the status is looked at only before the change is written,
    // so such a change never reaches the object.
    Content c = ChangeContent(rng_, old, &removed);
    if (SUCCEEDED(hr)) hr = WriteContent(h->obj, c, removed);
    if (FAILED(hr)) {
      h->obj->Release();
      h->obj = nullptr;
      return hr;
    }
    h->hash = HashContent(c);
    return S_OK;
  }
  // Each call takes a new sequence number but uses the same object and hash, so a save that failed
  // can be tried again as an operation of its own. The object is neither released nor cleared
  // here.
  HRESULT Save(const std::string& key, Held* h) {
    const std::string seq = Seq();
    Out("T " + seq + " modify " + key + " " + HashHex(h->hash) + " -");
    HRESULT hr = h->obj->SaveChanges(KEEP_OPEN_READWRITE);
    Out(SUCCEEDED(hr) ? "A " + seq : "F " + seq + " " + St(hr));
    return hr;
  }
  HRESULT Modify(const std::string& key) {
    Held h;
    HRESULT hr = Prep(key, &h);
    if (FAILED(hr)) return Fail("modify", key, hr);
    hr = Save(key, &h);
    h.obj->Release();
    return hr;
  }
  // Forgets the key only after the library reports success, so a failed delete can be repeated.
  // Objects already prepared for that key stay held, which lets a script save an entry that has
  // since been deleted.
  HRESULT Delete(const std::string& key) {
    auto it = ids_.find(key);
    if (it == ids_.end()) return Fail("delete", key, MAPI_E_NOT_FOUND);
    // SBinary needs a pointer to writable bytes, so a copy is passed and the remembered identifier
    // cannot be altered by the call.
    std::vector<BYTE> eid = it->second;
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST list{1, &bin};
    const std::string seq = Seq();
    // Operations without content write 0 in the hash column and "-" where there is no extra value,
    // so the line keeps the same number of fields.
    Out("T " + seq + " delete " + key + " 0 -");
    HRESULT hr = book_.pab()->DeleteEntries(&list, 0);
    if (SUCCEEDED(hr)) {
      ids_.erase(key);
      types_.erase(key);
      Out("A " + seq);
    } else {
      Out("F " + seq + " " + St(hr));
    }
    return hr;
  }
  HRESULT OpenList(const std::string& list, IABContainer** out) {
    auto it = ids_.find(list);
    if (it == ids_.end()) return MAPI_E_NOT_FOUND;
    return book_.OpenEntry(it->second, MAPI_MODIFY, out);
  }
  // Asks the list for a new member row based on the member's identifier; nothing is stored until
  // MemberSave. The list itself can be released at once, and the caller owns only *out, which is
  // null on failure.
  HRESULT MemberPrep(const std::string& list, const std::string& member, LPMAPIPROP* out) {
    *out = nullptr;
    auto m = ids_.find(member);
    if (m == ids_.end()) return MAPI_E_NOT_FOUND;
    IABContainer* l = nullptr;
    HRESULT hr = OpenList(list, &l);
    if (FAILED(hr)) return hr;
    std::vector<BYTE> eid = m->second;
    hr = l->CreateEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                        CREATE_REPLACE, out);
    l->Release();
    return hr;
  }
  // Does not release the object, so the msave command can repeat it and MemberAdd releases it
  // itself.
  HRESULT MemberSave(const std::string& list, const std::string& member, LPMAPIPROP obj) {
    const std::string seq = Seq();
    Out("T " + seq + " madd " + list + " 0 " + member);
    HRESULT hr = obj->SaveChanges(0);
    Out(SUCCEEDED(hr) ? "A " + seq : "F " + seq + " " + St(hr));
    return hr;
  }
  HRESULT MemberAdd(const std::string& list, const std::string& member) {
    LPMAPIPROP obj = nullptr;
    HRESULT hr = MemberPrep(list, member, &obj);
    if (FAILED(hr)) return Fail("madd", list, hr);
    hr = MemberSave(list, member, obj);
    obj->Release();
    return hr;
  }
  // Removes the member from the list only; its own entry and its place in ids_ are kept. A missing
  // member is reported under the member's key, a missing list under the list's.
  HRESULT MemberDel(const std::string& list, const std::string& member) {
    auto m = ids_.find(member);
    if (m == ids_.end()) return Fail("mdel", member, MAPI_E_NOT_FOUND);
    IABContainer* l = nullptr;
    HRESULT hr = OpenList(list, &l);
    if (FAILED(hr)) return Fail("mdel", list, hr);
    std::vector<BYTE> eid = m->second;
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST el{1, &bin};
    const std::string seq = Seq();
    Out("T " + seq + " mdel " + list + " 0 " + member);
    hr = l->DeleteEntries(&el, 0);
    Out(SUCCEEDED(hr) ? "A " + seq : "F " + seq + " " + St(hr));
    l->Release();
    return hr;
  }
  // The A line carries the property id, so a later reader can check that the name still maps to
  // the same number.
  HRESULT Named(const std::string& name) {
    const std::string seq = Seq();
    Out("T " + seq + " named " + name + " 0 -");
    ULONG id = 0;
    HRESULT hr = book_.NamedId(name, MAPI_CREATE, &id);
    if (SUCCEEDED(hr) && id == 0) hr = MAPI_E_CALL_FAILED;  // MAPI_CREATE gave no id
    Out(SUCCEEDED(hr) ? "A " + seq + " " + std::to_string(id) : "F " + seq + " " + St(hr));
    return hr;
  }

  // Lists the known keys, with 0 meaning both types. The order is that of the map, sorted by key,
  // so the same seed picks the same entries.
  std::vector<std::string> Keys(int want_type) {
    std::vector<std::string> out;
    for (const auto& [k, t] : types_)
      if (want_type == 0 || static_cast<int>(t) == want_type) out.push_back(k);
    return out;
  }
  template <class V>
  const typename V::value_type& Pick(const V& v) {
    return v[rng_() % v.size()];
  }

  // Runs random operations on a book that hovers around a moderate size. Keys combine the cycle
  // and the step, such as k3.17, so runs with different cycles do not collide. Results of single
  // operations are ignored here because each has already written its own lines.
  void Mix(const std::string& cycle, long count, long flush_every) {
    for (long i = 0; count == 0 || i < count; ++i) {
      if (flush_every > 0 && i > 0 && i % flush_every == 0) Flush("flush", QARN_WAB_FLUSH_DEFER);
      const std::vector<std::string> all = Keys(0);
      const std::vector<std::string> users = Keys(MAPI_MAILUSER);
      const std::vector<std::string> lists = Keys(MAPI_DISTLIST);
      const std::string key = "k" + cycle + "." + std::to_string(i);
      const unsigned r = static_cast<unsigned>(rng_() % 100);
      // Below five entries every step creates, so the later branches always have something to
      // pick.
      if (all.size() < 5 || r < 25) {
        // At most three lists come from here while none are deleted: once three exist the test
        // stops before drawing, and before that about one new entry in four is a list.
        Create(key, (lists.size() < 3 && rng_() % 4 == 0) ? MAPI_DISTLIST : MAPI_MAILUSER);
      } else if (r < 55) {
        Modify(Pick(all));
      } else if (r < (all.size() > 40 ? 80u : 68u)) {
        Delete(Pick(all));
      } else if (r < 88 && !lists.empty() && !users.empty()) {
        MemberAdd(Pick(lists), Pick(users));
      } else if (r < 94 && !lists.empty() && !users.empty()) {
        MemberDel(Pick(lists), Pick(users));
      } else {
        Named("n" + cycle + "." + std::to_string(i));
      }
    }
  }

  // A library without the flush function is reported as MAPI_E_CALL_FAILED, which keeps the output
  // line in the same form as a real failure.
  void Flush(const std::string& what, ULONG flags) {
    LPQARNWABFLUSH flush = WabFlushEntry();
    Out("R " + what + " " + St(flush == nullptr ? MAPI_E_CALL_FAILED : flush(flags)));
  }

  void Concurrent(int id, long ms, const std::vector<std::string>& shared, bool pause);
  void IoErr(const std::string& op, int code, bool persistent);
  void Oom(const std::string& op, bool persistent);
  HRESULT TryChange(std::istringstream& in);

  std::mt19937_64 rng_;
  Book book_;
  std::string path_;
  // ids_ and types_ hold the same keys: they are filled together, and Delete and CloseBook empty
  // them together.
  std::map<std::string, std::vector<BYTE>> ids_;
  std::map<std::string, ULONG> types_;
  // Owns one reference per prepared entry. The member map below does the same under the name
  // "list/member".
  std::map<std::string, Held> held_;
  std::map<std::string, LPMAPIPROP> member_prep_;
  // Counts on across close and open, so a sequence number is not used twice within one process.
  uint64_t seq_ = 0;
};

// Until the time is up, each turn either creates an entry of its own or changes a shared one, with
// a contents table open throughout. Then it waits for the notifications of its own entries and
// writes one Z line with the totals. Several processes are meant to run this on one book at a
// time.
void Runner::Concurrent(int id, long ms, const std::vector<std::string>& shared, bool pause) {
  CountingSink* sink = new CountingSink;
  ULONG connection = 0;
  {
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    HRESULT hr = book_.ab()->GetPAB(&cb, &pab);
    if (SUCCEEDED(hr)) hr = book_.ab()->Advise(cb, pab, 0x7C, sink, &connection);
    book_.Free(pab);
    if (FAILED(hr)) Out("R advise " + St(hr));
  }
  // Gives each writer one property to change, leaving out the first content tag. With five tags,
  // ids 0 to 3 get tags 1 to 4 and id 4 gets tag 1 again, so writers with nearby ids change
  // different properties of a shared entry.
  const ULONG tag = kContentTags[1 + static_cast<size_t>(id) % (kContentTags.size() - 1)];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  long n = 0, busy = 0, changed = 0, other = 0;
  std::vector<std::string> own;
  while (std::chrono::steady_clock::now() < end) {
    ++n;
    // A contents table held open across the save, and read after it.
    LPMAPITABLE table = nullptr;
    book_.pab()->GetContentsTable(0, &table);
    HRESULT hr;
    // Without shared keys the generator is not consulted and every turn creates an entry.
    if (shared.empty() || rng_() % 2 == 0) {
      const std::string key = "p" + std::to_string(id) + "." + std::to_string(n);
      hr = Create(key, MAPI_MAILUSER);
      if (SUCCEEDED(hr)) own.push_back(key);
    } else {
      const std::string& key = Pick(shared);
      const std::string value = "p" + std::to_string(id) + "-" + std::to_string(n);
      IABContainer* obj = nullptr;
      hr = book_.OpenEntry(ids_[key], MAPI_MODIFY, &obj);
      if (SUCCEEDED(hr)) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszA = const_cast<LPSTR>(value.c_str());
        hr = obj->SetProps(1, &v, nullptr);
        if (SUCCEEDED(hr)) hr = obj->SaveChanges(0);
        obj->Release();
      }
      // Shared changes are reported with V instead of T and A. They name the writer and the value,
      // since another writer may change the same entry before anyone reads it.
      if (SUCCEEDED(hr)) Out("V " + key + " " + std::to_string(id) + " " + value);
    }
    // Busy and changed-object failures are counted apart because they can arise simply from other
    // writers at work; the rest goes into "other". All are printed, and none ends the loop.
    if (FAILED(hr)) {
      if (hr == MAPI_E_BUSY) ++busy;
      else if (hr == MAPI_E_OBJECT_CHANGED) ++changed;
      else ++other;
      Out("R failed " + St(hr));
    }
    if (table != nullptr) {
      ULONG count = 0;
      // An empty table is skipped, since the row count is the divisor for the random position.
      if (SUCCEEDED(table->GetRowCount(0, &count)) && count > 0) {
        table->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(rng_() % count), nullptr);
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(table->QueryRows(1, 0, &rows)) && rows != nullptr) {
          // Each row's properties are an allocation of their own and must be freed before the row
          // set that points to them.
          for (ULONG i = 0; i < rows->cRows; ++i) book_.Free(rows->aRow[i].lpProps);
          book_.Free(rows);
        }
      }
      table->Release();
    }
    // Sleeps 200 to 999 microseconds, so the writers drift against each other instead of running
    // in step.
    if (pause) std::this_thread::sleep_for(std::chrono::microseconds(200 + rng_() % 800));
  }
  // Every own save must reach this process's sink, once.
  size_t missing = 0, duplicated = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Both counts start again on each pass, because notifications may still be coming in. The wait
    // ends as soon as none is missing, or after 30 seconds with the last counts kept.
    missing = duplicated = 0;
    for (const auto& key : own) {
      const size_t c = sink->Count(Hex(ids_[key].data(), ids_[key].size()));
      if (c == 0) ++missing;
      if (c > 1) ++duplicated;
    }
    if (missing == 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Own entries were committed one after another: their notifications come in that order.
  size_t misordered = 0, last = 0;
  for (const auto& key : own) {
    const size_t at = sink->FirstSeen(Hex(ids_[key].data(), ids_[key].size()));
    if (at == SIZE_MAX) continue;
    // Compares each position with the one found just before it. Positions 5, 9, 7, 8 count as one
    // misordering: 7 is below 9, and 8 is then measured against 7.
    if (at < last) ++misordered;
    last = at;
  }
  // A sink that fell behind the log the book keeps is told "the book changed" once instead of
  // each change it missed (FORMAT.md, change log): its missing saves are covered by that.
  size_t behind = 0;
  {
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    if (SUCCEEDED(book_.ab()->GetPAB(&cb, &pab)) && pab != nullptr)
      behind = sink->Count(Hex(reinterpret_cast<const BYTE*>(pab), cb));
    book_.Free(pab);
  }
  // The subscription ends before the sink's counts are printed and its last local reference is
  // given up. It is skipped when Advise gave no connection.
  if (connection != 0) book_.ab()->Unadvise(connection);
  Out("Z saves=" + std::to_string(n) + " own=" + std::to_string(own.size()) +
      " behind=" + std::to_string(behind) +
      " busy=" + std::to_string(busy) + " changed=" + std::to_string(changed) +
      " other=" + std::to_string(other) + " notified=" + std::to_string(sink->Total()) +
      " missing=" + std::to_string(missing) + " duplicated=" + std::to_string(duplicated) +
      " misordered=" + std::to_string(misordered));
  sink->Release();
}

// For k = 1, 2, ...: the k-th eligible I/O of one call fails (once, or from then on); the call
// must fail, what a second reader sees must be the old or the new state, and once the fault
// is cleared the same call on the same objects must work. Ends when the call no longer
// reaches the k-th I/O.
void Runner::IoErr(const std::string& op, int code, bool persistent) {
  for (uint64_t k = 1; k < 100000; ++k) {
    std::vector<std::string> users = Keys(MAPI_MAILUSER);
    if (users.empty()) {
      Out("E no entry to work on");
      return;
    }
    const std::string key = Pick(users);
    Held h;
    uint64_t old_hash = 0;
    {
      Snapshot s = Scan(book_, {});
      // The hash before the change is what later tells an untouched entry from a changed one.
      old_hash = s.entries[key].hash;
    }
    HRESULT prep = op == "save" ? Prep(key, &h) : S_OK;
    if (FAILED(prep)) {
      Out("E prep " + St(prep));
      return;
    }
    // Armed after Prep, so only the I/O of the save or delete itself is counted and not that of
    // opening and reading the entry.
    ArmFail(k, code, persistent);
    HRESULT hr;
    if (op == "save") {
      hr = Save(key, &h);
    } else {
      hr = Delete(key);
    }
    const bool fired = FaultFired();
    // Disarmed before the second book is opened, otherwise a persistent fault would hit the reader
    // as well and say nothing about the file.
    Disarm();
    std::string seen = "-";
    if (FAILED(hr)) {
      Book second;
      if (SUCCEEDED(second.Open(path_))) {
        Snapshot s = Scan(second, {});
        auto it = s.entries.find(key);
        // A missing entry is the finished state for a delete but a loss for a save. The old hash
        // is tested before the new one, so a change that happened to leave the hash equal is
        // reported as old.
        if (it == s.entries.end())
          seen = op == "delete" ? "new" : "gone";
        else if (it->second.hash == old_hash)
          seen = "old";
        else if (op == "save" && it->second.hash == h.hash)
          seen = "new";
        else
          seen = "other";
      } else {
        seen = "unreadable";
      }
    }
    // The fault is gone: the same call on the same objects must work now.
    HRESULT retry = S_OK;
    if (FAILED(hr)) {
      if (op == "save") {
        retry = Save(key, &h);
      } else if (seen == "old") {
        retry = Delete(key);
      }
    }
    if (h.obj) h.obj->Release();
    Out("R ioerr k=" + std::to_string(k) + " fired=" + (fired ? "1" : "0") + " hr=" + St(hr) +
        " seen=" + seen + " retry=" + St(retry));
    // The first k that is not reached ends the search. If a call performs 12 eligible I/Os, k = 1
    // to 12 fire, k = 13 does not, and points=12 is printed.
    if (!fired) {
      Out("R ioerr-done points=" + std::to_string(k - 1));
      return;
    }
    // Two entries are added when fewer than two are left, so the next round has one to delete and
    // does not stop for lack of work.
    if (op == "delete" && Keys(MAPI_MAILUSER).size() < 2) {
      // Keep something to delete.
      Create("r" + std::to_string(k), MAPI_MAILUSER);
      Create("s" + std::to_string(k), MAPI_MAILUSER);
    }
  }
}

// For n = 1, 2, ...: the n-th SQLite allocation fails (once, or from then on) during one call.
// A failure must be a failure status; a success must be real. Ends when the call no longer
// reaches the n-th allocation.
void Runner::Oom(const std::string& op, bool persistent) {
  long failures = 0, successes = 0;
  // Every allocation is tried up to 300, then steps grow to about two percent: 300, 306, 312. The
  // n in the final line may thus overshoot; a call with 303 allocations fires at 300 and ends with
  // n=306.
  for (long n = 1; n < 1000000; n += (n < 300 ? 1 : n / 50)) {
    HRESULT hr;
    bool fired;
    if (op == "open") {
      // The runner's own book is closed first, so that the countdown covers the opening of a book
      // with no other one open in the runner. OpenBook afterwards restores the book and its key
      // maps for the next round.
      CloseBook();
      ArmMemory(n, persistent);
      Book b;
      hr = b.Open(path_);
      fired = g_mem_fired;
      DisarmMemory();
      if (SUCCEEDED(hr)) {
        // Scanned with the countdown off, so a failure here means that Open reported success for a
        // book that cannot be used.
        Snapshot s = Scan(b, {});
        if (FAILED(s.hr)) Out("R oom-open-unusable n=" + std::to_string(n) + " " + St(s.hr));
      }
      b.Close();
      OpenBook(path_);
    } else {
      // A new entry saved under the countdown: afterwards it is there whole or not at all,
      // as the status says.
      const std::string key = "m" + std::to_string(n);
      LPMAPIPROP obj = nullptr;
      hr = book_.pab()->CreateEntry(0, nullptr, 0, &obj);
      if (FAILED(hr)) {
        Out("E create " + St(hr));
        return;
      }
      Content c = NewContent(rng_, key);
      SPropValue k{};
      k.ulPropTag = kKeyTag;
      k.Value.lpszA = const_cast<LPSTR>(key.c_str());
      obj->SetProps(1, &k, nullptr);
      WriteContent(obj, c, {});
      const std::string seq = Seq();
      Out("T " + seq + " create " + key + " " + HashHex(HashContent(c)) + " 6");
      // Armed only after the properties are set and the T line is out, so the count starts with
      // the save.
      ArmMemory(n, persistent);
      hr = obj->SaveChanges(KEEP_OPEN_READWRITE);
      fired = g_mem_fired;
      DisarmMemory();
      Out(SUCCEEDED(hr) ? "A " + seq : "F " + seq + " " + St(hr));
      if (SUCCEEDED(hr)) {
        std::vector<BYTE> eid;
        if (SUCCEEDED(EntryIdOf(obj, &eid))) {
          ids_[key] = eid;
          types_[key] = MAPI_MAILUSER;
        }
      }
      obj->Release();
    }
    ++(FAILED(hr) ? failures : successes);
    // A failure without a fired fault has some other cause and is reported by itself. The
    // opposite, a success although the fault fired, is allowed and simply counted.
    if (FAILED(hr) && !fired) Out("R oom-failed-without-fault n=" + std::to_string(n) + " " + St(hr));
    if (!fired) {
      Out("R oom-done n=" + std::to_string(n) + " failures=" + std::to_string(failures) +
          " successes=" + std::to_string(successes));
      return;
    }
  }
}

// Attempts one change and returns its status without T, A or F lines. The key maps are left alone
// too, so this suits books on which the change is expected to be refused.
HRESULT Runner::TryChange(std::istringstream& in) {
  std::string what, key;
  in >> what >> key;
  if (what == "create") {
    LPMAPIPROP obj = nullptr;
    HRESULT hr = book_.pab()->CreateEntry(0, nullptr, 0, &obj);
    if (FAILED(hr)) return hr;
    SPropValue v{};
    v.ulPropTag = kKeyTag;
    v.Value.lpszA = const_cast<LPSTR>(key.c_str());
    hr = obj->SetProps(1, &v, nullptr);
    if (SUCCEEDED(hr)) hr = obj->SaveChanges(0);
    obj->Release();
    return hr;
  }
  if (what == "modify" || what == "deleteprop") {
    IABContainer* obj = nullptr;
    auto it = ids_.find(key);
    if (it == ids_.end()) return MAPI_E_NOT_FOUND;
    HRESULT hr = book_.OpenEntry(it->second, MAPI_MODIFY, &obj);
    if (FAILED(hr)) return hr;
    if (what == "modify") {
      SPropValue v{};
      v.ulPropTag = PR_COMMENT_A;
      v.Value.lpszA = const_cast<LPSTR>("changed");
      hr = obj->SetProps(1, &v, nullptr);
    } else {
      // Removes a property instead of setting one, so that this kind of change is tried as well.
      SizedSPropTagArray<1> tags = {1, {PR_DISPLAY_NAME_A}};
      hr = obj->DeleteProps(tags.get(), nullptr);
    }
    if (SUCCEEDED(hr)) hr = obj->SaveChanges(0);
    obj->Release();
    return hr;
  }
  if (what == "delete") {
    auto it = ids_.find(key);
    if (it == ids_.end()) return MAPI_E_NOT_FOUND;
    std::vector<BYTE> eid = it->second;
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST list{1, &bin};
    return book_.pab()->DeleteEntries(&list, 0);
  }
  if (what == "named") {
    ULONG id = 0;
    return book_.NamedId(key, MAPI_CREATE, &id);
  }
  return MAPI_E_NO_SUPPORT;
}

// Runs one script line. Commands down to "check" work without a book; those after the test for an
// open book need one. Empty lines and lines starting with # are skipped, and a script error prints
// an E line without ending the run.
bool Runner::Line(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty() || cmd[0] == '#') return true;
  std::string a, b;
  if (cmd == "quit") return false;
  if (cmd == "open") {
    // Takes the rest of the line after the blanks, so a path may contain spaces.
    std::getline(in >> std::ws, a);
    Out("R open " + St(OpenBook(a)));
  } else if (cmd == "close") {
    CloseBook();
    Out("R close 00000000");
  } else if (cmd == "sync") {
    // Does no work of its own. Commands run one after another, so this line tells the reader that
    // everything before it has finished.
    Out("R sync 00000000");
  } else if (cmd == "nofile") {
    long free_fds = 0;
    in >> free_fds;
    Out("R nofile " + St(LimitDescriptors(free_fds)));
  } else if (cmd == "check") {
    std::getline(in >> std::ws, a);
    Out("R check " + Check(a));
  } else if (!book_.open()) {
    Out("E no book open for: " + line);
  } else if (cmd == "create") {
    in >> a >> b;
    Create(a, static_cast<ULONG>(std::strtoul(b.c_str(), nullptr, 10)));
  } else if (cmd == "modify") {
    in >> a;
    Modify(a);
  } else if (cmd == "delete") {
    in >> a;
    Delete(a);
  } else if (cmd == "prep") {
    in >> a;
    Held h;
    HRESULT hr = Prep(a, &h);
    if (SUCCEEDED(hr)) {
      // An earlier preparation for the same key is released only once the new one has succeeded;
      // after a failed prep the old one can still be saved.
      if (held_[a].obj) held_[a].obj->Release();
      held_[a] = h;
    }
    Out("R prep " + St(hr));
  } else if (cmd == "setp") {
    std::string tag_hex, value;
    in >> a >> tag_hex;
    std::getline(in >> std::ws, value);
    // Opens the entry afresh and replaces what was held for the key, so two setp lines for one
    // entry do not add up: the later one wins.
    Held h;
    auto it = ids_.find(a);
    HRESULT hr = it == ids_.end() ? MAPI_E_NOT_FOUND
                                  : book_.OpenEntry(it->second, MAPI_MODIFY, &h.obj);
    if (SUCCEEDED(hr)) {
      SPropValue v{};
      v.ulPropTag = static_cast<ULONG>(std::strtoul(tag_hex.c_str(), nullptr, 16));
      v.Value.lpszA = value.data();
      hr = h.obj->SetProps(1, &v, nullptr);
      if (held_[a].obj) held_[a].obj->Release();
      held_[a] = h;
    }
    Out("R setp " + St(hr));
  } else if (cmd == "save") {
    in >> a;
    auto it = held_.find(a);
    if (it == held_.end() || it->second.obj == nullptr)
      Out("E nothing prepared for " + a);
    else
      Save(a, &it->second);
  } else if (cmd == "release") {
    in >> a;
    // Handles both kinds of preparation. An entry is named by its key and a prepared member by the
    // joined form, for instance "release friends/bob" after "mprep friends bob".
    auto it = held_.find(a);
    if (it != held_.end() && it->second.obj) it->second.obj->Release();
    held_.erase(a);
    auto m = member_prep_.find(a);
    if (m != member_prep_.end() && m->second) m->second->Release();
    member_prep_.erase(a);
    Out("R release 00000000");
  } else if (cmd == "madd") {
    in >> a >> b;
    MemberAdd(a, b);
  } else if (cmd == "mprep") {
    in >> a >> b;
    LPMAPIPROP obj = nullptr;
    HRESULT hr = MemberPrep(a, b, &obj);
    if (SUCCEEDED(hr)) {
      auto& slot = member_prep_[a + "/" + b];
      if (slot) slot->Release();
      slot = obj;
    }
    Out("R mprep " + St(hr));
  } else if (cmd == "msave") {
    in >> a >> b;
    auto it = member_prep_.find(a + "/" + b);
    if (it == member_prep_.end())
      Out("E nothing prepared for " + a + "/" + b);
    else
      MemberSave(a, b, it->second);
  } else if (cmd == "mdel") {
    in >> a >> b;
    MemberDel(a, b);
  } else if (cmd == "named") {
    in >> a;
    Named(a);
  } else if (cmd == "mix") {
    long count = 0, flush_every = 0;
    in >> a >> count;
    // The third number is optional; when it is missing the read fails and no flushes are made
    // between operations.
    if (!(in >> flush_every)) flush_every = 0;
    Mix(a, count, flush_every);
  } else if (cmd == "defer") {
    Flush(cmd, QARN_WAB_FLUSH_DEFER);
  } else if (cmd == "flush") {
    Flush(cmd, QARN_WAB_FLUSH_DEFER);
  } else if (cmd == "durable") {
    Flush(cmd, 0);
  } else if (cmd == "concurrent") {
    int id = 0;
    long ms = 0;
    std::string mode;
    in >> id >> ms >> a >> mode;
    std::vector<std::string> shared;
    std::stringstream ss(a);
    for (std::string k; std::getline(ss, k, ',');)
      if (!k.empty() && ids_.count(k)) shared.push_back(k);
    Concurrent(id, ms, shared, mode != "nopause");
  } else if (cmd == "armkill") {
    uint64_t k = 0;
    in >> k;
    ArmKill(k);
    Out("R armkill 00000000");
  } else if (cmd == "armfail") {
    uint64_t k = 0;
    int code = 0, persistent = 0;
    in >> k >> code >> persistent;
    ArmFail(k, code, persistent != 0);
    Out("R armfail 00000000");
  } else if (cmd == "disarm") {
    Disarm();
    Out("R disarm 00000000");
  } else if (cmd == "iocount") {
    Out("R iocount " + std::to_string(IoPointsSinceArm()));
  } else if (cmd == "ioerr") {
    int code = 0, persistent = 0;
    in >> a >> code >> persistent;
    IoErr(a, code, persistent != 0);
  } else if (cmd == "oom") {
    int persistent = 0;
    in >> a >> persistent;
    Oom(a, persistent != 0);
  } else if (cmd == "try") {
    std::string rest;
    std::getline(in >> std::ws, rest);
    std::istringstream t(rest);
    Out("R try " + St(TryChange(t)));
  } else {
    Out("E unknown command: " + line);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seed> [--vfs=plain|journal|nosync] [--malloc] < script\n",
                 argv[0]);
    return 2;
  }
  // Base 0 accepts decimal and 0x-prefixed hex, so 16 and 0x10 give the same seed.
  const uint64_t seed = std::strtoull(argv[1], nullptr, 0);
  VfsMode mode = VfsMode::kPlain;
  bool countdown = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--vfs=journal") mode = VfsMode::kJournal;
    else if (arg == "--vfs=nosync") mode = VfsMode::kNoSync;
    else if (arg == "--malloc") countdown = true;
  }
  // Before any other use of SQLite: the allocator, then the file layer.
  if (countdown) {
    // The current allocator must be fetched before it is replaced, because the wrappers pass their
    // work on to it.
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_mem_base);
    static sqlite3_mem_methods m;
    m = g_mem_base;
    m.xMalloc = MemMalloc;
    m.xRealloc = MemRealloc;
    m.xFree = MemFree;
    m.xSize = MemSize;
    m.xRoundup = MemRoundup;
    m.xInit = MemInit;
    m.xShutdown = MemShutdown;
    // SQLite accepts this setting only before it is initialized, so it has to come before the VFS
    // is registered and before the library opens a book.
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &m) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite3_config(SQLITE_CONFIG_MALLOC) refused\n");
      return 2;
    }
  }
  if (!InstallVfsShim(mode)) {
    std::fprintf(stderr, "cannot register the fault-injecting VFS\n");
    return 2;
  }
  if (WabOpenEntry() == nullptr) return 2;
  {
    // The block ends the runner, and with it closes the book, before the descriptor limit is
    // raised. End of input has the same effect as quit.
    Runner runner(seed);
    for (std::string line; std::getline(std::cin, line);)
      if (!runner.Line(line)) break;
  }
  LiftDescriptorLimit();
  // The exit code shows only that the script was read to its end or to quit. Failed operations are
  // found in the output lines.
  return 0;
}
