#pragma once
// The platform's interface methods that no object of this library supports, as bases its
// objects derive from: each answers MAPI_E_NO_SUPPORT with its pointer out-parameters cleared,
// so that a caller reaching one through the platform's slot learns so and holds nothing.
// Test fakes of the same interfaces derive from them too.

#include "src/host/mapi.h"

namespace qarn::wab {

// MAPI_E_NO_SUPPORT, with *out cleared for every out that is not null.
template <class... Out>
HRESULT NoSupport(Out*... out) {
  ((out != nullptr ? void(*out = Out{}) : void()), ...);
  return MAPI_E_NO_SUPPORT;
}

// IMAPIProp's methods that none of our objects has.
template <class Base>
class UnsupportedPropMethods : public Base {
 public:
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    return NoSupport(lppMAPIError);
  }
  HRESULT STDMETHODCALLTYPE GetPropList(ULONG, LPSPropTagArray* lppPropTagArray) override {
    return NoSupport(lppPropTagArray);
  }
  HRESULT STDMETHODCALLTYPE OpenProperty(ULONG, LPCIID, ULONG, ULONG,
                                         LPUNKNOWN* lppUnk) override {
    return NoSupport(lppUnk);
  }
  HRESULT STDMETHODCALLTYPE CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS,
                                   LPCIID, LPVOID, ULONG,
                                   LPSPropProblemArray* lppProblems) override {
    return NoSupport(lppProblems);
  }
  HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                      ULONG, LPSPropProblemArray* lppProblems) override {
    return NoSupport(lppProblems);
  }
  HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG* lpcPropNames,
                                            LPMAPINAMEID** lpppPropNames) override {
    return NoSupport(lpcPropNames, lpppPropNames);
  }
};

// The container methods besides contents, opening, creating and deleting.
template <class Base>
class UnsupportedContainerMethods : public UnsupportedPropMethods<Base> {
 public:
  HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG, LPMAPITABLE* lppTable) override {
    return NoSupport(lppTable);
  }
  HRESULT STDMETHODCALLTYPE SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override {
    return NoSupport();
  }
  HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG, LPSRestriction* lppRestriction,
                                              LPENTRYLIST* lppContainerList,
                                              ULONG* lpulSearchState) override {
    return NoSupport(lppRestriction, lppContainerList, lpulSearchState);
  }
  HRESULT STDMETHODCALLTYPE CopyEntries(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    return NoSupport();
  }
};

// The address book has no properties of its own, no dialogs and no one-off addresses: all
// it supports is OpenEntry, Advise, Unadvise and GetPAB.
template <class Base>
class UnsupportedAddrBookMethods : public UnsupportedPropMethods<Base> {
 public:
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override { return NoSupport(); }
  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray, ULONG, ULONG* lpcValues,
                                     LPSPropValue* lppPropArray) override {
    return NoSupport(lpcValues, lppPropArray);
  }
  HRESULT STDMETHODCALLTYPE SetProps(ULONG, LPSPropValue,
                                     LPSPropProblemArray* lppProblems) override {
    return NoSupport(lppProblems);
  }
  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray,
                                        LPSPropProblemArray* lppProblems) override {
    return NoSupport(lppProblems);
  }
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG,
                                            LPSPropTagArray* lppPropTags) override {
    return NoSupport(lppPropTags);
  }
  HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG,
                                            ULONG* lpulResult) override {
    return NoSupport(lpulResult);
  }
  HRESULT STDMETHODCALLTYPE CreateOneOff(LPSTR, LPSTR, LPSTR, ULONG, ULONG* lpcbEntryID,
                                         LPENTRYID* lppEntryID) override {
    return NoSupport(lpcbEntryID, lppEntryID);
  }
  HRESULT STDMETHODCALLTYPE NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID,
                                     ULONG* lpcbEIDNewEntry,
                                     LPENTRYID* lppEIDNewEntry) override {
    return NoSupport(lpcbEIDNewEntry, lppEIDNewEntry);
  }
  HRESULT STDMETHODCALLTYPE ResolveName(ULONG_PTR, ULONG, LPSTR, LPADRLIST) override {
    return NoSupport();
  }
  // *lpulUIParam is the caller's window: left as it is.
  HRESULT STDMETHODCALLTYPE Address(ULONG_PTR*, LPADRPARM, LPADRLIST* lppAdrList) override {
    return NoSupport(lppAdrList);
  }
  HRESULT STDMETHODCALLTYPE Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID,
                                    LPFNBUTTON, LPVOID, LPSTR, ULONG) override {
    return NoSupport();
  }
  HRESULT STDMETHODCALLTYPE RecipOptions(ULONG_PTR, ULONG, LPADRENTRY) override {
    return NoSupport();
  }
  HRESULT STDMETHODCALLTYPE QueryDefaultRecipOpt(LPSTR, ULONG, ULONG* lpcValues,
                                                 LPSPropValue* lppOptions) override {
    return NoSupport(lpcValues, lppOptions);
  }
};

// A contents table here is a snapshot with one fixed order: no notifications, status,
// bookmarks, sorting, searching or approximate positions.
template <class Base>
class UnsupportedTableMethods : public Base {
 public:
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    return NoSupport(lppMAPIError);
  }
  HRESULT STDMETHODCALLTYPE Advise(ULONG, LPMAPIADVISESINK, ULONG* lpulConnection) override {
    return NoSupport(lpulConnection);
  }
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override { return NoSupport(); }
  HRESULT STDMETHODCALLTYPE GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override {
    return NoSupport(lpulTableStatus, lpulTableType);
  }
  HRESULT STDMETHODCALLTYPE QueryColumns(ULONG, LPSPropTagArray* lpPropTagArray) override {
    return NoSupport(lpPropTagArray);
  }
  HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG, ULONG) override { return NoSupport(); }
  HRESULT STDMETHODCALLTYPE QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator,
                                          ULONG* lpulDenominator) override {
    return NoSupport(lpulRow, lpulNumerator, lpulDenominator);
  }
  HRESULT STDMETHODCALLTYPE FindRow(LPSRestriction, BOOKMARK, ULONG) override {
    return NoSupport();
  }
  HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK* lpbkPosition) override {
    return NoSupport(lpbkPosition);
  }
  HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK) override { return NoSupport(); }
  HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet, ULONG) override { return NoSupport(); }
  HRESULT STDMETHODCALLTYPE QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override {
    return NoSupport(lppSortCriteria);
  }
};

template <class Base>
class UnsupportedWabObjectMethods : public Base {
 public:
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    return NoSupport(lppMAPIError);
  }
};

}  // namespace qarn::wab
