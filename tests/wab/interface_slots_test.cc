// The address-book interfaces of src/host/mapi.h against the virtual-table order of the
// platform's reference pages: each method's slot is computed by calling it, by name, on a
// probe object whose table answers with the index of the slot that was reached, and compared
// with the slot the reference gives it.
//
// What this relies on is the binary layout every compiler of these interfaces shares (g++ and
// clang on Linux, mingw-w64 and the platform's compiler on i686 Windows): an interface of
// single inheritance with no data members, no overloaded methods and no virtual destructor
// is one pointer to a table of function pointers, its base's methods first, then its own in
// declaration order; and a slot is called as a function of the method's convention taking the
// object as its first argument. Each probe has the signature of the method called, so the
// call is balanced under the callee-cleans convention too, whatever slot it lands in.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "src/host/mapi.h"

namespace {

constexpr std::size_t kProbeSlots = 64;
int g_reached = -1;  // the slot the last probed call landed in

// A table of kProbeSlots probes of one method's signature, probe I answering slot I.
template <class R, class C, class... A>
struct Probes {
  template <std::size_t I>
  static R STDMETHODCALLTYPE At(C*, A...) {
    g_reached = int(I);
    return R{};
  }
  template <std::size_t... I>
  static std::array<void*, sizeof...(I)> Table(std::index_sequence<I...>) {
    return {reinterpret_cast<void*>(&At<I>)...};
  }
};

// An object of the platform's layout: its table pointer and nothing else. The sanitizer's
// dynamic-type check is left out here: the probe table has no type information before it.
struct ProbeObject {
  void* const* table;
};

template <class R, class C, class... A, std::size_t... I>
__attribute__((no_sanitize("vptr"))) int Reached(R (STDMETHODCALLTYPE C::*method)(A...),
                                                 std::index_sequence<I...>) {
  static const auto table = Probes<R, C, A...>::Table(std::make_index_sequence<kProbeSlots>{});
  ProbeObject probe{table.data()};
  C* object = reinterpret_cast<C*>(&probe);
  std::tuple<std::decay_t<A>...> args{};
  g_reached = -1;
  (object->*method)(std::get<I>(args)...);
  return g_reached;
}

// The slot `method` is declared in, as the compiler lays out its interface.
template <class R, class C, class... A>
int SlotOf(R (STDMETHODCALLTYPE C::*method)(A...)) {
  return Reached(method, std::index_sequence_for<A...>{});
}

// ---- The reference's slots ----

// One method: its name, the slot the reference gives it, and the slot it is declared in.
struct Slot {
  const char* method;
  int documented;
  int (*declared)();
};

#define SLOT(Iface, method, slot) \
  Slot { #method, slot, [] { return SlotOf(&Iface::method); } }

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

template <std::size_t N>
void ExpectSlots(const char* iface, const Slot (&slots)[N]) {
  for (const Slot& s : slots) {
    SCOPED_TRACE(std::string(iface) + "::" + s.method);
    EXPECT_EQ(s.declared(), s.documented);
  }
}

// Each interface declared only the methods the driver calls, so past the first of them every
// method sat in another slot than the platform's, where a library with the platform's
// interfaces runs another method (the address book's OpenEntry ran GetLastError).
TEST(InterfaceSlots, MethodsSatInSlotsOtherThanThePlatforms) {
  ExpectSlots("IMAPIAdviseSink",
              {UNKNOWN_SLOTS(IMAPIAdviseSink), SLOT(IMAPIAdviseSink, OnNotify, 3)});
  ExpectSlots("IMAPITable",
              {UNKNOWN_SLOTS(IMAPITable), SLOT(IMAPITable, GetLastError, 3),
               SLOT(IMAPITable, Advise, 4), SLOT(IMAPITable, Unadvise, 5),
               SLOT(IMAPITable, GetStatus, 6), SLOT(IMAPITable, SetColumns, 7),
               SLOT(IMAPITable, QueryColumns, 8), SLOT(IMAPITable, GetRowCount, 9),
               SLOT(IMAPITable, SeekRow, 10), SLOT(IMAPITable, SeekRowApprox, 11),
               SLOT(IMAPITable, QueryPosition, 12), SLOT(IMAPITable, FindRow, 13),
               SLOT(IMAPITable, Restrict, 14), SLOT(IMAPITable, CreateBookmark, 15),
               SLOT(IMAPITable, FreeBookmark, 16), SLOT(IMAPITable, SortTable, 17),
               SLOT(IMAPITable, QuerySortOrder, 18), SLOT(IMAPITable, QueryRows, 19)});
  ExpectSlots("IMAPIProp", {PROP_SLOTS(IMAPIProp)});
  ExpectSlots("IMAPIContainer", {CONTAINER_SLOTS(IMAPIContainer)});
  // The list interface has the same methods in the same slots.
  ExpectSlots("IABContainer",
              {CONTAINER_SLOTS(IABContainer), SLOT(IABContainer, CreateEntry, 19),
               SLOT(IABContainer, CopyEntries, 20), SLOT(IABContainer, DeleteEntries, 21)});
  ExpectSlots("IAddrBook",
              {PROP_SLOTS(IAddrBook), SLOT(IAddrBook, OpenEntry, 14),
               SLOT(IAddrBook, CompareEntryIDs, 15), SLOT(IAddrBook, Advise, 16),
               SLOT(IAddrBook, Unadvise, 17), SLOT(IAddrBook, CreateOneOff, 18),
               SLOT(IAddrBook, NewEntry, 19), SLOT(IAddrBook, ResolveName, 20),
               SLOT(IAddrBook, Address, 21), SLOT(IAddrBook, Details, 22),
               SLOT(IAddrBook, RecipOptions, 23), SLOT(IAddrBook, QueryDefaultRecipOpt, 24),
               SLOT(IAddrBook, GetPAB, 25)});
  ExpectSlots("IWABObject", {UNKNOWN_SLOTS(IWABObject), SLOT(IWABObject, GetLastError, 3),
                             SLOT(IWABObject, AllocateBuffer, 4), SLOT(IWABObject, AllocateMore, 5),
                             SLOT(IWABObject, FreeBuffer, 6)});
}

// The layout the slots above rest on: an interface is its table pointer and nothing else.
static_assert(sizeof(IMAPITable) == sizeof(void*) && sizeof(IABContainer) == sizeof(void*) &&
                  sizeof(IAddrBook) == sizeof(void*) && sizeof(IWABObject) == sizeof(void*) &&
                  sizeof(IMAPIAdviseSink) == sizeof(void*),
              "an interface holds its table pointer alone");

}  // namespace
