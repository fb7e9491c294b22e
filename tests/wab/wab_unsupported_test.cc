// The platform's methods the library does not support, called on a real book's objects as a
// caller built against the platform's interfaces would: each answers MAPI_E_NO_SUPPORT,
// leaves nothing behind in an out-parameter, and leaves the book as it was.

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {

// A value no call would leave in an out-parameter by itself.
template <class T>
T Poisoned() {
  // The choice is made at compile time because a reinterpret_cast from uintptr_t to an integer
  // type of another size would not compile.
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(uintptr_t(0x5A5A5A50));
  else
    return T(0x5A5A5A5A);
}

// Carries the outcome out of a case by value, as the out-parameters themselves are locals that end
// with the case's lambda.
struct Answer {
  HRESULT status;
  bool cleared;  // every out-parameter zero after the call
};

// Poisons each out, makes the call, and tells whether every out was cleared.
template <class Call, class... Out>
Answer Ask(Call call, Out*... outs) {
  ((*outs = Poisoned<Out>()), ...);
  // Runs after the poisoning and before the comparison, so a zero found afterwards was written by
  // the call and is not left over from before it.
  const HRESULT status = call();
  // With no outs the fold over && is true, so a method such as SaveChanges is judged by its status
  // alone.
  return {status, ((*outs == Out{}) && ...)};
}

// Holds a call that has not been made yet: building a list of cases touches no object until
// ExpectUnsupported invokes ask. The name becomes the trace of a failure.
struct Case {
  std::string name;
  std::function<Answer()> ask;
};

void ExpectUnsupported(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the trace's scope, and checked with EXPECT, so one method that answers wrongly
    // does not keep the rest from being tried.
    const Answer a = c.ask();
    EXPECT_EQ(a.status, MAPI_E_NO_SUPPORT) << std::hex << a.status;
    EXPECT_TRUE(a.cleared) << "an out-parameter kept the caller's value";
  }
}

// IMAPIProp's methods that none of the library's objects has, on `object` (dest: an object
// to copy to).
std::vector<Case> PropCases(const std::string& who, IMAPIProp* object, IMAPIProp* dest) {
  // May capture by reference because it is called only while the list is being built. The ask
  // lambdas run after this function has returned, so they copy what they need; they copy bare
  // pointers without adding a reference, and the caller must keep `object` and `dest` alive until
  // the list has run.
  const auto name = [&](const char* method) { return who + "::" + method; };
  return {
      {name("GetLastError"),
       [=] {
         // Left uninitialised here, as are the outs in the other cases, because Ask writes the
         // poison before it makes the call.
         LPMAPIERROR error;
         // The inner lambda can refer to the local because Ask calls it before returning.
         return Ask([&] { return object->GetLastError(E_FAIL, 0, &error); }, &error);
       }},
      {name("GetPropList"),
       [=] {
         LPSPropTagArray tags;
         return Ask([&] { return object->GetPropList(0, &tags); }, &tags);
       }},
      {name("OpenProperty"),
       [=] {
         LPUNKNOWN opened;
         return Ask(
             [&] { return object->OpenProperty(PR_DISPLAY_NAME_A, &IID_IUnknown, 0, 0, &opened); },
             &opened);
       }},
      {name("CopyTo"),
       [=] {
         LPSPropProblemArray problems;
         return Ask(
             [&] {
               return object->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMAPIProp, dest, 0,
                                     &problems);
             },
             &problems);
       }},
      {name("CopyProps"),
       [=] {
         LPSPropProblemArray problems;
         return Ask(
             [&] {
               return object->CopyProps(nullptr, 0, nullptr, &IID_IMAPIProp, dest, 0, &problems);
             },
             &problems);
       }},
      {name("GetNamesFromIDs"),
       [=] {
         // Passed in by address but not listed among the outs, so it stays null going in and is
         // not checked afterwards; the count and the names are.
         LPSPropTagArray tags = nullptr;
         ULONG count;
         LPMAPINAMEID* names;
         return Ask([&] { return object->GetNamesFromIDs(&tags, nullptr, 0, &count, &names); },
                    &count, &names);
       }},
  };
}

// The address book's methods beyond OpenEntry, Advise, Unadvise and GetPAB.
std::vector<Case> AddrBookCases(IAddrBook* book, const std::string& entry) {
  // Writable arrays, since the methods take non-const strings, and static, so that they still
  // exist when the lambdas run and need no capture.
  static char name[] = "Bob", type[] = "SMTP", address[] = "bob@example.org";
  // Points into the caller's string, and the lambdas copy the pointer, not the bytes. `entry` must
  // therefore outlive the returned list, as alice does in the test below.
  auto* eid = reinterpret_cast<LPENTRYID>(const_cast<char*>(entry.data()));
  const ULONG cb = ULONG(entry.size());
  return {
      {"IAddrBook::SaveChanges", [=] { return Ask([&] { return book->SaveChanges(0); }); }},
      {"IAddrBook::GetProps",
       [=] {
         ULONG count;
         LPSPropValue values;
         return Ask([&] { return book->GetProps(nullptr, 0, &count, &values); }, &count, &values);
       }},
      {"IAddrBook::SetProps",
       [=] {
         // Built inside the lambda, where it is modifiable; a copy captured by [=] would be const
         // and could not be passed as a non-const pointer.
         SPropValue v = Str(PR_DISPLAY_NAME_A, "x");
         LPSPropProblemArray problems;
         return Ask([&] { return book->SetProps(1, &v, &problems); }, &problems);
       }},
      {"IAddrBook::DeleteProps",
       [=] {
         LPSPropProblemArray problems;
         return Ask([&] { return book->DeleteProps(nullptr, &problems); }, &problems);
       }},
      {"IAddrBook::GetIDsFromNames",
       [=] {
         LPSPropTagArray tags;
         return Ask([&] { return book->GetIDsFromNames(0, nullptr, 0, &tags); }, &tags);
       }},
      {"IAddrBook::CompareEntryIDs",
       [=] {
         // Both sides get the same identifier, so even a comparison with an obvious answer is
         // expected to be refused and its result zeroed.
         ULONG result;
         return Ask([&] { return book->CompareEntryIDs(cb, eid, cb, eid, 0, &result); }, &result);
       }},
      {"IAddrBook::CreateOneOff",
       [=] {
         ULONG count;
         LPENTRYID id;
         return Ask([&] { return book->CreateOneOff(name, type, address, 0, &count, &id); }, &count,
                    &id);
       }},
      {"IAddrBook::NewEntry",
       [=] {
         ULONG count;
         LPENTRYID id;
         return Ask([&] { return book->NewEntry(0, 0, cb, eid, 0, nullptr, &count, &id); }, &count,
                    &id);
       }},
      {"IAddrBook::ResolveName",
       [=] { return Ask([&] { return book->ResolveName(0, 0, nullptr, nullptr); }); }},
      {"IAddrBook::Address",
       [=] {
         // An input with a defined value, so it is initialised here and left out of the outs; just
         // the chosen list is poisoned and checked.
         ULONG_PTR window = 0;
         LPADRLIST chosen;
         return Ask([&] { return book->Address(&window, nullptr, &chosen); }, &chosen);
       }},
      {"IAddrBook::Details",
       [=] {
         ULONG_PTR window = 0;
         return Ask([&] {
           return book->Details(&window, nullptr, nullptr, cb, eid, nullptr, nullptr, nullptr, 0);
         });
       }},
      {"IAddrBook::RecipOptions",
       [=] { return Ask([&] { return book->RecipOptions(0, 0, nullptr); }); }},
      {"IAddrBook::QueryDefaultRecipOpt",
       [=] {
         ULONG count;
         LPSPropValue options;
         return Ask([&] { return book->QueryDefaultRecipOpt(type, 0, &count, &options); }, &count,
                    &options);
       }},
  };
}

// The container's methods besides contents, opening, creating and deleting.
std::vector<Case> ContainerCases(IABContainer* container) {
  // As in PropCases, the container's pointer is copied without a reference of its own, so the
  // caller's must last until the cases have run.
  return {
      {"IABContainer::GetHierarchyTable",
       [=] {
         LPMAPITABLE table;
         return Ask([&] { return container->GetHierarchyTable(0, &table); }, &table);
       }},
      {"IABContainer::SetSearchCriteria",
       [=] { return Ask([&] { return container->SetSearchCriteria(nullptr, nullptr, 0); }); }},
      {"IABContainer::GetSearchCriteria",
       [=] {
         // Three outs of different types in one call: Ask poisons each by its own type, pointers
         // and integer alike, and one left uncleared makes the whole answer fail.
         LPSRestriction restriction;
         LPENTRYLIST containers;
         ULONG state;
         return Ask(
             [&] { return container->GetSearchCriteria(0, &restriction, &containers, &state); },
             &restriction, &containers, &state);
       }},
      {"IABContainer::CopyEntries",
       [=] { return Ask([&] { return container->CopyEntries(nullptr, 0, nullptr, 0); }); }},
  };
}

// A contents table's methods besides columns, counting, seeking, restricting and rows.
std::vector<Case> TableCases(IMAPITable* table) {
  return {
      {"IMAPITable::GetLastError",
       [=] {
         LPMAPIERROR error;
         return Ask([&] { return table->GetLastError(E_FAIL, 0, &error); }, &error);
       }},
      {"IMAPITable::Advise",
       [=] {
         ULONG connection;
         return Ask([&] { return table->Advise(fnevTableModified, nullptr, &connection); },
                    &connection);
       }},
      {"IMAPITable::Unadvise", [=] { return Ask([&] { return table->Unadvise(1); }); }},
      {"IMAPITable::GetStatus",
       [=] {
         ULONG status, type;
         return Ask([&] { return table->GetStatus(&status, &type); }, &status, &type);
       }},
      {"IMAPITable::QueryColumns",
       [=] {
         LPSPropTagArray tags;
         return Ask([&] { return table->QueryColumns(0, &tags); }, &tags);
       }},
      {"IMAPITable::SeekRowApprox",
       [=] { return Ask([&] { return table->SeekRowApprox(1, 2); }); }},
      {"IMAPITable::QueryPosition",
       [=] {
         ULONG row, numerator, denominator;
         return Ask([&] { return table->QueryPosition(&row, &numerator, &denominator); }, &row,
                    &numerator, &denominator);
       }},
      {"IMAPITable::FindRow",
       [=] { return Ask([&] { return table->FindRow(nullptr, BOOKMARK_BEGINNING, 0); }); }},
      {"IMAPITable::CreateBookmark",
       [=] {
         // The value is a plain integer, so cleared means 0, which is also BOOKMARK_BEGINNING.
         BOOKMARK bookmark;
         return Ask([&] { return table->CreateBookmark(&bookmark); }, &bookmark);
       }},
      {"IMAPITable::FreeBookmark",
       [=] { return Ask([&] { return table->FreeBookmark(BOOKMARK_END + 1); }); }},
      {"IMAPITable::SortTable", [=] { return Ask([&] { return table->SortTable(nullptr, 0); }); }},
      {"IMAPITable::QuerySortOrder",
       [=] {
         LPSSortOrderSet order;
         return Ask([&] { return table->QuerySortOrder(&order); }, &order);
       }},
  };
}

// Takes the container, the entry and the table from one open book before the first refused call
// and holds them throughout, because the case lists carry bare pointers to them. The same objects
// are then read again, so a refused call that disturbed one of them would show.
TEST(WabUnsupported, EveryMethodTheLibraryLacksAnswersNoSupportAndClearsItsOuts) {
  TempDir dir;
  OpenBook ob(dir.File("book.wab"));
  ASSERT_EQ(ob.hr, S_OK);
  const std::string alice = MakeEntry(ob, "Alice", MAPI_MAILUSER, {});
  IABContainer* pab = ob.Pab();
  ASSERT_NE(pab, nullptr);
  IABContainer* entry = ob.OpenId(alice);
  ASSERT_NE(entry, nullptr);
  IMAPITable* table = nullptr;
  ASSERT_EQ(pab->GetContentsTable(0, &table), S_OK);

  // The container serves as the destination, so CopyTo and CopyProps get a real object and not
  // null. The later calls pair the container and the entry with each other.
  ExpectUnsupported(PropCases("IAddrBook", ob.book, pab));
  ExpectUnsupported(AddrBookCases(ob.book, alice));
  ExpectUnsupported(PropCases("the book's IABContainer", pab, entry));
  ExpectUnsupported(PropCases("a mail user's IMAPIProp", entry, pab));
  ExpectUnsupported(ContainerCases(pab));
  ExpectUnsupported(TableCases(table));
  // Capturing by reference works here since the temporary list lives until ExpectUnsupported
  // returns.
  ExpectUnsupported({{"IWABObject::GetLastError", [&] {
                        LPMAPIERROR error;
                        return Ask([&] { return ob.wab->GetLastError(E_FAIL, 0, &error); }, &error);
                      }}});

  // The table still serves its row, and the book its entry, unchanged.
  ULONG rows = 0;
  // Alice is the one entry made in this book, hence one row.
  EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(GetString(entry, ob.wab, PR_DISPLAY_NAME_A), "Alice");
  table->Release();
  entry->Release();
  // Needs the container, which is why that is released last.
  EXPECT_EQ(TableIds(pab, ob.wab), std::vector<std::string>{alice});
  pab->Release();
}

// The address book, a property object on the platform, refused IID_IMAPIProp; it answers
// for it now as the same object, and for no container or table interface.
TEST(WabUnsupported, TheAddressBookRefusedItsPropertyInterface) {
  TempDir dir;
  OpenBook ob(dir.File("book.wab"));
  ASSERT_EQ(ob.hr, S_OK);
  // Hides the namespace's Case within this test; status is the expected answer to QueryInterface.
  struct Case {
    const IID* iid;
    const char* name;
    HRESULT status;
  } cases[] = {{&IID_IUnknown, "IUnknown", S_OK},
               {&IID_IMAPIProp, "IMAPIProp", S_OK},
               {&IID_IAddrBook, "IAddrBook", S_OK},
               {&IID_IMAPIContainer, "IMAPIContainer", E_NOINTERFACE},
               {&IID_IMAPITable, "IMAPITable", E_NOINTERFACE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Poisoned so that a refusal must write null itself to pass the check below.
    void* object = Poisoned<void*>();
    EXPECT_EQ(ob.book->QueryInterface(*c.iid, &object), c.status);
    if (c.status == S_OK) {
      // Holds for all three accepted interfaces: each must come back at the address of the book's
      // own IUnknown.
      EXPECT_EQ(object, static_cast<IUnknown*>(ob.book));
      // A successful QueryInterface adds a reference, which is given back here so that the book's
      // count ends where it began.
      static_cast<IUnknown*>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr);
    }
  }
}

}  // namespace
}  // namespace qarn::wab_test
