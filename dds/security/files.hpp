// File-system steps of the keystore, each returning an Error that names the path. Everything
// below a keystore's root is reached through directory descriptors, one component at a time and
// never through a symbolic link: a link planted inside a keystore cannot carry a key out of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace brenquil::dds::files
{

// An open directory and the path it was reached by, for messages.
class Directory
{
public:
  Directory() = default;
  Directory(const Directory &) = delete;
  Directory & operator=(const Directory &) = delete;
  Directory(Directory && other) noexcept;
  Directory & operator=(Directory && other) noexcept;
  ~Directory();

  int fd() const { return fd_; }
  const std::string & path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  std::string below(std::string_view name) const { return path_ + "/" + std::string(name); }

  // `path` itself, through links if it is one: which directory is the keystore is the caller's
  // choice. ENOENT gives an Error of Code::invalid_argument, so that callers can say "no keystore".
  static Error open(const std::string & path, Directory & directory);
  // Takes ownership of the open directory `fd`.
  static Directory adopt(int fd, std::string path);

  // The directory `relative` ('/'-separated, no "." or "..") below this one, no component a link.
  // With `create`, missing components are made with `mode` (less the umask); one made by another
  // process at the same moment is taken as it is.
  Error open_below(std::string_view relative, bool create, mode_t mode,
    Directory & directory) const;

private:
  int fd_ = -1;
  std::string path_;
};

enum class Kind { missing, directory, link, other };
// What `name` in `directory` is, without following a link.
Kind kind_of(const Directory & directory, std::string_view name);

// Creates `name` in `directory` and writes `content`; refuses an existing file or link. `exact`
// sets `mode` whatever the umask (a key file: never readable by others, not even while it is
// written); otherwise the umask takes its bits away as from any file the user makes.
Error write_new_file(const Directory & directory, std::string_view name, std::string_view content,
  mode_t mode, bool exact);

// A fresh directory ".<stem>.XXXXXX" in `parent`, for writing beside its final place: `mode`
// exactly when `exact`, else less the umask.
Error make_temporary_directory(const Directory & parent, std::string_view stem, mode_t mode,
  bool exact, std::string & name);

// mkdir of `name` in `directory`: `mode` exactly when `exact`, else less the umask.
Error make_directory(const Directory & directory, std::string_view name, mode_t mode, bool exact);

// `name` in `directory` becomes a symbolic link to the relative `target`.
Error make_link(const Directory & directory, std::string_view target, std::string_view name);

// `from` in `from_directory` takes the name `to` in `to_directory`, which must not exist (an
// empty directory counts as existing). EEXIST and ENOTEMPTY give Code::invalid_argument.
Error rename_no_replace(const Directory & from_directory, std::string_view from,
  const Directory & to_directory, std::string_view to);

// Removes `name` in `directory` and all below it, links removed and never followed; quiet when
// it is gone already.
void remove_tree(const Directory & directory, std::string_view name);

bool is_empty(const Directory & directory);

// A keystore's files are a few kilobytes; a grant for thousands of topics stays far below this.
constexpr size_t kLargestFile = 16u << 20;

// The content of the regular file `path` (links followed), at most kLargestFile bytes. Anything
// else (a FIFO, a device, a directory) is an Error of Code::invalid_argument, never a wait.
Error read_file(const std::string & path, std::string & content);

bool exists(const std::string & path);            // without following a final link
bool is_readable_file(const std::string & path);  // following links
bool is_directory(const std::string & path);

}  // namespace brenquil::dds::files
