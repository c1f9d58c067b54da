// The "plugin" format: shared libraries loaded at run time claim objects
// that no native format describes and hand over their symbols.  The
// library chosen with zaf_plugin_choose_file, or every library found in the
// plugin directories beside the program named with
// zaf_plugin_search_program, is loaded for each attempt, given the transfer
// vector through its "onload" entry and asked about the file; a claim keeps
// copies of the symbols in the file's arena, since the library goes again.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/util.h"
#include "zaf/libzaf.h"
#include "zaf/plugin-api.h"
#include "zaf/targets.h"

namespace {

// ---- Library-wide state ----------------------------------------------------------------------

// A plugin library found or chosen (heap, kept for the process).
struct zaf_plugin_rec {
  zaf_plugin_claim_fn claim;
  zaf_plugin_claim_v2_fn claim_v2;
  bool section_kinds;  // its symbols carry section kinds (it added them through the second version)
  zaf_plugin_rec *next;
  char *name;
};

// What a claim leaves in the file's arena (its format data).
struct zaf_plugin_data {
  size_t count;
  zaf_plugin_symbol *symbols;  // copies, names included
  bool section_kinds;
  size_t object_only_count;
  zaf_sym *object_only;
};

enum class scan_state { not_yet, none_found, some_found };

char *chosen_file;
char *search_program;
zaf_plugin_rec *plugins;  // newest first
zaf_plugin_rec *current;
// Set when the symbols of the claim under way were refused: the claim goes
// with them.
bool symbols_refused;
scan_state scanned = scan_state::not_yet;
zaf_plugin_link_hook link_hook;

// ---- Static sections of plugin symbols ---------------------------------------------------------------

extern zaf_sect text_section, data_section, bss_section, common_section;

constinit zaf_sym section_symbols[] = {
    {nullptr, "plug", 0, ZAF_SYM_SECTION, &text_section, 0},
    {nullptr, "plug", 0, ZAF_SYM_SECTION, &data_section, 0},
    {nullptr, "plug", 0, ZAF_SYM_SECTION, &bss_section, 0},
    {nullptr, "", 0, ZAF_SYM_SECTION, &common_section, 0},
};

constinit zaf_sect text_section = _zaf_static_section(
    "plug", 4, ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CODE | ZAF_SECT_CONTENTS, &text_section, &section_symbols[0]);
constinit zaf_sect data_section = _zaf_static_section(
    "plug", 5, ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_DATA | ZAF_SECT_CONTENTS, &data_section, &section_symbols[1]);
constinit zaf_sect bss_section = _zaf_static_section("plug", 6, ZAF_SECT_ALLOC, &bss_section, &section_symbols[2]);
constinit zaf_sect common_section = _zaf_static_section("", 7, ZAF_SECT_COMMON, &common_section, &section_symbols[3]);

// ---- The transfer vector ---------------------------------------------------------------------------

int plugin_message(int, const char *format, ...) __attribute__((format(printf, 2, 3)));
int plugin_message(int, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("zaf plugin: ", stdout);
  vfprintf(stdout, format, args);
  fputs("\n", stdout);
  va_end(args);
  return ZAF_PLUGIN_OK;
}

int plugin_register_claim_hook(zaf_plugin_claim_fn hook) {
  if (!current) return ZAF_PLUGIN_ERROR;
  current->claim = hook;
  return ZAF_PLUGIN_OK;
}

int plugin_register_claim_hook_v2(zaf_plugin_claim_v2_fn hook) {
  if (!current) return ZAF_PLUGIN_ERROR;
  current->claim_v2 = hook;
  return ZAF_PLUGIN_OK;
}

void plugin_read_object_only_symbols(zaf_file *file);

int plugin_add_symbols(void *handle, int count, const zaf_plugin_symbol *symbols) {
  auto *file = static_cast<zaf_file *>(handle);
  if (!file || count < 0 || (count > 0 && !symbols)) return ZAF_PLUGIN_ERROR;
  // A symbol of no known definition kind could be neither defined nor
  // referenced: the whole set, and with it the claim, is refused.
  for (int i = 0; i < count; i++) {
    if (symbols[i].def <= ZAF_PLUGIN_COMMON) continue;
    _zaf_report_error("%pB: plugin symbol `%s' has unknown definition kind %u; the claim is refused", file,
                      symbols[i].name ? symbols[i].name : "", static_cast<unsigned>(symbols[i].def));
    symbols_refused = true;
    return ZAF_PLUGIN_ERROR;
  }
  auto *data = zaf_pool_new<zaf_plugin_data>(file, 1);
  if (!data) return ZAF_PLUGIN_ERROR;
  auto *copies = zaf_pool_new<zaf_plugin_symbol>(file, static_cast<size_t>(count));
  if (!copies && count > 0) return ZAF_PLUGIN_ERROR;
  for (int i = 0; i < count; i++) {
    const zaf_plugin_symbol &from = symbols[i];
    zaf_plugin_symbol &to = copies[i];
    to = from;
    to.version = nullptr;
    to.comdat_key = nullptr;
    const char *name = from.name ? from.name : "";
    to.name = _zaf_pool_copy(file, name, strlen(name));
    if (!to.name) return ZAF_PLUGIN_ERROR;
  }
  data->count = static_cast<size_t>(count);
  data->symbols = copies;
  data->section_kinds = current && current->section_kinds;
  file->format_data = data;
  plugin_read_object_only_symbols(file);
  if (data->count + data->object_only_count != 0) file->flags |= ZAF_FILE_SYMBOLS;
  return ZAF_PLUGIN_OK;
}

int plugin_add_symbols_v2(void *handle, int count, const zaf_plugin_symbol *symbols) {
  if (current) current->section_kinds = true;
  return plugin_add_symbols(handle, count, symbols);
}

constinit const zaf_plugin_tv transfer_vector[] = {
    {ZAF_PLUGIN_TV_MESSAGE, {.message = plugin_message}},
    {ZAF_PLUGIN_TV_REGISTER_CLAIM, {.register_claim = plugin_register_claim_hook}},
    {ZAF_PLUGIN_TV_REGISTER_CLAIM_V2, {.register_claim_v2 = plugin_register_claim_hook_v2}},
    {ZAF_PLUGIN_TV_ADD_SYMBOLS, {.add_symbols = plugin_add_symbols}},
    {ZAF_PLUGIN_TV_ADD_SYMBOLS_V2, {.add_symbols = plugin_add_symbols_v2}},
    {ZAF_PLUGIN_TV_END, {.pointer = nullptr}},
};

// ---- Symbols of an object-only section ---------------------------------------------------------------

// Where a symbol of the object-only section goes among the plugin sections,
// or null when it is not kept.
zaf_sect *object_only_section_for(const zaf_sym *symbol) {
  const zaf_sect *section = symbol->section;
  if (!section) return nullptr;
  if (section->flags & ZAF_SECT_COMMON) return &common_section;
  if (section == &zaf_und_section) return &zaf_und_section;
  if (!(symbol->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_UNIQUE))) return nullptr;
  if (section->flags & ZAF_SECT_CODE) return &text_section;
  if (section->flags & ZAF_SECT_LOAD) return &data_section;
  return &bss_section;
}

// Copies the kept symbols of the object in the temporary file path into
// data, in file's arena.
void copy_object_only_symbols(zaf_file *file, const char *path, zaf_plugin_data *data) {
  zaf_file *object = zaf_open_input(path, nullptr);
  if (!object || !zaf_identify_format(object, ZAF_FORMAT_OBJECT)) {
    _zaf_report_error("%pB: failed to open object only section: %s", file, zaf_status_text(zaf_last_error()));
    if (object) (void)zaf_close_without_write(object);
    return;
  }
  long size = object->target->symtab_size(object);
  if (size < 0) {
    _zaf_report_error("%pB: failed to get symbol table in object only section: %s", file,
                      zaf_status_text(zaf_last_error()));
    (void)zaf_close_without_write(object);
    return;
  }
  auto **symbols = static_cast<zaf_sym **>(zaf_heap_alloc(static_cast<size_t>(size)));
  long count = symbols ? object->target->read_symbols(object, symbols) : -1;
  size_t kept = 0;
  for (long i = 0; i < count; i++)
    if (object_only_section_for(symbols[i])) kept++;
  zaf_sym *copies = kept ? zaf_pool_new<zaf_sym>(file, kept) : nullptr;
  if (copies) {
    size_t at = 0;
    for (long i = 0; i < count; i++) {
      const zaf_sym *from = symbols[i];
      zaf_sect *section = object_only_section_for(from);
      if (!section) continue;
      const char *name = from->name ? from->name : "";
      zaf_sym &to = copies[at];
      to.owner = file;
      to.name = _zaf_pool_copy(file, name, strlen(name));
      if (!to.name) break;
      to.value = 0;
      to.flags = from->flags;
      to.section = section;
      at++;
    }
    data->object_only = copies;
    data->object_only_count = at;
  }
  free(symbols);
  (void)zaf_close_without_write(object);
}

// The symbols of the file's ".gnu_object_only" section follow the plugin's.
void plugin_read_object_only_symbols(zaf_file *file) {
  auto *data = static_cast<zaf_plugin_data *>(file->format_data);
  data->object_only = nullptr;
  data->object_only_count = 0;
  zaf_file *source = file;
  if (file->section_count == 0 && !file->container) {
    if (!file->path) return;
    source = zaf_open_input(file->path, nullptr);
    if (!source) {
      _zaf_report_error("%s: failed to open to extract object only section: %s", file->path,
                        zaf_status_text(zaf_last_error()));
      return;
    }
  }
  if (!zaf_identify_format(source, ZAF_FORMAT_OBJECT)) {
    _zaf_report_error("%pB: invalid file to extract object only section: %s", source,
                      zaf_status_text(zaf_last_error()));
  } else if (source->lto_kind == 4 && (source->flags & ZAF_FILE_SYMBOLS)) {
    if (char *temp = zaf_extract_object_only(source)) {
      copy_object_only_symbols(file, temp, data);
      (void)unlink(temp);
      free(temp);
    } else {
      _zaf_report_error("%pB: failed to extract object only section: %s", source,
                        zaf_status_text(zaf_last_error()));
    }
  }
  if (source != file) (void)zaf_close_without_write(source);
}

// ---- Claims ------------------------------------------------------------------------------------

// open(path) read-only; when the process is out of descriptors, once more
// after raising the soft limit to the hard one.
int open_for_plugin(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 || errno != EMFILE) return fd;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) _zaf_report_error("plugin framework: out of file descriptors. Try using fewer objects/archives\n");
  return fd;
}

// Fills in the input for file: a file of its own is opened by name; a
// member is offered inside its archive, whose descriptor it shares with
// the archive's other members.
bool plugin_open_input(zaf_file *file, zaf_plugin_input *input) {
  uint64_t origin = 0;
  zaf_file *outer = _zaf_outermost(file, &origin);
  if (!outer->path) return false;
  input->name = outer->path;
  if (outer->io == &_zaf_cache_io ? !zaf_cache_lookup_worker(outer, 0) : !outer->stream) return false;
  if (outer == file) {
    int fd = open_for_plugin(outer->path);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      (void)close(fd);
      return false;
    }
    input->fd = fd;
    input->offset = 0;
    input->size = st.st_size;
    return true;
  }
  int fd = outer->plugin_fd >= 0 ? outer->plugin_fd : open_for_plugin(outer->path);
  if (fd < 0) return false;
  outer->plugin_fd = fd;
  outer->plugin_fd_users++;
  input->fd = fd;
  input->offset = static_cast<int64_t>(origin);
  input->size = file->member_info ? static_cast<int64_t>(file->member_info->parsed_size) : 0;
  return true;
}

// Gives back the descriptor of an input: the archive of a member keeps one
// for its next member once the last user is done.
void plugin_close_input(zaf_file *file, int fd) {
  if (file) {
    uint64_t origin = 0;
    zaf_file *outer = _zaf_outermost(file, &origin);
    if (outer != file && outer->plugin_fd >= 0) {
      if (outer->plugin_fd_users > 0 && --outer->plugin_fd_users == 0) {
        outer->plugin_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        (void)close(fd);
      }
      return;
    }
  }
  (void)close(fd);
}

// Loads the plugin of rec (or path, which then gets a record) and, unless
// only listing, asks it about the file.  True when it claimed the file.
bool plugin_try_claim(const char *path, zaf_plugin_rec *rec, zaf_file *file, bool list_only) {
  if (current) {
    current->claim = nullptr;
    current->claim_v2 = nullptr;
    current->section_kinds = false;
  }
  const char *name = rec ? rec->name : path;
  void *library = dlopen(name, RTLD_NOW);
  if (!library) {
    if (!list_only) {
      const char *reason = dlerror();
      _zaf_report_error("Failed to load plugin '%s', reason: %s\n", name, reason ? reason : "");
    }
    return false;
  }
  if (!rec) {
    rec = static_cast<zaf_plugin_rec *>(calloc(1, sizeof *rec));
    if (rec) rec->name = strdup(path);
    if (!rec || !rec->name) {
      free(rec);
      (void)dlclose(library);
      return false;
    }
    rec->next = plugins;
    plugins = rec;
  }
  current = rec;

  bool claimed = false;
  void *entry = list_only ? nullptr : dlsym(library, "onload");
  if (entry) {
    zaf_plugin_onload_fn onload;
    static_assert(sizeof onload == sizeof entry);
    memcpy(&onload, &entry, sizeof onload);
    if (onload(transfer_vector) == 0) {
      file->plugin_state = 3;
      zaf_plugin_input input{};
      input.handle = file;
      if ((rec->claim || rec->claim_v2) && plugin_open_input(file, &input)) {
        int said = 0;
        symbols_refused = false;
        if (rec->claim_v2)
          (void)rec->claim_v2(&input, &said, 0);
        else
          (void)rec->claim(&input, &said);
        plugin_close_input(file, input.fd);
        if (said && symbols_refused) {
          file->format_data = nullptr;
          file->flags &= ~ZAF_FILE_SYMBOLS;
        } else if (said) {
          file->plugin_state = 1;
          file->flags |= ZAF_FILE_PLUGIN_OBJECT;
          claimed = true;
        }
      }
    }
  }
  (void)dlclose(library);
  return claimed;
}

// Lists every regular file of the plugin directories beside the program.
void scan_plugin_directories() {
  static const char *const directories[] = {"/usr/local/lib/zaf-plugins", "/usr/local/bin/../lib/zaf-plugins"};
  bool have_last = false;
  struct stat last {};
  for (const char *configured : directories) {
    char *relocated = relocated_prefix(search_program, "/usr/local/bin", configured);
    const char *directory = relocated ? relocated : configured;
    struct stat st;
    if (stat(directory, &st) == 0 && S_ISDIR(st.st_mode) &&
        !(have_last && st.st_dev == last.st_dev && st.st_ino == last.st_ino)) {
      have_last = true;
      last = st;
      if (DIR *dir = opendir(directory)) {
        size_t length = strlen(directory);
        bool slash = length > 0 && directory[length - 1] == '/';
        while (const dirent *entry = readdir(dir)) {
          size_t size = length + strlen(entry->d_name) + 2;
          auto *path = static_cast<char *>(malloc(size));
          if (!path) continue;
          snprintf(path, size, "%s%s%s", directory, slash ? "" : "/", entry->d_name);
          struct stat entry_st;
          if (stat(path, &entry_st) == 0 && S_ISREG(entry_st.st_mode))
            (void)plugin_try_claim(path, nullptr, nullptr, true);
          free(path);
        }
        closedir(dir);
      }
    }
    free(relocated);
  }
  scanned = plugins ? scan_state::some_found : scan_state::none_found;
}

// ---- Slots of the plugin vector --------------------------------------------------------------------

// A match when a plugin claims the file (now or before); a file no plugin
// claims is in the wrong format for this vector.
zaf_cleanup_fn plugin_recognise(zaf_file *file) {
  if (link_hook) return link_hook(file, 1);
  if (file->plugin_state == 0) {
    if (chosen_file) {
      // The chosen file's own record when it was loaded before; otherwise
      // it is loaded by its path and gets one.
      zaf_plugin_rec *rec = plugins;
      while (rec && strcmp(rec->name, chosen_file) != 0) rec = rec->next;
      (void)plugin_try_claim(chosen_file, rec, file, false);
    } else if (search_program) {
      if (scanned == scan_state::not_yet) scan_plugin_directories();
      for (zaf_plugin_rec *rec = plugins; rec; rec = rec->next)
        if (plugin_try_claim(nullptr, rec, file, false)) break;
    }
  }
  if (file->plugin_state == 1) return _zaf_generic_no_cleanup;
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  return nullptr;
}

long plugin_symtab_size(zaf_file *file) {
  const auto *data = static_cast<const zaf_plugin_data *>(file->format_data);
  size_t count = data ? data->count + data->object_only_count : 0;
  return static_cast<long>((count + 1) * sizeof(zaf_sym *));
}

long plugin_read_symbols(zaf_file *file, zaf_sym **symbols) {
  const auto *data = static_cast<const zaf_plugin_data *>(file->format_data);
  size_t count = data ? data->count : 0;
  zaf_sym *made = count ? zaf_pool_new<zaf_sym>(file, count) : nullptr;
  if (count && !made) return -1;
  for (size_t i = 0; i < count; i++) {
    const zaf_plugin_symbol &from = data->symbols[i];
    zaf_sym &s = made[i];
    s.owner = file;
    s.name = from.name;
    s.value = 0;
    switch (from.def) {
      case ZAF_PLUGIN_DEF:
      case ZAF_PLUGIN_UNDEF:
      case ZAF_PLUGIN_COMMON:
        s.flags = ZAF_SYM_GLOBAL;
        break;
      case ZAF_PLUGIN_WEAK_DEF:
      case ZAF_PLUGIN_WEAK_UNDEF:
        s.flags = ZAF_SYM_GLOBAL | ZAF_SYM_WEAK;
        break;
      default:
        _zaf_assert_fail(__FILE_NAME__, __LINE__);
    }
    switch (from.def) {
      case ZAF_PLUGIN_DEF:
      case ZAF_PLUGIN_WEAK_DEF:
        if (data->section_kinds && from.symbol_type == ZAF_PLUGIN_TYPE_VARIABLE)
          s.section = from.section_kind == ZAF_PLUGIN_SECTION_BSS ? &bss_section : &data_section;
        else
          s.section = &text_section;
        break;
      case ZAF_PLUGIN_COMMON:
        s.section = &common_section;
        break;
      case ZAF_PLUGIN_UNDEF:
      case ZAF_PLUGIN_WEAK_UNDEF:
        s.section = &zaf_und_section;
        break;
      default:
        _zaf_assert_fail(__FILE_NAME__, __LINE__);
        s.section = &zaf_und_section;
    }
    symbols[i] = &s;
  }
  size_t extra = data ? data->object_only_count : 0;
  for (size_t i = 0; i < extra; i++) symbols[count + i] = &data->object_only[i];
  symbols[count + extra] = nullptr;
  return static_cast<long>(count + extra);
}

// Operations the plugin format has no answer for: each is reported as a
// failed check and gives a neutral value.
int plugin_header_bytes(zaf_file *, zaf_link_params *) {
  _zaf_assert_fail(__FILE_NAME__, __LINE__);
  return 0;
}

void plugin_describe_symbol(zaf_file *, FILE *, zaf_sym *, int) { _zaf_assert_fail(__FILE_NAME__, __LINE__); }

int plugin_core_pid(zaf_file *) {
  _zaf_assert_fail(__FILE_NAME__, __LINE__);
  return 0;
}

int plugin_core_signal(zaf_file *) {
  _zaf_assert_fail(__FILE_NAME__, __LINE__);
  return 0;
}

const char *plugin_core_command(zaf_file *) {
  _zaf_assert_fail(__FILE_NAME__, __LINE__);
  return nullptr;
}

bool plugin_dump_private_info(zaf_file *, FILE *) {
  _zaf_assert_fail(__FILE_NAME__, __LINE__);
  return true;
}

bool plugin_copy_symbol_private(zaf_file *, zaf_sym *, zaf_file *, zaf_sym *) {
  _zaf_assert_fail(__FILE_NAME__, __LINE__);
  return true;
}

bool plugin_copy_section_private(zaf_file *, zaf_sect *, zaf_file *, zaf_sect *) {
  _zaf_assert_fail(__FILE_NAME__, __LINE__);
  return true;
}

bool plugin_copy_file_private(zaf_file *, zaf_file *) {
  _zaf_assert_fail(__FILE_NAME__, __LINE__);
  return true;
}

}  // namespace

constinit const zaf_target_ops zaf_plugin_vec = [] {
  zaf_target_ops v = zaf_with_archive_reading(zaf_make_vector(zaf_default_vector_ops, {
                                                                 .target_name = "plugin",
                                                                 .format_flavour = ZAF_FLAVOUR_UNKNOWN,
                                                                 .data_byte_order = ZAF_ORDER_LITTLE,
                                                                 .header_byte_order = ZAF_ORDER_LITTLE,
                                                                 .valid_object_flags = 0x1ff,
                                                                 .valid_section_flags = 0x177,
                                                                 .archive_name_pad_char = '/',
                                                                 .archive_name_limit = 15,
                                                                 .match_rank = 255,
                                                             }));
  v.recognise[ZAF_FORMAT_OBJECT] = plugin_recognise;
  v.copy_file_private = plugin_copy_file_private;
  v.copy_section_private = plugin_copy_section_private;
  v.copy_symbol_private = plugin_copy_symbol_private;
  v.dump_private_info = plugin_dump_private_info;
  v.core_command = plugin_core_command;
  v.core_signal = plugin_core_signal;
  v.core_matches_exec = _zaf_generic_core_matches_exec;
  v.core_pid = plugin_core_pid;
  v.symtab_size = plugin_symtab_size;
  v.read_symbols = plugin_read_symbols;
  v.new_symbol = _zaf_generic_new_symbol;
  v.describe_symbol = plugin_describe_symbol;
  v.symbol_summary = _zaf_generic_symbol_summary;
  v.header_bytes = plugin_header_bytes;
  return v;
}();

// ---- Library-wide settings ---------------------------------------------------------------------------

void zaf_plugin_choose_file(const char *path) {
  free(chosen_file);
  chosen_file = path ? strdup(path) : nullptr;
}

void zaf_plugin_search_program(const char *program) {
  free(search_program);
  search_program = program ? strdup(program) : nullptr;
}

void zaf_plugin_set_link_hook(zaf_plugin_link_hook hook) { link_hook = hook; }

bool zaf_plugins_loaded() { return plugins != nullptr; }

bool zaf_is_plugin_vector(const zaf_target_ops *target) { return target == &zaf_plugin_vec; }

bool zaf_plugin_run_link_hook(zaf_file *file) { return link_hook && link_hook(file, 0) != nullptr; }

int _zaf_plugin_add_symbols(void *handle, int count, const zaf_plugin_symbol *symbols) {
  return plugin_add_symbols(handle, count, symbols);
}
