// The library's top level: status codes and their texts, the per-thread
// error state, the error and assertion handlers, message capture, start-up,
// assertion and internal-error reports, lock hooks and small entry points.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "util/util.h"
#include "zaf/libzaf.h"

namespace {

// Failing calls leave a code in a per-thread record, which zaf_status_text turns into words; the
// text built for ZAF_E_INPUT_READ is heap memory in that same record. Messages take another path:
// _zaf_vreport_error drops them, stores them in the thread's active capture list, or hands them to
// the error handler. Handlers, program name and lock hooks are plain globals shared by every
// thread, so they are best set before threads start. Most entry points further down check format,
// flavour or direction, then read or change the file's records or call a slot of its format
// vector.
constexpr const char *status_texts[] = {
    "no error",
    "system call error",
    "invalid zaf target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run symdex to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};
// Codes index the table directly, so 23 texts must stand for codes 0 to 22. Only the number is
// checked here; the order of the texts has to follow the enum by hand.
static_assert(std::size(status_texts) == ZAF_E_CODE_OUT_OF_RANGE + 1, "one text per code");

// One per thread, zero at thread start.
struct error_state {
  zaf_message_capture capture;
  // Owned by this record. A pointer handed out by zaf_status_text or zaf_format_error_text dies at
  // the next clear_error_text on the same thread.
  char *text;  // heap; the text of ZAF_E_INPUT_READ
  zaf_status code;
};
thread_local error_state state;

zaf_error_handler error_handler = _zaf_default_error_handler;
zaf_assert_handler assert_handler = _zaf_default_assert_handler;
const char *program_name;

// The reset to null lets this run repeatedly and keeps zaf_status_text from returning freed
// memory.
void clear_error_text() {
  free(state.text);
  state.text = nullptr;
}

// The unit name of a source file: its name without the extension.
struct unit_name {
  char text[64];
};

// Cuts at the last dot: "zaf.cpp" gives n = 3 and "zaf". A name whose last dot is its first
// character is kept whole. Returned by value, so reporting an internal error needs no heap.
unit_name unit_of(const char *source_file) {
  unit_name unit;
  size_t n = strlen(source_file);
  if (const char *dot = strrchr(source_file, '.'); dot && dot != source_file) n = dot - source_file;
  // Leaves room for the NUL: a 70-character name is cut to 63.
  if (n >= sizeof unit.text) n = sizeof unit.text - 1;
  memcpy(unit.text, source_file, n);
  unit.text[n] = '\0';
  return unit;
}

}  // namespace

// ---- Status --------------------------------------------------------------------

zaf_status zaf_last_error() { return state.code; }

// Codes 21 and 22 are not for callers: ZAF_E_INPUT_READ needs a stored text, which
// zaf_set_input_error supplies. An older stored text is not freed here; it stays hidden while the
// code is any other.
void zaf_set_error(zaf_status code) {
  state.code = code;
  if (code > ZAF_E_CANNOT_HANDLE) ZAF_INTERNAL_ERROR();
}

void zaf_set_input_error(const zaf_file *file, zaf_status code) {
  // Taken first, because the calls below may change errno before its text is fetched.
  int saved_errno = errno;
  state.code = ZAF_E_OK;
  clear_error_text();
  if (code > ZAF_E_CANNOT_HANDLE) ZAF_INTERNAL_ERROR();
  const char *what = code == ZAF_E_SYSCALL ? errno_text(saved_errno) : status_texts[code];
  const char *name = file && file->path ? file->path : "";
  // Code 18 on "a.o" gives "error reading a.o: file truncated". When formatting fails,
  // ZAF_E_MEMORY_EXHAUSTED has already been stored by the callee and must not be overwritten.
  if (zaf_format_error_text(status_texts[ZAF_E_INPUT_READ], name, what)) state.code = ZAF_E_INPUT_READ;
}

const char *zaf_status_text(zaf_status code) {
  if (code == ZAF_E_INPUT_READ && state.text) return state.text;
  // errno is read now, not when the error was set, so a caller must ask before another call
  // changes it.
  if (code == ZAF_E_SYSCALL) return errno_text(errno);
  if (code > ZAF_E_CODE_OUT_OF_RANGE) code = ZAF_E_CODE_OUT_OF_RANGE;
  return status_texts[code];
}

const char *zaf_format_error_text(const char *format, ...) {
  // The old text is freed before the arguments are read, so no argument may point into it.
  clear_error_text();
  va_list args;
  va_start(args, format);
  char *text;
  int n = vasprintf(&text, format, args);
  va_end(args);
  // After a failure the contents of text are undefined, so the pointer is neither stored nor
  // freed.
  if (n < 0) {
    state.code = ZAF_E_MEMORY_EXHAUSTED;
    return nullptr;
  }
  state.text = text;
  return text;
}

void zaf_print_error(const char *prefix) {
  // Pushes out pending ordinary output first, so that it comes before the error when both streams
  // go to the same place.
  fflush(stdout);
  const char *text = zaf_status_text(state.code);
  if (prefix && *prefix)
    fprintf(stderr, "%s: %s\n", prefix, text);
  else
    fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

// The record holds a raw pointer that nothing frees at thread exit, so a thread that may have
// stored an error text calls this before it ends. An active capture is left alone.
void zaf_thread_cleanup() {
  state.code = ZAF_E_OK;
  clear_error_text();
}

// ---- Handlers and messages --------------------------------------------------------

zaf_error_handler zaf_set_error_handler(zaf_error_handler handler) {
  zaf_error_handler old = error_handler;
  // Must not be null: _zaf_vreport_error calls it without a test. The old handler is returned so
  // that the caller can put it back.
  error_handler = handler;
  return old;
}

zaf_assert_handler zaf_set_assert_handler(zaf_assert_handler handler) {
  zaf_assert_handler old = assert_handler;
  assert_handler = handler;
  return old;
}

// The capture belongs to the calling thread, so one thread's format detection does not swallow
// another's messages. Whichever branch runs may consume args; the caller only ends it.
void _zaf_vreport_error(const char *format, va_list args) {
  if (state.capture.drop) return;
  if (state.capture.list) {
    _zaf_capture_message(format, args);
    return;
  }
  error_handler(format, args);
}

void _zaf_report_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  _zaf_vreport_error(format, args);
  va_end(args);
}

void _zaf_default_error_handler(const char *format, va_list args) {
  fflush(stdout);
  fprintf(stderr, "%s: ", _zaf_program_name());
  zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
  // The arguments are gathered into values first, and the printing then works from that array, not
  // from args.
  _zaf_doprnt_scan(format, args, values);
  _zaf_doprnt(_zaf_fprintf, stderr, format, values);
  fputc('\n', stderr);
  fflush(stderr);
}

// Goes through the common route, so a failed assertion can also be captured, dropped or sent to a
// replaced error handler.
void _zaf_default_assert_handler(const char *format, ...) {
  va_list args;
  va_start(args, format);
  _zaf_vreport_error(format, args);
  va_end(args);
}

// Calls must nest, each result going back to zaf_message_capture_end. Begin(A) returns {null,
// false} and stores into A; a begin(B) inside it returns {A, false} and drops; ending B with that
// value makes A active again.
zaf_message_capture zaf_message_capture_begin(zaf_captured_messages *list) {
  zaf_message_capture previous = state.capture;
  if (!previous.list && !previous.drop)
    state.capture = {list, false};
  else
    state.capture = {nullptr, true};
  return previous;
}

void zaf_message_capture_end(zaf_message_capture previous) { state.capture = previous; }

void _zaf_capture_message(const char *format, va_list args) {
  char text[ZAF_CAPTURE_MESSAGE_BYTES];
  // Keeps the buffer a valid empty string if the printing appends nothing.
  text[0] = '\0';
  zaf_strbuf out = {text, sizeof text};
  zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
  _zaf_doprnt_scan(format, args, values);
  _zaf_doprnt(zaf_strbuf_printf, &out, format, values);
  size_t length = strnlen(text, sizeof text - 1);

  // Requires an active list, which _zaf_vreport_error has tested; head is not checked here.
  zaf_captured_messages *head = state.capture.list;
  // The vector the file holds at this moment labels the message, so messages are grouped by the
  // vector being tried.
  const zaf_target_ops *current = head->file ? head->file->target : nullptr;
  zaf_captured_messages *node = head;
  // The caller's head node serves the first vector; heap nodes are made only for later ones. With
  // vectors X, Y, X, the third message goes back to the head.
  if (!head->target) {
    head->target = current;
  } else {
    zaf_captured_messages *last = head;
    while (node && node->target != current) {
      last = node;
      node = node->next;
    }
    if (!node) {
      node = static_cast<zaf_captured_messages *>(zaf_heap_alloc(sizeof *node));
      if (!node) return;
      *node = {head->file, current, nullptr, nullptr};
      // last is the end of the list here, since the search ran through without a match.
      last->next = node;
    }
  }

  // One walk both counts the messages and finds the link to fill. With five present the sixth is
  // discarded, so the earliest ones are kept.
  zaf_captured_message **tail = &node->first;
  int count = 0;
  for (; *tail; tail = &(*tail)->next) count++;
  if (count >= ZAF_CAPTURE_MAX_MESSAGES) return;
  // One block holds record, text and NUL: "bad" takes the record size plus 3 + 1 bytes.
  auto *message = static_cast<zaf_captured_message *>(malloc(sizeof(zaf_captured_message) + length + 1));
  if (!message) return;
  message->next = nullptr;
  memcpy(message->text(), text, length);
  message->text()[length] = '\0';
  *tail = message;
}

void zaf_print_message_to(zaf_print_fn print, void *stream, const char *format, va_list args) {
  print(stream, "%s: ", _zaf_program_name());
  zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
  _zaf_doprnt_scan(format, args, values);
  _zaf_doprnt(print, stream, format, values);
}

// ---- Program name and start-up ----------------------------------------------------

void zaf_set_program_name(const char *name) { program_name = name; }

const char *_zaf_program_name() { return program_name ? program_name : "ZAF"; }

// The handler reset affects all threads and undoes earlier zaf_set_error_handler calls. Program
// name, lock hooks and the thread's capture are kept.
unsigned zaf_initialize() {
  state.code = ZAF_E_OK;
  clear_error_text();
  error_handler = _zaf_default_error_handler;
  assert_handler = _zaf_default_assert_handler;
  return ZAF_INTERFACE_NUMBER;
}

// ---- Assertions and internal errors ------------------------------------------------

void _zaf_assert_fail(const char *source_file, int line) {
  unit_name unit = unit_of(source_file);
  // With a handler that returns, as the default one does, control goes back to the code whose
  // assertion failed.
  assert_handler("ZAF %s assertion fail %s:%d", ZAF_VERSION_TEXT, unit.text, line);
}

// Writes straight to stderr rather than through the error handler, so an active capture cannot
// hide the report.
void _zaf_internal_abort(const char *source_file, int line, const char *function) {
  fflush(stdout);
  unit_name unit = unit_of(source_file);
  if (function)
    fprintf(stderr, "%s: ZAF %s internal error, aborting at %s:%d in %s\n", _zaf_program_name(),
            ZAF_VERSION_TEXT, unit.text, line, function);
  else
    fprintf(stderr, "%s: ZAF %s internal error, aborting at %s:%d\n", _zaf_program_name(),
            ZAF_VERSION_TEXT, unit.text, line);
  fputs("Please report this bug.\n", stderr);
  fflush(stderr);
  // _exit runs no atexit handlers and flushes no streams, hence the explicit flushes above.
  _exit(1);
}

// ---- Lock hooks ---------------------------------------------------------------------

constinit zaf_lock_hooks _zaf_lock_hooks{};

bool zaf_thread_init(zaf_lock_fn lock, zaf_lock_fn unlock, void *data) {
  // A non-null lock pointer doubles as the mark that hooks are installed, so a second call is
  // refused and the first pair stays.
  if (!lock || !unlock || _zaf_lock_hooks.lock) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  _zaf_lock_hooks = {lock, unlock, data};
  return true;
}

bool zaf_thread_hooks_set() { return _zaf_lock_hooks.lock != nullptr; }

// ---- Small entry points ---------------------------------------------------------------

long zaf_reloc_storage_bound(zaf_file *file, zaf_sect *section) {
  if (file->format != ZAF_FORMAT_OBJECT) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  return file->target->reloc_array_size(file, section);
}

long zaf_read_section_relocs(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs,
                             zaf_sym **symbols) {
  if (file->format != ZAF_FORMAT_OBJECT) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  return file->target->read_relocs(file, section, relocs, symbols);
}

bool zaf_store_object_flags(zaf_file *file, uint32_t flags) {
  if (file->format != ZAF_FORMAT_OBJECT) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  if (file->direction == ZAF_DIRECTION_READ) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  file->flags = flags;
  // One bit outside the vector's mask is enough for false: mask 0x13 with flags 0x113 leaves
  // 0x100.
  if (flags & ~file->target->valid_object_flags) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  return true;
}

bool zaf_set_entry_address(zaf_file *file, uint64_t address) {
  file->start_address = address;
  return true;
}

uint64_t zaf_parse_address(const char *text, char **end, int base) { return strtoull(text, end, base); }

bool zaf_record_phdr(zaf_file *file, uint32_t type, bool flags_valid, uint32_t flags, bool address_valid,
                     uint64_t address, bool includes_filehdr, bool includes_phdrs, uint32_t count,
                     zaf_sect **sections) {
  // Success, not an error, so callers need not test the format first.
  if (file->target->format_flavour != ZAF_FLAVOUR_ELF) return true;
  // format_data is tested before the ELF data is used; only files with an output record have a
  // segment map.
  elf_output_data *output = file->format_data ? zaf_elf_data(file)->output : nullptr;
  if (!output) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  elf_segment_map *segment = _zaf_elf_new_segment(file, count);
  if (!segment) return false;
  segment->p_type = type;
  segment->p_flags = flags;
  segment->p_flags_valid = flags_valid;
  // The request counts addressable units, the segment octets: 0x100 with two octets per unit
  // becomes 0x200.
  segment->p_paddr = address * zaf_addr_unit_octets(file, nullptr);
  segment->p_paddr_valid = address_valid;
  segment->includes_filehdr = includes_filehdr;
  segment->includes_phdrs = includes_phdrs;
  segment->count = count;
  // Only the pointers are copied, so the caller's array may go afterwards, but the sections must
  // stay.
  for (uint32_t i = 0; i < count; i++) segment->sections[i] = sections[i];

  // Walking the links themselves makes an empty map no special case, and appending keeps segments
  // in call order.
  elf_segment_map **tail = &output->segment_map;
  while (*tail) tail = &(*tail)->next;
  *tail = segment;
  return true;
}

namespace {

bool is_elf(const zaf_file *file) { return file->target->format_flavour == ZAF_FLAVOUR_ELF; }

// Vectors of formats other than ELF whose addresses are sign-extended.
constexpr const char *sign_extending_targets[] = {
    "pe-i386",           "pei-i386",           "pe-x86-64",           "pei-x86-64",
    "pe-aarch64-little", "pei-aarch64-little", "pe-arm-wince-little", "pei-arm-wince-little",
    "pei-loongarch64",   "pei-riscv64-little", "aixcoff-rs6000",      "aix5coff64-rs6000",
};

bool begins_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The ELF data that holds the global pointer: that of ELF object files.
elf_file_data *gp_holder(const zaf_file *file) {
  // The format test comes first because only detected or declared objects count; callers treat
  // null as "no global pointer".
  if (file->format != ZAF_FORMAT_OBJECT || !is_elf(file)) return nullptr;
  return zaf_elf_data(file);
}

// The ELF backend of the listed vector of that name, or null.
const elf_backend_ops *backend_named(const char *name) {
  if (!name) return nullptr;
  for (const zaf_target_ops *const *t = zaf_target_list; *t; t++) {
    // Exact names only; the configuration-name patterns of zaf_find_target_by_name do not apply
    // here.
    if (strcmp((*t)->target_name, name) != 0) continue;
    // format_private is an ELF backend table only for ELF vectors, so the cast below depends on
    // this test.
    if ((*t)->format_flavour != ZAF_FLAVOUR_ELF) return nullptr;
    return static_cast<const elf_backend_ops *>((*t)->format_private);
  }
  return nullptr;
}

}  // namespace

int zaf_file_class_bits(const zaf_file *file) {
  if (is_elf(file)) return zaf_elf_backend(file)->class_ops->arch_bits;
  // Rounds to one of two classes: 26 address bits give 32, 33 give 64.
  return zaf_file_address_bits(file) <= 32 ? 32 : 64;
}

int zaf_sign_extends_addresses(const zaf_file *file) {
  if (is_elf(file)) return _zaf_elf_sign_extend_vma(file) ? 1 : 0;
  const char *name = file->target->target_name;
  for (const char *listed : sign_extending_targets)
    if (strcmp(name, listed) == 0) return 1;
  // Matches by prefix, so variants such as "coff-go32-exe" count too, while the names in the table
  // must match in full.
  if (begins_with(name, "coff-go32")) return 1;
  if (begins_with(name, "mach-o")) return 0;
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  return -1;
}

uint32_t zaf_get_gp_size(const zaf_file *file) {
  const elf_file_data *data = gp_holder(file);
  return data ? data->gp_size : 0;
}

void zaf_set_gp_size(zaf_file *file, uint32_t size) {
  if (elf_file_data *data = gp_holder(file)) data->gp_size = size;
}

uint64_t _zaf_get_gp_value(const zaf_file *file) {
  const elf_file_data *data = gp_holder(file);
  return data ? data->gp : 0;
}

void _zaf_set_gp_value(zaf_file *file, uint64_t value) {
  // gp_holder reads through the pointer, so null has to be stopped before it.
  if (!file) ZAF_INTERNAL_ERROR();
  if (elf_file_data *data = gp_holder(file)) data->gp = value;
}

// The mask matters because %08 sets only a minimum width: a sign-extended 0xffffffff80000000
// prints as "80000000" for a 32-bit class. Sixteen digits and the NUL fill the 17 bytes exactly.
void zaf_format_address(const zaf_file *file, char *buffer, uint64_t value) {
  if (zaf_file_class_bits(file) == 32)
    snprintf(buffer, ZAF_ADDRESS_TEXT_SIZE, "%08" PRIx64, value & 0xffffffff);
  else
    snprintf(buffer, ZAF_ADDRESS_TEXT_SIZE, "%016" PRIx64, value);
}

void zaf_print_address(const zaf_file *file, FILE *stream, uint64_t value) {
  char text[ZAF_ADDRESS_TEXT_SIZE];
  zaf_format_address(file, text, value);
  fputs(text, stream);
}

bool zaf_alt_machine_code(zaf_file *file, int alternative) {
  // A file whose ELF data is not made yet has no header to change.
  if (!is_elf(file) || !file->format_data) return false;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  uint32_t machine;
  switch (alternative) {
    case 0: machine = backend->elf_machine; break;
    case 1: machine = backend->alt_machine_1; break;
    case 2: machine = backend->alt_machine_2; break;
    default: return false;
  }
  // Zero in an alternative field means the backend has none; the backend's own number is taken as
  // it is.
  if (alternative != 0 && machine == 0) return false;
  // Changes only the header record in memory.
  zaf_elf_data(file)->header.machine = static_cast<uint16_t>(machine);
  return true;
}

uint64_t zaf_target_max_page_size(const char *name) {
  const elf_backend_ops *backend = backend_named(name);
  return backend ? backend->max_page_size : 0;
}

uint64_t zaf_target_common_page_size(const char *name) {
  const elf_backend_ops *backend = backend_named(name);
  return backend ? backend->common_page_size : 0;
}

zaf_link_params *_zaf_get_link_params(const zaf_file *file) {
  if (!is_elf(file)) return nullptr;
  const elf_file_data *data = zaf_elf_data(file);
  // Null for a file without ELF data or without an output record, so input files are covered as
  // well.
  return data && data->output ? data->output->link_params : nullptr;
}

zaf_sym *zaf_group_name_symbol(const zaf_sect *group, zaf_sym **symbols) {
  const zaf_file *file = group->owner;
  if (!symbols || !file || !is_elf(file)) return nullptr;
  const elf_file_data *data = zaf_elf_data(file);
  const elf_sect_data *section = zaf_elf_section_data(group);
  if (!data || !section || section->header.link != data->symtab_index) return nullptr;
  // Symbol 0 is not among those read, so record i is symbols[i - 1].
  uint64_t records = data->symtab_header.size / zaf_elf_backend(file)->class_ops->sym_size;
  uint32_t index = section->header.info;
  // With 96 bytes of symbols at 16 each there are 6 records, so 1 to 5 are valid; info 5 gives
  // symbols[4].
  if (index < 1 || index >= records) return nullptr;
  return symbols[index - 1];
}

unsigned char *zaf_fetch_relocated_contents(zaf_file *output, zaf_link_params *params, zaf_link_order *order,
                                            unsigned char *buffer, bool relocatable, zaf_sym **symbols) {
  zaf_file *owner = output;
  // An input section's relocations are in its own file's format, so that file's vector does the
  // work, while output is still passed as the destination.
  if (order->kind == ZAF_LINK_ORDER_INDIRECT) owner = order->u.indirect.section->owner;
  return owner->target->relocated_contents(output, params, order, buffer, relocatable, symbols);
}
