/* Loaded with LD_PRELOAD into the token-file driver: the system call named by
 * ZORVI_FAULT_STEP, made on the token store's temporary file, fails (ZORVI_FAULT_MODE=fail) or
 * the process is killed just before it (ZORVI_FAULT_MODE=kill). The step "after-rename" kills
 * right after the rename. Every other call passes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char temporary_name[] = "/auth-store.tmp";
static int temporary_fd = -1;

static int is_temporary(const char* path) {
  size_t length = strlen(path), suffix = sizeof temporary_name - 1;
  return length >= suffix && strcmp(path + length - suffix, temporary_name) == 0;
}

/* Whether this call is the chosen step; kills the process first in kill mode. */
static int faulted(const char* step) {
  const char* chosen = getenv("ZORVI_FAULT_STEP");
  if (!chosen || strcmp(chosen, step) != 0)
    return 0;
  const char* mode = getenv("ZORVI_FAULT_MODE");
  if (mode && strcmp(mode, "kill") == 0)
    kill(getpid(), SIGKILL);
  return 1;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int open_common(const char* path, int flags, mode_t mode,
                       int (*real)(const char*, int, ...)) {
  if (is_temporary(path) && faulted("open")) {
    errno = EIO;
    return -1;
  }
  int fd = real(path, flags, mode);
  if (fd >= 0 && is_temporary(path))
    temporary_fd = fd;
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return open_common(path, flags, mode, REAL(open));
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return open_common(path, flags, mode, REAL(open64));
}

int fchmod(int fd, mode_t mode) {
  if (fd >= 0 && fd == temporary_fd && faulted("fchmod")) {
    errno = EIO;
    return -1;
  }
  return REAL(fchmod)(fd, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (fd >= 0 && fd == temporary_fd && faulted("write")) {
    errno = ENOSPC;
    return -1;
  }
  return REAL(write)(fd, data, size);
}

int fsync(int fd) {
  if (fd >= 0 && fd == temporary_fd && faulted("fsync")) {
    errno = EIO;
    return -1;
  }
  return REAL(fsync)(fd);
}

int close(int fd) {
  if (fd >= 0 && fd == temporary_fd) {
    temporary_fd = -1;
    if (faulted("close")) {
      /* A close that reports a delayed write error has still released the descriptor. */
      REAL(close)(fd);
      errno = EIO;
      return -1;
    }
  }
  return REAL(close)(fd);
}

int rename(const char* from, const char* to) {
  if (is_temporary(from)) {
    if (faulted("rename")) {
      errno = EIO;
      return -1;
    }
    int result = REAL(rename)(from, to);
    faulted("after-rename");
    return result;
  }
  return REAL(rename)(from, to);
}
