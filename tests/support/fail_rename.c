/* Preloaded into the apply script's tools by the self-update tests: a rename onto the path
 * named by QUELBRIN_TEST_FAIL_RENAME_ONTO fails with EBUSY, as it does onto a busy mount,
 * so the script's handling of a failed swap can be seen. Every other rename goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int refused(const char* to) {
  const char* path = getenv("QUELBRIN_TEST_FAIL_RENAME_ONTO");
  return path != NULL && to != NULL && strcmp(path, to) == 0;
}

int rename(const char* from, const char* to) {
  if (refused(to)) {
    errno = EBUSY;
    return -1;
  }
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (refused(to)) {
    errno = EBUSY;
    return -1;
  }
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (refused(to)) {
    errno = EBUSY;
    return -1;
  }
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
