/*
 * Passes address-change signals from the platform notifier to a polling caller, logging when
 * arming fails.
 */
#include "engine/discovery/address_change_watch.h"

#include "engine/base/diagnostic_log.h"

namespace {
constexpr int kArmFailedCode = 75;
}  // namespace

void AddressChangeWatch::Arm() {
  if (!notifier_.Arm()) RecordDiagnostic("qc", kArmFailedCode);
}

bool AddressChangeWatch::Poll() { return notifier_.TakeChange(); }
