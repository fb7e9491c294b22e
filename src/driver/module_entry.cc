// The module entry: the driver is an extension module of the host application, and when the
// application has set no resource handle the host's resource library becomes it, so that
// string loading finds the catalogue labels and the root folder name.
#include "../host/afx.h"
#include "../host/engine.h"

namespace {

AFX_EXTENSION_MODULE extension_module = {};
// The resource handle this module set, cleared again at detach so that no handle of a module
// that may be unloaded with us stays behind.
HINSTANCE resource_handle_set = nullptr;

BOOL ProcessAttach(HINSTANCE hInstance) {
  if (!AfxInitExtensionModule(extension_module, hInstance)) return FALSE;
  try {
    new CDynLinkLibrary(extension_module);  // the chain owns it; AfxTermExtensionModule ends it
  } catch (...) {
    AfxTermExtensionModule(extension_module, FALSE);
    return FALSE;
  }
  AFX_MODULE_STATE* state = AfxGetModuleState();
  if (state->m_hCurrentResourceHandle == nullptr) {
    InitQarnRes();
    state->m_hCurrentResourceHandle = GetModuleHandleA("qarnres.dll");
    resource_handle_set = state->m_hCurrentResourceHandle;
  }
  return TRUE;
}

void ProcessDetach() {
  AfxTermExtensionModule(extension_module, FALSE);
  AFX_MODULE_STATE* state = AfxGetModuleState();
  if (resource_handle_set != nullptr && state->m_hCurrentResourceHandle == resource_handle_set) {
    state->m_hCurrentResourceHandle = nullptr;
  }
  resource_handle_set = nullptr;
}

}  // namespace

extern "C" QARN_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  switch (dwReason) {
    case DLL_PROCESS_ATTACH:
      return ProcessAttach(hInstance);
    case DLL_PROCESS_DETACH:
      ProcessDetach();
      return TRUE;
    default:  // thread attach and detach
      return TRUE;
  }
}
