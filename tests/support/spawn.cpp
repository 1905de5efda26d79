/*
 * Starts programs with posix_spawn and collects their end with wait4, which returns the exit state
 * and the resource use together. spawn_child hands out a process id, and wait_child must then be
 * called once for it, since that call reaps the child. spawn_and_wait joins the two and counts the
 * start in the time.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for pid, killing it after timeout seconds (0: none).
int wait_for(pid_t pid, double timeout, SpawnResult& r) {
  int ws = 0;
  struct rusage ru {};
  if (timeout <= 0) {
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again;
    // another error ends the loop.
    while (wait4(pid, &ws, 0, &ru) < 0 && errno == EINTR) {
    }
  } else {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    // wait4 has no time limit of its own, so the child is polled: 0 means still running. A child
    // found finished here is not counted as timed out, even past the deadline.
    while (wait4(pid, &ws, WNOHANG, &ru) == 0) {
      if (Clock::now() >= deadline) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait ends soon; it reaps the child and fills
        // in its usage.
        wait4(pid, &ws, 0, &ru);
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  r.maxrss_kb = ru.ru_maxrss;
  r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return ws;
}

}  // namespace

int spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::runtime_error("nothing to run");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!options.stdin_path.empty()) posix_spawn_file_actions_addopen(&fa, 0, options.stdin_path.c_str(), O_RDONLY, 0);
  if (!options.stdout_path.empty())
    posix_spawn_file_actions_addopen(&fa, 1, options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.stderr_path.empty())
    posix_spawn_file_actions_addopen(&fa, 2, options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so relative stream paths are resolved from the caller's
  // directory, and a relative argv[0] from cwd.
  posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call; the cast only suits the C signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

SpawnResult wait_child(int pid, double timeout_seconds) {
  SpawnResult r;
  const auto t0 = Clock::now();
  const int ws = wait_for(pid, timeout_seconds, r);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Exit code 3 gives status 3 and signal 0; a child killed by SIGKILL gives status -1 and signal
  // 9.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  return r;
}

SpawnResult spawn_and_wait(const std::vector<std::string>& argv, const SpawnOptions& options) {
  const auto t0 = Clock::now();
  SpawnResult r = wait_child(spawn_child(argv, options), options.timeout_seconds);
  // Replaces the time from wait_child, whose clock began only after the start.
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

}  // namespace testing_support
