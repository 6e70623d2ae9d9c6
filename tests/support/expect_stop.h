#pragma once

#include <gtest/gtest.h>

#include <string>

#include "morvex/error/error.h"

// Expects `statement` to stop the call with exactly `message`.
#define EXPECT_STOP(statement, message)                                 \
  do {                                                                  \
    try {                                                               \
      statement;                                                        \
      ADD_FAILURE() << "expected a stop with: " << (message);           \
    } catch (const morvex::InternalError& stop_error) {                 \
      EXPECT_EQ(std::string(stop_error.what()), std::string(message));  \
    }                                                                   \
  } while (0)
