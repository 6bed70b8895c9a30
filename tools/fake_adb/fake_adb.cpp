// Stand-in for the adb tool in tests and the demo, built as a program named "adb".
//
// Without $FAKE_ADB_DIR it knows no devices and does nothing else, so tests never reach a real
// adb server. With $FAKE_ADB_DIR it plays the attached devices described there:
//
//   devices   printed verbatim for "adb devices" (default: an empty listing)
//   targets   lines "SERIAL DEVICE_PORT HOST:PORT": where a device's port really is
//   hang      if present, every command hangs (a broken adb) once it has logged "hanging"
//   log       each command line is appended here, arguments separated by spaces
//
// "adb -s SERIAL forward tcp:LOCAL tcp:REMOTE" starts a background forwarder from
// 127.0.0.1:LOCAL to the target of (SERIAL, REMOTE), replacing an earlier one on LOCAL;
// "adb kill-server" ends all forwarders. Forwarders also end when $FAKE_ADB_DIR disappears.
//
// Compiled rather than a script: the engine runs adb many times per test, and an interpreter's
// start costs seconds on a loaded machine.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string g_state;

std::string StatePath(const std::string& name) { return g_state + "/" + name; }

bool Exists(const std::string& path) {
  struct stat s;
  return ::stat(path.c_str(), &s) == 0;
}

void Log(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  std::ofstream(StatePath("log"), std::ios::app) << line << "\n";
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

struct Target {
  std::string host;
  uint16_t port = 0;
};

// The target of (serial, device port) from the targets file; false when none is listed.
bool FindTarget(const std::string& serial, const std::string& remote, Target* out) {
  std::ifstream in(StatePath("targets"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string s, port, where, extra;
    if (!(fields >> s >> port >> where) || (fields >> extra)) continue;
    const size_t colon = where.rfind(':');
    if (s != serial || port != remote || colon == std::string::npos) continue;
    out->host = where.substr(0, colon);
    out->port = static_cast<uint16_t>(std::atoi(where.c_str() + colon + 1));
    return true;
  }
  return false;
}

void KillForwarder(const std::string& local) {
  const std::string pid_file = StatePath("fwd-" + local + ".pid");
  std::ifstream in(pid_file);
  long pid = 0;
  if (in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  ::unlink(pid_file.c_str());
}

int ConnectTo(const Target& target) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(target.port);
  if (::inet_pton(AF_INET, target.host.c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One forwarded connection: bytes from each side wait in a buffer until the other side takes
// them, so neither direction can block the other.
struct Pipe {
  int from;
  int to;
  std::vector<char> pending;
  size_t offset = 0;
  bool ended = false;  // `from` reached its end or failed
};

struct Connection {
  Pipe up;    // client -> target
  Pipe down;  // target -> client
  bool Done() const {
    return (up.ended && up.pending.empty()) || (down.ended && down.pending.empty());
  }
};

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Moves what it can without blocking; false once the write side failed.
bool Step(Pipe* p, short from_events, short to_events) {
  if (p->pending.empty() && (from_events & (POLLIN | POLLHUP | POLLERR))) {
    char buffer[65536];
    const ssize_t n = ::recv(p->from, buffer, sizeof buffer, 0);
    if (n > 0) {
      p->pending.assign(buffer, buffer + n);
      p->offset = 0;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      p->ended = true;
    }
  }
  if (!p->pending.empty() && (to_events & (POLLOUT | POLLERR | POLLHUP))) {
    const ssize_t n = ::send(p->to, p->pending.data() + p->offset, p->pending.size() - p->offset,
                             MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) p->offset += static_cast<size_t>(n);
    if (p->offset == p->pending.size()) p->pending.clear();
  }
  return true;
}

[[noreturn]] void Serve(int listener, const Target& target) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (;;) {
    if (!Exists(g_state)) ::_exit(0);
    std::vector<pollfd> fds = {{listener, POLLIN, 0}};
    for (const auto& c : connections) {
      // Per connection: client, target.
      const short client = static_cast<short>((c->up.pending.empty() ? POLLIN : 0) |
                                              (c->down.pending.empty() ? 0 : POLLOUT));
      const short server = static_cast<short>((c->down.pending.empty() ? POLLIN : 0) |
                                               (c->up.pending.empty() ? 0 : POLLOUT));
      fds.push_back({c->up.from, client, 0});
      fds.push_back({c->down.from, server, 0});
    }
    if (::poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) ::_exit(1);
    for (size_t i = 0; i < connections.size(); ++i) {
      Connection& c = *connections[i];
      const short client = fds[1 + 2 * i].revents, server = fds[2 + 2 * i].revents;
      const bool ok = Step(&c.up, client, server) && Step(&c.down, server, client);
      if (!ok || c.Done()) {
        ::close(c.up.from);
        ::close(c.down.from);
        connections[i].reset();
      }
    }
    std::erase(connections, nullptr);
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = ConnectTo(target);
      if (upstream < 0) {
        ::close(client);  // like adb: the connection opens, then closes at once
        continue;
      }
      SetNonBlocking(client);
      SetNonBlocking(upstream);
      auto c = std::make_unique<Connection>();
      c->up.from = client;
      c->up.to = upstream;
      c->down.from = upstream;
      c->down.to = client;
      connections.push_back(std::move(c));
    }
  }
}

void Forward(const std::string& serial, const std::string& local, const std::string& remote) {
  Target target;
  const bool known = FindTarget(serial, remote, &target);
  KillForwarder(local);
  if (!known) return;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(local.c_str())));
  bool bound = false;
  for (int i = 0; i < 50 && !bound; ++i) {  // the replaced forwarder may hold the port briefly
    bound = ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!bound) ::usleep(20000);
  }
  if (!bound || ::listen(listener, 16) != 0) {
    ::close(listener);
    return;
  }
  const pid_t child = ::fork();
  if (child != 0) {
    // The pid is on file before this command returns, so a kill-server right after finds it.
    if (child > 0) std::ofstream(StatePath("fwd-" + local + ".pid")) << child;
    ::close(listener);
    return;
  }
  // The forwarder outlives this command, like the adb server: detach from the caller's pipe.
  ::setsid();
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
  Serve(listener, target);
}

void KillServer() {
  DIR* dir = ::opendir(g_state.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> locals;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > 8 && name.rfind("fwd-", 0) == 0 &&
        name.compare(name.size() - 4, 4, ".pid") == 0)
      locals.push_back(name.substr(4, name.size() - 8));
  }
  ::closedir(dir);
  for (const std::string& local : locals) KillForwarder(local);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* state = std::getenv("FAKE_ADB_DIR");
  g_state = state != nullptr ? state : "";
  if (g_state.empty()) {
    if (!args.empty() && args[0] == "devices") std::fputs("List of devices attached\n\n", stdout);
    return 0;
  }
  Log(args);
  if (Exists(StatePath("hang"))) {
    Log({"hanging"});
    for (;;) ::pause();
  }
  std::string serial;
  if (args.size() >= 2 && args[0] == "-s") {
    serial = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!args.empty() && args[0] == "devices") {
    std::ifstream in(StatePath("devices"), std::ios::binary);
    std::string listing = in ? std::string(std::istreambuf_iterator<char>(in), {})
                             : "List of devices attached\n\n";
    WriteAll(STDOUT_FILENO, listing.data(), listing.size());
  } else if (args.size() == 3 && args[0] == "forward" && !serial.empty()) {
    if (args[1].rfind("tcp:", 0) == 0 && args[2].rfind("tcp:", 0) == 0)
      Forward(serial, args[1].substr(4), args[2].substr(4));
  } else if (!args.empty() && args[0] == "kill-server") {
    KillServer();
  }
  return 0;
}
