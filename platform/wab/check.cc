// QarnWabCheckBook (check.h): the book opened as WABOpen would, for reading only, then every
// entry of a container read and decoded, then SQLite's integrity check of the file. And
// QarnWabGetTimes: an entry's stored times, every year included; QarnWabGetCodePage: the code
// page of its text.

#include "platform/wab/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/wab/book.h"
#include "platform/wab/text_convert.h"

namespace qarn::wab {
namespace {

// Text too long for the field is cut to size - 1 bytes and still terminated: a 512-byte field
// holds at most 511.
void CopyText(const std::string& text, char* out, size_t size) {
  std::snprintf(out, size, "%s", text.c_str());
}

// The container as OpenEntry and GetContentsTable would answer for it: its list row (0 for
// the book) or the status a host would meet.
HRESULT ContainerRow(Book& book, ULONG cb, LPENTRYID id, int64_t* list_row) {
  *list_row = 0;
  // Requires both a zero size and a null pointer; any other combination goes to ParseId for its
  // verdict.
  if (cb == 0 && id == nullptr) return S_OK;
  Kind kind;
  int64_t row;
  HRESULT hr = book.ParseId(cb, id, &kind, &row);
  if (FAILED(hr)) return hr;
  if (kind == Kind::kPab) return S_OK;
  if (kind == Kind::kMailUser) return MAPI_E_NO_SUPPORT;  // it has no contents
  std::shared_ptr<const Props> props;
  // The properties themselves are not used. Loading them proves that the list exists and can be
  // read before its row is handed out.
  hr = book.LoadEntry(row, kind, &props);
  if (hr == MAPI_E_NOT_FOUND) return MAPI_E_UNKNOWN_ENTRYID;
  if (FAILED(hr)) return hr;
  *list_row = row;
  return S_OK;
}

// Reads every entry of the container in table order; stops early when the callback says so.
HRESULT Walk(Book& book, int64_t list_row, bool code_page, QARN_WAB_DAMAGE_PROC on_damage,
             void* context, QARN_WAB_CHECK* check) {
  std::shared_ptr<Snapshot> snap;
  HRESULT hr = book.GetSnapshot(list_row, &snap);
  if (hr == MAPI_E_OBJECT_DELETED) return MAPI_E_UNKNOWN_ENTRYID;
  if (FAILED(hr)) return hr;
  std::vector<const SnapshotRow*> rows;
  // Has to stay in scope as long as `rows`, whose elements are bare pointers and own nothing.
  std::vector<std::shared_ptr<const void>> keep;
  hr = book.SnapshotRows(*snap, Snapshot::View::kAll, 0, SIZE_MAX, &rows, &keep);
  if (FAILED(hr)) return hr;
  ULONG mail_users = 0, lists = 0;
  for (const SnapshotRow* each : rows) {
    const SnapshotRow& row = *each;
    // Each object type has its own count. For a user, a list and another user in table order the
    // positions are 0, 0 and 1. The count advances before the skip of deleted entries, so later
    // positions still match the table.
    ULONG& position = row.kind == Kind::kDistList ? lists : mail_users;
    const ULONG at = position++;
    std::string what;
    HRESULT status = book.CheckEntry(row.row, row.kind, &what);
    // The text is examined only for an entry that passed CheckEntry, so damage is reported in
    // preference to a code page problem.
    if (SUCCEEDED(status) && code_page && ConvertsText(book.code_page())) {
      std::shared_ptr<const Props> props;
      status = book.LoadEntry(row.row, row.kind, &props);
      const Prop* unshowable =
          SUCCEEDED(status) ? FirstUnshowable(book.code_page(), *props) : nullptr;
      if (unshowable != nullptr) {
        status = MAPI_E_UNKNOWN_CPID;
        what = UnshowableText(book.code_page(), *unshowable);
      }
    }
    if (status == MAPI_E_NOT_FOUND) continue;  // deleted since the table was made
    ++check->ulEntries;
    if (SUCCEEDED(status)) continue;
    ++check->ulDamaged;
    // Without a callback the walk still goes through the whole container, so both counts are
    // complete.
    if (on_damage == nullptr) continue;
    uint8_t id[kEntryIdSize];
    book.WriteId(row.kind, row.row, id);
    QARN_WAB_DAMAGE damage{};
    damage.ulPosition = at;
    damage.ulObjType = ObjectTypeOf(row.kind);
    damage.cbEntryID = ULONG(sizeof id);
    damage.lpEntryID = reinterpret_cast<LPENTRYID>(id);
    damage.hrStatus = status;
    if (what.empty()) what = "it cannot be read";
    damage.lpszWhat = what.c_str();
    // Stopping early is not a failure: the entry just reported is already counted, and the caller
    // goes on to the integrity check if asked.
    if (on_damage(&damage, context) == 0) break;
  }
  return S_OK;
}

}  // namespace
}  // namespace qarn::wab

// Separates two results: the return value says whether the check could run, while hrOpen and the
// other fields say what it found. A book that does not open therefore still returns S_OK.
extern "C" QARNWAB_API HRESULT QarnWabCheckBook(LPCSTR lpszFileName, ULONG ulFlags,
                                                ULONG cbContainerID, LPENTRYID lpContainerID,
                                                QARN_WAB_DAMAGE_PROC lpfnDamage, void* lpContext,
                                                QARN_WAB_CHECK* lpCheck) {
  using namespace qarn::wab;
  if (lpszFileName == nullptr || lpCheck == nullptr || lpCheck->cbSize != sizeof(QARN_WAB_CHECK))
    return MAPI_E_INVALID_PARAMETER;
  if (ulFlags & ~(QARN_WAB_CHECK_ENTRIES | QARN_WAB_CHECK_INTEGRITY | QARN_WAB_CHECK_CODE_PAGE))
    return MAPI_E_UNKNOWN_FLAGS;
  // The caller's cbSize is kept across the memset, which clears results left from an earlier use
  // of the structure.
  const ULONG size = lpCheck->cbSize;
  std::memset(lpCheck, 0, sizeof *lpCheck);
  lpCheck->cbSize = size;
  // Exceptions are turned into statuses here, because they must not leave through the C interface.
  try {
    std::shared_ptr<Book> book;
    std::string why;
    lpCheck->hrOpen = Book::Open(lpszFileName, OpenMode::kCheck, &book, &why);
    if (FAILED(lpCheck->hrOpen)) {
      CopyText(why.empty() ? "the book cannot be opened" : why, lpCheck->szOpenDetail,
               sizeof lpCheck->szOpenDetail);
      return S_OK;
    }
    lpCheck->fReadOnly = book->opens_read_only() ? TRUE : FALSE;
    // The container identifier is looked at only with this flag, so QARN_WAB_CHECK_CODE_PAGE alone
    // has no effect.
    if (ulFlags & QARN_WAB_CHECK_ENTRIES) {
      int64_t list_row = 0;
      HRESULT hr = ContainerRow(*book, cbContainerID, lpContainerID, &list_row);
      const bool code_page = (ulFlags & QARN_WAB_CHECK_CODE_PAGE) != 0;
      if (SUCCEEDED(hr)) hr = Walk(*book, list_row, code_page, lpfnDamage, lpContext, lpCheck);
      // A container that cannot be walked ends the call, and a requested integrity check is then
      // not run.
      if (FAILED(hr)) return hr;
    }
    if (ulFlags & QARN_WAB_CHECK_INTEGRITY) {
      bool ok = false;
      std::string first;
      const HRESULT hr = book->CheckIntegrity(&ok, &first);
      // A check that could not run leaves fIntegrityChecked FALSE, which sets it apart from one
      // that ran and found a problem.
      if (FAILED(hr)) return hr;
      lpCheck->fIntegrityChecked = TRUE;
      lpCheck->fIntegrityOk = ok ? TRUE : FALSE;
      CopyText(first, lpCheck->szIntegrity, sizeof lpCheck->szIntegrity);
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return MAPI_E_CALL_FAILED;
  }
}

extern "C" QARNWAB_API HRESULT QarnWabGetTimes(LPCSTR lpszFileName, ULONG cbEntryID,
                                               LPENTRYID lpEntryID, ULONG cTags,
                                               const ULONG* lpulTags, FILETIME* lpftValues,
                                               BOOL* lpfFound) {
  using namespace qarn::wab;
  constexpr ULONG kMostTags = 64;
  if (lpftValues == nullptr || lpfFound == nullptr) return MAPI_E_INVALID_PARAMETER;
  // Cleared before the remaining arguments are tested, so that later failures leave zeros. This
  // needs both output pointers, hence the separate test above.
  std::memset(lpftValues, 0, sizeof(FILETIME) * cTags);
  std::memset(lpfFound, 0, sizeof(BOOL) * cTags);
  if (lpszFileName == nullptr || lpulTags == nullptr || cTags > kMostTags)
    return MAPI_E_INVALID_PARAMETER;
  try {
    std::shared_ptr<Book> book;
    HRESULT hr = Book::Open(lpszFileName, OpenMode::kCheck, &book, nullptr);
    if (FAILED(hr)) return hr;
    Kind kind;
    int64_t row;
    hr = book->ParseId(cbEntryID, lpEntryID, &kind, &row);
    if (SUCCEEDED(hr) && kind == Kind::kPab) hr = MAPI_E_UNKNOWN_ENTRYID;  // stores no times
    std::shared_ptr<const Props> props;
    // Each step runs only if the one before succeeded, so `kind` and `row` are not read after a
    // failed ParseId.
    if (SUCCEEDED(hr)) hr = book->LoadEntry(row, kind, &props);
    if (hr == MAPI_E_NOT_FOUND) return MAPI_E_UNKNOWN_ENTRYID;
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; i < cTags; ++i) {
      const ULONG type = PROP_TYPE(lpulTags[i]);
      // A tag of another type is passed over with its lpfFound left FALSE; it does not fail the
      // call.
      if (type != PT_SYSTIME && type != PT_UNSPECIFIED) continue;
      const Prop* p = FindProp(*props, PROP_ID(lpulTags[i]));
      // The stored type is tested as well, because the lookup by identifier may return a value
      // that is not a time.
      if (p == nullptr || PROP_TYPE(p->tag) != PT_SYSTIME) continue;
      // Splits the 64-bit value into halves: 0x0000000200000003 gives low 3 and high 2. The
      // unsigned cast keeps the shift from extending a sign.
      lpftValues[i].dwLowDateTime = DWORD(uint64_t(p->num));
      lpftValues[i].dwHighDateTime = DWORD(uint64_t(p->num) >> 32);
      lpfFound[i] = TRUE;
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return MAPI_E_CALL_FAILED;
  }
}

extern "C" QARNWAB_API HRESULT QarnWabGetCodePage(LPCSTR lpszFileName, ULONG* lpulCodePage) {
  using namespace qarn::wab;
  // Tested apart from the file name, so that with a null name the output can still be set to 0.
  if (lpulCodePage == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lpulCodePage = 0;
  if (lpszFileName == nullptr) return MAPI_E_INVALID_PARAMETER;
  try {
    std::shared_ptr<Book> book;
    const HRESULT hr = Book::Open(lpszFileName, OpenMode::kCheck, &book, nullptr);
    if (FAILED(hr)) return hr;
    *lpulCodePage = book->code_page();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return MAPI_E_CALL_FAILED;
  }
}
