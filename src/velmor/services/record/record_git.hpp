#pragma once
// git for a step of the record room that is bounded in time as a whole (a push from git's hook,
// a fetch and its merge, a carry): each run gets what is left of the step's time.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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
  // its time counts from the whole step's start: the other step took the rest); a `left` past
  // the bound lets git go on past it, cut only then (a step run by hand).
  TimedGit(std::filesystem::path root, std::chrono::milliseconds bound,
           std::chrono::milliseconds left);

  const std::filesystem::path& root() const { return root_; }
  std::chrono::milliseconds left() const;
  std::chrono::milliseconds bound() const { return bound_; }
  // What is left of the bound itself, however long git may go on past it.
  std::chrono::milliseconds left_of_bound() const;
  // The bound has passed (or the time git had).
  bool past_bound() const;
  // git goes on past the bound.
  bool goes_on_past_bound() const { return end_ - start_ > bound_; }
  // "5 s": the step's whole time, for the line that says it ran out.
  std::string bound_text() const { return time_text(bound_); }
  // The time after which git is cut, for the line of a step cut short: the bound, or the time
  // of a step that goes on past it.
  std::string cut_text() const;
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

// Tells `say` once when `after` has passed while it stands, from a thread of its own: a step that
// goes on past its bound says so while it runs.
class PastBound {
 public:
  PastBound(std::chrono::milliseconds after, std::function<void()> say);
  ~PastBound();
  PastBound(const PastBound&) = delete;
  PastBound& operator=(const PastBound&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool over_ = false;
  std::thread thread_;  // last: starts once the members above are set
};

}  // namespace velmor::services::record_git
