#include "tools/fake_adb/relay.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace fake_adb {
namespace {

Socket ConnectTo(const Target& target) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(target.port);
  if (inet_pton(AF_INET, target.host.c_str(), &a.sin_addr) != 1) return kNoSocket;
  const Socket s = OpenStream();
  if (s == kNoSocket) return kNoSocket;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  return s;
}

// One forwarded connection: bytes from each side wait in a buffer until the other side takes
// them, so neither direction can block the other.
struct Pipe {
  Socket from;
  Socket to;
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

// Moves what it can without blocking; false once the write side failed.
bool Step(Pipe* p, short from_events, short to_events) {
  if (p->pending.empty() && (from_events & (POLLIN | POLLHUP | POLLERR))) {
    char buffer[65536];
    const auto n = recv(p->from, buffer, sizeof buffer, 0);
    if (n > 0) {
      p->pending.assign(buffer, buffer + n);
      p->offset = 0;
    } else if (n == 0 || !FailedForNow()) {
      p->ended = true;
    }
  }
  if (!p->pending.empty() && (to_events & (POLLOUT | POLLERR | POLLHUP))) {
    const auto n = send(p->to, p->pending.data() + p->offset,
                        static_cast<int>(p->pending.size() - p->offset), kSendFlags);
    if (n < 0 && !FailedForNow()) return false;
    if (n > 0) p->offset += static_cast<size_t>(n);
    if (p->offset == p->pending.size()) p->pending.clear();
  }
  return true;
}

}  // namespace

Socket ListenOnLoopback(uint16_t port) {
  const Socket listener = OpenStream();
  if (listener == kNoSocket) return kNoSocket;
  AllowQuickRebind(listener);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool bound = false;
  for (int i = 0; i < 50 && !bound; ++i) {
    bound = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!bound || listen(listener, 16) != 0) {
    CloseSocket(listener);
    return kNoSocket;
  }
  return listener;
}

void Serve(Socket listener, const Target& target) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (;;) {
    if (!Exists(StateFolder())) std::_Exit(0);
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
    if (PollSockets(fds.data(), fds.size(), 500) < 0) std::_Exit(1);
    for (size_t i = 0; i < connections.size(); ++i) {
      Connection& c = *connections[i];
      const short client = fds[1 + 2 * i].revents, server = fds[2 + 2 * i].revents;
      const bool ok = Step(&c.up, client, server) && Step(&c.down, server, client);
      if (!ok || c.Done()) {
        CloseSocket(c.up.from);
        CloseSocket(c.down.from);
        connections[i].reset();
      }
    }
    std::erase(connections, nullptr);
    if (fds[0].revents & POLLIN) {
      const Socket client = AcceptFrom(listener);
      if (client == kNoSocket) continue;
      const Socket upstream = ConnectTo(target);
      if (upstream == kNoSocket) {
        CloseSocket(client);  // like adb: the connection opens, then closes at once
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

}  // namespace fake_adb
