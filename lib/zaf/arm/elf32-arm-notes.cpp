// ARM core notes: the Linux process-status and process-information notes
// read into the core record and written back, and the PLT entry address of
// the FDPIC, NaCl and VxWorks tables.
#include <cstdarg>
#include <cstring>

#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-notes.h"

namespace {

constexpr uint64_t PRSTATUS_SIZE = 148;
constexpr uint64_t PSINFO_SIZE = 124;
// The registers are 18 words of 4 bytes. They run from offset 72 to 144, leaving 4 bytes before
// the end of the 148-byte note.
constexpr uint64_t REGISTERS_OFFSET = 72;
constexpr uint64_t REGISTERS_SIZE = 72;

}  // namespace

bool elf32_arm_read_core_psinfo(zaf_file *file, elf_note_rec *note) {
  // The exact size identifies the layout. Any other size is refused before the core record is
  // touched.
  if (note->descsz != PSINFO_SIZE) return false;
  elf_core_info &core = *zaf_elf_data(file)->core;
  core.pid = static_cast<int32_t>(file->target->read_u32(note->desc + 12));
  // The program name fills 16 bytes from offset 28, and the command 80 bytes from 44, which ends
  // exactly at 124.
  core.program = zaf_elf_note_string(file, note->desc + 28, 16);
  const char *command = zaf_elf_note_string(file, note->desc + 44, 80);
  if (command) {
    // The kernel leaves a space after the last argument.
    size_t length = strlen(command);
    // The string is shortened in place, by one space at most. The length test keeps an empty
    // command from being read before its start.
    if (length > 0 && command[length - 1] == ' ') const_cast<char *>(command)[length - 1] = '\0';
  }
  core.command = command;
  return true;
}

bool elf32_arm_read_core_prstatus(zaf_file *file, elf_note_rec *note) {
  if (note->descsz != PRSTATUS_SIZE) return false;
  elf_core_info &core = *zaf_elf_data(file)->core;
  core.signal = static_cast<int32_t>(file->target->read_s16(note->desc + 12));
  core.lwpid = static_cast<int32_t>(file->target->read_u32(note->desc + 24));
  // The register section is described by its file position, not copied: a descriptor at 0x200 puts
  // .reg at 0x248.
  return zaf_elf_make_core_section(file, ".reg", REGISTERS_SIZE, note->desc_pos + REGISTERS_OFFSET);
}

// The arguments after type depend on it: a long, an int and a pointer for type 1, two strings for
// type 3. Callers must pass exactly those types. Any other type returns null without reading them.
char *elf32_arm_emit_core_note(zaf_file *file, char *buffer, int *size, int type, ...) {
  va_list args;
  va_start(args, type);
  char *result = nullptr;
  if (type == 1) {
    long pid = va_arg(args, long);
    int signal = va_arg(args, int);
    const void *registers = va_arg(args, const void *);
    // Starts zeroed, so fields that are not filled in are written as zero.
    unsigned char desc[PRSTATUS_SIZE] = {};
    file->target->write_32(static_cast<uint64_t>(pid), desc + 24);
    file->target->write_16(static_cast<uint64_t>(signal), desc + 12);
    if (registers) memcpy(desc + REGISTERS_OFFSET, registers, REGISTERS_SIZE);
    result = zaf_elf_append_note(file, buffer, size, "CORE", 1, desc, sizeof desc);
  } else if (type == 3) {
    const char *program = va_arg(args, const char *);
    const char *command = va_arg(args, const char *);
    unsigned char desc[PSINFO_SIZE] = {};
    // A name of 16 characters or more fills the field with no terminator, which is why the reader
    // passes the field width.
    if (program) strncpy(reinterpret_cast<char *>(desc + 28), program, 16);
    if (command) strncpy(reinterpret_cast<char *>(desc + 44), command, 80);
    result = zaf_elf_append_note(file, buffer, size, "CORE", 3, desc, sizeof desc);
  }
  va_end(args);
  return result;
}

// The first entry follows a 64-byte header and each takes 16 bytes, so index 2 is at the section's
// address plus 96.
uint64_t elf32_arm_nacl_plt_entry_address(uint64_t index, const zaf_sect *plt) {
  return plt->vma + 64 + 16 * index;
}
