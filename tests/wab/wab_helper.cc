// A second process for the library's tests: opens a book and changes it.
//   wab_helper BOOK create NAME     prints the new entry's identifier in hex
//   wab_helper BOOK rename HEXID NAME
//   wab_helper BOOK fill N          N more entries, each with a 3,000-byte comment
//   wab_helper BOOK dfill N flush|release
//                                   fill with flushes deferred, then a flush or the release of
//                                   the book; prints "done" and lives on for 60 s
//   wab_helper BOOK watch N         registers for the whole book, prints "ready", then waits
//                                   (up to 60 s) for N notifications and prints one line for
//                                   each, in order: the event in hex, a space, the id in hex
// Exit status 0 on success; the failing status in hex on stderr otherwise.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wab/flush.h"
#include "src/host/mapi.h"
#include "tests/support/host/owned_sink.h"

extern "C" QARNWAB_API HRESULT STDAPICALLTYPE WABOpen(LPADRBOOK*, LPWABOBJECT*, LPWAB_PARAM,
                                                      DWORD);
extern "C" HRESULT QarnWabFlush(ULONG ulFlags);

namespace {

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s: 0x%08x\n", what, unsigned(hr));
  return 1;
}

std::string FromHex(const char* s) {
  std::string out;
  for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
    unsigned v = 0;
    std::sscanf(s + i, "%2x", &v);
    out.push_back(char(v));
  }
  return out;
}

// The personal address book, opened for changes.
HRESULT OpenPab(IAddrBook* book, IWABObject* wab, IABContainer** pab) {
  ULONG cb = 0;
  LPENTRYID pab_id = nullptr;
  book->GetPAB(&cb, &pab_id);
  IUnknown* unk = nullptr;
  const HRESULT hr = book->OpenEntry(cb, pab_id, nullptr, MAPI_MODIFY, nullptr, &unk);
  wab->FreeBuffer(pab_id);
  *pab = static_cast<IABContainer*>(unk);
  return hr;
}

// Collects what the book's thread hands over; lives on main's stack.
class Collector final : public qarn::test::OwnedSink {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  ULONG STDMETHODCALLTYPE OnNotify(ULONG n, LPNOTIFICATION notes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ULONG i = 0; i < n; ++i) {
      const OBJECT_NOTIFICATION& o = notes[i].info.obj;
      char line[16];
      std::snprintf(line, sizeof line, "%x ", unsigned(notes[i].ulEventType));
      std::string text = line;
      for (ULONG b = 0; b < o.cbEntryID; ++b) {
        std::snprintf(line, sizeof line, "%02x", reinterpret_cast<const BYTE*>(o.lpEntryID)[b]);
        text += line;
      }
      lines_.push_back(text);
    }
    cv_.notify_all();
    return 0;
  }
  // The first n lines, or fewer when they did not come in time.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// N more entries, each with a 3,000-byte comment, each its own commit.
int Fill(IAddrBook* book, IWABObject* wab, int n) {
  IABContainer* pab = nullptr;
  HRESULT hr = OpenPab(book, wab, &pab);
  if (FAILED(hr)) return Fail("OpenEntry", hr);
  std::string comment(3000, 'c');
  int rc = 0;
  for (int i = 0; i < n && rc == 0; ++i) {
    IMAPIProp* e = nullptr;
    hr = pab->CreateEntry(0, nullptr, 0, &e);
    if (FAILED(hr)) {
      rc = Fail("CreateEntry", hr);
      break;
    }
    const std::string name = "fill " + std::to_string(i);
    SPropValue v[2]{};
    v[0].ulPropTag = PR_DISPLAY_NAME_A;
    v[0].Value.lpszA = const_cast<char*>(name.c_str());
    v[1].ulPropTag = PR_COMMENT_A;
    v[1].Value.lpszA = comment.data();
    e->SetProps(2, v, nullptr);
    hr = e->SaveChanges(0);
    if (FAILED(hr)) rc = Fail("SaveChanges", hr);
    e->Release();
  }
  pab->Release();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  WAB_PARAM wp{};
  wp.cbSize = sizeof(wp);
  wp.szFileName = argv[1];
  IAddrBook* book = nullptr;
  IWABObject* wab = nullptr;
  HRESULT hr = WABOpen(&book, &wab, &wp, 0);
  if (FAILED(hr)) return Fail("WABOpen", hr);
  const std::string op = argv[2];
  int rc = 0;
  if (op == "create") {
    IABContainer* pab = nullptr;
    hr = OpenPab(book, wab, &pab);
    if (FAILED(hr)) return Fail("OpenEntry", hr);
    IMAPIProp* e = nullptr;
    hr = pab->CreateEntry(0, nullptr, 0, &e);
    if (FAILED(hr)) return Fail("CreateEntry", hr);
    SPropValue v{};
    v.ulPropTag = PR_DISPLAY_NAME_A;
    v.Value.lpszA = argv[3];
    e->SetProps(1, &v, nullptr);
    hr = e->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) rc = Fail("SaveChanges", hr);
    SizedSPropTagArray<1> tags{1, {PR_ENTRYID}};
    ULONG n = 0;
    LPSPropValue got = nullptr;
    if (rc == 0 && e->GetProps(tags.get(), 0, &n, &got) == S_OK) {
      for (ULONG i = 0; i < got[0].Value.bin.cb; ++i) std::printf("%02x", got[0].Value.bin.lpb[i]);
      std::printf("\n");
    }
    wab->FreeBuffer(got);
    e->Release();
    pab->Release();
  } else if (op == "fill") {
    rc = Fill(book, wab, std::atoi(argv[3]));
  } else if (op == "dfill" && argc >= 5) {
    // Commits in a burst with flushes deferred, whose wake-ups the deferral saves; then the
    // flush or the last release gives them. It then stays alive, the book open or not.
    const std::string then = argv[4];
    hr = QarnWabFlush(QARN_WAB_FLUSH_DEFER);
    if (FAILED(hr)) return Fail("QarnWabFlush", hr);
    rc = Fill(book, wab, std::atoi(argv[3]));
    if (rc == 0 && then == "flush") {
      hr = QarnWabFlush(0);
      if (FAILED(hr)) rc = Fail("QarnWabFlush", hr);
    } else if (rc == 0 && then == "release") {
      book->Release();
      wab->Release();
      book = nullptr;
      wab = nullptr;
    } else if (rc == 0) {
      rc = 2;
    }
    if (rc == 0) {
      std::printf("done\n");
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
  } else if (op == "watch") {
    ULONG cb = 0;
    LPENTRYID pab_id = nullptr;
    book->GetPAB(&cb, &pab_id);
    Collector sink;
    ULONG connection = 0;
    hr = book->Advise(cb, pab_id, fnevObjectCreated | fnevObjectDeleted | fnevObjectModified,
                      &sink, &connection);
    wab->FreeBuffer(pab_id);
    if (FAILED(hr)) return Fail("Advise", hr);
    std::printf("ready\n");
    std::fflush(stdout);
    const size_t n = size_t(std::atoi(argv[3]));
    const std::vector<std::string> lines = sink.Wait(n);
    book->Unadvise(connection);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    if (lines.size() < n) rc = Fail("watch: notifications that never came", HRESULT(n - lines.size()));
  } else if (op == "rename" && argc >= 5) {
    const std::string id = FromHex(argv[3]);
    IUnknown* unk = nullptr;
    hr = book->OpenEntry(ULONG(id.size()), (LPENTRYID)id.data(), nullptr, MAPI_MODIFY, nullptr,
                         &unk);
    if (FAILED(hr)) return Fail("OpenEntry", hr);
    auto* e = static_cast<IMailUser*>(unk);
    SPropValue v{};
    v.ulPropTag = PR_DISPLAY_NAME_A;
    v.Value.lpszA = argv[4];
    e->SetProps(1, &v, nullptr);
    hr = e->SaveChanges(0);
    if (FAILED(hr)) rc = Fail("SaveChanges", hr);
    e->Release();
  } else {
    rc = 2;
  }
  if (book != nullptr) book->Release();
  if (wab != nullptr) wab->Release();
  return rc;
}
