#pragma once

#include <cstddef>

namespace test_support {

// Number of calls to the global operator new (all forms) since the process started.
std::size_t allocation_count();

// Counts allocations made between construction and `count()`.
class AllocationScope {
 public:
  AllocationScope() : start_(allocation_count()) {}
  std::size_t count() const { return allocation_count() - start_; }

 private:
  std::size_t start_;
};

}  // namespace test_support
