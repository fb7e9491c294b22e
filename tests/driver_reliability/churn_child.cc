// driver_churn_child: another program changing the folder tree while a host walks it. With its
// own COutlkExprPbFile it makes a list, a list inside it and a contact in that one, then
// deletes the contact and the outer list (which takes the inner one with it), again and again
// for <ms> milliseconds. Writes "R" once the book is open, then "A <cycles>" at the end, or
// "F <operation> <code>" when an operation fails (then it stops).
//
//   driver_churn_child <book> <ms>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "book_state.h"

using namespace qarn::test;

namespace {

void Out(const std::string& line) {
  const std::string l = line + "\n";
  if (write(1, l.data(), l.size()) != ssize_t(l.size())) _exit(3);
}

bool Check(const char* op, LONG rc) {
  if (rc == PB_OK) return true;
  Out(std::string("F ") + op + " " + std::to_string(rc));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string book = argv[1];
  const int ms = std::atoi(argv[2]);
  COutlkExprPbFile d;
  if (!Check("open", d.OpenBook(nullptr, book.data()))) return 1;
  Out("R");
  auto* record = static_cast<tagRecordDataFile*>(std::calloc(1, sizeof(tagRecordDataFile)));
  StoreContact(ContactFor("churn"), record);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  long cycles = 0;
  bool ok = true;
  while (ok && std::chrono::steady_clock::now() < end) {
    _PB_ENTRY_ID root{}, outer{}, inner{}, contact{};
    char outer_name[] = "churn outer";
    char inner_name[] = "churn inner";
    ok = Check("mkdir", d.CreateFolder(&root, FOLDER_GENERIC, outer_name, &outer)) &&
         Check("mkdir", d.CreateFolder(&outer, FOLDER_GENERIC, inner_name, &inner)) &&
         Check("add", d.CreateRecord(&inner, record, &contact, nullptr)) &&
         Check("delete", d.DeleteRecord(&root, &contact)) &&
         Check("rmdir", d.DeleteFolder(&root, &outer));
    if (ok) ++cycles;
  }
  std::free(record);
  d.CloseBook();
  if (ok) Out("A " + std::to_string(cycles));
  return ok ? 0 : 1;
}
