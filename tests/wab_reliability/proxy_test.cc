// The recording proxy itself: what it logs, the failures it injects, and the references and
// buffers it counts.

#if !defined(_WIN32)
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "src/host/win32.h"
#include "tests/support/proxy/wab_proxy.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::rel {
namespace {

using qarn::test::ProxyCall;
using qarn::test::WabProxy;

// Loads the proxy library and opens a book through its WABOpen entry, while proxy_ plans failures
// and reads the log. Open() fills ab_, wab_ and pab_, which NewEntry() and RowCount() need, so a
// test calls it first. TearDown() then checks that no wrapper or buffer outlived the test.
class ProxyTest : public ::testing::Test {
 protected:
  // A fatal assertion here skips the test body, but gtest still runs TearDown(), which is why that
  // method tests proxy_ for null.
  void SetUp() override {
#if defined(_WIN32)
    HMODULE lib = LoadLibraryA(QARN_PROXY_PATH);
    ASSERT_NE(lib, nullptr) << "error " << GetLastError();
    lib_ = lib;
    open_ = ProcAddress<LPWABOPEN>(lib, WABOPEN_ENTRY_NAME);
#else
    lib_ = dlopen(QARN_PROXY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    open_ = reinterpret_cast<LPWABOPEN>(dlsym(lib_, WABOPEN_ENTRY_NAME));
#endif
    ASSERT_NE(open_, nullptr);
    proxy_ = std::make_unique<WabProxy>();
    ASSERT_TRUE(proxy_->ok());
    // The library stays loaded from one test to the next, so planned failures and log records are
    // dropped before this test adds its own.
    proxy_->ClearFailures();
    proxy_->ClearLog();
    book_ = dir_ / "proxy.wab";
  }
  void TearDown() override {
    // The fixture's own three references go first, or the leak counts below would include them.
    Close();
    if (proxy_) {
      proxy_->ClearFailures();
      EXPECT_EQ(proxy_->LiveObjects(), 0) << "the test leaked a proxied object";
      EXPECT_EQ(proxy_->OutstandingBuffers(), 0) << "the test leaked a buffer";
    }
    proxy_.reset();
    // The proxy stays loaded: the real library's threads may still run in it.
  }

  // Opens the book and then its PAB container with MAPI_MODIFY, returning the first failing
  // status. Pointers filled before a failure stay set, and Close() releases them.
  HRESULT Open() {
    WAB_PARAM wp{};
    wp.cbSize = sizeof wp;
    wp.szFileName = book_.data();
    HRESULT hr = open_(&ab_, &wab_, &wp, 0);
    if (FAILED(hr)) return hr;
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    hr = ab_->GetPAB(&cb, &eid);
    if (FAILED(hr)) return hr;
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    hr = ab_->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, &unk);
    // The id is copied out as hex before FreeBuffer() gives back the memory that eid points to.
    pab_id_ = harness::Hex(eid, cb);
    wab_->FreeBuffer(eid);
    pab_ = static_cast<IABContainer*>(unk);
    return hr;
  }
  // Releases the container, then the address book, then the WAB object, the order the
  // call-sequence test expects at the end of its log. The pointers become null, so the second call
  // from TearDown() does nothing.
  void Close() {
    if (pab_) pab_->Release();
    if (ab_) ab_->Release();
    if (wab_) wab_->Release();
    pab_ = nullptr;
    ab_ = nullptr;
    wab_ = nullptr;
  }
  // Creates an entry with no template, sets its display name and saves it. A failed SetProps()
  // skips the save, and the entry is released whether or not the save worked, so an injected
  // failure leaks no wrapper.
  HRESULT NewEntry(const char* name) {
    LPMAPIPROP obj = nullptr;
    HRESULT hr = pab_->CreateEntry(0, nullptr, 0, &obj);
    if (FAILED(hr)) return hr;
    SPropValue v{};
    v.ulPropTag = PR_DISPLAY_NAME_A;
    v.Value.lpszA = const_cast<LPSTR>(name);
    hr = obj->SetProps(1, &v, nullptr);
    if (SUCCEEDED(hr)) hr = obj->SaveChanges(0);
    obj->Release();
    return hr;
  }
  // A table that cannot be opened also gives 0, so a 0 from here does not prove the container is
  // empty.
  ULONG RowCount() {
    LPMAPITABLE t = nullptr;
    ULONG n = 0;
    if (SUCCEEDED(pab_->GetContentsTable(0, &t))) {
      t->GetRowCount(0, &n);
      t->Release();
    }
    return n;
  }
  // Lets hex ids be compared whatever case the log writes them in. The cast to unsigned char is
  // needed because toupper() is undefined for negative char values.
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  TempDir dir_;
  std::string book_;
  void* lib_ = nullptr;
  LPWABOPEN open_ = nullptr;
  std::unique_ptr<WabProxy> proxy_;
  IAddrBook* ab_ = nullptr;
  IWABObject* wab_ = nullptr;
  IABContainer* pab_ = nullptr;
  // The PAB's entry id in hex, set by Open(); tests look for it in the log and turn it back into
  // bytes for Advise().
  std::string pab_id_;
};

// Makes a fixed series of calls and compares the whole filtered log with a list, so a missing,
// extra or misplaced record fails the test. Selected arguments are checked afterwards.
TEST_F(ProxyTest, RecordsCallsInOrderWithTheirArguments) {
  ASSERT_EQ(Open(), S_OK);
  ASSERT_EQ(NewEntry("Ada"), S_OK);
  LPMAPITABLE table = nullptr;
  ASSERT_EQ(pab_->GetContentsTable(0, &table), S_OK);
  SPropValue type{};
  type.ulPropTag = PR_OBJECT_TYPE;
  type.Value.l = MAPI_MAILUSER;
  SRestriction prop{};
  prop.rt = RES_PROPERTY;
  // Wrapped in a one-child AND below so that the log has to write out a nested restriction.
  // PR_OBJECT_TYPE is tag 0x0FFE0003 and MAPI_MAILUSER is 6, which gives
  // PROP(EQ,0x0FFE0003,0x0FFE0003=6) inside AND(...).
  prop.res.resProperty = {RELOP_EQ, PR_OBJECT_TYPE, &type};
  SRestriction both{};
  both.rt = RES_AND;
  both.res.resAnd = {1, &prop};
  EXPECT_EQ(table->Restrict(&both, 0), S_OK);
  EXPECT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  LPSRowSet rows = nullptr;
  ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_EQ(proxy_->OutstandingBuffers(), 2) << "the row set and its row";
  // The property arrays are separate buffers reached through the row set, so they are freed before
  // it.
  for (ULONG i = 0; i < rows->cRows; ++i) wab_->FreeBuffer(rows->aRow[i].lpProps);
  wab_->FreeBuffer(rows);
  table->Release();
  // Closing before the log is taken puts the last three Release records into it.
  Close();

  const std::vector<ProxyCall> log = proxy_->TakeLog();
  std::vector<std::string> seq;
  // AddRef and QueryInterface are left out because the test makes no such call itself; the list
  // below holds just the calls made here and in the fixture.
  for (const auto& c : log)
    if (c.method != "AddRef" && c.method != "QueryInterface") seq.push_back(c.iface + "::" + c.method);
  // The new entry is logged as an IABContainer, so the first IABContainer::Release is the entry's
  // and the later one the PAB's. The first FreeBuffer frees the PAB id in Open(); the pair after
  // QueryRows frees the row's properties and the row set.
  const std::vector<std::string> expected = {
      "WABOpen::WABOpen",          "IAddrBook::GetPAB",         "IAddrBook::OpenEntry",
      "IWABObject::FreeBuffer",    "IABContainer::CreateEntry", "IABContainer::SetProps",
      "IABContainer::SaveChanges", "IABContainer::Release",     "IABContainer::GetContentsTable",
      "IMAPITable::Restrict",      "IMAPITable::SeekRow",       "IMAPITable::QueryRows",
      "IWABObject::FreeBuffer",    "IWABObject::FreeBuffer",    "IMAPITable::Release",
      "IABContainer::Release",     "IAddrBook::Release",        "IWABObject::Release"};
  EXPECT_EQ(seq, expected);
  // Returns the first matching record, so "FreeBuffer" below means the one for the PAB id. Without
  // a match the result is an empty ProxyCall, whose args fail the text checks.
  auto find = [&](const char* iface, const char* method) {
    for (const auto& c : log)
      if (c.iface == iface && c.method == method) return c;
    return ProxyCall{};
  };
  EXPECT_NE(find("WABOpen", "WABOpen").args.find("proxy.wab"), std::string::npos);
  EXPECT_NE(Upper(find("IAddrBook", "GetPAB").args).find(Upper(pab_id_)), std::string::npos);
  EXPECT_NE(Upper(find("IAddrBook", "OpenEntry").args).find("EID=" + Upper(pab_id_)),
            std::string::npos);
  // 0x1 is the MAPI_MODIFY that Open() passes.
  EXPECT_NE(find("IAddrBook", "OpenEntry").args.find("flags=0x1"), std::string::npos);
  EXPECT_NE(find("IABContainer", "CreateEntry").args.find("template=null"), std::string::npos);
  EXPECT_NE(find("IABContainer", "SetProps").args.find("n=1 tags=0x3001001E"), std::string::npos);
  EXPECT_EQ(find("IMAPITable", "Restrict").args,
            "res=AND(PROP(EQ,0x0FFE0003,0x0FFE0003=6)) flags=0x0");
  EXPECT_EQ(find("IMAPITable", "SeekRow").args, "bk=0 rows=0");
  EXPECT_EQ(find("IMAPITable", "QueryRows").args, "rows=1 flags=0x0 -> rows=1");
  EXPECT_EQ(find("IWABObject", "FreeBuffer").args, "buffer=root");
  EXPECT_EQ(find("IABContainer", "SaveChanges").status, S_OK);
}

TEST_F(ProxyTest, InjectsChosenStatuses) {
  ASSERT_EQ(Open(), S_OK);
  // Only the second save fails, and it never reaches the library.
  proxy_->FailCall("IABContainer", "SaveChanges", MAPI_E_DISK_ERROR, 2);
  EXPECT_EQ(NewEntry("one"), S_OK);
  EXPECT_EQ(NewEntry("two"), MAPI_E_DISK_ERROR);
  EXPECT_EQ(NewEntry("three"), S_OK);
  // "two" was created and given a name but never saved, so 3 entries less 1 leaves 2.
  EXPECT_EQ(RowCount(), 2u);
  // Every call from the second on.
  proxy_->ClearFailures();
  // The count starts when the failure is planned: RowCount() has already called GetContentsTable
  // once, yet the next call still succeeds and the one after it is the first to fail.
  proxy_->FailFrom("IABContainer", "GetContentsTable", MAPI_E_NOT_ENOUGH_MEMORY, 2);
  LPMAPITABLE t = nullptr;
  EXPECT_EQ(pab_->GetContentsTable(0, &t), S_OK);
  t->Release();
  for (int i = 0; i < 3; ++i) {
    // A non-null marker that is never dereferenced; finding null afterwards proves that the proxy
    // wrote to the parameter.
    t = reinterpret_cast<LPMAPITABLE>(1);
    EXPECT_EQ(pab_->GetContentsTable(0, &t), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(t, nullptr) << "out-parameter not cleared";
  }
  // Without this, the plan that fails from the second call on would also refuse the
  // GetContentsTable() below.
  proxy_->ClearFailures();
  // A warning is answered after the real call, its outputs kept.
  proxy_->FailCall("IMAPITable", "GetRowCount", MAPI_W_APPROX_COUNT);
  ASSERT_EQ(pab_->GetContentsTable(0, &t), S_OK);
  ULONG n = 0;
  EXPECT_EQ(t->GetRowCount(0, &n), MAPI_W_APPROX_COUNT);
  EXPECT_EQ(n, 2u);
  t->Release();
  const auto saves = WabProxy::Only(proxy_->Log(), "IABContainer", "SaveChanges");
  // The refused save is logged like the other two, and index 1 is the one for "two". 0x80040116 is
  // MAPI_E_DISK_ERROR.
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_NE(saves[1].args.find("injected=0x80040116"), std::string::npos);
  // WABOpen itself.
  Close();
  proxy_->FailCall("WABOpen", "WABOpen", MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Open(), MAPI_E_NOT_ENOUGH_MEMORY);
  // Close() had already nulled both pointers, so this shows that the refused WABOpen handed out no
  // object.
  EXPECT_EQ(ab_, nullptr);
  EXPECT_EQ(wab_, nullptr);
}

// The platform's methods the driver never calls reach the real library through every kind of
// wrapper and are recorded; an injected failure clears their outs.
TEST_F(ProxyTest, ForwardsAndRecordsTheMethodsNoCallerOfOursUses) {
  ASSERT_EQ(Open(), S_OK);
  LPMAPITABLE table = nullptr;
  ASSERT_EQ(pab_->GetContentsTable(0, &table), S_OK);
  LPMAPIPROP created = nullptr;
  ASSERT_EQ(pab_->CreateEntry(0, nullptr, 0, &created), S_OK);
  auto* entry = static_cast<IABContainer*>(created);  // a container wrapper here
  // The out-parameters start at 7 or at a fake pointer of 1, so a 0 or null after the call means
  // it was cleared and not merely left alone.
  ULONG result = 7;
  EXPECT_EQ(ab_->CompareEntryIDs(0, nullptr, 0, nullptr, 0, &result), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(result, 0u);
  LPSPropTagArray tags = reinterpret_cast<LPSPropTagArray>(1);
  EXPECT_EQ(pab_->GetPropList(0, &tags), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(tags, nullptr);
  EXPECT_EQ(table->SortTable(nullptr, 0), MAPI_E_NO_SUPPORT);
  LPMAPIERROR error = reinterpret_cast<LPMAPIERROR>(1);
  EXPECT_EQ(wab_->GetLastError(E_FAIL, 0, &error), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(entry->CopyEntries(nullptr, 0, nullptr, 0), MAPI_E_NO_SUPPORT);

  // The calls above all answered MAPI_E_NO_SUPPORT; a different status tells this injected failure
  // apart from them in the log.
  proxy_->FailCall("IMAPITable", "QueryColumns", MAPI_E_CALL_FAILED);
  tags = reinterpret_cast<LPSPropTagArray>(1);
  EXPECT_EQ(table->QueryColumns(0, &tags), MAPI_E_CALL_FAILED);
  EXPECT_EQ(tags, nullptr) << "out-parameter not cleared";
  created->Release();
  table->Release();

  const std::vector<ProxyCall> log = proxy_->TakeLog();
  std::vector<std::string> seen;
  // Filtering by the two statuses keeps the six calls under test and drops the set-up calls and
  // releases around them.
  for (const auto& c : log)
    if (c.status == MAPI_E_NO_SUPPORT || c.status == MAPI_E_CALL_FAILED)
      seen.push_back(c.iface + "::" + c.method);
  const std::vector<std::string> expected = {
      "IAddrBook::CompareEntryIDs", "IABContainer::GetPropList", "IMAPITable::SortTable",
      "IWABObject::GetLastError",   "IABContainer::CopyEntries", "IMAPITable::QueryColumns"};
  EXPECT_EQ(seen, expected);
  const auto failed = WabProxy::Only(log, "IMAPITable", "QueryColumns");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].args.find("injected=0x80004005"), std::string::npos) << failed[0].args;
}

TEST_F(ProxyTest, CountsLiveObjectsAndOutstandingBuffers) {
  ASSERT_EQ(Open(), S_OK);
  // The address book, the WAB object and the PAB container.
  EXPECT_EQ(proxy_->LiveObjects(), 3);
  EXPECT_EQ(proxy_->OutstandingBuffers(), 0);
  LPMAPITABLE t = nullptr;
  ASSERT_EQ(pab_->GetContentsTable(0, &t), S_OK);
  EXPECT_EQ(proxy_->LiveObjects("IMAPITable"), 1);
  // Objects are counted, not references: the extra AddRef/Release pair leaves the count at 1, and
  // the final Release takes it to 0.
  t->AddRef();
  t->Release();
  EXPECT_EQ(proxy_->LiveObjects("IMAPITable"), 1);
  t->Release();
  EXPECT_EQ(proxy_->LiveObjects("IMAPITable"), 0);
  // The library's own buffers count until freed.
  ULONG n = 0;
  LPSPropValue props = nullptr;
  // Any success code will do, since GetProps() may answer with a warning when some property could
  // not be returned.
  EXPECT_TRUE(SUCCEEDED(pab_->GetProps(nullptr, 0, &n, &props)));
  EXPECT_EQ(proxy_->OutstandingBuffers(), 1);
  wab_->FreeBuffer(props);
  // A buffer with a linked one is one root.
  void* root = nullptr;
  void* more = nullptr;
  ASSERT_EQ(wab_->AllocateBuffer(16, &root), S_OK);
  ASSERT_EQ(wab_->AllocateMore(32, root, &more), S_OK);
  EXPECT_EQ(proxy_->OutstandingBuffers(), 1);
  wab_->FreeBuffer(root);
  EXPECT_EQ(proxy_->OutstandingBuffers(), 0);
  // QueryInterface hands out the same wrapper with one more reference.
  LPVOID again = nullptr;
  ASSERT_EQ(pab_->QueryInterface(IID_IABContainer, &again), S_OK);
  EXPECT_EQ(again, static_cast<void*>(pab_));
  // Gives back the reference that QueryInterface added; otherwise Close() would leave the wrapper
  // alive and the last count would not be 0.
  static_cast<IABContainer*>(again)->Release();
  Close();
  EXPECT_EQ(proxy_->LiveObjects(), 0);
}

// Counts its references and the notifications it gets. It lives on the test's stack, so Release()
// deletes nothing and refs starts at 1 for the test itself. The counters are atomic because the
// library may notify from its own thread while the test polls.
class Sink final : public IMAPIAdviseSink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, LPVOID* ppv) override {
    *ppv = nullptr;
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG STDMETHODCALLTYPE OnNotify(ULONG cNotif, LPNOTIFICATION) override {
    // One call can carry several notifications: a batch of 3 adds 3.
    calls += cNotif;
    return 0;
  }
  std::atomic<ULONG> refs{1};
  std::atomic<ULONG> calls{0};
};

TEST_F(ProxyTest, RecordsNotificationsFromTheLibraryThread) {
  ASSERT_EQ(Open(), S_OK);
  Sink sink;
  // Open() has already freed the original id, so its bytes are rebuilt from the hex copy.
  std::vector<BYTE> pab = harness::Unhex(pab_id_);
  ULONG connection = 0;
  ASSERT_EQ(ab_->Advise(static_cast<ULONG>(pab.size()), reinterpret_cast<LPENTRYID>(pab.data()),
                        fnevObjectCreated | fnevObjectModified | fnevObjectDeleted, &sink,
                        &connection),
            S_OK);
  EXPECT_GT(sink.refs.load(), 1u) << "the registration holds the sink";
  ASSERT_EQ(NewEntry("noticed"), S_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Delivery happens on another thread after an unknown delay, so the test polls every 10 ms and
  // stops at the first notification or after 30 s.
  while (sink.calls == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(sink.calls.load(), 0u);
  // Has to come before sink goes out of scope, because the registration holds a pointer to it.
  EXPECT_EQ(ab_->Unadvise(connection), S_OK);
  EXPECT_EQ(sink.refs.load(), 1u) << "Unadvise gave the sink back";
  const auto notes = WabProxy::Only(proxy_->Log(), "IMAPIAdviseSink", "OnNotify");
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes[0].args.find("ev=0x"), std::string::npos);
  EXPECT_EQ(proxy_->LiveObjects("IMAPIAdviseSink"), 0);
}

// A registry that names the proxy: the module loader finds its entry, and the proxy reaches
// the real library behind it.
TEST(ProxyLoading, ThroughTheModuleLoader) {
  // Unlike the fixture, this uses LoadLibraryA and GetProcAddress on every platform, so the module
  // loader itself is exercised.
  HMODULE module = LoadLibraryA(QARN_PROXY_PATH);
  ASSERT_NE(module, nullptr);
  auto open = reinterpret_cast<LPWABOPEN>(GetProcAddress(module, WABOPEN_ENTRY_NAME));
  ASSERT_NE(open, nullptr);
  WabProxy proxy;
  ASSERT_TRUE(proxy.ok());
  TempDir dir;
  std::string book = dir / "loader.wab";
  WAB_PARAM wp{};
  wp.cbSize = sizeof wp;
  wp.szFileName = book.data();
  IAddrBook* ab = nullptr;
  IWABObject* wab = nullptr;
  ASSERT_EQ(open(&ab, &wab, &wp, 0), S_OK);
  ab->Release();
  wab->Release();
  // No container was opened here, so the two releases above are enough to bring the count to 0.
  EXPECT_EQ(proxy.LiveObjects(), 0);
  EXPECT_FALSE(WabProxy::Only(proxy.Log(), "WABOpen", "WABOpen").empty());
  // No FreeLibrary: the real library's threads may still run in the process.
}

}  // namespace
}  // namespace qarn::rel
