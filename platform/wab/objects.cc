// The objects handed out by WABOpen: the WAB object (allocator), the address book, the
// containers and entries (one class behind IABContainer for the book, lists, mail users and
// pending list members) and contents tables. Every method catches at its edge.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/wab/alloc.h"
#include "platform/wab/book.h"
#include "platform/wab/props.h"
#include "platform/wab/text_convert.h"
#include "platform/wab/unsupported.h"
#include "src/host/mapi.h"
#if defined(_WIN32)
#include "platform/wab/windows_posix.h"
#endif

namespace qarn::wab {
namespace {

// Container flags as other address books answer them.
constexpr LONG kAbRecipients = 0x1;
// ContainerFlags adds this for the book alone; a distribution list never carries it.
constexpr LONG kAbSubcontainers = 0x2;
constexpr LONG kAbModifiable = 0x4;
constexpr LONG kAbUnmodifiable = 0x8;

constexpr char kPabDisplayName[] = "Contacts";
// The shared upper bound (65536) on counts a caller passes in: columns, tags, properties, names
// and the branches of one AND or OR.
constexpr ULONG kMaxTags = 1u << 16;
// The root counts as depth 0, so a node at depth 64 is still accepted and one at 65 is refused.
// Evaluate recurses without a check of its own and relies on this bound.
constexpr int kMaxRestrictionDepth = 64;

// Runs the body of an interface method and turns what it throws into a status, because a C++
// exception must not cross a COM-style call. The lambdas passed in name HRESULT as their return
// type where they mix status constants with results of other calls.
template <class F>
HRESULT AtEdge(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return MAPI_E_CALL_FAILED;
  }
}

bool IsEqual(REFIID a, const IID& b) { return IsEqualGUID(a, b); }

// ---- Values as tables and GetProps hand them out ----
// One value to hand out: a property (not copied), or an error in its place.
struct Source {
  // The tag to hand out. For a found value it is the stored tag, so a request with PT_UNSPECIFIED
  // comes back with the real type.
  ULONG tag = 0;
  // Borrowed: the property must stay at the same address until its data has been written to the
  // block.
  const Prop* prop = nullptr;  // null: PT_ERROR with scode (PR_NULL: a PR_NULL column)
  SCODE scode = MAPI_E_NOT_FOUND;
};

// One AllocateBuffer block holding the array and every value's data.
HRESULT SourcesToBlock(const std::vector<Source>& sources, LPSPropValue* out) {
  *out = nullptr;
  // First pass: the data behind the values is added up, so that a single allocation holds
  // everything and the caller frees a single pointer.
  size_t extra = 0;
  for (const Source& s : sources)
    if (s.prop != nullptr) extra += ExtraBytes(*s.prop);
  // The data starts at an 8-byte boundary behind the array. Room for at least one value keeps the
  // block from being empty when there are no sources.
  const size_t head = Align8(sizeof(SPropValue) * std::max<size_t>(sources.size(), 1));
  const size_t total = head + extra;
  // Checked while the sum is still a size_t; the cast to ULONG below would otherwise cut a larger
  // total down and the second pass would write past the block.
  if (total > 0xFFFFFFF0u) return MAPI_E_NOT_ENOUGH_MEMORY;
  void* block = nullptr;
  const SCODE sc = Allocate(ULONG(total), &block);
  if (FAILED(sc)) return sc;
  auto* values = static_cast<SPropValue*>(block);
  // Where the next value's data goes. ToMapi gets its address and moves it on, so the values must
  // be written one after the other.
  char* heap = static_cast<char*>(block) + head;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    if (s.prop != nullptr) {
      ToMapi(*s.prop, &values[i], &heap);
      values[i].ulPropTag = s.tag;
    } else if (s.tag == PR_NULL) {
      // A PR_NULL column keeps its place in the array, but there is no value to fill in.
      values[i].ulPropTag = PR_NULL;
    } else {
      values[i] = ErrorValue(s.tag, s.scode);
    }
  }
  *out = values;
  return S_OK;
}

Prop LongProp(ULONG tag, LONG v) {
  Prop p;
  p.tag = tag;
  p.num = v;
  return p;
}
Prop BinaryProp(ULONG tag, const std::string& bytes) {
  Prop p;
  p.tag = tag;
  p.bytes = bytes;
  return p;
}
Prop StringProp(ULONG tag, const std::string& s) {
  Prop p;
  p.tag = tag;
  p.bytes = s;
  return p;
}

// The answer to a request of tag from a found value: an error when there is none or its type
// differs; PT_UNSPECIFIED takes the stored type.
Source Answer(ULONG tag, const Prop* found) {
  const ULONG want = PROP_TYPE(tag);
  // Tested before the lookup result: PR_NULL asks for a placeholder, so it must not turn into a
  // not-found error.
  if (tag == PR_NULL) return Source{PR_NULL, nullptr, 0};
  // With a stored PT_LONG, a request for PT_LONG or PT_UNSPECIFIED gets the value, while one for
  // PT_STRING8 gets MAPI_E_NOT_FOUND; nothing is converted between types here.
  if (found == nullptr || (want != PT_UNSPECIFIED && want != PROP_TYPE(found->tag)))
    return Source{tag, nullptr, MAPI_E_NOT_FOUND};
  return Source{found->tag, found, 0};
}

// Identifiers answered from an object's kind, row and access, not from its stored values. GetProps
// sends them to Computed, and SetProps and DeleteProps refuse to store or remove them;
// PR_OBJECT_TYPE is the exception, which SetProps handles before it asks here.
bool IsComputedId(ULONG id) {
  switch (id) {
    case PROP_ID(PR_ENTRYID): case PROP_ID(PR_RECORD_KEY): case PROP_ID(PR_INSTANCE_KEY):
    case PROP_ID(PR_OBJECT_TYPE): case PROP_ID(PR_ROWID): case PROP_ID(PR_CONTAINER_FLAGS):
      return true;
    default:
      return false;
  }
}

// Exactly one of the two access bits is set. A writable book gives 0x1 | 0x4 | 0x2 = 0x7, and a
// list in a read-only book gives 0x1 | 0x8 = 0x9.
LONG ContainerFlags(Kind kind, bool read_only) {
  LONG flags = kAbRecipients | (read_only ? kAbUnmodifiable : kAbModifiable);
  if (kind == Kind::kPab) flags |= kAbSubcontainers;
  return flags;
}

// The positions of a request's tags in identifier order. A caller asks for the same list
// entry after entry (a host reading its records), so the last order of each thread is kept.
const std::vector<uint32_t>& RequestOrder(const SPropTagArray* request) {
  // The returned reference points into these per-thread vectors: no lock is needed, but the next
  // call on the same thread may change what it refers to, so it must be used up before then.
  thread_local std::vector<ULONG> last_tags;
  thread_local std::vector<uint32_t> last_order;
  const ULONG n = request->cValues;
  const ULONG* tags = request->aulPropTag;
  // Comparing the tags is linear, cheaper than the sort it saves. The content is compared and not
  // the pointer, as a caller may reuse one array for different tags.
  if (last_tags.size() == n && std::equal(last_tags.begin(), last_tags.end(), tags))
    return last_order;
  last_tags.clear();  // a failure below leaves no stale pair behind
  last_order.resize(n);
  for (uint32_t i = 0; i < n; ++i) last_order[i] = i;
  // Only the positions are sorted, since answers must go back in the order of the request. For the
  // identifiers 0x3A, 0x30, 0x37 the result is {1, 2, 0}.
  std::stable_sort(last_order.begin(), last_order.end(), [&](uint32_t a, uint32_t b) {
    return PROP_ID(tags[a]) < PROP_ID(tags[b]);
  });
  // Stored last, when the order that belongs to these tags is complete.
  last_tags.assign(tags, tags + n);
  return last_order;
}

// Changes not yet saved, the last one made for an identifier winning. Kept in the order made
// and put in identifier order only when saved: a contact's fifty values set at once cost one
// sort instead of fifty tree insertions.
class PendingChanges {
 public:
  using Change = std::pair<ULONG, std::optional<Prop>>;  // no value: deleted

  // Does not look for an earlier change of the same identifier. Both stay in the list until Latest
  // or Compact picks the later one.
  void Set(ULONG id, Prop p) { Add(id, std::move(p)); }
  // A deletion is recorded like a value, so it also overrides a Set made before it and is itself
  // overridden by a later Set.
  void Delete(ULONG id) { Add(id, std::nullopt); }
  bool empty() const { return changes_.empty(); }
  size_t size() const { return changes_.size(); }
  void clear() {
    changes_.clear();
    // An empty list counts as sorted, so the next batch can again skip the sort if it arrives in
    // identifier order.
    sorted_ = true;
  }
  // In the order made; applied one after the other they give the object's view.
  const std::vector<Change>& InOrderMade() const { return changes_; }
  // Positions of the last change of each identifier, in identifier order.
  std::vector<uint32_t> Latest() const {
    std::vector<uint32_t> order(changes_.size());
    // sorted_ means strictly ascending identifiers, hence no duplicates: each position is already
    // the last change of its identifier.
    if (sorted_) {
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      return order;
    }
    // Keys (identifier, position) sorted, not the values.
    std::vector<uint64_t> keys(changes_.size());
    // The identifier goes in the upper 32 bits and the position in the lower 32, so one integer
    // comparison sorts by identifier and then by age. Identifier 0x3001 at position 2 becomes
    // 0x0000300100000002.
    for (size_t i = 0; i < changes_.size(); ++i) keys[i] = uint64_t(changes_[i].first) << 32 | i;
    std::sort(keys.begin(), keys.end());
    order.clear();
    for (size_t k = 0; k < keys.size(); ++k) {
      // Of neighbours with the same identifier the last has the highest position. Changes to 0x3A,
      // 0x30, 0x3A sort as (0x30, 1), (0x3A, 0), (0x3A, 2); the middle one is skipped and the
      // result is {1, 2}.
      if (k + 1 < keys.size() && keys[k + 1] >> 32 == keys[k] >> 32) continue;  // a later one
      // The cast drops the identifier and leaves the position.
      order.push_back(uint32_t(keys[k]));
    }
    return order;
  }
  // For SaveChanges, which moves the values out and may put them back. Identifiers and their order
  // must be left alone through this reference, because sorted_ would not notice.
  std::vector<Change>& InOrderMade() { return changes_; }
  // One per identifier, in identifier order.
  void Compact() {
    if (sorted_) return;
    const std::vector<uint32_t> order = Latest();
    std::vector<Change> sorted;
    sorted.reserve(order.size());
    // Latest names a position at most once, so no value is moved from twice. Superseded changes
    // are dropped with the old vector.
    for (uint32_t i : order) sorted.push_back(std::move(changes_[i]));
    changes_ = std::move(sorted);
    sorted_ = true;
  }
  // Makes room for a batch ahead, so that its values do not cause repeated growth.
  void Reserve(size_t more) { changes_.reserve(changes_.size() + more); }

 private:
  void Add(ULONG id, std::optional<Prop> value) {
    // An equal identifier also ends the sorted state, as Latest would otherwise return both
    // changes of it. Checking against the last element is enough while the elements before it are
    // ascending.
    if (sorted_ && !changes_.empty() && changes_.back().first >= id) sorted_ = false;
    changes_.emplace_back(id, std::move(value));
    // An object changed over and over without a save stays as large as its identifiers.
    if (changes_.size() >= compact_at_) {
      // Returns at once if the list is still sorted; then only the threshold below moves.
      Compact();
      // The threshold follows the number of identifiers left, so a compaction is paid for by many
      // additions. If 256 changes shrink to 200, the next one comes at 400; if all 256 differ, at
      // 512.
      compact_at_ = std::max<size_t>(256, 2 * changes_.size());
    }
  }

  std::vector<Change> changes_;
  // True while identifiers are strictly ascending in the order made.
  bool sorted_ = true;
  size_t compact_at_ = 256;
};

// ---- Restrictions ----
// Validates the tree: MAPI_E_INVALID_PARAMETER for one that is malformed or names nothing,
// MAPI_E_TOO_COMPLEX for what we do not evaluate (never a guess at a row set).
HRESULT CheckRestriction(const SRestriction* r, int depth) {
  // This also catches a RES_NOT without a child, as the recursion passes its pointer on unchecked.
  if (r == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (depth > kMaxRestrictionDepth) return MAPI_E_TOO_COMPLEX;
  switch (r->rt) {
    case RES_AND: case RES_OR: {
      const ULONG n = r->rt == RES_AND ? r->res.resAnd.cRes : r->res.resOr.cRes;
      const SRestriction* sub = r->rt == RES_AND ? r->res.resAnd.lpRes : r->res.resOr.lpRes;
      // A null array is accepted when the count is 0. Evaluate then gives true for an empty AND
      // and false for an empty OR.
      if (n > 0 && sub == nullptr) return MAPI_E_INVALID_PARAMETER;
      if (n > kMaxTags) return MAPI_E_TOO_COMPLEX;
      for (ULONG i = 0; i < n; ++i) {
        const HRESULT hr = CheckRestriction(&sub[i], depth + 1);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    }
    case RES_NOT:
      return CheckRestriction(r->res.resNot.lpRes, depth + 1);
    case RES_PROPERTY: {
      const SPropertyRestriction& p = r->res.resProperty;
      if (PROP_ID(p.ulPropTag) == PROP_ID_NULL || p.lpProp == nullptr)
        return MAPI_E_INVALID_PARAMETER;
      // Ordering comparisons are refused and not approximated; Evaluate knows equal and not equal
      // only and would treat every other operator as NE.
      if (p.relop != RELOP_EQ && p.relop != RELOP_NE) return MAPI_E_TOO_COMPLEX;
      const ULONG type = PROP_TYPE(p.ulPropTag);
      // The tag of the restriction and the tag of its value must agree on a concrete type, because
      // the comparison reads the value's union member by that type.
      if (type == PT_ERROR || type == PT_NULL || type == PT_UNSPECIFIED ||
          PROP_TYPE(p.lpProp->ulPropTag) != type)
        return MAPI_E_INVALID_PARAMETER;
      if (!IsStorableType(type)) return MAPI_E_TOO_COMPLEX;
      // The pointer checks here let the later comparison follow these members without testing them
      // again.
      if (type == PT_STRING8 && p.lpProp->Value.lpszA == nullptr) return MAPI_E_INVALID_PARAMETER;
      if (type == PT_CLSID && p.lpProp->Value.lpguid == nullptr) return MAPI_E_INVALID_PARAMETER;
      // An empty binary value may have a null pointer, since no byte of it is read.
      if (type == PT_BINARY && p.lpProp->Value.bin.cb > 0 && p.lpProp->Value.bin.lpb == nullptr)
        return MAPI_E_INVALID_PARAMETER;
      return S_OK;
    }
    // Any type is allowed here, PT_UNSPECIFIED included, which asks for the property under
    // whatever type it has.
    case RES_EXIST:
      if (PROP_ID(r->res.resExist.ulPropTag) == PROP_ID_NULL) return MAPI_E_INVALID_PARAMETER;
      return S_OK;
    default:
      return MAPI_E_TOO_COMPLEX;
  }
}

// The properties of one table row as a restriction sees them: the row's own columns, then the
// entry's stored values, read only when asked for.
class RowView {
 public:
  // Keeps references to the book and the row, so both must outlive the view.
  RowView(Book& book, const SnapshotRow& row) : book_(book), row_(row) {}
  // Returns null for a property the entry does not have. A returned pointer is good for as long as
  // this view lives: it leads either into kept_ or into the loaded properties that props_ holds on
  // to.
  const Prop* Find(ULONG id) {
    switch (id) {
      case PROP_ID(PR_ENTRYID): return Keep(BinaryProp(PR_ENTRYID, book_.MakeId(row_.kind, row_.row)));
      case PROP_ID(PR_RECORD_KEY):
        return Keep(BinaryProp(PR_RECORD_KEY, book_.MakeId(row_.kind, row_.row)));
      case PROP_ID(PR_INSTANCE_KEY): {
        // The row number as eight bytes, lowest first, independent of the machine's byte order:
        // row 258 gives 02 01 and six zero bytes. RowValues writes the same form and must stay in
        // step with it.
        std::string key(8, '\0');
        for (int i = 0; i < 8; ++i) key[i] = char(uint64_t(row_.row) >> (8 * i));
        return Keep(BinaryProp(PR_INSTANCE_KEY, key));
      }
      case PROP_ID(PR_OBJECT_TYPE): return Keep(LongProp(PR_OBJECT_TYPE, LONG(ObjectTypeOf(row_.kind))));
      // PR_ROWID has 32 bits, so the low half of the row number is what fits; the instance key
      // above carries all 64.
      case PROP_ID(PR_ROWID): return Keep(LongProp(PR_ROWID, LONG(row_.row)));
      case PROP_ID(PR_CONTAINER_FLAGS):
        // A mail user is no container, so the property is missing there and a RES_EXIST for it is
        // false.
        if (row_.kind != Kind::kDistList) return nullptr;
        return Keep(LongProp(PR_CONTAINER_FLAGS, ContainerFlags(row_.kind, book_.read_only())));
      case PROP_ID(PR_DISPLAY_NAME_A):
        // A row without a name is answered as missing straight away; the stored values are not
        // searched for one.
        return row_.has_name ? Keep(StringProp(PR_DISPLAY_NAME_A, row_.name)) : nullptr;
      case PROP_ID(PR_FOLDER_TYPE):
        return row_.has_folder_type ? Keep(LongProp(PR_FOLDER_TYPE, row_.folder_type)) : nullptr;
      default:
        if (!loaded_) {
          // Set before the attempt, so that a failed load is not repeated for the next property of
          // the same row.
          loaded_ = true;
          // An entry gone since the snapshot answers with its row's columns only.
          if (FAILED(book_.LoadEntry(row_.row, row_.kind, &props_))) props_.reset();
        }
        // Shared ownership through props_ keeps the found value alive after the return.
        return props_ ? FindProp(*props_, id) : nullptr;
    }
  }

 private:
  const Prop* Keep(Prop p) {
    kept_.push_back(std::move(p));  // a deque: earlier answers stay valid
    return &kept_.back();
  }
  Book& book_;
  const SnapshotRow& row_;
  bool loaded_ = false;
  std::shared_ptr<const Props> props_;
  std::deque<Prop> kept_;
};

// Expects a tree that CheckRestriction has accepted: it follows child and value pointers without
// testing them. AND and OR stop at the first branch that decides, which can spare loading the
// entry.
bool Evaluate(const SRestriction* r, RowView& row) {
  switch (r->rt) {
    case RES_AND:
      for (ULONG i = 0; i < r->res.resAnd.cRes; ++i)
        if (!Evaluate(&r->res.resAnd.lpRes[i], row)) return false;
      return true;
    case RES_OR:
      for (ULONG i = 0; i < r->res.resOr.cRes; ++i)
        if (Evaluate(&r->res.resOr.lpRes[i], row)) return true;
      return false;
    case RES_NOT:
      // NOT over EQ differs from NE for an entry that lacks the property: EQ is false, so its NOT
      // is true, while NE is false as well.
      return !Evaluate(r->res.resNot.lpRes, row);
    case RES_PROPERTY: {
      const SPropertyRestriction& p = r->res.resProperty;
      const Prop* v = row.Find(PROP_ID(p.ulPropTag));
      // A missing property (or one of another type) satisfies neither EQ nor NE.
      if (v == nullptr || PROP_TYPE(v->tag) != PROP_TYPE(p.ulPropTag)) return false;
      // The types are known to agree at this point, so values are compared within one type.
      const bool same = SameValue(*v, *p.lpProp);
      return p.relop == RELOP_EQ ? same : !same;
    }
    case RES_EXIST: {
      const Prop* v = row.Find(PROP_ID(r->res.resExist.ulPropTag));
      const ULONG want = PROP_TYPE(r->res.resExist.ulPropTag);
      // A property that exists under another type than the one asked for counts as absent.
      return v != nullptr && (want == PT_UNSPECIFIED || want == PROP_TYPE(v->tag));
    }
    default:
      return false;
  }
}

// ---- Reference counting ----
template <class Base>
class Counted : public Base {
 public:
  // fetch_add returns the count before the addition, so one is added for the new count.
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local, as the object may be gone by the return and refs_ must not
    // be read again. The atomic subtraction makes sure that a single thread sees it reach zero.
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected, so code outside cannot delete a counted object directly; its life ends through
  // Release.
  virtual ~Counted() = default;
  // A new object starts with one reference, which belongs to whoever created it. That is why
  // objects are handed out straight after new without an AddRef.
  std::atomic<ULONG> refs_{1};
};

// Declared ahead because Entry::OpenEntry calls it, while its body needs the complete Entry class.
HRESULT OpenAny(const BookRef& book, ULONG cbEntryID, LPENTRYID lpEntryID,
                LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk);

// ---- Tables ----
class Table final : public Counted<UnsupportedTableMethods<IMAPITable>> {
 public:
  Table(const BookRef& book, std::shared_ptr<Snapshot> snap)
      : book_(book), snap_(std::move(snap)) {
    // The columns in use until SetColumns replaces them. The snapshot row itself answers all
    // seven, so a table with default columns loads no entry.
    columns_ = {PR_ENTRYID,        PR_OBJECT_TYPE,     PR_RECORD_KEY, PR_ROWID,
                PR_DISPLAY_NAME_A, PR_CONTAINER_FLAGS, PR_FOLDER_TYPE};
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    if (ppvObj == nullptr) return MAPI_E_INVALID_PARAMETER;
    *ppvObj = nullptr;
    if (!IsEqual(riid, IID_IUnknown) && !IsEqual(riid, IID_IMAPITable)) return E_NOINTERFACE;
    // The caller receives a reference of its own and must release it separately.
    AddRef();
    *ppvObj = static_cast<IMAPITable*>(this);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray lpPropTagArray, ULONG) override {
    return AtEdge([&]() -> HRESULT {
      if (lpPropTagArray == nullptr || lpPropTagArray->cValues == 0 ||
          lpPropTagArray->cValues > kMaxTags)
        return MAPI_E_INVALID_PARAMETER;
      // Copied before the lock is taken: if memory runs out, the old columns stay in force, and
      // the caller's array is not needed after the return. Tags are not checked here; a column
      // without a value reads as an error in each row.
      std::vector<ULONG> cols(lpPropTagArray->aulPropTag,
                              lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
      std::lock_guard<std::mutex> lock(mutex_);
      columns_ = std::move(cols);
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetRowCount(ULONG, ULONG* lpulCount) override {
    if (lpulCount == nullptr) return MAPI_E_INVALID_PARAMETER;
    // The count is that of the current view, so it changes with Restrict.
    std::lock_guard<std::mutex> lock(mutex_);
    *lpulCount = ULONG(Count());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK bkOrigin, LONG lRowCount,
                                    LONG* lplRowsSought) override {
    if (lplRowsSought != nullptr) *lplRowsSought = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // 64 bits, so that adding a LONG to a large position cannot overflow before it is clamped.
    int64_t base;
    switch (bkOrigin) {
      case BOOKMARK_BEGINNING: base = 0; break;
      case BOOKMARK_CURRENT: base = int64_t(cursor_); break;
      case BOOKMARK_END: base = int64_t(Count()); break;
      default: return MAPI_E_INVALID_PARAMETER;
    }
    // A seek past either end stops there and is no error. With ten rows, the cursor at 4 and
    // lRowCount -6, the target is 0 and the rows sought are -4.
    const int64_t target = std::clamp<int64_t>(base + lRowCount, 0, int64_t(Count()));
    if (lplRowsSought != nullptr) *lplRowsSought = LONG(target - base);
    cursor_ = size_t(target);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction lpRestriction, ULONG) override {
    return AtEdge([&]() -> HRESULT {
      if (lpRestriction == nullptr) {
        // No restriction means every row again. The cursor goes back to the start, since its old
        // position belonged to another set of rows.
        std::lock_guard<std::mutex> lock(mutex_);
        view_ = Snapshot::View::kAll;
        own_ = false;
        own_view_.clear();
        cursor_ = 0;
        return S_OK;
      }
      // Validated before any state changes, so a refused restriction leaves the current view and
      // the cursor as they were.
      HRESULT hr = CheckRestriction(lpRestriction, 0);
      if (FAILED(hr)) return hr;
      // The restriction the driver makes for every lookup is answered from the snapshot.
      const SRestriction& r = *lpRestriction;
      // CheckRestriction has made sure that the value has the type of the tag, so reading Value.l
      // below is sound.
      if (r.rt == RES_PROPERTY && r.res.resProperty.ulPropTag == PR_OBJECT_TYPE &&
          (r.res.resProperty.relop == RELOP_EQ || r.res.resProperty.relop == RELOP_NE)) {
        const ULONG type = ULONG(r.res.resProperty.lpProp->Value.l);
        const bool eq = r.res.resProperty.relop == RELOP_EQ;
        std::lock_guard<std::mutex> lock(mutex_);
        own_view_.clear();
        cursor_ = 0;
        own_ = false;
        // Rows are either mail users or lists, so NE of one kind is EQ of the other and a ready
        // view serves both.
        if (type == MAPI_MAILUSER) {
          view_ = eq ? Snapshot::View::kMailUsers : Snapshot::View::kDistLists;
        } else if (type == MAPI_DISTLIST) {
          view_ = eq ? Snapshot::View::kDistLists : Snapshot::View::kMailUsers;
        } else {
          view_ = Snapshot::View::kAll;
          // With own_ true and own_view_ just cleared the table has no rows; with own_ false the
          // view of all rows applies.
          own_ = eq;  // no row has another type: EQ keeps none, NE all
        }
        return S_OK;
      }
      std::vector<uint32_t> matches;
      std::vector<const SnapshotRow*> rows;
      std::vector<std::shared_ptr<const void>> keep;
      // The rows are read without holding the table's mutex, as this uses the snapshot and not the
      // table's state; calls on other threads need not wait for a long scan. keep holds the rows
      // in memory until the scan is over.
      hr = book_->SnapshotRows(*snap_, Snapshot::View::kAll, 0, SIZE_MAX, &rows, &keep);
      if (FAILED(hr)) return hr;
      BookRestriction in_book;  // compared with the stored text as the book holds it
      const SRestriction* restriction = in_book.Make(book_->code_page(), lpRestriction);
      // i is the position among all rows, the form in which own_view_ stores matches and Rows
      // looks them up later.
      for (uint32_t i = 0; i < rows.size(); ++i) {
        // One view per row: however many conditions name stored values, the entry is loaded at
        // most once.
        RowView row(*book_, *rows[i]);
        if (Evaluate(restriction, row)) matches.push_back(i);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // The result is put in place only now, after the scan has succeeded; an earlier return keeps
      // the previous restriction.
      own_view_ = std::move(matches);
      view_ = Snapshot::View::kAll;
      own_ = true;
      cursor_ = 0;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE QueryRows(LONG lRowCount, ULONG ulFlags,
                                      LPSRowSet* lppRows) override {
    if (lppRows == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppRows = nullptr;
    return AtEdge([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      cursor_ = std::min(cursor_, Count());  // the counts of a book found miscounted shrink
      size_t first = cursor_;
      size_t n;
      // A negative count reads the rows before the cursor, still in forward order. With the cursor
      // at 5, a count of -3 starts at row 2 and returns rows 2, 3 and 4.
      if (lRowCount >= 0) {
        n = std::min<size_t>(size_t(lRowCount), Count() - cursor_);
      } else {
        // Widened before the negation, because the lowest LONG has no positive counterpart in 32
        // bits.
        n = std::min<size_t>(size_t(-int64_t(lRowCount)), cursor_);
        first = cursor_ - n;
      }
      std::vector<const SnapshotRow*> found;
      // Owns the memory behind the row pointers in found, so it has to live until the last
      // RowValues call is done.
      std::vector<std::shared_ptr<const void>> keep;
      HRESULT hr = Rows(first, n, &found, &keep);
      if (FAILED(hr)) return hr;
      // What was really found counts from here on, for the allocation, the loop and the cursor.
      n = found.size();
      void* block = nullptr;
      SCODE sc = Allocate(ULONG(CbNewSRowSet(std::max<size_t>(n, 1))), &block);
      if (FAILED(sc)) return sc;
      auto* rows = static_cast<SRowSet*>(block);
      // Grows with each finished row, so the clean-up below frees just the rows that have been
      // filled.
      rows->cRows = 0;
      for (size_t i = 0; i < n; ++i) {
        // Each row gets a block of its own, separate from the row set; both the clean-up here and
        // the caller free the rows first and then the set.
        LPSPropValue values = nullptr;
        hr = RowValues(*found[i], &values);
        if (FAILED(hr)) {
          for (ULONG k = 0; k < rows->cRows; ++k) Free(rows->aRow[k].lpProps);
          Free(rows);
          return hr;
        }
        rows->aRow[i].cValues = ULONG(columns_.size());
        rows->aRow[i].lpProps = values;
        rows->cRows = ULONG(i + 1);
      }
      // Moved only after success, so a failed call can be repeated. After a backward read the
      // cursor stands before the first returned row, ready for the next backward read: 3 rows back
      // from 5 leaves it at 2.
      if (!(ulFlags & TBL_NOADVANCE)) cursor_ = lRowCount >= 0 ? first + n : first;
      *lppRows = rows;
      return S_OK;
    });
  }

 private:
  // One row's values in one block. The columns a snapshot row answers are written straight
  // from it (a folder walk asks for nothing else, once per row); any other column reads the
  // entry through a RowView.
  HRESULT RowValues(const SnapshotRow& row, LPSPropValue* out) {
    const size_t cols = columns_.size();
    const size_t head = Align8(sizeof(SPropValue) * std::max<size_t>(cols, 1));
    // First pass: the space for each column's data. It must count exactly what the write pass
    // below consumes, so a change to one needs the same change in the other.
    size_t extra = 0;
    bool other = false;
    for (ULONG tag : columns_) {
      switch (Served(tag, row)) {
        case kIdValue: extra += Align8(kEntryIdSize); break;
        case kInstanceKeyValue: extra += 8; break;
        // One byte more for the terminating zero, then rounded up: a name of 8 characters takes 9
        // bytes and reserves 16.
        case kNameValue: extra += Align8(row.name.size() + 1); break;
        case kNotServed: other = true; break;
        default: break;
      }
    }
    // Built only if a column needs the stored entry. It must live until the write pass is over,
    // because sources points at properties it keeps.
    std::optional<RowView> view;
    std::vector<Source> sources;
    if (other) {
      view.emplace(*book_, row);
      sources.resize(cols);
      for (size_t c = 0; c < cols; ++c) {
        // Columns served from the row leave their Source at its default, which the write pass does
        // not look at.
        if (Served(columns_[c], row) != kNotServed) continue;
        sources[c] = Answer(columns_[c], view->Find(PROP_ID(columns_[c])));
        if (sources[c].prop != nullptr) extra += ExtraBytes(*sources[c].prop);
      }
    }
    const size_t total = head + extra;
    // Tested before the cast to ULONG, as in SourcesToBlock.
    if (total > 0xFFFFFFF0u) return MAPI_E_NOT_ENOUGH_MEMORY;
    void* block = nullptr;
    const SCODE sc = Allocate(ULONG(total), &block);
    if (FAILED(sc)) return sc;
    auto* values = static_cast<SPropValue*>(block);
    char* heap = static_cast<char*>(block) + head;
    for (size_t c = 0; c < cols; ++c) {
      const ULONG tag = columns_[c];
      SPropValue& v = values[c];
      switch (Served(tag, row)) {
        case kIdValue:
          // PR_ENTRYID and PR_RECORD_KEY share this case, as their bytes are the same; the
          // identifier is taken from the request and the type is fixed, so PT_UNSPECIFIED does not
          // reach the caller.
          v.ulPropTag = PROP_TAG(PT_BINARY, PROP_ID(tag));
          v.Value.bin.cb = ULONG(kEntryIdSize);
          v.Value.bin.lpb = reinterpret_cast<LPBYTE>(heap);
          // Written directly into the block, which avoids the temporary string that MakeId
          // returns.
          book_->WriteId(row.kind, row.row, heap);
          heap += Align8(kEntryIdSize);
          break;
        case kInstanceKeyValue:
          v.ulPropTag = PR_INSTANCE_KEY;
          v.Value.bin.cb = 8;
          v.Value.bin.lpb = reinterpret_cast<LPBYTE>(heap);
          for (int i = 0; i < 8; ++i) heap[i] = char(uint64_t(row.row) >> (8 * i));
          heap += 8;
          break;
        case kNameValue:
          v.ulPropTag = PR_DISPLAY_NAME_A;
          // Copied by length and terminated by hand, since the stored name's size, not a zero
          // byte, decides where it ends.
          std::memcpy(heap, row.name.data(), row.name.size());
          heap[row.name.size()] = '\0';
          v.Value.lpszA = heap;
          heap += Align8(row.name.size() + 1);
          break;
        case kObjectTypeValue:
          v.ulPropTag = PR_OBJECT_TYPE;
          v.Value.l = LONG(ObjectTypeOf(row.kind));
          break;
        case kRowIdValue:
          v.ulPropTag = PR_ROWID;
          v.Value.l = LONG(row.row);
          break;
        case kFlagsValue:
          v.ulPropTag = PR_CONTAINER_FLAGS;
          v.Value.l = ContainerFlags(row.kind, book_->read_only());
          break;
        case kFolderTypeValue:
          v.ulPropTag = PR_FOLDER_TYPE;
          v.Value.l = row.folder_type;
          break;
        case kNullValue:
          v.ulPropTag = PR_NULL;
          break;
        case kMissing:
          v = ErrorValue(tag, MAPI_E_NOT_FOUND);
          break;
        case kNotServed: {
          const Source& src = sources[c];
          if (src.prop != nullptr) {
            // ToMapi moves heap on by the data it writes, so served and loaded columns can
            // alternate in one block.
            ToMapi(*src.prop, &v, &heap);
            v.ulPropTag = src.tag;
          } else if (src.tag == PR_NULL) {
            v.ulPropTag = PR_NULL;
          } else {
            v = ErrorValue(src.tag, src.scode);
          }
          break;
        }
      }
    }
    bool unshowable = false;  // such a column reads as PT_ERROR, as a missing one does
    // Converts the text for the caller's code page, with the same array as source and destination.
    // The flag is not passed on, as a row set has no per-row warning.
    const HRESULT hr = TextOut(book_->code_page(), values, ULONG(cols), values, &unshowable);
    if (FAILED(hr)) {
      Free(values);
      return hr;
    }
    *out = values;
    return S_OK;
  }

  // kMissing and kNotServed differ in cost: the first is a final answer from the row, the second
  // makes RowValues load the entry.
  enum ServedValue {
    kNotServed, kIdValue, kInstanceKeyValue, kNameValue, kObjectTypeValue, kRowIdValue,
    kFlagsValue, kFolderTypeValue, kNullValue, kMissing
  };
  // What the snapshot row answers for tag, as RowView and Answer would (a requested type
  // that differs from the value's is a missing value).
  static ServedValue Served(ULONG tag, const SnapshotRow& row) {
    // Tested first, as its identifier matches no case below and would otherwise cause a needless
    // load.
    if (tag == PR_NULL) return kNullValue;
    const ULONG want = PROP_TYPE(tag);
    // A display name asked for as PT_STRING8 or PT_UNSPECIFIED is served; asked for as PT_UNICODE
    // it is missing, with no look at the stored values.
    auto typed = [&](ULONG type, ServedValue v) {
      return want == PT_UNSPECIFIED || want == type ? v : kMissing;
    };
    switch (PROP_ID(tag)) {
      case PROP_ID(PR_ENTRYID): case PROP_ID(PR_RECORD_KEY): return typed(PT_BINARY, kIdValue);
      case PROP_ID(PR_INSTANCE_KEY): return typed(PT_BINARY, kInstanceKeyValue);
      case PROP_ID(PR_OBJECT_TYPE): return typed(PT_LONG, kObjectTypeValue);
      case PROP_ID(PR_ROWID): return typed(PT_LONG, kRowIdValue);
      case PROP_ID(PR_CONTAINER_FLAGS):
        return row.kind == Kind::kDistList ? typed(PT_LONG, kFlagsValue) : kMissing;
      case PROP_ID(PR_DISPLAY_NAME_A):
        return row.has_name ? typed(PT_STRING8, kNameValue) : kMissing;
      case PROP_ID(PR_FOLDER_TYPE):
        return row.has_folder_type ? typed(PT_LONG, kFolderTypeValue) : kMissing;
      default:
        return kNotServed;
    }
  }

  // Asked anew each time, because the book may correct its counts. The callers hold mutex_.
  size_t Count() const { return own_ ? own_view_.size() : book_->SnapshotCount(*snap_, view_); }
  // The rows at [first, first + n) of the table's view, each valid while *keep lives.
  HRESULT Rows(size_t first, size_t n, std::vector<const SnapshotRow*>* rows,
               std::vector<std::shared_ptr<const void>>* keep) {
    // Without a restriction of its own the table reads one unbroken range of the view.
    if (!own_) return book_->SnapshotRows(*snap_, view_, first, n, rows, keep);
    // A restriction read every row already.
    for (size_t i = first; i < first + n; ++i) {
      const HRESULT hr =
          book_->SnapshotRows(*snap_, Snapshot::View::kAll, own_view_[i], 1, rows, keep);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  BookRef book_;
  std::shared_ptr<Snapshot> snap_;
  // Guards the view, the cursor and the columns, which have to fit together: a QueryRows must not
  // see a new view with an old cursor.
  std::mutex mutex_;
  Snapshot::View view_ = Snapshot::View::kAll;
  bool own_ = false;                // rows chosen by a restriction: own_view_
  std::vector<uint32_t> own_view_;  // positions among all rows
  // Position of the next row in the current view, not among all rows.
  size_t cursor_ = 0;
  std::vector<ULONG> columns_;
};

// ---- The book, its lists, its mail users ----
class Entry final : public Counted<UnsupportedContainerMethods<IABContainer>> {
 public:
  // Row 0 stands for an object not saved yet, except for the book itself, which has no row. A
  // read-only book overrides the requested access. base_ is never null, so the other methods can
  // use it without a test. book_ must stay declared first, because writable_ is computed from it.
  Entry(const BookRef& book, Kind kind, int64_t row, std::shared_ptr<const Props> base,
        bool writable)
      : book_(book),
        kind_(kind),
        row_(row),
        is_new_(row == 0 && kind != Kind::kPab),
        writable_(writable && !book_->read_only()),
        base_(base ? std::move(base) : std::make_shared<const Props>()) {}

  // Takes no lock, so it has to be called before the object is handed to the caller, as
  // CreateEntry does.
  void MakeMember(int64_t list_row, bool replace) {
    member_of_ = list_row;
    replace_ = replace;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    if (ppvObj == nullptr) return MAPI_E_INVALID_PARAMETER;
    *ppvObj = nullptr;
    // One class answers for all these interfaces, whatever the entry's kind; a method that does
    // not suit the kind returns MAPI_E_NO_SUPPORT instead.
    if (!IsEqual(riid, IID_IUnknown) && !IsEqual(riid, IID_IMAPIProp) &&
        !IsEqual(riid, IID_IMAPIContainer) && !IsEqual(riid, IID_IABContainer) &&
        !IsEqual(riid, IID_IDistList) && !IsEqual(riid, IID_IMailUser))
      return E_NOINTERFACE;
    AddRef();
    *ppvObj = static_cast<IABContainer*>(this);
    return S_OK;
  }

  // ---- IMAPIProp ----
  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray lpPropTagArray, ULONG,
                                     ULONG* lpcValues, LPSPropValue* lppPropArray) override {
    if (lpcValues == nullptr || lppPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lpcValues = 0;
    *lppPropArray = nullptr;
    // A null list asks for everything, but an empty one is an error.
    if (lpPropTagArray != nullptr &&
        (lpPropTagArray->cValues == 0 || lpPropTagArray->cValues > kMaxTags))
      return MAPI_E_INVALID_PARAMETER;
    return AtEdge([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      // Holds the merged copy if there are unsaved changes; props may refer to it, so it must
      // outlive the last use of props.
      Props merged;
      const Props& props = View(&merged);
      // Stable addresses for the computed values: never grown past what is reserved here.
      std::vector<Prop> computed;
      // Six is the number of tags in the loop below. sources stores addresses into this vector,
      // and a reallocation would leave them dangling.
      computed.reserve(lpPropTagArray == nullptr ? 6 : 0);
      std::vector<Source> sources;
      bool errors = false;
      if (lpPropTagArray == nullptr) {
        for (ULONG tag : {PR_ENTRYID, PR_RECORD_KEY, PR_OBJECT_TYPE, PR_ROWID,
                          PR_CONTAINER_FLAGS, PR_DISPLAY_NAME_A}) {
          Prop p;
          // What an object does not have, such as the entry id before the first save, is left out
          // here; a request that names the tag gets an error value instead.
          if (Computed(PROP_ID(tag), &p)) {
            computed.push_back(std::move(p));
            sources.push_back({computed.back().tag, &computed.back(), 0});
          }
        }
        for (const Prop& p : props) {
          // The book's name was added as a computed value above and must not appear twice.
          if (kind_ == Kind::kPab && PROP_ID(p.tag) == PROP_ID(PR_DISPLAY_NAME_A)) continue;
          sources.push_back({p.tag, &p, 0});
        }
      } else {
        const ULONG count = lpPropTagArray->cValues;
        sources.resize(count);
        // The request in identifier order, then one walk along the stored values (sorted
        // the same way) answers every tag.
        const std::vector<uint32_t>& order = RequestOrder(lpPropTagArray);
        size_t at = 0;
        for (uint32_t i : order) {
          const ULONG tag = lpPropTagArray->aulPropTag[i];
          const ULONG id = PROP_ID(tag);
          const Prop* found = nullptr;
          Prop p;
          if (IsComputedId(id) || (kind_ == Kind::kPab && id == PROP_ID(PR_DISPLAY_NAME_A))) {
            // Reserved at the first computed tag, so requests for stored values alone cost no
            // allocation. count is enough, as one tag gives at most one value.
            if (computed.capacity() == 0) computed.reserve(count);
            if (Computed(id, &p)) {
              computed.push_back(std::move(p));
              found = &computed.back();
            }
          } else {
            while (at < props.size() && PROP_ID(props[at].tag) < id) ++at;
            // at stays on the match, so a tag that is requested twice finds the value both times.
            if (at < props.size() && PROP_ID(props[at].tag) == id) found = &props[at];
          }
          sources[i] = Answer(tag, found);
          // A PR_NULL request has no value either but is no failure, so it does not cause the
          // warning.
          errors |= sources[i].prop == nullptr && tag != PR_NULL;
        }
      }
      LPSPropValue values = nullptr;
      HRESULT hr = SourcesToBlock(sources, &values);
      if (FAILED(hr)) return hr;
      // Converts the text in place and sets errors too if a value cannot be shown in the code
      // page.
      hr = TextOut(book_->code_page(), values, ULONG(sources.size()), values, &errors);
      if (FAILED(hr)) {
        Free(values);
        return hr;
      }
      *lpcValues = ULONG(sources.size());
      *lppPropArray = values;
      // A warning, not a failure: the array is handed out, with an error value in each place that
      // could not be answered.
      return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
    });
  }

  // Records changes on this object; the book is not touched before SaveChanges. A value that
  // cannot be taken becomes a problem entry and the others still go in.
  HRESULT STDMETHODCALLTYPE SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                     LPSPropProblemArray* lppProblems) override {
    if (lppProblems != nullptr) *lppProblems = nullptr;
    if (cValues > 0 && lpPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
    if (cValues > kMaxTags) return MAPI_E_INVALID_PARAMETER;
    return AtEdge([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!writable_ || kind_ == Kind::kPab) return MAPI_E_NO_ACCESS;
      std::vector<SPropProblem> problems;
      pending_.Reserve(cValues);
      for (ULONG i = 0; i < cValues; ++i) {
        const SPropValue& v = lpPropArray[i];
        const ULONG id = PROP_ID(v.ulPropTag);
        const ULONG type = PROP_TYPE(v.ulPropTag);
        // Error and null placeholders are passed over in silence, so an array that came from
        // GetProps with gaps can be handed back as it is.
        if (type == PT_ERROR || type == PT_NULL) continue;
        SCODE problem = S_OK;
        if (id == PROP_ID(PR_OBJECT_TYPE)) {
          // The kind is chosen before the first save and fixed after it.
          const ULONG wanted = type == PT_LONG ? ULONG(v.Value.l) : 0;
          // wanted is 0 if the value is not a PT_LONG, so a wrong type ends here as well. Setting
          // the kind the object already has is accepted without a problem.
          if (wanted != MAPI_MAILUSER && wanted != MAPI_DISTLIST) {
            problem = MAPI_E_INVALID_PARAMETER;
          } else if (is_new_ && member_of_ == 0) {
            kind_ = wanted == MAPI_DISTLIST ? Kind::kDistList : Kind::kMailUser;
          } else if (wanted != ObjectTypeOf(kind_)) {
            problem = MAPI_E_NO_ACCESS;
          }
        } else if (IsComputedId(id)) {
          problem = MAPI_E_NO_ACCESS;
        } else {
          Prop p;
          problem = FromMapi(v, &p);
          // The text is brought into the book's form before it is kept, so pending values look
          // like stored ones and View can mix them.
          if (SUCCEEDED(problem)) problem = TextIn(book_->code_page(), &p);
          if (SUCCEEDED(problem)) pending_.Set(id, std::move(p));
        }
        // i is the position in the caller's array, which tells the caller what value was refused.
        if (FAILED(problem)) problems.push_back({i, v.ulPropTag, problem});
      }
      return ReportProblems(problems, lppProblems);
    });
  }

  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray lpPropTagArray,
                                        LPSPropProblemArray* lppProblems) override {
    if (lppProblems != nullptr) *lppProblems = nullptr;
    if (lpPropTagArray == nullptr || lpPropTagArray->cValues > kMaxTags)
      return MAPI_E_INVALID_PARAMETER;
    return AtEdge([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!writable_ || kind_ == Kind::kPab) return MAPI_E_NO_ACCESS;
      std::vector<SPropProblem> problems;
      for (ULONG i = 0; i < lpPropTagArray->cValues; ++i) {
        const ULONG tag = lpPropTagArray->aulPropTag[i];
        const ULONG id = PROP_ID(tag);
        if (IsComputedId(id) || id == PROP_ID_NULL) {
          problems.push_back({i, tag, MAPI_E_NO_ACCESS});
          continue;
        }
        // The type in the tag does not matter, the identifier decides. Whether the property exists
        // is not checked, and a missing one is not reported.
        pending_.Delete(id);
      }
      return ReportProblems(problems, lppProblems);
    });
  }

  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG ulFlags) override {
    constexpr ULONG kKnown = KEEP_OPEN_READONLY | KEEP_OPEN_READWRITE | FORCE_SAVE |
                             MAPI_DEFERRED_ERRORS;
    if (ulFlags & ~kKnown) return MAPI_E_UNKNOWN_FLAGS;
    return AtEdge([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      // The book has no properties of its own to write, so saving it does nothing beyond checking
      // access.
      if (kind_ == Kind::kPab) return writable_ ? S_OK : MAPI_E_NO_ACCESS;
      if (!writable_) return MAPI_E_NO_ACCESS;
      SaveRequest req;
      req.row = row_;
      req.kind = kind_;
      req.sets.reserve(pending_.size());
      req.deletes.reserve(pending_.size());  // nothing below throws once values move
      const std::vector<uint32_t> latest = pending_.Latest();
      std::vector<PendingChanges::Change>& changes = pending_.InOrderMade();
      for (uint32_t i : latest) {
        auto& [id, value] = changes[i];
        // latest is in identifier order, so sets and deletes come out in that order too, with one
        // entry per identifier.
        if (value) req.sets.push_back(std::move(*value));
        else req.deletes.push_back(id);
      }
      // Moved, not copied, into the request; back they go unless the save succeeds (an error
      // or an exception): the changes stay on the object and a retry may succeed.
      struct GiveBack {
        // References to locals of the caller: they are declared before this object and so still
        // exist when its destructor runs.
        std::vector<PendingChanges::Change>& pending;
        const std::vector<uint32_t>& latest;
        std::vector<Prop>& sets;
        bool saved = false;
        ~GiveBack() {
          if (saved) return;
          // sets was filled in the order of latest, so the same walk finds each value's place
          // again. A moved-from optional still holds a value, which is how a set is told from a
          // deletion here.
          size_t k = 0;
          for (uint32_t i : latest)
            if (pending[i].second) *pending[i].second = std::move(sets[k++]);
        }
      } give_back{changes, latest, req.sets};
      req.add_to_list = member_of_;
      req.replace_membership = replace_;
      // A new object is saved even without properties, and so is one that is to join a list, since
      // the membership is itself a change.
      if (!is_new_ && req.sets.empty() && req.deletes.empty() && member_of_ == 0) {
        if (ulFlags & KEEP_OPEN_READONLY) writable_ = false;
        return S_OK;  // nothing changed: nothing written, nothing reported
      }
      int64_t row = 0;
      std::shared_ptr<const Props> merged;
      const HRESULT hr = book_->Save(req, &row, &merged);
      if (FAILED(hr)) return hr;
      // Set before the members below change: from here on the values belong to the book and must
      // not come back as pending.
      give_back.saved = true;
      row_ = row;
      is_new_ = false;
      // Later reads start from the saved state without loading it again. If the save returns no
      // properties, the old base stays.
      if (merged) base_ = std::move(merged);
      pending_.clear();
      // The membership is done; a second SaveChanges on the same object must not ask for it again.
      member_of_ = 0;
      // Later SetProps, DeleteProps and SaveChanges calls then answer MAPI_E_NO_ACCESS, and
      // nothing in this class turns access on again.
      if (ulFlags & KEEP_OPEN_READONLY) writable_ = false;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                                            ULONG ulFlags,
                                            LPSPropTagArray* lppPropTags) override {
    if (lppPropTags == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppPropTags = nullptr;
    if (ulFlags & ~MAPI_CREATE) return MAPI_E_UNKNOWN_FLAGS;
    // A call without a list, which in MAPI asks for all names, is not supported and counts as a
    // bad parameter.
    if (cPropNames == 0 || lppPropNames == nullptr || cPropNames > kMaxTags)
      return MAPI_E_INVALID_PARAMETER;
    return AtEdge([&]() -> HRESULT {
      std::vector<NameKey> keys(cPropNames);
      for (ULONG i = 0; i < cPropNames; ++i) {
        const MAPINAMEID* n = lppPropNames[i];
        if (n == nullptr || n->lpguid == nullptr) return MAPI_E_INVALID_PARAMETER;
        keys[i].guid = *n->lpguid;
        keys[i].kind = n->ulKind;
        if (n->ulKind == MNID_ID) {
          keys[i].lid = n->Kind.lID;
        } else if (n->ulKind == MNID_STRING) {
          if (n->Kind.lpwstrName == nullptr) return MAPI_E_INVALID_PARAMETER;
          for (const wchar_t* w = n->Kind.lpwstrName; *w != 0; ++w) {
            // Four bytes are stored per character, so the limit is 1024 characters: the test stops
            // a name at its 1025th. It also bounds the walk over a string that lacks its end.
            if (keys[i].name.size() >= 4 * 1024) return MAPI_E_INVALID_PARAMETER;
            // A wide character of this platform is 32 bits: no sign to extend.
            const uint32_t u = uint32_t(*w);  // NOLINT(bugprone-signed-char-misuse)
            // Lowest byte first on every machine, so the key of a name does not depend on byte
            // order: 'A' becomes 41 00 00 00.
            const char b[4] = {char(u), char(u >> 8), char(u >> 16), char(u >> 24)};
            keys[i].name.append(b, 4);
          }
        } else {
          return MAPI_E_INVALID_PARAMETER;
        }
      }
      const bool create = (ulFlags & MAPI_CREATE) != 0;
      {
        // Held only to read the access flag; resolving works on the book, not on this object, so
        // the lock is not kept during it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (create && !writable_) return MAPI_E_NO_ACCESS;
      }
      std::vector<ULONG> ids;
      const HRESULT hr = book_->ResolveNames(keys, create, &ids);
      if (FAILED(hr)) return hr;
      void* block = nullptr;
      const SCODE sc = Allocate(ULONG(CbNewSPropTagArray(cPropNames)), &block);
      if (FAILED(sc)) return sc;
      auto* tags = static_cast<SPropTagArray*>(block);
      tags->cValues = cPropNames;
      bool missing = false;
      for (ULONG i = 0; i < cPropNames; ++i) {
        // A name says nothing about the type, so the caller has to put one into the tag before
        // setting a value with it.
        tags->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, ids[i]);
        // A name without an identifier leaves its place in the array, and the result becomes a
        // warning so that the caller checks.
        missing |= ids[i] == PROP_ID_NULL;
      }
      *lppPropTags = tags;
      return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
    });
  }

  // ---- IMAPIContainer ----
  HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
    if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppTable = nullptr;
    if (ulFlags & ~MAPI_DEFERRED_ERRORS) return MAPI_E_UNKNOWN_FLAGS;
    return AtEdge([&]() -> HRESULT {
      if (kind_ == Kind::kMailUser) return MAPI_E_NO_SUPPORT;
      int64_t list_row;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (is_new_) return MAPI_E_NO_SUPPORT;  // an unsaved list has no members yet
        // 0 selects the whole book. An unsaved list has row 0 too, so without the test above it
        // would show every entry as a member.
        list_row = kind_ == Kind::kPab ? 0 : row_;
      }
      std::shared_ptr<Snapshot> snap;
      const HRESULT hr = book_->GetSnapshot(list_row, &snap);
      if (FAILED(hr)) return hr;
      *lppTable = new Table(book_, std::move(snap));
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID,
                                      LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                                      LPUNKNOWN* lppUnk) override {
    if (lppUnk != nullptr) *lppUnk = nullptr;
    // Beyond this test the container plays no part: an entry is found by its id in the whole book,
    // whether or not it is a member of this list.
    if (kind_ == Kind::kMailUser) return MAPI_E_NO_SUPPORT;
    return OpenAny(book_, cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
  }

  // ---- IABContainer ----
  HRESULT STDMETHODCALLTYPE CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID,
                                        ULONG ulCreateFlags,
                                        LPMAPIPROP* lppMAPIPropEntry) override {
    if (lppMAPIPropEntry == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppMAPIPropEntry = nullptr;
    // The flags for duplicate checks are accepted but have no effect here; CREATE_REPLACE is
    // passed on for list members.
    constexpr ULONG kKnown = CREATE_CHECK_DUP_STRICT | CREATE_CHECK_DUP_LOOSE | CREATE_REPLACE;
    if (ulCreateFlags & ~kKnown) return MAPI_E_UNKNOWN_FLAGS;
    return AtEdge([&]() -> HRESULT {
      if (kind_ == Kind::kMailUser) return MAPI_E_NO_SUPPORT;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (is_new_) return MAPI_E_NO_SUPPORT;
        if (!writable_) return MAPI_E_NO_ACCESS;
      }
      // A new entry starts as a mail user; setting PR_OBJECT_TYPE to MAPI_DISTLIST before the
      // first save turns it into a list.
      if (kind_ == Kind::kPab) {
        // The book makes new entries from nothing; a template names no kind of ours.
        if (cbEntryID != 0 || lpEntryID != nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppMAPIPropEntry = new Entry(book_, Kind::kMailUser, 0, nullptr, true);
        return S_OK;
      }
      // A list: the template is the entry that becomes a member on SaveChanges.
      if (cbEntryID == 0 && lpEntryID == nullptr) return MAPI_E_INVALID_PARAMETER;
      Kind kind;
      int64_t row;
      // The id yields kind and row; whether the entry still exists shows when it is loaded.
      HRESULT hr = book_->ParseId(cbEntryID, lpEntryID, &kind, &row);
      if (FAILED(hr)) return hr;
      if (kind == Kind::kPab) return MAPI_E_INVALID_PARAMETER;
      std::shared_ptr<const Props> props;
      hr = book_->LoadEntry(row, kind, &props);
      if (hr == MAPI_E_NOT_FOUND) return MAPI_E_UNKNOWN_ENTRYID;
      if (FAILED(hr)) return hr;
      auto* member = new Entry(book_, kind, row, std::move(props), true);
      // Nothing is written yet: the list's row and the replace flag travel on the new object until
      // its SaveChanges. row_ is not 0 here, because an unsaved list was refused above.
      member->MakeMember(row_, (ulCreateFlags & CREATE_REPLACE) != 0);
      *lppMAPIPropEntry = member;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE DeleteEntries(LPENTRYLIST lpEntries, ULONG) override {
    if (lpEntries == nullptr) return MAPI_E_INVALID_PARAMETER;
    if (lpEntries->cValues > 0 && lpEntries->lpbin == nullptr) return MAPI_E_INVALID_PARAMETER;
    return AtEdge([&]() -> HRESULT {
      if (kind_ == Kind::kMailUser) return MAPI_E_NO_SUPPORT;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (is_new_) return MAPI_E_NO_SUPPORT;
        if (!writable_) return MAPI_E_NO_ACCESS;
      }
      // All ids are parsed before anything is removed, so one bad id fails the call with the book
      // unchanged.
      std::vector<std::pair<Kind, int64_t>> targets;
      for (ULONG i = 0; i < lpEntries->cValues; ++i) {
        Kind kind;
        int64_t row;
        const HRESULT hr =
            book_->ParseId(lpEntries->lpbin[i].cb, lpEntries->lpbin[i].lpb, &kind, &row);
        if (FAILED(hr)) return hr;
        if (kind == Kind::kPab) return MAPI_E_INVALID_PARAMETER;
        targets.emplace_back(kind, row);
      }
      if (targets.empty()) return S_OK;
      // On the book this deletes the entries themselves, while on a list the call below takes them
      // out of the list.
      if (kind_ == Kind::kPab) return book_->DeleteEntries(targets);
      std::vector<int64_t> rows;
      rows.reserve(targets.size());
      for (const auto& t : targets) rows.push_back(t.second);
      return book_->RemoveMembers(row_, rows);
    });
  }

 private:
  // The object's properties: as opened (or last saved), with its unsaved changes.
  const Props& View(Props* scratch) const {
    // Without changes the shared base is returned and nothing is copied; scratch then stays empty.
    if (pending_.empty()) return *base_;
    *scratch = *base_;
    // Replayed in the order made, so for a repeated identifier the last change wins, just as
    // Latest chooses for the save.
    for (const auto& [id, value] : pending_.InOrderMade()) {
      if (value) PutProp(*scratch, *value);
      else RemoveProp(*scratch, id);
    }
    return *scratch;
  }

  // Fills out and returns true if this object has the property. False leaves out untouched, which
  // GetProps reports as a missing value.
  bool Computed(ULONG id, Prop* out) const {
    switch (id) {
      case PROP_ID(PR_ENTRYID): case PROP_ID(PR_RECORD_KEY):
        // The id is made from the row, which is not known before the first save.
        if (is_new_) return false;
        *out = BinaryProp(id == PROP_ID(PR_ENTRYID) ? PR_ENTRYID : PR_RECORD_KEY,
                          book_->MakeId(kind_, row_));
        return true;
      case PROP_ID(PR_OBJECT_TYPE):
        *out = LongProp(PR_OBJECT_TYPE, LONG(ObjectTypeOf(kind_)));
        return true;
      case PROP_ID(PR_ROWID):
        if (is_new_) return false;
        *out = LongProp(PR_ROWID, LONG(row_));
        return true;
      case PROP_ID(PR_CONTAINER_FLAGS):
        if (kind_ == Kind::kMailUser) return false;
        *out = LongProp(PR_CONTAINER_FLAGS, ContainerFlags(kind_, book_->read_only()));
        return true;
      case PROP_ID(PR_DISPLAY_NAME_A):
        // The book's name is a constant; other entries have theirs among the stored values, where
        // GetProps finds it.
        if (kind_ != Kind::kPab) return false;
        *out = StringProp(PR_DISPLAY_NAME_A, kPabDisplayName);
        return true;
      default:
        return false;
    }
  }

  static HRESULT ReportProblems(const std::vector<SPropProblem>& problems,
                                LPSPropProblemArray* lppProblems) {
    // Problems do not fail the call. A caller that passes no pointer for them gets S_OK and does
    // not learn of them.
    if (lppProblems == nullptr || problems.empty()) return S_OK;
    void* block = nullptr;
    const size_t size =
        offsetof(SPropProblemArray, aProblem) + problems.size() * sizeof(SPropProblem);
    const SCODE sc = Allocate(ULONG(size), &block);
    if (FAILED(sc)) return sc;
    auto* array = static_cast<SPropProblemArray*>(block);
    array->cProblem = ULONG(problems.size());
    std::copy(problems.begin(), problems.end(), array->aProblem);
    *lppProblems = array;
    return S_OK;
  }

  BookRef book_;
  // Held through a whole GetProps, SetProps or SaveChanges, so another thread sees a batch of
  // changes complete or not at all.
  std::mutex mutex_;
  Kind kind_;
  // 0 for the book and for an entry that has not been saved.
  int64_t row_;
  bool is_new_;
  bool writable_;
  // Shared and constant: a save replaces the pointer and View copies before it changes anything,
  // so the properties themselves stay as they were.
  std::shared_ptr<const Props> base_;
  PendingChanges pending_;
  int64_t member_of_ = 0;  // a list this object joins on SaveChanges
  bool replace_ = false;
};

HRESULT OpenAny(const BookRef& book, ULONG cbEntryID, LPENTRYID lpEntryID,
                LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  if (lpulObjType != nullptr) *lpulObjType = 0;
  constexpr ULONG kKnown = MAPI_MODIFY | MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS;
  if (ulFlags & ~kKnown) return MAPI_E_UNKNOWN_FLAGS;
  // The interface is only checked. Every caller gets the same IABContainer pointer, as one class
  // stands behind all of these.
  if (lpInterface != nullptr) {
    const IID& i = *lpInterface;
    if (!IsEqual(i, IID_IUnknown) && !IsEqual(i, IID_IMAPIProp) &&
        !IsEqual(i, IID_IMAPIContainer) && !IsEqual(i, IID_IABContainer) &&
        !IsEqual(i, IID_IDistList) && !IsEqual(i, IID_IMailUser))
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
  }
  return AtEdge([&]() -> HRESULT {
    Kind kind;
    int64_t row;
    HRESULT hr = book->ParseId(cbEntryID, lpEntryID, &kind, &row);
    if (FAILED(hr)) return hr;
    // Objects opened without MAPI_MODIFY or MAPI_BEST_ACCESS are read-only; so is every
    // object of a read-only book, which still opens them.
    const bool writable = (ulFlags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
    std::shared_ptr<const Props> props;
    // The book itself has no stored entry; its Entry gets null properties, which the constructor
    // replaces with an empty set.
    if (kind != Kind::kPab) {
      hr = book->LoadEntry(row, kind, &props);
      // Here not found means that a well-formed id leads to no entry, so the caller is told that
      // the id is unknown.
      if (hr == MAPI_E_NOT_FOUND) return MAPI_E_UNKNOWN_ENTRYID;
      if (FAILED(hr)) return hr;
      // A program shown the entry without a value it cannot hold would write the rest back
      // over it (a host writes whole records): the entry is not opened under its code page.
      if (FirstUnshowable(book->code_page(), *props) != nullptr) return MAPI_E_UNKNOWN_CPID;
    }
    auto* entry = new Entry(book, kind, row, std::move(props), writable);
    // Written only once the object exists, so after a failure the type stays 0.
    if (lpulObjType != nullptr) *lpulObjType = ObjectTypeOf(kind);
    *lppUnk = static_cast<IABContainer*>(entry);
    return S_OK;
  });
}

// ---- The WAB object and the address book ----
class WabObject final : public Counted<UnsupportedWabObjectMethods<IWABObject>> {
 public:
  explicit WabObject(const BookRef& book) : book_(book) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    if (ppvObj == nullptr) return MAPI_E_INVALID_PARAMETER;
    *ppvObj = nullptr;
    if (!IsEqual(riid, IID_IUnknown) && !IsEqual(riid, IID_IWABObject)) return E_NOINTERFACE;
    AddRef();
    *ppvObj = static_cast<IWABObject*>(this);
    return S_OK;
  }
  SCODE STDMETHODCALLTYPE AllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) override {
    return Allocate(cbSize, lppBuffer);
  }
  SCODE STDMETHODCALLTYPE AllocateMore(ULONG cbSize, LPVOID lpObject,
                                       LPVOID* lppBuffer) override {
    // The qualified name is needed: the plain one would find this method and call itself without
    // end.
    return qarn::wab::AllocateMore(cbSize, lpObject, lppBuffer);
  }
  // The allocation methods do not use the book. They go to the same allocator as the blocks that
  // GetProps, QueryRows and GetPAB hand out, so the caller can free those here.
  SCODE STDMETHODCALLTYPE FreeBuffer(LPVOID lpBuffer) override { return Free(lpBuffer); }

 private:
  BookRef book_;  // the book stays open while its WAB object lives
};

class AddrBook final : public Counted<UnsupportedAddrBookMethods<IAddrBook>> {
 public:
  explicit AddrBook(const BookRef& book) : book_(book) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    if (ppvObj == nullptr) return MAPI_E_INVALID_PARAMETER;
    *ppvObj = nullptr;
    if (!IsEqual(riid, IID_IUnknown) && !IsEqual(riid, IID_IMAPIProp) &&
        !IsEqual(riid, IID_IAddrBook))
      return E_NOINTERFACE;
    AddRef();
    *ppvObj = static_cast<IAddrBook*>(this);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                      ULONG ulFlags, ULONG* lpulObjType,
                                      LPUNKNOWN* lppUnk) override {
    return OpenAny(book_, cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
  }
  HRESULT STDMETHODCALLTYPE Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                   LPMAPIADVISESINK lpAdviseSink,
                                   ULONG* lpulConnection) override {
    if (lpulConnection == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lpulConnection = 0;
    if (lpAdviseSink == nullptr || ulEventMask == 0) return MAPI_E_INVALID_PARAMETER;
    return AtEdge([&]() -> HRESULT {
      // Without an entry id the request is for the whole book, which these two values describe.
      Kind kind = Kind::kPab;
      int64_t row = 0;
      if (cbEntryID != 0 || lpEntryID != nullptr) {
        const HRESULT hr = book_->ParseId(cbEntryID, lpEntryID, &kind, &row);
        if (FAILED(hr)) return hr;
      }
      return book_->Advise(kind, row, ulEventMask, lpAdviseSink, lpulConnection);
    });
  }
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) override {
    return AtEdge([&] { return book_->Unadvise(ulConnection); });
  }
  HRESULT STDMETHODCALLTYPE GetPAB(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) override {
    if (lpcbEntryID == nullptr || lppEntryID == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lpcbEntryID = 0;
    *lppEntryID = nullptr;
    return AtEdge([&]() -> HRESULT {
      // The id goes out in a block of its own, which the caller frees. It can be passed to
      // OpenEntry to get the book as a container.
      const std::string id = book_->MakeId(Kind::kPab, 0);
      void* block = nullptr;
      const SCODE sc = Allocate(ULONG(id.size()), &block);
      if (FAILED(sc)) return sc;
      std::memcpy(block, id.data(), id.size());
      *lpcbEntryID = ULONG(id.size());
      *lppEntryID = static_cast<LPENTRYID>(block);
      return S_OK;
    });
  }

 private:
  BookRef book_;
};

}  // namespace
}  // namespace qarn::wab

extern "C" QARNWAB_API HRESULT STDAPICALLTYPE WABOpen(LPADRBOOK* lppAdrBook,
                                                      LPWABOBJECT* lppWABObject,
                                                      LPWAB_PARAM lpWP, DWORD) {
  using namespace qarn::wab;
#if defined(_WIN32)
  PinThisLibrary();
#endif
  // Cleared before the checks, so that a caller who passes one bad argument still finds null in
  // the other output.
  if (lppAdrBook != nullptr) *lppAdrBook = nullptr;
  if (lppWABObject != nullptr) *lppWABObject = nullptr;
  if (lppAdrBook == nullptr || lppWABObject == nullptr || lpWP == nullptr)
    return MAPI_E_INVALID_PARAMETER;
  // The caller's idea of the structure's size is tested before the other fields are read, as a
  // smaller structure may not contain them.
  if (lpWP->cbSize < sizeof(WAB_PARAM)) return MAPI_E_INVALID_PARAMETER;
  // A file name is required; there is no default book to fall back on.
  if (lpWP->szFileName == nullptr || lpWP->szFileName[0] == '\0') return MAPI_E_INVALID_PARAMETER;
  return AtEdge([&]() -> HRESULT {
    std::shared_ptr<Book> opened;
    const HRESULT hr = Book::Open(lpWP->szFileName, &opened);
    if (FAILED(hr)) return hr;
    // Both objects get this reference to the same book, so the one can be released before the
    // other.
    const BookRef book(std::move(opened));
    auto* wab = new WabObject(book);
    try {
      *lppAdrBook = new AddrBook(book);
    } catch (...) {
      // If the second object cannot be made, the first is released here, as no caller knows of it
      // yet. The exception goes on to AtEdge, which turns it into a status, and both outputs stay
      // null.
      wab->Release();
      throw;
    }
    *lppWABObject = wab;
    return S_OK;
  });
}
