// Path checks, non-blocking opens for the loaders, and the replace-by-rename writer that both
// write_fvecs and save_index use.
#include "core/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int max_symlink_hops = 40;
// Long enough to recognise the target in a listing, short enough that the temporary's name stays
// within NAME_MAX.
constexpr size_t temp_base_bytes = 200;
constexpr int temp_name_attempts = 100;
// No access for others while the temporary is written: it may hold data its target protects.
constexpr mode_t temp_mode = 0600;

std::runtime_error cannot_open() { return std::runtime_error("Cannot open output file."); }

// The process's umask, read without changing it: umask() can only set it, and setting it even for
// a moment would change the mode of files other threads create meanwhile. Where /proc cannot tell,
// no access for others is assumed.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "Umask:") == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 077;
}

// The longest name one directory entry may have there; a rename to a longer one would fail only
// once the whole temporary had been written.
size_t max_name_bytes(const std::string& dir) {
  const long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

// Follows symlinks at the end of target, so that the rename replaces the file a link points to
// rather than the link. A path that is not a link, or not there yet, is final as it is; any other
// problem with it shows when the file is created.
bool resolve_symlinks(std::string& target) {
  for (int hop = 0; hop < max_symlink_hops; ++hop) {
    char link[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), link, sizeof link);
    if (n < 0) return true;
    if (static_cast<size_t>(n) == sizeof link) return false;
    const std::string to(link, static_cast<size_t>(n));
    target = to[0] == '/' ? to : target.substr(0, target.rfind('/') + 1) + to;
  }
  return false;
}

// Unique within the process through the counter and across processes through the pid; a name
// left behind by an earlier process is skipped by O_EXCL.
std::string temp_name(const std::string& dir, const std::string& base) {
  static std::atomic<unsigned long> counter{0};
  return dir + "." + base.substr(0, temp_base_bytes) + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter++) + ".tmp";
}

}  // namespace

int ScopedFd::close() {
  if (fd < 0) return 0;
  const int result = ::close(fd);
  fd = -1;
  return result;
}

void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

ScopedFd open_for_reading(const std::string& path) {
  return ScopedFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

void require_regular_file(const struct stat& st, const std::string& path) {
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("Not a regular file: " + path);
}

TempFile::~TempFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

ReplacingFile::ReplacingFile(const std::string& path, size_t buffer_bytes)
    : path_(path), target_(path), buffer_(std::max<size_t>(buffer_bytes, 1)) {
  // stat() follows every link, the kernel's own /proc/self/fd ones too, which name no path that
  // a rename could reach: /dev/stdout on a pipe is written in place like any other special file.
  struct stat st;
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // O_NONBLOCK makes a FIFO without a reader fail here rather than wait; the writes block.
    file_.fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (file_.fd < 0) throw cannot_open();
    ::fcntl(file_.fd, F_SETFL, ::fcntl(file_.fd, F_GETFL) & ~O_NONBLOCK);
    return;
  }
  if (!resolve_symlinks(target_)) throw cannot_open();
  const size_t dir_end = target_.rfind('/') + 1;       // 0 when there is no slash
  if (dir_end == target_.size()) throw cannot_open();  // "" or a directory's path
  // A target that could not be opened for writing is not replaced either.
  if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) throw cannot_open();

  const std::string dir = target_.substr(0, dir_end);
  const std::string base = target_.substr(dir_end);
  if (base.size() > max_name_bytes(dir) || target_.size() >= PATH_MAX) throw cannot_open();
  // What the file would have had if opened for writing: the target's bits, or for a new file
  // what the umask leaves of 0666.
  const mode_t final_mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
  for (int attempt = 0; attempt < temp_name_attempts && file_.fd < 0; ++attempt) {
    std::string name = temp_name(dir, base);
    file_.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, temp_mode);
    if (file_.fd >= 0)
      temp_.path = std::move(name);
    else if (errno != EEXIST)
      break;
  }
  if (file_.fd < 0) throw cannot_open();
  if (exists) {
    // Owner first: changing it may clear set-id bits that fchmod then restores. Only root can give
    // the file away, so the owner is kept where possible and the bits always.
    (void)::fchown(file_.fd, st.st_uid, st.st_gid);
  }
  final_mode_ = final_mode;
}

void ReplacingFile::write(const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const size_t take = std::min(bytes, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, p, take);
    used_ += take, p += take, bytes -= take;
    if (used_ == buffer_.size()) flush();
  }
}

void ReplacingFile::flush() {
  const char* p = buffer_.data();
  while (used_ > 0) {
    const ssize_t n = ::write(file_.fd, p, used_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail();
    p += n, used_ -= static_cast<size_t>(n);
  }
}

void ReplacingFile::commit() {
  flush();
  // Some errors (a full thin-provisioned disk, a network file system) surface only when the data
  // reaches the disk. Syncing before the rename reports them while the old file is still whole,
  // and a crash right after the rename cannot leave an empty file under the target's name.
  if (!temp_.path.empty() && ::fdatasync(file_.fd) != 0) fail();
  // The final bits only now, once every byte is written: a reader the target admits may then
  // open the file, and sees it whole.
  if (!temp_.path.empty() && ::fchmod(file_.fd, final_mode_) != 0) fail();
  if (file_.close() != 0) fail();
  if (temp_.path.empty()) return;
  if (::rename(temp_.path.c_str(), target_.c_str()) != 0) fail();
  temp_.path.clear();
}

void ReplacingFile::fail() const { throw std::runtime_error("Write failed: " + path_); }
