// Cost of opening files through the library, and of reading a large range
// through its I/O layer, beside the plain system calls on the same files.
//
//   bench_zaf_open_read [DIR] [FILES] [MB]
//
// Makes FILES (default 10000) files of 256 bytes and one file of MB
// (default 100) MiB in DIR (default: a new directory under /tmp, removed at
// the end) and prints, best of five runs each:
//   - open + detect + close of every small file through the library, and
//     open(2) + read(2) + close(2) of the same files;
//   - the large file read through zaf_io_read into a buffer, through
//     _zaf_read_or_map_range (mapped; every page touched), and with one
//     read(2) into a buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zaf/libzaf.h"

namespace {

// What is done to an opened file between opening and closing.  Format
// detection goes here once it exists.
bool detect(zaf_file *) { return true; }

double best_of_five(const std::function<bool()> &run) {
  double best = 1e30;
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    if (!run()) {
      fprintf(stderr, "bench_zaf_open_read: a run failed: %s\n", zaf_status_text(zaf_last_error()));
      exit(1);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  return best;
}

bool write_file(const std::string &path, const std::string &bytes) {
  FILE *out = fopen(path.c_str(), "w");
  if (!out) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return fclose(out) == 0 && ok;
}

void report(const char *what, double seconds, double floor) {
  printf("  %-48s %9.3f ms  %5.2fx\n", what, seconds * 1e3, seconds / floor);
}

}  // namespace

int main(int argc, char **argv) {
  (void)zaf_initialize();
  zaf_set_program_name("bench_zaf_open_read");
  bool own_dir = argc < 2;
  std::string dir = own_dir ? "" : argv[1];
  int count = argc > 2 ? atoi(argv[2]) : 10000;
  size_t megabytes = argc > 3 ? strtoul(argv[3], nullptr, 10) : 100;
  if (own_dir) {
    char name[] = "/tmp/zaf-bench.XXXXXX";
    if (!mkdtemp(name)) return perror("mkdtemp"), 1;
    dir = name;
  }

  std::vector<std::string> paths;
  std::string small(256, 'x');
  for (int i = 0; i < count; i++) {
    paths.push_back(dir + "/f" + std::to_string(i));
    if (!write_file(paths.back(), small)) return perror(paths.back().c_str()), 1;
  }
  const size_t big_size = megabytes << 20;
  std::string big_path = dir + "/big";
  {
    std::string bytes(big_size, '\0');
    for (size_t i = 0; i < big_size; i++) bytes[i] = static_cast<char>(i * 7 + i / 251);
    if (!write_file(big_path, bytes)) return perror(big_path.c_str()), 1;
  }

  printf("%d files of 256 bytes (cache limit %llu streams)\n", count,
         static_cast<unsigned long long>(zaf_cache_max_open()));
  double floor = best_of_five([&] {
    char buffer[256];
    for (const std::string &path : paths) {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0 || read(fd, buffer, sizeof buffer) != 256) return false;
      close(fd);
    }
    return true;
  });
  double ours = best_of_five([&] {
    for (const std::string &path : paths) {
      zaf_file *file = zaf_open_input(path.c_str(), nullptr);
      if (!file) return false;
      bool detected = detect(file);
      if (!zaf_close_file(file) || !detected) return false;
    }
    return true;
  });
  report("open(2) + read(2) + close(2)", floor, floor);
  report("zaf_open_input + detect + zaf_close_file", ours, floor);

  printf("one file of %zu MiB\n", megabytes);
  std::vector<char> buffer(big_size);
  floor = best_of_five([&] {
    int fd = open(big_path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < big_size) {
      ssize_t n = read(fd, buffer.data() + done, big_size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    return done == big_size;
  });
  double io_read = best_of_five([&] {
    zaf_file *file = zaf_open_input(big_path.c_str(), nullptr);
    if (!file) return false;
    bool ok = zaf_io_read(buffer.data(), big_size, file) == static_cast<int64_t>(big_size);
    return zaf_close_without_write(file) && ok;
  });
  unsigned long sum = 0;
  double mapped = best_of_five([&] {
    zaf_file *file = zaf_open_input(big_path.c_str(), nullptr);
    if (!file) return false;
    void *base;
    size_t length;
    auto *data = static_cast<const unsigned char *>(_zaf_read_or_map_range(file, big_size, &base, &length));
    if (data) {
      for (size_t i = 0; i < big_size; i += 4096) sum += data[i];
      _zaf_munmap_temporary(base, length);
    }
    return zaf_close_without_write(file) && data;
  });
  report("open(2) + read(2) into a buffer + close(2)", floor, floor);
  report("zaf_open_input + zaf_io_read + close", io_read, floor);
  report("zaf_open_input + _zaf_read_or_map_range + close", mapped, floor);
  if (sum == 1) puts("");  // keeps the page walk

  for (const std::string &path : paths) unlink(path.c_str());
  unlink(big_path.c_str());
  if (own_dir) rmdir(dir.c_str());
  return 0;
}
