// OpenBook, CreateBook and CloseBook: the library located through the registry, the calls made
// into it in order, what each failure releases, and the file-name check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/driver/advise_sink.h"
#include "src/driver/folder_access.h"
#include "tests/book/wabopen_probe.h"
#include "tests/support/harness/book_ops.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"
#include "tests/support/proxy/wab_proxy.h"

namespace {

using Peer = DriverTestPeer;
using qarn::test::ProxyCall;
using qarn::test::RegistrySettings;
using qarn::test::TestHost;
using qarn::test::WabProxy;

// Starts from the default settings and changes the library path alone, so whatever a case built on
// it shows comes from that path.
RegistrySettings WithLibrary(const char* path) {
  RegistrySettings s = qarn::test::DefaultSettings();
  s.wab_dll_path = path;
  return s;
}

// "Interface.Method" of each call, without the sink's own traffic (the library's notification
// thread counts references on it at its own pace).
std::vector<std::string> Calls(const std::vector<ProxyCall>& log) {
  std::vector<std::string> out;
  for (const ProxyCall& c : log) {
    if (c.iface == "IMAPIAdviseSink") continue;
    out.push_back(c.iface + "." + c.method);
  }
  return out;
}

std::string Show(const std::vector<ProxyCall>& log) {
  std::ostringstream out;
  for (const ProxyCall& c : log) {
    // The status is cast to unsigned so that a failure prints as its bit pattern, such as
    // 0x80004005, and the stream goes back to decimal so that hex does not leak into the next
    // entry.
    out << "  " << c.object << " " << c.iface << "." << c.method << " " << c.args << " -> 0x"
        << std::hex << static_cast<uint32_t>(c.status) << std::dec << "\n";
  }
  return out.str();
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, so two reads can be compared exactly. A file
  // that cannot be opened reads as an empty string, which fails a comparison with known contents.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st{};
  // Any failure of stat counts as absent, not only a missing file.
  return ::stat(path.c_str(), &st) == 0;
}

// The personal address book's number of entries, through the driver's open book.
ULONG EntryCount(COutlkExprPbFile& driver) {
  // The result is ~0u whenever a step fails, so a failure cannot pass for an empty book's 0. The
  // checks are EXPECT because ASSERT needs a void function. With the proxy loaded these calls
  // enter its log too, so a caller that compares logs clears it afterwards.
  qarnoe::ComRef<IABContainer> root;
  EXPECT_EQ(qarnoe::OpenRoot(Peer::addr_book(driver), Peer::wab_object(driver), 0, root), S_OK);
  if (!root) return ~0u;
  qarnoe::ComRef<IMAPITable> table;
  EXPECT_EQ(root->GetContentsTable(0, table.put()), S_OK);
  ULONG count = ~0u;
  if (table) {
    EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
  }
  return count;
}

// A book with one contact, written through the library alone.
void MakeBookWithOneContact(const std::string& path) {
  qarn::harness::Book book;
  // A failed ASSERT leaves only this helper, not the calling test; the caller then notices through
  // its own entry count.
  ASSERT_EQ(book.Open(path), S_OK);
  LPMAPIPROP entry = nullptr;
  ASSERT_EQ(book.pab()->CreateEntry(0, nullptr, 0, &entry), S_OK);
  SPropValue name{};
  name.ulPropTag = PR_DISPLAY_NAME_A;
  name.Value.lpszA = const_cast<char*>("Ada Lovelace");
  EXPECT_EQ(entry->SetProps(1, &name, nullptr), S_OK);
  // The name set above reaches the book only with this save. The entry is then released while
  // `book` is still in scope.
  EXPECT_EQ(entry->SaveChanges(0), S_OK);
  entry->Release();
}

// The driver loads the recording proxy in place of the library; the test reads its log.
class ProxiedBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the registry settings must stand before the driver is made, since the
    // driver loads the library when it is constructed, and the proxy's handle can only report ok
    // once the driver has loaded it. Failures and log are cleared because the proxy stays in the
    // process and may carry them over from an earlier test.
    host_ = std::make_unique<TestHost>(WithLibrary(QARN_PROXY_PATH));
    driver_ = qarn::test::MakeStaticDriver();
    proxy_ = std::make_unique<WabProxy>(QARN_PROXY_PATH);
    ASSERT_TRUE(proxy_->ok()) << "the driver did not load the proxy";
    proxy_->ClearFailures();
    proxy_->ClearLog();
  }
  void TearDown() override {
    // The driver goes first, which closes a book still open; whatever the proxy counts after that
    // is something the driver failed to give back. The guard covers a SetUp that stopped before
    // the proxy was usable.
    driver_.reset();
    if (proxy_ && proxy_->ok()) {
      EXPECT_EQ(proxy_->LiveObjects(), 0) << Show(proxy_->Log());
      EXPECT_EQ(proxy_->OutstandingBuffers(), 0) << Show(proxy_->Log());
      proxy_->ClearFailures();
    }
  }

  // The closed state is all three pointers null together; a failed open must end in it just as
  // CloseBook does.
  void ExpectClosed() {
    EXPECT_EQ(Peer::addr_book(*driver_), nullptr);
    EXPECT_EQ(Peer::wab_object(*driver_), nullptr);
    EXPECT_EQ(Peer::advise_sink(*driver_), nullptr);
  }
  std::string Book(const char* name = "book.wab") { return host_->Book(name); }

  // Members are destroyed in reverse order, so the host, whose settings the driver was made under,
  // goes last.
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<COutlkExprPbFile> driver_;
  std::unique_ptr<WabProxy> proxy_;
};

TEST_F(ProxiedBookTest, FileNameCheckPassesOnlyTheBookExtension) {
  // Every name that passes reaches WABOpen unchanged; the proxy refuses to open it, so no file
  // is made anywhere, relative names included.
  proxy_->FailFrom("WABOpen", "WABOpen", MAPI_E_CALL_FAILED);
  const std::string dir = host_->dir().path();
  struct Case {
    std::string name;
    bool passes;
  };
  // The pairs mark the edges of the rule: the name must end in the four characters .wab in any
  // case. The bare ".wab" passes with nothing before the dot, while "wab" lacks the dot, and a
  // trailing space or backslash moves the extension away from the end.
  const Case cases[] = {
      {dir + "/a.wab", true},   {dir + "/a.WAB", true},   {dir + "/a.Wab", true},
      {"a.wab", true},          {"A.wAB", true},          {".wab", true},
      {".WAB", true},           {dir + "/a.wabx", false}, {dir + "/a.wab ", false},
      {dir + "/a.wa", false},   {"wab", false},           {"", false},
      {dir + "/wab", false},    {dir + "/a.bak", false},  {dir + "/a.wab\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    // Both calls take a writable char pointer, so they get a copy, and the comparison at the end
    // of the round shows that neither altered it.
    std::string name = c.name;
    for (int create = 0; create < 2; ++create) {
      SCOPED_TRACE(create ? "CreateBook" : "OpenBook");
      const LONG rc = create ? driver_->CreateBook(nullptr, name.data())
                             : driver_->OpenBook(nullptr, name.data());
      const std::vector<ProxyCall> log = proxy_->TakeLog();
      if (c.passes) {
        // PB_ERROR here comes from the refused WABOpen. It differs from PB_BAD_FILE_TYPE, so the
        // result alone tells which stage stopped the call.
        EXPECT_EQ(rc, PB_ERROR);
        ASSERT_EQ(Calls(log), std::vector<std::string>{"WABOpen.WABOpen"}) << Show(log);
        // The quotes are part of the text searched for, so a shortened or extended name would not
        // match.
        EXPECT_NE(log[0].args.find("file=\"" + c.name + "\""), std::string::npos)
            << log[0].args;
      } else {
        EXPECT_EQ(rc, PB_BAD_FILE_TYPE);
        EXPECT_TRUE(log.empty()) << "a refused name reached the address book:\n" << Show(log);
      }
      EXPECT_EQ(name, c.name) << "the name is passed on unchanged";
      ExpectClosed();
    }
  }
  // A null name gets the same answer as a wrong extension, and likewise makes no call into the
  // library.
  EXPECT_EQ(driver_->OpenBook(nullptr, nullptr), PB_BAD_FILE_TYPE);
  EXPECT_EQ(driver_->CreateBook(nullptr, nullptr), PB_BAD_FILE_TYPE);
  EXPECT_TRUE(proxy_->TakeLog().empty());
}

// CreateBook replaces an existing book, so the name check has to come before anything is removed;
// otherwise a mistyped extension would cost the user a file.
TEST_F(ProxiedBookTest, RefusedNameOnCreateBookLeavesTheExistingFile) {
  const std::string path = Book("notes.wabx");
  qarn::test::WriteTextFile(path, "not a book");
  EXPECT_EQ(driver_->CreateBook(nullptr, const_cast<char*>(path.c_str())), PB_BAD_FILE_TYPE);
  EXPECT_EQ(ReadFile(path), "not a book");
  EXPECT_TRUE(proxy_->TakeLog().empty());
}

TEST_F(ProxiedBookTest, OpenBookMakesTheCallsInOrderAndCloseBookUndoesThem) {
  std::string path = Book();
  const LONG opened = driver_->OpenBook(reinterpret_cast<HWND>(0x1234), path.data());
  std::vector<ProxyCall> log = proxy_->TakeLog();
  ASSERT_EQ(opened, PB_OK) << Show(log);
  // FreeBuffer gives back the identifier that GetPAB allocated. It comes after Advise, so the
  // buffer is still valid during the registration.
  EXPECT_EQ(Calls(log), (std::vector<std::string>{"WABOpen.WABOpen", "IAddrBook.GetPAB",
                                                  "IAddrBook.Advise", "IWABObject.FreeBuffer"}))
      << Show(log);
  const std::vector<ProxyCall> advise = WabProxy::Only(log, "IAddrBook", "Advise");
  ASSERT_EQ(advise.size(), 1u);
  // 0x7C is 0x04 + 0x08 + 0x10 + 0x20 + 0x40: created, deleted, modified, moved and copied, the
  // five event types the sink translates.
  EXPECT_NE(advise[0].args.find("mask=0x0000007C"), std::string::npos) << advise[0].args;
  // The number the library handed out must be the one the driver stored, because the Unadvise
  // below has to name the same registration.
  const std::string connection = "connection=" + std::to_string(Peer::advise_connection(*driver_));
  EXPECT_NE(advise[0].args.find(connection), std::string::npos) << advise[0].args;
  ASSERT_NE(Peer::addr_book(*driver_), nullptr);
  ASSERT_NE(Peer::wab_object(*driver_), nullptr);
  ASSERT_NE(Peer::advise_sink(*driver_), nullptr);
  EXPECT_EQ(EntryCount(*driver_), 0u) << "a missing file becomes a new, empty book";
  proxy_->ClearLog();

  // Hold a reference of our own: after CloseBook it must be the only one left, so the library
  // gave its reference back and CloseBook gave up exactly the driver's two.
  CAdviseSink* sink = Peer::advise_sink(*driver_);
  sink->AddRef();
  EXPECT_EQ(driver_->CloseBook(), PB_OK);
  log = proxy_->TakeLog();
  EXPECT_EQ(Calls(log), (std::vector<std::string>{"IAddrBook.Unadvise", "IAddrBook.Release",
                                                  "IWABObject.Release"}))
      << Show(log);
  const std::vector<ProxyCall> unadvise = WabProxy::Only(log, "IAddrBook", "Unadvise");
  ASSERT_EQ(unadvise.size(), 1u);
  EXPECT_EQ(unadvise[0].args, connection);
  ExpectClosed();
  // Zero proves that the reference taken above was the last one. A higher result would mean a
  // leaked reference.
  EXPECT_EQ(sink->Release(), 0u);

  // A second CloseBook finds nothing to do.
  EXPECT_EQ(driver_->CloseBook(), PB_OK);
  EXPECT_TRUE(proxy_->TakeLog().empty());
  ExpectClosed();
}

TEST_F(ProxiedBookTest, CloseBookWithoutABookCallsNothing) {
  EXPECT_EQ(driver_->CloseBook(), PB_OK);
  EXPECT_EQ(driver_->CloseBook(), PB_OK);
  EXPECT_TRUE(proxy_->TakeLog().empty());
  ExpectClosed();
}

// Each failure of OpenBook: the result, the calls that follow it and the state afterwards.
// TearDown checks that no object and no buffer of the library is left.
TEST_F(ProxiedBookTest, EachOpenStepFailingReleasesWhatWasObtained) {
  struct Case {
    const char* name;
    const char* iface;
    const char* method;
    HRESULT status;
    LONG result;
    std::vector<std::string> calls;
  };
  // Warnings are not treated alike. From WABOpen or Advise a warning fails the open, and the
  // objects already obtained are released; from GetPAB it is accepted and the open goes on.
  // FreeBuffer appears only where GetPAB delivered an identifier.
  const Case cases[] = {
      {"WABOpen fails", "WABOpen", "WABOpen", MAPI_E_CALL_FAILED, PB_ERROR,
       {"WABOpen.WABOpen"}},
      {"WABOpen answers a warning", "WABOpen", "WABOpen", MAPI_W_ERRORS_RETURNED, PB_ERROR,
       {"WABOpen.WABOpen", "IAddrBook.Release", "IWABObject.Release"}},
      {"GetPAB fails", "IAddrBook", "GetPAB", MAPI_E_NOT_ENOUGH_MEMORY, PB_ERROR,
       {"WABOpen.WABOpen", "IAddrBook.GetPAB", "IAddrBook.Release", "IWABObject.Release"}},
      {"GetPAB answers a warning", "IAddrBook", "GetPAB", MAPI_W_ERRORS_RETURNED, PB_OK,
       {"WABOpen.WABOpen", "IAddrBook.GetPAB", "IAddrBook.Advise", "IWABObject.FreeBuffer"}},
      {"Advise fails", "IAddrBook", "Advise", MAPI_E_NO_SUPPORT, PB_ERROR,
       {"WABOpen.WABOpen", "IAddrBook.GetPAB", "IAddrBook.Advise", "IWABObject.FreeBuffer",
        "IAddrBook.Unadvise", "IAddrBook.Release", "IWABObject.Release"}},
      {"Advise answers a warning", "IAddrBook", "Advise", MAPI_W_ERRORS_RETURNED, PB_ERROR,
       {"WABOpen.WABOpen", "IAddrBook.GetPAB", "IAddrBook.Advise", "IWABObject.FreeBuffer",
        "IAddrBook.Unadvise", "IAddrBook.Release", "IWABObject.Release"}},
  };
  std::string path = Book();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round drops the failure of the round before, so exactly one call is made to answer
    // differently.
    proxy_->ClearFailures();
    proxy_->FailCall(c.iface, c.method, c.status);
    EXPECT_EQ(driver_->OpenBook(nullptr, path.data()), c.result);
    const std::vector<ProxyCall> log = proxy_->TakeLog();
    EXPECT_EQ(Calls(log), c.calls) << Show(log);
    if (c.result != PB_OK) ExpectClosed();

    if (std::string(c.method) == "Advise") {
      // CloseBook unregistered with the number Advise gave, or 0 when it gave none: never a
      // number left from an earlier book.
      const auto advise = WabProxy::Only(log, "IAddrBook", "Advise");
      const auto unadvise = WabProxy::Only(log, "IAddrBook", "Unadvise");
      ASSERT_EQ(unadvise.size(), 1u);
      // When Advise gave no number, its logged arguments hold no connection and 0 is expected.
      // Both sides are cut at the first space, so "connection=7 more" and "connection=7" compare
      // equal.
      const size_t at = advise[0].args.find("connection=");
      const std::string given =
          at == std::string::npos ? "connection=0" : advise[0].args.substr(at);
      EXPECT_EQ(unadvise[0].args.substr(0, unadvise[0].args.find(' ')),
                given.substr(0, given.find(' ')));
    }
    // This matters for the GetPAB warning, the one case that leaves a book open. Counting inside
    // the loop ties a leak to the case that caused it instead of leaving it to TearDown.
    driver_->CloseBook();
    proxy_->ClearLog();
    EXPECT_EQ(proxy_->LiveObjects(), 0) << c.name;
    EXPECT_EQ(proxy_->OutstandingBuffers(), 0) << c.name;
  }
}

TEST_F(ProxiedBookTest, OpenBookOnAnOpenObjectClosesTheFirstBookOnlyOnceTheNamePasses) {
  std::string first = Book("first.wab");
  std::string second = Book("second.wab");
  ASSERT_EQ(driver_->OpenBook(nullptr, first.data()), PB_OK);
  // Kept to show that the refused name leaves the very same object in place, not a reopened one.
  IAddrBook* open_book = Peer::addr_book(*driver_);
  proxy_->ClearLog();

  std::string refused = Book("second.txt");
  EXPECT_EQ(driver_->OpenBook(nullptr, refused.data()), PB_BAD_FILE_TYPE);
  EXPECT_TRUE(proxy_->TakeLog().empty());
  EXPECT_EQ(Peer::addr_book(*driver_), open_book) << "a refused name leaves the book open";

  ASSERT_EQ(driver_->OpenBook(nullptr, second.data()), PB_OK);
  const std::vector<ProxyCall> log = proxy_->TakeLog();
  // The first book is closed completely before WABOpen is called for the second, so the driver
  // does not hold two books at once.
  EXPECT_EQ(Calls(log),
            (std::vector<std::string>{"IAddrBook.Unadvise", "IAddrBook.Release",
                                      "IWABObject.Release", "WABOpen.WABOpen",
                                      "IAddrBook.GetPAB", "IAddrBook.Advise",
                                      "IWABObject.FreeBuffer"}))
      << Show(log);
  EXPECT_EQ(proxy_->LiveObjects("IAddrBook"), 1);
  EXPECT_EQ(driver_->CloseBook(), PB_OK);
}

TEST_F(ProxiedBookTest, DestroyingTheObjectClosesABookLeftOpen) {
  std::string path = Book();
  ASSERT_EQ(driver_->OpenBook(nullptr, path.data()), PB_OK);
  proxy_->ClearLog();
  // The destructor must make the same three calls as CloseBook, in the same order: unregister
  // first, while the address book is still held, and then release.
  driver_.reset();
  const std::vector<ProxyCall> log = proxy_->TakeLog();
  EXPECT_EQ(Calls(log), (std::vector<std::string>{"IAddrBook.Unadvise", "IAddrBook.Release",
                                                  "IWABObject.Release"}))
      << Show(log);
}

TEST_F(ProxiedBookTest, CreateBookOnANewNameOpensANewEmptyBook) {
  std::string path = Book("new.wab");
  ASSERT_EQ(driver_->CreateBook(nullptr, path.data()), PB_OK);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(EntryCount(*driver_), 0u);
  // A created book is registered for change notices just as an opened one is.
  EXPECT_NE(Peer::advise_sink(*driver_), nullptr);
  EXPECT_EQ(driver_->CloseBook(), PB_OK);
}

TEST_F(ProxiedBookTest, CreateBookReplacesAnExistingBookByAnEmptyOne) {
  std::string path = Book("old.wab");
  MakeBookWithOneContact(path);
  // Opening the book first proves that it really holds one entry. Without that, the count of 0
  // after CreateBook could come from a file that was empty all along.
  ASSERT_EQ(driver_->OpenBook(nullptr, path.data()), PB_OK);
  ASSERT_EQ(EntryCount(*driver_), 1u);
  ASSERT_EQ(driver_->CloseBook(), PB_OK);
  proxy_->ClearLog();

  const LONG created = driver_->CreateBook(nullptr, path.data());
  ASSERT_EQ(created, PB_OK) << Show(proxy_->Log());
  EXPECT_EQ(EntryCount(*driver_), 0u);
  EXPECT_EQ(driver_->CloseBook(), PB_OK);
}

TEST_F(ProxiedBookTest, CreateBookOnAFileThatCannotBeRemovedLeavesIt) {
  std::string path = Book("held.wab");
  MakeBookWithOneContact(path);
  const std::string before = ReadFile(path);
  {
    // Another program holds the book open: the platform refuses to remove it.
    qarn::harness::Book other;
    ASSERT_EQ(other.Open(path), S_OK);
    proxy_->ClearLog();
    EXPECT_EQ(driver_->CreateBook(nullptr, path.data()), PB_ERROR);
    EXPECT_TRUE(proxy_->TakeLog().empty()) << "nothing is opened";
    // A failed removal stops CreateBook before WABOpen, so the driver ends up without a book and
    // the file keeps its contents.
    ExpectClosed();
  }
  EXPECT_EQ(ReadFile(path), before);
  // The same driver can still open the book after the refusal, and the contact is there, which
  // byte equality alone would not show for the library.
  ASSERT_EQ(driver_->OpenBook(nullptr, path.data()), PB_OK);
  EXPECT_EQ(EntryCount(*driver_), 1u);
  EXPECT_EQ(driver_->CloseBook(), PB_OK);
}

TEST_F(ProxiedBookTest, TheLibraryStaysLoadedUntilTheObjectIsDestroyed) {
  std::string path = Book();
  ASSERT_EQ(driver_->OpenBook(nullptr, path.data()), PB_OK);
  ASSERT_EQ(driver_->CloseBook(), PB_OK);
  EXPECT_NE(Peer::wab_library(*driver_), nullptr);
  ASSERT_EQ(driver_->OpenBook(nullptr, path.data()), PB_OK) << "the same object opens again";
  ASSERT_EQ(driver_->CloseBook(), PB_OK);
  EXPECT_NE(Peer::wab_library(*driver_), nullptr);
  // Looking the module up by path gives the handle the driver holds, so CloseBook neither unloaded
  // the library nor swapped it for another.
  EXPECT_EQ(GetModuleHandleA(QARN_PROXY_PATH), Peer::wab_library(*driver_));
}

// The proxy, which loads the real library and runs its threads, never leaves a process; the
// probe shows the unloading.
TEST(BookLibrary, TheDestructorUnloadsTheLibrary) {
  TestHost host(WithLibrary(QARN_TEST_WABOPEN_PROBE));
  // The probe must not be loaded yet, or the null handle expected at the end would prove nothing
  // about the driver.
  ASSERT_EQ(GetModuleHandleA(QARN_TEST_WABOPEN_PROBE), nullptr);
  auto driver = qarn::test::MakeStaticDriver();
  ASSERT_NE(Peer::wab_library(*driver), nullptr);
  std::string path = host.Book();
  EXPECT_EQ(driver->OpenBook(nullptr, path.data()), PB_ERROR);
  EXPECT_EQ(driver->CloseBook(), PB_OK);
  // Neither the failed open nor CloseBook unloads the library; only the reset that follows does.
  EXPECT_EQ(GetModuleHandleA(QARN_TEST_WABOPEN_PROBE), Peer::wab_library(*driver));
  driver.reset();
  EXPECT_EQ(GetModuleHandleA(QARN_TEST_WABOPEN_PROBE), nullptr);
}

// ---- Locating the library ----

struct LibraryCase {
  const char* name;
  RegistrySettings settings;
};

TEST(BookLibrary, WithoutAUsableLibraryEveryOpenFailsAndNothingIsTouched) {
  RegistrySettings none = qarn::test::DefaultSettings();
  none.wab_dll_path.reset();
  RegistrySettings expandable = WithLibrary(qarn::test::kWabLibraryPath);
  // The path itself names the real library, so it is the type of the registry value alone that
  // makes this case fail.
  expandable.wab_dll_path_expandable = true;
  const LibraryCase cases[] = {
      {"no registry value", none},
      {"an expandable-string value", expandable},
      {"a library without WABOpen", WithLibrary(QARN_TEST_NO_WABOPEN)},
      {"a path that does not exist", WithLibrary("/nonexistent/libwab32.so")},
      {"an empty path", WithLibrary("")},
  };
  for (const LibraryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own host, declared before the driver, so the driver is destroyed while its
    // settings still exist.
    TestHost host(c.settings);
    auto driver = qarn::test::MakeStaticDriver();
    std::string fresh = host.Book("fresh.wab");
    std::string existing = host.Book("existing.wab");
    qarn::test::WriteTextFile(existing, "the user's file");
    // The second round shows that a failed attempt leaves nothing behind that would let a later
    // one succeed or touch a file.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(driver->OpenBook(nullptr, fresh.data()), PB_ERROR);
      EXPECT_EQ(driver->CreateBook(nullptr, fresh.data()), PB_ERROR);
      // This name passes the check and the file exists, so only the missing library can stop the
      // removal. CreateBook has to find that out before it deletes anything.
      EXPECT_EQ(driver->CreateBook(nullptr, existing.data()), PB_ERROR);
    }
    EXPECT_FALSE(Exists(fresh));
    EXPECT_EQ(ReadFile(existing), "the user's file") << "kept when no book can be made";
    EXPECT_EQ(Peer::addr_book(*driver), nullptr);
    EXPECT_EQ(driver->CloseBook(), PB_OK);
  }
}

TEST(BookLibrary, TheWindowHandleNeverReachesTheLibrary) {
  TestHost host(WithLibrary(QARN_TEST_WABOPEN_PROBE));
  auto driver = qarn::test::MakeStaticDriver();
  ASSERT_NE(Peer::wab_library(*driver), nullptr);
  auto probe = reinterpret_cast<WabOpenProbeFn>(
      GetProcAddress(Peer::wab_library(*driver), WABOPEN_PROBE_ENTRY_NAME));
  ASSERT_NE(probe, nullptr);
  // The mixed-case extension passes the name check and must arrive in the library's block exactly
  // as written.
  std::string path = host.Book("Mixed.Wab");
  const HWND window = reinterpret_cast<HWND>(0x5150);
  for (int create = 0; create < 2; ++create) {
    SCOPED_TRACE(create ? "CreateBook" : "OpenBook");
    // The record is cleared before each call, so a count of 1 belongs to this round alone and
    // values from OpenBook cannot satisfy the checks for CreateBook.
    WabOpenProbeRecord* record = probe();
    *record = WabOpenProbeRecord{};
    record->hwnd = window;  // poisoned: the driver's block must carry null
    const LONG rc = create ? driver->CreateBook(window, path.data())
                           : driver->OpenBook(window, path.data());
    EXPECT_EQ(rc, PB_ERROR);  // the probe opens nothing
    EXPECT_EQ(record->calls, 1);
    // An ASSERT, because the fields compared below say nothing about the driver if no block was
    // passed.
    ASSERT_TRUE(record->had_block);
    EXPECT_EQ(record->hwnd, nullptr);
    EXPECT_EQ(record->cb_size, sizeof(WAB_PARAM));
    EXPECT_EQ(record->ul_flags, 0u);
    EXPECT_TRUE(IsEqualGUID(record->guid_ps_ext, GUID{}));
    EXPECT_STREQ(record->file_name, path.c_str());
    EXPECT_EQ(record->reserved, 0u);
  }
}

}  // namespace
