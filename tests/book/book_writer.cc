// The second program of the notification tests: creates a contact in a book, changes it and
// deletes it, each step committed on its own, through the address-book library alone.
// Usage: book_writer <book> [rounds]. Prints one line per step; exit status 0 when all worked.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/harness/book_ops.h"

namespace {

// Gives back 1 so that main can report a step and leave with its exit status in one return
// statement; a usage mistake exits with 2 instead.
int Fail(const char* step, HRESULT hr) {
  std::fprintf(stderr, "book_writer: %s failed: 0x%08x\n", step, static_cast<unsigned>(hr));
  return 1;
}

// Changes only the open object: nothing reaches the book until the caller's SaveChanges. The
// const_cast is there because the property union holds a non-const pointer, though SetProps only
// reads the text.
HRESULT SetName(IMAPIProp* entry, const char* name) {
  SPropValue value{};
  value.ulPropTag = PR_DISPLAY_NAME_A;
  value.Value.lpszA = const_cast<char*>(name);
  return entry->SetProps(1, &value, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: book_writer <book> [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  qarn::harness::Book book;
  HRESULT hr = book.Open(argv[1]);
  if (hr != S_OK) return Fail("open", hr);

  for (int round = 0; round < rounds; ++round) {
    LPMAPIPROP created = nullptr;
    hr = book.pab()->CreateEntry(0, nullptr, 0, &created);
    if (hr != S_OK) return Fail("CreateEntry", hr);
    hr = SetName(created, "Grace Hopper");
    // KEEP_OPEN_READWRITE leaves the object usable after the commit, which the GetProps call below
    // depends on.
    if (hr == S_OK) hr = created->SaveChanges(KEEP_OPEN_READWRITE);
    if (hr != S_OK) {
      created->Release();
      return Fail("create", hr);
    }
    SizedSPropTagArray<1> id_tag = {1, {PR_ENTRYID}};
    ULONG count = 0;
    LPSPropValue id = nullptr;
    hr = created->GetProps(id_tag.get(), 0, &count, &id);
    created->Release();
    // MAPI can return a property whose tag has type PT_ERROR in place of the value; the tag check
    // makes sure that bin is the valid member of the union.
    if (hr != S_OK || count != 1 || id[0].ulPropTag != PR_ENTRYID) return Fail("PR_ENTRYID", hr);
    // The id is copied because its buffer is freed on the next line, while both the change and the
    // deletion still need it.
    std::vector<BYTE> eid(id[0].Value.bin.lpb, id[0].Value.bin.lpb + id[0].Value.bin.cb);
    book.Free(id);
    std::printf("created\n");
    // Flushed after each step, so that a reader on a pipe sees the line before the next change
    // starts.
    std::fflush(stdout);

    IABContainer* entry = nullptr;
    hr = book.OpenEntry(eid, MAPI_MODIFY, &entry);
    if (hr != S_OK) return Fail("OpenEntry", hr);
    hr = SetName(entry, "Grace Brewster Hopper");
    if (hr == S_OK) hr = entry->SaveChanges(0);
    entry->Release();
    if (hr != S_OK) return Fail("modify", hr);
    std::printf("modified\n");
    std::fflush(stdout);

    // bin borrows the bytes of eid and list borrows bin, so both must stay alive until
    // DeleteEntries returns.
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST list{1, &bin};
    hr = book.pab()->DeleteEntries(&list, 0);
    if (hr != S_OK) return Fail("DeleteEntries", hr);
    std::printf("deleted\n");
    std::fflush(stdout);
  }
  return 0;
}
