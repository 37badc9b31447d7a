#include "test_allocator.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rcutils/allocator.h"

namespace
{

// Every block carries a header in front of it: the magic catches blocks that did not come from
// here (a module that kept using another allocator), and the size keeps live_bytes exact.
struct alignas(std::max_align_t) Header
{
  uint64_t magic;
  size_t size;
};
constexpr uint64_t kLive = 0x6272656e7175696cULL;
constexpr uint64_t kDead = 0x6465616462656566ULL;
constexpr unsigned char kPoison = 0xDB;

std::atomic<size_t> g_allocate{0};
std::atomic<size_t> g_zero_allocate{0};
std::atomic<size_t> g_reallocate{0};
std::atomic<size_t> g_deallocate{0};
std::atomic<size_t> g_deallocate_null{0};
std::atomic<size_t> g_live_blocks{0};
std::atomic<size_t> g_live_bytes{0};
std::atomic<size_t> g_countdown{0};  // failing allocation: 1 means the next one
std::atomic<bool> g_fail_all{false};
std::atomic<bool> g_delivered{false};

bool should_fail()
{
  if (g_fail_all.load()) {
    g_delivered = true;
    return true;
  }
  size_t left = g_countdown.load();
  while (left != 0) {
    if (g_countdown.compare_exchange_weak(left, left - 1)) {
      if (left == 1) {
        g_delivered = true;
        return true;
      }
      return false;
    }
  }
  return false;
}

Header * header_of(void * pointer)
{
  auto * header = static_cast<Header *>(pointer) - 1;
  if (header->magic != kLive) {
    std::fprintf(stderr, "test allocator: %p was not allocated here or was freed twice\n", pointer);
    std::abort();
  }
  return header;
}

void * hand_out(Header * header, size_t size)
{
  header->magic = kLive;
  header->size = size;
  g_live_blocks++;
  g_live_bytes += size;
  return header + 1;
}

// Gives a block back to the system poisoned, so that a read through a pointer kept past this
// point sees garbage even where the system allocator would leave the old bytes in place.
void take_back(Header * header)
{
  g_live_blocks--;
  g_live_bytes -= header->size;
  std::memset(header + 1, kPoison, header->size);
  header->magic = kDead;
  std::free(header);
}

void * test_allocate(size_t size, void *)
{
  g_allocate++;
  if (should_fail()) {
    return nullptr;
  }
  auto * header = static_cast<Header *>(std::malloc(sizeof(Header) + size));
  return header == nullptr ? nullptr : hand_out(header, size);
}

void * test_zero_allocate(size_t count, size_t size, void *)
{
  g_zero_allocate++;
  if (should_fail()) {
    return nullptr;
  }
  if (size != 0 && count > (SIZE_MAX - sizeof(Header)) / size) {
    return nullptr;
  }
  auto * header = static_cast<Header *>(std::calloc(1, sizeof(Header) + count * size));
  return header == nullptr ? nullptr : hand_out(header, count * size);
}

void test_deallocate(void * pointer, void *)
{
  g_deallocate++;
  if (pointer == nullptr) {
    g_deallocate_null++;
    return;
  }
  take_back(header_of(pointer));
}

// Always moves the block, even where the system allocator could grow or shrink it in place: a
// caller that keeps using the old pointer after a successful reallocation then reads freed,
// poisoned memory (and ASan or Valgrind names it) instead of getting away with it.
void * test_reallocate(void * pointer, size_t size, void *)
{
  g_reallocate++;
  if (should_fail()) {
    return nullptr;
  }
  if (size > SIZE_MAX - sizeof(Header)) {
    return nullptr;
  }
  Header * old_header = pointer == nullptr ? nullptr : header_of(pointer);
  auto * header = static_cast<Header *>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) {
    return nullptr;
  }
  void * block = hand_out(header, size);
  if (old_header != nullptr) {
    std::memcpy(block, pointer, std::min(old_header->size, size));
    take_back(old_header);
  }
  return block;
}

}  // namespace

extern "C" rcutils_allocator_t rcutils_get_default_allocator(void)
{
  rcutils_allocator_t allocator;
  allocator.allocate = test_allocate;
  allocator.deallocate = test_deallocate;
  allocator.reallocate = test_reallocate;
  allocator.zero_allocate = test_zero_allocate;
  allocator.state = nullptr;
  return allocator;
}

namespace test_allocator
{

void reset()
{
  g_allocate = 0;
  g_zero_allocate = 0;
  g_reallocate = 0;
  g_deallocate = 0;
  g_deallocate_null = 0;
  g_countdown = 0;
  g_fail_all = false;
  g_delivered = false;
}

void fail_nth(size_t k)
{
  g_fail_all = false;
  g_delivered = false;
  g_countdown = k;
}

void fail_all()
{
  g_delivered = false;
  g_fail_all = true;
}

bool failure_delivered()
{
  return g_delivered.load();
}

Counts counts()
{
  return Counts{g_allocate.load(), g_zero_allocate.load(), g_reallocate.load(), g_deallocate.load(),
    g_deallocate_null.load()};
}

size_t allocations()
{
  return g_allocate.load() + g_zero_allocate.load() + g_reallocate.load();
}
size_t live_blocks()
{
  return g_live_blocks.load();
}
size_t live_bytes()
{
  return g_live_bytes.load();
}

}  // namespace test_allocator
