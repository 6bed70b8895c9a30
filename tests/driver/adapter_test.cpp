// Driver entry, add-device, start-device and the adapter's installation of the endpoint.

#include "tests/driver/driver_fixture.h"

namespace driver_test {
namespace {

using AdapterTest = DriverTest;

// Checks what starting, stopping and failing leave behind in a simulated kernel: registered
// subdevices, physical connections, device interfaces and pool allocations counted by tag. The
// AdapterTest cases rely on the fixture having already started one device, so a case that needs a
// fresh installation first stops that device or strips its endpoint. Failure cases inject an error
// at a named call or pool tag, repeat the operation and compare the leftovers. The DriverEntryTest
// case runs without the fixture and loads and unloads the driver itself.
bool Has(const std::vector<GUID>& list, const GUID& g) {
  for (const GUID& x : list) {
    if (x == g) return true;
  }
  return false;
}

TEST_F(AdapterTest, StartInstallsBothSubdevicesAndTheirConnection) {
  auto subdevices = kernel::Subdevices(fdo());
  ASSERT_EQ(subdevices.size(), 2u);
  EXPECT_EQ(subdevices[0].name, u"ZelvoTopology");
  EXPECT_EQ(subdevices[1].name, u"ZelvoWave");
  EXPECT_TRUE(subdevices[1].wave_rt);
  // The wave subdevice must be listed for capture and not for render, since the endpoint only
  // records.
  EXPECT_TRUE(Has(subdevices[1].categories, KSCATEGORY_AUDIO));
  EXPECT_TRUE(Has(subdevices[1].categories, KSCATEGORY_CAPTURE));
  EXPECT_FALSE(Has(subdevices[1].categories, KSCATEGORY_RENDER));

  auto connections = kernel::PhysicalConnections(fdo());
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].from_subdevice, u"ZelvoTopology");
  EXPECT_EQ(connections[0].from_pin, 1u);
  EXPECT_EQ(connections[0].to_subdevice, u"ZelvoWave");
  EXPECT_EQ(connections[0].to_pin, 0u);

  // Set when the loop meets the interface; without it, an interface that was never registered
  // would let the check inside the loop pass unnoticed.
  bool private_class = false;
  for (const auto& i : kernel::DeviceInterfaces(pdo_)) {
    if (i.interface_class == kMicDeviceInterfaceClass) {
      private_class = true;
      EXPECT_FALSE(i.enabled);  // registered, never enabled
    }
  }
  EXPECT_TRUE(private_class);
  EXPECT_EQ(kernel::PoolTagUsage(kTagAdapter).allocations, 3);  // adapter + 2 cache entries
  EXPECT_EQ(kernel::PoolTagUsage(kTagNodeValues).allocations, 1);
}

// Adding the second device succeeds; the refusal comes only when it is started, and it must leave
// no subdevices on that device.
TEST_F(AdapterTest, ASecondDeviceOfTheSameImageIsBusyAndTheFirstKeepsWorking) {
  DEVICE_OBJECT* second = nullptr;
  ASSERT_EQ(kernel::AddRootDevice(driver_, "ROOT\\ZelvoA1", &second), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SendPnp(second, IRP_MN_START_DEVICE), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(kernel::Subdevices(second->attached).empty());
  // Removing the refused device must not tear down anything the first one uses, so the control
  // path and the capture path are both tried afterwards.
  kernel::RemoveRootDevice(second);

  EXPECT_EQ(Control(IOCTL_MIC_QUERY, nullptr, 0, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(OpenCapturePin(), STATUS_SUCCESS);
}

TEST_F(AdapterTest, StopReleasesEverythingAndAStartAfterItInstallsAgain) {
  ASSERT_EQ(kernel::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(kernel::Subdevices(fdo()).empty());
  EXPECT_EQ(kernel::PoolTagUsage(kTagAdapter).allocations, 0);
  EXPECT_EQ(kernel::PoolTagUsage(kTagWave).allocations, 0);
  ASSERT_EQ(kernel::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(kernel::Subdevices(fdo()).size(), 2u);
}

TEST_F(AdapterTest, PowerChangesAreAcceptedAndLeaveTheDeviceWorking) {
  EXPECT_EQ(kernel::ChangeDevicePower(fdo(), PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ChangeDevicePower(fdo(), PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(OpenCapturePin(), STATUS_SUCCESS);
}

// A volume reads -1 and a mute 0 until set. Node 20 lies beyond the store, so setting its mute to
// 1 is dropped and it still reads 0.
TEST_F(AdapterTest, NodeValuesStartResetAndIgnoreNodesBeyondTheStore) {
  EXPECT_EQ(adapter()->GetNodeVolume(0, 0), -1);
  EXPECT_EQ(adapter()->GetNodeMute(1, 0), 0);
  adapter()->SetNodeVolume(0, 1, -32768);
  EXPECT_EQ(adapter()->GetNodeVolume(0, 0), -32768);  // one value for all channels
  adapter()->SetNodeMute(20, 0, 1);
  EXPECT_EQ(adapter()->GetNodeMute(20, 0), 0);
}

// A failing step of the installation undoes what that installation added.
TEST_F(AdapterTest, FailedInstallationLeavesNothingRegisteredOrCached) {
  // The fixture leaves the device started; stopping it makes each start below a full installation.
  ASSERT_EQ(kernel::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  const NTSTATUS injected = STATUS_INSUFFICIENT_RESOURCES;
  // The steps fail at different depths. The connection joins two registered subdevices, so a
  // failure there has both of them to take back.
  for (const char* step : {"PcRegisterPhysicalConnection", "PcRegisterSubdevice", "PcNewPort"}) {
    kernel::InjectCallFailure(step, injected);
    EXPECT_EQ(kernel::SendPnp(pdo_, IRP_MN_START_DEVICE), injected) << step;
    EXPECT_TRUE(kernel::Subdevices(fdo()).empty()) << step;
    EXPECT_TRUE(kernel::PhysicalConnections(fdo()).empty()) << step;
    EXPECT_EQ(kernel::PoolTagUsage(kTagAdapter).allocations, 1) << step;  // the adapter alone
    // A failed start still leaves the adapter allocated, so the device is stopped before the next
    // step is tried.
    ASSERT_EQ(kernel::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  }
  kernel::InjectPoolFailure(kTagNodeValues);
  EXPECT_EQ(kernel::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(kernel::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  // No injection is cleared by hand, so this start also depends on the earlier failures being used
  // up.
  ASSERT_EQ(kernel::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
}

TEST_F(AdapterTest, ANameTooLongForTheCacheUndoesTheInstallation) {
  // Make room: take both subdevices out of the port class and the cache.
  IUnknown* ports[2] = {};
  // The endpoint is already installed by the fixture; this call is made to obtain its two port
  // pointers, which are needed to unregister them. The references it hands out are released in the
  // loop.
  ASSERT_EQ(adapter()->InstallEndpoint(nullptr, &kMicrophoneEndpoint, nullptr, &ports[0],
                                       &ports[1], nullptr, nullptr),
            STATUS_SUCCESS);
  for (IUnknown* port : ports) {
    kernel::ComPtr<IUnregisterSubdevice> unregister;
    ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, unregister.out()), STATUS_SUCCESS);
    EXPECT_EQ(unregister->UnregisterSubdevice(fdo(), port), STATUS_SUCCESS);
    port->Release();
  }
  // Unregistering removes the subdevices from the port class; the adapter's cache is emptied
  // separately here.
  adapter()->ReleaseSubdevices();
  ASSERT_TRUE(kernel::Subdevices(fdo()).empty());

  std::u16string long_name(300, u'W');
  // Works on a copy so that the shared endpoint table stays unchanged. WaveName points into
  // long_name, which therefore has to outlive the call.
  ENDPOINT_MINIPAIR endpoint = kMicrophoneEndpoint;
  endpoint.WaveName = long_name.c_str();
  // STATUS_BUFFER_OVERFLOW has warning severity, yet NT_SUCCESS is false for it, so the
  // installation counts as failed and is undone.
  EXPECT_EQ(adapter()->InstallEndpoint(nullptr, &endpoint, nullptr, nullptr, nullptr, nullptr,
                                       nullptr),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_TRUE(kernel::Subdevices(fdo()).empty());
  EXPECT_EQ(kernel::PoolTagUsage(kTagWave).allocations, 0);
  EXPECT_EQ(kernel::PoolTagUsage(kTagTopology).allocations, 0);
  EXPECT_EQ(kernel::PoolTagUsage(kTagAdapter).allocations, 1);  // no cache entry left

  // The same adapter must accept the normal name afterwards, which shows that the undo left no
  // half-installed state.
  ASSERT_EQ(adapter()->InstallEndpoint(nullptr, &kMicrophoneEndpoint, nullptr, nullptr, nullptr,
                                       nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(kernel::Subdevices(fdo()).size(), 2u);
}

TEST(DriverEntryTest, FailuresAreReturnedAndTheFrameworkDriverIsUnloaded) {
  struct Case {
    const char* step;
    bool parameters_key;
    NTSTATUS status;
  } cases[] = {
      {"WdfDriverCreate", true, STATUS_INSUFFICIENT_RESOURCES},
      {nullptr, false, STATUS_OBJECT_NAME_NOT_FOUND},
      {"PcInitializeAdapterDriver", true, STATUS_UNSUCCESSFUL},
  };
  // A null step injects nothing; that case fails because the parameters key is absent.
  for (const Case& c : cases) {
    if (c.step) kernel::InjectCallFailure(c.step, c.status);
    kernel::DriverLoadOptions options;
    options.parameters_key = c.parameters_key;
    // Starts as success so that a load that fails without reporting a status is caught.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(kernel::LoadDriver(DriverEntry, options, &status), nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(kernel::LiveFrameworkObjects(), 0);
  }
  // This call is reached when a device is added, not in the driver entry, so the load succeeds and
  // the test has to unload the driver itself.
  kernel::InjectCallFailure("PcAddAdapterDevice", STATUS_INSUFFICIENT_RESOURCES);
  NTSTATUS status;
  DRIVER_OBJECT* driver = kernel::LoadDriver(DriverEntry, {}, &status);
  ASSERT_NE(driver, nullptr);
  DEVICE_OBJECT* pdo = nullptr;
  EXPECT_EQ(kernel::AddRootDevice(driver, "ROOT\\ZelvoA0", &pdo), STATUS_INSUFFICIENT_RESOURCES);
  kernel::UnloadDriver(driver);
  ExpectNoDriverPoolLeft();
}

}  // namespace
}  // namespace driver_test
