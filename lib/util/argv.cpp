// Argument vectors: copying, splitting text into words with shell-like
// quoting, writing them back escaped, and expanding @file arguments.
#include "util/charclass.h"
#include "util/util.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char **copy_arg_vector(char *const *vector) {
  if (!vector) return nullptr;
  int count = count_args(vector);
  auto copy = static_cast<char **>(alloc_or_die((static_cast<size_t>(count) + 1) * sizeof(char *)));
  for (int i = 0; i < count; i++) copy[i] = strdup_or_die(vector[i]);
  copy[count] = nullptr;
  return copy;
}

void free_arg_vector(char **vector) {
  if (!vector) return;
  for (char **p = vector; *p; p++) free(*p);
  free(vector);
}

int count_args(char *const *vector) {
  int count = 0;
  if (vector)
    while (vector[count]) count++;
  return count;
}

namespace {

// Characters after which a backslash inside double quotes escapes.
bool escapable_in_double_quotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n' || c == '\0';
}

const char *skip_space(const char *p) {
  while (is_space(*p)) p++;
  return p;
}

}  // namespace

char **split_into_args(const char *text) {
  if (!text) return nullptr;

  char *word = static_cast<char *>(alloc_or_die(strlen(text) + 1));
  size_t capacity = 8;
  size_t count = 0;
  auto args = static_cast<char **>(alloc_or_die(capacity * sizeof(char *)));
  args[0] = nullptr;

  const char *p = skip_space(text);
  while (*p) {
    bool single_quote = false, double_quote = false, backslash = false;
    size_t len = 0;
    for (; *p; p++) {
      char c = *p;
      if (is_space(c) && !single_quote && !double_quote && !backslash) break;
      if (backslash) {
        backslash = false;
        if (c != '\n') word[len++] = c;
      } else if (c == '\\' && !single_quote &&
                 (!double_quote || escapable_in_double_quotes(p[1]))) {
        backslash = true;
      } else if (single_quote) {
        if (c == '\'') single_quote = false;
        else word[len++] = c;
      } else if (double_quote) {
        if (c == '"') double_quote = false;
        else word[len++] = c;
      } else if (c == '\'') {
        single_quote = true;
      } else if (c == '"') {
        double_quote = true;
      } else {
        word[len++] = c;
      }
    }
    word[len] = '\0';

    // Quotes that enclose nothing make no word of their own.
    if (len > 0) {
      if (count + 2 > capacity) {
        capacity *= 2;
        args = static_cast<char **>(realloc_or_die(args, capacity * sizeof(char *)));
      }
      args[count++] = strdup_or_die(word);
      args[count] = nullptr;
    }
    p = skip_space(p);
  }

  free(word);
  return args;
}

int write_arg_vector(char *const *vector, FILE *stream) {
  if (!stream) return 1;
  if (!vector) return 0;
  for (; *vector; vector++) {
    const char *arg = *vector;
    if (!*arg && fputs("\"\"", stream) == EOF) return 1;
    for (; *arg; arg++) {
      char c = *arg;
      if ((is_space(c) || c == '\'' || c == '"' || c == '\\') && fputc('\\', stream) == EOF)
        return 1;
      if (fputc(c, stream) == EOF) return 1;
    }
    if (fputc('\n', stream) == EOF) return 1;
  }
  return 0;
}

namespace {

// Reads the whole file into a NUL-terminated heap buffer; null when the
// file cannot be opened, sized or read.
char *read_response_file(const char *name) {
  FILE *f = fopen(name, "r");
  if (!f) return nullptr;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return nullptr;
  }
  auto buffer = static_cast<char *>(alloc_or_die(static_cast<size_t>(size) + 1));
  size_t got = fread(buffer, 1, static_cast<size_t>(size), f);
  if (got < static_cast<size_t>(size) && ferror(f)) {
    free(buffer);
    fclose(f);
    return nullptr;
  }
  buffer[got] = '\0';
  fclose(f);
  return buffer;
}

}  // namespace

void expand_response_files(int *argcp, char ***argvp) {
  int argc = *argcp;
  char **argv = *argvp;
  bool copied = false;
  int budget = 2000;

  for (int i = 1; i < argc;) {
    const char *arg = argv[i];
    if (arg[0] != '@') {
      i++;
      continue;
    }
    if (--budget == 0) {
      fprintf(stderr, "%s: error: too many @-files encountered\n", argv[0]);
      exit_with_hook(1);
    }

    struct stat st;
    if (stat(arg + 1, &st) != 0) {
      i++;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      fprintf(stderr, "%s: error: @-file refers to a directory\n", argv[0]);
      exit_with_hook(1);
    }
    char *contents = read_response_file(arg + 1);
    if (!contents) {
      i++;
      continue;
    }
    char **words = split_into_args(contents);
    size_t nwords = 0;
    while (words[nwords]) nwords++;
    size_t new_size = static_cast<size_t>(argc) + nwords + 1;
    // argc is an int: a vector it cannot count is one we cannot hold.
    if (nwords > static_cast<size_t>(INT_MAX - argc)) die_out_of_memory(new_size * sizeof(char *));

    // The caller's vector is never touched: work on a copy of our own.
    if (!copied) {
      argv = copy_arg_vector(argv);
      copied = true;
    }
    free(argv[i]);
    argv = static_cast<char **>(realloc_or_die(argv, new_size * sizeof(char *)));
    // Entries after the word, with the terminating null, move up.
    memmove(&argv[i + nwords], &argv[i + 1],
            (static_cast<size_t>(argc) - static_cast<size_t>(i)) * sizeof(char *));
    memcpy(&argv[i], words, nwords * sizeof(char *));
    argc += static_cast<int>(nwords) - 1;
    free(words);
    free(contents);
    // Examine the same index again: the inserted words may name @-files too.
  }

  *argcp = argc;
  *argvp = argv;
}
