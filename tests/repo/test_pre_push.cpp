/*
 * Checks how the lines a pre-push hook reads (local ref, local id, remote ref, remote id) are
 * read: names_remote_ref looks for the given ref as a line's third word, and local_commits gathers
 * the local ids of lines that send commits.
 */
#include "velmor/repo/pre_push.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::repo::pre_push {
namespace {

// The third word must equal the ref whole: a longer name that begins like it, or a line one word
// short, names nothing.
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

TEST(PrePush, TheCommitsAPushSendsAreItsLinesLocalIdsAndNoDeletion) {
  const std::string a(40, 'a');
  const std::string b(64, 'b');
  const std::string zero(40, '0');
  struct Case {
    std::string pushed;
    std::vector<std::string> commits;
  };
  // Ids of 40 and 64 characters both count, in line order; a deletion's all-zero local id and the
  // word HEAD are dropped.
  const Case cases[] = {
      {"refs/heads/main " + a + " refs/heads/main " + zero + "\n", {a}},
      {"refs/heads/x " + a + " refs/heads/x " + zero + "\nrefs/heads/y " + b + " refs/heads/y " + a,
       {a, b}},
      // A deletion, a line of three words, an id that is no id.
      {"(delete) " + zero + " refs/heads/gone " + a + "\n", {}},
      {"refs/heads/main " + a + " refs/heads/main\n", {}},
      {"refs/heads/main HEAD refs/heads/main " + zero + "\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(local_commits(c.pushed), c.commits) << c.pushed;
}

}  // namespace
}  // namespace velmor::repo::pre_push
