/* Runs one command once and reports what it cost: the launcher of the
 * benchmarks, so that the measured time holds the run of the command and
 * nothing of the script that drives them.
 *
 * Usage: launch INPUT OUTPUT DIRECTORY COMMAND [ARGUMENT...]
 * The command starts in DIRECTORY with the launcher's own environment,
 * standard input read from INPUT and standard output written to OUTPUT.
 * Prints one line: wall-ns cpu-ns peak-rss-kib exit-status, where cpu is
 * user plus system time and the exit status is 128+N after signal N. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long nanoseconds(struct timespec t) {
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s INPUT OUTPUT DIRECTORY COMMAND [ARGUMENT...]\n",
            argv[0]);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, argv[1], O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, argv[2],
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, argv[3]);

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child;
  int error = posix_spawn(&child, argv[4], &actions, NULL, argv + 4, environ);
  if (error != 0) {
    fprintf(stderr, "launch: cannot start %s\n", argv[4]);
    return 127;
  }
  int status;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) {
    perror("launch: wait4");
    return 127;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);

  struct timespec cpu = {
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec,
      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000L};
  int exitStatus =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%lld %lld %ld %d\n", nanoseconds(end) - nanoseconds(start),
         nanoseconds(cpu), usage.ru_maxrss, exitStatus);
  return 0;
}
