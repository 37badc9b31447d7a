/* SlaveControl between processes over DDS, on the wire ROS 2 Humble nodes speak.
 *
 * A server answers requests with a handler of the caller's, on the caller's thread, each time the
 * caller spins it, or, initialised with server_init_listener, on the middleware's own thread as
 * the requests arrive; a client sends requests and blocks until their replies come. Both are
 * handles in the rcl shape: zero-initialise, `*_init` with options, use, `*_fini`. Every function
 * returns a brenquil_interfaces__dds__ret_t, which the caller must look at (the compiler warns
 * when it is dropped); after a failure, brenquil_interfaces__dds__get_error_string() gives one line
 * saying what went wrong, for the calling thread. No function lets a C++ exception out: running out
 * of memory anywhere inside is BAD_ALLOC, any other unexpected failure ERROR.
 *
 * The middleware is Fast DDS or Cyclone DDS, chosen as ROS 2 chooses it (RMW_IMPLEMENTATION);
 * the domain comes from ROS_DOMAIN_ID and security from the ROS_SECURITY_* variables unless the
 * options say otherwise. ROS_LOCALHOST_ONLY=1 keeps all traffic on loopback (127.0.0.1), whatever
 * the middleware's configuration says: Cyclone DDS then takes the loopback interface without
 * multicast and does not read CYCLONEDDS_URI, Fast DDS one UDPv4 transport limited to 127.0.0.1
 * in place of all others. In one process, Cyclone DDS participants of one domain are all
 * loopback-only or none is (INVALID_ARGUMENT). Any other value leaves the configuration alone.
 *
 * Timeouts are as rcl's: a negative one waits without limit, 0 does not wait.
 *
 * Service and enclave names follow ROS 2's rules: '/'-separated tokens of letters, digits and
 * '_', no token empty or starting with a digit, no "__", no trailing '/'. A relative service name
 * ("slave_control") is resolved against "/"; an enclave name must be absolute ("/" is one). The
 * substitutions '~' and "{}" are not supported. A name breaking a rule is refused by init with
 * INVALID_ARGUMENT before any participant exists. */
#ifndef BRENQUIL_INTERFACES__DDS__SERVICE_H_
#define BRENQUIL_INTERFACES__DDS__SERVICE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "brenquil_interfaces/srv/slave_control.h"
#include "brenquil_interfaces/dds/visibility.h"

#ifdef __cplusplus
extern "C"
{
#endif

/** Result of every function of this library. */
typedef enum brenquil_interfaces__dds__ret_t {
  /** Done. */
  BRENQUIL_INTERFACES_DDS_RET_OK = 0,
  /** The middleware failed, or another failure without a code of its own. */
  BRENQUIL_INTERFACES_DDS_RET_ERROR = 1,
  /** A null handle or record, an uninitialised handle, a bad option or name. Nothing was sent. */
  BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT = 2,
  /** Memory could not be had. */
  BRENQUIL_INTERFACES_DDS_RET_BAD_ALLOC = 3,
  /** Nothing came within the timeout: no server appeared, or no reply. From client_call the
   *  request was sent: the server may have acted on it. */
  BRENQUIL_INTERFACES_DDS_RET_TIMEOUT = 4,
  /** No server was there when the call started; nothing was sent. */
  BRENQUIL_INTERFACES_DDS_RET_NO_SERVER = 5,
  /** The server went away while the call waited for its reply: every server the request reached
   *  left, whether or not another came since (one that came later never had the request). The
   *  request was sent: the server may have acted on it. */
  BRENQUIL_INTERFACES_DDS_RET_SERVER_GONE = 6,
  /** The reply to this call came but could not be decoded. */
  BRENQUIL_INTERFACES_DDS_RET_BAD_REPLY = 7,
  /** The middleware named (RMW_IMPLEMENTATION or the options) is none of those accepted. */
  BRENQUIL_INTERFACES_DDS_RET_UNSUPPORTED_MIDDLEWARE = 8,
  /** Security is enforced and the enclave is missing or unusable. */
  BRENQUIL_INTERFACES_DDS_RET_SECURITY = 9,
  /** init of a handle that is initialised already; the handle is left as it was. */
  BRENQUIL_INTERFACES_DDS_RET_ALREADY_INIT = 10,
} brenquil_interfaces__dds__ret_t;

/** The line describing the calling thread's last failure; "" when there was none. The text lives
 *  in storage of the thread's own until the thread's next call of this library; a line longer
 *  than 1023 bytes is cut, ending in "...". */
BRENQUIL_INTERFACES_DDS_PUBLIC
const char * brenquil_interfaces__dds__get_error_string(void);

/** `domain_id` value that reads ROS_DOMAIN_ID (0 when unset). */
#define BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT (-1)

/** Middleware names, as RMW_IMPLEMENTATION takes them. "rmw_fastrtps_dynamic_cpp" is accepted
 *  too: it is Fast DDS on the same wire. */
#define BRENQUIL_INTERFACES_DDS_FASTDDS "rmw_fastrtps_cpp"
#define BRENQUIL_INTERFACES_DDS_CYCLONEDDS "rmw_cyclonedds_cpp"

/** Where and how a server or client joins the DDS system. The strings are read during init only. */
typedef struct brenquil_interfaces__dds__options_t
{
  /** DDS domain, 0 to 232; BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT reads ROS_DOMAIN_ID. */
  int32_t domain_id;
  /** Service name, as ROS 2 names it ("/slave_control" when NULL); relative names are resolved
   *  against "/". */
  const char * service_name;
  /** Security enclave ("/" when NULL), an absolute ROS 2 name; used only when
   *  ROS_SECURITY_ENABLE is "true", but checked always. ROS_SECURITY_ENCLAVE_OVERRIDE replaces
   *  it. */
  const char * enclave;
  /** BRENQUIL_INTERFACES_DDS_FASTDDS or BRENQUIL_INTERFACES_DDS_CYCLONEDDS; NULL or "" reads
   *  RMW_IMPLEMENTATION, Fast DDS when that is unset or empty. */
  const char * middleware;
  /** How long, in nanoseconds, peers count this participant as there after they last heard from
   *  it: a process killed outright is seen as gone after about this long. At least 1 ms;
   *  BRENQUIL_INTERFACES_DDS_LEASE_DURATION_DEFAULT (0) keeps the middleware's default (Cyclone
   *  DDS 10 s, Fast DDS 20 s). */
  int64_t lease_duration_ns;
} brenquil_interfaces__dds__options_t;

/** `lease_duration_ns` value that keeps the middleware's own lease duration. */
#define BRENQUIL_INTERFACES_DDS_LEASE_DURATION_DEFAULT 0

/** Options that take everything from the environment, as a ROS 2 node does. */
BRENQUIL_INTERFACES_DDS_PUBLIC
brenquil_interfaces__dds__options_t brenquil_interfaces__dds__get_default_options(void);

/* ---------------------------------------------------------------------------------------------- */
/* Server */

typedef struct brenquil_interfaces__dds__server_impl_t brenquil_interfaces__dds__server_impl_t;

/** A SlaveControl server; zero-initialise it before init. */
typedef struct brenquil_interfaces__dds__server_t
{
  brenquil_interfaces__dds__server_impl_t * impl;
} brenquil_interfaces__dds__server_t;

/** Answers one request. `response` is initialised and empty; the handler fills it. Returning
 *  false sends no reply to that request (its caller times out) and counts a handler failure. */
typedef bool (*brenquil_interfaces__dds__handler_t)(
  const brenquil_interfaces__srv__SlaveControl_Request * request,
  brenquil_interfaces__srv__SlaveControl_Response * response, void * context);

/** What a server has seen since init. */
typedef struct brenquil_interfaces__dds__server_statistics_t
{
  /** Replies sent. */
  uint64_t answered;
  /** Requests dropped because their bytes were malformed. */
  uint64_t dropped_malformed;
  /** Requests the handler refused. */
  uint64_t handler_failures;
  /** Requests refused unanswered because their caller already had as many waiting as one caller
   *  may (16): a caller's flood is cut there rather than delaying the others. */
  uint64_t refused_backlog;
  /** Requests the middleware reports lost before they reached the request reader (its
   *  sample-lost status). */
  uint64_t lost;
  /** Requests the request reader turned away for its resource limits (its sample-rejected
   *  status); reliable delivery sends them again. */
  uint64_t rejected;
  /** Replies not written because the caller's reply reader was not matched: it did not appear
   *  within 5 s of the reply, or had not for that caller's earlier replies. On the volatile reply
   *  topic a reader matched after a write never gets it; ROS 2 writes such replies anyway, and
   *  they reach only the other callers' readers. */
  uint64_t replies_without_reader;
} brenquil_interfaces__dds__server_statistics_t;

BRENQUIL_INTERFACES_DDS_PUBLIC
brenquil_interfaces__dds__server_t brenquil_interfaces__dds__get_zero_initialized_server(void);

/** Creates the server's participant, request reader and reply writer. `options` may be NULL (the
 *  defaults); `handler` is required and is called only from spin, with `context`.
 *  OK; INVALID_ARGUMENT (null server or handler, bad domain id or name), ALREADY_INIT,
 *  UNSUPPORTED_MIDDLEWARE, SECURITY (enforced and the enclave unusable), BAD_ALLOC, ERROR (the
 *  middleware refused). After a failure the handle is as it was. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__server_init(brenquil_interfaces__dds__server_t * server,
  const brenquil_interfaces__dds__options_t * options, brenquil_interfaces__dds__handler_t handler,
  void * context);

/** A server as server_init makes it, but answering on the middleware's own thread, as each request
 *  arrives, rather than on a thread that spins it: no spin, and no thread of the caller's, is
 *  needed, and a request is answered without waking another thread (the shorter round trip; Cyclone
 *  DDS's ddsperf answers the same way). For the handler this means:
 *  - It must not block, nor take long: while it runs, the middleware's thread that called it
 *    delivers nothing else (on Cyclone DDS, none of the participant's acknowledgements and
 *    discovery either), and a handler waiting on another call of this library, or on a thread
 *    that is waiting for one, may never return.
 *  - It runs concurrently with nothing else of this server: one call at a time, whichever of the
 *    middleware's threads makes it, and never while the server writes a kept reply or counts.
 *    It may run concurrently with the caller's own threads, so what it shares with them needs
 *    their locking.
 *  - Requests that arrived while init set the server up are answered before init returns, on
 *    init's thread. On Cyclone DDS, a request from a client of the same process is delivered
 *    within that client's write, so its handler runs on the calling thread of client_call.
 *  Everything server_spin promises holds alike: callers take turns (each round answers one
 *  waiting request of every caller; 16 of one caller and 256 of all may wait, those beyond are
 *  refused and counted), the request reader keeps up to 256 requests, and a reply whose caller's
 *  reply reader is not matched yet is kept for up to 5 s, written by a thread of the server's as
 *  soon as the reader is there, and not written at all if it never comes (counted in
 *  replies_without_reader). A reply that cannot be written, or a request that finds no memory,
 *  is lost to its caller alone, whose call ends at its timeout. server_spin on such a server is
 *  INVALID_ARGUMENT; server_get_statistics may be called from any thread, the handler included;
 *  server_fini (never from the handler, which it would wait for) waits for
 *  a handler in progress and calls none after it returns, so the handler's context must last
 *  until then. Results as server_init's. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__server_init_listener(brenquil_interfaces__dds__server_t * server,
  const brenquil_interfaces__dds__options_t * options, brenquil_interfaces__dds__handler_t handler,
  void * context);

/** Waits up to `timeout_ns` (0: not at all; negative: without limit, until a request comes) for
 *  requests, then answers the requests that have arrived, on the calling thread. `answered` (may
 *  be NULL) receives the number of replies sent, after a failure too. OK also when nothing
 *  arrived; INVALID_ARGUMENT (uninitialised server, one server_init_listener made, or one
 *  another thread is spinning: one server is spun by one thread at a time), BAD_ALLOC, ERROR (a
 *  reply could not be written).
 *
 *  No caller can hold up the others:
 *  - Callers take turns: each round answers one waiting request of every caller that has one.
 *    At most 16 requests of one caller wait, and 256 of all callers; requests beyond that are
 *    refused without a reply (counted in refused_backlog). One spin answers at most 256
 *    requests; the rest wait for the next.
 *  - The request reader keeps every request it acknowledges, up to 256 between spins; beyond
 *    that reliable delivery holds the callers' writers back rather than dropping requests (on
 *    Cyclone DDS by holding up the participant's receiving until the server spins again: spin
 *    often).
 *  - A reply is written once its caller's reply reader is matched. Until then, for at most 5 s,
 *    it is kept and the server goes on serving: the spin does not end, within its timeout, while
 *    a reply it kept waits, and what its timeout cuts short goes out on a later spin (spin again
 *    within the 5 s, or it waits for the next spin). A reply whose reader did not come is not
 *    written (counted in replies_without_reader), nor are the later replies of its caller (the
 *    256 most recent such callers are remembered) until its reader is there. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__server_spin(brenquil_interfaces__dds__server_t * server,
  int64_t timeout_ns, size_t * answered);

/** Copies the server's counters into `statistics`: OK, or INVALID_ARGUMENT. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__server_get_statistics(const brenquil_interfaces__dds__server_t * server,
  brenquil_interfaces__dds__server_statistics_t * statistics);

/** Leaves the DDS system and releases everything; the handle is zero-initialised again. A zero
 *  handle is accepted and left as it is. OK, or INVALID_ARGUMENT (null handle). */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__server_fini(brenquil_interfaces__dds__server_t * server);

/* ---------------------------------------------------------------------------------------------- */
/* Client */

typedef struct brenquil_interfaces__dds__client_impl_t brenquil_interfaces__dds__client_impl_t;

/** A SlaveControl client; zero-initialise it before init. Once initialised it may be used from
 *  several threads at once: each call gets its own reply. */
typedef struct brenquil_interfaces__dds__client_t
{
  brenquil_interfaces__dds__client_impl_t * impl;
} brenquil_interfaces__dds__client_t;

BRENQUIL_INTERFACES_DDS_PUBLIC
brenquil_interfaces__dds__client_t brenquil_interfaces__dds__get_zero_initialized_client(void);

/** Creates the client's participant, request writer and reply reader. `options` may be NULL.
 *  OK; INVALID_ARGUMENT (null client, bad domain id or name), ALREADY_INIT,
 *  UNSUPPORTED_MIDDLEWARE, SECURITY (enforced and the enclave unusable), BAD_ALLOC, ERROR (the
 *  middleware refused). After a failure the handle is as it was. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__client_init(brenquil_interfaces__dds__client_t * client,
  const brenquil_interfaces__dds__options_t * options);

/** Waits up to `timeout_ns` until a server is matched on both the request and the reply topic
 *  (0: looks once, without waiting; negative: without limit). OK, TIMEOUT, INVALID_ARGUMENT
 *  (uninitialised client), BAD_ALLOC. Sends nothing. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__client_wait_for_server(brenquil_interfaces__dds__client_t * client,
  int64_t timeout_ns);

/** Sends `request` and waits up to `timeout_ns` for its reply (negative: without limit), which
 *  replaces the contents of `response` (an initialised record). A timeout of 0 cannot wait for
 *  the reply and is refused: INVALID_ARGUMENT, nothing sent. Whether the server may have acted
 *  on the request, by result:
 *    OK            it did, and replied.
 *    INVALID_ARGUMENT, NO_SERVER (no server matched when the call started)
 *                  nothing was sent.
 *    TIMEOUT, SERVER_GONE, BAD_REPLY
 *                  the request was sent: the server may have acted on it.
 *    BAD_ALLOC, ERROR
 *                  either: the request may have been sent.
 *  After a failure `response` is unchanged or empty, and always safe to finalise. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__client_call(brenquil_interfaces__dds__client_t * client,
  const brenquil_interfaces__srv__SlaveControl_Request * request,
  brenquil_interfaces__srv__SlaveControl_Response * response, int64_t timeout_ns);

/** Leaves the DDS system and releases everything; no call may still be running. A zero handle is
 *  accepted and left as it is. OK, or INVALID_ARGUMENT (null handle). */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__client_fini(brenquil_interfaces__dds__client_t * client);

#ifdef __cplusplus
}
#endif

#endif /* BRENQUIL_INTERFACES__DDS__SERVICE_H_ */
