#pragma once
// A book written through the address-book library alone (never through the driver): the
// library loaded as the registry names it for the tests, the book opened with WABOpen, entries
// and memberships each made and saved as a program of the library makes them. Any failure
// stops the run.

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "src/host/mapi.h"
#include "src/host/win32.h"
#include "tests/support/host/test_host.h"

namespace qarn::bench {

inline void CheckHr(HRESULT hr, const char* what) {
  if (hr != S_OK) Die(std::string(what) + " failed: " + std::to_string(hr));
}

class LibraryBook {
 public:
  explicit LibraryBook(const std::string& path) {
    library_ = LoadLibraryA(qarn::test::kWabLibraryPath);
    if (library_ == nullptr) Die("cannot load the address-book library");
    auto wab_open = reinterpret_cast<LPWABOPEN>(GetProcAddress(library_, WABOPEN_ENTRY_NAME));
    if (wab_open == nullptr) Die("no WABOpen");
    WAB_PARAM param{};
    param.cbSize = sizeof(param);
    std::string name = path;
    param.szFileName = name.data();
    CheckHr(wab_open(&ab_, &wab_, &param, 0), "WABOpen");
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    CheckHr(ab_->GetPAB(&cb, &pab), "GetPAB");
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    CheckHr(ab_->OpenEntry(cb, pab, nullptr, MAPI_MODIFY, &type, &unknown), "OpenEntry(PAB)");
    wab_->FreeBuffer(pab);
    root_ = static_cast<IABContainer*>(unknown);
  }
  ~LibraryBook() {
    root_->Release();
    ab_->Release();
    wab_->Release();
    FreeLibrary(library_);
  }
  LibraryBook(const LibraryBook&) = delete;
  LibraryBook& operator=(const LibraryBook&) = delete;

  // A new entry of the book holding `values`, saved; its entry identifier.
  std::vector<BYTE> Create(std::vector<SPropValue> values) {
    LPMAPIPROP entry = nullptr;
    CheckHr(root_->CreateEntry(0, nullptr, 0, &entry), "CreateEntry");
    CheckHr(entry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr),
            "SetProps");
    CheckHr(entry->SaveChanges(KEEP_OPEN_READWRITE), "SaveChanges");
    SizedSPropTagArray<1> tags = {1, {PR_ENTRYID}};
    ULONG count = 0;
    LPSPropValue id = nullptr;
    CheckHr(entry->GetProps(tags.get(), 0, &count, &id), "GetProps(PR_ENTRYID)");
    std::vector<BYTE> bytes(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    wab_->FreeBuffer(id);
    entry->Release();
    return bytes;
  }

  // A list named `name`, of folder kind 3.
  std::vector<BYTE> AddList(const std::string& name) {
    SPropValue v[3]{};
    v[0].ulPropTag = PR_OBJECT_TYPE;
    v[0].Value.l = MAPI_DISTLIST;
    v[1].ulPropTag = PR_DISPLAY_NAME_A;
    v[1].Value.lpszA = const_cast<char*>(name.c_str());
    v[2].ulPropTag = PR_FOLDER_TYPE;
    v[2].Value.l = FOLDER_KIND3;
    return Create({v[0], v[1], v[2]});
  }

  // `member` (a contact or a list) added to `list`, saved.
  void AddMember(const std::vector<BYTE>& list, const std::vector<BYTE>& member) {
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    CheckHr(ab_->OpenEntry(static_cast<ULONG>(list.size()),
                           reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(list.data())), nullptr,
                           MAPI_MODIFY, &type, &unknown),
            "OpenEntry(list)");
    auto* dist_list = static_cast<IDistList*>(unknown);
    LPMAPIPROP entry = nullptr;
    CheckHr(dist_list->CreateEntry(static_cast<ULONG>(member.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(member.data())),
                                   0, &entry),
            "CreateEntry(member)");
    CheckHr(entry->SaveChanges(0), "SaveChanges(member)");
    entry->Release();
    dist_list->Release();
  }

 protected:
  HMODULE library_ = nullptr;
  IAddrBook* ab_ = nullptr;
  IWABObject* wab_ = nullptr;
  IABContainer* root_ = nullptr;
};

}  // namespace qarn::bench
