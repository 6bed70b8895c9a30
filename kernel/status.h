#pragma once
// NTSTATUS and the status codes the driver and the port-class host use.

#include <cstddef>
#include <cstdint>

using NTSTATUS = int32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using BOOLEAN = uint8_t;
using ULONG64 = uint64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using KIRQL = uint8_t;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

constexpr NTSTATUS Status(uint32_t v) { return static_cast<NTSTATUS>(v); }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = Status(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = Status(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = Status(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = Status(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = Status(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = Status(0xC0000010);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = Status(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = Status(0xC0000034);
constexpr NTSTATUS STATUS_DATA_OVERRUN = Status(0xC000003C);
constexpr NTSTATUS STATUS_DATA_LATE_ERROR = Status(0xC000003D);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = Status(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = Status(0xC00000A3);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = Status(0xC00000BB);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = Status(0xC0000184);
constexpr NTSTATUS STATUS_DEVICE_BUSY = Status(0x80000011);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = Status(0xC0000206);
constexpr NTSTATUS STATUS_NOT_FOUND = Status(0xC0000225);
constexpr NTSTATUS STATUS_NO_MATCH = Status(0xC0000272);
