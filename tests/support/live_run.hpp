#pragma once
// A program started and talked to while it runs: its standard output read as it comes, through
// the pseudo-terminal it runs on (standard input too, 40 rows of 150 columns), or through a pipe
// (standard input then /dev/null). Standard error always goes to a pipe of its own.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace velmor::testing {

class LiveRun {
 public:
  // `argv[0]` is a path (not looked up on PATH); `options` gives the folder and environment.
  LiveRun(std::vector<std::string> argv, const RunOptions& options, bool terminal);
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  // Reads what it prints until `enough` holds of all of it; false when it never does (a minute).
  bool read_until(const std::function<bool(const std::string&)>& enough);
  bool read_until_has(const std::string& text);

  // Its exit status once it ended (within a minute; -1 after), and all it said on standard
  // error; 128+N when signal N ended it.
  int wait();

  // Keys typed on its terminal: "\x03" is Ctrl-C, "\x04" Ctrl-D at the start of a line.
  void type(const std::string& keys) const;
  void interrupt() const;
  int terminal() const { return out_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string out_text_;
  std::string err_text_;
};

}  // namespace velmor::testing
