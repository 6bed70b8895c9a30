#pragma once
// The topology miniport of "ZelvoTopology": the microphone jack feeding volume and mute. It
// holds the adapter and the port's event interface and resets the node values at Init; its
// property handlers plug into the topology filter description.

#include "driver/adapter.h"

class MiniportTopology : public kernel::PoolObject, public IMiniportTopology {
 public:
  explicit MiniportTopology(const ENDPOINT_MINIPAIR* endpoint);
  virtual ~MiniportTopology();
  KERNEL_IMPLEMENT_UNKNOWN(MiniportTopology)
  void* Lookup(const GUID& iid);

  NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) override;
  NTSTATUS DataRangeIntersection(ULONG pin, const KSDATARANGE* client_range,
                                 const KSDATARANGE* my_range, ULONG output_size, void* result,
                                 ULONG* result_size) override;
  NTSTATUS Init(IUnknown* adapter, void* resources, IPortTopology* port) override;

  IMicAdapter* adapter() const { return adapter_; }
  USHORT max_channels() const { return max_channels_; }

  // Volume (node 0) and mute (node 1) requests; the request is known to target this miniport.
  NTSTATUS NodeProperty(PCPROPERTY_REQUEST* request);

 private:
  IMicAdapter* adapter_ = nullptr;
  IPortEvents* port_events_ = nullptr;
  const PCFILTER_DESCRIPTOR* filter_;
  USHORT max_channels_;
};
