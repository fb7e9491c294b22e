// The catalogue when memory runs out while it is being built. This program replaces the global
// allocation functions, so that a chosen allocation fails and every allocation made meanwhile
// is accounted for; it is a program of its own for that reason.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "src/host/afx.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"

namespace {

// While armed: the fail_at-th allocation throws, and the blocks handed out are remembered until
// they are freed. Single-threaded: only the test's own thread allocates while armed.
struct Allocations {
  bool armed = false;
  long fail_at = 0;
  long made = 0;
  bool failed = false;
  static constexpr size_t kSlots = 8192;
  void* live[kSlots] = {};
  size_t live_count = 0;
  bool overflow = false;
};
Allocations g_allocations;

void* Allocate(size_t size) {
  Allocations& a = g_allocations;
  if (a.armed && ++a.made == a.fail_at) {
    a.failed = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (a.armed) {
    if (a.live_count < Allocations::kSlots) {
      a.live[a.live_count++] = p;
    } else {
      a.overflow = true;
    }
  }
  return p;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  Allocations& a = g_allocations;
  for (size_t i = 0; i < a.live_count; ++i) {
    if (a.live[i] == p) {
      a.live[i] = a.live[--a.live_count];
      break;
    }
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

namespace {

using Peer = DriverTestPeer;

class CatalogueAllocationTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    AFX_MODULE_STATE* state = AfxGetModuleState();
    InitQarnRes();
    state->m_hCurrentResourceHandle = GetModuleHandleA("qarnres.dll");
    ASSERT_NE(state->m_hCurrentResourceHandle, nullptr);
    host_ = std::make_unique<qarn::test::TestHost>(qarn::test::DefaultSettings(GetParam()));
    driver_ = qarn::test::MakeStaticDriver();
  }

  std::unique_ptr<qarn::test::TestHost> host_;
  std::unique_ptr<COutlkExprPbFile> driver_;
};

// An allocation that failed after the new catalogue existed, while its rows or labels were
// being made, lost the whole catalogue: it was held by a plain pointer until the end.
TEST_P(CatalogueAllocationTest, AFailedAllocationWhileBuildingLosesNothing) {
  // Every allocation of a build, in turn, is the one that fails, until a build needs no more.
  for (long fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    Peer::FreeCatalogue(*driver_);
    Allocations& a = g_allocations;
    a = Allocations{};
    a.fail_at = fail_at;
    a.armed = true;
    bool threw = false;
    try {
      Peer::BuildCatalogue(*driver_);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    a.armed = false;
    ASSERT_FALSE(a.overflow);
    if (!a.failed) {
      ASSERT_FALSE(threw);
      ASSERT_NE(Peer::catalogue(*driver_), nullptr);
      EXPECT_GT(fail_at, 2) << "the catalogue and its rows are two allocations at least";
      break;
    }
    // The loader of a label may take the failure in its stride; the build then goes on.
    if (!threw) {
      ASSERT_NE(Peer::catalogue(*driver_), nullptr);
      continue;
    }
    EXPECT_EQ(Peer::catalogue(*driver_), nullptr) << "no half-built catalogue handed over";
    EXPECT_EQ(a.live_count, 0u) << "blocks of the failed build left allocated";
  }
  // The object goes on with a whole catalogue.
  _FIELDLIST* fields = nullptr;
  ASSERT_EQ(driver_->GetAvailableFields(&fields), PB_OK);
  EXPECT_EQ(fields->ulCount, 57u);
}

INSTANTIATE_TEST_SUITE_P(Flags, CatalogueAllocationTest, ::testing::Values(4u, 5u),
                         [](const auto& info) { return "oe" + std::to_string(info.param); });

}  // namespace
