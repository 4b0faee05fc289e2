#include "check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

namespace diagnostics {
namespace {

using networking::Clock;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string nameText(const X509_NAME* name) {
    Bio out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out) return {};
    // RFC 2253's form, with UTF-8 left as it is.
    X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Whole days from now until time, rounded down: below 0 once it has passed.
long daysUntil(const ASN1_TIME* time) {
    int days = 0, seconds = 0;
    if (!time || ASN1_TIME_diff(&days, &seconds, nullptr, time) != 1) return 0;
    return seconds < 0 ? days - 1 : days;
}

std::string timeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

CertificateFacts factsOf(const X509* certificate) {
    CertificateFacts facts;
    facts.Subject = nameText(X509_get_subject_name(certificate));
    facts.Issuer = nameText(X509_get_issuer_name(certificate));
    facts.NotBefore = timeText(X509_get0_notBefore(certificate));
    facts.NotAfter = timeText(X509_get0_notAfter(certificate));
    facts.DaysLeft = daysUntil(X509_get0_notAfter(certificate));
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

// Whether the printer's chain failed by its dates alone: verified again as the handshake did,
// but at no time, it chains to the anchor. A chain that does not (an impostor's, whatever its
// dates) is untrusted, not expired.
bool failedByDatesAlone(SSL* tls) {
    long verified = SSL_get_verify_result(tls);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(tls);  // the printer's own first
    if ((verified != X509_V_ERR_CERT_HAS_EXPIRED && verified != X509_V_ERR_CERT_NOT_YET_VALID) ||
        !chain || sk_X509_num(chain) == 0) {
        return false;
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> again(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
    if (!again || X509_STORE_CTX_init(again.get(), SSL_CTX_get_cert_store(SSL_get_SSL_CTX(tls)),
                                      sk_X509_value(chain, 0), chain) != 1) {
        return false;
    }
    X509_STORE_CTX_set_default(again.get(), "ssl_server");
    X509_VERIFY_PARAM* rules = X509_STORE_CTX_get0_param(again.get());
    X509_VERIFY_PARAM_set1(rules, SSL_get0_param(tls));
    X509_VERIFY_PARAM_set_auth_level(rules, SSL_get_security_level(tls));
    X509_VERIFY_PARAM_set_flags(rules, X509_V_FLAG_NO_CHECK_TIME);
    bool chains = X509_verify_cert(again.get()) == 1;
    ERR_clear_error();
    return chains;
}

// Of certificates, the one that ends first, if it ends within ExpiresSoonDays and has not
// ended yet.
const CertificateFacts* endingSoon(const std::vector<CertificateFacts>& certificates) {
    const CertificateFacts* first = nullptr;
    for (const auto& certificate : certificates) {
        if (certificate.DaysLeft >= 0 && certificate.DaysLeft < ExpiresSoonDays &&
            (!first || certificate.DaysLeft < first->DaysLeft)) {
            first = &certificate;
        }
    }
    return first;
}

std::string inDays(long days) {
    return days == 0   ? "within a day"
           : days == 1 ? "in 1 day"
                       : "in " + std::to_string(days) + " days";
}

void warnOfEnds(PrinterCheck& check, bool chainTrusted) {
    if (const auto* anchor = endingSoon(check.Anchor)) {
        check.Warnings.push_back(
            {"anchor-expires-soon", anchor->DaysLeft,
             "A certificate in the printer's certificate file " + check.AnchorFile + " ends " +
                 inDays(anchor->DaysLeft) + " (" + anchor->NotAfter +
                 "). Ask your administrator for a new certificate file before then."});
    }
    if (const auto* printer = chainTrusted ? endingSoon(check.Chain) : nullptr) {
        check.Warnings.push_back({"printer-certificate-expires-soon", printer->DaysLeft,
                                  "The printer's certificate ends " + inDays(printer->DaysLeft) +
                                      " (" + printer->NotAfter +
                                      "). Ask the printer's support for a new certificate "
                                      "before then."});
    }
}

// Turns what the state call went through into steps, as it happens: the anchor it read, then
// what its first connection went through.
class Watcher final : public printer::CallObserver {
  public:
    explicit Watcher(PrinterCheck& check) : check_(check) {}

    // The certificates listed are those of the very bytes that the call trusts.
    void anchored(const networking::TlsContext& trust) override {
        auto& step = add("anchor", trust.Error);
        if (!step.Ok) {
            check_.Verdict = "no-anchor";
            step.Detail = "The printer's certificate file cannot be used (" + trust.Error +
                          "). Reinstall Korrin Client, or ask your administrator for the "
                          "printer's certificate file.";
            return;
        }
        for (const auto& certificate : networking::anchorCertificates(trust.Context.get())) {
            check_.Anchor.push_back(factsOf(certificate.get()));
        }
        step.Detail = "The printer's certificate file " + check_.AnchorFile + " holds " +
                      std::to_string(check_.Anchor.size()) +
                      (check_.Anchor.size() == 1 ? " certificate." : " certificates.");
    }

    void connected(const std::string& error) override {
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

    void handshaken(SSL* tls, const std::string& error, bool refused) override {
        if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(tls)) {
            for (int i = 0; i < sk_X509_num(chain); ++i) {
                check_.Chain.push_back(factsOf(sk_X509_value(chain, i)));
            }
        }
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
        } else if (failedByDatesAlone(tls)) {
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

    void answered(unsigned status) override {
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

long long millisecondsSince(networking::Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(networking::Clock::now() - start)
        .count();
}

PrinterCheck checkPrinter(const printer::Endpoint& printer,
                          const printer::Adapter& adapterAddress) {
    PrinterCheck check;
    check.AnchorFile = printer.TrustAnchorFile;
    check.Address = printer.Host + ":" + std::to_string(printer.Port);
    Watcher watcher(check);
    check.Reply = printer::GetState(printer, adapterAddress, &watcher);
    // The check's result is shared and kept; its connection is not.
    check.Reply.Connection = {};
    auto tls = std::find_if(check.Steps.begin(), check.Steps.end(),
                            [](const CheckStep& step) { return step.Name == "tls"; });
    warnOfEnds(check, tls != check.Steps.end() && tls->Ok);
    if (!check.Verdict.empty()) return check;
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

}  // namespace diagnostics
