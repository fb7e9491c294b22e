// driver_race_child: one driver operation of a two-process race. Opens the book, writes "R",
// waits for one byte on stdin, runs the operation, writes its result code, closes the book.
//
//   driver_race_child <book> <op> <id> [<id>]
// ops: update <contact> | delete <contact> | unlink <contact> <list> | copy <contact> <list>
//      tag <contact> | rmdir <list> | rename <list> | move <contact> <from> <to>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "book_state.h"
#include "src/mapping/field_table.h"

using namespace qarn::test;

namespace {

void Out(const std::string& line) {
  const std::string l = line + "\n";
  if (write(1, l.data(), l.size()) != ssize_t(l.size())) _exit(3);
}

struct Id {
  explicit Id(const char* hex) : p(static_cast<_PB_ENTRY_ID*>(std::calloc(1, sizeof(_PB_ENTRY_ID)))) {
    if (hex != nullptr && std::string(hex) != "-") *p = HexToId(hex);
  }
  ~Id() { std::free(p); }
  _PB_ENTRY_ID* p;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string op = argv[2];
  COutlkExprPbFile d;
  std::string path = argv[1];
  if (d.OpenBook(nullptr, path.data()) != PB_OK) {
    Out("E open");
    return 2;
  }
  Id a(argv[3]), b(argc > 4 ? argv[4] : nullptr), c(argc > 5 ? argv[5] : nullptr), root("-");
  auto* record = static_cast<tagRecordDataFile*>(std::calloc(1, sizeof(tagRecordDataFile)));
  qarnoe::StoreText(GetRecordFieldOffset(record, qarnoe::kFieldSurname), 128, "Raced");
  qarnoe::StoreText(GetRecordFieldOffset(record, qarnoe::kFieldName), 128, "Update");
  char name[] = "Renamed";
  Out("R");
  char go = 0;
  if (read(0, &go, 1) != 1) return 2;
  LONG rc = -1;
  if (op == "update") rc = d.UpdateRecord(root.p, a.p, record, nullptr);
  else if (op == "delete") rc = d.DeleteRecord(root.p, a.p);
  else if (op == "unlink") rc = d.DeleteRecord(b.p, a.p);
  else if (op == "copy") rc = d.CopyRecord(a.p, root.p, b.p);
  else if (op == "tag") rc = d.TagRecord(root.p, a.p, SEL_UNTAGGED);
  else if (op == "rmdir") rc = d.DeleteFolder(root.p, a.p);
  else if (op == "rename") rc = d.RenameFolder(a.p, name);
  else if (op == "move") rc = d.MoveRecord(a.p, b.p, c.p);
  std::free(record);
  Out(std::to_string(rc));
  d.CloseBook();
  return 0;
}
