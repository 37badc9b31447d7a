// Fixture of the inspector tests: the service loaded once per process from the built library,
// the allocator checked for leaks around every test, and messages filled from field texts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "allocator_fixture.hpp"
#include "inspector/message.hpp"
#include "inspector/type_support.hpp"

namespace brenquil::inspector::testing
{

using Fields = std::vector<std::pair<std::string, std::string>>;

enum class Kind { request, response };

inline const ServiceMembers & loaded_service()
{
  static LoadedService * loaded = [] {
    auto * service = new LoadedService;
    const Status status = service->open(BRENQUIL_INTROSPECTION_LIBRARY);
    if (!status.ok()) {
      ADD_FAILURE() << status.reason();
      std::abort();
    }
    return service;
  }();
  return loaded->service();
}

inline const MessageMembers & type_of(Kind kind)
{
  return kind == Kind::request ? *loaded_service().request_members_ :
                                 *loaded_service().response_members_;
}

inline const MessageMember & member_named(const MessageMembers & type, const std::string & name)
{
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    if (name == type.members_[i].name_) {
      return type.members_[i];
    }
  }
  ADD_FAILURE() << "no member " << name;
  std::abort();
}

// Sets each named field from its command-line text; fails the test on a bad text.
inline void fill(DynamicMessage & message, const Fields & fields)
{
  for (const auto & [name, text] : fields) {
    const Status status =
      assign_from_text(member_named(message.type(), name), message.data(), text);
    ASSERT_TRUE(status.ok()) << name << "=" << text << ": " << status.reason();
  }
}

class InspectorTest : public AllocatorTest
{
protected:
  static void SetUpTestSuite() { static_cast<void>(loaded_service()); }
};

}  // namespace brenquil::inspector::testing
