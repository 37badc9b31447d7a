// Creating keystores and enclaves. Everything is written into a fresh hidden sibling of its
// final directory and moved into place last, so that a failure leaves nothing half made.
#include "security/keystore.hpp"

#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "security/crypto.hpp"
#include "security/documents.hpp"
#include "security/files.hpp"
#include "security/settings.hpp"

namespace brenquil::dds
{

namespace
{

constexpr mode_t private_mode = 0600;
constexpr mode_t public_mode = 0644;
constexpr mode_t private_directory_mode = 0700;
constexpr mode_t directory_mode = 0755;

// The common name of an X.509 certificate holds 64 characters at most (RFC 5280's ub-common-name),
// and an enclave's certificate is "CN=<enclave>".
constexpr size_t kMaxEnclaveName = 64;

std::string parent_of(const std::string & path)
{
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string & path)
{
  return path.substr(path.rfind('/') + 1);
}

// mkdir -p of an absolute `directory`, outside any keystore (links followed: where the keystore
// goes is the caller's choice); the directories made stay, as ROS 2's tools leave them.
Error open_parents(const std::string & directory, files::Directory & opened)
{
  // Outside the keystore links are the caller's, so each level is made following them.
  std::string path;
  size_t at = 1;
  while (at <= directory.size()) {
    size_t end = directory.find('/', at);
    end = end == std::string::npos ? directory.size() : end;
    path += '/';
    path.append(directory, at, end - at);
    at = end + 1;
    if (files::is_directory(path)) {
      continue;
    }
    if (::mkdir(path.c_str(), directory_mode) != 0 && errno != EEXIST) {
      return Error::make(Code::error,
        "cannot create directory " + path + ": " + std::strerror(errno));
    }
  }
  return files::Directory::open(directory, opened);
}

// Removes a temporary directory unless it was moved into place.
class Staging
{
public:
  explicit Staging(const files::Directory & parent)
  : parent_(parent)
  {
  }
  ~Staging()
  {
    // Runs while an exception unwinds too, out of memory among them: removing allocates, and a
    // destructor may not throw. Then the hidden staging entry stays, as after a crash.
    try {
      if (!name.empty()) {
        files::remove_tree(parent_, name);
      }
    } catch (...) {
    }
  }
  std::string name;

private:
  const files::Directory & parent_;
};

// Where write_identity puts a file.
struct Place
{
  const files::Directory & directory;
  const char * name;
};

// The subject write_identity certifies.
struct Subject
{
  std::string common_name;
  bool certificate_authority = false;
};

// A fresh key and a certificate of it for `subject`, valid from now for ten years, signed by
// `issuer` with `issuer_key` (self-signed when `issuer` is null), written as PEM: the key to
// `key_place`, readable by its owner alone whatever the umask, the certificate to
// `certificate_place`.
Error write_identity(const Subject & subject, X509 * issuer, EVP_PKEY * issuer_key,
  const Place & key_place, const Place & certificate_place, crypto::Key & key,
  crypto::Certificate & certificate)
{
  if (Error error = crypto::generate_key(key); !error.ok()) {
    return error;
  }
  crypto::CertificateRequest request;
  request.common_name = subject.common_name;
  request.subject_key = key.get();
  request.certificate_authority = subject.certificate_authority;
  request.not_before = std::time(nullptr);
  request.not_after = request.not_before + keystore::ten_years;
  if (Error error = crypto::make_certificate(request, issuer,
        issuer == nullptr ? key.get() : issuer_key, certificate);
      !error.ok())
  {
    return error;
  }
  std::string key_text;
  std::string certificate_text;
  if (Error error = crypto::key_pem(key.get(), key_text); !error.ok()) {
    return error;
  }
  if (Error error = crypto::certificate_pem(certificate.get(), certificate_text); !error.ok()) {
    return error;
  }
  if (Error error =
        files::write_new_file(key_place.directory, key_place.name, key_text, private_mode, true);
      !error.ok())
  {
    return error;
  }
  return files::write_new_file(certificate_place.directory, certificate_place.name,
    certificate_text, public_mode, false);
}

Error write_keystore(const files::Directory & root, uint32_t domain)
{
  for (const char * directory : {"public", "enclaves"}) {
    if (Error error = files::make_directory(root, directory, directory_mode, false); !error.ok()) {
      return error;
    }
  }
  if (Error error = files::make_directory(root, "private", private_directory_mode, true);
      !error.ok()) {
    return error;
  }
  files::Directory public_directory;
  files::Directory private_directory;
  files::Directory enclaves;
  if (Error error = root.open_below("public", false, 0, public_directory); !error.ok()) {
    return error;
  }
  if (Error error = root.open_below("private", false, 0, private_directory); !error.ok()) {
    return error;
  }
  if (Error error = root.open_below("enclaves", false, 0, enclaves); !error.ok()) {
    return error;
  }

  crypto::Key key;
  crypto::Certificate certificate;
  if (Error error = write_identity({"brenquil_interfaces keystore CA", true}, nullptr, nullptr,
        {private_directory, "ca.key.pem"}, {public_directory, "ca.cert.pem"}, key, certificate);
      !error.ok())
  {
    return error;
  }
  // One CA serves both roles; the two names let either be replaced by a CA of its own.
  for (const std::string role : {"identity_ca", "permissions_ca"}) {
    if (Error error = files::make_link(private_directory, "ca.key.pem", role + ".key.pem");
        !error.ok()) {
      return error;
    }
    if (Error error = files::make_link(public_directory, "ca.cert.pem", role + ".cert.pem");
        !error.ok())
    {
      return error;
    }
  }

  const std::string governance = keystore::governance_xml(domain);
  std::string signed_governance;
  if (Error error = crypto::smime_sign(governance, certificate.get(), key.get(), signed_governance);
      !error.ok())
  {
    return error;
  }
  if (Error error =
        files::write_new_file(enclaves, "governance.xml", governance, public_mode, false);
      !error.ok())
  {
    return error;
  }
  return files::write_new_file(enclaves, "governance.p7s", signed_governance, public_mode, false);
}

// The CA material an enclave is made with.
struct Authorities
{
  crypto::Certificate identity;
  crypto::Key identity_key;
  crypto::Certificate permissions;
  crypto::Key permissions_key;
  uint32_t domain_checked = 0;
};

Error load_authorities(const std::string & root, Authorities & authorities)
{
  if (!files::is_directory(root + "/enclaves") || !files::exists(root + "/private")) {
    return Error::make(Code::security,
      "no keystore at " + root +
        (files::exists(root) ? " (it has no enclaves and private directories)" :
                               " (there is no such directory)"));
  }
  for (const char * file : {keystore::identity_ca_key, keystore::permissions_ca_key}) {
    if (!files::is_readable_file(root + "/" + file)) {
      return Error::make(Code::security,
        "missing CA key " + root + "/" + file + ": enclaves are made with the keystore's CA");
    }
  }
  for (const char * file :
    {keystore::identity_ca_certificate, keystore::permissions_ca_certificate, keystore::governance})
  {
    if (!files::is_readable_file(root + "/" + file)) {
      return Error::make(Code::security, "no keystore at " + root + ": " + file + " is missing");
    }
  }
  Error error = crypto::read_certificate(root + "/" + keystore::identity_ca_certificate,
    "identity CA certificate", authorities.identity);
  if (error.ok()) {
    error = crypto::read_key(root + "/" + keystore::identity_ca_key, "identity CA key",
      authorities.identity_key);
  }
  if (error.ok()) {
    error = crypto::read_certificate(root + "/" + keystore::permissions_ca_certificate,
      "permissions CA certificate", authorities.permissions);
  }
  if (error.ok()) {
    error = crypto::read_key(root + "/" + keystore::permissions_ca_key, "permissions CA key",
      authorities.permissions_key);
  }
  if (!error.ok()) {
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

// The governance the keystore's participants will be given must cover the grant's domain, or
// every participant of the enclave is refused ("Could not find domain 5 in governance").
Error check_governance_domain(const std::string & root, const Authorities & authorities,
  uint32_t domain)
{
  std::string smime;
  std::string document;
  if (Error error = files::read_file(root + "/" + keystore::governance, smime); !error.ok()) {
    return error;
  }
  if (Error error = crypto::smime_verify(smime, authorities.permissions.get(), document);
      !error.ok()) {
    return Error::make(Code::security, root + "/" + keystore::governance + ": " + error.message);
  }
  if (!keystore::governance_covers(document, domain)) {
    return Error::make(Code::invalid_argument,
      "the governance of " + root + " does not cover domain " + std::to_string(domain) +
        ": a participant of the enclave would be refused (make the keystore for that domain)");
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

Error write_permissions(const files::Directory & directory, const keystore::Grant & grant,
  const Authorities & authorities)
{
  const std::string permissions = keystore::permissions_xml(grant);
  std::string signed_permissions;
  if (Error error = crypto::smime_sign(permissions, authorities.permissions.get(),
        authorities.permissions_key.get(), signed_permissions);
      !error.ok())
  {
    return error;
  }
  if (Error error =
        files::write_new_file(directory, "permissions.xml", permissions, public_mode, false);
      !error.ok())
  {
    return error;
  }
  return files::write_new_file(directory, "permissions.p7s", signed_permissions, public_mode,
    false);
}

Error write_enclave(const files::Directory & directory, size_t depth, const keystore::Grant & grant,
  const Authorities & authorities)
{
  crypto::Key key;
  crypto::Certificate certificate;
  if (Error error = write_identity({grant.enclave, false}, authorities.identity.get(),
        authorities.identity_key.get(), {directory, "key.pem"}, {directory, "cert.pem"}, key,
        certificate);
      !error.ok())
  {
    return error;
  }

  const std::string to_root = up(depth + 1);
  if (Error error = files::make_link(directory, to_root + keystore::identity_ca_certificate,
        "identity_ca.cert.pem");
      !error.ok())
  {
    return error;
  }
  if (Error error = files::make_link(directory, to_root + keystore::permissions_ca_certificate,
        "permissions_ca.cert.pem");
      !error.ok())
  {
    return error;
  }
  // The root enclave "/" is enclaves/ itself, where governance.p7s is already.
  if (depth > 0) {
    if (Error error = files::make_link(directory, up(depth) + "governance.p7s", "governance.p7s");
        !error.ok())
    {
      return error;
    }
  }
  return write_permissions(directory, grant, authorities);
}

size_t depth_of(const std::string & enclave)
{
  size_t depth = 0;
  for (char c : enclave) {
    depth += c == '/' ? 1 : 0;
  }
  return enclave == "/" ? 0 : depth;
}

// The grant `options` ask for, or the reason they are refused.
Error grant_of(const char * what, const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options, keystore::Grant & grant)
{
  if (Error error = keystore::read_enclave_options(what, keystore_path, enclave, options, false,
        grant.services, grant.domain);
      !error.ok())
  {
    return error;
  }
  if (std::strlen(enclave) > kMaxEnclaveName) {
    return Error::make(Code::invalid_argument,
      "enclave name \"" + std::string(enclave) + "\" has " + std::to_string(std::strlen(enclave)) +
        " characters; its certificate's common "
        "name, which is the name, holds at most 64");
  }
  grant.enclave = enclave;
  grant.role = options.role;
  grant.ros_node = options.ros_node;
  if (options.not_before == 0 && options.not_after == 0) {
    grant.not_before = std::time(nullptr) - keystore::widest_zone_offset;
    grant.not_after = std::time(nullptr) + keystore::ten_years;
  } else if (options.not_after <= options.not_before) {
    return Error::make(Code::invalid_argument,
      std::string(what) + ": not_after must be after not_before");
  } else {
    grant.not_before = static_cast<std::time_t>(options.not_before);
    grant.not_after = static_cast<std::time_t>(options.not_after);
  }
  return Error::none();
}

// What making an enclave's files starts from: the grant asked for, the keystore's CA material,
// and its root opened.
struct EnclaveStart
{
  keystore::Grant grant;
  std::string root;
  Authorities authorities;
  files::Directory keystore_root;
};

// The grant of `options`, refused unless the keystore's governance covers its domain.
Error start_enclave(const char * what, const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options, EnclaveStart & start)
{
  if (Error error = grant_of(what, keystore_path, enclave, options, start.grant); !error.ok()) {
    return error;
  }
  start.root = absolute_path(keystore_path);
  if (Error error = load_authorities(start.root, start.authorities); !error.ok()) {
    return error;
  }
  if (Error error = check_governance_domain(start.root, start.authorities, start.grant.domain);
      !error.ok())
  {
    return error;
  }
  return files::Directory::open(start.root, start.keystore_root);
}

Error exists_already(const keystore::Grant & grant, const std::string & root)
{
  return Error::make(Code::invalid_argument,
    "enclave " + grant.enclave + " exists already in " + root);
}

}  // namespace

Error create_enclave(const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options)
{
  EnclaveStart start;
  if (Error error = start_enclave("create_enclave", keystore_path, enclave, options, start);
      !error.ok())
  {
    return error;
  }
  const keystore::Grant & grant = start.grant;
  const std::string & root = start.root;
  files::Directory enclaves;
  if (Error error = start.keystore_root.open_below("enclaves", false, 0, enclaves); !error.ok()) {
    return error;
  }

  // The parent is made (mkdir -p, no links followed); the enclave's own directory may be there
  // already: enclaves/ itself for "/", or the parent of enclaves made before this one.
  const std::string relative = grant.enclave == "/" ? "" : grant.enclave.substr(1);
  const std::string parent_relative =
    relative.find('/') == std::string::npos ? "" : relative.substr(0, relative.rfind('/'));
  const std::string leaf =
    relative.substr(relative.find('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
  files::Directory parent;
  if (Error error = enclaves.open_below(parent_relative, true, directory_mode, parent); !error.ok())
  {
    return error;
  }
  files::Directory existing;
  bool directory_exists = grant.enclave == "/";
  if (!directory_exists) {
    switch (files::kind_of(parent, leaf)) {
      case files::Kind::missing: break;
      case files::Kind::directory: directory_exists = true; break;
      case files::Kind::link:
        return Error::make(Code::invalid_argument,
          parent.below(leaf) +
            " is a symbolic link; paths in a keystore are not followed through links");
      case files::Kind::other:
        return Error::make(Code::invalid_argument, parent.below(leaf) + " is not a directory");
    }
  }
  if (directory_exists) {
    if (Error error = grant.enclave == "/" ? enclaves.open_below("", false, 0, existing) :
                                             parent.open_below(leaf, false, 0, existing);
        !error.ok())
    {
      return error;
    }
    for (const char * file : enclave_file_names) {
      if (files::kind_of(existing, file) != files::Kind::missing &&
        !(grant.enclave == "/" && std::string_view(file) == "governance.p7s"))
      {
        return exists_already(grant, root);
      }
    }
  }
  const files::Directory & staging_parent = directory_exists ? existing : parent;
  Staging staging(staging_parent);
  if (Error error = files::make_temporary_directory(staging_parent,
        grant.enclave == "/" ? "root_enclave" : leaf, private_directory_mode, true, staging.name);
      !error.ok())
  {
    return error;
  }
  files::Directory staged;
  if (Error error = staging_parent.open_below(staging.name, false, 0, staged); !error.ok()) {
    return error;
  }
  const size_t depth = depth_of(grant.enclave);
  if (Error error = write_enclave(staged, depth, grant, start.authorities); !error.ok()) {
    return error;
  }

  if (!directory_exists) {
    if (Error error = files::rename_no_replace(parent, staging.name, parent, leaf); !error.ok()) {
      return error.code == Code::invalid_argument ? exists_already(grant, root) : error;
    }
    staging.name.clear();
    return Error::none();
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
    if (Error error = files::rename_no_replace(staged, name, existing, name); !error.ok()) {
      for (const auto & done : moved) {
        ::unlinkat(existing.fd(), done.c_str(), 0);
      }
      return error.code == Code::invalid_argument ? exists_already(grant, root) : error;
    }
    moved.push_back(name);
  }
  return Error::none();
}

Error create_permission(const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options)
{
  EnclaveStart start;
  if (Error error = start_enclave("create_permission", keystore_path, enclave, options, start);
      !error.ok())
  {
    return error;
  }
  const keystore::Grant & grant = start.grant;
  const std::string & root = start.root;
  files::Directory directory;
  if (Error error = start.keystore_root.open_below(
        "enclaves" + (grant.enclave == "/" ? std::string() : grant.enclave), false, 0, directory);
      !error.ok())
  {
    return error.code == Code::invalid_argument &&
        error.message.find("symbolic") == std::string::npos ?
      Error::make(Code::invalid_argument,
        "enclave " + grant.enclave + " is not in " + root + " (create-enclave makes it)") :
      error;
  }
  if (files::kind_of(directory, "cert.pem") != files::Kind::other) {
    return Error::make(Code::invalid_argument,
      "enclave " + grant.enclave + " in " + root + " has no cert.pem (create-enclave makes it)");
  }
  // Written beside, then renamed over the old ones: the signed copy last, so that the text it
  // signs is in place when it is.
  Staging staging(directory);
  if (Error error = files::make_temporary_directory(directory, "permission", private_directory_mode,
        true, staging.name);
      !error.ok())
  {
    return error;
  }
  files::Directory staged;
  if (Error error = directory.open_below(staging.name, false, 0, staged); !error.ok()) {
    return error;
  }
  if (Error error = write_permissions(staged, grant, start.authorities); !error.ok()) {
    return error;
  }
  for (const char * name : {"permissions.xml", "permissions.p7s"}) {
    if (::renameat(staged.fd(), name, directory.fd(), name) != 0) {
      return Error::make(Code::error,
        "cannot move into place " + directory.below(name) + ": " + std::strerror(errno));
    }
  }
  return Error::none();
}

Error create_keystore(const char * keystore_path, int32_t domain_id)
{
  if (keystore_path == nullptr || *keystore_path == '\0') {
    return Error::make(Code::invalid_argument,
      "create_keystore: the keystore directory is required");
  }
  uint32_t domain = 0;
  if (Error error = keystore::resolve_domain(domain_id, domain); !error.ok()) {
    return error;
  }
  const std::string root = absolute_path(keystore_path);
  if (root == "/") {
    return Error::make(Code::invalid_argument, "create_keystore: \"/\" cannot be a keystore");
  }
  const std::string exists_text =
    "keystore " + root + " exists already (only a new or empty directory is made one)";
  files::Directory given;
  if (files::exists(root)) {
    // An operator's empty directory (or a link to one) is kept as it is, its inode and mode too:
    // the keystore is written inside it and its three directories moved into place.
    if (Error error = files::Directory::open(root, given); !error.ok()) {
      return Error::make(Code::invalid_argument, exists_text);
    }
    if (!files::is_empty(given)) {
      return Error::make(Code::invalid_argument, exists_text);
    }
  }
  files::Directory parent;
  if (!given.is_open()) {
    if (Error error = open_parents(parent_of(root), parent); !error.ok()) {
      return error;
    }
  }
  const files::Directory & staging_parent = given.is_open() ? given : parent;
  Staging staging(staging_parent);
  if (Error error = files::make_temporary_directory(staging_parent, base_of(root), directory_mode,
        false, staging.name);
      !error.ok())
  {
    return error;
  }
  files::Directory staged;
  if (Error error = staging_parent.open_below(staging.name, false, 0, staged); !error.ok()) {
    return error;
  }
  if (Error error = write_keystore(staged, domain); !error.ok()) {
    return error;
  }
  if (!given.is_open()) {
    if (Error error = files::rename_no_replace(parent, staging.name, parent, base_of(root));
        !error.ok())
    {
      return error.code == Code::invalid_argument ?
        Error::make(Code::invalid_argument, exists_text) :
        error;
    }
    staging.name.clear();
    return Error::none();
  }
  std::vector<std::string> moved;
  for (const char * name : {"private", "public", "enclaves"}) {
    if (Error error = files::rename_no_replace(staged, name, given, name); !error.ok()) {
      for (const auto & done : moved) {
        files::remove_tree(given, done);
      }
      return error.code == Code::invalid_argument ?
        Error::make(Code::invalid_argument,
          "keystore " + root +
            " was written to while it was made; nothing of this keystore is left in it") :
        error;
    }
    moved.emplace_back(name);
  }
  return Error::none();
}

}  // namespace brenquil::dds
