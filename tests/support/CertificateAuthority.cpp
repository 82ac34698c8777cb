#include "CertificateAuthority.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Spawn.hpp"

namespace certificates {
namespace {

using namespace std::chrono_literals;

// Longer than any key takes to make on a loaded machine.
constexpr auto kOpensslWait = 120s;

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs openssl with `arguments` to its end, what it says in a file of the
// authority's; throws unless it ends with status 0 in time.
void openssl(const std::string &dir, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), kOpenssl);
    const std::string said = dir + "/openssl.out";
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
        throw std::runtime_error("cannot open the streams for openssl");
    }
    const pid_t pid = spawn::start(arguments, dir, {in, out, out});
    (void)::close(in);
    (void)::close(out);
    const auto deadline = std::chrono::steady_clock::now() + kOpensslWait;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            throw std::runtime_error("waitpid for openssl failed");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            throw std::runtime_error("openssl " + arguments[1] + " did not end in time");
        }
        std::this_thread::sleep_for(5ms);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("openssl " + arguments[1] + " failed: " + readText(said));
    }
}

} // namespace

Authority::Authority(std::string dir, const std::string &name, const std::string &serverNames) : dir_(std::move(dir))
{
    writeText(file("index.txt"), "");
    writeText(file("serial"), "1000\n");
    if (::mkdir(file("certs").c_str(), 0700) != 0) {
        throw std::runtime_error("cannot make " + file("certs"));
    }
    // As deploy/tls.md writes it.
    writeText(file("ca.cnf"), "[ ca ]\ndefault_ca = imgxfer\n"
                              "[ imgxfer ]\ndir = " +
                                  dir_ +
                                  "\ndatabase = $dir/index.txt\nserial = $dir/serial\nnew_certs_dir = $dir/certs\n"
                                  "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\ndefault_md = sha256\n"
                                  "default_days = 825\ndefault_crl_days = 30\npolicy = by_name\n"
                                  "[ by_name ]\ncommonName = supplied\n"
                                  "[ client ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                                  "extendedKeyUsage = clientAuth\n"
                                  "[ server ]\nbasicConstraints = CA:FALSE\n"
                                  "keyUsage = digitalSignature, keyEncipherment\nextendedKeyUsage = serverAuth\n"
                                  "subjectAltName = " +
                                  serverNames + "\n");
    openssl(dir_, {"req", "-x509", "-newkey", "rsa:2048", "-noenc", "-days", "3650", "-subj", "/CN=" + name, "-keyout",
                   file("ca.key"), "-out", file("ca.pem")});
}

void Authority::issue(const std::string &commonName, const std::string &kind)
{
    openssl(dir_, {"req", "-newkey", "rsa:2048", "-noenc", "-subj", "/CN=" + commonName, "-keyout",
                   file(commonName + ".key"), "-out", file(commonName + ".csr")});
    openssl(dir_, {"ca", "-batch", "-config", file("ca.cnf"), "-extensions", kind, "-in", file(commonName + ".csr"),
                   "-out", file(commonName + ".pem")});
}

void Authority::revoke(const std::string &commonName)
{
    openssl(dir_, {"ca", "-config", file("ca.cnf"), "-revoke", file(commonName + ".pem")});
}

void Authority::writeRevocationList(const std::string &path)
{
    openssl(dir_, {"ca", "-config", file("ca.cnf"), "-gencrl", "-out", path});
}

} // namespace certificates
