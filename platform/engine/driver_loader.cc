// Loading a driver library the way the engine does: LoadLibraryA, the factory, the object.
#include "host.h"

namespace qarn {

PbDriver::PbDriver(const std::string& library) {
  module_ = LoadLibraryA(library.c_str());
  if (module_ == nullptr) {
    // The loader's text names the library already ("<path>: cannot open shared object ...").
    const std::string detail = QarnLoaderErrorText();
    error_ = "cannot load the driver library: " +
             (detail.empty() ? library + ": error " + std::to_string(GetLastError()) : detail);
    return;
  }
  auto factory = ProcAddress<QARN_DRIVER_FACTORY>(module_, QARN_DRIVER_FACTORY_NAME);
  if (factory == nullptr) {
    error_ = library + " is not a driver library: it exports no " QARN_DRIVER_FACTORY_NAME;
  } else if ((object_ = factory()) == nullptr) {
    error_ = "the driver of " + library + " could not make its object";
  }
  if (object_ == nullptr) {
    FreeLibrary(module_);
    module_ = nullptr;
  }
}

PbDriver::~PbDriver() {
  // The object's code lives in the library: delete it before the library goes.
  delete object_;
  object_ = nullptr;
  if (module_ != nullptr) FreeLibrary(module_);
}

void* PbDriver::Symbol(const char* name) const {
  if (module_ == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(module_, name));
}

}  // namespace qarn
