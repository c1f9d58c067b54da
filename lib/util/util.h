// Utility library: allocation that exits on failure, argument vectors,
// response files, file names, temporary files and string joining.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Allocation and exit -------------------------------------------------

// Each of these ends the program with the out-of-memory message on failure
// and never returns null.  A size (or count) of 0 counts as 1.
[[nodiscard]] void *alloc_or_die(size_t size);
[[nodiscard]] void *calloc_or_die(size_t count, size_t size);
[[nodiscard]] void *realloc_or_die(void *ptr, size_t size);
[[nodiscard]] char *strdup_or_die(const char *text);

// Program name used by the out-of-memory message (the pointer is kept, not
// copied).  Initially the empty string.
void set_oom_program_name(const char *name);

// "\n%s%sout of memory allocating %lu bytes\n", then exit_with_hook(1).
[[noreturn]] void die_out_of_memory(size_t size);

// Calls the exit hook (when one is set), then exit(status).
[[noreturn]] void exit_with_hook(int status);
void set_exit_hook(void (*hook)(int status));

// strerror(number), or "undocumented error #%d" in a static buffer.
const char *errno_text(int number);

// ---- Argument vectors ----------------------------------------------------

// A null-terminated heap array of heap strings; the vector owns its strings.
[[nodiscard]] char **copy_arg_vector(char *const *vector);
void free_arg_vector(char **vector);
int count_args(char *const *vector);
[[nodiscard]] char **split_into_args(const char *text);
int write_arg_vector(char *const *vector, FILE *stream);
void expand_response_files(int *argcp, char ***argvp);

// ---- File names ----------------------------------------------------------

int path_compare(const char *a, const char *b);
int path_compare_n(const char *a, const char *b, size_t n);
bool path_equal(const char *a, const char *b);
bool path_equal_canonical(const char *a, const char *b);
uint32_t path_hash(const char *name);
const char *path_last_component(const char *path);
const char *path_last_component_generic(const char *path);
const char *path_last_component_dos(const char *path);
[[nodiscard]] char *canonical_path_copy(const char *path);
[[nodiscard]] char **split_path_components(const char *path, int *count);
[[nodiscard]] char *relocated_prefix(const char *program, const char *bin_prefix,
                                     const char *target_prefix);
[[nodiscard]] char *relocated_prefix_plain(const char *program, const char *bin_prefix,
                                           const char *target_prefix);
[[nodiscard]] char *relocated_prefix_core(const char *program, const char *bin_prefix,
                                          const char *target_prefix, bool resolve_links);
const char *current_directory();
int unlink_plain_file(const char *path);

// ---- Temporary files -----------------------------------------------------

const char *temp_dir_path();
[[nodiscard]] char *temp_file_with_prefix(const char *prefix, const char *suffix);
[[nodiscard]] char *temp_file_with_suffix(const char *suffix);

// ---- Joining strings (variadic lists ended by a null pointer) ------------

size_t join_length(const char *first, ...) __attribute__((sentinel));
char *join_into(char *buffer, const char *first, ...) __attribute__((sentinel));
// Buffer used by join_into_shared; the caller provides it.
extern char *join_shared_buffer;
char *join_into_shared(const char *first, ...) __attribute__((sentinel));
[[nodiscard]] char *join_alloc(const char *first, ...) __attribute__((sentinel));
[[nodiscard]] char *join_replace(char *old, const char *first, ...) __attribute__((sentinel));

// ---- Hex digits ----------------------------------------------------------

// The table is static data; this exists for callers that expect to
// initialise it and does nothing.
void hex_table_init();
