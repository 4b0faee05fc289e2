// A stand-alone Korrin printer for developing web apps without one: HTTPS with an authority
// of its own, serving "/state", "/commands", "/file" and "/logs/read".
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "fake_printer/fake_printer.h"

namespace {

void usage() {
    std::cerr << "usage: korrin-printer-simulator --listen ADDRESS:PORT --ca-out FILE [options]\n"
                 "  --serial TEXT    state.serialNumber in the /state answer (SIM-0001)\n"
                 "  --status CODE    answer every path with this status (200)\n"
                 "  --delay MS       wait this long before every answer (0)\n"
                 "  --gzip           send every answer gzip-compressed\n"
                 "  --redirect       first answer every path with 302 to PATH/moved\n"
                 "  --old-tls 1.0|1.1  speak only this TLS version, as an old device would\n"
                 "  --leaf KIND      the certificate it presents: p256 (the default), rsa2048,\n"
                 "                   or, as a weak device would, rsa1024 or sha1 (SHA-1-signed),\n"
                 "                   or expired (no longer valid), or unrelated (from an\n"
                 "                   authority that is not the one written to --ca-out), or\n"
                 "                   impostor (self-signed, years out of date), or soon (ends\n"
                 "                   in 10 days)\n"
                 "  --huge-logs N    answer /logs/read with N bytes, byte i being i % 251\n"
                 "  --raw FILE       answer every path with the bytes of FILE as they are, then\n"
                 "                   close the connection without TLS's close_notify\n"
                 "The authority's certificate is written to --ca-out: put it beside the bridge\n"
                 "as printer-ca.pem. POST paths answer with what they received:\n"
                 "{\"path\":\"/file\",\"bytes\":N,\"fnv1a\":\"hex\",\"contentType\":\"...\"}\n";
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string listen, caOut, serial = "SIM-0001";
    support::Answer common;
    bool redirect = false;
    int oldTls = 0;
    std::string leaf;
    std::uint64_t hugeLogs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (flag == "--listen")
            listen = value();
        else if (flag == "--ca-out")
            caOut = value();
        else if (flag == "--serial")
            serial = value();
        else if (flag == "--status")
            common.Status = std::stoi(value());
        else if (flag == "--delay")
            common.Delay = std::chrono::milliseconds(std::stol(value()));
        else if (flag == "--gzip")
            common.Gzip = true;
        else if (flag == "--redirect")
            redirect = true;
        else if (flag == "--old-tls") {
            auto version = value();
            oldTls = version == "1.0" ? TLS1_VERSION : version == "1.1" ? TLS1_1_VERSION : -1;
            if (oldTls < 0) {
                usage();
                return 2;
            }
        } else if (flag == "--leaf") {
            leaf = value();
        } else if (flag == "--raw") {
            std::ifstream file(value(), std::ios::binary);
            if (!file) {
                std::cerr << "--raw: the file cannot be read\n";
                return 2;
            }
            common.Raw = {std::string(std::istreambuf_iterator<char>(file), {})};
        } else if (flag == "--huge-logs") {
            hugeLogs = std::stoull(value());
        } else {
            usage();
            return 2;
        }
    }
    auto colon = listen.rfind(':');
    if (listen.empty() || caOut.empty() || colon == std::string::npos) {
        usage();
        return 2;
    }

    // Stop on the usual signals, handled on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const auto& pki = support::pki();
    // Plain RSA key exchange, which the oldest TLS needs, takes an RSA certificate.
    if (leaf.empty()) leaf = oldTls ? "rsa2048" : "p256";
    const std::map<std::string, const support::Credential*> leaves = {
        {"p256", &pki.Leaf},         {"rsa2048", &pki.RsaLeaf}, {"rsa1024", &pki.Rsa1024Leaf},
        {"sha1", &pki.Sha1Leaf},     {"expired", &pki.Expired}, {"unrelated", &pki.UnrelatedLeaf},
        {"impostor", &pki.Impostor}, {"soon", &pki.EndingSoon}};
    if (!leaves.count(leaf)) {
        usage();
        return 2;
    }
    support::FakePrinter printer(*leaves.at(leaf), pki.Intermediate.Certificate,
                                 listen.substr(0, colon),
                                 static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
    if (oldTls) printer.onlyOldTls(oldTls);
    printer.verbose(true);
    printer.keepBodyBytes(0);

    auto state = common;
    state.Body = "{\"state\":{\"serialNumber\":\"" + serial + "\",\"status\":\"idle\"}}";
    auto summary = common;
    summary.BodyFor = [](const support::Received& got) {
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(got.BodyHash));
        auto type = got.all("Content-Type");
        return "{\"path\":\"" + got.Target + "\",\"bytes\":" + std::to_string(got.BodySize) +
               ",\"fnv1a\":\"" + hash + "\",\"contentType\":\"" + (type.empty() ? "" : type[0]) +
               "\"}";
    };
    auto logs = summary;
    if (hugeLogs) {
        logs.BodyFor = nullptr;
        logs.Huge = hugeLogs;
    }
    for (const std::string path : {"/state", "/commands", "/file", "/logs/read"}) {
        const auto& answer = path == "/state" ? state : path == "/logs/read" ? logs : summary;
        if (redirect) {
            printer.script(path, {302, "", {{"Location", path + "/moved"}}, common.Delay});
            printer.script(path + "/moved", answer);
        } else {
            printer.script(path, answer);
        }
    }
    std::ofstream(caOut) << pki.Root.Certificate;
    std::cerr << "printer simulator listening on " << listen << "; authority written to " << caOut
              << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
