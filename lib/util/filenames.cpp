// File names: comparison and hashing, last components, canonical paths,
// path components, the directory relative to the running program, the
// cached current directory and removal of plain files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/charclass.h"
#include "util/util.h"

int path_compare(const char *a, const char *b) { return strcmp(a, b); }

int path_compare_n(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }

bool path_equal(const char *a, const char *b) { return path_compare(a, b) == 0; }

bool path_equal_canonical(const char *a, const char *b) {
  char *ca = canonical_path_copy(a);
  char *cb = canonical_path_copy(b);
  bool equal = path_equal(ca ? ca : a, cb ? cb : b);
  free(ca);
  free(cb);
  return equal;
}

uint32_t path_hash(const char *name) {
  uint32_t r = 0;
  for (const unsigned char *s = reinterpret_cast<const unsigned char *>(name); *s; s++) {
    uint32_t c = *s == '\\' ? '/' : static_cast<uint32_t>(to_lower(*s));
    r = r * 67 + c - 113;
  }
  return r;
}

const char *path_last_component(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

const char *path_last_component_generic(const char *path) { return path_last_component(path); }

const char *path_last_component_dos(const char *path) {
  if (is_alpha(path[0]) && path[1] == ':') path += 2;
  const char *last = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') last = p + 1;
  return last;
}

char *canonical_path_copy(const char *path) {
  // realpath allocates a buffer as long as the result needs.
  if (char *resolved = realpath(path, nullptr)) return resolved;
  return strdup(path);
}

namespace {

// Length of the component at p: its name and the run of '/' after it.
size_t component_length(const char *p) {
  size_t len = strcspn(p, "/");
  return len + strspn(p + len, "/");
}

}  // namespace

char **split_path_components(const char *path, int *count) {
  if (count) *count = 0;
  size_t n = 0;
  for (const char *p = path; *p; p += component_length(p)) n++;
  if (n == 0 || n > INT_MAX) return nullptr;

  char **list = static_cast<char **>(malloc((n + 1) * sizeof *list));
  if (!list) return nullptr;
  size_t i = 0;
  for (const char *p = path; *p; i++) {
    size_t len = component_length(p);
    list[i] = strndup(p, len);
    if (!list[i]) {
      free_arg_vector(list);
      return nullptr;
    }
    list[i + 1] = nullptr;
    p += len;
  }
  if (count) *count = static_cast<int>(n);
  return list;
}

namespace {

// The executable file that a shell would run for a name without '/': the
// first PATH element holding a regular file we may execute.  Null when
// there is none (or PATH is unset); *failed is set when memory ran out.
char *search_path(const char *name, bool *failed) {
  *failed = false;
  const char *path = getenv("PATH");
  if (!path) return nullptr;
  size_t name_len = strlen(name);
  // Room for the longest element, "./" or a '/' after it, the name and NUL.
  char *candidate = static_cast<char *>(malloc(strlen(path) + name_len + 3));
  if (!candidate) {
    *failed = true;
    return nullptr;
  }
  for (const char *element = path;;) {
    size_t len = strcspn(element, ":");
    char *w = candidate;
    if (len == 0) {
      memcpy(w, "./", 2);
      w += 2;
    } else {
      memcpy(w, element, len);
      w += len;
      if (element[len - 1] != '/') *w++ = '/';
    }
    memcpy(w, name, name_len + 1);
    struct stat st;
    if (access(candidate, X_OK) == 0 && stat(candidate, &st) == 0 && S_ISREG(st.st_mode))
      return candidate;
    if (element[len] == 0) break;
    element += len + 1;
  }
  free(candidate);
  return nullptr;
}

int shared_prefix(char **a, int a_count, char **b, int b_count) {
  int n = 0;
  while (n < a_count && n < b_count && path_equal(a[n], b[n])) n++;
  return n;
}

// The program's directory split into components (its own name dropped).
char **program_directory(const char *program, bool resolve_links, int *count) {
  char *found = nullptr;
  if (!strchr(program, '/')) {
    bool failed;
    found = search_path(program, &failed);
    if (failed) return nullptr;
  }
  const char *path = found ? found : program;
  char *full = resolve_links ? canonical_path_copy(path) : strdup(path);
  free(found);
  if (!full) return nullptr;
  char **dirs = split_path_components(full, count);
  free(full);
  if (!dirs) return nullptr;
  --*count;
  free(dirs[*count]);
  dirs[*count] = nullptr;
  return dirs;
}

}  // namespace

char *relocated_prefix_core(const char *program, const char *bin_prefix,
                            const char *target_prefix, bool resolve_links) {
  if (!program || !bin_prefix || !target_prefix) return nullptr;

  int prog_count, bin_count, target_count;
  char **prog = program_directory(program, resolve_links, &prog_count);
  char **bin = prog ? split_path_components(bin_prefix, &bin_count) : nullptr;
  char **target = bin ? split_path_components(target_prefix, &target_count) : nullptr;
  char *result = nullptr;

  // A program in its configured place needs no relocation, and prefixes
  // with nothing in common give nothing to relocate against.
  int shared = target ? shared_prefix(bin, bin_count, target, target_count) : 0;
  if (target && shared > 0 &&
      !(bin_count == prog_count && shared_prefix(prog, prog_count, bin, bin_count) == bin_count)) {
    static constexpr char up[] = "../";
    size_t len = 1;
    for (int i = 0; i < prog_count; i++) len += strlen(prog[i]);
    len += static_cast<size_t>(bin_count - shared) * (sizeof up - 1);
    for (int i = shared; i < target_count; i++) len += strlen(target[i]);
    result = static_cast<char *>(malloc(len));
    if (result) {
      char *w = result;
      auto put = [&w](const char *s) { w = stpcpy(w, s); };
      *w = 0;
      for (int i = 0; i < prog_count; i++) put(prog[i]);
      for (int i = shared; i < bin_count; i++) put(up);
      for (int i = shared; i < target_count; i++) put(target[i]);
    }
  }
  free_arg_vector(prog);
  free_arg_vector(bin);
  free_arg_vector(target);
  return result;
}

char *relocated_prefix(const char *program, const char *bin_prefix, const char *target_prefix) {
  return relocated_prefix_core(program, bin_prefix, target_prefix, true);
}

char *relocated_prefix_plain(const char *program, const char *bin_prefix,
                             const char *target_prefix) {
  return relocated_prefix_core(program, bin_prefix, target_prefix, false);
}

namespace {

const char *cwd_cached;  // the current directory once known
bool cwd_failed;         // an attempt failed, with this errno:
int cwd_error;

}  // namespace

const char *current_directory() {
  if (cwd_cached) return cwd_cached;
  if (cwd_failed) {
    errno = cwd_error;
    return nullptr;
  }

  // PWD keeps the name the user reached the directory by (through symbolic
  // links, say) when it still names the directory we are in.
  const char *pwd = getenv("PWD");
  struct stat pwd_st, dot_st;
  if (pwd && *pwd == '/' && stat(pwd, &pwd_st) == 0 && stat(".", &dot_st) == 0 &&
      pwd_st.st_dev == dot_st.st_dev && pwd_st.st_ino == dot_st.st_ino)
    return cwd_cached = pwd;

  for (size_t size = 1025;; size *= 2) {
    char *buffer = static_cast<char *>(alloc_or_die(size));
    if (getcwd(buffer, size)) return cwd_cached = buffer;
    int error = errno;
    free(buffer);
    if (error != ERANGE || size > SIZE_MAX / 2) {
      cwd_failed = true;
      cwd_error = error;
      errno = error;
      return nullptr;
    }
  }
}

int unlink_plain_file(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return 1;
  return unlink(path);
}
