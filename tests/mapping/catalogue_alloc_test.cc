// The catalogue when memory runs out while it is being built: a program of its own, with the
// allocation functions replaced (tests/support/alloc).
#include <gtest/gtest.h>

#include <cstdio>
#include <new>

#include "src/host/afx.h"
#include "tests/support/alloc/failing_new.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"

namespace {

using Peer = DriverTestPeer;
using qarn::test::AllocationFailed;
using qarn::test::ArmAllocationFailure;
using qarn::test::DisarmAllocationFailure;
using qarn::test::LiveArmedAllocations;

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
    ArmAllocationFailure(fail_at);
    bool threw = false;
    try {
      Peer::BuildCatalogue(*driver_);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    DisarmAllocationFailure();
    if (!AllocationFailed()) {
      ASSERT_FALSE(threw);
      ASSERT_NE(Peer::catalogue(*driver_), nullptr);
      EXPECT_GT(fail_at, 2) << "the catalogue and its rows are two allocations at least";
      std::printf("catalogue allocation: each of %ld allocations of a build failed in turn\n",
                  fail_at - 1);
      break;
    }
    // The loader of a label may take the failure in its stride; the build then goes on.
    if (!threw) {
      ASSERT_NE(Peer::catalogue(*driver_), nullptr);
      continue;
    }
    EXPECT_EQ(Peer::catalogue(*driver_), nullptr) << "no half-built catalogue handed over";
    EXPECT_EQ(LiveArmedAllocations(), 0u) << "blocks of the failed build left allocated";
  }
  // The object goes on with a whole catalogue.
  _FIELDLIST* fields = nullptr;
  ASSERT_EQ(driver_->GetAvailableFields(&fields), PB_OK);
  EXPECT_EQ(fields->ulCount, 57u);
}

INSTANTIATE_TEST_SUITE_P(Flags, CatalogueAllocationTest, ::testing::Values(4u, 5u),
                         [](const auto& info) { return "oe" + std::to_string(info.param); });

}  // namespace
