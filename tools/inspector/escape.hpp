// Text that came from outside (arguments, files, the wire) as it may be shown on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace brenquil::inspector
{

// Printable ASCII stays as it is and a backslash is doubled; every other byte (control bytes,
// DEL, bytes of multi-byte characters) becomes \n, \r, \t or \xHH, so that nothing read from the
// input can move the cursor, recolour the terminal or pass as a line of its own.
std::string escaped(std::string_view text);

}  // namespace brenquil::inspector
