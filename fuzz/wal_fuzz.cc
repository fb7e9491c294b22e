// A book beside a leftover -wal mutated from genuine ones, as a program finds it after a crash,
// a restore from a backup or a copy over another book: QarnWabCheckBook, then WABOpen, then
// every entry and every list's members read through the objects the library hands out.
//
// Templates, made once per process through WABOpen alone: book A with contacts and nested
// lists, closed; reopened and changed a commit at a time, its file, -wal and -shm copied while
// it is open (what a crash leaves: committed frames not yet in the file); closed, reopened and
// changed again (a later moment of the same book); book B the same way. What the book showed
// after each commit is kept, by the number of commits in its -wal.
//
// Input: byte 0 picks a pairing of a book file and a -wal (its low 6 bits % kPairings; bit 7:
// with the -shm copied beside the -wal; bit 6: the book file as a checkpoint cut short left it,
// the next u32 picking which of the -wal's pages were copied in), then up to kMaxOps
// operations on the -wal: a byte (% 15) and the bytes it takes (zeros past the end). Frames are counted in the page size the
// -wal's header names (the template's when that is none); f and g are frame numbers.
//    0 the byte at u24 := b               1 frame f's page image: its byte u16 ^= b
//    2 cut at u24                         3 keep f whole frames (b >= 128: and b * 31 % a
//                                           frame's bytes more)
//    4 drop frame f                       5 a copy of frame f put before frame g
//    6 swap frames f and g                7 checksums chained again, the header's salts in
//                                           every frame (what makes edited frames valid)
//    8 salts := 8 bytes, then 7           9 frame f, then b: its page number (b odd: the
//                                           database size) := a byte, +1, -1, u32 (b >> 1 % 4)
//   10 b, g, f: frame g of template -wal b % 3 put before frame f
//   11 the header, by b % 4, then c: every frame re-cut to page size 512 << (c % 8), then 7 |
//      version += int8 c | the magic's byte order flipped | checkpoint number := c, u24
//   12 frame f, then b, n, d: the n-th stamp of book A (b even) or B in its page image, its
//      seq (b & 2: its base) += int8 d
//   13 frame f's page image := the book file's page the frame names (else page b)
//   14 the 4 bytes at u24 := u32
//
// Holds (else abort): no sanitizer report; every object and buffer released (the proxy
// counts them), every descriptor closed, no file left beside the book's own; the check changes
// neither the book, nor the -wal, nor a -shm that was there, and answers what WABOpen then
// answers; a refused open changes neither the book nor the -wal (nor the -shm, when the -wal
// is refused); an open book, closed, is folded in (its -wal gone) and shows the same entries
// when opened again. When the -wal's committed frames are the first k of a template's: beside
// its own book file the book opens with what it showed after k commits (so the unmutated
// leftover opens with its committed contents); beside another book or the same book at another
// moment it is refused (so another book's -wal is), unless k is 0 or the -wal's changes are
// all in the file already, when it opens with the file's own. The whole leftover beside its
// file cut short in a checkpoint opens with its committed contents.
// A -wal whose last commit made the book longer than the file and the -wal could was once
// applied and never folded in; fuzz/crashers/wal keeps the input that showed it.
// QARN_WAL_FUZZ_VERBOSE=1: each input's pairing, what is left of the template's commits, and
// what the check and WABOpen answered.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "tests/support/harness/book_ops.h"
#include "tests/support/harness/wal_file.h"
#include "tests/support/host/temp_dir.h"
#include "tests/support/proxy/wab_proxy.h"

namespace {

using qarn::harness::Book;

using qarn::harness::IsWalPageSize;
using qarn::harness::kWalFrameHeaderBytes;
using qarn::harness::kWalHeaderBytes;
using qarn::harness::kWalVersion;
using qarn::harness::PutWalBe32;
using qarn::harness::ReadWalCommitted;
using qarn::harness::WalBe32;
using qarn::harness::WalCommitted;

constexpr size_t kMaxOps = 48;
constexpr char kStampMix[] = "QWABSTMP";
constexpr size_t kStampKeyBytes = 8;
constexpr size_t kStampBytes = kStampKeyBytes + 16;  // the key, then seq and base, big-endian

uint64_t GetBe64(const std::string& s, size_t at) {
  return uint64_t(WalBe32(s, at)) << 32 | WalBe32(s, at + 4);
}
void PutBe64(std::string* s, size_t at, uint64_t v) {
  PutWalBe32(s, at, uint32_t(v >> 32));
  PutWalBe32(s, at + 4, uint32_t(v));
}

std::string Status(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "!%08X", unsigned(hr));
  return buf;
}

void AppendValue(const SPropValue& v, std::string* out) {
  char buf[48];
  std::snprintf(buf, sizeof buf, " %08X=", unsigned(v.ulPropTag));
  *out += buf;
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_I2: *out += std::to_string(v.Value.i); break;
    case PT_LONG: *out += std::to_string(v.Value.l); break;
    case PT_BOOLEAN: *out += std::to_string(v.Value.b); break;
    case PT_I8: *out += std::to_string(v.Value.li); break;
    case PT_SYSTIME:
      *out += std::to_string(v.Value.ft.dwHighDateTime) + ":" +
              std::to_string(v.Value.ft.dwLowDateTime);
      break;
    case PT_DOUBLE: *out += qarn::harness::Hex(&v.Value.dbl, sizeof v.Value.dbl); break;
    case PT_CLSID: *out += v.Value.lpguid ? qarn::harness::Hex(v.Value.lpguid, 16) : "null"; break;
    case PT_STRING8: *out += v.Value.lpszA ? v.Value.lpszA : "null"; break;
    case PT_BINARY: *out += qarn::harness::Hex(v.Value.bin.lpb, v.Value.bin.cb); break;
    case PT_ERROR: *out += Status(v.Value.err); break;
    default: *out += "?"; break;
  }
}

// Everything a reader finds in the book, as text: every entry in table order with all its
// values, then each list's members; a call that failed as "!status" in its place.
std::string Dump(const Book& book) {
  std::string out;
  std::vector<std::vector<BYTE>> ids;
  HRESULT hr = book.ListIds(book.pab(), &ids);
  if (FAILED(hr)) return "book contents " + Status(hr);
  std::vector<std::vector<BYTE>> lists;
  for (const auto& id : ids) {
    out += "\n" + qarn::harness::Hex(id.data(), id.size());
    IABContainer* entry = nullptr;
    hr = book.OpenEntry(id, 0, &entry);
    if (FAILED(hr)) {
      out += " open " + Status(hr);
      continue;
    }
    ULONG n = 0;
    LPSPropValue values = nullptr;
    hr = entry->GetProps(nullptr, 0, &n, &values);
    if (FAILED(hr)) out += " read " + Status(hr);
    for (ULONG i = 0; values != nullptr && i < n; ++i) {
      AppendValue(values[i], &out);
      if (values[i].ulPropTag == PR_OBJECT_TYPE && values[i].Value.ul == MAPI_DISTLIST)
        lists.push_back(id);
    }
    book.Free(values);
    entry->Release();
  }
  for (const auto& id : lists) {
    out += "\nmembers of " + qarn::harness::Hex(id.data(), id.size()) + ":";
    IABContainer* list = nullptr;
    hr = book.OpenEntry(id, 0, &list);
    if (FAILED(hr)) {
      out += Status(hr);
      continue;
    }
    std::vector<std::vector<BYTE>> members;
    hr = book.ListIds(list, &members);
    if (FAILED(hr)) out += Status(hr);
    for (const auto& m : members) out += " " + qarn::harness::Hex(m.data(), m.size());
    list->Release();
  }
  return out;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteNew(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "make %s", path.c_str());
  FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()), "write %s",
             path.c_str());
  close(fd);
}

// One moment of a template book: its file and its -wal (and -shm) as copied while it was open,
// and what the book showed after each number of commits in that -wal (0: the file's own).
struct Moment {
  std::string file, wal, shm;
  WalCommitted committed;
  std::map<size_t, std::string> shown;
};

// Makes a template book's changes, one commit each, and keeps what the book shows after it.
class Maker {
 public:
  Maker(const std::string& path, Moment* moment) : path_(path), moment_(moment) {
    FUZZ_CHECK(book_.Open(path) == S_OK, "open the template %s", path.c_str());
    start_ = ReadFile(path).value_or("");
    Record();
  }
  // Copies the book's files while it is open, then closes it: the -wal must be folded in.
  ~Maker() {
    moment_->file = ReadFile(path_).value_or("");
    moment_->wal = ReadFile(path_ + "-wal").value_or("");
    moment_->shm = ReadFile(path_ + "-shm").value_or("");
    FUZZ_CHECK(moment_->file == start_, "the template's file changed while it was open");
    moment_->committed = ReadWalCommitted(moment_->wal).value_or(WalCommitted{});
    FUZZ_CHECK(moment_->committed.commits + 1 == moment_->shown.size(),
               "the template's -wal holds %zu commits for %zu changes",
               moment_->committed.commits, moment_->shown.size() - 1);
    book_.Close();
    FUZZ_CHECK(access((path_ + "-wal").c_str(), F_OK) != 0, "the template's -wal is folded in");
  }

  std::vector<BYTE> Contact(const std::string& key, const char* company) {
    LPMAPIPROP entry = nullptr;
    FUZZ_CHECK(book_.pab()->CreateEntry(0, nullptr, 0, &entry) == S_OK, "new %s", key.c_str());
    qarn::harness::Content content = {{PR_DISPLAY_NAME_A, "Name " + key},
                                      {PR_GIVEN_NAME_A, key},
                                      {PR_EMAIL_ADDRESS_A, key + "@example.invalid"},
                                      {PR_COMPANY_NAME_A, company}};
    content[qarn::harness::kKeyTag] = key;
    return Save(entry, content, key);
  }
  std::vector<BYTE> List(const std::string& key) {
    LPMAPIPROP entry = nullptr;
    FUZZ_CHECK(book_.pab()->CreateEntry(0, nullptr, 0, &entry) == S_OK, "new %s", key.c_str());
    SPropValue type{};
    type.ulPropTag = PR_OBJECT_TYPE;
    type.Value.ul = MAPI_DISTLIST;
    FUZZ_CHECK(entry->SetProps(1, &type, nullptr) == S_OK, "list type");
    return Save(entry, {{PR_DISPLAY_NAME_A, key}, {qarn::harness::kKeyTag, key}}, key);
  }
  void Join(const std::vector<BYTE>& list, const std::vector<BYTE>& member) {
    IABContainer* l = nullptr;
    FUZZ_CHECK(book_.OpenEntry(list, MAPI_MODIFY, &l) == S_OK, "open a list");
    std::vector<BYTE> id = member;
    LPMAPIPROP entry = nullptr;
    FUZZ_CHECK(l->CreateEntry(ULONG(id.size()), reinterpret_cast<LPENTRYID>(id.data()), 0,
                              &entry) == S_OK,
               "join");
    FUZZ_CHECK(entry->SaveChanges(0) == S_OK, "join");
    entry->Release();
    l->Release();
    Record();
  }
  void Leave(const std::vector<BYTE>& list, const std::vector<BYTE>& member) {
    IABContainer* l = nullptr;
    FUZZ_CHECK(book_.OpenEntry(list, MAPI_MODIFY, &l) == S_OK, "open a list");
    std::vector<BYTE> id = member;
    SBinary bin{ULONG(id.size()), id.data()};
    ENTRYLIST entries{1, &bin};
    FUZZ_CHECK(l->DeleteEntries(&entries, 0) == S_OK, "leave");
    l->Release();
    Record();
  }
  void Change(const std::vector<BYTE>& id, ULONG tag, const std::string& value) {
    IABContainer* entry = nullptr;
    FUZZ_CHECK(book_.OpenEntry(id, MAPI_MODIFY, &entry) == S_OK, "open to change");
    FUZZ_CHECK(qarn::harness::WriteContent(entry, {{tag, value}}, {}) == S_OK, "change");
    FUZZ_CHECK(entry->SaveChanges(0) == S_OK, "save a change");
    entry->Release();
    Record();
  }
  // A named property made (a commit of its own) and then set on the entry.
  void Named(const std::vector<BYTE>& id, const std::string& name, const std::string& value) {
    ULONG prop = 0;
    FUZZ_CHECK(book_.NamedId(name, MAPI_CREATE, &prop) == S_OK && prop != 0, "named property");
    Record();
    Change(id, PROP_TAG(PT_STRING8, prop), value);
  }
  void Remove(const std::vector<BYTE>& id) {
    std::vector<BYTE> copy = id;
    SBinary bin{ULONG(copy.size()), copy.data()};
    ENTRYLIST entries{1, &bin};
    FUZZ_CHECK(book_.pab()->DeleteEntries(&entries, 0) == S_OK, "delete");
    Record();
  }

 private:
  std::vector<BYTE> Save(LPMAPIPROP entry, const qarn::harness::Content& content,
                         const std::string& key) {
    FUZZ_CHECK(qarn::harness::WriteContent(entry, content, {}) == S_OK, "values of %s",
               key.c_str());
    FUZZ_CHECK(entry->SaveChanges(KEEP_OPEN_READWRITE) == S_OK, "save %s", key.c_str());
    SizedSPropTagArray<1> tags = {1, {PR_ENTRYID}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    FUZZ_CHECK(entry->GetProps(tags.get(), 0, &n, &v) == S_OK && n == 1, "id of %s",
               key.c_str());
    std::vector<BYTE> id(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
    book_.Free(v);
    entry->Release();
    Record();
    return id;
  }
  // What the book shows now, under the number of commits its -wal holds.
  void Record() {
    const std::optional<WalCommitted> c = ReadWalCommitted(ReadFile(path_ + "-wal").value_or(""));
    FUZZ_CHECK(c.has_value(), "the template's -wal reads");
    moment_->shown[c->commits] = Dump(book_);
  }

  std::string path_;
  Moment* moment_;
  Book book_;
  std::string start_;
};

// A pairing of a template's book file with a template's -wal.
struct Pairing {
  const char* name;
  int file, wal;  // moments: kA1, kA2, kB1
  bool own;       // the -wal is the file's own leftover
  bool in_file;   // every change of the unmutated -wal is in the file already
};
enum { kA1, kA2, kB1, kMoments };
constexpr Pairing kPairings[] = {
    {"book A's leftover", kA1, kA1, true, false},
    {"book A's leftover of a later moment", kA2, kA2, true, false},
    {"book B's leftover", kB1, kB1, true, false},
    {"book A's first -wal beside the file that holds it", kA2, kA1, false, true},
    {"book A's later -wal beside an older copy of the book", kA1, kA2, false, false},
    {"book B's -wal beside book A", kA1, kB1, false, false},
    {"book A's -wal beside book B", kB1, kA1, false, false},
};
constexpr size_t kPairingCount = sizeof kPairings / sizeof kPairings[0];

struct Template {
  qarn::test::TempDir dir;
  std::unique_ptr<qarn::test::WabProxy> proxy;
  LPQARNWABCHECKBOOK check = nullptr;
  Moment moments[kMoments];
  std::string stamp_keys[2];  // of books A and B
  unsigned long serial = 0;
  bool verbose = std::getenv("QARN_WAL_FUZZ_VERBOSE") != nullptr;  // each input's outcome
};
Template* g_template = nullptr;

void Drop() {
  delete g_template;
  g_template = nullptr;
}

// The stamp key of the book an entry identifier names: the two halves of its 16-byte id
// (after flags, magic, version and kind) and "QWABSTMP", XORed together.
std::string StampKeyOf(const std::vector<BYTE>& entry_id) {
  constexpr size_t kIdAt = 10;
  FUZZ_CHECK(entry_id.size() >= kIdAt + 16, "an entry identifier of %zu bytes", entry_id.size());
  std::string key(kStampKeyBytes, '\0');
  for (size_t i = 0; i < kStampKeyBytes; ++i)
    key[i] = char(entry_id[kIdAt + i] ^ entry_id[kIdAt + kStampKeyBytes + i] ^ kStampMix[i]);
  return key;
}

void MakeBookA(Template& t) {
  const std::string path = t.dir.File("a.wab");
  std::vector<BYTE> c[8], l1, l2, l3;
  // The book as made (closed, so that its file holds it): contacts, a list holding two of
  // them and a nested list.
  Moment made;
  {
    Maker m(path, &made);
    for (int i = 0; i < 5; ++i)
      c[i] = m.Contact("a" + std::to_string(i), i % 2 ? "Acme" : "Example Ltd");
    l1 = m.List("Family");
    l2 = m.List("Cousins");
    m.Join(l1, c[0]);
    m.Join(l1, c[1]);
    m.Join(l1, l2);
    m.Join(l2, c[2]);
  }
  {
    Maker m(path, &t.moments[kA1]);
    c[5] = m.Contact("a5", "Acme");
    m.Change(c[1], PR_COMPANY_NAME_A, "Elsewhere");
    m.Join(l1, c[5]);
    m.Remove(c[3]);
    m.Named(c[2], "ringtone", "bells");
    m.Leave(l1, c[0]);
    c[6] = m.Contact("a6", "Example Ltd");
    m.Change(c[6], PR_COMMENT_A, std::string(5000, 'n'));  // a value over a page
  }
  {
    Maker m(path, &t.moments[kA2]);
    c[7] = m.Contact("a7", "Acme");
    m.Change(c[5], PR_GIVEN_NAME_A, "Renamed");
    m.Remove(c[2]);  // a member of the nested list
    m.Join(l2, c[7]);
    l3 = m.List("Climbing");
    m.Join(l2, l3);
    m.Change(c[6], PR_COMMENT_A, "short again");
  }
  t.stamp_keys[0] = StampKeyOf(c[0]);
}

void MakeBookB(Template& t) {
  const std::string path = t.dir.File("b.wab");
  std::vector<BYTE> c[4], list;
  Moment made;
  {
    Maker m(path, &made);
    for (int i = 0; i < 3; ++i) c[i] = m.Contact("b" + std::to_string(i), "Other Inc");
    list = m.List("Team");
    m.Join(list, c[0]);
  }
  {
    Maker m(path, &t.moments[kB1]);
    c[3] = m.Contact("b3", "Other Inc");
    m.Change(c[1], PR_COMPANY_NAME_A, "Moved Inc");
    m.Join(list, c[3]);
    m.Remove(c[2]);
  }
  t.stamp_keys[1] = StampKeyOf(c[0]);
}

Template& GetTemplate() {
  if (g_template != nullptr) return *g_template;
  // Book files where syncs cost nothing, when there is such a place and no other was asked for.
  struct stat st;
  if (std::getenv("TMPDIR") == nullptr && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode))
    setenv("TMPDIR", "/dev/shm", 1);
  // Through the recording proxy, which counts the objects and buffers still held.
  setenv("QARN_WAB_LIB", QARN_PROXY_PATH, 1);
  FUZZ_CHECK(qarn::harness::WabOpenEntry() != nullptr, "load %s", QARN_PROXY_PATH);
  g_template = new Template;
  std::atexit(Drop);
  Template& t = *g_template;
  t.proxy = std::make_unique<qarn::test::WabProxy>(QARN_PROXY_PATH);
  FUZZ_CHECK(t.proxy->ok(), "the proxy's control functions");
  void* lib = dlopen(QARN_WAB_PATH, RTLD_NOW | RTLD_LOCAL);  // the one the proxy loaded
  FUZZ_CHECK(lib != nullptr, "load %s", QARN_WAB_PATH);
  t.check = reinterpret_cast<LPQARNWABCHECKBOOK>(dlsym(lib, QARN_WAB_CHECK_ENTRY_NAME));
  FUZZ_CHECK(t.check != nullptr, "%s", QARN_WAB_CHECK_ENTRY_NAME);
  MakeBookA(t);
  MakeBookB(t);
  t.proxy->ClearLog();
  return t;
}

// The -wal being mutated, in the frame geometry its header names.
class WalEdit {
 public:
  WalEdit(std::string bytes, uint32_t template_page_size)
      : w_(std::move(bytes)), template_page_size_(template_page_size) {}
  std::string& bytes() { return w_; }

  uint32_t PageSize() const {
    const uint32_t named = w_.size() >= kWalHeaderBytes ? WalBe32(w_, 8) : 0;
    return IsWalPageSize(named) ? named : template_page_size_;
  }
  size_t FrameBytes() const { return kWalFrameHeaderBytes + PageSize(); }
  size_t Frames() const {
    return w_.size() < kWalHeaderBytes ? 0 : (w_.size() - kWalHeaderBytes) / FrameBytes();
  }
  size_t FrameAt(size_t f) const { return kWalHeaderBytes + f * FrameBytes(); }
  std::string Frame(size_t f) const { return w_.substr(FrameAt(f), FrameBytes()); }

  void Rechain() { qarn::harness::RechainWal(&w_, PageSize()); }
  // Every frame cut or padded with zeros to a new page size.
  void Recut(uint32_t page_size) {
    if (w_.size() < kWalHeaderBytes) return;
    std::string out = w_.substr(0, kWalHeaderBytes);
    for (size_t f = 0; f < Frames(); ++f) {
      std::string frame = Frame(f);
      frame.resize(kWalFrameHeaderBytes + page_size, '\0');
      out += frame;
    }
    PutWalBe32(&out, 8, page_size);
    w_ = std::move(out);
  }

 private:
  std::string w_;
  uint32_t template_page_size_;
};

// Applies the input's operations to the -wal; `file` is the book file it will lie beside.
void Mutate(qarn::fuzz::InputReader& in, const Template& t, const std::string& file,
            WalEdit* edit) {
  std::string& w = edit->bytes();
  for (size_t op = 0; op < kMaxOps && in.n > 0; ++op) {
    const uint8_t code = in.Byte();
    const size_t frames = edit->Frames();
    auto frame_no = [&](size_t count) { return in.Byte() % std::max<size_t>(count, 1); };
    switch (code % 15) {
      case 0: {
        const size_t at = in.Be(3);
        const uint8_t b = in.Byte();
        if (!w.empty()) w[at % w.size()] = char(b);
        break;
      }
      case 1: {
        const size_t f = frame_no(frames);
        const size_t at = in.Be(2) % edit->PageSize();
        const uint8_t x = in.Byte();
        if (f < frames) w[edit->FrameAt(f) + kWalFrameHeaderBytes + at] ^= char(x != 0 ? x : 0x80);
        break;
      }
      case 2: w.resize(in.Be(3) % (w.size() + 1)); break;
      case 3: {
        const size_t f = in.Byte() % (frames + 1);
        const uint8_t b = in.Byte();
        const size_t keep =
            edit->FrameAt(f) + (b >= 128 ? size_t(b) * 31 % edit->FrameBytes() : 0);
        if (keep < w.size()) w.resize(keep);
        break;
      }
      case 4: {
        const size_t f = frame_no(frames);
        if (f < frames) w.erase(edit->FrameAt(f), edit->FrameBytes());
        break;
      }
      case 5: {
        const size_t f = frame_no(frames);
        const size_t g = in.Byte() % (frames + 1);
        if (f < frames) w.insert(edit->FrameAt(g), edit->Frame(f));
        break;
      }
      case 6: {
        const size_t f = frame_no(frames), g = frame_no(frames);
        if (f < frames && g < frames && f != g) {
          const std::string a = edit->Frame(f), b = edit->Frame(g);
          w.replace(edit->FrameAt(f), a.size(), b);
          w.replace(edit->FrameAt(g), b.size(), a);
        }
        break;
      }
      case 7: edit->Rechain(); break;
      case 8:
        if (w.size() >= kWalHeaderBytes) {
          for (size_t i = 16; i < 24; ++i) w[i] = char(in.Byte());
          edit->Rechain();
        }
        break;
      case 9: {
        const size_t f = frame_no(frames);
        const uint8_t how = in.Byte();
        if (f >= frames) break;
        const size_t at = edit->FrameAt(f) + ((how & 1) ? 4 : 0);
        const uint32_t old = WalBe32(w, at);
        switch ((how >> 1) % 4) {
          case 0: PutWalBe32(&w, at, in.Byte()); break;
          case 1: PutWalBe32(&w, at, old + 1); break;
          case 2: PutWalBe32(&w, at, old - 1); break;
          default: PutWalBe32(&w, at, in.Be(4)); break;
        }
        break;
      }
      case 10: {
        const std::string& from = t.moments[in.Byte() % kMoments].wal;
        const WalEdit source(from, edit->PageSize());
        const size_t g = frame_no(source.Frames());
        const size_t f = in.Byte() % (frames + 1);
        if (g < source.Frames() && source.FrameBytes() == edit->FrameBytes() &&
            w.size() >= kWalHeaderBytes)
          w.insert(edit->FrameAt(f), source.Frame(g));
        break;
      }
      case 11: {
        const uint8_t which = in.Byte();
        const uint8_t b = in.Byte();
        if (w.size() < kWalHeaderBytes) break;
        switch (which % 4) {
          case 0:
            edit->Recut(512u << (b % 8));
            edit->Rechain();
            break;
          case 1: PutWalBe32(&w, 4, kWalVersion + uint32_t(int32_t(int8_t(b)))); break;
          case 2: PutWalBe32(&w, 0, WalBe32(w, 0) ^ 1); break;
          default: PutWalBe32(&w, 12, uint32_t(b) << 24 | in.Be(3)); break;
        }
        break;
      }
      case 12: {
        const size_t f = frame_no(frames);
        const uint8_t which = in.Byte();
        const uint8_t nth = in.Byte();
        const auto delta = int64_t(int8_t(in.Byte()));
        if (f >= frames) break;
        const std::string& key = t.stamp_keys[which % 2];
        std::vector<size_t> hits;
        const size_t begin = edit->FrameAt(f) + kWalFrameHeaderBytes;
        const size_t end = begin + edit->PageSize();
        for (size_t at = w.find(key, begin); at != std::string::npos && at + kStampBytes <= end;
             at = w.find(key, at + 1))
          hits.push_back(at);
        if (hits.empty()) break;
        const size_t at = hits[nth % hits.size()] + kStampKeyBytes + ((which & 2) ? 8 : 0);
        PutBe64(&w, at, GetBe64(w, at) + uint64_t(delta));
        break;
      }
      case 13: {
        const size_t f = frame_no(frames);
        const uint8_t b = in.Byte();
        const size_t page = edit->PageSize();
        const size_t pages = file.size() / page;
        if (f >= frames || pages == 0) break;
        const uint32_t named = WalBe32(w, edit->FrameAt(f));
        const size_t p = named >= 1 && named <= pages ? named - 1 : b % pages;
        w.replace(edit->FrameAt(f) + kWalFrameHeaderBytes, page, file, p * page, page);
        break;
      }
      default: {
        const size_t at = in.Be(3);
        const uint32_t v = in.Be(4);
        if (w.size() >= 4) PutWalBe32(&w, at % (w.size() - 3), v);
        break;
      }
    }
  }
}

// The number of commits k when the -wal's committed frames are the first frames, up to the
// k-th commit, of the template -wal `of` (salts and checksums aside); else nullopt.
std::optional<size_t> CommitsKept(const std::string& w, const Moment& of) {
  const std::optional<WalCommitted> got = ReadWalCommitted(w);
  if (!got) return std::nullopt;
  if (got->frames.empty()) return 0;
  const WalCommitted& want = of.committed;
  if (got->page_size != want.page_size || got->frames.size() > want.frames.size())
    return std::nullopt;
  for (size_t i = 0; i < got->frames.size(); ++i) {
    const size_t a = got->frames[i], b = want.frames[i];
    if (w.compare(a, 8, of.wal, b, 8) != 0 ||
        w.compare(a + kWalFrameHeaderBytes, got->page_size, of.wal, b + kWalFrameHeaderBytes,
                  got->page_size) != 0)
      return std::nullopt;
  }
  return got->commits;
}

// The book file as a checkpoint cut short leaves it (a crash or a power loss while SQLite
// copied the -wal in): of the pages the -wal's commits hold, in page order, those `mask`
// picks (bit 0 the first) written into the file with their last committed image.
std::string CheckpointCutShort(const std::string& file, const Moment& leftover, uint32_t mask) {
  std::map<uint32_t, size_t> last;  // page number -> its last committed frame
  for (size_t at : leftover.committed.frames) last[WalBe32(leftover.wal, at)] = at;
  const size_t page = leftover.committed.page_size;
  std::string out = file;
  unsigned bit = 0;
  for (const auto& [number, at] : last) {
    if (bit >= 32) break;
    if ((mask >> bit++ & 1) == 0) continue;
    const size_t to = size_t(number - 1) * page;
    if (out.size() < to + page) out.resize(to + page, '\0');
    out.replace(to, page, leftover.wal, at + kWalFrameHeaderBytes, page);
  }
  return out;
}

// The book's files as they are now (nullopt: missing).
struct Files {
  std::optional<std::string> book, wal, shm;
  static Files Of(const std::string& path) {
    return {ReadFile(path), ReadFile(path + "-wal"), ReadFile(path + "-shm")};
  }
};

// Descriptors open in the process (the listing's own excluded).
long OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long n = -3;  // ".", ".." and the listing's descriptor
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// Names in the folder other than the template books'.
std::string Strays(const std::string& folder) {
  std::string out;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return "(cannot list)";
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "a.wab" && name != "b.wab") out += " " + name;
  }
  closedir(dir);
  return out;
}

void Remove(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GetTemplate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Template& t = GetTemplate();
  const long descriptors = OpenDescriptors();
  qarn::fuzz::InputReader in{data, size};
  const uint8_t choice = in.Byte();
  const Pairing& pairing = kPairings[(choice & 0x3f) % kPairingCount];
  const bool with_shm = (choice & 0x80) != 0;
  const Moment& file = t.moments[pairing.file];
  const Moment& leftover = t.moments[pairing.wal];
  const std::string book_file =
      (choice & 0x40) != 0 ? CheckpointCutShort(file.file, leftover, in.Be(4)) : file.file;
  const bool cut_short = book_file != file.file;
  WalEdit edit(leftover.wal, leftover.committed.page_size);
  Mutate(in, t, book_file, &edit);
  const std::string wal = edit.bytes();

  const std::string path = t.dir.File("book" + std::to_string(++t.serial) + ".wab");
  WriteNew(path, book_file);
  WriteNew(path + "-wal", wal);
  if (with_shm) WriteNew(path + "-shm", leftover.shm);
  const Files before = Files::Of(path);

  QARN_WAB_CHECK check{};
  check.cbSize = sizeof check;
  const HRESULT ran = t.check(path.c_str(), QARN_WAB_CHECK_ENTRIES | QARN_WAB_CHECK_INTEGRITY, 0,
                              nullptr, nullptr, nullptr, &check);
  // A book that opens may still fail its walk or its integrity check: it is damaged.
  FUZZ_CHECK(ran == S_OK || SUCCEEDED(check.hrOpen), "%s: the check answered %08X",
             pairing.name, unsigned(ran));
  const Files checked = Files::Of(path);
  FUZZ_CHECK(checked.book == before.book && checked.wal == before.wal &&
                 (!before.shm || checked.shm == before.shm),
             "%s: the check changed the book, its -wal or its -shm", pairing.name);
  if (!before.shm) unlink((path + "-shm").c_str());  // as the open finds it: as it was made

  HRESULT opened;
  std::string shown;
  {
    Book book;
    opened = book.Open(path);
    if (SUCCEEDED(opened)) shown = Dump(book);
  }
  FUZZ_CHECK(opened == check.hrOpen, "%s: WABOpen answered %08X, the check %08X (%s)",
             pairing.name, unsigned(opened), unsigned(check.hrOpen), check.szOpenDetail);
  if (FAILED(opened)) {
    const Files after = Files::Of(path);
    FUZZ_CHECK(after.book == before.book && after.wal == before.wal,
               "%s: a refused open (%08X) changed the book or its -wal", pairing.name,
               unsigned(opened));
    FUZZ_CHECK(opened != MAPI_E_COLLISION || after.shm == before.shm,
               "%s: a refused -wal's -shm changed", pairing.name);
  } else {
    FUZZ_CHECK(access((path + "-wal").c_str(), F_OK) != 0,
               "%s: closed, the book's -wal is still there", pairing.name);
    Book again;
    const HRESULT reopened = again.Open(path);
    FUZZ_CHECK(reopened == S_OK, "%s: opened once, then %08X", pairing.name, unsigned(reopened));
    const std::string shown_again = Dump(again);
    FUZZ_CHECK(shown_again == shown, "%s: opened again, the book shows\n%s\ninstead of\n%s",
               pairing.name, shown_again.c_str(), shown.c_str());
  }

  const std::optional<size_t> kept = CommitsKept(wal, leftover);
  if (t.verbose) {
    std::fprintf(stderr, "%s%s%s, %s: check %08X (%u of %u entries damaged), open %08X %s\n",
                 pairing.name, with_shm ? " with its -shm" : "",
                 cut_short ? ", the file cut short in a checkpoint" : "",
                 kept ? ("the first " + std::to_string(*kept) + " commits").c_str() : "mutated",
                 unsigned(check.hrOpen), unsigned(check.ulDamaged), unsigned(check.ulEntries),
                 unsigned(opened), check.szOpenDetail);
  }
  if (kept && cut_short) {
    // Only the whole -wal continues a file that holds part of its last state.
    if (pairing.own && *kept == leftover.committed.commits) {
      FUZZ_CHECK(opened == S_OK && shown == leftover.shown.at(*kept),
                 "%s beside a checkpoint cut short: %08X (%s), shows\n%s\ninstead of\n%s",
                 pairing.name, unsigned(opened), check.szOpenDetail, shown.c_str(),
                 leftover.shown.at(*kept).c_str());
    }
  } else if (kept) {
    const std::string& own = file.shown.at(0);
    const bool whole = *kept == leftover.committed.commits;
    if (pairing.own) {
      auto it = leftover.shown.find(*kept);
      FUZZ_CHECK(it != leftover.shown.end(), "no state kept after %zu commits", *kept);
      FUZZ_CHECK(opened == S_OK, "%s, cut after %zu commits: refused %08X (%s)", pairing.name,
                 *kept, unsigned(opened), check.szOpenDetail);
      FUZZ_CHECK(shown == it->second, "%s, cut after %zu commits, shows\n%s\ninstead of\n%s",
                 pairing.name, *kept, shown.c_str(), it->second.c_str());
      FUZZ_CHECK(ran == S_OK && check.ulDamaged == 0 && check.fIntegrityOk,
                 "%s: the check found %u damaged entries, integrity '%s'", pairing.name,
                 unsigned(check.ulDamaged), check.szIntegrity);
    } else if (*kept == 0 || (pairing.in_file && whole)) {
      FUZZ_CHECK(opened == S_OK && shown == own, "%s, %zu commits: %08X (%s), shows\n%s",
                 pairing.name, *kept, unsigned(opened), check.szOpenDetail, shown.c_str());
    } else {
      FUZZ_CHECK(opened == MAPI_E_COLLISION || (pairing.in_file && opened == S_OK && shown == own),
                 "%s, %zu commits: %08X (%s), shows\n%s", pairing.name, *kept,
                 unsigned(opened), check.szOpenDetail, shown.c_str());
    }
  }

  Remove(path);
  const std::string strays = Strays(t.dir.path());
  FUZZ_CHECK(strays.empty(), "%s: files left in the folder:%s", pairing.name, strays.c_str());
  const long objects = t.proxy->LiveObjects(), buffers = t.proxy->OutstandingBuffers();
  FUZZ_CHECK(objects == 0 && buffers == 0, "%ld objects and %ld buffers still held", objects,
             buffers);
  FUZZ_CHECK(OpenDescriptors() == descriptors, "%ld descriptors open, %ld before",
             OpenDescriptors(), descriptors);
  t.proxy->ClearLog();
  return 0;
}
