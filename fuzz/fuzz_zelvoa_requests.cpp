// Arbitrary control requests (code, lengths, bytes) to zelvoa's dispatch, and arbitrary formats
// and attribute lists to the format check, the mode parse and stream creation.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/control_dispatch.h"
#include "driver/driver_entry.h"
#include "driver/endpoint.h"
#include "driver/wave_format.h"
#include "kernel/portcls.h"

namespace {

// Loads the driver once and starts one root device. If loading or AddRootDevice fails, pdo stays
// null, and the entry point then ignores every input.
struct Device {
  Device() {
    NTSTATUS status;
    driver = kernel::LoadDriver(DriverEntry, {}, &status);
    if (driver && NT_SUCCESS(kernel::AddRootDevice(driver, "ROOT\\ZelvoA0", &pdo))) {
      kernel::SendPnp(pdo, IRP_MN_START_DEVICE);
    }
  }
  DRIVER_OBJECT* driver = nullptr;
  DEVICE_OBJECT* pdo = nullptr;
  FILE_OBJECT wave{u"ZelvoWave"};
};

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole run, so state that one request leaves in the
  // driver is still there for the next.
  static Device device;
  // Nine bytes are the fixed head: one for the mode and four each for a and b.
  if (!device.pdo || !device.pdo->attached || size < 9) return 0;
  const uint8_t mode = data[0] % 4;
  const uint32_t a = U32(data + 1);
  const uint32_t b = U32(data + 5);
  // The rest in a buffer of its own, so reading past it is caught.
  std::vector<uint8_t> rest(data + 9, data + size);
  const uint8_t* bytes = rest.empty() ? nullptr : rest.data();
  const ULONG length = ULONG(rest.size());

  switch (mode) {
    case 0: {
      static const uint32_t kCodes[] = {IOCTL_MIC_OPEN,  IOCTL_MIC_CLOSE, IOCTL_MIC_QUERY,
                                        IOCTL_MIC_RESET, IOCTL_MIC_WRITE, IOCTL_KS_PROPERTY};
      // With the top bit set, a is itself the control code; otherwise it picks a known one, so a =
      // 8 gives 8 % 6 = 2, IOCTL_MIC_QUERY.
      const uint32_t code = (a & 0x80000000u) ? a : kCodes[a % 6];
      std::vector<uint8_t> output(b % 4096);
      ULONG information = 0;
      kernel::SendDeviceControl(device.pdo->attached, &device.wave, code, bytes, length,
                                output.empty() ? nullptr : output.data(), ULONG(output.size()),
                                &information);
      // SendDeviceControl cuts the count to the output size for other methods, so only a
      // METHOD_NEITHER code can trip this.
      if (information > output.size() && code != IOCTL_KS_PROPERTY) __builtin_trap();
      break;
    }
    case 1:
      CheckPinFormat(kMicPinFormatsAndModes, 2, a % 3, bytes, length);
      break;
    case 2: {
      GUID mode_id;
      ParseModeAttributes(bytes, length, &mode_id);
      break;
    }
    case 3: {
      std::unique_ptr<kernel::WaveRTPin> pin;
      if (length >= sizeof(KSDATAFORMAT)) {
        kernel::WaveRTPin::Open(device.pdo->attached, u"ZelvoWave", a % 3,
                                reinterpret_cast<const KSDATAFORMAT*>(bytes), length, &pin);
      }
      // pin stays null when the format is refused. Both arguments come from b: 20005 gives 1 and
      // 5.
      if (pin) pin->AllocateBuffer(b % 4, b % 20000);
      break;
    }
  }
  return 0;
}
