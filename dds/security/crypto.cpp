/*
 * Wraps the OpenSSL calls that make, write, read and check EC keys, X.509 certificates and S/MIME
 * signatures. Results leave through reference parameters, so a caller must look at the returned
 * Error before using them. Where OpenSSL itself fails, its queued errors are drained into the
 * message, which keeps old entries from turning up in a later, unrelated one. Unreadable files and
 * signatures or certificates that do not verify are reported as Code::security, failed OpenSSL
 * operations as Code::error.
 */
#include "security/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "security/files.hpp"

namespace brenquil::dds::crypto
{

namespace
{

struct FreeBio
{
  void operator()(BIO * bio) const { BIO_free(bio); }
};
struct FreePkcs7
{
  void operator()(PKCS7 * pkcs7) const { PKCS7_free(pkcs7); }
};
struct FreeStore
{
  void operator()(X509_STORE * store) const { X509_STORE_free(store); }
};
struct FreeStoreContext
{
  void operator()(X509_STORE_CTX * context) const { X509_STORE_CTX_free(context); }
};
struct FreeBignum
{
  void operator()(BIGNUM * number) const { BN_free(number); }
};
struct FreeExtension
{
  void operator()(X509_EXTENSION * extension) const { X509_EXTENSION_free(extension); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;
using Pkcs7 = std::unique_ptr<PKCS7, FreePkcs7>;
using Store = std::unique_ptr<X509_STORE, FreeStore>;

Error failure(std::string_view what)
{
  return Error::make(Code::error, openssl_failure(what));
}

// The BIO reads straight from `text` without copying it, so the characters must outlive the BIO.
Bio memory_bio(std::string_view text)
{
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO * bio)
{
  char * data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out here, before the caller's
  // handle frees the BIO.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

Error add_extension(X509 * certificate, X509V3_CTX & context, int nid, const char * value)
{
  // X509_add_ext stores a duplicate, so this handle still frees the original. The -1 appends after
  // the extensions already there.
  std::unique_ptr<X509_EXTENSION, FreeExtension> extension(
    X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return failure("adding a certificate extension");
  }
  return Error::none();
}

// An X509_STORE trusting only `authority`.
Store store_of(X509 * authority)
{
  Store store(X509_STORE_new());
  // The store takes its own reference, so the caller still owns `authority`. A null result means
  // failure, with OpenSSL's reason left in the queue for the caller's failure().
  if (store && X509_STORE_add_cert(store.get(), authority) != 1) {
    store.reset();
  }
  return store;
}

}  // namespace

std::string openssl_failure(std::string_view what)
{
  std::string text(what);
  unsigned long code = 0;
  bool first = true;
  // ERR_get_error removes the oldest entry of this thread's queue and returns 0 once it is empty.
  // With `what` "signing" and two entries the result is "signing: first; second"; with none it is
  // just "signing".
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += first ? ": " : "; ";
    text += buffer;
    first = false;
  }
  return text;
}

Error generate_key(Key & key)
{
  key.reset(EVP_EC_gen("prime256v1"));
  return key ? Error::none() : failure("generating a prime256v1 key");
}

Error key_pem(EVP_PKEY * key, std::string & pem)
{
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase write the key unencrypted, the form read_key accepts. `pem` is
  // assigned only on success.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
  {
    return failure("writing a private key");
  }
  pem = bio_text(bio.get());
  return Error::none();
}

Error certificate_pem(X509 * certificate, std::string & pem)
{
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return failure("writing a certificate");
  }
  pem = bio_text(bio.get());
  return Error::none();
}

namespace
{

// Keys are read without a passphrase, as the middlewares read them: OpenSSL's default would ask
// for one on the terminal, from inside a library.
int no_passphrase(char *, int, int, void *)
{
  // A negative length tells OpenSSL that no passphrase was obtained, so reading an encrypted key
  // fails instead of waiting for input.
  return -1;
}

// The PEM text of `path` in a memory BIO, or the reason it cannot be read.
Error pem_of(const std::string & path, std::string_view what, std::string & text, Bio & bio)
{
  if (Error error = files::read_file(path, text); !error.ok()) {
    return Error::make(Code::security, "cannot read " + std::string(what) + ": " + error.message);
  }
  // The BIO points into `text`, which is why the caller supplies the string: it must stay alive
  // and unchanged until the PEM has been parsed.
  bio.reset(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    return Error::make(Code::error, openssl_failure("cannot read " + std::string(what)));
  }
  return Error::none();
}

// A PEM file that holds no readable key or certificate, with what OpenSSL said.
Error unreadable(std::string_view what, const std::string & path)
{
  return Error::make(Code::security,
    openssl_failure(std::string("cannot read ") + std::string(what) + " " + path));
}

}  // namespace

Error read_key(const std::string & path, std::string_view what, Key & key)
{
  std::string text;
  Bio bio;
  if (Error error = pem_of(path, what, text, bio); !error.ok()) {
    return error;
  }
  key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) {
    // Both the PKCS#8 header and the older Proc-Type line contain this word, so an encrypted key
    // gets a message that says what to change. The queue is cleared because that message does not
    // use it, and its entries would otherwise show up in the next openssl_failure.
    if (text.find("ENCRYPTED") != std::string::npos) {
      ERR_clear_error();
      return Error::make(Code::security,
        "cannot read " + std::string(what) + ": " + path +
          " is encrypted; DDS-Security's plugins take a key without a passphrase");
    }
    return unreadable(what, path);
  }
  return Error::none();
}

Error read_certificate(const std::string & path, std::string_view what, Certificate & certificate)
{
  std::string text;
  Bio bio;
  if (Error error = pem_of(path, what, text, bio); !error.ok()) {
    return error;
  }
  certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
  if (!certificate) {
    return unreadable(what, path);
  }
  return Error::none();
}

// Fills the fields first, then the extensions, and signs last, because the signature covers all
// that came before it. `issuer_key` must be the private key belonging to `issuer`. After an error
// `certificate` may hold an unfinished, unsigned certificate.
Error make_certificate(const CertificateRequest & request, X509 * issuer, EVP_PKEY * issuer_key,
  Certificate & certificate)
{
  certificate.reset(X509_new());
  // The encoded version number counts from zero, so 2 means X.509 v3, the version that allows
  // extensions.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) {
    return failure("making a certificate");
  }
  X509 * made = certificate.get();

  // A random positive 159-bit serial, as unique as the CA's tools make them.
  std::unique_ptr<BIGNUM, FreeBignum> serial(BN_new());
  // 159 bits leave the top bit of 20 octets clear, so the DER integer stays positive without an
  // extra octet.
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(made)) == nullptr)
  {
    return failure("choosing a certificate serial number");
  }

  // X509_time_adj_ex wants a pointer to a mutable time, and `request` is const. With zero offsets
  // it stores exactly the time given.
  std::time_t not_before = request.not_before;
  std::time_t not_after = request.not_after;
  X509_NAME * subject = X509_get_subject_name(made);
  // `subject` belongs to the certificate and is edited in place. The conditions run left to right,
  // so when there is no issuer the common name is already set by the time the subject is copied as
  // issuer name.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char *>(request.common_name.c_str()), -1, -1, 0) != 1 ||
    X509_set_issuer_name(made, issuer ? X509_get_subject_name(issuer) : subject) != 1 ||
    X509_time_adj_ex(X509_getm_notBefore(made), 0, 0, &not_before) == nullptr ||
    X509_time_adj_ex(X509_getm_notAfter(made), 0, 0, &not_after) == nullptr ||
    X509_set_pubkey(made, request.subject_key) != 1)
  {
    return failure("filling a certificate");
  }

  X509V3_CTX context;
  // The context tells the extension code whose keys to look at; a self-signed certificate is its
  // own issuer.
  X509V3_set_ctx(&context, issuer ? issuer : made, made, nullptr, nullptr, 0);
  // pathlen:1 lets an authority have at most one intermediate authority beneath it. Other
  // certificates are marked as unable to issue any.
  if (Error error = add_extension(made, context, NID_basic_constraints,
        request.certificate_authority ? "critical,CA:TRUE,pathlen:1" : "CA:FALSE");
      !error.ok())
  {
    return error;
  }
  // "hash" is computed from the subject's public key, so X509_set_pubkey must have run before
  // this.
  if (Error error = add_extension(made, context, NID_subject_key_identifier, "hash"); !error.ok()) {
    return error;
  }
  if (issuer) {
    // Copies the issuer's subject key identifier; "always" makes this fail if the issuer has none.
    if (Error error = add_extension(made, context, NID_authority_key_identifier, "keyid:always");
        !error.ok())
    {
      return error;
    }
  }
  // X509_sign returns the signature's length, so any positive value is success.
  if (X509_sign(made, issuer_key, EVP_sha256()) <= 0) {
    return failure("signing a certificate");
  }
  return Error::none();
}

Error smime_sign(std::string_view content, X509 * signer, EVP_PKEY * key, std::string & smime)
{
  // PKCS7_TEXT puts a text/plain MIME header before the content, and that header is signed too.
  // The same flags must reach signing and writing, or the text written would differ from the text
  // digested.
  constexpr int flags = PKCS7_DETACHED | PKCS7_TEXT;
  // PKCS7_PARTIAL so that the digest is named rather than left to the key type's default.
  Pkcs7 pkcs7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags | PKCS7_PARTIAL));
  if (!pkcs7 || PKCS7_sign_add_signer(pkcs7.get(), signer, key, EVP_sha256(), flags) == nullptr) {
    return failure("preparing an S/MIME signature");
  }
  Bio data = memory_bio(content);
  if (!data || PKCS7_final(pkcs7.get(), data.get(), flags) != 1) {
    return failure("signing");
  }
  // PKCS7_final has read `data` to its end, so writing the clear text part needs a fresh BIO over
  // the same content.
  Bio again = memory_bio(content);
  Bio out(BIO_new(BIO_s_mem()));
  if (!again || !out || SMIME_write_PKCS7(out.get(), pkcs7.get(), again.get(), flags) != 1) {
    return failure("writing an S/MIME signature");
  }
  smime = bio_text(out.get());
  return Error::none();
}

Error smime_verify(std::string_view smime, X509 * authority, std::string & content)
{
  Bio in = memory_bio(smime);
  BIO * detached = nullptr;
  Pkcs7 pkcs7(in ? SMIME_read_PKCS7(in.get(), &detached) : nullptr);
  // A multipart message yields its signed text in a separate BIO that the caller must free. For a
  // message carrying its content inside the signature it stays null, and PKCS7_verify uses the
  // embedded content.
  Bio detached_owner(detached);
  if (!pkcs7) {
    return Error::make(Code::security, openssl_failure("not an S/MIME signature"));
  }
  Store store = store_of(authority);
  Bio out(BIO_new(BIO_s_mem()));
  if (!store || !out) {
    return failure("preparing to verify");
  }
  // No extra certificates are given, so the signer's must come from the message and chain to
  // `authority`. PKCS7_TEXT strips the header added when signing and fails if the content is not
  // text/plain. `content` is assigned only after this succeeds.
  if (PKCS7_verify(pkcs7.get(), nullptr, store.get(), detached, out.get(), PKCS7_TEXT) != 1) {
    return Error::make(Code::security, openssl_failure("the signature does not verify"));
  }
  content = bio_text(out.get());
  return Error::none();
}

Error verify_certificate(X509 * certificate, X509 * authority)
{
  Store store = store_of(authority);
  std::unique_ptr<X509_STORE_CTX, FreeStoreContext> context(X509_STORE_CTX_new());
  // No intermediates are supplied, so the certificate must be issued directly by `authority` or be
  // that authority itself.
  if (!store || !context ||
    X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1)
  {
    return failure("preparing to verify a certificate");
  }
  if (X509_verify_cert(context.get()) != 1) {
    // The reason is taken from the context, not the queue, so the queue is emptied to keep its
    // entries out of later messages.
    ERR_clear_error();
    return Error::make(Code::security,
      X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
  }
  return Error::none();
}

}  // namespace brenquil::dds::crypto
