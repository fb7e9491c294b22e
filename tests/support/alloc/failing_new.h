#pragma once
// Control of the replaced allocation functions (failing_new.cc). While armed, the n-th
// allocation through operator new (counted from Arm) throws std::bad_alloc, and every block
// handed out meanwhile is remembered until it is freed. For one thread: only the test's own
// thread may allocate while armed.

#include <cstddef>

namespace qarn::test {

// Arms the count: the `fail_at`-th allocation from now on fails (0: none fails).
void ArmAllocationFailure(long fail_at);
// Ends the count; the blocks remembered stay remembered until Arm.
void DisarmAllocationFailure();
// Whether the armed allocation was reached (and failed).
bool AllocationFailed();
// Blocks allocated while armed and not freed since.
size_t LiveArmedAllocations();

}  // namespace qarn::test
