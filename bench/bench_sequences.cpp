// Sequences of messages: init, copy into an empty output (growth) and into one that already has
// room, are_equal and fini, across element counts. Every element carries its kind's payload.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "harness.hpp"
#include "kinds.hpp"

namespace bench
{
namespace
{

// Enough sequences per timed batch that the batch holds about this many elements.
constexpr size_t kBatchElements = 16384;

// Owns a sequence of `count` elements, each filled with the kind's payload and its own index as
// the last argument. Setup and teardown use the library whichever variant is measured. A count of
// 0 gives an initialised, empty sequence.
template<typename K>
struct FilledSequence
{
  typename K::Seq sequence{};

  explicit FilledSequence(size_t count)
  {
    K::Lib::sequence_init(&sequence, count);
    for (size_t i = 0; i < count; ++i) {
      K::fill(&sequence.data[i], K::element_payload, i);
    }
  }
  // A member-wise copy would share the data pointer, and both destructors would then release the
  // same block.
  FilledSequence(const FilledSequence &) = delete;
  FilledSequence & operator=(const FilledSequence &) = delete;
  ~FilledSequence() { K::Lib::sequence_fini(&sequence); }
};

// A filled sequence and a copy of it, which therefore has room for every element.
template<typename K>
struct FilledPair
{
  FilledSequence<K> first;
  // Starts empty, so the copy in the constructor is what gives it its room.
  FilledSequence<K> second{0};

  explicit FilledPair(size_t count)
  : first(count)
  {
    K::Lib::sequence_copy(&first.sequence, &second.sequence);
  }
};

// Operations that use up their starting state (init, growing copy, fini) go through `batched`,
// which gets a fresh output per index. The presized copy and the comparison leave the pair as they
// found it, so they simply repeat.
template<typename K>
void register_kind(std::initializer_list<size_t> counts)
{
  using Lib = typename K::Lib;
  using Hand = typename K::Hand;
  using Dso = typename K::Dso;
  using Seq = typename K::Seq;
  const std::string prefix = std::string(K::name) + "_sequence";

  for (size_t count : counts) {
    // A count of 100 gives 163 sequences and 10000 gives 1; for 1000000 the division yields 0,
    // which max raises to 1. A count of 0 would divide by zero.
    const size_t batch = std::max<size_t>(1, kBatchElements / count);

    add_variants<Lib, Hand, Dso, void>(prefix + "_init", count, true,
      [batch](benchmark::State & state, size_t size, auto implementation) {
        using Impl = typename decltype(implementation)::type;
        // One output per index. Each is reset to an empty value before the operation and released
        // with the library afterwards, so the reset never drops memory still owned.
        std::vector<Seq> outputs(batch);
        batched(
          state, batch, [&](size_t i) { outputs[i] = Seq{}; },
          [&](size_t i) { benchmark::DoNotOptimize(Impl::sequence_init(&outputs[i], size)); },
          [&](size_t i) { Lib::sequence_fini(&outputs[i]); });
      });

    add_variants<Lib, Hand, Dso, void>(prefix + "_copy_grow", count, true,
      [batch](benchmark::State & state, size_t size, auto implementation) {
        using Impl = typename decltype(implementation)::type;
        // A single input serves the whole batch, as copying only reads it.
        FilledSequence<K> input(size);
        std::vector<Seq> outputs(batch);
        batched(
          state, batch, [&](size_t i) { outputs[i] = Seq{}; },
          [&](size_t i) {
            benchmark::DoNotOptimize(Impl::sequence_copy(&input.sequence, &outputs[i]));
          },
          [&](size_t i) { Lib::sequence_fini(&outputs[i]); });
      });

    add_variants<Lib, Hand, Dso, void>(prefix + "_copy_presized", count, false,
      [](benchmark::State & state, size_t size, auto implementation) {
        using Impl = typename decltype(implementation)::type;
        FilledPair<K> pair(size);
        repeat(state, [&] {
          benchmark::DoNotOptimize(
            Impl::sequence_copy(&pair.first.sequence, &pair.second.sequence));
          benchmark::ClobberMemory();
        });
      });

    add_variants<Lib, Hand, Dso, void>(prefix + "_are_equal", count, false,
      [](benchmark::State & state, size_t size, auto implementation) {
        using Impl = typename decltype(implementation)::type;
        // The two sequences are equal, so the comparison can't stop early at a difference and has
        // to go through all elements.
        FilledPair<K> pair(size);
        repeat(state, [&] {
          benchmark::DoNotOptimize(
            Impl::sequence_are_equal(&pair.first.sequence, &pair.second.sequence));
        });
      });

    add_variants<Lib, Hand, Dso, void>(prefix + "_fini", count, true,
      [batch](benchmark::State & state, size_t size, auto implementation) {
        using Impl = typename decltype(implementation)::type;
        FilledSequence<K> input(size);
        std::vector<Seq> outputs(batch);
        batched(
          state, batch,
          [&](size_t i) {
            // The reset makes the copy start from an empty output, not from what the measured fini
            // left behind. The library makes the copy for every variant, so each one releases
            // sequences built the same way.
            outputs[i] = Seq{};
            Lib::sequence_copy(&input.sequence, &outputs[i]);
          },
          [&](size_t i) {
            // This already releases the output, which is why the last callback is empty; another
            // fini there would only repeat the work.
            Impl::sequence_fini(&outputs[i]);
            benchmark::ClobberMemory();
          },
          [](size_t) {});
      });
  }
}

}  // namespace

// Requests span one element to a million, which takes the batch from 16384 sequences down to 1;
// responses are registered at 100 elements only.
void register_sequences()
{
  register_kind<RequestKind>({1, 100, 10000, 1000000});
  register_kind<ResponseKind>({100});
}

}  // namespace bench
