// The raw writer's sertype: a sample is a span of bytes, and its serialised form is those bytes
// unchanged. Only what writing needs is there; nothing ever reads this type.
#include "cyclone_raw_writer.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "dds/dds.h"
#include "dds/ddsi/ddsi_serdata.h"
#include "dds/ddsi/ddsi_sertype.h"

namespace brenquil::test
{

namespace
{

// What write() passes to dds_write as an untyped pointer, and what the operations below cast back.
// It borrows the bytes, so they must outlive the dds_write call.
struct RawSample
{
  const uint8_t * data;
  size_t size;
};

struct RawSerdata
{
  // Must stay the first member: Cyclone holds a pointer to it, and raw() and the free operation
  // cast that back to the whole struct.
  ddsi_serdata base;
  uint32_t size;
  // The payload lies directly behind the struct in the same allocation, so one free releases both.
  uint8_t * bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
  const uint8_t * bytes() const { return reinterpret_cast<const uint8_t *>(this + 1); }
};

const RawSerdata & raw(const ddsi_serdata * serdata)
{
  return *reinterpret_cast<const RawSerdata *>(serdata);
}

// Copies `data` into a new block and returns it with one reference, or null when memory runs out.
// Five bytes get eight bytes of room, the last three zero, while `size` stays 5 and is what
// get_size reports.
ddsi_serdata * make_serdata(const ddsi_sertype * type, ddsi_serdata_kind kind, const void * data,
  size_t size)
{
  // Padded to a multiple of four: Cyclone may read up to there.
  void * block = std::calloc(1, sizeof(RawSerdata) + ((size + 3) & ~size_t{3}));
  if (block == nullptr) {
    return nullptr;
  }
  auto * serdata = new (block) RawSerdata{};
  ddsi_serdata_init(&serdata->base, type, kind);
  serdata->base.hash = type != nullptr ? type->serdata_basehash : 0;
  serdata->size = static_cast<uint32_t>(size);
  // An empty payload may come with a null pointer, which memcpy must not be given.
  if (size > 0) {
    std::memcpy(serdata->bytes(), data, size);
  }
  return &serdata->base;
}

// The payload used wherever a serdata is built without a data sample: for a key hash, a non-data
// kind or an untyped copy.
const uint8_t kKeyPayload[] = {0x00, 0x01, 0x00, 0x00};

// The topic has no key, so all samples belong to one instance: eqkey is true for any pair, and
// get_keyhash gives zeros for each. The from_ser operations return null because nothing is ever
// received through this type.
const ddsi_serdata_ops kSerdataOps = {
  .eqkey = [](const ddsi_serdata *, const ddsi_serdata *) { return true; },
  .get_size = [](const ddsi_serdata * d) { return raw(d).size; },
  .from_ser = [](const ddsi_sertype *, ddsi_serdata_kind, const nn_rdata *,
                size_t) -> ddsi_serdata * { return nullptr; },
  .from_ser_iov = [](const ddsi_sertype *, ddsi_serdata_kind, ddsrt_msg_iovlen_t,
                    const ddsrt_iovec_t *, size_t) -> ddsi_serdata * { return nullptr; },
  .from_keyhash =
    [](const ddsi_sertype * type, const ddsi_keyhash *) {
      return make_serdata(type, SDK_KEY, kKeyPayload, sizeof kKeyPayload);
    },
  .from_sample =
    [](const ddsi_sertype * type, ddsi_serdata_kind kind, const void * sample) {
      // For other kinds the sample isn't looked at, as there are no key fields to take from it.
      if (kind != SDK_DATA) {
        return make_serdata(type, kind, kKeyPayload, sizeof kKeyPayload);
      }
      const auto & bytes = *static_cast<const RawSample *>(sample);
      return make_serdata(type, kind, bytes.data, bytes.size);
    },
  .to_ser = [](const ddsi_serdata * d, size_t offset, size_t size,
              void * buffer) { std::memcpy(buffer, raw(d).bytes() + offset, size); },
  .to_ser_ref =
    [](const ddsi_serdata * d, size_t offset, size_t size, ddsrt_iovec_t * reference) {
      // Points into the serdata's own bytes instead of copying them. The reference taken below
      // keeps them alive until to_ser_unref drops it.
      reference->iov_base = const_cast<uint8_t *>(raw(d).bytes() + offset);
      reference->iov_len = static_cast<ddsrt_iov_len_t>(size);
      return ddsi_serdata_ref(d);
    },
  .to_ser_unref = [](ddsi_serdata * d, const ddsrt_iovec_t *) { ddsi_serdata_unref(d); },
  .to_sample = [](const ddsi_serdata *, void *, void **, void *) { return false; },
  .to_untyped =
    [](const ddsi_serdata * d) {
      ddsi_serdata * untyped = make_serdata(d->type, SDK_KEY, kKeyPayload, sizeof kKeyPayload);
      if (untyped != nullptr) {
        // The type is cleared only after make_serdata has used it for the hash, so the untyped
        // copy hashes like the typed one.
        untyped->type = nullptr;
      }
      return untyped;
    },
  .untyped_to_sample = [](const ddsi_sertype *, const ddsi_serdata *, void *, void **,
                         void *) { return true; },
  .free = [](ddsi_serdata * d) { std::free(reinterpret_cast<RawSerdata *>(d)); },
  .print = [](const ddsi_sertype *, const ddsi_serdata *, char * buffer, size_t size) -> size_t {
    if (size > 0) {
      buffer[0] = 0;
    }
    return 0;
  },
  .get_keyhash = [](const ddsi_serdata *, ddsi_keyhash * keyhash,
                   bool) { std::memset(keyhash->value, 0, sizeof keyhash->value); },
#ifdef DDS_HAS_SHM
  .get_sample_size = nullptr,
  .from_iox_buffer = nullptr,
#endif
};

// Two types are equal only when they are the same object, and the hash comes from that address to
// agree with it. The sample operations allocate nothing, since samples live in the caller's
// memory.
const ddsi_sertype_ops kSertypeOps = {
  .version = ddsi_sertype_v0,
  .arg = nullptr,
  .free =
    [](ddsi_sertype * type) {
      // The fini call releases what the init in the constructor set up; the delete then matches
      // the constructor's new.
      ddsi_sertype_fini(type);
      delete type;
    },
  .zero_samples = [](const ddsi_sertype *, void *, size_t) {},
  .realloc_samples =
    [](void ** pointers, const ddsi_sertype *, void *, size_t, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        pointers[i] = nullptr;
      }
    },
  .free_samples = [](const ddsi_sertype *, void **, size_t, dds_free_op_t) {},
  .equal = [](const ddsi_sertype * a, const ddsi_sertype * b) { return a == b; },
  .hash =
    [](const ddsi_sertype * type) {
      return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(type));
    },
  .type_id = nullptr,
  .type_map = nullptr,
  .type_info = nullptr,
  .derive_sertype = nullptr,
  .get_serialized_size =
    [](const ddsi_sertype *, const void * sample) {
      return static_cast<const RawSample *>(sample)->size;
    },
  .serialize_into =
    [](const ddsi_sertype *, const void * sample, void * buffer, size_t size) {
      const auto & bytes = *static_cast<const RawSample *>(sample);
      // The buffer has to be exactly as long as get_serialized_size reported, or nothing is
      // copied.
      if (size != bytes.size) {
        return false;
      }
      std::memcpy(buffer, bytes.data, size);
      return true;
    },
};

}  // namespace

// Each failure leaves writer_ at zero, which is how ok() reports it. A participant already created
// stays in participant_ for the destructor to delete.
CycloneRawWriter::CycloneRawWriter(uint32_t domain_id, const std::string & topic,
  const std::string & type_name)
{
  participant_ = dds_create_participant(domain_id, nullptr, nullptr);
  if (participant_ < 0) {
    return;
  }
  auto * sertype = new ddsi_sertype{};
  ddsi_sertype_init_flags(sertype, type_name.c_str(), &kSertypeOps, &kSerdataOps,
    DDSI_SERTYPE_FLAG_TOPICKIND_NO_KEY);
  sertype->allowed_data_representation = DDS_DATA_REPRESENTATION_FLAG_XCDR1;
  const dds_entity_t topic_handle =
    dds_create_topic_sertype(participant_, topic.c_str(), &sertype, nullptr, nullptr, nullptr);
  // Cyclone takes over the sertype only when the topic is created; after a failure it still
  // belongs to this function.
  if (topic_handle < 0) {
    kSertypeOps.free(sertype);
    return;
  }
  dds_qos_t * qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
  // Volatile samples aren't kept for readers that join later, so a test should call
  // wait_for_readers() before it writes.
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  // The depth counts per instance, and without a key there is just one, so it covers the last 10
  // samples of the whole writer.
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 10);
  const dds_entity_t writer = dds_create_writer(participant_, topic_handle, qos, nullptr);
  dds_delete_qos(qos);
  // Cyclone's handles are positive and its errors negative; an error is dropped here so that
  // writer_ stays zero.
  if (writer > 0) {
    writer_ = writer;
  }
}

CycloneRawWriter::~CycloneRawWriter()
{
  // Deleting the participant also deletes the topic and writer created under it.
  if (participant_ > 0) {
    dds_delete(participant_);
  }
}

bool CycloneRawWriter::wait_for_readers(size_t readers, std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    dds_publication_matched_status_t status{};
    // A writer that failed to open is not reported early: the loop runs until the timeout and then
    // returns false.
    if (ok() && dds_get_publication_matched_status(writer_, &status) == DDS_RETCODE_OK &&
      status.current_count >= readers)
    {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool CycloneRawWriter::wait_for_acks(std::chrono::milliseconds timeout)
{
  // DDS_MSECS turns the milliseconds into the nanoseconds Cyclone counts in, so 5 ms becomes
  // 5000000.
  return ok() && dds_wait_for_acks(writer_, DDS_MSECS(timeout.count())) == DDS_RETCODE_OK;
}

bool CycloneRawWriter::write(std::span<const uint8_t> payload)
{
  // Only the pointer and length are stored. from_sample copies the bytes while dds_write runs, so
  // the caller may reuse its buffer afterwards. They go out unchanged, so the payload must already
  // begin with its encoding header.
  const RawSample sample{payload.data(), payload.size()};
  return ok() && dds_write(writer_, &sample) == DDS_RETCODE_OK;
}

}  // namespace brenquil::test
