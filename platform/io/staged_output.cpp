#include "io/staged_output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

namespace io {
namespace {

namespace fs = std::filesystem;

// The process umask, read without changing it where the kernel reports it.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

constexpr std::size_t kRandomLength = 6;

// `.NAME.karvik-` and `EXT` around six random characters, in the destination's folder.
struct TemporaryName {
  fs::path folder;
  std::string stem, extension;

  explicit TemporaryName(const std::string& destination) {
    const fs::path dest(destination);
    folder = dest.parent_path();
    stem = "." + dest.filename().string() + ".karvik-";
    extension = dest.extension().string();
  }
  std::string pattern() const { return (folder / (stem + std::string(kRandomLength, 'X') + extension)).string(); }
  std::string random() const {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string name = stem;
    for (std::size_t i = 0; i < kRandomLength; ++i) name += kChars[device() % (sizeof kChars - 1)];
    return (folder / (name + extension)).string();
  }
  // Whether a file name in the folder has this form.
  bool names(const std::string& file_name) const {
    return file_name.size() == stem.size() + kRandomLength + extension.size() && file_name.starts_with(stem) &&
           file_name.ends_with(extension);
  }
};

std::string folder_of(const std::string& destination) {
  const fs::path parent = fs::path(destination).parent_path();
  return parent.empty() ? "." : parent.string();
}

// Locks the staged file for as long as a descriptor of it stays open (flock:
// SQLite's POSIX locks and its opening and closing the file by name leave it
// be). Where the file system has no locks, remove_abandoned() cannot lock the
// file either and leaves it alone.
void hold_lock(int fd) { flock(fd, LOCK_EX); }

// Whether `fd` and `path` are the same file, the path not followed.
bool names_file(const std::string& path, int fd) {
  struct stat named, opened;
  return lstat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// Gives an unnamed file the name `path`: through /proc where it is mounted,
// else by the descriptor itself (which needs CAP_DAC_READ_SEARCH).
int link_unnamed(int fd, const std::string& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
}

bool is_stream(const struct stat& st) { return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode); }

}  // namespace

StagedOutput::StagedOutput(Kind kind, std::string destination, Descriptor held, Descriptor writing,
                           std::string temporary)
    : kind_(kind),
      destination_(std::move(destination)),
      held_(std::move(held)),
      file_(OutputFile::adopt(std::move(writing), destination_)),
      temporary_(std::move(temporary)) {}

bool StagedOutput::writes_destination(const std::string& destination) {
  struct stat st;
  return stat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !is_stream(st);
}

std::string StagedOutput::waiting_folder(const std::string& destination) {
  struct stat st;
  if (stat(destination.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return folder_of(destination);
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  return error ? "." : temporary.string();
}

std::expected<StagedOutput, Error> StagedOutput::create(const std::string& destination) {
  struct stat st;
  if (stat(destination.c_str(), &st) == 0 && is_stream(st)) {
    auto scratch = ScratchFile::create_in(waiting_folder(destination));
    if (!scratch) return std::unexpected(scratch.error());
    Descriptor held = std::move(*scratch).release();
    Descriptor writing(fcntl(held.get(), F_DUPFD_CLOEXEC, 0));
    if (writing.get() < 0) return std::unexpected(Error::from_errno(errno, destination));
    return StagedOutput(Kind::stream, destination, std::move(held), std::move(writing), "");
  }
  if (writes_destination(destination)) {
    Descriptor fd(open(destination.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(Error::from_errno(errno, destination));
    return StagedOutput(Kind::destination, destination, Descriptor(), std::move(fd), "");
  }
  // The mode of a newly created file: 0666 less the umask, applied by open().
  Descriptor unnamed(open(folder_of(destination).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (unnamed.get() >= 0) {
    hold_lock(unnamed.get());  // named for a moment at commit
    // The writer closes its own descriptor; ours names the file at commit.
    Descriptor writing(fcntl(unnamed.get(), F_DUPFD_CLOEXEC, 0));
    if (writing.get() < 0) return std::unexpected(Error::from_errno(errno, destination));
    return StagedOutput(Kind::unnamed, destination, std::move(unnamed), std::move(writing), "");
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(Error::from_errno(errno, destination));

  return named_temporary(destination);
}

std::expected<StagedOutput, Error> StagedOutput::create_named(const std::string& destination) {
  if (writes_destination(destination)) {
    return std::unexpected(Error("not a regular file: " + destination));
  }
  return named_temporary(destination);
}

std::expected<StagedOutput, Error> StagedOutput::named_temporary(const std::string& destination) {
  const TemporaryName name(destination);
  for (int attempt = 1;; ++attempt) {
    std::string pattern = name.pattern();
    Descriptor named(mkstemps(pattern.data(), static_cast<int>(name.extension.size())));
    if (named.get() < 0) return std::unexpected(Error::from_errno(errno, destination));
    hold_lock(named.get());
    // Until locked it looked abandoned: remove_abandoned() may have removed it, then a fresh one.
    if (!names_file(pattern, named.get())) {
      if (attempt == 100) return std::unexpected(Error("temporary files keep vanishing: " + destination));
      continue;
    }
    Descriptor held(fcntl(named.get(), F_DUPFD_CLOEXEC, 0));
    if (held.get() < 0) return std::unexpected(Error::from_errno(errno, destination));
    return StagedOutput(Kind::named_temporary, destination, std::move(held), std::move(named), pattern);
  }
}

void StagedOutput::remove_abandoned(const std::string& destination) {
  const TemporaryName name(destination);
  std::error_code error;
  for (fs::directory_iterator entries(folder_of(destination), error), end; !error && entries != end;
       entries.increment(error)) {
    if (!name.names(entries->path().filename().string())) continue;
    const std::string path = entries->path().string();
    Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Locked: a live writer's. Unlocked: removed, unless another file took its name meanwhile.
    if (flock(file.get(), LOCK_EX | LOCK_NB) == 0 && names_file(path, file.get())) unlink(path.c_str());
  }
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : kind_(other.kind_),
      destination_(std::move(other.destination_)),
      held_(std::move(other.held_)),
      file_(std::move(other.file_)),
      temporary_(std::exchange(other.temporary_, {})) {}

StagedOutput::~StagedOutput() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

OutputFile StagedOutput::take_file() {
  OutputFile file = std::move(*file_);
  file_.reset();
  return file;
}

std::expected<void, Error> StagedOutput::commit() {
  if (kind_ == Kind::destination) return {};
  if (kind_ == Kind::stream) {
    if (auto copied = copy_to_stream(); !copied) return copied;
    held_ = Descriptor();
    return {};
  }
  if (kind_ == Kind::unnamed) {
    // linkat cannot replace a file: a fresh temporary name first, then rename.
    const TemporaryName name(destination_);
    for (int attempt = 0; temporary_.empty(); ++attempt) {
      std::string candidate = name.random();
      if (link_unnamed(held_.get(), candidate) == 0) {
        temporary_ = std::move(candidate);
      } else if (errno != EEXIST || attempt == 100) {
        return std::unexpected(Error::from_errno(errno, destination_));
      }
    }
  } else if (chmod(temporary_.c_str(), 0666 & ~current_umask()) != 0) {
    return std::unexpected(Error::from_errno(errno, temporary_));
  }
  if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) return std::unexpected(Error::from_errno(errno, destination_));
  temporary_.clear();
  held_ = Descriptor();  // the lock goes once the file has its name
  return {};
}

std::expected<void, Error> StagedOutput::copy_to_stream() {
  Descriptor out(open(destination_.c_str(), O_WRONLY | O_CLOEXEC));
  if (out.get() < 0) return std::unexpected(Error::from_errno(errno, destination_));
  struct stat st;
  if (fstat(held_.get(), &st) != 0) return std::unexpected(Error::from_errno(errno, destination_));
  off_t offset = 0;
  while (offset < st.st_size) {
    const ssize_t sent = sendfile(out.get(), held_.get(), &offset, static_cast<std::size_t>(st.st_size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return std::unexpected(Error::from_errno(sent < 0 ? errno : EIO, destination_));
  }
  return {};
}

}  // namespace io
