// The DLLs as the Windows loader and a Windows host meet them: the module entry, the string
// table the system's LoadStringA reads, the address book's stdcall entry found by its plain
// name, and the file identity and removal rules of the address-book library there.
#include <gtest/gtest.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "src/host/afx.h"
#include "src/host/engine.h"
#include "src/host/mapi.h"
#include "tests/support/host/owned_sink.h"
#include "tests/support/host/test_host.h"

namespace {

using qarn::test::kDriverLibraryPath;
using qarn::test::kWabLibraryPath;

// The module entry ran: without the platform's DllMain@12 the runtime's default entry is
// linked instead and the driver never becomes an extension module nor sets the resources.
TEST(WindowsModuleTest, ModuleEntryRunsAtLoadAndDetach) {
  AfxGetModuleState()->m_hCurrentResourceHandle = nullptr;
  HMODULE driver = LoadLibraryA(kDriverLibraryPath);
  ASSERT_NE(driver, nullptr) << "error " << GetLastError();
  ASSERT_NE(GetModuleHandleA("qarnres.dll"), nullptr);
  EXPECT_EQ(AfxGetModuleState()->m_hCurrentResourceHandle, GetModuleHandleA("qarnres.dll"))
      << "DLL_PROCESS_ATTACH made the resource library current";
  std::string root;
  EXPECT_TRUE(AfxLoadString(IDS_ROOT_FOLDER_NAME, root));
  EXPECT_FALSE(root.empty());
  EXPECT_TRUE(FreeLibrary(driver));
  EXPECT_EQ(GetModuleHandleA("qarnoe.dll"), nullptr);
  EXPECT_EQ(AfxGetModuleState()->m_hCurrentResourceHandle, nullptr)
      << "DLL_PROCESS_DETACH took back the handle it set";
}

// The system's LoadStringA reads the resource library's string table: every string of the
// table the Linux build answers from code is there, the same bytes in Windows-1252.
TEST(WindowsModuleTest, StringTableHoldsEveryStringOfTheResourceLibrary) {
  HMODULE res = LoadLibraryA("qarnres.dll");
  ASSERT_NE(res, nullptr);
  auto table = ProcAddress<QARN_STRING_RESOURCE>(res, QARN_STRING_RESOURCE_NAME);
  ASSERT_NE(table, nullptr);
  int strings = 0;
  for (UINT id = 33600; id < 33800; ++id) {
    const char* expected = table(id);
    char text[512] = "unchanged";
    const int length = LoadStringA(res, id, text, int(sizeof text));
    if (expected == nullptr) {
      EXPECT_EQ(length, 0) << "string " << id << " is no string of the table";
      continue;
    }
    ++strings;
    EXPECT_EQ(std::string(text, size_t(length > 0 ? length : 0)), expected) << "string " << id;
  }
  EXPECT_GT(strings, 0);
  FreeLibrary(res);
}

struct Book {
  IAddrBook* book = nullptr;
  IWABObject* wab = nullptr;
  HRESULT hr = E_FAIL;
  Book(LPWABOPEN open, const std::string& path) {
    WAB_PARAM wp{};
    wp.cbSize = sizeof wp;
    wp.szFileName = const_cast<char*>(path.c_str());
    hr = open(&book, &wab, &wp, 0);
  }
  ~Book() {
    if (book != nullptr) book->Release();
    if (wab != nullptr) wab->Release();
  }
  // The display names of the book's entries.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    if (book->GetPAB(&cb, &id) != S_OK) return {"<no PAB>"};
    ULONG type = 0;
    IUnknown* unk = nullptr;
    const HRESULT opened = book->OpenEntry(cb, id, nullptr, 0, &type, &unk);
    wab->FreeBuffer(id);
    if (opened != S_OK) return {"<PAB not opened>"};
    auto* pab = static_cast<IABContainer*>(unk);
    IMAPITable* table = nullptr;
    if (pab->GetContentsTable(0, &table) == S_OK) {
      SizedSPropTagArray<1> columns{1, {PR_DISPLAY_NAME_A}};
      table->SetColumns(columns.get(), 0);
      SRowSet* rows = nullptr;
      if (table->QueryRows(100, 0, &rows) == S_OK && rows != nullptr) {
        for (ULONG i = 0; i < rows->cRows; ++i) {
          const SPropValue& v = rows->aRow[i].lpProps[0];
          names.push_back(v.ulPropTag == PR_DISPLAY_NAME_A ? v.Value.lpszA : "<no name>");
          wab->FreeBuffer(rows->aRow[i].lpProps);
        }
        wab->FreeBuffer(rows);
      }
      table->Release();
    }
    pab->Release();
    return names;
  }
  HRESULT Unadvise(ULONG connection) const { return book->Unadvise(connection); }
  HRESULT Add(const char* name) const {
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    if (book->GetPAB(&cb, &id) != S_OK) return E_FAIL;
    ULONG type = 0;
    IUnknown* unk = nullptr;
    HRESULT hr = book->OpenEntry(cb, id, nullptr, MAPI_MODIFY, &type, &unk);
    wab->FreeBuffer(id);
    if (hr != S_OK) return hr;
    auto* pab = static_cast<IABContainer*>(unk);
    IMAPIProp* entry = nullptr;
    hr = pab->CreateEntry(0, nullptr, CREATE_REPLACE, &entry);
    if (hr == S_OK) {
      SPropValue v{};
      v.ulPropTag = PR_DISPLAY_NAME_A;
      v.Value.lpszA = const_cast<char*>(name);
      hr = entry->SetProps(1, &v, nullptr);
      if (hr == S_OK) hr = entry->SaveChanges(0);
      entry->Release();
    }
    pab->Release();
    return hr;
  }
};

class WindowsWabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wab_ = LoadLibraryA(kWabLibraryPath);
    ASSERT_NE(wab_, nullptr) << kWabLibraryPath << ": error " << GetLastError();
    open_ = ProcAddress<LPWABOPEN>(wab_, WABOPEN_ENTRY_NAME);
    ASSERT_NE(open_, nullptr) << "WABOpen is exported under its plain name";
  }
  void TearDown() override {
    if (wab_ != nullptr) FreeLibrary(wab_);
  }
  qarn::test::TempDir dir_;
  HMODULE wab_ = nullptr;
  LPWABOPEN open_ = nullptr;
};

// Two books open at once are two books: with st_ino 0 on Windows every book had the same key
// and the second open was handed the first book's connection.
TEST_F(WindowsWabTest, TwoBooksOpenAtOnceKeepTheirOwnEntries) {
  Book first(open_, dir_.File("first.wab"));
  Book second(open_, dir_.File("second.wab"));
  ASSERT_EQ(first.hr, S_OK);
  ASSERT_EQ(second.hr, S_OK);
  ASSERT_EQ(first.Add("Anne"), S_OK);
  ASSERT_EQ(second.Add("Bruno"), S_OK);
  EXPECT_EQ(first.Names(), std::vector<std::string>{"Anne"});
  EXPECT_EQ(second.Names(), std::vector<std::string>{"Bruno"});
}

// What a book holds survives its close and a new open through the stdcall entry; the same
// file opened twice shares one connection.
TEST_F(WindowsWabTest, ABookKeepsItsEntriesAcrossOpens) {
  const std::string path = dir_.File("book.wab");
  {
    Book book(open_, path);
    ASSERT_EQ(book.hr, S_OK);
    ASSERT_EQ(book.Add("Camille"), S_OK);
    Book again(open_, path);
    ASSERT_EQ(again.hr, S_OK);
    EXPECT_EQ(again.Names(), std::vector<std::string>{"Camille"});
  }
  Book reopened(open_, path);
  ASSERT_EQ(reopened.hr, S_OK);
  EXPECT_EQ(reopened.Names(), std::vector<std::string>{"Camille"});
}

// Removing an open book is refused as the system refuses it; once closed it goes.
TEST_F(WindowsWabTest, AnOpenBookCannotBeRemoved) {
  const std::string path = dir_.File("book.wab");
  auto remove = [&] {
    try {
      AfxRemoveFile(path.c_str());
    } catch (CFileException* e) {
      const LONG error = e->m_lOsError;
      e->Delete();
      return error;
    }
    return LONG(ERROR_SUCCESS);
  };
  {
    Book book(open_, path);
    ASSERT_EQ(book.hr, S_OK);
    EXPECT_EQ(remove(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(AfxFindFile(path.c_str()));
  }
  EXPECT_EQ(remove(), ERROR_SUCCESS);
  EXPECT_FALSE(AfxFindFile(path.c_str()));
  EXPECT_EQ(remove(), ERROR_FILE_NOT_FOUND);
}

// Counts the notifications the library's thread delivers; lives on the test's stack.
class CountingSink final : public qarn::test::OwnedSink {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  ULONG STDMETHODCALLTYPE OnNotify(ULONG cNotif, LPNOTIFICATION) override {
    notified_ += cNotif;
    return 0;
  }
  ULONG notified() const { return notified_; }

 private:
  std::atomic<ULONG> refs_{1};
  std::atomic<ULONG> notified_{0};
};

// Two programs on one book: what another process adds is in this one's table, and this one's
// registration hears of it (by the poll: Windows gives no wake-up across processes).
TEST_F(WindowsWabTest, AnotherProgramsEntryIsSeenAndNotified) {
  const std::string path = dir_.File("shared.wab");
  Book book(open_, path);
  ASSERT_EQ(book.hr, S_OK);
  ASSERT_EQ(book.Add("Anne"), S_OK);
  ULONG cb = 0;
  LPENTRYID pab = nullptr;
  ASSERT_EQ(book.book->GetPAB(&cb, &pab), S_OK);
  CountingSink sink;
  ULONG connection = 0;
  const HRESULT advised = book.book->Advise(cb, pab, fnevObjectCreated, &sink, &connection);
  book.wab->FreeBuffer(pab);
  ASSERT_EQ(advised, S_OK);

  const intptr_t status = _spawnl(_P_WAIT, QARN_WAB_HELPER, QARN_WAB_HELPER, path.c_str(),
                                  "create", "Bruno", nullptr);
  EXPECT_EQ(status, 0) << "the helper program's exit status";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sink.notified() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(sink.notified(), 0u) << "no notification of the other program's entry";
  EXPECT_EQ(book.Unadvise(connection), S_OK);
  std::vector<std::string> names = book.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Anne", "Bruno"}));
}

}  // namespace
