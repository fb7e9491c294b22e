#pragma once
// The few MFC services the driver uses, implemented by platform/win32: the extension-module
// state with its current resource handle, string loading through that handle, and file find
// and remove (remove throws on failure, as CFile::Remove does).

#include <string>

#include "win32.h"

struct AFX_MODULE_STATE {
  HINSTANCE m_hCurrentInstanceHandle;
  HINSTANCE m_hCurrentResourceHandle;  // where string loading looks; null until someone sets it
};

struct AFX_EXTENSION_MODULE {
  BOOL bInitialized;
  HMODULE hModule;
  HMODULE hResource;
};

// One per process.
QARNWIN32_API AFX_MODULE_STATE* AfxGetModuleState();
// FALSE when hInst is null; otherwise records the module and answers TRUE.
QARNWIN32_API BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE hInst);
QARNWIN32_API void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL bAll = FALSE);
// The current resource handle of the module state.
QARNWIN32_API HINSTANCE AfxGetResourceHandle();

// Adds an extension module to the process's chain of resource modules; removed again by
// AfxTermExtensionModule of the same module.
class QARNWIN32_API CDynLinkLibrary {
 public:
  explicit CDynLinkLibrary(AFX_EXTENSION_MODULE& state);
  virtual ~CDynLinkLibrary();
  CDynLinkLibrary(const CDynLinkLibrary&) = delete;
  CDynLinkLibrary& operator=(const CDynLinkLibrary&) = delete;
  HMODULE m_hModule;
};

// CString::LoadString: the text of string nID from the current resource handle, then the
// chain of extension modules. False and an empty text when none has it.
QARNWIN32_API bool AfxLoadString(UINT nID, std::string& text);

class QARNWIN32_API CException {
 public:
  virtual ~CException();
  virtual void Delete();
};

class QARNWIN32_API CFileException : public CException {
 public:
  CFileException(LONG os_error, std::string file_name);
  LONG m_lOsError;  // a Windows error code (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ...)
  std::string m_strFileName;
};

// CFileFind::FindFile: true when a file or directory of that name exists.
QARNWIN32_API bool AfxFindFile(LPCSTR lpszFileName);
// Our own: removes the file; ERROR_SUCCESS, or the Windows error that CFile::Remove reports.
// Refuses, with ERROR_SHARING_VIOLATION, a book that an address-book library of any process
// holds open (DESIGN.md, the open-book lock), as the original refuses to delete an open file.
QARNWIN32_API LONG QarnRemoveFile(LPCSTR lpszFileName);
// CFile::Remove: removes the file, or throws CFileException* (delete it with Delete()). Thrown
// here, in the caller's own module, so that no exception crosses a library boundary.
inline void AfxRemoveFile(LPCSTR lpszFileName) {
  const LONG error = QarnRemoveFile(lpszFileName);
  if (error != ERROR_SUCCESS) {
    throw new CFileException(error, lpszFileName != nullptr ? lpszFileName : "");
  }
}
