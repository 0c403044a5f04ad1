// Writes the linker script that puts the code the agents' hook rows run together, ahead of the
// rest of the program. A hook call lives about a millisecond, and each page fault on the
// program's code maps a 64 KiB window of it: spread over ten megabytes, the code of one row
// touches forty-odd windows, and mapping and unmapping them is most of what the row costs beyond
// starting. Placed together, it touches a few.
//
//   hook_layout VELMOR OUT.ld
//
// VELMOR is the program linked without the script. The rows of the hook benchmark and three more
// that agents run and that write run under ptrace with a breakpoint on the entry of every
// function of the executable's symbol table, each on its first run and after a few more; a
// function is listed when first entered, and its breakpoint is lifted there. Functions more rows
// run come first, each in the order first entered; what the top-level help runs besides comes
// last. The build writes the script anew with every link, so it follows the code; where tracing
// cannot run (no ptrace, no git), the script is written empty, the link goes on unordered, and
// this says why on standard error. It never fails the build.

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hook_rows.hpp"

namespace {

namespace fs = std::filesystem;
namespace rows = velmor::bench::hook_rows;

struct Function {
  std::uint64_t at = 0;
  std::vector<std::string> names;  // aliases at one address (complete and base constructors, ...)
};

// A name the linker script can carry as it stands; others are left where they are.
bool plain_name(const std::string& name) {
  if (name.empty() || name.find(".cold") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$';
  });
}

// The functions of a position-dependent executable, by address; empty with `why` set when it
// cannot be read as one.
std::vector<Function> read_functions(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    why = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return {};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    why = path + ": " + std::strerror(errno);
    return {};
  }
  const auto* bytes = static_cast<const unsigned char*>(map);
  std::map<std::uint64_t, std::vector<std::string>> by_address;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
  const bool elf = size >= sizeof(Elf64_Ehdr) &&
                   std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
                   header->e_ident[EI_CLASS] == ELFCLASS64;
  if (!elf || header->e_type != ET_EXEC) {
    why = "not a position-dependent 64-bit executable";
  } else if (header->e_shoff + std::uint64_t{header->e_shnum} * sizeof(Elf64_Shdr) > size) {
    why = "truncated section table";
  } else {
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
    for (unsigned s = 0; s < header->e_shnum; ++s) {
      const Elf64_Shdr& table = sections[s];
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
      const Elf64_Shdr& strings = sections[table.sh_link];
      if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size)
        break;
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + table.sh_offset);
      const auto* names = reinterpret_cast<const char*>(bytes + strings.sh_offset);
      for (std::size_t i = 0; i < table.sh_size / sizeof(Elf64_Sym); ++i) {
        const Elf64_Sym& sym = symbols[i];
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 ||
            sym.st_shndx == SHN_UNDEF || sym.st_shndx >= header->e_shnum ||
            (sections[sym.st_shndx].sh_flags & SHF_EXECINSTR) == 0 ||
            sym.st_name >= strings.sh_size) {
          continue;
        }
        by_address[sym.st_value].emplace_back(names + sym.st_name);
      }
    }
    if (by_address.empty()) why = "no symbol table (a stripped program?)";
  }
  ::munmap(map, size);
  std::vector<Function> functions;
  functions.reserve(by_address.size());
  for (auto& [at, names] : by_address) functions.push_back({at, std::move(names)});
  return functions;
}

volatile sig_atomic_t timed_out = 0;

// Writes one byte of a stopped tracee's code word by word through ptrace, which kernels that
// keep /proc/<pid>/mem from writing over code still allow a tracer.
bool poke_word(pid_t tid, std::uint64_t at, unsigned char value) {
  const std::uint64_t word_at = at & ~std::uint64_t{7};
  errno = 0;
  long word = ::ptrace(PTRACE_PEEKTEXT, tid, reinterpret_cast<void*>(word_at), nullptr);
  if (errno != 0) return false;
  reinterpret_cast<unsigned char*>(&word)[at - word_at] = value;
  return ::ptrace(PTRACE_POKETEXT, tid, reinterpret_cast<void*>(word_at),
                  reinterpret_cast<void*>(word)) == 0;
}

// Writes one byte of a stopped tracee's code: through /proc in one call, else through ptrace.
bool poke(pid_t tid, std::uint64_t at, unsigned char value) {
  const std::string file = "/proc/" + std::to_string(tid) + "/mem";
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  const bool ok = fd >= 0 && ::pwrite(fd, &value, 1, static_cast<off_t>(at)) == 1;
  if (fd >= 0) ::close(fd);
  return ok || poke_word(tid, at, value);
}

// Runs one row under ptrace; the indexes of the functions it entered, in the order first
// entered. Nothing when the program could not be traced.
// Starts the row's program with its payload on standard input, output thrown away; stopped
// at its start for a tracer when `traced`. -1 when it cannot be started.
pid_t start(const rows::Row& row, bool traced) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int in = ::open(row.input.c_str(), O_RDONLY);
  const int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
      ::chdir(row.cwd.c_str()) != 0 ||
      (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)) {
    ::_exit(126);
  }
  std::vector<char*> argv;
  for (const std::string& a : row.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Runs the row untraced, as an agent runs it again.
void run(const rows::Row& row) {
  const pid_t pid = start(row, false);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
}

// Runs one row under ptrace; the indexes of the functions it entered, in the order first
// entered. Nothing when the program could not be traced.
std::optional<std::vector<std::size_t>> trace(const std::vector<Function>& functions,
                                              const rows::Row& row, std::string& why) {
  const pid_t pid = start(row, true);
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    why = "the program did not stop for its tracer (is ptrace allowed here?)";
    return std::nullopt;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
               PTRACE_O_TRACEEXEC);

  // One int3 on every entry, written over the program's text in one go.
  const std::uint64_t lo = functions.front().at;
  const std::uint64_t hi = functions.back().at + 1;
  std::vector<unsigned char> text(hi - lo);
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
  bool armed = fd >= 0 && ::pread(fd, text.data(), text.size(), static_cast<off_t>(lo)) ==
                              static_cast<ssize_t>(text.size());
  const std::vector<unsigned char> original = text;
  for (const Function& f : functions) text[f.at - lo] = 0xCC;
  if (armed && ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(lo)) !=
                   static_cast<ssize_t>(text.size())) {
    for (const Function& f : functions) {
      if (!poke_word(pid, f.at, 0xCC)) {
        armed = false;
        break;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  if (!armed) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    why = "cannot write the program's memory: " + std::string(std::strerror(errno));
    return std::nullopt;
  }

  std::vector<bool> entered(functions.size(), false);
  std::vector<std::size_t> order;
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  ::alarm(60);
  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR && timed_out) {
        ::kill(pid, SIGKILL);
        why = "a row ran longer than a minute under its tracer";
        continue;
      }
      if (errno == EINTR) continue;
      break;  // no tracee left
    }
    if (!WIFSTOPPED(status)) continue;
    int signal = WSTOPSIG(status);
    if ((status >> 16) != 0 || signal == SIGSTOP) {
      signal = 0;  // a new thread or child, an exec: let it run
    } else if (signal == SIGTRAP) {
      user_regs_struct regs{};
      ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
      const std::uint64_t at = regs.rip - 1;
      const auto it = std::lower_bound(functions.begin(), functions.end(), at,
                                       [](const Function& f, std::uint64_t a) { return f.at < a; });
      if (it != functions.end() && it->at == at && at >= lo && at < hi) {
        const auto index = static_cast<std::size_t>(it - functions.begin());
        poke(tid, at, original[at - lo]);
        regs.rip = at;
        ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
        if (!entered[index]) {
          entered[index] = true;
          order.push_back(index);
        }
        signal = 0;
      }
    }
    ::ptrace(PTRACE_CONT, tid, nullptr,
             reinterpret_cast<void*>(static_cast<std::intptr_t>(signal)));
  }
  ::alarm(0);
  if (timed_out) return std::nullopt;
  return order;
}

void write_script(const std::string& out, const std::vector<std::string>& names,
                  const std::string& why) {
  const std::string temporary = out + ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << "/* Written by the build (hook_layout): the functions the hook rows run, those more "
            "rows run\n"
            " * first, ahead of the rest of the program's code. */\n";
    if (!why.empty()) file << "/* Not traced: " << why << " */\n";
    file << "SECTIONS\n{\n  .text.hook_path : {\n";
    for (const std::string& n : names) {
      file << "    *(.text." << n << " .text.startup." << n << " .text.hot." << n
           << " .text.unlikely." << n << ")\n";
    }
    file << "  }\n}\nINSERT BEFORE .text;\n";
  }
  std::error_code ec;
  fs::rename(temporary, out, ec);
  if (ec) std::fprintf(stderr, "hook_layout: %s: %s\n", out.c_str(), ec.message().c_str());
}

// The rows the benchmark times, the two that write (a notification, a milestone marked from a
// hook), the start of a change from the agent's shell, which binds its session again, and git's
// pre-push hook with nothing to push.
std::vector<rows::Row> traced_rows(const fs::path& root, const std::string& velmor) {
  std::vector<rows::Row> all = rows::make_rows(root, velmor);
  if (all.empty()) return all;
  const fs::path cached = all.back().cwd;
  rows::write(
      root / "notification.json",
      R"({"session_id":"sess-1","hook_event_name":"Notification","message":"Claude needs your permission to use Bash"})");
  all.push_back({"attention",
                 cached,
                 {velmor, "attention", "record", "--from-hook", "--agent", "claude-code"},
                 root / "notification.json",
                 0});
  all.push_back({"mark",
                 cached,
                 {velmor, "ledger", "mark", "tests-run", "--from-hook", "--agent", "claude-code"},
                 root / "test.json",
                 0});
  all.push_back(
      {"loop start",
       cached,
       {velmor, "loop", "start", "feat-a", "--agent", "claude-code", "--session", "sess-1"},
       root / "empty",
       0});
  all.push_back({"pre-push", cached, {velmor, "sync", "--pre-push=origin"}, root / "empty", 0});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hook_layout VELMOR OUT.ld\n");
    return 2;
  }
  const std::string velmor = fs::absolute(argv[1]).string();
  const std::string out = argv[2];
  std::string why;
  const std::vector<Function> functions = read_functions(velmor, why);
  if (functions.empty()) {
    std::fprintf(stderr, "hook_layout: %s; the program's code stays unordered\n", why.c_str());
    write_script(out, {}, why);
    return 0;
  }

  // The rows run as in a fresh account: the builder's settings and agent variables stay out.
  std::string tmp = "/tmp/velmor-layout-XXXXXX";
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') {
    tmp = std::string(dir) + "/velmor-layout-XXXXXX";
  }
  if (::mkdtemp(tmp.data()) == nullptr) {
    why = std::string("no scratch folder: ") + std::strerror(errno);
    std::fprintf(stderr, "hook_layout: %s; the program's code stays unordered\n", why.c_str());
    write_script(out, {}, why);
    return 0;
  }
  const fs::path root = tmp;
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::clearenv();
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  fs::create_directories(root / "home");
  struct sigaction on_alarm {};
  on_alarm.sa_handler = [](int) { timed_out = 1; };
  ::sigaction(SIGALRM, &on_alarm, nullptr);  // no SA_RESTART: the wait returns

  std::vector<std::size_t> runs(functions.size(), 0);
  std::vector<std::size_t> first(functions.size(), SIZE_MAX);
  std::size_t rank = 0;
  const std::vector<rows::Row> all = traced_rows(root, velmor);
  if (all.empty()) why = "cannot set up the scratch repositories (is git installed?)";
  // Each row is traced on its first run and again once it has run a few times: what a first
  // call writes (a session's start, a block of the gate) later calls find, and take another way.
  for (const rows::Row& row : all) {
    std::vector<bool> here(functions.size(), false);
    for (int pass = 0; pass < 2 && why.empty(); ++pass) {
      if (pass == 1) {
        for (int again = 0; again < 3; ++again) run(row);
      }
      const auto order = trace(functions, row, why);
      if (!order) break;
      for (const std::size_t f : *order) {
        if (here[f]) continue;
        here[f] = true;
        ++runs[f];
        if (first[f] == SIZE_MAX) first[f] = rank++;
      }
    }
  }
  // The top-level help, which the start-up benchmark holds to git's start: what it runs besides
  // the hook rows' code goes after all of that, so that the hook rows' order stays their own.
  std::vector<std::size_t> help_only;
  if (why.empty() && !all.empty()) {
    const rows::Row help{"help", all.back().cwd, {velmor, "--help"}, all.front().input, 0};
    if (const auto order = trace(functions, help, why)) {
      for (const std::size_t f : *order) {
        if (first[f] == SIZE_MAX) {
          first[f] = rank++;
          help_only.push_back(f);
        }
      }
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  std::vector<std::string> names;
  if (why.empty()) {
    std::vector<std::size_t> ran;
    for (std::size_t f = 0; f < functions.size(); ++f) {
      if (runs[f] > 0) ran.push_back(f);
    }
    std::sort(ran.begin(), ran.end(), [&](std::size_t a, std::size_t b) {
      return runs[a] != runs[b] ? runs[a] > runs[b] : first[a] < first[b];
    });
    ran.insert(ran.end(), help_only.begin(), help_only.end());
    for (const std::size_t f : ran) {
      for (const std::string& n : functions[f].names) {
        if (plain_name(n)) names.push_back(n);
      }
    }
    if (names.empty()) why = "no function of the program ran";
  }
  if (!why.empty())
    std::fprintf(stderr, "hook_layout: %s; the program's code stays unordered\n", why.c_str());
  write_script(out, names, why);
  return 0;
}
