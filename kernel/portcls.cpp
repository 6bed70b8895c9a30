/*
 * Hosts WaveRT and topology miniports behind port objects, and routes a device's requests to them.
 * Driver entry installs the dispatch routine, add-device attaches a functional device with its
 * PortClassDevice record, and the start routine initialises ports and registers them as named
 * subdevices, which publishes their interfaces. Property requests and stream opens then find a
 * subdevice by name under the record's mutex, take references to its port and miniport, and call
 * the miniport with the mutex released. Stopping or removing the device withdraws the interfaces
 * first and lets the miniports go afterwards.
 */
#include "kernel/portcls.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "kernel/pool.h"

// Describes one run of buffer pages. It owns `pages`, and `size` is the page-rounded length, which
// may exceed what was asked for.
struct MDL {
  uint8_t* pages;
  SIZE_T size;
  bool mapped;
};

namespace kernel {
namespace {

constexpr uint32_t kPortTag = PoolTag("PcPt");   // port objects
constexpr uint32_t kPagesTag = PoolTag("PcRt");  // WaveRT buffer pages
constexpr size_t kPageSize = 4096;

class Port;

// The port's event interface as a small object of its own: a miniport keeps it from Init to
// its end, and since the port keeps the miniport, holding the port itself would be a cycle.
class PortEvents : public PoolObject, public IPortEvents {
 public:
  virtual ~PortEvents() = default;
  KERNEL_IMPLEMENT_UNKNOWN(PortEvents)
  void* Lookup(const GUID& iid) {
    return iid == IID_IUnknown || iid == IID_IPortEvents ? static_cast<IPortEvents*>(this) : nullptr;
  }
  void GenerateEventList(const GUID*, ULONG, BOOLEAN, ULONG, BOOLEAN, ULONG) override {}
};

struct RegisteredSubdevice {
  std::u16string name;
  Port* port;  // one reference held
};

// Holds no references. Entries are erased when either end is unregistered, and the whole list is
// cleared when the device is released.
struct Connection {
  Port* from;
  ULONG from_pin;
  Port* to;
  ULONG to_pin;
};

// What the port class keeps per functional device.
struct PortClassDevice {
  PCPFNSTARTDEVICE start_device = nullptr;
  // Upper bound that PcRegisterSubdevice enforces on the list below.
  ULONG max_subdevices = 0;
  std::mutex mutex;  // guards the lists against the host's readers
  std::vector<RegisteredSubdevice> subdevices;
  std::vector<Connection> connections;
  IAdapterPowerManagement* power = nullptr;  // one reference held
  DEVICE_POWER_STATE power_state = PowerDeviceD0;
};

// Gives nullptr for a null device and for one without a port class record, so callers can reject
// both with one test.
PortClassDevice* Record(DEVICE_OBJECT* device) {
  return device ? static_cast<PortClassDevice*>(device->port_class) : nullptr;
}

// One port object serves both kinds; the class identifier picks which interfaces it answers.
class Port : public PoolObject,
             public IPortTopology,
             public IPortWaveRT,
             public IUnregisterSubdevice,
             public IUnregisterPhysicalConnection {
 public:
  explicit Port(bool wave_rt) : wave_rt_(wave_rt) {}
  // After a normal unregistration the miniport is already gone through DropMiniport; this covers a
  // port that was initialised but not registered.
  virtual ~Port() {
    if (miniport_) miniport_->Release();
    if (events_) events_->Release();
  }
  NTSTATUS QueryInterface(const GUID& iid, void** object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (iid == IID_IPortEvents) {
      // The event object is made on the first request, and the lock keeps two callers from making
      // two. The port keeps the reference it was created with until the destructor; AddRef below
      // makes a second one for the caller.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!events_) events_ = new (POOL_FLAG_NON_PAGED, PoolTag("PcPt")) PortEvents();
      if (!events_) return STATUS_INSUFFICIENT_RESOURCES;
      events_->AddRef();
      *object = static_cast<IPortEvents*>(events_);
      return STATUS_SUCCESS;
    }
    *object = Lookup(iid);
    if (!*object) return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
  }
  ULONG AddRef() override { return refs_.AddRef(); }
  ULONG Release() override {
    ULONG n = refs_.Release();
    if (n == 0) delete this;
    return n;
  }
  kernel::RefCount refs_;

  void* Lookup(const GUID& iid) {
    // IUnknown is reached through one fixed base, so repeated queries return the same pointer, as
    // COM identity comparison requires.
    if (iid == IID_IUnknown) return static_cast<IUnknown*>(static_cast<IPortWaveRT*>(this));
    // The port answers for its own kind alone: a topology port refuses IID_IPortWaveRT, and a
    // WaveRT port refuses IID_IPortTopology.
    if (wave_rt_ && iid == IID_IPortWaveRT) return static_cast<IPortWaveRT*>(this);
    if (!wave_rt_ && iid == IID_IPortTopology) return static_cast<IPortTopology*>(this);
    if (iid == IID_IUnregisterSubdevice) return static_cast<IUnregisterSubdevice*>(this);
    if (iid == IID_IUnregisterPhysicalConnection) {
      return static_cast<IUnregisterPhysicalConnection*>(this);
    }
    return nullptr;
  }

  NTSTATUS Init(DEVICE_OBJECT* device, IRP*, IUnknown* miniport, IUnknown* adapter,
                void* resources) override {
    // A port accepts one miniport; a second Init while one is held is rejected.
    if (!device || !miniport || miniport_) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (wave_rt_) {
      IMiniportWaveRT* m = nullptr;
      status = miniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<void**>(&m));
      if (!NT_SUCCESS(status)) return status;
      status = m->Init(adapter, resources, static_cast<IPortWaveRT*>(this));
      // The reference from QueryInterface becomes the port's own. It is stored even when Init
      // failed, so the shared failure branch below can release it for both kinds.
      miniport_ = m;
    } else {
      IMiniportTopology* m = nullptr;
      status = miniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<void**>(&m));
      if (!NT_SUCCESS(status)) return status;
      status = m->Init(adapter, resources, static_cast<IPortTopology*>(this));
      miniport_ = m;
    }
    if (!NT_SUCCESS(status)) {
      miniport_->Release();
      miniport_ = nullptr;
      return status;
    }
    status = miniport_->GetDescription(&description_);
    // A description is required because categories, pin checks and property lookup all read it.
    // Without one the miniport is released and the port is left as if Init had not run.
    if (!NT_SUCCESS(status) || !description_) {
      miniport_->Release();
      miniport_ = nullptr;
      return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    return STATUS_SUCCESS;
  }

  // A miniport may hold the port (its event interface): once the subdevice is unregistered the
  // port lets its miniport go, which breaks that cycle.
  void DropMiniport() {
    IMiniport* m;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      m = miniport_;
      miniport_ = nullptr;
      description_ = nullptr;
    }
    // Released outside the lock because a last release runs the miniport's cleanup, which may call
    // back into this port, and the mutex is not recursive.
    if (m) m->Release();
  }
  // The miniport with a reference for the caller, and its description; nullptr once dropped.
  IMiniport* TakeMiniport(const PCFILTER_DESCRIPTOR** description) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the reference under the lock prevents DropMiniport from releasing the miniport
    // between the read and the AddRef. The description should be used only while that reference is
    // held.
    if (miniport_) miniport_->AddRef();
    *description = description_;
    return miniport_;
  }

  NTSTATUS UnregisterSubdevice(DEVICE_OBJECT* device, IUnknown* port) override;
  NTSTATUS UnregisterPhysicalConnection(DEVICE_OBJECT* device, IUnknown* from_port,
                                        ULONG from_pin, IUnknown* to_port, ULONG to_pin) override;

  bool wave_rt() const { return wave_rt_; }
  IMiniport* miniport() const { return miniport_; }
  const PCFILTER_DESCRIPTOR* description() const { return description_; }

 private:
  PortEvents* events_ = nullptr;
  bool wave_rt_;
  std::mutex mutex_;
  // One reference held, from a successful Init until DropMiniport or the destructor.
  IMiniport* miniport_ = nullptr;
  const PCFILTER_DESCRIPTOR* description_ = nullptr;
};

// Finds our port object behind any interface of it; nullptr for a foreign object.
Port* AsPort(IUnknown* unknown) {
  if (!unknown) return nullptr;
  IUnregisterSubdevice* u = nullptr;
  // This interface is asked for because both kinds of port answer it, so one query serves WaveRT
  // and topology ports.
  if (!NT_SUCCESS(unknown->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&u)))) {
    return nullptr;
  }
  Port* port = static_cast<Port*>(u);
  // The result carries no reference of its own; it stays valid through the reference behind the
  // caller's interface pointer.
  u->Release();
  return port;
}

// Builds the interface classes for a subdevice. A WaveRT filter with a sink pin flowing OUT and a
// bridge pin flowing IN gets audio, realtime and capture, but not render. The result depends on
// the description, so it must be asked for before DropMiniport if the same list is to be withdrawn
// that was published.
std::vector<GUID> CategoriesOf(const Port* port) {
  std::vector<GUID> out{KSCATEGORY_AUDIO};
  const PCFILTER_DESCRIPTOR* d = port->description();
  if (port->wave_rt()) {
    out.push_back(KSCATEGORY_REALTIME);
    bool capture = false, render = false;
    for (ULONG i = 0; d && i < d->PinCount; ++i) {
      const KSPIN_DESCRIPTOR& k = d->Pins[i].KsPinDescriptor;
      // Sink pins are the ones a client streams through; bridge pins lead to other hardware and
      // say nothing about the filter's direction to clients.
      if (k.Communication != KSPIN_COMMUNICATION_SINK) continue;
      capture |= k.DataFlow == KSPIN_DATAFLOW_OUT;
      render |= k.DataFlow == KSPIN_DATAFLOW_IN;
    }
    if (capture) out.push_back(KSCATEGORY_CAPTURE);
    if (render) out.push_back(KSCATEGORY_RENDER);
  } else {
    out.push_back(KSCATEGORY_TOPOLOGY);
  }
  for (ULONG i = 0; d && i < d->CategoryCount; ++i) {
    // Skips categories that are already present, so a descriptor that also lists KSCATEGORY_AUDIO
    // does not get that interface twice.
    if (std::find(out.begin(), out.end(), d->Categories[i]) == out.end()) {
      out.push_back(d->Categories[i]);
    }
  }
  return out;
}

// Publishes or withdraws a subdevice under each of its categories, with its name as the reference
// string. Interfaces belong to the physical device, so nothing happens when there is none.
void SetInterfaces(DEVICE_OBJECT* device, const RegisteredSubdevice& s, bool enable) {
  DEVICE_OBJECT* pdo = device->physical_device;
  if (!pdo) return;
  for (const GUID& category : CategoriesOf(s.port)) {
    if (enable) {
      // Lengths are in bytes, so a four-character name gives 8. The string is passed with its
      // length and without counting a terminator.
      UNICODE_STRING ref{static_cast<USHORT>(s.name.size() * 2),
                         static_cast<USHORT>(s.name.size() * 2), const_cast<char16_t*>(s.name.data())};
      UNICODE_STRING link{};
      if (NT_SUCCESS(IoRegisterDeviceInterface(pdo, &category, &ref, &link))) {
        // The link name is not used here, but it has to be freed after each successful
        // registration.
        RtlFreeUnicodeString(&link);
      }
    }
    IoSetDeviceInterfaceState(pdo, category, s.name, enable);
  }
}

// Removes a registered subdevice; the caller releases the returned reference outside the lock.
Port* TakeSubdevice(DEVICE_OBJECT* device, PortClassDevice* pc, Port* port) {
  std::lock_guard<std::mutex> lock(pc->mutex);
  auto it = std::find_if(pc->subdevices.begin(), pc->subdevices.end(),
                         [port](const RegisteredSubdevice& s) { return s.port == port; });
  if (it == pc->subdevices.end()) return nullptr;
  // Must come before the erase, which destroys the entry, and before the caller drops the
  // miniport, which clears the description that the categories come from.
  SetInterfaces(device, *it, false);
  // Connections hold bare port pointers, so those naming this port at either end go with it.
  pc->connections.erase(std::remove_if(pc->connections.begin(), pc->connections.end(),
                                       [port](const Connection& c) {
                                         return c.from == port || c.to == port;
                                       }),
                        pc->connections.end());
  pc->subdevices.erase(it);
  return port;
}

// Works on the port passed in, which need not be this object. If two callers race, the one that no
// longer finds the entry gets STATUS_NOT_FOUND, so the list's reference is released once.
NTSTATUS Port::UnregisterSubdevice(DEVICE_OBJECT* device, IUnknown* port) {
  PortClassDevice* pc = Record(device);
  Port* p = AsPort(port);
  if (!pc || !p) return STATUS_INVALID_PARAMETER;
  Port* taken = TakeSubdevice(device, pc, p);
  if (!taken) return STATUS_NOT_FOUND;
  taken->DropMiniport();
  // Gives back the list's reference. It can be the last one, and the port may be this very object,
  // so no member is touched afterwards.
  static_cast<IPortWaveRT*>(taken)->Release();
  return STATUS_SUCCESS;
}

NTSTATUS Port::UnregisterPhysicalConnection(DEVICE_OBJECT* device, IUnknown* from_port,
                                            ULONG from_pin, IUnknown* to_port, ULONG to_pin) {
  PortClassDevice* pc = Record(device);
  Port* from = AsPort(from_port);
  Port* to = AsPort(to_port);
  if (!pc || !from || !to) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(pc->mutex);
  // Direction and both pin numbers must match. One entry is removed per call, so a connection
  // registered twice takes two calls to disappear.
  for (auto it = pc->connections.begin(); it != pc->connections.end(); ++it) {
    if (it->from == from && it->from_pin == from_pin && it->to == to && it->to_pin == to_pin) {
      pc->connections.erase(it);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

// Tears down what the port class holds for a device that stops or goes away.
void ReleaseDevice(DEVICE_OBJECT* device, PortClassDevice* pc) {
  // Ports and the power interface are moved out under the lock and released after it, so miniport
  // cleanup can call back without a deadlock. A second call, such as a remove after a stop, finds
  // empty lists and does nothing.
  std::vector<Port*> ports;
  IAdapterPowerManagement* power;
  {
    std::lock_guard<std::mutex> lock(pc->mutex);
    for (auto& s : pc->subdevices) {
      SetInterfaces(device, s, false);
      ports.push_back(s.port);
    }
    pc->subdevices.clear();
    pc->connections.clear();
    power = pc->power;
    pc->power = nullptr;
  }
  for (Port* p : ports) {
    // The miniport goes first: if it holds the port, the release below would not bring the port's
    // count to zero.
    p->DropMiniport();
    static_cast<IPortWaveRT*>(p)->Release();
  }
  if (power) power->Release();
}

// The helper handed to a miniport's NewStream, through which the stream allocates, maps and frees
// its buffer pages.
class PortWaveRTStream : public PoolObject, public IPortWaveRTStream {
 public:
  virtual ~PortWaveRTStream() = default;
  KERNEL_IMPLEMENT_UNKNOWN(PortWaveRTStream)
  void* Lookup(const GUID& iid) {
    return iid == IID_IUnknown ? static_cast<IUnknown*>(this) : nullptr;
  }

  PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T size) override {
    if (size == 0 || !NT_SUCCESS(TakeInjectedFailure("AllocatePagesForMdl"))) return nullptr;
    // Rounds up to whole pages: 1920 bytes become 4096 and 5000 become 8192.
    SIZE_T rounded = (size + kPageSize - 1) / kPageSize * kPageSize;
    auto* pages = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, rounded, kPagesTag));
    if (!pages) return nullptr;
    auto* mdl = new (std::nothrow) MDL{pages, rounded, false};
    // Without a descriptor nobody could free the pages, so they go back here and the caller sees
    // nullptr.
    if (!mdl) ExFreePoolWithTag(pages, kPagesTag);
    return mdl;
  }
  void* MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE) override {
    if (!mdl) return nullptr;
    // The pages are ordinary addressable memory, so mapping just sets a flag and returns their
    // start.
    mdl->mapped = true;
    return mdl->pages;
  }
  void UnmapAllocatedPages(void*, PMDL mdl) override {
    if (mdl) mdl->mapped = false;
  }
  void FreePagesFromMdl(PMDL mdl) override {
    if (!mdl) return;
    ExFreePoolWithTag(mdl->pages, kPagesTag);
    delete mdl;
  }
};

// Handles IOCTL_KS_PROPERTY: finds the subdevice by the file's name, picks the filter's or a
// node's automation table, matches set, id and verb, then calls the item's handler. The checks on
// lengths and node numbers come before any use of them, since the input comes straight from the
// caller.
NTSTATUS PropertyRequest(DEVICE_OBJECT* device, IRP* irp) {
  auto& p = irp->stack.Parameters.DeviceIoControl;
  if (p.InputBufferLength < sizeof(KSPROPERTY) || !p.Type3InputBuffer) {
    return STATUS_INVALID_BUFFER_SIZE;
  }
  PortClassDevice* pc = Record(device);
  FILE_OBJECT* file = irp->stack.FileObject;
  if (!pc || !file) return STATUS_INVALID_DEVICE_REQUEST;
  Port* port = nullptr;
  {
    std::lock_guard<std::mutex> lock(pc->mutex);
    for (auto& s : pc->subdevices) {
      if (s.name == file->FileName) port = s.port;
    }
    // Referenced before the lock is dropped, because an unregistration could otherwise free the
    // port right after the lookup.
    if (port) static_cast<IPortWaveRT*>(port)->AddRef();
  }
  if (!port) return STATUS_INVALID_DEVICE_REQUEST;
  ComPtr<IPortWaveRT> hold(static_cast<IPortWaveRT*>(port));

  const PCFILTER_DESCRIPTOR* d = nullptr;
  // Declared after `hold`, so on return the miniport is released before the port.
  ComPtr<IMiniport> miniport(port->TakeMiniport(&d));
  if (!miniport || !d) return STATUS_INVALID_DEVICE_REQUEST;
  // The request is copied once, so the checks and the handler see the same bytes even if the
  // caller changes its buffer meanwhile.
  std::vector<uint8_t> input(static_cast<const uint8_t*>(p.Type3InputBuffer),
                             static_cast<const uint8_t*>(p.Type3InputBuffer) + p.InputBufferLength);
  KSPROPERTY property;
  std::memcpy(&property, input.data(), sizeof(property));
  const PCAUTOMATION_TABLE* table = d->AutomationTable;
  ULONG node = PCFILTER_NODE;
  size_t header = sizeof(KSPROPERTY);
  // A node request has a 32-byte header with the node number at offset 24. Other requests have a
  // 24-byte header, and for a KSP_PIN the pin number is therefore part of the instance data.
  if (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
    if (input.size() < sizeof(KSNODEPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
    std::memcpy(&node, input.data() + sizeof(KSPROPERTY), sizeof(node));
    if (node >= d->NodeCount) return STATUS_INVALID_DEVICE_REQUEST;
    table = d->Nodes[node].AutomationTable;
    header = sizeof(KSNODEPROPERTY);
  }
  const ULONG verb = property.Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET |
                                       KSPROPERTY_TYPE_BASICSUPPORT);
  // Exactly one verb is accepted; get and set together match none of the three and are rejected.
  if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET &&
      verb != KSPROPERTY_TYPE_BASICSUPPORT) {
    return STATUS_INVALID_PARAMETER;
  }
  const PCPROPERTY_ITEM* item = nullptr;
  // A null table finds nothing. The loop does not stop at a match, so of duplicate entries the
  // last one wins.
  for (ULONG i = 0; table && i < table->PropertyCount; ++i) {
    const PCPROPERTY_ITEM& candidate = table->Properties[i];
    if (candidate.Set && *candidate.Set == property.Set && candidate.Id == property.Id) {
      item = &candidate;
    }
  }
  if (!item || !item->Handler) return STATUS_NOT_FOUND;
  if (!(item->Flags & verb)) return STATUS_INVALID_DEVICE_REQUEST;

  PCPROPERTY_REQUEST request{};
  request.MajorTarget = miniport.get();
  request.Node = node;
  request.PropertyItem = item;
  request.Verb = verb;
  // What follows the header is the instance data: 40 bytes of input on a node request leave 40 -
  // 32 = 8.
  request.InstanceSize = static_cast<ULONG>(input.size() - header);
  request.Instance = request.InstanceSize ? input.data() + header : nullptr;
  request.ValueSize = p.OutputBufferLength;
  // With no output buffer the handler gets a null Value and a ValueSize of 0, so it has to test
  // these before writing.
  request.Value = p.OutputBufferLength ? irp->UserBuffer : nullptr;
  request.Irp = irp;
  NTSTATUS status = item->Handler(&request);
  // The handler leaves the size it wrote or needs in ValueSize. STATUS_BUFFER_OVERFLOW fails
  // NT_SUCCESS, so it is named here to let that size reach the caller.
  if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
    irp->IoStatus.Information = request.ValueSize;
  }
  return status;
}

// Nothing is left to free at unload: the records belong to devices and are deleted on
// IRP_MN_REMOVE_DEVICE.
void PortClassUnload(DRIVER_OBJECT*) {}

}  // namespace

std::vector<SubdeviceInfo> Subdevices(DEVICE_OBJECT* device) {
  std::vector<SubdeviceInfo> out;
  PortClassDevice* pc = Record(device);
  if (!pc) return out;
  std::lock_guard<std::mutex> lock(pc->mutex);
  for (auto& s : pc->subdevices) {
    // Copies names and categories under the lock, so the result stays usable after subdevices
    // change.
    out.push_back({s.name, s.port->wave_rt(), CategoriesOf(s.port)});
  }
  return out;
}

std::vector<PhysicalConnection> PhysicalConnections(DEVICE_OBJECT* device) {
  std::vector<PhysicalConnection> out;
  PortClassDevice* pc = Record(device);
  if (!pc) return out;
  std::lock_guard<std::mutex> lock(pc->mutex);
  // Reads the subdevice list, so it must run with the lock held. A port that is not in the list
  // gives an empty name.
  auto name = [pc](Port* p) {
    for (auto& s : pc->subdevices) {
      if (s.port == p) return s.name;
    }
    return std::u16string();
  };
  for (auto& c : pc->connections) out.push_back({name(c.from), c.from_pin, name(c.to), c.to_pin});
  return out;
}

// Asks the adapter first and changes state only if it agrees; a refusal is returned and leaves
// power_state as it was. The reference taken under the lock keeps the interface alive while it is
// called without the lock.
NTSTATUS ChangeDevicePower(DEVICE_OBJECT* device, DEVICE_POWER_STATE state) {
  PortClassDevice* pc = Record(device);
  if (!pc) return STATUS_INVALID_PARAMETER;
  IAdapterPowerManagement* power;
  {
    std::lock_guard<std::mutex> lock(pc->mutex);
    power = pc->power;
    if (power) power->AddRef();
  }
  if (!power) return STATUS_NOT_SUPPORTED;
  ComPtr<IAdapterPowerManagement> hold(power);
  POWER_STATE s;
  s.DeviceState = state;
  NTSTATUS status = power->QueryPowerChangeState(s);
  if (!NT_SUCCESS(status)) return status;
  power->PowerChangeState(s);
  pc->power_state = state;
  return STATUS_SUCCESS;
}

// ---- WaveRTPin ----

bool FormatFits(const KSDATAFORMAT* format, ULONG length) {
  // The order of the tests matters: FormatSize may be read only once length is known to cover the
  // header.
  if (length < sizeof(KSDATAFORMAT) || format->FormatSize < sizeof(KSDATAFORMAT) ||
      format->FormatSize > length) {
    return false;
  }
  if (!(format->Flags & KSDATAFORMAT_ATTRIBUTES)) return true;
  // The list starts at the next multiple of 8: a FormatSize of 82 gives 88, and 104 stays 104. The
  // 64-bit sum cannot wrap for sizes near the 32-bit limit.
  const uint64_t list_at = (uint64_t{format->FormatSize} + 7) & ~uint64_t{7};
  if (list_at + sizeof(KSMULTIPLE_ITEM) > length) return false;
  uint32_t list_size;
  std::memcpy(&list_size, reinterpret_cast<const uint8_t*>(format) + list_at, sizeof(list_size));
  // The list must hold at least its own header and end within the buffer. With list_at 88 and a
  // list of 48 bytes, length must be at least 136.
  return list_size >= sizeof(KSMULTIPLE_ITEM) && list_at + list_size <= length;
}

// Opens a stream on a pin of a named WaveRT subdevice. On failure *out stays empty, because it is
// filled as the last step.
NTSTATUS WaveRTPin::Open(DEVICE_OBJECT* device, const std::u16string& name, ULONG pin,
                         const KSDATAFORMAT* format, ULONG length,
                         std::unique_ptr<WaveRTPin>* out) {
  out->reset();
  PortClassDevice* pc = Record(device);
  if (!pc || !format || !FormatFits(format, length)) return STATUS_INVALID_PARAMETER;
  Port* port = nullptr;
  {
    std::lock_guard<std::mutex> lock(pc->mutex);
    for (auto& s : pc->subdevices) {
      // Topology ports are passed over, which is what makes the cast to IMiniportWaveRT further
      // down valid.
      if (s.name == name && s.port->wave_rt()) port = s.port;
    }
    if (port) static_cast<IPortWaveRT*>(port)->AddRef();
  }
  if (!port) return STATUS_OBJECT_NAME_NOT_FOUND;
  ComPtr<IPortWaveRT> hold(static_cast<IPortWaveRT*>(port));
  const PCFILTER_DESCRIPTOR* d = nullptr;
  ComPtr<IMiniport> held_miniport(port->TakeMiniport(&d));
  if (!held_miniport || !d) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (pin >= d->PinCount) return STATUS_INVALID_PARAMETER;
  const BOOLEAN capture = d->Pins[pin].KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;

  // Held by a unique_ptr from here on, so an early return runs the destructor, which copes with a
  // pin that has no stream yet.
  std::unique_ptr<WaveRTPin> p(new WaveRTPin());
  p->port_stream_ = new (POOL_FLAG_NON_PAGED, kPortTag) PortWaveRTStream();
  if (!p->port_stream_) return STATUS_INSUFFICIENT_RESOURCES;
  auto* miniport = static_cast<IMiniportWaveRT*>(held_miniport.get());
  NTSTATUS status = miniport->NewStream(&p->stream_, p->port_stream_, pin, capture, format);
  if (!NT_SUCCESS(status)) return status;
  if (!p->stream_) return STATUS_UNSUCCESSFUL;
  // These three interfaces are optional and the results are ignored; code that uses them tests the
  // pointers for null instead.
  p->stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification,
                             reinterpret_cast<void**>(&p->notification_));
  p->stream_->QueryInterface(IID_IMiniportWaveRTInputStream, reinterpret_cast<void**>(&p->input_));
  p->stream_->QueryInterface(IID_IMiniportWaveRTOutputStream, reinterpret_cast<void**>(&p->output_));
  *out = std::move(p);
  return STATUS_SUCCESS;
}

// The order is fixed: stop the stream, unregister its events, free its buffer, then release the
// interfaces. Freeing the buffer first would take it from a running stream, and the calls need
// interfaces that are still held.
WaveRTPin::~WaveRTPin() {
  if (stream_) {
    SetState(KSSTATE_STOP);
    // notification_ needs no test here, since an event enters the list only after a successful
    // call through it.
    for (KEVENT* e : events_) notification_->UnregisterNotificationEvent(e);
    FreeBuffer();
  }
  if (notification_) notification_->Release();
  if (input_) input_->Release();
  if (output_) output_->Release();
  if (stream_) stream_->Release();
  if (port_stream_) port_stream_->Release();
}

NTSTATUS WaveRTPin::AllocateBuffer(ULONG notifications, ULONG requested_size) {
  // A buffer may be replaced in the stop and acquire states only, not while the stream is paused
  // or running.
  if (state_ != KSSTATE_STOP && state_ != KSSTATE_ACQUIRE) return STATUS_INVALID_DEVICE_STATE;
  // A pin has one buffer at a time. The old one is gone even if the new allocation then fails.
  FreeBuffer();
  ULONG actual = 0, offset = 0;
  MEMORY_CACHING_TYPE cache = MmCached;
  NTSTATUS status;
  if (notifications) {
    if (!notification_) return STATUS_NOT_SUPPORTED;
    status = notification_->AllocateBufferWithNotification(notifications, requested_size, &mdl_,
                                                           &actual, &offset, &cache);
  } else {
    status = stream_->AllocateAudioBuffer(requested_size, &mdl_, &actual, &offset, &cache);
  }
  if (!NT_SUCCESS(status)) {
    mdl_ = nullptr;
    return status;
  }
  // Compares by subtraction to avoid overflow in offset + actual; testing offset first keeps the
  // difference from going below zero. With 8192 bytes and offset 4096, up to 4096 are accepted.
  if (!mdl_ || offset > mdl_->size || actual > mdl_->size - offset) {
    FreeBuffer();
    return STATUS_UNSUCCESSFUL;
  }
  // Remembered so that FreeBuffer uses the call that pairs with the one that allocated.
  notifications_ = notifications;
  buffer_ = mdl_->pages + offset;
  buffer_size_ = actual;
  return STATUS_SUCCESS;
}

void WaveRTPin::FreeBuffer() {
  // Makes a repeated call harmless; AllocateBuffer and the destructor both call this without
  // checking for a buffer.
  if (!mdl_) return;
  if (notifications_) {
    notification_->FreeBufferWithNotification(mdl_, buffer_size_);
  } else {
    stream_->FreeAudioBuffer(mdl_, buffer_size_);
  }
  mdl_ = nullptr;
  buffer_ = nullptr;
  buffer_size_ = 0;
  notifications_ = 0;
}

NTSTATUS WaveRTPin::RegisterNotificationEvent(KEVENT* event) {
  if (!notification_) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = notification_->RegisterNotificationEvent(event);
  // Recorded on success only, so the destructor unregisters just the events the stream accepted.
  if (NT_SUCCESS(status)) events_.push_back(event);
  return status;
}

// Walks through the states one at a time: STOP to RUN calls the stream with ACQUIRE, PAUSE and
// RUN, and the way back runs in reverse. If a step fails, state_ keeps the last state reached.
NTSTATUS WaveRTPin::SetState(KSSTATE state) {
  while (state_ != state) {
    KSSTATE next = static_cast<KSSTATE>(state_ < state ? state_ + 1 : state_ - 1);
    NTSTATUS status = stream_->SetState(next);
    if (!NT_SUCCESS(status)) return status;
    state_ = next;
  }
  return STATUS_SUCCESS;
}

}  // namespace kernel

using kernel::PortClassDevice;

NTSTATUS PcInitializeAdapterDriver(DRIVER_OBJECT* driver, const UNICODE_STRING*,
                                   PDRIVER_ADD_DEVICE add_device) {
  NTSTATUS injected = kernel::TakeInjectedFailure("PcInitializeAdapterDriver");
  if (!NT_SUCCESS(injected)) return injected;
  if (!driver || !add_device) return STATUS_INVALID_PARAMETER;
  // Fills the whole table, so a driver that wants its own handler for a major function has to
  // install it after this call.
  for (auto& f : driver->MajorFunction) f = PcDispatchIrp;
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = kernel::PortClassUnload;
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* physical_device,
                            PCPFNSTARTDEVICE start_device, ULONG max_subdevices,
                            ULONG extension_size) {
  NTSTATUS injected = kernel::TakeInjectedFailure("PcAddAdapterDevice");
  if (!NT_SUCCESS(injected)) return injected;
  // A physical device takes one functional device, so a second call for the same one is rejected.
  if (!driver || !physical_device || !start_device || physical_device->attached) {
    return STATUS_INVALID_PARAMETER;
  }
  DEVICE_OBJECT* fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, PORT_CLASS_DEVICE_EXTENSION_SIZE + extension_size, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* pc = new (std::nothrow) PortClassDevice();
  if (!pc) {
    IoDeleteDevice(fdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  pc->start_device = start_device;
  pc->max_subdevices = max_subdevices;
  // The two devices are linked only after both allocations succeeded, so a failure leaves the
  // physical device unattached.
  fdo->port_class = pc;
  fdo->physical_device = physical_device;
  physical_device->attached = fdo;
  return STATUS_SUCCESS;
}

NTSTATUS PcGetPhysicalDeviceObject(DEVICE_OBJECT* device, DEVICE_OBJECT** physical_device) {
  NTSTATUS injected = kernel::TakeInjectedFailure("PcGetPhysicalDeviceObject");
  if (!NT_SUCCESS(injected)) return injected;
  if (!device || !physical_device || !device->physical_device) return STATUS_INVALID_PARAMETER;
  *physical_device = device->physical_device;
  return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(IUnknown* unknown, DEVICE_OBJECT* device) {
  NTSTATUS injected = kernel::TakeInjectedFailure("PcRegisterAdapterPowerManagement");
  if (!NT_SUCCESS(injected)) return injected;
  PortClassDevice* pc = kernel::Record(device);
  if (!pc || !unknown) return STATUS_INVALID_PARAMETER;
  IAdapterPowerManagement* power = nullptr;
  NTSTATUS status =
      unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void**>(&power));
  if (!NT_SUCCESS(status)) return status;
  IAdapterPowerManagement* previous;
  {
    std::lock_guard<std::mutex> lock(pc->mutex);
    previous = pc->power;
    // The reference from QueryInterface moves into the record. The interface it replaces is
    // released below, after the lock is dropped.
    pc->power = power;
  }
  if (previous) previous->Release();
  return STATUS_SUCCESS;
}

NTSTATUS PcNewPort(IPort** port, const GUID& class_id) {
  if (!port) return STATUS_INVALID_PARAMETER;
  *port = nullptr;
  NTSTATUS injected = kernel::TakeInjectedFailure("PcNewPort");
  if (!NT_SUCCESS(injected)) return injected;
  bool wave_rt;
  if (class_id == CLSID_PortWaveRT) {
    wave_rt = true;
  } else if (class_id == CLSID_PortTopology) {
    wave_rt = false;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // No AddRef follows: the caller owns the reference the port is created with.
  auto* p = new (POOL_FLAG_NON_PAGED, kernel::kPortTag) kernel::Port(wave_rt);
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  *port = static_cast<IPortWaveRT*>(p);
  return STATUS_SUCCESS;
}

NTSTATUS PcNewMiniport(IMiniport** miniport, const GUID&) {
  // No miniports are built into this port class.
  if (miniport) *miniport = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// A port must have been initialised, which its description shows, before it can be registered.
NTSTATUS PcRegisterSubdevice(DEVICE_OBJECT* device, const char16_t* name, IUnknown* port) {
  NTSTATUS injected = kernel::TakeInjectedFailure("PcRegisterSubdevice");
  if (!NT_SUCCESS(injected)) return injected;
  PortClassDevice* pc = kernel::Record(device);
  kernel::Port* p = kernel::AsPort(port);
  if (!pc || !p || !name || !*name || !p->description()) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(pc->mutex);
  for (auto& s : pc->subdevices) {
    // Names must be unique because requests find a subdevice by name, and a port is listed once
    // because unregistering it removes one entry.
    if (s.name == name || s.port == p) return STATUS_INVALID_PARAMETER;
  }
  if (pc->subdevices.size() >= pc->max_subdevices) return STATUS_INSUFFICIENT_RESOURCES;
  // This reference belongs to the list and is released by UnregisterSubdevice or ReleaseDevice.
  static_cast<IPortWaveRT*>(p)->AddRef();
  pc->subdevices.push_back({name, p});
  // Interfaces are enabled after the entry is in the list and under the same lock, so an open
  // arriving through one waits and then finds the subdevice.
  kernel::SetInterfaces(device, pc->subdevices.back(), true);
  return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(DEVICE_OBJECT* device, IUnknown* from_port, ULONG from_pin,
                                      IUnknown* to_port, ULONG to_pin) {
  NTSTATUS injected = kernel::TakeInjectedFailure("PcRegisterPhysicalConnection");
  if (!NT_SUCCESS(injected)) return injected;
  PortClassDevice* pc = kernel::Record(device);
  kernel::Port* from = kernel::AsPort(from_port);
  kernel::Port* to = kernel::AsPort(to_port);
  if (!pc || !from || !to || from == to) return STATUS_INVALID_PARAMETER;
  // Pin numbers are indexes: with a PinCount of 2, pins 0 and 1 are accepted.
  if (from_pin >= from->description()->PinCount || to_pin >= to->description()->PinCount) {
    return STATUS_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(pc->mutex);
  pc->connections.push_back({from, from_pin, to, to_pin});
  return STATUS_SUCCESS;
}

// Handles the requests sent to a port class device and completes each once. Plug-and-play requests
// need the record; create and close succeed without further work.
NTSTATUS PcDispatchIrp(DEVICE_OBJECT* device, IRP* irp) {
  PortClassDevice* pc = kernel::Record(device);
  NTSTATUS status = STATUS_SUCCESS;
  switch (irp->stack.MajorFunction) {
    case IRP_MJ_PNP:
      if (!pc) {
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
      }
      switch (irp->stack.MinorFunction) {
        case IRP_MN_START_DEVICE:
          status = pc->start_device(device, irp, nullptr);
          break;
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
          // The record itself stays, with its start routine, so a later IRP_MN_START_DEVICE can
          // register the subdevices again.
          kernel::ReleaseDevice(device, pc);
          break;
        case IRP_MN_REMOVE_DEVICE:
          kernel::ReleaseDevice(device, pc);
          irp->IoStatus.Status = STATUS_SUCCESS;
          // Completed here, and returned from below, because the device is deleted in this branch;
          // breaking out would complete the request a second time.
          IoCompleteRequest(irp, IO_NO_INCREMENT);
          device->port_class = nullptr;
          delete pc;
          IoDeleteDevice(device);
          return STATUS_SUCCESS;
        default:
          break;
      }
      break;
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
      break;
    case IRP_MJ_DEVICE_CONTROL:
      status = irp->stack.Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_PROPERTY
                   ? kernel::PropertyRequest(device, irp)
                   : STATUS_INVALID_DEVICE_REQUEST;
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  // Failures report no bytes, except STATUS_BUFFER_OVERFLOW, whose Information carries the size
  // from the property handler.
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) irp->IoStatus.Information = 0;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}
