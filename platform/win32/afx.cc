// The extension-module state: one per process, with the current resource handle and the
// chain of extension modules that string loading searches.
#include <algorithm>
#include <mutex>
#include <vector>

#include "modules.h"
#include "src/host/afx.h"

namespace {

// Keeps the string-search chain of extension modules. AfxInitExtensionModule has to fill a state
// before a CDynLinkLibrary is built from it, because the constructor copies hModule and joins the
// chain. AfxLoadString tries the current resource handle first, then the chain in order of
// construction, and the first hit wins.
AFX_MODULE_STATE module_state{};

std::mutex& ChainMutex() {
  static std::mutex m;
  return m;
}
std::vector<CDynLinkLibrary*>& Chain() {
  static std::vector<CDynLinkLibrary*> chain;
  return chain;
}

}  // namespace

AFX_MODULE_STATE* AfxGetModuleState() { return &module_state; }

HINSTANCE AfxGetResourceHandle() { return module_state.m_hCurrentResourceHandle; }

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE hInst) {
  if (hInst == nullptr) return FALSE;
  if (state.bInitialized) return TRUE;
  state.hModule = hInst;
  state.hResource = hInst;
  state.bInitialized = TRUE;
  return TRUE;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL bAll) {
  std::vector<CDynLinkLibrary*> ending;
  {
    std::lock_guard<std::mutex> lock(ChainMutex());
    for (CDynLinkLibrary* link : Chain()) {
      if (bAll || link->m_hModule == state.hModule) ending.push_back(link);
    }
  }
  // The delete runs after the lock is released: the destructor takes the same non-recursive mutex,
  // so deleting inside the loop above would deadlock. The links must therefore come from new.
  for (CDynLinkLibrary* link : ending) delete link;  // each unlinks itself
  state.bInitialized = FALSE;
  state.hModule = nullptr;
  state.hResource = nullptr;
}

CDynLinkLibrary::CDynLinkLibrary(AFX_EXTENSION_MODULE& state) : m_hModule(state.hModule) {
  std::lock_guard<std::mutex> lock(ChainMutex());
  Chain().push_back(this);
}

CDynLinkLibrary::~CDynLinkLibrary() {
  std::lock_guard<std::mutex> lock(ChainMutex());
  auto& chain = Chain();
  chain.erase(std::remove(chain.begin(), chain.end(), this), chain.end());
}

bool AfxLoadString(UINT nID, std::string& text) {
  text.clear();
  std::vector<HMODULE> search;
  if (module_state.m_hCurrentResourceHandle != nullptr) {
    search.push_back(module_state.m_hCurrentResourceHandle);
  }
  {
    // Only the handles are copied under the lock. FindStringResource takes the loader mutex, and
    // LoadLibraryA holds that one while a module entry may construct a CDynLinkLibrary, so
    // searching with the chain locked could deadlock.
    std::lock_guard<std::mutex> lock(ChainMutex());
    for (CDynLinkLibrary* link : Chain()) search.push_back(link->m_hModule);
  }
  for (HMODULE module : search) {
    if (const char* found = qarn::win32::FindStringResource(module, nID)) {
      text = found;
      return true;
    }
  }
  return false;
}

CException::~CException() = default;
void CException::Delete() { delete this; }

CFileException::CFileException(LONG os_error, std::string file_name)
    : m_lOsError(os_error), m_strFileName(std::move(file_name)) {}
