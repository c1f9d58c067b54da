// Format detection: which format vector describes a file opened for
// reading.  Each candidate's recogniser runs on a clean file state; the state
// of the first match is kept aside, the matches are ranked, and the winner's
// state is put back or rebuilt.  Vectors whose recognisers refuse the file
// from its first bytes are passed over, leaving what running them would.
// A failed detection leaves the file as it was.  Also the declaration of a new file's format and the
// intermediate-language kind of a detected object.
#include <cstdlib>
#include <cstring>
#include <span>

#include "zaf/format-quick.h"
#include "zaf/targets.h"

namespace {

// Recognisers whose refusal of most files can be told from the file's first
// bytes, with what tells it.  A vector whose recogniser refuses this way is
// passed over without resetting the file for it or running it; the refusal
// gives the position the recogniser would have left the file at.
using prefix_refusal_fn = zaf_prefix_refusal_fn;

bool always_refused(zaf_file *file, const unsigned char *, uint64_t *position) {
  (void)_zaf_generic_wrong_format(file);
  *position = 0;
  return true;
}

struct quick_refusal {
  zaf_cleanup_fn (*recognise)(zaf_file *file);
  prefix_refusal_fn refused;
  // The refusal is the same for every vector (it does not look at
  // file->target), and making it again changes nothing but the error code
  // and the position it gives.
  bool same_for_every_vector;
};

constexpr quick_refusal quick_refusals[] = {
    {_zaf_generic_wrong_format, always_refused, true},
    {_zaf_archive_recognise, _zaf_archive_prefix_refused, true},
    {zaf_elf32_recognize_object, zaf_elf32_object_prefix_refused, false},
};
constexpr size_t quick_refusal_count = sizeof quick_refusals / sizeof quick_refusals[0];

const quick_refusal *quick_refusal_entry(zaf_cleanup_fn (*recognise)(zaf_file *file)) {
  for (const quick_refusal &q : quick_refusals)
    if (q.recognise == recognise) return &q;
  return nullptr;
}

prefix_refusal_fn quick_refusal_of(zaf_cleanup_fn (*recognise)(zaf_file *file)) {
  const quick_refusal *q = quick_refusal_entry(recognise);
  return q ? q->refused : nullptr;
}

// Whether the file can surely go back to its start after its first bytes
// were read: a file in memory or read through positioned callbacks, or a
// stream of known size (a regular file).  A pipe could not.
bool rereadable(zaf_file *file) {
  uint64_t origins;
  const zaf_file *outer = _zaf_outermost(file, &origins);
  if (outer->io == &_zaf_memory_io || outer->io == &_zaf_callbacks_io) return true;
  return outer->io == &_zaf_cache_io && !(outer->direction & ZAF_DIRECTION_WRITE) && outer->file_size != 0 &&
         outer->file_size != ZAF_FILE_SIZE_NOT_FOUND;
}

// A saved file state.  The marker is a 1-byte block of the file's arena:
// releasing back to it frees everything allocated after it.
struct zaf_format_preserve {
  bool held;
  void *marker;
  void *format_data;
  uint32_t flags;
  const zaf_io_ops *io;
  void *stream;
  const zaf_arch_desc *arch;
  zaf_build_id *build_id;
  zaf_cleanup_fn cleanup;  // what the recogniser of a saved match returned
  zaf_sect *sections;
  zaf_sect *last_section;
  zaf_strhash section_table;
  bool table_kept;  // the file went on with its own (empty) section table
  uint32_t section_count;
  uint32_t next_section_id;
  uint32_t symbol_count;
  bool damage_warned;
  uint64_t start_address;
};

// Saves the file's state with its clean-up routine and gives the file a
// fresh, empty section table, or, when keep_empty is set and its own table
// holds no section, leaves it that one.  On failure nothing is saved or
// changed.
bool format_save(zaf_file *file, zaf_format_preserve *preserve, zaf_cleanup_fn cleanup, bool keep_empty = false) {
  void *marker = zaf_pool_alloc(file, 1);
  if (!marker) return false;
  bool kept = keep_empty && file->section_count == 0 && file->section_table.entry_count == 0;
  zaf_strhash fresh = file->section_table;
  if (!kept && !_zaf_section_table_init(&fresh)) {
    zaf_pool_release(file, marker);
    return false;
  }
  *preserve = {
      .held = true,
      .marker = marker,
      .format_data = file->format_data,
      .flags = file->flags,
      .io = file->io,
      .stream = file->stream,
      .arch = file->arch,
      .build_id = file->build_id,
      .cleanup = cleanup,
      .sections = file->sections,
      .last_section = file->last_section,
      .section_table = file->section_table,
      .table_kept = kept,
      .section_count = file->section_count,
      .next_section_id = _zaf_next_section_id,
      .symbol_count = file->symbol_count,
      .damage_warned = static_cast<bool>(file->damage_warned),
      .start_address = file->start_address,
  };
  file->section_table = fresh;
  return true;
}

// Puts back the saved I/O vector and stream when a recogniser replaced
// them, and the saved flags.
void restore_io(zaf_file *file, const zaf_format_preserve &preserve) {
  if (file->io != preserve.io) {
    if (file->io == &_zaf_cache_io) (void)zaf_cache_close(file);
    file->io = preserve.io;
    file->stream = preserve.stream;
    // A disk file that a recogniser moved into memory, closing its stream:
    // open the stream again.
    constexpr uint32_t moved = ZAF_FILE_CACHE_CLOSED | ZAF_FILE_IN_MEMORY;
    if ((file->flags & moved) == moved && !(preserve.flags & moved)) (void)zaf_cache_open(file);
  }
  file->flags = preserve.flags;
}

// Puts the saved state back, releases the arena to its marker and returns
// its clean-up routine; the preserve is no longer held.
zaf_cleanup_fn _zaf_format_restore(zaf_file *file, zaf_format_preserve *preserve) {
  if (preserve->table_kept)
    _zaf_clear_sections(file);
  else {
    zaf_strhash_free(&file->section_table);
    file->section_table = preserve->section_table;
  }
  file->format_data = preserve->format_data;
  file->arch = preserve->arch;
  restore_io(file, *preserve);
  file->sections = preserve->sections;
  file->last_section = preserve->last_section;
  file->section_count = preserve->section_count;
  _zaf_next_section_id = preserve->next_section_id;
  file->symbol_count = preserve->symbol_count;
  file->damage_warned = preserve->damage_warned;
  file->start_address = preserve->start_address;
  file->build_id = preserve->build_id;
  if (preserve->marker) zaf_pool_release(file, preserve->marker);
  preserve->marker = nullptr;
  preserve->held = false;
  return preserve->cleanup;
}

// Drops a held match that was not chosen: its routine runs with its own
// format data installed, and its section table goes.
void discard_held(zaf_file *file, zaf_format_preserve *preserve) {
  if (!preserve->held) return;
  if (preserve->cleanup) {
    void *own = file->format_data;
    file->format_data = preserve->format_data;
    preserve->cleanup(file);
    file->format_data = own;
  }
  zaf_strhash_free(&preserve->section_table);
  preserve->held = false;
}

bool same_messages(const zaf_captured_message *a, const zaf_captured_message *b) {
  for (; a && b; a = a->next, b = b->next)
    if (strcmp(a->text(), b->text()) != 0) return false;
  return !a && !b;
}

void print_messages(const zaf_captured_message *message) {
  for (; message; message = message->next) _zaf_report_error("%s", message->text());
}

void free_messages(zaf_captured_message *message) {
  while (message) {
    zaf_captured_message *next = message->next;
    free(message);
    message = next;
  }
}

// One detection in progress.
struct detection {
  // The prefix and the saved states are left uninitialised: nothing reads
  // them before they are filled (a saved state is read only while held).
  detection(zaf_file *file_, zaf_format_kind kind_, const char ***matching_, const zaf_detect_vectors &vectors_,
            std::span<const zaf_target_ops *> match_room_)
      : file(file_), kind(kind_), matching(matching_), vectors(vectors_), match_room(match_room_) {
    before.held = false;
    match.held = false;
  }
  detection(const detection &) = delete;
  detection &operator=(const detection &) = delete;

  zaf_file *file;
  zaf_format_kind kind;
  const char ***matching;
  const zaf_detect_vectors &vectors;
  // Room for the matches of a short vector list, on the caller's stack.
  std::span<const zaf_target_ops *> match_room;

  size_t entries = 0;                          // of the list with its null
  const zaf_target_ops **matches = nullptr;    // normal from 0, fallbacks from entries
  const zaf_target_ops *start_target = nullptr;
  bool old_uncloseable = false;
  zaf_captured_messages messages{};
  zaf_message_capture previous_capture{};
  zaf_archive_memo_scope enclosing_memos{};  // what the archive map keeping gives back at the end

  // The file's first bytes, read once when a second recogniser is due (a
  // file that the first one takes is read no more than before); only a
  // whole prefix is used, so that every refusal told from it read all it
  // asked for.
  unsigned char prefix[zaf_detect_prefix_size];
  bool prefix_read = false;
  bool prefix_known = false;
  bool recogniser_ran = false;
  // Whether the file may differ from the state before detection (an
  // attempt ran since the last reset).
  bool dirty = true;
  // Where the last vector passed over would have left the file, while no
  // recogniser has run since.
  bool position_owed = false;
  uint64_t owed_position = 0;

  zaf_format_preserve before;  // the state before detection
  zaf_format_preserve match;   // the state of the first match
  const zaf_target_ops *match_target = nullptr;
  zaf_cleanup_fn cleanup = nullptr;  // of the current state, when it is a match not held

  unsigned match_count = 0;
  unsigned best_rank = 256;
  unsigned best_count = 0;
  const zaf_target_ops *best_target = nullptr;
  const zaf_target_ops *fallback = nullptr;
  unsigned fallback_count = 0;

  void free_matches() {
    if (matches != match_room.data()) free(matches);
  }

  // Ends the capture and prints what the accepted vector said, or, on
  // failure, what every vector that spoke said alike.
  void end_capture(const zaf_target_ops *accepted) {
    zaf_message_capture_end(previous_capture);
    if (!messages.first && !messages.next) return;  // nothing was said
    const zaf_captured_messages *chosen = nullptr;
    if (messages.target && accepted) {
      for (const zaf_captured_messages *node = &messages; node && !chosen; node = node->next)
        if (node->target == accepted) chosen = node;
    } else if (messages.target) {
      chosen = &messages;
      for (const zaf_captured_messages *node = messages.next; node && chosen; node = node->next)
        if (!same_messages(messages.first, node->first)) chosen = nullptr;
    }
    if (chosen) print_messages(chosen->first);
    free_messages(messages.first);
    for (zaf_captured_messages *node = messages.next; node;) {
      zaf_captured_messages *next = node->next;
      free_messages(node->first);
      free(node);
      node = next;
    }
  }

  void release() {
    _zaf_archive_memo_end(enclosing_memos);
    (void)zaf_cache_set_uncloseable(file, old_uncloseable, nullptr);
    (void)_zaf_unlock();
  }

  // Forgets what target said so far (before it is run again).
  void forget_messages(const zaf_target_ops *target) {
    for (zaf_captured_messages *node = &messages; node; node = node->next) {
      if (node->target != target) continue;
      free_messages(node->first);
      node->first = nullptr;
    }
  }

  bool succeed() {
    if (file->direction == ZAF_DIRECTION_BOTH) file->output_started = 1;
    free_matches();
    discard_held(file, &match);
    if (!before.table_kept) zaf_strhash_free(&before.section_table);
    end_capture(file->target);
    zaf_set_lto_kind(file);
    release();
    return true;
  }

  bool fail() {
    settle_position();
    // The current state, when it is a match that nothing holds, is undone
    // by its own routine before the state before detection comes back.
    if (cleanup) cleanup(file);
    cleanup = nullptr;
    file->format = ZAF_FORMAT_UNKNOWN;
    file->target = start_target;
    free_matches();
    discard_held(file, &match);
    if (before.held) (void)_zaf_format_restore(file, &before);
    end_capture(nullptr);
    release();
    return false;
  }

  // Whether the file is as reset() leaves it, with nothing allocated since
  // the state before detection was saved: true of a file no recogniser has
  // touched (detection itself changed nothing yet).
  bool already_reset() const {
    return !cleanup && !match.held && !file->format_data && file->arch == &zaf_unknown_arch && !file->damage_warned &&
           file->symbol_count == 0 && file->start_address == 0 && !file->build_id && !file->sections &&
           !file->last_section && file->section_count == 0 && file->section_table.entry_count == 0 &&
           !file->section_table.deferred_first && file->io == before.io && file->stream == before.stream &&
           file->flags == before.flags && _zaf_next_section_id == before.next_section_id;
  }

  // Back to the state before detection for the next attempt.  The arena
  // keeps what a held match allocated.
  bool reset() {
    _zaf_next_section_id = before.next_section_id;
    if (cleanup) cleanup(file);
    cleanup = nullptr;
    file->format_data = nullptr;
    file->arch = &zaf_unknown_arch;
    restore_io(file, before);
    file->damage_warned = 0;
    file->symbol_count = 0;
    file->start_address = 0;
    file->build_id = nullptr;
    _zaf_clear_sections(file);
    zaf_format_preserve &mark = match.held ? match : before;
    if (mark.marker) zaf_pool_release(file, mark.marker);
    mark.marker = zaf_pool_alloc(file, 1);
    dirty = false;
    return mark.marker != nullptr;
  }

  // Runs target's recogniser from the start of the file; the routine of a
  // match becomes the current one.
  bool attempt(const zaf_target_ops *target) {
    file->target = target;
    dirty = true;
    position_owed = false;
    recogniser_ran = true;
    if (zaf_io_seek(file, 0, SEEK_SET) != 0) return false;
    cleanup = target->recognise[kind](file);
    return true;
  }

  // Reads the first bytes of the file, leaving the error code as it was.
  // Without them every vector is run.
  void read_prefix() {
    if (!_zaf_detect_quick_refusals || !rereadable(file)) return;
    zaf_status saved = zaf_last_error();
    if (zaf_io_seek(file, 0, SEEK_SET) == 0)
      prefix_known = zaf_io_read(prefix, sizeof prefix, file) == static_cast<int64_t>(sizeof prefix);
    zaf_set_error(saved);
  }

  // Runs target's recogniser on a clean file state, or passes over it when
  // its refusal can be told from the prefix: that refusal leaves the same
  // error and state, and the position it would leave is owed.
  bool try_vector(const zaf_target_ops *target) {
    if (!prefix_read && recogniser_ran) {
      prefix_read = true;
      read_prefix();
    }
    prefix_refusal_fn refused = prefix_known ? quick_refusal_of(target->recognise[kind]) : nullptr;
    if (dirty && !reset()) return false;
    if (!refused) return attempt(target);
    file->target = target;
    uint64_t position;
    if (!refused(file, prefix, &position)) return attempt(target);
    cleanup = nullptr;
    position_owed = true;
    owed_position = position;
    return true;
  }

  // Puts the file where the last recogniser would have left it, when it
  // was passed over, keeping the error code.
  void settle_position() {
    if (!position_owed) return;
    position_owed = false;
    zaf_status saved = zaf_last_error();
    (void)zaf_io_seek(file, static_cast<int64_t>(owed_position), SEEK_SET);
    zaf_set_error(saved);
  }

  // The first match of either sort is saved; its routine then belongs to
  // the saved state.
  bool hold_first_match(const zaf_target_ops *target) {
    if (match.held) return true;
    if (!format_save(file, &match, cleanup)) return false;
    match_target = target;
    cleanup = nullptr;
    return true;
  }

  void count_match(const zaf_target_ops *target) {
    if (matches) matches[match_count] = target;
    match_count++;
    if (target->match_rank < best_rank) {
      best_rank = target->match_rank;
      best_count = 1;
      best_target = target;
    } else if (target->match_rank == best_rank) {
      best_count++;
      best_target = target;
    }
  }

  void count_fallback(const zaf_target_ops *target) {
    if (!fallback || fallback != vectors.default_target) fallback = target;
    if (matches) matches[entries + fallback_count] = target;
    fallback_count++;
  }

  // The candidates when a detection is ambiguous: normal matches, or the
  // fallbacks when there were none.
  bool ambiguous() {
    if (cleanup) cleanup(file);
    cleanup = nullptr;
    if (match.held) cleanup = _zaf_format_restore(file, &match);
    file->format = ZAF_FORMAT_UNKNOWN;
    file->target = start_target;
    if (matching && matches) {
      const zaf_target_ops **first = match_count ? matches : matches + entries;
      unsigned count = match_count ? match_count : fallback_count;
      if (auto **names = static_cast<const char **>(zaf_heap_alloc((count + 1) * sizeof(const char *)))) {
        for (unsigned i = 0; i < count; i++) names[i] = first[i]->target_name;
        names[count] = nullptr;
        *matching = names;
      }
    }
    zaf_set_error(ZAF_E_FORMAT_AMBIGUOUS);
    return fail();
  }

  // Makes answer the file's format: the held match's state when it is
  // answer's, else the state answer's recogniser builds again.
  bool accept(const zaf_target_ops *answer) {
    if (match.held) {
      if (cleanup) cleanup(file);
      cleanup = _zaf_format_restore(file, &match);
    }
    file->target = answer;
    if (answer == match_target) return succeed();
    if (!reset()) return fail();
    // Only the messages of the run that builds the file's state are shown.
    forget_messages(answer);
    zaf_set_error(ZAF_E_OK);
    if (!attempt(answer)) return fail();
    if (!cleanup) {
      // The recogniser has refused what it accepted before; nothing can be
      // reported as detected.
      ZAF_ASSERT(cleanup != nullptr);
      if (zaf_last_error() == ZAF_E_OK) zaf_set_error(ZAF_E_FORMAT_UNKNOWN);
      return fail();
    }
    return succeed();
  }

  bool plugin_skipped(const zaf_target_ops *target) const {
    return target == vectors.plugin && (match_count > 0 || vectors.plugins_loaded);
  }

  // Asking whether a disk file that is no archive is one (every object
  // given to a program that takes archives too): when every vector refuses
  // it from its first bytes, the refusals are made in list order on the
  // file itself, without the saving, resetting and restoring a detection
  // needs when a recogniser runs, and leave what the full detection would.
  // False, with the file as it was, when some vector needs more; the
  // detection then uses the prefix read here.  (An object's own detection
  // does not start this way: its first vector mostly takes it.)
  bool refused_by_every_vector() {
    if (!_zaf_detect_quick_refusals || kind != ZAF_FORMAT_ARCHIVE || !file->target_defaulted ||
        file->format != ZAF_FORMAT_UNKNOWN)
      return false;
    uint64_t origins;
    if (_zaf_outermost(file, &origins)->io != &_zaf_cache_io || !rereadable(file)) return false;
    prefix_read = true;
    read_prefix();
    if (!prefix_known) return false;

    const zaf_file saved = *file;
    const zaf_status saved_error = zaf_last_error();
    uint64_t position = 0;
    bool any = false;
    // The position each refusal that is the same for every vector gave, once
    // it was made: the error code it sets again is replaced below, so it is
    // not made again.  Vectors in a row that share such a refusal (those of
    // one format) are passed over without looking it up.
    bool made[quick_refusal_count] = {};
    uint64_t made_position[quick_refusal_count];
    zaf_cleanup_fn (*last_made)(zaf_file *file) = nullptr;
    for (const zaf_target_ops *const *t = vectors.list; *t; t++) {
      const zaf_target_ops *target = *t;
      zaf_cleanup_fn (*recognise)(zaf_file *file) = target->recognise[kind];
      // Passed over whether it is skipped or not (a refusal was made, so
      // any is already set).
      if (last_made && recognise == last_made) continue;
      if (target == vectors.binary || plugin_skipped(target)) continue;
      any = true;
      const quick_refusal *q = quick_refusal_entry(recognise);
      if (!q) {
        *file = saved;
        zaf_set_error(saved_error);
        return false;
      }
      size_t index = static_cast<size_t>(q - quick_refusals);
      if (!made[index]) {
        file->target = target;
        if (!q->refused(file, prefix, &position)) {
          *file = saved;
          zaf_set_error(saved_error);
          return false;
        }
        if (!q->same_for_every_vector) {
          last_made = nullptr;
          continue;
        }
        made[index] = true;
        made_position[index] = position;
      }
      position = made_position[index];
      last_made = recognise;
    }
    file->target = saved.target;
    if (!any) {
      *file = saved;
      zaf_set_error(saved_error);
      return false;
    }
    (void)zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET);
    zaf_set_error(ZAF_E_FORMAT_UNKNOWN);
    return true;
  }

  bool run() {
    if (matching) *matching = nullptr;
    if (!(file->direction & ZAF_DIRECTION_READ) || file->format > ZAF_FORMAT_CORE) {
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return false;
    }
    if (file->format != ZAF_FORMAT_UNKNOWN) {
      zaf_set_lto_kind(file);
      return file->format == kind;
    }
    if (refused_by_every_vector()) return false;

    // The target list is an array of ZAF_TARGET_LIST_ENTRIES ending in a
    // null, so it has no more entries than that; another list is counted.
    if (vectors.list == zaf_target_list) {
      entries = ZAF_TARGET_LIST_ENTRIES;
    } else {
      for (const zaf_target_ops *const *t = vectors.list; *t; t++) entries++;
      entries++;
    }
    if (matching) {
      matches = 2 * entries <= match_room.size()
                    ? match_room.data()
                    : static_cast<const zaf_target_ops **>(zaf_heap_alloc(2 * entries * sizeof *matches));
      if (!matches) return false;
    }

    if (!zaf_cache_set_uncloseable(file, true, &old_uncloseable)) {
      free_matches();
      return false;
    }
    file->format = kind;
    start_target = file->target;
    messages.file = file;
    previous_capture = zaf_message_capture_begin(&messages);
    if (!_zaf_lock()) {
      zaf_message_capture_end(previous_capture);
      (void)zaf_cache_set_uncloseable(file, old_uncloseable, nullptr);
      file->format = ZAF_FORMAT_UNKNOWN;
      free_matches();
      return false;
    }

    enclosing_memos = _zaf_archive_memo_begin(_zaf_detect_quick_refusals ? file : nullptr);
    if (!format_save(file, &before, nullptr, true)) return fail();
    dirty = !already_reset();

    bool named_tried = false;
    if (!file->target_defaulted) {
      if (!attempt(start_target)) return fail();
      if (cleanup) return succeed();
      if (kind == ZAF_FORMAT_ARCHIVE && start_target == vectors.binary) {
        zaf_set_error(ZAF_E_FORMAT_UNKNOWN);
        return fail();
      }
      named_tried = true;
    }

    for (const zaf_target_ops *const *t = vectors.list; *t; t++) {
      const zaf_target_ops *target = *t;
      if (target == vectors.binary || plugin_skipped(target) || (named_tried && target == start_target))
        continue;
      if (!try_vector(target)) return fail();
      if (!cleanup) continue;

      if (kind == ZAF_FORMAT_ARCHIVE &&
          (!file->has_symbol_map || zaf_last_error() == ZAF_E_MEMBER_WRONG_FORMAT)) {
        count_fallback(target);
      } else {
        if (target == vectors.default_target) return succeed();
        count_match(target);
      }
      if (!hold_first_match(target)) return fail();
    }
    settle_position();

    if (best_count == 1) return accept(best_target);
    if (match_count == 0) {
      if (fallback && fallback == vectors.default_target) return accept(fallback);
      if (fallback_count == 1) return accept(fallback);
      if (fallback_count > 1 && matches) return accept(matches[entries]);
      if (fallback_count > 1) return ambiguous();
      zaf_set_error(ZAF_E_FORMAT_UNKNOWN);
      return fail();
    }
    if (matches && best_count < match_count) {
      for (unsigned i = 0; i < match_count; i++)
        if (matches[i]->match_rank <= best_rank) return accept(matches[i]);
    }
    return ambiguous();
  }
};

}  // namespace

// ---- Detection ---------------------------------------------------------------------------------

bool _zaf_detect_quick_refusals = true;

bool _zaf_identify_format_among(zaf_file *file, zaf_format_kind kind, const char ***matching,
                                const zaf_detect_vectors &vectors) {
  // Left uninitialised: only the entries a detection stores are read.
  const zaf_target_ops *match_room[64];
  detection d(file, kind, matching, vectors, match_room);
  return d.run();
}

bool zaf_identify_format_matches(zaf_file *file, zaf_format_kind kind, const char ***matching) {
  const zaf_detect_vectors vectors = {
      .list = zaf_target_list,
      .binary = &zaf_binary_vec,
      .plugin = &zaf_plugin_vec,
      .default_target = zaf_default_target,
      .plugins_loaded = zaf_plugins_loaded(),
  };
  return _zaf_identify_format_among(file, kind, matching, vectors);
}

bool zaf_identify_format(zaf_file *file, zaf_format_kind kind) {
  return zaf_identify_format_matches(file, kind, nullptr);
}

// ---- Declaring a format ----------------------------------------------------------------------------

bool zaf_declare_format(zaf_file *file, zaf_format_kind kind) {
  if ((file->direction & ZAF_DIRECTION_READ) || file->format > ZAF_FORMAT_CORE) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (file->format != ZAF_FORMAT_UNKNOWN) return file->format == kind;
  file->format = kind;
  if (!file->target->setup_empty[kind](file)) {
    file->format = ZAF_FORMAT_UNKNOWN;
    return false;
  }
  return true;
}

const char *zaf_format_kind_name(zaf_format_kind kind) {
  static constexpr const char *names[] = {"unknown", "object", "archive", "core"};
  return kind <= ZAF_FORMAT_CORE ? names[kind] : "invalid";
}

// ---- Intermediate-language objects --------------------------------------------------------------------

void zaf_set_lto_kind(zaf_file *file) {
  if (file->format != ZAF_FORMAT_OBJECT || file->lto_kind != 0) return;
  uint32_t excluded =
      file->target->format_flavour == ZAF_FLAVOUR_ELF ? ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC : ZAF_FILE_DYNAMIC;
  if (file->flags & excluded) return;

  static constexpr char lto_prefix[] = ".gnu.lto_.lto.";
  unsigned kind = 1;
  bool header_read = false;
  for (zaf_sect *section = file->sections; section; section = section->next) {
    // Both names sought begin ".g".
    if (!section->name || section->name[0] != '.' || section->name[1] != 'g') continue;
    if (strcmp(section->name, ".gnu_object_only") == 0) {
      file->object_only_section = section;
      file->lto_kind = 4;
      return;
    }
    if (header_read || strncmp(section->name, lto_prefix, sizeof lto_prefix - 1) != 0) continue;
    // The header: 16-bit major and minor versions, then the slim flag.
    unsigned char header[8];
    if (!zaf_section_read_contents(file, section, header, 0, sizeof header)) continue;
    kind = header[4] ? 2 : 3;
    header_read = header[0] != 0 || header[1] != 0;
  }
  file->lto_kind = kind;
}
