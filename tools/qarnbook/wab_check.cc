/*
 * Loads the registered address-book library at run time, looks up its extension functions by name
 * and turns their C results into C++ values. Each of the three book queries holds the library only
 * for its own call, and answers with an unset result when the library, the extension or an S_OK
 * status is lacking. During a check the library calls back into OnDamage, which reaches the
 * caller's function through the Walk passed as context.
 */
#include "tools/qarnbook/wab_check.h"

#include <cstdio>
#include <cstring>

#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/locations.h"

namespace qarnbook {

namespace {

struct Walk {
  const std::function<bool(const DamagedEntry&)>* on_damage;
};

// Answers 1 to go on and 0 to stop. With no function to call it answers 1, so the walk is not cut
// short.
int OnDamage(const QARN_WAB_DAMAGE* damage, void* context) {
  try {
    const auto* walk = static_cast<const Walk*>(context);
    if (damage == nullptr || walk->on_damage == nullptr || !*walk->on_damage) return 1;
    DamagedEntry entry;
    entry.position = damage->ulPosition;
    entry.is_list = damage->ulObjType == MAPI_DISTLIST;
    // An identifier too large for the fixed array is left at size 0, and the entry is still
    // reported with its position and status.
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

// The bounded length keeps the read inside the buffer even when the text fills it with no
// terminating zero.
std::string Text(const char* buffer, size_t size) { return std::string(buffer, strnlen(buffer, size)); }

// The registered library, loaded while the object lives: the same module the driver loads,
// so one process-wide book table, one connection per book.
class RegisteredLibrary {
 public:
  RegisteredLibrary() {
    const std::string library = RegisteredWabLibrary();
    if (!library.empty()) module_ = LoadLibraryA(library.c_str());
  }
  // Pointers from Find may dangle after this, so callers keep the object alive until their last
  // call through them.
  ~RegisteredLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  RegisteredLibrary(const RegisteredLibrary&) = delete;
  RegisteredLibrary& operator=(const RegisteredLibrary&) = delete;
  // The extension called `name`, or null.
  template <typename Proc>
  Proc Find(const char* name) const {
    return module_ == nullptr ? nullptr : reinterpret_cast<Proc>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_ = nullptr;
};

}  // namespace

BookCheck CheckBook(const std::string& path, ULONG flags, const _PB_ENTRY_ID& folder,
                    const std::function<bool(const DamagedEntry&)>& on_damage) {
  BookCheck result;
  const RegisteredLibrary library;
  const auto check = library.Find<LPQARNWABCHECKBOOK>(QARN_WAB_CHECK_ENTRY_NAME);
  if (check != nullptr) {
    QARN_WAB_CHECK out{};
    out.cbSize = sizeof out;
    Walk walk{&on_damage};
    // A size of 0 or one beyond the array both give an empty container, passed as null. The copy
    // also supplies the non-const pointer the call takes.
    std::vector<BYTE> container(folder.ab, folder.ab + (folder.cb <= sizeof folder.ab ? folder.cb : 0));
    const HRESULT hr = check(path.c_str(), flags, static_cast<ULONG>(container.size()),
                             container.empty() ? nullptr : reinterpret_cast<LPENTRYID>(container.data()),
                             OnDamage, &walk, &out);
    // S_OK here means the check ran, not that the book opened: that outcome is in open_status.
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
  return result;
}

bool StoredTimes(const std::string& path, const _PB_ENTRY_ID& id, const std::vector<ULONG>& tags,
                 std::vector<std::optional<FILETIME>>* times) {
  // Done before any early return, so even on false the caller finds one empty slot per tag.
  times->assign(tags.size(), std::nullopt);
  const RegisteredLibrary library;
  const auto get = library.Find<LPQARNWABGETTIMES>(QARN_WAB_GET_TIMES_ENTRY_NAME);
  if (get == nullptr || id.cb > sizeof id.ab || tags.empty()) return false;
  std::vector<BYTE> entry(id.ab, id.ab + id.cb);
  std::vector<FILETIME> values(tags.size());
  // BOOL is an integer type, so this vector has a plain array to hand over, which
  // std::vector<bool> lacks.
  std::vector<BOOL> found(tags.size());
  if (get(path.c_str(), static_cast<ULONG>(entry.size()), reinterpret_cast<LPENTRYID>(entry.data()),
          static_cast<ULONG>(tags.size()), tags.data(), values.data(), found.data()) != S_OK) {
    return false;
  }
  // With found = {1, 0, 1}, slots 0 and 2 get times and slot 1 stays empty.
  for (size_t i = 0; i < tags.size(); ++i) {
    if (found[i]) (*times)[i] = values[i];
  }
  return true;
}

std::optional<ULONG> StoredCodePage(const std::string& path) {
  const RegisteredLibrary library;
  const auto get = library.Find<LPQARNWABGETCODEPAGE>(QARN_WAB_GET_CODE_PAGE_ENTRY_NAME);
  ULONG code_page = 0;
  if (get == nullptr || get(path.c_str(), &code_page) != S_OK) return std::nullopt;
  return code_page;
}

std::string StatusText(HRESULT status) {
  // The text takes 10 characters and a terminator; a status of 5 gives "0x00000005".
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace qarnbook
