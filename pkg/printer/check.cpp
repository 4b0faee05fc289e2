#include "check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <memory>

namespace printer {
namespace {

using networking::Clock;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string nameText(const X509_NAME* name) {
    Bio out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out) return {};
    // RFC 2253's form, with UTF-8 left as it is.
    X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string timeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

CertificateFacts factsOf(X509* certificate) {
    CertificateFacts facts;
    facts.Subject = nameText(X509_get_subject_name(certificate));
    facts.Issuer = nameText(X509_get_issuer_name(certificate));
    facts.NotBefore = timeText(X509_get0_notBefore(certificate));
    facts.NotAfter = timeText(X509_get0_notAfter(certificate));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) == 1) {
        static const char hex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < size; ++i) {
            if (i > 0) facts.Sha256.push_back(':');
            facts.Sha256.push_back(hex[digest[i] >> 4]);
            facts.Sha256.push_back(hex[digest[i] & 15]);
        }
    }
    return facts;
}

// Whether now lies outside the certificate's validity period.
bool outOfDate(X509* certificate) {
    std::time_t now = std::time(nullptr);
    return X509_cmp_time(X509_get0_notAfter(certificate), &now) < 0 ||
           X509_cmp_time(X509_get0_notBefore(certificate), &now) > 0;
}

// The certificates of the anchor file, for people to compare; what decides trust is the
// state call's own reading of it.
std::vector<CertificateFacts> anchorFacts(const std::string& file) {
    std::vector<CertificateFacts> found;
    // The name is UTF-8, which OpenSSL opens as such on Windows too.
    Bio in(BIO_new_file(file.c_str(), "rb"), BIO_free);
    while (in) {
        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
        if (!certificate) break;
        found.push_back(factsOf(certificate.get()));
    }
    ERR_clear_error();
    return found;
}

// Turns what the state call's first connection went through into steps, as it happens.
class Watcher final : public CallObserver {
  public:
    explicit Watcher(PrinterCheck& check) : check_(check) {}

    void Connected(const std::string& error) override {
        auto& step = add("connect", error);
        if (step.Ok) {
            step.Detail = "Connected to the printer at " + check_.Address + ".";
        } else {
            check_.Verdict = "printer-unreachable";
            step.Detail = "Nothing answers at the printer's address " + check_.Address +
                          ". Check that the printer is switched on and that its cable is "
                          "plugged into this PC.";
        }
    }

    void Handshaken(SSL* tls, const std::string& error, bool refused) override {
        bool expired = false;
        if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(tls)) {
            for (int i = 0; i < sk_X509_num(chain); ++i) {
                X509* certificate = sk_X509_value(chain, i);
                check_.Chain.push_back(factsOf(certificate));
                expired = expired || outOfDate(certificate);
            }
        }
        long verified = SSL_get_verify_result(tls);
        expired = expired || verified == X509_V_ERR_CERT_HAS_EXPIRED ||
                  verified == X509_V_ERR_CERT_NOT_YET_VALID;
        auto& step = add("tls", error);
        if (step.Ok) {
            check_.TlsVersion = SSL_get_version(tls);
            check_.Cipher = SSL_get_cipher_name(tls);
            check_.Resumed = SSL_session_reused(tls) == 1;
            step.Detail = "The printer's certificate is trusted (" + check_.TlsVersion + ", " +
                          check_.Cipher + (check_.Resumed ? ", resumed)." : ").");
        } else if (!refused) {
            check_.Verdict = "printer-silent";
            step.Detail =
                "The printer accepted the connection but started no secure session. Switch the "
                "printer off and on again; if it stays silent, contact the printer's support.";
        } else if (expired) {
            check_.Verdict = "printer-certificate-expired";
            step.Detail =
                "The printer's certificate has expired or is not valid yet. Check this PC's date "
                "and time; if they are right, ask the printer's support for a new certificate.";
        } else {
            check_.Verdict = "printer-untrusted";
            step.Detail =
                "The device at the printer's address is not trusted: its certificate does not "
                "come from the printer's authority, or it refused the bridge's TLS rules. Make "
                "sure it is your Korrin printer, or ask your administrator for its certificate "
                "file.";
        }
    }

    void Answered(unsigned status) override {
        if (check_.Status == 0) check_.Status = status;
    }

    CheckStep& add(const char* name, const std::string& error) {
        check_.Steps.push_back({name, error.empty(), millisecondsSince(last_), "", error});
        last_ = Clock::now();
        return check_.Steps.back();
    }

  private:
    PrinterCheck& check_;
    Clock::time_point last_ = Clock::now();
};

}  // namespace

PrinterCheck CheckPrinter(const Endpoint& printer, const Adapter& adapterAddress) {
    PrinterCheck check;
    check.AnchorFile = printer.TrustAnchorFile;
    check.Address = printer.Host + ":" + std::to_string(printer.Port);
    Watcher watcher(check);

    auto trust = networking::TrustedContext(printer.TrustAnchorFile, *printer.Trust);
    check.Anchor = anchorFacts(printer.TrustAnchorFile);
    auto& anchor = watcher.add("anchor", trust.Error);
    if (!anchor.Ok) {
        check.Verdict = "no-anchor";
        anchor.Detail = "The printer's certificate file cannot be used (" + trust.Error +
                        "). Reinstall Korrin Client, or ask your administrator for the "
                        "printer's certificate file.";
        return check;
    }
    anchor.Detail = "The printer's certificate file " + check.AnchorFile + " holds " +
                    std::to_string(check.Anchor.size()) +
                    (check.Anchor.size() == 1 ? " certificate." : " certificates.");

    check.Reply = GetState(printer, adapterAddress, &watcher);
    // The check's result is shared and kept; its connection is not.
    check.Reply.Connection = {};
    if (!check.Verdict.empty()) return check;
    if (check.Steps.back().Name == "anchor") {
        // The call ended before it could connect (the anchor changed in between).
        watcher.add("connect", check.Reply.Error).Detail = check.Reply.Error;
        check.Verdict = "printer-unreachable";
        return check;
    }
    auto& state = watcher.add("state", check.Reply.Error);
    if (state.Ok) {
        check.Verdict = "ok";
        state.Detail = "The printer answered its state.";
    } else {
        check.Verdict = "printer-error";
        state.Detail = check.Status != 0 && check.Status != 200
                           ? "The printer answered its state with status " +
                                 std::to_string(check.Status) +
                                 ". Switch the printer off and on again; if the error stays, "
                                 "contact the printer's support."
                           : "The printer did not answer its state in full (" + check.Reply.Error +
                                 "). Switch the printer off and on again; if the error stays, "
                                 "contact the printer's support.";
    }
    return check;
}

}  // namespace printer
