// The DLL under wine while the path of its output directory is a symbolic
// link that this program points at one directory and then another, as fast
// as it can, all through the calls.
//
//   dll_swap_race WINE KESTRUN_SWAP_HOST_EXE WORK_DIR ROUNDS
//
// Makes WORK_DIR/A, WORK_DIR/B and the link WORK_DIR/L, starts the host
// program (tests/dll/swap_host.c) under wine in WORK_DIR and, once it prints
// "swapping may start", points L at A and at B in turn (a new link renamed
// over the old one: L always names one of them) until the host exits. Wine
// follows a Unix link as the kernel does, so each lookup of a path through L
// may find either directory. The host judges each round; its exit status is
// this program's. The verdict does not depend on how the swaps fall: the
// host's rules hold for every interleaving.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: dll_swap_race WINE KESTRUN_SWAP_HOST_EXE WORK_DIR ROUNDS\n");
    return 2;
  }
  const std::string wine = argv[1], host = argv[2], work = argv[3], rounds = argv[4];
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work + "/A");
  fs::create_directories(work + "/B");
  const std::string link = work + "/L", next = work + "/L.next";
  if (symlink("A", link.c_str()) != 0) {
    std::perror("symlink");
    return 2;
  }

  int out[2];
  if (pipe(out) != 0) return 2;
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    if (chdir(work.c_str()) != 0) _exit(127);
    execlp(wine.c_str(), wine.c_str(), host.c_str(), ".", rounds.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper;
  auto swap = [&] {
    const char* const targets[2] = {"B", "A"};
    for (long k = 0; !stop.load(std::memory_order_relaxed); ++k) {
      unlink(next.c_str());
      if (symlink(targets[k & 1], next.c_str()) == 0 && rename(next.c_str(), link.c_str()) == 0) {
        swaps.fetch_add(1, std::memory_order_relaxed);
      }
      // Leave the host and the wine server the other cores of a small machine.
      sched_yield();
    }
  };

  // The host's lines are passed on; the swapping starts at its sign.
  FILE* lines = fdopen(out[0], "r");
  char line[1024];
  while (lines && std::fgets(line, sizeof line, lines)) {
    std::fputs(line, stdout);
    std::fflush(stdout);
    if (!swapper.joinable() && std::strncmp(line, "swapping may start", 18) == 0) swapper = std::thread(swap);
  }
  if (lines) std::fclose(lines);
  int status = 0;
  const bool waited = waitpid(pid, &status, 0) == pid;
  stop = true;
  if (swapper.joinable()) swapper.join();
  std::printf("%ld swaps of L while the host ran\n", swaps.load());
  if (!waited || !WIFEXITED(status)) return 1;
  if (WEXITSTATUS(status) == 0) fs::remove_all(work, ec);
  return WEXITSTATUS(status);
}
