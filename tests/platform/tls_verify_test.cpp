// Our clients' check of a TLS server's certificate against a real handshake on loopback: the same
// refusals on every host, and on Windows a chain completed by Windows' own engine.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <chrono>
#include <cstddef>

#include "internal/platform/tls_trust.hpp"
#include "internal/platform/tls_verify.hpp"
#ifdef _WIN32
#include "internal/platform/tls_verify_win.hpp"
#endif
#include "tests/support/test_certificate.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using lumitrove::testing::CertificateRequest;
using lumitrove::testing::KeyAndCertificate;
using lumitrove::testing::makeCertificate;

struct Outcome {
    bool accepted = false;
    long verifyResult = X509_V_OK;
};

// One handshake: a server on loopback presenting `chainPem` (its own certificate first), a client
// that trusts the system's roots plus `rootPem` and checks the certificate as the programs do.
// Both sides run on one thread, bounded in time, so a side left waiting cannot hang the test.
Outcome handshake(const std::string& chainPem, const std::string& keyPem, const std::string& host, const std::string& rootPem,
                  bool systemRoots = true) {
    asio::io_context io;
    ssl::context serverTls(ssl::context::tls_server);
    serverTls.use_certificate_chain(asio::buffer(chainPem));
    serverTls.use_private_key(asio::buffer(keyPem), ssl::context::pem);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ssl::stream<tcp::socket> server(io, serverTls);

    ssl::context clientTls(ssl::context::tls_client);
    if (systemRoots) (void)lumitrove::platform::useSystemTrust(clientTls);
    clientTls.add_certificate_authority(asio::buffer(rootPem));
    clientTls.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> client(io, clientTls);
    client.set_verify_callback(lumitrove::platform::peerVerification(host));
    SSL_set_tlsext_host_name(client.native_handle(), host.c_str());

    bool done = false;
    boost::system::error_code result;
    auto finish = [&](boost::system::error_code ec) {
        done = true;
        result = ec;
        boost::system::error_code ignored;
        client.next_layer().close(ignored);  // a server still waiting for the client ends too
        server.next_layer().close(ignored);
    };
    acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
        if (!ec) server.async_handshake(ssl::stream_base::server, [](boost::system::error_code) {});
    });
    client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
        if (ec) return finish(ec);
        client.async_handshake(ssl::stream_base::client, finish);
    });
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(done) << "the handshake did not end within 20 s";
    return Outcome{done && !result, SSL_get_verify_result(client.native_handle())};
}

// Each fixture's authorities carry names of their own: Windows' engine keeps certificates it has
// seen, and an earlier fixture's namesake with another key breaks the chain.
int fixtureNumber = 0;

class TlsVerify : public ::testing::Test {
protected:
    std::string suffix = " " + std::to_string(++fixtureNumber);
    // RSA throughout: Windows' engine under Wine misjudges some ECDSA signatures.
    static KeyAndCertificate make(CertificateRequest r, const KeyAndCertificate* issuer = nullptr) {
        r.rsa = true;
        return makeCertificate(r, issuer);
    }
    KeyAndCertificate root = make({"Lumitrove Test Root" + suffix, "", true, 1});
    KeyAndCertificate intermediate = make({"Lumitrove Test Intermediate" + suffix, "", true, 2}, &root);
    KeyAndCertificate otherRoot = make({"Somebody Else" + suffix, "", true, 3});

    KeyAndCertificate server(CertificateRequest r) { return make(r, &intermediate); }
    // A certificate for localhost from the intermediate, valid now or expired.
    KeyAndCertificate localhost(long serial, bool expired = false) {
        CertificateRequest r{"localhost", "DNS:localhost", false, serial};
        r.expired = expired;
        return server(r);
    }
};

TEST_F(TlsVerify, RefusalsAreTheSameOnEveryHost) {
    const CertificateRequest good{"localhost", "DNS:localhost", false, 10};
    CertificateRequest expired = good;
    expired.expired = true;
    const KeyAndCertificate selfSigned = make({"localhost", "DNS:localhost", false, 11});
    const KeyAndCertificate valid = server(good);
    const KeyAndCertificate old = server(expired);
    struct Case {
        const char* name;
        KeyAndCertificate presented;
        std::string chainSent;  // after the server's own certificate
        std::string host;
        const KeyAndCertificate* trusted;
        bool accepted;
        long verifyResult;
    } cases[] = {
        {"a chain to a trusted root", valid, intermediate.certPem, "localhost", &root, true, X509_V_OK},
        {"expired", old, intermediate.certPem, "localhost", &root, false, X509_V_ERR_CERT_HAS_EXPIRED},
        {"another name", valid, intermediate.certPem, "cloud.example", &root, false, X509_V_ERR_UNSPECIFIED},
        {"self-signed", selfSigned, "", "localhost", &root, false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"a root nobody trusts", valid, intermediate.certPem, "localhost", &otherRoot, false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = handshake(c.presented.certPem + c.chainSent, c.presented.keyPem, c.host, c.trusted->certPem);
        EXPECT_EQ(out.accepted, c.accepted);
        EXPECT_EQ(out.verifyResult, c.verifyResult) << X509_verify_cert_error_string(out.verifyResult);
    }
}

#ifdef _WIN32
std::unique_ptr<X509, decltype(&X509_free)> readCertificate(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

// Windows' verdict alone, on a chain to a root it does not hold. Wine's SSL policy passes a chain
// that ends short of any root; the engine's own findings must refuse it.
TEST_F(TlsVerify, WindowsRefusesAChainEndingShortOfARoot) {
    const KeyAndCertificate valid = server({"localhost", "DNS:localhost", false, 13});
    auto leaf = readCertificate(valid.certPem);
    auto middle = readCertificate(intermediate.certPem);
    ASSERT_TRUE(leaf && middle);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> sent(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
    sk_X509_push(sent.get(), middle.get());
    for (const char* host : {"localhost", "cloud.example"}) {
        SCOPED_TRACE(host);
        const DWORD error = lumitrove::platform::windowsChainError(leaf.get(), sent.get(), host);
        EXPECT_TRUE(error == static_cast<DWORD>(CERT_E_CHAINING) || error == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT))
            << std::hex << error;
    }
}

// A store of Windows' kind holding the given PEM certificates.
HCERTSTORE storeOf(std::initializer_list<const std::string*> pems) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    for (const std::string* pem : pems) {
        auto x = readCertificate(*pem);
        unsigned char* der = nullptr;
        const int n = i2d_X509(x.get(), &der);
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(n), CERT_STORE_ADD_ALWAYS, nullptr);
        OPENSSL_free(der);
    }
    return store;
}

// An engine whose only root and other certificates are the test's stands in for the system's,
// which a test cannot fill (on a real PC a new user root raises a confirmation window; Wine's
// engine reads its stores once): what a fresh PC's engine does once it has fetched what the
// server left out.
class TestEngine {
public:
    TestEngine(const std::string& rootPem, const std::string& fetchedPem)
        : roots_(storeOf({&rootPem})), fetched_(storeOf({&fetchedPem})) {
        CERT_CHAIN_ENGINE_CONFIG config{};
        // The Windows 7 layout, which has the exclusive root: Wine refuses the Windows 8 one.
        config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
        config.hExclusiveRoot = roots_;
        config.cAdditionalStore = 1;
        config.rghAdditionalStore = &fetched_;
        if (!CertCreateCertificateChainEngine(&config, &engine_)) ADD_FAILURE() << GetLastError();
    }
    ~TestEngine() {
        if (engine_) CertFreeCertificateChainEngine(engine_);
        CertCloseStore(fetched_, 0);
        CertCloseStore(roots_, 0);
    }
    HCERTCHAINENGINE get() const { return engine_; }

private:
    HCERTSTORE roots_, fetched_;
    HCERTCHAINENGINE engine_ = nullptr;
};

TEST_F(TlsVerify, WindowsCompletesAChainFromItsOwnStores) {
    TestEngine engine(root.certPem, intermediate.certPem);
    const KeyAndCertificate valid = localhost(14);
    const KeyAndCertificate expired = localhost(15, true);
    struct Case {
        const char* name;
        const KeyAndCertificate* presented;
        const char* host;
        DWORD error;
    } cases[] = {
        {"the intermediate left out", &valid, "localhost", 0},
        {"another name", &valid, "cloud.example", static_cast<DWORD>(CERT_E_CN_NO_MATCH)},
        {"expired", &expired, "localhost", static_cast<DWORD>(CERT_E_EXPIRED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto leaf = readCertificate(c.presented->certPem);
        EXPECT_EQ(lumitrove::platform::windowsChainError(leaf.get(), nullptr, c.host, engine.get()), c.error) << std::hex;
    }
}

// The whole chain's check a connection makes on Windows, without a handshake: OpenSSL's store
// holds `trusted` (or nothing), the server sent `sent` after its own certificate, and Windows'
// engine knows the test's root and intermediate. Returns the check's answer and the error left.
struct ChainVerdict {
    int accepted;
    int error;
};
ChainVerdict checkChain(const KeyAndCertificate& presented, const std::string* sent, const std::string* trusted,
                        const char* host, HCERTCHAINENGINE engine, bool askWindows = true) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509, decltype(&X509_free)> trustedCert(nullptr, X509_free);
    if (trusted) {
        trustedCert = readCertificate(*trusted);
        X509_STORE_add_cert(store.get(), trustedCert.get());
    }
    auto leaf = readCertificate(presented.certPem);
    std::unique_ptr<X509, decltype(&X509_free)> middle(nullptr, X509_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
    if (sent) {
        middle = readCertificate(*sent);
        sk_X509_push(chain.get(), middle.get());
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), chain.get());
    // The name check the connections make in OpenSSL's terms, so its refusals are its own.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, 0);
    const int accepted = askWindows ? lumitrove::platform::verifyChainWithWindows(ctx.get(), host, engine)
                                    : X509_verify_cert(ctx.get());
    return {accepted, X509_STORE_CTX_get_error(ctx.get())};
}

TEST_F(TlsVerify, OnWindowsAChainOpenSSLCannotCompleteIsWindowsToJudge) {
    TestEngine engine(root.certPem, intermediate.certPem);
    const KeyAndCertificate valid = localhost(17);
    const KeyAndCertificate expired = localhost(16, true);
    const KeyAndCertificate selfSigned = make({"localhost", "DNS:localhost", false, 18});
    struct Case {
        const char* name;
        const KeyAndCertificate* presented;
        const std::string* sent;
        const std::string* trusted;  // by OpenSSL
        const char* host;
        bool accepted;
    } cases[] = {
        {"OpenSSL completes it", &valid, &intermediate.certPem, &root.certPem, "localhost", true},
        {"a root only Windows holds", &valid, &intermediate.certPem, nullptr, "localhost", true},
        {"an intermediate only Windows holds", &valid, nullptr, &root.certPem, "localhost", true},
        {"another name", &valid, &intermediate.certPem, nullptr, "cloud.example", false},
        {"expired", &expired, &intermediate.certPem, nullptr, "localhost", false},
        {"self-signed", &selfSigned, nullptr, nullptr, "localhost", false},
        {"no name to check", &valid, &intermediate.certPem, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChainVerdict got = checkChain(*c.presented, c.sent, c.trusted, c.host, engine.get());
        EXPECT_EQ(got.accepted == 1, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(got.error, X509_V_OK) << X509_verify_cert_error_string(got.error);
        } else {
            // Refused by both: the error is OpenSSL's own, as on every other host.
            const ChainVerdict openssl = checkChain(*c.presented, c.sent, c.trusted, c.host, engine.get(), false);
            EXPECT_EQ(got.error, openssl.error) << X509_verify_cert_error_string(got.error);
            EXPECT_NE(got.error, X509_V_OK);
        }
    }
}
#endif

}  // namespace
