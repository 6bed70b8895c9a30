// Feeds arbitrary bytes to a camera instance as a phone's Hello, through the real OnHello: the
// format list parser, the capture format choice and the decoder start. The host answers the
// format list with an index taken from the input, in or out of the list's range.

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/core/camera_instance.h"
#include "tests/support/fake_transport.h"
#include "tests/support/null_host_events.h"

namespace {

class FuzzHost : public test_support::NullHostEvents {
 public:
  int answer = 0;
  int ReportFormatList(const char* text) override {
    (void)std::strlen(text);
    return answer;
  }
};

class FuzzInstance : public CameraInstance {
 public:
  explicit FuzzInstance(HostEvents* host) : CameraInstance(1, 3, host) {}
  ~FuzzInstance() override { Stop(); }
  void ReportStatus(const PhoneId&, int32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzHost host;
  static test_support::NullTransport phone;
  static FuzzInstance instance(&host);

  host.answer = size > 0 ? static_cast<int8_t>(data[size - 1]) : 0;
  // A buffer of exactly the input's size, so that any read past the message is caught.
  std::unique_ptr<uint8_t[]> message(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(message.get(), data, size);
  instance.OnHello(&phone, message.get(), size);

  if (instance.supported_formats().empty()) __builtin_trap();  // the default is always there
  (void)instance.ChooseCaptureFormat();
  instance.SetVideoFormat(host.answer);
  return 0;
}
