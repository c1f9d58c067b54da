// Shell wildcard matching, exported with C linkage by every program in place
// of the C library's.
#pragma once

enum : int {
  FNM_PATHNAME = 1,     // '/' in the string is matched only by '/' in the pattern
  FNM_NOESCAPE = 2,     // backslash is an ordinary character
  FNM_PERIOD = 4,       // a leading '.' is matched only by '.'
  FNM_LEADING_DIR = 8,  // the pattern may match a leading part followed by '/'
  FNM_CASEFOLD = 16,    // compare through the lower-case table
};

extern "C" int fnmatch(const char *pattern, const char *string, int flags) noexcept;
