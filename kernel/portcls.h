/*
 * Declares the contract between an audio adapter driver, the ports that host its miniports, and
 * the code that opens and runs streams. A driver starts from the Pc functions, binds a miniport to
 * a port through Init, then registers the port as a subdevice. The miniport describes its pins,
 * nodes and properties in constant tables linked by raw pointers, so those tables must outlive
 * their use. For streaming, WaveRTPin sits on the port's side: NewStream yields the miniport's
 * stream, a buffer is allocated, events are registered, and state changes drive the stream.
 */
#pragma once
// The port class: adapter drivers, ports for topology and WaveRT miniports, subdevice and
// physical-connection registration, request dispatch, and the WaveRT pin through which the
// audio engine's part (the microphone host, tests) drives a miniport's streams.

#include <memory>
#include <string>
#include <vector>

#include "kernel/io.h"
#include "kernel/ks.h"
#include "kernel/sync.h"
#include "kernel/unknown.h"

// ---- identifiers ----
constexpr GUID IID_IMiniport = kernel::MakeGuid("B4C90A24-5791-11D0-86F9-00A0C911B544");
constexpr GUID IID_IMiniportTopology = kernel::MakeGuid("B4C90A31-5791-11D0-86F9-00A0C911B544");
constexpr GUID IID_IPortTopology = kernel::MakeGuid("B4C90A30-5791-11D0-86F9-00A0C911B544");
// A CLSID selects the kind of port that PcNewPort creates, while an IID asks an existing object
// for one of its interfaces. The two are not interchangeable, though both are plain GUIDs and the
// compiler accepts either.
constexpr GUID CLSID_PortTopology = kernel::MakeGuid("B4C90A32-5791-11D0-86F9-00A0C911B544");
constexpr GUID IID_IMiniportWaveRT = kernel::MakeGuid("0F9FC4D6-6061-4F3C-B1FC-075E35F7960A");
constexpr GUID IID_IPortWaveRT = kernel::MakeGuid("339FF909-68A9-4310-B09B-274E96EE4CBD");
constexpr GUID CLSID_PortWaveRT = kernel::MakeGuid("CC9BE57A-EB9E-42B4-94FC-0CAD3DBCE7FA");
constexpr GUID IID_IPortEvents = kernel::MakeGuid("A80F29C4-5498-11D2-95D9-00C04FB925D3");
constexpr GUID IID_IUnregisterSubdevice = kernel::MakeGuid("16738177-E199-41F9-9A87-ABB2A5432F21");
constexpr GUID IID_IUnregisterPhysicalConnection = kernel::MakeGuid("6C38E231-2A0D-428D-81F8-07CC428BB9A4");
constexpr GUID IID_IAdapterPowerManagement = kernel::MakeGuid("793417D0-35FE-11D1-AD08-00A0C90AB1B0");
constexpr GUID IID_IMiniportAudioSignalProcessing = kernel::MakeGuid("B532678C-BE50-472D-9973-8A6F16594989");
constexpr GUID IID_IMiniportWaveRTStream = kernel::MakeGuid("000AC9AB-FAAB-4F3D-9455-6FF8306A74A0");
constexpr GUID IID_IMiniportWaveRTStreamNotification = kernel::MakeGuid("23759128-96F1-423B-AB4D-81635BCF8CA1");
constexpr GUID IID_IMiniportWaveRTInputStream = kernel::MakeGuid("CD8E756A-5FC7-4624-984B-2AF02925B91F");
constexpr GUID IID_IMiniportWaveRTOutputStream = kernel::MakeGuid("831FC7BC-6347-44BC-B47B-C0C657B5BF73");
constexpr GUID IID_IDrmAudioStream = kernel::MakeGuid("1915C967-3299-48CB-A3E4-69FD1D1B306E");

// ---- power ----
enum DEVICE_POWER_STATE : uint32_t {
  // The numeric value is one above the D number, so D0 is 1 and D3 is 4. A larger value means less
  // power, and zero names no state at all.
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
};
// Both members share the same storage and nothing records which one was written, so the two sides
// must agree on the meaning. Writing PowerDeviceD3 and reading SystemState gives a plain 4.
union POWER_STATE {
  uint32_t SystemState;
  DEVICE_POWER_STATE DeviceState;
};
struct DEVICE_CAPABILITIES {
  uint16_t Size;
  uint16_t Version;
  uint32_t Flags;
};

// QueryPowerChangeState can refuse a state through its status. PowerChangeState returns nothing,
// so a refusal has to come from the query, before the change is made.
struct IAdapterPowerManagement : IUnknown {
  virtual void PowerChangeState(POWER_STATE new_state) = 0;
  virtual NTSTATUS QueryPowerChangeState(POWER_STATE new_state) = 0;
  virtual NTSTATUS QueryDeviceCapabilities(DEVICE_CAPABILITIES* capabilities) = 0;
};

// ---- filter descriptions ----
struct PCPROPERTY_ITEM;
// A handler is a plain function without an object, so whatever it needs must arrive here. The
// targets are bare IUnknown pointers; a handler gets the typed interface through QueryInterface
// and must release it again.
struct PCPROPERTY_REQUEST {
  IUnknown* MajorTarget;  // the miniport
  IUnknown* MinorTarget;  // the stream, or nullptr for a filter request
  // As a 32-bit value this equals PCFILTER_NODE, so it can't be mistaken for an index into the
  // node table.
  ULONG Node;             // ULONG(-1) for a filter or pin request
  const PCPROPERTY_ITEM* PropertyItem;
  ULONG Verb;
  ULONG InstanceSize;
  void* Instance;
  // Value carries no type, so a handler has to compare ValueSize with the size of its structure
  // before it reads or writes through the pointer. The same goes for InstanceSize and Instance.
  ULONG ValueSize;
  void* Value;
  IRP* Irp;
};
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PCPROPERTY_REQUEST* request);

// Set and Id together identify the property, while Flags tells which verbs the handler accepts.
// The verbs are bits and can be combined, so one entry can serve both get and set.
struct PCPROPERTY_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;  // KSPROPERTY_TYPE_GET / SET / BASICSUPPORT
  PCPFNPROPERTY_HANDLER Handler;
};
struct PCAUTOMATION_TABLE {
  // Size in bytes of one entry, the stride for walking Properties; PropertyCount is the number of
  // entries, not bytes.
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
};
struct KSPIN_DESCRIPTOR {
  ULONG DataRangesCount;
  // An array of pointers rather than of structures, because a range may be a larger structure that
  // begins with KSDATARANGE. Entries of different sizes could not be stepped through as one array.
  const KSDATARANGE* const* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
};
struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};
struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};
// Stands for the filter itself as an end of a connection, in which case the pin number beside it
// is a filter pin. For example, {PCFILTER_NODE, 0, 0, 1} runs from filter pin 0 to pin 1 of node
// 0.
constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;
struct PCCONNECTION_DESCRIPTOR {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};
struct PCFILTER_DESCRIPTOR {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  // PinSize and NodeSize are strides in bytes, and each count must match the array beside it. A
  // count that is too high sends the reader past the end of the table.
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
};

// ---- memory for WaveRT buffers ----
struct MDL;
using PMDL = MDL*;
using PHYSICAL_ADDRESS = LONGLONG;
enum MEMORY_CACHING_TYPE : uint32_t { MmNonCached = 0, MmCached = 1 };

// ---- ports ----
struct IPort : IUnknown {
  virtual NTSTATUS Init(DEVICE_OBJECT* device, IRP* irp, IUnknown* miniport,
                        IUnknown* adapter, void* resources) = 0;
};
// Adds no methods to IPort, but as a distinct type it stops a topology miniport's Init from being
// handed a WaveRT port by mistake.
struct IPortTopology : IPort {};
struct IPortWaveRT : IPort {};
struct IPortEvents : IUnknown {
  // The pin and node flags tell whether pin_id and node_id count, since zero is itself a valid id.
  virtual void GenerateEventList(const GUID* set, ULONG event_id, BOOLEAN pin, ULONG pin_id,
                                 BOOLEAN node, ULONG node_id) = 0;
};
struct IUnregisterSubdevice : IUnknown {
  virtual NTSTATUS UnregisterSubdevice(DEVICE_OBJECT* device, IUnknown* port) = 0;
};
// A connection has no handle; it is identified by both ports and both pins, so the same four
// values used to register it are needed here.
struct IUnregisterPhysicalConnection : IUnknown {
  virtual NTSTATUS UnregisterPhysicalConnection(DEVICE_OBJECT* device, IUnknown* from_port,
                                                ULONG from_pin, IUnknown* to_port,
                                                ULONG to_pin) = 0;
};
// The calls pair up in reverse order: allocate pages, map them, unmap the address, then free the
// MDL. Freeing the pages first would leave a mapping to memory that is no longer owned.
struct IPortWaveRTStream : IUnknown {
  virtual PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS highest_acceptable, SIZE_T size) = 0;
  virtual void* MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE cache) = 0;
  virtual void UnmapAllocatedPages(void* address, PMDL mdl) = 0;
  virtual void FreePagesFromMdl(PMDL mdl) = 0;
};

// ---- miniports ----
struct IMiniport : IUnknown {
  // Hands out a pointer to the miniport's own constant description; the caller reads it and
  // doesn't free it.
  virtual NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) = 0;
  virtual NTSTATUS DataRangeIntersection(ULONG pin, const KSDATARANGE* client_range,
                                         const KSDATARANGE* my_range, ULONG output_size,
                                         void* result, ULONG* result_size) = 0;
};
struct IMiniportTopology : IMiniport {
  virtual NTSTATUS Init(IUnknown* adapter, void* resources, IPortTopology* port) = 0;
};
struct IMiniportWaveRTStream;
struct IMiniportWaveRT : IMiniport {
  virtual NTSTATUS Init(IUnknown* adapter, void* resources, IPortWaveRT* port) = 0;
  // The stream gets port_stream so that it can allocate and map its buffer pages through the port.
  // On success the caller holds a reference to the new stream and must release it.
  virtual NTSTATUS NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* port_stream,
                             ULONG pin, BOOLEAN capture, const KSDATAFORMAT* format) = 0;
  virtual NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* description) = 0;
};
struct IMiniportAudioSignalProcessing : IUnknown {
  // The count works both ways: the capacity of modes going in, the number of modes coming out.
  virtual NTSTATUS GetModes(ULONG pin, GUID* modes, ULONG* count) = 0;
};
struct IMiniportWaveRTStream : IUnknown {
  virtual NTSTATUS SetFormat(const KSDATAFORMAT* format) = 0;
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  virtual NTSTATUS GetPosition(KSAUDIO_POSITION* position) = 0;
  // The stream may grant a size other than the one requested, so callers must use actual_size.
  // Audio data starts offset_from_first_page bytes into the mapping: with a base of 0x1000 and an
  // offset of 0x80, the first sample is at 0x1080.
  virtual NTSTATUS AllocateAudioBuffer(ULONG requested_size, PMDL* mdl, ULONG* actual_size,
                                       ULONG* offset_from_first_page,
                                       MEMORY_CACHING_TYPE* cache_type) = 0;
  virtual void FreeAudioBuffer(PMDL mdl, ULONG size) = 0;
  virtual void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) = 0;
  virtual NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) = 0;
  virtual NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* reg) = 0;
};
struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
  // The count is the number of notifications in one pass through the cyclic buffer. With 2
  // notifications and 4096 bytes, an event is due every 2048 bytes.
  virtual NTSTATUS AllocateBufferWithNotification(ULONG notification_count, ULONG requested_size,
                                                  PMDL* mdl, ULONG* actual_size,
                                                  ULONG* offset_from_first_page,
                                                  MEMORY_CACHING_TYPE* cache_type) = 0;
  // Counterpart of AllocateBufferWithNotification; a buffer from AllocateAudioBuffer goes back
  // through FreeAudioBuffer instead.
  virtual void FreeBufferWithNotification(PMDL mdl, ULONG size) = 0;
  virtual NTSTATUS RegisterNotificationEvent(KEVENT* event) = 0;
  virtual NTSTATUS UnregisterNotificationEvent(KEVENT* event) = 0;
};
// Derives from IUnknown and not from the stream interface, so it has to be asked for with
// QueryInterface, and a stream may not offer it.
struct IMiniportWaveRTInputStream : IUnknown {
  virtual NTSTATUS GetReadPacket(ULONG* packet_number, ULONG* flags,
                                 ULONG64* performance_counter_value, BOOLEAN* more_data) = 0;
};
struct IMiniportWaveRTOutputStream : IUnknown {
  virtual NTSTATUS SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) = 0;
  virtual NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) = 0;
  virtual NTSTATUS GetPacketCount(ULONG* packet_count) = 0;
};
struct DRMRIGHTS {
  BOOLEAN CopyProtect;
  ULONG Reserved;
  BOOLEAN DigitalOutputDisable;
};
struct IDrmAudioStream : IUnknown {
  virtual NTSTATUS SetContentId(ULONG content_id, const DRMRIGHTS* rights) = 0;
};

// ---- port-class functions ----
using PCPFNSTARTDEVICE = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, void* resources);

NTSTATUS PcInitializeAdapterDriver(DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path,
                                   PDRIVER_ADD_DEVICE add_device);
// Meant to be called from the add_device routine given to PcInitializeAdapterDriver. The
// start_device callback passed here is where a driver creates its ports and registers its
// subdevices.
NTSTATUS PcAddAdapterDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* physical_device,
                            PCPFNSTARTDEVICE start_device, ULONG max_subdevices,
                            ULONG extension_size);
NTSTATUS PcGetPhysicalDeviceObject(DEVICE_OBJECT* device, DEVICE_OBJECT** physical_device);
NTSTATUS PcRegisterAdapterPowerManagement(IUnknown* unknown, DEVICE_OBJECT* device);
NTSTATUS PcNewPort(IPort** port, const GUID& class_id);
NTSTATUS PcNewMiniport(IMiniport** miniport, const GUID& class_id);
NTSTATUS PcRegisterSubdevice(DEVICE_OBJECT* device, const char16_t* name, IUnknown* port);
// Direction matters: data flows from from_pin to to_pin. Both ports should already be registered
// as subdevices.
NTSTATUS PcRegisterPhysicalConnection(DEVICE_OBJECT* device, IUnknown* from_port, ULONG from_pin,
                                      IUnknown* to_port, ULONG to_pin);
// Plug-and-play (start, stop, remove), create/close and kernel-streaming property requests.
NTSTATUS PcDispatchIrp(DEVICE_OBJECT* device, IRP* irp);

// Pointer-sized slots the port class keeps in front of a driver's own extension bytes.
constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(void*);

namespace kernel {

struct SubdeviceInfo {
  std::u16string name;
  bool wave_rt = false;
  std::vector<GUID> categories;  // enabled device-interface categories
};
// Returns the list by value, so the caller can keep or change its copy freely, but must call again
// to see later registrations.
std::vector<SubdeviceInfo> Subdevices(DEVICE_OBJECT* device);

// Ends are recorded by subdevice name rather than by port pointer, so an entry stays readable
// without holding a reference to either port.
struct PhysicalConnection {
  std::u16string from_subdevice;
  ULONG from_pin;
  std::u16string to_subdevice;
  ULONG to_pin;
};
std::vector<PhysicalConnection> PhysicalConnections(DEVICE_OBJECT* device);

// Asks the registered adapter power management, then changes the device power state.
NTSTATUS ChangeDevicePower(DEVICE_OBJECT* device, DEVICE_POWER_STATE state);

// The port's side of one open pin of a WaveRT filter: a port stream, the miniport's stream and
// its cyclic buffer. State changes go through the intermediate states as kernel streaming does.
class WaveRTPin {
 public:
  // Opens a pin of the WaveRT subdevice `name` of `device` with a data format of `length`
  // bytes; the format's size and attribute list must lie within them, as kernel streaming
  // checks a pin-create request.
  static NTSTATUS Open(DEVICE_OBJECT* device, const std::u16string& name, ULONG pin,
                       const KSDATAFORMAT* format, ULONG length, std::unique_ptr<WaveRTPin>* out);
  // The stop comes first because a running stream still uses the buffer, and the stream goes last
  // because the earlier steps call into it.
  ~WaveRTPin();  // stop, unregister events, free the buffer, release the stream
  // The pin holds raw interface pointers and a buffer, so a copy would release and free them a
  // second time.
  WaveRTPin(const WaveRTPin&) = delete;
  WaveRTPin& operator=(const WaveRTPin&) = delete;

  // notifications 0: a buffer without notifications.
  NTSTATUS AllocateBuffer(ULONG notifications, ULONG requested_size);
  // The event remains the caller's object and is remembered by address, so it must stay valid
  // until it is unregistered, at the latest when the pin is destroyed.
  NTSTATUS RegisterNotificationEvent(KEVENT* event);
  // The states run STOP, ACQUIRE, PAUSE, RUN, so going from STOP to RUN takes three steps, any of
  // which the stream may fail.
  NTSTATUS SetState(KSSTATE state);
  KSSTATE state() const { return state_; }

  // Null, with a size of zero, until a buffer has been allocated. The view is read-only and ends
  // with the pin.
  const uint8_t* buffer() const { return buffer_; }
  ULONG buffer_size() const { return buffer_size_; }
  // Returns the bare pointer without adding a reference. A caller who needs the stream beyond the
  // life of the pin must call AddRef itself.
  IMiniportWaveRTStream* stream() const { return stream_; }
  IMiniportWaveRTInputStream* input() const { return input_; }
  IMiniportWaveRTOutputStream* output() const { return output_; }

 private:
  // Private, so outside code obtains a pin through Open. A fresh pin has null pointers and is
  // stopped, and cleanup must cope with that state.
  WaveRTPin() = default;
  void FreeBuffer();

  IPortWaveRTStream* port_stream_ = nullptr;
  IMiniportWaveRTStream* stream_ = nullptr;
  IMiniportWaveRTStreamNotification* notification_ = nullptr;
  IMiniportWaveRTInputStream* input_ = nullptr;
  IMiniportWaveRTOutputStream* output_ = nullptr;
  KSSTATE state_ = KSSTATE_STOP;
  PMDL mdl_ = nullptr;
  // Tells which allocation was used, and so which free method matches: zero pairs with
  // FreeAudioBuffer, other values with FreeBufferWithNotification.
  ULONG notifications_ = 0;
  uint8_t* buffer_ = nullptr;
  ULONG buffer_size_ = 0;
  std::vector<KEVENT*> events_;
};

}  // namespace kernel
