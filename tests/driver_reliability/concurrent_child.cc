// driver_concurrent_child: one of several processes writing one book at once, each with its
// own COutlkExprPbFile and its own host queue. Shared contacts get single-commit changes
// (update, tag, membership in this process's own lists); the process's own lists get any
// operation. Every acknowledged change is written to fd 1 as one line:
//   A update <contact> <given>     A tag <contact> <0|1>
//   A create <contact> <given> <list|->   A delete <contact>
//   A copy <contact> <list>        A unlink <contact> <list>   A move <contact> <from> <to>
//   F <op> <code>                  an operation answered something else
//   N <count> <code>,<code>,...    the notices this process's host received, at the end
// Once every writer is done, writer 0 makes and deletes one last contact, the marker, and
// names it in <book>.marker; every process then waits (up to 30 s) until its host has received
// every notice up to the marker's deletion.
//
//   driver_concurrent_child <book> <id> <seed> <ms> <list1> <list2> <shared contact>...
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "book_state.h"
#include "platform/engine/host.h"
#include "src/driver/advise_sink.h"
#include "src/mapping/field_table.h"
#include "tests/support/host/driver_test_peer.h"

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

// Registered on the driver's own book, container and event mask, it is handed every notice
// the driver's sink is, with the entry each one names: what the host receives can then be
// counted up to a known change.
class NoticeLog final : public IMAPIAdviseSink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, LPVOID* ppvObj) override {
    if (ppvObj != nullptr) *ppvObj = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }   // lives on main's frame
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  ULONG STDMETHODCALLTYPE OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ULONG i = 0; i < cNotif; ++i) {
      const NOTIFICATION& n = lpNotifications[i];
      if (CAdviseSink::HostCodeFor(n.ulEventType) == 0) continue;  // the host hears nothing
      _PB_ENTRY_ID id{};
      if (n.info.obj.lpEntryID != nullptr && n.info.obj.cbEntryID <= sizeof id.ab) {
        id.cb = n.info.obj.cbEntryID;
        std::memcpy(id.ab, n.info.obj.lpEntryID, id.cb);
      }
      seen_.push_back({n.ulEventType, IdToHex(id)});
    }
    arrived_.notify_all();
    return 0;
  }

  // How many notices the host gets up to and including the deletion of `entry`, or 0 when
  // that deletion is not heard by `deadline`.
  size_t CountThroughDeletion(const std::string& entry,
                              std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t through = 0;
    arrived_.wait_until(lock, deadline, [&] {
      for (size_t i = 0; i < seen_.size(); ++i) {
        if (seen_[i].event == fnevObjectDeleted && seen_[i].entry == entry) {
          through = i + 1;
          return true;
        }
      }
      return false;
    });
    return through;
  }

 private:
  struct Seen {
    ULONG event;
    std::string entry;
  };
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Seen> seen_;
};

// The marker's identifier once writer 0 has named it, or "" at the deadline.
std::string WaitForMarker(const std::string& book, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::ifstream in(book + ".marker");
    std::string hex;
    if (in >> hex) return hex;
    if (std::chrono::steady_clock::now() > deadline) return "";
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
  NoticeLog notices;
  ULONG notices_connection = 0;
  {
    IAddrBook* ab = DriverTestPeer::addr_book(d);
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    if (ab->GetPAB(&cb, &pab) != S_OK ||
        ab->Advise(cb, pab, 0x7C, &notices, &notices_connection) != S_OK) {
      Out("F advise 0");
      return 1;
    }
    DriverTestPeer::wab_object(d)->FreeBuffer(pab);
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
  Barrier(book, "done", me);
  if (me == "0") {
    Id root("-"), marker("-");
    Rec r("marker");
    if (d.CreateRecord(root.p, r.p, marker.p, nullptr) != PB_OK) {
      Out("F marker-create");
    } else {
      const std::string hex = IdToHex(*marker.p);
      Out("A create " + hex + " marker -");
      if (d.DeleteRecord(root.p, marker.p) != PB_OK) {
        Out("F marker-delete");
      } else {
        Out("A delete " + hex);
        const std::string named = book + ".marker";
        std::ofstream(named + ".new") << hex << "\n";
        std::rename((named + ".new").c_str(), named.c_str());
      }
    }
  }
  // Every notice up to the marker's deletion, and no guess at how long delivery takes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string marker = WaitForMarker(book, give_up);
  const size_t expected = marker.empty() ? 0 : notices.CountThroughDeletion(marker, give_up);
  if (expected == 0) Out("F marker-heard 0");
  std::vector<int> codes = host.TakeAll();
  while (codes.size() < expected) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    int code = 0;
    if (left.count() <= 0 || !host.WaitCode(&code, static_cast<int>(left.count()))) break;
    codes.push_back(code);
  }
  DriverTestPeer::addr_book(d)->Unadvise(notices_connection);
  std::string sequence;
  for (int code : codes) sequence += std::to_string(code) + ",";
  Out("N " + std::to_string(codes.size()) + " " + sequence);
  d.CloseBook();
  return 0;
}
