// The platform's methods the library does not support, called on a real book's objects as a
// caller built against the platform's interfaces would: each answers MAPI_E_NO_SUPPORT,
// leaves nothing behind in an out-parameter, and leaves the book as it was.

#include <cstdint>
#include <functional>
#include <type_traits>

#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {

// A value no call would leave in an out-parameter by itself.
template <class T>
T Poisoned() {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(uintptr_t(0x5A5A5A50));
  else
    return T(0x5A5A5A5A);
}

struct Answer {
  HRESULT status;
  bool cleared;  // every out-parameter zero after the call
};

// Poisons each out, makes the call, and tells whether every out was cleared.
template <class Call, class... Out>
Answer Ask(Call call, Out*... outs) {
  ((*outs = Poisoned<Out>()), ...);
  const HRESULT status = call();
  return {status, ((*outs == Out{}) && ...)};
}

struct Case {
  const char* name;
  std::function<Answer()> ask;
};

void ExpectUnsupported(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = c.ask();
    EXPECT_EQ(a.status, MAPI_E_NO_SUPPORT) << std::hex << a.status;
    EXPECT_TRUE(a.cleared) << "an out-parameter kept the caller's value";
  }
}

TEST(WabUnsupported, EveryMethodTheLibraryLacksAnswersNoSupportAndClearsItsOuts) {
  TempDir dir;
  OpenBook ob(dir.File("book.wab"));
  ASSERT_EQ(ob.hr, S_OK);
  const std::string alice = MakeEntry(ob, "Alice", MAPI_MAILUSER, {});
  IABContainer* pab = ob.Pab();
  ASSERT_NE(pab, nullptr);
  IMAPITable* table = nullptr;
  ASSERT_EQ(pab->GetContentsTable(0, &table), S_OK);
  IAddrBook* book = ob.book;
  std::string name = "Bob";
  std::string type = "SMTP";
  std::string address = "bob@example.org";

  LPSPropTagArray tags;
  LPSPropValue values;
  LPSPropProblemArray problems;
  LPMAPIERROR error;
  LPUNKNOWN unknown;
  LPMAPINAMEID* names;
  LPMAPITABLE hierarchy;
  LPSRestriction restriction;
  LPENTRYLIST containers;
  LPENTRYID id;
  LPADRLIST adrlist;
  LPSSortOrderSet sort;
  ULONG count, count2, count3;
  BOOKMARK bookmark;
  ExpectUnsupported({
      {"book GetLastError",
       [&] { return Ask([&] { return book->GetLastError(E_FAIL, 0, &error); }, &error); }},
      {"book SaveChanges", [&] { return Ask([&] { return book->SaveChanges(0); }); }},
      {"book GetProps",
       [&] {
         return Ask([&] { return book->GetProps(nullptr, 0, &count, &values); }, &count, &values);
       }},
      {"book GetPropList", [&] { return Ask([&] { return book->GetPropList(0, &tags); }, &tags); }},
      {"book OpenProperty",
       [&] {
         return Ask(
             [&] { return book->OpenProperty(PR_DISPLAY_NAME_A, &IID_IUnknown, 0, 0, &unknown); },
             &unknown);
       }},
      {"book SetProps",
       [&] {
         SPropValue v = Str(PR_DISPLAY_NAME_A, "x");
         return Ask([&] { return book->SetProps(1, &v, &problems); }, &problems);
       }},
      {"book DeleteProps",
       [&] { return Ask([&] { return book->DeleteProps(nullptr, &problems); }, &problems); }},
      {"book CopyTo",
       [&] {
         return Ask(
             [&] {
               return book->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMAPIProp, pab, 0,
                                   &problems);
             },
             &problems);
       }},
      {"book CopyProps",
       [&] {
         return Ask(
             [&] {
               return book->CopyProps(nullptr, 0, nullptr, &IID_IMAPIProp, pab, 0, &problems);
             },
             &problems);
       }},
      {"book GetNamesFromIDs",
       [&] {
         return Ask([&] { return book->GetNamesFromIDs(&tags, nullptr, 0, &count, &names); },
                    &count, &names);
       }},
      {"book GetIDsFromNames",
       [&] { return Ask([&] { return book->GetIDsFromNames(0, nullptr, 0, &tags); }, &tags); }},
      {"book CompareEntryIDs",
       [&] {
         auto* eid = reinterpret_cast<LPENTRYID>(const_cast<char*>(alice.data()));
         return Ask(
             [&] {
               return book->CompareEntryIDs(ULONG(alice.size()), eid, ULONG(alice.size()), eid, 0,
                                            &count);
             },
             &count);
       }},
      {"book CreateOneOff",
       [&] {
         return Ask(
             [&] {
               return book->CreateOneOff(name.data(), type.data(), address.data(), 0, &count, &id);
             },
             &count, &id);
       }},
      {"book NewEntry",
       [&] {
         return Ask([&] { return book->NewEntry(0, 0, 0, nullptr, 0, nullptr, &count, &id); },
                    &count, &id);
       }},
      {"book ResolveName",
       [&] { return Ask([&] { return book->ResolveName(0, 0, nullptr, nullptr); }); }},
      {"book Address",
       [&] {
         ULONG_PTR window = 0;
         return Ask([&] { return book->Address(&window, nullptr, &adrlist); }, &adrlist);
       }},
      {"book Details",
       [&] {
         ULONG_PTR window = 0;
         return Ask([&] {
           return book->Details(&window, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                0);
         });
       }},
      {"book RecipOptions", [&] { return Ask([&] { return book->RecipOptions(0, 0, nullptr); }); }},
      {"book QueryDefaultRecipOpt",
       [&] {
         return Ask([&] { return book->QueryDefaultRecipOpt(type.data(), 0, &count, &values); },
                    &count, &values);
       }},

      {"container GetLastError",
       [&] { return Ask([&] { return pab->GetLastError(E_FAIL, 0, &error); }, &error); }},
      {"container GetPropList",
       [&] { return Ask([&] { return pab->GetPropList(0, &tags); }, &tags); }},
      {"container OpenProperty",
       [&] {
         return Ask(
             [&] { return pab->OpenProperty(PR_DISPLAY_NAME_A, &IID_IUnknown, 0, 0, &unknown); },
             &unknown);
       }},
      {"container CopyTo",
       [&] {
         return Ask(
             [&] {
               return pab->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMAPIProp, pab, 0,
                                  &problems);
             },
             &problems);
       }},
      {"container CopyProps",
       [&] {
         return Ask(
             [&] { return pab->CopyProps(nullptr, 0, nullptr, &IID_IMAPIProp, pab, 0, &problems); },
             &problems);
       }},
      {"container GetNamesFromIDs",
       [&] {
         return Ask([&] { return pab->GetNamesFromIDs(&tags, nullptr, 0, &count, &names); }, &count,
                    &names);
       }},
      {"container GetHierarchyTable",
       [&] { return Ask([&] { return pab->GetHierarchyTable(0, &hierarchy); }, &hierarchy); }},
      {"container SetSearchCriteria",
       [&] { return Ask([&] { return pab->SetSearchCriteria(nullptr, nullptr, 0); }); }},
      {"container GetSearchCriteria",
       [&] {
         return Ask([&] { return pab->GetSearchCriteria(0, &restriction, &containers, &count); },
                    &restriction, &containers, &count);
       }},
      {"container CopyEntries",
       [&] { return Ask([&] { return pab->CopyEntries(nullptr, 0, nullptr, 0); }); }},

      {"table GetLastError",
       [&] { return Ask([&] { return table->GetLastError(E_FAIL, 0, &error); }, &error); }},
      {"table Advise",
       [&] {
         return Ask([&] { return table->Advise(fnevTableModified, nullptr, &count); }, &count);
       }},
      {"table Unadvise", [&] { return Ask([&] { return table->Unadvise(1); }); }},
      {"table GetStatus",
       [&] { return Ask([&] { return table->GetStatus(&count, &count2); }, &count, &count2); }},
      {"table QueryColumns",
       [&] { return Ask([&] { return table->QueryColumns(0, &tags); }, &tags); }},
      {"table SeekRowApprox", [&] { return Ask([&] { return table->SeekRowApprox(1, 2); }); }},
      {"table QueryPosition",
       [&] {
         return Ask([&] { return table->QueryPosition(&count, &count2, &count3); }, &count, &count2,
                    &count3);
       }},
      {"table FindRow",
       [&] { return Ask([&] { return table->FindRow(nullptr, BOOKMARK_BEGINNING, 0); }); }},
      {"table CreateBookmark",
       [&] { return Ask([&] { return table->CreateBookmark(&bookmark); }, &bookmark); }},
      {"table FreeBookmark",
       [&] { return Ask([&] { return table->FreeBookmark(BOOKMARK_END + 1); }); }},
      {"table SortTable", [&] { return Ask([&] { return table->SortTable(nullptr, 0); }); }},
      {"table QuerySortOrder",
       [&] { return Ask([&] { return table->QuerySortOrder(&sort); }, &sort); }},

      {"WAB object GetLastError",
       [&] { return Ask([&] { return ob.wab->GetLastError(E_FAIL, 0, &error); }, &error); }},
  });

  // The table still serves its row, and the book its entry.
  ULONG rows = 0;
  EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
  EXPECT_EQ(rows, 1u);
  table->Release();
  EXPECT_EQ(TableIds(pab, ob.wab).size(), 1u);
  pab->Release();
}

// The address book is a property object on the platform: it answers for IMAPIProp, as the
// same object, and for no container interface.
TEST(WabUnsupported, TheAddressBookAnswersForItsPropertyInterface) {
  TempDir dir;
  OpenBook ob(dir.File("book.wab"));
  ASSERT_EQ(ob.hr, S_OK);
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
    void* object = Poisoned<void*>();
    EXPECT_EQ(ob.book->QueryInterface(*c.iid, &object), c.status);
    if (c.status == S_OK) {
      EXPECT_EQ(object, static_cast<IUnknown*>(ob.book));
      static_cast<IUnknown*>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr);
    }
  }
}

}  // namespace
}  // namespace qarn::wab_test
