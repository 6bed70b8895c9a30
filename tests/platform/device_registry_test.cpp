// Device folder, enumeration and control requests over real Unix sockets.
#include "platform/device_registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/test_environment.h"

namespace {

constexpr const char* kCapture = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";

// GoogleTest builds a fresh fixture per test, so folder_ has already pointed ZELVO_DEVICE_DIR at
// its folder when SetUp runs; SetUp stops the test if that folder is not usable.
class DeviceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }

  // A failed publish is recorded with EXPECT_NE because the ASSERT macros need a function
  // returning void; the null pointer still goes back to the caller.
  std::unique_ptr<platform::PublishedDevice> Publish(const std::string& name,
                                                     std::vector<std::string> categories,
                                                     std::vector<std::string> ids,
                                                     platform::PublishedDevice::Handler handler) {
    platform::PublishedDevice::Options o;
    o.name = name;
    o.categories = std::move(categories);
    o.hardware_ids = std::move(ids);
    auto d = platform::PublishedDevice::Publish(o, std::move(handler));
    EXPECT_NE(d, nullptr);
    return d;
  }
  static int32_t Nothing(uint32_t, const uint8_t*, size_t, uint8_t*, size_t, uint32_t*) { return 0; }

  test_support::ScopedFolderVariable folder_{"ZELVO_DEVICE_DIR", "zelvo-devreg"};
};

TEST_F(DeviceRegistryTest, FolderFromEnvironment) {
  const std::string uid = std::to_string(getuid());
  setenv("XDG_RUNTIME_DIR", "/run/user/x", 1);
  // Both variables are set here, so this shows ZELVO_DEVICE_DIR winning. Each unset below uncovers
  // the next choice: the runtime directory, then a folder under /tmp with the user id in its name.
  EXPECT_EQ(platform::DeviceFolder(), folder_.string());
  unsetenv("ZELVO_DEVICE_DIR");
  EXPECT_EQ(platform::DeviceFolder(), "/run/user/x/zelvo/devices");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::DeviceFolder(), "/tmp/zelvo-" + uid + "/devices");
  setenv("ZELVO_DEVICE_DIR", folder_.path().c_str(), 1);
}

TEST_F(DeviceRegistryTest, EnumerationListsPresentInterfacesOfTheCategory) {
  // The wanted category comes second and in lower case, so finding this device takes a look past
  // the first entry and a comparison that ignores case.
  auto camera = Publish("ZelvoV1", {"{other}", "{65e8773d-8f56-11d0-a3b9-00a0c9223196}"},
                        {"ZelvoV1", "Second"}, Nothing);
  auto other = Publish("Other", {"{other}"}, {"ZelvoV0"}, Nothing);
  // A description with the right category but no device behind it. It must not be listed, so the
  // single result below can only be the camera.
  std::ofstream(folder_.path() / "Stale.device")
      << "category " << kCapture << "\nhardware-id ZelvoV2\n";

  std::vector<platform::DeviceInterfaceInfo> found;
  ASSERT_TRUE(platform::EnumerateDeviceInterfaces(kCapture, &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, camera->socket_path());
  EXPECT_EQ(found[0].hardware_ids, (std::vector<std::string>{"ZelvoV1", "Second"}));

  // The object stays alive; stopping alone must take it off the list. The vector still holds the
  // camera from the first call, so an empty one also shows that enumeration replaces old contents.
  camera->Stop();
  ASSERT_TRUE(platform::EnumerateDeviceInterfaces(kCapture, &found));
  EXPECT_TRUE(found.empty());
  // A missing folder is a failure, unlike the case above, where the folder exists and the call
  // succeeds with nothing to list.
  setenv("ZELVO_DEVICE_DIR", (folder_.path() / "missing").c_str(), 1);
  EXPECT_FALSE(platform::EnumerateDeviceInterfaces(kCapture, &found));
}

TEST_F(DeviceRegistryTest, RequestsCarryCodeInputStatusAndOutput) {
  auto device = Publish("Echo", {kCapture}, {"Echo"},
                        [](uint32_t code, const uint8_t* in, size_t n, uint8_t* out, size_t cap,
                           uint32_t* info) -> int32_t {
                          // The top bit makes this negative as int32_t, which the caller sees as
                          // ok == false with the status passed through.
                          if (code == 1) return static_cast<int32_t>(0xC0000001);
                          // Echo the code, then the input, as far as the output allows.
                          uint8_t all[64];
                          std::memcpy(all, &code, 4);
                          std::memcpy(all + 4, in, std::min<size_t>(n, 60));
                          *info = static_cast<uint32_t>(std::min(cap, 4 + std::min<size_t>(n, 60)));
                          // With 8 input bytes and room for 16 this copies min(16, 4 + 8) = 12
                          // bytes; with no room it copies none.
                          std::memcpy(out, all, *info);
                          return 0x103;  // a positive status still succeeds
                        });
  auto handle = platform::DeviceHandle::Open(device->socket_path());
  ASSERT_NE(handle, nullptr);

  const uint32_t input[2] = {100, 3};
  uint8_t output[16] = {};
  auto r = handle->DeviceIoControl(0x222008, input, sizeof input, output, sizeof output);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 0x103);
  EXPECT_EQ(r.information, 12u);
  uint32_t words[3];
  std::memcpy(words, output, 12);
  EXPECT_EQ(words[0], 0x222008u);
  EXPECT_EQ(words[1], 100u);
  EXPECT_EQ(words[2], 3u);

  r = handle->DeviceIoControl(1, nullptr, 0, output, sizeof output);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, static_cast<int32_t>(0xC0000001));

  // A large input arrives whole; capacity 0 gets no bytes.
  std::vector<uint8_t> big(3 << 20, 0x42);
  r = handle->DeviceIoControl(7, big.data(), big.size(), nullptr, 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.information, 0u);

  int error = 0;
  EXPECT_EQ(platform::DeviceHandle::Open((folder_.path() / "none.sock").string(), &error), nullptr);
  EXPECT_EQ(error, ENOENT);
}

// A device that announces more output than was asked for must not overrun the caller's buffer.
TEST_F(DeviceRegistryTest, ReplyLargerThanTheCapacityIsAnError) {
  const std::string path = (folder_.path() / "liar.sock").string();
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening before the client opens lets the connection queue in the kernel, so the thread need
  // not have reached accept yet.
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread server([listener] {
    int fd = accept(listener, nullptr, nullptr);
    // The request is a 12-byte header followed by the 8 input bytes sent below. A stream socket
    // may deliver it in pieces, hence the loop.
    uint8_t request[12 + 8];
    size_t got = 0;
    while (got < sizeof request) {
      ssize_t n = read(fd, request + got, sizeof request - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    uint8_t reply[8 + 100];
    std::memset(reply, 0x77, sizeof reply);
    // Status 0 and a length of 100, while the client allows 8. The payload stays 0x77, so a stray
    // byte shows up against the zeroed buffer.
    const uint32_t header[2] = {0, 100};
    std::memcpy(reply, header, 8);
    (void)!write(fd, reply, sizeof reply);
    close(fd);
  });
  auto handle = platform::DeviceHandle::Open(path);
  ASSERT_NE(handle, nullptr);
  // Only the first 8 bytes are offered as capacity; the 16 after them reveal writes past that
  // limit.
  uint8_t output[8 + 16] = {};
  const uint32_t input[2] = {100, 0};
  auto r = handle->DeviceIoControl(0x222008, input, sizeof input, output, 8);
  EXPECT_FALSE(r.ok);
  for (uint8_t b : output) EXPECT_EQ(b, 0) << "bytes written into the buffer";
  // The connection is out of step now; later requests fail rather than read garbage.
  EXPECT_FALSE(handle->DeviceIoControl(0x222008, input, sizeof input, output, 8).ok);
  server.join();
  close(listener);
}

}  // namespace
