// ELF notes: the note walker, the handlers of each note owner that turn
// core-file notes into pseudo-sections and the core record, the GNU and
// stapsdt notes of objects, and the note writers.
#include "zaf/elf/elf-notes.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "zaf/libzaf.h"

namespace {

// Turns a buffer of ELF notes into sections, core-record fields, build ids and kept stapsdt notes,
// and builds such notes for output. zaf_elf_read_notes_at loads a range of the file and hands it
// to zaf_elf_parse_notes, which bounds-checks one note at a time and passes it on by file format:
// object notes go to the GNU or stapsdt code, core notes through dispatch_core_note to their
// owner's handler. The handlers share the core record, whose lwpid and pid supply the suffix of
// section names, so a note that sets the thread must come before the notes that describe it.
// Sections refer to descriptor bytes by file position, while strings are copied, because the
// buffer is freed after the walk. The writers meet in zaf_elf_append_note, apart from two that go
// through a backend hook.
uint64_t hdr32(const zaf_file *file, const unsigned char *p) { return file->target->hdr_read_u32(p); }
// Reads with the target's data accessor. The Linux, win32 and QNX descriptors are read this way,
// while note headers and the BSD descriptors go through hdr32.
uint64_t data32(const zaf_file *file, const unsigned char *p) { return file->target->read_u32(p); }
// Keeps the sign of the 16-bit signal field, which the signal > 0 test in parse_qnx_note relies
// on.
int32_t data16_signed(const zaf_file *file, const unsigned char *p) {
  return static_cast<int32_t>(file->target->read_s16(p));
}

// Dereferences the core record unchecked, so it must exist before a core handler or
// zaf_elf_make_core_section runs.
elf_core_info &core_of(zaf_file *file) { return *zaf_elf_data(file)->core; }

// Whether the note's name is exactly text (namesz counting its NUL).
bool name_is(const elf_note_rec &note, const char *text) {
  // The NUL is part of both the length and the comparison: "GDB" matches a namesz of 4, not 3, and
  // a longer name with the same start does not match.
  size_t length = strlen(text);
  return note.namesz == length + 1 && memcmp(note.name, text, length + 1) == 0;
}

// A section over bytes of the file that has no address, named as given
// (never copied), even when the name is taken.
zaf_sect *contents_section(zaf_file *file, const char *name, uint64_t size, uint64_t position, uint32_t power) {
  // The section keeps the caller's name pointer, so pass a literal or a pool copy; a name
  // formatted in a local buffer would dangle.
  zaf_sect *section = zaf_new_section_always_flags(file, name, ZAF_SECT_CONTENTS);
  if (!section) return nullptr;
  section->size = size;
  section->file_pos = position;
  section->align_power = power;
  return section;
}

// The alignment power of an auxiliary-vector section: one more than the
// class's words in 32-bit units.
uint32_t auxv_power(const zaf_file *file) { return zaf_elf_backend(file)->class_ops->arch_bits / 32 + 1; }

// Goes through zaf_elf_make_core_section, so the descriptor appears under the thread's name and,
// the first time, under the plain name too.
bool whole_descriptor(zaf_file *file, const elf_note_rec &note, const char *name) {
  return zaf_elf_make_core_section(file, name, note.descsz, note.desc_pos);
}

// Makes one section with no thread suffix, unlike whole_descriptor.
bool auxv_section(zaf_file *file, const char *name, uint64_t size, uint64_t position) {
  return contents_section(file, name, size, position, auxv_power(file)) != nullptr;
}

// ---- Generic core notes ---------------------------------------------------------------------

struct named_type {
  // The number alone does not identify a note: parse_core_note also checks the owner before it
  // uses the name found here.
  uint32_t type;
  const char *name;
};

// Register notes that the Linux kernel writes under the name "LINUX".
constexpr named_type linux_notes[] = {
    {256, ".reg-ppc-vmx"},
    {258, ".reg-ppc-vsx"},
    {259, ".reg-ppc-tar"},
    {260, ".reg-ppc-ppr"},
    {261, ".reg-ppc-dscr"},
    {262, ".reg-ppc-ebb"},
    {263, ".reg-ppc-pmu"},
    {264, ".reg-ppc-tm-cgpr"},
    {265, ".reg-ppc-tm-cfpr"},
    {266, ".reg-ppc-tm-cvmx"},
    {267, ".reg-ppc-tm-cvsx"},
    {268, ".reg-ppc-tm-spr"},
    {269, ".reg-ppc-tm-ctar"},
    {270, ".reg-ppc-tm-cppr"},
    {271, ".reg-ppc-tm-cdscr"},
    {514, ".reg-xstate"},
    {768, ".reg-s390-high-gprs"},
    {769, ".reg-s390-timer"},
    {770, ".reg-s390-todcmp"},
    {771, ".reg-s390-todpreg"},
    {772, ".reg-s390-ctrs"},
    {773, ".reg-s390-prefix"},
    {774, ".reg-s390-last-break"},
    {775, ".reg-s390-system-call"},
    {776, ".reg-s390-tdb"},
    {777, ".reg-s390-vxrs-low"},
    {778, ".reg-s390-vxrs-high"},
    {779, ".reg-s390-gs-cb"},
    {780, ".reg-s390-gs-bc"},
    {1024, ".reg-arm-vfp"},
    {1025, ".reg-aarch-tls"},
    {1026, ".reg-aarch-hw-break"},
    {1027, ".reg-aarch-hw-watch"},
    {1029, ".reg-aarch-sve"},
    {1030, ".reg-aarch-pauth"},
    {1033, ".reg-aarch-mte"},
    {1035, ".reg-aarch-ssve"},
    {1036, ".reg-aarch-za"},
    {1037, ".reg-aarch-zt"},
    {1536, ".reg-arc-v2"},
    {2560, ".reg-loongarch-cpucfg"},
    {2562, ".reg-loongarch-lsx"},
    {2563, ".reg-loongarch-lasx"},
    {2564, ".reg-loongarch-lbt"},
    {0x46e62b7f, ".reg-xfp"},
};

// Null means no row has the type; parse_core_note then accepts the note without making a section.
const char *name_of_type(const named_type *table, size_t count, uint64_t type) {
  for (size_t i = 0; i < count; i++)
    if (table[i].type == type) return table[i].name;
  return nullptr;
}

// The first word of the descriptor picks the kind, so the caller must have checked that at least 4
// bytes are there.
bool parse_win32_note(zaf_file *file, const elf_note_rec &note) {
  static constexpr const char *kinds[] = {"NOTE_INFO_PROCESS", "NOTE_INFO_THREAD", "NOTE_INFO_MODULE",
                                          "NOTE_INFO_MODULE64"};
  // Covers the fixed words read below: three 32-bit words for kinds 1 to 3, and for kind 4 a
  // 64-bit value at 4 followed by a word at 12, which ends at 16.
  static constexpr uint64_t minimum[] = {12, 12, 12, 16};
  uint64_t kind = data32(file, note.desc);
  // An unknown kind is skipped as a success, and this range check also keeps kind - 1 inside both
  // tables.
  if (kind < 1 || kind > 4) return true;
  if (note.descsz < minimum[kind - 1]) {
    _zaf_report_error("%pB: warning: win32pstatus %s of size %lu bytes is too small", file, kinds[kind - 1],
                      static_cast<unsigned long>(note.descsz));
    // A short note costs a warning but not the core file: returning false would stop the whole
    // walk.
    return true;
  }
  elf_core_info &core = core_of(file);
  char name[40];
  switch (kind) {
    case 1:
      core.pid = static_cast<int32_t>(data32(file, note.desc + 4));
      core.signal = static_cast<int32_t>(data32(file, note.desc + 8));
      return true;
    case 2: {
      // The thread section leaves out the three leading words, so a 100-byte descriptor yields 88
      // bytes starting at desc_pos + 12.
      snprintf(name, sizeof name, ".reg/%ld", static_cast<long>(data32(file, note.desc + 4)));
      char *copy = _zaf_pool_copy(file, name, strlen(name));
      if (!copy || !contents_section(file, copy, note.descsz - 12, note.desc_pos + 12, 2)) return false;
      // A nonzero third word marks the thread that also gets the plain ".reg"; the first such note
      // wins, since a later one finds the section already there.
      if (data32(file, note.desc + 8) != 0 && !zaf_find_section(file, ".reg") &&
          !contents_section(file, ".reg", note.descsz - 12, note.desc_pos + 12, 2))
        return false;
      return true;
    }
    default: {
      uint64_t name_size;
      if (kind == 3) {
        // The module section is named after the value at offset 4, padded to 8 hex digits here and
        // to 16 for kind 4, so 0x400000 becomes ".module/00400000".
        snprintf(name, sizeof name, ".module/%08lx", static_cast<unsigned long>(data32(file, note.desc + 4)));
        name_size = data32(file, note.desc + 8);
      } else {
        snprintf(name, sizeof name, ".module/%016llx",
                 static_cast<unsigned long long>(file->target->read_u64(note.desc + 4)));
        name_size = data32(file, note.desc + 12);
      }
      char *copy = _zaf_pool_copy(file, name, strlen(name));
      if (!copy) return false;
      // With a name size of 10, a 20-byte descriptor fails this test because 22 bytes are needed.
      // The module still gets a section, of size 0, and the walk goes on.
      if (note.descsz < name_size + 12) {
        _zaf_report_error("%pB: win32pstatus NOTE_INFO_MODULE of size %lu is too small to contain a name of size %u",
                          file, static_cast<unsigned long>(note.descsz), static_cast<unsigned>(name_size));
        return contents_section(file, copy, 0, note.desc_pos, 2) != nullptr;
      }
      // Unlike a thread's section, this one spans the whole descriptor, leading words included.
      return contents_section(file, copy, note.descsz, note.desc_pos, 2) != nullptr;
    }
  }
}

// Fallback for owners without a handler of their own, and the second step for "CORE" notes. Types
// it does not know are accepted, so an unfamiliar note does not make the core unreadable.
bool parse_core_note(zaf_file *file, const elf_note_rec &note) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  switch (note.type) {
    case 1:
      // The hook's result is dropped on purpose of the return below: a descriptor that the backend
      // does not accept leaves the walk going.
      if (backend->read_prstatus_note) (void)backend->read_prstatus_note(file, const_cast<elf_note_rec *>(&note));
      return true;
    case 2: return whole_descriptor(file, note, ".reg2");
    case 3:
    case 13:
      if (backend->read_psinfo_note) (void)backend->read_psinfo_note(file, const_cast<elf_note_rec *>(&note));
      return true;
    case 6: return auxv_section(file, ".auxv", note.descsz, note.desc_pos);
    case 18:
      // The length test guards the read of the kind word in parse_win32_note. The name is matched
      // by its first 5 bytes, so a longer name starting with "win32" is taken too.
      if (note.descsz >= 4 && note.namesz >= 5 && memcmp(note.name, "win32", 5) == 0)
        return parse_win32_note(file, note);
      return true;
    // This number and the next carry their meaning only under the owner "GDB"; from another owner
    // the note is passed over.
    case 2304: return name_is(note, "GDB") ? whole_descriptor(file, note, ".reg-riscv-csr") : true;
    case 0xff000000: return name_is(note, "GDB") ? whole_descriptor(file, note, ".gdb-tdesc") : true;
    case 0x46494c45: return whole_descriptor(file, note, ".note.linuxcore.file");
    case 0x53494749: return whole_descriptor(file, note, ".note.linuxcore.siginfo");
    default: break;
  }
  const char *name = name_of_type(linux_notes, std::size(linux_notes), note.type);
  // The owner must be exactly "LINUX", since other owners use the same numbers; a match becomes a
  // section over the whole descriptor.
  if (name && name_is(note, "LINUX")) return whole_descriptor(file, note, name);
  return true;
}

// ---- "CORE" notes in fixed layouts ----------------------------------------------------------

struct status_layout {
  // A row is chosen by the exact descriptor size; the other members are offsets into the
  // descriptor, except reg_size.
  uint64_t size, signal, pid, lwpid, reg_size, reg_offset;
};
// In these rows the registers end the descriptor: 356 + 76 = 432 and 600 + 304 = 904. A new row's
// offsets must stay within its size, as nothing checks them at run time.
constexpr status_layout status_layouts[] = {
    {432, 136, 216, 308, 76, 356},
    {508, 136, 216, 308, 152, 356},
    {824, 264, 360, 520, 224, 600},
    {904, 264, 360, 520, 304, 600},
};

struct thread_layout {
  // The general registers run straight into the floating-point ones, which end the descriptor: in
  // the first row 344 + 76 = 420 and 420 + 380 = 800.
  uint64_t size, reg_size, reg_offset, fp_size, fp_offset;
};
constexpr thread_layout thread_layouts[] = {
    {800, 76, 344, 380, 420},
    {896, 152, 344, 400, 496},
    {1296, 224, 544, 528, 768},
    {1392, 304, 544, 544, 848},
};

struct psinfo_layout {
  // The program name takes 16 bytes at this offset and the command line the 80 after it, so
  // program + 96 must not exceed size.
  uint64_t size, program;
};
constexpr psinfo_layout psinfo_layouts[] = {{260, 84}, {328, 120}, {360, 88}, {440, 136}};

// The size match made by the caller is what keeps these reads inside the descriptor.
bool prstatus_by_layout(zaf_file *file, const elf_note_rec &note, const status_layout &l) {
  elf_core_info &core = core_of(file);
  core.signal = data16_signed(file, note.desc + l.signal);
  core.pid = static_cast<int32_t>(data32(file, note.desc + l.pid));
  // Must be set before the section is made, because zaf_elf_make_core_section takes the name's
  // suffix from lwpid.
  core.lwpid = static_cast<int32_t>(data32(file, note.desc + l.lwpid));
  // When an earlier thread already made ".reg", the call below adds just this thread's section and
  // leaves the plain one where it is.
  if (zaf_sect *reg = zaf_find_section(file, ".reg")) reg->size = l.reg_size;
  return zaf_elf_make_core_section(file, ".reg", l.reg_size, note.desc_pos + l.reg_offset);
}

bool lwpstatus_by_layout(zaf_file *file, const elf_note_rec &note, const thread_layout &l) {
  elf_core_info &core = core_of(file);
  char name[32];
  snprintf(name, sizeof name, "%s/%i", ".reg2", core.lwpid);
  core.lwpid = static_cast<int32_t>(data32(file, note.desc + 4));
  core.signal = data16_signed(file, note.desc + 12);
  if (zaf_sect *reg = zaf_find_section(file, ".reg"))
    reg->size = l.reg_size;
  else if (!zaf_elf_make_core_section(file, ".reg", l.reg_size, note.desc_pos + l.reg_offset))
    return false;
  if (zaf_sect *fp = zaf_find_section(file, name)) {
    fp->size = l.fp_size;
    fp->file_pos = note.desc_pos + l.fp_offset;
    fp->align_power = 2;
    return true;
  }
  return zaf_elf_make_core_section(file, ".reg2", l.fp_size, note.desc_pos + l.fp_offset);
}

// Matches the descriptor against the fixed layouts by size, then hands the note to parse_core_note
// in either case, so the backend's hooks and the common types still apply. A size without a row is
// not an error.
bool parse_core_owner_note(zaf_file *file, const elf_note_rec &note) {
  bool ok = true;
  if (note.type == 1) {
    // The sizes in a table differ, so at most one row matches and ok is not overwritten by a
    // second one.
    for (const status_layout &l : status_layouts)
      if (note.descsz == l.size) ok = prstatus_by_layout(file, note, l);
  } else if (note.type == 3 || note.type == 13) {
    for (const psinfo_layout &l : psinfo_layouts) {
      if (note.descsz != l.size) continue;
      elf_core_info &core = core_of(file);
      core.program = zaf_elf_note_string(file, note.desc + l.program, 16);
      // For a 260-byte descriptor the program is read at 84 and the command at 84 + 16 = 100.
      core.command = zaf_elf_note_string(file, note.desc + l.program + 16, 80);
    }
  } else if (note.type == 16) {
    for (const thread_layout &l : thread_layouts)
      if (note.descsz == l.size) ok = lwpstatus_by_layout(file, note, l);
  } else if (note.type == 17 && (note.descsz == 128 || note.descsz == 152)) {
    core_of(file).lwpid = static_cast<int32_t>(data32(file, note.desc + 4));
  }
  return ok && parse_core_note(file, note);
}

// ---- Other owners ---------------------------------------------------------------------------------

bool parse_freebsd_note(zaf_file *file, const elf_note_rec &note) {
  const unsigned char *d = note.desc;
  elf_core_info &core = core_of(file);
  unsigned elf_class = zaf_elf_data(file)->header.ident[EI_CLASS];
  switch (note.type) {
    case 1: {
      // The class decides the width of the fields below, so a file that is neither 32-bit nor
      // 64-bit is refused.
      if (elf_class != 1 && elf_class != 2) return false;
      bool wide = elf_class == 2;
      // 48 and 28 are the offsets where the registers begin, so passing this test puts all the
      // fields read below in range. The first word is a version, and 1 is the one accepted.
      if (note.descsz < (wide ? 48u : 28u) || hdr32(file, d) != 1) return false;
      uint64_t reg_size = wide ? file->target->hdr_read_u64(d + 16) : hdr32(file, d + 8);
      uint64_t o = wide ? 32 : 16;
      // The first nonzero signal stays; the status notes of further threads do not replace it.
      if (core.signal == 0) core.signal = static_cast<int32_t>(hdr32(file, d + o + 4));
      core.lwpid = static_cast<int32_t>(hdr32(file, d + o + 8));
      // The signal and thread id end at o + 12; the 64-bit layout pads 4 more bytes, so the
      // registers start at 32 + 16 = 48 against 16 + 12 = 28.
      uint64_t start = o + (wide ? 16 : 12);
      // Cannot wrap, since descsz was checked to be at least start; written as a sum, a huge
      // reg_size could overflow.
      if (note.descsz - start < reg_size) return false;
      return zaf_elf_make_core_section(file, ".reg", reg_size, note.desc_pos + start);
    }
    case 2: return whole_descriptor(file, note, ".reg2");
    case 3: {
      bool wide = elf_class == 2;
      // Requires 120 bytes in the 64-bit layout and 108 in the 32-bit one, which covers both
      // strings.
      if (note.descsz <= (wide ? 119u : 107u) || hdr32(file, d) != 1) return false;
      core.program = zaf_elf_note_string(file, d + (wide ? 16 : 8), 17);
      core.command = zaf_elf_note_string(file, d + (wide ? 33 : 25), 81);
      // In the 32-bit layout the pid fills bytes 108 to 111 and may be absent: a descriptor of 108
      // to 111 bytes is accepted and leaves core.pid alone.
      if (note.descsz >= (wide ? 120u : 112u)) core.pid = static_cast<int32_t>(hdr32(file, d + (wide ? 116 : 108)));
      return true;
    }
    case 7: return whole_descriptor(file, note, ".thrmisc");
    case 8: return whole_descriptor(file, note, ".note.freebsdcore.proc");
    case 9: return whole_descriptor(file, note, ".note.freebsdcore.files");
    case 10: return whole_descriptor(file, note, ".note.freebsdcore.vmmap");
    case 17: return whole_descriptor(file, note, ".note.freebsdcore.lwpinfo");
    case 16:
      // The descriptor starts with the size of each entry.
      if (note.descsz < 4) return true;
      return auxv_section(file, ".auxv", note.descsz - 4, note.desc_pos + 4);
    case 512: return whole_descriptor(file, note, ".reg-x86-segbases");
    case 514: return whole_descriptor(file, note, ".reg-xstate");
    case 1024: return whole_descriptor(file, note, ".reg-arm-vfp");
    case 1025: return whole_descriptor(file, note, ".reg-aarch-tls");
    default: return true;
  }
}

bool parse_netbsd_note(zaf_file *file, const elf_note_rec &note) {
  elf_core_info &core = core_of(file);
  // "NetBSD-CORE@<thread id>": the number is read within the name's bytes.
  const char *at = static_cast<const char *>(memchr(note.name, '@', note.namesz));
  // Done before the switch so that the sections made below carry this thread: registers under
  // "NetBSD-CORE@7" become ".reg/7". A name without '@' keeps the earlier lwpid.
  if (at) {
    int64_t id = 0;
    // The name need not end in a NUL, so the loop is bounded by namesz as well as by the first
    // character that is not a digit.
    for (const char *p = at + 1; p < note.name + note.namesz && *p >= '0' && *p <= '9'; p++)
      id = id < 0x7fffffff ? id * 10 + (*p - '0') : id;
    core.lwpid = static_cast<int32_t>(id);
  }
  const unsigned char *d = note.desc;
  switch (note.type) {
    case 1:
      // 156 bytes cover the furthest read, up to 31 characters from offset 124.
      if (note.descsz < 156) return false;
      core.signal = static_cast<int32_t>(hdr32(file, d + 8));
      core.pid = static_cast<int32_t>(hdr32(file, d + 80));
      core.command = zaf_elf_note_string(file, d + 124, 31);
      return whole_descriptor(file, note, ".note.netbsdcore.procinfo");
    case 2:
      if (note.descsz < 4) return true;
      // Skips the leading 4 bytes, as the FreeBSD case does, so the section starts at the vector's
      // entries.
      return auxv_section(file, ".auxv", note.descsz - 4, note.desc_pos + 4);
    case 24: return whole_descriptor(file, note, ".note.netbsdcore.lwpstatus");
    default: break;
  }
  // From 32 up, the meaning of a type depends on the architecture; lower numbers not handled above
  // are ignored.
  if (note.type < 32) return true;
  uint64_t reg = 33;
  uint64_t reg2 = 35;
  // The pair differs by architecture, so one number can mean two things: 35 is ".reg" for
  // architecture 28 but ".reg2" by default.
  switch (static_cast<unsigned>(zaf_file_arch(file))) {
    case 5:
    case 29:
    case 79:
      reg = 32;
      reg2 = 34;
      break;
    case 28:
      reg = 35;
      reg2 = 37;
      break;
    default: break;
  }
  if (note.type == reg) return whole_descriptor(file, note, ".reg");
  if (note.type == reg2) return whole_descriptor(file, note, ".reg2");
  return true;
}

bool parse_openbsd_note(zaf_file *file, const elf_note_rec &note) {
  elf_core_info &core = core_of(file);
  switch (note.type) {
    case 10:
      // Covers the furthest read, up to 31 characters from offset 72.
      if (note.descsz < 104) return false;
      core.signal = static_cast<int32_t>(hdr32(file, note.desc + 8));
      core.pid = static_cast<int32_t>(hdr32(file, note.desc + 32));
      core.command = zaf_elf_note_string(file, note.desc + 72, 31);
      return true;
    case 11: return auxv_section(file, ".auxv", note.descsz, note.desc_pos);
    case 20: return whole_descriptor(file, note, ".reg");
    case 21: return whole_descriptor(file, note, ".reg2");
    case 22: return whole_descriptor(file, note, ".reg-xfp");
    case 23: return auxv_section(file, ".wcookie", note.descsz, note.desc_pos);
    default: return true;
  }
}

// The thread a QNX core file's status notes speak of, kept across notes
// (and files) as the QNX note layout expects.
long qnx_current_thread = 0;

// Builds the suffix from qnx_current_thread instead of calling zaf_elf_make_core_section, because
// core.lwpid here holds the selected thread, not the one being described.
bool qnx_register_section(zaf_file *file, const elf_note_rec &note, const char *base) {
  char name[48];
  snprintf(name, sizeof name, "%s/%ld", base, qnx_current_thread);
  char *copy = _zaf_pool_copy(file, name, strlen(name));
  if (!copy || !contents_section(file, copy, note.descsz, note.desc_pos, 2)) return false;
  // The plain name goes to the thread that the status notes selected, and once: a second match
  // finds the section there.
  if (qnx_current_thread == core_of(file).lwpid && !zaf_find_section(file, base))
    return contents_section(file, base, note.descsz, note.desc_pos, 2) != nullptr;
  return true;
}

bool parse_qnx_note(zaf_file *file, const elf_note_rec &note) {
  elf_core_info &core = core_of(file);
  switch (note.type) {
    case 7: return whole_descriptor(file, note, ".qnx_core_info");
    case 8: {
      // The last field read is the 16-bit signal at offset 14, which ends at 16.
      if (note.descsz < 16) return false;
      core.pid = static_cast<int32_t>(data32(file, note.desc));
      qnx_current_thread = static_cast<long>(data32(file, note.desc + 4));
      uint64_t flags = data32(file, note.desc + 8);
      int32_t signal = data16_signed(file, note.desc + 14);
      // A positive signal selects this thread as the core's; so does flag 0x80 below. If several
      // threads qualify, the last one in the file stays selected.
      if (signal > 0) {
        core.signal = signal;
        core.lwpid = static_cast<int32_t>(qnx_current_thread);
      }
      if (flags & 0x80) core.lwpid = static_cast<int32_t>(qnx_current_thread);
      char name[48];
      snprintf(name, sizeof name, ".qnx_core_status/%ld", qnx_current_thread);
      char *copy = _zaf_pool_copy(file, name, strlen(name));
      if (!copy || !contents_section(file, copy, note.descsz, note.desc_pos, 2)) return false;
      // The plain status section covers the first status note, whether or not that thread is later
      // selected.
      if (!zaf_find_section(file, ".qnx_core_status") &&
          !contents_section(file, ".qnx_core_status", note.descsz, note.desc_pos, 2))
        return false;
      return true;
    }
    case 9: return qnx_register_section(file, note, ".reg");
    case 10: return qnx_register_section(file, note, ".reg2");
    default: return true;
  }
}

// The owner string itself becomes the section name, copied because the note buffer does not
// outlive the walk.
bool parse_spu_note(zaf_file *file, const elf_note_rec &note) {
  char *name = _zaf_pool_copy(file, note.name, note.namesz);
  if (!name) return false;
  // The index is valid because the dispatcher matched the 4 bytes "SPU/", so namesz is at least 4.
  // The last byte, normally the name's NUL, is overwritten to guarantee termination.
  name[note.namesz - 1] = '\0';
  return contents_section(file, name, note.descsz, note.desc_pos, 1) != nullptr;
}

bool parse_gnu(zaf_file *file, const elf_note_rec &note) { return zaf_elf_parse_gnu_note(file, &note); }
bool parse_generic(zaf_file *file, const elf_note_rec &note) { return parse_core_note(file, note); }

struct note_owner {
  const char *name;
  // Bytes compared, without the NUL, so a row matches any name that begins with its text;
  // "NetBSD-CORE@7" reaches its handler that way.
  size_t length;
  bool (*handler)(zaf_file *file, const elf_note_rec &note);
};

// Searched from the last row up: "CORE" first, "" (every note) last.
constexpr note_owner note_owners[] = {
    {"", 0, parse_generic},
    {"FreeBSD", 7, parse_freebsd_note},
    {"NetBSD-CORE", 11, parse_netbsd_note},
    {"OpenBSD", 7, parse_openbsd_note},
    {"QNX", 3, parse_qnx_note},
    {"SPU/", 4, parse_spu_note},
    {"GNU", 3, parse_gnu},
    {"CORE", 4, parse_core_owner_note},
};

bool dispatch_core_note(zaf_file *file, const elf_note_rec &note) {
  // The row with length 0 matches any name, so names like "LINUX" end up in parse_generic. That
  // row must stay first in the table, or it would hide the rows before it.
  for (size_t i = std::size(note_owners); i-- > 0;) {
    const note_owner &owner = note_owners[i];
    if (owner.length <= note.namesz && memcmp(owner.name, note.name, owner.length) == 0)
      return owner.handler(file, note);
  }
  return true;
}

bool keep_stapsdt_note(zaf_file *file, const elf_note_rec &note) {
  // Allocates from the start of data and reserves at least the 8 bytes the struct declares; a
  // 40-byte descriptor takes offsetof + 40.
  size_t bytes = offsetof(elf_stapsdt_note, data) + (note.descsz > 8 ? note.descsz : 8);
  auto *node = static_cast<elf_stapsdt_note *>(zaf_pool_alloc(file, bytes));
  if (!node) return false;
  elf_file_data *data = zaf_elf_data(file);
  node->size = note.descsz;
  if (note.descsz != 0) memcpy(node->data, note.desc, note.descsz);
  // Notes are pushed at the front, so the list runs from the last note in the file to the first.
  node->next = data->sdt_notes;
  data->sdt_notes = node;
  return true;
}

}  // namespace

// ---- Walking notes ------------------------------------------------------------------------------

zaf_build_id *zaf_new_build_id(zaf_file *file, const unsigned char *bytes, uint64_t size) {
  // Rejects a size that would wrap the sum passed to the allocator and yield a block too small for
  // the copy.
  if (size > SIZE_MAX - sizeof(zaf_build_id)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  auto *id = static_cast<zaf_build_id *>(zaf_pool_alloc(file, offsetof(zaf_build_id, data) + (size > 8 ? size : 8)));
  if (!id) return nullptr;
  id->size = size;
  memcpy(id->data, bytes, size);
  return id;
}

// Reached from object files by the walker and from core files by the "GNU" row. Types other than 3
// and 5 are accepted and ignored.
bool zaf_elf_parse_gnu_note(zaf_file *file, const elf_note_rec *note) {
  switch (note->type) {
    case 3: {
      // An empty build id counts as a malformed note and ends the walk with failure.
      if (note->descsz == 0) return false;
      zaf_build_id *id = zaf_new_build_id(file, note->desc, note->descsz);
      if (!id) return false;
      // If several build-id notes occur, the last one is kept.
      file->build_id = id;
      return true;
    }
    case 5: return zaf_elf_parse_properties(file, note);
    default: return true;
  }
}

bool zaf_elf_parse_notes(zaf_file *file, const unsigned char *buffer, uint64_t size, uint64_t position,
                         uint64_t alignment) {
  // Alignments 0 to 4 are all walked as 4, and 8 as 8; anything else is refused.
  if (alignment > 4 && alignment != 8) return false;
  if (size == 0) return true;
  // A note header is three 32-bit words. This test and the one at the loop's end keep p + 12
  // within size.
  if (size < 12) return false;
  uint64_t a = alignment <= 4 ? 4 : 8;
  uint64_t p = 0;
  for (;;) {
    elf_note_rec note{};
    note.namesz = hdr32(file, buffer + p);
    note.descsz = hdr32(file, buffer + p + 4);
    note.type = hdr32(file, buffer + p + 8);
    note.name = reinterpret_cast<const char *>(buffer + p + 12);
    // Compares with what remains, not with a sum; the subtraction cannot wrap because the header
    // is known to fit.
    if (size - (p + 12) < note.namesz) return false;
    // Rounds the header plus name up to the alignment: a 5-byte name gives 17, so the descriptor
    // starts at p + 20 for alignment 4 and p + 24 for 8.
    uint64_t desc_offset = p + ((note.namesz + a + 11) & ~(a - 1));
    if (note.descsz != 0 && (desc_offset >= size || size - desc_offset < note.descsz)) return false;
    // Only an empty descriptor can lie past the end here, when the name's padding is cut off;
    // clamping keeps the pointer inside the buffer or just at its end.
    note.desc = buffer + (desc_offset < size ? desc_offset : size);
    note.desc_pos = position + desc_offset;

    bool ok = true;
    if (file->format == ZAF_FORMAT_OBJECT) {
      // Object notes need the exact owner, NUL included, whereas core notes are matched by prefix
      // in dispatch_core_note.
      if (note.namesz == 4 && memcmp(note.name, "GNU", 4) == 0)
        ok = zaf_elf_parse_gnu_note(file, &note);
      else if (note.namesz == 8 && memcmp(note.name, "stapsdt", 8) == 0 && note.type == 3)
        ok = keep_stapsdt_note(file, note);
    } else if (file->format == ZAF_FORMAT_CORE) {
      ok = dispatch_core_note(file, note);
    } else {
      return true;
    }
    if (!ok) return false;

    // With a 5-byte name, a 10-byte descriptor and alignment 4, the note takes 20 + 10 = 30 bytes
    // and the next one starts at p + 32.
    uint64_t next = p + ((desc_offset - p + note.descsz + a - 1) & ~(a - 1));
    // The padding after the last note may be missing, so reaching or passing the end is success. A
    // remainder of 1 to 11 bytes cannot hold a header and fails below.
    if (next >= size) return true;
    if (size - next < 12) return false;
    p = next;
  }
}

bool zaf_elf_read_notes_at(zaf_file *file, uint64_t position, uint64_t size, uint64_t alignment) {
  // A size of 0 or all ones is treated as having no notes, and succeeds without touching the file.
  if (size == 0 || size == UINT64_MAX) return true;
  if (position > static_cast<uint64_t>(INT64_MAX) || zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET) != 0)
    return false;
  uint64_t file_size = zaf_io_file_size(file);
  // Checked before allocating, so that a bad size field does not lead to a huge request. A file
  // size of 0 means unknown, and the range is then probed instead.
  if (file_size != 0 && file_size < size) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return false;
  }
  if (file_size == 0 && !_zaf_range_readable(file, position, size)) return false;
  // Keeps size + 1 below from wrapping, and from being cut short where size_t is narrower than 64
  // bits.
  if (size >= SIZE_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  auto *buffer = static_cast<unsigned char *>(zaf_heap_alloc(size + 1));
  if (!buffer) return false;
  // Seeks again so the read does not depend on where the checks above left the file; a short read
  // is a failure.
  if (zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET) != 0 ||
      zaf_io_read(buffer, size, file) != static_cast<int64_t>(size)) {
    free(buffer);
    return false;
  }
  // A zero byte after the data, so a descriptor clamped to the end of the buffer still points at
  // readable memory.
  buffer[size] = 0;
  bool ok = zaf_elf_parse_notes(file, buffer, size, position, alignment);
  // The note records point into this buffer, so a handler must have copied whatever it keeps.
  free(buffer);
  return ok;
}

bool zaf_elf_make_core_section(zaf_file *file, const char *name, uint64_t size, uint64_t position) {
  const elf_core_info &core = core_of(file);
  char text[96];
  // The suffix is the thread id, or the pid while no thread id is known; hence lwpid has to be set
  // before this call.
  int length = snprintf(text, sizeof text, "%s/%d", name, core.lwpid != 0 ? core.lwpid : core.pid);
  // A name cut off by snprintf is an error, as two different sections could otherwise end up with
  // the same name.
  if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  char *copy = _zaf_pool_copy(file, text, static_cast<size_t>(length));
  if (!copy || !contents_section(file, copy, size, position, 2)) return false;
  // The first thread claims the plain name: after threads 101 and 102 there are ".reg/101",
  // ".reg/102" and a ".reg" over the bytes of 101. That section stores name itself, so it must
  // outlive the file's sections.
  if (zaf_find_section(file, name)) return true;
  return contents_section(file, name, size, position, 2) != nullptr;
}

const char *zaf_elf_note_string(zaf_file *file, const unsigned char *field, uint64_t max) {
  // The search stops at max, so the field needs no terminator, but the caller must have checked
  // that max bytes can be read.
  const void *nul = memchr(field, 0, max);
  size_t length = nul ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - field) : max;
  return _zaf_pool_copy(file, reinterpret_cast<const char *>(field), length);
}

// ---- Writing notes -------------------------------------------------------------------------------------

char *zaf_elf_append_note(zaf_file *file, char *buffer, int *size, const char *owner, int type, const void *desc,
                          int desc_size) {
  // A null owner writes a name size of 0, while an empty string writes 1 for its NUL.
  uint64_t name_size = owner ? strlen(owner) + 1 : 0;
  uint64_t desc_bytes = desc_size > 0 ? static_cast<uint64_t>(desc_size) : 0;
  // The header records the unpadded sizes, and the fields are padded to 4: "CORE" counts 5 and
  // takes 8, so with a 124-byte descriptor the note adds 12 + 8 + 124 = 144 bytes.
  uint64_t name_field = (name_size + 3) & ~uint64_t{3};
  uint64_t desc_field = (desc_bytes + 3) & ~uint64_t{3};
  uint64_t old_size = *size > 0 ? static_cast<uint64_t>(*size) : 0;
  uint64_t new_size = old_size + 12 + name_field + desc_field;
  // The total is handed back through an int, so it may not pass 0x7fffffff.
  if (new_size > 0x7fffffff || name_size > 0xffffffff) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return nullptr;
  }
  // On failure the old buffer and *size are unchanged and still belong to the caller; on success
  // the old pointer must not be used again.
  auto *grown = static_cast<char *>(zaf_heap_resize(buffer, new_size));
  if (!grown) return nullptr;
  auto *p = reinterpret_cast<unsigned char *>(grown + old_size);
  // Clears the new part first so that the padding after name and descriptor is zero.
  memset(p, 0, new_size - old_size);
  file->target->hdr_write_32(name_size, p);
  file->target->hdr_write_32(desc_bytes, p + 4);
  file->target->hdr_write_32(static_cast<uint32_t>(type), p + 8);
  if (name_size != 0) memcpy(p + 12, owner, name_size);
  if (desc_bytes != 0) memcpy(p + 12 + name_field, desc, desc_bytes);
  *size = static_cast<int>(new_size);
  return grown;
}

char *zaf_elf_write_prpsinfo_note(zaf_file *file, char *buffer, int *size, const char *program,
                                  const char *arguments) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  // The arguments after the note type depend on it: type 3 takes the two strings, type 1 a long
  // pid, an int signal and the registers. Their types must match what the hook reads.
  char *result = backend->write_core_note ? backend->write_core_note(file, buffer, size, 3, program, arguments)
                                          : nullptr;
  // Ownership passes in with the call: after a null result the caller must not free or reuse the
  // buffer. The hook must therefore not release it when it fails.
  if (!result) free(buffer);
  return result;
}

char *zaf_elf_write_prstatus_note(zaf_file *file, char *buffer, int *size, long pid, int signal,
                                  const void *registers) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  char *result = backend->write_core_note
                     ? backend->write_core_note(file, buffer, size, 1, pid, signal, registers)
                     : nullptr;
  if (!result) free(buffer);
  return result;
}

namespace {

// The fields of a process-information descriptor after the flag word.
struct prpsinfo_layout {
  // All members but flag_bytes, id_bytes and size are offsets; gid follows uid, and ppid, pgrp and
  // sid follow pid, so they have no entry.
  size_t flag, flag_bytes, uid, id_bytes, pid, program, arguments, size;
};

char *write_prpsinfo(zaf_file *file, char *buffer, int *size, const zaf_elf_prpsinfo *info,
                     const prpsinfo_layout &l) {
  // Must hold the largest layout, 136 bytes; zeroed so that gaps such as bytes 4 to 7 of the
  // 64-bit forms are written as 0.
  unsigned char desc[136] = {};
  const zaf_target_ops *t = file->target;
  desc[0] = static_cast<unsigned char>(info->state);
  desc[1] = static_cast<unsigned char>(info->sname);
  desc[2] = static_cast<unsigned char>(info->zomb);
  desc[3] = static_cast<unsigned char>(info->nice);
  if (l.flag_bytes == 8)
    t->write_64(info->flag, desc + l.flag);
  else
    t->write_32(info->flag, desc + l.flag);
  if (l.id_bytes == 2) {
    t->write_16(info->uid, desc + l.uid);
    t->write_16(info->gid, desc + l.uid + 2);
  } else {
    t->write_32(info->uid, desc + l.uid);
    t->write_32(info->gid, desc + l.uid + 4);
  }
  const int32_t ids[] = {info->pid, info->ppid, info->pgrp, info->sid};
  // Four consecutive 32-bit fields, so the program name begins at pid + 16 in each layout, for
  // example 12 + 16 = 28.
  for (size_t i = 0; i < 4; i++) t->write_32(static_cast<uint32_t>(ids[i]), desc + l.pid + 4 * i);
  // strncpy fills the rest with zeros but adds no NUL when the text takes all 16 bytes; readers
  // must bound the field, as zaf_elf_note_string does. The same holds for the 80 bytes of
  // arguments.
  strncpy(reinterpret_cast<char *>(desc + l.program), info->program, 16);
  strncpy(reinterpret_cast<char *>(desc + l.arguments), info->arguments, 80);
  return zaf_elf_append_note(file, buffer, size, "CORE", 3, desc, static_cast<int>(l.size));
}

}  // namespace

// Short ids save 4 bytes: with 16-bit ids the fields run 8, 10, 12 and end at 44 + 80 = 124; with
// 32-bit ids they run 8, 12, 16 and end at 48 + 80 = 128. On failure the buffer stays with the
// caller, unlike in the hook-based writers.
char *zaf_elf_write_prpsinfo32_note(zaf_file *file, char *buffer, int *size, const zaf_elf_prpsinfo *info) {
  bool short_ids = zaf_elf_backend(file)->flags & ELF_BACKEND_PSINFO32_SHORT_IDS;
  return write_prpsinfo(file, buffer, size, info,
                        short_ids ? prpsinfo_layout{4, 4, 8, 2, 12, 28, 44, 124}
                                  : prpsinfo_layout{4, 4, 8, 4, 16, 32, 48, 128});
}

// As in the 32-bit form, but the flag takes 8 bytes at offset 8, which moves uid to 16; the sizes
// are 52 + 80 = 132 and 56 + 80 = 136.
char *zaf_elf_write_prpsinfo64_note(zaf_file *file, char *buffer, int *size, const zaf_elf_prpsinfo *info) {
  bool short_ids = zaf_elf_backend(file)->flags & ELF_BACKEND_PSINFO64_SHORT_IDS;
  return write_prpsinfo(file, buffer, size, info,
                        short_ids ? prpsinfo_layout{8, 8, 16, 2, 20, 36, 52, 132}
                                  : prpsinfo_layout{8, 8, 16, 4, 24, 40, 56, 136});
}

namespace {

struct register_note {
  // The lookup key, compared as a whole, so a name with a thread suffix such as ".reg2/7" finds no
  // row.
  const char *section;
  const char *owner;  // null: "FreeBSD" for FreeBSD backends, else "LINUX"
  uint32_t type;
};

// Holds the sections whose owner is not simply "LINUX" or that have no row in linux_notes; it is
// searched first.
constexpr register_note register_notes[] = {
    {".reg2", "CORE", 2},
    {".reg-xfp", "LINUX", 0x46e62b7f},
    {".reg-xstate", nullptr, 514},
    {".reg-x86-segbases", "FreeBSD", 512},
    {".gdb-tdesc", "GDB", 0xff000000},
    {".reg-riscv-csr", "GDB", 2304},
};

}  // namespace

char *zaf_elf_write_register_note(zaf_file *file, char *buffer, int *size, const char *name, const void *data,
                                  int data_size) {
  for (const register_note &n : register_notes) {
    if (strcmp(n.section, name) != 0) continue;
    // The same section and type are written under either owner; the output's OS ABI decides,
    // matching the handler that reads the note back.
    const char *owner = n.owner ? n.owner : zaf_elf_backend(file)->elf_osabi == ELFOSABI_FREEBSD ? "FreeBSD" : "LINUX";
    return zaf_elf_append_note(file, buffer, size, owner, static_cast<int>(n.type), data, data_size);
  }
  for (const named_type &n : linux_notes) {
    // Type 514 is left to register_notes, where its owner depends on the OS ABI.
    if (strcmp(n.name, name) == 0 && n.type != 514)
      return zaf_elf_append_note(file, buffer, size, "LINUX", static_cast<int>(n.type), data, data_size);
  }
  return nullptr;
}

char *zaf_elf_write_file_note(zaf_file *file, char *buffer, int *size, const void *data, int data_size) {
  // Uses the type that parse_core_note turns into ".note.linuxcore.file".
  return zaf_elf_append_note(file, buffer, size, "CORE", 0x46494c45, data, data_size);
}

// Defines one thin wrapper per entry of the list that also produces the declarations, so the two
// stay in step. A section added to that list needs a row in register_notes or linux_notes as well,
// or its writer returns null.
#define ZAF_ELF_DEFINE_REGISTER_NOTE_WRITER(stem, section)                                             \
  char *zaf_elf_write_##stem##_note(zaf_file *file, char *buffer, int *size, const void *data, int data_size) { \
    return zaf_elf_write_register_note(file, buffer, size, section, data, data_size);                   \
  }
ZAF_ELF_REGISTER_NOTE_WRITERS(ZAF_ELF_DEFINE_REGISTER_NOTE_WRITER)
#undef ZAF_ELF_DEFINE_REGISTER_NOTE_WRITER
