/* The least a durable replace of a file does, to time a save against: a
 * new file beside it, written, synced, renamed over it, and the directory
 * synced. Built for the benchmark alone, never installed. With no
 * arguments it does nothing, to time a process that does nothing.
 * Usage: bench_durable_replace [FILE TEXT] */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    return 0;
  }
  const char* target = argv[1];
  const char* text = argv[2];
  char beside[4096];
  char directory[4096];
  if (snprintf(beside, sizeof beside, "%s.new", target) >= (int)sizeof beside) {
    return 1;
  }
  const char* slash = strrchr(target, '/');
  if (slash == NULL) {
    strcpy(directory, ".");
  } else {
    snprintf(directory, sizeof directory, "%.*s", (int)(slash - target),
             target);
  }
  const int fd = open(beside, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const size_t length = strlen(text);
  if (fd < 0 || write(fd, text, length) != (ssize_t)length || fsync(fd) != 0 ||
      close(fd) != 0 || rename(beside, target) != 0) {
    perror(target);
    return 1;
  }
  const int folder = open(directory, O_RDONLY | O_DIRECTORY);
  if (folder < 0 || fsync(folder) != 0 || close(folder) != 0) {
    perror(directory);
    return 1;
  }
  return 0;
}
