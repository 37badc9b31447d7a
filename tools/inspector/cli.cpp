#include "cli.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cdr.hpp"
#include "definition.hpp"
#include "hex.hpp"
#include "message.hpp"
#include "type_support.hpp"

namespace brenquil::inspector
{

namespace
{

constexpr const char * kUsage =
  "usage: brenquil_interfaces_inspect [--library PATH] COMMAND [OPTIONS]\n"
  "\n"
  "Loads the SlaveControl introspection type support and works through its descriptors.\n"
  "\n"
  "commands:\n"
  "  show [--verbose]             the service definition (and the descriptor tables)\n"
  "  request [--FIELD VALUE]...   build a request, print it as YAML and as CDR hex,\n"
  "                               decode the bytes again and compare\n"
  "  response [--FIELD VALUE]...  the same for a response\n"
  "  request|response --decode HEX\n"
  "                               decode CDR bytes into a message and print its YAML\n"
  "\n"
  "FIELD is a member name with '-' for '_' (--slave-ids, --command, --success, --message);\n"
  "sequences take comma-separated lists, booleans true or false.\n"
  "--library PATH loads the type support from PATH instead of\n"
  "  " "libbrenquil_interfaces__rosidl_typesupport_introspection_c.so on the loader's path.\n";

struct Fail
{
  int code;
  std::string reason;
};

// One option of the command, "--name value" or "--name=value".
struct Option
{
  std::string name;
  std::optional<std::string> value;
};

class Arguments
{
public:
  explicit Arguments(std::span<const std::string_view> args)
  : args_(args) {}

  // Reads the option at the cursor, "--name" or "--name=value"; `done` when none is left.
  std::optional<Fail> next(Option & option, bool & done)
  {
    done = position_ == args_.size();
    if (done) {
      return std::nullopt;
    }
    const std::string_view arg = args_[position_++];
    if (!arg.starts_with("-")) {
      return Fail{kExitUsage, "unexpected argument '" + std::string(arg) + "'"};
    }
    if (arg == "-h") {
      option.name = "--help";
      option.value.reset();
      return std::nullopt;
    }
    if (!arg.starts_with("--") || arg.size() == 2) {
      return Fail{kExitUsage, "unknown option '" + std::string(arg) + "'"};
    }
    const size_t equals = arg.find('=');
    option.name = std::string(arg.substr(0, equals));
    option.value.reset();
    if (equals != std::string_view::npos) {
      option.value = std::string(arg.substr(equals + 1));
    }
    return std::nullopt;
  }

  // The option's value: what followed '=', else the next argument.
  std::optional<Fail> value_of(Option & option)
  {
    if (option.value) {
      return std::nullopt;
    }
    if (position_ == args_.size()) {
      return Fail{kExitUsage, "option " + option.name + " needs a value"};
    }
    option.value = std::string(args_[position_++]);
    return std::nullopt;
  }

private:
  std::span<const std::string_view> args_;
  size_t position_ = 0;
};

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

struct Command
{
  std::string name;
  std::string library = kDefaultLibrary;
  bool help = false;
  bool verbose = false;
  std::optional<std::string> decode;
  std::vector<Option> fields;  // --FIELD options, matched against the descriptor once loaded
};

std::optional<Fail> parse(std::span<const std::string_view> args, Command & command)
{
  std::vector<std::string_view> rest;
  // --library may stand before or after the command; the first bare word is the command.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--library" || arg.starts_with("--library=")) {
      if (arg == "--library") {
        if (i + 1 == args.size()) {
          return Fail{kExitUsage, "option --library needs a value"};
        }
        command.library = std::string(args[++i]);
      } else {
        command.library = std::string(arg.substr(10));
      }
    } else if (command.name.empty() && (arg == "--help" || arg == "-h")) {
      command.help = true;
      return std::nullopt;
    } else if (command.name.empty() && !arg.starts_with("-")) {
      command.name = std::string(arg);
    } else {
      rest.push_back(arg);
    }
  }
  if (command.name.empty()) {
    return Fail{kExitUsage, "missing command (show, request or response); try --help"};
  }
  if (command.name != "show" && command.name != "request" && command.name != "response") {
    return Fail{kExitUsage, "unknown command '" + command.name +
        "' (expected show, request or response)"};
  }
  Arguments options(rest);
  for (;;) {
    Option option;
    bool done = false;
    if (auto fail = options.next(option, done)) {
      return fail;
    }
    if (done) {
      return std::nullopt;
    }
    if (option.name == "--help" && !option.value) {
      command.help = true;
      return std::nullopt;
    }
    if (command.name == "show") {
      if (option.name != "--verbose" || option.value) {
        return Fail{kExitUsage, "unknown option '" + option.name + "' for show"};
      }
      command.verbose = true;
      continue;
    }
    if (auto fail = options.value_of(option)) {
      return fail;
    }
    if (option.name == "--decode") {
      command.decode = option.value;
    } else {
      command.fields.push_back(option);
    }
  }
}

std::optional<Fail> fill_fields(const Command & command, DynamicMessage & message)
{
  const MessageMembers & type = message.type();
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
      return Fail{kExitUsage, "unknown option '" + option.name + "' for " + command.name +
          " (fields: " + known + ", or --decode)"};
    }
    if (!by_member.emplace(index, &option).second) {
      return Fail{kExitUsage, "option " + option.name + " given twice"};
    }
  }
  for (const auto & [index, option] : by_member) {
    Status status = assign_from_text(type.members_[index], message.data(), *option->value);
    if (!status) {
      return Fail{kExitUsage, option->name + ": " + status.reason()};
    }
  }
  return std::nullopt;
}

std::optional<Fail> run_message(
  const Command & command, const MessageMembers & type, std::ostream & out)
{
  DynamicMessage message(type);
  if (!message.ok()) {
    return Fail{kExitRoundTripFailed, "cannot allocate a " + std::string(type.message_name_)};
  }
  if (command.decode) {
    if (!command.fields.empty()) {
      return Fail{kExitUsage, "--decode takes no field options"};
    }
    std::vector<uint8_t> bytes;
    if (Status status = parse_hex(*command.decode, bytes); !status) {
      return Fail{kExitBadBytes, "--decode: " + status.reason()};
    }
    if (Status status = decode_cdr(bytes, message); !status) {
      return Fail{kExitBadBytes, "--decode: " + status.reason()};
    }
    out << to_yaml(message);
    return std::nullopt;
  }
  if (auto fail = fill_fields(command, message)) {
    return fail;
  }
  std::vector<uint8_t> bytes;
  if (Status status = encode_cdr(message, bytes); !status) {
    return Fail{kExitRoundTripFailed, status.reason()};
  }
  out << type.message_name_ << " as YAML:\n" << to_yaml(message);
  out << "CDR (" << bytes.size() << " bytes): " << to_hex(bytes) << "\n";
  DynamicMessage decoded(type);
  if (!decoded.ok()) {
    return Fail{kExitRoundTripFailed, "cannot allocate a " + std::string(type.message_name_)};
  }
  if (Status status = decode_cdr(bytes, decoded); !status) {
    out << "round trip: failed\n";
    return Fail{kExitRoundTripFailed, "round trip: the encoded bytes do not decode: " +
        status.reason()};
  }
  const std::string difference = first_difference(message, decoded);
  if (!difference.empty()) {
    out << "round trip: failed\n";
    return Fail{kExitRoundTripFailed, "round trip: the decoded message differs in " + difference};
  }
  out << "round trip: held (decoded message equals the original member by member)\n";
  return std::nullopt;
}

std::optional<Fail> run(std::span<const std::string_view> args, std::ostream & out)
{
  Command command;
  if (auto fail = parse(args, command)) {
    return fail;
  }
  if (command.help) {
    out << kUsage;
    return std::nullopt;
  }
  LoadedService loaded;
  if (Status status = loaded.open(command.library); !status) {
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
           command.name == "request" ? *service.request_members_ : *service.response_members_,
           out);
}

}  // namespace

int run_inspector(std::span<const std::string_view> args, std::ostream & out, std::ostream & err)
{
  if (auto fail = run(args, out)) {
    err << "brenquil_interfaces_inspect: " << fail->reason << "\n";
    return fail->code;
  }
  return kExitOk;
}

}  // namespace brenquil::inspector
