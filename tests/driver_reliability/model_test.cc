// The driver alone against a plain model of folders, memberships and records: a seeded random
// sequence of operations applied to both, the book compared with the model after every step
// (folder tree with names and levels, record counts, every folder's records with their fields
// and marks, one record read by identifier).
//
// QARN_SEED=<n> replays a run (the seed is printed); QARN_MODEL_STEPS=<n> sets its length.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver_book.h"
#include "src/mapping/field_table.h"

namespace qarn::test {
namespace {

// The engine fields the model writes and compares (default mapping).
const int kFields[] = {qarnoe::kFieldSurname, qarnoe::kFieldName, qarnoe::kFieldCompany,
                       qarnoe::kFieldEmailO, 13 /* PHONE(STD) */, 29 /* PHONE(H) */,
                       qarnoe::kFieldNotes};

struct Contact {
  std::map<int, std::string> fields;
  bool tagged = true;  // a contact never tagged reads as tagged
};
struct List {
  std::string name;
  std::string parent;               // "" for level 1
  std::set<std::string> contacts;   // member contacts
};
// Two rules hold between steps: each identifier in a list's set is also a key of contacts, and
// each non-empty parent is a key of lists. Belonging to the root is not stored, since the root
// holds exactly what contacts holds.
struct Model {
  std::map<std::string, Contact> contacts;  // by identifier (hex)
  std::map<std::string, List> lists;
  // Entries stay here after their contact or list is deleted, so the size of this map says nothing
  // about the book.
  std::map<std::string, HeapId> ids;        // hex -> host identifier

  // Counts the steps up to the root: a list with parent "" gives 1, a list inside that one gives
  // 2. A parent missing from the map would make at() throw, which is why a list is erased together
  // with its whole subtree.
  int Level(const std::string& list) const {
    int level = 1;
    for (std::string p = lists.at(list).parent; !p.empty(); p = lists.at(p).parent) ++level;
    return level;
  }
  // A list and every list below it, bottom-up.
  void Subtree(const std::string& list, std::vector<std::string>* out) const {
    // Scans the whole map at each level and only appends to out. The caller must erase after the
    // walk has ended, because erasing inside it would invalidate the iterators of the outer calls.
    for (const auto& [id, l] : lists)
      if (l.parent == list) Subtree(id, out);
    // Added after the recursion, so children come before their parent.
    out->push_back(list);
  }
};

struct Seen {
  std::map<std::string, std::pair<std::string, ULONG>> folders;  // hex -> name, level
};
int CALLBACK OnFolder(FOLDERTYPES, char* name, ULONG level, _PB_ENTRY_ID* entry, int,
                      LONG_PTR value) {
  // Level 0 is the root, which the model does not keep as a list, so it is left out of the tree
  // that is compared.
  if (level == 0) return 1;
  HeapId id(*entry);
  reinterpret_cast<Seen*>(value)->folders[id.Hex()] = {name != nullptr ? name : "<null>", level};
  return 1;
}

// A map alone would hide a record reported twice, so repeats are counted beside it.
struct Records {
  std::map<std::string, Contact> by_id;
  int duplicates = 0;
};
int CALLBACK OnRecord(tagRecordDataFile* record, _PB_ENTRY_ID* entry, SELECTION* selection,
                      LONG_PTR value) {
  auto* out = reinterpret_cast<Records*>(value);
  HeapId id(*entry);
  Contact c;
  for (int f : kFields) {
    const char* place = GetRecordFieldOffset(record, f);
    // The length is capped at the field's width, so a value that fills its field without a closing
    // zero is still read correctly.
    c.fields[f] = std::string(place, strnlen(place, qarnoe::FieldLength(f)));
  }
  // A missing selection counts as untagged, so it shows up as a difference for any contact the
  // model holds as tagged.
  c.tagged = selection != nullptr && *selection == SEL_TAGGED;
  // emplace keeps the first record under an identifier and reports the second, which raises the
  // count.
  if (!out->by_id.emplace(id.Hex(), c).second) ++out->duplicates;
  return 1;
}

// Flattens a contact to one string, so one comparison covers mark and fields and a failure prints
// readable text. The fields come out in map order, so equal contacts give equal strings.
std::string Describe(const Contact& c) {
  std::string s = c.tagged ? "tagged" : "untagged";
  for (const auto& [f, v] : c.fields) s += " " + std::to_string(f) + "=" + v;
  return s;
}

// Holds the book and its model side by side. Step picks one operation, applies it to the driver
// and then to the model, and ends in Compare, so a difference is reported at the step that caused
// it.
class Runner {
 public:
  Runner(uint64_t seed, DriverBook& book) : rng_(seed), book_(book) {}

  void Step(int step);
  void Compare(const std::string& after);
  size_t ops() const { return ops_; }
  std::map<std::string, size_t> counts;

 private:
  COutlkExprPbFile& d() { return book_.d(); }
  // n must be at least 1: with 0 the upper bound wraps round to the largest size_t. Callers
  // therefore test for empty containers first. Adding or removing a draw anywhere shifts the later
  // choices, so an old seed then gives another run.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <typename M>
  std::string PickKey(const M& m) {
    // Map iterators cannot jump, so this walks from the start; the map must not be empty.
    auto it = m.begin();
    std::advance(it, Pick(m.size()));
    return it->first;
  }
  // The word list includes an empty string, so updates also clear fields that had a value.
  std::string Text() {
    static const char* words[] = {"Jean", "Anne", "Paul", "Marie", "Ste", "O'Neil", "Zoe 2",
                                  "a@example.invalid", "+33 1 23 45", "", "Acme", "x"};
    return words[Pick(sizeof words / sizeof words[0])];
  }
  // Gives a value to each compared field, so an update replaces them all and the model can swap
  // the whole contact. The mark starts as tagged, the default of Contact.
  Contact NewValues() {
    Contact c;
    for (int f : kFields) c.fields[f] = Text();
    c.fields[qarnoe::kFieldSurname] = "G" + std::to_string(Pick(1000));  // never empty
    return c;
  }
  // Empty values are set too, so the record given to the driver covers the same fields as the
  // model's contact.
  void Fill(HeapRecord& r, const Contact& c) {
    for (const auto& [f, v] : c.fields) r.Set(f, v);
  }
  // A folder: "" for the root, else a list.
  std::string PickFolder() { return model_.lists.empty() || Pick(3) == 0 ? "" : PickKey(model_.lists); }
  // A default HeapId stands for the root throughout. An identifier that was never recorded makes
  // at() throw.
  HeapId Id(const std::string& hex) { return hex.empty() ? HeapId() : model_.ids.at(hex); }
  std::set<std::string> RootIds();

  std::mt19937_64 rng_;
  DriverBook& book_;
  Model model_;
  size_t ops_ = 0;
};

// The identifiers of the root's contacts as the driver reports them, not as the model has them.
// CopyRecord returns no identifier, so Step calls this before and after a copy into the root and
// takes the difference.
std::set<std::string> Runner::RootIds() {
  Records r;
  HeapId root;
  ULONG n = 0;
  EXPECT_EQ(d().GetFolderRecordCount(root.get(), &n), PB_OK);
  EXPECT_EQ(d().EnumRecords(n, root.get(), OnRecord, reinterpret_cast<LONG_PTR>(&r)), PB_OK);
  std::set<std::string> out;
  for (const auto& [id, c] : r.by_id) out.insert(id);
  return out;
}

void Runner::Step(int step) {
  // Kinds 0 to 12 are operations, and 13 to 15 fall to the default branch, which only compares.
  const size_t kind = Pick(16);
  std::string what;
  // Keep the book small: once it is large, prefer removals.
  const bool full = model_.contacts.size() > 40 || model_.lists.size() > 8;
  // From 41 contacts or 9 lists on, the creating and updating kinds 0 to 5 turn into 6
  // (DeleteRecord) or 7 (DeleteFolder) by parity: kind 4 becomes 6, kind 5 becomes 7. Kinds from 6
  // up stay as drawn.
  switch (full && kind < 6 ? 6 + kind % 2 : kind) {
    case 0:    // CreateFolder at level 1
    case 1: {  // CreateFolder nested
      const std::string parent = kind == 1 && !model_.lists.empty() ? PickKey(model_.lists) : "";
      // A parent at level 3 is accepted and gives a list at level 4, the deepest one made here. An
      // early return like this leaves book and model untouched and counts as no operation.
      if (!parent.empty() && model_.Level(parent) >= 4) return;
      // The step number makes the name unique within the run, so a mix-up of two lists shows in
      // the names.
      std::string name = "L" + std::to_string(step);
      HeapId p = Id(parent), out;
      ASSERT_EQ(d().CreateFolder(p.get(), FOLDER_GENERIC, name.data(), out.get()), PB_OK);
      model_.ids[out.Hex()] = out;
      model_.lists[out.Hex()] = List{name, parent, {}};
      what = parent.empty() ? "CreateFolder" : "CreateFolder nested";
      break;
    }
    case 2: {  // RenameFolder
      if (model_.lists.empty()) return;
      const std::string l = PickKey(model_.lists);
      std::string name = "R" + std::to_string(step);
      HeapId id = Id(l);
      ASSERT_EQ(d().RenameFolder(id.get(), name.data()), PB_OK);
      model_.lists[l].name = name;
      what = "RenameFolder";
      break;
    }
    case 3:
    case 4: {  // CreateRecord into the root or a list
      const std::string folder = PickFolder();
      Contact c = NewValues();
      HeapRecord r;
      Fill(r, c);
      HeapId f = Id(folder), out;
      ASSERT_EQ(d().CreateRecord(f.get(), r.get(), out.get(), nullptr), PB_OK);
      model_.ids[out.Hex()] = out;
      // Recorded in contacts even when created in a list, because a contact in a list also counts
      // among the root's records.
      model_.contacts[out.Hex()] = c;
      if (!folder.empty()) model_.lists[folder].contacts.insert(out.Hex());
      what = folder.empty() ? "CreateRecord root" : "CreateRecord list";
      break;
    }
    case 5: {  // UpdateRecord
      if (model_.contacts.empty()) return;
      const std::string c = PickKey(model_.contacts);
      Contact v = NewValues();
      HeapRecord r;
      Fill(r, v);
      HeapId f, id = Id(c);
      ASSERT_EQ(d().UpdateRecord(f.get(), id.get(), r.get(), nullptr), PB_OK);
      // An update must leave the mark alone. NewValues sets it to tagged, so the old mark is
      // carried over before the contact is replaced.
      v.tagged = model_.contacts[c].tagged;
      model_.contacts[c] = v;
      what = "UpdateRecord";
      break;
    }
    case 6: {  // DeleteRecord from the root, or from a list it is in
      if (model_.contacts.empty()) return;
      const std::string c = PickKey(model_.contacts);
      std::vector<std::string> holding;
      for (const auto& [l, list] : model_.lists)
        if (list.contacts.count(c) != 0) holding.push_back(l);
      // The root is chosen if no list holds the contact, and otherwise half of the time.
      const std::string folder = holding.empty() || Pick(2) == 0 ? "" : holding[Pick(holding.size())];
      HeapId f = Id(folder), id = Id(c);
      ASSERT_EQ(d().DeleteRecord(f.get(), id.get()), PB_OK);
      // Deleting from the root ends the contact and its memberships everywhere; deleting from a
      // list ends that one membership.
      if (folder.empty()) {
        model_.contacts.erase(c);
        for (auto& [l, list] : model_.lists) list.contacts.erase(c);
      } else {
        model_.lists[folder].contacts.erase(c);
      }
      what = folder.empty() ? "DeleteRecord root" : "DeleteRecord list";
      break;
    }
    case 7: {  // DeleteFolder: the list and every list below it; contacts stay
      if (model_.lists.empty()) return;
      const std::string l = PickKey(model_.lists);
      HeapId root, id = Id(l);
      ASSERT_EQ(d().DeleteFolder(root.get(), id.get()), PB_OK);
      std::vector<std::string> gone;
      // The subtree is collected first and erased afterwards, since Subtree iterates over the map
      // being changed.
      model_.Subtree(l, &gone);
      for (const std::string& g : gone) model_.lists.erase(g);
      what = "DeleteFolder";
      break;
    }
    case 8: {  // MoveRecord: root -> list, list -> root, list -> list
      if (model_.contacts.empty() || model_.lists.empty()) return;
      const std::string c = PickKey(model_.contacts);
      std::vector<std::string> holding, not_holding;
      for (const auto& [l, list] : model_.lists)
        (list.contacts.count(c) != 0 ? holding : not_holding).push_back(l);
      const std::string source = holding.empty() || Pick(3) == 0 ? "" : holding[Pick(holding.size())];
      std::string target;
      // Only lists that do not hold the contact yet are targets. If there is none, or one time in
      // four, the target stays "", the root.
      if (!not_holding.empty() && Pick(4) != 0) target = not_holding[Pick(not_holding.size())];
      if (source.empty() && target.empty()) return;
      HeapId s = Id(source), t = Id(target), id = Id(c);
      ASSERT_EQ(d().MoveRecord(id.get(), s.get(), t.get()), PB_OK);
      // With the root as source nothing is removed: the contact stays in the root and only gains a
      // membership.
      if (!source.empty()) model_.lists[source].contacts.erase(c);
      if (!target.empty()) model_.lists[target].contacts.insert(c);
      what = "MoveRecord";
      break;
    }
    case 9: {  // CopyRecord into a list (a membership) or into the root (a second contact)
      if (model_.contacts.empty()) return;
      const std::string c = PickKey(model_.contacts);
      std::vector<std::string> not_holding;
      for (const auto& [l, list] : model_.lists)
        if (list.contacts.count(c) == 0) not_holding.push_back(l);
      const std::string target =
          not_holding.empty() || Pick(3) == 0 ? "" : not_holding[Pick(not_holding.size())];
      HeapId s, t = Id(target), id = Id(c);
      // Taken before the copy, and only for a copy into the root, where the new identifier has to
      // be found by difference.
      const std::set<std::string> before = target.empty() ? RootIds() : std::set<std::string>{};
      ASSERT_EQ(d().CopyRecord(id.get(), s.get(), t.get()), PB_OK);
      if (!target.empty()) {
        model_.lists[target].contacts.insert(c);
        what = "CopyRecord list";
      } else {
        std::vector<std::string> added;
        for (const std::string& now : RootIds())
          if (before.count(now) == 0) added.push_back(now);
        // Must hold before added[0] is used below.
        ASSERT_EQ(added.size(), 1u) << "a copy into the root makes one contact";
        Contact copy = model_.contacts[c];
        copy.tagged = true;  // the mark is not copied
        model_.contacts[added[0]] = copy;
        HeapId fresh;
        // Turns the hex back into bytes, two digits each: "0a1f" has size 4 and gives the bytes
        // 0x0a and 0x1f, with cb set to 2.
        for (size_t i = 0; i < added[0].size() / 2; ++i)
          fresh->ab[i] = static_cast<BYTE>(std::stoi(added[0].substr(2 * i, 2), nullptr, 16));
        fresh->cb = static_cast<ULONG>(added[0].size() / 2);
        model_.ids[added[0]] = fresh;
        what = "CopyRecord root";
      }
      break;
    }
    case 10: {  // TagRecord
      if (model_.contacts.empty()) return;
      const std::string c = PickKey(model_.contacts);
      const bool tag = Pick(2) == 0;
      // The folder may be one that does not hold the contact. The model keeps one mark per
      // contact, so the result must be the same whichever folder is named.
      HeapId f = Id(PickFolder()), id = Id(c);
      ASSERT_EQ(d().TagRecord(f.get(), id.get(), tag ? SEL_TAGGED : SEL_UNTAGGED), PB_OK);
      model_.contacts[c].tagged = tag;
      what = "TagRecord";
      break;
    }
    case 11: {  // EmptyFolder of a list: its contacts leave it
      if (model_.lists.empty() || Pick(3) != 0) return;
      const std::string l = PickKey(model_.lists);
      HeapId id = Id(l);
      ASSERT_EQ(d().EmptyFolder(id.get()), PB_OK);
      model_.lists[l].contacts.clear();
      what = "EmptyFolder";
      break;
    }
    case 12: {  // ReadRecord by identifier
      if (model_.contacts.empty()) return;
      const std::string c = PickKey(model_.contacts);
      HeapId f, id = Id(c);
      HeapRecord r;
      // Starts as untagged, so a call that left it unset would show up for a tagged contact.
      SELECTION sel = SEL_UNTAGGED;
      ACCESS acc = ACC_READWRITE;
      char* notes = nullptr;
      ASSERT_EQ(d().ReadRecord(f.get(), id.get(), 0, r.get(), &sel, &acc, &notes), PB_OK);
      // The separate notes text belongs to the caller and is only released; the notes compared
      // below are those inside the record.
      std::free(notes);
      Records got;
      // Calls the enumeration callback directly, so a single read is converted exactly as an
      // enumerated record is.
      OnRecord(r.get(), id.get(), &sel, reinterpret_cast<LONG_PTR>(&got));
      EXPECT_EQ(Describe(got.by_id.begin()->second), Describe(model_.contacts[c])) << c;
      what = "ReadRecord";
      break;
    }
    default:  // 13-15: the comparison below does GetFolderRecordCount, EnumFolders, EnumRecords
      what = "compare only";
      break;
  }
  // Reached only when the operation ran: early returns and failed assertions leave Step before
  // this.
  ++ops_;
  ++counts[what];
  Compare(what + " at step " + std::to_string(step));
}

void Runner::Compare(const std::string& after) {
  SCOPED_TRACE(after);
  Seen seen;
  ASSERT_EQ(d().EnumFolders(OnFolder, reinterpret_cast<LONG_PTR>(&seen)), PB_OK);
  std::map<std::string, std::pair<std::string, ULONG>> want;
  for (const auto& [id, l] : model_.lists) want[id] = {l.name, ULONG(model_.Level(id))};
  ASSERT_EQ(seen.folders, want) << "folder tree";

  std::vector<std::string> folders = {""};
  for (const auto& [id, l] : model_.lists) folders.push_back(id);
  for (const std::string& folder : folders) {
    HeapId f = Id(folder);
    // A value no folder here can reach, so a call that leaves the count unwritten fails the next
    // check.
    ULONG n = ~0u;
    ASSERT_EQ(d().GetFolderRecordCount(f.get(), &n), PB_OK);
    const size_t expected = folder.empty() ? model_.contacts.size() : model_.lists[folder].contacts.size();
    ASSERT_EQ(n, expected) << "record count of " << (folder.empty() ? "the root" : folder);
    Records got;
    // The count just checked is passed on as the number of records to enumerate.
    ASSERT_EQ(d().EnumRecords(n, f.get(), OnRecord, reinterpret_cast<LONG_PTR>(&got)), PB_OK);
    EXPECT_EQ(got.duplicates, 0);
    std::map<std::string, std::string> g, w;
    for (const auto& [id, c] : got.by_id) g[id] = Describe(c);
    if (folder.empty()) {
      for (const auto& [id, c] : model_.contacts) w[id] = Describe(c);
    } else {
      for (const std::string& id : model_.lists[folder].contacts) w[id] = Describe(model_.contacts[id]);
    }
    ASSERT_EQ(g, w) << "records of " << (folder.empty() ? "the root" : folder);
  }
}

// The clock gives a new sequence on each run unless a seed is set.
uint64_t SeedFromEnvironment() {
  if (const char* s = std::getenv("QARN_SEED")) return std::strtoull(s, nullptr, 10);
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(DriverModel, RandomOperationsMatchAPlainModelAfterEveryStep) {
  const uint64_t seed = SeedFromEnvironment();
  // Thousands of steps in the plain build; fewer under the sanitizers, which run it 3x slower.
#if defined(__SANITIZE_ADDRESS__)
  int steps = 700;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  int steps = 700;
#else
  int steps = 2500;
#endif
#else
  int steps = 2500;
#endif
  if (const char* s = std::getenv("QARN_MODEL_STEPS")) steps = std::atoi(s);
  std::printf("model test: seed %llu (replay with QARN_SEED=%llu), %d steps\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), steps);
  DriverBook book;
  Runner runner(seed, book);
  // Stops at the first failure, because book and model may differ from then on and later
  // mismatches would tell nothing new.
  for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) runner.Step(step);
  std::printf("model test: %zu operations applied and compared:", runner.ops());
  for (const auto& [what, n] : runner.counts) std::printf(" %s %zu;", what.c_str(), n);
  std::printf("\n");
  if (::testing::Test::HasFailure()) std::printf("model test: failed with seed %llu\n",
                                                 static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace qarn::test
