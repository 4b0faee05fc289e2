// The floor bridge's printer side: one call to https://10.42.0.1:8000 on a fresh TCP and TLS
// connection, no resumption, the answer held whole.
#pragma once
#include <openssl/x509.h>
#include <unistd.h>

#include <string>

// A socket, closed with its owner: the browser's in the frame, the printer's here.
struct Descriptor {
    int fd;
    ~Descriptor() { close(fd); }
};

struct PrinterAnswer {
    long Status = 500;  // 500 when the call failed
    std::string Body;
};

// Once, before any call: the anchor every call trusts, shared read-only.
void startPrinterSide(X509_STORE* anchor);
PrinterAnswer callPrinter(const std::string& method, const std::string& path, const std::string& body);
