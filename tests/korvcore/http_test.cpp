// kr_http_socket against a real HTTPS server on the loopback interface, with
// a certificate authority and a server certificate made at test time.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "korvcore/korvcore.h"

namespace {

// The fixture shares one server process, one temporary directory and one port across the whole
// suite through static members, while each test builds its own kr_http_socket.
class HttpSocket : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // KORV_CA_FILE is cleared so the suite starts without a CA file from the outer
        // environment.
        unsetenv("KORV_CA_FILE");
        // mkdtemp replaces the XXXXXX in place, so the array must be writable and afterwards holds
        // the created directory's name.
        char pattern[] = "/tmp/korvcore-http-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        // A CA, a server certificate it signs for "localhost" only, and an
        // unrelated second CA.
        std::string script = "cd '" + dir_ + "' && exec >openssl.log 2>&1 && " +
                             "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
                             "keyUsage=digitalSignature,keyEncipherment\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
                             "for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                             "-nodes -keyout $ca.key -out $ca.pem -days 2 -subj \"/CN=Korv Test $ca\" "
                             "-addext basicConstraints=critical,CA:TRUE "
                             "-addext keyUsage=critical,keyCertSign,cRLSign || exit 1; done && "
                             "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
                             "-out server.csr -subj /CN=localhost && "
                             "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                             "-out server.pem -days 2 -extfile ext.cnf";
        // The script runs in dir_ and sends all its output to openssl.log. It makes two
        // self-signed CAs, "ca" and "other", and a server key and request. Only "ca" signs the
        // server certificate, with ext.cnf limiting it to DNS:localhost and serverAuth. A nonzero
        // shell status fails the suite setup.
        ASSERT_EQ(0, std::system(script.c_str())) << "openssl failed, see " << dir_ << "/openssl.log";

        // The test runner must set KORV_SOURCE_DIR to locate the Python server script.
        const char* source = std::getenv("KORV_SOURCE_DIR");
        ASSERT_NE(nullptr, source);
        std::string server = std::string(source) + "/tests/korvcore/https_server.py";
        std::string cert = dir_ + "/server.pem", key = dir_ + "/server.key";
        // The pipe carries the child's stdout, and the server's first output line is read as its
        // port number.
        int out[2];
        ASSERT_EQ(0, pipe(out));
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // In the child, stdout becomes the pipe's write end, and both original descriptors are
            // closed before exec.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp("python3", "python3", server.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
            // This is reached only if execlp fails. _exit leaves the forked copy without running
            // the parent's exit handlers.
            _exit(127);
        }
        // The parent closes its write end, so fgets sees end of file instead of blocking if the
        // server exits before printing.
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[64] = {0};
        ASSERT_NE(nullptr, fgets(line, sizeof line, in)) << "the test server did not start";
        // fclose also closes out[0].
        fclose(in);
        // atoi gives 0 for text that is not a number, and ASSERT_GT rejects that.
        port_ = std::atoi(line);
        ASSERT_GT(port_, 0);
    }

    static void TearDownTestSuite() {
        // The server is stopped with SIGTERM and then reaped. pid_ stays -1 if setup never forked.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        // The directory is removed only when mkdtemp had filled dir_.
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Each test ends with KORV_CA_FILE unset, so one test's setenv cannot affect later tests.
    void TearDown() override { unsetenv("KORV_CA_FILE"); }

    static std::string url(const char* host, const char* path) {
        return std::string("https://") + host + ":" + std::to_string(port_) + path;
    }
    static std::string ca() { return dir_ + "/ca.pem"; }

    static std::string dir_;
    static pid_t pid_;
    static int port_;
};

std::string HttpSocket::dir_;
pid_t HttpSocket::pid_ = -1;
int HttpSocket::port_ = 0;

// With the signing CA set explicitly, a verified GET returns the body as a NUL-terminated buffer.
// length gets the byte count (5), the status is 200, and the error string is empty on success.
TEST_F(HttpSocket, VerifiedGetWithTheCaFile) {
    kr_http_socket socket;
    socket.SetCaFile(ca().c_str());
    int64_t length = -1;
    char* reply = socket.GetHttpData(url("localhost", "/hello").c_str(), 0, nullptr, 0, nullptr, &length);
    ASSERT_NE(nullptr, reply) << socket.LastErrorString();
    EXPECT_STREQ("hello", reply);
    EXPECT_EQ(5, length);
    EXPECT_EQ(200, socket.GetStatusCode());
    EXPECT_STREQ("", socket.LastErrorString());
}

TEST_F(HttpSocket, CaFileFromTheEnvironment) {
    // The variable is set before the socket is built, and SetCaFile is never called, so the CA
    // comes only from the environment.
    setenv("KORV_CA_FILE", ca().c_str(), 1);
    kr_http_socket socket;
    char* reply = socket.GetHttpData(url("localhost", "/hello").c_str(), 0, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, reply) << socket.LastErrorString();
    EXPECT_STREQ("hello", reply);
}

// Every case must fail before any HTTP status arrives: no reply, a non-empty error and status 0.
// The third case has the right CA but connects by IP address, which the certificate's
// subjectAltName does not list.
TEST_F(HttpSocket, VerificationFailures) {
    struct Case {
        const char* what;
        std::string ca_file;  // empty: the system's store
        const char* host;
    } cases[] = {
        {"no CA: the system store does not know the test CA", "", "localhost"},
        {"another CA", dir_ + "/other.pem", "localhost"},
        {"the certificate does not name 127.0.0.1", ca(), "127.0.0.1"},
    };
    for (const Case& c : cases) {
        kr_http_socket socket;
        // When ca_file is empty, SetCaFile is not called at all.
        if (!c.ca_file.empty()) socket.SetCaFile(c.ca_file.c_str());
        char* reply = socket.GetHttpData(url(c.host, "/hello").c_str(), 0, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(nullptr, reply) << c.what;
        EXPECT_STRNE("", socket.LastErrorString()) << c.what;
        EXPECT_EQ(0, socket.GetStatusCode()) << c.what;
    }
}

TEST_F(HttpSocket, PostBodyArrivesWhole) {
    kr_http_socket socket;
    socket.SetCaFile(ca().c_str());
    // The explicit length of 24 keeps the embedded NUL and the 0xff byte inside the string.
    std::string body("<xml>\0binary\xff tail</xml>", 24);
    body += std::string(200000, 'p');  // larger than one TLS record
    int64_t length = 0;
    char* reply = socket.GetHttpData(url("localhost", "/echo").c_str(), 1, body.data(),
                                     static_cast<int64_t>(body.size()), nullptr, &length);
    ASSERT_NE(nullptr, reply) << socket.LastErrorString();
    ASSERT_EQ(static_cast<int64_t>(body.size()), length);
    EXPECT_EQ(0, std::memcmp(body.data(), reply, body.size()));
    // The reply has one extra NUL past length, even though the body itself contains a NUL.
    EXPECT_EQ('\0', reply[length]);

    // A NUL-terminated body with length -1, and an empty body.
    reply = socket.GetHttpData(url("localhost", "/echo").c_str(), 1, "name=value", -1, nullptr, &length);
    ASSERT_NE(nullptr, reply);
    EXPECT_STREQ("name=value", reply);
    // A null body with length 0 is still posted, and the echo gives back 0 bytes.
    reply = socket.GetHttpData(url("localhost", "/echo").c_str(), 1, nullptr, 0, nullptr, &length);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(0, length);
}

TEST_F(HttpSocket, StatusCodesAndHeaders) {
    kr_http_socket socket;
    socket.SetCaFile(ca().c_str());
    // One socket is reused for all four requests, so GetStatusCode reports the latest one. A 404
    // or 500 still yields a non-null reply that holds the body.
    for (int code : {200, 201, 404, 500}) {
        std::string path = "/status/" + std::to_string(code);
        char* reply = socket.GetHttpData(url("localhost", path.c_str()).c_str(), 0, nullptr, 0, nullptr, nullptr);
        ASSERT_NE(nullptr, reply) << code;  // an HTTP error is still a reply
        EXPECT_EQ(code, socket.GetStatusCode());
        EXPECT_EQ("status " + std::to_string(code), reply);
    }
    // Extra headers are passed as one string, separated by CRLF and without a trailing CRLF.
    // /headers answers with the value of X-Korv-Test.
    char* reply = socket.GetHttpData(url("localhost", "/headers").c_str(), 0, nullptr, 0,
                                     "X-Other: 1\r\nX-Korv-Test: marker 42", nullptr);
    ASSERT_NE(nullptr, reply);
    EXPECT_STREQ("marker 42", reply);
}

TEST_F(HttpSocket, ConnectFailureAndTimeOut) {
    kr_http_socket socket;
    socket.SetCaFile(ca().c_str());
    // Port 1 on the loopback interface: nothing listens there.
    EXPECT_EQ(nullptr, socket.GetHttpData("https://127.0.0.1:1/", 0, nullptr, 0, nullptr, nullptr));
    EXPECT_STRNE("", socket.LastErrorString());

    // /slow must be abandoned with an error in under 8 seconds. The clock difference divided by
    // the clock frequency gives seconds.
    socket.SetTimeouts(5, 1);
    int64_t start = mp_getclock();
    EXPECT_EQ(nullptr, socket.GetHttpData(url("localhost", "/slow").c_str(), 0, nullptr, 0, nullptr, nullptr));
    double seconds = static_cast<double>(mp_getclock() - start) / static_cast<double>(mp_getclockfrequency());
    EXPECT_LT(seconds, 8.0);
    EXPECT_STRNE("", socket.LastErrorString());

    // An empty URL and a non-https scheme both give null.
    EXPECT_EQ(nullptr, socket.GetHttpData("", 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, socket.GetHttpData("file:///etc/hostname", 0, nullptr, 0, nullptr, nullptr));
}

}  // namespace
