#pragma once
// git for a step of the record room that is bounded in time as a whole (a push from git's hook,
// a fetch and its merge, a carry): each run gets what is left of the step's time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmor/repo/git.hpp"

namespace velmor::services::record_git {

// The step's time ran out: what was done stays, the rest waits for the next one.
class OutOfTime : public std::runtime_error {
 public:
  OutOfTime() : std::runtime_error("out of time") {}
};

// git could not answer a question the step cannot go on without.
class GitFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TimedGit {
 public:
  TimedGit(std::filesystem::path root, std::chrono::milliseconds bound);
  // The part `left` of a bound `bound` that another step shares (its line names the whole, and
  // its time counts from the whole step's start: the other step took the rest).
  TimedGit(std::filesystem::path root, std::chrono::milliseconds bound,
           std::chrono::milliseconds left);

  const std::filesystem::path& root() const { return root_; }
  std::chrono::milliseconds left() const;
  std::chrono::milliseconds bound() const { return bound_; }
  // "5 s": the step's whole time, for the line that says it ran out.
  std::string bound_text() const { return time_text(bound_); }
  // How long the whole step has run, for the line of a step that finished past its bound: to
  // the tenth of a second below 10 s.
  std::string elapsed_text() const;
  static std::string time_text(std::chrono::milliseconds time);

  // `request` run within what is left (in the repository where it names no folder), git's own
  // words kept; never throws: a run the time cut short (or that had none left) comes back timed
  // out.
  repo::GitResult within(repo::GitRequest request) const;
  // `git <args>` within what is left; OutOfTime where the time ran out.
  repo::GitResult run(std::vector<std::string> args,
                      std::optional<std::string> input = std::nullopt) const;
  // The output of a question that must be answered: OutOfTime where the time ran out, GitFailed
  // where git failed.
  std::string ask(std::vector<std::string> args,
                  std::optional<std::string> input = std::nullopt) const;

 private:
  std::filesystem::path root_;
  std::chrono::milliseconds bound_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end_;
};

}  // namespace velmor::services::record_git
