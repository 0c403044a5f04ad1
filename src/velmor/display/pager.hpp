#pragma once
// A pager for long output, chosen and run as git runs its own: only when standard output is a
// terminal; GIT_PAGER, else PAGER, else "less"; none when the one chosen is empty or "cat";
// LESS=FRX and LV=-c in its environment unless they are set (less quits at once when all fits
// on one screen, keeps colours, and leaves the text on the screen).

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::display::pager {

// What the choice looks at; a null pointer is an unset variable.
struct PagerFacts {
  bool stdout_is_terminal = false;
  bool refused = false;  // --no-pager
  const char* git_pager = nullptr;
  const char* pager = nullptr;
  const char* less = nullptr;
  const char* lv = nullptr;
};

// The pager to run: a shell command line and the variables to set for it.
struct PagerPlan {
  std::string command;
  std::vector<std::pair<std::string, std::string>> env;
  friend bool operator==(const PagerPlan&, const PagerPlan&) = default;
};

std::optional<PagerPlan> choose(const PagerFacts& facts);
// The choice from the process's standard output and environment.
std::optional<PagerPlan> choose(bool refused);

// While one lives, standard output (and standard error, when it is the same terminal) goes into
// the pager. The consoles keep the colour and the box drawing they chose for the terminal.
// A broken pipe (the user quit the pager) ends no one: what is written then is lost, and
// reader_gone() says so. When it ends, it flushes, closes the pager's input, waits for the pager
// and puts the descriptors back. A pager that cannot start leaves the output where it was.
class Pager {
 public:
  explicit Pager(const std::optional<PagerPlan>& plan);
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  bool active() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
  struct sigaction saved_sigpipe_ {};
};

// Whoever reads standard output has stopped (a pager the user quit, `| head` that has its
// lines): the rest of the output can be left unwritten.
bool reader_gone();
// The same, asked of the kernel at most every 50 ms (a write that failed is seen at once): for a
// listing that hands over thousands of entries a second.
bool reader_gone_lately();

}  // namespace velmor::display::pager
