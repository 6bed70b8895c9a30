#pragma once
// Format and attribute checks of the wave filter, and the basic-support reply that the
// filters' property handlers share. All of them take outside data with its length.

#include "driver/endpoint.h"

// Walks a KSMULTIPLE_ITEM of attributes of `size` bytes; *mode is the last processing mode
// found, AUDIO_SIGNALPROCESSINGMODE_DEFAULT when none.
NTSTATUS ParseModeAttributes(const uint8_t* list, ULONG size, GUID* mode);

// Whether `format` (of `length` readable bytes) matches one of the device formats of `pin`.
NTSTATUS CheckPinFormat(const PIN_DEVICE_FORMATS_AND_MODES* pins, ULONG pin_count, ULONG pin,
                        const uint8_t* format, ULONG length);

// A KSPROPERTY_DESCRIPTION (40 bytes) or the access flags (4 bytes), as room allows.
NTSTATUS BasicSupportReply(PCPROPERTY_REQUEST* request, ULONG access_flags,
                           const ULONG* property_type);
