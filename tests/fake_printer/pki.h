#pragma once

#include <string>

namespace support {

// A certificate and its private key, both PEM.
struct Credential {
    std::string Certificate;
    std::string Key;
};

// Certificates made at run time, so no private key is ever committed. The leaves carry
// names that match no address the printer is reached at.
struct Pki {
    Credential Root;           // the printer's authority
    Credential Intermediate;   // issued by Root
    Credential Leaf;           // issued by Intermediate
    Credential DirectLeaf;     // issued by Root
    Credential Unrelated;      // an authority of its own
    Credential UnrelatedLeaf;  // issued by Unrelated
    Credential SelfSigned;     // a leaf that issued itself
    Credential Expired;        // issued by Root, no longer valid
    Credential Impostor;       // a leaf that issued itself, years out of date
    Credential EndingSoon;     // issued by Intermediate, ends in 10 days (the others in 400)
    Credential RsaLeaf;        // issued by Intermediate, an RSA key as older devices carry
    Credential Rsa1024Leaf;    // issued by Intermediate, an RSA key too short to trust
    Credential Sha1Leaf;       // issued by Intermediate, signed with SHA-1
};

// Made once per process.
const Pki& pki();

// Writes text to a new file in a fresh temporary folder; returns its path.
std::string writeTempFile(const std::string& name, const std::string& text);

}  // namespace support
