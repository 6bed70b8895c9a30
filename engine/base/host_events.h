#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/phone_id.h"

// One entry of the phone list shown to the host.
struct PhoneListEntry {
  std::string id_text;
  std::string display_name;
  bool active = false;
};

// Everything the engine tells the host, one host callback per operation. Implemented by
// HostCameraInstance; an empty callback slot makes the call do nothing (and return 0).
class HostEvents {
 public:
  virtual void ReportPhoneList(const std::vector<PhoneListEntry>& entries) = 0;
  virtual int ReportFormatList(const char* format_list_text) = 0;
  virtual void ReportVideoSize(int width, int height) = 0;
  virtual void ReportValues19(uint32_t a, uint32_t b, uint32_t c, uint32_t d) = 0;
  virtual void ReportValues20(float x, float y, float z, uint32_t n) = 0;
  virtual void ReportValues21(float a, float b, float c, float d) = 0;
  virtual void ReportValues22(uint32_t a, uint32_t b, uint32_t c, uint32_t d) = 0;
  virtual void ReportFocusDistance(uint32_t n, float x) = 0;
  virtual void ReportButton(uint32_t a, uint32_t b) = 0;
  virtual void ReportNameList(const char* text, uint32_t n) = 0;
  virtual uint64_t LookupPasscodeHash(const PhoneId& id, const char* phone_name) = 0;

 protected:
  ~HostEvents() = default;
};
