// File-system steps of the keystore, each returning an Error that names the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace brenquil::dds::files
{

// Creates `path` with exactly `mode` (umask or not) and writes `content`; refuses an existing
// file or link. A key file is never readable by others, not even while it is written.
Error write_new_file(const std::string & path, std::string_view content, mode_t mode);

Error read_file(const std::string & path, std::string & content);

// mkdir with exactly `mode`.
Error make_directory(const std::string & path, mode_t mode);

// A fresh directory "<parent>/.<stem>.XXXXXX" with `mode`, for writing beside its final place.
Error make_temporary_directory(
  const std::string & parent, std::string_view stem, mode_t mode, std::string & path);

// `path` becomes a symbolic link to the relative `target`.
Error make_link(const std::string & target, const std::string & path);

// `from` takes the name `to`, which must not exist (an empty directory counts as existing).
Error rename_no_replace(const std::string & from, const std::string & to);

// Removes `path` and all below it; quiet when it is gone already.
void remove_tree(const std::string & path);

bool exists(const std::string & path);  // without following a final link
bool is_readable_file(const std::string & path);  // following links
bool is_directory(const std::string & path);
bool is_empty_directory(const std::string & path);

}  // namespace brenquil::dds::files
