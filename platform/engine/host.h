#pragma once
// What a host application uses of the engine besides the driver contract: receiving change
// notices, and loading a driver library and constructing its object.

#include <memory>
#include <string>
#include <vector>

#include "src/host/engine.h"

namespace qarn {

struct NotificationQueue;

// A host application's message queue. While the object lives, every NotifyAllApplications of
// the process posts its code here; codes are taken in the order they were posted. Construct
// and destroy it on the application's thread; WaitCode and TakeAll may run on any one thread.
class QARNENGINE_API HostApplication {
 public:
  HostApplication();   // registers the queue
  ~HostApplication();  // unregisters it; codes still queued are dropped
  HostApplication(const HostApplication&) = delete;
  HostApplication& operator=(const HostApplication&) = delete;

  // True and the oldest code in *code, or false when none arrived within timeout_ms
  // (*code unchanged). A negative timeout waits until a code comes.
  bool WaitCode(int* code, int timeout_ms);
  // Every code queued now, oldest first; does not wait.
  std::vector<int> TakeAll();

 private:
  std::shared_ptr<NotificationQueue> queue_;
};

// A driver library loaded with LoadLibraryA and the one object its factory
// (QARN_DRIVER_FACTORY_NAME) made. Destruction deletes the object through its virtual
// destructor, then frees the library.
class QARNENGINE_API PbDriver {
 public:
  // Loads `library` (a path, or a Windows name such as "qarnoe.dll"). On failure ok() is false,
  // error() says why, and no library stays loaded.
  explicit PbDriver(const std::string& library);
  ~PbDriver();
  PbDriver(const PbDriver&) = delete;
  PbDriver& operator=(const PbDriver&) = delete;

  bool ok() const { return object_ != nullptr; }
  const std::string& error() const { return error_; }
  CBasePbFile* get() const { return object_; }
  CBasePbFile* operator->() const { return object_; }
  HMODULE module() const { return module_; }
  // An extern "C" export of the driver library (its version record, ...), or null.
  void* Symbol(const char* name) const;

 private:
  HMODULE module_ = nullptr;
  CBasePbFile* object_ = nullptr;
  std::string error_;
};

}  // namespace qarn
