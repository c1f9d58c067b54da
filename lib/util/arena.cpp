// Arena allocator.  See arena.h for the chunk rules.
#include "util/arena.h"

#include <cstdint>
#include <cstdlib>

#include "util/asan-poison.h"

static_assert(CHUNK_ARENA_HEADER == 2 * sizeof(void *), "chunk header is two pointers");
static_assert(CHUNK_ARENA_HEADER % CHUNK_ARENA_ALIGN == 0, "data after the header stays aligned");
static_assert(CHUNK_ARENA_USABLE >= CHUNK_ARENA_LARGE, "a large block needs its own chunk");

static char *chunk_data(arena_chunk *chunk) { return reinterpret_cast<char *>(chunk + 1); }

static char *chunk_end(arena_chunk *chunk) {
  return reinterpret_cast<char *>(chunk) + CHUNK_ARENA_CHUNK_SIZE;
}

static bool is_ordinary(const arena_chunk *chunk) { return chunk->saved_free == nullptr; }

static thread_local unsigned chunk_failure_countdown = 0;

void chunk_arena_fail_chunk(unsigned countdown) { chunk_failure_countdown = countdown; }

// Whether a test chose to refuse the chunk asked for now.
static bool chunk_refused() { return chunk_failure_countdown != 0 && --chunk_failure_countdown == 0; }

// Memory for a chunk, unless a test chose to refuse this one.
static void *chunk_memory(size_t size) {
  if (chunk_refused()) return nullptr;
  return malloc(size);
}

// Ordinary chunks and arena records freed by this thread's arenas, kept for
// its next ones: a program that opens file after file makes and frees a few
// arenas for each, and malloc's path for blocks of a chunk's size is a slow
// one.  A few are kept, so memory stays bounded.  Under AddressSanitizer a
// kept chunk is poisoned past its link, and a kept record whole, so that a
// block used after its arena was freed is still caught.
namespace {

struct spare_chunks {
  static constexpr unsigned most = 16;
  arena_chunk *first = nullptr;
  unsigned count = 0;
  // Arena records are kept the same way (poisoned whole).
  static constexpr unsigned most_records = 8;
  chunk_arena *records[most_records];
  unsigned record_count = 0;
  spare_chunks() = default;
  spare_chunks(const spare_chunks &) = delete;
  spare_chunks &operator=(const spare_chunks &) = delete;
  ~spare_chunks() {
    while (first) {
      ASAN_UNPOISON_MEMORY_REGION(first, CHUNK_ARENA_CHUNK_SIZE);
      arena_chunk *next = first->next;
      free(first);
      first = next;
    }
    while (record_count) {
      chunk_arena *record = records[--record_count];
      ASAN_UNPOISON_MEMORY_REGION(record, sizeof *record);
      free(record);
    }
  }
};

thread_local spare_chunks spares;

}  // namespace

// Frees a chunk, or keeps it for a later arena when it is an ordinary one.
static void release_chunk(arena_chunk *chunk) {
  if (!is_ordinary(chunk) || spares.count >= spare_chunks::most) {
    free(chunk);
    return;
  }
  chunk->next = spares.first;
  spares.first = chunk;
  spares.count++;
  ASAN_POISON_MEMORY_REGION(&chunk->saved_free, CHUNK_ARENA_CHUNK_SIZE - sizeof chunk->next);
}

// A kept chunk, or null when there is none.
static arena_chunk *spare_chunk() {
  arena_chunk *chunk = spares.first;
  if (!chunk) return nullptr;
  ASAN_UNPOISON_MEMORY_REGION(chunk, CHUNK_ARENA_CHUNK_SIZE);
  spares.first = chunk->next;
  spares.count--;
  return chunk;
}

// Frees an arena record, or keeps it for a later arena.
static void release_record(chunk_arena *arena) {
  if (spares.record_count >= spare_chunks::most_records) {
    free(arena);
    return;
  }
  spares.records[spares.record_count++] = arena;
  ASAN_POISON_MEMORY_REGION(arena, sizeof *arena);
}

// A kept arena record, or a new one; null when memory is short.
static chunk_arena *new_record() {
  if (spares.record_count == 0) return static_cast<chunk_arena *>(malloc(sizeof(chunk_arena)));
  chunk_arena *arena = spares.records[--spares.record_count];
  ASAN_UNPOISON_MEMORY_REGION(arena, sizeof *arena);
  return arena;
}

static arena_chunk *new_ordinary_chunk(arena_chunk *next) {
  arena_chunk *chunk = nullptr;
  if (!chunk_refused()) {
    chunk = spare_chunk();
    if (!chunk) chunk = static_cast<arena_chunk *>(malloc(CHUNK_ARENA_CHUNK_SIZE));
  }
  if (chunk) {
    chunk->next = next;
    chunk->saved_free = nullptr;
  }
  return chunk;
}

chunk_arena *chunk_arena_new() {
  chunk_arena *arena = new_record();
  if (!arena) return nullptr;
  arena_chunk *chunk = new_ordinary_chunk(nullptr);
  if (!chunk) {
    release_record(arena);
    return nullptr;
  }
  arena->chunks = chunk;
  arena->next_free = chunk_data(chunk);
  arena->left = CHUNK_ARENA_USABLE;
  return arena;
}

void *chunk_arena_alloc_slow(chunk_arena *arena, size_t size) {
  // Round up to the alignment; the header must still fit on top of the
  // rounded size for a chunk of its own.
  if (size > SIZE_MAX - (CHUNK_ARENA_ALIGN - 1) - CHUNK_ARENA_HEADER) return nullptr;
  size_t n = size == 0 ? CHUNK_ARENA_ALIGN : (size + CHUNK_ARENA_ALIGN - 1) & ~(CHUNK_ARENA_ALIGN - 1);

  if (n <= arena->left) {
    char *block = arena->next_free;
    arena->next_free += n;
    arena->left -= static_cast<uint32_t>(n);
    return block;
  }

  if (n >= CHUNK_ARENA_LARGE) {
    // A chunk of its own; the current ordinary chunk stays current.
    auto *chunk = static_cast<arena_chunk *>(chunk_memory(n + CHUNK_ARENA_HEADER));
    if (!chunk) return nullptr;
    chunk->next = arena->chunks;
    chunk->saved_free = arena->next_free;
    arena->chunks = chunk;
    return chunk_data(chunk);
  }

  arena_chunk *chunk = new_ordinary_chunk(arena->chunks);
  if (!chunk) return nullptr;
  arena->chunks = chunk;
  char *block = chunk_data(chunk);
  arena->next_free = block + n;
  arena->left = static_cast<uint32_t>(CHUNK_ARENA_USABLE - n);
  return block;
}

void chunk_arena_free(chunk_arena *arena) {
  if (!arena) return;
  // Oldest first: chunks made one after another tend to lie in address
  // order, so the newest is often at the top of the heap.  Freeing it last
  // lets malloc give the whole run back to the system once instead of once
  // per chunk.
  arena_chunk *oldest_first = nullptr;
  for (arena_chunk *chunk = arena->chunks; chunk;) {
    arena_chunk *next = chunk->next;
    chunk->next = oldest_first;
    oldest_first = chunk;
    chunk = next;
  }
  while (oldest_first) {
    arena_chunk *next = oldest_first->next;
    release_chunk(oldest_first);
    oldest_first = next;
  }
  release_record(arena);
}

void chunk_arena_empty(chunk_arena *arena) {
  // The oldest chunk is the ordinary one the arena was made with.
  arena_chunk *chunk = arena->chunks;
  while (chunk->next) {
    arena_chunk *next = chunk->next;
    release_chunk(chunk);
    chunk = next;
  }
  arena->chunks = chunk;
  arena->next_free = chunk_data(chunk);
  arena->left = CHUNK_ARENA_USABLE;
}

// The chunk that holds block, searching from the newest; null when none.
static arena_chunk *find_chunk(chunk_arena *arena, uintptr_t block) {
  for (arena_chunk *chunk = arena->chunks; chunk; chunk = chunk->next) {
    auto start = reinterpret_cast<uintptr_t>(chunk);
    if (!is_ordinary(chunk)) {
      if (block == reinterpret_cast<uintptr_t>(chunk_data(chunk))) return chunk;
    } else if (block > start && block < start + CHUNK_ARENA_CHUNK_SIZE) {
      return chunk;
    }
  }
  return nullptr;
}

void chunk_arena_free_from(chunk_arena *arena, void *block) {
  auto b = reinterpret_cast<uintptr_t>(block);
  arena_chunk *match = find_chunk(arena, b);
  if (!match) abort();

  if (!is_ordinary(match)) {
    // Back to the moment just before the large block was made: drop it and
    // every newer chunk; the newest ordinary chunk left is current again.
    arena_chunk *chunk = arena->chunks;
    while (chunk != match) {
      arena_chunk *next = chunk->next;
      release_chunk(chunk);
      chunk = next;
    }
    char *saved = match->saved_free;
    arena->chunks = match->next;
    free(match);
    arena_chunk *current = arena->chunks;
    while (!is_ordinary(current)) current = current->next;
    arena->next_free = saved;
    arena->left = static_cast<uint32_t>(chunk_end(current) - saved);
    return;
  }

  // The block is in an ordinary chunk.  Every ordinary chunk newer than it
  // goes, and so does every large chunk made after the block: one newer than
  // a dropped ordinary chunk, or one made while the matched chunk was current
  // whose saved pointer lies beyond the block.  Large chunks made before the
  // block keep their order.
  arena_chunk *oldest_dropped = nullptr;
  for (arena_chunk *chunk = arena->chunks; chunk != match; chunk = chunk->next)
    if (is_ordinary(chunk)) oldest_dropped = chunk;

  bool newer_than_dropped = oldest_dropped != nullptr;
  arena_chunk *kept = nullptr;
  arena_chunk **tail = &kept;
  arena_chunk *chunk = arena->chunks;
  while (chunk != match) {
    arena_chunk *next = chunk->next;
    bool drop = is_ordinary(chunk) || newer_than_dropped ||
                reinterpret_cast<uintptr_t>(chunk->saved_free) > b;
    if (chunk == oldest_dropped) newer_than_dropped = false;
    if (drop) {
      release_chunk(chunk);
    } else {
      *tail = chunk;
      tail = &chunk->next;
    }
    chunk = next;
  }
  *tail = match;
  arena->chunks = kept;
  arena->next_free = static_cast<char *>(block);
  arena->left = static_cast<uint32_t>(chunk_end(match) - static_cast<char *>(block));
}
