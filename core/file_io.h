// What the file operations share: path checks, opening a file to read without blocking, and
// writing a file that replaces its target whole or not at all.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

struct ScopedFd {  // closes on every exit, including a throw between open() and mmap()
  int fd = -1;
  ScopedFd() = default;
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { close(); }
  // Closes now and returns close()'s result, so that a writer can see a failed close.
  int close();
};

// Throws std::invalid_argument("embedded null byte") when path holds a NUL: the system calls
// would stop reading it there and act on another file than the one named.
void check_path(const std::string& path);

// Opens path read-only, close-on-exec and without blocking (opening a FIFO for reading would
// wait for a writer). fd is -1 when open() fails; the caller reports it in its own words.
ScopedFd open_for_reading(const std::string& path);

// Throws std::runtime_error("Not a regular file: PATH") for a FIFO, device, directory or socket:
// reading one could block, never end, or change what a second read sees.
void require_regular_file(const struct stat& st, const std::string& path);

struct TempFile {  // removes the file on every exit until path is cleared
  std::string path;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
};

// Writes a new file beside the target and renames it over the target only once every byte is
// written and synced, so that a failed write leaves the old file as it was, and an index that has
// the old file mapped keeps reading the old file. A symlink is followed to its target, which is
// what gets replaced; an existing target keeps its permission bits. An existing target that is
// not a regular file (/dev/null, a FIFO) is written in place, since renaming over it would
// replace the device or FIFO itself. The temporary is named .NAME.PID.N.tmp and gives no access
// to others until it is complete; a process killed while writing leaves it behind.
class ReplacingFile {
 public:
  // Allocates a write buffer of buffer_bytes before touching any file, then creates the
  // temporary (mode 0600), which is removed on every exit unless commit() has renamed it. Throws
  // std::runtime_error("Cannot open output file.") when it cannot, also for a target whose name
  // is too long for its directory.
  ReplacingFile(const std::string& path, size_t buffer_bytes);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Buffered; every flush of a full buffer writes buffer_bytes at a multiple of buffer_bytes.
  // Throws std::runtime_error("Write failed: PATH").
  void write(const void* data, size_t bytes);
  // Flushes, syncs, gives the file the target's permission bits (or, for a new target, 0666
  // less the umask), closes and renames it over the target. Throws "Write failed: PATH".
  void commit();

 private:
  void flush();
  [[noreturn]] void fail() const;

  std::string path_;  // as the caller named it, for messages
  std::string target_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  mode_t final_mode_ = 0;
  TempFile temp_;  // no path when writing in place
  ScopedFd file_;
};
