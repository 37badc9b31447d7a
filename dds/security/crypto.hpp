// What the keystore needs of libcrypto: keys, certificates and S/MIME signatures, with owning
// handles so that every early return frees what was made.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace brenquil::dds::crypto
{

struct FreeKey
{
  void operator()(EVP_PKEY * key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate
{
  void operator()(X509 * certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeCertificate>;

// libcrypto's queued errors as one line (and the queue emptied), after `what`.
std::string openssl_failure(std::string_view what);

// A fresh ECDSA key on prime256v1, the curve DDS-Security's builtin authentication takes.
Error generate_key(Key & key);

// PEM texts: the key as PKCS#8, the certificate as "CERTIFICATE".
Error key_pem(EVP_PKEY * key, std::string & pem);
Error certificate_pem(X509 * certificate, std::string & pem);

// Reading PEM files; `what` names the file in the error.
Error read_key(const std::string & path, std::string_view what, Key & key);
Error read_certificate(const std::string & path, std::string_view what, Certificate & certificate);

struct CertificateRequest
{
  std::string common_name;
  EVP_PKEY * subject_key = nullptr;
  bool certificate_authority = false;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// Signs a certificate with SHA-256 for `request`; `issuer` null makes it self-signed with
// `issuer_key` = the request's own key.
Error make_certificate(const CertificateRequest & request, X509 * issuer, EVP_PKEY * issuer_key,
  Certificate & certificate);

// `content` signed by `signer` as S/MIME: detached, text mode, SHA-256.
Error smime_sign(std::string_view content, X509 * signer, EVP_PKEY * key, std::string & smime);

// Verifies S/MIME text `smime` against the single trusted `authority`; `content` receives the
// signed text without its MIME text header.
Error smime_verify(std::string_view smime, X509 * authority, std::string & content);

// Whether `certificate` chains to `authority` and is within its validity now; the reason if not.
Error verify_certificate(X509 * certificate, X509 * authority);

}  // namespace brenquil::dds::crypto
