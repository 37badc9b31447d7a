/*
 * Turns SlaveControl requests and replies into YAML text, reads requests back from it, and builds
 * the test server's reply. The YAML functions take the message's field descriptors from
 * slave_control() and hand them to the inspector with the record, so they name no field
 * themselves. exchange_document gets its text by running write_exchange on a string stream.
 * respond works on the records directly and expects both to be initialised already.
 */
#include "exchange.hpp"

#include <sstream>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "inspector/message.hpp"
#include "inspector/type_support.hpp"
#include "inspector/yaml_input.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/service_type_support_struct.h"
#include "rosidl_runtime_c/string_functions.h"

namespace brenquil::dds_tool
{

namespace
{

const inspector::ServiceMembers & slave_control()
{
  const rosidl_service_type_support_t * handle =
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
  return *static_cast<const inspector::ServiceMembers *>(handle->data);
}

}  // namespace

Status request_from_yaml(std::string_view yaml, Request & request)
{
  return inspector::assign_from_yaml(*slave_control().request_members_, &request, yaml);
}

std::string yaml_of(const Request & request)
{
  return inspector::to_yaml(*slave_control().request_members_, &request);
}

std::string yaml_of(const Response & response)
{
  return inspector::to_yaml(*slave_control().response_members_, &response);
}

std::string flow_yaml_of(const Request & request)
{
  // Every value to_yaml writes is on one line: "k: v\n" lines joined become a flow mapping.
  const std::string block = yaml_of(request);
  std::string flow = "{";
  size_t start = 0;
  // For "slave_ids: [1, 2]\ncommand: 7\n" the newlines are at 17 and 28, so start goes 0, 18, 29
  // and the loop ends at the block's size. This relies on the last line ending in a newline too;
  // an empty block gives "{}".
  while (start < block.size()) {
    const size_t end = block.find('\n', start);
    flow += (start == 0 ? "" : ", ") + block.substr(start, end - start);
    start = end + 1;
  }
  return flow + "}";
}

void write_exchange(std::ostream & out, const Request & request, const Response & response,
  size_t truncate_length)
{
  // Each message's text written as soon as it is made: with --full and a huge request, one
  // message's text is held at a time, not the document's.
  out << "---\nrequest:\n"
      << inspector::to_yaml(*slave_control().request_members_, &request, truncate_length, "  ");
  out << "reply:\n"
      << inspector::to_yaml(*slave_control().response_members_, &response, truncate_length, "  ");
}

std::string exchange_document(const Request & request, const Response & response,
  size_t truncate_length)
{
  std::ostringstream text;
  write_exchange(text, request, response, truncate_length);
  return text.str();
}

bool respond(const Request & request, const std::set<uint8_t> & fail_ids, Response & response)
{
  const size_t count = request.slave_ids.size;
  // The reply may already hold a sequence, and init overwrites its pointer without freeing it, so
  // the old one is released first.
  rosidl_runtime_c__boolean__Sequence__fini(&response.success);
  if (!rosidl_runtime_c__boolean__Sequence__init(&response.success, count)) {
    return false;
  }
  std::string failed;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t id = request.slave_ids.data[i];
    response.success.data[i] = fail_ids.count(id) == 0;
    if (!response.success.data[i]) {
      // Ids [1, 2, 3] with fail_ids {2, 3} give true, false, false and "failed: 2, 3". An id
      // requested twice is listed twice.
      failed += (failed.empty() ? "failed: " : ", ") + std::to_string(id);
    }
  }
  return rosidl_runtime_c__String__assign(&response.message,
    failed.empty() ? "ok" : failed.c_str());
}

}  // namespace brenquil::dds_tool
