#include "security/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

}  // namespace

Error write_new_file(const std::string & path, std::string_view content, mode_t mode)
{
  // O_EXCL and the mode given to open itself: the file never exists with wider permissions;
  // fchmod then undoes whatever the umask took away.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
    mode & 0600);
  if (fd < 0) {
    return system_failure("cannot create", path, errno);
  }
  int failed = ::fchmod(fd, mode) == 0 ? 0 : errno;
  for (size_t written = 0; failed == 0 && written < content.size(); ) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno != EINTR) {
      failed = errno;
    } else if (n > 0) {
      written += static_cast<size_t>(n);
    }
  }
  if (failed == 0 && ::fsync(fd) != 0) {
    failed = errno;
  }
  if (::close(fd) != 0 && failed == 0) {
    failed = errno;
  }
  if (failed != 0) {
    ::unlink(path.c_str());
    return system_failure("cannot write", path, failed);
  }
  return Error::none();
}

Error read_file(const std::string & path, std::string & content)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return system_failure("cannot open", path, errno);
  }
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
  }
  ::close(fd);
  return Error::none();
}

Error make_directory(const std::string & path, mode_t mode)
{
  if (::mkdir(path.c_str(), mode & 0700) != 0) {
    return system_failure("cannot create directory", path, errno);
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return system_failure("cannot set the mode of", path, errno);
  }
  return Error::none();
}

Error make_temporary_directory(
  const std::string & parent, std::string_view stem, mode_t mode, std::string & path)
{
  std::string pattern = parent + "/." + std::string(stem) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    return system_failure("cannot create a directory in", parent, errno);
  }
  path = name.data();
  if (::chmod(path.c_str(), mode) != 0) {
    const int failed = errno;
    ::rmdir(path.c_str());
    return system_failure("cannot set the mode of", path, failed);
  }
  return Error::none();
}

Error make_link(const std::string & target, const std::string & path)
{
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    return system_failure("cannot create link", path, errno);
  }
  return Error::none();
}

Error rename_no_replace(const std::string & from, const std::string & to)
{
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return system_failure("cannot move into place", to, errno);
  }
  return Error::none();
}

void remove_tree(const std::string & path)
{
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool exists(const std::string & path)
{
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0;
}

bool is_readable_file(const std::string & path)
{
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

bool is_directory(const std::string & path)
{
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_empty_directory(const std::string & path)
{
  DIR * directory = ::opendir(path.c_str());
  if (directory == nullptr) {
    return false;
  }
  bool empty = true;
  while (const dirent * entry = ::readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(directory);
  return empty;
}

}  // namespace brenquil::dds::files
