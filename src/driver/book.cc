// Book access: locating the address-book library, OpenBook, CreateBook, CloseBook.
#include "outlk_expr_pb_file.h"

#include <cstring>
#include <utility>

#include "../host/afx.h"
#include "../host/win32.h"
#include "advise_sink.h"
#include "holders.h"

namespace {

constexpr char kLibraryPathKey[] = "Software\\Microsoft\\WAB\\DLLPath";
constexpr ULONG kAdviseEventMask = fnevObjectCreated | fnevObjectDeleted | fnevObjectModified |
                                   fnevObjectMoved | fnevObjectCopied;
static_assert(kAdviseEventMask == 124);

// The name ends in ".WAB" in any letter case. Only the last four bytes are looked at, and
// only ASCII letters change case: no other Windows-1252 letter upper-cases to W, A or B.
bool HasBookExtension(const char* file_name) {
  if (file_name == nullptr) return false;
  const size_t size = std::strlen(file_name);
  if (size < 4) return false;
  const char* tail = file_name + size - 4;
  static constexpr char kExtension[] = ".WAB";
  for (int i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kExtension[i]) return false;
  }
  return true;
}

}  // namespace

void COutlkExprPbFile::LoadAddressBookLibrary() {
  if (wab_library_ != nullptr) return;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLibraryPathKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return;
  }
  // One byte more than announced, zero: a value that fills the announced size is still
  // terminated.
  char path[MAX_PATH] = {};
  DWORD type = REG_NONE;
  DWORD size = MAX_PATH - 1;
  const LONG rc =
      RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<LPBYTE>(path), &size);
  if (rc == ERROR_SUCCESS && type == REG_SZ) wab_library_ = LoadLibraryA(path);
  RegCloseKey(key);
}

LONG COutlkExprPbFile::OpenBook(HWND, char* file_name) {
  return qarnoe::AtEdge([&]() -> LONG {
    // The host's window never reaches the address book.
    WAB_PARAM block{};
    block.cbSize = sizeof(WAB_PARAM);
    block.hwnd = nullptr;
    block.szFileName = file_name;
    block.ulFlags = 0;

    if (!HasBookExtension(file_name)) return PB_BAD_FILE_TYPE;
    if (host_callbacks_ > 0) return PB_ERROR;  // a walk is using the open book
    if (wab_library_ == nullptr) return PB_ERROR;
    auto wab_open = ProcAddress<LPWABOPEN>(wab_library_, WABOPEN_ENTRY_NAME);
    if (wab_open == nullptr) return PB_ERROR;

    // A book still open on this object is closed only now, once the new name and the library
    // have passed: a refused request leaves everything as it was.
    if (addr_book_ != nullptr || wab_object_ != nullptr || advise_sink_ != nullptr) CloseBook();

    // A warning still hands out objects: the holders give them back, the book first.
    qarnoe::ComRef<IWABObject> wab;
    qarnoe::ComRef<IAddrBook> book;
    if (!qarnoe::Succeeded(wab_open(book.put(), wab.put(), &block, 0)) || !book || !wab) {
      return PB_ERROR;
    }
    addr_book_ = book.detach();
    wab_object_ = wab.detach();

    // From here the members hold the book: every failure closes it through CloseBook.
    ULONG cb_pab = 0;
    qarnoe::WabBuffer<ENTRYID> pab(wab_object_);
    if (!qarnoe::SucceededOrAnyWarning(addr_book_->GetPAB(&cb_pab, pab.put()))) {
      pab.reset();
      CloseBook();
      return PB_ERROR;
    }

    advise_sink_ = new CAdviseSink(2);
    // A failed Advise must not leave CloseBook a connection number of an earlier book.
    advise_connection_ = 0;
    const HRESULT advised =
        addr_book_->Advise(cb_pab, pab.get(), kAdviseEventMask, advise_sink_, &advise_connection_);
    pab.reset();
    if (!qarnoe::Succeeded(advised)) {
      CloseBook();
      return PB_ERROR;
    }
    return PB_OK;
  });
}

LONG COutlkExprPbFile::CreateBook(HWND hwnd, char* file_name) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!HasBookExtension(file_name)) return PB_BAD_FILE_TYPE;
    if (host_callbacks_ > 0) return PB_ERROR;  // a walk is using the open book
    // Without a library OpenBook must fail: keep the old file rather than remove it for
    // nothing.
    if (wab_library_ == nullptr || GetProcAddress(wab_library_, WABOPEN_ENTRY_NAME) == nullptr) {
      return PB_ERROR;
    }
    if (AfxFindFile(file_name)) {
      try {
        AfxRemoveFile(file_name);
      } catch (CException* e) {
        e->Delete();
        return PB_ERROR;
      }
    }
    return OpenBook(hwnd, file_name);
  });
}

LONG COutlkExprPbFile::CloseBook() {
  // From a host callback: the walk that called it still holds the book's objects.
  if (host_callbacks_ > 0) return PB_ERROR;
  {
    // Declared in reverse: the sink goes first, then the book, then the WAB object.
    const qarnoe::ComRef<IWABObject> wab(std::exchange(wab_object_, nullptr));
    const qarnoe::ComRef<IAddrBook> book(std::exchange(addr_book_, nullptr));
    const qarnoe::ComRef<CAdviseSink> sink(std::exchange(advise_sink_, nullptr));
    if (sink) {
      // Unadvise returns only when no delivery to the sink can still start; the address book
      // gives back its own reference then, and our two make the count reach 0.
      if (book) book->Unadvise(advise_connection_);
      sink->Release();  // the first of ours; the holder gives back the second
    }
  }
  ResetNamedProperties();
  return PB_OK;
}
