#include "tests/support/driver/fresh_book.h"

#include <cstring>
#include <set>

#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"

namespace qarn::test {
namespace {

// The address-book library keeps process-wide state while it is loaded; these tests check the
// driver, so the library (and the proxy) stay mapped for the whole test process instead of
// being unloaded with each driver object.
void Pin(const char* path) {
  static std::set<std::string> pinned;
  if (pinned.insert(path).second) KeepLibraryMapped(path);
}

}  // namespace

void PinLibraries() {
  Pin(QARN_WAB_PATH);
  Pin(QARN_PROXY_PATH);
}

bool SameId(const _PB_ENTRY_ID& a, const _PB_ENTRY_ID& b) {
  return std::memcmp(&a, &b, sizeof(_PB_ENTRY_ID)) == 0;
}

FreshBook::FreshBook(const FreshBookOptions& options) : through_proxy_(options.through_proxy) {
  // The proxy only where the book goes through it: a test that asks whether the driver
  // loaded it must not find it loaded by the fixture.
  Pin(QARN_WAB_PATH);
  if (through_proxy_) Pin(QARN_PROXY_PATH);
  RegistrySettings settings = DefaultSettings(options.mail_client_version);
  if (through_proxy_) settings.wab_dll_path = QARN_PROXY_PATH;
  host_ = std::make_unique<TestHost>(settings);
  driver_ = MakeStaticDriver();
  path_ = host_->Book(options.name);
  std::string path = path_;
  opened_ = driver_->OpenBook(nullptr, path.data()) == PB_OK;
  proxy_ = std::make_unique<WabProxy>(QARN_PROXY_PATH);
}

FreshBook::~FreshBook() {
  Close();
  proxy_.reset();
  host_.reset();
}

void FreshBook::Close() {
  if (proxy_ && proxy_->ok()) proxy_->ClearFailures();
  if (driver_) driver_->CloseBook();
  driver_.reset();
}

IAddrBook* FreshBook::ab() const { return DriverTestPeer::addr_book(*driver_); }
IWABObject* FreshBook::wab() const { return DriverTestPeer::wab_object(*driver_); }
_MAPTABLE& FreshBook::mapping() const { return *DriverTestPeer::mapping(*driver_); }

}  // namespace qarn::test
