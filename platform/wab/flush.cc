// QarnWabFlush (flush.h): the deferred commits of this process made durable, and the mode of
// later ones.

#include "platform/wab/flush.h"

#include <memory>
#include <new>
#include <vector>

#include "platform/wab/book.h"

extern "C" QARNWAB_API HRESULT QarnWabFlush(ULONG ulFlags) {
  using namespace qarn::wab;
  if (ulFlags & ~QARN_WAB_FLUSH_DEFER) return MAPI_E_UNKNOWN_FLAGS;
  try {
    // The mode first: a commit that starts after this call follows it, one in progress is
    // flushed below once it has committed (the flush waits for the book).
    const bool defer = (ulFlags & QARN_WAB_FLUSH_DEFER) != 0;
    if (!defer) Book::DeferFlushes(false);
    HRESULT result = S_OK;
    for (const std::shared_ptr<Book>& book : Book::InUse()) {
      const HRESULT hr = book->Flush();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    if (defer) Book::DeferFlushes(true);
    return result;
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return MAPI_E_CALL_FAILED;
  }
}
