#pragma once

namespace test_support {

// For code linked with the failing_allocation library (which wraps malloc and
// calloc): while set, every allocation fails as on a box short of memory.
// Keep the stretch short: the test framework's own allocations fail too.
void set_allocations_failing(bool failing);

}  // namespace test_support
