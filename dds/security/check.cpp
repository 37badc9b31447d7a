// Checking an enclave as the middlewares will, and listing the enclaves of a keystore. Each
// check says what it found, so that a refusal the middlewares would log obscurely is named here.
#include "security/keystore.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <unistd.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "security/crypto.hpp"
#include "security/documents.hpp"
#include "security/files.hpp"
#include "security/preflight.hpp"
#include "security/settings.hpp"
#include "security/xml.hpp"

namespace brenquil::dds
{

namespace
{

using Attribute = std::pair<int, std::string>;  // (NID, value)

// Deleter for the buffers ASN1_STRING_to_UTF8 hands out: they come from OpenSSL's allocator, so
// they must go back through OPENSSL_free rather than free or delete.
struct OpenSslFree
{
  void operator()(void * memory) const { OPENSSL_free(memory); }
};

// The certificate's subject as (NID, value) pairs in RFC 2253's order, the last RDN first.
std::vector<Attribute> subject_of(X509 * certificate)
{
  std::vector<Attribute> attributes;
  const X509_NAME * name = X509_get_subject_name(certificate);
  // X509_NAME keeps its entries in encoded order, so walking it backwards gives the order a grant
  // writes: a certificate encoded as O=x, CN=/a/b yields {CN, "/a/b"}, {O, "x"}, the same list
  // parse_subject makes of "CN=/a/b,O=x". Values are compared as UTF-8, whatever string type the
  // certificate used.
  for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
    const X509_NAME_ENTRY * entry = X509_NAME_get_entry(name, i);
    unsigned char * utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // A negative length means the conversion failed and `utf8` holds nothing to free; the entry is
    // left out of the list.
    if (length < 0) {
      continue;
    }
    // Owned until freed, also when the copy below runs out of memory.
    const std::unique_ptr<unsigned char, OpenSslFree> owned(utf8);
    attributes.emplace_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)),
      std::string(reinterpret_cast<char *>(utf8), static_cast<size_t>(length)));
  }
  return attributes;
}

// "CN=/a/b,O=x", as grants write subjects.
std::string rfc2253(const X509_NAME * name)
{
  // Freed also when the copy runs out of memory.
  const std::unique_ptr<BIO, int (*)(BIO *)> out(BIO_new(BIO_s_mem()), &BIO_free);
  // The text serves messages only, never the comparison of subjects, so a failure here costs
  // wording and does not change the outcome of a check.
  if (out == nullptr) {
    return {};
  }
  std::string text;
  // The RFC 2253 flags print the last RDN first. Clearing ESC_MSB leaves bytes above 127 as they
  // are, so a UTF-8 name stays legible instead of turning into backslash escapes.
  if (X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char * data = nullptr;
    // `data` points into the BIO's own memory, so it has to be copied before `out` goes out of
    // scope.
    const long length = BIO_get_mem_data(out.get(), &data);
    text.assign(data, static_cast<size_t>(length > 0 ? length : 0));
  }
  return text;
}

// Strips spaces and tabs only; a line break at either end stays part of the result.
std::string trimmed(std::string_view text)
{
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// A distinguished name as a grant writes it ("CN=/a/b,O=x", RFC 2253 escapes), in its order;
// `spaced` tells whether white space surrounds a ',' or '='. Empty when it does not read as one.
std::vector<Attribute> parse_subject(std::string_view text, bool & spaced)
{
  std::vector<Attribute> attributes;
  // Starts with one empty part so that parts.back() is valid from the first character. Empty text
  // therefore leaves a single part without '=', which the loop below turns into an empty result.
  std::vector<std::string> parts(1);
  for (size_t at = 0; at < text.size(); ++at) {
    // A backslash takes the next character literally, so "CN=a\,b" stays one part, "CN=a,b"; a
    // lone backslash at the very end is kept as an ordinary character. An unescaped '+' splits
    // like ',', so the attributes of a multi-valued RDN are listed one by one, as subject_of lists
    // them.
    if (text[at] == '\\' && at + 1 < text.size()) {
      parts.back() += text[++at];
    } else if (text[at] == ',' || text[at] == '+') {
      parts.emplace_back();
    } else {
      parts.back() += text[at];
    }
  }
  spaced = false;
  for (const auto & item : parts) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos) {
      return {};
    }
    const std::string key = trimmed(std::string_view(item).substr(0, equals));
    const std::string value = trimmed(std::string_view(item).substr(equals + 1));
    // Compares the lengths after trimming, plus one for '=', with the length of the part: "CN=x"
    // gives 2 + 1 + 1 = 4, its full size, while "CN = x" gives 4 against 6 and sets `spaced`. Once
    // set it stays set for the remaining parts.
    spaced = spaced || key.size() + value.size() + 1 != item.size();
    // OBJ_txt2nid takes short names, long names and dotted OIDs, so "CN" and "commonName" compare
    // equal. One unknown key makes the whole subject unreadable, rather than being passed over and
    // letting a shorter list match.
    const int nid = OBJ_txt2nid(key.c_str());
    if (nid == NID_undef) {
      return {};
    }
    attributes.emplace_back(nid, value);
  }
  return attributes;
}

// Empty when the grant's subject names the certificate's as both middlewares compare them:
// Fast DDS takes the attributes only in RFC 2253's order, Cyclone DDS only without white space
// around the separators. Otherwise what differs.
std::string subject_mismatch(std::string_view grant_subject, std::vector<Attribute> certificate)
{
  bool spaced = false;
  std::vector<Attribute> named = parse_subject(grant_subject, spaced);
  if (named.empty()) {
    return "is not a distinguished name";
  }
  // The comparison in written order must come before the sorting below, which destroys that order.
  // `spaced` matters only once the attributes agree.
  if (named == certificate) {
    return spaced ? "has white space around ',' or '=', which Cyclone DDS does not match" : "";
  }
  // Sorting both sides tells a wrong order from a wrong subject: "O=x,CN=/a/b" differs from the
  // certificate's CN, O as written but equals it once sorted. `certificate` is taken by value so
  // that it can be sorted here without touching the caller's list.
  std::sort(named.begin(), named.end());
  std::sort(certificate.begin(), certificate.end());
  if (named == certificate) {
    return "names the attributes in another order than RFC 2253's (the last first), which "
           "Fast DDS does not match";
  }
  return "names another subject";
}

// "domain 5", "domains 0 to 100, 7": the domains the rules of a grant or governance name.
std::string domains_of(const xml::Element & parent)
{
  std::string named;
  size_t count = 0;
  const auto add = [&](const xml::Element & domains) {
    for (const auto & entry : domains.children) {
      std::string item;
      if (entry.name == "id") {
        item = entry.trimmed_text();
        ++count;
      } else if (entry.name == "id_range") {
        // A bound left out is shown as open: no min reads as 0 and no max as "any". A range adds
        // two to `count`, so that even a single one gets the plural, "domains 0 to 100".
        const xml::Element * min = entry.child("min");
        const xml::Element * max = entry.child("max");
        item = (min ? min->trimmed_text() : "0") + " to " + (max ? max->trimmed_text() : "any");
        count += 2;
      } else {
        continue;
      }
      if (named.find(item) == std::string::npos) {
        named += (named.empty() ? "" : ", ") + item;
      }
    }
  };
  // Only the direct children are searched for a `domains` element. That fits both callers: the
  // rules of a grant, and those inside the governance's domain_access_rules.
  for (const auto & rule : parent.children) {
    if (const xml::Element * domains = rule.child("domains")) {
      add(*domains);
    }
  }
  if (named.empty()) {
    return "no domain";
  }
  return (count > 1 ? "domains " : "domain ") + named;
}

bool any_matches(const xml::Element * list, std::string_view item_name, const std::string & value)
{
  if (list == nullptr) {
    return false;
  }
  for (const auto & entry : list->children) {
    if (entry.name == item_name && ::fnmatch(entry.trimmed_text().c_str(), value.c_str(), 0) == 0) {
      return true;
    }
  }
  return false;
}

// Whether `grant` lets a participant use `topic` in the default partition of `domain`: the first
// rule whose domain and criterion match decides, else the grant's default.
bool grant_allows(const xml::Element & grant, uint32_t domain, const keystore::TopicUse & use)
{
  const char * action = use.publish ? "publish" : "subscribe";
  // Rules are tried in document order, so an early deny_rule wins over a later allow_rule for the
  // same topic. Other children of the grant, such as subject_name and validity, are passed over.
  for (const auto & rule : grant.children) {
    const bool allow = rule.name == "allow_rule";
    if ((!allow && rule.name != "deny_rule") ||
      !keystore::domain_matches(rule.child("domains"), domain))
    {
      continue;
    }
    for (const auto & criterion : rule.children) {
      if (criterion.name != action || !any_matches(criterion.child("topics"), "topic", use.topic)) {
        continue;
      }
      // No partitions names the default partition only, which is where the endpoints are.
      const xml::Element * partitions = criterion.child("partitions");
      // Topic and partition must match within the same criterion. One that names partitions
      // without covering the default one decides nothing: the search goes on to the next criterion
      // and then to the next rule.
      if (partitions == nullptr || any_matches(partitions, "partition", "")) {
        return allow;
      }
    }
  }
  // A grant without a default denies whatever its rules did not decide, and so does any default
  // text other than exactly "ALLOW".
  const xml::Element * fallback = grant.child("default");
  return fallback != nullptr && fallback->trimmed_text() == "ALLOW";
}

// Worded to fit after "does not allow" and "no" in the grant topics messages.
std::string describe(const keystore::TopicUse & use)
{
  return std::string(use.publish ? "publish on " : "subscribe to ") + use.topic;
}

// Empty when `grant` allows every use; otherwise the first use denied.
std::string first_denied(const xml::Element & grant, uint32_t domain,
  const std::vector<keystore::TopicUse> & uses)
{
  // Stops at the first denial, so the order in which role_topics lists the uses decides which one
  // the message names. With no uses there is nothing to deny.
  for (const auto & use : uses) {
    if (!grant_allows(grant, domain, use)) {
      return describe(use);
    }
  }
  return {};
}

// Collects the outcome of a run: each check goes to the callback, if there is one, and the first
// failure is kept for the returned error. A failure does not stop the run; check_enclave decides
// what can still be checked.
class Checker
{
public:
  Checker(brenquil_interfaces__dds__security_check_callback_t callback, void * context)
  : callback_(callback),
    context_(context)
  {
  }

  // `detail` is often a temporary of the caller's, so the text given to the callback is valid only
  // until the callback returns; a callback that keeps it must copy it.
  void record(const char * check, bool passed, const std::string & detail)
  {
    if (callback_) {
      callback_(check, passed, detail.c_str(), context_);
    }
    // Later failures often just follow from an earlier one ("not checked: ..."), so the first is
    // kept as the cause. The stored text contains at least the check's name and ": ", which is why
    // an empty first_failure_ reliably means that every check so far passed.
    if (!passed && first_failure_.empty()) {
      first_failure_ = std::string(check) + ": " + detail;
    }
  }

  const std::string & first_failure() const { return first_failure_; }

private:
  brenquil_interfaces__dds__security_check_callback_t callback_;
  void * context_;
  std::string first_failure_;
};

// What one run of check_enclave works on. preflight_enclave sets neither `enclave` nor `role`: the
// run itself reads only `directory`, and the unspecified role accepts a grant that covers either a
// server or a client.
struct CheckRequest
{
  std::string directory;
  std::string enclave;
  uint32_t domain = 0;
  brenquil_interfaces__dds__security_role_t role =
    BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED;
  std::vector<std::string> services;
};

// The signed document of `file`, verified against `authority`; false with the reason otherwise.
bool verified_document(const std::string & file, X509 * authority, std::string & document,
  std::string & reason)
{
  std::string smime;
  if (Error error = files::read_file(file, smime); !error.ok()) {
    reason = error.message;
    return false;
  }
  if (Error error = crypto::smime_verify(smime, authority, document); !error.ok()) {
    reason = error.message + " against the permissions CA";
    return false;
  }
  return true;
}

// Records the check `check`: is `name` in `directory` signed by the permissions CA (which could
// not be read when `ca_error` says so)? True, with its signed document, when it is.
bool record_signature(Checker & checker, const char * check, const std::string & directory,
  const char * name, const crypto::Certificate & ca, const Error & ca_error, std::string & document)
{
  // The permissions CA is read once for both the governance and the permissions, so an error in
  // reading it is recorded under both signature checks. `document` may be used only after a true
  // result.
  if (!ca_error.ok()) {
    checker.record(check, false, ca_error.message);
    return false;
  }
  std::string reason;
  if (!verified_document(directory + "/" + name, ca.get(), document, reason)) {
    checker.record(check, false, std::string(name) + ": " + reason);
    return false;
  }
  checker.record(check, true, std::string(name) + " is signed by the permissions CA");
  return true;
}

// S/MIME text signing turns line ends into CRLF, so the signed text can differ from its source in
// carriage returns alone. With those dropped, "a\r\nb" and "a\nb" compare equal.
std::string without_cr(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// The .xml beside a signed document (beside the file a link names, for an enclave's
// governance.p7s) is what an operator edits; the middlewares read only the signed copy, so an edit
// not signed again does nothing until it is.
void check_unsigned_edit(const char * check, const std::string & signed_file, const char * xml_name,
  const std::string & signed_text, Checker & checker)
{
  // Freed also when the copy runs out of memory.
  const std::unique_ptr<char, void (*)(void *)> resolved(::realpath(signed_file.c_str(), nullptr),
    &std::free);
  // If "/k/enclaves/a/governance.p7s" links to "/k/enclaves/governance.p7s", the file compared is
  // "/k/enclaves/governance.xml", not one in the enclave's own directory. When realpath fails, the
  // path is used as given; a path without '/' leaves just `xml_name`, since npos + 1 is 0.
  std::string beside(resolved ? resolved.get() : signed_file.c_str());
  beside = beside.substr(0, beside.rfind('/') + 1) + xml_name;
  std::string edited;
  // A missing .xml passes the check: only the signed copy is needed to run, so an enclave may be
  // installed without its sources.
  if (!files::exists(beside)) {
    checker.record(check, true, "no " + std::string(xml_name) + " beside the signed copy");
    return;
  }
  if (Error error = files::read_file(beside, edited); !error.ok()) {
    checker.record(check, false, error.message);
    return;
  }
  const bool same = without_cr(edited) == without_cr(signed_text);
  checker.record(check, same,
    same ? beside + " is the text signed in " + signed_file.substr(signed_file.rfind('/') + 1) :
           beside + " differs from the text signed in " +
        signed_file.substr(signed_file.rfind('/') + 1) +
        ": an edit not signed again (the middlewares read the signed text only)");
}

void check_governance_domain(const std::string & document, uint32_t domain, Checker & checker)
{
  xml::Element root;
  std::string error;
  if (!xml::parse(document, root, error)) {
    checker.record("governance domain", false,
      "the signed governance is not well-formed XML: " + error);
    return;
  }
  // `rules` serves the wording of the message only; governance_covers decides from the whole
  // document.
  const xml::Element * rules = root.child("domain_access_rules");
  const bool covered = keystore::governance_covers(root, domain);
  checker.record("governance domain", covered,
    "the governance is for " + (rules ? domains_of(*rules) : std::string("no domain")) +
      (covered ? "" : ", not domain " + std::to_string(domain)));
}

// Runs the checks in a fixed order and records each of the eleven names exactly once, whatever
// fails: a check whose input could not be had is recorded as failed with "not checked". A branch
// added or returned from early has to keep this, or callers would see a check vanish.
void check_enclave(const CheckRequest & request, Checker & checker)
{
  const std::string & directory = request.directory;
  std::string absent;
  // Gathers all the missing names into one message. The run goes on even so, and the checks that
  // need an absent file then fail with their own reason.
  for (const char * file : enclave_file_names) {
    if (!files::is_readable_file(directory + "/" + file)) {
      absent += absent.empty() ? "" : ", ";
      absent += file;
    }
  }
  checker.record("files", absent.empty(),
    absent.empty() ? "the six files are in " + directory : directory + " lacks " + absent);

  crypto::Certificate identity_ca;
  crypto::Certificate certificate;
  crypto::Certificate permissions_ca;
  crypto::Key key;
  // The read errors are kept rather than recorded at once because several checks use them: the
  // permissions CA's serves both signatures, and the certificate's also decides whether the grants
  // can be compared.
  Error identity_error = crypto::read_certificate(directory + "/identity_ca.cert.pem",
    "identity CA certificate", identity_ca);
  Error certificate_error =
    crypto::read_certificate(directory + "/cert.pem", "certificate", certificate);
  Error permissions_error = crypto::read_certificate(directory + "/permissions_ca.cert.pem",
    "permissions CA certificate", permissions_ca);

  // Each step of this chain needs what the one before it established: both certificates read, then
  // the chain verified, then the key read, then key and certificate compared. Only the first
  // problem is recorded, under the single name "certificate".
  if (!identity_error.ok() || !certificate_error.ok()) {
    checker.record("certificate", false,
      (!identity_error.ok() ? identity_error : certificate_error).message);
  } else if (Error error = crypto::verify_certificate(certificate.get(), identity_ca.get());
             !error.ok())
  {
    checker.record("certificate", false,
      "cert.pem does not verify against the identity CA: " + error.message);
  } else if (Error key_error = crypto::read_key(directory + "/key.pem", "private key", key);
             !key_error.ok())
  {
    checker.record("certificate", false, key_error.message);
  } else if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    // A mismatch leaves an entry in the thread's OpenSSL error queue, where a later and unrelated
    // call would find it and report the wrong cause.
    ERR_clear_error();
    checker.record("certificate", false, "key.pem is not the key of cert.pem");
  } else {
    checker.record("certificate", true,
      "cert.pem chains to the identity CA, is within its validity and matches key.pem");
  }
  struct stat key_status
  {
  };
  // stat follows links, so for a linked key.pem it is the mode of the key itself that counts.
  if (::stat((directory + "/key.pem").c_str(), &key_status) != 0) {
    checker.record("key mode", false, "not checked: key.pem cannot be read");
  } else {
    char mode[8];
    // Masked with 07777 the mode has at most four octal digits, so it fits the buffer with its
    // terminator.
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(key_status.st_mode & 07777));
    // No bit of group or others may be set: 0600 & 077 is 0 and passes, as does 0400, while 0640 &
    // 077 is 040 and fails.
    const bool private_key = (key_status.st_mode & 077) == 0;
    checker.record("key mode", private_key,
      private_key ?
        std::string("key.pem is for its owner only (mode ") + mode + ")" :
        std::string("key.pem is open to group or others (mode ") + mode + "): chmod 600 it");
  }

  std::string document;
  const bool governance_verified = record_signature(checker, "governance signature", directory,
    "governance.p7s", permissions_ca, permissions_error, document);
  if (governance_verified) {
    check_unsigned_edit("governance document", directory + "/governance.p7s", "governance.xml",
      document, checker);
    check_governance_domain(document, request.domain, checker);
  } else {
    for (const char * check : {"governance document", "governance domain"}) {
      checker.record(check, false, "not checked: the governance is not verified");
    }
  }

  std::string permissions;
  const bool permissions_verified = record_signature(checker, "permissions signature", directory,
    "permissions.p7s", permissions_ca, permissions_error, permissions);
  if (permissions_verified) {
    check_unsigned_edit("permissions document", directory + "/permissions.p7s", "permissions.xml",
      permissions, checker);
  }

  // The grants are read from the signed text only: that is what the middlewares read.
  xml::Element root;
  std::string xml_error;
  // Null when the grants can be examined, otherwise the reason all three grant checks share. It
  // may point into `xml_error`, which therefore must not change before the loop below has used it.
  const char * unread = nullptr;
  if (!permissions_verified) {
    unread = "not checked: the permissions are not verified";
  } else if (!xml::parse(permissions, root, xml_error)) {
    xml_error = "the signed permissions are not well-formed XML: " + xml_error;
    unread = xml_error.c_str();
  } else if (!certificate_error.ok()) {
    unread = "not checked: cert.pem cannot be read";
  }
  if (!permissions_verified) {
    checker.record("permissions document", false, "not checked: the permissions are not verified");
  }
  if (unread) {
    for (const char * check : {"grant subject", "grant validity", "grant topics"}) {
      checker.record(check, false, unread);
    }
    return;
  }

  const std::vector<Attribute> subject = subject_of(certificate.get());
  const std::string certificate_subject = rfc2253(X509_get_subject_name(certificate.get()));
  const xml::Element * grant = nullptr;
  std::string mismatches;
  if (const xml::Element * list = root.name == "dds" ? root.child("permissions") : nullptr) {
    for (const auto & candidate : list->children) {
      const xml::Element * name = candidate.child("subject_name");
      if (candidate.name != "grant" || name == nullptr) {
        continue;
      }
      // The raw text is passed, not the trimmed one, so that white space around the whole name is
      // noticed too: " CN=/a" has six characters against the five of its trimmed key, '=' and
      // value. The first grant that matches is taken and later ones are not looked at.
      const std::string mismatch = subject_mismatch(name->text, subject);
      if (mismatch.empty()) {
        grant = &candidate;
        break;
      }
      // Each piece begins with "; " because it is appended directly after the certificate's quoted
      // subject. The message then gives, for every grant tried, the reason it was passed over.
      mismatches += "; \"" + name->text + "\" " + mismatch;
    }
  }
  if (grant == nullptr) {
    checker.record("grant subject", false,
      "no grant is for the certificate's subject \"" + certificate_subject + "\"" +
        (mismatches.empty() ? " (no grants)" : mismatches));
    for (const char * check : {"grant validity", "grant topics"}) {
      checker.record(check, false, "not checked: no grant for the certificate");
    }
    return;
  }
  checker.record("grant subject", true,
    "a grant is for \"" + certificate_subject + "\", in " + domains_of(*grant));

  const xml::Element * validity = grant->child("validity");
  const xml::Element * not_before = validity ? validity->child("not_before") : nullptr;
  const xml::Element * not_after = validity ? validity->child("not_after") : nullptr;
  std::time_t begins = 0;
  std::time_t ends = 0;
  // Both bounds must be present and must parse. The zeros filled in otherwise are never compared
  // with the clock, because the unreadable case is handled first below.
  bool readable = not_before != nullptr && not_after != nullptr;
  if (readable) {
    const auto first = keystore::parse_time(not_before->trimmed_text());
    const auto last = keystore::parse_time(not_after->trimmed_text());
    readable = first.has_value() && last.has_value();
    begins = first.value_or(0);
    ends = last.value_or(0);
  }
  const std::time_t now = std::time(nullptr);
  if (!readable) {
    checker.record("grant validity", false, "the grant has no readable validity");
  } else if (now < begins) {
    checker.record("grant validity", false,
      "the grant is not valid before " + keystore::format_time(begins));
  } else if (now > ends) {
    checker.record("grant validity", false, "the grant expired at " + keystore::format_time(ends));
  } else {
    checker.record("grant validity", true,
      "the grant is valid until " + keystore::format_time(ends));
  }

  const std::string in_domain = " in domain " + std::to_string(request.domain);
  // Without a role, one complete side is enough: all of a server's uses or all of a client's.
  // Parts of each do not add up to a pass, and when both sides are covered the message names the
  // server.
  if (request.role == BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED) {
    const std::string server = first_denied(*grant, request.domain,
      keystore::role_topics(BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, request.services));
    const std::string client = first_denied(*grant, request.domain,
      keystore::role_topics(BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, request.services));
    if (server.empty() || client.empty()) {
      checker.record("grant topics", true,
        std::string("the grant covers a ") + (server.empty() ? "server" : "client") + "'s topics" +
          in_domain);
    } else {
      checker.record("grant topics", false,
        "the grant allows neither a server (no " + server + ") nor a client (no " + client + ")" +
          in_domain);
    }
    return;
  }
  std::vector<keystore::TopicUse> uses;
  // Here both sides are required. The server's uses come first in the list, so a grant that lacks
  // something on each side is reported by the server's.
  if (request.role == BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL) {
    for (auto role :
      {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT})
    {
      for (auto & use : keystore::role_topics(role, request.services)) {
        uses.push_back(std::move(use));
      }
    }
  } else {
    uses = keystore::role_topics(request.role, request.services);
  }
  const std::string denied = first_denied(*grant, request.domain, uses);
  checker.record("grant topics", denied.empty(),
    denied.empty() ? "the grant covers the role's topics" + in_domain :
                     "the grant does not allow " + denied + in_domain);
}

// Depth-first, names in byte order; hidden entries (staging directories) are skipped.
void find_enclaves(const std::string & directory, const std::string & name,
  std::vector<std::string> & found)
{
  // Either file marks an enclave, so one that is only partly set up is listed too. The name is
  // added before the children are visited, and the search continues below it since enclaves nest:
  // "/a", then "/a/b", then "/b".
  if (files::exists(directory + "/cert.pem") || files::exists(directory + "/permissions.p7s")) {
    found.push_back(name);
  }
  std::vector<std::string> children;
  // Closed also when a name below runs out of memory.
  const std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(directory.c_str()), &::closedir);
  // A directory that cannot be opened simply contributes no children; the listing goes on without
  // an error.
  if (listing) {
    while (const dirent * entry = ::readdir(listing.get())) {
      // The name is checked as the full enclave path it would form, with the root handled apart so
      // that "/" and "a" give "/a", not "//a". Entries that break the naming rules are left out
      // together with everything below them.
      if (entry->d_name[0] != '.' &&
        enclave_name_problem(
          name == "/" ? std::string("/") + entry->d_name : name + "/" + entry->d_name)
          .empty())
      {
        children.emplace_back(entry->d_name);
      }
    }
  }
  // readdir promises no order; sorting before descending makes the listing the same on every run.
  std::sort(children.begin(), children.end());
  for (const auto & child : children) {
    const std::string path = directory + "/" + child;
    // Never through a link: "enclaves/loop -> ." would list the keystore again and again.
    struct stat status
    {
    };
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      find_enclaves(path, name == "/" ? "/" + child : name + "/" + child, found);
    }
  }
}

// One sentence for a keystore or enclave that is not there, rather than a failed check per file.
Error missing_enclave(const std::string & keystore, const std::string & enclave)
{
  // The keystore is looked at before the enclave, so that a mistyped keystore path is not reported
  // as a missing enclave.
  const std::string root = absolute_path(keystore);
  if (!files::is_directory(root + "/enclaves")) {
    return Error::make(Code::security,
      "no keystore at " + root + " (it has no enclaves directory)");
  }
  const std::string directory = enclave_directory(keystore, enclave);
  if (!files::is_directory(directory)) {
    return Error::make(Code::security,
      "enclave " + enclave + " is not in the keystore " + root + " (no directory " + directory +
        ")");
  }
  return Error::none();
}

}  // namespace

Error preflight_enclave(const SecurityFiles & files, uint32_t domain, const std::string & service)
{
  CheckRequest request;
  // The directory is whatever precedes the last '/' of the certificate's path:
  // "/k/enclaves/a/cert.pem" gives "/k/enclaves/a". The other files are then looked up there under
  // their fixed names.
  request.directory = files.certificate.substr(0, files.certificate.rfind('/'));
  request.domain = domain;
  request.services.push_back(service);
  // No callback: the caller gets only the first failure, inside the returned error.
  Checker checker(nullptr, nullptr);
  check_enclave(request, checker);
  if (!checker.first_failure().empty()) {
    return Error::make(Code::security,
      "the enclave in " + request.directory + " fails its check: " + checker.first_failure());
  }
  return Error::none();
}

Error check_enclave(const char * keystore_path, const char * enclave,
  const brenquil_interfaces__dds__enclave_options_t & options,
  brenquil_interfaces__dds__security_check_callback_t callback, void * context)
{
  CheckRequest request;
  // Goes first because it fills in the services and the domain, and because `enclave` is made into
  // a std::string only after the arguments were accepted; that conversion must not be given a null
  // pointer.
  if (Error error = keystore::read_enclave_options("check_enclave", keystore_path, enclave, options,
        true, request.services, request.domain);
      !error.ok())
  {
    return error;
  }
  request.enclave = enclave;
  request.directory = enclave_directory(keystore_path, enclave);
  request.role = options.role;
  // Returning here means the callback is never called; the error alone tells what is missing.
  if (Error error = missing_enclave(keystore_path, request.enclave); !error.ok()) {
    return error;
  }
  Checker checker(callback, context);
  check_enclave(request, checker);
  // The callback has had every result by now; the error repeats just the first failure, for
  // callers that look only at the returned value.
  if (!checker.first_failure().empty()) {
    return Error::make(Code::security,
      "enclave " + request.enclave + " fails its check: " + checker.first_failure());
  }
  return Error::none();
}

Error list_enclaves(const char * keystore_path,
  brenquil_interfaces__dds__security_enclave_callback_t callback, void * context)
{
  if (keystore_path == nullptr || *keystore_path == '\0' || callback == nullptr) {
    return Error::make(Code::invalid_argument,
      "list_enclaves: the keystore and callback are required");
  }
  const std::string enclaves = absolute_path(keystore_path) + "/enclaves";
  // A path without a keystore counts as a bad argument here, whereas missing_enclave reports the
  // same finding as a security error.
  if (!files::is_directory(enclaves)) {
    return Error::make(Code::invalid_argument,
      "no keystore at " + absolute_path(keystore_path) + ": it has no enclaves directory");
  }
  // The whole list is built before the first callback, so a callback that adds or removes enclaves
  // does not disturb the walk. Each name passed is valid only during its call, and a keystore
  // without enclaves succeeds with no calls at all.
  std::vector<std::string> found;
  find_enclaves(enclaves, "/", found);
  for (const auto & name : found) {
    callback(name.c_str(), context);
  }
  return Error::none();
}

}  // namespace brenquil::dds
