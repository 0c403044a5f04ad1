#include "velmor/repo/pre_push.hpp"

#include <gtest/gtest.h>

namespace velmor::repo::pre_push {
namespace {

TEST(PrePush, NamesARemoteRefOnlyAsTheThirdOfFourWords) {
  struct Case {
    const char* pushed;
    bool named;
  };
  const Case cases[] = {
      {"refs/notes/velmor 1111 refs/notes/velmor 0000\n", true},
      {"refs/heads/main 1111 refs/heads/main 0000\nrefs/notes/velmor 2222 refs/notes/velmor 0000",
       true},
      {"refs/heads/main 1111 refs/heads/main 0000\n", false},
      {"refs/notes/velmor 1111 refs/notes/velmor\n", false},
      {"refs/notes/velmor 1111 refs/notes/velmorx 0000\n", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names_remote_ref(c.pushed, "refs/notes/velmor"), c.named) << c.pushed;
}

}  // namespace
}  // namespace velmor::repo::pre_push
