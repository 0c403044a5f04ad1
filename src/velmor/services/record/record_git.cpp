/*
 * Runs git for a step whose time is bounded as a whole. TimedGit fixes the step's end when it is
 * made, hands each git run what is left of that time, and turns a run the time cut short into
 * OutOfTime and a failed question into GitFailed. The second constructor places start and end so
 * that a step sharing another's bound counts from the whole step's start. PastBound, held while
 * such a step runs, says once from its own thread that the bound has passed, and its destructor
 * stops and joins that thread.
 */
#include "velmor/services/record/record_git.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "velmor/base/text.hpp"

namespace velmor::services::record_git {

using Clock = std::chrono::steady_clock;

// start_ is declared before end_ and set by its default member initializer, so end_ is the moment
// of construction plus the bound.
TimedGit::TimedGit(std::filesystem::path root, std::chrono::milliseconds bound)
    : root_(std::move(root)), bound_(bound), end_(start_ + bound) {}

std::chrono::milliseconds TimedGit::left() const {
  // Zero once the end has passed, never negative, which is what within() tests with count() == 0.
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()));
}

// With bound 5000 ms and left 2000 ms, start_ is now minus 3000 ms and end_ now plus 2000 ms; with
// left 60000 ms, min makes the spent part zero, so start_ is now and end_ lies 55 s past the
// bound.
TimedGit::TimedGit(std::filesystem::path root, std::chrono::milliseconds bound,
                   std::chrono::milliseconds left)
    : root_(std::move(root)),
      bound_(bound),
      start_(Clock::now() - (bound - std::min(left, bound))),
      // From the same moment as the start: one read of the clock later would make every share
      // look as if it went on past the bound.
      end_(start_ + (bound - std::min(left, bound)) + left) {}

std::chrono::milliseconds TimedGit::left_of_bound() const {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
  // For a step that goes on past its bound, the bound's own rest reaches zero before left() does.
  return std::min(left(), std::max(std::chrono::milliseconds(0), bound_ - spent));
}

bool TimedGit::past_bound() const { return left_of_bound().count() == 0; }

std::string TimedGit::cut_text() const {
  // end_ - start_ exceeds bound_ only for a step that goes on past it, and that longer time is
  // named then.
  return time_text(
      std::max(bound_, std::chrono::duration_cast<std::chrono::milliseconds>(end_ - start_)));
}

std::string TimedGit::elapsed_text() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  // Tenths below 10 s, so that a step just past its bound never reads as within it.
  if (ms < 1000 || ms >= 10000) return time_text(std::chrono::milliseconds(ms));
  // 1234 ms gives "1.2 s": the tenth is cut, not rounded.
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

std::string TimedGit::time_text(std::chrono::milliseconds time) {
  const std::int64_t ms = time.count();
  // 3000 ms gives "3 s", 250 ms gives "250 ms", and 1500 ms rounds up to "2 s".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return ms < 1000 ? std::to_string(ms) + " ms" : std::to_string((ms + 500) / 1000) + " s";
}

repo::GitResult TimedGit::within(repo::GitRequest request) const {
  const std::chrono::milliseconds time = left();
  // No time left: git is not run, and the result reads as timed out so that run() throws
  // OutOfTime.
  if (time.count() == 0) {
    repo::GitResult none;
    none.started = true;
    none.timed_out = true;
    return none;
  }
  if (request.cwd.empty()) request.cwd = root_;
  // A timeout the request names itself is kept only where it is shorter than what is left.
  request.timeout = request.timeout ? std::min(*request.timeout, time) : time;
  request.keep_errors = true;
  return repo::run_git(std::move(request));
}

repo::GitResult TimedGit::run(std::vector<std::string> args,
                              std::optional<std::string> input) const {
  repo::GitRequest request{.args = std::move(args)};
  request.input = std::move(input);
  repo::GitResult result = within(std::move(request));
  if (result.timed_out) throw OutOfTime();
  return result;
}

std::string TimedGit::ask(std::vector<std::string> args, std::optional<std::string> input) const {
  // Taken before args is moved away, for the message; args must hold at least the subcommand.
  const std::string what = args.front();
  repo::GitResult result = run(std::move(args), std::move(input));
  if (!result.ok()) {
    const std::string_view said = base::strip(base::first_line(result.err));
    throw GitFailed("git " + what + " failed" +
                    (said.empty() ? std::string() : ": " + base::blank_controls(said)));
  }
  return std::move(result.out);
}

PastBound::PastBound(std::chrono::milliseconds after, std::function<void()> say)
    : thread_([this, after, say = std::move(say)] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate returns true when the destructor set over_ before `after` passed, and then
        // nothing is said.
        if (cv_.wait_for(lock, after, [this] { return over_; })) return;
        lock.unlock();
        try {
          say();
        } catch (...) {
          // Saying it is all this thread does; a line that could not be said is no failure.
        }
      }) {}

PastBound::~PastBound() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that the waiting thread cannot miss it between its check and its wait;
    // join then also waits for a say() already under way.
    over_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace velmor::services::record_git
