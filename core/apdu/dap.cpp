#include "core/apdu/dap.h"

#include "core/base/error.h"
#include "core/base/hex.h"
#include "core/base/owned.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <optional>

namespace tolvane::apdu {

struct DapSigner::Key {
    Owned<EVP_PKEY, EVP_PKEY_free> pkey;
    std::vector<std::uint8_t> aes;
    std::size_t coordinate = 0; // bytes of r and of s, for ECDSA
    const EVP_MD* digest = nullptr;
    bool pss = false;
};

namespace {

[[noreturn]] void refuseKey(const std::string& path, const std::string& detail)
{
    throw Error(ErrorKind::CannotOpen, path, "It is no DAP key this tool signs with: " + detail);
}

std::string openSslText()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The PEM callback that answers every passphrase prompt with none.
int noPassphrase(char*, int, int, void*)
{
    return 0;
}

} // namespace

DapSigner::~DapSigner() = default;
DapSigner::DapSigner(DapSigner&&) noexcept = default;
DapSigner& DapSigner::operator=(DapSigner&&) noexcept = default;

DapSigner DapSigner::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error(ErrorKind::CannotOpen, path, std::string("The DAP key cannot be read: ") + std::strerror(errno));
    std::string text;
    char buffer[4096];
    while (text.size() < 65536 && in.read(buffer, sizeof buffer).gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(in.gcount()));

    DapSigner signer;
    signer.path_ = path;
    signer.key_ = std::make_unique<Key>();
    Key& key = *signer.key_;
    if (text.find("-----BEGIN") == std::string::npos) {
        const auto aes = bytesFromHex(text, HexSpaces::Ignored);
        if (!aes || (aes->size() != 16 && aes->size() != 24 && aes->size() != 32))
            refuseKey(path, "neither a PEM private key nor an AES key of 16, 24 or 32 bytes in hex");
        key.aes = *aes;
        signer.algorithm_ = "aes-cmac";
        return signer;
    }
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY") != std::string::npos ||
        text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos)
        refuseKey(path, "its private key is protected by a passphrase, which this tool does not ask for; "
                        "write it without one (openssl pkey -in KEY -out PLAIN)");
    if (text.find("PRIVATE KEY-----") == std::string::npos)
        refuseKey(path, "it holds no private key (a public key or a certificate cannot sign)");
    const Owned<BIO, BIO_free> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    key.pkey.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key.pkey)
        refuseKey(path, "its PEM private key cannot be read (" + openSslText() + ")");
    const int bits = EVP_PKEY_get_bits(key.pkey.get());
    if (EVP_PKEY_get_base_id(key.pkey.get()) == EVP_PKEY_RSA) {
        if (bits < 1024)
            refuseKey(path, "an RSA key of " + std::to_string(bits) + " bits, shorter than 1024");
        key.pss = bits > 1024;
        key.digest = bits > 1024 ? EVP_sha256() : EVP_sha1();
        signer.algorithm_ = bits > 1024 ? "rsa-pss-sha256" : "rsa-pkcs1-sha1";
    } else if (EVP_PKEY_get_base_id(key.pkey.get()) == EVP_PKEY_EC) {
        char group[64] = {};
        std::size_t length = 0;
        EVP_PKEY_get_utf8_string_param(key.pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length);
        const std::string name(group);
        if (name == "prime256v1" || name == "P-256") {
            key.digest = EVP_sha256(), key.coordinate = 32, signer.algorithm_ = "ecdsa-p256-sha256";
        } else if (name == "secp384r1" || name == "P-384") {
            key.digest = EVP_sha384(), key.coordinate = 48, signer.algorithm_ = "ecdsa-p384-sha384";
        } else {
            refuseKey(path, "an EC key on the curve " + (name.empty() ? std::string("(unnamed)") : name) +
                                ", neither P-256 nor P-384");
        }
    } else {
        refuseKey(path, std::string("a private key of a kind (") + EVP_PKEY_get0_type_name(key.pkey.get()) +
                            ") other than RSA and EC");
    }
    return signer;
}

std::vector<std::uint8_t> DapSigner::sign(const std::vector<std::uint8_t>& hash) const
{
    const Key& key = *key_;
    const auto failed = [this] {
        throw Error(ErrorKind::CannotOpen, path_, "The DAP key did not sign: " + openSslText());
    };
    std::vector<std::uint8_t> signature;
    if (!key.aes.empty()) {
        const Owned<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
        const Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> context(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
        const char* cipher = key.aes.size() == 16   ? "AES-128-CBC"
                             : key.aes.size() == 24 ? "AES-192-CBC"
                                                    : "AES-256-CBC";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
                               OSSL_PARAM_construct_end()};
        signature.resize(16);
        std::size_t length = 0;
        if (!context || EVP_MAC_init(context.get(), key.aes.data(), key.aes.size(), params) != 1 ||
            EVP_MAC_update(context.get(), hash.data(), hash.size()) != 1 ||
            EVP_MAC_final(context.get(), signature.data(), &length, signature.size()) != 1)
            failed();
        signature.resize(length);
        return signature;
    }
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pkeyContext = nullptr; // belongs to `context`
    std::size_t length = 0;
    bool done =
        context && EVP_DigestSignInit(context.get(), &pkeyContext, key.digest, nullptr, key.pkey.get()) == 1;
    if (done && key.pss)
        done = EVP_PKEY_CTX_set_rsa_padding(pkeyContext, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md(pkeyContext, EVP_sha256()) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyContext, 32) == 1;
    else if (done && EVP_PKEY_get_base_id(key.pkey.get()) == EVP_PKEY_RSA)
        done = EVP_PKEY_CTX_set_rsa_padding(pkeyContext, RSA_PKCS1_PADDING) == 1;
    done = done && EVP_DigestSign(context.get(), nullptr, &length, hash.data(), hash.size()) == 1;
    signature.resize(length);
    done = done && EVP_DigestSign(context.get(), signature.data(), &length, hash.data(), hash.size()) == 1;
    if (!done)
        failed();
    signature.resize(length);
    if (key.coordinate == 0)
        return signature;
    const auto plain = ecdsaRawSignature(signature, key.coordinate);
    if (!plain)
        failed();
    return *plain;
}

std::optional<std::vector<std::uint8_t>> ecdsaRawSignature(const std::vector<std::uint8_t>& der,
                                                           std::size_t coordinate)
{
    const unsigned char* at = der.data();
    const Owned<ECDSA_SIG, ECDSA_SIG_free> parsed(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size())));
    if (!parsed || at != der.data() + der.size())
        return std::nullopt;
    std::vector<std::uint8_t> plain(2 * coordinate);
    const int size = static_cast<int>(coordinate);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), plain.data(), size) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), plain.data() + coordinate, size) < 0)
        return std::nullopt;
    return plain;
}

} // namespace tolvane::apdu
