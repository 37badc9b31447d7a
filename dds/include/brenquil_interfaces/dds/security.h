/* The ROS 2 security keystore of SlaveControl servers and clients: one certificate authority,
 * the governance, and one enclave per participant, laid out as ROS 2's own security tools lay
 * them out, so that keystores made by either work with the other.
 *
 *   <keystore>/public/ca.cert.pem          identity_ca.cert.pem, permissions_ca.cert.pem link to it
 *   <keystore>/private/ca.key.pem          identity_ca.key.pem, permissions_ca.key.pem link to it
 *   <keystore>/enclaves/governance.{xml,p7s}
 *   <keystore>/enclaves/<enclave>/         cert.pem, key.pem, permissions.{xml,p7s}, and links to
 *                                          the two CA certificates and governance.p7s
 *
 * Enclave names are as ROS 2 takes them: "/" or absolute '/'-separated tokens of letters, digits
 * and '_'. Every function returns a brenquil_interfaces__dds__ret_t and, after a failure, leaves
 * one line in brenquil_interfaces__dds__get_error_string(): INVALID_ARGUMENT for a null or
 * malformed argument or something that exists already, SECURITY for a missing or unusable CA or
 * an enclave that fails its check, ERROR for a file that cannot be written, BAD_ALLOC when
 * memory runs out. No function lets a C++ exception out. */
#ifndef BRENQUIL_INTERFACES__DDS__SECURITY_H_
#define BRENQUIL_INTERFACES__DDS__SECURITY_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "brenquil_interfaces/dds/service.h"
#include "brenquil_interfaces/dds/visibility.h"

#ifdef __cplusplus
extern "C"
{
#endif

/** What an enclave's permissions allow it, on the topics of its services. */
typedef enum brenquil_interfaces__dds__security_role_t {
  /** For a check only: the grant must cover the server's or the client's topics. */
  BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED = 0,
  /** Subscribes to rq/<service>Request, publishes rr/<service>Reply. */
  BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER = 1,
  /** Publishes rq/<service>Request, subscribes to rr/<service>Reply. */
  BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT = 2,
  /** Publishes and subscribes on every topic in every partition: unrestricted, for tools and
   *  benchmarks only. */
  BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL = 3,
} brenquil_interfaces__dds__security_role_t;

/** Creates a keystore in `keystore`, which must not exist or be an empty directory (its parents
 *  are created): a self-signed ECDSA prime256v1 CA for ten years and ROS 2's default governance,
 *  signed, for `domain_id` (BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT reads ROS_DOMAIN_ID),
 *  0 to 230: DDS-Security's documents name no higher domain.
 *  Nothing is left behind on failure. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__security_create_keystore(const char * keystore, int32_t domain_id);

/** What an enclave is for. */
typedef struct brenquil_interfaces__dds__enclave_options_t
{
  /** Server, client or all; UNSPECIFIED is accepted by the check only. */
  brenquil_interfaces__dds__security_role_t role;
  /** Service names as ROS 2 names them ("/slave_control"); `service_count` 0 means only
   *  "/slave_control". Ignored for ROLE_ALL. */
  const char * const * services;
  size_t service_count;
  /** The domain of the grant, 0 to 230; BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT reads
   *  ROS_DOMAIN_ID. */
  int32_t domain_id;
  /** Validity of the grant, seconds since 1970 UTC; both 0 means from now (less 14 hours, the
   *  widest offset of any zone: Fast DDS reads grant times as local time) for ten years. Only
   *  create_enclave and create_permission read them. */
  int64_t not_before;
  int64_t not_after;
  /** Also what a ROS 2 node publishes and subscribes by default: ros_discovery_info,
   *  rt/rosout, rt/parameter_events and its parameter services, so that a ROS 2 node may run
   *  with the enclave. false in the defaults. Only create_enclave and create_permission read it. */
  bool ros_node;
} brenquil_interfaces__dds__enclave_options_t;

/** A server enclave for "/slave_control", its domain from ROS_DOMAIN_ID, valid from now on. */
BRENQUIL_INTERFACES_DDS_PUBLIC
brenquil_interfaces__dds__enclave_options_t
brenquil_interfaces__dds__security_get_default_enclave_options(void);

/** Creates the enclave `enclave` in `keystore`: its own prime256v1 key (PKCS#8, mode 0600) and a
 *  certificate "CN=<enclave>" from the identity CA, links to the CA certificates and the
 *  governance, and permissions for `options` (NULL: the defaults) signed by the permissions CA.
 *  Refuses an existing enclave; a failure leaves no enclave directory behind. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__security_create_enclave(const char * keystore, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t * options);

/** Rewrites the grant of the existing enclave `enclave` of `keystore` for `options` and signs
 *  it again, as a policy change needs: its key and certificate are kept, and permissions.p7s is
 *  replaced in one rename, so that a participant starting meanwhile reads the old grant or the
 *  new one, never a mixture. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__security_create_permission(const char * keystore, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t * options);

/** Receives one check of an enclave: its name ("files", "certificate", "key mode",
 *  "governance signature", "governance document", "governance domain", "permissions signature",
 *  "permissions document", "grant subject", "grant validity", "grant topics"), whether it held,
 *  and a line saying what was found. Both strings live during the call only. */
typedef void (*brenquil_interfaces__dds__security_check_callback_t)(const char * check, bool passed,
  const char * detail, void * context);

/** Checks what the middlewares would otherwise reject with obscure log lines: the six files are
 *  there; the certificate chains to the identity CA, is within its validity and matches the
 *  key; the key is its owner's only (no group or other bits); both signatures verify against
 *  the permissions CA, the governance.xml and permissions.xml beside them (if any) are the
 *  signed texts, and the governance covers the domain; a grant's subject is the
 *  certificate's, it is within its validity and it allows the role's topics of `options`
 *  (NULL: a server or client of "/slave_control" in ROS_DOMAIN_ID's domain). Each check goes to
 *  `callback` (may be NULL) in the order above. OK when all hold; otherwise SECURITY with the
 *  first failure in the error line. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__security_check_enclave(const char * keystore, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t * options,
  brenquil_interfaces__dds__security_check_callback_t callback, void * context);

/** Receives one enclave name; it lives during the call only. */
typedef void (
  *brenquil_interfaces__dds__security_enclave_callback_t)(const char * enclave, void * context);

/** Calls `callback` with every enclave of `keystore` (a directory of enclaves/ holding a
 *  cert.pem or permissions.p7s), in byte order of the names. */
BRENQUIL_INTERFACES_DDS_WARN_UNUSED BRENQUIL_INTERFACES_DDS_PUBLIC brenquil_interfaces__dds__ret_t
brenquil_interfaces__dds__security_list_enclaves(const char * keystore,
  brenquil_interfaces__dds__security_enclave_callback_t callback, void * context);

#ifdef __cplusplus
}
#endif

#endif /* BRENQUIL_INTERFACES__DDS__SECURITY_H_ */
