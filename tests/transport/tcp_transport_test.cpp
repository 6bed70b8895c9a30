/*
 * Drives a TcpTransport over real loopback connections and checks what it reports: messages
 * delivered whole, and whether a connection's end counts as failed or closed. The test thread
 * plays the phone through the socket the loopback listener accepts, while the transport reports to
 * RecordingListener from another thread. The recorder's mutex and condition variable carry those
 * reports back, so a typical test sends bytes, waits for a count to change and then compares under
 * the lock. Two tests of time limits run on a ManualClock; the others use real time.
 */
#include "engine/transport/tcp_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/message_protocol.h"
#include "tests/support/diagnostics.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_environment.h"

namespace {

using Clock = std::chrono::steady_clock;
// Real time, even in the tests with a ManualClock. Waits return as soon as their condition holds,
// so the full length is spent only when a test is failing.
constexpr auto kGenerous = std::chrono::seconds(10);

// Records everything a transport reports, for the test thread to wait on.
class RecordingListener : public TransportListener {
 public:
  // One delivery, copied during the callback so that the checks do not depend on the transport's
  // buffer afterwards.
  struct Message {
    std::vector<uint8_t> bytes;
    size_t length;
    // The value of `first` when this message came. 1 shows that OnFirstMessage ran before it,
    // which the final count alone could not show.
    int first_count_at_delivery;
  };

  void OnFirstMessage(Transport*) override { Update([&] { ++first; }); }
  void OnFailed(Transport*) override { Update([&] { ++failed; }); }
  void OnClosed(Transport*) override { Update([&] { ++closed; }); }
  void OnMessage(Transport*, const uint8_t* message, size_t length) override {
    Update([&] {
      messages.push_back({std::vector<uint8_t>(message, message + length), length, first});
    });
  }

  // Waits (generously) until `done` holds; returns whether it did.
  bool WaitFor(const std::function<bool()>& done) {
    // `done` runs with the mutex held, so it may read the fields directly but must not call
    // Ends(), which would lock the same mutex again and deadlock. That is why the predicates spell
    // out failed + closed.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kGenerous, done);
  }
  int Ends() {
    std::lock_guard<std::mutex> lock(mutex);
    return failed + closed;
  }

  // Public so that a test can hold it while it reads several fields together.
  std::mutex mutex;
  std::condition_variable changed;
  int first = 0;
  int failed = 0;
  int closed = 0;
  std::vector<Message> messages;

 private:
  void Update(const std::function<void()>& change) {
    {
      // The inner scope releases the mutex before the notify, so a woken test thread need not
      // block on it at once.
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

using LoopbackServer = test_support::LoopbackListener;

// Returns void because ASSERT_GT needs that; a failed assertion leaves this function, not the
// calling test. The loop covers a send that takes fewer bytes than it was offered, and
// MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would end
// the test program.
void SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(r, 0);
    sent += static_cast<size_t>(r);
  }
}

std::vector<uint8_t> MakeMessage(uint32_t length, uint8_t type) {
  // The header carries `length` as given, but the buffer has at least the 4 header bytes.
  // MakeMessage(0, type) is therefore 4 bytes whose header says 0, which lets a test send an
  // invalid length.
  std::vector<uint8_t> m(length < 4 ? 4 : length);
  msg::WriteHeader(m.data(), length, type);
  // A pattern that shows shifted or lost bytes: byte 4 is 28, byte 5 is 35, and byte 37 is 259 cut
  // to 3. It repeats after 256 bytes.
  for (size_t i = 4; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 7);
  return m;
}

// Reads exactly n bytes from the peer socket, or fewer when it ends.
std::vector<uint8_t> ReceiveBytes(int fd, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    // The 10 s apply to each wait for data, not to the whole read. Callers compare the returned
    // size or contents to notice a short read.
    if (::poll(&p, 1, 10000) != 1) break;
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

class TcpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_home_.ok());
    // The result is dropped on purpose: taking the entry leaves nothing pending, so what a test
    // reads later comes from its own connection.
    test_support::TakeDiagnostic();
  }

  // Connects `transport` to `server` and returns the server's side of the connection.
  static int Connected(TcpTransport& transport, LoopbackServer& server) {
    // True means only that the attempt has begun; how it ends is reported to the listener.
    EXPECT_TRUE(transport.Connect(server.socket_address(), nullptr));
    // May be -1, so callers check it before use. The server owns the descriptor and closes it, so
    // tests do not close it themselves.
    return server.Accept();
  }

  test_support::ScopedFolderVariable config_home_{"XDG_CONFIG_HOME", "zelvo-transport"};
};

TEST_F(TcpTransportTest, LargestMessageIsDeliveredWhole) {
  LoopbackServer server;
  // Declared before the transport and so destroyed after it; the transport can still report to the
  // listener until its own destructor has run.
  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  int peer = Connected(transport, server);
  ASSERT_GE(peer, 0);

  std::vector<uint8_t> big = MakeMessage(msg::kMaxMessageLength, msg::kVideoData);
  // A message this large can fill the socket buffers and block the send until the transport reads,
  // so the sending runs beside the wait.
  std::thread writer([&] { SendAll(peer, big); });
  ASSERT_TRUE(listener.WaitFor([&] { return listener.messages.size() == 1; }));
  writer.join();

  // Declared after the transport, so the mutex is released before the transport is destroyed, and
  // a report still under way cannot be stuck on it.
  std::lock_guard<std::mutex> lock(listener.mutex);
  EXPECT_EQ(listener.messages[0].length, msg::kMaxMessageLength);
  EXPECT_TRUE(listener.messages[0].bytes == big);
  EXPECT_EQ(listener.failed + listener.closed, 0);
  EXPECT_EQ(test_support::TakeDiagnostic(), "");
}

// One receive may bring several messages, and the start of one that must be moved to the front
// of the buffer to fit (the largest, behind a small one): each is delivered, with no more data.
TEST_F(TcpTransportTest, MessagesArrivingTogetherAreEachDeliveredWhole) {
  LoopbackServer server;
  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  int peer = Connected(transport, server);
  ASSERT_GE(peer, 0);

  // The three small messages take 4 + 24 + 12 = 40 bytes, so the largest starts at offset 40 of
  // the stream. The last ping has nothing behind it, so it has to be delivered from what has
  // already been received.
  const std::vector<std::vector<uint8_t>> sent = {
      MakeMessage(4, msg::kPing), MakeMessage(24, msg::kButton), MakeMessage(12, msg::kPing),
      MakeMessage(msg::kMaxMessageLength, msg::kVideoData), MakeMessage(4, msg::kPing)};
  std::vector<uint8_t> stream;
  for (const auto& m : sent) stream.insert(stream.end(), m.begin(), m.end());
  std::thread writer([&] { SendAll(peer, stream); });
  ASSERT_TRUE(listener.WaitFor([&] { return listener.messages.size() == sent.size(); }));
  writer.join();

  std::lock_guard<std::mutex> lock(listener.mutex);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(listener.messages[i].length, sent[i].size()) << i;
    EXPECT_TRUE(listener.messages[i].bytes == sent[i]) << i;
  }
  EXPECT_EQ(listener.failed + listener.closed, 0);
}

TEST_F(TcpTransportTest, OversizedHeaderFailsWithDiagnostic) {
  LoopbackServer server;
  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  int peer = Connected(transport, server);
  ASSERT_GE(peer, 0);

  // A header-only message first, so the diagnostic shows the previous message and the last
  // type this process sent.
  SendAll(peer, MakeMessage(4, 14));
  // Delivery also shows that the transport has noticed its connection is up; before that point
  // Send returns false.
  ASSERT_TRUE(listener.WaitFor([&] { return listener.messages.size() == 1; }));
  ASSERT_TRUE(transport.Send(msg::Version()));
  // Reading the whole message back shows it has gone out before the bad header is sent, so the
  // order the diagnostic depends on is fixed.
  EXPECT_EQ(ReceiveBytes(peer, 12).size(), 12u);

  std::vector<uint8_t> header(4);
  // One more than the largest length allowed, and no body follows: the header alone has to end the
  // connection.
  msg::WriteHeader(header.data(), msg::kMaxMessageLength + 1, msg::kVideoData);
  SendAll(peer, header);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.failed + listener.closed > 0; }));

  std::lock_guard<std::mutex> lock(listener.mutex);
  EXPECT_EQ(listener.failed, 1);
  EXPECT_EQ(listener.closed, 0);
  // Still just the first message; the oversized one is not delivered, not even in part.
  EXPECT_EQ(listener.messages.size(), 1u);
  // The 4.14 matches the 4-byte message of type 14 sent first. The entry is compared as a whole,
  // so a change to its format shows up here as well.
  EXPECT_EQ(test_support::TakeDiagnostic(), "we:so.5000001.8-L17-i4.4.14:210");
}

TEST_F(TcpTransportTest, MessagesArrivingByteByByteAreDeliveredOnceAndWhole) {
  LoopbackServer server;
  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  int peer = Connected(transport, server);
  ASSERT_GE(peer, 0);

  std::vector<uint8_t> header_only = MakeMessage(4, msg::kPing);
  std::vector<uint8_t> with_fields = MakeMessage(24, msg::kButton);
  std::vector<uint8_t> stream = header_only;
  stream.insert(stream.end(), with_fields.begin(), with_fields.end());
  // 4 + 24 = 28 separate sends, so the reader meets headers cut after 1, 2 and 3 bytes as well as
  // a body that is still incomplete.
  for (uint8_t b : stream) {
    // The listener sets TCP_NODELAY on accepted sockets, so a byte goes out without waiting for
    // the one before it to be acknowledged.
    SendAll(peer, {b});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the reads come apart
  }
  ASSERT_TRUE(listener.WaitFor([&] { return listener.messages.size() == 2; }));

  std::lock_guard<std::mutex> lock(listener.mutex);
  EXPECT_EQ(listener.first, 1);
  EXPECT_EQ(listener.messages[0].first_count_at_delivery, 1);  // announced before the first
  EXPECT_TRUE(listener.messages[0].bytes == header_only);
  EXPECT_EQ(listener.messages[0].length, 4u);
  EXPECT_TRUE(listener.messages[1].bytes == with_fields);
  EXPECT_EQ(listener.messages[1].length, 24u);
  EXPECT_EQ(listener.failed + listener.closed, 0);
}

TEST_F(TcpTransportTest, HeaderLengthBelowFourIsDeliveredThenEndsTheConnection) {
  LoopbackServer server;
  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  int peer = Connected(transport, server);
  ASSERT_GE(peer, 0);

  // The header says 0, yet the message takes 4 bytes in the stream, so the valid ping starts right
  // behind it.
  std::vector<uint8_t> bad = MakeMessage(0, msg::kPing);
  std::vector<uint8_t> after = MakeMessage(4, msg::kPing);
  std::vector<uint8_t> stream = bad;
  stream.insert(stream.end(), after.begin(), after.end());
  SendAll(peer, stream);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.failed + listener.closed > 0; }));

  std::lock_guard<std::mutex> lock(listener.mutex);
  // The bad message arrives once, as its 4 header bytes. The ping behind it is dropped, although
  // both were sent together.
  ASSERT_EQ(listener.messages.size(), 1u);
  EXPECT_EQ(listener.messages[0].length, 4u);
  EXPECT_EQ(listener.failed, 1);
  EXPECT_EQ(test_support::TakeDiagnostic(), "we:so.0.3:238");
}

TEST_F(TcpTransportTest, IdleTimeCountsFromTheLastWholeMessageAndEndsEvenAPartialOne) {
  LoopbackServer server;
  RecordingListener listener;
  // Declared before the transport, which goes on reading it until destroyed.
  test_support::ManualClock clock;
  TcpTransport transport(&listener, 0.3, clock);
  int peer = Connected(transport, server);
  ASSERT_GE(peer, 0);

  // 0.25 s, a message, 0.25 s more: 0.5 s since the connect but only 0.25 s since the message,
  // so a second message still arrives.
  for (int i = 1; i <= 2; ++i) {
    clock.Advance(0.25);
    // Advance clears the clock's reading mark, so this returns once the transport has looked at
    // the new time. Without it the message could arrive before the 0.25 s of idling had been seen,
    // and the test would prove less.
    ASSERT_TRUE(clock.WaitForReading());
    SendAll(peer, MakeMessage(4, msg::kPing));
    ASSERT_TRUE(listener.WaitFor([&] { return listener.messages.size() == size_t(i); }));
    // The time of the message is taken after it is handed over; let that happen first.
    ASSERT_TRUE(clock.WaitForNextReading());
  }
  EXPECT_EQ(listener.Ends(), 0);

  SendAll(peer, {0x10, 0x00});  // half a header, then nothing
  // From the clock's start at 1000.0 the second message came at 1000.50, and the time is now
  // 1000.81. That is 0.31 s of idling against a limit of 0.3, and the two stray bytes do not
  // restart the count.
  clock.Advance(0.31);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.failed + listener.closed > 0; }));
  std::lock_guard<std::mutex> lock(listener.mutex);
  // Running out of idle time counts as closed, not failed.
  EXPECT_EQ(listener.closed, 1);
  EXPECT_EQ(listener.failed, 0);
  EXPECT_EQ(listener.messages.size(), 2u);
}

// The peer ends the connection with shutdown, not close, because the server still holds the
// descriptor and closes it itself. No message has been sent, and the end still counts as closed
// since the connection was made.
TEST_F(TcpTransportTest, PeerThatClosesAtOnceGivesClosed) {
  LoopbackServer server;
  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  int peer = Connected(transport, server);
  ASSERT_GE(peer, 0);
  ::shutdown(peer, SHUT_RDWR);

  ASSERT_TRUE(listener.WaitFor([&] { return listener.failed + listener.closed > 0; }));
  std::lock_guard<std::mutex> lock(listener.mutex);
  EXPECT_EQ(listener.closed, 1);
  EXPECT_EQ(listener.failed, 0);
}

TEST_F(TcpTransportTest, CloseEndsTheConnectionAndStopsSends) {
  LoopbackServer server;
  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  int peer = Connected(transport, server);
  ASSERT_GE(peer, 0);
  SendAll(peer, MakeMessage(4, msg::kPing));
  // The server's accept does not show that the transport has noticed the connection; a delivered
  // message does, and the Send below relies on it.
  ASSERT_TRUE(listener.WaitFor([&] { return listener.messages.size() == 1; }));

  // Sends reach the peer byte for byte while connected.
  const auto button = msg::Button(4, 77);
  ASSERT_TRUE(transport.Send(button));
  EXPECT_TRUE(ReceiveBytes(peer, 12) == std::vector<uint8_t>(button.begin(), button.end()));

  transport.Close();
  // Checked before waiting for the report: sends are refused as soon as Close returns.
  EXPECT_FALSE(transport.Send(msg::PingReply()));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.failed + listener.closed > 0; }));
  std::lock_guard<std::mutex> lock(listener.mutex);
  // A Close by this side is still reported, once, unlike destruction, which reports nothing.
  EXPECT_EQ(listener.closed, 1);
  EXPECT_EQ(listener.failed, 0);
}

TEST_F(TcpTransportTest, RefusedConnectFailsWithoutDiagnostic) {
  // A bound socket that does not listen: connects to its port are refused.
  int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one at bind; getsockname then writes it into `a`
  // for the connect to use. The socket stays open until the failure is reported, which keeps the
  // port from being taken by a listener meanwhile.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t size = sizeof a;
  ::getsockname(bound, reinterpret_cast<sockaddr*>(&a), &size);

  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  // The refusal does not show in the return value; it arrives as OnFailed.
  ASSERT_TRUE(transport.Connect(reinterpret_cast<sockaddr*>(&a), nullptr));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.failed + listener.closed > 0; }));
  ::close(bound);

  std::lock_guard<std::mutex> lock(listener.mutex);
  EXPECT_EQ(listener.failed, 1);
  EXPECT_EQ(listener.closed, 0);
  EXPECT_EQ(test_support::TakeDiagnostic(), "");
}

// Fills a backlog-0 listener with one unaccepted connection, so the kernel drops the next SYN
// and a connect to it stays pending.
struct StalledServer {
  StalledServer() : server(0) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this handshake without an accept. The connection then sits in the
    // queue, and on Linux a backlog of 0 has room for just that one.
    EXPECT_EQ(::connect(filler, server.socket_address(), sizeof(sockaddr_in)), 0);
  }
  ~StalledServer() { ::close(filler); }
  LoopbackServer server;
  int filler = -1;
};

TEST_F(TcpTransportTest, SendBeforeTheConnectCompletesFailsAndTheConnectionGoesOn) {
  StalledServer stalled;
  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  PhoneId id;
  id.bytes[0] = 9;
  ASSERT_TRUE(transport.Connect(stalled.server.socket_address(), &id));
  // The id is readable straight after Connect, while the connection is still pending.
  EXPECT_EQ(transport.phone_id(), id);
  EXPECT_FALSE(transport.Send(msg::PingReply()));

  // Make room: the retried SYN is then answered and the connection completes.
  ASSERT_GE(stalled.server.Accept(), 0);
  // The accept above took the filler, which was first in the queue. This one waits for the kernel
  // to send the transport's SYN again, within Accept's default limit of 10 s.
  int peer = stalled.server.Accept();
  ASSERT_GE(peer, 0);
  bool sent = false;
  // The server can accept before the transport has seen its own connect complete, so a refused
  // send is tried again for a while.
  for (auto deadline = Clock::now() + kGenerous; !sent && Clock::now() < deadline;) {
    sent = transport.Send(msg::PingReply());
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(ReceiveBytes(peer, 4).size(), 4u);
  EXPECT_EQ(listener.Ends(), 0);
}

TEST_F(TcpTransportTest, UnansweredConnectFailsAfterTheLimit) {
  StalledServer stalled;
  RecordingListener listener;
  test_support::ManualClock clock;
  TcpTransport transport(&listener, 10.0, clock);
  ASSERT_TRUE(transport.Connect(stalled.server.socket_address(), nullptr));
  // The connect wait must have read its starting time before the clock moves; otherwise it could
  // count from after the advance, and the 0.2 s step below would not reach the limit.
  ASSERT_TRUE(clock.WaitForReading());
  clock.Advance(3.9);
  ASSERT_TRUE(clock.WaitForReading());  // the connect wait has seen 3.9 s go by
  EXPECT_EQ(listener.Ends(), 0);
  // 4.1 s in all, so the limit is pinned between 3.9 and 4.1 s. The 10 s idle limit plays no part.
  clock.Advance(0.2);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.failed + listener.closed > 0; }));
  std::lock_guard<std::mutex> lock(listener.mutex);
  EXPECT_EQ(listener.failed, 1);
}

TEST_F(TcpTransportTest, DestroyingAStreamingTransportReportsNothingAndReturnsPromptly) {
  LoopbackServer server;
  RecordingListener listener;
  // Held by pointer so that the destructor can be run and timed in the middle of the test.
  auto transport = std::make_unique<TcpTransport>(&listener, 10.0);
  int peer = Connected(*transport, server);
  ASSERT_GE(peer, 0);
  SendAll(peer, MakeMessage(4, msg::kPing));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.messages.size() == 1; }));

  const auto start = Clock::now();
  transport.reset();
  // One poll period plus scheduling; far below the idle time-out that would end it otherwise.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Destruction ends the connection without a report, so an owner that destroys a transport must
  // not wait for one.
  EXPECT_EQ(listener.Ends(), 0);
}

TEST_F(TcpTransportTest, DestroyingAConnectingTransportReturnsPromptly) {
  StalledServer stalled;
  RecordingListener listener;
  auto transport = std::make_unique<TcpTransport>(&listener, 10.0);
  ASSERT_TRUE(transport->Connect(stalled.server.socket_address(), nullptr));
  const auto start = Clock::now();
  transport.reset();
  // The connect would time out by itself only after about 4 s, so finishing within 2 s shows that
  // destruction cuts the wait short.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(listener.Ends(), 0);
}

TEST_F(TcpTransportTest, ATransportConnectsOnlyOnce) {
  LoopbackServer server;
  RecordingListener listener;
  TcpTransport transport(&listener, 10.0);
  int peer = Connected(transport, server);
  ASSERT_GE(peer, 0);
  // While connected, and again once the connection has ended.
  EXPECT_FALSE(transport.Connect(server.socket_address(), nullptr));
  ::shutdown(peer, SHUT_RDWR);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.failed + listener.closed > 0; }));
  // A finished transport cannot be used again; a new connection needs a new object.
  EXPECT_FALSE(transport.Connect(server.socket_address(), nullptr));
}

}  // namespace
