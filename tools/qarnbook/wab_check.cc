#include "tools/qarnbook/wab_check.h"

#include <cstdio>
#include <cstring>

#include "tools/qarnbook/cli.h"

namespace qarnbook {

namespace {

struct Walk {
  const std::function<bool(const DamagedEntry&)>* on_damage;
};

int OnDamage(const QARN_WAB_DAMAGE* damage, void* context) {
  try {
    const auto* walk = static_cast<const Walk*>(context);
    if (damage == nullptr || walk->on_damage == nullptr || !*walk->on_damage) return 1;
    DamagedEntry entry;
    entry.position = damage->ulPosition;
    entry.is_list = damage->ulObjType == MAPI_DISTLIST;
    if (damage->lpEntryID != nullptr && damage->cbEntryID <= sizeof entry.id.ab) {
      entry.id.cb = damage->cbEntryID;
      std::memcpy(entry.id.ab, damage->lpEntryID, damage->cbEntryID);
    }
    entry.status = damage->hrStatus;
    if (damage->lpszWhat != nullptr) entry.what = damage->lpszWhat;
    if (entry.what.empty()) entry.what = "it cannot be read";
    return (*walk->on_damage)(entry) ? 1 : 0;
  } catch (...) {
    return 0;  // nothing is thrown through the library
  }
}

std::string Text(const char* buffer, size_t size) { return std::string(buffer, strnlen(buffer, size)); }

}  // namespace

BookCheck CheckBook(const std::string& path, ULONG flags, const _PB_ENTRY_ID& folder,
                    const std::function<bool(const DamagedEntry&)>& on_damage) {
  BookCheck result;
  const std::string library = RegisteredWabLibrary();
  if (library.empty()) return result;
  // The same module the driver loads: one process-wide book table, one connection per book.
  const HMODULE module = LoadLibraryA(library.c_str());
  if (module == nullptr) return result;
  const auto check =
      reinterpret_cast<LPQARNWABCHECKBOOK>(GetProcAddress(module, QARN_WAB_CHECK_ENTRY_NAME));
  if (check != nullptr) {
    QARN_WAB_CHECK out{};
    out.cbSize = sizeof out;
    Walk walk{&on_damage};
    std::vector<BYTE> container(folder.ab, folder.ab + (folder.cb <= sizeof folder.ab ? folder.cb : 0));
    const HRESULT hr = check(path.c_str(), flags, static_cast<ULONG>(container.size()),
                             container.empty() ? nullptr : reinterpret_cast<LPENTRYID>(container.data()),
                             OnDamage, &walk, &out);
    if (hr == S_OK) {
      result.available = true;
      result.open_status = out.hrOpen;
      result.open_detail = Text(out.szOpenDetail, sizeof out.szOpenDetail);
      result.read_only = out.fReadOnly != FALSE;
      result.entries = out.ulEntries;
      result.damaged = out.ulDamaged;
      result.integrity_checked = out.fIntegrityChecked != FALSE;
      result.integrity_ok = out.fIntegrityOk != FALSE;
      result.integrity = Text(out.szIntegrity, sizeof out.szIntegrity);
    }
  }
  FreeLibrary(module);
  return result;
}

std::string StatusText(HRESULT status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace qarnbook
