/*
 * These tests check how in_context and in_context_any place a Failure thrown inside a step. A
 * placed failure's message() starts with the step's context and a colon, while what() keeps the
 * bare text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "velmor/base/failure.hpp"

namespace velmor::base {
namespace {

class StoreFailure : public Failure {
 public:
  using Failure::Failure;
};
class OtherFailure : public Failure {
 public:
  using Failure::Failure;
};

// A typed step places only failures of its own kind. An OtherFailure passes through unplaced, and
// its message stays the bare text.
TEST(Failure, AStepPlacesOnlyItsOwnKindAndKeepsTheType) {
  try {
    in_context<StoreFailure>("Failed to save memory", [] { throw StoreFailure("disk full"); });
    FAIL() << "nothing thrown";
  } catch (const StoreFailure& failure) {
    EXPECT_TRUE(failure.placed());
    EXPECT_EQ(failure.message(), "Failed to save memory: disk full");
    EXPECT_STREQ(failure.what(), "disk full");
  }
  try {
    in_context<StoreFailure>("Failed to save memory", [] { throw OtherFailure("refused"); });
    FAIL() << "nothing thrown";
  } catch (const Failure& failure) {
    EXPECT_FALSE(failure.placed());
    EXPECT_EQ(failure.message(), "refused");
  }
}

// The innermost step words the message, and an outer step adds nothing once a failure is placed.
// An empty inner context still marks the failure placed, so the outer "Failed to save memory"
// never appears.
TEST(Failure, TheInnermostStepWordsItAndAnEmptyContextLeavesTheText) {
  const auto placed_message = [](const char* inner, const char* outer) {
    try {
      in_context(outer, [&] { in_context(inner, [] { throw Failure("no answer"); }); });
    } catch (const Failure& failure) {
      EXPECT_TRUE(failure.placed());
      return failure.message();
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(placed_message("Failed to fetch findings", "Failed"),
            "Failed to fetch findings: no answer");
  EXPECT_EQ(placed_message("", "Failed to save memory"), "no answer");
}

// A std::runtime_error is turned into a placed Failure, with its what() text after the context.
TEST(Failure, AnyFailureOfAStepCanBePlacedWithItsText) {
  try {
    in_context_any("Could not save the API key", [] { throw std::runtime_error("read-only"); });
    FAIL() << "nothing thrown";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.placed());
    EXPECT_EQ(failure.message(), "Could not save the API key: read-only");
  }
}

TEST(Failure, AStepThatSucceedsHandsBackItsValue) {
  // The step's return value passes through in_context unchanged.
  EXPECT_EQ(in_context("Failed", [] { return 7; }), 7);
}

}  // namespace
}  // namespace velmor::base
