#pragma once
// The base of the failures a command reports in their own words: the platform's answers, the
// personal store's refusals, a listing or scope that cannot be served. The command line catches
// them in one place where a command runs; a command catches one only to answer it differently.

#include <stdexcept>
#include <string>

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

 private:
  Kind kind_;
};

}  // namespace velmor::base
