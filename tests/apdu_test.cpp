// The card script of a load file, read back as an APDU tool reads it: the
// LOAD blocks put together again, the INSTALL commands byte by byte, and
// each DAP signature verified by libcrypto with the key's public half.

#include "core/apdu/dap.h"
#include "core/apdu/script.h"
#include "core/base/error.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sstream>

namespace tolvane {
namespace {

using namespace testing;
using apdu::ByteVector;

LoadFile loadFileOf(std::size_t size, std::vector<std::string> applets = {"A000000062030101"})
{
    LoadFile file;
    file.packageAid = "A0000000620301";
    file.applets = std::move(applets);
    for (std::size_t i = 0; i < size; ++i)
        file.bytes.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return file;
}

// The commands of a script as scriptor reads them: every line that is no
// comment, its bytes in hex separated by spaces.
std::vector<ByteVector> commandsOf(const std::string& text)
{
    std::vector<ByteVector> commands;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("exit"), std::string::npos) << line;
        if (line.empty() || line[0] == '#')
            continue;
        ByteVector bytes;
        std::istringstream hex(line);
        for (std::string byte; hex >> byte;) {
            EXPECT_EQ(byte.size(), 2u) << line;
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
        }
        commands.push_back(bytes);
    }
    return commands;
}

// The byte stream the LOAD commands carry, checking their headers on the way.
ByteVector loadStream(const std::vector<ByteVector>& commands, unsigned blockSize)
{
    ByteVector stream;
    std::vector<const ByteVector*> loads;
    for (const auto& c : commands)
        if (c.size() >= 5 && c[1] == 0xE8)
            loads.push_back(&c);
    for (std::size_t i = 0; i < loads.size(); ++i) {
        const ByteVector& c = *loads[i];
        EXPECT_EQ(c[0], 0x80);
        EXPECT_EQ(c[2], i + 1 == loads.size() ? 0x80 : 0x00) << "block " << i;
        EXPECT_EQ(c[3], i) << "block " << i;
        EXPECT_EQ(c[4], c.size() - 5) << "block " << i;
        EXPECT_LE(c.size() - 5, blockSize);
        if (i + 1 < loads.size()) {
            EXPECT_EQ(c.size() - 5, blockSize);
        }
        stream.insert(stream.end(), c.begin() + 5, c.end());
    }
    return stream;
}

TEST(ApduScript, LoadBlocksCarryC4ItsBerLengthAndTheLoadFile)
{
    const struct {
        std::size_t size;
        ByteVector length;
    } sizes[] = {
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x81, 0x80}},
        {255, {0x81, 0xFF}},
        {256, {0x82, 0x01, 0x00}},
        {3000, {0x82, 0x0B, 0xB8}},
    };
    for (const auto& s : sizes) {
        for (const unsigned blockSize : {16u, 247u, 255u}) {
            SCOPED_TRACE(std::to_string(s.size) + " bytes in blocks of " + std::to_string(blockSize));
            const LoadFile file = loadFileOf(s.size);
            apdu::Options options;
            options.blockSize = blockSize;
            const auto script = apdu::makeScript(file, options, "card.cap");
            ByteVector expected{0xC4};
            expected.insert(expected.end(), s.length.begin(), s.length.end());
            expected.insert(expected.end(), file.bytes.begin(), file.bytes.end());
            EXPECT_EQ(loadStream(commandsOf(script.text), blockSize), expected);
        }
    }
    EXPECT_EQ(apdu::berLength(65536), (ByteVector{0x83, 0x01, 0x00, 0x00}));
}

TEST(ApduScript, AtMost256LoadBlocks)
{
    // C4, 82 and two length bytes, then the load file: 2,560 bytes are 256
    // blocks of 10, one byte more is 257.
    for (const std::size_t size : {2556u, 2557u}) {
        apdu::Options options;
        options.blockSize = 10;
        try {
            const auto script = apdu::makeScript(loadFileOf(size), options, "card.cap");
            EXPECT_EQ(size, 2556u);
            EXPECT_EQ(loadStream(commandsOf(script.text), 10).size(), 2560u);
        } catch (const Error& error) {
            EXPECT_EQ(size, 2557u);
            EXPECT_EQ(error.detail(), "the load needs 257 LOAD blocks of 10 bytes, more than the 256 a load may "
                                      "have; a block size of 11 or more would do");
        }
    }
}

TEST(ApduScript, EachOptionChangesWhatItShould)
{
    const std::string installForLoad = "80 E6 02 00 14 07 A0 00 00 00 62 03 01 08 A0 00 00 01 51 00 00 00 00 00 00";
    const std::string installApplet = "80 E6 0C 00 20 07 A0 00 00 00 62 03 01 08 A0 00 00 00 62 03 01 01 08 A0 00 "
                                      "00 00 62 03 01 01 01 00 02 C9 00 00";
    const struct {
        const char* name;
        std::function<void(apdu::Options&)> set;
        std::vector<std::string> commands; // all but the LOAD blocks, as hex lines
    } cases[] = {
        {"defaults", [](apdu::Options&) {}, {installForLoad, installApplet}},
        {"replace",
         [](apdu::Options& o) { o.replace = true; },
         {"80 E4 00 80 09 4F 07 A0 00 00 00 62 03 01", installForLoad, installApplet}},
        {"load only", [](apdu::Options& o) { o.loadOnly = true; }, {installForLoad}},
        {"security domain",
         [](apdu::Options& o) { o.securityDomain = {0xA0, 0, 0, 0, 3, 0, 0, 0}; },
         {"80 E6 02 00 14 07 A0 00 00 00 62 03 01 08 A0 00 00 00 03 00 00 00 00 00 00", installApplet}},
        {"SHA-1 hash",
         [](apdu::Options& o) { o.hash = apdu::HashKind::Sha1; },
         // the SHA-1 of the three bytes 01 08 0F, by python's hashlib
         {"80 E6 02 00 28 07 A0 00 00 00 62 03 01 08 A0 00 00 01 51 00 00 00 14 29 C4 BB 97 4B F7 A4 01 E2 E2 25 "
          "F0 F9 D7 AB 5E 49 8C C7 42 00 00",
          installApplet}},
        {"privileges, parameters and instance",
         [](apdu::Options& o) {
             o.privileges = {0x80, 0x00, 0x00};
             o.parameters = {0x01, 0x02};
             o.instance = ByteVector{0xA0, 0x00, 0x00, 0x00, 0x62, 0x09};
         },
         {installForLoad, "80 E6 0C 00 22 07 A0 00 00 00 62 03 01 08 A0 00 00 00 62 03 01 01 06 A0 00 00 00 62 09 "
                          "03 80 00 00 04 C9 02 01 02 00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apdu::Options options;
        c.set(options);
        const auto script = apdu::makeScript(loadFileOf(3), options, "card.cap");
        std::vector<std::string> others;
        std::istringstream lines(script.text);
        for (std::string line; std::getline(lines, line);)
            if (line[0] != '#' && line.rfind("80 E8", 0) != 0)
                others.push_back(line);
        EXPECT_EQ(others, c.commands);
    }

    apdu::Options one;
    one.instance = ByteVector{0xA0, 0x00, 0x00, 0x00, 0x62, 0x09};
    try {
        apdu::makeScript(loadFileOf(3, {"A000000062030101", "A000000062030102"}), one, "card.cap");
        ADD_FAILURE() << "an instance AID for two applets";
    } catch (const Error& error) {
        EXPECT_EQ(error.detail(), "--instance names one applet's instance, and the package has 2 applets");
    }
    one.format = apdu::ScriptFormat::GpShell;
    const auto gpshell = apdu::makeScript(loadFileOf(3), one, "card.cap").text;
    EXPECT_NE(gpshell.find("open_sc"), std::string::npos);
    EXPECT_NE(gpshell.find("\nsend_apdu -sc 1 -APDU 80E602001407A0"), std::string::npos) << gpshell;
}

// Keys made here, kept as PEM files as a user would have them.
struct PemKey {
    EVP_PKEY* key = nullptr;
    std::string path;
    ~PemKey() { EVP_PKEY_free(key); }
};

std::unique_ptr<PemKey> makeKey(const TempDir& dir, const std::string& name, const char* type, const char* detail)
{
    auto made = std::make_unique<PemKey>();
    made->key = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::stoul(detail))
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", detail);
    made->path = dir.file(name);
    FILE* out = std::fopen(made->path.c_str(), "w");
    PEM_write_PrivateKey(out, made->key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    return made;
}

// The E2 block at the start of the LOAD stream: the security domain and the signature.
std::pair<ByteVector, ByteVector> dapBlock(const ByteVector& stream)
{
    std::size_t at = 0;
    const auto length = [&] {
        std::size_t n = stream.at(at++);
        if (n > 0x80) {
            const std::size_t bytes = n & 0x7F;
            n = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                n = n << 8 | stream.at(at++);
        }
        return n;
    };
    EXPECT_EQ(stream.at(at++), 0xE2);
    length();
    EXPECT_EQ(stream.at(at++), 0x4F);
    const std::size_t sdLength = length();
    ByteVector sd(stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + sdLength));
    at += sdLength;
    EXPECT_EQ(stream.at(at++), 0xC3);
    const std::size_t signatureLength = length();
    return {sd, ByteVector(stream.begin() + static_cast<std::ptrdiff_t>(at),
                           stream.begin() + static_cast<std::ptrdiff_t>(at + signatureLength))};
}

bool verifies(EVP_PKEY* key, const EVP_MD* digest, bool pss, const ByteVector& signature, const ByteVector& data)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pkeyContext = nullptr;
    bool ok = EVP_DigestVerifyInit(context, &pkeyContext, digest, nullptr, key) == 1;
    if (ok && pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(pkeyContext, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(pkeyContext, EVP_sha256()) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyContext, 32) == 1;
    ok = ok && EVP_DigestVerify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

// r then s, as a card takes them, back into the DER that libcrypto verifies.
ByteVector derOf(const ByteVector& plain)
{
    const std::size_t half = plain.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(plain.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(plain.data() + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    ByteVector out(der, der + length);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

TEST(ApduScript, DapSignaturesVerifyWithTheKeysPublicHalf)
{
    TempDir dir;
    const LoadFile file = loadFileOf(600);
    const ByteVector sd{0xA0, 0x00, 0x00, 0x01, 0x51, 0x53, 0x50, 0x00};
    const struct {
        const char* name;
        const char* type;
        const char* detail;
        const char* algorithm;
        std::size_t signatureSize; // 0: as the key gives
    } keys[] = {
        {"rsa1024.pem", "RSA", "1024", "rsa-pkcs1-sha1", 128},
        {"rsa2048.pem", "RSA", "2048", "rsa-pss-sha256", 256},
        {"p256.pem", "EC", "P-256", "ecdsa-p256-sha256", 64},
        {"p384.pem", "EC", "P-384", "ecdsa-p384-sha384", 96},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        const auto key = makeKey(dir, k.name, k.type, k.detail);
        const auto signer = apdu::DapSigner::load(key->path);
        apdu::Options options;
        options.dap = apdu::Dap{&signer, sd};
        const auto script = apdu::makeScript(file, options, "card.cap");
        EXPECT_EQ(script.dapAlgorithm, k.algorithm);
        EXPECT_EQ(script.hash, apdu::HashKind::Sha256);
        const auto [named, signature] = dapBlock(loadStream(commandsOf(script.text), options.blockSize));
        EXPECT_EQ(named, sd);
        EXPECT_EQ(signature.size(), k.signatureSize);
        const std::string algorithm = k.algorithm;
        const EVP_MD* digest = algorithm == "rsa-pkcs1-sha1"      ? EVP_sha1()
                               : algorithm == "ecdsa-p384-sha384" ? EVP_sha384()
                                                                  : EVP_sha256();
        const bool ecdsa = std::string(k.type) == "EC";
        EXPECT_TRUE(verifies(key->key, digest, algorithm == "rsa-pss-sha256", ecdsa ? derOf(signature) : signature,
                             script.hashValue));
        // The signature is over the hash INSTALL [for load] carries, and not over anything else.
        ByteVector other = script.hashValue;
        other[0] ^= 1;
        EXPECT_FALSE(
            verifies(key->key, digest, algorithm == "rsa-pss-sha256", ecdsa ? derOf(signature) : signature, other));
    }

    // AES: CMAC, worked out again here.
    const std::string aesKey = "2b7e151628aed2a6abf7158809cf4f3c";
    writeFile(dir.file("aes.key"), bytesOf(aesKey + "\n"));
    const auto signer = apdu::DapSigner::load(dir.file("aes.key"));
    apdu::Options options;
    options.dap = apdu::Dap{&signer, sd};
    const auto script = apdu::makeScript(file, options, "card.cap");
    const auto signature = dapBlock(loadStream(commandsOf(script.text), options.blockSize)).second;
    ByteVector key;
    for (std::size_t i = 0; i < aesKey.size(); i += 2)
        key.push_back(static_cast<std::uint8_t>(std::stoul(aesKey.substr(i, 2), nullptr, 16)));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>("AES-128-CBC"), 0),
                           OSSL_PARAM_construct_end()};
    ByteVector expected(16);
    std::size_t length = 0;
    EVP_MAC_init(context, key.data(), key.size(), params);
    EVP_MAC_update(context, script.hashValue.data(), script.hashValue.size());
    EVP_MAC_final(context, expected.data(), &length, expected.size());
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    EXPECT_EQ(signature, expected);
}

TEST(ApduScript, KeysItCannotSignWithAreRefused)
{
    TempDir dir;
    const auto small = makeKey(dir, "rsa512.pem", "RSA", "512");
    const auto p521 = makeKey(dir, "p521.pem", "EC", "P-521");
    EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FILE* out = std::fopen(dir.file("ed25519.pem").c_str(), "w");
    PEM_write_PrivateKey(out, ed, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    EVP_PKEY_free(ed);
    writeFile(dir.file("short.key"), bytesOf("000102030405060708090A0B0C0D0E"));
    writeFile(dir.file("text.key"), bytesOf("not a key"));
    writeFile(dir.file("broken.pem"), bytesOf("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    writeFile(dir.file("public.pem"), bytesOf("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    writeFile(dir.file("locked.pem"),
              bytesOf("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n"));
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"rsa512.pem", "an RSA key of 512 bits, shorter than 1024"},
        {"p521.pem", "an EC key on the curve secp521r1, neither P-256 nor P-384"},
        {"ed25519.pem", "a private key of a kind (ED25519) other than RSA and EC"},
        {"short.key", "neither a PEM private key nor an AES key of 16, 24 or 32 bytes in hex"},
        {"text.key", "neither a PEM private key nor an AES key of 16, 24 or 32 bytes in hex"},
        {"broken.pem", "its PEM private key cannot be read"},
        {"public.pem", "it holds no private key (a public key or a certificate cannot sign)"},
        {"locked.pem", "its private key is protected by a passphrase"},
        {"missing.pem", "The DAP key cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            apdu::DapSigner::load(dir.file(c.file));
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            EXPECT_NE(error.detail().find(c.reason), std::string::npos) << error.detail();
        }
    }
}

} // namespace
} // namespace tolvane
