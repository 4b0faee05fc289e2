#pragma once

#include <string>
#include <vector>

#include "networking/socket.h"
#include "printer/printer.h"

namespace diagnostics {

// What a certificate says of itself, as a support desk reads it.
struct CertificateFacts {
    std::string Subject;
    std::string Issuer;
    std::string NotBefore;  // UTC, "2026-01-31T12:00:00Z"
    std::string NotAfter;
    std::string Sha256;  // of the DER bytes, "AB:CD:…"
    long DaysLeft = 0;   // whole days until NotAfter; below 0 once it has ended
};

// A certificate that still serves but ends soon.
struct CheckWarning {
    std::string Name;  // "printer-certificate-expires-soon", "anchor-expires-soon"
    long Days = 0;
    std::string Advice;
};

// How near its end a certificate is warned of.
inline constexpr long ExpiresSoonDays = 30;

// One step of the path to the printer and how it ended.
struct CheckStep {
    std::string Name;
    bool Ok = false;
    long long Ms = 0;
    std::string Detail;  // for people: what was found or what went wrong, and what to do
    std::string Error;   // the bridge's own text of a failure
};

// The printer's side of the path, step by step: the trust anchor, the TCP connect, the TLS
// handshake and GET /state, stopping at the first step that fails.
struct PrinterCheck {
    std::vector<CheckStep> Steps;
    // "ok", or the code of the first step that failed: "no-anchor", "printer-unreachable",
    // "printer-silent", "printer-untrusted", "printer-certificate-expired", "printer-error".
    std::string Verdict;

    std::string AnchorFile;
    std::vector<CertificateFacts> Anchor;
    std::string Address;                  // "host:port"
    std::vector<CertificateFacts> Chain;  // as the printer presented it, its own first
    std::string TlsVersion;
    std::string Cipher;
    bool Resumed = false;
    unsigned Status = 0;          // of the printer's answer to GET /state; 0 when none came
    printer::PrinterReply Reply;  // the state call's own result
    // Whatever the verdict: the anchor's certificate and, when the printer's chain was
    // trusted, the printer's that ends first, when it ends within ExpiresSoonDays.
    std::vector<CheckWarning> Warnings;
};

// Whole milliseconds since start, as every step and call is timed.
long long millisecondsSince(networking::Clock::time_point start);

// Runs the check as one state call, which it watches: the anchor that the call read (and only
// it), one connection (more only where the printer redirects), within the state call's
// limit, offering and keeping TLS sessions alike.
PrinterCheck checkPrinter(const printer::Endpoint& printer, const printer::Adapter& adapterAddress);

}  // namespace diagnostics
