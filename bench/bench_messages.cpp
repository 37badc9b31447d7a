// Messages: create/destroy, init/fini, copy into a message that already has room, are_equal of
// two equal messages.
#include <cstddef>
#include <string>

#include "harness.hpp"
#include "kinds.hpp"

namespace bench
{
namespace
{

// The payload bytes alone: the floor of copy and are_equal.
template<typename K>
struct PayloadOnly
{
  static bool copy(const typename K::Msg * input, typename K::Msg * output)
  {
    K::copy_payload(input, output);
    return true;
  }
  static bool are_equal(const typename K::Msg * lhs, const typename K::Msg * rhs)
  {
    return K::payload_equal(lhs, rhs);
  }
};

// Two initialised messages, the first filled with `payload`, the second a copy of it; torn down
// with the library whichever variant ran in between.
template<typename K>
struct MessagePair
{
  typename K::Msg first{};
  typename K::Msg second{};

  explicit MessagePair(size_t payload)
  {
    K::Lib::init(&first);
    K::Lib::init(&second);
    K::fill(&first, payload, 7);
    K::Lib::copy(&first, &second);
  }
  ~MessagePair()
  {
    K::Lib::fini(&first);
    K::Lib::fini(&second);
  }
};

template<typename K>
void register_kind(std::initializer_list<size_t> payloads)
{
  using Lib = typename K::Lib;
  using Hand = typename K::Hand;
  using Dso = typename K::Dso;
  const std::string kind = K::name;

  add_variants<Lib, Hand, Dso, void>(kind + "_create_destroy", 0, false,
    [](benchmark::State & state, size_t, auto implementation) {
      using Impl = typename decltype(implementation)::type;
      repeat(state, [] {
        auto * msg = Impl::create();
        benchmark::DoNotOptimize(msg);
        Impl::destroy(msg);
      });
    });

  add_variants<Lib, Hand, Dso, void>(kind + "_init_fini", 0, false,
    [](benchmark::State & state, size_t, auto implementation) {
      using Impl = typename decltype(implementation)::type;
      typename K::Msg msg{};
      repeat(state, [&msg] {
        benchmark::DoNotOptimize(Impl::init(&msg));
        Impl::fini(&msg);
        benchmark::ClobberMemory();
      });
    });

  for (size_t payload : payloads) {
    add_variants<Lib, Hand, Dso, PayloadOnly<K>>(kind + "_copy", payload, false,
      [](benchmark::State & state, size_t size, auto implementation) {
        using Impl = typename decltype(implementation)::type;
        MessagePair<K> pair(size);
        repeat(state, [&pair] {
          benchmark::DoNotOptimize(Impl::copy(&pair.first, &pair.second));
          benchmark::ClobberMemory();
        });
      });
  }
}

// are_equal is benchmarked for requests only: the response's comparison is two dependency calls
// just like its copy, so it would add a row that says nothing new.
void register_request_are_equal(std::initializer_list<size_t> payloads)
{
  using K = RequestKind;
  for (size_t payload : payloads) {
    add_variants<K::Lib, K::Hand, K::Dso, PayloadOnly<K>>(std::string(K::name) + "_are_equal",
      payload, false, [](benchmark::State & state, size_t size, auto implementation) {
        using Impl = typename decltype(implementation)::type;
        MessagePair<K> pair(size);
        repeat(state, [&pair] {
          benchmark::DoNotOptimize(Impl::are_equal(&pair.first, &pair.second));
          benchmark::ClobberMemory();
        });
      });
  }
}

}  // namespace

void register_messages()
{
  register_kind<RequestKind>({0, 16, 4096});
  register_request_are_equal({0, 16, 4096});
  // The response's payload is its message: 64 bytes, beside 16 success flags.
  register_kind<ResponseKind>({64});
}

}  // namespace bench
