// The service sertype and its serdata. A serdata is one block: the struct, then the sample's bytes
// exactly as they go on the wire (encapsulation header first), padded with zeros to a multiple of
// four because Cyclone may ask for the bytes up to the next multiple of four.
//
// Received bytes are checked in from_ser, before a sample exists: without a readable encapsulation
// and request header the sample is refused there (Cyclone then drops it) and counted. The members
// are validated there too, but a sample with malformed members is kept and marked, so that the
// endpoint can still read its header (a client learns which of its calls got a bad reply) and
// drop it when taking. Nothing is allocated beyond a copy of the received bytes until to_sample
// decodes a valid sample into the caller's record.
//
// Topics are keyless: every serdata has the same hash and key, and key-only serdatas (unregister,
// dispose) carry the encapsulation header alone.
#include "cyclone/sertype.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include "codec/cdr.hpp"
#include "dds/dds.h"
#include "dds/ddsi/ddsi_serdata.h"
#include "dds/ddsi/ddsi_sertype.h"
#include "dds/ddsi/q_radmin.h"

namespace brenquil::dds::cyclonedds
{

namespace
{

// Encapsulation, then the request header.
constexpr size_t kHeaderSize = 16;
constexpr size_t kPrefixSize = cdr::kEncapsulationSize + kHeaderSize;

struct ServiceSertype
{
  ddsi_sertype base;  // first, so that Cyclone's pointer is ours
  const MessageMembers * type;
  DropCounter dropped;
};
static_assert(std::is_standard_layout_v<ServiceSertype>);

struct ServiceSerdata
{
  ddsi_serdata base;  // first, so that Cyclone's pointer is ours
  uint32_t size;      // bytes of the sample, encapsulation header included
  bool members_valid;
  cdr::ByteOrder order;
  uint8_t * bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
  const uint8_t * bytes() const { return reinterpret_cast<const uint8_t *>(this + 1); }
};
static_assert(
  std::is_standard_layout_v<ServiceSerdata> && std::is_trivially_destructible_v<ServiceSerdata>);
static_assert(sizeof(ServiceSerdata) % alignof(uint64_t) == 0);

const ServiceSertype & sertype_of(const ddsi_sertype * sertype)
{
  return *reinterpret_cast<const ServiceSertype *>(sertype);
}

const ServiceSerdata & serdata_of(const ddsi_serdata * serdata)
{
  return *reinterpret_cast<const ServiceSerdata *>(serdata);
}

void count_drop(const ddsi_sertype * sertype)
{
  sertype_of(sertype).dropped->fetch_add(1, std::memory_order_relaxed);
}

uint64_t load_u64(const uint8_t * at, cdr::ByteOrder order)
{
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    const size_t shift = order == cdr::ByteOrder::little ? 8 * i : 8 * (7 - i);
    value |= uint64_t{at[i]} << shift;
  }
  return value;
}

void store_u64_little(uint8_t * at, uint64_t value)
{
  for (size_t i = 0; i < 8; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

const struct ddsi_serdata_ops & serdata_ops();

// A serdata of `size` bytes, which its maker fills every one of (or frees it), and zeros after
// them up to the next multiple of four. Null when out of memory. Not zero-filled as a whole: that
// cost every call as much again as a memcpy of its sample.
ServiceSerdata * allocate(const ddsi_sertype * sertype, ddsi_serdata_kind kind, size_t size)
{
  if (size > UINT32_MAX - 3) {
    return nullptr;
  }
  const size_t padded = (size + 3) & ~size_t{3};
  void * block = std::malloc(sizeof(ServiceSerdata) + padded);
  if (block == nullptr) {
    return nullptr;
  }
  auto * serdata = new (block) ServiceSerdata{};
  std::memset(serdata->bytes() + size, 0, padded - size);
  ddsi_serdata_init(&serdata->base, sertype, kind);
  // Keyless: one instance for every sample.
  serdata->base.hash = sertype != nullptr ? sertype->serdata_basehash : 0;
  serdata->size = static_cast<uint32_t>(size);
  return serdata;
}

// A key-only serdata: the encapsulation header and nothing else, as a keyless topic's key is empty.
ddsi_serdata * key_serdata(const ddsi_sertype * sertype)
{
  ServiceSerdata * serdata = allocate(sertype, SDK_KEY, cdr::kEncapsulationSize);
  if (serdata == nullptr) {
    return nullptr;
  }
  cdr::write_encapsulation(
    std::span<uint8_t, cdr::kEncapsulationSize>(serdata->bytes(), cdr::kEncapsulationSize));
  return &serdata->base;
}

// Checks the bytes just received into `serdata`; false (and the serdata freed) when they do not
// even hold an encapsulation header and a request header.
ddsi_serdata * accept_received(ServiceSerdata * serdata)
{
  const ddsi_sertype * sertype = serdata->base.type;
  if (serdata->base.kind != SDK_DATA) {
    return &serdata->base;
  }
  const cdr::DecodeResult checked = cdr::check_sample(*sertype_of(sertype).type,
    std::span<const uint8_t>(serdata->bytes(), serdata->size), kHeaderSize, serdata->order);
  if (checked.error == cdr::DecodeError::bad_header) {
    std::free(serdata);
    count_drop(sertype);
    return nullptr;
  }
  serdata->members_valid = checked.ok();
  return &serdata->base;
}

// Size on the wire of the sample `sample` points to, encapsulation included; false when its
// record cannot be written.
bool sample_size(const ddsi_sertype * sertype, const void * sample, size_t & size)
{
  return cdr::sample_size(*sertype_of(sertype).type,
    static_cast<const ServiceSample *>(sample)->record, kHeaderSize, size);
}

bool write_sample(const ddsi_sertype * sertype, const void * sample, std::span<uint8_t> out)
{
  const auto & service_sample = *static_cast<const ServiceSample *>(sample);
  if (!cdr::encode_sample(*sertype_of(sertype).type, service_sample.record, kHeaderSize, out)) {
    return false;
  }
  store_u64_little(out.data() + cdr::kEncapsulationSize, service_sample.client_id);
  store_u64_little(out.data() + cdr::kEncapsulationSize + 8,
    static_cast<uint64_t>(service_sample.sequence));
  return true;
}

// ---- serdata operations -------------------------------------------------------------------------

bool serdata_eqkey(const ddsi_serdata *, const ddsi_serdata *)
{
  return true;
}

uint32_t serdata_size(const ddsi_serdata * serdata)
{
  return serdata_of(serdata).size;
}

ddsi_serdata * serdata_from_ser(const ddsi_sertype * sertype, ddsi_serdata_kind kind,
  const nn_rdata * fragchain, size_t size)
{
  ServiceSerdata * serdata = allocate(sertype, kind, size);
  if (serdata == nullptr) {
    count_drop(sertype);
    return nullptr;
  }
  // Fragments arrive in order and may overlap; each adds the bytes beyond those already copied.
  size_t filled = 0;
  for (const nn_rdata * fragment = fragchain; fragment != nullptr && filled < size;
       fragment = fragment->nextfrag)
  {
    if (fragment->min > filled || fragment->maxp1 > size) {
      break;
    }
    if (fragment->maxp1 > filled) {
      const unsigned char * payload =
        NN_RMSG_PAYLOADOFF(fragment->rmsg, NN_RDATA_PAYLOAD_OFF(fragment));
      std::memcpy(serdata->bytes() + filled, payload + (filled - fragment->min),
        fragment->maxp1 - filled);
      filled = fragment->maxp1;
    }
  }
  if (filled != size) {
    std::free(serdata);
    count_drop(sertype);
    return nullptr;
  }
  return accept_received(serdata);
}

ddsi_serdata * serdata_from_ser_iov(const ddsi_sertype * sertype, ddsi_serdata_kind kind,
  ddsrt_msg_iovlen_t niov, const ddsrt_iovec_t * iov, size_t size)
{
  ServiceSerdata * serdata = allocate(sertype, kind, size);
  if (serdata == nullptr) {
    count_drop(sertype);
    return nullptr;
  }
  size_t filled = 0;
  for (ddsrt_msg_iovlen_t i = 0; i < niov && filled < size; ++i) {
    const size_t part = std::min<size_t>(iov[i].iov_len, size - filled);
    std::memcpy(serdata->bytes() + filled, iov[i].iov_base, part);
    filled += part;
  }
  if (filled != size) {
    std::free(serdata);
    count_drop(sertype);
    return nullptr;
  }
  return accept_received(serdata);
}

ddsi_serdata * serdata_from_keyhash(const ddsi_sertype * sertype, const ddsi_keyhash *)
{
  return key_serdata(sertype);
}

ddsi_serdata * serdata_from_sample(const ddsi_sertype * sertype, ddsi_serdata_kind kind,
  const void * sample)
{
  if (kind != SDK_DATA) {
    return key_serdata(sertype);
  }
  size_t size = 0;
  if (!sample_size(sertype, sample, size)) {
    return nullptr;
  }
  ServiceSerdata * serdata = allocate(sertype, kind, size);
  if (serdata == nullptr) {
    return nullptr;
  }
  if (!write_sample(sertype, sample, std::span<uint8_t>(serdata->bytes(), size))) {
    std::free(serdata);
    return nullptr;
  }
  serdata->members_valid = true;
  return &serdata->base;
}

void serdata_to_ser(const ddsi_serdata * serdata, size_t offset, size_t size, void * buffer)
{
  std::memcpy(buffer, serdata_of(serdata).bytes() + offset, size);
}

ddsi_serdata * serdata_to_ser_ref(const ddsi_serdata * serdata, size_t offset, size_t size,
  ddsrt_iovec_t * reference)
{
  reference->iov_base = const_cast<uint8_t *>(serdata_of(serdata).bytes() + offset);
  reference->iov_len = static_cast<ddsrt_iov_len_t>(size);
  return ddsi_serdata_ref(serdata);
}

void serdata_to_ser_unref(ddsi_serdata * serdata, const ddsrt_iovec_t *)
{
  ddsi_serdata_unref(serdata);
}

bool serdata_to_sample(const ddsi_serdata * serdata, void * sample, void **, void *)
{
  const ServiceSerdata & data = serdata_of(serdata);
  auto & out = *static_cast<ServiceSample *>(sample);
  out.state = SampleState::empty;
  if (data.base.kind != SDK_DATA || data.size < kPrefixSize) {
    return true;
  }
  const uint8_t * header = data.bytes() + cdr::kEncapsulationSize;
  out.client_id = load_u64(header, data.order);
  out.sequence = static_cast<int64_t>(load_u64(header + 8, data.order));
  if (out.only_own_client && out.client_id != out.own_client_id) {
    out.state = SampleState::other_client;
    return true;
  }
  if (!data.members_valid || out.record == nullptr) {
    out.state = SampleState::malformed;
    return true;
  }
  const cdr::DecodeResult result = cdr::decode_sample(*sertype_of(data.base.type).type,
    std::span<const uint8_t>(data.bytes(), data.size), kHeaderSize, data.order, out.record);
  if (result.ok()) {
    out.state = SampleState::decoded;
  } else {
    out.state =
      result.error == cdr::DecodeError::no_memory ? SampleState::no_memory : SampleState::malformed;
  }
  // Failures are reported through the state: Cyclone would otherwise hand out the sample anyway.
  return true;
}

ddsi_serdata * serdata_to_untyped(const ddsi_serdata * serdata)
{
  ddsi_serdata * untyped = key_serdata(serdata->type);
  if (untyped != nullptr) {
    // An untyped serdata may outlive its sertype; nothing of it reads the type.
    untyped->type = nullptr;
  }
  return untyped;
}

bool serdata_untyped_to_sample(const ddsi_sertype *, const ddsi_serdata *, void * sample, void **,
  void *)
{
  // A keyless topic has no key fields to fill.
  static_cast<ServiceSample *>(sample)->state = SampleState::empty;
  return true;
}

void serdata_free(ddsi_serdata * serdata)
{
  std::free(reinterpret_cast<ServiceSerdata *>(serdata));
}

size_t serdata_print(const ddsi_sertype *, const ddsi_serdata * serdata, char * buffer, size_t size)
{
  const int written = std::snprintf(buffer, size, "(%u bytes)", serdata_of(serdata).size);
  return written < 0 ? 0 : static_cast<size_t>(written);
}

void serdata_get_keyhash(const ddsi_serdata *, ddsi_keyhash * keyhash, bool)
{
  std::memset(keyhash->value, 0, sizeof keyhash->value);
}

// Named members in the header's order: the struct's layout follows Cyclone DDS's build options
// (DDS_HAS_SHM adds the shared-memory members; null, as no sample goes through shared memory).
const struct ddsi_serdata_ops kSerdataOps = {
  .eqkey = serdata_eqkey,
  .get_size = serdata_size,
  .from_ser = serdata_from_ser,
  .from_ser_iov = serdata_from_ser_iov,
  .from_keyhash = serdata_from_keyhash,
  .from_sample = serdata_from_sample,
  .to_ser = serdata_to_ser,
  .to_ser_ref = serdata_to_ser_ref,
  .to_ser_unref = serdata_to_ser_unref,
  .to_sample = serdata_to_sample,
  .to_untyped = serdata_to_untyped,
  .untyped_to_sample = serdata_untyped_to_sample,
  .free = serdata_free,
  .print = serdata_print,
  .get_keyhash = serdata_get_keyhash,
#ifdef DDS_HAS_SHM
  .get_sample_size = nullptr,
  .from_iox_buffer = nullptr,
#endif
};

const struct ddsi_serdata_ops & serdata_ops()
{
  return kSerdataOps;
}

// ---- sertype operations -------------------------------------------------------------------------

void sertype_free(ddsi_sertype * sertype)
{
  auto * service = reinterpret_cast<ServiceSertype *>(sertype);
  ddsi_sertype_fini(&service->base);
  delete service;
}

void sertype_zero_samples(const ddsi_sertype *, void * samples, size_t count)
{
  auto * service_samples = static_cast<ServiceSample *>(samples);
  for (size_t i = 0; i < count; ++i) {
    void * record = service_samples[i].record;  // the caller's, not ours to forget
    service_samples[i] = ServiceSample{};
    service_samples[i].record = record;
  }
}

// Only loaned samples come from here, and the endpoints never take loans; such samples have no
// record, so taking into one yields SampleState::malformed.
void sertype_realloc_samples(void ** pointers, const ddsi_sertype *, void * old, size_t old_count,
  size_t count)
{
  auto * samples = static_cast<ServiceSample *>(std::realloc(old, count * sizeof(ServiceSample)));
  for (size_t i = 0; i < count; ++i) {
    if (samples != nullptr && i >= old_count) {
      new (&samples[i]) ServiceSample{};
    }
    pointers[i] = samples != nullptr ? &samples[i] : nullptr;
  }
}

void sertype_free_samples(const ddsi_sertype *, void ** pointers, size_t count, dds_free_op_t op)
{
  // Records belong to the callers; only the array itself, when it came from realloc_samples.
  if (count > 0 && (op & DDS_FREE_ALL_BIT) != 0) {
    std::free(pointers[0]);
  }
}

bool sertype_equal(const ddsi_sertype * a, const ddsi_sertype * b)
{
  return a == b;
}

uint32_t sertype_hash(const ddsi_sertype * sertype)
{
  const auto address = reinterpret_cast<uintptr_t>(sertype);
  return static_cast<uint32_t>(address ^ (address >> 32));
}

size_t sertype_get_serialized_size(const ddsi_sertype * sertype, const void * sample)
{
  size_t size = 0;
  return sample_size(sertype, sample, size) ? size : SIZE_MAX;
}

bool sertype_serialize_into(const ddsi_sertype * sertype, const void * sample, void * buffer,
  size_t size)
{
  size_t expected = 0;
  return sample_size(sertype, sample, expected) && expected == size &&
    write_sample(sertype, sample, std::span<uint8_t>(static_cast<uint8_t *>(buffer), size));
}

// Null where there is nothing to give: no type information (endpoints match by type name), no
// other data representation than plain CDR to derive a sertype for.
const struct ddsi_sertype_ops kSertypeOps = {
  .version = ddsi_sertype_v0,
  .arg = nullptr,
  .free = sertype_free,
  .zero_samples = sertype_zero_samples,
  .realloc_samples = sertype_realloc_samples,
  .free_samples = sertype_free_samples,
  .equal = sertype_equal,
  .hash = sertype_hash,
  .type_id = nullptr,
  .type_map = nullptr,
  .type_info = nullptr,
  .derive_sertype = nullptr,
  .get_serialized_size = sertype_get_serialized_size,
  .serialize_into = sertype_serialize_into,
};

}  // namespace

ddsi_sertype * create_service_sertype(const MessageMembers & type, DropCounter dropped)
{
  // Named first: nothing that may throw comes between taking the sertype and handing it over.
  const std::string name = dds_type_name(type);
  auto * sertype = new (std::nothrow) ServiceSertype{};
  if (sertype == nullptr) {
    return nullptr;
  }
  sertype->type = &type;
  sertype->dropped = std::move(dropped);
  ddsi_sertype_init_flags(&sertype->base, name.c_str(), &kSertypeOps, &serdata_ops(),
    DDSI_SERTYPE_FLAG_TOPICKIND_NO_KEY);
  sertype->base.allowed_data_representation = DDS_DATA_REPRESENTATION_FLAG_XCDR1;
  return &sertype->base;
}

void free_service_sertype(ddsi_sertype * sertype)
{
  if (sertype != nullptr) {
    sertype_free(sertype);
  }
}

}  // namespace brenquil::dds::cyclonedds
