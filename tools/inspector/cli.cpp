/*
 * Turns a command line into one run of the inspector: run_inspector calls run, which parses the
 * arguments into a Command, loads the type support library and then prints the service or hands
 * the chosen descriptor to run_message. Failures travel upwards as an optional Fail, empty on
 * success, and only run_inspector writes them to the error stream. Member options are kept as text
 * until the library is open, because their names and types come from the descriptors. A message is
 * either decoded from given bytes, or filled, encoded, decoded again and compared.
 */
#include "cli.hpp"

#include <exception>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cdr.hpp"
#include "definition.hpp"
#include "escape.hpp"
#include "hex.hpp"
#include "input.hpp"
#include "message.hpp"
#include "type_support.hpp"
#include "yaml_input.hpp"

namespace brenquil::inspector
{

namespace
{

constexpr const char * kProgram = "brenquil_interfaces_inspect: ";

// The member names and the 256 MiB here are fixed text: option matching goes by the loaded
// descriptor and the ceiling is kDecodeInputLimit, so a change to either has to be repeated here.
// The exit codes follow ExitCode in the same way.
constexpr const char * kUsage =
  "usage: brenquil_interfaces_inspect [--library PATH] COMMAND [OPTIONS]\n"
  "       brenquil_interfaces_inspect --version\n"
  "\n"
  "Loads the SlaveControl introspection type support and works through its descriptors.\n"
  "\n"
  "commands:\n"
  "  show [--verbose]             the service definition (and the descriptor tables)\n"
  "  request [--FIELD VALUE]...   build a request, print it as YAML and as CDR hex,\n"
  "                               decode the bytes again and compare\n"
  "  request YAML                 the same from YAML, as ros2 service call takes it:\n"
  "                               '{slave_ids: [1, 2, 3], command: 7}'\n"
  "  response [--FIELD VALUE]...  the same for a response\n"
  "  response YAML                ... from YAML: '{success: [true, false], message: ok}'\n"
  "  request|response --decode HEX|@FILE|-\n"
  "                               decode CDR bytes written as hex, in the argument, in\n"
  "                               FILE or on standard input, and print their YAML\n"
  "  request|response --decode-raw FILE|-\n"
  "                               the same for raw CDR bytes in FILE or on standard input\n"
  "\n"
  "FIELD is a member name with '-' for '_' (--slave-ids, --command, --success, --message);\n"
  "sequences take comma-separated lists, booleans true or false. Fields that the options or\n"
  "the YAML leave out keep their defaults (0, false, empty). Each option may be given once;\n"
  "YAML, field options and --decode exclude each other. Hex may be split by blanks and\n"
  "newlines; files and standard input are read up to 256 MiB.\n"
  "--library PATH loads the type support from PATH instead of\n"
  "  "
  "libbrenquil_interfaces__rosidl_typesupport_introspection_c.so on the loader's path.\n"
  "\n"
  "exit codes: 0 done; 1 round trip failed or out of memory; 2 bad command line or YAML;\n"
  "3 type support library not usable; 4 --decode input unreadable, not hex or not a message.\n";

// The process's exit code and a reason that may hold raw argument text; run_inspector escapes it
// on the way out.
struct Fail
{
  int code;
  std::string reason;
};

// One option of the command, "--name value" or "--name=value".
struct Option
{
  std::string name;
  // Unset for a bare "--name", but an empty string for "--name=", so "--message=" sets an empty
  // message instead of taking the next argument.
  std::optional<std::string> value;
};

// When parse succeeds without help or version, at most one of decode, decode_raw, yaml and a
// non-empty fields is in use; with none of them a message keeps its defaults.
struct Command
{
  std::string name;
  std::string library = kDefaultLibrary;
  bool help = false;
  bool version = false;
  bool verbose = false;
  std::optional<std::string> decode;      // HEX, @FILE or -
  std::optional<std::string> decode_raw;  // FILE or -
  std::optional<std::string> yaml;
  std::vector<Option> fields;  // --FIELD options, matched against the descriptor once loaded
};

bool is_message_command(const std::string & name)
{
  return name == "request" || name == "response";
}

// A cursor over the arguments that only moves forward. take does no range check, so done must have
// returned false before it; value_of keeps to that itself.
class Arguments
{
public:
  explicit Arguments(std::span<const std::string_view> args)
  : args_(args)
  {
  }

  bool done() const { return position_ == args_.size(); }
  std::string_view take() { return args_[position_++]; }

  // The option's value: what followed '=', else the next argument, whatever it looks like.
  std::optional<Fail> value_of(Option & option)
  {
    if (option.value) {
      return std::nullopt;
    }
    if (done()) {
      return Fail{kExitUsage, "option " + option.name + " needs a value"};
    }
    // Taking the next argument unseen is what lets "--decode -" and "--command -5" work, where
    // parse on its own would refuse a word starting with one dash.
    option.value = std::string(take());
    return std::nullopt;
  }

private:
  std::span<const std::string_view> args_;
  size_t position_ = 0;
};

// The option spelled for a member: slave_ids becomes --slave-ids. Options are compared with this
// result and not converted back, so --slave_ids is unknown.
std::string option_name(const MessageMember & member)
{
  std::string name = std::string("--") + member.name_;
  for (char & c : name) {
    if (c == '_') {
      c = '-';
    }
  }
  return name;
}

// A bare word: the command, then for request and response the YAML text.
std::optional<Fail> take_word(std::string_view arg, Command & command)
{
  if (command.name.empty()) {
    command.name = std::string(arg);
    // Checked at once, because parse later takes a name other than show to be request or response.
    if (command.name != "show" && !is_message_command(command.name)) {
      return Fail{kExitUsage,
        "unknown command '" + command.name + "' (expected show, request or response)"};
    }
    return std::nullopt;
  }
  if (is_message_command(command.name) && !command.yaml) {
    command.yaml = std::string(arg);
    return std::nullopt;
  }
  return Fail{kExitUsage, "unexpected argument '" + std::string(arg) + "'"};
}

// --library anywhere; every other option after the command, as that command takes it.
std::optional<Fail> parse(std::span<const std::string_view> args, Command & command)
{
  Arguments arguments(args);
  std::set<std::string> seen;
  while (!arguments.done()) {
    const std::string_view arg = arguments.take();
    // Help and version end parsing on the spot, so what follows them is not looked at, while an
    // error before them has already been returned.
    if (arg == "--help" || arg == "-h") {
      command.help = true;
      return std::nullopt;
    }
    if (arg == "--version") {
      command.version = true;
      return std::nullopt;
    }
    if (!arg.starts_with("-")) {
      if (auto fail = take_word(arg, command)) {
        return fail;
      }
      continue;
    }
    if (!arg.starts_with("--") || arg.size() == 2) {
      return Fail{kExitUsage, "unknown option '" + std::string(arg) + "'"};
    }
    // Only the first '=' splits, so "--library=/a=b" gives the value "/a=b". Without one, substr
    // up to npos is the whole argument.
    const size_t equals = arg.find('=');
    Option option{std::string(arg.substr(0, equals)), std::nullopt};
    if (equals != std::string_view::npos) {
      option.value = std::string(arg.substr(equals + 1));
    }
    // Keyed by the name without its value, so "--command=1 --command 2" counts as a repeat.
    // fill_fields depends on this, as its map would keep just the first of two values.
    if (!seen.insert(option.name).second) {
      return Fail{kExitUsage, "option " + option.name + " given twice"};
    }
    if (option.name == "--library") {
      if (auto fail = arguments.value_of(option)) {
        return fail;
      }
      command.library = *option.value;
      continue;
    }
    if (command.name.empty()) {
      return Fail{kExitUsage, "option " + option.name + " before the command; try --help"};
    }
    if (command.name == "show") {
      if (option.name != "--verbose" || option.value) {
        return Fail{kExitUsage, "unknown option '" + option.name + "' for show"};
      }
      command.verbose = true;
      continue;
    }
    if (auto fail = arguments.value_of(option)) {
      return fail;
    }
    if (option.name == "--decode") {
      command.decode = option.value;
    } else if (option.name == "--decode-raw") {
      command.decode_raw = option.value;
    } else {
      command.fields.push_back(option);
    }
  }
  if (command.name.empty()) {
    return Fail{kExitUsage, "missing command (show, request or response); try --help"};
  }
  // The exclusions are tested after the loop so that they hold for every order of the arguments.
  if (command.decode && command.decode_raw) {
    return Fail{kExitUsage, "--decode and --decode-raw exclude each other"};
  }
  const char * decode = command.decode ? "--decode" : "--decode-raw";
  if ((command.decode || command.decode_raw) && (!command.fields.empty() || command.yaml)) {
    return Fail{kExitUsage, std::string(decode) + " takes no field options and no YAML"};
  }
  if (command.yaml && !command.fields.empty()) {
    return Fail{kExitUsage, "YAML and field options exclude each other; give one of them"};
  }
  return std::nullopt;
}

// Sets the members that YAML or options name and leaves the rest as DynamicMessage initialised
// them. Every Fail made here is a usage error. With options, all names are resolved before the
// first value is assigned.
std::optional<Fail> fill_fields(const Command & command, DynamicMessage & message)
{
  const MessageMembers & type = message.type();
  if (command.yaml) {
    Status status = assign_from_yaml(type, message.data(), *command.yaml);
    if (!status.ok()) {
      return Fail{kExitUsage, "YAML: " + status.reason()};
    }
    return std::nullopt;
  }
  // Ordered by member index, so values are assigned, and the first bad one reported, in
  // declaration order whatever the order on the command line. The pointers stay valid because
  // command is const and outlives the map.
  std::map<uint32_t, const Option *> by_member;
  for (const Option & option : command.fields) {
    uint32_t index = 0;
    while (index < type.member_count_ && option_name(type.members_[index]) != option.name) {
      ++index;
    }
    if (index == type.member_count_) {
      std::string known;
      for (uint32_t i = 0; i < type.member_count_; ++i) {
        known += (i == 0 ? "" : ", ") + option_name(type.members_[i]);
      }
      return Fail{kExitUsage,
        "unknown option '" + option.name + "' for " + command.name + " (fields: " + known +
          "; or --decode, --decode-raw, or YAML)"};
    }
    by_member.emplace(index, &option);
  }
  for (const auto & [index, option] : by_member) {
    // The value is there to dereference: parse stores a field option only after value_of has
    // succeeded.
    Status status = assign_from_text(type.members_[index], message.data(), *option->value);
    if (!status.ok()) {
      return Fail{kExitUsage, option->name + ": " + status.reason()};
    }
  }
  return std::nullopt;
}

// The bytes --decode or --decode-raw names.
std::optional<Fail> decode_input(const Command & command, std::istream & in,
  std::vector<uint8_t> & bytes)
{
  if (command.decode_raw) {
    std::string raw;
    if (Status status = read_all(*command.decode_raw, in, kDecodeInputLimit, raw); !status.ok()) {
      return Fail{kExitBadBytes, "--decode-raw: " + status.reason()};
    }
    // The conversion to uint8_t wraps modulo 256, so a byte 0xff held as -1 in a signed char comes
    // out as 255 again.
    bytes.assign(raw.begin(), raw.end());
    return std::nullopt;
  }
  const std::string & value = *command.decode;
  std::string text;
  std::string_view hex = value;
  // Neither '-' nor '@' is a hex digit, so literal hex cannot be mistaken for a source. "@-"
  // leaves the path "-", which read_all takes as standard input too.
  if (value == "-" || value.starts_with("@")) {
    const std::string_view path = value == "-" ? hex : hex.substr(1);
    if (path.empty()) {
      return Fail{kExitUsage, "--decode @ names no file"};
    }
    if (Status status = read_all(path, in, kDecodeInputLimit, text); !status.ok()) {
      return Fail{kExitBadBytes, "--decode: " + status.reason()};
    }
    // From here hex points into text, which is declared outside the block so that it lives until
    // parse_hex is done.
    hex = text;
  }
  if (Status status = parse_hex(hex, bytes); !status.ok()) {
    return Fail{kExitBadBytes, "--decode: " + status.reason()};
  }
  return std::nullopt;
}

std::optional<Fail> run_message(const Command & command, const MessageMembers & type,
  std::istream & in, std::ostream & out)
{
  DynamicMessage message(type);
  if (!message.ok()) {
    return Fail{kExitRoundTripFailed, "cannot allocate a " + std::string(type.message_name_)};
  }
  if (command.decode || command.decode_raw) {
    const char * option = command.decode ? "--decode: " : "--decode-raw: ";
    std::vector<uint8_t> bytes;
    if (auto fail = decode_input(command, in, bytes)) {
      return fail;
    }
    if (Status status = decode_cdr(bytes, message); !status.ok()) {
      return Fail{kExitBadBytes, option + status.reason()};
    }
    out << to_yaml(message);
    return std::nullopt;
  }
  if (auto fail = fill_fields(command, message)) {
    return fail;
  }
  std::vector<uint8_t> bytes;
  if (Status status = encode_cdr(message, bytes); !status.ok()) {
    return Fail{kExitRoundTripFailed, status.reason()};
  }
  // Printed before the round trip is tried, so that the YAML and the bytes are there to look at
  // when it fails.
  out << type.message_name_ << " as YAML:\n" << to_yaml(message);
  out << "CDR (" << bytes.size() << " bytes): " << to_hex(bytes) << "\n";
  // A second message that starts from the defaults, so that a member the decoder did not fill
  // shows up as a difference whenever the original holds something else.
  DynamicMessage decoded(type);
  if (!decoded.ok()) {
    return Fail{kExitRoundTripFailed, "cannot allocate a " + std::string(type.message_name_)};
  }
  if (Status status = decode_cdr(bytes, decoded); !status.ok()) {
    out << "round trip: failed\n";
    return Fail{kExitRoundTripFailed,
      "round trip: the encoded bytes do not decode: " + status.reason()};
  }
  const std::string difference = first_difference(message, decoded);
  if (!difference.empty()) {
    out << "round trip: failed\n";
    return Fail{kExitRoundTripFailed, "round trip: the decoded message differs in " + difference};
  }
  out << "round trip: held (decoded message equals the original member by member)\n";
  return std::nullopt;
}

std::optional<Fail> run(std::span<const std::string_view> args, std::istream & in,
  std::ostream & out)
{
  Command command;
  if (auto fail = parse(args, command)) {
    return fail;
  }
  // Help and version are answered before the library is opened, so they work where it cannot be
  // loaded.
  if (command.help) {
    out << kUsage;
    return std::nullopt;
  }
  if (command.version) {
    out << "brenquil_interfaces_inspect " BRENQUIL_INTERFACES_VERSION "\n";
    return std::nullopt;
  }
  LoadedService loaded;
  if (Status status = loaded.open(command.library); !status.ok()) {
    return Fail{kExitLibrary, status.reason()};
  }
  const ServiceMembers & service = loaded.service();
  if (command.name == "show") {
    out << srv_definition(service);
    if (command.verbose) {
      out << "\n" << descriptor_tables(service);
    }
    return std::nullopt;
  }
  return run_message(command,
    command.name == "request" ? *service.request_members_ : *service.response_members_, in, out);
}

// "unexpected failure: WHAT", or nothing when that line cannot be had.
std::string unexpected_failure(const std::exception & error) noexcept
{
  // Building the text allocates and may throw again, which noexcept would turn into the end of the
  // process.
  try {
    return "unexpected failure: " + escaped(error.what());
  } catch (...) {
    return std::string();
  }
}

}  // namespace

int run_inspector(std::span<const std::string_view> args, std::istream & in, std::ostream & out,
  std::ostream & err)
{
  // Nothing from below may end the process: what it throws becomes the line and the code of a
  // failure like any other. Should even the line not fit in memory, a fixed text stands in.
  int code = kExitRoundTripFailed;
  const char * fallback = "unexpected failure";
  std::string reason;
  try {
    const std::optional<Fail> fail = run(args, in, out);
    if (!fail) {
      return kExitOk;
    }
    // Escaped before the code is taken over: if that allocation throws, code is still 1 and fits
    // the "out of memory" line.
    reason = escaped(fail->reason);
    code = fail->code;
  } catch (const std::bad_alloc &) {
    fallback = "out of memory";
  } catch (const std::exception & error) {
    reason = unexpected_failure(error);
  } catch (...) {
  }
  // Escaping has turned a NUL into \x00, so c_str shows the whole reason.
  err << kProgram << (reason.empty() ? fallback : reason.c_str()) << "\n";
  return code;
}

}  // namespace brenquil::inspector
