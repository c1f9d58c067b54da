// Archive members for front ends: the member-path check, file-mode strings
// and member lines of an archive listing.
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "tools/common/toolcom.h"
#include "zaf/zaf.h"

int tool_member_path_ok(const char *path) {
  if (path[0] == '/') return 0;
  for (const char *p = path; *p;) {
    const char *end = p;
    while (*end && *end != '/') end++;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return 0;
    p = end;
    while (*p == '/') p++;
  }
  return 1;
}

void tool_mode_letters(mode_t mode, char *out) {
  char type = '-';
  if (S_ISDIR(mode))
    type = 'd';
  else if (S_ISLNK(mode))
    type = 'l';
  else if (S_ISBLK(mode))
    type = 'b';
  else if (S_ISCHR(mode))
    type = 'c';
  else if (S_ISSOCK(mode))
    type = 's';
  else if (S_ISFIFO(mode))
    type = 'p';
  out[0] = type;

  // rwx for owner, group and others; the special bit of each triple turns
  // its x into a letter (lower case when x is set too).
  struct triple {
    mode_t read, write, exec, special;
    char with_exec, without_exec;
  };
  static constexpr triple triples[] = {
      {S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's', 'S'},
      {S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's', 'S'},
      {S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't', 'T'},
  };
  char *p = out + 1;
  for (const triple &t : triples) {
    *p++ = mode & t.read ? 'r' : '-';
    *p++ = mode & t.write ? 'w' : '-';
    if (mode & t.special)
      *p++ = mode & t.exec ? t.with_exec : t.without_exec;
    else
      *p++ = mode & t.exec ? 'x' : '-';
  }
  *p = '\0';
}

void tool_print_member_line(FILE *stream, zaf_file *member, bool verbose, bool offsets) {
  struct stat st;
  if (verbose && member->target->member_stat(member, &st) == 0) {
    char mode[11];
    tool_mode_letters(st.st_mode, mode);
    char date[32];
    time_t when = st.st_mtime;
    const char *text = ctime(&when);
    if (text)
      snprintf(date, sizeof date, "%.12s %.4s", text + 4, text + 20);
    else
      snprintf(date, sizeof date, "<time data corrupt>");
    fprintf(stream, "%s %ld/%ld %6lu %s ", mode + 1, static_cast<long>(st.st_uid),
            static_cast<long>(st.st_gid), static_cast<unsigned long>(st.st_size), date);
  }
  fputs(member->path, stream);
  if (offsets) {
    // A thin archive's member is a file of its own; its place in the archive
    // is the one recorded for its header.
    bool thin = member->container && member->container->thin_archive;
    fprintf(stream, " 0x%lx", static_cast<unsigned long>(thin ? member->proxy_origin : member->origin));
  }
  fputc('\n', stream);
}
