// A keystore in ROS 2's layout made by other tools (the openssl command): separate identity and
// permissions CAs with SEC1 keys, a two-attribute subject, documents formatted otherwise and
// signed by `openssl smime`; its one enclave is the server "/foreign/server".
#pragma once

#include <string>

#include "security_fixture.hpp"

namespace brenquil::dds::test
{

inline const char * const kGovernance =
  "<?xml version='1.0' encoding='utf-8'?>\n"
  "<!-- made by hand -->\n"
  "<dds><domain_access_rules><domain_rule>"
  "<domains><id_range><min>0</min><max>100</max></id_range></domains>"
  "<allow_unauthenticated_participants>false</allow_unauthenticated_participants>"
  "<enable_join_access_control>true</enable_join_access_control>"
  "<discovery_protection_kind>ENCRYPT</discovery_protection_kind>"
  "<liveliness_protection_kind>ENCRYPT</liveliness_protection_kind>"
  "<rtps_protection_kind>SIGN</rtps_protection_kind>"
  "<topic_access_rules><topic_rule><topic_expression>*</topic_expression>"
  "<enable_discovery_protection>true</enable_discovery_protection>"
  "<enable_liveliness_protection>true</enable_liveliness_protection>"
  "<enable_read_access_control>true</enable_read_access_control>"
  "<enable_write_access_control>true</enable_write_access_control>"
  "<metadata_protection_kind>ENCRYPT</metadata_protection_kind>"
  "<data_protection_kind>ENCRYPT</data_protection_kind>"
  "</topic_rule></topic_access_rules></domain_rule></domain_access_rules></dds>\n";

// Wildcards, a deny rule before the allow rule, a range of domains, a zone on the times. The
// subject in RFC 2253's order (the certificate's last attribute first) and without spaces: the
// one form both middlewares match.
inline const char * const kPermissions =
  "<?xml version=\"1.0\"?>\n"
  "<dds xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
  " <permissions>\n"
  "  <grant name=\"someone_else\"><subject_name>CN=/someone/else</subject_name>\n"
  "   <validity><not_before>2000-01-01T00:00:00</not_before>"
  "<not_after>2100-01-01T00:00:00</not_after></validity>\n"
  "   <default>ALLOW</default></grant>\n"
  "  <grant name=\"foreign_server\">\n"
  "   <subject_name>CN=/foreign/server,O=Foreign Robotics</subject_name>\n"
  "   <validity><not_before>2020-01-01T00:00:00Z</not_before>\n"
  "     <not_after>2099-12-31T23:59:59.5+01:00</not_after></validity>\n"
  "   <deny_rule><domains><id>7</id></domains>\n"
  "     <publish><topics><topic>rr/secret*</topic></topics></publish></deny_rule>\n"
  "   <allow_rule><domains><id_range><min>5</min><max>99</max></id_range></domains>\n"
  "     <subscribe><topics><topic>rq/*</topic></topics></subscribe>\n"
  "     <publish><topics><topic>rr/*</topic></topics></publish></allow_rule>\n"
  "   <default>DENY</default>\n"
  "  </grant>\n"
  " </permissions>\n"
  "</dds>\n";

// Makes the keystore `directory`/foreign; the documents are left in `directory`.
inline CommandResult make_foreign_keystore(const std::string & directory)
{
  write_text(directory + "/governance.xml", kGovernance);
  write_text(directory + "/permissions.xml", kPermissions);
  const std::string script = "set -e; cd " + shell_quoted(directory) +
    "\n"
    "mkdir -p foreign/public foreign/private foreign/enclaves/foreign/server\n"
    "chmod 700 foreign/private\n"
    "for ca in identity_ca permissions_ca; do\n"
    "  openssl ecparam -name prime256v1 -genkey -noout -out foreign/private/$ca.key.pem\n"
    "  openssl req -x509 -new -key foreign/private/$ca.key.pem -sha256 -days 3650"
    " -subj \"/O=Foreign Robotics/CN=$ca\""
    " -addext basicConstraints=critical,CA:TRUE,pathlen:1 -out foreign/public/$ca.cert.pem\n"
    "done\n"
    "openssl smime -sign -text -md sha256 -in governance.xml"
    " -signer foreign/public/permissions_ca.cert.pem"
    " -inkey foreign/private/permissions_ca.key.pem -out foreign/enclaves/governance.p7s\n"
    "cd foreign/enclaves/foreign/server\n"
    "openssl ecparam -name prime256v1 -genkey -noout -out key.pem\n"
    "openssl req -new -key key.pem -subj '/O=Foreign Robotics/CN=\\/foreign\\/server'"
    " -out request.csr\n"
    "openssl x509 -req -in request.csr -CA ../../../public/identity_ca.cert.pem"
    " -CAkey ../../../private/identity_ca.key.pem -set_serial 4660 -sha256 -days 365"
    " -out cert.pem\n"
    "rm request.csr\n"
    "ln -s ../../../public/identity_ca.cert.pem identity_ca.cert.pem\n"
    "ln -s ../../../public/permissions_ca.cert.pem permissions_ca.cert.pem\n"
    "cp ../../governance.p7s governance.p7s\n"
    "openssl smime -sign -text -md sha256 -in ../../../../permissions.xml"
    " -signer ../../../public/permissions_ca.cert.pem"
    " -inkey ../../../private/permissions_ca.key.pem -out permissions.p7s\n";
  return run("sh -c " + shell_quoted(script));
}

}  // namespace brenquil::dds::test
