// Scalars as YAML text that every reader takes back as the same value: ROS 2's tools read YAML
// 1.1 (yes, off and 0o7 are not strings there in the same way as in 1.2), yaml-cpp reads 1.2.
#pragma once

#include <string>
#include <string_view>

namespace brenquil::inspector
{

// A string as a YAML scalar: plain when no YAML 1.1 or 1.2 reader could take it for anything
// but that string, otherwise double-quoted. Valid UTF-8 stays as it is, apart from the
// characters YAML does not allow unescaped (controls, DEL, C1, line and paragraph separators,
// byte-order mark, U+FFFE and U+FFFF); a byte that is not part of valid UTF-8 becomes \xNN.
std::string yaml_string(std::string_view text);

// Floating-point values with a point, so that a YAML 1.1 reader takes them as floats too
// ("1.0", "1.0e+20"), and .inf, -.inf, .nan; the shortest text that reads back exactly.
std::string yaml_float(double value);
std::string yaml_float(float value);

}  // namespace brenquil::inspector
