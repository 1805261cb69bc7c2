#pragma once

// Real peers for the tunnel tests: a TCP echo server in a thread, websockify,
// the project's test gateway and the sockvane program, each on 127.0.0.1 with
// ports chosen at run time and stopped by the fixture on every path.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

extern char **environ;

namespace tt {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char pattern[] = "/tmp/qlmr-tunnel-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// A free port below 49152: the tunnel's listener searches its own port from
// 49152 up, so a fixed port of a test must lie below that range. Drawn at
// random, so that tests running side by side rarely pick the same one.
inline int freePort()
{
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port;
        {
            std::lock_guard<std::mutex> lock(mutex);
            port = 20000 + static_cast<int>(random() % 28000);
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

inline int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool waitForPort(int port, std::chrono::milliseconds timeout = 20s)
{
    return waitFor(
        [port] {
            int fd = connectTo(port);
            if (fd < 0)
                return false;
            close(fd);
            return true;
        },
        timeout);
}

inline bool sendAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `size` bytes came, the peer closed or the time is up.
inline std::string receive(int fd, size_t size, std::chrono::milliseconds timeout = 20s)
{
    std::string got;
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    while (got.size() < size && Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// True when the peer closes the connection within the time.
inline bool closedByPeer(int fd, std::chrono::milliseconds timeout = 20s)
{
    char buffer[4096];
    return waitFor(
        [&] {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 0) <= 0)
                return false;
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN);
        },
        timeout);
}

inline std::string pattern(size_t size, unsigned seed = 7)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xff);
    return data;
}

class Process {
public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() { kill(); }

    bool start(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
               const std::string &output = "/dev/null")
    {
        std::map<std::string, std::string> all;
        for (char **e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos)
                all[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto &[k, v] : env)
            all[k] = v;
        std::vector<std::string> envText;
        for (const auto &[k, v] : all)
            envText.push_back(k + "=" + v);
        std::vector<char *> argv, envp;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (auto &e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            pid_ = -1;
        return pid_ > 0;
    }

    // Exit status, 128 + signal when killed, or -1 when still running at the deadline.
    int wait(std::chrono::milliseconds timeout = 30s)
    {
        if (pid_ <= 0)
            return status_;
        int status = 0;
        bool done = waitFor(
            [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!done)
            return -1;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    void signal(int sig) const
    {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }

    void kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        if (wait(5s) < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid() const { return pid_; }

    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return true;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// TCP echo server on 127.0.0.1; counts the connections it accepted.
class EchoServer {
public:
    EchoServer()
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(listen_, 16);
        acceptor_ = std::thread([this] { run(); });
    }
    ~EchoServer()
    {
        stop_ = true;
        acceptor_.join();
        for (auto &t : connections_)
            t.join();
        close(listen_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd pfd{listen_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++accepted_;
            connections_.emplace_back([this, fd] { echo(fd); });
        }
    }
    void echo(int fd)
    {
        char buffer[65536];
        while (!stop_) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(fd, std::string(buffer, static_cast<size_t>(n))))
                break;
        }
        close(fd);
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

// A gateway on 127.0.0.1 that misbehaves: Silent takes every connection and
// never says a word (no upgrade answer, no TLS handshake); Stalled answers the
// WebSocket upgrade and then never reads again; Flooding answers it and then
// sends binary frames of floodPayload() as fast as the tunnel takes them,
// until it has taken nothing for a second (or 512 MiB went in), and then ends
// the frame under way; Scripted answers it, sends `script` and keeps what comes
// back until the tunnel hangs up (or 10 s passed). Connections stay open until
// the object goes.
class BadGateway {
public:
    enum Mode { Silent, Stalled, Flooding, Scripted };

    static constexpr size_t kFloodFrame = 16 * 1024;
    // The payload of the flood's first `size` bytes: frame k carries
    // pattern(kFloodFrame, k % 256).
    static std::string floodPayload(size_t size)
    {
        std::string data;
        for (unsigned k = 0; data.size() < size; ++k)
            data += pattern(kFloodFrame, k % 256);
        data.resize(size);
        return data;
    }

    explicit BadGateway(Mode mode, std::string script = {}) : mode_(mode), script_(std::move(script))
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(listen_, 16);
        acceptor_ = std::thread([this] { run(); });
    }
    ~BadGateway()
    {
        stop_ = true;
        acceptor_.join();
        for (int fd : connections_)
            close(fd);
        close(listen_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int upgraded() const { return upgraded_; }
    // Bytes the flood got in before the tunnel held it back; 0 until then.
    size_t heldBack() const { return heldBack_; }
    // Payload bytes of the whole flood, once its last frame is out; 0 until then.
    size_t floodTotal() const { return floodTotal_; }
    // Scripted: true once the tunnel hung up after the script, with what it sent.
    bool hungUp() const { return hungUp_; }
    std::string replies() const
    {
        std::lock_guard<std::mutex> lock(repliesMutex_);
        return replies_;
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd pfd{listen_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            connections_.push_back(fd);
            ++accepted_;
            if (mode_ != Silent && upgrade(fd)) {
                ++upgraded_;
                if (mode_ == Flooding)
                    flood(fd);
                else if (mode_ == Scripted)
                    play(fd);
            }
        }
    }

    void flood(int fd)
    {
        // 256 frames of 16 KiB, sent round and round
        std::string frames;
        for (unsigned k = 0; k < 256; ++k)
            frames += std::string("\x82\x7e\x40\x00", 4) + pattern(kFloodFrame, k);
        const size_t frameSize = 4 + kFloodFrame;
        size_t sent = 0;
        auto lastProgress = Clock::now();
        while (!stop_ && sent < 512u * 1024 * 1024 && Clock::now() - lastProgress < 1s) {
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            const size_t at = sent % frames.size();
            ssize_t n = send(fd, frames.data() + at, frames.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                lastProgress = Clock::now();
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return;
            }
        }
        heldBack_ = sent;
        // the frame under way ends, so that the stream ends whole
        const size_t whole = (sent + frameSize - 1) / frameSize;
        while (!stop_ && sent < whole * frameSize) {
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            ssize_t n = send(fd, frames.data() + sent % frames.size(), whole * frameSize - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
        }
        if (sent == whole * frameSize)
            floodTotal_ = whole * kFloodFrame;
    }

    void play(int fd)
    {
        if (!sendAll(fd, script_))
            return;
        char buffer[4096];
        const auto deadline = Clock::now() + 10s;
        while (!stop_ && Clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                hungUp_ = n == 0;
                return;
            }
            std::lock_guard<std::mutex> lock(repliesMutex_);
            replies_.append(buffer, static_cast<size_t>(n));
        }
    }

    bool upgrade(int fd)
    {
        std::string request;
        char buffer[4096];
        const auto deadline = Clock::now() + 10s;
        while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string name = "Sec-WebSocket-Key: ";
        const auto at = request.find(name);
        if (at == std::string::npos)
            return false;
        const std::string key = request.substr(at + name.size(),
                                               request.find("\r\n", at) - at - name.size())
                                + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char *>(key.data()), key.size(), digest);
        unsigned char accept[64] = {};
        EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
        return sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Protocol: binary\r\n"
                           "Sec-WebSocket-Accept: "
                               + std::string(reinterpret_cast<char *>(accept)) + "\r\n\r\n");
    }

    Mode mode_;
    std::string script_;
    mutable std::mutex repliesMutex_;
    std::string replies_;
    std::atomic<bool> hungUp_{false};
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> upgraded_{0};
    std::atomic<size_t> heldBack_{0};
    std::atomic<size_t> floodTotal_{0};
    std::vector<int> connections_;
    std::thread acceptor_;
};

// Pushes bytes into `fd` without blocking until the peer takes nothing more
// for `quiet` or `limit` bytes went in. Returns the count that went in.
inline size_t pushUntilHeldBack(int fd, size_t limit, std::chrono::milliseconds quiet = 1s)
{
    const std::string chunk = pattern(64 * 1024);
    size_t total = 0;
    auto lastProgress = Clock::now();
    while (total < limit && Clock::now() - lastProgress < quiet) {
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<size_t>(n);
            lastProgress = Clock::now();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
    }
    return total;
}

// A self-signed certificate with its key in one file, for websockify --cert.
inline bool makeSelfSignedCert(const std::string &folder)
{
    const std::string script = "set -e; cd '" + folder + "';"
                               "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem "
                               "-days 2 -subj /CN=qlmr-test 2>/dev/null;"
                               "cat self.pem self.key > self-signed.pem";
    return std::system(script.c_str()) == 0;
}

// websockify as the gateway in front of a TCP target; wss with `cert`.
// True when process `pid` holds the socket listening on 127.0.0.1:`port`.
inline bool listensOn(pid_t pid, int port)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line, inode;
    while (inode.empty() && std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, skip;
        fields >> slot >> address >> remote >> state;
        if (address != local || state != "0A") // LISTEN
            continue;
        for (int i = 0; i < 5; ++i)
            fields >> skip;
        fields >> inode;
    }
    if (inode.empty())
        return false;
    const std::string wanted = "socket:[" + inode + "]";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 256; ++fd) {
        char target[64];
        const std::string link = fds + "/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted)
            return true;
    }
    return false;
}

// websockify on `port`, or on another free port (stored back) when a program
// took that one before websockify could: only its own listener counts.
inline bool startWebsockify(Process &process, int &port, int target, const std::string &log,
                            const std::string &cert = {})
{
    for (int attempt = 0; attempt < 5; ++attempt, port = freePort()) {
        std::vector<std::string> args{"websockify"};
        if (!cert.empty()) {
            args.push_back("--cert");
            args.push_back(cert);
            args.push_back("--ssl-only");
        }
        args.push_back("127.0.0.1:" + std::to_string(port));
        args.push_back("127.0.0.1:" + std::to_string(target));
        if (!process.start(args, {}, log))
            return false;
        const pid_t pid = process.pid();
        waitFor([&] { return listensOn(pid, port) || !process.running(); });
        if (process.running() && listensOn(pid, port))
            return true;
        process.kill();
    }
    return false;
}

// The project's test gateway; returns its port, 0 on failure.
inline int startGateway(Process &process, const std::string &events, const char *mode)
{
    if (!process.start({QLMR_TEST_GATEWAY, events, mode}))
        return 0;
    int port = 0;
    waitFor([&] {
        std::string text = readFile(events);
        auto at = text.find("PORT ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos)
            return false;
        port = std::atoi(text.c_str() + at + 5);
        return true;
    });
    return port;
}

inline int countLines(const std::string &text, const std::string &prefix)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

} // namespace tt
