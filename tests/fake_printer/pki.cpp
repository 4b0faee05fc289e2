#include "pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace support {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

struct Made {
    Key PrivateKey{nullptr, EVP_PKEY_free};
    Certificate Cert{nullptr, X509_free};
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// How a certificate is made: its validity, its key (rsaBits 0: P-256; otherwise an RSA key of
// that size, as older devices carry, usable for plain RSA key exchange) and the digest its
// issuer signs it with.
struct Shape {
    long FromSeconds = -3600;
    long ToSeconds = 86400L * 400;
    std::size_t RsaBits = 0;
    const EVP_MD* (*Digest)() = EVP_sha256;
};

// issuer null: self-signed.
Made issue(const char* commonName, const Made* issuer, bool authority, Shape shape = {}) {
    static std::atomic<long> serial{1};
    Made made;
    bool rsa = shape.RsaBits != 0;
    made.PrivateKey.reset(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", shape.RsaBits)
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(made.PrivateKey != nullptr, "key");
    made.Cert.reset(X509_new());
    X509* cert = made.Cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), shape.FromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), shape.ToSeconds);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* issuerCert = issuer ? issuer->Cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    X509_set_pubkey(cert, made.PrivateKey.get());
    addExtension(cert, issuerCert, NID_basic_constraints,
                 authority ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage,
                 authority ? "critical,keyCertSign,cRLSign"
                 : rsa     ? "critical,digitalSignature,keyEncipherment"
                           : "critical,digitalSignature");
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (!authority) {
        addExtension(cert, issuerCert, NID_subject_alt_name, "DNS:printer.invalid");
        addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    }
    EVP_PKEY* signer = issuer ? issuer->PrivateKey.get() : made.PrivateKey.get();
    check(X509_sign(cert, signer, shape.Digest()) > 0, "sign");
    return made;
}

Credential pem(const Made& made) {
    std::unique_ptr<BIO, decltype(&BIO_free)> certOut(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyOut(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(certOut.get(), made.Cert.get());
    PEM_write_bio_PrivateKey(keyOut.get(), made.PrivateKey.get(), nullptr, nullptr, 0, nullptr,
                             nullptr);
    auto text = [](BIO* bio) {
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        return std::string(data, static_cast<std::size_t>(size));
    };
    return {text(certOut.get()), text(keyOut.get())};
}

}  // namespace

const Pki& pki() {
    static const Pki made = [] {
        auto root = issue("Test Printer Authority", nullptr, true);
        auto intermediate = issue("Test Printer Intermediate", &root, true);
        auto unrelated = issue("Unrelated Authority", nullptr, true);
        Pki result;
        result.Root = pem(root);
        result.Intermediate = pem(intermediate);
        result.Leaf = pem(issue("printer.invalid", &intermediate, false));
        result.DirectLeaf = pem(issue("printer.invalid", &root, false));
        result.Unrelated = pem(unrelated);
        result.UnrelatedLeaf = pem(issue("printer.invalid", &unrelated, false));
        result.SelfSigned = pem(issue("printer.invalid", nullptr, false));
        result.Expired = pem(issue("printer.invalid", &root, false,
                                   {.FromSeconds = -86400L * 10, .ToSeconds = -86400L}));
        result.Impostor = pem(issue("printer.invalid", nullptr, false,
                                    {.FromSeconds = -86400L * 1000, .ToSeconds = -86400L * 600}));
        result.EndingSoon =
            pem(issue("printer.invalid", &intermediate, false, {.ToSeconds = 86400L * 10}));
        result.RsaLeaf = pem(issue("printer.invalid", &intermediate, false, {.RsaBits = 2048}));
        result.Rsa1024Leaf = pem(issue("printer.invalid", &intermediate, false, {.RsaBits = 1024}));
        result.Sha1Leaf = pem(issue("printer.invalid", &intermediate, false, {.Digest = EVP_sha1}));
        return result;
    }();
    return made;
}

std::string writeTempFile(const std::string& name, const std::string& text) {
    static std::atomic<int> counter{0};
    auto folder = std::filesystem::temp_directory_path() /
                  ("korrin-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(folder);
    auto path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

}  // namespace support
