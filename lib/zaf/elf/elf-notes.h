// ELF notes and ELF32 core files: the note walker and the handlers of each
// note owner, core-file recognition and its queries, the build-id scan of
// an image inside a core file, and the note writers.
#pragma once

#include <cstdint>

#include "zaf/elf/elf-zaf.h"

// A new build id of size bytes in the file's arena, or null.
[[nodiscard]] zaf_build_id *zaf_new_build_id(zaf_file *file, const unsigned char *bytes, uint64_t size);

// One note of a buffer being walked; name and descriptor point into it.
struct elf_note_rec {
  uint64_t namesz;
  uint64_t descsz;
  uint64_t type;
  const char *name;
  const unsigned char *desc;
  uint64_t desc_pos;  // file position of the descriptor
};

// A "stapsdt" note of an object: a copy of its descriptor.
struct elf_stapsdt_note {
  elf_stapsdt_note *next;
  uint64_t size;
  unsigned char data[8];  // size bytes from here
};

// recognise[core]: an ELF32 core file of the vector's byte order and
// machine; its program headers become sections and its notes are read.
zaf_cleanup_fn zaf_elf32_recognize_core(zaf_file *file);

// Reads size bytes at position and walks their notes.
[[nodiscard]] bool zaf_elf_read_notes_at(zaf_file *file, uint64_t position, uint64_t size, uint64_t alignment);

// A core pseudo-section "<name>/<thread id>" and, once, "<name>" beside it.
[[nodiscard]] bool zaf_elf_make_core_section(zaf_file *file, const char *name, uint64_t size, uint64_t position);
// The field up to its first NUL or max bytes, copied into the arena.
[[nodiscard]] const char *zaf_elf_note_string(zaf_file *file, const unsigned char *field, uint64_t max);

// The GNU note handler (build-id, program properties).
[[nodiscard]] bool zaf_elf_parse_gnu_note(zaf_file *file, const elf_note_rec *note);
// Program-property notes: each property goes into the file's sorted list
// (elf_file_data.properties, elf-properties.h); false, with a warning, for
// a corrupt note.
[[nodiscard]] bool zaf_elf_parse_properties(zaf_file *file, const elf_note_rec *note);

// The core queries of the ELF vectors.
const char *zaf_elf32_core_command_line(zaf_file *file);
int zaf_elf32_core_signal(zaf_file *file);
int zaf_elf32_core_pid(zaf_file *file);
bool zaf_elf32_core_matches_program(zaf_file *core, zaf_file *exec);
// core_find_build_id: the build-id of the ELF image at image_pos.
bool zaf_elf32_core_scan_build_id(zaf_file *file, uint64_t image_pos);

// ---- Writing notes ------------------------------------------------------------------------

// Appends one note to a heap buffer (null for a new one) of *size bytes;
// the grown buffer, or null with the old one untouched.
[[nodiscard]] char *zaf_elf_append_note(zaf_file *file, char *buffer, int *size, const char *owner, int type,
                                        const void *desc, int desc_size);

// What the process-information writers record.
struct zaf_elf_prpsinfo {
  char state;
  char sname;
  char zomb;
  char nice;
  uint64_t flag;
  uint32_t uid;
  uint32_t gid;
  int32_t pid;
  int32_t ppid;
  int32_t pgrp;
  int32_t sid;
  char program[17];
  char arguments[81];
};

// Through the backend's write_core_note hook; without one, or when it
// fails, the buffer is freed and the result is null.
[[nodiscard]] char *zaf_elf_write_prpsinfo_note(zaf_file *file, char *buffer, int *size, const char *program,
                                                const char *arguments);
[[nodiscard]] char *zaf_elf_write_prstatus_note(zaf_file *file, char *buffer, int *size, long pid, int signal,
                                                const void *registers);
[[nodiscard]] char *zaf_elf_write_prpsinfo32_note(zaf_file *file, char *buffer, int *size,
                                                  const zaf_elf_prpsinfo *info);
[[nodiscard]] char *zaf_elf_write_prpsinfo64_note(zaf_file *file, char *buffer, int *size,
                                                  const zaf_elf_prpsinfo *info);
// The note of a register pseudo-section, by its name; null (buffer
// untouched) for a name without one.
[[nodiscard]] char *zaf_elf_write_register_note(zaf_file *file, char *buffer, int *size, const char *name,
                                                const void *data, int data_size);
[[nodiscard]] char *zaf_elf_write_file_note(zaf_file *file, char *buffer, int *size, const void *data,
                                            int data_size);

// One writer per register pseudo-section.
#define ZAF_ELF_REGISTER_NOTE_WRITERS(X)                                                                      \
  X(prfpreg, ".reg2") X(xfp, ".reg-xfp") X(xstate, ".reg-xstate") X(x86_segbases, ".reg-x86-segbases")        \
  X(ppc_vmx, ".reg-ppc-vmx") X(ppc_vsx, ".reg-ppc-vsx") X(ppc_tar, ".reg-ppc-tar") X(ppc_ppr, ".reg-ppc-ppr") \
  X(ppc_dscr, ".reg-ppc-dscr") X(ppc_ebb, ".reg-ppc-ebb") X(ppc_pmu, ".reg-ppc-pmu")                          \
  X(ppc_tm_cgpr, ".reg-ppc-tm-cgpr") X(ppc_tm_cfpr, ".reg-ppc-tm-cfpr") X(ppc_tm_cvmx, ".reg-ppc-tm-cvmx")     \
  X(ppc_tm_cvsx, ".reg-ppc-tm-cvsx") X(ppc_tm_spr, ".reg-ppc-tm-spr") X(ppc_tm_ctar, ".reg-ppc-tm-ctar")      \
  X(ppc_tm_cppr, ".reg-ppc-tm-cppr") X(ppc_tm_cdscr, ".reg-ppc-tm-cdscr")                                     \
  X(s390_timer, ".reg-s390-timer") X(s390_todcmp, ".reg-s390-todcmp") X(s390_todpreg, ".reg-s390-todpreg")    \
  X(s390_ctrs, ".reg-s390-ctrs") X(s390_prefix, ".reg-s390-prefix") X(s390_last_break, ".reg-s390-last-break") \
  X(s390_system_call, ".reg-s390-system-call") X(s390_tdb, ".reg-s390-tdb")                                   \
  X(s390_vxrs_low, ".reg-s390-vxrs-low") X(s390_vxrs_high, ".reg-s390-vxrs-high")                             \
  X(s390_gs_cb, ".reg-s390-gs-cb") X(s390_gs_bc, ".reg-s390-gs-bc")                                           \
  X(arm_vfp, ".reg-arm-vfp") X(aarch_tls, ".reg-aarch-tls") X(aarch_hw_break, ".reg-aarch-hw-break")          \
  X(aarch_hw_watch, ".reg-aarch-hw-watch") X(aarch_sve, ".reg-aarch-sve") X(aarch_pauth, ".reg-aarch-pauth")  \
  X(aarch_mte, ".reg-aarch-mte") X(aarch_ssve, ".reg-aarch-ssve") X(aarch_za, ".reg-aarch-za")                \
  X(aarch_zt, ".reg-aarch-zt") X(arc_v2, ".reg-arc-v2") X(gdb_tdesc, ".gdb-tdesc")                            \
  X(riscv_csr, ".reg-riscv-csr") X(loongarch_cpucfg, ".reg-loongarch-cpucfg")                                 \
  X(loongarch_lbt, ".reg-loongarch-lbt") X(loongarch_lsx, ".reg-loongarch-lsx")                               \
  X(loongarch_lasx, ".reg-loongarch-lasx")

#define ZAF_ELF_DECLARE_REGISTER_NOTE_WRITER(stem, section)                                     \
  [[nodiscard]] char *zaf_elf_write_##stem##_note(zaf_file *file, char *buffer, int *size, \
                                                  const void *data, int data_size);
ZAF_ELF_REGISTER_NOTE_WRITERS(ZAF_ELF_DECLARE_REGISTER_NOTE_WRITER)
#undef ZAF_ELF_DECLARE_REGISTER_NOTE_WRITER
