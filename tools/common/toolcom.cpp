// Tool support: the diagnostics every program uses and the version banner.
#include "tools/common/toolcom.h"

#include <cstdlib>

#include "util/util.h"
#include "zaf/zaf.h"

const char *tool_program_name = "";

const char tool_bug_report_address[] = "<bugs@tavex-kestrel.invalid>";

void tool_vreport(const char *format, va_list args) {
  fflush(stdout);
  fprintf(stderr, "%s: ", tool_program_name);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

void tool_warn(const char *format, ...) {
  va_list args;
  va_start(args, format);
  tool_vreport(format, args);
  va_end(args);
}

void tool_die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  tool_vreport(format, args);
  va_end(args);
  exit_with_hook(1);
}

void tool_show_banner(const char *program) {
  printf("Tavex %s %s\n", program, ZAF_VERSION_TEXT);
  puts("Copyright (C) 2026 The Tavex Kestrel developers.");
  puts("This program is free software; you may redistribute it under the terms of");
  puts("the licence that comes with it.  This program has absolutely no warranty,");
  puts("to the extent permitted by law.");
  exit(0);
}
