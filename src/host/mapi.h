#pragma once
// The address-book platform as the driver sees it: MAPI-style types, interfaces, flags,
// property tags, statuses and GUIDs, with the widths of the 32-bit originals. Implemented by
// platform/wab (libwab32.so), which the driver loads at run time and reaches through WABOpen.
//
// Every object that the stand-in's OpenEntry hands out (the personal address book, a
// distribution list, a mail user) implements IABContainer, and IDistList and IMailUser name
// that one interface here; a method that the object's kind lacks answers MAPI_E_NO_SUPPORT.
// A library with the platform's interfaces gives a mail user IMAPIProp's methods alone, so
// the driver calls no other on one.

#include "win32.h"

// ---- Statuses ----
#define MAPI_E_CALL_FAILED ((HRESULT)0x80004005)
#define MAPI_E_NOT_ENOUGH_MEMORY ((HRESULT)0x8007000E)
#define MAPI_E_INVALID_PARAMETER ((HRESULT)0x80070057)
#define MAPI_E_INTERFACE_NOT_SUPPORTED ((HRESULT)0x80004002)
#define MAPI_E_NO_ACCESS ((HRESULT)0x80070005)
#define MAPI_E_NO_SUPPORT ((HRESULT)0x80040102)
#define MAPI_E_BAD_CHARWIDTH ((HRESULT)0x80040103)
#define MAPI_E_STRING_TOO_LONG ((HRESULT)0x80040105)
#define MAPI_E_UNKNOWN_FLAGS ((HRESULT)0x80040106)
#define MAPI_E_INVALID_ENTRYID ((HRESULT)0x80040107)
#define MAPI_E_INVALID_OBJECT ((HRESULT)0x80040108)
#define MAPI_E_OBJECT_CHANGED ((HRESULT)0x80040109)
#define MAPI_E_OBJECT_DELETED ((HRESULT)0x8004010A)
#define MAPI_E_BUSY ((HRESULT)0x8004010B)
#define MAPI_E_NOT_ENOUGH_DISK ((HRESULT)0x8004010D)
#define MAPI_E_NOT_ENOUGH_RESOURCES ((HRESULT)0x8004010E)
#define MAPI_E_NOT_FOUND ((HRESULT)0x8004010F)
#define MAPI_E_VERSION ((HRESULT)0x80040110)
#define MAPI_E_LOGON_FAILED ((HRESULT)0x80040111)
#define MAPI_E_DISK_ERROR ((HRESULT)0x80040116)
#define MAPI_E_TOO_COMPLEX ((HRESULT)0x80040117)
#define MAPI_E_CORRUPT_DATA ((HRESULT)0x8004011B)
#define MAPI_E_UNKNOWN_CPID ((HRESULT)0x8004011E)
#define MAPI_E_INVALID_TYPE ((HRESULT)0x80040302)
#define MAPI_E_TOO_BIG ((HRESULT)0x80040305)
#define MAPI_E_UNKNOWN_ENTRYID ((HRESULT)0x80040201)
#define MAPI_E_NOT_INITIALIZED ((HRESULT)0x80040605)
#define MAPI_E_COLLISION ((HRESULT)0x80040604)

#define MAPI_W_ERRORS_RETURNED ((HRESULT)0x00040380)
#define MAPI_W_POSITION_CHANGED ((HRESULT)0x00040481)
#define MAPI_W_APPROX_COUNT ((HRESULT)0x00040482)

// ---- Flags ----
#define MAPI_MODIFY 0x00000001u
#define MAPI_CREATE 0x00000002u
#define MAPI_DEFERRED_ERRORS 0x00000008u
#define MAPI_BEST_ACCESS 0x00000010u

#define KEEP_OPEN_READONLY 0x00000001u
#define KEEP_OPEN_READWRITE 0x00000002u
#define FORCE_SAVE 0x00000004u

#define CREATE_CHECK_DUP_STRICT 0x00000001u
#define CREATE_CHECK_DUP_LOOSE 0x00000002u
#define CREATE_REPLACE 0x00000004u

#define TBL_ASYNC 0x00000001u
#define TBL_BATCH 0x00000002u
#define TBL_NOADVANCE 0x00000001u

using BOOKMARK = ULONG;
#define BOOKMARK_BEGINNING ((BOOKMARK)0)
#define BOOKMARK_CURRENT ((BOOKMARK)1)
#define BOOKMARK_END ((BOOKMARK)2)

// ---- Object types ----
#define MAPI_STORE 0x00000001u
#define MAPI_ADDRBOOK 0x00000002u
#define MAPI_FOLDER 0x00000003u
#define MAPI_ABCONT 0x00000004u
#define MAPI_MESSAGE 0x00000005u
#define MAPI_MAILUSER 0x00000006u
#define MAPI_ATTACH 0x00000007u
#define MAPI_DISTLIST 0x00000008u

// ---- Property tags ----
#define PT_UNSPECIFIED 0x0000u
#define PT_NULL 0x0001u
#define PT_I2 0x0002u
#define PT_LONG 0x0003u
#define PT_R4 0x0004u
#define PT_DOUBLE 0x0005u
#define PT_ERROR 0x000Au
#define PT_BOOLEAN 0x000Bu
#define PT_OBJECT 0x000Du
#define PT_I8 0x0014u
#define PT_STRING8 0x001Eu
#define PT_UNICODE 0x001Fu
#define PT_SYSTIME 0x0040u
#define PT_CLSID 0x0048u
#define PT_BINARY 0x0102u
#define MV_FLAG 0x1000u

#define PROP_TYPE(tag) ((ULONG)(tag) & 0xFFFFu)
#define PROP_ID(tag) (((ULONG)(tag)) >> 16)
#define PROP_TAG(type, id) ((((ULONG)(id)) << 16) | ((ULONG)(type)))
#define CHANGE_PROP_TYPE(tag, type) (((ULONG)0xFFFF0000u & (ULONG)(tag)) | (ULONG)(type))
#define PROP_ID_NULL 0u
#define PROP_ID_INVALID 0xFFFFu
#define PR_NULL PROP_TAG(PT_NULL, PROP_ID_NULL)
#define MIN_NAMED_PROP_ID 0x8000u
#define MAX_NAMED_PROP_ID 0xFFFEu

#define PR_ENTRYID 0x0FFF0102u
#define PR_OBJECT_TYPE 0x0FFE0003u
#define PR_RECORD_KEY 0x0FF90102u
#define PR_INSTANCE_KEY 0x0FF60102u
#define PR_ROWID 0x30000003u
#define PR_DISPLAY_NAME_A 0x3001001Eu
#define PR_ADDRTYPE_A 0x3002001Eu
#define PR_EMAIL_ADDRESS_A 0x3003001Eu
#define PR_COMMENT_A 0x3004001Eu
#define PR_CREATION_TIME 0x30070040u
#define PR_LAST_MODIFICATION_TIME 0x30080040u
#define PR_CONTAINER_FLAGS 0x36000003u
#define PR_FOLDER_TYPE 0x36010003u

#define PR_CALLBACK_TELEPHONE_NUMBER_A 0x3A02001Eu
#define PR_GIVEN_NAME_A 0x3A06001Eu
#define PR_BUSINESS_TELEPHONE_NUMBER_A 0x3A08001Eu
#define PR_HOME_TELEPHONE_NUMBER_A 0x3A09001Eu
#define PR_SURNAME_A 0x3A11001Eu
#define PR_COMPANY_NAME_A 0x3A16001Eu
#define PR_TITLE_A 0x3A17001Eu
#define PR_DEPARTMENT_NAME_A 0x3A18001Eu
#define PR_OFFICE_LOCATION_A 0x3A19001Eu
#define PR_MOBILE_TELEPHONE_NUMBER_A 0x3A1C001Eu
#define PR_RADIO_TELEPHONE_NUMBER_A 0x3A1D001Eu
#define PR_CAR_TELEPHONE_NUMBER_A 0x3A1E001Eu
#define PR_OTHER_TELEPHONE_NUMBER_A 0x3A1F001Eu
#define PR_PAGER_TELEPHONE_NUMBER_A 0x3A21001Eu
#define PR_BUSINESS_FAX_NUMBER_A 0x3A24001Eu
#define PR_HOME_FAX_NUMBER_A 0x3A25001Eu
#define PR_BUSINESS_ADDRESS_COUNTRY_A 0x3A26001Eu
#define PR_BUSINESS_ADDRESS_CITY_A 0x3A27001Eu
#define PR_BUSINESS_ADDRESS_STATE_OR_PROVINCE_A 0x3A28001Eu
#define PR_BUSINESS_ADDRESS_STREET_A 0x3A29001Eu
#define PR_BUSINESS_ADDRESS_POSTAL_CODE_A 0x3A2A001Eu
#define PR_TELEX_NUMBER_A 0x3A2C001Eu
#define PR_ISDN_NUMBER_A 0x3A2D001Eu
#define PR_ASSISTANT_A 0x3A30001Eu
#define PR_WEDDING_ANNIVERSARY 0x3A410040u
#define PR_BIRTHDAY 0x3A420040u
#define PR_MIDDLE_NAME_A 0x3A44001Eu
#define PR_DISPLAY_NAME_PREFIX_A 0x3A45001Eu
#define PR_SPOUSE_NAME_A 0x3A48001Eu
#define PR_TTYTDD_PHONE_NUMBER_A 0x3A4B001Eu
#define PR_MANAGER_NAME_A 0x3A4E001Eu
#define PR_NICKNAME_A 0x3A4F001Eu
#define PR_PERSONAL_HOME_PAGE_A 0x3A50001Eu
#define PR_BUSINESS_HOME_PAGE_A 0x3A51001Eu
#define PR_HOME_ADDRESS_CITY_A 0x3A59001Eu
#define PR_HOME_ADDRESS_COUNTRY_A 0x3A5A001Eu
#define PR_HOME_ADDRESS_POSTAL_CODE_A 0x3A5B001Eu
#define PR_HOME_ADDRESS_STATE_OR_PROVINCE_A 0x3A5C001Eu
#define PR_HOME_ADDRESS_STREET_A 0x3A5D001Eu

// ---- Notifications ----
#define fnevCriticalError 0x00000001u
#define fnevNewMail 0x00000002u
#define fnevObjectCreated 0x00000004u
#define fnevObjectDeleted 0x00000008u
#define fnevObjectModified 0x00000010u
#define fnevObjectMoved 0x00000020u
#define fnevObjectCopied 0x00000040u
#define fnevSearchComplete 0x00000080u
#define fnevTableModified 0x00000100u

// ---- Named properties ----
#define MNID_ID 0u
#define MNID_STRING 1u

// ---- Restrictions ----
#define RES_AND 0x00000000u
#define RES_OR 0x00000001u
#define RES_NOT 0x00000002u
#define RES_CONTENT 0x00000003u
#define RES_PROPERTY 0x00000004u
#define RES_COMPAREPROPS 0x00000005u
#define RES_BITMASK 0x00000006u
#define RES_SIZE 0x00000007u
#define RES_EXIST 0x00000008u
#define RES_SUBRESTRICTION 0x00000009u
#define RES_COMMENT 0x0000000Au

#define RELOP_LT 0u
#define RELOP_LE 1u
#define RELOP_GT 2u
#define RELOP_GE 3u
#define RELOP_EQ 4u
#define RELOP_NE 5u
#define RELOP_RE 6u

// ---- Interface identifiers ----
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMAPITable = {0x00020301, 0x0000, 0x0000,
                                       {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMAPIAdviseSink = {0x00020302, 0x0000, 0x0000,
                                            {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMAPIProp = {0x00020303, 0x0000, 0x0000,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IAddrBook = {0x00020309, 0x0000, 0x0000,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMailUser = {0x0002030A, 0x0000, 0x0000,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMAPIContainer = {0x0002030B, 0x0000, 0x0000,
                                           {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IABContainer = {0x0002030D, 0x0000, 0x0000,
                                         {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDistList = {0x0002030E, 0x0000, 0x0000,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Our own: the WAB object has no public identifier of its own here.
inline constexpr IID IID_IWABObject = {0x6A5F1B3C, 0x2E4D, 0x4C1A,
                                       {0x9B, 0x7E, 0x51, 0x0D, 0x3A, 0x8C, 0x22, 0xF1}};

// ---- Data ----
struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[1];
};
using LPENTRYID = ENTRYID*;

struct SBinary {
  ULONG cb;
  LPBYTE lpb;
};
using LPSBinary = SBinary*;

struct SBinaryArray {
  ULONG cValues;
  SBinary* lpbin;
};
using ENTRYLIST = SBinaryArray;
using LPENTRYLIST = SBinaryArray*;

struct SLPSTRArray {
  ULONG cValues;
  LPSTR* lppszA;
};
struct SLongArray {
  ULONG cValues;
  LONG* lpl;
};

union _PV {
  short int i;      // PT_I2
  LONG l;           // PT_LONG
  ULONG ul;         // PT_LONG, unsigned
  float flt;        // PT_R4
  double dbl;       // PT_DOUBLE
  unsigned short int b;  // PT_BOOLEAN
  LONGLONG li;      // PT_I8
  LPSTR lpszA;      // PT_STRING8
  FILETIME ft;      // PT_SYSTIME
  LPGUID lpguid;    // PT_CLSID
  SBinary bin;      // PT_BINARY
  SBinaryArray MVbin;
  SLPSTRArray MVszA;
  SLongArray MVl;
  SCODE err;        // PT_ERROR
  LONG x;           // PT_NULL, PT_OBJECT
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  _PV Value;
};
using LPSPropValue = SPropValue*;

struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};
using LPSPropTagArray = SPropTagArray*;
#define CbNewSPropTagArray(c) (offsetof(SPropTagArray, aulPropTag) + (c) * sizeof(ULONG))

// A tag array of a fixed size on the stack, usable wherever an LPSPropTagArray is.
template <ULONG N>
struct SizedSPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[N];
  LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(this); }
};

struct SPropProblem {
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[1];
};
using LPSPropProblemArray = SPropProblemArray*;

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  LPSPropValue lpProps;  // a buffer of its own: FreeBuffer it apart from the row set
};
using LPSRow = SRow*;

struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
using LPSRowSet = SRowSet*;
#define CbNewSRowSet(c) (offsetof(SRowSet, aRow) + (c) * sizeof(SRow))

struct MAPINAMEID {
  LPGUID lpguid;
  ULONG ulKind;  // MNID_ID or MNID_STRING
  union {
    LONG lID;
    wchar_t* lpwstrName;
  } Kind;
};
using LPMAPINAMEID = MAPINAMEID*;

struct SRestriction;
using LPSRestriction = SRestriction*;

struct SAndRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
struct SOrRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
struct SNotRestriction {
  ULONG ulReserved;
  LPSRestriction lpRes;
};
struct SContentRestriction {
  ULONG ulFuzzyLevel;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
struct SPropertyRestriction {
  ULONG relop;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
struct SComparePropsRestriction {
  ULONG relop;
  ULONG ulPropTag1;
  ULONG ulPropTag2;
};
struct SBitMaskRestriction {
  ULONG relBMR;
  ULONG ulPropTag;
  ULONG ulMask;
};
struct SSizeRestriction {
  ULONG relop;
  ULONG ulPropTag;
  ULONG cb;
};
struct SExistRestriction {
  ULONG ulReserved1;
  ULONG ulPropTag;
  ULONG ulReserved2;
};
struct SSubRestriction {
  ULONG ulSubObject;
  LPSRestriction lpRes;
};
struct SCommentRestriction {
  ULONG cValues;
  LPSRestriction lpRes;
  LPSPropValue lpProp;
};

struct SRestriction {
  ULONG rt;
  union {
    SComparePropsRestriction resCompareProps;
    SAndRestriction resAnd;
    SOrRestriction resOr;
    SNotRestriction resNot;
    SContentRestriction resContent;
    SPropertyRestriction resProperty;
    SBitMaskRestriction resBitMask;
    SSizeRestriction resSize;
    SExistRestriction resExist;
    SSubRestriction resSub;
    SCommentRestriction resComment;
  } res;
};

struct SSortOrderSet;
using LPSSortOrderSet = SSortOrderSet*;

struct OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG ulObjType;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  ULONG cbOldID;
  LPENTRYID lpOldID;
  ULONG cbOldParentID;
  LPENTRYID lpOldParentID;
  LPSPropTagArray lpPropTagArray;
};

struct NOTIFICATION {
  ULONG ulEventType;
  ULONG ulAlignPad;
  union {
    OBJECT_NOTIFICATION obj;
  } info;
};
using LPNOTIFICATION = NOTIFICATION*;

// ---- Interfaces ----
// Each interface declares its methods in the platform's virtual-table order, its base's first,
// up to the last method the driver calls, so that the driver reaches the right slot of any
// library with the platform's interfaces (tests/wab/interface_slots_test.cc pins the order).
// Declaration order is slot order for an interface of single inheritance with no data, no
// overloads and no virtual destructor, which is what these are. The stand-in answers
// MAPI_E_NO_SUPPORT for the methods it lacks, with its pointer out-parameters cleared.

// Types the methods below take by pointer only; the driver builds none of them.
struct MAPIERROR;
using LPMAPIERROR = MAPIERROR*;
struct IMAPIProgress;
using LPMAPIPROGRESS = IMAPIProgress*;
struct ADRENTRY;
using LPADRENTRY = ADRENTRY*;
struct ADRLIST;
using LPADRLIST = ADRLIST*;
struct ADRPARM;
using LPADRPARM = ADRPARM*;
using LPFNDISMISS = void(STDMETHODCALLTYPE*)(ULONG_PTR ulUIParam, LPVOID lpvContext);
using LPFNBUTTON = SCODE(STDMETHODCALLTYPE*)(ULONG_PTR ulUIParam, LPVOID lpvContext,
                                             ULONG cbEntryID, LPENTRYID lpSelection,
                                             ULONG ulFlags);

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, LPVOID* ppvObj) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;  // objects end through Release
};
using LPUNKNOWN = IUnknown*;

struct IMAPIAdviseSink : IUnknown {
  virtual ULONG STDMETHODCALLTYPE OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) = 0;
};
using LPMAPIADVISESINK = IMAPIAdviseSink*;

struct IMAPITable : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                                 LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                           ULONG* lpulConnection) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryColumns(ULONG ulFlags,
                                                 LPSPropTagArray* lpPropTagArray) = 0;
  // *lpulCount: rows of the table after its restriction.
  virtual HRESULT STDMETHODCALLTYPE GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
  // lRowCount rows from bkOrigin (negative: backwards); *lplRowsSought the rows moved, when
  // asked for.
  virtual HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK bkOrigin, LONG lRowCount,
                                            LONG* lplRowsSought) = 0;
  virtual HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator,
                                                  ULONG* lpulDenominator) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin,
                                            ULONG ulFlags) = 0;
  // Replaces the restriction (null clears it); the cursor goes back to the beginning.
  virtual HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK* lpbkPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK bkPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE QuerySortOrder(LPSSortOrderSet* lppSortCriteria) = 0;
  // Up to lRowCount rows from the cursor, which moves past them. *lppRows is allocated with
  // the WAB object's allocator: each row's lpProps apart, then the row set itself.
  virtual HRESULT STDMETHODCALLTYPE QueryRows(LONG lRowCount, ULONG ulFlags,
                                              LPSRowSet* lppRows) = 0;
};
using LPMAPITABLE = IMAPITable*;

struct IMAPIProp : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                                 LPMAPIERROR* lppMAPIError) = 0;
  // MAPI_E_TOO_BIG when the entry would pass the book's limit on an entry; nothing written,
  // the changes kept on the object.
  virtual HRESULT STDMETHODCALLTYPE SaveChanges(ULONG ulFlags) = 0;
  // One value per requested tag, in order (a missing one as PT_ERROR/MAPI_E_NOT_FOUND, the
  // call then answering MAPI_W_ERRORS_RETURNED). lpPropTagArray null: every property.
  virtual HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags,
                                             ULONG* lpcValues, LPSPropValue* lppPropArray) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropList(ULONG ulFlags,
                                                LPSPropTagArray* lppPropTagArray) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenProperty(ULONG ulPropTag, LPCIID lpiid,
                                                 ULONG ulInterfaceOptions, ULONG ulFlags,
                                                 LPUNKNOWN* lppUnk) = 0;
  // A value that is not set is a problem of its property in *lppProblems (when asked for),
  // the call still answering S_OK: MAPI_E_TOO_BIG for one over the book's limits
  // (platform/wab/FORMAT.md), MAPI_E_NO_ACCESS for a computed property, ...
  virtual HRESULT STDMETHODCALLTYPE SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                             LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray lpPropTagArray,
                                                LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyTo(ULONG ciidExclude, LPCIID rgiidExclude,
                                           LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                                           LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                           LPVOID lpDestObj, ULONG ulFlags,
                                           LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                              LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                              LPVOID lpDestObj, ULONG ulFlags,
                                              LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray* lppPropTags,
                                                    LPGUID lpPropSetGuid, ULONG ulFlags,
                                                    ULONG* lpcPropNames,
                                                    LPMAPINAMEID** lpppPropNames) = 0;
  // *lppPropTags: one tag per name, type PT_UNSPECIFIED; PROP_ID_NULL for a name that does not
  // exist without MAPI_CREATE (the call then answering MAPI_W_ERRORS_RETURNED).
  virtual HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG cPropNames,
                                                    LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                                    LPSPropTagArray* lppPropTags) = 0;
};
using LPMAPIPROP = IMAPIProp*;

struct IMAPIContainer : IMAPIProp {
  virtual HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID,
                                              LPCIID lpInterface, ULONG ulFlags,
                                              ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSearchCriteria(LPSRestriction lpRestriction,
                                                      LPENTRYLIST lpContainerList,
                                                      ULONG ulSearchFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG ulFlags,
                                                      LPSRestriction* lppRestriction,
                                                      LPENTRYLIST* lppContainerList,
                                                      ULONG* lpulSearchState) = 0;
};
using LPMAPICONTAINER = IMAPIContainer*;

struct IABContainer : IMAPIContainer {
  virtual HRESULT STDMETHODCALLTYPE CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID,
                                                ULONG ulCreateFlags, LPMAPIPROP* lppMAPIPropEntry) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyEntries(LPENTRYLIST lpEntries, ULONG_PTR ulUIParam,
                                                LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteEntries(LPENTRYLIST lpEntries, ULONG ulFlags) = 0;
};
using LPABCONT = IABContainer*;

// One interface for the book, its lists and its mail users (see the top of this file): the
// platform's list interface has the container's methods in the container's slots, and its
// mail user interface is IMAPIProp's slots alone.
using IDistList = IABContainer;
using LPDISTLIST = IDistList*;
using IMailUser = IABContainer;
using LPMAILUSER = IMailUser*;

struct IAddrBook : IMAPIProp {
  virtual HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID,
                                              LPCIID lpInterface, ULONG ulFlags,
                                              ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1,
                                                    ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                                    ULONG ulFlags, ULONG* lpulResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(ULONG cbEntryID, LPENTRYID lpEntryID,
                                           ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                           ULONG* lpulConnection) = 0;
  // Returns only when no delivery to that sink is under way or can still start.
  virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOneOff(LPSTR lpszName, LPSTR lpszAdrType,
                                                 LPSTR lpszAddress, ULONG ulFlags,
                                                 ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
  virtual HRESULT STDMETHODCALLTYPE NewEntry(ULONG_PTR ulUIParam, ULONG ulFlags,
                                             ULONG cbEIDContainer, LPENTRYID lpEIDContainer,
                                             ULONG cbEIDNewEntryTpl, LPENTRYID lpEIDNewEntryTpl,
                                             ULONG* lpcbEIDNewEntry,
                                             LPENTRYID* lppEIDNewEntry) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResolveName(ULONG_PTR ulUIParam, ULONG ulFlags,
                                                LPSTR lpszNewEntryTitle, LPADRLIST lpAdrList) = 0;
  virtual HRESULT STDMETHODCALLTYPE Address(ULONG_PTR* lpulUIParam, LPADRPARM lpAdrParms,
                                            LPADRLIST* lppAdrList) = 0;
  virtual HRESULT STDMETHODCALLTYPE Details(ULONG_PTR* lpulUIParam, LPFNDISMISS lpfnDismiss,
                                            LPVOID lpvDismissContext, ULONG cbEntryID,
                                            LPENTRYID lpEntryID, LPFNBUTTON lpfButtonCallback,
                                            LPVOID lpvButtonContext, LPSTR lpszButtonText,
                                            ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE RecipOptions(ULONG_PTR ulUIParam, ULONG ulFlags,
                                                 LPADRENTRY lpRecip) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryDefaultRecipOpt(LPSTR lpszAdrType, ULONG ulFlags,
                                                         ULONG* lpcValues,
                                                         LPSPropValue* lppOptions) = 0;
  // The personal address book's identifier, allocated with the WAB object's allocator.
  virtual HRESULT STDMETHODCALLTYPE GetPAB(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
};
using LPADRBOOK = IAddrBook*;

struct IWABObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                                 LPMAPIERROR* lppMAPIError) = 0;
  virtual SCODE STDMETHODCALLTYPE AllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) = 0;
  // A buffer linked to lpObject (a buffer from AllocateBuffer): freed with it.
  virtual SCODE STDMETHODCALLTYPE AllocateMore(ULONG cbSize, LPVOID lpObject,
                                               LPVOID* lppBuffer) = 0;
  virtual SCODE STDMETHODCALLTYPE FreeBuffer(LPVOID lpBuffer) = 0;
};
using LPWABOBJECT = IWABObject*;

// ---- Opening a book ----
struct WAB_PARAM {
  ULONG cbSize;  // sizeof(WAB_PARAM) of this build; WABOpen refuses a smaller one
  HWND hwnd;
  LPSTR szFileName;
  ULONG ulFlags;
  GUID guidPSExt;
};
using LPWAB_PARAM = WAB_PARAM*;

#define WABOPEN_ENTRY_NAME "WABOpen"
using LPWABOPEN = HRESULT(STDAPICALLTYPE*)(LPADRBOOK* lppAdrBook, LPWABOBJECT* lppWABObject,
                                           LPWAB_PARAM lpWP, DWORD Reserved2);
