#pragma once
// The adapter object: device-wide state of the microphone device, the subdevice cache and the
// installation of the endpoint's subdevices. One per driver image.

#include "driver/endpoint.h"
#include "kernel/wdf.h"

struct IMicAdapter : IUnknown {
  virtual NTSTATUS Init(DEVICE_OBJECT* device) = 0;
  virtual DEVICE_OBJECT* GetPhysicalDeviceObject() = 0;
  virtual LONG GetNodeMute(ULONG node, ULONG channel) = 0;
  virtual void SetNodeMute(ULONG node, ULONG channel, LONG value) = 0;
  virtual LONG GetNodeVolume(ULONG node, ULONG channel) = 0;
  virtual void SetNodeVolume(ULONG node, ULONG channel, LONG value) = 0;
  virtual void ResetNodeValues() = 0;
  virtual NTSTATUS InstallEndpoint(IRP* irp, const ENDPOINT_MINIPAIR* endpoint,
                                   void* device_context, IUnknown** topology_port,
                                   IUnknown** wave_port, IUnknown** topology_miniport,
                                   IUnknown** wave_miniport) = 0;
  virtual void ReleaseSubdevices() = 0;
};

// Creates the adapter with one reference: STATUS_DEVICE_BUSY while this image already has
// one, STATUS_INSUFFICIENT_RESOURCES when memory runs out.
NTSTATUS NewAdapter(IUnknown** unknown, IUnknown* outer);

// The framework driver this image created at entry (kept for the adapter's framework device).
WDFDRIVER MicFrameworkDriver();
void SetMicFrameworkDriver(WDFDRIVER driver);

constexpr ULONG kNodeValueCount = 20;
constexpr ULONG kMaxSubdeviceName = 260;
