// A preloaded library that makes chosen file-system calls of the program
// fail, pause or signal, so that the tests meet a refused link, a full disk,
// a folder swapped mid-step or a signal at one exact moment.
//
//   TALVORN_FS_FAULTS="CALL:MATCH:ACTION[;CALL:MATCH:ACTION...]"
//
// CALL: link (the old name), rename-from, rename-to, unlink, create (an
// open with O_CREAT). MATCH: a text the call's path (as the program gives
// it, a name relative to a folder's descriptor too) holds; "=NAME" matches
// a path whose last component is NAME. ACTION:
//   an errno name (EPERM, EXDEV, ENOSPC, EROFS, EMLINK, EACCES): the call
//     fails with it;
//   sleep=MS: the call waits MS milliseconds, then runs;
//   signal=NAME (INT, TERM, HUP, QUIT, KILL): the process sends itself the
//     signal, then the call runs;
//   wait=FILE: the process writes FILE.reached, waits until FILE exists
//     (at most 60 s), then the call runs.
// A rule may end with "@N": it acts on its Nth match only (from 1), else on
// every match. Nothing else of the program changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_RULES 16

struct rule {
  char call[16];
  char match[256];
  char action[512];
  int nth;  // 0: every match
  int seen;
};

static struct rule rules[MAX_RULES];
static int rule_count = -1;

static void load_rules(void) {
  if (rule_count >= 0) return;
  rule_count = 0;
  const char* text = getenv("TALVORN_FS_FAULTS");
  if (text == NULL) return;
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", text);
  char* save = NULL;
  for (char* item = strtok_r(copy, ";", &save); item != NULL && rule_count < MAX_RULES;
       item = strtok_r(NULL, ";", &save)) {
    char* first = strchr(item, ':');
    if (first == NULL) continue;
    char* second = strchr(first + 1, ':');
    if (second == NULL) continue;
    *first = '\0';
    *second = '\0';
    struct rule* r = &rules[rule_count++];
    snprintf(r->call, sizeof r->call, "%s", item);
    snprintf(r->match, sizeof r->match, "%s", first + 1);
    snprintf(r->action, sizeof r->action, "%s", second + 1);
    char* at = strrchr(r->action, '@');
    if (at != NULL) {
      r->nth = atoi(at + 1);
      *at = '\0';
    }
  }
}

static int errno_named(const char* name) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"EPERM", EPERM},   {"EXDEV", EXDEV}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS},
               {"EMLINK", EMLINK}, {"EACCES", EACCES}, {"EIO", EIO}};
  for (size_t k = 0; k < sizeof names / sizeof names[0]; ++k) {
    if (strcmp(names[k].name, name) == 0) return names[k].value;
  }
  return 0;
}

static int signal_named(const char* name) {
  if (strcmp(name, "INT") == 0) return SIGINT;
  if (strcmp(name, "TERM") == 0) return SIGTERM;
  if (strcmp(name, "HUP") == 0) return SIGHUP;
  if (strcmp(name, "QUIT") == 0) return SIGQUIT;
  if (strcmp(name, "KILL") == 0) return SIGKILL;
  return 0;
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// 0 when the call runs, else the errno it fails with.
static int fault(const char* call, const char* path) {
  load_rules();
  if (path == NULL) return 0;
  for (int k = 0; k < rule_count; ++k) {
    struct rule* r = &rules[k];
    if (strcmp(r->call, call) != 0) continue;
    if (r->match[0] == '=') {
      const char* slash = strrchr(path, '/');
      if (strcmp(slash != NULL ? slash + 1 : path, r->match + 1) != 0) continue;
    } else if (strstr(path, r->match) == NULL) {
      continue;
    }
    ++r->seen;
    if (r->nth != 0 && r->seen != r->nth) continue;
    if (strncmp(r->action, "sleep=", 6) == 0) {
      pause_ms(atol(r->action + 6));
    } else if (strncmp(r->action, "signal=", 7) == 0) {
      kill(getpid(), signal_named(r->action + 7));
    } else if (strncmp(r->action, "wait=", 5) == 0) {
      char reached[600];
      snprintf(reached, sizeof reached, "%s.reached", r->action + 5);
      int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
      int fd = real_open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
      for (int waited = 0; waited < 6000 && access(r->action + 5, F_OK) != 0; ++waited) pause_ms(10);
    } else {
      const int e = errno_named(r->action);
      if (e != 0) return e;
    }
  }
  return 0;
}

#define REAL(fn)                 \
  static __typeof__(fn)* real = NULL; \
  if (real == NULL) real = (__typeof__(fn)*)dlsym(RTLD_NEXT, #fn)
#define FAIL_IF(call, path)        \
  do {                             \
    const int e_ = fault(call, path); \
    if (e_ != 0) {                 \
      errno = e_;                  \
      return -1;                   \
    }                              \
  } while (0)

int link(const char* from, const char* to) {
  REAL(link);
  FAIL_IF("link", from);
  return real(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  REAL(linkat);
  FAIL_IF("link", from);
  return real(fromfd, from, tofd, to, flags);
}

static int rename_fault(const char* from, const char* to) {
  int e = fault("rename-from", from);
  if (e == 0) e = fault("rename-to", to);
  return e;
}

int rename(const char* from, const char* to) {
  REAL(rename);
  const int e = rename_fault(from, to);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  REAL(renameat);
  const int e = rename_fault(from, to);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  REAL(renameat2);
  const int e = rename_fault(from, to);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return real(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  FAIL_IF("unlink", path);
  return real(path);
}

int unlinkat(int fd, const char* path, int flags) {
  REAL(unlinkat);
  FAIL_IF("unlink", path);
  return real(fd, path, flags);
}

static mode_t mode_of(int flags, va_list args) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0; }

// The opens: a create (O_CREAT) may fail; `fd` is the folder of the *at
// forms, unused by the others.
#define OPEN_WRAPPER(name, head, call)            \
  int name head {                                 \
    REAL(name);                                   \
    va_list args;                                 \
    va_start(args, flags);                        \
    const mode_t mode = mode_of(flags, args);     \
    va_end(args);                                 \
    if (flags & O_CREAT) FAIL_IF("create", path); \
    return call;                                  \
  }

OPEN_WRAPPER(open, (const char* path, int flags, ...), real(path, flags, mode))
OPEN_WRAPPER(open64, (const char* path, int flags, ...), real(path, flags, mode))
OPEN_WRAPPER(openat, (int fd, const char* path, int flags, ...), real(fd, path, flags, mode))
OPEN_WRAPPER(openat64, (int fd, const char* path, int flags, ...), real(fd, path, flags, mode))
