// The SlaveControl records the tool sends, answers and prints, handled through the introspection
// descriptors and the inspector's YAML, so that the tool and the inspector read and write the
// same YAML.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "brenquil_interfaces/srv/slave_control.h"
#include "inspector/status.hpp"

namespace brenquil::dds_tool
{

using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;
using inspector::Status;

// A record initialised by its message's init and finalised by its fini; check ok() before use.
template<typename T, bool (*Init)(T *), void (*Fini)(T *)>
class Record
{
public:
  Record() { ok_ = Init(&value_); }
  Record(const Record &) = delete;
  Record & operator=(const Record &) = delete;
  ~Record()
  {
    if (ok_) {
      Fini(&value_);
    }
  }

  bool ok() const { return ok_; }
  T & get() { return value_; }
  const T & get() const { return value_; }

private:
  T value_{};  // zeroed first: init leaves scalars as they are
  bool ok_ = false;
};

using RequestRecord = Record<Request, brenquil_interfaces__srv__SlaveControl_Request__init,
  brenquil_interfaces__srv__SlaveControl_Request__fini>;
using ResponseRecord = Record<Response, brenquil_interfaces__srv__SlaveControl_Response__init,
  brenquil_interfaces__srv__SlaveControl_Response__fini>;

// Sets the request's fields from YAML ("{slave_ids: [1, 2], command: 7}"); the reason of a
// refusal names the field and the value.
Status request_from_yaml(std::string_view yaml, Request & request);

// "slave_ids: [1, 2]\ncommand: 7\n", as the inspector prints it.
std::string yaml_of(const Request & request);
std::string yaml_of(const Response & response);

// The request on one line, as a YAML flow mapping: "{slave_ids: [1, 2], command: 7}".
std::string flow_yaml_of(const Request & request);

// What serve prints for one exchange: a YAML document with the request and the reply, lists
// and strings cut after `truncate_length` items.
std::string exchange_document(const Request & request, const Response & response,
  size_t truncate_length);
void write_exchange(std::ostream & out, const Request & request, const Response & response,
  size_t truncate_length);

// The test server's answer: one true per slave id, false for the ids in `fail_ids`; the message
// is "ok", or "failed: " and those ids when any failed. False when memory ran out.
bool respond(const Request & request, const std::set<uint8_t> & fail_ids, Response & response);

}  // namespace brenquil::dds_tool
