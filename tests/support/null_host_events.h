#pragma once
// A host that ignores every report; recording hosts derive from it and override only what
// they record.

#include <cstdint>
#include <vector>

#include "engine/base/host_events.h"

namespace test_support {

class NullHostEvents : public HostEvents {
 public:
  void ReportPhoneList(const std::vector<PhoneListEntry>&) override {}
  int ReportFormatList(const char*) override { return 0; }
  void ReportVideoSize(int, int) override {}
  void ReportValues19(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void ReportValues20(float, float, float, uint32_t) override {}
  void ReportValues21(float, float, float, float) override {}
  void ReportValues22(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void ReportFocusDistance(uint32_t, float) override {}
  void ReportButton(uint32_t, uint32_t) override {}
  void ReportNameList(const char*, uint32_t) override {}
  uint64_t LookupPasscodeHash(const PhoneId&, const char*) override { return 0; }
};

}  // namespace test_support
