// Reading a whole input, a file or standard input, with a ceiling on its size.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "status.hpp"

namespace brenquil::inspector
{

// Reads all of `path`, or all of `in` when `path` is "-", into `bytes`. Refuses an input of more
// than `limit` bytes before holding more than that, and names the file and the system's reason
// when it cannot be read.
Status read_all(std::string_view path, std::istream & in, size_t limit, std::string & bytes);

}  // namespace brenquil::inspector
