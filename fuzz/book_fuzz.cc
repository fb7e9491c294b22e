// A valid book whose rows and bytes the input rewrites, then read through the driver: open,
// every folder, every record count, every record enumerated and read, close. SQL-plus-file
// mutation: the rows are rewritten with bound statements on a plain sqlite3 connection (closed
// before the driver opens the book), then single bytes of the file are overwritten.
//
// Input: commands of 1 + 4 bytes (c, a, b, x, y). c % 8:
//   0 entries.props of row a: byte at offset (b << 8 | x) set to y (or the blob cut there when
//     y is 0xFF)          1 entries.kind of row a := b
//   2 members: member := b in the a-th row      3 members: insert (list a, member b)
//   4 entries.name of row a := the next x bytes, folder_type := y
//   5 changes: insert (event a, row b, kind x) 6 entries: delete row a
//   7 file byte at offset (a << 16 | b << 8 | x) := y
// Holds: no sanitizer report; every operation answers a result code; nothing is left referenced
// or allocated once the book is closed.
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver_fixture.h"

using namespace qarn::fuzz;

namespace {

struct Template {
  std::unique_ptr<qarn::test::TestHost> host;
  std::unique_ptr<qarn::test::WabProxy> proxy;
  std::string bytes;  // the closed book
  std::string path;   // where each input's book is written
};
Template* g_template = nullptr;

void Drop() {
  delete g_template;
  g_template = nullptr;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void MakeContact(COutlkExprPbFile& d, const _PB_ENTRY_ID& folder, const char* given, int n) {
  HeapRecord r;
  r.Set(1, given).Set(3, "Surname").Set(22, "a@example.invalid").Set(51, "19800102");
  r.Set(37, n % 2 ? "short notes" : "");
  HeapId where(folder);
  HeapId out;
  FUZZ_CHECK(d.CreateRecord(where.get(), r.get(), out.get(), nullptr) == PB_OK, "template contact");
  if (n % 3 == 0) FUZZ_CHECK(d.TagRecord(where.get(), out.get(), SEL_TAGGED) == PB_OK, "tag");
}

Template& GetTemplate() {
  if (g_template != nullptr) return *g_template;
  PinLibraries();
  g_template = new Template;
  Template& t = *g_template;
  qarn::test::RegistrySettings settings = qarn::test::DefaultSettings(5);
  settings.wab_dll_path = QARN_PROXY_PATH;
  t.host = std::make_unique<qarn::test::TestHost>(settings);
  const std::string made = t.host->Book("template.wab");
  {
    COutlkExprPbFile d;
    std::string p = made;
    FUZZ_CHECK(d.CreateBook(nullptr, p.data()) == PB_OK || d.OpenBook(nullptr, p.data()) == PB_OK,
               "template book");
    HeapId root, a, b;
    char name_a[] = "Family", name_b[] = "Cousins";
    FUZZ_CHECK(d.CreateFolder(root.get(), FOLDER_GENERIC, name_a, a.get()) == PB_OK, "list");
    FUZZ_CHECK(d.CreateFolder(a.get(), FOLDER_GENERIC, name_b, b.get()) == PB_OK, "list");
    for (int i = 0; i < 6; ++i) MakeContact(d, i < 2 ? *root.get() : i < 4 ? *a.get() : *b.get(),
                                            "Given", i);
    FUZZ_CHECK(d.CloseBook() == PB_OK, "close the template");
  }
  t.bytes = ReadAll(made);
  FUZZ_CHECK(access((made + "-wal").c_str(), F_OK) != 0 || ReadAll(made + "-wal").empty(),
             "the template's log is folded in at close");
  t.path = t.host->Book("mutated.wab");
  t.proxy = std::make_unique<qarn::test::WabProxy>(QARN_PROXY_PATH);
  std::atexit(Drop);
  return t;
}

void Exec(sqlite3* db, const char* sql, std::initializer_list<std::string> blobs,
          std::initializer_list<long long> ints) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return;
  int i = 1;
  for (const std::string& b : blobs) sqlite3_bind_blob(s, i++, b.data(), int(b.size()), SQLITE_TRANSIENT);
  for (long long v : ints) sqlite3_bind_int64(s, i++, v);
  sqlite3_step(s);
  sqlite3_finalize(s);
}

std::string Blob(sqlite3* db, long long row) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, "SELECT props FROM entries WHERE row = ?1", -1, &s, nullptr) != SQLITE_OK)
    return out;
  sqlite3_bind_int64(s, 1, row);
  if (sqlite3_step(s) == SQLITE_ROW) {
    const void* p = sqlite3_column_blob(s, 0);
    out.assign(static_cast<const char*>(p), size_t(sqlite3_column_bytes(s, 0)));
  }
  sqlite3_finalize(s);
  return out;
}

struct Walk {
  COutlkExprPbFile* d;
  std::vector<std::unique_ptr<HeapId>> folders;
};

int CALLBACK OnFolder(FOLDERTYPES, char* name, ULONG, _PB_ENTRY_ID* entry, int, LONG_PTR value) {
  auto* w = reinterpret_cast<Walk*>(value);
  if (name != nullptr) (void)std::strlen(name);
  if (entry != nullptr && w->folders.size() < 16) w->folders.push_back(std::make_unique<HeapId>(*entry));
  return 1;
}

int CALLBACK OnRecord(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, LONG_PTR) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GetTemplate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Template& t = GetTemplate();
  std::string bytes = t.bytes;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((t.path + suffix).c_str());
  {
    std::ofstream out(t.path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::vector<std::pair<size_t, uint8_t>> file_patches;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(t.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    for (size_t i = 0; i + 5 <= size; i += 5) {
      const uint8_t c = data[i], a = data[i + 1], b = data[i + 2], x = data[i + 3], y = data[i + 4];
      switch (c % 8) {
        case 0: {
          std::string blob = Blob(db, a);
          const size_t at = size_t(b) << 8 | x;
          if (blob.empty()) break;
          if (y == 0xFF) blob.resize(at % blob.size());
          else blob[at % blob.size()] = char(y);
          Exec(db, "UPDATE entries SET props = ?1 WHERE row = ?2", {blob}, {a});
          break;
        }
        case 1: Exec(db, "UPDATE entries SET kind = ?1 WHERE row = ?2", {}, {b, a}); break;
        case 2:
          Exec(db,
               "UPDATE members SET member = ?1 WHERE (list, member) IN "
               "(SELECT list, member FROM members ORDER BY list, member LIMIT 1 OFFSET ?2)",
               {}, {b, a});
          break;
        case 3: Exec(db, "INSERT OR IGNORE INTO members(list, member) VALUES(?1, ?2)", {}, {a, b}); break;
        case 4: {
          std::string name(reinterpret_cast<const char*>(data + i + 5),
                           std::min<size_t>(x, size - i - 5));
          Exec(db, "UPDATE entries SET name = ?1, folder_type = ?2 WHERE row = ?3", {name}, {y, a});
          i += name.size();
          break;
        }
        case 5: Exec(db, "INSERT INTO changes(event, row, kind) VALUES(?1, ?2, ?3)", {}, {a, b, x}); break;
        case 6: Exec(db, "DELETE FROM entries WHERE row = ?1", {}, {a}); break;
        case 7: file_patches.emplace_back(size_t(a) << 16 | size_t(b) << 8 | x, y); break;
      }
    }
  }
  sqlite3_close(db);
  if (!file_patches.empty()) {
    std::string now = ReadAll(t.path);
    for (const auto& [at, v] : file_patches)
      if (!now.empty()) now[at % now.size()] = char(v);
    std::ofstream out(t.path, std::ios::binary | std::ios::trunc);
    out.write(now.data(), std::streamsize(now.size()));
  }

  {
    COutlkExprPbFile d;
    std::string p = t.path;
    const LONG rc = d.OpenBook(nullptr, p.data());
    FUZZ_CHECK(rc == PB_OK || rc == PB_ERROR || rc == PB_BAD_FILE_TYPE, "OpenBook answered %ld",
               long(rc));
    if (rc == PB_OK) {
      Walk w{&d, {}};
      w.folders.push_back(std::make_unique<HeapId>());  // the root
      d.EnumFolders(OnFolder, reinterpret_cast<LONG_PTR>(&w));
      for (auto& folder : w.folders) {
        ULONG count = 0;
        if (d.GetFolderRecordCount(folder->get(), &count) != PB_OK) continue;
        d.EnumRecords(count, folder->get(), OnRecord, 0);
        for (ULONG i = 0; i < count && i < 8; ++i) {
          HeapRecord r;
          HeapId none;
          SELECTION sel = SEL_UNTAGGED;
          ACCESS acc = ACC_READWRITE;
          char* notes = nullptr;
          d.ReadRecord(folder->get(), none.get(), i, r.get(), &sel, &acc, &notes);
          std::free(notes);
        }
      }
      d.CloseBook();
    }
  }
  FUZZ_CHECK(t.proxy->ok(), "the proxy is loaded");
  FUZZ_CHECK(t.proxy->LiveObjects() == 0, "%ld objects left", t.proxy->LiveObjects());
  FUZZ_CHECK(t.proxy->OutstandingBuffers() == 0, "%ld buffers left",
             t.proxy->OutstandingBuffers());
  t.proxy->ClearLog();
  return 0;
}
