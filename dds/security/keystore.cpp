// Creating keystores and enclaves. Everything is written into a fresh hidden sibling of its
// final directory and moved into place last, so that a failure leaves nothing half made.
#include "brenquil_interfaces/dds/security.h"

#include <openssl/err.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "security/crypto.hpp"
#include "security/documents.hpp"
#include "security/files.hpp"
#include "security/settings.hpp"
#include "service/error.hpp"

namespace brenquil::dds
{

namespace
{

constexpr mode_t private_mode = 0600;
constexpr mode_t public_mode = 0644;
constexpr mode_t private_directory_mode = 0700;
constexpr mode_t directory_mode = 0755;

std::string parent_of(const std::string & path)
{
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string & path)
{
  return path.substr(path.rfind('/') + 1);
}

// mkdir -p; the directories made stay, as ROS 2's tools leave them.
Error make_parents(const std::string & directory)
{
  if (directory == "/" || files::is_directory(directory)) {
    return Error::none();
  }
  if (Error error = make_parents(parent_of(directory))) {
    return error;
  }
  if (files::is_directory(directory)) {
    return Error::none();
  }
  return files::make_directory(directory, directory_mode);
}

// Removes a temporary directory unless it was moved into place.
class Staging
{
public:
  ~Staging()
  {
    if (!path.empty()) {
      files::remove_tree(path);
    }
  }
  std::string path;
};

Error write_keystore(const std::string & root, uint32_t domain)
{
  for (const char * directory : {"/public", "/enclaves"}) {
    if (Error error = files::make_directory(root + directory, directory_mode)) {
      return error;
    }
  }
  if (Error error = files::make_directory(root + "/private", private_directory_mode)) {
    return error;
  }

  crypto::Key key;
  if (Error error = crypto::generate_key(key)) {
    return error;
  }
  crypto::CertificateRequest request;
  request.common_name = "brenquil_interfaces keystore CA";
  request.subject_key = key.get();
  request.certificate_authority = true;
  request.not_before = std::time(nullptr);
  request.not_after = request.not_before + keystore::ten_years;
  crypto::Certificate certificate;
  if (Error error = crypto::make_certificate(request, nullptr, key.get(), certificate)) {
    return error;
  }

  std::string key_text;
  std::string certificate_text;
  if (Error error = crypto::key_pem(key.get(), key_text)) {
    return error;
  }
  if (Error error = crypto::certificate_pem(certificate.get(), certificate_text)) {
    return error;
  }
  if (Error error = files::write_new_file(root + "/private/ca.key.pem", key_text, private_mode)) {
    return error;
  }
  if (Error error = files::write_new_file(
      root + "/public/ca.cert.pem", certificate_text, public_mode))
  {
    return error;
  }
  // One CA serves both roles; the two names let either be replaced by a CA of its own.
  for (const char * role : {"identity_ca", "permissions_ca"}) {
    if (Error error = files::make_link("ca.key.pem", root + "/private/" + role + ".key.pem")) {
      return error;
    }
    if (Error error = files::make_link("ca.cert.pem", root + "/public/" + role + ".cert.pem")) {
      return error;
    }
  }

  const std::string governance = keystore::governance_xml(domain);
  std::string signed_governance;
  if (Error error = crypto::smime_sign(governance, certificate.get(), key.get(),
      signed_governance))
  {
    return error;
  }
  if (Error error = files::write_new_file(
      root + "/enclaves/governance.xml", governance, public_mode))
  {
    return error;
  }
  return files::write_new_file(root + "/enclaves/governance.p7s", signed_governance, public_mode);
}

// The CA material an enclave is made with.
struct Authorities
{
  crypto::Certificate identity;
  crypto::Key identity_key;
  crypto::Certificate permissions;
  crypto::Key permissions_key;
};

Error load_authorities(const std::string & root, Authorities & authorities)
{
  for (const char * file : {keystore::identity_ca_key, keystore::permissions_ca_key}) {
    if (!files::is_readable_file(root + "/" + file)) {
      return Error::make(Code::security,
        "missing CA key " + root + "/" + file + ": enclaves are made with the keystore's CA");
    }
  }
  for (const char * file : {keystore::identity_ca_certificate, keystore::permissions_ca_certificate,
      keystore::governance})
  {
    if (!files::is_readable_file(root + "/" + file)) {
      return Error::make(Code::security,
        "no keystore at " + root + ": " + file + " is missing");
    }
  }
  Error error = crypto::read_certificate(root + "/" + keystore::identity_ca_certificate,
    "identity CA certificate", authorities.identity);
  if (!error) {
    error = crypto::read_key(root + "/" + keystore::identity_ca_key, "identity CA key",
      authorities.identity_key);
  }
  if (!error) {
    error = crypto::read_certificate(root + "/" + keystore::permissions_ca_certificate,
      "permissions CA certificate", authorities.permissions);
  }
  if (!error) {
    error = crypto::read_key(root + "/" + keystore::permissions_ca_key, "permissions CA key",
      authorities.permissions_key);
  }
  if (error) {
    return error;
  }
  if (X509_check_private_key(authorities.identity.get(), authorities.identity_key.get()) != 1 ||
    X509_check_private_key(authorities.permissions.get(), authorities.permissions_key.get()) != 1)
  {
    ERR_clear_error();
    return Error::make(Code::security,
      "the CA keys of " + root + " do not belong to its CA certificates");
  }
  return Error::none();
}

// "../" once per level from an enclave directory `depth` tokens below enclaves/.
std::string up(size_t levels)
{
  std::string path;
  for (size_t i = 0; i < levels; ++i) {
    path += "../";
  }
  return path;
}

Error write_enclave(
  const std::string & directory, size_t depth, const keystore::Grant & grant,
  const Authorities & authorities)
{
  crypto::Key key;
  if (Error error = crypto::generate_key(key)) {
    return error;
  }
  crypto::CertificateRequest request;
  request.common_name = grant.enclave;
  request.subject_key = key.get();
  request.not_before = std::time(nullptr);
  request.not_after = request.not_before + keystore::ten_years;
  crypto::Certificate certificate;
  if (Error error = crypto::make_certificate(request, authorities.identity.get(),
      authorities.identity_key.get(), certificate))
  {
    return error;
  }
  std::string key_text;
  std::string certificate_text;
  if (Error error = crypto::key_pem(key.get(), key_text)) {
    return error;
  }
  if (Error error = crypto::certificate_pem(certificate.get(), certificate_text)) {
    return error;
  }
  if (Error error = files::write_new_file(directory + "/key.pem", key_text, private_mode)) {
    return error;
  }
  if (Error error = files::write_new_file(directory + "/cert.pem", certificate_text, public_mode)) {
    return error;
  }

  const std::string to_root = up(depth + 1);
  if (Error error = files::make_link(to_root + keystore::identity_ca_certificate,
      directory + "/identity_ca.cert.pem"))
  {
    return error;
  }
  if (Error error = files::make_link(to_root + keystore::permissions_ca_certificate,
      directory + "/permissions_ca.cert.pem"))
  {
    return error;
  }
  // The root enclave "/" is enclaves/ itself, where governance.p7s is already.
  if (depth > 0) {
    if (Error error = files::make_link(up(depth) + "governance.p7s",
        directory + "/governance.p7s"))
    {
      return error;
    }
  }

  const std::string permissions = keystore::permissions_xml(grant);
  std::string signed_permissions;
  if (Error error = crypto::smime_sign(permissions, authorities.permissions.get(),
      authorities.permissions_key.get(), signed_permissions))
  {
    return error;
  }
  if (Error error = files::write_new_file(directory + "/permissions.xml", permissions,
      public_mode))
  {
    return error;
  }
  return files::write_new_file(directory + "/permissions.p7s", signed_permissions, public_mode);
}

size_t depth_of(const std::string & enclave)
{
  size_t depth = 0;
  for (char c : enclave) {
    depth += c == '/' ? 1 : 0;
  }
  return enclave == "/" ? 0 : depth;
}

brenquil_interfaces__dds__ret_t create_enclave(
  const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options)
{
  if (keystore_path == nullptr || *keystore_path == '\0' || enclave == nullptr) {
    return fail(Code::invalid_argument, "create_enclave: the keystore and enclave are required");
  }
  if (std::string problem = enclave_name_problem(enclave); !problem.empty()) {
    return fail(Code::invalid_argument, problem);
  }
  keystore::Grant grant;
  grant.enclave = enclave;
  grant.role = options.role;
  if (grant.role != BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER &&
    grant.role != BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT &&
    grant.role != BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL)
  {
    return fail(Code::invalid_argument, "create_enclave: the role must be server, client or all");
  }
  if (options.service_count > 0 && options.services == nullptr) {
    return fail(Code::invalid_argument, "create_enclave: service_count without services");
  }
  for (size_t i = 0; i < options.service_count; ++i) {
    if (options.services[i] == nullptr) {
      return fail(Code::invalid_argument, "create_enclave: a service name is null");
    }
    if (std::string problem = keystore::service_name_problem(options.services[i]);
      !problem.empty())
    {
      return fail(Code::invalid_argument, problem);
    }
    grant.services.emplace_back(options.services[i]);
  }
  if (Error error = keystore::resolve_domain(options.domain_id, grant.domain)) {
    return report(error);
  }
  if (options.not_before == 0 && options.not_after == 0) {
    grant.not_before = std::time(nullptr) - keystore::widest_zone_offset;
    grant.not_after = std::time(nullptr) + keystore::ten_years;
  } else if (options.not_after <= options.not_before) {
    return fail(Code::invalid_argument, "create_enclave: not_after must be after not_before");
  } else {
    grant.not_before = static_cast<std::time_t>(options.not_before);
    grant.not_after = static_cast<std::time_t>(options.not_after);
  }

  const std::string root = absolute_path(keystore_path);
  Authorities authorities;
  if (Error error = load_authorities(root, authorities)) {
    return report(error);
  }

  const std::string directory = enclave_directory(root, enclave);
  for (const char * file : enclave_file_names) {
    if (files::exists(directory + "/" + file) &&
      !(grant.enclave == "/" && std::string_view(file) == "governance.p7s"))
    {
      return fail(Code::invalid_argument,
        "enclave " + grant.enclave + " exists already in " + root);
    }
  }
  // The directory may be there already: enclaves/ itself for "/", or the parent of enclaves
  // made before this one.
  const bool directory_exists = files::is_directory(directory);
  const std::string parent = directory_exists ? directory : parent_of(directory);
  if (Error error = make_parents(parent)) {
    return report(error);
  }
  Staging staging;
  if (Error error = files::make_temporary_directory(parent,
      grant.enclave == "/" ? "root_enclave" : base_of(directory), directory_mode, staging.path))
  {
    return report(error);
  }
  const size_t depth = depth_of(grant.enclave);
  if (Error error = write_enclave(staging.path, depth, grant, authorities)) {
    return report(error);
  }

  if (!directory_exists) {
    if (Error error = files::rename_no_replace(staging.path, directory)) {
      return report(error);
    }
    staging.path.clear();
    return BRENQUIL_INTERFACES_DDS_RET_OK;
  }
  // An existing directory cannot be replaced as a whole: the files are moved in one by one, and
  // taken out again when one of them cannot be. The links stay right: the staging directory is
  // one level deeper, but a link is read from where it lies once moved.
  std::vector<std::string> names(std::begin(enclave_file_names), std::end(enclave_file_names));
  names.emplace_back("permissions.xml");
  std::vector<std::string> moved;
  for (const auto & name : names) {
    if (depth == 0 && name == "governance.p7s") {
      continue;
    }
    if (Error error = files::rename_no_replace(staging.path + "/" + name, directory + "/" + name)) {
      for (const auto & done : moved) {
        ::unlink(done.c_str());
      }
      return report(error);
    }
    moved.push_back(directory + "/" + name);
  }
  return BRENQUIL_INTERFACES_DDS_RET_OK;
}

}  // namespace

}  // namespace brenquil::dds

using namespace brenquil::dds;

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__security_create_keystore(
  const char * keystore_path, int32_t domain_id)
{
  if (keystore_path == nullptr || *keystore_path == '\0') {
    return fail(Code::invalid_argument, "create_keystore: the keystore directory is required");
  }
  uint32_t domain = 0;
  if (Error error = keystore::resolve_domain(domain_id, domain)) {
    return report(error);
  }
  const std::string root = absolute_path(keystore_path);
  if (root == "/") {
    return fail(Code::invalid_argument, "create_keystore: \"/\" cannot be a keystore");
  }
  const bool empty_directory = files::is_empty_directory(root);
  if (files::exists(root) && !empty_directory) {
    return fail(Code::invalid_argument,
      "keystore " + root + " exists already (only a new or empty directory is made one)");
  }
  const std::string parent = parent_of(root);
  if (Error error = make_parents(parent)) {
    return report(error);
  }
  Staging staging;
  if (Error error = files::make_temporary_directory(parent, base_of(root), directory_mode,
      staging.path))
  {
    return report(error);
  }
  if (Error error = write_keystore(staging.path, domain)) {
    return report(error);
  }
  if (empty_directory && ::rmdir(root.c_str()) != 0) {
    return fail(Code::invalid_argument, "keystore " + root + " is no longer an empty directory");
  }
  if (Error error = files::rename_no_replace(staging.path, root)) {
    return report(error);
  }
  staging.path.clear();
  return BRENQUIL_INTERFACES_DDS_RET_OK;
}

extern "C" brenquil_interfaces__dds__enclave_options_t
brenquil_interfaces__dds__security_get_default_enclave_options(void)
{
  brenquil_interfaces__dds__enclave_options_t options{};
  options.role = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER;
  options.domain_id = BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT;
  return options;
}

extern "C" brenquil_interfaces__dds__ret_t brenquil_interfaces__dds__security_create_enclave(
  const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t * options)
{
  const brenquil_interfaces__dds__enclave_options_t defaults =
    brenquil_interfaces__dds__security_get_default_enclave_options();
  return create_enclave(keystore_path, enclave, options ? *options : defaults);
}
