// The receive loop's wait on a connected stream socket, on loopback; the same cases run on
// POSIX and under Wine.
#include "platform/receive_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace {

using platform::SocketHandle;

// A connected pair on 127.0.0.1: `local` is non-blocking, as the transport's socket is.
struct Connection {
  Connection() {
    SocketHandle listener = platform::OpenStreamSocket(AF_INET);
    // Port 0 lets the system pick a free port; getsockname then writes the chosen one back into
    // `a`, which the connect below uses.
    sockaddr_in a = platform::LoopbackAddress(0);
    socklen_t length = sizeof a;
    if (listener == platform::kInvalidSocket ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      platform::CloseSocket(listener);
      return;
    }
    local = platform::OpenStreamSocket(AF_INET);
    // Connecting before accepting works on one thread because the system completes the connection
    // in the listen backlog. `local` turns non-blocking only at the end, so this call returns with
    // the outcome known.
    if (platform::ConnectSocket(local, reinterpret_cast<sockaddr*>(&a)) == 0) {
      peer = ::accept(listener, nullptr, nullptr);
    }
    platform::CloseSocket(listener);
    platform::SetNonBlocking(local);
  }
  ~Connection() {
    platform::CloseSocket(local);
    platform::CloseSocket(peer);
  }
  bool ok() const { return local != platform::kInvalidSocket && peer != platform::kInvalidSocket; }
  // Returns at most 64 bytes. End of stream, an error and no data yet all give an empty string, so
  // a test that must tell them apart calls ReceiveSome itself.
  std::string Receive(size_t capacity) {
    char buffer[64];
    const ptrdiff_t n = platform::ReceiveSome(local, buffer, std::min(capacity, sizeof buffer));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  SocketHandle local = platform::kInvalidSocket;
  SocketHandle peer = platform::kInvalidSocket;
};

TEST(ReceiveWaitTest, SeesDataFromBeforeItWasMadeAndWhatAPartialReceiveLeft) {
  Connection c;
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(platform::SendSome(c.peer, "headbody", 8), 8);
  // Makes sure the bytes have arrived before the wait exists, so the wait cannot rely on seeing a
  // new arrival.
  ASSERT_GT(platform::PollSocket(c.local, platform::kReadable, 5000), 0);
  {
    platform::ReceiveWait wait(c.local);
    ASSERT_GT(wait.Wait(5000), 0);
    EXPECT_EQ(c.Receive(4), "head");
    // Nothing was sent in between: four of the eight bytes are still queued, and they alone must
    // end this wait.
    ASSERT_GT(wait.Wait(5000), 0);
    EXPECT_EQ(c.Receive(4), "body");
  }
  // The socket works as before once the wait is gone.
  ASSERT_EQ(platform::SendSome(c.peer, "more", 4), 4);
  ASSERT_GT(platform::PollSocket(c.local, platform::kReadable, 5000), 0);
  EXPECT_EQ(c.Receive(8), "more");
}

TEST(ReceiveWaitTest, TimesOutWhenNothingComes) {
  Connection c;
  ASSERT_TRUE(c.ok());
  platform::ReceiveWait wait(c.local);
  EXPECT_EQ(wait.Wait(0), 0);
  EXPECT_EQ(wait.Wait(50), 0);
}

TEST(ReceiveWaitTest, WakesAWaiterForDataAndForTheEndOfTheStream) {
  Connection c;
  ASSERT_TRUE(c.ok());
  platform::ReceiveWait wait(c.local);
  int woke = 0;
  // The byte may arrive before or after the thread starts waiting; both must wake it. `woke` needs
  // no lock, as it is read only after join.
  std::thread waiter([&] { woke = wait.Wait(10000); });
  EXPECT_EQ(platform::SendSome(c.peer, "x", 1), 1);
  waiter.join();
  EXPECT_GT(woke, 0);
  EXPECT_EQ(c.Receive(8), "x");

  waiter = std::thread([&] { woke = wait.Wait(10000); });
  platform::CloseSocket(c.peer);
  // Keeps the destructor from closing the same handle value twice, when it might already belong to
  // another socket.
  c.peer = platform::kInvalidSocket;
  waiter.join();
  EXPECT_GT(woke, 0);
  char byte;
  // Zero means the peer ended the stream; an empty non-blocking socket would give a negative
  // result.
  EXPECT_EQ(platform::ReceiveSome(c.local, &byte, 1), 0);
}

}  // namespace
