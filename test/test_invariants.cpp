// A sequence record whose members contradict each other stops the process in fini, with the C
// library's assertion report naming the broken condition and the exported fini function. The
// checks must hold in every build type, NDEBUG builds included.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "brenquil_interfaces/srv/slave_control.h"

namespace
{

// Writes a record with the given members and hands it to fini, directly or through destroy.
struct BrokenRecord
{
  const char * type;  // the element type, for the names
  void (*finalise)(uintptr_t data, size_t size, size_t capacity);
};

template<typename Q, void (*Fini)(Q *)>
void fini_of(uintptr_t data, size_t size, size_t capacity)
{
  Q seq{reinterpret_cast<decltype(seq.data)>(data), size, capacity};
  Fini(&seq);
}

// destroy reaches fini with a record of its own; the report must still name fini.
template<typename Q, Q * (*Create)(size_t), void (*Destroy)(Q *)>
void destroy_of(uintptr_t data, size_t size, size_t capacity)
{
  Q * seq = Create(0);
  if (seq == nullptr) {
    return;
  }
  seq->data = reinterpret_cast<decltype(seq->data)>(data);
  seq->size = size;
  seq->capacity = capacity;
  Destroy(seq);
}

using RequestSequence = brenquil_interfaces__srv__SlaveControl_Request__Sequence;
using ResponseSequence = brenquil_interfaces__srv__SlaveControl_Response__Sequence;

const BrokenRecord kRecords[] = {
  {"SlaveControl_Request",
    fini_of<RequestSequence, brenquil_interfaces__srv__SlaveControl_Request__Sequence__fini>},
  {"SlaveControl_Response",
    fini_of<ResponseSequence, brenquil_interfaces__srv__SlaveControl_Response__Sequence__fini>},
  {"SlaveControl_Request",
    destroy_of<RequestSequence, brenquil_interfaces__srv__SlaveControl_Request__Sequence__create,
      brenquil_interfaces__srv__SlaveControl_Request__Sequence__destroy>},
  {"SlaveControl_Response",
    destroy_of<ResponseSequence, brenquil_interfaces__srv__SlaveControl_Response__Sequence__create,
      brenquil_interfaces__srv__SlaveControl_Response__Sequence__destroy>},
};

struct Violation
{
  uintptr_t data;  // never dereferenced: the checks come first
  size_t size;
  size_t capacity;
  const char * condition;
};

const Violation kViolations[] = {
  {16, 0, 0, "array->capacity > 0"},
  {16, 3, 0, "array->capacity > 0"},
  {0, 1, 0, "0 == array->size"},
  {0, 1, 1, "0 == array->size"},  // size is checked before capacity
  {0, 0, 1, "0 == array->capacity"},
};

// The report of glibc's assert: "<program>: <file>:<line>: <function>: Assertion `<condition>'
// failed."
std::string expected_report(const char * type, const char * condition)
{
  return std::string(": brenquil_interfaces__srv__") + type + "__Sequence__fini: Assertion `" +
    condition + "' failed\\.";
}

TEST(SequenceInvariantsDeathTest, BrokenRecordsStopFiniWithTheConditionAndFunctionNamed)
{
  // The default death test style forks without re-executing the program: this one starts no
  // threads, and under qemu-aarch64 a re-executed child never reaches the test.
  for (const BrokenRecord & record : kRecords) {
    for (const Violation & v : kViolations) {
      SCOPED_TRACE(std::string(record.type) + " data=" + std::to_string(v.data) +
        " size=" + std::to_string(v.size) + " capacity=" + std::to_string(v.capacity));
      EXPECT_DEATH(record.finalise(v.data, v.size, v.capacity),
        expected_report(record.type, v.condition));
    }
  }
}

}  // namespace
