#pragma once
// A fresh folder and book per test, and small helpers over the library's interfaces.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/host/mapi.h"
#if defined(_WIN32)
#include "tests/support/host/temp_dir.h"
#endif

#if !defined(_WIN32)
extern char** environ;
#endif

extern "C" QARNWAB_API HRESULT STDAPICALLTYPE WABOpen(LPADRBOOK* lppAdrBook,
                                                      LPWABOBJECT* lppWABObject,
                                                      LPWAB_PARAM lpWP, DWORD Reserved2);

namespace qarn::wab_test {

class TempDir {
 public:
  // in_memory: on tmpfs when there is one, for tests that make thousands of durable saves.
  explicit TempDir(bool in_memory = false) {
#if defined(_WIN32)
    (void)in_memory;
    path_ = qarn::test::MakeTempFolder("wabtest-");
    if (path_.empty()) ADD_FAILURE() << "no temporary folder";
#else
    const bool shm = in_memory && std::filesystem::is_directory("/dev/shm");
    std::string tmpl =
        ((shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
         "wabtest-XXXXXX")
            .string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

#if !defined(_WIN32)
// A wab_helper (the second process of the cross-process cases) started with our environment,
// where `env` ("NAME=value") replaces or adds settings; its standard output is `out`.
// A helper still running when it goes (a test that failed half-way) is killed and reaped.
struct Helper {
  pid_t pid = -1;
  int out = -1;
  Helper() = default;
  Helper(Helper&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::exchange(o.out, -1)) {}
  Helper& operator=(Helper&&) = delete;
  ~Helper() {
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};
inline Helper StartHelper(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), std::string(QARN_WAB_HELPER));
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars(env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const std::string& mine : env)
      replaced |= var.rfind(mine.substr(0, mine.find('=') + 1), 0) == 0;
    if (!replaced) vars.push_back(var);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {};
  }
  Helper h;
  h.pid = pid;
  h.out = out[0];
  return h;
}

// Reads a started helper's output until `line` (a whole line) has come; false when it ended first.
inline bool HelperSaid(const Helper& h, const std::string& line, std::string* seen) {
  char c;
  while (seen->find(line + "\n") == std::string::npos) {
    if (read(h.out, &c, 1) != 1) return false;
    seen->push_back(c);
  }
  return true;
}

// The rest of its standard output once it has exited, or "<failed>" when it failed.
inline std::string FinishHelper(Helper& h) {
  if (h.pid < 0) return "<failed>";
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(h.out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  int status = 0;
  const bool reaped = waitpid(h.pid, &status, 0) == h.pid;
  h.pid = -1;
  if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status)) return "<failed>";
  return text;
}

// Runs wab_helper to completion; its standard output, or "<failed>".
inline std::string RunHelper(std::vector<std::string> args) {
  Helper h = StartHelper(std::move(args));
  return FinishHelper(h);
}

#endif  // the helper process: Linux only

inline HRESULT Open(const std::string& path, IAddrBook** book, IWABObject** wab) {
  WAB_PARAM wp{};
  wp.cbSize = sizeof(wp);
  wp.szFileName = const_cast<char*>(path.c_str());
  return WABOpen(book, wab, &wp, 0);
}

// An open book with its objects released at the end.
struct OpenBook {
  IAddrBook* book = nullptr;
  IWABObject* wab = nullptr;
  HRESULT hr = E_FAIL;
  explicit OpenBook(const std::string& path) { hr = Open(path, &book, &wab); }
  ~OpenBook() { Close(); }
  void Close() {
    if (book) book->Release();
    if (wab) wab->Release();
    book = nullptr;
    wab = nullptr;
  }
  std::string PabId() const {
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    EXPECT_EQ(book->GetPAB(&cb, &id), S_OK);
    std::string s(reinterpret_cast<char*>(id), cb);
    wab->FreeBuffer(id);
    return s;
  }
  IABContainer* OpenId(const std::string& id, ULONG flags = MAPI_MODIFY, HRESULT* status = nullptr,
                       ULONG* type = nullptr) const {
    ULONG t = 0;
    IUnknown* unk = nullptr;
    HRESULT hr = book->OpenEntry(ULONG(id.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                                 nullptr, flags, &t, &unk);
    if (status) *status = hr;
    if (type) *type = t;
    return static_cast<IABContainer*>(unk);
  }
  IABContainer* Pab(ULONG flags = MAPI_MODIFY) const { return OpenId(PabId(), flags); }
};

inline SPropValue Str(ULONG tag, const char* s) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<char*>(s);
  return v;
}
inline SPropValue Long(ULONG tag, LONG l) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = l;
  return v;
}

// Reads one string property ("" with *found false when missing).
inline std::string GetString(IMAPIProp* obj, IWABObject* wab, ULONG tag, bool* found = nullptr) {
  SizedSPropTagArray<1> tags{1, {tag}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  const HRESULT hr = obj->GetProps(tags.get(), 0, &n, &v);
  std::string out;
  bool ok = SUCCEEDED(hr) && n == 1 && PROP_TYPE(v[0].ulPropTag) == PT_STRING8;
  if (ok) out = v[0].Value.lpszA;
  if (found) *found = ok;
  wab->FreeBuffer(v);
  return out;
}

inline std::string EntryIdOf(IMAPIProp* obj, IWABObject* wab) {
  SizedSPropTagArray<1> tags{1, {PR_ENTRYID}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  std::string out;
  if (obj->GetProps(tags.get(), 0, &n, &v) == S_OK && n == 1 && v[0].ulPropTag == PR_ENTRYID)
    out.assign(reinterpret_cast<char*>(v[0].Value.bin.lpb), v[0].Value.bin.cb);
  wab->FreeBuffer(v);
  return out;
}

// Creates a saved entry in the book and returns its identifier.
inline std::string MakeEntry(const OpenBook& ob, const char* name, ULONG type = MAPI_MAILUSER,
                             std::vector<SPropValue> extra = {}) {
  IABContainer* pab = ob.Pab();
  IMAPIProp* e = nullptr;
  EXPECT_EQ(pab->CreateEntry(0, nullptr, CREATE_REPLACE, &e), S_OK);
  std::vector<SPropValue> v = {Str(PR_DISPLAY_NAME_A, name)};
  if (type == MAPI_DISTLIST) v.push_back(Long(PR_OBJECT_TYPE, MAPI_DISTLIST));
  v.insert(v.end(), extra.begin(), extra.end());
  EXPECT_EQ(e->SetProps(ULONG(v.size()), v.data(), nullptr), S_OK);
  EXPECT_EQ(e->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  std::string id = EntryIdOf(e, ob.wab);
  e->Release();
  pab->Release();
  return id;
}

inline void FreeRows(IWABObject* wab, SRowSet* rows) {
  if (!rows) return;
  for (ULONG i = 0; i < rows->cRows; ++i) wab->FreeBuffer(rows->aRow[i].lpProps);
  wab->FreeBuffer(rows);
}

// Keeps only the rows of one object type in a table.
inline void RestrictToType(IMAPITable* t, LONG type) {
  SPropValue v = Long(PR_OBJECT_TYPE, type);
  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty = {RELOP_EQ, PR_OBJECT_TYPE, &v};
  EXPECT_EQ(t->Restrict(&r, 0), S_OK);
}

// The entry identifiers of a container's table, in order (restricted to a type when given).
inline std::vector<std::string> TableIds(IABContainer* c, IWABObject* wab, LONG type = -1) {
  std::vector<std::string> ids;
  IMAPITable* t = nullptr;
  if (c->GetContentsTable(0, &t) != S_OK) return {"<no table>"};
  SizedSPropTagArray<2> cols{2, {PR_ENTRYID, PR_OBJECT_TYPE}};
  EXPECT_EQ(t->SetColumns(cols.get(), 0), S_OK);
  if (type >= 0) RestrictToType(t, type);
  for (;;) {
    SRowSet* rows = nullptr;
    EXPECT_EQ(t->QueryRows(10, 0, &rows), S_OK);
    if (!rows || rows->cRows == 0) {
      FreeRows(wab, rows);
      break;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const SPropValue& v = rows->aRow[i].lpProps[0];
      ids.emplace_back(reinterpret_cast<char*>(v.Value.bin.lpb), v.Value.bin.cb);
    }
    FreeRows(wab, rows);
  }
  t->Release();
  return ids;
}

}  // namespace qarn::wab_test
