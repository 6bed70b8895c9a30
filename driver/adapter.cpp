/*
 * Creates the single adapter of the image and builds the audio device's subdevices through it.
 * NewAdapter claims a global slot before it allocates, and Init must then succeed before an
 * endpoint is installed, because it fetches the physical device object that installation registers
 * interfaces on. InstallEndpoint takes a topology and a wave subdevice from a cache keyed by name,
 * or builds them with port class, then joins their pins and undoes its own work on failure. The
 * cache also holds the miniports' power interfaces, through which power changes are passed on.
 */
#include "driver/adapter.h"

#include <atomic>
#include <cstring>
#include <string_view>

namespace {

std::atomic<LONG> adapter_count{0};  // 0 or 1: one adapter per image
// Null until SetMicFrameworkDriver runs. Init hands it to WdfDeviceMiniportCreate, so it has to be
// set before an adapter is initialised.
WDFDRIVER framework_driver = nullptr;

// The values behind the topology controls.
struct NodeValues {
  LONG mute[kNodeValueCount];
  LONG volume[kNodeValueCount];
};

// A node in a circular doubly linked list. It owns one reference each to the port, the miniport
// and, where the miniport has one, its power interface; RemoveEntry gives them back.
struct SubdeviceCacheEntry : kernel::PoolObject {
  SubdeviceCacheEntry* next;
  SubdeviceCacheEntry* previous;
  char16_t name[kMaxSubdeviceName];
  IUnknown* port;
  IUnknown* miniport;
  IAdapterPowerManagement* power;
};

class Adapter : public kernel::PoolObject, public IMicAdapter, public IAdapterPowerManagement {
 public:
  // The cast goes through IMicAdapter because the class has two IUnknown bases and a direct
  // conversion would be ambiguous. No reference is taken on the outer object.
  explicit Adapter(IUnknown* outer) : outer_(outer ? outer : static_cast<IMicAdapter*>(this)) {
    // An empty list is the anchor linked to itself, so adding and removing need no null checks at
    // the ends.
    cache_.next = cache_.previous = &cache_;
  }
  virtual ~Adapter() {
    ExFreePoolWithTag(nodes_, kTagNodeValues);
    // The framework does not delete a device made by WdfDeviceMiniportCreate on its own. The
    // handle is null if Init failed before creating it.
    if (wdf_device_) WdfObjectDelete(wdf_device_);
    --adapter_count;
  }
  KERNEL_IMPLEMENT_UNKNOWN(Adapter)

  void* Lookup(const GUID& iid) {
    // COM identity requires the same pointer for every IUnknown query, so it is answered through
    // one fixed base.
    if (iid == IID_IUnknown || iid == IID_IMicAdapter) return static_cast<IMicAdapter*>(this);
    if (iid == IID_IAdapterPowerManagement) return static_cast<IAdapterPowerManagement*>(this);
    return nullptr;
  }

  // ---- IMicAdapter ----
  NTSTATUS Init(DEVICE_OBJECT* device) override {
    device_ = device;
    power_state_ = PowerDeviceD0;
    NTSTATUS status = PcGetPhysicalDeviceObject(device, &physical_device_);
    if (!NT_SUCCESS(status)) return status;
    // Port class owns the device object, so this is the miniport kind of framework device, which
    // leaves request dispatching to the port driver.
    status = WdfDeviceMiniportCreate(MicFrameworkDriver(), nullptr, device, nullptr, nullptr,
                                     &wdf_device_);
    if (!NT_SUCCESS(status)) return status;
    nodes_ = static_cast<NodeValues*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NodeValues), kTagNodeValues));
    if (!nodes_) return STATUS_INSUFFICIENT_RESOURCES;
    // The pool arrives zeroed, but the volume default is -1, so the defaults must be written
    // before the first read.
    ResetNodeValues();
    return STATUS_SUCCESS;
  }
  DEVICE_OBJECT* GetPhysicalDeviceObject() override { return physical_device_; }

  // The channel argument is ignored here and in the three accessors below: one value per node
  // serves all channels.
  LONG GetNodeMute(ULONG node, ULONG) override { return Get(&NodeValues::mute, node); }
  void SetNodeMute(ULONG node, ULONG, LONG value) override { Set(&NodeValues::mute, node, value); }
  LONG GetNodeVolume(ULONG node, ULONG) override { return Get(&NodeValues::volume, node); }
  void SetNodeVolume(ULONG node, ULONG, LONG value) override {
    Set(&NodeValues::volume, node, value);
  }
  void ResetNodeValues() override {
    if (!nodes_) return;
    for (ULONG i = 0; i < kNodeValueCount; ++i) {
      nodes_->mute[i] = 0;
      nodes_->volume[i] = -1;
    }
  }

  NTSTATUS InstallEndpoint(IRP* irp, const ENDPOINT_MINIPAIR* endpoint, void* device_context,
                           IUnknown** topology_port, IUnknown** wave_port,
                           IUnknown** topology_miniport, IUnknown** wave_miniport) override;
  // Drops the cache's references only; the ports are not unregistered from port class here.
  void ReleaseSubdevices() override {
    while (cache_.next != &cache_) RemoveEntry(cache_.next);
  }

  // ---- IAdapterPowerManagement ----
  void PowerChangeState(POWER_STATE new_state) override {
    for (auto* e = cache_.next; e != &cache_; e = e->next) {
      if (e->power) e->power->PowerChangeState(new_state);
    }
    DEVICE_POWER_STATE s = new_state.DeviceState;
    // A value outside D0 to D3, such as PowerDeviceUnspecified, leaves the last recorded state in
    // place.
    if (s != power_state_ && s >= PowerDeviceD0 && s <= PowerDeviceD3) power_state_ = s;
  }
  NTSTATUS QueryPowerChangeState(POWER_STATE new_state) override {
    for (auto* e = cache_.next; e != &cache_; e = e->next) {
      if (!e->power) continue;
      NTSTATUS status = e->power->QueryPowerChangeState(new_state);
      // The first refusal decides the answer, and the remaining subdevices are not asked.
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }
  NTSTATUS QueryDeviceCapabilities(DEVICE_CAPABILITIES*) override { return STATUS_SUCCESS; }

  DEVICE_POWER_STATE power_state() const { return power_state_; }

 private:
  // The member pointer selects the mute or the volume array, so both share one bounds check. Nodes
  // run from 0 to 19; node 20, or a call before Init, reads as 0, and Set ignores it.
  LONG Get(LONG (NodeValues::*array)[kNodeValueCount], ULONG node) const {
    return nodes_ && node < kNodeValueCount ? (nodes_->*array)[node] : 0;
  }
  void Set(LONG (NodeValues::*array)[kNodeValueCount], ULONG node, LONG value) {
    if (nodes_ && node < kNodeValueCount) (nodes_->*array)[node] = value;
  }

  SubdeviceCacheEntry* FindEntry(const char16_t* name) {
    for (auto* e = cache_.next; e != &cache_; e = e->next) {
      if (std::u16string_view(e->name) == std::u16string_view(name)) return e;
    }
    return nullptr;
  }
  NTSTATUS AddEntry(const char16_t* name, IUnknown* port, IUnknown* miniport) {
    auto* e = new (POOL_FLAG_NON_PAGED, kTagAdapter) SubdeviceCacheEntry();
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = RtlStringCchCopyW(e->name, kMaxSubdeviceName, name);
    if (!NT_SUCCESS(status)) {  // a name of 260 units or more
      delete e;
      return status;
    }
    e->port = port;
    port->AddRef();
    e->miniport = miniport;
    miniport->AddRef();
    // A successful query returns a reference the entry keeps. A miniport without the interface is
    // still cached, with null here so that the power loops pass over it.
    if (!NT_SUCCESS(miniport->QueryInterface(IID_IAdapterPowerManagement,
                                             reinterpret_cast<void**>(&e->power)))) {
      e->power = nullptr;
    }
    // Inserts before the anchor, which is the tail, so walks follow installation order.
    // cache_.previous is overwritten last because it is still needed to reach the old tail.
    e->previous = cache_.previous;
    e->next = &cache_;
    cache_.previous->next = e;
    cache_.previous = e;
    return STATUS_SUCCESS;
  }
  void RemoveEntry(SubdeviceCacheEntry* e) {
    e->previous->next = e->next;
    e->next->previous = e->previous;
    if (e->port) e->port->Release();
    if (e->miniport) e->miniport->Release();
    if (e->power) e->power->Release();
    e->name[0] = 0;
    delete e;
  }

  NTSTATUS InstallSubdevice(IRP* irp, const char16_t* name, const GUID& port_class,
                            const GUID& miniport_class, PFNCREATEMINIPORT factory,
                            void* device_context, const ENDPOINT_MINIPAIR* description,
                            const GUID& port_interface, IUnknown** port_out,
                            IUnknown** miniport_out);
  NTSTATUS ConnectSubdevices(IUnknown* topology, IUnknown* wave,
                             const PHYSICALCONNECTIONTABLE* list, ULONG count);
  void DisconnectSubdevices(IUnknown* topology, IUnknown* wave,
                            const PHYSICALCONNECTIONTABLE* list, ULONG count);
  void UnregisterSubdevice(IUnknown* port);

  IUnknown* outer_;
  DEVICE_OBJECT* device_ = nullptr;
  DEVICE_OBJECT* physical_device_ = nullptr;
  WDFDEVICE wdf_device_ = nullptr;
  DEVICE_POWER_STATE power_state_ = PowerDeviceD0;
  NodeValues* nodes_ = nullptr;
  SubdeviceCacheEntry cache_{};  // list anchor
};

NTSTATUS Adapter::InstallSubdevice(IRP* irp, const char16_t* name, const GUID& port_class,
                                   const GUID& miniport_class, PFNCREATEMINIPORT factory,
                                   void* device_context, const ENDPOINT_MINIPAIR* description,
                                   const GUID& port_interface, IUnknown** port_out,
                                   IUnknown** miniport_out) {
  *port_out = *miniport_out = nullptr;
  size_t length = std::char_traits<char16_t>::length(name);
  // UNICODE_STRING lengths are in bytes without the terminator: a name of 4 units gives 8.
  UNICODE_STRING reference{static_cast<USHORT>(length * 2), static_cast<USHORT>(length * 2),
                           const_cast<char16_t*>(name)};
  UNICODE_STRING link{};
  NTSTATUS status =
      IoRegisterDeviceInterface(physical_device_, &KSCATEGORY_AUDIO, &reference, &link);
  if (!NT_SUCCESS(status)) return status;
  // Only the registration is wanted. The system allocated the link's buffer, and freeing it is the
  // caller's job.
  RtlFreeUnicodeString(&link);

  kernel::ComPtr<IPort> port;
  status = PcNewPort(reinterpret_cast<IPort**>(port.out()), port_class);
  if (!NT_SUCCESS(status)) return status;
  kernel::ComPtr<IUnknown> miniport;
  if (factory) {
    status = factory(reinterpret_cast<IUnknown**>(miniport.out()), miniport_class, nullptr,
                     POOL_FLAG_NON_PAGED, outer_, device_context, description);
  } else {
    status = PcNewMiniport(reinterpret_cast<IMiniport**>(miniport.out()), miniport_class);
  }
  if (!NT_SUCCESS(status)) return status;
  kernel::ComPtr<IPort> typed;
  status = port->QueryInterface(port_interface, typed.out());
  if (!NT_SUCCESS(status)) return status;
  // The port must be bound to its miniport before PcRegisterSubdevice exposes it under its name.
  status = typed->Init(device_, irp, miniport.get(), outer_, nullptr);
  if (!NT_SUCCESS(status)) return status;
  status = PcRegisterSubdevice(device_, name, port.get());
  if (!NT_SUCCESS(status)) return status;
  status = port->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(port_out));
  if (!NT_SUCCESS(status)) return status;
  status = miniport->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(miniport_out));
  if (!NT_SUCCESS(status)) {
    (*port_out)->Release();
    *port_out = nullptr;
  }
  return status;
}

NTSTATUS Adapter::ConnectSubdevices(IUnknown* topology, IUnknown* wave,
                                    const PHYSICALCONNECTIONTABLE* list, ULONG count) {
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
    // The source pin is passed first, so Kind sets the direction: 0 runs from topology to wave, 1
    // from wave to topology. Other kinds are skipped without an error.
    if (list[i].Kind == 0) {
      status = PcRegisterPhysicalConnection(device_, topology, list[i].TopologyPin, wave,
                                            list[i].WavePin);
    } else if (list[i].Kind == 1) {
      status = PcRegisterPhysicalConnection(device_, wave, list[i].WavePin, topology,
                                            list[i].TopologyPin);
    }
  }
  // Walks the whole list, including connections that were never made; the result of each removal
  // is ignored.
  if (!NT_SUCCESS(status)) DisconnectSubdevices(topology, wave, list, count);
  return status;
}

void Adapter::DisconnectSubdevices(IUnknown* topology, IUnknown* wave,
                                   const PHYSICALCONNECTIONTABLE* list, ULONG count) {
  kernel::ComPtr<IUnregisterPhysicalConnection> unregister;
  if (!NT_SUCCESS(topology->QueryInterface(IID_IUnregisterPhysicalConnection, unregister.out()))) {
    return;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (list[i].Kind == 0) {
      unregister->UnregisterPhysicalConnection(device_, topology, list[i].TopologyPin, wave,
                                               list[i].WavePin);
    } else if (list[i].Kind == 1) {
      unregister->UnregisterPhysicalConnection(device_, wave, list[i].WavePin, topology,
                                               list[i].TopologyPin);
    }
  }
}

void Adapter::UnregisterSubdevice(IUnknown* port) {
  kernel::ComPtr<IUnregisterSubdevice> unregister;
  if (NT_SUCCESS(port->QueryInterface(IID_IUnregisterSubdevice, unregister.out()))) {
    unregister->UnregisterSubdevice(device_, port);
  }
}

NTSTATUS Adapter::InstallEndpoint(IRP* irp, const ENDPOINT_MINIPAIR* endpoint,
                                  void* device_context, IUnknown** topology_port_out,
                                  IUnknown** wave_port_out, IUnknown** topology_miniport_out,
                                  IUnknown** wave_miniport_out) {
  // Holds what differs between the two halves so that one loop can install either. Index 0 is
  // topology and 1 is wave, an order the connection and output code below relies on.
  struct Side {
    const char16_t* name;
    const GUID* port_class;
    PFNCREATEMINIPORT factory;
    const GUID* port_interface;
    kernel::ComPtr<IUnknown> port{}, miniport{};
    bool installed = false;
  } sides[2] = {
      {endpoint->TopoName, &CLSID_PortTopology, endpoint->TopoCreateCallback, &IID_IPortTopology, {}, {}, false},
      {endpoint->WaveName, &CLSID_PortWaveRT, endpoint->WaveCreateCallback, &IID_IPortWaveRT, {}, {}, false},
  };
  NTSTATUS status = STATUS_SUCCESS;
  for (Side& side : sides) {
    SubdeviceCacheEntry* cached = FindEntry(side.name);
    if (cached && cached->port && cached->miniport) {
      // The side gets references of its own next to the cache's. Its installed flag stays false,
      // so a later failure leaves this older subdevice alone.
      cached->port->AddRef();
      cached->miniport->AddRef();
      side.port = kernel::ComPtr<IUnknown>(cached->port);
      side.miniport = kernel::ComPtr<IUnknown>(cached->miniport);
      continue;
    }
    IUnknown* port = nullptr;
    IUnknown* miniport = nullptr;
    status = InstallSubdevice(irp, side.name, *side.port_class, *side.port_class, side.factory,
                              device_context, endpoint, *side.port_interface, &port, &miniport);
    if (!NT_SUCCESS(status)) break;
    side.port = kernel::ComPtr<IUnknown>(port);
    side.miniport = kernel::ComPtr<IUnknown>(miniport);
    // Set before AddEntry, so that a failure to cache the subdevice still gets it unregistered
    // below.
    side.installed = true;
    status = AddEntry(side.name, port, miniport);
    if (!NT_SUCCESS(status)) break;
  }
  if (NT_SUCCESS(status) && sides[0].port && sides[1].port) {
    status = ConnectSubdevices(sides[0].port.get(), sides[1].port.get(),
                               endpoint->PhysicalConnections, endpoint->PhysicalConnectionCount);
  }
  if (!NT_SUCCESS(status)) {
    for (Side& side : sides) {
      if (!side.installed) continue;
      UnregisterSubdevice(side.port.get());
      // There is no entry when AddEntry itself failed. The side's ComPtr keeps the port alive
      // while its entry is removed.
      if (SubdeviceCacheEntry* e = FindEntry(side.name); e && e->port == side.port.get()) {
        RemoveEntry(e);
      }
    }
    return status;
  }
  IUnknown** outs[4] = {topology_port_out, wave_port_out, topology_miniport_out, wave_miniport_out};
  IUnknown* values[4] = {sides[0].port.get(), sides[1].port.get(), sides[0].miniport.get(),
                         sides[1].miniport.get()};
  for (int i = 0; i < 4; ++i) {
    // Each output is optional. A returned pointer needs its own reference because the sides
    // release theirs on return.
    if (!outs[i]) continue;
    values[i]->AddRef();
    *outs[i] = values[i];
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NewAdapter(IUnknown** unknown, IUnknown* outer) {
  *unknown = nullptr;
  LONG expected = 0;
  // Claiming the slot atomically before allocating lets just one of two concurrent calls turn 0
  // into 1; the other gets STATUS_DEVICE_BUSY.
  if (!adapter_count.compare_exchange_strong(expected, 1)) return STATUS_DEVICE_BUSY;
  auto* adapter = new (POOL_FLAG_NON_PAGED, kTagAdapter) Adapter(outer);
  if (!adapter) {
    // No destructor runs for a failed allocation, so the slot is given back by hand.
    --adapter_count;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *unknown = static_cast<IMicAdapter*>(adapter);
  return STATUS_SUCCESS;
}

WDFDRIVER MicFrameworkDriver() { return framework_driver; }
void SetMicFrameworkDriver(WDFDRIVER driver) { framework_driver = driver; }
