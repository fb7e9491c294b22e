// driver_crash_child: runs random driver operations on a book until it is killed, and reports
// each one on fd 1, one line per write(2) so that a kill never tears a line:
//   T <seq> <op> <args...>    before the operation
//   A <seq> [<new id>]        it answered PB_OK
//   F <seq> <code>            it answered something else (then the child stops)
// Operations (ids in hex, "-" for the root):
//   create <key> <folder>     CreateRecord of ContactFor(<key>): every field from the key
//   update <id> <key>         UpdateRecord in the root to ContactFor(<key>)
//   delete <id>               DeleteRecord from the root
//   tag <id> <0|1>            TagRecord
//   mkdir <name> <parent>     CreateFolder
//   rename <id> <name>        RenameFolder
//   rmdir <id>                DeleteFolder of a list without lists in it
//   move <id> <from> <to>     MoveRecord between lists (a member of <from>, not of <to>)
//   copy <id> <to>            CopyRecord from the root into a list it is not in
//   unlink <id> <list>        DeleteRecord from a list it is in
//
//   driver_crash_child <book> <seed> [--vfs=journal]
// The registry is the one QARN_REGISTRY names (the parent's).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "book_state.h"
#include "tests/support/harness/vfs_shim.h"

using namespace qarn::test;

namespace {

void Out(const std::string& line) {
  std::string l = line + "\n";
  const char* p = l.data();
  size_t n = l.size();
  while (n > 0) {
    const ssize_t w = write(1, p, n);
    if (w <= 0) _exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Exactly sized heap copies, as in the other tests of this folder.
struct Id {
  explicit Id(const std::string& hex)
      : p(static_cast<_PB_ENTRY_ID*>(std::calloc(1, sizeof(_PB_ENTRY_ID)))) {
    if (hex != "-") *p = HexToId(hex);
  }
  ~Id() { std::free(p); }
  _PB_ENTRY_ID* p;
};

std::mt19937_64 rng;
size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
template <typename M>
std::string PickKey(const M& m) {
  auto it = m.begin();
  std::advance(it, Pick(m.size()));
  return it->first;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <book> <seed> [--vfs=journal]\n", argv[0]);
    return 2;
  }
  const std::string book = argv[1];
  rng.seed(std::strtoull(argv[2], nullptr, 10));
  if (argc > 3 && std::string(argv[3]) == "--vfs=journal" &&
      !qarn::harness::InstallVfsShim(qarn::harness::VfsMode::kJournal)) {
    Out("E vfs");
    return 2;
  }
  COutlkExprPbFile d;
  std::string path = book;
  if (d.OpenBook(nullptr, path.data()) != PB_OK) {
    Out("E open");
    return 2;
  }
  BookState s;
  std::string error;
  if (!ReadBookState(d, &s, &error)) {
    Out("E read " + error);
    return 2;
  }
  Out("R");  // ready
  const std::string run = std::to_string(getpid());
  for (uint64_t seq = 1;; ++seq) {
    const std::string q = std::to_string(seq);
    const std::string key = "k" + run + "x" + q;
    const bool big = s.contacts.size() > 60 || s.lists.size() > 10;
    size_t op = Pick(10);
    if (big && op < 2) op = 2;  // deletes instead of creations
    if (big && op == 4) op = 6;
    LONG rc = PB_ERROR;
    std::string made;
    switch (op) {
      case 0: {
        const std::string folder = s.lists.empty() || Pick(2) ? "-" : PickKey(s.lists);
        Out("T " + q + " create " + key + " " + folder);
        const ContactState c = ContactFor(key);
        auto* r = static_cast<tagRecordDataFile*>(std::calloc(1, sizeof(tagRecordDataFile)));
        StoreContact(c, r);
        Id f(folder), out("-");
        rc = d.CreateRecord(f.p, r, out.p, nullptr);
        std::free(r);
        if (rc == PB_OK) {
          made = IdToHex(*out.p);
          s.contacts[made] = c;
          if (folder != "-") s.members[folder].insert(made);
        }
        break;
      }
      case 1: {
        if (s.contacts.empty()) continue;
        const std::string id = PickKey(s.contacts);
        Out("T " + q + " update " + id + " " + key);
        ContactState c = ContactFor(key);
        c.tagged = s.contacts[id].tagged;
        auto* r = static_cast<tagRecordDataFile*>(std::calloc(1, sizeof(tagRecordDataFile)));
        StoreContact(c, r);
        Id root("-"), e(id);
        rc = d.UpdateRecord(root.p, e.p, r, nullptr);
        std::free(r);
        if (rc == PB_OK) s.contacts[id] = c;
        break;
      }
      case 2: {
        if (s.contacts.empty()) continue;
        const std::string id = PickKey(s.contacts);
        Out("T " + q + " delete " + id);
        Id root("-"), e(id);
        rc = d.DeleteRecord(root.p, e.p);
        if (rc == PB_OK) s.RemoveContact(id);
        break;
      }
      case 3: {
        if (s.contacts.empty()) continue;
        const std::string id = PickKey(s.contacts);
        const bool tag = Pick(2) == 0;
        Out("T " + q + " tag " + id + " " + (tag ? "1" : "0"));
        Id root("-"), e(id);
        rc = d.TagRecord(root.p, e.p, tag ? SEL_TAGGED : SEL_UNTAGGED);
        if (rc == PB_OK) s.contacts[id].tagged = tag;
        break;
      }
      case 4: {
        std::string parent = s.lists.empty() || Pick(2) ? "-" : PickKey(s.lists);
        Out("T " + q + " mkdir " + key + " " + parent);
        Id p(parent), out("-");
        std::string name = key;
        rc = d.CreateFolder(p.p, FOLDER_GENERIC, name.data(), out.p);
        if (rc == PB_OK) {
          made = IdToHex(*out.p);
          s.lists[made] = ListState{key, parent == "-" ? "" : parent};
        }
        break;
      }
      case 5: {
        if (s.lists.empty()) continue;
        const std::string id = PickKey(s.lists);
        Out("T " + q + " rename " + id + " " + key);
        Id l(id);
        std::string name = key;
        rc = d.RenameFolder(l.p, name.data());
        if (rc == PB_OK) s.lists[id].name = key;
        break;
      }
      case 6: {
        std::vector<std::string> leaves;
        for (const auto& [id, l] : s.lists) {
          bool leaf = true;
          for (const auto& [o, ol] : s.lists) leaf = leaf && ol.parent != id;
          if (leaf) leaves.push_back(id);
        }
        if (leaves.empty()) continue;
        const std::string id = leaves[Pick(leaves.size())];
        Out("T " + q + " rmdir " + id);
        Id root("-"), l(id);
        rc = d.DeleteFolder(root.p, l.p);
        if (rc == PB_OK) s.RemoveList(id);
        break;
      }
      case 7: {
        std::vector<std::pair<std::string, std::string>> moves;  // contact, from
        for (const auto& [l, m] : s.members)
          for (const std::string& c : m) moves.emplace_back(c, l);
        if (moves.empty() || s.lists.size() < 2) continue;
        const auto [id, from] = moves[Pick(moves.size())];
        std::vector<std::string> to;
        for (const auto& [l, ls] : s.lists)
          if (l != from && s.members[l].count(id) == 0) to.push_back(l);
        if (to.empty()) continue;
        const std::string target = to[Pick(to.size())];
        Out("T " + q + " move " + id + " " + from + " " + target);
        Id e(id), f(from), t(target);
        rc = d.MoveRecord(e.p, f.p, t.p);
        if (rc == PB_OK) {
          s.members[from].erase(id);
          s.members[target].insert(id);
        }
        break;
      }
      case 8: {
        if (s.contacts.empty() || s.lists.empty()) continue;
        const std::string id = PickKey(s.contacts);
        const std::string target = PickKey(s.lists);
        if (s.members[target].count(id) != 0) continue;
        Out("T " + q + " copy " + id + " " + target);
        Id e(id), root("-"), t(target);
        rc = d.CopyRecord(e.p, root.p, t.p);
        if (rc == PB_OK) s.members[target].insert(id);
        break;
      }
      case 9: {
        std::vector<std::pair<std::string, std::string>> held;
        for (const auto& [l, m] : s.members)
          for (const std::string& c : m) held.emplace_back(c, l);
        if (held.empty()) continue;
        const auto [id, list] = held[Pick(held.size())];
        Out("T " + q + " unlink " + id + " " + list);
        Id l(list), e(id);
        rc = d.DeleteRecord(l.p, e.p);
        if (rc == PB_OK) s.members[list].erase(id);
        break;
      }
    }
    if (rc != PB_OK) {
      Out("F " + q + " " + std::to_string(rc));
      d.CloseBook();
      return 1;
    }
    Out("A " + q + (made.empty() ? "" : " " + made));
  }
}
