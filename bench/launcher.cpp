// The bench's launcher: a process of a few pages that notes the time and becomes the program it
// is given (exec, same process id). The bench forks a process of hundreds of megabytes; started
// through this, neither program's start carries the copy of the bench's page tables, and both
// are timed from the same moment: just before the exec.
//
//   kivo_bench_launch <time-file> <program> [arguments...]
//
// writes CLOCK_MONOTONIC in nanoseconds to <time-file>, then runs <program>.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kivo_bench_launch <time-file> <program> [arguments...]\n");
    return 2;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%lld\n",
                                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (length > 0) (void)!write(fd, text, size_t(length));
    close(fd);
  }
  execv(argv[2], argv + 2);
  std::perror("kivo_bench_launch");
  return 127;
}
