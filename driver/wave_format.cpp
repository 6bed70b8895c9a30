/*
 * Checks stream formats and attribute lists that arrive as raw bytes with a length, and writes
 * basic-support answers into a property request. Structures are copied out of the bytes before
 * their fields are read, so the input needs no alignment. The functions keep no state and do not
 * call one another; a caller that needs both the list and the format checked runs the two checks
 * in turn.
 */
#include "driver/wave_format.h"

#include <cstring>

namespace {

// The caller must already know that sizeof(T) bytes are readable at `p`.
template <class T>
T Read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

NTSTATUS ParseModeAttributes(const uint8_t* list, ULONG size, GUID* mode) {
  *mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  if (!list || size < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
  const auto header = Read<KSMULTIPLE_ITEM>(list);
  // The walk is bounded by `size`, not by the size field in the header. Count may claim any
  // number: the loop fails once the bytes run out. A Count of 0 succeeds with the default mode.
  ULONG remaining = size - sizeof(KSMULTIPLE_ITEM);
  const uint8_t* at = list + sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < header.Count; ++i) {
    if (remaining < sizeof(KSATTRIBUTE)) return STATUS_INVALID_PARAMETER;
    const auto attribute = Read<KSATTRIBUTE>(at);
    if (attribute.Attribute != KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE) return STATUS_NOT_SUPPORTED;
    if (remaining < sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) ||
        attribute.Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE)) {
      return STATUS_INVALID_PARAMETER;
    }
    *mode = Read<GUID>(at + sizeof(KSATTRIBUTE));
    const ULONG step = (attribute.Size + 7) & ~7u;  // 40: stays within `remaining`
    at += step;
    remaining -= step;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CheckPinFormat(const PIN_DEVICE_FORMATS_AND_MODES* pins, ULONG pin_count, ULONG pin,
                        const uint8_t* format, ULONG length) {
  if (pin >= pin_count) return STATUS_INVALID_PARAMETER;
  const PIN_DEVICE_FORMATS_AND_MODES& p = pins[pin];
  if (!p.WaveFormats || p.WaveFormatsCount == 0) return STATUS_NO_MATCH;
  if (!format || length < kWaveFormatExDataFormatSize) return STATUS_NO_MATCH;
  const auto data = Read<KSDATAFORMAT>(format);
  const auto wave = Read<WAVEFORMATEX>(format + sizeof(KSDATAFORMAT));
  const bool extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  for (ULONG i = 0; i < p.WaveFormatsCount; ++i) {
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& device = p.WaveFormats[i];
    const WAVEFORMATEXTENSIBLE& d = device.WaveFormatExt;
    if (data.MajorFormat != device.DataFormat.MajorFormat ||
        data.SubFormat != device.DataFormat.SubFormat ||
        data.Specifier != device.DataFormat.Specifier ||
        device.DataFormat.FormatSize < kWaveFormatExDataFormatSize) {
      continue;
    }
    // A plain header has no SubFormat GUID, so its tag is compared with the low 16 bits of the
    // device's: PCM has tag 1 and Data1 0x00000001.
    if (!extensible && wave.wFormatTag != (d.SubFormat.Data1 & 0xFFFF)) continue;
    if (wave.nChannels != d.Format.nChannels || wave.nSamplesPerSec != d.Format.nSamplesPerSec ||
        wave.nBlockAlign != d.Format.nBlockAlign ||
        wave.wBitsPerSample != d.Format.wBitsPerSample) {
      continue;
    }
    // 22 is the 40 bytes of WAVEFORMATEXTENSIBLE less the 18 of WAVEFORMATEX. A plain format skips
    // this step, so its match says nothing about valid bits or channel mask.
    if (extensible) {
      // The extension must be there to be compared; a short buffer does not match.
      if (wave.cbSize < 22 || length < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) continue;
      const auto ext = Read<WAVEFORMATEXTENSIBLE>(format + sizeof(KSDATAFORMAT));
      if (ext.wValidBitsPerSample != d.wValidBitsPerSample ||
          ext.dwChannelMask != d.dwChannelMask || ext.SubFormat != d.SubFormat) {
        continue;
      }
    }
    return STATUS_SUCCESS;
  }
  return STATUS_NO_MATCH;
}

NTSTATUS BasicSupportReply(PCPROPERTY_REQUEST* request, ULONG access_flags,
                           const ULONG* property_type) {
  // A ValueSize of 40 or more gets the description, 4 to 39 just the flags: 20 comes back as 4. A
  // null Value fails whatever the size.
  if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION) && request->Value) {
    KSPROPERTY_DESCRIPTION d{};
    d.AccessFlags = access_flags;
    d.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    if (property_type) {
      d.PropTypeSet.Set = KSPROPTYPESETID_General;
      d.PropTypeSet.Id = *property_type;
    }
    std::memcpy(request->Value, &d, sizeof(d));
    request->ValueSize = sizeof(d);
  } else if (request->ValueSize >= sizeof(ULONG) && request->Value) {
    std::memcpy(request->Value, &access_flags, sizeof(ULONG));
    request->ValueSize = sizeof(ULONG);
  } else {
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  return STATUS_SUCCESS;
}
