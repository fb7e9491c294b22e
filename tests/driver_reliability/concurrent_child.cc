// driver_concurrent_child: one of several processes writing one book at once, each with its
// own COutlkExprPbFile and its own host queue. Shared contacts get single-commit changes
// (update, tag, membership in this process's own lists); the process's own lists get any
// operation. Every acknowledged change is written to fd 1 as one line:
//   A update <contact> <given>     A tag <contact> <0|1>
//   A create <contact> <given> <list|->   A delete <contact>
//   A copy <contact> <list>        A unlink <contact> <list>   A move <contact> <from> <to>
//   F <op> <code>                  an operation answered something else
//   N <count> <code>,<code>,...    the notices this process's host received, at the end
//
//   driver_concurrent_child <book> <id> <seed> <ms> <list1> <list2> <shared contact>...
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "book_state.h"
#include "platform/engine/host.h"
#include "src/mapping/field_table.h"

using namespace qarn::test;

namespace {

void Out(const std::string& line) {
  const std::string l = line + "\n";
  if (write(1, l.data(), l.size()) != ssize_t(l.size())) _exit(3);
}

struct Id {
  explicit Id(const std::string& hex)
      : p(static_cast<_PB_ENTRY_ID*>(std::calloc(1, sizeof(_PB_ENTRY_ID)))) {
    if (hex != "-") *p = HexToId(hex);
  }
  ~Id() { std::free(p); }
  _PB_ENTRY_ID* p;
};

struct Rec {
  explicit Rec(const std::string& given)
      : p(static_cast<tagRecordDataFile*>(std::calloc(1, sizeof(tagRecordDataFile)))) {
    qarnoe::StoreText(GetRecordFieldOffset(p, qarnoe::kFieldSurname), 128, given.c_str());
    qarnoe::StoreText(GetRecordFieldOffset(p, qarnoe::kFieldName), 128, "Shared");
  }
  ~Rec() { std::free(p); }
  tagRecordDataFile* p;
};

// Leaves <book>.<stage><me> and waits until all $QARN_WRITERS writers have (up to 30 s).
void Barrier(const std::string& book, const std::string& stage, const std::string& me) {
  close(open((book + "." + stage + me).c_str(), O_WRONLY | O_CREAT, 0600));
  const int writers = std::getenv("QARN_WRITERS") ? std::atoi(std::getenv("QARN_WRITERS")) : 1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int done = 0;
    for (int i = 0; i < writers; ++i)
      done += access((book + "." + stage + std::to_string(i)).c_str(), F_OK) == 0 ? 1 : 0;
    if (done >= writers || std::chrono::steady_clock::now() > give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return 2;
  const std::string book = argv[1], me = argv[2];
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  const int ms = std::atoi(argv[4]);
  const std::string lists[2] = {argv[5], argv[6]};
  std::vector<std::string> shared(argv + 7, argv + argc);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  qarn::HostApplication host;
  COutlkExprPbFile d;
  std::string path = book;
  if (d.OpenBook(nullptr, path.data()) != PB_OK) {
    Out("F open 0");
    return 1;
  }
  host.TakeAll();              // nothing before this point is any writer's
  Barrier(book, "ready", me);  // every host hears every commit from the first one on
  std::vector<std::string> own;                       // contacts this process made
  std::map<std::string, std::set<std::string>> in;    // own list -> members it holds
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (int seq = 0; std::chrono::steady_clock::now() < end; ++seq) {
    const std::string value = "p" + me + "n" + std::to_string(seq);
    const size_t op = pick(8);
    LONG rc = PB_OK;
    std::string ack;
    if (op == 0 && !shared.empty()) {
      const std::string c = shared[pick(shared.size())];
      Id root("-"), e(c);
      Rec r(value);
      rc = d.UpdateRecord(root.p, e.p, r.p, nullptr);
      ack = "update " + c + " " + value;
    } else if (op == 1 && !shared.empty()) {
      const std::string c = shared[pick(shared.size())];
      const bool tag = pick(2) == 0;
      Id root("-"), e(c);
      rc = d.TagRecord(root.p, e.p, tag ? SEL_TAGGED : SEL_UNTAGGED);
      ack = "tag " + c + (tag ? " 1" : " 0");
    } else if (op == 2 || (op == 3 && own.size() < 3)) {
      const std::string list = pick(2) ? lists[pick(2)] : "-";
      Id f(list), out("-");
      Rec r(value);
      rc = d.CreateRecord(f.p, r.p, out.p, nullptr);
      const std::string c = IdToHex(*out.p);
      ack = "create " + c + " " + value + " " + list;
      if (rc == PB_OK) {
        own.push_back(c);
        if (list != "-") in[list].insert(c);
      }
    } else if (op == 3) {
      const size_t i = pick(own.size());
      const std::string c = own[i];
      Id root("-"), e(c);
      rc = d.DeleteRecord(root.p, e.p);
      ack = "delete " + c;
      if (rc == PB_OK) {
        own.erase(own.begin() + long(i));
        for (auto& [l, m] : in) m.erase(c);
      }
    } else if (op == 4 || op == 5) {
      // A shared or own contact into one of this process's lists, or out of it again.
      std::vector<std::string> all = shared;
      all.insert(all.end(), own.begin(), own.end());
      if (all.empty()) continue;
      const std::string c = all[pick(all.size())];
      const std::string list = lists[pick(2)];
      if (in[list].count(c) == 0) {
        Id e(c), root("-"), t(list);
        rc = d.CopyRecord(e.p, root.p, t.p);
        ack = "copy " + c + " " + list;
        if (rc == PB_OK) in[list].insert(c);
      } else {
        Id l(list), e(c);
        rc = d.DeleteRecord(l.p, e.p);
        ack = "unlink " + c + " " + list;
        if (rc == PB_OK) in[list].erase(c);
      }
    } else {
      const std::string from = lists[op % 2], to = lists[1 - op % 2];
      std::vector<std::string> movable;
      for (const std::string& c : in[from])
        if (in[to].count(c) == 0) movable.push_back(c);
      if (movable.empty()) continue;
      const std::string c = movable[pick(movable.size())];
      Id e(c), f(from), t(to);
      rc = d.MoveRecord(e.p, f.p, t.p);
      ack = "move " + c + " " + from + " " + to;
      if (rc == PB_OK) {
        in[from].erase(c);
        in[to].insert(c);
      }
    }
    if (rc == PB_OK) {
      Out("A " + ack);
    } else {
      Out("F " + ack.substr(0, ack.find(' ')) + " " + std::to_string(rc));
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + pick(800)));
  }
  // Once every writer is done, the last commits reach this host within the address book's
  // polling period.
  Barrier(book, "done", me);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::vector<int> codes = host.TakeAll();
  std::string sequence;
  for (int code : codes) sequence += std::to_string(code) + ",";
  Out("N " + std::to_string(codes.size()) + " " + sequence);
  d.CloseBook();
  return 0;
}
