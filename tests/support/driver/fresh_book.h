#pragma once
// A driver on a fresh book: a book in a temporary folder of its own, a registry that names the
// address-book library (or the recording proxy in front of it), and a linked driver object that
// has opened the book. Every driver test fixture starts from it and adds its own ways of
// filling and reading the book. It reports a failure as a value, never through a test
// framework, so that the fuzz targets start from it too.

#include <cstdint>
#include <memory>
#include <string>

#include "src/driver/outlk_expr_pb_file.h"
#include "tests/support/host/test_host.h"
#include "tests/support/proxy/wab_proxy.h"

namespace qarn::test {

struct FreshBookOptions {
  uint32_t mail_client_version = 5;  // 5 and up: the OE5 flag set
  bool through_proxy = false;        // the registry names the recording proxy
  std::string name = "book.wab";     // the book's file name in the temporary folder
};

class FreshBook {
 public:
  // Pins the libraries the book is opened through, writes the registry, makes the driver and
  // opens the book; opened() says whether OpenBook answered PB_OK.
  explicit FreshBook(const FreshBookOptions& options = {});
  // Close(), then the proxy's handle and the temporary folder go.
  ~FreshBook();
  FreshBook(const FreshBook&) = delete;
  FreshBook& operator=(const FreshBook&) = delete;

  bool opened() const { return opened_; }
  bool through_proxy() const { return through_proxy_; }
  COutlkExprPbFile& driver() const { return *driver_; }
  IAddrBook* ab() const;
  IWABObject* wab() const;
  _MAPTABLE& mapping() const;
  // The proxy's control; ok() is false while no proxy is loaded in the process.
  WabProxy& proxy() const { return *proxy_; }
  const std::string& path() const { return path_; }
  TestHost& host() const { return *host_; }

  // Clears the proxy's failure rules, closes the book and deletes the driver object. Once
  // closed, driver() is not to be used.
  void Close();

 private:
  bool through_proxy_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<COutlkExprPbFile> driver_;
  std::unique_ptr<WabProxy> proxy_;
  std::string path_;
  bool opened_ = false;
};

// Keeps the address-book library and the proxy mapped for the whole process: the driver
// unloads them with each driver object, and their process-wide state would go with them.
void PinLibraries();

// Identity of two host identifiers: the whole 260 bytes, count and zero fill included.
bool SameId(const _PB_ENTRY_ID& a, const _PB_ENTRY_ID& b);

}  // namespace qarn::test
