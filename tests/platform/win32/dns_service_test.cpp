// The system DNS-SD service of dnsapi.dll: a connection exactly where all six functions exist.
// Wine's dnsapi has none of the DnsService* functions, so under Wine this checks the absent
// path, after which network discovery serves DNS-SD through the library and multicast alone.
#include "platform/dns_service.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

bool SystemHasTheFunctions() {
  HMODULE dnsapi = LoadLibraryW(L"dnsapi.dll");
  if (!dnsapi) return false;
  bool all = true;
  for (const char* name : {"DnsFree", "DnsServiceBrowse", "DnsServiceBrowseCancel", "DnsServiceResolve",
                           "DnsServiceResolveCancel", "DnsServiceFreeInstance"}) {
    all = all && GetProcAddress(dnsapi, name) != nullptr;
  }
  FreeLibrary(dnsapi);
  return all;
}

void IgnoreBrowse(uint32_t, void*, const char* const*, size_t) {}

TEST(DnsServiceTest, ConnectsExactlyWhereTheSystemHasTheServiceFunctions) {
  const bool present = SystemHasTheFunctions();
  std::unique_ptr<platform::DnsService> service = platform::DnsService::Connect();
  ASSERT_EQ(service != nullptr, present);
  if (!present) return;
  // A browse starts, is cancelled, and the connection closes with nothing left running.
  platform::DnsCancelHandle cancel;
  ASSERT_EQ(service->Browse("_zelvowebcam._tcp.local", IgnoreBrowse, nullptr, &cancel), platform::kDnsRequestPending);
  EXPECT_FALSE(cancel.empty());
  EXPECT_EQ(service->BrowseCancel(&cancel), platform::kDnsStatusSuccess);
  EXPECT_TRUE(cancel.empty());
  EXPECT_NE(service->BrowseCancel(&cancel), platform::kDnsStatusSuccess);  // nothing left to cancel
}

}  // namespace
