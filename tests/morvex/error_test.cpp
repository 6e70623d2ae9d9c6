/*
 * Pins the exact message a failed bounds check throws, and that the allocation counter registers a
 * plain new.
 */
#include "morvex/error/error.h"

#include <gtest/gtest.h>

#include "support/alloc_counter.h"

namespace {

TEST(InternalError, CarriesTheMessageOfTheFailedCheck) {
  try {
    morvex::check_index(5, 5);
    FAIL() << "no stop";
  } catch (const morvex::InternalError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 5 but the index is 5");
  }
  // The index comes first and must stay below the length: 4 passes where 5 threw.
  EXPECT_NO_THROW(morvex::check_index(4, 5));
  EXPECT_THROW(morvex::check(false, "Wrong input length for STFT"), morvex::InternalError);
}

TEST(AllocationCounter, SeesGlobalNew) {
  test_support::AllocationScope scope;
  // Through a volatile pointer so the compiler cannot elide the pair.
  int* volatile p = new int(3);
  delete p;
  // The delete neither adds to the count nor lowers it.
  EXPECT_EQ(scope.count(), 1u);
}

}  // namespace
