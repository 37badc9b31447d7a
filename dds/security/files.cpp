/*
 * Walks, fills and clears directory trees through open descriptors, and reads files back by path.
 * A Directory owns one descriptor; open_below goes from it to a descendant, and the creating,
 * renaming and removing functions take a Directory plus a single name in it. A caller writes into
 * a directory from make_temporary_directory, moves the result with rename_no_replace and clears
 * leftovers with remove_tree. The reason of a failure travels in errno, which is why several
 * functions save it in a local before they close a descriptor.
 */
#include "security/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace brenquil::dds::files
{

namespace
{

Error system_failure(std::string_view what, const std::string & path, int error_number)
{
  return Error::make(Code::error,
    std::string(what) + " " + path + ": " + std::strerror(error_number));
}

// O_NOFOLLOW refuses a link and O_DIRECTORY anything else that is no directory; O_CLOEXEC keeps
// the descriptor out of programs the process executes.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One component below `parent`, never through a link.
int open_component(int parent, const std::string & name)
{
  // O_NOFOLLOW guards only the last component of a path, so `name` must hold no '/'; open_below
  // splits its path for that reason.
  int fd = -1;
  do {
    fd = ::openat(parent, name.c_str(), kDirectoryFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error not_followed(const std::string & path)
{
  return Error::make(Code::invalid_argument,
    path + " is a symbolic link; paths in a keystore are not followed through links");
}

}  // namespace

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
Directory::Directory(Directory && other) noexcept
: fd_(std::exchange(other.fd_, -1)),
  path_(std::move(other.path_))
{
}

Directory & Directory::operator=(Directory && other) noexcept
{
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Directory::~Directory()
{
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Error Directory::open(const std::string & path, Directory & directory)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int failed = errno;
    return Error::make(failed == ENOENT ? Code::invalid_argument : Code::error,
      "cannot open " + path + ": " + std::strerror(failed));
  }
  // Closes whatever `directory` held before; a failed open above leaves it untouched.
  directory = Directory();
  directory.fd_ = fd;
  directory.path_ = path;
  return Error::none();
}

Directory Directory::adopt(int fd, std::string path)
{
  Directory directory;
  directory.fd_ = fd;
  directory.path_ = std::move(path);
  return directory;
}

Error Directory::open_below(std::string_view relative, bool create, mode_t mode,
  Directory & directory) const
{
  // The walk starts on a duplicate, so closing each level behind it never closes this object's own
  // descriptor. An empty `relative` skips the loop and yields a second handle on this same
  // directory, as create_enclave uses for "/".
  Directory current;
  current.fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  current.path_ = path_;
  if (current.fd_ < 0) {
    return system_failure("cannot open", path_, errno);
  }
  size_t at = 0;
  while (at < relative.size()) {
    // Empty components are skipped: "a//b" gives "a" (at becomes 2), then "" (at 3), then "b" (at
    // 5, past the size of 4), which ends the loop.
    size_t end = relative.find('/', at);
    end = end == std::string_view::npos ? relative.size() : end;
    const std::string name(relative.substr(at, end - at));
    at = end + 1;
    if (name.empty()) {
      continue;
    }
    const std::string path = current.path_ + "/" + name;
    int fd = open_component(current.fd_, name);
    if (fd < 0 && errno == ENOENT && create) {
      // Another process may make the same directory at the same moment: then it is there.
      if (::mkdirat(current.fd_, name.c_str(), mode) != 0 && errno != EEXIST) {
        return system_failure("cannot create directory", path, errno);
      }
      // Opened with the same flags whoever made it, so a link that appeared in the meantime is
      // refused too.
      fd = open_component(current.fd_, name);
    }
    if (fd < 0) {
      const int failed = errno;
      // With O_DIRECTORY set, a link may be reported as ENOTDIR instead of ELOOP; kind_of tells it
      // from a plain file. It makes a system call of its own, hence the saved errno.
      if (failed == ELOOP || (failed == ENOTDIR && kind_of(current, name) == Kind::link)) {
        return not_followed(path);
      }
      if (failed == ENOTDIR) {
        return Error::make(Code::invalid_argument, path + " is not a directory");
      }
      return Error::make(failed == ENOENT ? Code::invalid_argument : Code::error,
        "cannot open " + path + ": " + std::strerror(failed));
    }
    ::close(current.fd_);
    current.fd_ = fd;
    current.path_ = path;
  }
  // The caller's object changes only once the whole path is open; on an error it keeps what it
  // had.
  directory = std::move(current);
  return Error::none();
}

Kind kind_of(const Directory & directory, std::string_view name)
{
  struct stat status
  {
  };
  // Any failure counts as missing, not just ENOENT. A regular file is Kind::other, which is what
  // create_permission expects of cert.pem.
  if (::fstatat(directory.fd(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return Kind::missing;
  }
  return S_ISDIR(status.st_mode) ? Kind::directory :
    S_ISLNK(status.st_mode)      ? Kind::link :
                                   Kind::other;
}

Error write_new_file(const Directory & directory, std::string_view name, std::string_view content,
  mode_t mode, bool exact)
{
  const std::string path = directory.below(name);
  const std::string file(name);
  // O_EXCL and the mode given to open itself: the file never exists with wider permissions.
  const int fd = ::openat(directory.fd(), file.c_str(),
    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exact ? (mode & 0600) : mode);
  if (fd < 0) {
    return system_failure("cannot create", path, errno);
  }
  // fchmod ignores the umask and runs before the first byte is written. Mode 0600 under umask 0277
  // is created as 0400 and becomes 0600 here.
  int failed = exact && ::fchmod(fd, mode) != 0 ? errno : 0;
  // A write may take only part of the content, so the loop goes on from `written`; EINTR matches
  // neither branch and is simply tried again.
  for (size_t written = 0; failed == 0 && written < content.size();) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno != EINTR) {
      failed = errno;
    } else if (n > 0) {
      written += static_cast<size_t>(n);
    }
  }
  // Flushed before the close, so that a storage error is still reported as a failed write. The
  // first failure is the one kept.
  if (failed == 0 && ::fsync(fd) != 0) {
    failed = errno;
  }
  if (::close(fd) != 0 && failed == 0) {
    failed = errno;
  }
  // A partly written file is removed, so the name is free for another attempt.
  if (failed != 0) {
    ::unlinkat(directory.fd(), file.c_str(), 0);
    return system_failure("cannot write", path, failed);
  }
  return Error::none();
}

namespace
{

// Gives the directory `entry` just made below `parent` exactly `mode`, which mkdirat would have
// cut by the umask; 0 or the errno of the failure.
int set_mode(int parent, const std::string & entry, mode_t mode)
{
  // The mode is set through a descriptor opened without following links, so it cannot land on a
  // link's target.
  const int fd = open_component(parent, entry);
  const int failed = fd < 0 || ::fchmod(fd, mode) != 0 ? errno : 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return failed;
}

}  // namespace

// With `exact` the directory starts with the owner's bits at most and is then widened to `mode`.
// If that second step fails the directory stays; write_keystore works inside a staging directory,
// whose removal takes it along.
Error make_directory(const Directory & directory, std::string_view name, mode_t mode, bool exact)
{
  const std::string entry(name);
  if (::mkdirat(directory.fd(), entry.c_str(), exact ? (mode & 0700) : mode) != 0) {
    return system_failure("cannot create directory", directory.below(name), errno);
  }
  if (exact) {
    if (const int failed = set_mode(directory.fd(), entry, mode); failed != 0) {
      return system_failure("cannot set the mode of", directory.below(name), failed);
    }
  }
  return Error::none();
}

Error make_temporary_directory(const Directory & parent, std::string_view stem, mode_t mode,
  bool exact, std::string & name)
{
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate(1, '.');
    candidate.append(stem);
    candidate += '.';
    for (int i = 0; i < 6; ++i) {
      // sizeof counts the terminating NUL: 63 - 1 leaves 62 letters, indexes 0 to 61.
      candidate += letters[entropy() % (sizeof(letters) - 1)];
    }
    // Taken names are tried again; mkdirat alone tells, before anything else touches errno.
    if (::mkdirat(parent.fd(), candidate.c_str(), exact ? (mode & 0700) : mode) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return system_failure("cannot create a directory in", parent.path(), errno);
    }
    if (exact) {
      // Removed here because the caller has not been given the name and could not do it.
      if (const int failed = set_mode(parent.fd(), candidate, mode); failed != 0) {
        ::unlinkat(parent.fd(), candidate.c_str(), AT_REMOVEDIR);
        return system_failure("cannot set the mode of", parent.below(candidate), failed);
      }
    }
    // Set only on success: Staging removes whatever its name holds, and an empty name means
    // nothing to remove.
    name = std::move(candidate);
    return Error::none();
  }
  return Error::make(Code::error,
    "cannot create a directory in " + parent.path() + ": every name tried exists");
}

// The target is stored as text and need not exist. For enclave "/talker" write_enclave passes
// "../../public/identity_ca.cert.pem", which is resolved from the directory the link lies in when
// it is read.
Error make_link(const Directory & directory, std::string_view target, std::string_view name)
{
  if (::symlinkat(std::string(target).c_str(), directory.fd(), std::string(name).c_str()) != 0) {
    return system_failure("cannot create link", directory.below(name), errno);
  }
  return Error::none();
}

Error rename_no_replace(const Directory & from_directory, std::string_view from,
  const Directory & to_directory, std::string_view to)
{
  // RENAME_NOREPLACE makes the check and the move one step; a plain rename would silently replace
  // a file or an empty directory. Both directories must be on one file system, as a staging
  // directory beside its destination is.
  if (::renameat2(from_directory.fd(), std::string(from).c_str(), to_directory.fd(),
        std::string(to).c_str(), RENAME_NOREPLACE) != 0)
  {
    const int failed = errno;
    if (failed == EEXIST || failed == ENOTEMPTY) {
      return Error::make(Code::invalid_argument, to_directory.below(to) + " exists already");
    }
    return system_failure("cannot move into place", to_directory.below(to), failed);
  }
  return Error::none();
}

void remove_tree(const Directory & directory, std::string_view name)
{
  const std::string entry(name);
  const int fd = open_component(directory.fd(), entry);
  // A file or a link does not open as a directory and is unlinked itself. Failures are ignored
  // throughout, so something may remain without notice.
  if (fd < 0) {
    ::unlinkat(directory.fd(), entry.c_str(), 0);
    return;
  }
  std::vector<std::string> children;
  // fdopendir takes over the descriptor it gets and closedir closes it; the duplicate leaves `fd`
  // open for `inner`. Names are collected first, so nothing is removed while readdir is still
  // walking.
  if (DIR * listing = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent * child = ::readdir(listing)) {
      if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0) {
        children.emplace_back(child->d_name);
      }
    }
    ::closedir(listing);
  }
  // Owns `fd` from here on, so each level of the recursion holds one descriptor until its children
  // are gone.
  const Directory inner = Directory::adopt(fd, directory.below(name));
  for (const auto & child : children) {
    remove_tree(inner, child);
  }
  ::unlinkat(directory.fd(), entry.c_str(), AT_REMOVEDIR);
}

bool is_empty(const Directory & directory)
{
  DIR * listing = ::fdopendir(::fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0));
  // A directory that cannot be listed counts as not empty, so create_keystore refuses it.
  if (listing == nullptr) {
    return false;
  }
  bool empty = true;
  while (const dirent * entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  return empty;
}

Error read_file(const std::string & path, std::string & content)
{
  // O_NONBLOCK: a FIFO planted where a file belongs must not stall the reader on open; what is
  // opened is then judged by fstat, so a file swapped after a stat cannot pass for another.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return system_failure("cannot open", path, errno);
  }
  struct stat status
  {
  };
  if (::fstat(fd, &status) != 0) {
    const int failed = errno;
    ::close(fd);
    return system_failure("cannot read", path, failed);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Error::make(Code::invalid_argument, path + " is not a regular file");
  }
  // Refuses an oversized file before reading any of it; exactly 16777216 bytes still pass.
  if (status.st_size > static_cast<off_t>(kLargestFile)) {
    ::close(fd);
    return Error::make(Code::invalid_argument,
      path + " has " + std::to_string(status.st_size) + " bytes, more than the " +
        std::to_string(kLargestFile) + " any keystore file needs");
  }
  // The old content survives the refusals above, but after an error below `content` may hold only
  // part of the file.
  content.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int failed = errno;
      ::close(fd);
      return system_failure("cannot read", path, failed);
    }
    content.append(buffer, static_cast<size_t>(n));
    // The size from fstat may be outdated by now, so the limit is checked again after each block;
    // at most 8192 bytes too many are ever held.
    if (content.size() > kLargestFile) {
      ::close(fd);
      return Error::make(Code::invalid_argument,
        path + " grew past the " + std::to_string(kLargestFile) +
          " bytes any keystore file needs while it was read");
    }
  }
  ::close(fd);
  return Error::none();
}

bool exists(const std::string & path)
{
  struct stat status
  {
  };
  // A dangling link exists too: create_keystore then fails to open it and reports the name as
  // taken.
  return ::lstat(path.c_str(), &status) == 0;
}

bool is_readable_file(const std::string & path)
{
  struct stat status
  {
  };
  // Following links matters here, since write_keystore makes the identity and permissions CA names
  // links to one key and one certificate. access judges by the real user ID, not the effective
  // one.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
    ::access(path.c_str(), R_OK) == 0;
}

bool is_directory(const std::string & path)
{
  struct stat status
  {
  };
  // A link to a directory counts, which lets open_parents pass through the caller's links.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace brenquil::dds::files
