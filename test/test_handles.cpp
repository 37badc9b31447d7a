// First use of the type support handles, observed in place.
//
// The handles and the service descriptor have internal linkage and the getters fill them, so the
// state at load cannot be seen through the API. The library is not stripped: its .symtab names the
// records (anonymous-namespace names are mangled around the plain name), and the load base plus
// st_value gives their addresses in this process. ctest runs every test in a process of its own,
// so each test starts from the state at load.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_runtime_c/service_type_support_struct.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

namespace
{

using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

constexpr const char * kLibraryFile =
  "libbrenquil_interfaces__rosidl_typesupport_introspection_c.so";

struct Module
{
  std::string path;
  uintptr_t base = 0;
};

Module find_library()
{
  Module found;
  dl_iterate_phdr(
    [](dl_phdr_info * info, size_t, void * out) {
      const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
      const size_t slash = name.rfind('/');
      if (name.substr(slash == std::string_view::npos ? 0 : slash + 1) == kLibraryFile) {
        auto * module = static_cast<Module *>(out);
        module->path = std::string(name);
        module->base = info->dlpi_addr;
        return 1;
      }
      return 0;
    },
    &found);
  return found;
}

// True when `symbol` is `name` itself or a mangled name holding it as one identifier
// ("<length><name>" followed by the end of the nested name).
bool names_record(std::string_view symbol, std::string_view name)
{
  if (symbol == name) {
    return true;
  }
  const std::string encoded = std::to_string(name.size()) + std::string(name);
  const size_t at = symbol.find(encoded);
  if (at == std::string_view::npos) {
    return false;
  }
  const size_t end = at + encoded.size();
  return end < symbol.size() && symbol[end] == 'E';
}

// The local data symbols of the library file, with their run-time addresses.
class RecordLocator
{
public:
  RecordLocator()
  {
    module_ = find_library();
    if (module_.path.empty()) {
      error_ = "library not loaded";
      return;
    }
    std::ifstream file(module_.path, std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (image_.size() < sizeof(ElfW(Ehdr))) {
      error_ = "cannot read " + module_.path;
      return;
    }
    const auto * header = reinterpret_cast<const ElfW(Ehdr) *>(image_.data());
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_shoff == 0 ||
      header->e_shoff + header->e_shnum * sizeof(ElfW(Shdr)) > image_.size())
    {
      error_ = "not an ELF file with section headers";
      return;
    }
    const auto * sections = reinterpret_cast<const ElfW(Shdr) *>(image_.data() + header->e_shoff);
    for (size_t i = 0; i < header->e_shnum; ++i) {
      if (sections[i].sh_type == SHT_SYMTAB) {
        symbols_ = &sections[i];
        strings_ = &sections[sections[i].sh_link];
      }
    }
    if (symbols_ == nullptr) {
      error_ = "no .symtab: the library was stripped";
    }
  }

  const std::string & error() const { return error_; }
  uintptr_t base() const { return module_.base; }

  // Address of the one data object named `name` of at least `size` bytes, or null.
  template<typename T>
  T * find(std::string_view name) const
  {
    if (symbols_ == nullptr) {
      return nullptr;
    }
    const auto * symbol = reinterpret_cast<const ElfW(Sym) *>(image_.data() + symbols_->sh_offset);
    const size_t count = symbols_->sh_size / sizeof(ElfW(Sym));
    T * found = nullptr;
    for (size_t i = 0; i < count; ++i) {
      if (ELF64_ST_TYPE(symbol[i].st_info) != STT_OBJECT || symbol[i].st_size < sizeof(T)) {
        continue;
      }
      const char * symbol_name = image_.data() + strings_->sh_offset + symbol[i].st_name;
      if (names_record(symbol_name, name)) {
        if (found != nullptr) {
          return nullptr;  // ambiguous
        }
        found = reinterpret_cast<T *>(module_.base + symbol[i].st_value);
      }
    }
    return found;
  }

private:
  Module module_;
  std::vector<char> image_;
  const ElfW(Shdr) * symbols_ = nullptr;
  const ElfW(Shdr) * strings_ = nullptr;
  std::string error_;
};

// The four records the getters complete and the two message descriptors they point to.
struct Records
{
  rosidl_message_type_support_t * request_handle;
  rosidl_message_type_support_t * response_handle;
  ServiceMembers * service_members;
  rosidl_service_type_support_t * service_handle;
  const MessageMembers * request_members;
  const MessageMembers * response_members;
};

// Getter calls go through these, so that a test run outside ctest (all tests in one process)
// skips the checks that need the state at load instead of failing them.
bool g_getter_called = false;

const rosidl_message_type_support_t * get_request()
{
  g_getter_called = true;
  return rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request();
}

const rosidl_message_type_support_t * get_response()
{
  g_getter_called = true;
  return rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response();
}

const rosidl_service_type_support_t * get_service()
{
  g_getter_called = true;
  return rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
}

const char * identifier_of(const rosidl_message_type_support_t * handle)
{
  return handle->typesupport_identifier;
}

class HandlesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (g_getter_called) {
      GTEST_SKIP()
        << "needs a process whose getters were never called; run it alone, as ctest does";
    }
    ASSERT_EQ(locator_.error(), "");
    records_ = {
      locator_.find<rosidl_message_type_support_t>(
        "brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__"
        "SlaveControl_Request_message_type_support_handle"),
      locator_.find<rosidl_message_type_support_t>(
        "brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__"
        "SlaveControl_Response_message_type_support_handle"),
      locator_.find<ServiceMembers>("brenquil_interfaces__srv__detail__slave_control__rosidl_"
                                    "typesupport_introspection_c__SlaveControl_service_members"),
      locator_.find<rosidl_service_type_support_t>(
        "brenquil_interfaces__srv__detail__slave_control__rosidl_typesupport_introspection_c__"
        "SlaveControl_service_type_support_handle"),
      locator_.find<const MessageMembers>(
        "brenquil_interfaces__srv__SlaveControl_Request__rosidl_typesupport_introspection_c__"
        "SlaveControl_Request_message_members"),
      locator_.find<const MessageMembers>(
        "brenquil_interfaces__srv__SlaveControl_Response__rosidl_typesupport_introspection_c__"
        "SlaveControl_Response_message_members"),
    };
    ASSERT_NE(records_.request_handle, nullptr);
    ASSERT_NE(records_.response_handle, nullptr);
    ASSERT_NE(records_.service_members, nullptr);
    ASSERT_NE(records_.service_handle, nullptr);
    ASSERT_NE(records_.request_members, nullptr);
    ASSERT_NE(records_.response_members, nullptr);
  }

  void expect_request_unfilled() const
  {
    EXPECT_EQ(records_.request_handle->typesupport_identifier, nullptr);
  }

  void expect_response_unfilled() const
  {
    EXPECT_EQ(records_.response_handle->typesupport_identifier, nullptr);
  }

  void expect_service_unfilled() const
  {
    EXPECT_EQ(records_.service_handle->typesupport_identifier, nullptr);
    EXPECT_EQ(records_.service_members->request_members_, nullptr);
    EXPECT_EQ(records_.service_members->response_members_, nullptr);
  }

  void expect_service_complete() const
  {
    EXPECT_EQ(records_.service_handle->typesupport_identifier,
      rosidl_typesupport_introspection_c__identifier);
    EXPECT_EQ(records_.service_members->request_members_, records_.request_members);
    EXPECT_EQ(records_.service_members->response_members_, records_.response_members);
    EXPECT_EQ(identifier_of(records_.request_handle),
      rosidl_typesupport_introspection_c__identifier);
    EXPECT_EQ(identifier_of(records_.response_handle),
      rosidl_typesupport_introspection_c__identifier);
  }

  RecordLocator locator_;
  Records records_{};
};

TEST_F(HandlesTest, AtLoadOnlyTheConstantPartsAreSet)
{
  expect_request_unfilled();
  expect_response_unfilled();
  expect_service_unfilled();
  EXPECT_EQ(records_.request_handle->data, records_.request_members);
  EXPECT_EQ(records_.response_handle->data, records_.response_members);
  EXPECT_EQ(records_.service_handle->data, records_.service_members);
  EXPECT_EQ(records_.request_handle->func, &get_message_typesupport_handle_function);
  EXPECT_EQ(records_.response_handle->func, &get_message_typesupport_handle_function);
  EXPECT_EQ(records_.service_handle->func, &get_service_typesupport_handle_function);
  EXPECT_STREQ(records_.service_members->service_namespace_, "brenquil_interfaces__srv");
  EXPECT_STREQ(records_.service_members->service_name_, "SlaveControl");
}

TEST_F(HandlesTest, RequestGetterFillsItsOwnHandleOnly)
{
  const rosidl_message_type_support_t * handle = get_request();
  EXPECT_EQ(handle, records_.request_handle);
  EXPECT_EQ(handle->typesupport_identifier, rosidl_typesupport_introspection_c__identifier);
  EXPECT_EQ(handle->data, records_.request_members);
  EXPECT_EQ(handle->func, &get_message_typesupport_handle_function);
  expect_response_unfilled();
  expect_service_unfilled();
}

TEST_F(HandlesTest, ResponseGetterFillsItsOwnHandleOnly)
{
  const rosidl_message_type_support_t * handle = get_response();
  EXPECT_EQ(handle, records_.response_handle);
  EXPECT_EQ(handle->typesupport_identifier, rosidl_typesupport_introspection_c__identifier);
  EXPECT_EQ(handle->data, records_.response_members);
  EXPECT_EQ(handle->func, &get_message_typesupport_handle_function);
  expect_request_unfilled();
  expect_service_unfilled();
}

TEST_F(HandlesTest, ServiceGetterCompletesEveryRecord)
{
  const rosidl_service_type_support_t * handle = get_service();
  EXPECT_EQ(handle, records_.service_handle);
  EXPECT_EQ(handle->data, records_.service_members);
  EXPECT_EQ(handle->func, &get_service_typesupport_handle_function);
  expect_service_complete();
  const auto * members = static_cast<const ServiceMembers *>(handle->data);
  ASSERT_NE(members->request_members_, nullptr);
  ASSERT_NE(members->response_members_, nullptr);
  EXPECT_STREQ(members->request_members_->message_name_, "SlaveControl_Request");
  EXPECT_STREQ(members->response_members_->message_name_, "SlaveControl_Response");
  // The stored handle functions are the runtime's: asked for this identifier they answer with
  // the handle itself.
  EXPECT_EQ(handle->func(handle, rosidl_typesupport_introspection_c__identifier), handle);
  EXPECT_EQ(records_.request_handle->func(records_.request_handle,
              rosidl_typesupport_introspection_c__identifier),
    records_.request_handle);
}

TEST_F(HandlesTest, ServiceGetterAfterAMessageGetterCompletesTheRest)
{
  get_response();
  get_service();
  expect_service_complete();
}

// After completion the records' pages are made read-only: a getter that stored anything again,
// even the value already there, would fault.
TEST_F(HandlesTest, LaterCallsReturnTheSameAddressAndWriteNothing)
{
  const auto * service = get_service();
  const auto * request = get_request();
  const auto * response = get_response();

  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t addresses[] = {reinterpret_cast<uintptr_t>(records_.request_handle),
    reinterpret_cast<uintptr_t>(records_.response_handle),
    reinterpret_cast<uintptr_t>(records_.service_members),
    reinterpret_cast<uintptr_t>(records_.service_handle)};
  const uintptr_t first =
    *std::min_element(std::begin(addresses), std::end(addresses)) & ~(page - 1);
  const uintptr_t last = *std::max_element(std::begin(addresses), std::end(addresses)) +
    sizeof(rosidl_service_type_support_t);
  const size_t length = (last - first + page - 1) & ~(page - 1);
  void * start = reinterpret_cast<void *>(first);

  struct sigaction on_fault
  {
  };
  on_fault.sa_handler = [](int) {
    static const char text[] = "a getter wrote to a completed record\n";
    static_cast<void>(write(STDERR_FILENO, text, sizeof(text) - 1));
    _exit(3);
  };
  struct sigaction previous
  {
  };
  ASSERT_EQ(sigaction(SIGSEGV, &on_fault, &previous), 0);
  ASSERT_EQ(mprotect(start, length, PROT_READ), 0);
  const auto * service_again = get_service();
  const auto * request_again = get_request();
  const auto * response_again = get_response();
  ASSERT_EQ(mprotect(start, length, PROT_READ | PROT_WRITE), 0);
  sigaction(SIGSEGV, &previous, nullptr);

  EXPECT_EQ(service_again, service);
  EXPECT_EQ(request_again, request);
  EXPECT_EQ(response_again, response);
  expect_service_complete();
}

// The test links the introspection archive itself, so where that dependency is static this
// program holds its own copy of the identifier; the handles must hold that very pointer, i.e.
// the library binds to the one variable of the process rather than a private copy.
TEST_F(HandlesTest, IdentifierIsTheProcessWideVariable)
{
  Dl_info where{};
  ASSERT_NE(dladdr(&rosidl_typesupport_introspection_c__identifier, &where), 0);
  ASSERT_NE(reinterpret_cast<uintptr_t>(where.dli_fbase), locator_.base())
    << "this program resolved the identifier to the library's copy: it links no copy of its own";
  get_service();
  EXPECT_EQ(identifier_of(records_.request_handle), rosidl_typesupport_introspection_c__identifier);
  EXPECT_EQ(identifier_of(records_.response_handle),
    rosidl_typesupport_introspection_c__identifier);
  EXPECT_EQ(records_.service_handle->typesupport_identifier,
    rosidl_typesupport_introspection_c__identifier);
  EXPECT_STREQ(rosidl_typesupport_introspection_c__identifier,
    "rosidl_typesupport_introspection_c");
}

}  // namespace
