/*
 * Tests how a commit message becomes a subject summary and a task type. The first test maps
 * prefixes to task types, including scopes, breaking-change marks and fixup!/squash! markers. The
 * second runs subject_of under several MessageRules that vary cleanup mode, comment character and
 * encoding, and checks both fields. The last shows that a large body does not disturb the subject.
 */
#include "velmor/services/attestation/attestation_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace message = velmor::services::attestation_message;
using message::Cleanup;
using message::MessageRules;

TEST(AttestationMessage, TaskTypeFromThePrefix) {
  // Prefix matching ignores case ("Fix:" gives bug-fix), perf counts as refactor and build as
  // chore; a missing colon, an unclosed scope or an empty type gives "chore".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"feat: add the form", "feature"},
      {"feat(ui)!: drop the old form", "feature"},
      {"Fix: a crash", "bug-fix"},
      {"docs: fix a typo", "docs"},
      {"refactor: split the parser", "refactor"},
      {"perf(start): load less", "refactor"},
      {"test: cover the parser", "test"},
      {"build: bump the compiler", "chore"},
      {"fixup! fix: a crash", "bug-fix"},
      {"squash! fixup! docs: more", "docs"},
      {"Tidy up", "chore"},
      {"feat add the form", "chore"},
      {"feat(ui: unclosed", "chore"},
      {": nothing", "chore"},
  };
  for (const auto& [subject, type] : cases)
    EXPECT_EQ(message::task_type_of(subject), type) << subject;
}

TEST(AttestationMessage, SubjectAsGitKeepsTheMessage) {
  struct Case {
    std::string name;
    std::string text;
    MessageRules rules;
    std::string summary;
    std::string task_type;
  };
  // strip differs from the default rules only in cleanup_guessed being false; under guessed, a
  // message made only of comment-like lines keeps "#12 fix" as its subject, while strip empties "#
  // nothing".
  MessageRules strip;
  strip.cleanup_guessed = false;
  MessageRules guessed;
  MessageRules verbatim;
  verbatim.cleanup = Cleanup::verbatim;
  MessageRules whitespace;
  whitespace.cleanup = Cleanup::whitespace;
  MessageRules semicolon = strip;
  semicolon.comment = ";";
  MessageRules latin1 = strip;
  latin1.encoding = "ISO-8859-1";
  // Everything from the scissors line on is dropped, so a message that starts with it has an empty
  // summary and type.
  const std::string scissors = "# ------------------------ >8 ------------------------\n";
  // A Velmor-Type trailer in the body overrides the prefix's type, but a lone trailer line is the
  // subject itself. Latin-1 \xe9 comes back as UTF-8 \xc3\xa9, and an invalid byte becomes
  // \xef\xbf\xbd.
  const std::vector<Case> cases = {
      {"first line", "docs: fix a typo\n\nMore.\n", strip, "docs: fix a typo", "docs"},
      {"comments first", "# Please enter\n\n  feat: x  \n", strip, "feat: x", "feature"},
      {"comment kept by whitespace", "#12 fix\n", whitespace, "#12 fix", "chore"},
      {"only comments, guessed", "#12 fix\n", guessed, "#12 fix", "chore"},
      {"only comments, editor", "# nothing\n", strip, "", ""},
      {"blank", " \n\n", strip, "", ""},
      {"verbatim keeps comments", "# kept\nrest\n", verbatim, "# kept", "chore"},
      {"other comment char", "; note\ntest: y\n", semicolon, "test: y", "test"},
      {"scissors", scissors + "diff --git a b\n", strip, "", ""},
      {"trailer", "fix: a\n\nBody.\n\nSigned-off-by: A <a@b>\nVelmor-Type: docs\n", strip, "fix: a",
       "docs"},
      {"trailer in the subject only", "Velmor-Type: docs\n", strip, "Velmor-Type: docs", "chore"},
      {"encoding", "docs: caf\xe9\n", latin1, "docs: caf\xc3\xa9", "docs"},
      {"bad UTF-8", "docs: \xff\n", strip, "docs: \xef\xbf\xbd", "docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const message::Subject subject = message::subject_of(c.text, c.rules);
    EXPECT_EQ(subject.summary, c.summary);
    EXPECT_EQ(subject.task_type, c.task_type);
  }
}

TEST(AttestationMessage, ALargeMessage) {
  const std::string body(100 * 1024, 'x');
  const message::Subject subject =
      message::subject_of("feat: big\n\n" + body + "\n", MessageRules{});
  EXPECT_EQ(subject.summary, "feat: big");
  EXPECT_EQ(subject.task_type, "feature");
}

}  // namespace
