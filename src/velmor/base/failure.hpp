#pragma once
// The base of the failures a command reports in their own words: the platform's answers, the
// personal store's refusals, a listing or scope that cannot be served. The command line catches
// them in one place where a command runs; a command catches one only to answer it differently.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::base {

class Failure : public std::runtime_error {
 public:
  enum class Kind {
    failure,  // the command failed: "Error: <text>", status 1
    usage,    // the request cannot be served as asked: a usage error of the command, status 2
  };

  explicit Failure(const std::string& text, Kind kind = Kind::failure)
      : std::runtime_error(text), kind_(kind) {}
  bool usage() const { return kind_ == Kind::usage; }

  // Whether a step of the command placed this failure (in_context()): the command then words it
  // as its own answer rather than leaving it to the command line.
  bool placed() const { return context_.has_value(); }
  // What the user reads: "<context>: <text>", or the text alone without a context.
  std::string message() const {
    if (!context_ || context_->empty()) return what();
    return *context_ + ": " + what();
  }

  // Places the failure in a step; the first step to place it keeps it.
  void place(std::string_view context) {
    if (!context_) context_.emplace(context);
  }

 private:
  Kind kind_;
  std::optional<std::string> context_;
};

// Runs one step of a command: a failure of type `F` from `body` leaves it placed in the step
// named `context` ("Failed to save memory"; empty: the failure's own words stand alone).
template <class F = Failure, class Body>
decltype(auto) in_context(std::string_view context, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (F& failure) {
    failure.place(context);
    throw;
  }
}

// As in_context(), for a step whose every failure is the command's to word (a file the store
// cannot write, say): a failure that is no Failure goes on as one, with the same text.
template <class Body>
decltype(auto) in_context_any(std::string_view context, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (Failure& failure) {
    failure.place(context);
    throw;
  } catch (const std::exception& error) {
    Failure failure(error.what());
    failure.place(context);
    throw failure;
  }
}

}  // namespace velmor::base
