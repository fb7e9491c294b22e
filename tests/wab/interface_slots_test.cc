// The address-book interfaces of src/host/mapi.h against the virtual-table order of the
// platform's reference pages: each method is called through the slot the reference gives it,
// on an object that records which of its methods ran.
//
// What this relies on is the binary layout every compiler of these interfaces shares (g++ and
// clang on Linux, mingw-w64 and the platform's compiler on i686 Windows): an interface of
// single inheritance with no data members, no overloaded methods and no virtual destructor
// is one pointer to a table of function pointers, its base's methods first, then its own in
// declaration order; and a slot is called as a function of the method's convention taking the
// object as its first argument.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "src/host/mapi.h"

namespace {

// The name of the method that ran last on any recorder.
std::string g_ran;

HRESULT Ran(const char* method) {
  g_ran = method;
  return S_OK;
}

// Calls slot `slot` of object's table as the method `signature` stands for, with zero
// arguments: what runs is whatever method the object has at that slot.
template <class R, class C, class... A, std::size_t... I>
void CallSlot(R (STDMETHODCALLTYPE C::*)(A...), std::type_identity_t<C>* object, std::size_t slot,
              std::index_sequence<I...>) {
  using Slot = R(STDMETHODCALLTYPE*)(C*, A...);
  void* const* table = *reinterpret_cast<void* const* const*>(object);
  std::tuple<std::decay_t<A>...> args{};
  reinterpret_cast<Slot>(table[slot])(object, std::get<I>(args)...);
}
template <class R, class C, class... A>
void CallSlot(R (STDMETHODCALLTYPE C::*signature)(A...), std::type_identity_t<C>* object,
              std::size_t slot) {
  CallSlot(signature, object, slot, std::index_sequence_for<A...>{});
}

// ---- Recorders: every method records its own name ----

template <class Base>
class RecordingUnknown : public Base {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, LPVOID*) override {
    return Ran("QueryInterface");
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(Ran("AddRef")); }
  ULONG STDMETHODCALLTYPE Release() override { return ULONG(Ran("Release")); }
};

template <class Base>
class RecordingProp : public RecordingUnknown<Base> {
 public:
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) override {
    return Ran("GetLastError");
  }
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override { return Ran("SaveChanges"); }
  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override {
    return Ran("GetProps");
  }
  HRESULT STDMETHODCALLTYPE GetPropList(ULONG, LPSPropTagArray*) override {
    return Ran("GetPropList");
  }
  HRESULT STDMETHODCALLTYPE OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override {
    return Ran("OpenProperty");
  }
  HRESULT STDMETHODCALLTYPE SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override {
    return Ran("SetProps");
  }
  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override {
    return Ran("DeleteProps");
  }
  HRESULT STDMETHODCALLTYPE CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS,
                                   LPCIID, LPVOID, ULONG, LPSPropProblemArray*) override {
    return Ran("CopyTo");
  }
  HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                      ULONG, LPSPropProblemArray*) override {
    return Ran("CopyProps");
  }
  HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*,
                                            LPMAPINAMEID**) override {
    return Ran("GetNamesFromIDs");
  }
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG,
                                            LPSPropTagArray*) override {
    return Ran("GetIDsFromNames");
  }
};

class RecordingContainer final : public RecordingProp<IABContainer> {
 public:
  HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG, LPMAPITABLE*) override {
    return Ran("GetContentsTable");
  }
  HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG, LPMAPITABLE*) override {
    return Ran("GetHierarchyTable");
  }
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*,
                                      LPUNKNOWN*) override {
    return Ran("OpenEntry");
  }
  HRESULT STDMETHODCALLTYPE SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override {
    return Ran("SetSearchCriteria");
  }
  HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*,
                                              ULONG*) override {
    return Ran("GetSearchCriteria");
  }
  HRESULT STDMETHODCALLTYPE CreateEntry(ULONG, LPENTRYID, ULONG, LPMAPIPROP*) override {
    return Ran("CreateEntry");
  }
  HRESULT STDMETHODCALLTYPE CopyEntries(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    return Ran("CopyEntries");
  }
  HRESULT STDMETHODCALLTYPE DeleteEntries(LPENTRYLIST, ULONG) override {
    return Ran("DeleteEntries");
  }
};

class RecordingAddrBook final : public RecordingProp<IAddrBook> {
 public:
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*,
                                      LPUNKNOWN*) override {
    return Ran("OpenEntry");
  }
  HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG,
                                            ULONG*) override {
    return Ran("CompareEntryIDs");
  }
  HRESULT STDMETHODCALLTYPE Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) override {
    return Ran("Advise");
  }
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override { return Ran("Unadvise"); }
  HRESULT STDMETHODCALLTYPE CreateOneOff(LPSTR, LPSTR, LPSTR, ULONG, ULONG*,
                                         LPENTRYID*) override {
    return Ran("CreateOneOff");
  }
  HRESULT STDMETHODCALLTYPE NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*,
                                     LPENTRYID*) override {
    return Ran("NewEntry");
  }
  HRESULT STDMETHODCALLTYPE ResolveName(ULONG_PTR, ULONG, LPSTR, LPADRLIST) override {
    return Ran("ResolveName");
  }
  HRESULT STDMETHODCALLTYPE Address(ULONG_PTR*, LPADRPARM, LPADRLIST*) override {
    return Ran("Address");
  }
  HRESULT STDMETHODCALLTYPE Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON,
                                    LPVOID, LPSTR, ULONG) override {
    return Ran("Details");
  }
  HRESULT STDMETHODCALLTYPE RecipOptions(ULONG_PTR, ULONG, LPADRENTRY) override {
    return Ran("RecipOptions");
  }
  HRESULT STDMETHODCALLTYPE QueryDefaultRecipOpt(LPSTR, ULONG, ULONG*, LPSPropValue*) override {
    return Ran("QueryDefaultRecipOpt");
  }
  HRESULT STDMETHODCALLTYPE GetPAB(ULONG*, LPENTRYID*) override { return Ran("GetPAB"); }
};

class RecordingTable final : public RecordingUnknown<IMAPITable> {
 public:
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) override {
    return Ran("GetLastError");
  }
  HRESULT STDMETHODCALLTYPE Advise(ULONG, LPMAPIADVISESINK, ULONG*) override {
    return Ran("Advise");
  }
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override { return Ran("Unadvise"); }
  HRESULT STDMETHODCALLTYPE GetStatus(ULONG*, ULONG*) override { return Ran("GetStatus"); }
  HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray, ULONG) override {
    return Ran("SetColumns");
  }
  HRESULT STDMETHODCALLTYPE QueryColumns(ULONG, LPSPropTagArray*) override {
    return Ran("QueryColumns");
  }
  HRESULT STDMETHODCALLTYPE GetRowCount(ULONG, ULONG*) override { return Ran("GetRowCount"); }
  HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK, LONG, LONG*) override { return Ran("SeekRow"); }
  HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG, ULONG) override { return Ran("SeekRowApprox"); }
  HRESULT STDMETHODCALLTYPE QueryPosition(ULONG*, ULONG*, ULONG*) override {
    return Ran("QueryPosition");
  }
  HRESULT STDMETHODCALLTYPE FindRow(LPSRestriction, BOOKMARK, ULONG) override {
    return Ran("FindRow");
  }
  HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction, ULONG) override { return Ran("Restrict"); }
  HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK*) override { return Ran("CreateBookmark"); }
  HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK) override { return Ran("FreeBookmark"); }
  HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet, ULONG) override {
    return Ran("SortTable");
  }
  HRESULT STDMETHODCALLTYPE QuerySortOrder(LPSSortOrderSet*) override {
    return Ran("QuerySortOrder");
  }
  HRESULT STDMETHODCALLTYPE QueryRows(LONG, ULONG, LPSRowSet*) override {
    return Ran("QueryRows");
  }
};

class RecordingWabObject final : public RecordingUnknown<IWABObject> {
 public:
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) override {
    return Ran("GetLastError");
  }
  SCODE STDMETHODCALLTYPE AllocateBuffer(ULONG, LPVOID*) override {
    return Ran("AllocateBuffer");
  }
  SCODE STDMETHODCALLTYPE AllocateMore(ULONG, LPVOID, LPVOID*) override {
    return Ran("AllocateMore");
  }
  SCODE STDMETHODCALLTYPE FreeBuffer(LPVOID) override { return Ran("FreeBuffer"); }
};

class RecordingSink final : public RecordingUnknown<IMAPIAdviseSink> {
 public:
  ULONG STDMETHODCALLTYPE OnNotify(ULONG, LPNOTIFICATION) override {
    return ULONG(Ran("OnNotify"));
  }
};

// ---- The reference's slots ----

// One documented method: its name, its slot, and a call through that slot with its signature.
template <class Iface>
struct Slot {
  const char* method;
  std::size_t slot;
  void (*call)(Iface* object, std::size_t slot);
};

#define SLOT(Iface, method, slot) \
  Slot<Iface> { #method, slot, [](Iface* o, std::size_t s) { CallSlot(&Iface::method, o, s); } }

// The three of IUnknown open every table.
#define UNKNOWN_SLOTS(Iface) \
  SLOT(Iface, QueryInterface, 0), SLOT(Iface, AddRef, 1), SLOT(Iface, Release, 2)

// IMAPIProp's eleven, slots 3 to 13, of every interface derived from it.
#define PROP_SLOTS(Iface)                                                                   \
  UNKNOWN_SLOTS(Iface), SLOT(Iface, GetLastError, 3), SLOT(Iface, SaveChanges, 4),          \
      SLOT(Iface, GetProps, 5), SLOT(Iface, GetPropList, 6), SLOT(Iface, OpenProperty, 7),  \
      SLOT(Iface, SetProps, 8), SLOT(Iface, DeleteProps, 9), SLOT(Iface, CopyTo, 10),       \
      SLOT(Iface, CopyProps, 11), SLOT(Iface, GetNamesFromIDs, 12),                         \
      SLOT(Iface, GetIDsFromNames, 13)

// IMAPIContainer's five, slots 14 to 18.
#define CONTAINER_SLOTS(Iface)                                                        \
  PROP_SLOTS(Iface), SLOT(Iface, GetContentsTable, 14), SLOT(Iface, GetHierarchyTable, 15), \
      SLOT(Iface, OpenEntry, 16), SLOT(Iface, SetSearchCriteria, 17),                 \
      SLOT(Iface, GetSearchCriteria, 18)

template <class Iface, std::size_t N>
void ExpectSlots(Iface* object, const Slot<Iface> (&slots)[N]) {
  for (const Slot<Iface>& s : slots) {
    SCOPED_TRACE(std::string(s.method) + " at slot " + std::to_string(s.slot));
    g_ran.clear();
    s.call(object, s.slot);
    EXPECT_EQ(g_ran, s.method) << "slot " << s.slot << " runs " << g_ran;
  }
}

// Each interface declared only the methods the driver calls, so past the first of them every
// method sat in another slot than the platform's, where a library with the platform's
// interfaces runs another method (the address book's OpenEntry ran GetLastError).
TEST(InterfaceSlots, EveryMethodSitsInTheSlotThePlatformGivesIt) {
  RecordingSink sink;
  ExpectSlots<IMAPIAdviseSink>(&sink, {UNKNOWN_SLOTS(IMAPIAdviseSink),
                                       SLOT(IMAPIAdviseSink, OnNotify, 3)});

  RecordingTable table;
  ExpectSlots<IMAPITable>(
      &table, {UNKNOWN_SLOTS(IMAPITable), SLOT(IMAPITable, GetLastError, 3),
               SLOT(IMAPITable, Advise, 4), SLOT(IMAPITable, Unadvise, 5),
               SLOT(IMAPITable, GetStatus, 6), SLOT(IMAPITable, SetColumns, 7),
               SLOT(IMAPITable, QueryColumns, 8), SLOT(IMAPITable, GetRowCount, 9),
               SLOT(IMAPITable, SeekRow, 10), SLOT(IMAPITable, SeekRowApprox, 11),
               SLOT(IMAPITable, QueryPosition, 12), SLOT(IMAPITable, FindRow, 13),
               SLOT(IMAPITable, Restrict, 14), SLOT(IMAPITable, CreateBookmark, 15),
               SLOT(IMAPITable, FreeBookmark, 16), SLOT(IMAPITable, SortTable, 17),
               SLOT(IMAPITable, QuerySortOrder, 18), SLOT(IMAPITable, QueryRows, 19)});

  RecordingContainer container;
  ExpectSlots<IMAPIProp>(&container, {PROP_SLOTS(IMAPIProp)});
  ExpectSlots<IMAPIContainer>(&container, {CONTAINER_SLOTS(IMAPIContainer)});
  // The list interface has the same methods in the same slots.
  ExpectSlots<IABContainer>(
      &container, {CONTAINER_SLOTS(IABContainer), SLOT(IABContainer, CreateEntry, 19),
                   SLOT(IABContainer, CopyEntries, 20), SLOT(IABContainer, DeleteEntries, 21)});

  RecordingAddrBook book;
  ExpectSlots<IAddrBook>(
      &book, {PROP_SLOTS(IAddrBook), SLOT(IAddrBook, OpenEntry, 14),
              SLOT(IAddrBook, CompareEntryIDs, 15), SLOT(IAddrBook, Advise, 16),
              SLOT(IAddrBook, Unadvise, 17), SLOT(IAddrBook, CreateOneOff, 18),
              SLOT(IAddrBook, NewEntry, 19), SLOT(IAddrBook, ResolveName, 20),
              SLOT(IAddrBook, Address, 21), SLOT(IAddrBook, Details, 22),
              SLOT(IAddrBook, RecipOptions, 23), SLOT(IAddrBook, QueryDefaultRecipOpt, 24),
              SLOT(IAddrBook, GetPAB, 25)});

  RecordingWabObject wab;
  ExpectSlots<IWABObject>(&wab, {UNKNOWN_SLOTS(IWABObject), SLOT(IWABObject, GetLastError, 3),
                                 SLOT(IWABObject, AllocateBuffer, 4),
                                 SLOT(IWABObject, AllocateMore, 5),
                                 SLOT(IWABObject, FreeBuffer, 6)});
}

// The layout the slots above rest on: an interface is its table pointer and nothing else.
static_assert(sizeof(IMAPITable) == sizeof(void*) && sizeof(IABContainer) == sizeof(void*) &&
                  sizeof(IAddrBook) == sizeof(void*) && sizeof(IWABObject) == sizeof(void*) &&
                  sizeof(IMAPIAdviseSink) == sizeof(void*),
              "an interface holds its table pointer alone");

}  // namespace
