// The option parser: short options, grouped short options, long options
// with unique-prefix matching, "W;" long options, permutation of operands.
// The entry points and the variables are exported with C linkage under
// their usual names, so every program uses this parser.
#include "util/getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
char *optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = '?';
}

namespace {

enum ordering_kind { REQUIRE_ORDER = 0, PERMUTE = 1, RETURN_IN_ORDER = 2 };

struct parser_state {
  // Position inside the current word of grouped short options or of a long
  // option; null when the next call must advance to a new word.
  const char *nextchar = nullptr;
  // The word nextchar points into.  Kept so that the parser never needs to
  // index argv again while inside a word.
  const char *word = nullptr;
  int first_nonopt = 1;
  int last_nonopt = 1;
  ordering_kind ordering = PERMUTE;
  bool posixly_correct = false;
  bool initialised = false;
};

parser_state state;

bool is_nonoption(const char *word) { return word[0] != '-' || word[1] == '\0'; }

// Moves the skipped operands [first_nonopt, last_nonopt) after the options
// [last_nonopt, optind) that followed them.
void getopt_rotate_args(char *const *argv) {
  // The words themselves are never written; only their order changes.
  char **words = const_cast<char **>(argv);
  if (state.first_nonopt < 0 || state.first_nonopt > state.last_nonopt ||
      state.last_nonopt > optind)
    return;
  std::rotate(words + state.first_nonopt, words + state.last_nonopt, words + optind);
  state.first_nonopt += optind - state.last_nonopt;
  state.last_nonopt = optind;
}

// Moves operands skipped so far in front of the words that remain, or
// notes where the next block of operands starts.
void settle_skipped(char *const *argv) {
  if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optind)
    getopt_rotate_args(argv);
  else if (state.last_nonopt != optind)
    state.first_nonopt = optind;
}

struct long_match {
  const option_row *row = nullptr;
  int index = -1;
  bool ambiguous = false;
  const char *value = nullptr;  // the text after '=', when there is one
};

// Looks up the name at nextchar, up to '=' or the end, among the rows: an
// exact match wins at once, else one row of which the name is a prefix,
// else ambiguous.
long_match find_long(const option_row *longopts) {
  long_match m;
  const char *name = state.nextchar;
  size_t len = strcspn(name, "=");
  if (name[len] == '=') m.value = name + len + 1;
  if (!longopts) return m;
  for (int i = 0; longopts[i].name; i++) {
    const option_row *row = &longopts[i];
    if (strncmp(row->name, name, len) != 0) continue;
    if (strlen(row->name) == len) {
      m.row = row;
      m.index = i;
      m.ambiguous = false;
      return m;
    }
    if (!m.row) {
      m.row = row;
      m.index = i;
    } else {
      m.ambiguous = true;
    }
  }
  return m;
}

void skip_rest_of_word() { state.nextchar += strlen(state.nextchar); }

int finish_long(const long_match &m, int *longindex) {
  skip_rest_of_word();
  if (longindex) *longindex = m.index;
  if (m.row->flag) {
    *m.row->flag = m.row->val;
    return 0;
  }
  return m.row->val;
}

int missing_argument_result(const char *optstring) { return optstring[0] == ':' ? ':' : '?'; }

// A word processed as a long option; nextchar is at the name.
int scan_long(int argc, char *const *argv, const char *optstring, const option_row *longopts,
              int *longindex, int long_only, bool *as_short) {
  const char *word = state.word;
  long_match m = find_long(longopts);

  if (m.ambiguous) {
    if (opterr) fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], word);
    skip_rest_of_word();
    optind++;
    optopt = 0;
    return '?';
  }

  if (m.row) {
    optind++;
    if (m.value) {
      if (m.row->has_arg) {
        optarg = const_cast<char *>(m.value);
      } else {
        if (opterr) {
          if (word[1] == '-')
            fprintf(stderr, "%s: option `--%s' doesn't allow an argument\n", argv[0], m.row->name);
          else
            fprintf(stderr, "%s: option `%c%s' doesn't allow an argument\n", argv[0], word[0],
                    m.row->name);
        }
        skip_rest_of_word();
        optopt = m.row->val;
        return '?';
      }
    } else if (m.row->has_arg == required_argument) {
      if (optind >= argc) {
        if (opterr) fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0], word);
        skip_rest_of_word();
        optopt = m.row->val;
        return missing_argument_result(optstring);
      }
      optarg = argv[optind++];
    }
    return finish_long(m, longindex);
  }

  // Not a long option: with long_only, a single-dash word may still be
  // short options.
  if (long_only && word[1] != '-' && strchr(optstring, *state.nextchar)) {
    *as_short = true;
    return 0;
  }
  if (opterr) {
    if (word[1] == '-')
      fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], state.nextchar);
    else
      fprintf(stderr, "%s: unrecognized option `%c%s'\n", argv[0], word[0], state.nextchar);
  }
  state.nextchar = "";
  optind++;
  optopt = 0;
  return '?';
}

// "-W name[=value]" with "W;" in optstring: the argument is looked up as a
// long option.
int scan_w_option(int argc, char *const *argv, const char *optstring,
                  const option_row *longopts, int *longindex) {
  const char *arg_word;
  if (*state.nextchar) {
    arg_word = state.word;
    optarg = const_cast<char *>(state.nextchar);
    optind++;
  } else if (optind >= argc) {
    if (opterr) fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], 'W');
    optopt = 'W';
    state.nextchar = nullptr;
    return missing_argument_result(optstring);
  } else {
    arg_word = argv[optind];
    optarg = argv[optind++];
  }
  state.word = arg_word;
  state.nextchar = optarg;

  long_match m = find_long(longopts);

  if (m.ambiguous) {
    if (opterr) fprintf(stderr, "%s: option `-W %s' is ambiguous\n", argv[0], optarg);
    skip_rest_of_word();
    return '?';
  }
  if (!m.row) {
    state.nextchar = nullptr;
    return 'W';
  }
  if (m.value) {
    if (m.row->has_arg) {
      optarg = const_cast<char *>(m.value);
    } else {
      if (opterr)
        fprintf(stderr, "%s: option `-W %s' doesn't allow an argument\n", argv[0], m.row->name);
      skip_rest_of_word();
      return '?';
    }
  } else if (m.row->has_arg == required_argument) {
    if (optind >= argc) {
      if (opterr) fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0], arg_word);
      skip_rest_of_word();
      return missing_argument_result(optstring);
    }
    optarg = argv[optind++];
  }
  return finish_long(m, longindex);
}

int scan_short(int argc, char *const *argv, const char *optstring, const option_row *longopts,
               int *longindex) {
  char c = *state.nextchar++;
  const char *opt_entry = strchr(optstring, c);
  if (*state.nextchar == '\0') optind++;

  if (!opt_entry || c == ':') {
    if (opterr)
      fprintf(stderr, state.posixly_correct ? "%s: illegal option -- %c\n"
                                            : "%s: invalid option -- %c\n",
              argv[0], c);
    optopt = static_cast<unsigned char>(c);
    return '?';
  }

  if (opt_entry[0] == 'W' && opt_entry[1] == ';') return scan_w_option(argc, argv, optstring, longopts, longindex);

  if (opt_entry[1] == ':') {
    if (opt_entry[2] == ':') {
      if (*state.nextchar) {
        optarg = const_cast<char *>(state.nextchar);
        optind++;
      }
    } else if (*state.nextchar) {
      optarg = const_cast<char *>(state.nextchar);
      optind++;
    } else if (optind >= argc) {
      if (opterr)
        fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
      optopt = static_cast<unsigned char>(c);
      state.nextchar = nullptr;
      return missing_argument_result(optstring);
    } else {
      optarg = argv[optind++];
    }
    state.nextchar = nullptr;
  }
  return static_cast<unsigned char>(c);
}

}  // namespace

int getopt_scan(int argc, char *const *argv, const char *optstring,
                const option_row *longopts, int *longindex, int long_only) {
  optarg = nullptr;
  // A negative index cannot name a word; there is nothing to scan.
  if (optind < 0) return -1;

  if (optind == 0 || !state.initialised) {
    if (optind == 0) optind = 1;
    state.first_nonopt = state.last_nonopt = optind;
    state.nextchar = nullptr;
    state.word = nullptr;
    state.posixly_correct = getenv("POSIXLY_CORRECT") != nullptr;
    if (optstring[0] == '-') state.ordering = RETURN_IN_ORDER;
    else if (optstring[0] == '+') state.ordering = REQUIRE_ORDER;
    else state.ordering = state.posixly_correct ? REQUIRE_ORDER : PERMUTE;
    state.initialised = true;
  }
  if (optstring[0] == '-' || optstring[0] == '+') optstring++;

  if (!state.nextchar || *state.nextchar == '\0') {
    // An index past the end (set by the caller) leaves nothing to scan.
    if (optind > argc) return -1;
    if (state.last_nonopt > optind) state.last_nonopt = optind;
    if (state.first_nonopt > optind) state.first_nonopt = optind;

    if (state.ordering == PERMUTE) {
      settle_skipped(argv);
      while (optind < argc && is_nonoption(argv[optind])) optind++;
      state.last_nonopt = optind;
    }

    if (optind < argc && strcmp(argv[optind], "--") == 0) {
      optind++;
      if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optind)
        getopt_rotate_args(argv);
      else if (state.first_nonopt == state.last_nonopt)
        state.first_nonopt = optind;
      state.last_nonopt = argc;
      optind = argc;
    }

    if (optind >= argc) {
      if (state.first_nonopt != state.last_nonopt) optind = state.first_nonopt;
      state.nextchar = nullptr;
      return -1;
    }

    if (is_nonoption(argv[optind])) {
      if (state.ordering == REQUIRE_ORDER) return -1;
      optarg = argv[optind++];
      return 1;
    }

    state.word = argv[optind];
    state.nextchar = state.word + 1 + (longopts && state.word[1] == '-');
  }

  const char *word = state.word;
  if (longopts && (word[1] == '-' ||
                   (long_only && (word[2] || !strchr(optstring, word[1]))))) {
    bool as_short = false;
    int r = scan_long(argc, argv, optstring, longopts, longindex, long_only, &as_short);
    if (!as_short) return r;
  }
  return scan_short(argc, argv, optstring, longopts, longindex);
}

extern "C" {

int getopt(int argc, char *const *argv, const char *optstring) noexcept {
  return getopt_scan(argc, argv, optstring, nullptr, nullptr, 0);
}

int getopt_long(int argc, char *const *argv, const char *optstring,
                const option_row *longopts, int *longindex) noexcept {
  return getopt_scan(argc, argv, optstring, longopts, longindex, 0);
}

int getopt_long_only(int argc, char *const *argv, const char *optstring,
                     const option_row *longopts, int *longindex) noexcept {
  return getopt_scan(argc, argv, optstring, longopts, longindex, 1);
}

}  // extern "C"
