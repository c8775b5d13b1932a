// Times two commands as whole processes, A and B in turn, and prints medians and A/B ratios.
//
//   abtime [-n RUNS] [--warmup N] [--parallel K] [--before CMD] [--check CMD] [--a-env K=V]
//          [--b-env K=V] NAME -- A ARGS... [--and A2 ARGS...] --vs B ARGS... [--and B2 ARGS...]
//
// Commands joined by --and run one after another and are timed together, as one run (a
// yardstick made of two programs needs no shell around them to time as well).
// With --parallel K, one run of A starts K copies at once and counts until the last one ends.
// With --before, the shell command CMD runs, untimed, before every run of A and of B.
// With --check, the shell command CMD runs, untimed, after every run of A, with the standard
// output of A's copies one after another on its standard input and ABTIME_COPIES=K in its
// environment; the first line it prints is tallied over the timed runs and printed as a third
// line, "NAME per round: LINE (all RUNS rounds)", or each distinct line with its count.
// --a-env and --b-env set a variable for A or B alone, without a wrapper process to time.
// Standard output and error of the commands are otherwise discarded; a non-zero exit is reported.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Sample {
  double wall = 0;   // seconds
  long max_rss = 0;  // KiB, the largest single process
  bool failed = false;
};

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An anonymous in-memory file: what a command prints goes there, not to disk.
int memory_file() {
  int fd = memfd_create("abtime", MFD_CLOEXEC);
  if (fd < 0) {
    std::perror("abtime: memfd_create");
    std::exit(2);
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One or more commands, run one after another.
using Program = std::vector<std::vector<std::string>>;

// With `outputs`, each copy's standard output is kept there, in the order the copies started.
// The commands of `program` run in turn, `copies` at once each.
Sample run(const Program& program, int copies, const std::vector<std::string>& env = {},
           std::vector<std::string>* outputs = nullptr) {
  std::vector<std::vector<char*>> argvs;
  for (const auto& cmd : program) {
    auto& argv = argvs.emplace_back();
    for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
  }
  std::vector<int> out_fds;
  if (outputs)
    for (int i = 0; i < copies; ++i) out_fds.push_back(memory_file());
  Sample s;
  double start = now();
  for (auto& argv : argvs) {
    std::vector<pid_t> pids;
    for (int i = 0; i < copies; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(outputs ? out_fds[static_cast<size_t>(i)] : null, 1);
        dup2(null, 2);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        execvp(argv[0], argv.data());
        _exit(127);
      }
      pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int status = 0;
      rusage ru{};
      wait4(pid, &status, 0, &ru);
      s.max_rss = std::max(s.max_rss, ru.ru_maxrss);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) s.failed = true;
    }
  }
  s.wall = now() - start;
  if (outputs) {
    outputs->clear();
    for (int fd : out_fds) {
      outputs->push_back(read_all(fd));
      close(fd);
    }
  }
  return s;
}

// Runs the shell command `check` with `outputs` on its standard input; gives its first line.
std::string run_check(const std::string& check, const std::vector<std::string>& outputs) {
  int in = memory_file();
  int out = memory_file();
  for (const auto& o : outputs)
    if (write(in, o.data(), o.size()) != static_cast<ssize_t>(o.size())) {
      std::perror("abtime: write");
      std::exit(2);
    }
  lseek(in, 0, SEEK_SET);
  const std::string copies = std::to_string(outputs.size());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    setenv("ABTIME_COPIES", copies.c_str(), 1);
    execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string text = read_all(out);
  close(in);
  close(out);
  text = text.substr(0, text.find('\n'));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " [the check failed]";
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30, warmup = 2, parallel = 1;
  std::string name, before, check;
  std::vector<std::string> env_a, env_b;
  Program a(1), b(1);
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-n" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (arg == "--warmup" && i + 1 < argc)
      warmup = std::atoi(argv[++i]);
    else if (arg == "--parallel" && i + 1 < argc)
      parallel = std::atoi(argv[++i]);
    else if (arg == "--before" && i + 1 < argc)
      before = argv[++i];
    else if (arg == "--check" && i + 1 < argc)
      check = argv[++i];
    else if (arg == "--a-env" && i + 1 < argc)
      env_a.push_back(argv[++i]);
    else if (arg == "--b-env" && i + 1 < argc)
      env_b.push_back(argv[++i]);
    else if (arg == "--") {
      ++i;
      break;
    } else
      name = arg;
  }
  Program* side = &a;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--vs") == 0)
      side = &b;
    else if (std::strcmp(argv[i], "--and") == 0)
      side->emplace_back();
    else
      side->back().push_back(argv[i]);
  }
  auto complete = [](const Program& p) {
    return std::none_of(p.begin(), p.end(), [](const auto& cmd) { return cmd.empty(); });
  };
  if (name.empty() || !complete(a) || !complete(b) || runs < 1) {
    std::fprintf(stderr,
                 "usage: abtime [-n RUNS] [--warmup N] [--parallel K] [--before CMD] [--check CMD] [--a-env K=V] "
                 "[--b-env K=V] NAME -- A... [--and A2...] --vs B... [--and B2...]\n");
    return 2;
  }
  const Program setup = {{"/bin/sh", "-c", before}};
  auto prepare = [&] {
    if (!before.empty()) run(setup, 1);
  };
  std::vector<std::string> outputs;
  std::vector<std::string>* keep = check.empty() ? nullptr : &outputs;
  // The distinct lines of the check, in the order first seen, with their counts.
  std::vector<std::pair<std::string, int>> tally;
  for (int w = 0; w < warmup; ++w) {
    prepare();
    run(a, parallel, env_a, keep);
    if (keep) run_check(check, outputs);
    prepare();
    run(b, 1, env_b);
  }
  std::vector<double> wa, wb, ratio, ra, rb, rss_ratio;
  bool failed = false;
  for (int r = 0; r < runs; ++r) {
    prepare();
    Sample sa = run(a, parallel, env_a, keep);
    if (keep) {
      std::string line = run_check(check, outputs);
      auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == line; });
      if (it == tally.end())
        tally.emplace_back(line, 1);
      else
        ++it->second;
    }
    prepare();
    Sample sb = run(b, 1, env_b);
    failed = failed || sa.failed || sb.failed;
    wa.push_back(sa.wall);
    wb.push_back(sb.wall);
    ratio.push_back(sa.wall / sb.wall);
    ra.push_back(static_cast<double>(sa.max_rss));
    rb.push_back(static_cast<double>(sb.max_rss));
    rss_ratio.push_back(static_cast<double>(sa.max_rss) / static_cast<double>(sb.max_rss));
  }
  auto mm = [](const std::vector<double>& v) { return std::minmax_element(v.begin(), v.end()); };
  auto [rmin, rmax] = mm(ratio);
  std::printf("%s: %.2fx (A median %.2f ms, B median %.2f ms; ratio min %.2f max %.2f; %d runs)%s\n", name.c_str(),
              median(ratio), median(wa) * 1e3, median(wb) * 1e3, *rmin, *rmax, runs,
              failed ? " [a command failed]" : "");
  auto [mmin, mmax] = mm(rss_ratio);
  std::printf("%s peak memory: %.2fx (A median %.0f KiB, B median %.0f KiB; ratio min %.2f max %.2f)\n", name.c_str(),
              median(rss_ratio), median(ra), median(rb), *mmin, *mmax);
  if (keep) {
    std::string rounds;
    if (tally.size() == 1) {
      rounds =
          tally.front().first + (runs == 1 ? std::string(" (1 round)") : " (all " + std::to_string(runs) + " rounds)");
    } else {
      for (const auto& [line, count] : tally)
        rounds += (rounds.empty() ? "" : "; ") + line + " (" + std::to_string(count) + " of " + std::to_string(runs) +
                  " rounds)";
    }
    std::printf("%s per round: %s\n", name.c_str(), rounds.c_str());
  }
  return failed ? 1 : 0;
}
