#include "driver/topology_miniport.h"

MiniportTopology::MiniportTopology(const ENDPOINT_MINIPAIR* endpoint)
    : filter_(endpoint->TopoDescriptor),
      max_channels_(endpoint->DeviceMaxChannels),
      device_kind_(endpoint->DeviceKind) {}

MiniportTopology::~MiniportTopology() {
  if (port_events_) port_events_->Release();
  if (adapter_) adapter_->Release();
}

void* MiniportTopology::Lookup(const GUID& iid) {
  if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology) {
    return static_cast<IMiniportTopology*>(this);
  }
  return nullptr;
}

NTSTATUS MiniportTopology::GetDescription(const PCFILTER_DESCRIPTOR** description) {
  *description = filter_;
  return STATUS_SUCCESS;
}

NTSTATUS MiniportTopology::DataRangeIntersection(ULONG, const KSDATARANGE*, const KSDATARANGE*,
                                                 ULONG, void*, ULONG*) {
  return STATUS_NOT_IMPLEMENTED;  // the analog bridge pins are left to the port class
}

NTSTATUS MiniportTopology::Init(IUnknown* adapter, void*, IPortTopology* port) {
  if (!adapter || !port) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = adapter->QueryInterface(IID_IMicAdapter, reinterpret_cast<void**>(&adapter_));
  if (!NT_SUCCESS(status)) {
    adapter_ = nullptr;
    return status;
  }
  status = port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&port_events_));
  if (!NT_SUCCESS(status)) {
    port_events_ = nullptr;
    adapter_->Release();
    adapter_ = nullptr;
    return status;
  }
  adapter_->ResetNodeValues();
  return STATUS_SUCCESS;
}

NTSTATUS CreateTopologyMiniport(IUnknown** unknown, const GUID&, IUnknown*, POOL_FLAGS pool_flags,
                                IUnknown*, void*, const ENDPOINT_MINIPAIR* description) {
  if (!unknown || !description) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* m = new (pool_flags, kTagTopology) MiniportTopology(description);
  if (!m) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = static_cast<IMiniportTopology*>(m);
  return STATUS_SUCCESS;
}
