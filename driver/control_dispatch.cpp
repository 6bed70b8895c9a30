/*
 * Answers the driver's private control codes and passes every other request to the port class. A
 * private request is completed here, inside the dispatch call, with its status and reply length.
 * Audio goes from the request's system buffer into the capture FIFO.
 */
#include "driver/control_dispatch.h"

#include <cstring>

#include "driver/capture_fifo.h"
#include "kernel/portcls.h"

namespace {

// The status is returned from the argument, because the IRP may be gone once IoCompleteRequest has
// been called.
NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void PutU32(void* at, ULONG v) { std::memcpy(at, &v, sizeof(v)); }

}  // namespace

NTSTATUS MicDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;

  switch (code) {
    case IOCTL_MIC_OPEN:
    case IOCTL_MIC_CLOSE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_MIC_QUERY:
      if (!buffer || output_length < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      PutU32(buffer, 1);
      return Complete(irp, STATUS_SUCCESS, 4);
    case IOCTL_MIC_RESET:
      MicFifoReset();
      return Complete(irp, STATUS_SUCCESS, 0);
    // An odd trailing byte is dropped by the halving: 7 input bytes give 3 samples.
    case IOCTL_MIC_WRITE: {
      if (!buffer || output_length < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // The system buffer holds max(input, output) bytes, so the input length bounds the read.
      MicFifoWriteResult r = MicFifoWrite(static_cast<const int16_t*>(buffer), input_length / 2);
      // The reply shares the buffer with the samples, so it is written after the FIFO call; 480
      // samples taken are reported as 960 bytes.
      PutU32(buffer, 2 * r.samples_taken);
      PutU32(static_cast<uint8_t*>(buffer) + 4, r.fill_level);
      return Complete(irp, STATUS_SUCCESS, 8);
    }
    default:
      return PcDispatchIrp(device, irp);
  }
}
